#include "aacld_encoder.h"

#include "aacld_math.h"
#include "aacld_pointerstream.h"
#include "aacld_tools.h"
#include "aacld_trace.h"

#include "yvreport.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace aacld
{

namespace
{

constexpr int kWindowKey = 3; // the 480-sample long window
constexpr int kSfIndex48k = 3;
constexpr int kAot = 23;

/* Per-call work of one channel of one subframe. */
struct ChannelWork {
  float spec[kAacldEncFrame];
  float mag[kAacldEncFrame];
  float pow34[kAacldEncFrame];
  int8_t sign[kAacldEncFrame];
  int16_t q[kAacldEncFrame];
  int16_t sfBandOffset[kMaxBands];
  int16_t sf[kMaxBands];
  float maxPow[kMaxBands];
  float thr[kMaxBands];
  float energy[kMaxBands];
  bool noise[kMaxBands];
  int16_t pnsEnergy[kMaxBands];
  int sfReference = 0;
  int bands = 0; // bands the search may code
  AacldSectionPlan plan;
  AacldCodedChannel coded;
  AacldRvlcCodes rvlc;
  int codedBits = 0;
};

/* What the coding of a channel depends on besides its data. */
struct CodingMode {
  int sectionResilience = 0;
  int scalefactorResilience = 0;
};

int ceil8(int v)
{
  return (v + 7) / 8 * 8;
}

bool checkEncoder(const AacldEncoder *enc)
{
  const uint32_t cls = enc ? enc->magic >> 16 : 0;
  if (!enc || enc->magic != kAacldEncMagic) {
    yv_error(__FILE__, __LINE__, "invalid addr=%x, magic=%x", (unsigned)(uintptr_t)enc,
             (unsigned)cls);
    return false;
  }
  return true;
}

/* Stage 1 of the search: per band an offset from its largest line and its threshold, and the
 * centre reference. */
int quantizer_bandAnalysis(ChannelWork &c, const float *x, const uint16_t *off, int nb)
{
  for (int i = 0; i < off[nb]; ++i) {
    c.sign[i] = signbit(x[i]) ? -1 : 1;
    c.mag[i] = fabsf(x[i]);
    c.pow34[i] = sqrtf(c.mag[i] * sqrtf(c.mag[i]));
  }
  if (nb == 0)
    return -10000;
  int lowest = 1 << 30;
  for (int b = 0; b < nb; ++b) {
    int maxLine = off[b];
    float m = -1;
    for (int i = off[b]; i < off[b + 1]; ++i)
      if (c.pow34[i] >= m) {
        m = c.pow34[i];
        maxLine = i;
      }
    c.maxPow[b] = m;
    const float t = c.thr[b] / (float)(off[b + 1] - off[b]);
    const float e = c.mag[maxLine] * c.mag[maxLine];
    const float le = e > 0 ? logf(e) : 0, lt = t > 0 ? logf(t) : 0;
    int d = (int)(1.0002686f * le - 5.3333335f - 3.8471868f * lt);
    d = d < -155 ? -155 : d > 100 ? 100 : d;
    c.sfBandOffset[b] = (int16_t)d;
    lowest = d < lowest ? d : lowest;
  }
  const int R = -lowest;
  for (int b = 0; b < nb; ++b)
    c.sfBandOffset[b] = (int16_t)(c.sfBandOffset[b] + R);
  for (int b = 1; b < nb; ++b) {
    if (c.sfBandOffset[b] - c.sfBandOffset[b - 1] > 60)
      c.sfBandOffset[b] = (int16_t)(c.sfBandOffset[b - 1] + 60);
    if (c.sfBandOffset[b] - c.sfBandOffset[b - 1] < -60)
      c.sfBandOffset[b] = (int16_t)(c.sfBandOffset[b - 1] - 60);
  }
  return R;
}

/* Noise energy of each substituted band: 2 log2(0.8 E), rounded, kept where the decoders'
 * gain tables reach. */
void pns_bandEnergies(ChannelWork &c, int first, int end)
{
  for (int b = first; b < end; ++b) {
    const float v = (float)(2.8853900f * (float)log(0.8f * c.energy[b] + 0.0000000001f)) + 0.5f;
    int e = (int)v;
    e = e < -55 ? -55 : e > 200 ? 200 : e;
    c.pnsEnergy[b] = (int16_t)e;
  }
}

/* Noise bands carry their energy where coded bands carry their scale factor. */
void pns_copyNoiseEnergies(ChannelWork &c, int bands)
{
  for (int b = 0; b < bands; ++b)
    if (c.noise[b])
      c.sf[b] = c.pnsEnergy[b];
}

int quantLine(float p, int sf)
{
  /* sf - 100 in -100 .. 155 selects 2^(-3/16 (sf - 100)). */
  const int i = 156 - (sf - 100);
  const float g = aacldQuantGainTable[i < 0 ? 0 : i > 256 ? 256 : i];
  int q = (int)(p * g + 0.4054f);
  return q > 8191 ? 8191 : q;
}

/* Each band of a spectral book (0 to 11) below @n takes the smallest book that holds its largest
 * quantised magnitude; noise bands keep theirs. The @n bands are the ones coded and sectioned. */
void quantizer_setCodebooks(AacldSectionPlan &p, const int16_t *q, const uint16_t *off, int n)
{
  for (int b = 0; b < n; ++b) {
    if (p.bandBooks[b] > 11)
      continue;
    int mx = 0;
    for (int i = off[b]; i < off[b + 1]; ++i)
      mx = abs(q[i]) > mx ? abs(q[i]) : mx;
    p.bandBooks[b] = aacldSmallestCodebook(mx);
  }
  p.bandCount = n;
  p.sections = n;
}

/* Coded bands (books 1 to 11) form the chain of scale factor differences: makes earlier ones
 * coarser where a later one is more than lim above, then later ones where they fall more than lim
 * below, and quantises the changed chain again. Returns the first coded band, -1 for none. */
int quantizer_garanteeSFIntegrity(ChannelWork &c, int n, const uint16_t *off, int lim)
{
  int chain[kMaxBands], len = 0;
  for (int b = 0; b < n; ++b)
    if (c.plan.bandBooks[b] >= 1 && c.plan.bandBooks[b] <= 11)
      chain[len++] = b;
  bool changed = false;
  for (int k = len - 2; k >= 0; --k)
    if (c.sf[chain[k]] < c.sf[chain[k + 1]] - lim) {
      c.sf[chain[k]] = (int16_t)(c.sf[chain[k + 1]] - lim);
      changed = true;
    }
  for (int k = 1; k < len; ++k)
    if (c.sf[chain[k]] < c.sf[chain[k - 1]] - lim) {
      c.sf[chain[k]] = (int16_t)(c.sf[chain[k - 1]] - lim);
      changed = true;
    }
  if (changed)
    for (int k = 0; k < len; ++k) {
      const int b = chain[k];
      int mx = 0;
      for (int i = off[b]; i < off[b + 1]; ++i) {
        const int q = quantLine(c.pow34[i], c.sf[b]);
        c.q[i] = (int16_t)(q * c.sign[i]);
        mx = q > mx ? q : mx;
      }
      /* A band that quantises to zero now stays in its book so the chain holds. */
      c.plan.bandBooks[b] = mx ? aacldSmallestCodebook(mx) : 1;
    }
  return len ? chain[0] : -1;
}

/* Quantises the search's @bands bands at reference R into the channel's lines and scale
 * factors, noise bands carrying their energy; returns the channel's own band count, up to its
 * last coded or noise band. */
int quantizer_quantBands(ChannelWork &c, int R, int bands, const uint16_t *off)
{
  memset(c.q, 0, sizeof(c.q));
  int last = -1;
  for (int b = 0; b < bands; ++b) {
    if (c.noise[b]) {
      c.plan.bandBooks[b] = kNoiseHcb;
      last = b;
      continue;
    }
    int sf = R - c.sfBandOffset[b] + 100;
    sf = sf < 0 ? 0 : sf > 255 ? 255 : sf;
    c.sf[b] = (int16_t)sf;
    int mx = 0;
    for (int i = off[b]; i < off[b + 1]; ++i) {
      const int q = quantLine(c.pow34[i], sf);
      c.q[i] = (int16_t)(q * c.sign[i]);
      mx = q > mx ? q : mx;
    }
    if (mx)
      last = b;
  }
  pns_copyNoiseEnergies(c, bands);
  return last + 1;
}

/* Chooses sections and counts the bits of the channel's @n bands, books set. Neighbouring scale
 * factors of coded bands are kept within the code's reach by making bands coarser, noise
 * energies within the range their code reaches. */
int codeChannel(ChannelWork &c, int n, const uint16_t *off, const CodingMode &mode)
{
  /* The reversible form keeps its escapes within their 8-bit length field. */
  const int lim = mode.scalefactorResilience ? 19 : 60;
  const int firstCoded = quantizer_garanteeSFIntegrity(c, n, off, lim);
  c.coded.globalGain = firstCoded >= 0 ? c.sf[firstCoded] : 100;
  /* The first noise energy is sent as 9 bits relative to the global gain, later ones as
   * differences of at most 60. */
  bool first = true;
  int prev = 0;
  for (int b = 0; b < n; ++b) {
    if (c.plan.bandBooks[b] != kNoiseHcb)
      continue;
    int lo = first ? c.coded.globalGain - 346 : prev - lim;
    int hi = first ? c.coded.globalGain + 165 : prev + lim;
    lo = lo < -55 ? -55 : lo;
    hi = hi > 200 ? 200 : hi;
    c.sf[b] = (int16_t)(c.sf[b] < lo ? lo : c.sf[b] > hi ? hi : c.sf[b]);
    prev = c.sf[b];
    first = false;
  }
  huff_countAllCodebooks(c.plan, c.q, off);
  const int spectral = huff_buildSections(c.plan);
  c.coded.maxSfb = n;
  const int sfBits = mode.scalefactorResilience
                         ? huff_countRvlcScalefactorBits(c.plan, c.sf, c.coded.globalGain)
                         : huff_countScalefactorBits(c.plan, c.sf, c.coded.globalGain);
  c.codedBits = spectral + sfBits + huff_countSectionBits(c.plan, mode.sectionResilience);
  return c.codedBits;
}

using Candidates = AacldCandidates;

int quantMax(const ChannelWork &c, int b, int L)
{
  if (c.noise[b])
    return 0;
  return quantLine(c.maxPow[b], L - c.sfBandOffset[b] + 100);
}

/* Quantises bands [0, n) at reference L into c.q and estimates their bits. */
int estimateAt(ChannelWork &c, int L, int n, const uint16_t *off, int *qmax, int *bits)
{
  for (int b = 0; b < n; ++b) {
    if (c.noise[b]) {
      for (int i = off[b]; i < off[b + 1]; ++i)
        c.q[i] = 0;
      continue;
    }
    const int sf = L - c.sfBandOffset[b] + 100;
    for (int i = off[b]; i < off[b + 1]; ++i)
      c.q[i] = (int16_t)quantLine(c.pow34[i], sf);
  }
  return n > 0 ? huff_estimateBandBits(c.q, qmax, 0, n, off, bits) : 0;
}

/* Stages 2 and 3 of the search: the limits of the reference, zero bands moved toward their
 * neighbours, the centre moved by a first estimate against the channel's budget C, then the
 * nine candidates evaluated around it. */
void evaluateCandidates(ChannelWork &c, int nb, const uint16_t *off, int C, Candidates &k)
{
  k = Candidates();
  int zeroSf[kMaxBands];
  if (nb > 0) {
    k.maxRef = 1 << 30;
    for (int b = 0; b < nb; ++b) {
      const float F = c.maxPow[b] > 0 ? 7.6943736f * logf(c.maxPow[b]) : 0.0f;
      zeroSf[b] = (int)(F + 5.0000463f);
      const float g = F - 69.33277f;
      int ovf = g < 0 ? (int)g : (int)(g + 0.9999f);
      ovf = ovf < -100 ? -100 : ovf;
      zeroSf[b] = zeroSf[b] < -100 ? -100 : zeroSf[b];
      if (!c.noise[b] && ovf + c.sfBandOffset[b] > k.minRef)
        k.minRef = ovf + c.sfBandOffset[b];
    }
    for (int b = 1; b < nb; ++b) {
      const int lim = c.sfReference - zeroSf[b];
      if (c.sfBandOffset[b] < lim && c.sfBandOffset[b] < c.sfBandOffset[b - 1])
        c.sfBandOffset[b] =
            (int16_t)(lim - 1 < c.sfBandOffset[b - 1] ? lim - 1 : c.sfBandOffset[b - 1]);
    }
    for (int b = 0; b < nb; ++b)
      k.maxRef = c.sfBandOffset[b] + 155 < k.maxRef ? c.sfBandOffset[b] + 155 : k.maxRef;
  }

  int qmax[kMaxBands] = {}, bits[kMaxBands] = {};
  int nz = 0;
  for (int b = 0; b < nb; ++b)
    if ((qmax[b] = quantMax(c, b, c.sfReference)) != 0)
      nz = b + 1;
  const int E = estimateAt(c, c.sfReference, nz, off, qmax, bits);
  int S = 1;
  for (int b = 0; b + 1 < nz; ++b)
    S += huff_sfLength(c.sfBandOffset[b] - c.sfBandOffset[b + 1]);
  c.sfReference += (E + (int)(0.8f * (float)S) - C + 27) / 50;
  if (k.maxRef < c.sfReference + 4)
    c.sfReference = k.maxRef - 4;
  if (k.minRef > c.sfReference - 4)
    c.sfReference = k.minRef + 4;

  c.bands = 0;
  for (int y = 0; y < 9; ++y) {
    const int L = c.sfReference + 4 - y;
    int n = 0;
    for (int b = 0; b < nb; ++b)
      if ((qmax[b] = quantMax(c, b, L)) != 0)
        n = b + 1;
    c.bands = n > c.bands ? n : c.bands;
    estimateAt(c, L, n, off, qmax, k.bits[y]);
    for (int b = 0; b < nb; ++b) {
      float err = 0;
      if (c.noise[b]) {
        k.bits[y][b] = 0;
      } else if (b < n) {
        int gi = 100 + L - c.sfBandOffset[b];
        gi = gi < 0 ? 0 : gi > kGainTableSize - 1 ? kGainTableSize - 1 : gi;
        const float gain = aacldGainTable[gi];
        for (int i = off[b]; i < off[b + 1]; ++i) {
          const float r = c.mag[i] - aacldPow43Table[c.q[i]] * gain;
          err += r * r;
        }
      } else {
        err = c.energy[b];
        k.bits[y][b] = 0;
      }
      const float nmr = c.thr[b] > 0 ? err / c.thr[b] : 0.0f;
      k.nmr[y][b] = nmr;
      k.maxNmr = nmr > k.maxNmr ? nmr : k.maxNmr;
    }
  }
}

} // namespace

/* Candidate 8 is always admissible, the others within the limit; on equal cost a later
 * candidate wins, and candidate 0 wins over 8. */
int quantizer_chooseCandidates(const Candidates &k, int16_t *sf, float lambda, int n, int *count)
{
  *count = 0;
  if (n <= 0)
    return 0;
  int choice[kMaxBands];
  int a = k.bits[8][0];
  float nu = k.nmr[8][0];
  choice[0] = 8;
  for (int y = 0; y < 8; ++y) {
    if (lambda >= k.nmr[y][0] && k.bits[y][0] < a) {
      choice[0] = y;
      a = k.bits[y][0];
      nu = k.nmr[y][0];
    }
    if (k.nmr[y][0] < nu && k.bits[y][0] == a) {
      choice[0] = y;
      nu = k.nmr[y][0];
    }
  }
  int G = a + 1;
  int sfLen[kMaxBands] = {};
  for (int b = 1; b < n; ++b) {
    const int prev = sf[b - 1] - choice[b - 1];
    auto cost = [&](int y) { return k.bits[y][b] + huff_sfLength(sf[b] - y - prev); };
    int best = 8, bestCost = cost(8);
    for (int y = 0; y < 8; ++y)
      if (lambda >= k.nmr[y][b] && cost(y) <= bestCost) {
        best = y;
        bestCost = cost(y);
      }
    choice[b] = best;
    sfLen[b] = huff_sfLength(sf[b] - best - prev);
    G += bestCost;
  }
  while (n > 1 && k.bits[choice[n - 1]][n - 1] == 0) {
    G -= sfLen[n - 1];
    --n;
  }
  for (int b = 0; b < n; ++b)
    sf[b] = (int16_t)(sf[b] - choice[b]);
  *count = n;
  return G + 36;
}

void quantizer_setPairCodebooks(AacldSectionPlan *const *plans, const int16_t *const *q,
                                const uint16_t *off, int *counts, int channels, int commonWindow)
{
  for (int ch = 0; ch < channels; ++ch)
    quantizer_setCodebooks(*plans[ch], q[ch], off, counts[ch]);
  if (!commonWindow || channels != 2)
    return;
  const int common = counts[0] > counts[1] ? counts[0] : counts[1];
  for (int ch = 0; ch < 2; ++ch) {
    AacldSectionPlan &p = *plans[ch];
    for (int b = counts[ch]; b < common; ++b)
      p.bandBooks[b] = 0;
    counts[ch] = common;
    p.bandCount = common;
    p.sections = common;
  }
}

namespace
{

/* The channel's rate loop: moves the noise-to-mask limit until the cheapest admissible choice
 * meets the budget C, counting exactly once when it comes near. Leaves the chosen offsets in
 * c.sfBandOffset, the reference in c.sfReference and the band count in c.bands. */
void quantizer_channelRateLoop(ChannelWork &c, const Candidates &k, int C, int sideInfoBits,
                               int channels, float *nmrLimit, const uint16_t *off)
{
  const int L0 = c.sfReference + 4;
  float lambda = *nmrLimit, lo = lambda, hi = lambda;
  int bitsUnder = 10000, bitsOver = 0, corr = 0, n = 0;
  bool haveUnder = false, haveOver = false, reduced = false, exact = false, floored = false;
  int16_t sf[kMaxBands];
  for (int e = 1; e <= 200; ++e) {
    for (int b = 0; b < c.bands; ++b)
      sf[b] = (int16_t)(L0 - c.sfBandOffset[b] + 100);
    const int G = quantizer_chooseCandidates(k, sf, lambda, c.bands, &n);
    int h = G + latm_lengthFieldBits(G + sideInfoBits) / channels;
    if (!exact && abs(C - h) < 30) {
      /* Count the choice exactly once: books, sections, section and scale factor data. */
      memset(c.q, 0, sizeof(c.q));
      AacldSectionPlan &p = c.plan;
      for (int b = 0; b < n; ++b)
        for (int i = off[b]; i < off[b + 1]; ++i) {
          const int q = c.noise[b] ? 0 : quantLine(c.pow34[i], sf[b]);
          c.q[i] = (int16_t)(q * c.sign[i]);
        }
      quantizer_setCodebooks(p, c.q, off, n);
      huff_countAllCodebooks(p, c.q, off);
      const int spectral = huff_buildSections(p);
      const int total = huff_countScalefactorBits(p, sf, n ? sf[0] : 0) +
                        latm_lengthFieldBits(G + sideInfoBits) / channels + spectral +
                        huff_countSectionBits(p);
      corr = total - h;
      exact = true;
      if (C < bitsUnder + corr)
        haveUnder = false;
      if (bitsOver + corr < C)
        haveOver = false;
    }
    h += corr;
    const int diff = C - h;
    bool bisect = false;
    if (h < C) {
      lo = lambda;
      bitsUnder = h;
      if (reduced)
        haveUnder = false;
      else if (haveOver)
        haveUnder = bisect = true;
      else
        haveUnder = true;
    } else {
      hi = lambda;
      bitsOver = h;
      haveOver = true;
      bisect = haveUnder;
    }
    bool stop = false;
    if (bisect) {
      lambda = (lo + hi) * 0.5f;
    } else if (h > C) {
      if (lambda > k.maxNmr) {
        c.bands = c.bands > 0 ? c.bands - 1 : 0;
        reduced = true;
      } else {
        lambda += (float)fmax(0.15, fmin(1.0, -0.008 * diff));
      }
    } else if (floored) {
      stop = true;
    } else {
      lambda -= (float)fmax(0.15, fmin(1.0, 0.008 * diff));
    }
    if (stop || (-(6 + 6 * (e / 8)) < diff && diff <= 10 + 10 * (e / 4)) || (e > 9 && h <= C))
      break;
    if (lambda < 0) {
      lambda = 0.000001f;
      floored = true;
    }
  }
  c.bands = n;
  for (int b = 0; b < n; ++b)
    c.sfBandOffset[b] = (int16_t)(L0 - sf[b] + 100);
  c.sfReference = L0;
  *nmrLimit = lambda;
}

/* --- stream writers --- */

void outBitStream_wSectionData(AacldBitWriter &w, const AacldCodedChannel &ch, int resilient)
{
  for (int i = 0; i < ch.numSec; ++i) {
    const int book = ch.sectCb[i];
    if (resilient && (book == 11 || book >= 16)) {
      /* One-band sections that carry no length. */
      for (int k = 0; k < ch.sectLen[i]; ++k)
        outBitStream_putBits(w, (uint32_t)book, 5);
      continue;
    }
    outBitStream_putBits(w, (uint32_t)book, resilient ? 5 : 4);
    int len = ch.sectLen[i];
    while (len >= 31) {
      outBitStream_putBits(w, 31, 5);
      len -= 31;
    }
    outBitStream_putBits(w, (uint32_t)len, 5);
  }
}

/* The RVLC code words of the first @n bands, then their escapes when present. */
void outBitStream_wRvlcData(AacldBitWriter &w, const AacldRvlcCodes &rv, int n)
{
  for (int b = 0; b < n; ++b)
    if (rv.length[b])
      bitWriter_putBits(w, rv.code[b], rv.length[b]);
  if (rv.escapesPresent)
    for (int b = 0; b < n; ++b)
      if (rv.escLength[b])
        bitWriter_putBits(w, rv.escCode[b], rv.escLength[b]);
}

void outBitStream_wIcs(AacldBitWriter &w, const ChannelWork &c, bool commonWindow,
                       const CodingMode &mode)
{
  const AacldCodedChannel &ch = c.coded;
  outBitStream_putBits(w, (uint32_t)ch.globalGain, 8);
  if (!commonWindow) {
    outBitStream_putBits(w, 0, 4); // ics_reserved_bit, ONLY_LONG_SEQUENCE, sine shape
    outBitStream_putBits(w, (uint32_t)ch.maxSfb << 1, 7);
  }
  outBitStream_wSectionData(w, ch, mode.sectionResilience);
  outBitStream_flushQueue(w);
  const AacldRvlcCodes &rv = c.rvlc;
  if (mode.scalefactorResilience) {
    bitWriter_putBits(w, (uint32_t)rv.revGlobalGain, 9); // sf_concealment 0, rev_global_gain
    bitWriter_putBits(w, rv.sfLength, 9);
    if (rv.noiseUsed)
      bitWriter_putBits(w, rv.dpcmNoiseNrg, 9);
    bitWriter_putBits(w, rv.escapesPresent, 1);
    if (rv.escapesPresent)
      bitWriter_putBits(w, rv.escapesLength, 8);
    if (rv.noiseUsed)
      bitWriter_putBits(w, rv.dpcmNoiseLast, 9);
  } else {
    for (int b = 0; b < ch.maxSfb; ++b)
      if (ch.sfLength[b])
        bitWriter_putBits(w, ch.sfCode[b], ch.sfLength[b]);
  }
  outBitStream_putBits(w, 0, 3); // pulse, TNS and gain control data absent
  outBitStream_flushQueue(w);
  if (mode.scalefactorResilience)
    outBitStream_wRvlcData(w, rv, ch.maxSfb);
  const uint32_t whole = ch.spectralBits / 8;
  for (uint32_t i = 0; i < whole; ++i)
    bitWriter_putBits(w, ch.spectral[i], 8);
  if (ch.spectralBits % 8)
    bitWriter_putBits(w, (uint32_t)ch.spectral[whole] >> (8 - ch.spectralBits % 8),
                      (int)(ch.spectralBits % 8));
}

/* A channel pair under one common long window without M/S. */
void outBitStream_wCpe(AacldBitWriter &w, const ChannelWork *ch, const CodingMode &mode)
{
  outBitStream_putBits(w, 1, 5); // element_instance_tag 0, common_window 1
  outBitStream_putBits(w, 0, 4); // ics_reserved_bit, ONLY_LONG_SEQUENCE, sine shape
  outBitStream_putBits(w, (uint32_t)ch[0].coded.maxSfb << 1, 7);
  outBitStream_putBits(w, 0, 2); // ms_mask_present
  outBitStream_wIcs(w, ch[0], true, mode);
  outBitStream_wIcs(w, ch[1], true, mode);
}

/* EXT_FIL: @cnt zero bytes in all. */
void outBitStream_wExtensionPayload(AacldBitWriter &w, int cnt)
{
  outBitStream_putBits(w, 0, 4);
  for (int i = 0; i < cnt - 1; ++i)
    outBitStream_putBits(w, 0, 8);
  outBitStream_putBits(w, 0, 4);
}

/* The error-resilient block of one subframe, padded to whole bytes from its first bit: a
 * single channel element, or a channel pair under one common long window without M/S. */
void outBitStream_wErRawDataBlock(AacldBitWriter &w, const ChannelWork *ch, int channels,
                                  int fillBytes, const CodingMode &mode)
{
  outBitStream_payloadStart(w);
  if (channels == 1) {
    outBitStream_putBits(w, 0, 4); // element_instance_tag
    outBitStream_wIcs(w, ch[0], false, mode);
  } else {
    outBitStream_wCpe(w, ch, mode);
  }
  if (fillBytes > 0)
    outBitStream_wExtensionPayload(w, fillBytes);
  outBitStream_payloadEnd(w);
}

/* Tag, ics_info and the per-stream global gain and tool flags. */
int outBitStream_countSideInfoBits(int channels)
{
  return channels == 1 ? 4 + 11 + 11 : 7 + 11 + 2 * 11;
}

/* PayloadLengthInfo, then the subframe's block. */
void outBitStream_wPayload(AacldBitWriter &w, int bytes, const ChannelWork *ch, int channels,
                           int fillBytes, const CodingMode &mode)
{
  for (; bytes >= 255; bytes -= 255)
    outBitStream_putBits(w, 255, 8);
  outBitStream_putBits(w, (uint32_t)bytes, 8);
  outBitStream_wErRawDataBlock(w, ch, channels, fillBytes, mode);
}

void copyBits(const uint8_t *src, uint32_t from, uint8_t *dst, uint32_t to, uint32_t n)
{
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = from + i, d = to + i;
    const int bit = (src[s >> 3] >> (7 - (s & 7))) & 1;
    dst[d >> 3] = (uint8_t)((dst[d >> 3] & ~(0x80u >> (d & 7))) | (bit << (7 - (d & 7))));
  }
}

/* The work of one encode call: each subframe's channels and each channel's candidates. */
struct AacldEncFrameWork {
  ChannelWork channels[2][2];
  Candidates candidates[2];
};

int encAacldEncodeFrame(AacldEncoder *enc, float *in, uint8_t *out, size_t outCap, int *outLen,
                        AacldEncFrameWork &frameWork);

} // namespace

