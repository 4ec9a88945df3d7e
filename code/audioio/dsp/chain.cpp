#include "chain.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dspalloc.h"

#include "fft.h"

namespace audiodsp
{

namespace
{
constexpr float kTiny = 1e-35f;
} // namespace

shell *shell_create()
{
  return dsp_alloc_record<shell>();
}

void shell_init(shell *sh, int channels)
{
  memset(sh, 0, sizeof(*sh));
  sh->write_index = 0;
  sh->ramp_index = 768;
  sh->output_index = 480;
  sh->k_far = 3.0f;
  sh->k_noise = 1.6f;
  sh->k_one = 1.0f;
  sh->k_up = 0.2f;
  sh->k_down = 0.8f;
  sh->mono = channels < 2;
}

namespace
{

/* The ring samples of a frame from @index: the run up to the ring's end, then the rest from
 * its start (1,536 is not a multiple of 480, so a frame may wrap). */
int shell_run(int index)
{
  return std::min(kFrame, kShellRing - index);
}

} // namespace

void shell_store(shell *sh, const float *frame)
{
  const int w = sh->write_index, first = shell_run(w);
  memcpy(sh->ring + w, frame, sizeof(float) * first);
  memcpy(sh->ring, frame + first, sizeof(float) * (kFrame - first));
  sh->write_index = (w + kFrame) % kShellRing;
}

void shell_apply_share(shell *sh, float l)
{
  const float p = sh->prev_share;
  const int r = sh->ramp_index, first = shell_run(r);
  for (int i = 0; i < first; ++i)
    sh->ring[r + i] *= p + (l - p) * ((float)i * 0.0020833332f);
  for (int i = first; i < kFrame; ++i)
    sh->ring[r + i - kShellRing] *= p + (l - p) * ((float)i * 0.0020833332f);
  sh->ramp_index = (r + kFrame) % kShellRing;
  sh->prev_share = l;
  sh->share = l;
}

float shell_bypass_gain(shell *sh, const noisereduction *nr, const lsprocess *ls)
{
  float A = 0, Nz = 0, R = 0;
  for (int k = 4; k < 116; ++k) {
    A += nr->mag_mic[k];
    Nz += nr->noise[k];
    R += nr->mag_fast[k];
  }
  const float s = nr->suppression;
  float g = 0.0f;
  for (int c = 0; c < ls->channels; ++c) {
    const float *f = ls->an[c]->fftout;
    float sum = 0.0f;
    for (int b = 0; b < kShellBins; ++b) {
      const int bin = 4 + b;
      float &m = sh->far_mag[c][b];
      m = 0.875f * m + 0.0625f * (fabsf(f[2 * bin]) + fabsf(f[2 * bin + 1]));
      sum += m;
    }
    g = std::max(g, sum);
  }
  const float t = std::min(1.0f, s * sh->k_one);
  const float u = std::clamp((1.0f - g / (kTiny + R) * sh->k_far) * 1.1f, 0.0f, 1.0f);
  const float w = std::clamp((1.0f - Nz * 1.25f / (A + kTiny)) * sh->k_noise, 0.0f, 1.0f);
  const float c = std::max(0.0f, t * u * w);
  const float o = sh->decision;
  const float alpha = c >= o ? sh->k_up : sh->k_down;
  const float r = o * (1.0f - alpha) + alpha * c;
  sh->decision = std::min(1.33f, (r - 0.05f) * 1.1f);
  const float l = sh->mono ? std::clamp(sh->decision, 0.0f, 1.0f) : 0.0f;
  shell_apply_share(sh, l);
  return l;
}

void shell_add_bypass(shell *sh, float *out)
{
  const int o = sh->output_index, first = shell_run(o);
  for (int i = 0; i < first; ++i)
    out[i] += sh->ring[o + i];
  for (int i = first; i < kFrame; ++i)
    out[i] += sh->ring[o + i - kShellRing];
  sh->output_index = (o + kFrame) % kShellRing;
}

void shell_delete(shell *sh)
{
  free(sh);
}

lsprocess *lsprocess_create(int analysis_mode, int channels)
{
  if (channels < 1 || channels > 2) {
    fprintf(stderr, "lsprocess_create: Could not allocate pLs\n");
    return nullptr;
  }
  lsprocess *ls = dsp_alloc_record<lsprocess>();
  if (!ls) {
    fprintf(stderr, "lsprocess_create: Could not allocate pLs\n");
    return nullptr;
  }
  ls->channels = channels;
  for (int c = 0; c < channels; ++c) {
    ls->exc[c] = lsexchndl_create();
    ls->an[c] = analyse_create(analysis_mode);
    ls->history[c] = dsp_alloc_floats(2 * kEchoBuffer);
    if (!ls->exc[c] || !ls->an[c] || !ls->history[c]) {
      fprintf(stderr, "lsprocess_create: Could not allocate delaylines in iram\n");
      lsprocess_delete(ls, analysis_mode);
      return nullptr;
    }
  }
  return ls;
}

void lsprocess_init(lsprocess *ls, int analysis_mode)
{
  ls->gain = 1.0f;
  ls->normalise = 1;
  for (int c = 0; c < ls->channels; ++c) {
    lsexchndl_init(ls->exc[c]);
    analyse_init(ls->an[c], analysis_mode);
    ls->current[c] = ls->an[c];
    ls->current_exc[c] = ls->exc[c];
    ls->input[c] = nullptr;
    memset(ls->history[c], 0, sizeof(float) * 2 * kEchoBuffer);
  }
}

void lsprocess_set_gain(lsprocess *ls, float gain)
{
  ls->gain = gain;
}

void lsprocess_set_input(lsprocess *ls, float *buffer)
{
  for (int c = 0; c < ls->channels; ++c)
    ls->input[c] = buffer + kFrame * c;
}

void lsprocess_analyse(lsprocess *ls, const float *window)
{
  for (int c = 0; c < ls->channels; ++c) {
    ls->current[c] = ls->an[c];
    if (!ls->input[c])
      continue;
    analyse_process(ls->an[c], const_cast<float *>(ls->input[c]), window);
    if (ls->normalise) {
      const float scale = ls->gain > 1e-7f ? 1.0f / ls->gain : 1.0f;
      for (int i = 0; i < kFftLength; ++i)
        ls->an[c]->fftout[i] *= scale;
    } else {
      ls->gain = 1.0f;
    }
  }
}

void lsprocess_delete(lsprocess *ls, int analysis_mode)
{
  if (!ls)
    return;
  for (int c = 0; c < 2; ++c) {
    lsexchndl_delete(ls->exc[c]);
    analyse_delete(ls->an[c], analysis_mode);
    free(ls->history[c]);
  }
  free(ls);
}

micprocess *micprocess_create(int analysis_mode, int channels)
{
  if (channels != 1 && channels != 2) {
    fprintf(stderr, "micprocess_create: invalid number of channels %d\n", channels);
    return nullptr;
  }
  micprocess *mp = dsp_alloc_record<micprocess>();
  if (!mp) {
    fprintf(stderr, "micprocess_create: Could not allocate micprocess struct\n");
    return nullptr;
  }
  mp->an = analyse_create(analysis_mode);
  mp->ec = mp->an ? echocomp_create(channels) : nullptr;
  mp->nr = mp->ec ? noisereduction_create() : nullptr;
  mp->exc = mp->nr ? micexchndl_create() : nullptr;
  mp->sy = mp->exc ? synth_create() : nullptr;
  mp->sh = mp->sy ? shell_create() : nullptr;
  mp->gains = mp->sh ? dsp_alloc_floats(kEchoBins) : nullptr;
  mp->est = mp->gains ? delayEstimation_create() : nullptr;
  if (!mp->est) {
    fprintf(stderr, "micprocess_create: a module could not be created\n");
    micprocess_delete(mp, analysis_mode);
    return nullptr;
  }
  mp->channels = channels;
  return mp;
}

void micprocess_init(micprocess *mp, int analysis_mode, lsprocess *ls)
{
  analyse_init(mp->an, analysis_mode);
  mp->current = mp->an;
  echocomp_init(mp->ec, ls->history);
  noisereduction_init(mp->nr, analysis_mode);
  micexchndl_init(mp->exc, mp->channels);
  synth_init(mp->sy);
  shell_init(mp->sh, mp->channels);
  delayEstimation_init(mp->est);
  fft_tables_init();
  mp->hp_state[0] = mp->hp_state[1] = 0.0f;
  for (int k = 0; k < kEchoBins; ++k)
    mp->gains[k] = 1.0f;
  mp->processing = 1;
  mp->window = nullptr;
  mp->highpass = 1;
}

void micprocess_prepare(micprocess *mp)
{
  mp->current = mp->an;
  mp->window = analyse_window();
}

void micprocess_highpass(float *state, const float *in, float *out, int n)
{
  const float b0 = 0.98463833f, b1 = -1.9692767f, b2 = 0.98463833f;
  const float a1 = -1.9691578f, a2 = 0.9693956f;
  float s1 = state[0], s2 = state[1];
  for (int i = 0; i < n; ++i) {
    const float x = in[i];
    const float y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    out[i] = y;
  }
  state[0] = s1;
  state[1] = s2;
}

void micprocess_process(micprocess *mp, lsprocess *ls, const float *mic, float *out, bool with_ls)
{
  float *x = mp->frame;
  if (mp->processing && mp->highpass)
    micprocess_highpass(mp->hp_state, mic, x, kFrame);
  else
    memcpy(x, mic, sizeof(float) * kFrame);
  shell_store(mp->sh, x);
  const float *window = mp->window ? mp->window : analyse_window();
  mp->current = mp->an;
  analyse_process(mp->an, x, window);
  const float *X = mp->an->fftout;
  if (with_ls)
    lsprocess_analyse(ls, window);
  float *far = ls->an[0]->fftout;
  const int change = delayEstimation_process(mp->est, X, far);
  echocomp_set_delay(mp->ec, mp->est, change);
  echocomp_process(mp->ec, far, mp->echo, X + 2, micexchndl_factor(mp->exc), with_ls);
  for (int c = 0; c < ls->channels; ++c)
    ls->current_exc[c] = ls->exc[c];
  synth_prepare(mp->sy);
  if (with_ls)
    for (int c = 0; c < ls->channels; ++c)
      lsexchndl_process(ls->exc[c], ls->an[c]->fftout, ls->gain);
  micexchndl_process(ls->current_exc, mp->exc, X, mp->echo);
  noisereduction_process(X + 2, micexchndl_factor(mp->exc), mp->nr, mp->echo, mp->gains,
                         mp->comfort, 2.0f, mp->processing);
  const float l = shell_bypass_gain(mp->sh, mp->nr, ls);
  float *Y = mp->out_spectrum;
  Y[0] = Y[1] = 0.0f;
  for (int k = 1; k <= kEchoBins; ++k) {
    const float g = mp->gains[k - 1];
    const float *e = mp->echo + 2 * (k - 1), *n = mp->comfort + 2 * (k - 1);
    Y[2 * k] = (X[2 * k] - e[0]) * g + n[0] - X[2 * k] * l;
    Y[2 * k + 1] = (X[2 * k + 1] - e[1]) * g + n[1] - X[2 * k + 1] * l;
  }
  memset(Y + 2 * (kEchoBins + 1), 0, sizeof(float) * (kFftLength - 2 * (kEchoBins + 1)));
  synth_process(mp->sy, Y, out);
  shell_add_bypass(mp->sh, out);
}

float micprocess_ls_limit(micprocess *mp, lsprocess *ls, float scale)
{
  return echocomp_ls_limit(mp->ec, scale, ls->gain);
}

void micprocess_set_known_delay(micprocess *mp, float delay_ms)
{
  delayEstimation_set_known_delay(mp->est, delay_ms);
}

void micprocess_delete(micprocess *mp, int analysis_mode)
{
  if (!mp)
    return;
  analyse_delete(mp->an, analysis_mode);
  echocomp_delete(mp->ec);
  noisereduction_delete(mp->nr);
  micexchndl_delete(mp->exc);
  synth_delete(mp->sy);
  shell_delete(mp->sh);
  free(mp->gains);
  delayEstimation_delete(mp->est);
  free(mp);
}

} // namespace audiodsp

