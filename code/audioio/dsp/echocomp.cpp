#include "echocomp.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include <algorithm>

#include "dspalloc.h"

namespace audiodsp
{

namespace
{

const int kSectionStart[kEchoSections + 1] = {0, 27, 55, 86, 120, 159, 204, 261, 320};
const float kInitialProfile[10] = {0.2f,    0.5f,    3.0f,    3.0f,    3.0f,
                                   2.8125f, 2.6367f, 2.4719f, 2.3174f, 2.1725f};
constexpr int kInitialCount = 7;
constexpr int kScanEnd = 152; /* the limit 159 rounded down to a multiple of 8 */

/* Filter length: 34 taps at the bottom, one less every 8 or 16 bins alternately, 11 from
 * bin index 272 on. */
int taps_of(int k)
{
  static const short bounds[][2] = {
      {8, 34},   {24, 33},  {32, 32},  {48, 31},  {56, 30},  {72, 29},  {80, 28},  {96, 27},
      {104, 26}, {120, 25}, {128, 24}, {144, 23}, {152, 22}, {168, 21}, {176, 20}, {192, 19},
      {200, 18}, {216, 17}, {224, 16}, {240, 15}, {248, 14}, {264, 13}, {272, 12}, {320, 11},
  };
  for (const auto &b : bounds)
    if (k < b[0])
      return b[1];
  return 11;
}

/* Decay from 0.95 down to 0.69 in steps of 0.01, over alternating runs of 16 and 8 bins. */
float decay_of(int k)
{
  int step = 0;
  for (int start = 16, run = 8; start <= k; start += run, run = run == 8 ? 16 : 8)
    ++step;
  return 0.95f - 0.01f * (float)step;
}

float profile_gain(const decay_attack::Profile &p, int taps, float decay)
{
  double sum = 0.0, v = 1.0;
  for (int j = 0; j < taps; ++j) {
    if (j < p.count)
      v = p.values[j];
    else if (j == 0)
      v = 1.0;
    else
      v *= decay;
    sum += v;
  }
  return sum > 1e-35 ? (float)(taps / sum) : 1.0f;
}

} // namespace

int echocomp_taps(int k)
{
  return taps_of(k);
}

echocomp *echocomp_create(int channels)
{
  if (channels != 1 && channels != 2) {
    fprintf(stderr, "echocomp_create: Could not allocate echocomp struct in iram\n");
    return nullptr;
  }
  echocomp *ec =
      dsp_alloc_record<echocomp>("echocomp_create: Could not allocate echocomp struct in iram\n");
  if (!ec)
    return nullptr;
  ec->channels = channels;
  ec->da = dsp_alloc_record<decay_attack>(
      "echocomp_create: Could not allocate decay_attack struct in iram\n");
  if (!ec->da) {
    echocomp_delete(ec);
    return nullptr;
  }
  for (int c = 0; c < channels; ++c) {
    ec->da->gain[c] = dsp_alloc_floats(kEchoBins);
    ec->da->filter_power[c] = dsp_alloc_floats(35);
    if (!ec->da->gain[c] || !ec->da->filter_power[c]) {
      fprintf(stderr,
              "echocomp_create: Could not allocate decay_attack_gain and filter_power in iram\n");
      echocomp_delete(ec);
      return nullptr;
    }
  }
  for (int c = 0; c < channels; ++c) {
    ec->adapt[c] = dsp_alloc_floats(2 * kEchoBuffer);
    if (!ec->adapt[c]) {
      fprintf(stderr, "echocomp_create: Could not allocate echocomp adapt buffer\n");
      echocomp_delete(ec);
      return nullptr;
    }
    ec->fixed[c] = dsp_alloc_floats(2 * kEchoBuffer);
    if (!ec->fixed[c]) {
      fprintf(stderr, "echocomp_create: Could not allocate echocomp fixed buffer\n");
      echocomp_delete(ec);
      return nullptr;
    }
  }
  return ec;
}

void echocomp_init(echocomp *ec, float *const *history)
{
  decay_attack *da = ec->da;
  int offset = 0;
  for (int k = 0; k < kEchoBins; ++k) {
    ec->n[k] = (short)taps_of(k);
    ec->offset[k] = offset;
    offset += ec->n[k] + 1;
    ec->delta[k] = 1e-5f;
    ec->R[k] = 1e-5f;
    ec->S[k] = 0.0f;
  }
  memset(ec->u, 0, sizeof(ec->u));
  memset(ec->P, 0, sizeof(ec->P));
  memset(ec->Q, 0, sizeof(ec->Q));
  memset(ec->corr, 0, sizeof(ec->corr));
  memset(ec->eps, 0, sizeof(ec->eps));
  memset(ec->w, 0, sizeof(ec->w));
  memset(ec->M, 0, sizeof(ec->M));
  memset(ec->F, 0, sizeof(ec->F));
  memset(ec->A, 0, sizeof(ec->A));
  memset(ec->decision, 0, sizeof(ec->decision));
  for (int c = 0; c < ec->channels; ++c) {
    ec->history[c] = history[c];
    memset(ec->adapt[c], 0, sizeof(float) * 2 * kEchoBuffer);
    memset(ec->fixed[c], 0, sizeof(float) * 2 * kEchoBuffer);
    for (int copy = 0; copy < 2; ++copy) {
      decay_attack::Profile &p = da->profile[c][copy];
      memcpy(p.values, kInitialProfile, sizeof(p.values));
      p.count = kInitialCount;
      p.sum = 0.0f;
      for (int j = 0; j < kInitialCount; ++j)
        p.sum += kInitialProfile[j];
    }
    for (int k = 0; k < kEchoBins; ++k)
      da->gain[c][k] = profile_gain(da->profile[c][0], ec->n[k], decay_of(k));
    memset(da->filter_power[c], 0, sizeof(float) * 35);
  }
  for (int k = 0; k < kEchoBins; ++k)
    da->decay[0][k] = da->decay[1][k] = decay_of(k);
  da->position = 0;
  da->phase = 0;
  da->limit = 159;
  da->b = da->c = 0.0f;
  ec->lambda = 1.0f;
  ec->regularise = 1;
  ec->reg_low = 1e-5f;
  ec->reg_high = 0.0005f;
  ec->max_power = 0.0f;
  ec->G = 0.0f;
  ec->L = 0.0f;
}

namespace
{

} // namespace

/* Tap weights of bin @k for channel @c. */
void echocomp_tap_weights(const echocomp *ec, int c, int k, float *t)
{
  const decay_attack *da = ec->da;
  const int scan = da->position < 0 ? kScanEnd : da->position / 8 * 8;
  const int copy = k < scan ? 0 : 1;
  const decay_attack::Profile &p = da->profile[c][copy];
  const float g = da->gain[c][k], decay = da->decay[copy][k];
  const int n = ec->n[k];
  for (int j = 0; j < n; ++j) {
    if (j < p.count)
      t[j] = p.values[j] * g;
    else if (j == 0)
      t[j] = 1.0f;
    else
      t[j] = t[j - 1] * decay;
  }
}

namespace
{

void decay_step(echocomp *ec)
{
  decay_attack *da = ec->da;
  const int d = da->position;
  if (d >= 0 && da->phase == 0) {
    for (int c = 0; c < ec->channels; ++c) {
      const float *f = ec->fixed[c] + 2 * ec->offset[d];
      for (int j = 0; j < ec->n[d]; ++j) {
        const float p2 = f[2 * j] * f[2 * j] + f[2 * j + 1] * f[2 * j + 1];
        da->filter_power[c][j] += sqrtf(p2);
        if (j >= 4 && j <= 11)
          da->b += p2;
        else if (j >= 12 && j <= 19)
          da->c += p2;
      }
    }
    if ((d + 1) % 8 != 0)
      da->position = (short)(d + 1);
    else
      da->phase = 1;
    return;
  }
  if (d >= 0) {
    const float e = da->b > 1e-35f
                        ? powf(std::clamp(da->c / da->b, 0.0100225955f, 0.7772652f), 1.0f / 16.0f)
                        : da->decay[1][d];
    for (int c = 0; c < ec->channels; ++c) {
      const decay_attack::Profile &p = da->profile[c][0];
      const float v = p.count > 0 ? p.values[p.count - 1] : 1.0f;
      const int n = ec->n[d];
      const float tail = v * (powf(e, (float)(n - p.count + 1)) - e) / (e - 1.0f);
      const float denom = p.sum + tail;
      const float g = denom > 1e-35f ? (float)n / denom : 1.0f;
      for (int k = d - 7; k <= d; ++k)
        da->gain[c][k] = g;
    }
    for (int k = d - 7; k <= d; ++k)
      da->decay[0][k] = e;
    da->b = da->c = 0.0f;
    if (d + 1 == kScanEnd) {
      da->position = -1;
    } else {
      da->phase = 0;
      da->position = (short)(d + 1);
    }
    return;
  }
  /* End of a scan: extend the last measured bin upwards, keep the profile in use as the
   * second copy and rebuild the first from the accumulated tap magnitudes. */
  for (int k = kScanEnd; k < kEchoBins; ++k) {
    da->decay[0][k] = da->decay[0][kScanEnd - 1];
    for (int c = 0; c < ec->channels; ++c)
      da->gain[c][k] = da->gain[c][kScanEnd - 1];
  }
  memcpy(da->decay[1], da->decay[0], sizeof(da->decay[0]));
  for (int c = 0; c < ec->channels; ++c) {
    da->profile[c][1] = da->profile[c][0];
    float power[25];
    int peak = 0;
    for (int j = 0; j < 25; ++j) {
      power[j] = std::max(da->filter_power[c][j], 1e-35f);
      if (power[j] > power[peak])
        peak = j;
    }
    decay_attack::Profile &p = da->profile[c][0];
    if (peak < 2 || peak > 7) {
      memcpy(p.values, kInitialProfile, sizeof(p.values));
      p.count = kInitialCount;
    } else {
      const float top = power[peak];
      p.values[peak] = top;
      for (int j = peak - 1; j >= 0; --j)
        p.values[j] =
            std::clamp(power[j], std::max(0.001f * top, 0.1f * p.values[j + 1]), p.values[j + 1]);
      for (int j = peak + 1; j <= peak + 2; ++j)
        p.values[j] = std::max(power[j], std::max(0.001f * top, 0.1f * p.values[j - 1]));
      p.count = (short)(peak + 3);
    }
    p.sum = 0.0f;
    for (int j = 0; j < p.count; ++j)
      p.sum += p.values[j];
    memset(da->filter_power[c], 0, sizeof(float) * 35);
  }
  da->phase = 0;
  da->position = 0;
}

/* Moves a bin's values by @by places towards the older end (@by > 0) or the newer end
 * (@by < 0), clearing what is left behind. */
void shift_values(float *v, int n, int by)
{
  if (by > 0) {
    memmove(v + 2 * by, v, sizeof(float) * 2 * (n - by));
    memset(v, 0, sizeof(float) * 2 * by);
  } else {
    const int m = -by;
    memmove(v, v + 2 * m, sizeof(float) * 2 * (n - m));
    memset(v + 2 * (n - m), 0, sizeof(float) * 2 * m);
  }
}

} // namespace

void echocomp_set_delay(echocomp *ec, const delayEstimation *est, int change)
{
  if (change == 0)
    return;
  const int v_new = est->shift, v_old = v_new + change;
  for (int c = 0; c < ec->channels; ++c) {
    float *hist = ec->history[c];
    for (int k = 0; k < kEchoBins; ++k) {
      const int n = ec->n[k];
      float *h = hist + 2 * ec->offset[k];
      float *a = ec->adapt[c] + 2 * ec->offset[k];
      float *f = ec->fixed[c] + 2 * ec->offset[k];
      if (change > 0) {
        /* The far end is delayed less: the frames that follow the newest one under the old
         * alignment come in, and the echo sits that many taps later in the filters. */
        for (int i = 0; i < change; ++i) {
          const float *frame = delayEstimation_frame(est, v_old - i);
          memmove(h + 2, h, sizeof(float) * 2 * n);
          h[0] = frame ? frame[2 * (k + 1)] : 0.0f;
          h[1] = frame ? frame[2 * (k + 1) + 1] : 0.0f;
        }
      } else {
        /* Delayed more: older values move up and the oldest come from the estimator's
         * history. */
        const int m = -change;
        for (int j = 0; j <= n; ++j) {
          if (j + m <= n) {
            h[2 * j] = h[2 * (j + m)];
            h[2 * j + 1] = h[2 * (j + m) + 1];
          } else {
            const float *frame = delayEstimation_frame(est, 1 + v_new + j);
            h[2 * j] = frame ? frame[2 * (k + 1)] : 0.0f;
            h[2 * j + 1] = frame ? frame[2 * (k + 1) + 1] : 0.0f;
          }
        }
      }
      if (n > std::abs(change)) {
        shift_values(a, n, change);
        shift_values(f, n, change);
      } else {
        memset(a, 0, sizeof(float) * 2 * n);
        memset(f, 0, sizeof(float) * 2 * n);
      }
    }
  }
}

namespace
{

/* The weighted Gram terms and both filters' estimates of one bin (steps 4 and 6 of a frame):
 * R, S, u (re, im), adaptive estimate (re, im), fixed estimate (re, im) into @out, and the
 * largest adaptive coefficient power into @max. */
void gram_terms(const float *h, const float *a, const float *f, const float *t, int n, float *out,
                float &max)
{
  float R = 0, S = 0, ur = 0, ui = 0, ear = 0, eai = 0, efr = 0, efi = 0;
  for (int j = 0; j < n; ++j) {
    const float h0r = h[2 * j], h0i = h[2 * j + 1], h1r = h[2 * j + 2], h1i = h[2 * j + 3];
    R += t[j] * (h0r * h0r + h0i * h0i);
    S += t[j] * (h1r * h1r + h1i * h1i);
    ur += t[j] * (h0r * h1r + h0i * h1i);
    ui += t[j] * (h0i * h1r - h0r * h1i);
    ear += a[2 * j] * h0r - a[2 * j + 1] * h0i;
    eai += a[2 * j] * h0i + a[2 * j + 1] * h0r;
    efr += f[2 * j] * h0r - f[2 * j + 1] * h0i;
    efi += f[2 * j] * h0i + f[2 * j + 1] * h0r;
    max = std::max(max, a[2 * j] * a[2 * j] + a[2 * j + 1] * a[2 * j + 1]);
  }
  const float v[8] = {R, S, ur, ui, ear, eai, efr, efi};
  memcpy(out, v, sizeof(v));
}

/* Complex value @j of four bins @stride floats apart: real parts and imaginary parts. */
inline void load4(const float *p, int stride, int j, __m128 &re, __m128 &im)
{
  __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)(p + 2 * j));
  lo = _mm_loadh_pi(lo, (const __m64 *)(p + stride + 2 * j));
  __m128 hi = _mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)(p + 2 * stride + 2 * j));
  hi = _mm_loadh_pi(hi, (const __m64 *)(p + 3 * stride + 2 * j));
  re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void store4(float *p, int stride, int j, __m128 re, __m128 im)
{
  const __m128 lo = _mm_unpacklo_ps(re, im), hi = _mm_unpackhi_ps(re, im);
  _mm_storel_pi((__m64 *)(p + 2 * j), lo);
  _mm_storeh_pi((__m64 *)(p + stride + 2 * j), lo);
  _mm_storel_pi((__m64 *)(p + 2 * stride + 2 * j), hi);
  _mm_storeh_pi((__m64 *)(p + 3 * stride + 2 * j), hi);
}

