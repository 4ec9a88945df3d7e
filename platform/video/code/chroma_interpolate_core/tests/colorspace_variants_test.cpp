// Conversion variants: every cell at exact buffer size, a uniform-colour check of every cell's
// layout and arithmetic, the worked blocks, and the vector cells against their scalar twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colorarith.h"
#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

constexpr uint8_t kSentinel = 0xC3;

bool is_fast_cell(int s, int d)
{
  return s == 23 && (d <= 3 || (d >= 14 && d <= 17));
}

struct Converter {
  ColorConverter cc;
  ColorFormat src, dst;
  std::vector<uint8_t> in, out;

  Converter(int s, int d, int w, int h, int pad = 0)
  {
    src = for_id(s, w, h, pad);
    dst = for_id(d, w, h, pad);
    EXPECT_EQ(color_converter_init(&cc, &src, &dst, w, h, s == 31, 0), 0) << s << " -> " << d;
    in.assign(src.size, 0);
    out.assign(dst.size, kSentinel);
  }
  void run()
  {
    color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size());
  }
};

int model_of(int id)
{
  if (id <= 5 || (id >= 14 && id <= 17))
    return 0;
  if (id >= 10 && id <= 13)
    return 2;
  if (id == 18 || id == 31 || (id >= 6 && id <= 9))
    return 1;
  return id % 2 ? 1 : 2;
}

bool has_alpha(int id)
{
  return (id >= 14 && id <= 18) || (id >= 25 && id <= 30);
}

// Bytes of each line past the frame's width, up to the line's stride: never written.
void expect_padding_untouched(const Converter &c, int s, int d)
{
  const ColorFormat &f = c.dst;
  if (f.planar) {
    for (int k = 0; k < f.active_channels; k++) {
      const ColorChannel &ch = f.channel[k];
      for (int y = 0; y < ch.plane_height; y++)
        for (int x = ch.plane_width; x < ch.plane_stride; x++)
          ASSERT_EQ(c.out[ch.plane_offset + y * ch.plane_stride + x], kSentinel)
              << s << " -> " << d << " plane " << k << " line " << y;
    }
  } else {
    for (int y = 0; y < f.height; y++)
      for (int x = f.width * f.bpp / 8; x < f.stride; x++)
        ASSERT_EQ(c.out[y * f.stride + x], kSentinel) << s << " -> " << d << " line " << y;
  }
}

TEST(ColorspaceVariants, EveryCellOnARandomFrameAtExactSize)
{
  std::mt19937 rng(1234);
  for (int s = 0; s < 32; s++) {
    for (int d = 0; d < 31; d++) {
      // The fast cells take a tightly packed frame; every other cell honours strides.
      for (int pad : {0, 16}) {
        if (pad && is_fast_cell(s, d))
          continue;
        Converter c(s, d, 48, 6, pad);
        for (auto &b : c.in)
          b = static_cast<uint8_t>(rng());
        c.run();
        expect_padding_untouched(c, s, d);
      }
    }
  }
}

TEST(ColorspaceVariants, EveryCellConvertsAUniformColour)
{
  const colorarith::Triple yuv = {150, 90, 200}, rgb = {200, 100, 50};
  const int alpha = 77;
  for (int s = 0; s < 32; s++) {
    for (int d = 0; d < 31; d++) {
      Converter c(s, d, 32, 4);
      const colorarith::Triple in = model_of(s) == 0 ? rgb : yuv;
      const int v[4] = {in.c0, in.c1, in.c2, alpha};
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 32; x++)
          for (int k = 0; k < 4; k++) {
            const int at = where(s, c.src, k, x, y, false);
            if (at >= 0)
              c.in[at] = static_cast<uint8_t>(v[k]);
          }
      c.run();
      const colorarith::Triple want = is_fast_cell(s, d)
                                          ? colorarith::fast_yuv_to_rgb(in.c0, in.c1, in.c2)
                                          : change(model_of(s), model_of(d), in);
      const int w[4] = {want.c0, want.c1, want.c2, has_alpha(s) ? alpha : 255};
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 32; x++)
          for (int k = 0; k < 4; k++) {
            const int at = where(d, c.dst, k, x, y, s >= 19);
            if (at < 0)
              continue;
            ASSERT_EQ(c.out[at], w[k])
                << s << " -> " << d << " channel " << k << " at " << x << "," << y;
          }
      // The spare byte is padding: 0 for ids 1 and 3, and for ids 0 and 2 at 32 bits rather
      // than stale buffer bytes; the fast variants write 255.
      const int spare = d == 1 || d == 3 ? 0 : (d == 0 || d == 2 ? 3 : -1);
      if (spare >= 0) {
        const int expect = is_fast_cell(s, d) ? 255 : 0;
        for (int p = 0; p < 32 * 4; p++)
          ASSERT_EQ(c.out[p * 4 + spare], expect) << s << " -> " << d;
      }
    }
  }
}

