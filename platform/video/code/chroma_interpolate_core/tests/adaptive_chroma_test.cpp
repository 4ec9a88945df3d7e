// The adaptive chroma interpolator and the conversions of row 31 that use it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "adaptive_chroma.h"
#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

// One kernel neighbourhood inside planes of a given width: the block at (y, x) = (2, bx) with
// its own four luma samples, every neighbouring block flat at its mean, and 3 x 3 chroma.
struct Patch {
  int a = 100, b = 140, c = 100, d = 140;
  int means[8] = {120, 120, 120, 120, 120, 120, 120, 120}; // NW N NE W E SW S SE
  int u[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  int v[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  int uc = 128, vc = 128;
};

struct Planes {
  int width, bx;
  std::vector<uint8_t> y, u, v;
};

Planes planes_of(const Patch &p, int width = 6, int bx = 2)
{
  static const int rows[8] = {-1, -1, -1, 0, 0, 1, 1, 1}, cols[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  Planes pl{width, bx, std::vector<uint8_t>(width * 6, 0), std::vector<uint8_t>(width / 2 * 3),
            std::vector<uint8_t>(width / 2 * 3)};
  const int cw = width / 2, cx = bx / 2;
  for (int j = 0; j < 8; j++) {
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++)
        pl.y[(2 + 2 * rows[j] + r) * width + bx + 2 * cols[j] + c] =
            static_cast<uint8_t>(p.means[j]);
    pl.u[(1 + rows[j]) * cw + cx + cols[j]] = static_cast<uint8_t>(p.u[j]);
    pl.v[(1 + rows[j]) * cw + cx + cols[j]] = static_cast<uint8_t>(p.v[j]);
  }
  pl.y[2 * width + bx] = static_cast<uint8_t>(p.a),
                   pl.y[2 * width + bx + 1] = static_cast<uint8_t>(p.b);
  pl.y[3 * width + bx] = static_cast<uint8_t>(p.c),
                   pl.y[3 * width + bx + 1] = static_cast<uint8_t>(p.d);
  pl.u[cw + cx] = static_cast<uint8_t>(p.uc), pl.v[cw + cx] = static_cast<uint8_t>(p.vc);
  return pl;
}

struct Slots {
  uint8_t u[4], v[4];
};

Slots run_kernel(const Planes &pl, int demo = 0, int u_stride = -1)
{
  const int cw = pl.width / 2;
  Slots s;
  std::memset(s.u, pl.u[cw + pl.bx / 2], 4);
  std::memset(s.v, pl.v[cw + pl.bx / 2], 4);
  adaptive_chroma_interpolate_block(2, pl.bx, pl.y.data(), pl.width, pl.u.data(),
                                    u_stride < 0 ? cw : u_stride, pl.v.data(), cw, &s.u[0], &s.u[1],
                                    &s.u[2], &s.u[3], &s.v[0], &s.v[1], &s.v[2], &s.v[3], demo);
  return s;
}

// The worked neighbourhood: only the north block differs in luma (130) and in U (148).
Patch worked()
{
  Patch p;
  p.means[1] = 130;
  p.u[1] = 148;
  return p;
}

TEST(AdaptiveChroma, KernelCases)
{
  struct Case {
    const char *name;
    Patch patch;
    std::vector<int> u, v;
  };
  std::vector<Case> cases;
  cases.push_back({"worked example", worked(), {88, 168, 88, 168}, {128, 128, 128, 128}});
  {
    Patch p = worked();
    p.u[4] = 138; // east differs in U but not in luma: it does not vote, yet counts as misfit
    cases.push_back({"misfit 10", p, {89, 166, 89, 166}, {128, 128, 128, 128}});
  }
  {
    Patch p = worked();
    p.a = p.c = 100, p.b = p.d = 125; // a span of 25 is flat
    cases.push_back({"span 25", p, {128, 128, 128, 128}, {128, 128, 128, 128}});
    // A span of 26 goes on: M = 113; the north block 20 above with U 20 above gives k = 1.
    p.b = p.d = 126;
    for (int &m : p.means)
      m = 113;
    p.means[1] = 133;
    cases.push_back({"span 26", p, {115, 141, 115, 141}, {128, 128, 128, 128}});
  }
  {
    Patch p = worked();
    p.means[1] = 122; // dY 2: nothing votes, however strong the block's own contrast
    cases.push_back({"no luma vote", p, {128, 128, 128, 128}, {128, 128, 128, 128}});
    p = worked();
    p.u[1] = 130; // dU 2
    cases.push_back({"no chroma vote", p, {128, 128, 128, 128}, {128, 128, 128, 128}});
  }
  {
    Patch p = worked();
    p.v[1] = 108; // V on its own: ratio -2 gives the mirror of U
    cases.push_back({"V independent", p, {88, 168, 88, 168}, {168, 88, 168, 88}});
  }
  {
    Patch p = worked();
    for (int j : {0, 2, 3, 4, 5, 6, 7})
      p.u[j] = 128 + 40; // seven non-voting neighbours 40 off: misfit 280
    cases.push_back({"misfit beyond 256", p, {128, 128, 128, 128}, {128, 128, 128, 128}});
  }
  {
    // One neighbour 3 above in luma and 20 above in U: k = 20 / 3 and the pixels 20 below
    // the mean estimate about -5, which is clamped to 0 before the blend (weight 1).
    Patch p;
    p.a = p.c = 100, p.b = p.d = 140;
    p.means[1] = 123;
    p.u[1] = 148;
    cases.push_back({"estimate clamped", p, {0, 255, 0, 255}, {128, 128, 128, 128}});
  }
  for (const auto &k : cases) {
    const Slots s = run_kernel(planes_of(k.patch));
    EXPECT_EQ(std::vector<int>(s.u, s.u + 4), k.u) << k.name;
    EXPECT_EQ(std::vector<int>(s.v, s.v + 4), k.v) << k.name;
  }
}

TEST(AdaptiveChroma, DemoModeRefinesLeftOfTheUStrideOnly)
{
  for (int bx : {318, 320, 322}) {
    const Planes pl = planes_of(worked(), 640, bx);
    const Slots on = run_kernel(pl, 1, 320), off = run_kernel(pl, 0, 320);
    EXPECT_EQ(off.u[0], 88) << bx;
    EXPECT_EQ(on.u[0], bx < 320 ? 88 : 128) << bx;
  }
}

// A frame w x h whose block (bi, bj) is the worked block and everything else flat at 120 with
// neutral chroma; the north block is 130 with U 148.
std::vector<uint8_t> worked_frame(int w, int h, int bi, int bj)
{
  std::vector<uint8_t> f(w * h * 3 / 2, 120);
  uint8_t *u = f.data() + w * h, *v = u + w * h / 4;
  std::memset(u, 128, w * h / 2);
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) {
      f[(2 * bi + r) * w + 2 * bj + c] = static_cast<uint8_t>(c ? 140 : 100);
      f[(2 * bi - 2 + r) * w + 2 * bj + c] = 130;
    }
  u[(bi - 1) * w / 2 + bj] = 148;
  (void)v;
  return f;
}

struct Result {
  ColorFormat src, dst;
  ColorConverter cc;
  std::vector<uint8_t> out;
};

Result convert(int s, int d, int w, int h, const std::vector<uint8_t> &in, int demo = 0,
               uint8_t fill = 0)
{
  Result r;
  r.src = for_id(s, w, h);
  r.dst = for_id(d, w, h);
  EXPECT_EQ(color_converter_init(&r.cc, &r.src, &r.dst, w, h, s == 31, demo), 0) << s << ">" << d;
  std::vector<uint8_t> input = in;
  input.resize(r.src.size, 255); // an alpha plane of 255 for ids 25 to 30
  r.out.assign(r.dst.size, fill);
  color_converter_convert(&r.cc, input.data(), r.out.data(), (int)input.size(), (int)r.out.size());
  return r;
}

TEST(AdaptiveChroma, WorkedBlockIntoEachDestinationKind)
{
  const int w = 16, h = 8, bi = 2, bj = 3; // the block at y 4, x 6
  const auto in = worked_frame(w, h, bi, bj);
  const int y = 2 * bi, x = 2 * bj;
  { // 4:4:4: each pixel's own chroma
    const Result r = convert(31, 19, w, h, in);
    const uint8_t *u = r.out.data() + r.dst.channel[1].plane_offset;
    EXPECT_EQ(u[y * w + x], 88);
    EXPECT_EQ(u[y * w + x + 1], 168);
    EXPECT_EQ(u[(y + 1) * w + x], 88);
    EXPECT_EQ(u[(y + 1) * w + x + 1], 168);
    EXPECT_EQ(r.out[r.dst.channel[2].plane_offset + y * w + x], 128);
  }
  { // 4:2:2 and 4:2:0: the averages give 128 back
    const Result r22 = convert(31, 21, w, h, in), r20 = convert(31, 23, w, h, in);
    EXPECT_EQ(r22.out[r22.dst.channel[1].plane_offset + y * (w / 2) + bj], 128);
    EXPECT_EQ(r20.out[r20.dst.channel[1].plane_offset + bi * (w / 2) + bj], 128);
  }
  { // BT.709 4:4:4, per pixel
    const Result r = convert(31, 20, w, h, in);
    EXPECT_EQ(r.out[y * w + x], 105);
    EXPECT_EQ(r.out[r.dst.channel[1].plane_offset + y * w + x], 87);
    EXPECT_EQ(r.out[r.dst.channel[2].plane_offset + y * w + x], 125);
  }
  { // RGBA: the refined chroma tints the two columns apart
    const Result r = convert(31, 14, w, h, in), plain = convert(23, 14, w, h, in);
    const uint8_t *px = r.out.data() + (y * w + x) * 4;
    EXPECT_EQ(std::vector<int>(px, px + 8),
              (std::vector<int>{97, 113, 16, 255, 143, 127, 225, 255}));
    const uint8_t *row2 = px + w * 4;
    EXPECT_EQ(std::vector<int>(row2, row2 + 8),
              (std::vector<int>{97, 113, 16, 255, 143, 127, 225, 255}));
    (void)plain;
  }
  { // packed 4:2:2, BT.601 and BT.709
    const Result r6 = convert(31, 6, w, h, in), r10 = convert(31, 10, w, h, in);
    const uint8_t *g6 = r6.out.data() + y * 2 * w + x * 2,
                  *g10 = r10.out.data() + y * 2 * w + x * 2;
    EXPECT_EQ(std::vector<int>(g6, g6 + 4), (std::vector<int>{100, 128, 140, 128}));
    EXPECT_EQ(std::vector<int>(g10, g10 + 4), (std::vector<int>{105, 128, 135, 128}));
  }
  { // AYUV: per-pixel chroma and A 255
    const Result r = convert(31, 18, w, h, in);
    const uint8_t *px = r.out.data() + (y * w + x) * 4;
    EXPECT_EQ(std::vector<int>(px, px + 8),
              (std::vector<int>{255, 100, 88, 128, 255, 140, 168, 128}));
  }
}

TEST(AdaptiveChroma, NeutralChromaGivesGrey)
{
  std::vector<uint8_t> in(16 * 8 * 3 / 2, 128);
  in[0] = 16, in[1] = 235;
  const Result r = convert(31, 16, 16, 8, in);
  EXPECT_EQ(std::vector<int>(r.out.begin(), r.out.begin() + 8),
            (std::vector<int>{0, 0, 0, 255, 253, 253, 253, 255}));
}

// A random frame: returns I420 planes of w x h.
std::vector<uint8_t> random_frame(int w, int h, unsigned seed, bool uniform_chroma)
{
  std::mt19937 rng(seed);
  std::vector<uint8_t> f(w * h * 3 / 2);
  for (auto &b : f)
    b = static_cast<uint8_t>(rng());
  if (uniform_chroma) {
    std::memset(f.data() + w * h, 90, w * h / 4);
    std::memset(f.data() + w * h * 5 / 4, 200, w * h / 4);
  }
  return f;
}

// Row 29 with an opaque alpha plane gives exactly the plain I420 conversion of every
// destination through the template: the output row 31 must give where nothing is refined.
TEST(AdaptiveChroma, NothingToRefineGivesThePlainConversion)
{
  const int w = 32, h = 8;
  const std::vector<uint8_t> frames[] = {random_frame(w, h, 7, true),
                                         std::vector<uint8_t>(w * h * 3 / 2, 77)};
  for (const auto &in : frames)
    for (int d = 0; d < 31; d++) {
      const Result a = convert(31, d, w, h, in, 0, 0x5A), b = convert(29, d, w, h, in, 0, 0x5A);
      ASSERT_EQ(a.out, b.out) << "31>" << d;
    }
}

TEST(AdaptiveChroma, EdgeBlocksKeepThePlainChromaAndDemoKeepsTheRightHalf)
{
  const int w = 64, h = 16;
  // Luma ramps with contrast inside every block; chroma follows the luma of its block.
  std::vector<uint8_t> in(w * h * 3 / 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      in[y * w + x] = static_cast<uint8_t>((13 * x + 17 * y) % 256);
  for (int i = 0; i < h / 2; i++)
    for (int j = 0; j < w / 2; j++) {
      const int mean = (in[2 * i * w + 2 * j] + in[2 * i * w + 2 * j + 1] +
                        in[(2 * i + 1) * w + 2 * j] + in[(2 * i + 1) * w + 2 * j + 1]) >>
                       2;
      in[w * h + i * w / 2 + j] = static_cast<uint8_t>(64 + mean / 2);
      in[w * h * 5 / 4 + i * w / 2 + j] = static_cast<uint8_t>(200 - mean / 3);
    }
  const Result plain = convert(29, 19, w, h, in), refined = convert(31, 19, w, h, in);
  const Result demo = convert(31, 19, w, h, in, 1);
  const int u = plain.dst.channel[1].plane_offset;
  int changed_inside = 0, changed_left = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int at = u + y * w + x;
      const bool edge = y < 2 || y >= h - 2 || x < 2 || x >= w - 2;
      if (edge)
        ASSERT_EQ(refined.out[at], plain.out[at]) << x << "," << y;
      else
        changed_inside += refined.out[at] != plain.out[at];
      // Demo mode: U stride 32, so blocks from x = 32 on keep the plain chroma.
      if (x >= w / 2)
        ASSERT_EQ(demo.out[at], plain.out[at]) << x << "," << y;
      else {
        ASSERT_EQ(demo.out[at], refined.out[at]) << x << "," << y;
        changed_left += demo.out[at] != plain.out[at];
      }
    }
  EXPECT_GT(changed_inside, 0);
  EXPECT_GT(changed_left, 0);
}

TEST(AdaptiveChroma, ReconfigureSwitchesRowsBetweenFrames)
{
  const int w = 16, h = 8;
  const auto in = worked_frame(w, h, 2, 3);
  Result r = convert(23, 19, w, h, in);
  std::vector<uint8_t> input = in, out(r.dst.size);
  const int at = r.dst.channel[1].plane_offset + 4 * w + 6;
  ASSERT_EQ(color_converter_reconfigure(&r.cc, 1, 0), 0);
  EXPECT_EQ(r.cc.source_id, 31);
  color_converter_convert(&r.cc, input.data(), out.data(), (int)input.size(), (int)out.size());
  EXPECT_EQ(out[at], 88);
  ASSERT_EQ(color_converter_reconfigure(&r.cc, 0, 1), 0); // demo without the interpolator
  EXPECT_EQ(r.cc.source_id, 23);
  color_converter_convert(&r.cc, input.data(), out.data(), (int)input.size(), (int)out.size());
  EXPECT_EQ(out[at], 128);
}

// The display path's vector forms on content the kernel refines, across chunk boundaries and
// in demo mode, against the scalar variants.
TEST(AdaptiveChroma, VectorDisplayPathGivesTheScalarBytes)
{
  std::vector<ColorConversionVariant> scalar(COLOR_CONVERTER_VARIANTS),
      vec(COLOR_CONVERTER_VARIANTS);
  color_converter_build_table(0, scalar.data());
  color_converter_build_table(color_converter_cpu_flags(), vec.data());
  for (int w : {64, 656})
    for (int demo : {0, 1}) {
      const int h = 12;
      std::vector<uint8_t> in(w * h * 3 / 2);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          in[y * w + x] = static_cast<uint8_t>((13 * x + 17 * y + (x * y) % 7) % 256);
      for (int k = w * h; k < w * h * 3 / 2; k++)
        in[k] = static_cast<uint8_t>(64 + (in[(k - w * h) % (w * h)] / 2));
      for (int d : {0, 1, 2, 3, 4, 5, 14, 15, 16, 17}) {
        ColorFormat sf = for_id(31, w, h), df = for_id(d, w, h);
        ColorConverter cc;
        ASSERT_EQ(color_converter_init(&cc, &sf, &df, w, h, 1, demo), 0);
        std::vector<uint8_t> a(df.size, 0x5A), b(df.size, 0x5A);
        scalar[31 * 31 + d](&cc, in.data(), a.data(), 0, 0);
        vec[31 * 31 + d](&cc, in.data(), b.data(), 0, 0);
        ASSERT_EQ(a, b) << "31>" << d << " width " << w << " demo " << demo;
      }
    }
}

} // namespace
