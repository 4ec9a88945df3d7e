// AVX2 forms of the quadrant SADs: two rows a step, the same sums as the SSE2 and plain forms.
#include "olv_internal.h"

#include <immintrin.h>

// Every function here carries the target itself (GCC and clang alike).
#define KEZ_AVX2 __attribute__((target("avx2")))

namespace
{

KEZ_AVX2 inline __m256i two_rows(const uint8_t *p, long stride)
{
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
}

// Lanes: left and right 8 columns of the even rows, then of the odd rows. Each sum is below
// 2^16, so packing to 16 bits keeps it.
KEZ_AVX2 inline void store_quads(__m256i top, __m256i bottom, uint16_t quad[4])
{
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
  const __m128i b =
      _mm_add_epi64(_mm256_castsi256_si128(bottom), _mm256_extracti128_si256(bottom, 1));
  // 32-bit lanes t0 b0 t1 b1, then t0 t1 b0 b1.
  const __m128i v = _mm_shuffle_epi32(_mm_or_si128(t, _mm_slli_epi64(b, 32)), 0xd8);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(quad), _mm_packus_epi32(v, v));
}

} // namespace

KEZ_AVX2 void OLV_Sad16x16Quadrants_avx2(const uint8_t *cur, int curStride, const uint8_t *ref,
                                         int refStride, uint16_t quad[4])
{
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  const long rs = refStride;
  if (curStride == 16) {
    // The search's source macroblock: two rows are one load.
    for (int y = 0; y < 16; y += 2, ref += 2 * rs) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cur + 16 * y));
      acc[y >> 3] = _mm256_add_epi64(acc[y >> 3], _mm256_sad_epu8(c, two_rows(ref, rs)));
    }
  } else {
    for (int y = 0; y < 16; y += 2) {
      const __m256i c = two_rows(cur + static_cast<long>(y) * curStride, curStride);
      const __m256i r = two_rows(ref + static_cast<long>(y) * rs, rs);
      acc[y >> 3] = _mm256_add_epi64(acc[y >> 3], _mm256_sad_epu8(c, r));
    }
  }
  store_quads(acc[0], acc[1], quad);
}

KEZ_AVX2 void OLV_SadAvg16x16Quadrants_avx2(const uint8_t *cur, int curStride, const uint8_t *a,
                                            const uint8_t *b, int stride, uint16_t quad[4])
{
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  const long st = stride;
  if (curStride == 16) {
    for (int y = 0; y < 16; y += 2, a += 2 * st, b += 2 * st) {
      const __m256i avg = _mm256_avg_epu8(two_rows(a, st), two_rows(b, st));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cur + 16 * y));
      acc[y >> 3] = _mm256_add_epi64(acc[y >> 3], _mm256_sad_epu8(c, avg));
    }
  } else {
    for (int y = 0; y < 16; y += 2) {
      const long at = static_cast<long>(y) * st;
      const __m256i avg = _mm256_avg_epu8(two_rows(a + at, st), two_rows(b + at, st));
      const __m256i c = two_rows(cur + static_cast<long>(y) * curStride, curStride);
      acc[y >> 3] = _mm256_add_epi64(acc[y >> 3], _mm256_sad_epu8(c, avg));
    }
  }
  store_quads(acc[0], acc[1], quad);
}
