#include "aacld_tools.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace aacld
{

const float ltpCoefTable[8] = {0.570829f, 0.696616f, 0.813004f, 0.911304f,
                               0.984900f, 1.067894f, 1.194601f, 1.369533f};

namespace
{

float pnsGainTable[256];

const int tnsMaxBandsLong[12] = {31, 31, 34, 40, 42, 51, 46, 46, 42, 42, 42, 39};
const int tnsMaxBandsShort[12] = {9, 9, 10, 14, 14, 14, 14, 14, 14, 14, 14, 14};

int tnsMaxBandsLd(int sfIndex)
{
  switch (sfIndex) {
  case 3:
    return 31;
  case 4:
    return 32;
  case 5:
    return 37;
  default:
    return 30;
  }
}

int tns_max_bands(int windowLengthIndex, int windowSequence, int sfIndex)
{
  if (windowLengthIndex == 2 || windowLengthIndex == 3)
    return tnsMaxBandsLd(sfIndex);
  const int s = sfIndex < 0 ? 0 : sfIndex > 11 ? 11 : sfIndex;
  return windowSequence == EIGHT_SHORT_SEQUENCE ? tnsMaxBandsShort[s] : tnsMaxBandsLong[s];
}

void noise_band(uint32_t &state, float *line, int width, float gain)
{
  const float unit = 8.0654905e-10f / (float)width;
  float energy = 0.0f;
  for (int n = 0; n < width; ++n) {
    state = state * 1664525u + 1013904223u;
    line[n] = (float)(int32_t)state * unit;
    energy += line[n] * line[n];
  }
  const float scale = energy > 0.0f ? gain / sqrtf(energy) : 0.0f;
  for (int n = 0; n < width; ++n)
    line[n] *= scale;
}

/* Range of lines filter @f of a window covers; false when it covers none. */
template <typename F>
void for_each_filter(const AacldTnsData &tns, int w, int maxSfb, int limit, int numBands,
                     const uint16_t *offsets, F body)
{
  const int L = maxSfb < limit ? maxSfb : limit;
  int top = numBands;
  for (int f = 0; f < tns.nFilt[w]; ++f) {
    int bottom = top - tns.length[w][f];
    if (bottom < 0)
      bottom = 0;
    const int start = offsets[bottom < L ? bottom : L];
    const int end = offsets[top < L ? top : L] - 1;
    top = bottom;
    if (tns.order[w][f] > 0 && start <= end)
      body(f, start, end);
  }
}

} // namespace

void aacld_init_tool_tables()
{
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i)
      pnsGainTable[i] = powf(2.0f, 0.25f * (float)(200 - i));
  });
}

void pns_decode(uint32_t &seed, const AacldPnsChannel *ch, int numChannels, const uint8_t *msUsed)
{
  bool any = false;
  for (int c = 0; c < numChannels; ++c)
    for (int g = 0; g < ch[c].numGroups; ++g)
      for (int b = 0; b < ch[c].maxSfb; ++b)
        any |= ch[c].codebook[g * ch[c].numBands + b] == kNoiseHcb;
  if (!any)
    return;
  uint32_t shared[8 * 64];
  for (int c = 0; c < numChannels; ++c) {
    const AacldPnsChannel &p = ch[c];
    int window = 0;
    for (int g = 0; g < p.numGroups; ++g) {
      const int windows = p.groupLength ? p.groupLength[g] : 1;
      for (int b = 0; b < p.maxSfb; ++b) {
        const int m = g * p.numBands + b;
        if (p.codebook[m] != kNoiseHcb)
          continue;
        const bool together = numChannels == 2 && msUsed && msUsed[m] &&
                              ch[1 - c].codebook[m] == kNoiseHcb && m < 8 * 64;
        uint32_t *state = &seed;
        if (together && c == 0) {
          shared[m] = seed;
        } else if (together) {
          state = &shared[m];
        }
        int idx = 100 + p.bandValue[m];
        idx = idx < 0 ? 0 : idx > 255 ? 255 : idx;
        const int width = p.offsets[b + 1] - p.offsets[b];
        for (int w = 0; w < windows; ++w)
          noise_band(*state, p.spectrum + (window + w) * p.windowLines + p.offsets[b], width,
                     pnsGainTable[idx]);
      }
      window += windows;
    }
  }
}

void tns_decode(AacldTnsData &tns, AacldTnsCoefs &out, int maxOrder, int numWindows)
{
  for (int w = 0; w < numWindows && w < 8; ++w) {
    for (int f = 0; f < tns.nFilt[w]; ++f) {
      const int width = tns.coefRes[w] + 3 - tns.coefCompress[w][f];
      if (maxOrder > kMaxTnsOrder)
        maxOrder = kMaxTnsOrder;
      if (tns.order[w][f] > maxOrder)
        tns.order[w][f] = maxOrder;
      const float up = (float)(M_PI / 2) / ((float)(1 << (tns.coefRes[w] + 2)) - 0.5f);
      const float down = (float)(M_PI / 2) / ((float)(1 << (tns.coefRes[w] + 2)) + 0.5f);
      for (int i = 0; i < tns.order[w][f]; ++i) {
        int c = tns.coef[w][f][i];
        if (c & (1 << (width - 1)))
          c |= -(1 << width);
        tns.coef[w][f][i] = c;
        const float k = sinf((float)c * (c >= 0 ? up : down));
        if (fabsf(k) > 1.0f) {
          printf("Invalid reflection coef\n");
          abort();
        }
        out.k[w][f][i] = k;
      }
    }
  }
}

