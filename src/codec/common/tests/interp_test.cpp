#include "h264f_common.h"
#include "h264f_interp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{

// The interpolation formulas written out sample by sample, independently of the kernels.
struct Plane {
  int w = 64, h = 64, pad = 8;
  std::vector<uint8_t> data = std::vector<uint8_t>(size_t(w + 2 * pad) * (h + 2 * pad));
  int stride() const { return w + 2 * pad; }
  uint8_t *at(int x, int y) { return data.data() + (y + pad) * stride() + x + pad; }
  int s(int x, int y) { return *at(x, y); }
};

int clip(int v)
{
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

int tap(int a, int b, int c, int d, int e, int f)
{
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

int reference_luma(Plane &p, int x, int y, int fx, int fy)
{
  auto b1 = [&](int X, int Y) {
    return tap(p.s(X - 2, Y), p.s(X - 1, Y), p.s(X, Y), p.s(X + 1, Y), p.s(X + 2, Y),
               p.s(X + 3, Y));
  };
  auto h1 = [&](int X, int Y) {
    return tap(p.s(X, Y - 2), p.s(X, Y - 1), p.s(X, Y), p.s(X, Y + 1), p.s(X, Y + 2),
               p.s(X, Y + 3));
  };
  auto b = [&](int X, int Y) { return clip((b1(X, Y) + 16) >> 5); };
  auto hh = [&](int X, int Y) { return clip((h1(X, Y) + 16) >> 5); };
  auto j = [&](int X, int Y) {
    const int j1 =
        tap(h1(X - 2, Y), h1(X - 1, Y), h1(X, Y), h1(X + 1, Y), h1(X + 2, Y), h1(X + 3, Y));
    return clip((j1 + 512) >> 10);
  };
  auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
  const int G = p.s(x, y);
  switch (fx + 4 * fy) {
  case 0:
    return G;
  case 1:
    return avg(G, b(x, y));
  case 2:
    return b(x, y);
  case 3:
    return avg(p.s(x + 1, y), b(x, y));
  case 4:
    return avg(G, hh(x, y));
  case 5:
    return avg(b(x, y), hh(x, y));
  case 6:
    return avg(b(x, y), j(x, y));
  case 7:
    return avg(b(x, y), hh(x + 1, y));
  case 8:
    return hh(x, y);
  case 9:
    return avg(hh(x, y), j(x, y));
  case 10:
    return j(x, y);
  case 11:
    return avg(j(x, y), hh(x + 1, y));
  case 12:
    return avg(p.s(x, y + 1), hh(x, y));
  case 13:
    return avg(hh(x, y), b(x, y + 1));
  case 14:
    return avg(j(x, y), b(x, y + 1));
  default:
    return avg(hh(x + 1, y), b(x, y + 1));
  }
}

void fill_random(Plane &p, unsigned seed)
{
  std::mt19937 rng(seed);
  for (auto &v : p.data)
    v = static_cast<uint8_t>(rng() & 0xff);
}

// A random luma plane with the decoder's 32-sample border, as the per-sample routine takes it.
Plane padded_luma_plane(unsigned seed)
{
  Plane p;
  p.pad = 32;
  p.data.assign(size_t(p.stride()) * (p.h + 2 * p.pad), 0);
  fill_random(p, seed);
  return p;
}

// The four luma block kernels with the block each writes.
const struct {
  void (*k)(int32_t, uint32_t, const uint8_t *, uint8_t *);
  int w, h;
} kLumaKernels[] = {{h264f_luma_interp_16x16, 16, 16},
                    {h264f_luma_interp_16x8, 16, 8},
                    {h264f_luma_interp_8x16, 8, 16},
                    {h264f_luma_interp_8x8, 8, 8}};

class LumaKernels : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override { h264f_use_simd = GetParam(); }
  void TearDown() override { h264f_use_simd = true; }
};

TEST_P(LumaKernels, EveryPositionMatchesTheFormulas)
{
  Plane p;
  fill_random(p, 11);
  for (auto &kn : kLumaKernels)
    for (int pos = 0; pos < 16; pos++) {
      alignas(16) uint8_t dst[256];
      std::fill(dst, dst + 256, 0xAB);
      kn.k(p.stride(), pos, p.at(20, 21), dst);
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          if (x < kn.w && y < kn.h)
            ASSERT_EQ(dst[16 * y + x], reference_luma(p, 20 + x, 21 + y, pos & 3, pos >> 2))
                << kn.w << "x" << kn.h << " position " << pos << " at " << x << "," << y;
          else
            ASSERT_EQ(dst[16 * y + x], 0xAB) << "written outside the block";
        }
    }
}

