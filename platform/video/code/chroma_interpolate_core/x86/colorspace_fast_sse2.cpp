// Fast I420 to 32-bit RGB on 128-bit vectors of eight 16-bit lanes.
#include <emmintrin.h>

#include "colorspace_fast.h"

namespace colorspace
{
namespace
{

// Interleaves four byte vectors b0..b3 into 16 four-byte pixels, stored at out.
inline void store_pixels(uint8_t *out, __m128i b0, __m128i b1, __m128i b2, __m128i b3)
{
  const __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
  const __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
  auto *o = reinterpret_cast<__m128i *>(out);
  _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(lo01, lo23));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
}

template <int D>
void convert(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst, int, int)
{
  const int width = colorconverter->width, height = colorconverter->height;
  const ColorFormat &s = colorconverter->source;
  const uint8_t *py = src + s.channel[0].plane_offset;
  const uint8_t *pu = src + s.channel[1].plane_offset;
  const uint8_t *pv = src + s.channel[2].plane_offset;
  const int chroma_stride = (width + 1) / 2;
  const int steps = width / 16;

  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(-128);
  const __m128i luma_gain = _mm_set1_epi16(9576);
  const __m128i v_to_r = _mm_set1_epi16(13123);
  const __m128i u_to_b = _mm_set1_epi16(16591);
  const __m128i u_to_g = _mm_set1_epi16(-3218);
  const __m128i v_to_g = _mm_set1_epi16(-6686);
  const __m128i alpha = _mm_set1_epi8(-1);

  for (int pair = 0; pair < height / 2; pair++) {
    const uint8_t *u = pu + pair * chroma_stride, *v = pv + pair * chroma_stride;
    for (int step = 0; step < steps; step++) {
      // Chroma terms once per chroma pair, then repeated over the pair's two columns.
      const __m128i u16 =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + 8 * step)), zero);
      const __m128i v16 =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + 8 * step)), zero);
      const __m128i us = _mm_slli_epi16(_mm_add_epi16(u16, bias), 3);
      const __m128i vs = _mm_slli_epi16(_mm_add_epi16(v16, bias), 3);
      const __m128i rc = _mm_mulhi_epi16(vs, v_to_r);
      const __m128i bc = _mm_mulhi_epi16(us, u_to_b);
      const __m128i gc = _mm_add_epi16(_mm_mulhi_epi16(us, u_to_g), _mm_mulhi_epi16(vs, v_to_g));
      const __m128i rc_lo = _mm_unpacklo_epi16(rc, rc), rc_hi = _mm_unpackhi_epi16(rc, rc);
      const __m128i gc_lo = _mm_unpacklo_epi16(gc, gc), gc_hi = _mm_unpackhi_epi16(gc, gc);
      const __m128i bc_lo = _mm_unpacklo_epi16(bc, bc), bc_hi = _mm_unpackhi_epi16(bc, bc);
      for (int line = 2 * pair; line < 2 * pair + 2; line++) {
        const __m128i y8 =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(py + line * width + 16 * step));
        const __m128i ylo = _mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(y8, zero), 3), bias);
        const __m128i yhi = _mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(y8, zero), 3), bias);
        const __m128i yt_lo = _mm_mulhi_epi16(ylo, luma_gain);
        const __m128i yt_hi = _mm_mulhi_epi16(yhi, luma_gain);
        const __m128i r =
            _mm_packus_epi16(_mm_adds_epi16(yt_lo, rc_lo), _mm_adds_epi16(yt_hi, rc_hi));
        const __m128i g =
            _mm_packus_epi16(_mm_adds_epi16(yt_lo, gc_lo), _mm_adds_epi16(yt_hi, gc_hi));
        const __m128i b =
            _mm_packus_epi16(_mm_adds_epi16(yt_lo, bc_lo), _mm_adds_epi16(yt_hi, bc_hi));
        uint8_t *out = dst + line * 4 * width + 64 * step;
        if constexpr (D == 0)
          store_pixels(out, r, g, b, alpha);
        else if constexpr (D == 1)
          store_pixels(out, alpha, r, g, b);
        else if constexpr (D == 2)
          store_pixels(out, b, g, r, alpha);
        else
          store_pixels(out, alpha, b, g, r);
      }
    }
  }
}

} // namespace

void i420_to_rgbx32_fast_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<0>(c, s, d, a, b);
}
void i420_to_xrgb32_fast_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<1>(c, s, d, a, b);
}
void i420_to_bgrx32_fast_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<2>(c, s, d, a, b);
}
void i420_to_xbgr32_fast_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<3>(c, s, d, a, b);
}

} // namespace colorspace
