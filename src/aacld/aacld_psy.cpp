#include "aacld_psy.h"

#include "aacld_math.h"
#include "aacld_tables.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace aacld
{

namespace
{

constexpr float psyCriticalBandEdges[27] = {
    0,    100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720, 2000,
    2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};
constexpr int kLines = kPsyFft / 2 + 1;

struct PsyTableSet {
  int numPart = 0;
  int numSfb = 0;
  int partOfLine[kLines] = {};
  int width[kPsyPartitions] = {};
  float barkCenter[kPsyPartitions] = {};
  float snrNoise[kPsyPartitions] = {}, snrTone[kPsyPartitions] = {};
  float upSlope[kPsyPartitions] = {}, downSlope[kPsyPartitions] = {};
  float rowWeight[kPsyPartitions] = {}, colNorm[kPsyPartitions] = {};
  float quiet[kPsyPartitions] = {};
  int sfbBin[52] = {};
  int binsPerSfb[51] = {};
  float window[kPsyBlock] = {};
};

PsyTableSet g_set;
std::once_flag g_once;

double bark(double f)
{
  if (f <= 0)
    return 0;
  int k = 0;
  while (k < 25 && f > psyCriticalBandEdges[k + 1])
    ++k;
  return k +
         (f - psyCriticalBandEdges[k]) / (psyCriticalBandEdges[k + 1] - psyCriticalBandEdges[k]);
}

double absThreshold(double f, double power)
{
  if (f <= 0)
    return 100;
  const double F = f / 1000;
  return 3.64 * pow(F, -0.8) - 6.5 * exp(-0.6 * (F - 3.3) * (F - 3.3)) + 0.001 * pow(F, power);
}

void build()
{
  PsyTableSet &t = g_set;
  const double df = 48000.0 / kPsyFft;
  /* Partitions of about a third of a Bark. */
  int p = 0, first = 0;
  for (int l = 0; l < kLines; ++l) {
    if (l > 0 && bark(l * df) - bark(first * df) > 0.33 && p + 1 < kPsyPartitions) {
      ++p;
      first = l;
    }
    t.partOfLine[l] = p;
    t.width[p]++;
  }
  t.numPart = p + 1;
  int below[kPsyPartitions] = {};
  for (int i = 1; i < t.numPart; ++i)
    below[i] = below[i - 1] + t.width[i - 1];
  for (int i = 0; i < t.numPart; ++i) {
    double s = 0;
    for (int l = below[i]; l < below[i] + t.width[i]; ++l)
      s += bark(l * df);
    t.barkCenter[i] = (float)(s / t.width[i]);
    t.snrNoise[i] = 10.5f - 3.0f * i / (t.numPart - 1);
    t.snrTone[i] = 20.0f - 6.0f * i / (t.numPart - 1);
  }
  /* Scale factor bands on the FFT bins. */
  AacldBandCache cache;
  t.numSfb = cache.numBands(3, 3);
  const uint16_t *off = cache.bandOffsets(3, 3);
  for (int i = 0; i <= t.numSfb; ++i)
    t.sfbBin[i] = (int)lround(off[i] * (double)kLines * 2 / kPsyBlock);
  for (int b = 0, l = 0; b < t.numSfb; ++b)
    for (; l < kLines && l < t.sfbBin[b + 1]; ++l)
      t.binsPerSfb[b]++;
  /* Spreading between partitions. */
  std::vector<double> s((size_t)kPsyPartitions * kPsyPartitions, 0.0);
  double up[kPsyPartitions] = {}, down[kPsyPartitions] = {};
  for (int i = 0; i + 1 < t.numPart; ++i) {
    const double d = t.barkCenter[i + 1] - t.barkCenter[i];
    const double fc = (t.width[i] / 2.0 + below[i]) * df + 1e-9;
    up[i] = pow(10.0, -d * 0.1 * (12 + 230 / fc));
    down[i] = pow(10.0, -d * 2.7);
  }
  const int n = t.numPart;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) {
      double v = 1;
      for (int k = i; k < j; ++k)
        v *= up[k];
      for (int k = j; k < i; ++k)
        v *= down[k];
      s[(size_t)i * n + j] = v;
      sum += v;
    }
    t.rowWeight[i] = (float)(1 / sum);
    for (int j = 0; j < n; ++j)
      s[(size_t)i * n + j] *= t.rowWeight[i];
  }
  for (int j = 0; j < n; ++j) {
    double c = 0;
    for (int i = 0; i < n; ++i)
      if (s[(size_t)i * n + j] > 1e-30)
        c += sqrt(s[(size_t)i * n + j]);
    t.colNorm[j] = (float)(1 / (c * c));
  }
  for (int i = 0; i + 1 < n; ++i) {
    t.upSlope[i] = (float)sqrt(up[i]);
    t.downSlope[i] = (float)sqrt(down[i]);
  }
  for (int i = 0; i < n; ++i) {
    const double f = ((t.width[i] - 1) / 2.0 + below[i]) * df;
    const double A = f <= 0 ? 100 : absThreshold(f, 3.6);
    const double q = pow(10.0, fmax(-20.0, -A) / 10);
    t.rowWeight[i] = (float)(t.rowWeight[i] * q);
    t.colNorm[i] = (float)(t.colNorm[i] / q);
    const double fl = fmax(0.0, (below[i] - 0.5) * df), fh = (below[i] + t.width[i] - 0.5) * df;
    t.quiet[i] =
        (float)(t.width[i] * pow(10.0, (fmin(absThreshold(fl, 4), absThreshold(fh, 4)) + 16) / 10));
  }
  for (int i = 0; i < kPsyBlock; ++i)
    t.window[i] = (float)sin(M_PI / kPsyBlock * (i + 0.5));
  fft_initTables();
}

} // namespace