void outBitStream_wAudioSpecificConfig(AacldBitWriter &w, const AudioSpecificConfig &asc,
                                       int extensionFlag)
{
  outBitStream_putBits(w, (uint32_t)(asc.audioObjectType << 4 | asc.samplingFrequencyIndex), 9);
  if (asc.samplingFrequencyIndex == 15) {
    outBitStream_putBits(w, (uint32_t)asc.samplingFrequency >> 16, 8);
    outBitStream_putBits(w, (uint32_t)asc.samplingFrequency & 0xffff, 16);
  }
  outBitStream_putBits(w, asc.channelConfiguration, 4);
  outBitStream_putBits(w, (uint32_t)(asc.frameLengthFlag << 2 | extensionFlag), 3);
  if (extensionFlag)
    outBitStream_putBits(w,
                         (uint32_t)(asc.aacSectionDataResilienceFlag << 3 |
                                    asc.aacScalefactorDataResilienceFlag << 2 |
                                    asc.aacSpectralDataResilienceFlag << 1),
                         4);
  if (asc.audioObjectType > 16)
    outBitStream_putBits(w, asc.epConfig, 2);
}

void outBitStream_wStreamMuxConfig(AacldBitWriter &w, const StreamMuxConfig &smc)
{
  /* audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames, numProgram 0, numLayer 0 */
  outBitStream_putBits(w, 1u << 13 | (uint32_t)smc.numSubFrames << 7, 15);
  outBitStream_wAudioSpecificConfig(w, smc.config, smc.config.audioObjectType > 16);
  outBitStream_putBits(w, 0, 3); // frameLengthType
  outBitStream_putBits(w, smc.latmBufferFullness, 8);
  outBitStream_putBits(w, 0, 2); // otherDataPresent, crcCheckPresent
}

