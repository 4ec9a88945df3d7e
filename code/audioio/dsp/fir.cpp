#include "fir.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audiolog.h"
#include "dspalloc.h"
#include "fir_tables.h"

namespace audiodsp
{

namespace
{

const int kDivisor[6] = {1, 2, 3, 2, 1, 1};
/* Input samples per output step, and output samples per step. */
const int kInStep[6] = {1, 3, 2, 3, 4, 6};
const int kOutStep[6] = {1, 2, 1, 1, 1, 1};

bool valid_code(int code)
{
  return code >= 0 && code <= 5;
}

int factor_of(int code)
{
  return kInStep[code] / kOutStep[code]; /* 1.5 never asks */
}

/* The polyphase forms of the prototypes, derived once from the stored halves. */
struct Phases {
  float full2[60], full3[90], full4[120], full6[180];
  float interp2[2][30], interp3[3][30], interp4[4][30], interp6[6][30];
  float decim15[45];
  float interp15[3][30];

  static void mirror(const float *half, int n, float *full)
  {
    for (int i = 0; i < n / 2; ++i)
      full[i] = full[n - 1 - i] = half[i];
  }
  /* Output L i + r of an interpolator is the dot product of phase r with the window ending at
   * input i: tap j weighs L h[L j + L - 1 - r]. */
  static void interp_phases(const float *full, int factor, float (*phase)[30])
  {
    for (int r = 0; r < factor; ++r)
      for (int j = 0; j < 30; ++j)
        phase[r][j] = (float)factor * full[factor * j + factor - 1 - r];
  }

  Phases()
  {
    mirror(kFirHalf2, 60, full2);
    mirror(kFirHalf3, 90, full3);
    mirror(kFirHalf4, 120, full4);
    mirror(kFirHalf6, 180, full6);
    interp_phases(full2, 2, interp2);
    interp_phases(full3, 3, interp3);
    interp_phases(full4, 4, interp4);
    interp_phases(full6, 6, interp6);
    /* 3/2 runs the factor-3 prototype at twice the higher rate: up by 2 then down by 3 for
     * the decimator, up by 3 then down by 2 for the interpolator. */
    for (int m = 0; m < 45; ++m)
      decim15[m] = 2.0f * full3[2 * m];
    for (int j = 0; j < 30; ++j) {
      interp15[0][j] = 3.0f * full3[3 * j + 2];
      interp15[1][j] = 3.0f * full3[3 * j];
      interp15[2][j] = 3.0f * full3[3 * j + 1];
    }
  }
};

const Phases &phases()
{
  static const Phases p;
  return p;
}

/* Symmetric prototype of 2 * half taps, one product per pair of samples. */
void decimate_symmetric(const float *__restrict x, int n, int factor, const float *__restrict c,
                        int half, float *__restrict out)
{
  const int taps = 2 * half;
  for (int k = 0; k < n / factor; ++k) {
    const float *p = x + factor * k;
    float sum = 0.0f;
    for (int j = 0; j < half; ++j)
      sum += c[j] * (p[j] + p[taps - 1 - j]);
    out[k] = sum;
  }
}

float dot30(const float *__restrict a, const float *__restrict b)
{
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int j = 0; j < 28; j += 4) {
    s0 += a[j] * b[j];
    s1 += a[j + 1] * b[j + 1];
    s2 += a[j + 2] * b[j + 2];
    s3 += a[j + 3] * b[j + 3];
  }
  s0 += a[28] * b[28];
  s1 += a[29] * b[29];
  return (s0 + s1) + (s2 + s3);
}

int history_kept(int code)
{
  return code == FIR_FACTOR_1_5 ? 43 : (kDecimatorPrototypeLength - 1) / kDivisor[code];
}

} // namespace

int decimator_history_length(int code)
{
  return valid_code(code) && code != FIR_FACTOR_COPY ? history_kept(code) : 0;
}

int decimator_output_length(int code, int frame_length)
{
  if (!valid_code(code))
    return 0;
  return frame_length / kInStep[code] * kOutStep[code];
}

int interpolator_output_length(int code, int frame_length)
{
  if (!valid_code(code))
    return 0;
  return frame_length / kOutStep[code] * kInStep[code];
}

int packetloss_decimator_process(int code, const float *x, int n, float *out)
{
  const Phases &p = phases();
  switch (code) {
  case FIR_FACTOR_1_5:
    for (int k = 0; k < n / 3; ++k) {
      const float *q = x + 3 * k;
      float even = 0.0f, odd = 0.0f;
      for (int j = 0; j < 45; ++j) {
        even += p.decim15[44 - j] * q[j];
        odd += p.decim15[j] * q[1 + j];
      }
      out[2 * k] = even;
      out[2 * k + 1] = odd;
    }
    return n / 3 * 2;
  case FIR_FACTOR_2:
    decimate_symmetric(x, n, 2, kFirHalf2, 30, out);
    return n / 2;
  case FIR_FACTOR_3:
    decimate_symmetric(x, n, 3, kFirHalf3, 45, out);
    return n / 3;
  case FIR_FACTOR_4:
    /* The 120-tap filter starts at the oldest of 179 kept samples, so this factor lags 60
     * samples more than it needs; callers' timing includes that. */
    decimate_symmetric(x, n, 4, kFirHalf4, 60, out);
    return n / 4;
  case FIR_FACTOR_6:
    decimate_symmetric(x, n, 6, kFirHalf6, 90, out);
    return n / 6;
  default:
    return 0;
  }
}