TEST_P(LumaKernels, ExtremeRowsAndConstantAreas)
{
  Plane p;
  std::fill(p.data.begin(), p.data.end(), 77);
  alignas(16) uint8_t dst[256];
  for (int pos = 0; pos < 16; pos++) {
    h264f_luma_interp_16x16(p.stride(), pos, p.at(20, 20), dst);
    for (int i = 0; i < 256; i++)
      ASSERT_EQ(dst[i], 77) << "position " << pos;
  }
  // Rows alternating 255, 0, 255, 255, 0, 255 reach the largest intermediate values.
  const uint8_t hi[6] = {255, 0, 255, 255, 0, 255};
  for (int y = 0; y < p.h + 2 * p.pad; y++)
    for (int x = 0; x < p.stride(); x++)
      p.data[y * p.stride() + x] = hi[((x % 6) + 6 * 100 + (y % 6)) % 6];
  for (int pos = 0; pos < 16; pos++) {
    h264f_luma_interp_16x16(p.stride(), pos, p.at(20, 20), dst);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(dst[16 * y + x], reference_luma(p, 20 + x, 20 + y, pos & 3, pos >> 2));
  }
  const uint8_t before = dst[0];
  h264f_luma_interp_16x16(p.stride(), 16, p.at(20, 20), dst);
  EXPECT_EQ(dst[0], before) << "position 16 writes nothing";
}

TEST_P(LumaKernels, PerSampleBlocksWithNegativeCoordinates)
{
  Plane p = padded_luma_plane(5);
  for (int pos = 0; pos < 16; pos++) {
    uint8_t out[16];
    // Quarter-sample position (-9, -6) + fraction: the block starts left of and above
    // the visible origin.
    const int qx = -4 * 9 + (pos & 3), qy = -4 * 6 + (pos >> 2);
    h264f_luma_interp_by_sample(p.data.data(), p.stride(), qy, qx, out, 4, 4, 4);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        ASSERT_EQ(out[4 * y + x],
                  reference_luma(p, (qx >> 2) + x, (qy >> 2) + y, pos & 3, pos >> 2));
  }
}

// Predicted one sample at a time, a block of each kernel's size is that kernel's block.
TEST_P(LumaKernels, PerSampleBlocksEqualTheBlockKernels)
{
  Plane p = padded_luma_plane(8);
  for (auto &kn : kLumaKernels)
    for (int pos = 0; pos < 16; pos++) {
      alignas(16) uint8_t block[256], by_sample[256];
      std::fill(block, block + 256, 0x11);
      std::fill(by_sample, by_sample + 256, 0x11);
      kn.k(p.stride(), pos, p.at(13, 7), block);
      h264f_luma_interp_by_sample(p.data.data(), p.stride(), 4 * 7 + (pos >> 2), 4 * 13 + (pos & 3),
                                  by_sample, 16, kn.h, kn.w);
      ASSERT_TRUE(std::equal(block, block + 256, by_sample))
          << kn.w << "x" << kn.h << " position " << pos;
    }
}

