// The forward 4x4 core transform on four rows of 16-bit lanes, shared by both encoders.
// 16-bit lanes wrap as the C forms' final conversion to int16 does (only sums, differences
// and doublings), so the result is the same for every input.
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Butterfly over four rows of int16 lanes.
inline void h264f_fdct_pass_sse2(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
  const __m128i s0 = _mm_add_epi16(r0, r3), s1 = _mm_add_epi16(r1, r2);
  const __m128i d1 = _mm_sub_epi16(r1, r2), d0 = _mm_sub_epi16(r0, r3);
  r0 = _mm_add_epi16(s0, s1);
  r1 = _mm_add_epi16(_mm_add_epi16(d0, d0), d1);
  r2 = _mm_sub_epi16(s0, s1);
  r3 = _mm_sub_epi16(d0, _mm_add_epi16(d1, d1));
}

inline void h264f_transpose4x4_16_sse2(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
  const __m128i a = _mm_unpacklo_epi16(r0, r1); // 00 10 01 11 02 12 03 13
  const __m128i b = _mm_unpacklo_epi16(r2, r3); // 20 30 21 31 22 32 23 33
  const __m128i lo = _mm_unpacklo_epi32(a, b);  // 00 10 20 30 01 11 21 31
  const __m128i hi = _mm_unpackhi_epi32(a, b);  // 02 12 22 32 03 13 23 33
  r0 = lo;
  r1 = _mm_srli_si128(lo, 8);
  r2 = hi;
  r3 = _mm_srli_si128(hi, 8);
}

// Rows r[0..3] (four lanes each) of the residual in, the coefficients (raster) out to w.
inline void h264f_fdct4x4_rows_sse2(__m128i r[4], int16_t *w)
{
  // Columns first on rows as lanes, then the rows after a transpose.
  h264f_fdct_pass_sse2(r[0], r[1], r[2], r[3]);
  h264f_transpose4x4_16_sse2(r[0], r[1], r[2], r[3]);
  h264f_fdct_pass_sse2(r[0], r[1], r[2], r[3]);
  h264f_transpose4x4_16_sse2(r[0], r[1], r[2], r[3]);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(w), _mm_unpacklo_epi64(r[0], r[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(w + 8), _mm_unpacklo_epi64(r[2], r[3]));
}