// Block luma 10, 20 over 30, 40 with U 100 and V 200, copied from I420.
TEST(ColorspaceVariants, I420BlockIntoYuvDestinations)
{
  struct {
    int d;
    std::vector<uint8_t> line0, line1; // first bytes of lines 0 and 1 (packed), or planes
  } packed[] = {
      {6, {10, 100, 20, 200}, {30, 100, 40, 200}},
      {7, {10, 200, 20, 100}, {30, 200, 40, 100}},
      {8, {100, 10, 200, 20}, {100, 30, 200, 40}},
      {9, {100, 10, 200, 20}, {100, 30, 200, 40}},
      {18, {255, 10, 100, 200, 255, 20, 100, 200}, {255, 30, 100, 200, 255, 40, 100, 200}},
  };
  for (const auto &p : packed) {
    Converter c(23, p.d, 16, 2);
    const ColorFormat &f = c.src;
    c.in[0] = 10, c.in[1] = 20, c.in[16] = 30, c.in[17] = 40;
    c.in[f.channel[1].plane_offset] = 100;
    c.in[f.channel[2].plane_offset] = 200;
    c.run();
    EXPECT_EQ(std::vector<uint8_t>(c.out.begin(), c.out.begin() + p.line0.size()), p.line0) << p.d;
    const auto *l1 = c.out.data() + c.dst.stride;
    EXPECT_EQ(std::vector<uint8_t>(l1, l1 + p.line1.size()), p.line1) << p.d;
  }
  // Planar destinations: where the block's chroma lands.
  for (int d : {19, 21, 23}) {
    Converter c(23, d, 16, 2);
    c.in[c.src.channel[1].plane_offset] = 100;
    c.in[c.src.channel[2].plane_offset] = 200;
    c.run();
    const ColorChannel &u = c.dst.channel[1], &v = c.dst.channel[2];
    const int us = c.dst.channel[1].plane_stride;
    std::vector<int> at = {0};
    if (d == 21)
      at = {0, us};
    if (d == 19)
      at = {0, 1, us, us + 1};
    for (int o : at) {
      EXPECT_EQ(c.out[u.plane_offset + o], 100) << d;
      EXPECT_EQ(c.out[v.plane_offset + o], 200) << d;
    }
  }
}

TEST(ColorspaceVariants, CopyKeepsExtremesAndModelChangeClamps)
{
  Converter copy(23, 6, 16, 2), change709(23, 12, 16, 2);
  for (Converter *c : {&copy, &change709}) {
    std::memset(c->in.data(), 128, c->in.size());
    c->in[0] = 0, c->in[1] = 255;
    c->run();
  }
  EXPECT_EQ(copy.out[0], 0);
  EXPECT_EQ(copy.out[2], 255);
  EXPECT_EQ(change709.out[1], 16); // UYVY order: Y0 at byte 1
  EXPECT_EQ(change709.out[3], 235);
  EXPECT_EQ(change709.out[0], 128); // neutral chroma stays
}

TEST(ColorspaceVariants, ChromaDownsamplingTruncates)
{
  // 4:4:4 chroma 1, 2, 2, 2 in a block: 1 into 4:2:0; a pair 1, 2: 1 into 4:2:2.
  Converter to420(19, 23, 16, 2), to422(19, 21, 16, 2);
  for (Converter *c : {&to420, &to422}) {
    const int u = c->src.channel[1].plane_offset, st = c->src.channel[0].plane_stride;
    c->in[u] = 1, c->in[u + 1] = 2, c->in[u + st] = 2, c->in[u + st + 1] = 2;
    c->run();
  }
  EXPECT_EQ(to420.out[to420.dst.channel[1].plane_offset], 1);
  EXPECT_EQ(to422.out[to422.dst.channel[1].plane_offset], 1);
  EXPECT_EQ(to422.out[to422.dst.channel[1].plane_offset + to422.dst.channel[1].plane_stride], 2);
}