void outBitStream_wMuxConfig(AacldBitWriter &w, int useSameStreamMux, const StreamMuxConfig &smc)
{
  outBitStream_putBits(w, (uint32_t)useSameStreamMux, 1);
  if (!useSameStreamMux)
    outBitStream_wStreamMuxConfig(w, smc);
}

int outBitStream_countMuxConfigBits(int useSameStreamMux, const StreamMuxConfig &smc)
{
  if (useSameStreamMux)
    return 1;
  const AudioSpecificConfig &a = smc.config;
  return 1 + 20 + 8 + 16 + (a.samplingFrequencyIndex == 15 ? 24 : 0) +
         (a.audioObjectType > 16 ? 4 + 2 : 0);
}

void pointerStream_init(AacldPointerStreamWriter &ps, int bitrate)
{
  /* Whole bytes per 10 ms frame, so frames sit back to back at bitrate / 800 bytes. */
  const int F = bitrate / 800 * 8;
  ps.pointerBits = (uint16_t)aacld_startPointerWidth(F);
  ps.pointerMask = (uint16_t)((1u << ps.pointerBits) - 1);
  ps.payloadBits = (uint16_t)(F - ps.pointerBits);
  ps.writeBufIdx = ps.outBitIdx = ps.outBufIdx = 0;
  ps.muxBufLen[0] = ps.muxBufLen[1] = 0;
}

