#include "aacld_iquant.h"

#include "aacld_math.h"

#include <math.h>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace aacld
{

namespace
{

float band_gain(int e)
{
  /* The frame driver keeps e in range; a value outside still must not index past the table. */
  if (e < -156)
    e = -156;
  if (e > 100)
    e = 100;
  return aacldGainTable[100 - e];
}

/* |q|^(4/3) with q's sign, before the band's gain. */
inline float pow43(int16_t q)
{
  /* The table holds i * cbrt(i) as computed here, so both ways give the same value. */
  const int m = q < 0 ? -q : q;
  if (m < kPow43TableSize)
    return q < 0 ? -aacldPow43Table[m] : aacldPow43Table[m];
  const float v = (float)q;
  return fabsf(v) * cbrtf(v);
}

} // namespace

void aacld_inverseQuantise(const int16_t *q, float *out, const uint8_t *groupToBand,
                           const int16_t *exps, int n)
{
  /* One pass: the sign goes onto the table value before the gain, as negation is exact. */
  const int whole = n / 4;
  for (int g = 0; g < whole; ++g) {
    const float gain = band_gain(exps[groupToBand[g]]);
    for (int i = 4 * g; i < 4 * g + 4; ++i)
      out[i] = pow43(q[i]) * gain;
  }
  if (n % 4) {
    const float gain = band_gain(exps[groupToBand[whole]]);
    for (int i = 4 * whole; i < 4 * whole + 4; ++i)
      out[i] = i < n ? pow43(q[i]) * gain : out[i] * gain;
  }
}

void aacld_inverseQuantiseBandScalar(const int16_t *q, float *out, int e, int n)
{
  const float gain = band_gain(e);
  for (int i = 0; i < n; ++i)
    out[i] = pow43(q[i]) * gain;
}

namespace
{

#ifdef __SSE2__

/* Lines @i .. @n - 1 four at once: the table value with q's sign put on by a bit flip (negation
 * is that flip), times the gain, the same bits as the plain form. Four values that reach past
 * the table go the plain way. */
void band_sse2(const int16_t *q, float *out, float gain, int i, int n)
{
  const __m128 vgain = _mm_set1_ps(gain);
  const __m128i limit = _mm_set1_epi32(kPow43TableSize - 1);
  for (; i + 4 <= n; i += 4) {
    const __m128i q16 = _mm_loadl_epi64((const __m128i *)(q + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(q16, _mm_setzero_si128())) == 0xffff) {
      /* Four zeros: 0 times a positive gain is +0. */
      _mm_storeu_ps(out + i, _mm_setzero_ps());
      continue;
    }
    const __m128i v = _mm_srai_epi32(_mm_unpacklo_epi16(q16, q16), 16);
    const __m128i neg = _mm_srai_epi32(v, 31);
    const __m128i m = _mm_sub_epi32(_mm_xor_si128(v, neg), neg);
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(m, limit))) {
      for (int k = i; k < i + 4; ++k)
        out[k] = pow43(q[k]) * gain;
      continue;
    }
    alignas(16) int32_t idx[4];
    _mm_store_si128((__m128i *)idx, m);
    const __m128 t = _mm_setr_ps(aacldPow43Table[idx[0]], aacldPow43Table[idx[1]],
                                 aacldPow43Table[idx[2]], aacldPow43Table[idx[3]]);
    const __m128 signedT = _mm_xor_ps(t, _mm_castsi128_ps(_mm_slli_epi32(neg, 31)));
    _mm_storeu_ps(out + i, _mm_mul_ps(signedT, vgain));
  }
  for (; i < n; ++i)
    out[i] = pow43(q[i]) * gain;
}

