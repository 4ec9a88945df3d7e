#include "packetloss.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audiolog.h"
#include "dspalloc.h"
#include "fft.h"

namespace audiodsp
{

namespace
{

struct NoiseTable {
  float v[kPlcNoiseLength];
  NoiseTable()
  {
    uint32_t s = 0;
    for (float &x : v) {
      s = s * 1664525u + 1013904223u;
      x = (float)(int32_t)s * 8.0654905e-10f;
    }
  }
};

int decim_code(int samples_per_ms)
{
  switch (samples_per_ms) {
  case 48:
    return FIR_FACTOR_6;
  case 32:
    return FIR_FACTOR_4;
  case 16:
    return FIR_FACTOR_2;
  default:
    return FIR_FACTOR_COPY;
  }
}

int frame_len(const PacketLossState *st)
{
  return 10 * st->samples_per_ms;
}

float *newest(PacketLossState *st, int c)
{
  return st->history[c][(st->write_index[c] + 2) % 3];
}

/* Sample @i of the 30 ms ring, oldest first. */
float ring_at(const PacketLossState *st, int c, int i)
{
  const int F = frame_len(st);
  return st->history[c][(st->write_index[c] + i / F) % 3][i % F];
}

void update_history(PacketLossState *st, int c, const float *frame)
{
  const int F = frame_len(st);
  decimator *d = st->decim[c];
  if (st->samples_per_ms > 8 && d) {
    /* The decimator keeps what precedes the window: the tail of the frame leaving it. */
    const int kept = decimator_history_length(d->code);
    memcpy(d->history, st->history[c][st->write_index[c]] + F - kept, sizeof(float) * kept);
  }
  memcpy(st->history[c][st->write_index[c]], frame, sizeof(float) * F);
  st->write_index[c] = (st->write_index[c] + 1) % 3;
}

/* The largest positive R among the lags in [from, to) where R rises; -1 when none. */
int best_rising(const float *R, int from, int to, bool weighted)
{
  int best = -1;
  float best_value = 0.0f;
  for (int m = std::max(from, 1); m < to; ++m) {
    if (!(R[m] > R[m - 1]) || !(R[m] > 0.0f))
      continue;
    const float v = weighted ? R[m] * (1.0f + (float)m * 0.0045454544f) : R[m];
    if (best < 0 || v > best_value) {
      best = m;
      best_value = v;
    }
  }
  return best;
}

/* Longest pitch period whose loop, with its overlap and the delay, stays in the 30 ms ring. */
int clamp_pitch(const PacketLossState *st, int T)
{
  const int S = st->samples_per_ms, L = 30 * S, DS = st->delay_ms * S;
  T = std::max(T, 4);
  while (T > 4 && T + DS + std::min(S, (int)(0.2f * (float)T)) > L)
    --T;
  return T;
}

void analyse(PacketLossState *st, int c)
{
  const int S = st->samples_per_ms, F = frame_len(st), D = st->delay_ms;
  const int L = 30 * S;
  const int code = decim_code(S);
  const int kept = decimator_history_length(code);
  float *win = st->window;
  if (kept > 0)
    memcpy(win, st->decim[c]->history, sizeof(float) * kept);
  for (int i = 0; i < L; ++i)
    win[kept + i] = ring_at(st, c, i);
  const float *x = win + kept; /* the 30 ms window */

  /* 1-3. Coarse pitch on an 8 kHz copy. */
  float *x8 = st->low;
  if (code == FIR_FACTOR_COPY)
    memcpy(x8, x, sizeof(float) * 240);
  else
    packetloss_decimator_process(code, win, L, x8);
  const int n8 = (29 - D) * 8;
  float R8[192];
  mathfun_autocorrelation(x8, 0, n8, 0, 192, R8);
  int L8 = best_rising(R8, 20, 192, true);
  if (L8 < 0)
    L8 = 20;

  /* 4. Levels of the last two 10 ms. */
  float A1 = 0, A0 = 0;
  for (int i = 0; i < F; ++i) {
    A1 += fabsf(x[L - F + i]);
    A0 += fabsf(x[L - 2 * F + i]);
  }
  A1 = std::max(A1, 1e-4f);
  A0 = std::max(A0, 1e-4f);

  /* 5. Classification. */
  const float *last = x + L - F;
  float D2 = 0, E = 0;
  for (int i = 0; i < F; ++i) {
    D2 += fabsf(last[i] - 2 * x[L - F + i - 1] + x[L - F + i - 2]);
    E += last[i] * last[i];
  }
  E = std::max(E, 1e-6f);
  const float q = (float)S * D2 / E;
  int peaks = 0;
  for (int m = 20; m < 191; ++m)
    peaks += R8[m] > R8[m - 1] && R8[m] >= R8[m + 1];
  const int first_rising = best_rising(R8, 0, 192, false);
  st->noise_like[c] =
      (q > 240.0f || (first_rising >= 0 && first_rising < 20)) && q >= 48.0f && peaks >= 9;
  st->noise_mix[c] = std::min(1.0f, D2 / A1);

  float peak = 0, E20 = 0, dd_last = 0, dd_prev = 0;
  for (int i = L - (D + 10) * S; i < L; ++i)
    peak = std::max(peak, fabsf(x[i]));
  for (int i = L - 2 * F; i < L; ++i)
    E20 += x[i] * x[i];
  E20 = std::max(E20, 1e-6f);
  for (int i = 0; i < F; ++i) {
    const float a = x[L - F + i] - 2 * x[L - F + i - 1] + x[L - F + i - 2];
    const float b = x[L - 2 * F + i] - 2 * x[L - 2 * F + i - 1] + x[L - 2 * F + i - 2];
    dd_last += a * a;
    dd_prev += b * b;
  }
  const float crest = 20.0f * (float)S * peak * peak / E20;
  st->transient[c] = crest > 10.0f || (S > 16 && dd_last > 25.0f * dd_prev && crest < 10.0f);

  /* 6. */
  const float g = A1 / A0;
  if (g > 5.0f) {
    st->transient[c] = 1;
    return;
  }
  st->level_ratio[c] = std::min(1.0f, g);
  if (st->noise_like[c]) {
    int P = best_rising(R8, 60, 192, false);
    if (P < 0)
      P = 60;
    st->pitch[c] = clamp_pitch(st, S * P / 8);
    st->recovery_length = 5;
    float r[4];
    mathfun_autocorrelation(last, 0, F, 0, 4, r);
    st->pred_error[c] = calcdurbin(r, 2, st->coeffs[c]) / (float)F;
    return;
  }
  /* 8. Refine the pitch at full rate around the coarse lag. */
  int lo = std::max(S * 1000 / 400, S * (L8 - 2) / 8 - 1) / 4 * 4;
  int hi = (std::min(S * 1000 / 50, S * (L8 + 2) / 8 + 1) + 3) / 4 * 4;
  int w = std::min(2 * (S * (L8 + 4) / 8), 20 * S) / 4 * 4;
  hi = std::min(hi, w);
  if (hi <= lo) {
    st->pitch[c] = clamp_pitch(st, lo);
    return;
  }
  float *r = st->corr;
  mathfun_autocorrelation(x + L - w, 0, w, lo, hi, r);
  /* Per product: a longer lag sums fewer of them, which would pull the choice short of the
   * true period. */
  int best = lo;
  float best_value = 0.0f;
  for (int m = lo; m < hi; ++m) {
    const float v = r[m - lo] / (float)(w - m);
    if (v > best_value) {
      best_value = v;
      best = m;
    }
  }
  st->pitch[c] = clamp_pitch(st, best);
}

/* The pitch period with its smoothed loop point, from the window (@first) or the ring. */
void build_signal(PacketLossState *st, int c, int n, bool first, bool shape, float *out)
{
  const int S = st->samples_per_ms, L = 30 * S, DS = st->delay_ms * S;
  const int T = clamp_pitch(st, st->pitch[c] > 0 ? st->pitch[c] : 20 * S / 8);
  const int V = std::min(S, (int)(0.2f * (float)T));
  const int kept = decimator_history_length(decim_code(S));
  auto src = [&](int i) { return first ? st->window[kept + i] : ring_at(st, c, i); };
  const int start = L - T - DS;
  float *p = st->period;
  for (int i = 0; i < T - V; ++i)
    p[i] = src(start + i);
  for (int j = 0; j < V; ++j) {
    const float w = (float)(j + 1) / (float)V;
    p[T - V + j] = (1.0f - w) * src(start + T - V + j) + w * src(start - V + j);
  }
  for (int i = 0; i < n; ++i)
    out[i] = p[i % T];
  if (!shape)
    return;
  if (st->noise_like[c]) {
    const float *noise = packetloss_noise();
    const float scale = sqrtf(std::max(0.0f, st->pred_error[c])) * 0.5f;
    const float m = S > 8 ? std::min(st->noise_mix[c], 0.6f) : 1.0f;
    float v1 = 0, v2 = 0;
    for (int i = 0; i < n; ++i) {
      const float e = (out[i] + noise[i % kPlcNoiseLength]) * scale;
      const float v = e - st->coeffs[c][0] * v1 - st->coeffs[c][1] * v2;
      v2 = v1;
      v1 = v;
      out[i] = out[i] * (1.0f - m) + v * m;
    }
  } else if (S > 8 && n > 5) {
    float y1 = out[4], y2 = out[3];
    float s1 = out[4], s2 = out[3];
    for (int k = 5; k < n; ++k) {
      const float s = out[k];
      const float y = 0.0107f * (s + s2) + 0.0102f * s1 + 1.7667f * y1 - 0.8002f * y2;
      s2 = s1;
      s1 = s;
      y2 = y1;
      y1 = y;
      out[k - 5] = y;
    }
  }
}

/* From the reference into the concealment over the first D ms; without a delay from the
 * output's own first millisecond (the continuation of the previous concealment). */
void crossfade(PacketLossState *st, const float *ref, const float *conceal, float *out)
{
  const int S = st->samples_per_ms, F = frame_len(st), DS = st->delay_ms * S;
  if (DS > 0) {
    for (int i = 0; i < DS; ++i) {
      const float w = (float)(i + 1) / (float)DS;
      out[i] = (1.0f - w) * ref[F - DS + i] + w * conceal[i];
    }
  } else {
    for (int i = 0; i < S; ++i) {
      const float w = (float)(i + 1) / (float)S;
      out[i] = (1.0f - w) * out[i] + w * conceal[i];
    }
  }
  for (int i = DS > 0 ? DS : S; i < F; ++i)
    out[i] = conceal[i];
}

void conceal(PacketLossState *st, float *const *frames, int channel_count)
{
  const int S = st->samples_per_ms, F = frame_len(st), D = st->delay_ms, DS = D * S;
  const int frame_ms = 10;
  const int n = S * (frame_ms + std::max(D, 1));
  st->recovery_length = D > 0 ? std::min(frame_ms, 20) : 20;
  for (int c = 0; c < channel_count; ++c) {
    float *out = frames[c];
    float *sig = st->signal;
    float *prev_newest = newest(st, c);
    if (st->concealed_frames == 0) {
      analyse(st, c);
      st->gain[c] = 1.0f;
      if (st->transient[c]) {
        for (int i = 0; i < DS; ++i)
          out[i] = prev_newest[F - DS + i] * (1.0f - (float)(i + 1) / (float)DS);
        memset(sig, 0, sizeof(float) * n);
      } else {
        build_signal(st, c, n, true, true, sig);
        const float end = std::max(0.0f, 1.0f - (float)n * (1.0f - st->level_ratio[c]) / F);
        for (int i = 0; i < n; ++i)
          sig[i] *= 1.0f + (float)(i + 1) * (end - 1.0f) / (float)n;
        st->gain[c] =
            std::max(0.0f, 1.0f - (float)(S * frame_ms) * (1.0f - st->level_ratio[c]) / F);
        crossfade(st, prev_newest, sig, out);
      }
    } else {
      if (DS == 0)
        memcpy(out, st->continuation[c], sizeof(float) * S);
      if (st->transient[c])
        memset(sig, 0, sizeof(float) * n);
      else
        build_signal(st, c, n, false, true, sig);
      const float g = st->gain[c];
      if (st->lost_ms >= 20) {
        const float end = std::max(0.0f, g - (float)n * 0.25f / (float)F);
        for (int i = 0; i < n; ++i)
          sig[i] *= g + (float)(i + 1) * (end - g) / (float)n;
        st->gain[c] = std::max(0.0f, g - (float)frame_ms * 0.025f);
      } else {
        for (int i = 0; i < n; ++i)
          sig[i] *= g;
      }
      crossfade(st, prev_newest, sig, out);
    }
    if (DS == 0) {
      /* What follows this frame, for the next frame's cross-fade. */
      memcpy(st->continuation[c], sig + F, sizeof(float) * S);
      update_history(st, c, out);
    } else {
      /* The ring continues in time: the concealment after the output's first D ms, whose
       * output replaces the withheld tail of the previously newest frame. */
      update_history(st, c, sig + DS);
      memcpy(prev_newest + F - DS, out, sizeof(float) * DS);
    }
  }
  st->concealed_frames++;
}

void recover(PacketLossState *st, float *const *frames, int channel_count)
{
  const int S = st->samples_per_ms, F = frame_len(st), DS = st->delay_ms * S;
  const int e = std::max(0, std::min(10, st->recovery_length - st->recovery_progress));
  const float d = 1.0f / (float)(S * st->recovery_length);
  if (st->recovery_progress == 0)
    st->recovery_weight = d;
  /* The reference the concealment starts from: the withheld tail, or without a delay the
   * continuation of the last concealed frame. */
  const int ref_len = std::max(DS, S);
  int len = ref_len + e * S;
  if (DS == 0)
    len = std::max(len, F + S); /* the continuation after the frame is kept too */
  float W = st->recovery_weight;
  for (int c = 0; c < channel_count; ++c) {
    float *frame = frames[c];
    float *sig = st->signal;
    const float *ref = DS > 0 ? newest(st, c) + F - DS : st->continuation[c];
    if (st->transient[c]) {
      memset(sig, 0, sizeof(float) * len);
    } else {
      build_signal(st, c, len, false, false, sig);
      for (int i = 0; i < len; ++i)
        sig[i] *= st->gain[c];
      for (int i = 0; i < ref_len; ++i) {
        const float w = (float)(i + 1) / (float)ref_len;
        sig[i] = (1.0f - w) * ref[i] + w * sig[i];
      }
    }
    W = st->recovery_weight;
    for (int k = 0; k < e * S && k < F; ++k) {
      frame[k] = (1.0f - W) * sig[DS + k] + W * frame[k];
      W = std::min(1.0f, W + d);
    }
    if (DS == 0) {
      update_history(st, c, frame);
      memcpy(st->continuation[c], sig + F, sizeof(float) * S);
      continue;
    }
    float head[kPlcMaxFrame];
    if (st->transient[c])
      memcpy(head, ref, sizeof(float) * DS);
    else
      memcpy(head, sig, sizeof(float) * DS);
    update_history(st, c, frame);
    memmove(frame + DS, frame, sizeof(float) * (F - DS));
    memcpy(frame, head, sizeof(float) * DS);
  }
  st->recovery_weight = W;
  st->recovery_progress += e;
}

void normal(PacketLossState *st, float *const *frames, int channel_count)
{
  const int F = frame_len(st), DS = st->delay_ms * st->samples_per_ms;
  for (int c = 0; c < channel_count; ++c) {
    float kept[kPlcMaxFrame];
    memcpy(kept, newest(st, c) + F - DS, sizeof(float) * DS);
    update_history(st, c, frames[c]);
    memmove(frames[c] + DS, frames[c], sizeof(float) * (F - DS));
    memcpy(frames[c], kept, sizeof(float) * DS);
  }
}

} // namespace

const float *packetloss_noise()
{
  static const NoiseTable table;
  return table.v;
}

float calcdurbin(const float *r, int order, float *a)
{
  for (int i = 0; i < order; ++i)
    a[i] = 0.0f;
  if (r[0] == 0.0f)
    return 0.0f;
  a[0] = -r[1] / r[0];
  float E = (r[0] * r[0] - r[1] * r[1]) / r[0];
  for (int i = 1; i < order; ++i) {
    float acc = r[i + 1];
    for (int j = 0; j < i; ++j)
      acc += a[j] * r[i - j];
    const float k = -acc / (E * 1.0001f);
    if (!(fabsf(k) < 1.0f)) {
      audio_log(AUDIO_LOG_WARNING, "Packetloss calcdurbin unstable, clearing filter \n");
      for (int j = i; j < order; ++j)
        a[j] = 0.0f;
      return E;
    }
    float copy[8];
    memcpy(copy, a, sizeof(float) * i);
    for (int j = 0; j < i; ++j)
      a[j] += k * copy[i - 1 - j];
    a[i] = k;
    E = (1.0f - k * k) * E;
  }
  return E;
}

PacketLossState *packetloss_create(int samples_per_ms, int channels)
{
  if (!(samples_per_ms == 8 || samples_per_ms == 16 || samples_per_ms == 32 ||
        samples_per_ms == 48) ||
      channels < 1 || channels > kPlcMaxChannels)
    return nullptr;
  PacketLossState *st = dsp_alloc_record<PacketLossState>();
  if (!st)
    return nullptr;
  st->samples_per_ms = samples_per_ms;
  st->channels = channels;
  const int F = 10 * samples_per_ms;
  bool ok = true;
  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < 3; ++b)
      ok = ok && (st->history[c][b] = dsp_alloc_floats(F));
    ok = ok && (st->continuation[c] = dsp_alloc_floats(samples_per_ms));
    st->decim[c] = decimator_create();
    ok = ok && st->decim[c] &&
         decimator_init(st->decim[c], decim_code(samples_per_ms), 30 * samples_per_ms);
  }
  if (!ok) {
    packetloss_destroy(st);
    return nullptr;
  }
  (void)packetloss_noise();
  packetloss_configure(st, 3, samples_per_ms);
  packetloss_reset(st, samples_per_ms, channels);
  return st;
}