TEST(ColorspaceVariants, Planar422SourceServesBothLinesFromTheUpperOne)
{
  for (int d : {19, 6}) {
    Converter c(21, d, 16, 2);
    const ColorChannel &u = c.src.channel[1];
    c.in[u.plane_offset] = 60, c.in[u.plane_offset + u.plane_stride] = 180;
    c.run();
    if (d == 19) {
      const int o = c.dst.channel[1].plane_offset, st = c.dst.channel[1].plane_stride;
      EXPECT_EQ(c.out[o], 60);
      EXPECT_EQ(c.out[o + st], 60);
    } else {
      EXPECT_EQ(c.out[1], 60);
      EXPECT_EQ(c.out[c.dst.stride + 1], 60);
    }
  }
}

TEST(ColorspaceVariants, SubsampledChromaAveragesTheClampedConversions)
{
  // AYUV into BT.709 4:2:0: Y 128, V 128 everywhere, U 0 top-left and 128 elsewhere.
  Converter c(18, 24, 16, 2);
  for (int p = 0; p < 32; p++) {
    uint8_t *px = c.in.data() + p * 4;
    px[0] = 255, px[1] = 128, px[2] = 128, px[3] = 128;
  }
  c.in[2] = 0;
  c.run();
  EXPECT_EQ(c.out[0], 143);
  EXPECT_EQ(c.out[1], 128);
  EXPECT_EQ(c.out[16], 128);
  EXPECT_EQ(c.out[c.dst.channel[1].plane_offset], 100);
  EXPECT_EQ(c.out[c.dst.channel[2].plane_offset], 125);
}

// One red pixel and three black ones into 4:2:0: chroma is the truncating mean of the four
// clamped conversions, not the conversion of a mean.
TEST(ColorspaceVariants, RgbBlockIntoPlanar420)
{
  const struct {
    int s, d, y, cb, cr;
  } cases[] = {{0, 23, 82, 118, 156}, {14, 23, 82, 118, 156}, {4, 24, 62, 121, 156}};
  for (const auto &k : cases) {
    Converter c(k.s, k.d, 16, 2);
    c.in[0] = 255; // R is byte 0 of the first pixel in ids 0, 4 and 14
    c.run();
    EXPECT_EQ(c.out[0], k.y) << k.s << " -> " << k.d;
    EXPECT_EQ(c.out[1], 16);
    EXPECT_EQ(c.out[16], 16);
    EXPECT_EQ(c.out[c.dst.channel[1].plane_offset], k.cb) << k.s << " -> " << k.d;
    EXPECT_EQ(c.out[c.dst.channel[2].plane_offset], k.cr) << k.s << " -> " << k.d;
  }
}

TEST(ColorspaceVariants, FourthByteOfI420IntoRgb)
{
  struct {
    int s, d, byte, want;
  } cases[] = {{23, 0, 3, 255}, {24, 0, 3, 0}, {24, 1, 0, 0}, {23, 1, 0, 255}, {23, 4, -1, 0}};
  for (const auto &k : cases) {
    Converter c(k.s, k.d, 16, 2);
    std::memset(c.in.data(), 235, 32);
    std::memset(c.in.data() + 32, 128, c.in.size() - 32);
    std::fill(c.out.begin(), c.out.end(), 0xAA);
    c.run();
    if (k.byte >= 0) {
      for (int p = 0; p < 32; p++)
        EXPECT_EQ(c.out[p * 4 + k.byte], k.want) << k.s << " -> " << k.d;
    } else {
      // 24-bit RGB from the generic BT.601 formula: (235, 128, 128) gives 253.
      EXPECT_EQ(c.out[0], 253);
      EXPECT_EQ(c.out[3], 253);
    }
  }
}

TEST(ColorspaceVariants, FastChromaStepIsTwoPixelsWideOnBothLines)
{
  Converter c(23, 16, 16, 2);
  std::memset(c.in.data(), 128, c.in.size());
  c.in[c.src.channel[2].plane_offset + 1] = 255; // V of chroma column 1: pixels 2 and 3
  c.run();
  for (int line = 0; line < 2; line++)
    for (int x = 0; x < 6; x++)
      EXPECT_EQ(c.out[line * 64 + x * 4 + 2], x == 2 || x == 3 ? 255 : 130) << line << "," << x;
}

