#include "aacld_huffenc.h"

#include "aacld_bitwriter.h"
#include "aacld_codebooks.h"

#include <stdio.h>
#include <stdlib.h>

namespace aacld
{

namespace
{

/* Index of a tuple in the standard's order. */
int tupleIndex(int book, const int16_t *v)
{
  const AacldBookShape &shape = kAacldBookShapes[book];
  if (book == 11) {
    const int a = abs(v[0]) > 16 ? 16 : abs(v[0]), b = abs(v[1]) > 16 ? 16 : abs(v[1]);
    return 17 * a + b;
  }
  int idx = 0;
  for (int i = 0; i < shape.dim; ++i)
    idx = idx * shape.mod() + (shape.isUnsigned ? abs(v[i]) : v[i] + shape.offset());
  return idx;
}

int escapeBits(int m)
{
  if (m < 16)
    return 0;
  return 2 * (31 - __builtin_clz((unsigned)m)) - 3;
}

} // namespace

int aacldSmallestCodebook(int v)
{
  if (v == 0)
    return 0;
  if (v == 1)
    return 1;
  if (v == 2)
    return 3;
  if (v <= 4)
    return 5;
  if (v <= 7)
    return 7;
  if (v <= 12)
    return 9;
  return 11;
}

int huff_bandBits(int book, const int16_t *q, int width)
{
  if (book == 0) {
    for (int i = 0; i < width; ++i)
      if (q[i] != 0)
        return kImpossibleBits;
    return 0;
  }
  if (book == 11) {
    int bits = 0;
    for (int i = 0; i < width; i += 2) {
      const int y = abs(q[i]), z = abs(q[i + 1]);
      bits += pHcbBits11[17 * (y > 16 ? 16 : y) + (z > 16 ? 16 : z)] + (y != 0) + (z != 0) +
              escapeBits(y) + escapeBits(z);
    }
    return bits;
  }
  /* Both books of the pair are summed in one word; the odd book is the lower one. */
  const int lav = kAacldBookShapes[book].lav;
  uint32_t sum = 0;
  int signs = 0;
  switch (book) {
  case 1:
  case 2:
    for (int i = 0; i < width; i += 4) {
      if (abs(q[i]) > lav || abs(q[i + 1]) > lav || abs(q[i + 2]) > lav || abs(q[i + 3]) > lav)
        return kImpossibleBits;
      sum += pHcbBits1_2[40 + 27 * q[i] + 9 * q[i + 1] + 3 * q[i + 2] + q[i + 3]];
    }
    break;
  case 3:
  case 4:
    for (int i = 0; i < width; i += 4) {
      const int w = abs(q[i]), x = abs(q[i + 1]), y = abs(q[i + 2]), z = abs(q[i + 3]);
      if (w > lav || x > lav || y > lav || z > lav)
        return kImpossibleBits;
      sum += pHcbBits3_4[27 * w + 9 * x + 3 * y + z];
      signs += (w != 0) + (x != 0) + (y != 0) + (z != 0);
    }
    break;
  case 5:
  case 6:
    for (int i = 0; i < width; i += 2) {
      if (abs(q[i]) > lav || abs(q[i + 1]) > lav)
        return kImpossibleBits;
      sum += pHcbBits5_6[40 + 9 * q[i] + q[i + 1]];
    }
    break;
  default: {
    const uint32_t *t = book <= 8 ? pHcbBits7_8 : pHcbBits9_10;
    for (int i = 0; i < width; i += 2) {
      const int y = abs(q[i]), z = abs(q[i + 1]);
      if (y > lav || z > lav)
        return kImpossibleBits;
      sum += t[13 * y + z];
      signs += (y != 0) + (z != 0);
    }
  }
  }
  return (int)(book & 1 ? sum & 0xffff : sum >> 16) + signs;
}

int huff_sfLength(int d)
{
  d = d < -60 ? -60 : d > 60 ? 60 : d;
  return pHuff_sf.lengths[d + 60];
}

int huff_estimateBandBits(const int16_t *q, const int *maxMag, int first, int end,
                          const uint16_t *offsets, int *bits)
{
  int total = 0;
  for (int b = first; b < end; ++b) {
    const int v = maxMag[b];
    const int16_t *x = q + offsets[b];
    const int w = offsets[b + 1] - offsets[b];
    int best;
    if (v >= 13) {
      best = huff_bandBits(11, x, w);
    } else {
      const int lo = v <= 1 ? 1 : v == 2 ? 3 : v <= 4 ? 5 : v <= 7 ? 7 : 9;
      const int hi = v <= 7 ? lo + 3 : 10;
      best = kImpossibleBits;
      for (int k = lo; k <= hi; ++k) {
        const int c = huff_bandBits(k, x, w);
        best = c < best ? c : best;
      }
      best += 1;
    }
    bits[b] = best;
    total += best;
  }
  return total;
}

void huff_countAllCodebooks(AacldSectionPlan &p, const int16_t *q, const uint16_t *offsets)
{
  for (int b = 0; b < p.bandCount; ++b) {
    const int c = p.bandBooks[b];
    if (c > 11)
      continue;
    const int w = offsets[b + 1] - offsets[b];
    for (int k = c; k <= 11; ++k)
      p.bandBits[b][k] = huff_bandBits(k, q + offsets[b], w);
  }
}

int huff_buildSections(AacldSectionPlan &p)
{
  const int n = p.sections;
  if (n <= 0) {
    p.sections = 0;
    return 0;
  }
  static_assert(kMaxBands <= 64, "");
  int cost[kMaxBands][16];
  int8_t pred[kMaxBands][16];
  int best[kMaxBands];
  for (int b = 0; b < n; ++b) {
    for (int k = 0; k < 16; ++k) {
      cost[b][k] = kImpossibleBits;
      pred[b][k] = -1;
    }
    const int c = p.bandBooks[b];
    if (c == 12 || c > 15) {
      best[b] = 0;
      continue;
    }
    if (b == 0) {
      if (c >= 13) {
        cost[0][c] = 9;
        best[0] = c;
      } else {
        best[0] = c;
        for (int k = c; k <= 11; ++k) {
          cost[0][k] = p.bandBits[0][k] + 9;
          if (cost[0][k] < cost[0][best[0]])
            best[0] = k;
        }
      }
      continue;
    }
    const int s = best[b - 1];
    const int prevBest = cost[b - 1][s];
    const int pbook = p.bandBooks[b - 1];
    if (c >= 13) {
      cost[b][c] = prevBest + (c != s ? 9 : 0);
      pred[b][c] = (int8_t)s;
      best[b] = c;
      continue;
    }
    best[b] = c;
    for (int k = c; k <= 11; ++k) {
      int base, from;
      if (cost[b - 1][k] > prevBest + 9 || k < pbook) {
        base = prevBest + 9;
        from = s;
      } else {
        base = cost[b - 1][k];
        from = k;
      }
      cost[b][k] = base + p.bandBits[b][k];
      pred[b][k] = (int8_t)from;
      if (cost[b][k] < cost[b][best[b]])
        best[b] = k;
    }
  }
  /* Back from the last band's best state. */
  int state[kMaxBands];
  int k = best[n - 1];
  const int total = cost[n - 1][k];
  for (int b = n - 1; b >= 0; --b) {
    state[b] = k;
    k = pred[b][k];
  }
  int sections = 0;
  for (int b = 0; b < n;) {
    int e = b + 1;
    while (e < n && state[e] == state[b])
      ++e;
    p.sectionBooks[sections] = state[b];
    p.sectionLengths[sections] = (uint8_t)(e - b);
    ++sections;
    b = e;
  }
  p.sections = sections;
  return total - 9 * sections;
}

int huff_countSectionBits(const AacldSectionPlan &p, int resilient)
{
  int bits = 0;
  for (int i = 0; i < p.sections; ++i) {
    int len = p.sectionLengths[i];
    const int book = p.sectionBooks[i];
    if (resilient && (book == 11 || book >= 16)) {
      bits += 5 * len;
      continue;
    }
    bits += (resilient ? 5 : 4) + 5;
    while (len >= 31) {
      bits += 5;
      len -= 31;
    }
  }
  return bits;
}

namespace
{

/* Walks the coded bands in section order and hands each its value to code: the difference of
 * a scale factor, of a noise energy or of an intensity position to its predecessor, or for the
 * first noise band (first true) its 9-bit offset value. */
template <typename F>
void walkScalefactors(const AacldSectionPlan &p, const int16_t *sf, int globalGain, F &&code)
{
  int prevSf = globalGain, prevNoise = 0, prevIs = 0, b = 0;
  bool firstNoise = true;
  for (int i = 0; i < p.sections; ++i) {
    const int book = p.sectionBooks[i];
    for (int e = b + p.sectionLengths[i]; b < e; ++b) {
      if (book == 0 || book == 12 || book > 15) {
        code(b, book, 0, false);
      } else if (book == 13) {
        if (firstNoise)
          code(b, book, sf[b] - globalGain + 346, true);
        else
          code(b, book, sf[b] - prevNoise, false);
        firstNoise = false;
        prevNoise = sf[b];
      } else if (book >= 14) {
        code(b, book, sf[b] - prevIs, false);
        prevIs = sf[b];
      } else {
        code(b, book, sf[b] - prevSf, false);
        prevSf = sf[b];
      }
    }
  }
}

bool hasCode(int book)
{
  return book != 0 && book != 12 && book <= 15;
}

int clampDiff(int d, int lim)
{
  return d < -lim ? -lim : d > lim ? lim : d;
}

} // namespace

int huff_countScalefactorBits(const AacldSectionPlan &p, const int16_t *sf, int globalGain)
{
  int bits = 0;
  walkScalefactors(p, sf, globalGain, [&](int, int book, int d, bool first) {
    if (hasCode(book))
      bits += first ? 9 : huff_sfLength(d);
  });
  return bits;
}

void huff_makeScalefactorCodes(const AacldSectionPlan &p, AacldCodedChannel &ch, const int16_t *sf,
                               int globalGain)
{
  walkScalefactors(p, sf, globalGain, [&](int b, int book, int d, bool first) {
    ch.sfLength[b] = 0;
    ch.sfCode[b] = 0;
    if (!hasCode(book))
      return;
    if (first) {
      ch.sfLength[b] = 9;
      ch.sfCode[b] = (uint32_t)(d < 0 ? 0 : d > 511 ? 511 : d);
      return;
    }
    d = clampDiff(d, 60);
    ch.sfLength[b] = pHuff_sf.lengths[d + 60];
    ch.sfCode[b] = pHuff_sf.codes[d + 60];
  });
}

void huff_makeRvlcScalefactorCodes(const AacldSectionPlan &p, AacldRvlcCodes &rv,
                                   const int16_t *sf, int globalGain)
{
  rv = AacldRvlcCodes();
  int total = 0, escTotal = 0, lastSf = globalGain, lastNoise = 0;
  walkScalefactors(p, sf, globalGain, [&](int b, int book, int d, bool first) {
    if (!hasCode(book))
      return;
    if (book < 13)
      lastSf = sf[b];
    if (book == 13)
      lastNoise = sf[b];
    if (first) {
      rv.noiseUsed = 1;
      rv.dpcmNoiseNrg = (uint16_t)(d < 0 ? 0 : d > 511 ? 511 : d);
      total += 9;
      return;
    }
    /* +-7 in the reversible book announces an escape carrying the rest of the magnitude. */
    d = clampDiff(d, 60);
    const int v = clampDiff(d, 7);
    rv.length[b] = kAacldRvlcBook.lengths[v + 7];
    rv.code[b] = (uint16_t)kAacldRvlcBook.codes[v + 7];
    total += rv.length[b];
    if (v == 7 || v == -7) {
      const int m = (d < 0 ? -d : d) - 7;
      rv.escLength[b] = kAacldRvlcEscapeBook.lengths[m];
      rv.escCode[b] = kAacldRvlcEscapeBook.codes[m];
      escTotal += rv.escLength[b];
      rv.escapesPresent = 1;
    }
  });
  rv.sfLength = (uint16_t)total;
  rv.escapesLength = (uint8_t)(escTotal > 255 ? 255 : escTotal);
  rv.revGlobalGain = (uint8_t)(lastSf & 0xff);
  if (rv.noiseUsed) {
    const int last = lastNoise - rv.revGlobalGain + 346;
    rv.dpcmNoiseLast = (uint16_t)(last < 0 ? 0 : last > 511 ? 511 : last);
  }
}

int huff_sumRvlcScalefactorBits(const AacldRvlcCodes &rv, int bands)
{
  int escBits = 0;
  for (int b = 0; b < bands; ++b)
    escBits += rv.escLength[b];
  /* sf_concealment, rev_global_gain, length_of_rvlc_sf, sf_escapes_present, the noise fields. */
  return 18 + rv.sfLength + 1 + (rv.escapesPresent ? 8 + escBits : 0) + (rv.noiseUsed ? 9 : 0);
}

int huff_countRvlcScalefactorBits(const AacldSectionPlan &p, const int16_t *sf, int globalGain)
{
  static thread_local AacldRvlcCodes rv;
  huff_makeRvlcScalefactorCodes(p, rv, sf, globalGain);
  return huff_sumRvlcScalefactorBits(rv, p.bandCount);
}

int huffEncodeSpectral(const AacldSectionPlan &p, AacldCodedChannel &ch, const int16_t *q,
                       const uint16_t *offsets)
{
  AacldBitWriter w;
  uint32_t words[kSpectralBytes / 4];
  bitWriter_init(w, words, kSpectralBytes / 4);
  int counted = 0, b = 0;
  ch.numSec = p.sections;
  for (int i = 0; i < p.sections; ++i) {
    const int book = p.sectionBooks[i];
    ch.sectCb[i] = (uint8_t)book;
    ch.sectLen[i] = p.sectionLengths[i];
    const int e = b + p.sectionLengths[i];
    if (book == 0 || book > 11) {
      b = e;
      continue;
    }
    const AacldCodebook &cb = hufftab[book];
    const AacldBookShape &shape = kAacldBookShapes[book];
    const int n = shape.dim;
    for (int l = offsets[b]; l < offsets[e]; l += n) {
      const int idx = tupleIndex(book, q + l);
      uint32_t code = cb.codes[idx];
      int len = cb.lengths[idx];
      if (shape.isUnsigned)
        for (int k = 0; k < n; ++k)
          if (q[l + k] != 0) {
            code = code << 1 | (q[l + k] < 0);
            ++len;
          }
      bitWriter_putBits(w, code, len);
      counted += len;
      if (book == 11)
        for (int k = 0; k < 2; ++k) {
          const int m = abs(q[l + k]);
          if (m < 16)
            continue;
          const int top = 31 - __builtin_clz((unsigned)m), esc = top - 4;
          /* esc ones, a zero, then the top + 1 - 1 low bits of m. */
          const uint32_t prefix = ((1u << esc) - 1) << 1;
          bitWriter_putBits(w, prefix, esc + 1);
          bitWriter_putBits(w, (uint32_t)m & ((1u << top) - 1), top);
          counted += esc + 1 + top;
        }
    }
    b = e;
  }
  const int written = bitWriter_flush(w);
  if (w.overflow)
    return -1;
  if (written != counted)
    printf(
        "huffEncodeSpectral: Err, counted bits (%d) does not correspond with written bits (%d)\n",
        counted, written);
  bitWriter_toBigEndian(w);
  const int bytes = (written + 7) / 8;
  const uint8_t *src = (const uint8_t *)words;
  for (int i = 0; i < bytes; ++i)
    ch.spectral[i] = src[i];
  ch.spectralBits = (uint32_t)counted;
  return counted;
}

} // namespace aacld
