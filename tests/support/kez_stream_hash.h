// Test helper: for tests that compare an encoder's output with hashes recorded from a known-good
// build, the hash of what it wrote and the moving picture a video encoder is given.
#ifndef KEZ_STREAM_HASH_H
#define KEZ_STREAM_HASH_H

#include <cstddef>
#include <cstdint>
#include <random>

namespace kez_test
{

// 64-bit FNV-1a over everything added, in order.
struct Fnv {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const uint8_t *p, size_t n)
  {
    for (size_t i = 0; i < n; i++)
      h = (h ^ p[i]) * 0x100000001b3ull;
  }
};

// Picture f of a w x h I420 sequence into d: a textured scene panning by a non-integer step, a
// block moving against it, and a little noise from seed, so that intra and inter modes, skips and
// every motion vector range get used.
inline void make_moving_picture(uint8_t *d, int w, int h, int f, uint32_t seed)
{
  std::mt19937 rng(seed + static_cast<uint32_t>(f));
  const int pan_x = f * 5 / 2, pan_y = f;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int u = x + pan_x, v = y + pan_y;
      int p = ((u * 3 + v * 2) & 127) + (((u >> 3) ^ (v >> 3)) & 1) * 60 + int(rng() % 9);
      const int bx = w / 3 - f * 3, by = h / 3 + f * 2;
      if (x >= bx && x < bx + 24 && y >= by && y < by + 20)
        p = 220 - ((x - bx) * (y - by)) % 40;
      d[size_t(y) * w + x] = static_cast<uint8_t>(p);
    }
  uint8_t *c = d + size_t(w) * h;
  for (int k = 0; k < 2; k++)
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++)
        *c++ = static_cast<uint8_t>(128 + (k ? 1 : -1) * (((x + f) ^ y) & 31) + int(rng() % 5));
}

} // namespace kez_test

#endif
