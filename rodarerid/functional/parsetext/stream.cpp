#include "stream.h"

#include <cstdio>
#include <cstring>
#include <glib.h>

namespace
{

int room(const Stream *s)
{
  return s->iMax - s->iPos;
}

// Records an overflow of a put needing `need` bytes (its NUL included) and terminates what fits.
void overflow(Stream *s, int need, int have)
{
  // After the first overflow the NUL is already counted.
  s->iOverflow += s->iOverflow ? need - 1 : need - have;
  s->iPos = s->iMax;
  if (s->pBuf && s->iMax > 0)
    s->pBuf[s->iMax - 1] = '\0';
}

int putBytesImpl(Stream *s, const void *data, int len)
{
  if (len < 0)
    len = 0;
  int have = room(s);
  if (s->pBuf && len + 1 <= have) {
    memcpy(s->pBuf + s->iPos, data, static_cast<size_t>(len));
    s->iPos += len;
    s->pBuf[s->iPos] = '\0';
    return len;
  }
  if (s->pBuf && have > 1)
    memcpy(s->pBuf + s->iPos, data, static_cast<size_t>(have - 1));
  overflow(s, len + 1, have > 0 ? have : 0);
  return 0;
}

int putStringImpl(Stream *s, const char *str)
{
  if (!str)
    str = "";
  size_t len = strlen(str);
  if (len > 0x7fffffff - 1)
    len = 0x7fffffff - 1;
  return putBytesImpl(s, str, static_cast<int>(len));
}

int putCharImpl(Stream *s, char c)
{
  return putBytesImpl(s, &c, 1);
}

void resetImpl(Stream *s)
{
  s->pBuf = nullptr;
  s->iMax = 0;
  s->iPos = 0;
}

} // namespace

void Stream_initString(Stream *pStream, char *pBuf, int size)
{
  pStream->putString = putStringImpl;
  pStream->putChar = putCharImpl;
  pStream->putBytes = putBytesImpl;
  pStream->reset = resetImpl;
  pStream->pBuf = pBuf;
  pStream->iMax = pBuf && size > 0 ? size : 0;
  pStream->iPos = 0;
  pStream->iOverflow = 0;
  if (pStream->iMax > 0)
    pBuf[0] = '\0';
}

int Stream_putString(Stream *pStream, const char *pStr)
{
  return pStream->putString(pStream, pStr);
}

int Stream_putChar(Stream *pStream, char c)
{
  return pStream->putChar(pStream, c);
}

int Stream_putBytes(Stream *pStream, const void *pData, int len)
{
  return pStream->putBytes(pStream, pData, len);
}

void Stream_reset(Stream *pStream)
{
  pStream->reset(pStream);
}

int Stream_getLength(const Stream *pStream)
{
  return pStream->iOverflow ? 0 : pStream->iPos;
}

int Stream_getOverflow(const Stream *pStream)
{
  return pStream->iOverflow;
}

int Stream_putUInt64(Stream *pStream, uint64_t value)
{
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  bool fitted = true;
  for (int i = n - 1; i >= 0; i--)
    fitted = Stream_putChar(pStream, digits[i]) == 1 && fitted;
  return fitted ? n : 0;
}

int Stream_putUInt(Stream *pStream, unsigned int value)
{
  return Stream_putUInt64(pStream, value);
}

int Stream_putFloat(Stream *pStream, double value)
{
  // "%.3f" of the largest double is 313 characters. Wire text: a point whatever the
  // locale, which a desktop start-up may have set to a decimal comma.
  char buf[400];
  g_ascii_formatd(buf, sizeof buf, "%.3f", value);
  char *dot = strchr(buf, '.');
  if (dot) {
    char *end = buf + strlen(buf) - 1;
    while (end > dot + 1 && *end == '0')
      *end-- = '\0';
  }
  return Stream_putString(pStream, buf);
}
