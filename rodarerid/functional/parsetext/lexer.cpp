#include "lexer.h"

#include <cstdio>

#include "yvos_log.h"
#include "yvreport.h"

namespace
{

int countAndCheckTokenizers(Lexer *pLexer)
{
  int n = 0;
  if (pLexer->pUserTokenizers) {
    for (; pLexer->pUserTokenizers[n].iTokenId != 0; n++)
      if (pLexer->pUserTokenizers[n].iTokenId != FIRST_USER_TOK + n ||
          !pLexer->pUserTokenizers[n].pfnScan)
        return -1;
  }
  pLexer->iNumUserTokenizers = n;
  return n;
}

} // namespace

namespace lexer_detail
{

void fail(const char *file, int line, const char *what)
{
  yv_fatal(file, line, "%s", what);
}

int warnPendingTerminate()
{
  yv_log_warning(nullptr, "Lexer_mGet: Cannot terminate while another terminate is pending");
  return TOK_NOMATCH;
}

} // namespace lexer_detail

using namespace lexer_detail;

void Lexer_init(Lexer *pLexer, char *pBuf, int len, const LexerTokenizer *pTokenizers,
                StrPool *pPool)
{
  pLexer->pBuf = pBuf;
  pLexer->iBufSize = pBuf && len > 0 ? len : 0;
  pLexer->iCurIdx = 0;
  pLexer->pUserTokenizers = pTokenizers;
  pLexer->iNumUserTokenizers = 0;
  pLexer->pError = nullptr;
  pLexer->pPool = pPool;
  pLexer->iTerminateIdx = 0;
  pLexer->bPendingTerminate = false;
  if (countAndCheckTokenizers(pLexer) < 0)
    yv_fatal(__FILE__, __LINE__, "%s", "Lexer_countAndCheckTokenizers( pLexer )");
}

int Lexer_mGet(Lexer *pLexer, const int *pTokens, char **ppToken, int *pLen, bool bTerminate)
{
  if (!startGet(pLexer, ppToken, pLen, bTerminate))
    return TOK_NOMATCH;
  int len;
  const int r = Lexer_match(pLexer, pTokens, pLexer->iCurIdx, &len);
  return take(pLexer, r, len, ppToken, pLen, bTerminate);
}

namespace
{

// A peek: matches at *pPos (the current position when pPos is null or negative) and moves
// *pPos past a match.
template <class Match>
[[gnu::always_inline]] inline int peekWith(Lexer *pLexer, int *pPos, int *pLen, Match m)
{
  int pos = pLexer->iCurIdx;
  if (pPos && *pPos >= 0)
    pos = *pPos < pLexer->iBufSize ? *pPos : pLexer->iBufSize;
  int len = 0;
  const int r = m(pos, &len);
  if (pLen)
    *pLen = len;
  if (pPos && len > 0)
    *pPos = pos + len;
  return r;
}

} // namespace

int Lexer_mPeek(Lexer *pLexer, const int *pTokens, int *pPos, int *pLen)
{
  return peekWith(pLexer, pPos, pLen,
                  [&](int pos, int *len) { return Lexer_match(pLexer, pTokens, pos, len); });
}

int Lexer_peek(Lexer *pLexer, int token, int *pPos, int *pLen)
{
  return peekWith(pLexer, pPos, pLen, [&](int pos, int *len) {
    return token ? matchOne(pLexer, token, pos, pLexer->iBufSize - pos, len) : TOK_NOMATCH;
  });
}

void Lexer_setPos(Lexer *pLexer, int pos)
{
  LEXER_CHECK(pos >= pLexer->iCurIdx);
  LEXER_CHECK(pos <= pLexer->iBufSize);
  pLexer->iCurIdx = pos;
  doPendingTerminate(pLexer);
}

bool Lexer_consumeTo(Lexer *pLexer, int pos, char **ppText, int *pLen)
{
  LEXER_CHECK(pos >= pLexer->iCurIdx);
  LEXER_CHECK(pos <= pLexer->iBufSize);
  char *text = pLexer->pBuf + pLexer->iCurIdx;
  int len = pos - pLexer->iCurIdx;
  if (ppText)
    *ppText = len ? text : nullptr;
  if (pLen)
    *pLen = len;
  pLexer->iCurIdx = pos;
  doPendingTerminate(pLexer);
  return len != 0;
}

void Lexer_flushTerminate(Lexer *pLexer)
{
  doPendingTerminate(pLexer);
}

void Lexer_storeError(Lexer *pLexer, const char *pFormat, ...)
{
  char buf[1000];
  va_list args;
  va_start(args, pFormat);
  vsnprintf(buf, sizeof buf, pFormat, args);
  va_end(args);
  const char *stored = nullptr;
  if (!pLexer->pPool)
    yv_log_warning(nullptr, "Lexer_storeError: No pool supplied");
  else
    stored = StrPool_add(pLexer->pPool, buf);
  // Without room for the text the failure must still show: keep the format itself.
  pLexer->pError = stored ? stored : pFormat;
}

const char *Lexer_getError(const Lexer *pLexer)
{
  return pLexer->pError;
}

int Lexer_getPos(const Lexer *pLexer)
{
  return pLexer->iCurIdx;
}

int Tok_lineEnd(const char *pText, int len)
{
  return commontok_lineEnd(pText, len);
}

int Tok_lineEndOnly(const char *pText, int len)
{
  int n = commontok_lineEnd(pText, len);
  return n == len ? n : 0;
}

int Tok_hostName(const char *pText, int len)
{
  return CommonTok_scanHostName(pText, len, 0);
}

namespace
{

int scanTo(const char *t, int len, char stop)
{
  for (int i = 0; i < len; i++) {
    if (t[i] == '\r' || t[i] == '\n')
      return 0;
    if (t[i] == stop)
      return i;
  }
  return 0;
}

} // namespace

int Tok_toSlash(const char *pText, int len)
{
  return scanTo(pText, len, '/');
}
int Tok_toColon(const char *pText, int len)
{
  return scanTo(pText, len, ':');
}
int Tok_toSemicolon(const char *pText, int len)
{
  return scanTo(pText, len, ';');
}
int Tok_toEquals(const char *pText, int len)
{
  return scanTo(pText, len, '=');
}

int Tok_lower(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_LOWER);
}
int Tok_digits(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_DIGIT);
}
int Tok_blanks(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_BLANK);
}
int Tok_alnum(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_ALNUM);
}
int Tok_alnumDash(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_ALNUM_DASH);
}
int Tok_alnumUnderscore(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_ALNUM_UNDERSCORE);
}
int Tok_base64Padded(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_BASE64_PADDED);
}
int Tok_base64(const char *pText, int len)
{
  return Tok_spanCharClass(pText, len, CT_BASE64);
}

int Tok_toBlank(const char *pText, int len)
{
  for (int i = 0; i < len; i++)
    if (pText[i] == ' ' || pText[i] == '\t')
      return i;
  return 0;
}
