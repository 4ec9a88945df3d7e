/* Frequency-domain adaptive echo compensation over bins 1 to 320: per bin an adaptive and a
 * fixed short complex filter over the delay-aligned far-end spectra, with a supervisor per
 * section of bins. */
#pragma once

#include "delayest.h"

namespace audiodsp
{

constexpr int kEchoBins = 320;
constexpr int kEchoSections = 8;
constexpr int kEchoValues = 7104; /* sum of (n_k + 1) over the bins */
constexpr int kEchoBuffer = 7360; /* complex values allocated per buffer */
constexpr int kMaxTaps = 34;
/* Aligned groups of bins that share their filter length, decay and tap weights. */
constexpr int kEchoGroup = 8;

struct alignas(64) decay_attack {
  struct Profile {
    float values[10];
    short count;
    float sum;
  };
  Profile profile[2][2]; /* [channel][copy] */
  float decay[2][kEchoBins];
  float *gain[2];         /* 320 per channel */
  float *filter_power[2]; /* 35 per channel */
  short position;         /* scan position, -1 at the end of a scan */
  unsigned char phase;
  short limit; /* 159 */
  float b, c;
};

struct alignas(64) echocomp {
  float w[kEchoSections], M[kEchoSections], F[kEchoSections], A[kEchoSections];
  signed char decision[kEchoSections];
  short n[kEchoBins];
  int offset[kEchoBins]; /* complex index of each bin's history and coefficients */
  float delta[kEchoBins], R[kEchoBins], S[kEchoBins];
  float u[2 * kEchoBins], P[2 * kEchoBins], Q[2 * kEchoBins], corr[2 * kEchoBins];
  float eps[2 * kEchoBins];
  /* Per-frame values of the bins of one section. */
  float ea[2 * kEchoBins], ef[2 * kEchoBins], erra[2 * kEchoBins], errf[2 * kEchoBins];
  float *adapt[2];
  float *fixed[2];
  float *history[2];
  decay_attack *da;
  float lambda;
  unsigned char regularise;
  float reg_low, reg_high;
  float max_power;
  float G;
  float L;
  int channels;
};

/* NULL (message printed, everything freed) when memory runs out or @channels is not 1 or 2. */
echocomp *echocomp_create(int channels);
/* @history: per channel a far-end history buffer of kEchoBuffer complex values. */
void echocomp_init(echocomp *ec, float *const *history);
/* Realigns after the delay estimator changed its shift by @change (old minus new). */
void echocomp_set_delay(echocomp *ec, const delayEstimation *est, int change);
/* @far: the delayed far-end spectrum (768 floats); @echo: 320 complex values out (bin 1
 * first); @mic: the microphone spectrum from bin 1. */
void echocomp_process(echocomp *ec, const float *far, float *echo, const float *mic, float x,
                      bool with_ls);
/* The same at a chosen level: 0 plain C, 1 SSE, 2 AVX where the processor has it (what the
 * above runs). Every level gives the same bits. */
void echocomp_process_level(int level, echocomp *ec, const float *far, float *echo,
                            const float *mic, float x, bool with_ls);
float echocomp_ls_limit(echocomp *ec, float scale, float gain);
void echocomp_delete(echocomp *ec);

/* The filter length of bin index @k (bin k + 1). */
int echocomp_taps(int k);
/* The tap weights of bin index @k for channel @c as the filters use them now (ec->n[k] values
 * into @t). */
void echocomp_tap_weights(const echocomp *ec, int c, int k, float *t);

} // namespace audiodsp
