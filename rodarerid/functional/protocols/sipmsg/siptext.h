// Small text helpers shared by the SIP codec files.
#ifndef SIPMSG_SIPTEXT_H
#define SIPMSG_SIPTEXT_H

#include <cstdint>

#include "lexer.h"
#include "stream.h"
#include "strpool.h"

// Soft internal check: logs "SIP_WARNING, File: %s, Line %d" and goes on.
void SipText_warning(const char *pFile, int iLine);
#define SIP_WARNING() SipText_warning(__FILE__, __LINE__)

// Copies a counted text into the pool. A NUL inside the text is refused with a lexer error
// (pool texts are NUL-ended, so it would cut the text short); pool exhaustion returns false
// with the pool's error flag set.
bool SipText_store(Lexer *pLexer, StrPool *pPool, const char *pText, int len, const char **ppOut);
// Writes a text (nothing for NULL); false when the stream is full.
bool SipText_put(Stream *pStream, const char *pText);
// Decimal digits to a number no larger than max; false on overflow or an empty text.
bool SipText_toU32(const char *pDigits, int len, uint32_t max, uint32_t *pOut);
// Writes a text between double quotes, with a backslash before backslash, double quote and
// control characters other than tab. CR and LF cannot be carried and make this fail.
bool SipText_putQuoted(Stream *pStream, const char *pText, int len);
// Removes the quotes and quoted-pair backslashes of a quoted-string token (leading whitespace
// allowed) into the pool; folds become their whitespace. The result may hold NUL bytes: its
// length comes back in *pLen.
bool SipText_storeUnquoted(Lexer *pLexer, StrPool *pPool, const char *pQuoted, int len,
                           const char **ppOut, int *pLen);

#endif
