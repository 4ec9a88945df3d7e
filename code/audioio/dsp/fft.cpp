/* Radix-4 decimation-in-frequency FFT with bit-reversed output addressing, and the
 * transforms the filter banks build from it. */
#include "fft.h"

#include <math.h>
#include <string.h>

#include "audiolog.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace audiodsp
{

const unsigned char fftBitReverse6[64] = {
    0,  32, 16, 48, 8,  40, 24, 56, 4,  36, 20, 52, 12, 44, 28, 60, 2,  34, 18, 50, 10, 42,
    26, 58, 6,  38, 22, 54, 14, 46, 30, 62, 1,  33, 17, 49, 9,  41, 25, 57, 5,  37, 21, 53,
    13, 45, 29, 61, 3,  35, 19, 51, 11, 43, 27, 59, 7,  39, 23, 55, 15, 47, 31, 63,
};

size_t fft_twiddle_floats(int n)
{
  size_t entries = 0;
  for (int j = 1; j <= n / 4; j *= 4)
    entries += (size_t)((n / 4 + j - 1) / j);
  return entries * 6;
}

void fft_make_twiddles(int n, float *w)
{
  for (int j = 1; j <= n / 4; j *= 4) {
    for (int i = 0; i < n / 4; i += j) {
      const double theta = 2.0 * M_PI * i / n;
      *w++ = (float)cos(theta);
      *w++ = (float)sin(theta);
      *w++ = (float)cos(2.0 * theta);
      *w++ = (float)sin(2.0 * theta);
      *w++ = (float)cos(3.0 * theta);
      *w++ = (float)sin(3.0 * theta);
    }
  }
}

namespace
{

/* One twiddled radix-4 stage of sub-size @s over @n points in place. The second and third
 * outputs trade places; the final bit-reversed addressing puts them right. */
void radix4_stage(float *__restrict x, int n, int s, const float *__restrict w)
{
  const int q = s / 4;
  for (int base = 0; base < n; base += s) {
    float *__restrict a = x + 2 * base;
    float *__restrict b = a + 2 * q;
    float *__restrict c = b + 2 * q;
    float *__restrict d = c + 2 * q;
    for (int k = 0; k < q; ++k) {
      const float *t = w + 6 * k;
      const float ar = a[2 * k], ai = a[2 * k + 1];
      const float br = b[2 * k], bi = b[2 * k + 1];
      const float cr = c[2 * k], ci = c[2 * k + 1];
      const float dr = d[2 * k], di = d[2 * k + 1];
      const float s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
      const float s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
      a[2 * k] = s0r + s1r;
      a[2 * k + 1] = s0i + s1i;
      /* (a - c) - j(b - d), times conj(w1), to the third quarter */
      const float ur = d0r + d1i, ui = d0i - d1r;
      c[2 * k] = t[0] * ur + t[1] * ui;
      c[2 * k + 1] = t[0] * ui - t[1] * ur;
      /* (a + c) - (b + d), times conj(w2), to the second quarter */
      const float vr = s0r - s1r, vi = s0i - s1i;
      b[2 * k] = t[2] * vr + t[3] * vi;
      b[2 * k + 1] = t[2] * vi - t[3] * vr;
      /* (a - c) + j(b - d), times conj(w3) */
      const float zr = d0r - d1i, zi = d0i + d1r;
      d[2 * k] = t[4] * zr + t[5] * zi;
      d[2 * k + 1] = t[4] * zi - t[5] * zr;
    }
  }
}

/* The last radix-4 or radix-2 butterflies, written to their bit-reversed places. */
void last_stage(const float *x, float *y, const unsigned char *brev, int n, int n_min, int offset,
                int n_max)
{
  /* The 12-bit reversal of a group number, shifted down to log2(n_max) - 2 bits. */
  const int shift = 14 - __builtin_ctz((unsigned)n_max);
  const int q = n_max / 4;
  for (int g = 0; g < n / 4; ++g) {
    const int v = offset / 4 + g;
    const int p = (brev[v & 63] * 64 + brev[(v >> 6) & 63]) >> shift;
    const float *in = x + 8 * g;
    float *o0 = y + 2 * p;
    float *o1 = o0 + 2 * q;
    float *o2 = o1 + 2 * q;
    float *o3 = o2 + 2 * q;
    if (n_min == 2) {
      o0[0] = in[0] + in[2];
      o0[1] = in[1] + in[3];
      o2[0] = in[0] - in[2];
      o2[1] = in[1] - in[3];
      o1[0] = in[4] + in[6];
      o1[1] = in[5] + in[7];
      o3[0] = in[4] - in[6];
      o3[1] = in[5] - in[7];
    } else {
      const float s0r = in[0] + in[4], s0i = in[1] + in[5];
      const float d0r = in[0] - in[4], d0i = in[1] - in[5];
      const float s1r = in[2] + in[6], s1i = in[3] + in[7];
      const float d1r = in[2] - in[6], d1i = in[3] - in[7];
      o0[0] = s0r + s1r;
      o0[1] = s0i + s1i;
      o1[0] = d0r + d1i;
      o1[1] = d0i - d1r;
      o2[0] = s0r - s1r;
      o2[1] = s0i - s1i;
      o3[0] = d0r - d1i;
      o3[1] = d0i + d1r;
    }
  }
}

#ifdef __SSE2__

/* Twiddles k and k + 1 of a stage as (x, x, x', x') for each of the six factors. */
inline void twiddle_pairs(const float *t, __m128 f[6])
{
  const __m128 tA = _mm_loadu_ps(t), tB = _mm_loadu_ps(t + 6);
  const __m128 tC = _mm_movelh_ps(_mm_castpd_ps(_mm_load_sd((const double *)(t + 4))),
                                  _mm_castpd_ps(_mm_load_sd((const double *)(t + 10))));
  f[0] = _mm_shuffle_ps(tA, tB, _MM_SHUFFLE(0, 0, 0, 0));
  f[1] = _mm_shuffle_ps(tA, tB, _MM_SHUFFLE(1, 1, 1, 1));
  f[2] = _mm_shuffle_ps(tA, tB, _MM_SHUFFLE(2, 2, 2, 2));
  f[3] = _mm_shuffle_ps(tA, tB, _MM_SHUFFLE(3, 3, 3, 3));
  f[4] = _mm_shuffle_ps(tC, tC, _MM_SHUFFLE(2, 2, 0, 0));
  f[5] = _mm_shuffle_ps(tC, tC, _MM_SHUFFLE(3, 3, 1, 1));
}

/* One radix-4 butterfly per complex pair of lanes on vectors of interleaved complex values
 * (__m128: two, __m256: four), written once for both widths with GCC's vector operators. Every
 * lane does the plain form's operations in its order: a - b is a + (-b) and x * y + z * u
 * keeps its operand order, so the results are the same bits. Quarters out in place order
 * a, b, c, d. */
template <typename V, typename IV>
__attribute__((always_inline)) inline void butterfly(const V in[4], const V t[6], V out[4])
{
  constexpr int lanes = sizeof(V) / sizeof(float);
  IV swapRI, oddNeg;
  for (int i = 0; i < lanes; ++i) {
    swapRI[i] = i ^ 1;
    oddNeg[i] = (i & 1) ? (int)0x80000000 : 0;
  }
  const V s0 = in[0] + in[2], d0 = in[0] - in[2];
  const V s1 = in[1] + in[3], d1 = in[1] - in[3];
  out[0] = s0 + s1;
  /* (d1i, -d1r): u = d0 + that, z = d0 - that; then (t0 ur + t1 ui, t0 ui - t1 ur) */
  const V jd1 = (V)((IV)__builtin_shuffle(d1, swapRI) ^ oddNeg);
  const V u = d0 + jd1, z = d0 - jd1, v = s0 - s1;
  const V src[3] = {u, v, z};
  const int place[3] = {2, 1, 3};
  for (int m = 0; m < 3; ++m)
    out[place[m]] =
        t[2 * m] * src[m] + (V)((IV)(t[2 * m + 1] * __builtin_shuffle(src[m], swapRI)) ^ oddNeg);
}

typedef int IV4 __attribute__((vector_size(16)));
typedef int IV8 __attribute__((vector_size(32)));

/* The butterflies at lane offset @k of every block of a stage of sub-size @s. */
template <typename V, typename IV>
__attribute__((always_inline)) inline void stage_blocks(float *__restrict x, int n, int s, int k,
                                                       const V *__restrict t)
{
  const int q = s / 4;
  for (int base = 0; base < n; base += s) {
    float *__restrict a = x + 2 * base + 2 * k;
    V in[4] = {}, out[4];
    memcpy(&in[0], a, sizeof(V));
    memcpy(&in[1], a + 2 * q, sizeof(V));
    memcpy(&in[2], a + 4 * q, sizeof(V));
    memcpy(&in[3], a + 6 * q, sizeof(V));
    butterfly<V, IV>(in, t, out);
    memcpy(a, &out[0], sizeof(V));
    memcpy(a + 2 * q, &out[1], sizeof(V));
    memcpy(a + 4 * q, &out[2], sizeof(V));
    memcpy(a + 6 * q, &out[3], sizeof(V));
  }
}

/* The stage above on two butterflies at once. */
void radix4_stage_sse2(float *x, int n, int s, const float *w)
{
  const int q = s / 4;
  /* Twiddles outside: each pair of them serves every block of the stage. */
  for (int k = 0; k < q; k += 2) {
    __m128 t[6];
    twiddle_pairs(w + 6 * k, t);
    stage_blocks<__m128, IV4>(x, n, s, k, t);
  }
}

/* For a radix-2 finish: the twiddled stage of sub-size 8 and the last butterflies in one pass,
 * each block of eight values going from registers to its bit-reversed places. The same
 * operations as radix4_stage_sse2 followed by last_stage_sse2. */
void last_two_stages_sse2(float *x, float *y, const unsigned char *brev, int n, int offset,
                          int n_max, const float *ws)
{
  __m128 t[6];
  twiddle_pairs(ws, t);
  const int shift = 14 - __builtin_ctz((unsigned)n_max);
  const int q = n_max / 4;
  for (int base = 0; base < n; base += 8) {
    __m128 in[4], quarter[4];
    for (int j = 0; j < 4; ++j)
      in[j] = _mm_loadu_ps(x + 2 * base + 4 * j);
    butterfly<__m128, IV4>(in, t, quarter);
    for (int h = 0; h < 2; ++h) {
      const int g = base / 4 + h;
      const int vg = offset / 4 + g;
      const int p = (brev[vg & 63] * 64 + brev[(vg >> 6) & 63]) >> shift;
      const __m128 lo = quarter[2 * h], hi = quarter[2 * h + 1];
      const __m128 e = _mm_movelh_ps(lo, hi), f = _mm_movehl_ps(hi, lo);
      const __m128 r01 = _mm_add_ps(e, f), r23 = _mm_sub_ps(e, f);
      float *o0 = y + 2 * p;
      _mm_storel_pi((__m64 *)o0, r01);
      _mm_storeh_pi((__m64 *)(o0 + 2 * q), r01);
      _mm_storel_pi((__m64 *)(o0 + 4 * q), r23);
      _mm_storeh_pi((__m64 *)(o0 + 6 * q), r23);
    }
  }
}

/* Four values from @p in the lower lanes and four from two twiddles on in the upper ones. */
__attribute__((target("avx"))) inline __m256 twiddle_lanes(const float *p)
{
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 12), 1);
}