/* gram_terms for four bins of one group (same filter length and weights) whose values lie
 * @stride floats apart; each lane does what gram_terms does, in the same order. */
void gram_terms4(const float *h, const float *a, const float *f, int stride, const float *t, int n,
                 float (*out)[8], float &max)
{
  __m128 R = _mm_setzero_ps(), S = R, ur = R, ui = R, ear = R, eai = R, efr = R, efi = R;
  __m128 top = _mm_set1_ps(max);
  __m128 h0r, h0i, h1r, h1i;
  load4(h, stride, 0, h0r, h0i);
  for (int j = 0; j < n; ++j) {
    load4(h, stride, j + 1, h1r, h1i);
    __m128 ar, ai, fr, fi;
    load4(a, stride, j, ar, ai);
    load4(f, stride, j, fr, fi);
    const __m128 tj = _mm_set1_ps(t[j]);
    R = _mm_add_ps(R, _mm_mul_ps(tj, _mm_add_ps(_mm_mul_ps(h0r, h0r), _mm_mul_ps(h0i, h0i))));
    S = _mm_add_ps(S, _mm_mul_ps(tj, _mm_add_ps(_mm_mul_ps(h1r, h1r), _mm_mul_ps(h1i, h1i))));
    ur = _mm_add_ps(ur, _mm_mul_ps(tj, _mm_add_ps(_mm_mul_ps(h0r, h1r), _mm_mul_ps(h0i, h1i))));
    ui = _mm_add_ps(ui, _mm_mul_ps(tj, _mm_sub_ps(_mm_mul_ps(h0i, h1r), _mm_mul_ps(h0r, h1i))));
    ear = _mm_add_ps(ear, _mm_sub_ps(_mm_mul_ps(ar, h0r), _mm_mul_ps(ai, h0i)));
    eai = _mm_add_ps(eai, _mm_add_ps(_mm_mul_ps(ar, h0i), _mm_mul_ps(ai, h0r)));
    efr = _mm_add_ps(efr, _mm_sub_ps(_mm_mul_ps(fr, h0r), _mm_mul_ps(fi, h0i)));
    efi = _mm_add_ps(efi, _mm_add_ps(_mm_mul_ps(fr, h0i), _mm_mul_ps(fi, h0r)));
    top = _mm_max_ps(top, _mm_add_ps(_mm_mul_ps(ar, ar), _mm_mul_ps(ai, ai)));
    h0r = h1r;
    h0i = h1i;
  }
  alignas(16) float v[8][4], m[4];
  const __m128 all[8] = {R, S, ur, ui, ear, eai, efr, efi};
  for (int i = 0; i < 8; ++i)
    _mm_store_ps(v[i], all[i]);
  _mm_store_ps(m, top);
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 8; ++i)
      out[b][i] = v[i][b];
    max = std::max(max, m[b]);
  }
}

