#include "noisereduction.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dspalloc.h"

namespace audiodsp
{

namespace
{

constexpr float kTiny = 1e-35f;
constexpr float kFloorLow = 0.17782794f; /* -15 dB */
constexpr float kFloorHigh = 0.5011872f; /* -6 dB */

constexpr unsigned int rng_step(unsigned int s)
{
  return (s >> 1) ^ ((s & 1u) ? 0x20040u : 0u);
}

/* The generator after 3j steps, for j = 1 to 3: the step is linear over the bits and the
 * feedback word has no bit below 6, so 3j steps are a shift by 3j plus what the 3j lowest bits
 * feed back. */
template <int Steps> struct RngTable {
  unsigned int v[1u << Steps];
  constexpr RngTable() : v()
  {
    for (unsigned int i = 0; i < (1u << Steps); ++i) {
      unsigned int s = i;
      for (int n = 0; n < Steps; ++n)
        s = rng_step(s);
      v[i] = s;
    }
  }
  unsigned int operator()(unsigned int s) const
  {
    return (s >> Steps) ^ v[s & ((1u << Steps) - 1)];
  }
};
constexpr RngTable<3> kRng3;
constexpr RngTable<6> kRng6;
constexpr RngTable<9> kRng9;

float rng_value(unsigned int s)
{
  return (float)s * 3.814712e-6f;
}

float rng_uniform(unsigned int &s)
{
  s = kRng3(s);
  return rng_value(s);
}

/* The next @n uniforms, three at a time from each state the chain passes. */
void rng_uniforms(unsigned int &s, float *u, int n)
{
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned int s0 = s;
    u[i] = rng_value(kRng3(s0));
    u[i + 1] = rng_value(kRng6(s0));
    s = kRng9(s0);
    u[i + 2] = rng_value(s);
  }
  for (; i < n; ++i)
    u[i] = rng_uniform(s);
}

struct Band {
  float D, H, omega;
  bool decaying;
};

Band band(const noisereduction *nr, int k0, int k1, float &ratio, float *hist, float c,
          bool limit_on)
{
  float R = 0, M = 0, E = 0;
  for (int k = k0; k <= k1; ++k) {
    R += nr->mag_res[k];
    M += nr->mag_mic[k];
    E += nr->mag_echo[k];
  }
  const float q = std::max(R, 0.0f) / (std::max(M, 0.0f) + kTiny);
  Band b;
  b.D = std::min(1.0f, c * q * q);
  b.decaying = M <= 0.5f * (hist[0] + hist[1]);
  if (b.decaying)
    b.D = 0.01f * b.D + 0.99f * ratio;
  ratio = b.D;
  hist[1] = hist[0];
  hist[0] = M;
  const float m125 = powf(std::max(M, 0.0f), 1.25f), e125 = powf(std::max(E, 0.0f), 1.25f);
  b.H = std::min(1.0f, c * powf(std::max(0.0f, m125 - e125) / (m125 + kTiny), 1.6f));
  b.omega = (limit_on && b.D > b.H) ? b.H / (kTiny + b.D) : 1.0f;
  return b;
}

} // namespace

noisereduction *noisereduction_create()
{
  return dsp_alloc_record<noisereduction>(
      "noisereduction_create: Could not allocate noisereductions buffer\n");
}

void noisereduction_init(noisereduction *nr, int analysis_mode)
{
  memset(nr, 0, sizeof(*nr));
  for (float &a : nr->nr_gain)
    a = 1.0f;
  nr->floor = kFloorHigh;
  nr->applied_floor = kFloorHigh;
  nr->target = 30;
  nr->hold = 60;
  nr->beta = analysis_mode == 1 ? 1.0f : 1.12f;
  nr->rng = 65537;
  nr->sigma = 0.25f;
  nr->re_gains_on = nr->comfort_on = nr->floor_on = nr->band_gains_on = 1;
  nr->lo_limit_on = nr->hi_limit_on = nr->high_band_on = nr->boost_on = 1;
  nr->high_end = kNrSumBins;
  nr->crossfade = 10;
}

