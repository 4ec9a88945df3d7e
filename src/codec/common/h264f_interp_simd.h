// What the SSE2 and SSSE3 forms of the luma interpolation share: the centre sample's
// second pass, from 16-bit column sums to bytes.
#pragma once

#include <emmintrin.h>

namespace h264f_interp_simd
{

// Lanes k .. k + 7 of the column sums from column -2 on: lo holds columns -2 .. 5 and
// hi's lane 0 column H (6; or 3 with hi holding 3 .. 10, whose columns 3 .. 5 are the
// same sums as lo's, so or-ing the two keeps them).
template <int K, int H> inline __m128i lanes(__m128i lo, __m128i hi)
{
  constexpr int up = H + 2 - K; // lanes hi moves up
  if constexpr (K == 0)
    return lo;
  else if constexpr (up == 0)
    return hi;
  else
    return _mm_or_si128(_mm_srli_si128(lo, 2 * K), _mm_slli_si128(hi, 2 * up));
}

// Centre samples from the vertical sums of columns k - 2 .. k + 5 in c[k] (k = 0 .. 5): the
// horizontal six-tap in 32 bits by pairwise multiply-adds, even and odd outputs apart.
inline __m128i centre_of_lanes(const __m128i (&c)[6])
{
  const __m128i k1m5 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i k20 = _mm_set1_epi16(20);
  const __m128i km51 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i r512 = _mm_set1_epi32(512);
  __m128i even = _mm_add_epi32(_mm_madd_epi16(c[0], k1m5), _mm_madd_epi16(c[2], k20));
  even = _mm_add_epi32(even, _mm_madd_epi16(c[4], km51));
  __m128i odd = _mm_add_epi32(_mm_madd_epi16(c[1], k1m5), _mm_madd_epi16(c[3], k20));
  odd = _mm_add_epi32(odd, _mm_madd_epi16(c[5], km51));
  even = _mm_srai_epi32(_mm_add_epi32(even, r512), 10);
  odd = _mm_srai_epi32(_mm_add_epi32(odd, r512), 10);
  const __m128i w = _mm_unpacklo_epi16(_mm_packs_epi32(even, even), _mm_packs_epi32(odd, odd));
  return _mm_packus_epi16(w, w);
}

// Centre samples from the vertical sums of columns -2 .. 5 (lo) and of columns from H on
// (hi, see lanes). Eight outputs need columns up to 10 only.
template <int H> inline __m128i centre_of(__m128i lo, __m128i hi)
{
  const __m128i c[6] = {lo,
                        lanes<1, H>(lo, hi),
                        lanes<2, H>(lo, hi),
                        lanes<3, H>(lo, hi),
                        lanes<4, H>(lo, hi),
                        lanes<5, H>(lo, hi)};
  return centre_of_lanes(c);
}

} // namespace h264f_interp_simd