uint32_t pointerStream_nextWriteBuffer(AacldPointerStreamWriter &ps)
{
  const uint32_t k = ps.writeBufIdx;
  ps.writeBufIdx = 1 - k;
  return k;
}

uint32_t pointerStream_lastWrittenBuffer(const AacldPointerStreamWriter &ps)
{
  return ps.writeBufIdx == 0 ? 1 : ps.writeBufIdx - 1;
}

void outBitStream_wPointerStreamFrame(AacldPointerStreamWriter &ps, uint8_t *out)
{
  const uint32_t W = ps.pointerBits;
  uint32_t c = ps.outBufIdx, a = ps.outBitIdx;
  uint32_t L = ps.muxBufLen[c];
  uint32_t ptr = a == 0 ? W : L - a + W;
  if (ptr >= W + ps.payloadBits)
    ptr = ps.pointerMask;
  const uint32_t frameBytes = (W + ps.payloadBits + 7) / 8;
  memset(out, 0, frameBytes);
  for (uint32_t i = 0; i < W; ++i)
    if ((ptr >> (W - 1 - i)) & 1)
      out[i >> 3] |= (uint8_t)(0x80u >> (i & 7));
  /* The unsent tail of buffer c, then the other buffer's element. */
  uint32_t pos = W, left = ps.payloadBits;
  const uint32_t first = L - a < left ? L - a : left;
  copyBits(ps.muxBuf[c], a, out, pos, first);
  pos += first;
  left -= first;
  a += first;
  if (left > 0) {
    c = 1 - c;
    L = ps.muxBufLen[c];
    const uint32_t second = L < left ? L : left;
    copyBits(ps.muxBuf[c], 0, out, pos, second);
    a = second;
  }
  ps.outBufIdx = c;
  ps.outBitIdx = a;
}

