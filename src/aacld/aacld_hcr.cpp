#include "aacld_hcr.h"

#include "aacld_codebooks.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace aacld
{

namespace
{

uint8_t reverseTable[256];

constexpr int8_t kPriority[32] = {32, 21, 21, 20, 20, 19, 19, 18, 18, 17, 17, 0, 32, 32, 32, 32,
                                  16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5, 4,  3,  2,  1};
constexpr int8_t kMaxLength[32] = {0,  11, 9,  20, 16, 13, 11, 14, 12, 17, 14, 49, 0,  0,  0,  0,
                                   14, 17, 21, 21, 25, 25, 29, 29, 29, 29, 33, 33, 33, 37, 37, 41};

/* The bits of one segment, readable from its start (forward) or its end (backward). */
struct Segment {
  uint8_t *fwd = nullptr;
  uint8_t *rev = nullptr;
  int fwdUsed = 0;
  int revUsed = 0;
  int remaining = 0;
  int length = 0;

  int bit(const uint8_t *buf, int pos) const { return (buf[pos >> 3] >> (7 - (pos & 7))) & 1; }
  int next(bool backward)
  {
    --remaining;
    return backward ? bit(rev, revUsed++) : bit(fwd, fwdUsed++);
  }
};

/* One code word being gathered across segments, fed bit by bit. */
struct Codeword {
  enum Phase { BODY, SIGNS, ESCAPE_PREFIX, ESCAPE_BITS, DONE, FAILED };
  int book = 0; // 1 .. 11
  int16_t *out = nullptr;
  Phase phase = BODY;
  /* The code word's bits gathered so far, right-aligned. */
  uint32_t bodyBits = 0;
  int bodyLen = 0;
  int v[4] = {};
  int signsLeft = 0, signIndex = 0;
  int escValue = 0, escOnes = 0, escBits = 0, escGot = 0;

  bool hcr_codewordDone() const { return phase == DONE || phase == FAILED; }

  void hcr_initCodeword(int codebook, int16_t *pos)
  {
    *this = Codeword();
    book = codebook >= 16 ? 11 : codebook;
    out = pos;
  }

  /* The next escape of a magnitude-16 value, or done. */
  void next_escape()
  {
    for (; escValue < 2; ++escValue)
      if (v[escValue] == 16 || v[escValue] == -16) {
        phase = ESCAPE_PREFIX;
        escOnes = 0;
        return;
      }
    finish();
  }

  void finish()
  {
    for (int d = 0; d < kAacldBookShapes[book].dim; ++d)
      out[d] = (int16_t)v[d];
    phase = DONE;
  }

  /* One bit of the Huffman code word proper: once the bits gathered make a whole code word,
   * its values, then the signs or the escapes that follow. */
  void hcr_decodeCodewordBody(int b, const AacldHuffSet &books)
  {
    bodyBits = bodyBits << 1 | (uint32_t)b;
    ++bodyLen;
    if (books.decHcbS2[book].empty()) {
      phase = FAILED;
      return;
    }
    /* The bits after the gathered ones do not matter once a code word ends within them. */
    const AacldHcbEntry e =
        hcb_decode(books.decHcbS1[book], books.decHcbS2[book].data(), kHcbFirstStageBits[book],
                   bodyBits << (kHcbWindowBits - bodyLen));
    if (e.length != bodyLen) {
      /* No word starts so, or the bits would have ended one already. */
      if (e.length == 0 || e.length < bodyLen || bodyLen >= kHcbWindowBits)
        phase = FAILED;
      return;
    }
    hcb_unpackTuple(book, e.value, v);
    if (!kAacldBookShapes[book].isUnsigned) {
      finish();
      return;
    }
    signsLeft = 0;
    for (int d = 0; d < kAacldBookShapes[book].dim; ++d)
      signsLeft += v[d] != 0;
    signIndex = 0;
    phase = SIGNS;
    if (signsLeft == 0)
      book == 11 ? next_escape() : finish();
  }

  void feed(int b, const AacldHuffSet &books)
  {
    switch (phase) {
    case BODY:
      hcr_decodeCodewordBody(b, books);
      return;
    case SIGNS:
      while (v[signIndex] == 0)
        ++signIndex;
      if (b)
        v[signIndex] = -v[signIndex];
      ++signIndex;
      if (--signsLeft == 0)
        book == 11 ? next_escape() : finish();
      return;
    case ESCAPE_PREFIX:
      if (b) {
        if (++escOnes > 8)
          phase = FAILED; // beyond the largest magnitude a value can have
        return;
      }
      escBits = escOnes + 4;
      escGot = 0;
      phase = ESCAPE_BITS;
      return;
    case ESCAPE_BITS:
      escGot = (escGot << 1) | b;
      if (--escBits == 0) {
        const int m = (1 << (escOnes + 4)) + escGot;
        v[escValue] = v[escValue] < 0 ? -m : m;
        ++escValue;
        next_escape();
      }
      return;
    default:
      return;
    }
  }
};

/* Resumes @cw from @seg in the given direction; returns the bits it took. */
int hcr_decodeCodeword(Codeword &cw, Segment &seg, bool backward, const AacldHuffSet &books)
{
  int taken = 0;
  while (!cw.hcr_codewordDone() && seg.remaining > 0) {
    cw.feed(seg.next(backward), books);
    ++taken;
  }
  return taken;
}

struct HcrWork {
  HcrSection sorted[kHcrMaxSections];
  Segment seg[kHcrMaxSegments];
  uint8_t fwd[kHcrMaxReorderedBits / 8 + kHcrMaxSegments + 8];
  uint8_t rev[kHcrMaxReorderedBits / 8 + kHcrMaxSegments + 8];
  Codeword cw[kHcrMaxSegments];
};

/* Decodes every code word from the segments; false when one stays incomplete or fails, or
 * when bits are left over. */
bool hcr_readSectionsFromSegments(HcrWork &w, int numSegments, int numSections, int total,
                                  int16_t *quant, int L, const AacldHuffSet &books)
{
  const int N = numSegments;
  const int sets = (total + N - 1) / N;
  int section = 0, inSection = 0, bitsTaken = 0;
  for (int s = 0; s < sets; ++s) {
    const bool backward = (s & 1) != 0;
    const int first = s * N;
    const int n = std::min(N, total - first);
    for (int j = 0; j < n; ++j) {
      while (section < numSections && inSection >= w.sorted[section].codewords) {
        ++section;
        inSection = 0;
      }
      if (section >= numSections)
        return false;
      const HcrSection &sec = w.sorted[section];
      w.cw[j].hcr_initCodeword(sec.codebook, quant + sec.firstLine +
                                                 hcr_valuesPerCodeword(sec.codebook) * inSection);
      ++inSection;
    }
    const int passes = s == 0 ? 1 : N;
    for (int t = 0; t < passes; ++t)
      for (int j = 0; j < n; ++j) {
        if (w.cw[j].hcr_codewordDone())
          continue;
        Segment &seg = w.seg[(j + t) % N];
        if (seg.remaining > 0)
          bitsTaken += hcr_decodeCodeword(w.cw[j], seg, backward, books);
      }
    for (int j = 0; j < n; ++j)
      if (w.cw[j].phase != Codeword::DONE) {
        printf("Error in set %d, cw %d incomplete\n", s, j);
        return false;
      }
    if (bitsTaken > L) {
      printf("hcr_readSectionsFromSegments: error, too many bits read (read/max) (%d/%d)\n",
             bitsTaken, L);
      return false;
    }
  }
  for (int i = 0; i < N; ++i)
    if (w.seg[i].remaining != 0) {
      printf("Error in segment %d, %d bits remaining, %d fwd bits used, %d rev bits used\n", i,
             w.seg[i].remaining, w.seg[i].fwdUsed, w.seg[i].revUsed);
      return false;
    }
  return true;
}

} // namespace

void hcr_initBitReverseTable()
{
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        r |= ((i >> b) & 1) << (7 - b);
      reverseTable[i] = (uint8_t)r;
    }
  });
}

