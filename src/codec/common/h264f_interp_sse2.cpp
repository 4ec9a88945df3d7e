// SSE2 forms of the interpolation for blocks 8 or 16 samples wide: eight samples per
// step in 16-bit lanes (32-bit for the centre's second pass). Same bytes as the C forms.
#include "h264f_interp.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

inline __m128i load8(const uint8_t *p)
{
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_setzero_si128());
}

// Six-tap sum of eight consecutive outputs, taps step bytes apart, unrounded (16-bit).
inline __m128i tap6(const uint8_t *p, int step)
{
  const __m128i a = _mm_add_epi16(load8(p - 2 * step), load8(p + 3 * step));
  const __m128i b = _mm_add_epi16(load8(p - step), load8(p + 2 * step));
  const __m128i c = _mm_add_epi16(load8(p), load8(p + step));
  // a - 5 b + 20 c
  const __m128i b5 = _mm_add_epi16(_mm_slli_epi16(b, 2), b);
  const __m128i c20 = _mm_add_epi16(_mm_slli_epi16(c, 4), _mm_slli_epi16(c, 2));
  return _mm_add_epi16(_mm_sub_epi16(a, b5), c20);
}

inline __m128i round5(__m128i t)
{
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(v, v); // 8 bytes in the low half
}

inline __m128i half_h(const uint8_t *p)
{
  return round5(tap6(p, 1));
}
inline __m128i half_v(const uint8_t *p, int stride)
{
  return round5(tap6(p, stride));
}

inline __m128i widen32(__m128i v, bool high)
{
  const __m128i u = high ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v);
  return _mm_srai_epi32(u, 16);
}

inline __m128i centre(const uint8_t *p, int stride)
{
  alignas(16) int16_t t[24];
  _mm_store_si128(reinterpret_cast<__m128i *>(t), tap6(p - 2, stride));
  _mm_store_si128(reinterpret_cast<__m128i *>(t + 8), tap6(p + 6, stride));
  __m128i out[2];
  for (int half = 0; half < 2; half++) {
    __m128i v[6];
    for (int k = 0; k < 6; k++)
      v[k] = widen32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + k)), half);
    const __m128i a = _mm_add_epi32(v[0], v[5]);
    const __m128i b = _mm_add_epi32(v[1], v[4]);
    const __m128i c = _mm_add_epi32(v[2], v[3]);
    const __m128i b5 = _mm_add_epi32(_mm_slli_epi32(b, 2), b);
    const __m128i c20 = _mm_add_epi32(_mm_slli_epi32(c, 4), _mm_slli_epi32(c, 2));
    const __m128i j1 = _mm_add_epi32(_mm_sub_epi32(a, b5), c20);
    out[half] = _mm_srai_epi32(_mm_add_epi32(j1, _mm_set1_epi32(512)), 10);
  }
  const __m128i w = _mm_packs_epi32(out[0], out[1]);
  return _mm_packus_epi16(w, w);
}

inline __m128i pix(const uint8_t *p)
{
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

} // namespace

void h264f_luma_interp_sse2(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                            int32_t dst_stride, int w, int h)
{
  if (position > 15)
    return;
  for (int y = 0; y < h; y++) {
    const uint8_t *g0 = src + y * stride;
    uint8_t *d0 = dst + y * dst_stride;
    for (int x = 0; x < w; x += 8) {
      const uint8_t *g = g0 + x;
      __m128i v;
      switch (position) {
      case 0:
        v = pix(g);
        break;
      case 1:
        v = _mm_avg_epu8(pix(g), half_h(g));
        break;
      case 2:
        v = half_h(g);
        break;
      case 3:
        v = _mm_avg_epu8(pix(g + 1), half_h(g));
        break;
      case 4:
        v = _mm_avg_epu8(pix(g), half_v(g, stride));
        break;
      case 5:
        v = _mm_avg_epu8(half_h(g), half_v(g, stride));
        break;
      case 6:
        v = _mm_avg_epu8(half_h(g), centre(g, stride));
        break;
      case 7:
        v = _mm_avg_epu8(half_h(g), half_v(g + 1, stride));
        break;
      case 8:
        v = half_v(g, stride);
        break;
      case 9:
        v = _mm_avg_epu8(half_v(g, stride), centre(g, stride));
        break;
      case 10:
        v = centre(g, stride);
        break;
      case 11:
        v = _mm_avg_epu8(centre(g, stride), half_v(g + 1, stride));
        break;
      case 12:
        v = _mm_avg_epu8(pix(g + stride), half_v(g, stride));
        break;
      case 13:
        v = _mm_avg_epu8(half_v(g, stride), half_h(g + stride));
        break;
      case 14:
        v = _mm_avg_epu8(centre(g, stride), half_h(g + stride));
        break;
      default:
        v = _mm_avg_epu8(half_v(g + 1, stride), half_h(g + stride));
        break;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i *>(d0 + x), v);
    }
  }
}

void h264f_chroma_interp_sse2(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                              uint8_t *dst, int32_t dst_stride, int w, int h)
{
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * (8 - y_frac)));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(x_frac * (8 - y_frac)));
  const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * y_frac));
  const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(x_frac * y_frac));
  const __m128i r32 = _mm_set1_epi16(32);
  for (int y = 0; y < h; y++) {
    const uint8_t *s0 = src + y * stride;
    uint8_t *d0 = dst + y * dst_stride;
    for (int x = 0; x < w; x += 8) {
      const uint8_t *s = s0 + x;
      __m128i v;
      if (x_frac == 0 && y_frac == 0) {
        v = pix(s);
      } else {
        __m128i sum = _mm_mullo_epi16(load8(s), wa);
        if (x_frac)
          sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(s + 1), wb));
        if (y_frac)
          sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(s + stride), wc));
        if (x_frac && y_frac)
          sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(s + stride + 1), wd));
        sum = _mm_srli_epi16(_mm_add_epi16(sum, r32), 6);
        v = _mm_packus_epi16(sum, sum);
      }
      _mm_storel_epi64(reinterpret_cast<__m128i *>(d0 + x), v);
    }
  }
}
