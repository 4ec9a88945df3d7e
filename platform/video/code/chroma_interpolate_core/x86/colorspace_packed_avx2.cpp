// Planar 4:2:0 into packed 4:2:2 without a model change on 256-bit vectors: 64 columns per
// step (32 on frames narrower than that). Frames narrower than 32 columns or not made of whole
// 16-column steps take the SSE2 form.
#include <immintrin.h>

#include "colorspace_packed.h"
#include "colorspace_template6.h"

namespace colorspace
{
namespace
{

// Order: 0 Y0 U Y1 V, 1 Y0 V Y1 U, 2 U Y0 V Y1.
// Luma and chroma pairs byte-interleaved in the order's place, lane by lane.
template <int Order> inline void interleave(__m256i yv, __m256i c, __m256i &lo, __m256i &hi)
{
  if constexpr (Order == 2) {
    lo = _mm256_unpacklo_epi8(c, yv), hi = _mm256_unpackhi_epi8(c, yv);
  } else {
    lo = _mm256_unpacklo_epi8(yv, c), hi = _mm256_unpackhi_epi8(yv, c);
  }
}

// 32 luma, 16 of each chroma, 64 bytes out: for frames narrower than a wide step.
template <int Order>
inline void step32(const uint8_t *yp, const uint8_t *up, const uint8_t *vp, uint8_t *op)
{
  const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(yp));
  const __m256i u16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(up)));
  const __m256i v16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(vp)));
  // Chroma pairs in column order: columns 0-15 in the low lane, 16-31 in the high one,
  // matching the in-lane unpacks of the luma.
  const __m256i c = Order == 1 ? _mm256_or_si256(v16, _mm256_slli_epi16(u16, 8))
                               : _mm256_or_si256(u16, _mm256_slli_epi16(v16, 8));
  __m256i lo, hi; // lo: columns 0-7 and 16-23, hi: 8-15 and 24-31
  interleave<Order>(yv, c, lo, hi);
  // Half-vector stores put the lanes in order without a shuffle.
  auto *o = reinterpret_cast<__m128i *>(op);
  _mm_storeu_si128(o, _mm256_castsi256_si128(lo));
  _mm_storeu_si128(o + 1, _mm256_castsi256_si128(hi));
  _mm_storeu_si128(o + 2, _mm256_extracti128_si256(lo, 1));
  _mm_storeu_si128(o + 3, _mm256_extracti128_si256(hi, 1));
}

// 64 luma, 32 of each chroma, 128 bytes out in whole 32-byte stores: half the store
// operations of two narrow steps, the lanes put in order by one cross-lane move per store.
template <int Order>
inline void step64(const uint8_t *yp, const uint8_t *up, const uint8_t *vp, uint8_t *op)
{
  const __m256i uv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(up));
  const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(vp));
  const __m256i first = Order == 1 ? vv : uv, second = Order == 1 ? uv : vv;
  // Pairs of columns 0-15 and 32-47, then 16-31 and 48-63; regrouped by 32 columns.
  const __m256i pl = _mm256_unpacklo_epi8(first, second), ph = _mm256_unpackhi_epi8(first, second);
  const __m256i c0 = _mm256_permute2x128_si256(pl, ph, 0x20);
  const __m256i c1 = _mm256_permute2x128_si256(pl, ph, 0x31);
  const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(yp));
  const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(yp + 32));
  __m256i a, b, d, e;
  interleave<Order>(y0, c0, a, b); // a: columns 0-7 and 16-23, b: 8-15 and 24-31
  interleave<Order>(y1, c1, d, e);
  auto *o = reinterpret_cast<__m256i *>(op);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(a, b, 0x31));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(d, e, 0x20));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(d, e, 0x31));
}

template <int Order>
void convert(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst)
{
  const ColorFormat &s = colorconverter->source, &d = colorconverter->destination;
  const int width = colorconverter->width, height = colorconverter->height;
  const int y_stride = s.channel[0].plane_stride, c_stride = s.channel[1].plane_stride;
  // Widths that are not whole steps end on a step overlapping the one before; the
  // overlapped columns get the same bytes twice.
  const int step = width >= 64 ? 64 : 32;
  for (int pair = 0; pair < height / 2; pair++) {
    const uint8_t *u = src + s.channel[1].plane_offset + pair * c_stride;
    const uint8_t *v = src + s.channel[2].plane_offset + pair * c_stride;
    for (int line = 2 * pair; line < 2 * pair + 2; line++) {
      const uint8_t *y = src + s.channel[0].plane_offset + line * y_stride;
      uint8_t *out = dst + line * d.stride;
      const int last = width - step;
      if (step == 64) {
        for (int x = 0; x < last; x += 64)
          step64<Order>(y + x, u + x / 2, v + x / 2, out + 2 * x);
        step64<Order>(y + last, u + last / 2, v + last / 2, out + 2 * last);
      } else {
        for (int x = 0; x < last; x += 32)
          step32<Order>(y + x, u + x / 2, v + x / 2, out + 2 * x);
        step32<Order>(y + last, u + last / 2, v + last / 2, out + 2 * last);
      }
    }
  }
}

// The geometry this form covers whole: 2-byte groups, whole 16-column steps, two or more.
bool covers(const ColorConverter *c)
{
  return c->destination.bpp == 16 && c->width % 16 == 0 && c->width >= 32;
}

} // namespace

void i420_to_yuy2_copy_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  COLORSPACE_ASSERT(c->isInit);
  if (!covers(c))
    return i420_to_yuy2_copy_sse2(c, s, d, a, b);
  convert<0>(c, s, d);
}
void i420_to_yvyu_copy_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  COLORSPACE_ASSERT(c->isInit);
  if (!covers(c))
    return i420_to_yvyu_copy_sse2(c, s, d, a, b);
  convert<1>(c, s, d);
}
void i420_to_uyvy_copy_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  COLORSPACE_ASSERT(c->isInit);
  if (!covers(c))
    return i420_to_uyvy_copy_sse2(c, s, d, a, b);
  convert<2>(c, s, d);
}

} // namespace colorspace