// What the per-sample routine writes and where it takes G and the position from.
TEST(LumaBySample, WritesOnlyTheBlockFromItsOwnPosition)
{
  Plane p = padded_luma_plane(21);
  const struct {
    const char *what;
    int y, x, rows, cols, out_stride;
    int gy, gx, position; // G in picture samples, and the position it must use
  } cases[] = {
      {"no rows", 8, 8, 0, 4, 4, 2, 2, 0},
      {"negative rows", 9, 9, -2, 4, 4, 2, 2, 5},
      {"no columns", 10, 10, 4, 0, 4, 2, 2, 10},
      {"gaps between output rows", 6, 5, 3, 2, 5, 1, 1, 9},
      {"y -1, x -6: above and left of the picture, q", -1, -6, 1, 1, 1, -1, -2, 14},
      {"a whole 4x4 block left of the picture", 4 * 3 + 3, -4 * 20 + 1, 4, 4, 4, 3, -20, 13},
  };
  for (const auto &t : cases) {
    uint8_t out[64];
    std::fill(out, out + 64, 0xEE);
    h264f_luma_interp_by_sample(p.data.data(), p.stride(), t.y, t.x, out, t.out_stride, t.rows,
                                t.cols);
    for (int i = 0; i < 64; i++) {
      const int r = i / t.out_stride, c = i % t.out_stride;
      if (r < t.rows && c < t.cols)
        ASSERT_EQ(out[i], reference_luma(p, t.gx + c, t.gy + r, t.position & 3, t.position >> 2))
            << t.what << " at " << c << "," << r;
      else
        ASSERT_EQ(out[i], 0xEE) << t.what << ": byte " << i << " written";
    }
  }
}

TEST_P(LumaKernels, ChromaMatchesTheBilinearFormula)
{
  Plane cb, cr;
  fill_random(cb, 3);
  fill_random(cr, 4);
  using Kernel = void (*)(int32_t, int32_t, int32_t, const uint8_t *, const uint8_t *, uint8_t *);
  struct {
    Kernel k;
    int w, h;
  } kernels[] = {{h264f_chroma_interp_8x8, 8, 8},
                 {h264f_chroma_interp_8x4, 8, 4},
                 {h264f_chroma_interp_4x8, 4, 8}};
  for (auto &kn : kernels)
    for (int fy = 0; fy < 8; fy++)
      for (int fx = 0; fx < 8; fx++) {
        alignas(16) uint8_t dst[128];
        std::fill(dst, dst + 128, 0xCD);
        kn.k(fx, fy, cb.stride(), cb.at(10, 12), cr.at(10, 12), dst);
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 16; x++) {
            const int col = x & 7;
            Plane &pl = x < 8 ? cb : cr;
            if (col < kn.w && y < kn.h) {
              const int X = 10 + col, Y = 12 + y;
              const int v = ((8 - fx) * (8 - fy) * pl.s(X, Y) + fx * (8 - fy) * pl.s(X + 1, Y) +
                             (8 - fx) * fy * pl.s(X, Y + 1) + fx * fy * pl.s(X + 1, Y + 1) + 32) >>
                            6;
              ASSERT_EQ(dst[16 * y + x], v) << kn.w << "x" << kn.h << " frac " << fx << "," << fy;
            } else {
              ASSERT_EQ(dst[16 * y + x], 0xCD) << "written outside the block";
            }
          }
      }
}

INSTANTIATE_TEST_SUITE_P(Paths, LumaKernels, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "simd" : "scalar"; });

