// RTP packets for the FEC tests: header, optional CSRCs, a one-byte-header extension,
// a payload counting up from a seed, and optional padding.
#ifndef RTP_TEST_PACKET_H
#define RTP_TEST_PACKET_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Builds one RTP packet in wire order, with multi-byte fields big-endian, from the arguments
// alone. A negative extWords leaves the extension out, while 0 writes its four-byte header with no
// body. csrcs goes unmasked into the first byte, so it must stay within 0 to 15.
inline std::vector<uint8_t> rtpTestPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload,
                                          uint8_t seed, bool marker, int csrcs, int extWords,
                                          uint8_t padding)
{
  std::vector<uint8_t> p = {
      uint8_t(0x80 | (padding ? 0x20 : 0) | (extWords >= 0 ? 0x10 : 0) | csrcs),
      uint8_t((marker ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 3; i >= 0; i--)
    p.push_back(uint8_t(ts >> (8 * i)));
  for (int i = 3; i >= 0; i--)
    p.push_back(uint8_t(ssrc >> (8 * i)));
  for (int c = 0; c < csrcs * 4; c++)
    p.push_back(uint8_t(0xC0 + c));
  if (extWords >= 0) {
    p.insert(p.end(), {0xBE, 0xDE, 0, uint8_t(extWords)});
    for (int w = 0; w < extWords * 4; w++)
      p.push_back(uint8_t(0xE0 + w));
  }
  for (size_t i = 0; i < payload; i++)
    p.push_back(uint8_t(seed + i));
  if (padding) {
    // The last byte counts itself: a padding of 4 appends 0, 0, 0, 4.
    p.insert(p.end(), padding - 1, 0);
    p.push_back(padding);
  }
  return p;
}

#endif