void packetloss_reset(PacketLossState *st, int samples_per_ms, int channels)
{
  (void)samples_per_ms;
  const int F = frame_len(st);
  for (int c = 0; c < std::min(channels, st->channels); ++c) {
    for (int b = 0; b < 3; ++b)
      memset(st->history[c][b], 0, sizeof(float) * F);
    memset(st->continuation[c], 0, sizeof(float) * st->samples_per_ms);
    st->write_index[c] = 0;
    st->pitch[c] = 0;
    st->gain[c] = 1.0f;
    memset(st->decim[c]->history, 0, sizeof(st->decim[c]->history));
  }
  st->last_lost = 0;
  st->lost_ms = 0;
  st->concealed_frames = 0;
  /* A fresh stream has nothing to recover from. */
  st->recovery_progress = st->recovery_length;
}

void packetloss_configure(PacketLossState *st, int type, int samples_per_ms)
{
  (void)samples_per_ms;
  if (type == 1 || type == 2 || type == 3 || type == 5 || type == 11) {
    /* Type 11 adds no delay: concealment starts at the frame boundary. */
    st->delay_ms = type == 11 ? 0 : 5;
    st->recovery_length = 20;
    st->recovery_progress = st->recovery_length;
    st->disabled = 0;
  } else {
    st->disabled = 1;
  }
}