namespace audioio
{

using namespace audiodsp;

ProcessingChain::~ProcessingChain()
{
  Release();
}

bool ProcessingChain::Init()
{
  Release();
  mMicLevel = level_create();
  mFarLevel = level_create();
  mLimiter = Lslimiter_create();
  mLookahead = dsp_alloc_floats(kLimiterLookahead);
  mSpeakerFrame = dsp_alloc_floats(kFrame);
  mLs = lsprocess_create(1, mChannels);
  mMic = mLs ? micprocess_create(1, mChannels) : nullptr;
  if (!mMicLevel || !mFarLevel || !mLimiter || !mLookahead || !mSpeakerFrame || !mLs || !mMic) {
    Release();
    return false;
  }
  level_init(mMicLevel, kFrame);
  level_init(mFarLevel, kFrame);
  Lslimiter_init(mLimiter);
  lsprocess_init(mLs, 1);
  micprocess_init(mMic, 1, mLs);
  mLimitFactor = 0.0f;
  return true;
}

void ProcessingChain::SetKnownDelay(float delay_ms)
{
  if (mMic)
    micprocess_set_known_delay(mMic, delay_ms);
}

int ProcessingChain::Process(float *far_in, float *mic_in, float *speaker_out, float *network_out,
                             int count)
{
  if (count == 0)
    return 1;
  if (count < 0 || count % kFrame != 0 || !mMic)
    return 0;
  for (int b = 0; b < count; b += kFrame) {
    float *far = far_in + b, *mic = mic_in + b, *spk = speaker_out + b, *net = network_out + b;
    int flag = 0;
    findLevelAndDcRemove(mFarLevel, 1, nullptr, &flag, far, true, nullptr);
    flag = 0;
    findLevelAndDcRemove(mMicLevel, 1, nullptr, &flag, mic, true, nullptr);
    const float *in[1] = {far};
    float *out[1] = {spk};
    float *la[1] = {mLookahead};
    Lslimiter_process(mLimiter, in, out, la, 1, mLimitFactor, nullptr);
    lsprocess_set_gain(mLs, 1.0f);
    memcpy(mSpeakerFrame, spk, sizeof(float) * kFrame);
    lsprocess_set_input(mLs, mSpeakerFrame);
    micprocess_prepare(mMic);
    micprocess_process(mMic, mLs, mic, net, true);
    mLimitFactor = micprocess_ls_limit(mMic, mLs, 1.0f);
  }
  return 1;
}

void ProcessingChain::Release()
{
  level_delete(mMicLevel);
  level_delete(mFarLevel);
  Lslimiter_delete(mLimiter);
  lsprocess_delete(mLs, 1);
  micprocess_delete(mMic, 1);
  free(mLookahead);
  free(mSpeakerFrame);
  mMicLevel = mFarLevel = nullptr;
  mLimiter = nullptr;
  mLs = nullptr;
  mMic = nullptr;
  mLookahead = mSpeakerFrame = nullptr;
}

} // namespace audioio