// Random planes, places, sizes and destination pitches: the SSE2 luma kernel writes the
// bytes of the scalar one at every position, and nothing beside the block.
TEST(LumaInterp, Sse2MatchesScalarOnRandomBlocks)
{
  std::mt19937 rng(5);
  for (int round = 0; round < 400; round++) {
    Plane p;
    fill_random(p, 100 + round);
    const int widths[] = {4, 8, 16};
    const int w = widths[rng() % 3];
    const int heights[] = {4, 8, 16};
    const int h = heights[rng() % 3];
    const int x = 2 + static_cast<int>(rng() % (p.w - w - 5));
    const int y = 2 + static_cast<int>(rng() % (p.h - h - 5));
    const uint32_t pos = rng() % 16;
    const int pitch = 16 + 8 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> a(size_t(pitch) * 16, 0x5A), b = a;
    h264f_luma_interp_c(p.stride(), pos, p.at(x, y), a.data(), pitch, w, h);
    h264f_luma_interp_sse2(p.stride(), pos, p.at(x, y), b.data(), pitch, w, h);
    ASSERT_EQ(a, b) << w << "x" << h << " position " << pos << " at " << x << "," << y;
  }
}

// A 4-wide block reads only what the C form reads: columns -2 .. 6 and rows -2 .. h + 2 of
// the block, here the whole of a buffer of exactly that size (the sanitizer build would
// report a byte read beyond it).
TEST(LumaInterp, Sse2FourWideReadsNothingBeyondTheScalarReach)
{
  std::mt19937 rng(17);
  for (int h : {4, 8})
    for (uint32_t pos = 0; pos < 16; pos++) {
      const int stride = 9, rows = h + 5;
      std::vector<uint8_t> plane(size_t(stride) * rows);
      for (auto &v : plane)
        v = static_cast<uint8_t>(rng());
      const uint8_t *src = plane.data() + 2 * stride + 2;
      uint8_t a[64], b[64];
      std::fill(a, a + 64, 0x77);
      std::fill(b, b + 64, 0x77);
      h264f_luma_interp_c(stride, pos, src, a, 8, 4, h);
      h264f_luma_interp_sse2(stride, pos, src, b, 8, 4, h);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "4x" << h << " position " << pos;
    }
}

// 8- and 16-wide blocks likewise: columns -2 .. w + 2 and rows -2 .. h + 2, the whole of
// a buffer of exactly that size, at every position (the centre's column sums included).
TEST(LumaInterp, Sse2WideBlocksReadNothingBeyondTheScalarReach)
{
  std::mt19937 rng(23);
  for (int w : {8, 16})
    for (int h : {4, 8, 16})
      for (uint32_t pos = 0; pos < 16; pos++) {
        const int stride = w + 5, rows = h + 5;
        std::vector<uint8_t> plane(size_t(stride) * rows);
        for (auto &v : plane)
          v = static_cast<uint8_t>(rng());
        const uint8_t *src = plane.data() + 2 * stride + 2;
        std::vector<uint8_t> a(16 * 16, 0x77), b = a;
        h264f_luma_interp_c(stride, pos, src, a.data(), 16, w, h);
        h264f_luma_interp_sse2(stride, pos, src, b.data(), 16, w, h);
        ASSERT_EQ(a, b) << w << "x" << h << " position " << pos;
      }
}

// Random planes, fractions and sizes: the SSE2 chroma kernel writes the bytes of the scalar
// one for the widths it takes, and nothing beside the block.
TEST(ChromaInterp, Sse2MatchesScalarOnRandomBlocks)
{
  std::mt19937 rng(9);
  for (int round = 0; round < 400; round++) {
    Plane p;
    fill_random(p, 500 + round);
    const int widths[] = {4, 8, 16};
    const int heights[] = {2, 4, 8};
    const int w = widths[rng() % 3], h = heights[rng() % 3];
    const int x = static_cast<int>(rng() % (p.w - w - 1));
    const int y = static_cast<int>(rng() % (p.h - h - 1));
    const int fx = static_cast<int>(rng() % 8), fy = static_cast<int>(rng() % 8);
    const int pitch = 16 + 8 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> a(size_t(pitch) * 8, 0x3C), b = a;
    h264f_chroma_interp_c(fx, fy, p.stride(), p.at(x, y), a.data(), pitch, w, h);
    h264f_chroma_interp_sse2(fx, fy, p.stride(), p.at(x, y), b.data(), pitch, w, h);
    ASSERT_EQ(a, b) << w << "x" << h << " fraction " << fx << "," << fy << " at " << x << "," << y;
  }
}