/* Step 10's coefficient update of one bin: a_j += t_j g conj(h_{j+1}). */
void update_taps(float *a, const float *h, const float *t, int n, float gr, float gi)
{
  for (int j = 0; j < n; ++j) {
    const float hr = h[2 * j + 2], hi = -h[2 * j + 3];
    a[2 * j] += t[j] * (gr * hr - gi * hi);
    a[2 * j + 1] += t[j] * (gr * hi + gi * hr);
  }
}

/* update_taps for four bins of one group @stride floats apart, lane by lane the same. */
void update_taps4(float *a, const float *h, int stride, const float *t, int n, const float *gr,
                  const float *gi)
{
  const __m128 vgr = _mm_loadu_ps(gr), vgi = _mm_loadu_ps(gi);
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (int j = 0; j < n; ++j) {
    __m128 hr, hi, ar, ai;
    load4(h, stride, j + 1, hr, hi);
    hi = _mm_xor_ps(hi, sign);
    load4(a, stride, j, ar, ai);
    const __m128 tj = _mm_set1_ps(t[j]);
    ar = _mm_add_ps(ar, _mm_mul_ps(tj, _mm_sub_ps(_mm_mul_ps(vgr, hr), _mm_mul_ps(vgi, hi))));
    ai = _mm_add_ps(ai, _mm_mul_ps(tj, _mm_add_ps(_mm_mul_ps(vgr, hi), _mm_mul_ps(vgi, hr))));
    store4(a, stride, j, ar, ai);
  }
}

