// Expected-token lexer: the caller names the tokens it accepts next, and the lexer matches
// one of them at the current position. Tokens point into the input buffer and are
// NUL-terminated in place, one step late, so the character after a token is seen first.
#ifndef PARSETEXT_LEXER_H
#define PARSETEXT_LEXER_H

#include <cstdarg>
#include <glib.h>

#include "commontok.h"
#include "strpool.h"

// Match results: 0 no match, 1 scanner error, 2..127 that character, 128 end of input,
// FIRST_USER_TOK and up the table's scanners.
#define TOK_NOMATCH 0
#define TOK_ERROR 1
#define TOK_EOF 128
#define FIRST_USER_TOK 129

// What a scanner returns for an error.
#define LEXER_SCAN_ERROR 0xffff

typedef int (*LexerScanFn)(const char *pText, int len);

// Rows with ids consecutive from FIRST_USER_TOK, ended by a row with id 0.
typedef struct LexerTokenizer {
  int iTokenId;
  LexerScanFn pfnScan;
} LexerTokenizer;

typedef struct Lexer {
  char *pBuf;
  int iBufSize; // length of the text
  int iCurIdx;
  const LexerTokenizer *pUserTokenizers;
  int iNumUserTokenizers;
  const char *pError;
  StrPool *pPool;
  int iTerminateIdx;
  bool bPendingTerminate;
} Lexer;

// pBuf must have room for len + 1 bytes: a token ending the text is terminated at pBuf[len].
void Lexer_init(Lexer *pLexer, char *pBuf, int len, const LexerTokenizer *pTokenizers,
                StrPool *pPool);