/* The stage on four butterflies at once (AVX without FMA, so products and sums stay apart and
 * round as in the plain form). */
__attribute__((target("avx"))) void radix4_stage_avx(float *x, int n, int s, const float *w)
{
  const int q = s / 4;
  for (int k = 0; k < q; k += 4) {
    /* Twiddles k, k + 1 in the lower lanes and k + 2, k + 3 in the upper ones, as
     * twiddle_pairs lays them out, from loads that stay inside the 24 values of the four. */
    const float *tk = w + 6 * k;
    const __m256 p = twiddle_lanes(tk), nx = twiddle_lanes(tk + 6);
    const __m256 r = twiddle_lanes(tk + 4), u = twiddle_lanes(tk + 8);
    const __m256 t[6] = {
        _mm256_shuffle_ps(p, nx, _MM_SHUFFLE(0, 0, 0, 0)),
        _mm256_shuffle_ps(p, nx, _MM_SHUFFLE(1, 1, 1, 1)),
        _mm256_shuffle_ps(p, nx, _MM_SHUFFLE(2, 2, 2, 2)),
        _mm256_shuffle_ps(p, nx, _MM_SHUFFLE(3, 3, 3, 3)),
        _mm256_shuffle_ps(r, u, _MM_SHUFFLE(2, 2, 0, 0)),
        _mm256_shuffle_ps(r, u, _MM_SHUFFLE(3, 3, 1, 1)),
    };
    stage_blocks<__m256, IV8>(x, n, s, k, t);
  }
}