AacldEncoder *encAacldCreate()
{
  void *mem = mathfun_memalign(sizeof(AacldEncoder), 64);
  if (!mem) {
    yv_error(__FILE__, __LINE__, "yv_memalign of %d bytes failed", (int)sizeof(AacldEncoder));
    return nullptr;
  }
  AacldEncoder *enc = new (mem) AacldEncoder();
  enc->magic = kAacldEncMagic;
  enc->cfg.bitrate = enc->cfg.buflen = enc->cfg.buflenIn = enc->cfg.buflenOut = -1;
  enc->cfg.samplerate = enc->cfg.channels = -1;
  StreamMuxConfig &smc = enc->smc;
  smc.numSubFrames = 1;
  smc.config.samplingFrequencyIndex = kSfIndex48k;
  smc.config.channelConfiguration = 1;
  smc.config.audioObjectType = 2;
  smc.config.frameLengthFlag = 1;
  aacld_init_power_tables();
  filterbank_initTables();
  filterbank_initCache(enc->filterbank);
  psy_reset(enc->psy);
  encAacldReset(enc);
  return enc;
}

int encAacldReset(AacldEncoder *enc)
{
  if (!checkEncoder(enc))
    return 0;
  for (int c = 0; c < 2; ++c) {
    enc->analysis[c] = AacldAnalysisChannel();
    memset(enc->prevInput[c], 0, sizeof(enc->prevInput[c]));
    enc->nmrLimit[c] = 1.0f;
  }
  enc->bands.invalidate();
  return 1;
}

int encAacldInvalidate(AacldEncoder *enc)
{
  if (!checkEncoder(enc))
    return 0;
  enc->cfg.magic = 0;
  enc->cfg.bitrate = enc->cfg.buflen = enc->cfg.buflenIn = enc->cfg.buflenOut = -1;
  enc->cfg.samplerate = enc->cfg.channels = -1;
  psy_reset(enc->psy);
  return 1;
}