void packetloss_process(PacketLossState *st, float *const *channels, int samples_per_ms,
                        int frame_ms, int unused, int channel_count, int lost)
{
  (void)unused;
  if (st->disabled || samples_per_ms != st->samples_per_ms || channel_count < 1 ||
      channel_count > st->channels)
    return;
  if (frame_ms != 10 && frame_ms != 20) {
    audio_log(AUDIO_LOG_WARNING, "packetloss_updatestate %d is an ILLEGAL indatalenMS\n", frame_ms);
    return;
  }
  for (int part = 0; part < frame_ms / 10; ++part) {
    float *frames[kPlcMaxChannels];
    for (int c = 0; c < channel_count; ++c)
      frames[c] = channels[c] + part * frame_len(st);
    if (lost) {
      conceal(st, frames, channel_count);
      st->lost_ms += 10;
      st->recovery_progress = 0;
    } else if (st->last_lost || st->recovery_progress < st->recovery_length) {
      recover(st, frames, channel_count);
      st->concealed_frames = 0;
      st->lost_ms = 0;
    } else {
      st->concealed_frames = 0;
      st->lost_ms = 0;
      normal(st, frames, channel_count);
    }
    st->last_lost = (unsigned char)(lost != 0);
  }
}

void packetloss_destroy(PacketLossState *st)
{
  if (!st)
    return;
  for (int c = 0; c < kPlcMaxChannels; ++c) {
    for (int b = 0; b < 3; ++b)
      free(st->history[c][b]);
    free(st->continuation[c]);
    decimator_free(st->decim[c]);
  }
  free(st);
}

} // namespace audiodsp
