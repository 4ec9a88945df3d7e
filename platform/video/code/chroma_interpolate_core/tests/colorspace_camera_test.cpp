// Packed 4:2:2 camera formats into I420: the rounding of the four camera cells, their vector
// forms beside the scalar twin at every alignment, and widths that are not whole steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

// Byte positions of Y0 U Y1 V in a group of source ids 6 to 9.
const int kOrder[4][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 0, 3, 2}, {1, 2, 3, 0}};

TEST(CameraToI420, ChromaRoundsUpWhereOtherCellsTruncate)
{
  const struct {
    int top, bottom, camera, other;
  } cases[] = {{32, 15, 24, 23}, {255, 0, 128, 127}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  for (int s = 6; s <= 9; s++)
    for (const auto &k : cases)
      for (int d : {23, 29}) {
        ColorFormat src = for_id(s, 16, 2), dst = for_id(d, 16, 2);
        ColorConverter cc;
        ASSERT_EQ(color_converter_init(&cc, &src, &dst, 16, 2, 0, 0), 0);
        std::vector<uint8_t> in(src.size, 128), out(dst.size, 0);
        const int *o = kOrder[s - 6];
        in[o[1]] = static_cast<uint8_t>(k.top),
        in[src.stride + o[1]] = static_cast<uint8_t>(k.bottom);
        in[o[0]] = 7, in[o[2]] = 250;
        color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size());
        EXPECT_EQ(out[dst.channel[1].plane_offset], d == 23 ? k.camera : k.other)
            << s << ">" << d << " " << k.top << "/" << k.bottom;
        EXPECT_EQ(out[dst.channel[2].plane_offset], 128);
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(out[1], 250);
      }
}

// Runs cell s>23 of a table on a frame of w x h whose source lines start at byte offset
// src_shift of an allocation and whose luma plane starts dst_shift bytes past a 64-byte
// boundary (0: the streaming stores' alignment), lines padded by pad.
std::vector<uint8_t> run_cell(const ColorConversionVariant *table, int s, int w, int h, int pad,
                              int src_shift, int dst_shift, unsigned seed, uint8_t fill = 0xC3)
{
  const int d = s >= 10 ? 24 : 23; // BT.709 cameras into BT.709 I420
  ColorFormat src = for_id(s, w, h, pad), dst = for_id(d, w, h, pad);
  ColorConverter cc;
  color_converter_init(&cc, &src, &dst, w, h, 0, 0);
  cc.isInit = 1; // widths that are not whole steps are refused by the entry; the cell copes
  cc.width = w, cc.height = h;
  std::vector<uint8_t> in(src.size + 64), out(dst.size + 128, fill);
  std::mt19937 rng(seed);
  for (auto &b : in)
    b = static_cast<uint8_t>(rng());
  const size_t at = (64 - reinterpret_cast<uintptr_t>(out.data()) % 64) % 64 + dst_shift;
  table[s * 31 + d](&cc, in.data() + src_shift, out.data() + at, 0, 0);
  return std::vector<uint8_t>(out.begin() + at, out.begin() + at + dst.size);
}

TEST(CameraToI420, VectorFormsGiveTheTwinsBytesAtAnyAlignmentAndWidth)
{
  std::vector<ColorConversionVariant> scalar(COLOR_CONVERTER_VARIANTS),
      vec(COLOR_CONVERTER_VARIANTS);
  color_converter_build_table(0, scalar.data());
  // The SSE2 level alone and everything the processor has (AVX2 where present).
  const unsigned all = color_converter_cpu_flags();
  for (unsigned flags : {all & COLOR_CPU_SSE2, all}) {
    color_converter_build_table(flags, vec.data());
    for (int s : {6, 7, 8, 9, 10, 11, 12, 13})
      for (int w : {8, 16, 40, 64, 72, 1920})
        for (int pad : {0, 3, 16})
          for (int shift : {0, 1, 8}) {
            const auto a = run_cell(scalar.data(), s, w, 4, pad, shift, shift, w + pad);
            const auto b = run_cell(vec.data(), s, w, 4, pad, shift, shift, w + pad);
            ASSERT_EQ(a, b) << flags << " " << s << " width " << w << " pad " << pad << " shift "
                            << shift;
            // Every sample of a tight frame is written, also past the last whole step.
            if (pad == 0) {
              ASSERT_EQ(b, run_cell(vec.data(), s, w, 4, pad, shift, shift, w + pad, 0x3C))
                  << s << " " << w;
            }
          }
  }
}

} // namespace
