// Big-endian (network order) fields read from and written to byte buffers.
#ifndef YVC_BYTEORDER_H
#define YVC_BYTEORDER_H

#include <cstdint>

inline uint16_t ByteOrder_get16(const uint8_t *p)
{
  return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t ByteOrder_get32(const uint8_t *p)
{
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void ByteOrder_put16(uint8_t *p, uint16_t v)
{
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline void ByteOrder_put32(uint8_t *p, uint32_t v)
{
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

#endif