TEST(ColorspaceVariants, FastVariantWritesWholeStepsOnly)
{
  for (unsigned flags : {0u, color_converter_cpu_flags()}) {
    std::vector<ColorConversionVariant> t(COLOR_CONVERTER_VARIANTS);
    color_converter_build_table(flags, t.data());
    ColorFormat src = i420(24, 2), dst = for_id(16, 24, 2);
    ColorConverter cc;
    color_converter_init(&cc, &src, &dst, 24, 2, 0, 0); // refused, yet the geometry is there
    std::vector<uint8_t> in(src.size, 128), out(dst.size, kSentinel);
    t[23 * 31 + 16](&cc, in.data(), out.data(), 0, 0);
    for (int line = 0; line < 2; line++)
      for (int x = 0; x < 24; x++)
        EXPECT_EQ(out[line * 96 + x * 4], x < 16 ? 130 : kSentinel) << flags << " " << x;
  }
}

TEST(ColorspaceVariants, EmptyFrameWritesNothing)
{
  for (int d : {0, 6, 18, 23, 29}) {
    Converter c(23, d, 16, 2);
    for (auto wh : {std::pair{0, 2}, std::pair{16, 0}, std::pair{-16, -2}}) {
      c.cc.width = wh.first, c.cc.height = wh.second;
      c.run();
      for (uint8_t b : c.out)
        ASSERT_EQ(b, kSentinel) << d;
    }
  }
}

// Each instruction-set level the processor has, narrowest first; none without a vector unit.
std::vector<unsigned> vector_levels()
{
  const unsigned all = color_converter_cpu_flags();
  if (all == 0)
    return {};
  std::vector<unsigned> levels = {all & COLOR_CPU_SSE2};
  for (unsigned more : {COLOR_CPU_AVX2, COLOR_CPU_AVX512BW, COLOR_CPU_AVX512VNNI})
    if ((levels.back() | (all & more)) != levels.back())
      levels.push_back(levels.back() | (all & more));
  return levels;
}

// Every cell whose vector form differs from the scalar table, on random, extreme and
// alternating frames, tight and (where the cell honours strides) with padded lines; once for
// each instruction-set level the processor has, so the narrower forms stay checked too.
TEST(ColorspaceVariants, VectorCellsMatchTheirScalarTwin)
{
  const std::vector<unsigned> levels = vector_levels();
  if (levels.empty())
    GTEST_SKIP() << "no vector unit";
  std::vector<ColorConversionVariant> scalar(COLOR_CONVERTER_VARIANTS),
      vec(COLOR_CONVERTER_VARIANTS);
  color_converter_build_table(0, scalar.data());
  std::mt19937 rng(99);
  // 48 and 80 end on a lone 16-column step after whole 32-column ones; 64 is one wide step
  // alone, 80, 96 and 208 end on a wide step overlapping the one before.
  const std::pair<int, int> sizes[] = {{16, 2}, {48, 6}, {64, 2}, {80, 2},
                                       {96, 2}, {208, 4}, {1920, 4}};
  for (unsigned flags : levels) {
    color_converter_build_table(flags, vec.data());
    int checked = 0;
    for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++) {
      if (scalar[k] == vec[k])
        continue;
      const int s = k / 31, d = k % 31;
      checked++;
      for (auto [w, h] : sizes)
        for (int pad : {0, 24}) {
          if (pad && is_fast_cell(s, d))
            continue;
          for (int pattern = 0; pattern < 3; pattern++) {
            Converter a(s, d, w, h, pad), b(s, d, w, h, pad);
            for (auto &x : a.in)
              x = pattern == 0 ? static_cast<uint8_t>(rng()) : (pattern == 1 ? 0 : 255);
            // Extremes in alternating columns provoke every saturation.
            if (pattern == 2)
              for (size_t i = 0; i < a.in.size(); i += 2)
                a.in[i] = 0;
            b.in = a.in;
            scalar[k](&a.cc, a.in.data(), a.out.data(), 0, 0);
            vec[k](&b.cc, b.in.data(), b.out.data(), 0, 0);
            ASSERT_EQ(a.out, b.out) << "flags " << flags << " " << s << " -> " << d << " " << w
                                    << "x" << h << " pad " << pad << " pattern " << pattern;
          }
        }
    }
    EXPECT_GE(checked, 8) << flags;
  }
}