/* last_two_stages_sse2 on two blocks of eight values at once, block b + 8 in the upper lanes
 * (AVX without FMA). Each lane does what the SSE2 form does. The groups of a pair of blocks
 * are four consecutive ones from a multiple of four, so their bit-reversed places follow from
 * the first one's by the reversal of 1, 2 and 3 (the caller makes sure: @offset a multiple of
 * 16, @n of 16). */
__attribute__((target("avx"))) void last_two_stages_avx(float *x, float *y,
                                                        const unsigned char *brev, int n,
                                                        int offset, int n_max, const float *ws)
{
  __m128 lo[6];
  twiddle_pairs(ws, lo);
  __m256 t[6];
  for (int f = 0; f < 6; ++f)
    t[f] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo[f]), lo[f], 1);
  const int shift = 14 - __builtin_ctz((unsigned)n_max);
  const int q = n_max / 4;
  /* The 12-bit reversals of 1, 2 and 3 are 2048, 1024 and 3072; the first group's reversal
   * has those bits clear, so adding them and shifting down is shifting down and adding. */
  const int step[4] = {0, 2048 >> shift, 1024 >> shift, 3072 >> shift};
  for (int base = 0; base < n; base += 16) {
    const float *a = x + 2 * base, *b = a + 16;
    __m256 in[4], quarter[4];
    for (int j = 0; j < 4; ++j)
      in[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + 4 * j)),
                                   _mm_loadu_ps(b + 4 * j), 1);
    butterfly<__m256, IV8>(in, t, quarter);
    const int vg = offset / 4 + base / 4;
    const int p0 = (brev[vg & 63] * 64 + brev[(vg >> 6) & 63]) >> shift;
    for (int h = 0; h < 2; ++h) {
      const __m256 e = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(quarter[2 * h]),
                                                           _mm256_castps_pd(quarter[2 * h + 1])));
      const __m256 f = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(quarter[2 * h]),
                                                           _mm256_castps_pd(quarter[2 * h + 1])));
      const __m256 r01 = _mm256_add_ps(e, f), r23 = _mm256_sub_ps(e, f);
      /* Lower lanes: group h of the first block; upper: group h of the second (group 2 + h). */
      const __m128 r01s[2] = {_mm256_castps256_ps128(r01), _mm256_extractf128_ps(r01, 1)};
      const __m128 r23s[2] = {_mm256_castps256_ps128(r23), _mm256_extractf128_ps(r23, 1)};
      for (int blk = 0; blk < 2; ++blk) {
        float *o0 = y + 2 * (p0 + step[2 * blk + h]);
        _mm_storel_pi((__m64 *)o0, r01s[blk]);
        _mm_storeh_pi((__m64 *)(o0 + 2 * q), r01s[blk]);
        _mm_storel_pi((__m64 *)(o0 + 4 * q), r23s[blk]);
        _mm_storeh_pi((__m64 *)(o0 + 6 * q), r23s[blk]);
      }
    }
  }
}

