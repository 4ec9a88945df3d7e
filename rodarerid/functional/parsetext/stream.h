// Output stream into a fixed caller buffer. What does not fit is counted, never written past
// the buffer, so the caller learns how much more room was needed.
#ifndef PARSETEXT_STREAM_H
#define PARSETEXT_STREAM_H

#include <cstdint>

typedef struct Stream Stream;

struct Stream {
  int (*putString)(Stream *pStream, const char *pStr);
  int (*putChar)(Stream *pStream, char c);
  int (*putBytes)(Stream *pStream, const void *pData, int len);
  void (*reset)(Stream *pStream);
  // string data
  char *pBuf;
  int iMax;      // buffer size
  int iPos;      // characters written
  int iOverflow; // bytes that did not fit, including one NUL; 0 while everything fitted
};

void Stream_initString(Stream *pStream, char *pBuf, int size);

// Copies the text and a NUL and returns its length. When it does not fit, as much as fits is
// copied, the buffer stays NUL-terminated, the overflow grows and the result is 0.
int Stream_putString(Stream *pStream, const char *pStr);
// The character and a NUL; 1, or 0 when they did not fit.
int Stream_putChar(Stream *pStream, char c);
// As Stream_putString for counted data; the length, or 0.
int Stream_putBytes(Stream *pStream, const void *pData, int len);
// Forgets buffer, size and position.
void Stream_reset(Stream *pStream);

// Characters written, or 0 once the stream has overflowed.
int Stream_getLength(const Stream *pStream);
int Stream_getOverflow(const Stream *pStream);

// Decimal digits; the number of characters, or 0 when any did not fit.
int Stream_putUInt(Stream *pStream, unsigned int value);
int Stream_putUInt64(Stream *pStream, uint64_t value);
// "%.3f" without trailing zeros, keeping one digit after the point (2.0, 1.25, 0.125).
int Stream_putFloat(Stream *pStream, double value);

#endif
