// SSE2 forms of the inverse 4x4 transform with the add to the prediction: 32-bit lanes
// (the sums of clamped 16-bit coefficients outgrow 16 bits), one row per register.
// Same bytes as the C forms.
#include "h264f_common.h"
#include "h264f_dequant.h"
#include "h264f_fdct_sse2.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

inline __m128i widen(const int16_t *p)
{
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}

// One pass of the transform over four vectors s0..s3 (each lane its own line).
inline void pass(__m128i &s0, __m128i &s1, __m128i &s2, __m128i &s3)
{
  const __m128i e0 = _mm_add_epi32(s0, s2), e1 = _mm_sub_epi32(s0, s2);
  const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(s1, 1), s3);
  const __m128i e3 = _mm_add_epi32(s1, _mm_srai_epi32(s3, 1));
  s0 = _mm_add_epi32(e0, e3);
  s1 = _mm_add_epi32(e1, e2);
  s2 = _mm_sub_epi32(e1, e2);
  s3 = _mm_sub_epi32(e0, e3);
}

inline __m128i load_rows(const uint8_t *p, int stride)
{
  int32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, p + stride, 4);
  return _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)),
                           _mm_setzero_si128());
}

inline void store_rows(uint8_t *p, int stride, __m128i bytes)
{
  const int32_t a = _mm_cvtsi128_si32(bytes);
  const int32_t b = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
  std::memcpy(p, &a, 4);
  std::memcpy(p + stride, &b, 4);
}

// Adds two rows of 16-bit residual (row y in lanes 0..3, row y + 1 in lanes 4..7).
inline __m128i add_rows(const uint8_t *p, int stride, __m128i res)
{
  const __m128i s = _mm_add_epi16(load_rows(p, stride), res);
  return _mm_packus_epi16(s, s);
}

} // namespace

void h264f_idct4x4_add_sse2(const int16_t *c, uint8_t *dst, int stride)
{
  // Rows, then the horizontal pass on columns of the transposed block.
  __m128i r0 = widen(c), r1 = widen(c + 4), r2 = widen(c + 8), r3 = widen(c + 12);
  h264f_transpose4x4_epi32(r0, r1, r2, r3);
  pass(r0, r1, r2, r3);
  h264f_transpose4x4_epi32(r0, r1, r2, r3);
  pass(r0, r1, r2, r3);
  const __m128i k32 = _mm_set1_epi32(32);
  r0 = _mm_srai_epi32(_mm_add_epi32(r0, k32), 6);
  r1 = _mm_srai_epi32(_mm_add_epi32(r1, k32), 6);
  r2 = _mm_srai_epi32(_mm_add_epi32(r2, k32), 6);
  r3 = _mm_srai_epi32(_mm_add_epi32(r3, k32), 6);
  // At most 6272 in size: the packs do not saturate.
  store_rows(dst, stride, add_rows(dst, stride, _mm_packs_epi32(r0, r1)));
  store_rows(dst + 2 * stride, stride, add_rows(dst + 2 * stride, stride, _mm_packs_epi32(r2, r3)));
}

void h264f_idct4x4_dc_add_sse2(int dc, uint8_t *dst, int stride)
{
  const __m128i v = _mm_set1_epi16(static_cast<int16_t>((dc + 32) >> 6));
  store_rows(dst, stride, add_rows(dst, stride, v));
  store_rows(dst + 2 * stride, stride, add_rows(dst + 2 * stride, stride, v));
}

void h264f_idct4x4_sse2(const int *d, int16_t *r)
{
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8));
  __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 12));
  h264f_transpose4x4_epi32(r0, r1, r2, r3);
  pass(r0, r1, r2, r3);
  h264f_transpose4x4_epi32(r0, r1, r2, r3);
  pass(r0, r1, r2, r3);
  // The result keeps the low 16 bits of each sum, as the C form's conversion does: sign-extended
  // from bit 15 first, the packs cannot saturate.
  const __m128i k32 = _mm_set1_epi32(32);
  const auto low16 = [&](__m128i v) {
    return _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(_mm_add_epi32(v, k32), 6), 16), 16);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i *>(r), _mm_packs_epi32(low16(r0), low16(r1)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(r + 8), _mm_packs_epi32(low16(r2), low16(r3)));
}

void h264f_fdct4x4_sse2(const int16_t *x, int16_t *w)
{
  __m128i r[4];
  for (int i = 0; i < 4; i++)
    r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(x + 4 * i));
  h264f_fdct4x4_rows_sse2(r, w);
}
