// Writes syntax elements MSB first, for building NAL units in tests.
#pragma once

#include <cstdint>
#include <vector>

struct BitWriter {
  std::vector<uint8_t> bytes;
  int bit = 0;

  void put(uint32_t value, int n)
  {
    for (int i = n - 1; i >= 0; i--) {
      if (bit == 0)
        bytes.push_back(0);
      if ((value >> i) & 1)
        bytes.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
  void ue(uint32_t v)
  {
    const uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1)
      len++;
    put(0, len);
    put(static_cast<uint32_t>(x), len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
  void trailing()
  {
    put(1, 1);
    while (bit != 0)
      put(0, 1);
  }
  // The RBSP with emulation prevention, as a NAL unit would carry it.
  std::vector<uint8_t> escaped() const
  {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : bytes) {
      if (zeros == 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
};
