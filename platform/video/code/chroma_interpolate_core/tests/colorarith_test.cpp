// Worked values of the fixed-point colour arithmetic.
#include <gtest/gtest.h>

#include "colorarith.h"

using colorarith::Triple;

namespace colorarith
{

// This stays in the namespace of Triple because EXPECT_EQ compares inside gtest's own templates,
// where argument-dependent lookup finds the operator only beside its operand type.
bool operator==(const Triple &a, const Triple &b)
{
  return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
}

// Found by the same lookup. gtest uses it to print both triples of a failed comparison, and the
// table test streams its input through it, so a failure shows readable values such as (16, 128,
// 128).
std::ostream &operator<<(std::ostream &os, const Triple &t)
{
  return os << "(" << t.c0 << ", " << t.c1 << ", " << t.c2 << ")";
}

} // namespace colorarith

namespace
{

// One row of the table below. Every conversion shares the signature of three ints returning a
// Triple, so a plain function pointer can select the one to run, and op only labels a failure.
struct Case {
  const char *op;
  Triple (*fn)(int, int, int);
  Triple in, out;
};

TEST(ColorArith, WorkedValues)
{
  using namespace colorarith;
  // Besides ordinary colours the rows pin the ends of the ranges. Into RGB, a luma of 0 or 255
  // with neutral chroma ends at 0 or 255. Between the two YUV models the result is pulled into the
  // video range instead: luma 0 becomes 16, 255 becomes 235, and chroma 0 becomes 16. The fast
  // rows are kept apart because their results differ: luma 235 gives 255 there, but 253 in the
  // generic formula.
  const Case cases[] = {
      {"yuv601_to_rgb", yuv601_to_rgb, {16, 128, 128}, {0, 0, 0}},
      {"yuv601_to_rgb", yuv601_to_rgb, {128, 128, 128}, {130, 130, 130}},
      {"yuv601_to_rgb", yuv601_to_rgb, {235, 128, 128}, {253, 253, 253}},
      {"yuv601_to_rgb", yuv601_to_rgb, {236, 128, 128}, {254, 254, 254}},
      {"yuv601_to_rgb", yuv601_to_rgb, {237, 128, 128}, {255, 255, 255}},
      {"yuv601_to_rgb", yuv601_to_rgb, {255, 128, 128}, {255, 255, 255}},
      {"yuv601_to_rgb", yuv601_to_rgb, {0, 128, 128}, {0, 0, 0}},
      {"yuv601_to_rgb", yuv601_to_rgb, {81, 90, 240}, {254, 0, 0}},
      {"yuv601_to_rgb", yuv601_to_rgb, {128, 0, 0}, {0, 255, 0}},
      {"yuv601_to_rgb", yuv601_to_rgb, {128, 255, 255}, {255, 0, 255}},
      {"yuv601_to_rgb", yuv601_to_rgb, {0, 0, 0}, {0, 138, 0}},
      {"yuv601_to_rgb", yuv601_to_rgb, {255, 255, 255}, {255, 122, 255}},
      {"yuv601_to_rgb", yuv601_to_rgb, {128, 0, 128}, {130, 182, 0}},
      {"yuv709_to_rgb", yuv709_to_rgb, {235, 128, 128}, {253, 253, 253}},
      {"yuv709_to_rgb", yuv709_to_rgb, {63, 102, 240}, {254, 1, 0}},
      {"yuv709_to_rgb", yuv709_to_rgb, {128, 0, 0}, {0, 226, 0}},
      {"yuv709_to_rgb", yuv709_to_rgb, {128, 255, 255}, {255, 34, 255}},
      {"rgb_to_yuv601", rgb_to_yuv601, {0, 0, 0}, {16, 128, 128}},
      {"rgb_to_yuv601", rgb_to_yuv601, {255, 255, 255}, {235, 128, 128}},
      {"rgb_to_yuv601", rgb_to_yuv601, {255, 0, 0}, {82, 90, 240}},
      {"rgb_to_yuv601", rgb_to_yuv601, {0, 0, 255}, {42, 240, 110}},
      {"rgb_to_yuv709", rgb_to_yuv709, {255, 255, 255}, {235, 128, 128}},
      {"rgb_to_yuv709", rgb_to_yuv709, {0, 0, 0}, {16, 128, 128}},
      {"rgb_to_yuv709", rgb_to_yuv709, {255, 0, 0}, {62, 102, 240}},
      {"rgb_to_yuv709", rgb_to_yuv709, {0, 0, 255}, {32, 240, 118}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {16, 128, 128}, {16, 128, 128}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {235, 128, 128}, {235, 128, 128}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {0, 128, 128}, {16, 128, 128}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {255, 128, 128}, {235, 128, 128}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {128, 0, 0}, {170, 16, 16}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {128, 255, 255}, {86, 240, 240}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {235, 16, 16}, {235, 16, 16}},
      {"yuv601_to_yuv709", yuv601_to_yuv709, {82, 90, 240}, {63, 103, 240}},
      {"yuv709_to_yuv601", yuv709_to_yuv601, {235, 128, 128}, {235, 128, 128}},
      {"yuv709_to_yuv601", yuv709_to_yuv601, {255, 128, 128}, {235, 128, 128}},
      {"yuv709_to_yuv601", yuv709_to_yuv601, {128, 0, 0}, {92, 16, 16}},
      {"yuv709_to_yuv601", yuv709_to_yuv601, {128, 255, 255}, {164, 239, 240}},
      {"yuv709_to_yuv601", yuv709_to_yuv601, {63, 102, 240}, {82, 90, 240}},
      {"fast", fast_yuv_to_rgb, {16, 128, 128}, {0, 0, 0}},
      {"fast", fast_yuv_to_rgb, {128, 128, 128}, {130, 130, 130}},
      {"fast", fast_yuv_to_rgb, {235, 128, 128}, {255, 255, 255}},
      {"fast", fast_yuv_to_rgb, {128, 0, 0}, {0, 255, 0}},
      {"fast", fast_yuv_to_rgb, {128, 255, 255}, {255, 0, 255}},
      {"fast", fast_yuv_to_rgb, {0, 0, 0}, {0, 135, 0}},
      {"fast", fast_yuv_to_rgb, {255, 255, 255}, {255, 125, 255}},
      {"fast", fast_yuv_to_rgb, {128, 0, 128}, {130, 180, 0}},
  };
  // Many rows carry the same op, so the message adds the input triple to tell them apart.
  for (const auto &c : cases)
    EXPECT_EQ(c.fn(c.in.c0, c.in.c1, c.in.c2), c.out) << c.op << c.in;
}

// Only c1 and c2 are checked here, as the luma result is not the point.
TEST(ColorArith, ChromaOfTheModelChangesAlone)
{
  // Chroma (240, 240) and (16, 16) from BT.709 to BT.601.
  EXPECT_EQ(colorarith::yuv709_to_yuv601(128, 240, 240).c1, 226);
  EXPECT_EQ(colorarith::yuv709_to_yuv601(128, 240, 240).c2, 230);
  // The low end is not an exact mirror of the high end: 240 lies 112 above neutral 128 and its c2
  // comes out 102 above, while 16 lies 112 below and its c2 comes out 101 below.
  EXPECT_EQ(colorarith::yuv709_to_yuv601(128, 16, 16).c1, 30);
  EXPECT_EQ(colorarith::yuv709_to_yuv601(128, 16, 16).c2, 27);
}

// Over every 8-bit input the fast arithmetic stays within its stated distance from the
// generic BT.601 formula: R -2..+3, G -5..+5, B -3..+4.
TEST(ColorArith, FastStaysWithinItsBoundOfTheGenericFormula)
{
  // Both extremes start at 0, so lo never ends above 0 and hi never below it. That suits bounds
  // which lie on either side of zero.
  int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int y = 0; y < 256; y++)
    for (int u = 0; u < 256; u++)
      for (int v = 0; v < 256; v++) {
        const Triple f = colorarith::fast_yuv_to_rgb(y, u, v);
        const Triple g = colorarith::yuv601_to_rgb(y, u, v);
        // The sign is fast minus generic. For (0, 0, 0) the green values are 135 and 138, which
        // gives -3, and for (255, 255, 255) they are 125 and 122, which gives +3.
        const int d[3] = {f.c0 - g.c0, f.c1 - g.c1, f.c2 - g.c2};
        for (int k = 0; k < 3; k++)
          lo[k] = std::min(lo[k], d[k]), hi[k] = std::max(hi[k], d[k]);
      }
  // The checks run once, after all 16,777,216 inputs, so a failure names the channel and the
  // extreme reached but not the input that caused it.
  EXPECT_GE(lo[0], -2);
  EXPECT_LE(hi[0], 3);
  EXPECT_GE(lo[1], -5);
  EXPECT_LE(hi[1], 5);
  EXPECT_GE(lo[2], -3);
  EXPECT_LE(hi[2], 4);
}

} // namespace