bool have_avx()
{
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

void last_stage_sse2(const float *x, float *y, const unsigned char *brev, int n, int n_min,
                     int offset, int n_max)
{
  const int shift = 14 - __builtin_ctz((unsigned)n_max);
  const int q = n_max / 4;
  const __m128 oddNeg = _mm_castsi128_ps(_mm_set_epi32((int)0x80000000, 0, (int)0x80000000, 0));
  for (int g = 0; g < n / 4; ++g) {
    const int v = offset / 4 + g;
    const int p = (brev[v & 63] * 64 + brev[(v >> 6) & 63]) >> shift;
    const __m128 lo = _mm_loadu_ps(x + 8 * g), hi = _mm_loadu_ps(x + 8 * g + 4);
    float *o0 = y + 2 * p;
    float *o1 = o0 + 2 * q;
    float *o2 = o1 + 2 * q;
    float *o3 = o2 + 2 * q;
    __m128 r01, r23;
    if (n_min == 2) {
      /* (x0, x2) and (x1, x3): sums to o0 and o1, differences to o2 and o3 */
      const __m128 e = _mm_movelh_ps(lo, hi), f = _mm_movehl_ps(hi, lo);
      r01 = _mm_add_ps(e, f);
      r23 = _mm_sub_ps(e, f);
    } else {
      const __m128 s = _mm_add_ps(lo, hi), d = _mm_sub_ps(lo, hi); // (s0, s1), (d0, d1)
      const __m128 s0 = _mm_movelh_ps(s, s), s1 = _mm_movehl_ps(s, s);
      const __m128 d0 = _mm_movelh_ps(d, d), d1 = _mm_movehl_ps(d, d);
      const __m128 jd1 = _mm_xor_ps(_mm_shuffle_ps(d1, d1, _MM_SHUFFLE(2, 3, 0, 1)), oddNeg);
      /* o0 = s0 + s1, o1 = d0 + (d1i, -d1r); o2 = s0 - s1, o3 = d0 - (d1i, -d1r) */
      r01 = _mm_add_ps(_mm_movelh_ps(s0, d0), _mm_movelh_ps(s1, jd1));
      r23 = _mm_sub_ps(_mm_movelh_ps(s0, d0), _mm_movelh_ps(s1, jd1));
    }
    _mm_storel_pi((__m64 *)o0, r01);
    _mm_storeh_pi((__m64 *)o1, r01);
    _mm_storel_pi((__m64 *)o2, r23);
    _mm_storeh_pi((__m64 *)o3, r23);
  }
}

#endif

/* level 0: plain; 1: SSE2; 2: AVX where the processor has it, else SSE2. */
void fft_radix4(int level, int n, float *x, const float *w, float *y, const unsigned char *brev,
                int n_min, int offset, int n_max)
{
  auto stage = [&](int s, const float *ws) {
#ifdef __SSE2__
    if (level >= 2 && (s / 4) % 4 == 0 && have_avx()) {
      radix4_stage_avx(x, n, s, ws);
      return;
    }
    if (level >= 1 && (s / 4) % 2 == 0) {
      radix4_stage_sse2(x, n, s, ws);
      return;
    }
#endif
    radix4_stage(x, n, s, ws);
  };
  if (n_min == n) {
    stage(n, w);
    return;
  }
  const float *ws = w;
#ifdef __SSE2__
  if (level >= 1 && n_min == 2 && n >= 8) {
    for (int s = n; s > 8; s /= 4) {
      stage(s, ws);
      ws += 6 * (s / 4);
    }
    if (level >= 2 && n % 16 == 0 && offset % 16 == 0 && have_avx())
      last_two_stages_avx(x, y, brev, n, offset, n_max, ws);
    else
      last_two_stages_sse2(x, y, brev, n, offset, n_max, ws);
    return;
  }
#endif
  for (int s = n; s > n_min; s /= 4) {
    stage(s, ws);
    ws += 6 * (s / 4);
  }
  if (n_min > 4)
    return;
#ifdef __SSE2__
  if (level >= 1) {
    last_stage_sse2(x, y, brev, n, n_min, offset, n_max);
    return;
  }
#endif
  last_stage(x, y, brev, n, n_min, offset, n_max);
}

} // namespace