std::vector<ColorConversionVariant> table_for(unsigned flags)
{
  std::vector<ColorConversionVariant> t(COLOR_CONVERTER_VARIANTS);
  color_converter_build_table(flags, t.data());
  return t;
}

// Runs variant v on a copy of c's source frame starting `offset` bytes past a 64-byte boundary
// and into a destination moved `offset` bytes off its allocation's alignment; expects c.out's
// bytes and not one byte outside the frame.
void expect_shifted_run(ColorConversionVariant v, Converter &c, int offset, const std::string &what)
{
  std::vector<uint8_t> block(c.in.size() + 128), out(c.out.size() + 128, kSentinel);
  uint8_t *const in = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) + offset;
  std::memcpy(in, c.in.data(), c.in.size());
  v(&c.cc, in, out.data() + 64 + offset, 0, 0);
  const std::vector<uint8_t> got(out.begin() + 64 + offset,
                                 out.begin() + 64 + offset + c.out.size());
  ASSERT_EQ(got, c.out) << what;
  for (int i = 0; i < 64 + offset; i++)
    ASSERT_EQ(out[i], kSentinel) << "before the frame, " << what;
  for (size_t i = 64 + offset + c.out.size(); i < out.size(); i++)
    ASSERT_EQ(out[i], kSentinel) << "after the frame, " << what;
}

// Screen pictures (32-bit RGB) into planar 4:2:0 at odd and uneven sizes, on lines of a
// stride that is no multiple of the pixel and on frames starting at any byte, a 64-byte
// boundary among them (whole lines of 64 bytes take whole-vector loads there): the scalar
// twin's bytes and not one byte outside the frame.
TEST(ColorspaceVariants, ScreenFormsMatchTheirScalarTwinAtAnySizeAndAlignment)
{
  if (vector_levels().empty())
    GTEST_SKIP() << "no vector unit";
  const std::vector<ColorConversionVariant> scalar = table_for(0);
  std::mt19937 rng(11);
  // Around one and two 32- and 64-column steps, a tail past them, and the 1080p line; 64, 80,
  // 192 and 208 columns make lines of whole 64-byte blocks, 80 and 208 with a tail.
  const std::pair<int, int> sizes[] = {{1, 1},   {2, 2},   {31, 3},  {33, 5},  {63, 2},
                                       {64, 2},  {65, 3},  {80, 2},  {97, 4},  {130, 2},
                                       {191, 5}, {192, 4}, {208, 3}, {226, 2}, {1921, 3}};
  for (unsigned flags : vector_levels()) {
    const std::vector<ColorConversionVariant> vec = table_for(flags);
    for (int s : {0, 1, 2, 3, 14, 15, 16, 17})
      for (int d : {static_cast<int>(COLOR_FORMAT_I420), 24}) {
        const int k = s * COLOR_FORMAT_DESTINATION_IDS + d;
        ASSERT_NE(scalar[k], vec[k]) << s << " -> " << d;
        for (auto [w, h] : sizes)
          for (int pad : {0, 3})
            for (int offset : {0, 1, 7, 16}) {
              // Configured on the next valid size; the variants walk the record's own size.
              Converter a(s, d, (w + 15) / 16 * 16, (h + 1) / 2 * 2, pad);
              a.cc.width = w, a.cc.height = h;
              for (auto &x : a.in)
                x = static_cast<uint8_t>(rng());
              scalar[k](&a.cc, a.in.data(), a.out.data(), 0, 0);
              expect_shifted_run(vec[k], a, offset,
                                 "flags " + std::to_string(flags) + " " + std::to_string(s) +
                                     " -> " + std::to_string(d) + " " + std::to_string(w) + "x" +
                                     std::to_string(h) + " pad " + std::to_string(pad) +
                                     " offset " + std::to_string(offset));
              if (HasFatalFailure())
                return;
            }
      }
  }
}