void psy_initTables()
{
  std::call_once(g_once, build);
}

void psy_reset(PsyModelState &s)
{
  psy_initTables();
  for (auto &ch : s.prevThr)
    for (float &v : ch)
      v = 1e16f;
  s.channels = -1;
  s.codedBands = -1;
  s.analysedBins = -1;
}

bool mp4psymodel_init(PsyModelState &s, PsyModelSetup &setup, int sfIndex, int channels)
{
  psy_initTables();
  int *bands = &setup.requestedBands;
  if (sfIndex != 3 || setup.windowKey != 3) {
    printf("mp4psymodel_init: unsupported samplerate or window length\n");
    return false;
  }
  if (*bands != s.codedBands) {
    if (*bands > g_set.numSfb)
      *bands = g_set.numSfb;
    s.codedBands = *bands;
    s.analysedBins = 0;
    for (int b = 0; b < *bands; ++b)
      s.analysedBins += g_set.binsPerSfb[b];
  }
  if (channels != s.channels) {
    s.channels = channels;
    for (auto &ch : s.prevThr)
      for (float &v : ch)
        v = 1e6f;
  }
  return true;
}

namespace
{

/* Energy and tone-weighted energy of each partition of the windowed block in @fft. */
void psy_energyTonality(const PsyModelState &s, const PsyTableSet &t, float *fft, float *e,
                        float *tn)
{
  /* The true power at the Nyquist bin: the alternating sum of the block. */
  double nyq = 0;
  for (int i = 0; i < kPsyFft; ++i)
    nyq += (i & 1) ? -fft[i] : fft[i];
  realFft_processC(fft, realFft_getTwiddles(kPsyFft), kPsyFft);
  float P[kLines];
  P[0] = fft[0] * fft[0];
  for (int l = 1; l < kLines - 1; ++l)
    P[l] = fft[2 * l] * fft[2 * l] + fft[2 * l + 1] * fft[2 * l + 1];
  P[kLines - 1] = (float)(nyq * nyq);
  /* Tonality of each bin from its local peakiness. */
  int8_t tone[kLines] = {};
  const int D = s.analysedBins > 0 ? s.analysedBins : kLines;
  static const int kHalf[4] = {2, 3, 6, 12}, kEnd[4] = {64, 128, 256, 512};
  for (int r = 0, l = 2; r < 4; ++r) {
    const int h = kHalf[r];
    for (; l < kEnd[r] && l < D - h; ++l) {
      float S = 0;
      for (int k = l - h; k <= l + h; ++k)
        S += P[k];
      float w = ((P[l - 1] + P[l] + P[l + 1]) * (2 * h + 1) / (S + 1e-9f) - 3) * 64 / (2 * h - 2);
      w = w > 64 ? 64 : w;
      tone[l] = (int8_t)(w < -128 ? -128 : w);
    }
  }
  for (int l = 0; l < kLines - 1; ++l) {
    e[t.partOfLine[l]] += P[l];
    tn[t.partOfLine[l]] += P[l] * tone[l] / 64.0f;
  }
}

/* Thresholds per band of the block in @fft for @channel, whose previous thresholds it updates. */
void psy_analyzeWindow(PsyModelState &s, int channel, const PsyTableSet &t, float *thr, float *fft)
{
  float e[kPsyPartitions] = {}, tn[kPsyPartitions] = {}, a[kPsyPartitions] = {};
  psy_energyTonality(s, t, fft, e, tn);
  const int n = t.numPart;
  for (int p = 0; p < n; ++p) {
    const float r = 0.5f * tn[p] / (e[p] + 1e-9f);
    float tb = 0;
    if (0.5f - r > 0) {
      tb = -0.299f - 0.43f * logf(0.5f - r);
      tb = tb < 0 ? 0 : tb > 1 ? 1 : tb;
    }
    const float snr = tb * t.snrTone[p] + (1 - tb) * t.snrNoise[p];
    const float v = e[p] * powf(10.0f, -snr / 10) * t.rowWeight[p];
    a[p] = v > 0 ? sqrtf(v) : 0;
  }
  float U[kPsyPartitions], Dn[kPsyPartitions], th[kPsyPartitions];
  U[0] = a[0];
  for (int p = 1; p < n; ++p)
    U[p] = U[p - 1] * t.upSlope[p - 1] + a[p];
  Dn[n - 1] = 0;
  for (int p = n - 2; p >= 0; --p)
    Dn[p] = (Dn[p + 1] + a[p + 1]) * t.downSlope[p];
  float *prevThr = s.prevThr[channel];
  for (int p = 0; p < n; ++p) {
    const float G = (U[p] + Dn[p]) * (U[p] + Dn[p]) * t.colNorm[p];
    const float lim = fmaxf(0.5f * G, 2 * prevThr[p]);
    th[p] = fmaxf(fminf(G, lim), t.quiet[p]);
    prevThr[p] = G;
    if (e[p] > th[p])
      th[p] = fminf(0.33f * e[p], th[p]);
  }
  for (int b = 0; b < t.numSfb; ++b) {
    float m = 1e30f;
    const int lo = t.partOfLine[t.sfbBin[b]];
    const int hi = t.sfbBin[b + 1] - 1 < kLines ? t.partOfLine[t.sfbBin[b + 1] - 1] : n - 1;
    for (int p = lo; p <= hi; ++p)
      m = fminf(m, th[p] / t.width[p]);
    thr[b] = t.binsPerSfb[b] * m * 16 / 3;
  }
}

} // namespace

void psy_analyzeFrame(PsyModelState &s, int channel, const float *prev, const float *cur,
                      float *thr, float *fft)
{
  const PsyTableSet &t = g_set;
  const int pad = (kPsyFft - kPsyBlock) / 2, half = kPsyBlock / 2;
  memset(fft, 0, sizeof(float) * 2 * kPsyFft);
  for (int i = 0; i < half; ++i) {
    fft[pad + i] = prev[i] * t.window[i];
    fft[pad + half + i] = cur[i] * t.window[half + i];
  }
  psy_analyzeWindow(s, channel, t, thr, fft);
}

} // namespace aacld