#ifdef __SSE2__
namespace
{

/* Four bins' real and imaginary parts from interleaved complex values. */
inline void load_complex4(const float *p, __m128 &re, __m128 &im)
{
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline __m128 magnitude4(__m128 re, __m128 im)
{
  return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
}

/* a < b ? b : a and b < a ? b : a, as std::max(a, b) and std::min(a, b) choose. */
inline __m128 max_of(__m128 a, __m128 b)
{
  return _mm_max_ps(b, a);
}
inline __m128 min_of(__m128 a, __m128 b)
{
  return _mm_min_ps(b, a);
}

inline __m128 select(__m128 mask, __m128 yes, __m128 no)
{
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

} // namespace
#endif

/* Each SIMD lane does the plain form's operations on its bin in the plain form's order, and
 * every sum over bins stays a plain loop, so both levels give the same bits. */
void noisereduction_process_level(int level, const float *X, float x, noisereduction *nr,
                                  const float *E, float *G, float *N, float c, int processing)
{
#ifndef __SSE2__
  level = 0;
#endif
  /* 1. Smoothed magnitudes and their sums over the first 116 bins. */
  const float s = nr->sigma;
  const float keep = 1 - s, take = s * 1.2732395f;
  int k = 0;
#ifdef __SSE2__
  if (level >= 1) {
    const __m128 vkeep = _mm_set1_ps(keep), vtake = _mm_set1_ps(take);
    const __m128 vfast = _mm_set1_ps(0.75f), vpi = _mm_set1_ps(0.31830987f);
    for (; k + 4 <= kNrBins; k += 4) {
      __m128 xr, xi, er, ei;
      load_complex4(X + 2 * k, xr, xi);
      load_complex4(E + 2 * k, er, ei);
      const __m128 mx = magnitude4(xr, xi), me = magnitude4(er, ei);
      const __m128 mr = magnitude4(_mm_sub_ps(xr, er), _mm_sub_ps(xi, ei));
      const auto smooth = [&](float *m, __m128 v, __m128 a, __m128 b) {
        _mm_storeu_ps(m, _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(m)), _mm_mul_ps(b, v)));
      };
      smooth(nr->mag_mic + k, mx, vkeep, vtake);
      smooth(nr->mag_echo + k, me, vkeep, vtake);
      smooth(nr->mag_res + k, mr, vkeep, vtake);
      smooth(nr->mag_fast + k, mr, vfast, vpi);
    }
  }
#endif
  for (; k < kNrBins; ++k) {
    const float xr = X[2 * k], xi = X[2 * k + 1], er = E[2 * k], ei = E[2 * k + 1];
    const float mx = sqrtf(xr * xr + xi * xi), me = sqrtf(er * er + ei * ei);
    const float mr = sqrtf((xr - er) * (xr - er) + (xi - ei) * (xi - ei));
    nr->mag_mic[k] = keep * nr->mag_mic[k] + take * mx;
    nr->mag_echo[k] = keep * nr->mag_echo[k] + take * me;
    nr->mag_res[k] = keep * nr->mag_res[k] + take * mr;
    nr->mag_fast[k] = 0.75f * nr->mag_fast[k] + 0.31830987f * mr;
  }
  float M = 0, Rs = 0, Es = 0, Fs = 0;
  for (k = 0; k < kNrSumBins; ++k) {
    M += nr->mag_mic[k];
    Rs += nr->mag_res[k];
    Es += nr->mag_echo[k];
    Fs += nr->mag_fast[k];
  }
  nr->sum_mic = M;
  nr->sum_res = Rs;
  nr->sum_echo = Es;
  nr->sum_fast = Fs;

  /* 2. Silence hold. */
  if (M > kTiny)
    nr->hold = (short)std::max(0, nr->hold - 1);
  else
    nr->hold = 60;

  /* 3. Stationarity. */
  const float Ns_prev = nr->sum_noise;
  if (fabsf(M - nr->reference) < 0.0625f * M) {
    nr->stationary = (short)std::min<int>(nr->stationary + 1, nr->target);
    const double t = 60.0 * log(Fs / (kTiny + Ns_prev));
    nr->target =
        (short)std::clamp(std::isfinite(t) ? (int)trunc(std::clamp(t, -1e6, 1e6)) : 42, 30, 42);
  } else {
    nr->stationary = 0;
    nr->target = 30;
    nr->reference = M;
  }

  /* 4. Noise estimate. */
  constexpr float kDown = 3.8146973e-6f, kKeepDown = 1.0f - kDown;
  constexpr float kUp = 2.3841858e-7f, kKeepUp = 0.99999976f;
  const bool fast = nr->stationary >= nr->target || Ns_prev > M || nr->hold > 0;
  k = 0;
#ifdef __SSE2__
  if (level >= 1) {
    const __m128 vkd = _mm_set1_ps(kKeepDown), vd = _mm_set1_ps(kDown);
    const __m128 vku = _mm_set1_ps(kKeepUp), vu = _mm_set1_ps(kUp);
    const __m128 vkf = _mm_set1_ps(0.96875f), vf = _mm_set1_ps(0.03125f);
    for (; k + 4 <= kNrBins; k += 4) {
      const __m128 n = _mm_loadu_ps(nr->noise + k), f = _mm_loadu_ps(nr->mag_fast + k);
      __m128 v;
      if (fast) {
        v = _mm_add_ps(_mm_mul_ps(vkf, n), _mm_mul_ps(vf, f));
      } else {
        const __m128 down = _mm_add_ps(_mm_mul_ps(n, vkd), _mm_mul_ps(vd, f));
        const __m128 up = _mm_add_ps(_mm_mul_ps(n, vku), _mm_mul_ps(vu, f));
        v = select(_mm_cmpgt_ps(n, f), down, up);
      }
      _mm_storeu_ps(nr->noise + k, v);
    }
  }
#endif
  for (; k < kNrBins; ++k) {
    float &n = nr->noise[k];
    const float f = nr->mag_fast[k];
    if (fast)
      n = 0.96875f * n + 0.03125f * f;
    else if (n > f)
      n = n * kKeepDown + kDown * f;
    else
      n = n * kKeepUp + kUp * f;
  }
  float Ns = 0;
  for (k = 0; k < kNrSumBins; ++k)
    Ns += nr->noise[k];
  nr->sum_noise = Ns;

