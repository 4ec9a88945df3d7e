// What the STUN and TURN clients share.
#include "stunclientctx.h"

#include <cstdarg>
#include <cstdio>

namespace stunclientctx
{

void ctxLog(const ContextBase *c, int category, const char *pFormat, ...)
{
  if (!c || !c->logFunc)
    return;
  char line[256];
  va_list args;
  va_start(args, pFormat);
  // A longer text is cut to 255 characters plus the NUL.
  vsnprintf(line, sizeof(line), pFormat, args);
  va_end(args);
  c->logFunc(category, line);
}

bool copyText(char *pDst, size_t size, const char *pSrc)
{
  if (!pSrc) {
    pDst[0] = '\0';
    return true;
  }
  // The scan stops at size, so len equal to size leaves no room for the NUL: a 22-byte field takes
  // 21 characters. A refusal leaves pDst untouched.
  size_t len = strnlen(pSrc, size);
  if (len >= size)
    return false;
  memcpy(pDst, pSrc, len + 1);
  return true;
}

} // namespace stunclientctx