uint8_t hcr_reverseByte(uint8_t v)
{
  hcr_initBitReverseTable();
  return reverseTable[v];
}

int hcr_priority(int codebook)
{
  return codebook >= 0 && codebook < 32 ? kPriority[codebook] : 32;
}

int hcr_valuesPerCodeword(int codebook)
{
  if (codebook >= 1 && codebook <= 4)
    return 4;
  if ((codebook >= 5 && codebook <= 11) || (codebook >= 16 && codebook <= 31))
    return 2;
  return 0;
}

int hcr_maxCodewordLength(int codebook)
{
  return codebook >= 0 && codebook < 32 ? kMaxLength[codebook] : 0;
}

int hcr_sortSections(const AacldSectionData &sec, int maxSfb, const uint16_t *offsets,
                     HcrSection *sorted, int &count, int &withCodewords)
{
  count = 0;
  int band = 0;
  for (int i = 0; i < sec.num_sec[0] && band < maxSfb && count < kHcrMaxSections; ++i) {
    const int end = std::min(band + (int)sec.sect_len[i], maxSfb);
    HcrSection &s = sorted[count++];
    s.codebook = sec.sect_cb[i];
    s.firstLine = offsets[band];
    s.lines = (uint16_t)(offsets[end] - offsets[band]);
    const int dim = hcr_valuesPerCodeword(s.codebook);
    s.codewords = (uint16_t)(dim ? s.lines / dim : 0);
    band = end;
  }
  std::stable_sort(sorted, sorted + count, [](const HcrSection &a, const HcrSection &b) {
    const int pa = hcr_priority(a.codebook), pb = hcr_priority(b.codebook);
    return pa != pb ? pa < pb : a.firstLine < b.firstLine;
  });
  int total = 0;
  withCodewords = 0;
  for (int i = 0; i < count; ++i) {
    sorted[i].firstCodeword = (uint16_t)total;
    total += sorted[i].codewords;
    if (hcr_priority(sorted[i].codebook) < 32)
      ++withCodewords;
  }
  return total;
}