  /* 5. Floor. */
  const float target = std::max(std::min(16.0f * Ns + 0.125f, kFloorHigh), kFloorLow);
  nr->floor += (target - nr->floor) * 0.00390625f;
  const float rho = (processing && nr->floor_on) ? nr->floor : 1.0f;
  nr->applied_floor = rho;

  /* 6. Noise gains. */
  k = 0;
#ifdef __SSE2__
  if (level >= 1) {
    const __m128 vrho = _mm_set1_ps(rho), one = _mm_set1_ps(1.0f), tiny = _mm_set1_ps(kTiny);
    const __m128 quarter = _mm_set1_ps(0.25f), three = _mm_set1_ps(0.75f);
    for (; k + 4 <= kNrBins; k += 4) {
      const __m128 ratio =
          _mm_div_ps(_mm_loadu_ps(nr->noise + k), _mm_add_ps(_mm_loadu_ps(nr->mag_fast + k), tiny));
      const __m128 a =
          _mm_sub_ps(_mm_add_ps(_mm_mul_ps(quarter, _mm_loadu_ps(nr->nr_gain + k)), three), ratio);
      _mm_storeu_ps(nr->nr_gain + k, max_of(vrho, min_of(one, a)));
    }
  }
#endif
  for (; k < kNrBins; ++k)
    nr->nr_gain[k] = std::max(rho, std::min(1.0f, 0.25f * nr->nr_gain[k] + 0.75f -
                                                      nr->noise[k] / (nr->mag_fast[k] + kTiny)));

  /* 7. Residual-echo gains. */
  const Band lo = band(nr, 5, 52, nr->ratio_lo, nr->mic_lo_hist, c, nr->lo_limit_on);
  Band hi = {1.0f, 1.0f, 1.0f, false};
  if (nr->high_band_on)
    hi = band(nr, 53, kNrSumBins - 1, nr->ratio_hi, nr->mic_hi_hist, c, nr->hi_limit_on);
  const float nu = (nr->boost_on && lo.H < 0.125f) ? 8.0f * lo.H : 1.0f;
  nr->suppression = x * lo.omega * nu;
  /* The band each bin takes its ratio, decay and scaling from. */
  const auto scaling = [&](int k) {
    if (k <= 52)
      return nr->suppression;
    if (k < 53 + nr->crossfade)
      return x * nu * (lo.omega + (float)(k - 52) * 0.1f * (hi.omega - lo.omega));
    return x * nu * hi.omega;
  };
  k = 0;
#ifdef __SSE2__
  if (level >= 1 && nr->band_gains_on && nr->re_gains_on) {
    const __m128 tiny = _mm_set1_ps(kTiny), one = _mm_set1_ps(1.0f), vc = _mm_set1_ps(c);
    const __m128 new_share = _mm_set1_ps(0.01f), old_share = _mm_set1_ps(0.99f);
    const __m128 four = _mm_set1_ps(4.0f), quarter = _mm_set1_ps(0.25f);
    const float hi_scale = x * nu * hi.omega;
    for (; k + 4 <= kNrBins; k += 4) {
      /* Blocks inside one band take its values as they are; the blocks at the band edge and
       * in the crossfade take them bin by bin. */
      alignas(16) float D[4], dec[4], scale[4];
      if (k >= 53 + nr->crossfade || k + 3 <= 52) {
        const Band &b = k + 3 <= 52 ? lo : hi;
        for (int i = 0; i < 4; ++i) {
          D[i] = b.D;
          dec[i] = b.decaying ? 1.0f : 0.0f;
          scale[i] = k + 3 <= 52 ? nr->suppression : hi_scale;
        }
      } else {
        for (int i = 0; i < 4; ++i) {
          const bool low = k + i <= 52;
          D[i] = low ? lo.D : hi.D;
          dec[i] = (low ? lo.decaying : hi.decaying) ? 1.0f : 0.0f;
          scale[i] = scaling(k + i);
        }
      }
      const __m128 ratio = _mm_div_ps(_mm_loadu_ps(nr->mag_res + k),
                                      _mm_add_ps(_mm_loadu_ps(nr->mag_mic + k), tiny));
      __m128 q = min_of(one, _mm_mul_ps(_mm_mul_ps(vc, ratio), ratio));
      const __m128 smoothed = _mm_add_ps(_mm_mul_ps(new_share, q),
                                         _mm_mul_ps(old_share, _mm_loadu_ps(nr->prev_re_gain + k)));
      q = select(_mm_cmpneq_ps(_mm_load_ps(dec), _mm_setzero_ps()), smoothed, q);
      _mm_storeu_ps(nr->prev_re_gain + k, q);
      const __m128 vD = _mm_load_ps(D);
      q = min_of(min_of(one, _mm_mul_ps(four, vD)), max_of(_mm_mul_ps(quarter, vD), q));
      q = _mm_mul_ps(q, _mm_load_ps(scale));
      /* 8. */
      _mm_storeu_ps(G + k, min_of(_mm_loadu_ps(nr->nr_gain + k), q));
    }
  }
#endif
  for (; k < kNrBins; ++k) {
    const float ratio = nr->mag_res[k] / (nr->mag_mic[k] + kTiny);
    float q = std::min(1.0f, c * ratio * ratio);
    const bool decaying = k <= 52 ? lo.decaying : hi.decaying;
    if (decaying)
      q = 0.01f * q + 0.99f * nr->prev_re_gain[k];
    nr->prev_re_gain[k] = q;
    const float D = k <= 52 ? lo.D : hi.D;
    q = std::min(std::min(1.0f, 4.0f * D), std::max(0.25f * D, q));
    if (nr->band_gains_on)
      q *= scaling(k);
    /* 8. */
    G[k] = nr->re_gains_on ? std::min(nr->nr_gain[k], q) : nr->nr_gain[k];
  }

