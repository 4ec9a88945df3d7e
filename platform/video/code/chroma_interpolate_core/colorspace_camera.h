// Packed 4:2:2 (BT.601) into I420: the camera's road to the encoders.
//
// These four cells average the chroma of a block's two lines rounding half up, where every
// other cell truncates: (top + bottom + 1) >> 1. Luma is copied. The V plane is addressed
// with its own stride. The scalar twin defines the bytes; the vector forms give the same.
#pragma once

#include <cstdint>

#include "colorspace_template6.h"

namespace colorspace
{

// Source ids 6 to 9 (and their BT.709 twins 10 to 13): where luma sits in a group, and
// whether U precedes V.
constexpr bool camera_luma_first(int s)
{
  return s == 6 || s == 7 || s == 10 || s == 11;
}
constexpr bool camera_u_first(int s)
{
  return s == 6 || s == 8 || s == 10 || s == 12;
}

// Converts 2-pixel groups [from, to) of the line pair starting at source line 2 * pair. The
// camera cells round the mean up and address V with its own stride; RoundUp false gives the
// template's same-kind copy (truncating mean, V with the U stride).
template <int S, bool RoundUp = true>
inline void camera_groups_c(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst,
                            int pair, int from, int to)
{
  const ColorFormat &s = colorconverter->source, &d = colorconverter->destination;
  const uint8_t *top = src + 2 * pair * s.stride, *bottom = top + s.stride;
  uint8_t *y0 = dst + d.channel[0].plane_offset + 2 * pair * d.channel[0].plane_stride;
  uint8_t *y1 = y0 + d.channel[0].plane_stride;
  uint8_t *u = dst + d.channel[1].plane_offset + pair * d.channel[1].plane_stride;
  uint8_t *v = dst + d.channel[2].plane_offset +
               pair * (RoundUp ? d.channel[2].plane_stride : d.channel[1].plane_stride);
  constexpr int round = RoundUp ? 1 : 0;
  constexpr int luma = camera_luma_first(S) ? 0 : 1, chroma = 1 - luma;
  constexpr int pu = camera_u_first(S) ? chroma : chroma + 2,
                pv = camera_u_first(S) ? chroma + 2 : chroma;
  for (int g = from; g < to; g++) {
    const uint8_t *t = top + 4 * g, *b = bottom + 4 * g;
    y0[2 * g] = t[luma], y0[2 * g + 1] = t[luma + 2];
    y1[2 * g] = b[luma], y1[2 * g + 1] = b[luma + 2];
    u[g] = static_cast<uint8_t>((t[pu] + b[pu] + round) >> 1);
    v[g] = static_cast<uint8_t>((t[pv] + b[pv] + round) >> 1);
  }
}

template <int S>
void camera_to_i420_c(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst, int,
                      int)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const int groups = colorconverter->width / 2;
  for (int pair = 0; pair < colorconverter->height / 2; pair++)
    camera_groups_c<S>(colorconverter, src, dst, pair, 0, groups);
}

#if defined(__x86_64__) || defined(__i386__)
// SSE2 forms (x86/colorspace_camera_sse2.cpp): 16 pixels of two lines per step, streaming
// luma stores where the luma plane allows them, the scalar twin for the rest of a line.
void yuy2_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void yvyu_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void uyvy_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void vyuy_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// AVX2 forms (x86/colorspace_camera_avx2.cpp): 32 pixels of two lines per step.
void yuy2_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void yvyu_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void uyvy_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
void vyuy_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// BT.709 packed 4:2:2 (ids 10 to 13) into BT.709 planar 4:2:0: the template's copy, same bytes.
template <int S>
void packed709_to_i420_709_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
#endif

} // namespace colorspace