// The SSSE3 luma kernel writes the bytes of the scalar one at every position and block
// size, on random samples and on samples of only 0 and 255 (the largest six-tap sums and
// the clipping at both ends), and reads only what the C form reads: the source is a buffer
// of exactly columns -2 .. w + 2 and rows -2 .. h + 2 (the sanitizer build would report a
// byte read beyond it), the destination gets nothing beside the block.
TEST(LumaInterp, Ssse3MatchesScalarAtEveryPositionAndSize)
{
  if (!__builtin_cpu_supports("ssse3"))
    GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 rng(31);
  enum Fill { kRandom, kExtremes, kZero, kFull };
  for (Fill fill : {kRandom, kExtremes, kZero, kFull})
    for (int w : {4, 8, 16})
      for (int h : {4, 8, 16})
        for (uint32_t pos = 0; pos < 16; pos++)
          for (int round = 0; round < (fill == kRandom || fill == kExtremes ? 8 : 1); round++) {
            const int stride = w + 5, rows = h + 5;
            std::vector<uint8_t> plane(size_t(stride) * rows);
            for (auto &v : plane) {
              const uint32_t r = rng();
              v = fill == kRandom     ? static_cast<uint8_t>(r)
                  : fill == kExtremes ? static_cast<uint8_t>(r & 1 ? 255 : 0)
                  : fill == kZero     ? 0
                                      : 255;
            }
            const uint8_t *src = plane.data() + 2 * stride + 2;
            const int pitch = 24;
            std::vector<uint8_t> a(size_t(pitch) * 16, 0x77), b = a;
            h264f_luma_interp_c(stride, pos, src, a.data(), pitch, w, h);
            h264f_luma_interp_ssse3(stride, pos, src, b.data(), pitch, w, h);
            ASSERT_EQ(a, b) << w << "x" << h << " position " << pos << " fill " << fill;
          }
}

// Random planes, fractions and sizes: the SSSE3 chroma kernel writes the bytes of the scalar
// one for every width and height the decoder uses, and nothing beside the block.
TEST(ChromaInterp, Ssse3MatchesScalarOnRandomBlocks)
{
  if (!__builtin_cpu_supports("ssse3"))
    GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 rng(13);
  for (int round = 0; round < 600; round++) {
    Plane p;
    fill_random(p, 900 + round);
    const int widths[] = {2, 4, 8};
    const int heights[] = {2, 4, 8};
    const int w = widths[rng() % 3], h = heights[rng() % 3];
    const int x = static_cast<int>(rng() % (p.w - w - 1));
    const int y = static_cast<int>(rng() % (p.h - h - 1));
    const int fx = static_cast<int>(rng() % 8), fy = static_cast<int>(rng() % 8);
    const int pitch = 16 + 8 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> a(size_t(pitch) * 8, 0x3C), b = a;
    h264f_chroma_interp_c(fx, fy, p.stride(), p.at(x, y), a.data(), pitch, w, h);
    h264f_chroma_interp_ssse3(fx, fy, p.stride(), p.at(x, y), b.data(), pitch, w, h);
    ASSERT_EQ(a, b) << w << "x" << h << " fraction " << fx << "," << fy << " at " << x << "," << y;
  }
}