void dsp_sp_fft_radix4(int n, float *x, const float *w, float *y, const unsigned char *brev,
                       int n_min, int offset, int n_max)
{
  fft_radix4(2, n, x, w, y, brev, n_min, offset, n_max);
}

void dsp_sp_fft_radix4_level(int level, int n, float *x, const float *w, float *y,
                             const unsigned char *brev, int n_min, int offset, int n_max)
{
  fft_radix4(level, n, x, w, y, brev, n_min, offset, n_max);
}

void mathfun_autocorrelation(const float *x, int n0, int N, int m0, int M, float *r)
{
  const bool fast = (N & 1) == 0 && (n0 & 1) == 0 && (M & 3) == 0 && (m0 & 3) == 0;
  if (!fast) {
    if ((N & 1) != 0 || (n0 & 1) != 0)
      audio_log(AUDIO_LOG_ERROR, "mathfun_autocorrelation: (N&1)==0 && (n0&1)==0 fails\n");
    else
      audio_log(AUDIO_LOG_ERROR, "mathfun_autocorrelation: (M&3)==0 && (m0&3)==0 fails\n");
    for (int k = m0; k < M; ++k) {
      float sum = 0.0f;
      for (int n = n0 + k; n < N; ++n)
        sum += x[n] * x[n - k];
      r[k - m0] = sum;
    }
    return;
  }
  /* Four lags per pass over the samples all four share, then the few only the shorter lags
   * reach. */
  for (int k = m0; k < M; k += 4) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int n = n0 + k + 3; n < N; ++n) {
      const float xn = x[n];
      s0 += xn * x[n - k];
      s1 += xn * x[n - k - 1];
      s2 += xn * x[n - k - 2];
      s3 += xn * x[n - k - 3];
    }
    for (int n = n0 + k; n < n0 + k + 3 && n < N; ++n) {
      s0 += x[n] * x[n - k];
      if (n >= n0 + k + 1)
        s1 += x[n] * x[n - k - 1];
      if (n >= n0 + k + 2)
        s2 += x[n] * x[n - k - 2];
    }
    r[k - m0] = s0;
    r[k - m0 + 1] = s1;
    r[k - m0 + 2] = s2;
    r[k - m0 + 3] = s3;
  }
}

