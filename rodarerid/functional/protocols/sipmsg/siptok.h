// SIP token table for the expected-token lexer, the SIP character-class masks, and the small
// escaping helpers of the SIP codec.
#ifndef SIPMSG_SIPTOK_H
#define SIPMSG_SIPTOK_H

#include <cstddef>
#include <cstdint>

#include "commontok.h"
#include "lexer.h"

// Character-class masks over CommonTok_charClasses.
#define SIPCC_ALNUM 0x7u
#define SIPCC_ALPHA 0x3u
#define SIPCC_DIGIT 0x4u
#define SIPCC_HEX 0x200u
#define SIPCC_TOKEN 0x40407u // the class table leaves "_" out of 0x400; RFC 3261 tokens hold it
#define SIPCC_URI 0x38Fu
#define SIPCC_PASSWORD 0x397u
#define SIPCC_PARAM 0x3A7u
#define SIPCC_HNV 0x3C7u
#define SIPCC_REASON 0x1B87u
#define SIPCC_WORD 0x2007u
#define SIPCC_RESERVED 0x1000u

enum SipTok {
  SIPTOK_SIP = 129,
  SIPTOK_SIPCOLON,
  SIPTOK_XDASH,
  SIPTOK_Q850,
  SIPTOK_FOO,
  SIPTOK_URICHARS,
  SIPTOK_PASSWORDCHARS,
  SIPTOK_METHOD,
  SIPTOK_DIGITS,
  SIPTOK_PARAMCHARS,
  SIPTOK_HNVCHARS,
  SIPTOK_REASONCHARS,
  SIPTOK_TOKEN,
  SIPTOK_WORD,
  SIPTOK_ALPHA,
  SIPTOK_HOSTNAME,
  SIPTOK_IPV4,
  SIPTOK_IPV6REF,
  SIPTOK_IPV6,
  SIPTOK_EOL,
  SIPTOK_LWS,
  SIPTOK_HEADERVALUE,
  SIPTOK_RESTOFLINE,
  SIPTOK_TEXTUTF8,
  SIPTOK_LWS2,
  SIPTOK_QUOTEDSTRING,
  SIPTOK_HCOLON,
  SIPTOK_DASH,
  SIPTOK_DOT,
  SIPTOK_PERCENT,
  SIPTOK_EXCL,
  SIPTOK_PLUS,
  SIPTOK_STAR,
  SIPTOK_SLASH,
  SIPTOK_TILDE,
  SIPTOK_EQUAL,
  SIPTOK_LPAREN,
  SIPTOK_RPAREN,
  SIPTOK_LT,
  SIPTOK_RAQUOT,
  SIPTOK_LAQUOT,
  SIPTOK_GT,
  SIPTOK_BAR,
  SIPTOK_AT,
  SIPTOK_COMMA,
  SIPTOK_SEMI,
  SIPTOK_COLON,
  SIPTOK_DQUOTE,
  SIPTOK_LDQUOT,
  SIPTOK_RDQUOT,
  SIPTOK_LBRACE,
  SIPTOK_RBRACE,
  SIPTOK_LAST = SIPTOK_RBRACE
};

// The table handed to Lexer_init by every SIP decoder (ids 129..180, ended by id 0).
extern const LexerTokenizer SipTok_table[];

// Lexer_init with the SIP table. The table is checked once; later lexers start from that
// checked state, so a lexer per header line costs nothing.
void SipTok_initLexer(Lexer *pLexer, char *pBuf, int len, StrPool *pPool);

// True when every character of the NUL-ended text has the mask (an empty text is false).
bool SipTok_allHaveClass(const char *pText, uint32_t mask);

// Scanners (text, characters left -> match length).
int SipTok_sws(const char *pText, int len);
int SipTok_utf8Seq(const char *pText, int len);
int SipTok_ipv6HexSeq(const char *pText, int len);
int SipTok_ipv6HexPart(const char *pText, int len);
int SipTok_ipv6Address(const char *pText, int len);
int SipTok_ipv6Reference(const char *pText, int len);
int SipTok_quotedString(const char *pText, int len);

// One character at *ppText, advancing it: "%" and two hex digits give that character with
// *pEscaped set. At the end of the text (NUL) nothing is read: false.
bool SipTok_unescapeChar(const char **ppText, char *pOut, bool *pEscaped);
// Unescapes into a buffer; false when it does not fit (the buffer is still terminated).
bool SipTok_unescape(const char *pText, char *pBuf, size_t size);
// Compares with %HH unescaping; an escaped reserved character never equals its plain form.
// An absent text equals only an absent text.
bool SipTok_equalUnescaped(const char *pA, const char *pB, bool bCaseSensitive);
// Plain comparison; an absent text equals only an absent text.
bool SipTok_equal(const char *pA, const char *pB, bool bCaseSensitive);
// Puts a backslash before every backslash and double quote, in place; false (text unchanged)
// when the result and its NUL would not fit `size`.
bool SipTok_escapeInPlace(char *pText, size_t size);

#endif