void tns_synthesisFilter(const AacldTnsData &tns, int maxSfb, const AacldTnsCoefs &k,
                         float *spectrum, int windowLengthIndex, int windowSequence, int sfIndex,
                         AacldBandCache &bands)
{
  /* Eight short windows come with the long index (0, 1) or the short one (4, 5). */
  const bool eight =
      windowSequence == EIGHT_SHORT_SEQUENCE && windowLengthIndex != 2 && windowLengthIndex != 3;
  const int wli = eight && windowLengthIndex < 2 ? windowLengthIndex + 4 : windowLengthIndex;
  const int numBands = bands.numBands(wli, sfIndex);
  const uint16_t *offsets = bands.bandOffsets(wli, sfIndex);
  if (!offsets)
    return;
  const int lines = offsets[numBands];
  const int limit = tns_max_bands(windowLengthIndex, windowSequence, sfIndex);
  for (int w = 0; w < (eight ? 8 : 1); ++w) {
    float *x = spectrum + w * lines;
    for_each_filter(tns, w, maxSfb, limit, numBands, offsets, [&](int f, int start, int end) {
      const int p = tns.order[w][f];
      const float *km = k.k[w][f];
      float g[kMaxTnsOrder + 1] = {};
      const int step = tns.direction[w][f] ? -1 : 1;
      for (int n = step > 0 ? start : end; n >= start && n <= end; n += step) {
        float v = x[n];
        for (int m = p; m >= 1; --m) {
          v -= km[m - 1] * g[m - 1];
          g[m] = g[m - 1] + km[m - 1] * v;
        }
        g[0] = v;
        x[n] = v;
      }
    });
  }
}

void tns_analysisFilter(const AacldTnsData &tns, int maxSfb, const AacldTnsCoefs &k,
                        const float *predicted, float *out, int sfIndex, AacldBandCache &bands)
{
  memcpy(out, predicted, sizeof(float) * 480);
  const int numBands = bands.numBands(3, sfIndex);
  const uint16_t *offsets = bands.bandOffsets(3, sfIndex);
  if (!offsets)
    return;
  for_each_filter(tns, 0, maxSfb, tnsMaxBandsLd(sfIndex), numBands, offsets,
                  [&](int f, int start, int end) {
                    const int p = tns.order[0][f];
                    const float *km = k.k[0][f];
                    float gprev[kMaxTnsOrder + 1] = {};
                    const int step = tns.direction[0][f] ? -1 : 1;
                    for (int n = step > 0 ? start : end; n >= start && n <= end; n += step) {
                      float fm[kMaxTnsOrder + 1], gm[kMaxTnsOrder + 1];
                      fm[0] = gm[0] = predicted[n];
                      for (int m = 1; m <= p; ++m) {
                        fm[m] = fm[m - 1] + km[m - 1] * gprev[m - 1];
                        gm[m] = km[m - 1] * fm[m - 1] + gprev[m - 1];
                      }
                      memcpy(gprev, gm, sizeof(float) * (p + 1));
                      out[n] = fm[p];
                    }
                  });
}

void ltp_predict(const LtpHistory &h, const AacldLtpData &ltp, const float *overlap,
                 float *prediction)
{
  const float gain = ltpCoefTable[ltp.coefIndex & 7];
  const int lag = ltp.lag < 0 ? 0 : ltp.lag > 2047 ? 2047 : ltp.lag;
  const int s = (((480 * h.slot - lag - 480) % kLtpHistory) + kLtpHistory) % kLtpHistory;
  const int L = lag + 480 < 960 ? lag + 480 : 960;
  for (int i = 0; i < L; ++i)
    prediction[i] = gain * h.samples[(s + i) % kLtpHistory];
  for (int i = L; i < 960; ++i) {
    /* Rounded to a 16-bit sample value, wrapping as the history's sample type does. */
    const double v = fmax(-1e15, fmin(1e15, (double)overlap[i - L]));
    const int64_t r = (int64_t)(v + (v < 0 ? -0.5 : 0.5));
    prediction[i] = gain * (float)(int16_t)(uint16_t)(uint64_t)r;
  }
}

void ltp_addPrediction(const AacldLtpData &ltp, float *spectrum, const float *predicted,
                       const uint8_t *noiseBand, int maxSfb, const uint16_t *offsets,
                       const uint8_t *groupToBand)
{
  for (int g = 0; 4 * g < offsets[maxSfb]; ++g) {
    const int b = groupToBand[g];
    if (!ltp.used[b] || (noiseBand && noiseBand[b]))
      continue;
    for (int i = 4 * g; i < 4 * g + 4; ++i)
      spectrum[i] += predicted[i];
  }
}

void ltp_updateHistory(LtpHistory &h, const float *samples)
{
  float *dst = h.samples + 480 * h.slot;
  for (int i = 0; i < 480; ++i)
    dst[i] = truncf(samples[i] + (samples[i] < 0 ? -0.5f : 0.5f));
  h.slot = (h.slot + 1) & 3;
}

void ltp_resetHistory(LtpHistory &h)
{
  memset(h.samples, 0, sizeof(h.samples));
  h.slot = 0;
}

} // namespace aacld