/* Eight bins' complex value @j (four from each half of the group) and their store. */
__attribute__((target("avx"))) inline void load8(const float *p, int stride, int j, __m256 &re,
                                                 __m256 &im)
{
  __m128 r0, i0, r1, i1;
  load4(p, stride, j, r0, i0);
  load4(p + 4 * stride, stride, j, r1, i1);
  re = _mm256_insertf128_ps(_mm256_castps128_ps256(r0), r1, 1);
  im = _mm256_insertf128_ps(_mm256_castps128_ps256(i0), i1, 1);
}

__attribute__((target("avx"))) inline void store8(float *p, int stride, int j, __m256 re, __m256 im)
{
  store4(p, stride, j, _mm256_castps256_ps128(re), _mm256_castps256_ps128(im));
  store4(p + 4 * stride, stride, j, _mm256_extractf128_ps(re, 1), _mm256_extractf128_ps(im, 1));
}

/* gram_terms4 for the eight bins of a whole group (AVX without FMA, so each product and sum
 * rounds as in the plain form). */
__attribute__((target("avx"))) void gram_terms8(const float *h, const float *a, const float *f,
                                                int stride, const float *t, int n, float (*out)[8],
                                                float &max)
{
  __m256 R = _mm256_setzero_ps(), S = R, ur = R, ui = R, ear = R, eai = R, efr = R, efi = R;
  __m256 top = _mm256_set1_ps(max);
  __m256 h0r, h0i, h1r, h1i;
  load8(h, stride, 0, h0r, h0i);
  for (int j = 0; j < n; ++j) {
    load8(h, stride, j + 1, h1r, h1i);
    __m256 ar, ai, fr, fi;
    load8(a, stride, j, ar, ai);
    load8(f, stride, j, fr, fi);
    const __m256 tj = _mm256_set1_ps(t[j]);
    R = _mm256_add_ps(
        R, _mm256_mul_ps(tj, _mm256_add_ps(_mm256_mul_ps(h0r, h0r), _mm256_mul_ps(h0i, h0i))));
    S = _mm256_add_ps(
        S, _mm256_mul_ps(tj, _mm256_add_ps(_mm256_mul_ps(h1r, h1r), _mm256_mul_ps(h1i, h1i))));
    ur = _mm256_add_ps(
        ur, _mm256_mul_ps(tj, _mm256_add_ps(_mm256_mul_ps(h0r, h1r), _mm256_mul_ps(h0i, h1i))));
    ui = _mm256_add_ps(
        ui, _mm256_mul_ps(tj, _mm256_sub_ps(_mm256_mul_ps(h0i, h1r), _mm256_mul_ps(h0r, h1i))));
    ear = _mm256_add_ps(ear, _mm256_sub_ps(_mm256_mul_ps(ar, h0r), _mm256_mul_ps(ai, h0i)));
    eai = _mm256_add_ps(eai, _mm256_add_ps(_mm256_mul_ps(ar, h0i), _mm256_mul_ps(ai, h0r)));
    efr = _mm256_add_ps(efr, _mm256_sub_ps(_mm256_mul_ps(fr, h0r), _mm256_mul_ps(fi, h0i)));
    efi = _mm256_add_ps(efi, _mm256_add_ps(_mm256_mul_ps(fr, h0i), _mm256_mul_ps(fi, h0r)));
    top = _mm256_max_ps(top, _mm256_add_ps(_mm256_mul_ps(ar, ar), _mm256_mul_ps(ai, ai)));
    h0r = h1r;
    h0i = h1i;
  }
  alignas(32) float v[8][8], m[8];
  const __m256 all[8] = {R, S, ur, ui, ear, eai, efr, efi};
  for (int i = 0; i < 8; ++i)
    _mm256_store_ps(v[i], all[i]);
  _mm256_store_ps(m, top);
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 8; ++i)
      out[b][i] = v[i][b];
    max = std::max(max, m[b]);
  }
}

