// 32-bit RGB into planar 4:2:0: the screen's road to the presentation encoder. Vector forms of
// the template's cells, giving its bytes: each pixel converted and clamped on its own, the
// block's chroma the truncating mean of the four clamped values.
#pragma once

#include <cstdint>
#include <type_traits>

#include "colorspace_template6.h"

namespace colorspace
{

// Byte of R, G, B in a pixel of layout S (0 R G B x, 1 x R G B, 2 B G R x, 3 x B G R).
constexpr int red_byte(int s)
{
  return s == 0 ? 0 : (s == 1 ? 1 : (s == 2 ? 2 : 3));
}
constexpr int green_byte(int s)
{
  return s == 0 || s == 2 ? 1 : 2;
}
constexpr int blue_byte(int s)
{
  return s == 0 ? 2 : (s == 1 ? 3 : (s == 2 ? 0 : 1));
}

// The template's weights of R, G, B for Y, U and V into destination 23 (row 0) and 24 (row 1).
inline constexpr int kScreenWeights[2][9] = {{33, 65, 13, -19, -37, 56, 56, -47, -9},
                                             {23, 79, 8, -13, -43, 56, 56, -51, -5}};

// The signed byte weights kr, kg, kb of one output for the first (bytes 0, 1) or second
// (bytes 2, 3) byte pair of a pixel of layout S, twice: the 32-bit word to repeat over a
// vector of byte pairs. The spare byte weighs 0.
template <int S> constexpr uint32_t pair_weights(int kr, int kg, int kb, int pair)
{
  uint32_t w = (static_cast<uint32_t>(kr & 0xFF) << (8 * red_byte(S))) |
               (static_cast<uint32_t>(kg & 0xFF) << (8 * green_byte(S))) |
               (static_cast<uint32_t>(kb & 0xFF) << (8 * blue_byte(S)));
  w = (w >> (16 * pair)) & 0xFFFF;
  return w | (w << 16);
}

// The signed byte weights kr, kg, kb of one output at their bytes in a pixel of layout S:
// the 32-bit word to repeat over a vector of pixels. The spare byte weighs 0.
template <int S> constexpr uint32_t pixel_weights(int kr, int kg, int kb)
{
  return (pair_weights<S>(kr, kg, kb, 0) >> 16) | (pair_weights<S>(kr, kg, kb, 1) << 16);
}

// Asks for the cache line 2048 bytes past p, ahead of a line's loads. A frame fresh from
// capture comes from memory, where the vector forms otherwise wait at every page that the
// processor's own prefetcher does not enter: a third less time per 1080p frame there, none
// lost on a frame already in the cache. A prefetch past the frame's end does not fault, and
// its address is formed as an integer.
inline void read_ahead(const uint8_t *p)
{
  __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + 2048));
}

// The frame walk of the 64-pixel forms: step(aligned, top, bottom, y0, y1, u, v, x) converts 64
// pixels of two lines from column x, with aligned a std::bool_constant saying whether the
// loads may assume 64-byte boundaries. The columns past the whole steps take one more step
// ending on the last whole block, over columns already written, which it writes again with the
// same bytes. Narrower frames are the caller's.
template <typename Step>
inline void walk_two_lines_by_64(const ColorConverter *colorconverter, const uint8_t *src,
                                 uint8_t *dst, Step step)
{
  const int width = colorconverter->width, height = colorconverter->height;
  const Side s = side_of(colorconverter->source, Kind::Rgb, true);
  const Side d = side_of(colorconverter->destination, Kind::Planar420, false);
  const int steps = width / 64, last = (width & ~1) - 64;
  // Whole steps start 256 bytes apart: on a boundary in every line when the first line is.
  const bool aligned = reinterpret_cast<uintptr_t>(src) % 64 == 0 && s.stride % 64 == 0;
  for (int i = 0; i < height / 2; i++) {
    const uint8_t *top = src + 2 * i * s.stride, *bottom = top + s.stride;
    uint8_t *y0 = dst + d.off[0] + 2 * i * d.luma_stride, *y1 = y0 + d.luma_stride;
    uint8_t *u = dst + d.off[1] + i * d.chroma_stride, *v = dst + d.off[2] + i * d.chroma_stride;
    if (aligned)
      for (int k = 0; k < steps; k++)
        step(std::true_type{}, top, bottom, y0, y1, u, v, 64 * k);
    else
      for (int k = 0; k < steps; k++)
        step(std::false_type{}, top, bottom, y0, y1, u, v, 64 * k);
    if (last > 64 * (steps - 1))
      step(std::false_type{}, top, bottom, y0, y1, u, v, last);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// S is the source layout (0 R G B x, 1 x R G B, 2 B G R x, 3 x B G R), D the destination id
// (23 or 24). Sources whose pixels are not 4 bytes go through the template (its scalar twin).
template <int S, int D>
void rgb32_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// The same on 256-bit vectors, 32 pixels of two lines per step.
template <int S, int D>
void rgb32_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// The same on 512-bit vectors, 64 pixels of two lines per step.
template <int S, int D>
void rgb32_to_i420_avx512(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// The same with the byte dot product (AVX512-VNNI) and byte permutes (AVX512-VBMI): one
// multiply per vector of pixels and output where the above takes three.
template <int S, int D>
void rgb32_to_i420_vnni(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
#endif

} // namespace colorspace