int hcr_initSegments(PayloadReader &r, int16_t *quant, const AacldSectionData &sec, int maxSfb,
                     int lengthOfReordered, int lengthOfLongest, const uint16_t *offsets,
                     int numBands, const AacldHuffSet &books)
{
  memset(quant, 0, sizeof(int16_t) * offsets[numBands]);
  if (lengthOfLongest == 0 || lengthOfReordered == 0)
    return 0;
  const int64_t start = r.bitsRead();
  const int maxLen = std::min(lengthOfLongest, kHcrMaxCodewordLength);
  const int L = std::min(lengthOfReordered, kHcrMaxReorderedBits);
  HcrWork w;
  int numSections = 0, withCodewords = 0;
  const int total = hcr_sortSections(sec, maxSfb, offsets, w.sorted, numSections, withCodewords);

  /* One segment per code word in decoding order while the next one still fits. */
  int numSegments = 0, sum = 0;
  bool tooMany = false;
  {
    int section = 0, inSection = 0;
    for (int c = 0;; ++c) {
      while (section < numSections && inSection >= w.sorted[section].codewords) {
        ++section;
        inSection = 0;
      }
      if (c >= total || section >= numSections) {
        if (sum < L)
          printf("hcr_initSegments: length_of_reordered_spectral_data too high or section "
                 "sideinfo error\n");
        break;
      }
      const int width = std::min(hcr_maxCodewordLength(w.sorted[section].codebook), maxLen);
      if (sum + width > L) {
        if (numSegments > 0)
          w.seg[numSegments - 1].length += L - sum;
        sum = L;
        break;
      }
      if (numSegments == kHcrMaxSegments) {
        tooMany = true;
        break;
      }
      w.seg[numSegments++] = Segment();
      w.seg[numSegments - 1].length = width;
      sum += width;
      ++inSection;
    }
  }
  if (tooMany) {
    printf("hcr_initSegments: more than %d segments\n", kHcrMaxSegments);
    r.seek(start + lengthOfReordered);
    return 2;
  }
  if (numSegments == 0) {
    r.seek(start + lengthOfReordered);
    return 0;
  }

  /* hcr_readSegments: each segment's bits forwards, and reversed behind their padding. */
  hcr_initBitReverseTable();
  int area = 0;
  for (int i = 0; i < numSegments; ++i) {
    Segment &s = w.seg[i];
    const int bytes = (s.length + 7) / 8;
    s.fwd = w.fwd + area;
    s.rev = w.rev + area;
    area += bytes;
    memset(s.fwd, 0, (size_t)bytes);
    for (int b = 0; b < s.length; ++b)
      if (r.read(1))
        s.fwd[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
    for (int k = 0; k < bytes; ++k)
      s.rev[k] = reverseTable[s.fwd[bytes - 1 - k]];
    s.fwdUsed = 0;
    s.revUsed = bytes * 8 - s.length;
    s.remaining = s.length;
  }
  r.seek(start + lengthOfReordered);
  if (r.overrun())
    return 2;
  return hcr_readSectionsFromSegments(w, numSegments, numSections, total, quant, L, books) ? 0 : 2;
}

} // namespace aacld