// What the matching calls share; inline, as Lexer_get runs for nearly every token.
namespace lexer_detail
{

// A broken invariant of the caller: fatal.
[[noreturn]] void fail(const char *file, int line, const char *what);
// A terminate asked for while another is pending: logged; the get matches nothing.
int warnPendingTerminate();

#define LEXER_CHECK(expr)                                                                          \
  do {                                                                                             \
    if (!(expr)) [[unlikely]]                                                                      \
      lexer_detail::fail(__FILE__, __LINE__, #expr);                                               \
  } while (0)

inline void doPendingTerminate(Lexer *l)
{
  if (!l->bPendingTerminate)
    return;
  LEXER_CHECK(l->iTerminateIdx <= l->iBufSize);
  LEXER_CHECK(l->iTerminateIdx <= l->iCurIdx);
  l->pBuf[l->iTerminateIdx] = '\0';
  l->bPendingTerminate = false;
}

// One token at a position with left bytes from there: the token, TOK_NOMATCH to try the
// next one, TOK_EOF or TOK_ERROR. *pLen gets the match length.
[[gnu::always_inline]] inline int matchOne(const Lexer *l, int tok, int pos, int left, int *pLen)
{
  if (tok < FIRST_USER_TOK) {
    LEXER_CHECK(tok >= 2 && tok < 128);
    if (left <= 0)
      return TOK_EOF;
    if (static_cast<unsigned char>(l->pBuf[pos]) == tok) {
      *pLen = 1;
      return tok;
    }
    return TOK_NOMATCH;
  }
  LEXER_CHECK(tok < FIRST_USER_TOK + l->iNumUserTokenizers);
  if (left <= 0)
    return TOK_EOF;
  int n = l->pUserTokenizers[tok - FIRST_USER_TOK].pfnScan(l->pBuf + pos, left);
  // A length past the text would take the lexer outside the buffer: take it as an error.
  if (n == LEXER_SCAN_ERROR || n < 0 || n > left)
    return TOK_ERROR;
  if (n > 0) {
    *pLen = n;
    return tok;
  }
  return TOK_NOMATCH;
}

// One list of tokens at a position; *pLen gets the match length.
[[gnu::always_inline]] inline int Lexer_match(const Lexer *l, const int *pTokens, int pos,
                                              int *pLen)
{
  *pLen = 0;
  const int left = l->iBufSize - pos;
  for (; pTokens && *pTokens; pTokens++) {
    const int r = matchOne(l, *pTokens, pos, left, pLen);
    if (r != TOK_NOMATCH)
      return r;
  }
  return TOK_NOMATCH;
}

// Takes a match of len bytes at the current position (the part of a get after matching).
[[gnu::always_inline]] inline int take(Lexer *pLexer, int r, int len, char **ppToken, int *pLen,
                                       bool bTerminate)
{
  if (r == TOK_NOMATCH || r == TOK_ERROR || r == TOK_EOF)
    return r;
  char *tok = pLexer->pBuf + pLexer->iCurIdx;
  pLexer->iCurIdx += len;
  doPendingTerminate(pLexer);
  if (bTerminate) {
    pLexer->iTerminateIdx = pLexer->iCurIdx;
    pLexer->bPendingTerminate = true;
  }
  if (ppToken)
    *ppToken = tok;
  if (pLen)
    *pLen = len;
  return r;
}

// The start of a get: clears the outputs; false when a terminate is pending and another
// is asked for.
[[gnu::always_inline]] inline bool startGet(Lexer *pLexer, char **ppToken, int *pLen,
                                            bool bTerminate)
{
  if (ppToken)
    *ppToken = nullptr;
  if (pLen)
    *pLen = 0;
  if (bTerminate && pLexer->bPendingTerminate) [[unlikely]] {
    warnPendingTerminate();
    return false;
  }
  return true;
}

} // namespace lexer_detail

// Matches one of the tokens (list ended by 0) at the current position. On a token match the
// position moves past it, a pending terminate is carried out and, with bTerminate, the NUL
// after this token becomes pending. Other results give NULL and 0 and move nothing.
int Lexer_mGet(Lexer *pLexer, const int *pTokens, char **ppToken, int *pLen, bool bTerminate);
// One token: the list walk of Lexer_mGet left out (most calls name a single token). Inline:
// at each call most of its tests are decided when compiled.
inline int Lexer_get(Lexer *pLexer, int token, char **ppToken, int *pLen, bool bTerminate)
{
  if (!lexer_detail::startGet(pLexer, ppToken, pLen, bTerminate))
    return TOK_NOMATCH;
  if (!token)
    return TOK_NOMATCH;
  int len = 0;
  const int r = lexer_detail::matchOne(pLexer, token, pLexer->iCurIdx,
                                       pLexer->iBufSize - pLexer->iCurIdx, &len);
  return lexer_detail::take(pLexer, r, len, ppToken, pLen, bTerminate);
}
// Matches without consuming at *pPos (the current position when pPos is NULL or *pPos < 0);
// on a match *pPos moves past it.
int Lexer_mPeek(Lexer *pLexer, const int *pTokens, int *pPos, int *pLen);
int Lexer_peek(Lexer *pLexer, int token, int *pPos, int *pLen);
// Moves forward to pos (from a peek) and carries out a pending terminate.
void Lexer_setPos(Lexer *pLexer, int pos);
// The text from the current position up to pos, then moves there; false for an empty span.
bool Lexer_consumeTo(Lexer *pLexer, int pos, char **ppText, int *pLen);
void Lexer_flushTerminate(Lexer *pLexer);

void Lexer_storeError(Lexer *pLexer, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
const char *Lexer_getError(const Lexer *pLexer);
int Lexer_getPos(const Lexer *pLexer);

// Generic scanners.
int Tok_lineEnd(const char *pText, int len);
int Tok_lineEndOnly(const char *pText, int len);
int Tok_hostName(const char *pText, int len);
int Tok_toSlash(const char *pText, int len);
int Tok_toColon(const char *pText, int len);
int Tok_toSemicolon(const char *pText, int len);
int Tok_toEquals(const char *pText, int len);
// Inline: the scanners built on it run for nearly every token.
inline int Tok_spanCharClass(const char *pText, int len, uint32_t mask)
{
  int n = 0;
  while (n < len &&
         CommonTok_charHasClass(CommonTok_charClasses, static_cast<unsigned char>(pText[n]), mask))
    n++;
  return n;
}
int Tok_lower(const char *pText, int len);
int Tok_digits(const char *pText, int len);
int Tok_blanks(const char *pText, int len);
int Tok_alnum(const char *pText, int len);
int Tok_alnumDash(const char *pText, int len);
int Tok_alnumUnderscore(const char *pText, int len);
int Tok_base64Padded(const char *pText, int len);
int Tok_base64(const char *pText, int len);
int Tok_toBlank(const char *pText, int len);

#endif
