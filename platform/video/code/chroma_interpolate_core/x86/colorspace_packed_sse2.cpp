// Planar 4:2:0 into packed 4:2:2 without a model change: byte interleaving on 128-bit vectors.
// Bit for bit the generic copy (its scalar twin); the same strides and whole blocks only.
#include <emmintrin.h>

#include "colorspace_packed.h"
#include "colorspace_template6.h"

namespace colorspace
{
namespace
{

// Order: 0 Y0 U Y1 V, 1 Y0 V Y1 U, 2 U Y0 V Y1.
template <int Order>
void convert(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst, int, int)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const ColorFormat &s = colorconverter->source, &d = colorconverter->destination;
  const int width = colorconverter->width, height = colorconverter->height;
  const int y_stride = s.channel[0].plane_stride, c_stride = s.channel[1].plane_stride;
  // Both counts round down. A width of 38 gives 38 columns, of which 32 go through vectors and 6
  // through the scalar loop. An odd last column is never written, nor is the last line of an odd
  // height.
  const int columns = width / 2 * 2, vector_columns = width / 16 * 16;
  const int step = d.bpp / 8;
  for (int pair = 0; pair < height / 2; pair++) {
    const uint8_t *u = src + s.channel[1].plane_offset + pair * c_stride;
    const uint8_t *v = src + s.channel[2].plane_offset + pair * c_stride;
    // Both lines of a pair read the same chroma row, so each U and V sample is repeated vertically
    // rather than interpolated.
    for (int line = 2 * pair; line < 2 * pair + 2; line++) {
      const uint8_t *y = src + s.channel[0].plane_offset + line * y_stride;
      uint8_t *out = dst + line * d.stride;
      int x = 0;
      if (step == 2) {
        for (; x < vector_columns; x += 16) {
          const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + x));
          // Sixteen luma pixels share eight samples of each chroma plane, so only 8 bytes are
          // loaded; a full vector would read beyond the samples this step needs.
          const __m128i uv = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2));
          const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2));
          const __m128i c = Order == 1 ? _mm_unpacklo_epi8(vv, uv) : _mm_unpacklo_epi8(uv, vv);
          __m128i lo, hi;
          // Interleaving puts its first operand in the even bytes, so chroma goes first here and
          // luma first in the other two orders.
          if constexpr (Order == 2) {
            lo = _mm_unpacklo_epi8(c, yv), hi = _mm_unpackhi_epi8(c, yv);
          } else {
            lo = _mm_unpacklo_epi8(yv, c), hi = _mm_unpackhi_epi8(yv, c);
          }
          _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), lo);
          _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x + 16), hi);
        }
      }
      // Picks up where the vectors stopped, or at column 0 when a destination pixel is not 2
      // bytes. With a larger step, only the first two bytes of each pixel are written.
      for (; x < columns; x += 2) {
        uint8_t *g0 = out + x * step, *g1 = g0 + step;
        const uint8_t cu = u[x / 2], cv = v[x / 2];
        if constexpr (Order == 0)
          g0[0] = y[x], g0[1] = cu, g1[0] = y[x + 1], g1[1] = cv;
        else if constexpr (Order == 1)
          g0[0] = y[x], g0[1] = cv, g1[0] = y[x + 1], g1[1] = cu;
        else
          g0[0] = cu, g0[1] = y[x], g1[0] = cv, g1[1] = y[x + 1];
      }
    }
  }
}

} // namespace

void i420_to_yuy2_copy_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<0>(c, s, d, a, b);
}
void i420_to_yvyu_copy_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<1>(c, s, d, a, b);
}
void i420_to_uyvy_copy_sse2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<2>(c, s, d, a, b);
}

} // namespace colorspace