int encAacldConfigure(AacldEncoder *enc, const AacldEncConfig *cfg)
{
  if (!checkEncoder(enc))
    return 0;
  if (!cfg) {
    yv_error(__FILE__, __LINE__, "null ptr input");
    return 0;
  }
  bool ok = true;
  if (cfg->bitrate <= 0 || cfg->bitrate % 8 != 0) {
    yv_error(__FILE__, __LINE__, "Unsupported bitrate %d", cfg->bitrate);
    ok = false;
  }
  if (cfg->samplerate != 48000) {
    /* The psychoacoustic model has tables for 48 kHz only. */
    yv_error(__FILE__, __LINE__, "Unsupported samplerate %d", cfg->samplerate);
    ok = false;
  }
  if (cfg->channels < 1 || cfg->channels > 2) {
    yv_error(__FILE__, __LINE__, "unsupported number of channels %d", cfg->channels);
    ok = false;
  }
  if (cfg->transport < 0 || cfg->transport > 2) {
    yv_error(__FILE__, __LINE__, "Unsupported transport %d", cfg->transport);
    ok = false;
  }
  if (cfg->transport == 2 && cfg->bitrate % 800 != 0) {
    /* Pointer-stream frames are whole bytes of 10 ms each. */
    yv_error(__FILE__, __LINE__, "Unsupported bitrate %d for the pointer stream", cfg->bitrate);
    ok = false;
  }
  if (cfg->bitrate > 0 && (cfg->bitrate < 8000 || cfg->bitrate > 256000)) {
    yv_error(__FILE__, __LINE__, "Unsupported bitrate %d", cfg->bitrate);
    ok = false;
  }
  if (cfg->objectType != 0) {
    yv_error(__FILE__, __LINE__, "Unsupported object type %d", cfg->objectType);
    ok = false;
  }
  if (cfg->numSubFrames < 0 || cfg->numSubFrames > 1) {
    yv_error(__FILE__, __LINE__, "Unsupported subframe count %d", cfg->numSubFrames + 1);
    ok = false;
  }
  const bool split = cfg->targetLength > 0 && cfg->buflen != cfg->targetLength;
  if (split &&
      (cfg->numSubFrames != 1 || cfg->buflen * 2 != cfg->targetLength || cfg->transport == 2)) {
    /* A split element is two subframes given one per call, outside the pointer stream. */
    yv_error(__FILE__, __LINE__, "Unsupported input length %d ms for elements of %d ms",
             cfg->buflen, cfg->targetLength);
    ok = false;
  }
  if (cfg->spectralResilience) {
    yv_error(__FILE__, __LINE__, "Reordered spectral data not supported");
    ok = false;
  }
  PsyModelSetup psySetup;
  psySetup.windowKey = kWindowKey;
  psySetup.requestedBands = 33;
  if (ok && !mp4psymodel_init(enc->psy, psySetup, kSfIndex48k, cfg->channels))
    ok = false;
  const int bands = psySetup.requestedBands;
  if (!ok)
    return 0;
  const int oldBitrate = enc->cfg.magic == kAacldEncMagic ? enc->cfg.bitrate : -1;
  const int oldTransport = enc->cfg.transport;
  enc->codedBands = bands;
  enc->cfg = *cfg;
  AudioSpecificConfig &asc = enc->smc.config;
  asc.audioObjectType = kAot;
  asc.samplingFrequencyIndex = kSfIndex48k;
  asc.channelConfiguration = (uint16_t)cfg->channels;
  asc.frameLengthFlag = 1;
  asc.epConfig = 0;
  asc.aacSectionDataResilienceFlag = cfg->sectionResilience ? 1 : 0;
  asc.aacScalefactorDataResilienceFlag = cfg->scalefactorResilience ? 1 : 0;
  asc.aacSpectralDataResilienceFlag = 0;
  enc->smc.numSubFrames = (uint8_t)cfg->numSubFrames;
  enc->smcStartup = 50;
  enc->smcUntilNext = 0;
  enc->storedInput = 0;
  enc->storedWords = 0;
  if (cfg->bitrate != oldBitrate || cfg->transport != oldTransport) {
    int perFrame = cfg->bitrate / 100;
    if (cfg->transport == 2) {
      pointerStream_init(enc->ps, cfg->bitrate);
      perFrame = enc->ps.payloadBits;
    }
    bitreservoir_init(enc->bitreservoir, perFrame - 1, perFrame);
  }
  enc->cfg.frameDuration = 10;
  enc->cfg.magic = kAacldEncMagic;
  return 1;
}

int encAacldInfo(AacldEncoder *enc, AacldEncConfig *out)
{
  if (!checkEncoder(enc) || !out)
    return 0;
  *out = enc->cfg;
  return 1;
}

int encAacldTrace(AacldEncoder *enc)
{
  if (!checkEncoder(enc))
    return 0;
  aacld_printConfig(enc, "**TRACE AAC LD Encoder**", 0, kAacldEncClass, "samples", "bytes");
  return 1;
}

int encAacldDestroy(AacldEncoder **slot)
{
  if (!slot) {
    yv_error(__FILE__, __LINE__, "null ptr input");
    return 0;
  }
  if (!checkEncoder(*slot))
    return 0;
  (*slot)->magic = 0;
  (*slot)->~AacldEncoder();
  free(*slot);
  *slot = nullptr;
  return 1;
}

int encAacldEncode(AacldEncoder *enc, float *in, uint8_t *out, size_t outCap, int *outLen)
{
  if (outLen)
    *outLen = 0;
  if (!checkEncoder(enc))
    return 0;
  if (enc->cfg.magic != kAacldEncMagic) {
    yv_error(__FILE__, __LINE__, "invalid cfg addr=%x, magic=%x", (unsigned)(uintptr_t)enc,
             enc->cfg.magic >> 16);
    return 0;
  }
  if (!in || !out || !outLen)
    return 0;
  /* Large: kept per thread rather than on the stack. */
  static thread_local AacldEncFrameWork frameWork;
  const int ok = encAacldEncodeFrame(enc, in, out, outCap, outLen, frameWork);
  filterbank_invalidateCache(enc->filterbank);
  return ok;
}