// Both planes in one call: the SSSE3 form and the dispatching one write the bytes of the
// scalar pair, and nothing beside either block (widths beyond its own and odd heights go
// to the single-plane forms).
TEST(ChromaInterp, PairFormsMatchScalarOnRandomBlocks)
{
  const bool ssse3 = __builtin_cpu_supports("ssse3");
  std::mt19937 rng(17);
  for (int round = 0; round < 800; round++) {
    Plane cb, cr;
    fill_random(cb, 1700 + round);
    fill_random(cr, 2700 + round);
    const int widths[] = {2, 4, 8, 16};
    const int heights[] = {1, 2, 4, 8};
    const int w = widths[rng() % 4], h = heights[rng() % 4];
    const int x = static_cast<int>(rng() % (cb.w - w - 1));
    const int y = static_cast<int>(rng() % (cb.h - h - 1));
    // Whole-sample vectors often: the copies have their own path.
    const int fx = round % 5 == 0 ? 0 : static_cast<int>(rng() % 8);
    const int fy = round % 7 == 0 ? 0 : static_cast<int>(rng() % 8);
    const int pitch = 16 + 8 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> ref_b(size_t(pitch) * 8, 0x3C), ref_r = ref_b;
    h264f_chroma_interp_pair_c(fx, fy, cb.stride(), cb.at(x, y), cr.at(x, y), ref_b.data(),
                               ref_r.data(), pitch, w, h);
    std::vector<uint8_t> one_b(ref_b.size(), 0x3C), one_r = one_b;
    h264f_chroma_interp_c(fx, fy, cb.stride(), cb.at(x, y), one_b.data(), pitch, w, h);
    h264f_chroma_interp_c(fx, fy, cr.stride(), cr.at(x, y), one_r.data(), pitch, w, h);
    ASSERT_EQ(ref_b, one_b);
    ASSERT_EQ(ref_r, one_r);
    using Pair = void (*)(int32_t, int32_t, int32_t, const uint8_t *, const uint8_t *, uint8_t *,
                          uint8_t *, int32_t, int, int);
    std::vector<Pair> forms = {h264f_chroma_interp_pair};
    if (ssse3)
      forms.push_back(h264f_chroma_interp_pair_ssse3);
    for (Pair form : forms) {
      std::vector<uint8_t> b(ref_b.size(), 0x3C), r = b;
      form(fx, fy, cb.stride(), cb.at(x, y), cr.at(x, y), b.data(), r.data(), pitch, w, h);
      ASSERT_EQ(ref_b, b) << "Cb " << w << "x" << h << " fraction " << fx << "," << fy;
      ASSERT_EQ(ref_r, r) << "Cr " << w << "x" << h << " fraction " << fx << "," << fy;
    }
  }
}

// The pair reads nothing beyond the scalar reach: blocks at the very end of planes of exactly
// the rows and columns the C form touches (a read past them is an overrun under the sanitizer).
TEST(ChromaInterp, PairReadsNothingBeyondTheScalarReach)
{
  if (!__builtin_cpu_supports("ssse3"))
    GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 rng(29);
  for (int w : {2, 4, 8})
    for (int h : {2, 4, 8})
      for (int f = 0; f < 64; f++) {
        const int fx = f & 7, fy = f >> 3;
        const int stride = w + 1, rows = h + 1;
        std::vector<uint8_t> cb(size_t(stride) * rows), cr(cb.size());
        for (auto &v : cb)
          v = static_cast<uint8_t>(rng());
        for (auto &v : cr)
          v = static_cast<uint8_t>(rng());
        // The last block of each plane: one more column and row than the block, no more.
        std::vector<uint8_t> ab(64, 0x11), ar = ab, bb = ab, br = ab;
        h264f_chroma_interp_pair_c(fx, fy, stride, cb.data(), cr.data(), ab.data(), ar.data(), 8,
                                   w, h);
        h264f_chroma_interp_pair_ssse3(fx, fy, stride, cb.data(), cr.data(), bb.data(), br.data(),
                                       8, w, h);
        ASSERT_EQ(ab, bb) << w << "x" << h << " fraction " << fx << "," << fy;
        ASSERT_EQ(ar, br) << w << "x" << h << " fraction " << fx << "," << fy;
      }
}

} // namespace
