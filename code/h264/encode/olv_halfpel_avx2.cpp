// AVX2 form of the six-tap half-sample filter, 32 samples a step; the same bytes as the
// SSE2 and plain forms (exact 16-bit sums, rounding, shift and the unsigned saturation of
// packus).
#include "olv_internal.h"

#include <immintrin.h>

// Every function here carries the target itself (GCC and clang alike).
#define KEZ_AVX2 __attribute__((target("avx2")))

namespace
{

KEZ_AVX2 inline __m256i ld32(const uint8_t *p)
{
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

KEZ_AVX2 inline __m256i tap6_32(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                                const uint8_t *p3, const uint8_t *p4, const uint8_t *p5)
{
  const __m256i a0 = ld32(p0), a1 = ld32(p1), a2 = ld32(p2), a3 = ld32(p3), a4 = ld32(p4),
                a5 = ld32(p5);
  // Samples paired with their mirror tap, each pair times its weight in one multiply-add:
  // the sums stay within -2550 .. 10710, so neither the pairs nor the total saturate.
  const __m256i k1 = _mm256_set1_epi8(1), k5 = _mm256_set1_epi8(-5), k20 = _mm256_set1_epi8(20),
                k16 = _mm256_set1_epi16(16);
  // Per 128-bit lane: unpacklo takes bytes 0-7, unpackhi 8-15, and packus puts them back.
  __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a0, a5), k1),
                                _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a1, a4), k5));
  __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a0, a5), k1),
                                _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a1, a4), k5));
  lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a2, a3), k20));
  hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a2, a3), k20));
  lo = _mm256_srai_epi16(_mm256_add_epi16(lo, k16), 5);
  hi = _mm256_srai_epi16(_mm256_add_epi16(hi, k16), 5);
  return _mm256_packus_epi16(lo, hi);
}

} // namespace

KEZ_AVX2 int OLV_HalfSampleRowH_avx2(const uint8_t *row, uint8_t *out, int c, int end)
{
  for (; c + 32 <= end; c += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c),
                        tap6_32(row + c - 2, row + c - 1, row + c, row + c + 1, row + c + 2,
                                row + c + 3));
  return c;
}

KEZ_AVX2 int OLV_HalfSampleRowV_avx2(const uint8_t *const rows[6], uint8_t *out, int c, int end)
{
  for (; c + 32 <= end; c += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c),
                        tap6_32(rows[0] + c, rows[1] + c, rows[2] + c, rows[3] + c, rows[4] + c,
                                rows[5] + c));
  return c;
}