namespace
{

struct FftTables {
  float tw128[6 * (32 + 8 + 2)];
  /* Prime-factor split 384 = 3 x 128: gather[3 * 128 positions] names the input point, and
   * scatter[] the output bin of each three-point result. */
  short gather[384];
  short scatter[384];
  float half_cos[384];
  float half_sin[384];

  FftTables()
  {
    fft_make_twiddles(128, tw128);
    for (int n1 = 0; n1 < 3; ++n1)
      for (int n2 = 0; n2 < 128; ++n2)
        gather[n1 * 128 + n2] = (short)((128 * n1 + 3 * n2) % 384);
    /* Bin k has k mod 3 = k1 and k mod 128 = k2. */
    for (int k = 0; k < 384; ++k)
      scatter[(k % 3) * 128 + (k % 128)] = (short)k;
    for (int i = 0; i < 384; ++i) {
      half_cos[i] = (float)(0.5 * cos(2.0 * M_PI * i / 768.0));
      half_sin[i] = (float)(0.5 * sin(2.0 * M_PI * i / 768.0));
    }
  }
};

const FftTables &tables()
{
  static const FftTables t;
  return t;
}

/* 384-point DFT of @a into @b; @a is used as work space. */
void fft384_core(float *__restrict a, float *__restrict b)
{
  const FftTables &t = tables();
  for (int i = 0; i < 384; ++i) {
    b[2 * i] = a[2 * t.gather[i]];
    b[2 * i + 1] = a[2 * t.gather[i] + 1];
  }
  for (int n1 = 0; n1 < 3; ++n1)
    dsp_sp_fft_radix4(128, b + 256 * n1, t.tw128, a + 256 * n1, fftBitReverse6, 2, 0, 128);
  const float h = 0.8660254f;
  const float *p0 = a, *p1 = a + 256, *p2 = a + 512;
  for (int k2 = 0; k2 < 128; ++k2) {
    const float ar = p0[2 * k2], ai = p0[2 * k2 + 1];
    const float sr = p1[2 * k2] + p2[2 * k2], si = p1[2 * k2 + 1] + p2[2 * k2 + 1];
    const float dr = p1[2 * k2] - p2[2 * k2], di = p1[2 * k2 + 1] - p2[2 * k2 + 1];
    const float mr = ar - 0.5f * sr, mi = ai - 0.5f * si;
    float *x0 = b + 2 * t.scatter[k2];
    float *x1 = b + 2 * t.scatter[128 + k2];
    float *x2 = b + 2 * t.scatter[256 + k2];
    x0[0] = ar + sr;
    x0[1] = ai + si;
    x1[0] = mr + h * di;
    x1[1] = mi - h * dr;
    x2[0] = mr - h * di;
    x2[1] = mi + h * dr;
  }
}

} // namespace