decimator *decimator_create()
{
  decimator *d = dsp_alloc_record<decimator>();
  if (!d)
    audio_log(AUDIO_LOG_WARNING, "decimator_create: could not allocate memory\n");
  return d;
}

static bool frame_fits(int code, int frame_length)
{
  return frame_length > 0 && frame_length % kInStep[code] == 0 &&
         history_kept(code) + frame_length <= kDecimatorWorkLength;
}

int decimator_init(decimator *d, int code, int frame_length)
{
  d->frame_length = frame_length;
  d->code = code;
  d->prototype_length = kDecimatorPrototypeLength;
  d->h = valid_code(code) ? kDecimatorPrototypeLength / kDivisor[code] : 0;
  d->usable = 0;
  if (!valid_code(code) || frame_length + d->h > kDecimatorWorkLength + 1 ||
      !frame_fits(code, frame_length)) {
    audio_log(AUDIO_LOG_WARNING, "decimator_init: frame_length out of range %d\n", frame_length);
    return 0;
  }
  memset(d->history, 0, sizeof(d->history));
  d->usable = 1;
  return 1;
}

int decimator_changebuflen(decimator *d, int frame_length)
{
  if (!valid_code(d->code) || frame_length + d->h - 1 > kDecimatorWorkLength ||
      !frame_fits(d->code, frame_length)) {
    audio_log(AUDIO_LOG_WARNING, "decimator_changebuflen: len out of range %d\n", frame_length);
    d->frame_length = frame_length;
    d->usable = 0;
    return 0;
  }
  d->frame_length = frame_length;
  return 1;
}

int decimator_setfactor(decimator *d, int code)
{
  if (!valid_code(code) || !frame_fits(code, d->frame_length)) {
    d->code = valid_code(code) ? code : 0;
    d->usable = 0;
    return 0;
  }
  d->code = code;
  d->h = (kDecimatorPrototypeLength - 1) / kDivisor[code] + 1;
  return 1;
}

int decimator_process(decimator *d, const float *in, float *out)
{
  const int n = d->frame_length;
  if (!d->usable) {
    const int count = decimator_output_length(d->code, n);
    if (count > 0)
      memset(out, 0, (size_t)count * sizeof(float));
    return 0;
  }
  if (d->code == FIR_FACTOR_COPY) {
    if (out != in)
      memmove(out, in, (size_t)n * sizeof(float));
    return n;
  }
  const int kept = history_kept(d->code);
  float work[kDecimatorWorkLength];
  memcpy(work, d->history, (size_t)kept * sizeof(float));
  memcpy(work + kept, in, (size_t)n * sizeof(float));
  memcpy(d->history, work + n, (size_t)kept * sizeof(float));
  return packetloss_decimator_process(d->code, work, n, out);
}

void decimator_free(decimator *d)
{
  free(d);
}

interpolator *interpolator_create()
{
  interpolator *ip = dsp_alloc_record<interpolator>();
  if (!ip)
    audio_log(AUDIO_LOG_WARNING, "interpolator_create: could not allocate memory\n");
  return ip;
}

int interpolator_init(interpolator *ip, int code, int frame_length)
{
  ip->code = code;
  ip->frame_length = frame_length;
  memset(ip->history, 0, sizeof(ip->history));
  ip->usable = valid_code(code) && frame_length > 0 && frame_length <= kInterpolatorMaxFrame &&
               frame_length % kOutStep[code] == 0;
  return ip->usable;
}

int interpolator_process(interpolator *ip, const float *in, float *out)
{
  const int n = ip->frame_length;
  if (!ip->usable) {
    const int count = interpolator_output_length(ip->code, n);
    if (count > 0)
      memset(out, 0, (size_t)count * sizeof(float));
    return 0;
  }
  if (ip->code == FIR_FACTOR_COPY) {
    if (out != in)
      memmove(out, in, (size_t)n * sizeof(float));
    return n;
  }
  const Phases &p = phases();
  const int kept = ip->code == FIR_FACTOR_1_5 ? 29 : 30;
  float w[30 + kInterpolatorMaxFrame];
  memcpy(w, ip->history, (size_t)kept * sizeof(float));
  memcpy(w + kept, in, (size_t)n * sizeof(float));
  memcpy(ip->history, w + n, (size_t)kept * sizeof(float));

  if (ip->code == FIR_FACTOR_1_5) {
    for (int m = 0; m < n / 2; ++m) {
      out[3 * m] = dot30(p.interp15[0], w + 2 * m);
      out[3 * m + 1] = dot30(p.interp15[1], w + 2 * m);
      out[3 * m + 2] = dot30(p.interp15[2], w + 2 * m + 1);
    }
    return n / 2 * 3;
  }
  const int factor = factor_of(ip->code);
  const float(*ph)[30] = factor == 2   ? p.interp2
                         : factor == 3 ? p.interp3
                         : factor == 4 ? p.interp4
                                       : p.interp6;
  for (int i = 0; i < n; ++i)
    for (int r = 0; r < factor; ++r)
      out[factor * i + r] = dot30(ph[r], w + i + 1);
  return n * factor;
}

void interpolator_free(interpolator *ip)
{
  free(ip);
}

} // namespace audiodsp