// Every one of the 2^24 colours through the screen forms, each filling a whole block: a
// block's chroma is then its pixels' own value, so each pixel's luma and chroma sums, their
// offsets, shifts and the clamps the vector forms leave out are checked on every input they
// can meet (blocks of mixed colours are checked against the scalar twin above).
TEST(ColorspaceVariants, ScreenFormsGiveTheScalarArithmeticOnEveryColour)
{
  const std::vector<unsigned> levels = vector_levels();
  if (levels.empty())
    GTEST_SKIP() << "no vector unit";
  constexpr int kBlocks = 1024, kSide = 2 * kBlocks; // 2^20 colours per frame
  for (int d : {static_cast<int>(COLOR_FORMAT_I420), 24}) {
    Converter c(COLOR_FORMAT_BGRX32, d, kSide, kSide);
    std::vector<uint8_t> want(c.out.size());
    uint8_t *const wy = want.data(), *const wu = wy + kSide * kSide,
                   *const wv = wu + kBlocks * kBlocks;
    std::vector<std::vector<ColorConversionVariant>> tables;
    for (unsigned flags : levels)
      tables.push_back(table_for(flags));
    const int k = COLOR_FORMAT_BGRX32 * COLOR_FORMAT_DESTINATION_IDS + d;
    for (int frame = 0; frame < 16; frame++) {
      for (int i = 0; i < kBlocks; i++)
        for (int j = 0; j < kBlocks; j++) {
          const int colour = frame << 20 | i << 10 | j;
          const int r = colour >> 16, g = colour >> 8 & 0xFF, b = colour & 0xFF;
          const colorarith::Triple t =
              d == COLOR_FORMAT_I420
                  ? colorarith::change<COLOR_MODEL_RGB, COLOR_MODEL_BT601>({r, g, b})
                  : colorarith::change<COLOR_MODEL_RGB, COLOR_MODEL_BT709>({r, g, b});
          for (int n = 0; n < 4; n++) {
            const int at = (2 * i + n / 2) * kSide + 2 * j + n % 2;
            c.in[4 * at] = static_cast<uint8_t>(b);
            c.in[4 * at + 1] = static_cast<uint8_t>(g);
            c.in[4 * at + 2] = static_cast<uint8_t>(r);
            c.in[4 * at + 3] = static_cast<uint8_t>(~colour); // the spare byte weighs nothing
            wy[at] = static_cast<uint8_t>(t.c0);
          }
          wu[i * kBlocks + j] = static_cast<uint8_t>(t.c1);
          wv[i * kBlocks + j] = static_cast<uint8_t>(t.c2);
        }
      for (size_t level = 0; level < levels.size(); level++) {
        std::fill(c.out.begin(), c.out.end(), kSentinel);
        tables[level][k](&c.cc, c.in.data(), c.out.data(), 0, 0);
        if (c.out != want) {
          const size_t at = static_cast<size_t>(
              std::mismatch(c.out.begin(), c.out.end(), want.begin()).first - c.out.begin());
          FAIL() << "flags " << levels[level] << " -> " << d << " frame " << frame << " byte " << at
                 << ": " << int(c.out[at]) << ", want " << int(want[at]);
        }
      }
    }
  }
}

// The planar 4:2:0 into packed 4:2:2 copies on frames and lines starting at every offset
// inside a vector: the same bytes as the scalar twin, and not one byte outside the frame.
TEST(ColorspaceVariants, PackedCopiesMatchTheirScalarTwinAtAnyAlignment)
{
  const std::vector<unsigned> levels = vector_levels();
  if (levels.empty())
    GTEST_SKIP() << "no vector unit";
  std::vector<ColorConversionVariant> scalar(COLOR_CONVERTER_VARIANTS),
      vec(COLOR_CONVERTER_VARIANTS);
  color_converter_build_table(0, scalar.data());
  std::mt19937 rng(5);
  for (unsigned flags : levels) {
    color_converter_build_table(flags, vec.data());
    for (int d : {COLOR_FORMAT_YUY2, COLOR_FORMAT_YVYU, COLOR_FORMAT_UYVY}) {
      const int k = COLOR_FORMAT_I420 * COLOR_FORMAT_DESTINATION_IDS + d;
      ASSERT_NE(scalar[k], vec[k]) << d;
      for (auto [w, h] : {std::pair{32, 2}, {144, 4}, {336, 2}})
        for (int offset : {1, 7, 16, 31}) {
          Converter a(COLOR_FORMAT_I420, d, w, h, 8);
          for (auto &x : a.in)
            x = static_cast<uint8_t>(rng());
          scalar[k](&a.cc, a.in.data(), a.out.data(), 0, 0);
          expect_shifted_run(vec[k], a, offset,
                             "flags " + std::to_string(flags) + " -> " + std::to_string(d) + " " +
                                 std::to_string(w) + "x" + std::to_string(h) + " offset " +
                                 std::to_string(offset));
          if (HasFatalFailure())
            return;
        }
    }
  }
}

} // namespace