void fft_tables_init()
{
  (void)tables();
}

void fft384_forward(float *data, float *scratch)
{
  fft384_core(data, scratch);
  memcpy(data, scratch, 768 * sizeof(float));
}

void realfft768_forward(float *buffer, float *scratch)
{
  const FftTables &t = tables();
  fft384_core(buffer, scratch);
  const float *z = scratch;
  buffer[0] = z[0] + z[1];
  buffer[1] = 0.0f;
  for (int k = 1; k < 384; ++k) {
    const float ar = z[2 * k], ai = z[2 * k + 1];
    const float br = z[2 * (384 - k)], bi = -z[2 * (384 - k) + 1];
    const float dr = ar - br, di = ai - bi;
    const float c = t.half_cos[k], s = t.half_sin[k];
    buffer[2 * k] = 0.5f * (ar + br) + c * di - s * dr;
    buffer[2 * k + 1] = 0.5f * (ai + bi) - c * dr - s * di;
  }
}

void realfft768_inverse(float *buffer, float *scratch, float nyquist)
{
  const FftTables &t = tables();
  /* Split step backwards: even and odd samples become the real and imaginary parts of one
   * 384-point sequence, conjugated so that the forward transform runs it backwards. */
  for (int k = 0; k < 384; ++k) {
    const float xr = buffer[2 * k], xi = k == 0 ? 0.0f : buffer[2 * k + 1];
    const float yr = k == 0 ? nyquist : buffer[2 * (384 - k)];
    const float yi = k == 0 ? 0.0f : -buffer[2 * (384 - k) + 1];
    const float sr = xr + yr, si = xi + yi, dr = xr - yr, di = xi - yi;
    const float c = 2.0f * t.half_cos[k], s = 2.0f * t.half_sin[k];
    scratch[2 * k] = sr - s * dr - c * di;
    scratch[2 * k + 1] = -(si + c * dr - s * di);
  }
  fft384_core(scratch, buffer);
  for (int i = 0; i < 384; ++i)
    buffer[2 * i + 1] = -buffer[2 * i + 1];
}

} // namespace audiodsp