/* The same eight lines at once with a gathered table read, then four. */
__attribute__((target("avx2"), always_inline)) inline void band_avx2_body(const int16_t *q,
                                                                          float *out, float gain,
                                                                          int n)
{
  const __m256 vgain = _mm256_set1_ps(gain);
  const __m256i limit = _mm256_set1_epi32(kPow43TableSize - 1);
  const __m256i signBit = _mm256_set1_epi32((int)0x80000000);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i q16 = _mm_loadu_si128((const __m128i *)(q + i));
    if (_mm_testz_si128(q16, q16)) {
      _mm256_storeu_ps(out + i, _mm256_setzero_ps());
      continue;
    }
    const __m256i v = _mm256_cvtepi16_epi32(q16);
    const __m256i m = _mm256_abs_epi32(v);
    const __m256i past = _mm256_cmpgt_epi32(m, limit);
    if (!_mm256_testz_si256(past, past)) {
      for (int k = i; k < i + 8; ++k)
        out[k] = pow43(q[k]) * gain;
      continue;
    }
    const __m256 t = _mm256_i32gather_ps(aacldPow43Table, m, 4);
    const __m256 signedT = _mm256_xor_ps(t, _mm256_castsi256_ps(_mm256_and_si256(v, signBit)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(signedT, vgain));
  }
  if (i + 4 <= n) {
    const __m128i v = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i *)(q + i)));
    const __m128i m = _mm_abs_epi32(v);
    const __m128i past = _mm_cmpgt_epi32(m, _mm256_castsi256_si128(limit));
    if (_mm_testz_si128(past, past)) {
      const __m128 t = _mm_i32gather_ps(aacldPow43Table, m, 4);
      const __m128 signedT =
          _mm_xor_ps(t, _mm_castsi128_ps(_mm_and_si128(v, _mm256_castsi256_si128(signBit))));
      _mm_storeu_ps(out + i, _mm_mul_ps(signedT, _mm256_castps256_ps128(vgain)));
      i += 4;
    }
  }
  for (; i < n; ++i)
    out[i] = pow43(q[i]) * gain;
}

__attribute__((target("avx2"))) void band_avx2(const int16_t *q, float *out, float gain, int n)
{
  band_avx2_body(q, out, gain, n);
}

/* The bands of one window, the band loop inside the AVX2 function. */
__attribute__((target("avx2"))) void window_avx2(const int16_t *q, float *out,
                                                 const int16_t *exps, const uint16_t *offsets,
                                                 int bands)
{
  for (int b = 0; b < bands; ++b)
    band_avx2_body(q + offsets[b], out + offsets[b], band_gain(exps[b]),
                   offsets[b + 1] - offsets[b]);
}

/* Read once at load, so that the per-band calls test a plain flag. */
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

bool have_avx2()
{
  return kHaveAvx2;
}

#endif

} // namespace

void aacld_inverseQuantiseBandAt(const int16_t *q, float *out, int e, int n, int level)
{
#ifdef __SSE2__
  if (level >= 2 && have_avx2()) {
    band_avx2(q, out, band_gain(e), n);
    return;
  }
  if (level >= 1) {
    band_sse2(q, out, band_gain(e), 0, n);
    return;
  }
#endif
  (void)level;
  aacld_inverseQuantiseBandScalar(q, out, e, n);
}

void aacld_inverseQuantiseWindowAt(const int16_t *q, float *out, const int16_t *exps,
                                   const uint16_t *offsets, int bands, int level)
{
#ifdef __SSE2__
  if (level >= 2 && have_avx2()) {
    window_avx2(q, out, exps, offsets, bands);
    return;
  }
#endif
  for (int b = 0; b < bands; ++b)
    aacld_inverseQuantiseBandAt(q + offsets[b], out + offsets[b], exps[b],
                                offsets[b + 1] - offsets[b], level);
}

void aacld_inverseQuantiseWindow(const int16_t *q, float *out, const int16_t *exps,
                                 const uint16_t *offsets, int bands)
{
  aacld_inverseQuantiseWindowAt(q, out, exps, offsets, bands, 2);
}

void aacld_inverseQuantiseBand(const int16_t *q, float *out, int e, int n)
{
#ifdef __SSE2__
  /* Straight to the AVX2 form: this runs once per band and window. */
  if (have_avx2()) {
    band_avx2(q, out, band_gain(e), n);
    return;
  }
#endif
  aacld_inverseQuantiseBandAt(q, out, e, n, 1);
}

} // namespace aacld