/* update_taps4 for the eight bins of a whole group (AVX without FMA). */
__attribute__((target("avx"))) void update_taps8(float *a, const float *h, int stride,
                                                 const float *t, int n, const float *gr,
                                                 const float *gi)
{
  const __m256 vgr = _mm256_loadu_ps(gr), vgi = _mm256_loadu_ps(gi);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int j = 0; j < n; ++j) {
    __m256 hr, hi, ar, ai;
    load8(h, stride, j + 1, hr, hi);
    hi = _mm256_xor_ps(hi, sign);
    load8(a, stride, j, ar, ai);
    const __m256 tj = _mm256_set1_ps(t[j]);
    ar = _mm256_add_ps(
        ar, _mm256_mul_ps(tj, _mm256_sub_ps(_mm256_mul_ps(vgr, hr), _mm256_mul_ps(vgi, hi))));
    ai = _mm256_add_ps(
        ai, _mm256_mul_ps(tj, _mm256_add_ps(_mm256_mul_ps(vgr, hi), _mm256_mul_ps(vgi, hr))));
    store8(a, stride, j, ar, ai);
  }
}

bool have_avx()
{
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

} // namespace

void echocomp_process_level(int level, echocomp *ec, const float *far, float *echo,
                            const float *mic, float x, bool with_ls)
{
  if (level >= 2 && !have_avx())
    level = 1;
  const int c = 0; /* the chain builds one loudspeaker channel */
  ec->max_power = 0.0f;
  bool max_set = false;
  if (ec->da->position < 0)
    decay_step(ec);
  /* Every quantity the tap weights depend on (filter length, decay, gain, profile copy) is
   * the same for the 8 bins of an aligned group, so they are made once per group for the
   * section; a decay step only happens before a section's first bin. */
  float weights[kEchoBins / kEchoGroup][kMaxTaps];
  float terms[kEchoBins][8];
  float gamma_r[kEchoBins], gamma_i[kEchoBins];
  for (int s = 0; s < kEchoSections; ++s) {
    const int k0 = kSectionStart[s], k1 = kSectionStart[s + 1];
    if (ec->da->position >= k0 && ec->da->position < k1)
      decay_step(ec);
    for (int g = k0 / kEchoGroup; g <= (k1 - 1) / kEchoGroup; ++g)
      echocomp_tap_weights(ec, c, g * kEchoGroup, weights[g]);
    float sum_f = 0.0f, sum_m = 0.0f, sum_a = 0.0f, section_max = 0.0f;
    for (int k = k0; k < k1; ++k) {
      const float er = ec->eps[2 * k], ei = ec->eps[2 * k + 1];
      if (ec->regularise)
        ec->delta[k] =
            std::min(ec->reg_high,
                     std::max(ec->reg_low,
                              (0.97f * ec->delta[k] + 0.0059999945f * (er * er + ei * ei)) * x));
      if (with_ls) {
        float *h = ec->history[c] + 2 * ec->offset[k];
        memmove(h + 2, h, sizeof(float) * 2 * ec->n[k]);
        h[0] = far[2 * (k + 1)];
        h[1] = far[2 * (k + 1) + 1];
      }
    }
    /* A whole group of eight bins at once, or four of one, where the section holds them. */
    for (int k = k0; k < k1;) {
      const int o = 2 * ec->offset[k];
      const float *t = weights[k / kEchoGroup];
      if (level >= 2 && k % kEchoGroup == 0 && k + kEchoGroup <= k1) {
        gram_terms8(ec->history[c] + o, ec->adapt[c] + o, ec->fixed[c] + o, 2 * (ec->n[k] + 1), t,
                    ec->n[k], terms + k, section_max);
        k += kEchoGroup;
      } else if (level >= 1 && k % 4 == 0 && k + 4 <= k1) {
        gram_terms4(ec->history[c] + o, ec->adapt[c] + o, ec->fixed[c] + o, 2 * (ec->n[k] + 1), t,
                    ec->n[k], terms + k, section_max);
        k += 4;
      } else {
        gram_terms(ec->history[c] + o, ec->adapt[c] + o, ec->fixed[c] + o, t, ec->n[k], terms[k],
                   section_max);
        k += 1;
      }
    }
    for (int k = k0; k < k1; ++k) {
      float R = terms[k][0], S = terms[k][1], ur = terms[k][2], ui = terms[k][3];
      float ear = terms[k][4], eai = terms[k][5], efr = terms[k][6], efi = terms[k][7];
      ec->R[k] = R + ec->delta[k];
      ec->S[k] = S + ec->delta[k];
      ec->u[2 * k] = ur;
      ec->u[2 * k + 1] = ui;
      const float pr = ec->P[2 * k], pi = ec->P[2 * k + 1];
      const float cr = ec->lambda * (pr * ur - pi * ui), ci = ec->lambda * (pr * ui + pi * ur);
      ec->corr[2 * k] = cr;
      ec->corr[2 * k + 1] = ci;
      ear += cr;
      eai += ci;
      const float yr = mic[2 * k], yi = mic[2 * k + 1];
      ec->ea[2 * k] = ear;
      ec->ea[2 * k + 1] = eai;
      ec->ef[2 * k] = efr;
      ec->ef[2 * k + 1] = efi;
      ec->erra[2 * k] = yr - ear;
      ec->erra[2 * k + 1] = yi - eai;
      ec->errf[2 * k] = yr - efr;
      ec->errf[2 * k + 1] = yi - efi;
      sum_f += fabsf(yr - efr) + fabsf(yi - efi);
      sum_m += fabsf(yr) + fabsf(yi);
      sum_a += fabsf(yr - ear) + fabsf(yi - eai);
    }
    ec->F[s] += (sum_f - ec->F[s]) * 0.0625f;
    ec->M[s] += (sum_m - ec->M[s]) * 0.0625f;
    ec->A[s] += (sum_a - ec->A[s]) * 0.0625f;

    /* Supervisor, with the pending terms of the previous frame. */
    int decision = 0;
    if (ec->A[s] > (4.0f / 3.0f) * ec->M[s]) {
      for (int k = k0; k < k1; ++k) {
        memset(ec->adapt[c] + 2 * ec->offset[k], 0, sizeof(float) * 2 * ec->n[k]);
        ec->P[2 * k] = ec->P[2 * k + 1] = 0.0f;
      }
      ec->A[s] = ec->M[s];
      decision = -3;
    } else if (ec->A[s] < ec->F[s]) {
      ec->w[s] = std::max(0.0f, ec->w[s] - 0.125f);
      const float rho = 1.0f - 0.5f * ec->A[s] / (ec->M[s] + 1e-35f);
      if (ec->A[s] < ec->F[s] * std::min(0.875f, rho)) {
        for (int k = k0; k < k1; ++k) {
          const float *t = weights[k / kEchoGroup];
          const float *h = ec->history[c] + 2 * ec->offset[k];
          const float *a = ec->adapt[c] + 2 * ec->offset[k];
          float *f = ec->fixed[c] + 2 * ec->offset[k];
          const float pr = ec->P[2 * k], pi = ec->P[2 * k + 1];
          for (int j = 0; j < ec->n[k]; ++j) {
            const float hr = h[2 * j + 2], hi = -h[2 * j + 3];
            f[2 * j] = a[2 * j] + t[j] * (pr * hr - pi * hi);
            f[2 * j + 1] = a[2 * j + 1] + t[j] * (pr * hi + pi * hr);
          }
        }
        ec->F[s] = ec->A[s];
        decision = 1;
      }
    } else {
      ec->w[s] = std::min(1.0f, ec->w[s] + 0.125f);
      if (ec->A[s] > (4.0f / 3.0f) * ec->F[s]) {
        for (int k = k0; k < k1; ++k) {
          const float *t = weights[k / kEchoGroup];
          const float *h = ec->history[c] + 2 * ec->offset[k];
          float *a = ec->adapt[c] + 2 * ec->offset[k];
          const float *f = ec->fixed[c] + 2 * ec->offset[k];
          const float qr = ec->Q[2 * k], qi = ec->Q[2 * k + 1];
          for (int j = 0; j < ec->n[k]; ++j) {
            const float hr = h[2 * j + 2], hi = -h[2 * j + 3];
            a[2 * j] = f[2 * j] - t[j] * (qr * hr - qi * hi);
            a[2 * j + 1] = f[2 * j + 1] - t[j] * (qr * hi + qi * hr);
          }
          ec->P[2 * k] = ec->P[2 * k + 1] = 0.0f;
        }
        ec->A[s] = ec->F[s];
        decision = -1;
      }
    }
    ec->decision[s] = (signed char)decision;

    for (int k = k0; k < k1; ++k) {
      float *ea = ec->ea + 2 * k, *ef = ec->ef + 2 * k;
      float *erra = ec->erra + 2 * k, *errf = ec->errf + 2 * k;
      if (decision == -3) {
        ea[0] = ea[1] = 0.0f;
        erra[0] = mic[2 * k];
        erra[1] = mic[2 * k + 1];
      } else if (decision == -1) {
        ea[0] = ef[0];
        ea[1] = ef[1];
        erra[0] = errf[0];
        erra[1] = errf[1];
      } else if (decision == 1) {
        ef[0] = ea[0];
        ef[1] = ea[1];
        errf[0] = erra[0];
        errf[1] = erra[1];
      }
      /* Order-2 affine projection; the current vector's term waits one frame. */
      const float R = ec->R[k], S = ec->S[k], ur = ec->u[2 * k], ui = ec->u[2 * k + 1];
      const float det = R * S - (ur * ur + ui * ui);
      const float C = det > 1e-30f ? 1.0f / det : 0.0f;
      /* gamma = P - C conj(u) e */
      const float cur = ur * erra[0] + ui * erra[1], cui = ur * erra[1] - ui * erra[0];
      gamma_r[k] = ec->P[2 * k] - C * cur;
      gamma_i[k] = ec->P[2 * k + 1] - C * cui;
      ec->P[2 * k] = S * C * erra[0];
      ec->P[2 * k + 1] = S * C * erra[1];
      ec->Q[2 * k] = S * C * errf[0];
      ec->Q[2 * k + 1] = S * C * errf[1];
      ec->eps[2 * k] = erra[0];
      ec->eps[2 * k + 1] = erra[1];
      const float w = ec->w[s];
      echo[2 * k] = w * ef[0] + (1.0f - w) * ea[0];
      echo[2 * k + 1] = w * ef[1] + (1.0f - w) * ea[1];
    }
    for (int k = k0; k < k1;) {
      const int o = 2 * ec->offset[k];
      const float *t = weights[k / kEchoGroup];
      if (level >= 2 && k % kEchoGroup == 0 && k + kEchoGroup <= k1) {
        update_taps8(ec->adapt[c] + o, ec->history[c] + o, 2 * (ec->n[k] + 1), t, ec->n[k],
                     gamma_r + k, gamma_i + k);
        k += kEchoGroup;
      } else if (level >= 1 && k % 4 == 0 && k + 4 <= k1) {
        update_taps4(ec->adapt[c] + o, ec->history[c] + o, 2 * (ec->n[k] + 1), t, ec->n[k],
                     gamma_r + k, gamma_i + k);
        k += 4;
      } else {
        update_taps(ec->adapt[c] + o, ec->history[c] + o, t, ec->n[k], gamma_r[k], gamma_i[k]);
        k += 1;
      }
    }
    if (decision == 1 && section_max > ec->max_power) {
      ec->max_power = section_max;
      max_set = true;
    }
  }
  if (max_set)
    ec->G = sqrtf(ec->max_power);
}

void echocomp_process(echocomp *ec, const float *far, float *echo, const float *mic, float x,
                      bool with_ls)
{
  echocomp_process_level(2, ec, far, echo, mic, x, with_ls);
}

float echocomp_ls_limit(echocomp *ec, float scale, float gain)
{
  if (gain < 1e-7f)
    gain = 1.0f;
  const float g = ec->G / (scale * gain);
  const float d = std::min(g, 100.0f) - ec->L;
  ec->L += d > 0.0f ? 0.08f * d : 0.02f * d;
  return ec->L;
}

void echocomp_delete(echocomp *ec)
{
  if (!ec)
    return;
  for (int c = 0; c < 2; ++c) {
    free(ec->adapt[c]);
    free(ec->fixed[c]);
    if (ec->da) {
      free(ec->da->gain[c]);
      free(ec->da->filter_power[c]);
    }
  }
  free(ec->da);
  free(ec);
}

} // namespace audiodsp