namespace
{

/* One call's element (or its stored half) from 480 samples per subframe and channel. */
int encAacldEncodeFrame(AacldEncoder *enc, float *in, uint8_t *out, size_t outCap, int *outLen,
                        AacldEncFrameWork &frameWork)
{
  const int N = kAacldEncFrame;
  const int tr = enc->cfg.transport;
  const int C = enc->cfg.channels;
  /* 0 a whole element, 2 the first half of a split one (stored), 1 its second half. */
  int encodeStore = 0;
  if (enc->cfg.targetLength > 0 && enc->cfg.buflen != enc->cfg.targetLength)
    encodeStore = enc->storedInput + enc->cfg.buflen == enc->cfg.targetLength ? 1 : 2;
  const int subframes = encodeStore ? 1 : enc->cfg.numSubFrames + 1;
  const bool startsElement = encodeStore != 1;
  const uint16_t *off = enc->bands.bandOffsets(kWindowKey, kSfIndex48k);
  const int nb = enc->codedBands;
  CodingMode mode;
  mode.sectionResilience = enc->cfg.sectionResilience ? 1 : 0;
  mode.scalefactorResilience = enc->cfg.scalefactorResilience ? 1 : 0;
  int noiseFirst = 0, noiseEnd = 0;
  if (enc->cfg.pns)
    aacld_noiseBands(kWindowKey, kSfIndex48k, &noiseFirst, &noiseEnd);
  noiseEnd = noiseEnd < nb ? noiseEnd : nb;

  /* Work on copies: the reservoir, the repetition counters, the psychoacoustic and transform
   * histories are only committed for a call whose output is emitted. */
  auto &work = frameWork.channels;
  auto &candidates = frameWork.candidates;
  float nmrLimit[2] = {enc->nmrLimit[0], enc->nmrLimit[1]};
  BitReservoir res = enc->bitreservoir;
  AacldAnalysisChannel analysis[2] = {enc->analysis[0], enc->analysis[1]};
  PsyModelState psy = enc->psy;
  float prev[2][kAacldEncFrame];
  memcpy(prev, enc->prevInput, sizeof(prev));

  /* StreamMuxConfig repetition, once per element. */
  int startup = enc->smcStartup, untilNext = enc->smcUntilNext, useSame = 1;
  uint8_t fullness = enc->smc.latmBufferFullness;
  if (!startsElement) {
  } else if (startup > 0 || untilNext <= 0) {
    if (startup > 0)
      --startup;
    untilNext = 149 / (enc->cfg.numSubFrames + 1);
    useSame = 0;
    const int f = (res.bitsAvail + res.latmAvailBits) / C / 32;
    fullness = (uint8_t)(f > 255 ? 255 : f);
  } else {
    --untilNext;
    useSame = 1;
  }
  StreamMuxConfig smc = enc->smc;
  smc.latmBufferFullness = fullness;

  int payloadBytes[2] = {}, fillBytes[2] = {};
  for (int s = 0; s < subframes; ++s) {
    ChannelWork *cw = work[s];
    alignas(16) float fft[2 * kPsyFft];
    float energy = 0;
    for (int ch = 0; ch < C; ++ch) {
      ChannelWork &c = cw[ch];
      c = ChannelWork();
      float *x = in + (size_t)(s * C + ch) * N;
      /* The core works at 16-bit level: louder samples clip, NaN counts as silence. */
      for (int i = 0; i < N; ++i) {
        const float v = x[i];
        x[i] = (v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v == v ? v : 0.0f) * 32768.0f;
      }
      psy_analyzeFrame(psy, ch, prev[ch], x, c.thr, fft);
      memcpy(prev[ch], x, sizeof(prev[ch]));
      alignas(16) float spec[kMaxFrameLength];
      memcpy(spec, x, sizeof(float) * N);
      filterbank_forward(enc->filterbank, analysis[ch], spec, kWindowKey, 0, ONLY_LONG_SEQUENCE,
                         kAot, 0);
      memcpy(c.spec, spec, sizeof(c.spec));
      for (int b = 0; b < nb; ++b) {
        float e = 0;
        for (int i = off[b]; i < off[b + 1]; ++i)
          e += c.spec[i] * c.spec[i];
        c.energy[b] = e;
        energy += e;
      }
      /* The upper bands are sent as noise of the band's energy. */
      for (int b = noiseFirst; b < noiseEnd; ++b) {
        c.noise[b] = true;
        c.thr[b] += 100.0f;
      }
      pns_bandEnergies(c, noiseFirst, noiseEnd);
    }

    const int latmHeaderBits =
        tr == 0 || s > 0 || !startsElement ? 0 : outBitStream_countMuxConfigBits(useSame, smc);
    const int sideInfoBits = outBitStream_countSideInfoBits(C);
    int frameBudget =
        tr == 2 ? enc->ps.payloadBits : (int)((float)enc->cfg.bitrate * (float)N / 48000.0f);
    if (enc->cfg.reservoirExtra)
      frameBudget += bitreservoir_adaptFrameBits(res, energy);

    /* Scale factor search against each channel's share. */
    auto quantizer_searchScalefactors = [&]() {
      for (int ch = 0; ch < C; ++ch)
        cw[ch].sfReference = quantizer_bandAnalysis(cw[ch], cw[ch].spec, off, nb);
      if (res.bitsAvail < 50 * C) {
        int refill = 20 * C;
        frameBudget -= 20 * C;
        bitreservoir_putBits(res, &refill);
      }
      const int A = (frameBudget / 8 * 8 - latmHeaderBits) / 8 * 8 - sideInfoBits;
      const int share = A / C;
      for (int ch = 0; ch < C; ++ch) {
        ChannelWork &c = cw[ch];
        Candidates &k = candidates[ch];
        evaluateCandidates(c, nb, off, share, k);
        quantizer_channelRateLoop(c, k, share, sideInfoBits, C, &nmrLimit[ch], off);
        /* The substituted bands cost no spectral bits: they stay coded above the last band the
         * loop kept (what lies between quantises at the channel's reference). */
        if (noiseEnd > noiseFirst && c.bands < noiseEnd)
          c.bands = noiseEnd;
      }
    };
    quantizer_searchScalefactors();

    /* A channel pair shares one common window and so its band count. */
    auto codeAll = [&]() {
      int counts[2];
      AacldSectionPlan *plans[2];
      const int16_t *lines[2];
      for (int ch = 0; ch < C; ++ch) {
        counts[ch] = quantizer_quantBands(cw[ch], cw[ch].sfReference, cw[ch].bands, off);
        plans[ch] = &cw[ch].plan;
        lines[ch] = cw[ch].q;
      }
      quantizer_setPairCodebooks(plans, lines, off, counts, C, C == 2);
      int total = 0;
      for (int ch = 0; ch < C; ++ch)
        total += codeChannel(cw[ch], counts[ch], off, mode);
      return total;
    };
    /* Returns the coded bits of the subframe, -1 when a channel's data does not fit. */
    auto quantizer_quantAndCode = [&]() {
      int coded = codeAll();
      for (int ch = 0; ch < C; ++ch)
        cw[ch].bands = cw[ch].coded.maxSfb;

      /* Fit: the reservoir first, then fewer bands, taken from every channel of the pair in the
       * same pass; a subframe of no band always ends the loop. */
      auto need = [&](int bits) {
        const int latmLengthBits = tr == 0 ? 0 : latm_lengthFieldBits(bits + sideInfoBits);
        return ceil8(ceil8(bits + sideInfoBits) + latmLengthBits + latmHeaderBits);
      };
      if (need(coded) > frameBudget) {
        const int deficit = need(coded) - frameBudget;
        if (deficit < res.bitsAvail) {
          int take = deficit;
          bitreservoir_getBits(res, &take);
          frameBudget = need(coded);
        } else {
          while (need(coded) > frameBudget) {
            bool any = false;
            for (int ch = 0; ch < C; ++ch)
              if (cw[ch].bands > 0) {
                --cw[ch].bands;
                any = true;
              }
            if (!any)
              break;
            coded = codeAll();
          }
        }
      }
      for (int ch = 0; ch < C; ++ch) {
        ChannelWork &c = cw[ch];
        if (huffEncodeSpectral(c.plan, c.coded, c.q, off) < 0)
          return -1;
        if (mode.scalefactorResilience)
          huff_makeRvlcScalefactorCodes(c.plan, c.rvlc, c.sf, c.coded.globalGain);
        else
          huff_makeScalefactorCodes(c.plan, c.coded, c.sf, c.coded.globalGain);
        c.coded.numSec = c.plan.sections;
      }
      return coded;
    };
    const int coded = quantizer_quantAndCode();
    if (coded < 0) {
      yv_info(__FILE__, __LINE__, "Frame too large, discarding");
      return 0;
    }
    const int latmLengthBits = tr == 0 ? 0 : latm_lengthFieldBits(coded + sideInfoBits);

    /* Settle with the reservoir; what it cannot hold becomes fill bytes. */
    int fill = 0;
    const int used = ceil8(ceil8(sideInfoBits + coded) + latmHeaderBits + latmLengthBits);
    if (bitreservoir_fits(res, frameBudget - used)) {
      int rest = frameBudget - used;
      bitreservoir_putBits(res, &rest);
    } else {
      int excess = frameBudget - used;
      bitreservoir_putBits(res, &excess);
      const int u = (excess + 7) / 8, d = 8 * u - excess;
      if (d == 0) {
        fill = u;
      } else {
        int got = d;
        bitreservoir_getLATMBits(res, &got);
        fill = u - 1 + got / 8;
      }
    }
    payloadBytes[s] = (sideInfoBits + coded + 7) / 8 + fill;
    fillBytes[s] = fill;
    if (payloadBytes[s] > kAacldMaxPayloadBytes) {
      yv_info(__FILE__, __LINE__, "Frame too large, discarding");
      return 0;
    }
  }

  /* Write the element: its mux configuration, then each subframe's payload. */
  auto writePayloads = [&](AacldBitWriter &w, bool latm) {
    if (latm && startsElement)
      outBitStream_wMuxConfig(w, useSame, smc);
    for (int s = 0; s < subframes; ++s) {
      if (latm)
        outBitStream_wPayload(w, payloadBytes[s], work[s], C, fillBytes[s], mode);
      else
        outBitStream_wErRawDataBlock(w, work[s], C, fillBytes[s], mode);
    }
  };
  auto writeElement = [&](AacldBitWriter &w, bool latm) {
    writePayloads(w, latm);
    outBitStream_byteAlign(w);
    return bitWriter_flush(w);
  };
  AacldBitWriter w;
  int produced = 0;
  uint32_t storedWords = enc->storedWords, storedCache = enc->storedCache,
           storedFree = enc->storedFree;
  if (encodeStore == 2) {
    /* Held back with the writer's state, in native word order, for the second half. */
    alignas(16) uint32_t buf[kAacldStoredBytes / 4 + 1];
    bitWriter_init(w, buf, kAacldStoredBytes / 4 + 1);
    writePayloads(w, tr == 1);
    outBitStream_flushQueue(w);
    if (w.overflow || w.index > kAacldStoredBytes / 4) {
      yv_info(__FILE__, __LINE__, "Frame too large, discarding");
      return 0;
    }
    memcpy(enc->stored, buf, w.index * 4);
    storedWords = w.index;
    storedCache = w.cache;
    storedFree = w.free;
  } else if (tr == 0 || tr == 1) {
    const size_t words = outCap / 4;
    alignas(16) static thread_local uint32_t buf[kAacldMuxBufBytes / 4];
    const size_t cap = words < kAacldMuxBufBytes / 4 ? words : kAacldMuxBufBytes / 4;
    if (encodeStore == 1) {
      memcpy(buf, enc->stored, enc->storedWords * 4);
      bitWriter_initWithState(w, buf, cap, enc->storedFree, enc->storedCache, enc->storedWords);
      storedWords = 0;
    } else {
      bitWriter_init(w, buf, cap);
    }
    const int bits = writeElement(w, tr == 1);
    if (w.overflow || (size_t)(bits + 7) / 8 > outCap) {
      yv_info(__FILE__, __LINE__, "Frame too large, discarding");
      return 0;
    }
    bitWriter_toBigEndian(w);
    produced = (bits + 7) / 8;
    memcpy(out, buf, (size_t)produced);
  } else {
    const int frameBytes = enc->cfg.bitrate / 800;
    if ((size_t)frameBytes * subframes > outCap)
      return 0;
    AacldPointerStreamWriter &ps = enc->ps;
    AacldPointerStreamWriter trial = ps;
    const uint32_t k = pointerStream_nextWriteBuffer(trial);
    if (k == ps.outBufIdx && ps.outBitIdx < ps.muxBufLen[k]) {
      printf("Error, inconsistency in pointerStream LATM bitstream generation\n");
      return 0;
    }
    alignas(16) uint32_t buf[kAacldMuxBufBytes / 4];
    bitWriter_init(w, buf, kAacldMuxBufBytes / 4);
    const int bits = writeElement(w, true);
    if (w.overflow)
      return 0;
    bitWriter_toBigEndian(w);
    /* Check before committing: the bits left to send must be what the reservoir promises. */
    memcpy(trial.muxBuf[k], buf, (size_t)(bits + 7) / 8);
    trial.muxBufLen[pointerStream_lastWrittenBuffer(trial)] = (uint16_t)bits;
    for (int s = 0; s < subframes; ++s)
      outBitStream_wPointerStreamFrame(trial, out + (size_t)s * frameBytes);
    const int left = (int)trial.muxBufLen[trial.outBufIdx] - (int)trial.outBitIdx;
    const int promised = res.totSize - res.bitsAvail + 8 - res.latmAvailBits;
    if (left != promised) {
      printf("Error, inconsistency in pointerStream LATM bitstream generation\n");
      printf("Bitreservoir usage: %d (totSize %d, bitsAvail %d, latmAvail %d)\n", promised,
             res.totSize, res.bitsAvail, res.latmAvailBits);
      printf("Bits left in muxbuf: %d (muxBufLen %d, outBitIdx %d)\n", left,
             trial.muxBufLen[trial.outBufIdx], trial.outBitIdx);
      return 0;
    }
    ps = trial;
    produced = frameBytes * subframes;
  }

  /* Commit. */
  enc->bitreservoir = res;
  enc->analysis[0] = analysis[0];
  enc->analysis[1] = analysis[1];
  enc->psy = psy;
  enc->nmrLimit[0] = nmrLimit[0];
  enc->nmrLimit[1] = nmrLimit[1];
  enc->smcStartup = startup;
  enc->smcUntilNext = untilNext;
  enc->smc.latmBufferFullness = fullness;
  memcpy(enc->prevInput, prev, sizeof(prev));
  enc->storedWords = storedWords;
  enc->storedCache = storedCache;
  enc->storedFree = storedFree;
  enc->storedInput = encodeStore == 2 ? enc->cfg.buflen : 0;
  enc->cfg.buflenOut = produced;
  *outLen = produced;
  return 1;
}

} // namespace

} // namespace aacld