  /* 9. Comfort noise. */
  if (!nr->comfort_on) {
    memset(N, 0, sizeof(float) * 2 * kNrBins);
    return;
  }
  const float scale = 2.0f * ((rho - kFloorLow) * ((nr->beta - 1.12f) * 3.0925355f) + 1.12f);
  k = 0;
#ifdef __SSE2__
  if (level >= 1) {
    const __m128 rho2 = _mm_set1_ps(rho * rho), tiny = _mm_set1_ps(kTiny);
    const __m128 vscale = _mm_set1_ps(scale), half = _mm_set1_ps(0.5f);
    alignas(16) float uniforms[2 * kNrBins];
    rng_uniforms(nr->rng, uniforms, 2 * kNrBins);
    for (; k + 4 <= kNrBins; k += 4) {
      const float *u = uniforms + 2 * k;
      const __m128 g = _mm_loadu_ps(G + k);
      const __m128 d = _mm_sub_ps(rho2, _mm_mul_ps(g, g));
      const __m128 A = _mm_and_ps(_mm_cmpgt_ps(d, tiny), _mm_sqrt_ps(_mm_max_ps(d, tiny)));
      const __m128 amp = _mm_mul_ps(_mm_mul_ps(A, vscale), _mm_loadu_ps(nr->noise + k));
      /* u holds (re, im) pairs in bin order: the interleaved output is amp times u - 0.5. */
      const __m128 lo_amp = _mm_unpacklo_ps(amp, amp), hi_amp = _mm_unpackhi_ps(amp, amp);
      _mm_storeu_ps(N + 2 * k, _mm_mul_ps(lo_amp, _mm_sub_ps(_mm_load_ps(u), half)));
      _mm_storeu_ps(N + 2 * k + 4, _mm_mul_ps(hi_amp, _mm_sub_ps(_mm_load_ps(u + 4), half)));
    }
  }
#endif
  for (; k < kNrBins; ++k) {
    const float d = rho * rho - G[k] * G[k];
    const float A = d > kTiny ? sqrtf(d) : 0.0f;
    const float u1 = rng_uniform(nr->rng), u2 = rng_uniform(nr->rng);
    const float amp = A * scale * nr->noise[k];
    N[2 * k] = amp * (u1 - 0.5f);
    N[2 * k + 1] = amp * (u2 - 0.5f);
  }
}

void noisereduction_process(const float *X, float x, noisereduction *nr, const float *E, float *G,
                            float *N, float c, int processing)
{
  noisereduction_process_level(1, X, x, nr, E, G, N, c, processing);
}

void noisereduction_delete(noisereduction *nr)
{
  free(nr);
}

} // namespace audiodsp
