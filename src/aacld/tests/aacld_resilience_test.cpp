// Error-resilient channel data: reversible scale factors (values, escapes, concealment) and
// Huffman codeword reordering, against streams laid out here as an encoder lays them out.
#include "aacld_codebooks.h"
#include "aacld_hcr.h"
#include "aacld_rvlc.h"
#include "aacld_tables.h"
#include "aacld_test_bits.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace aacld;
using aacld_test::Bits;

namespace
{

/* A code word as a string of '0' and '1'. */
std::string word(const AacldCodebook &book, int idx)
{
  std::string s;
  for (int b = book.lengths[idx] - 1; b >= 0; --b)
    s += (book.codes[idx] >> b) & 1 ? '1' : '0';
  return s;
}

std::string rvlc(int value)
{
  return word(kAacldRvlcBook, value + 7);
}

void put(Bits &b, const std::string &s)
{
  for (char c : s)
    b.put(c == '1', 1);
}

AacldSectionData sections(std::initializer_list<std::pair<int, int>> cbAndLength)
{
  AacldSectionData sec;
  for (auto [cb, len] : cbAndLength) {
    sec.sect_cb[sec.num_sec[0]] = (uint8_t)cb;
    sec.sect_len[sec.num_sec[0]] = (uint8_t)len;
    ++sec.num_sec[0];
  }
  return sec;
}

TEST(AacldRvlc, ValuesEscapesNoiseAndIntensity)
{
  // Bands 0-2 spectral, 3-4 noise, 5 intensity.
  const AacldSectionData sec = sections({{1, 3}, {13, 2}, {15, 1}});
  const std::string sf = rvlc(2) + rvlc(-7) + rvlc(1) + rvlc(3) + rvlc(-1) + rvlc(0);
  const std::string esc = word(kAacldRvlcEscapeBook, 3);
  AacldRvlcSideInfo rv;
  rv.length_of_rvlc_sf = (uint16_t)(sf.size() + 9);
  rv.dpcm_noise_nrg = 256;
  rv.sf_escapes_present = 1;
  rv.length_of_rvlc_escapes = (uint8_t)esc.size();
  Bits b;
  put(b, sf + esc);
  b.put(0x15, 5).align();
  PayloadReader r(b.bytes.data(), b.bytes.size());
  int16_t out[6] = {};
  ASSERT_EQ(decode_rvlc_scale_factors(r, sec, out, 100, 6, rv, aacld_decoderBooks()), 0);
  const int16_t want[6] = {102, 92, 93, 10, 13, -1};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(out[i], want[i]) << "band " << i;
  EXPECT_EQ(r.read(5), 0x15u);
}

TEST(AacldRvlc, LengthsThatDoNotMatchConcealTheChannel)
{
  const AacldSectionData sec = sections({{1, 4}});
  const std::string sf = rvlc(1) + rvlc(2) + rvlc(-3) + rvlc(4);
  struct Case {
    const char *name;
    int sfLength;
    int escLength; // -1: no escapes
  };
  const Case cases[] = {{"sf one bit short", (int)sf.size() - 1, -1},
                        {"sf one bit long", (int)sf.size() + 1, -1},
                        {"escapes declared but none used", (int)sf.size(), 5}};
  for (const Case &c : cases) {
    AacldRvlcSideInfo rv;
    rv.length_of_rvlc_sf = (uint16_t)c.sfLength;
    rv.sf_escapes_present = c.escLength >= 0;
    rv.length_of_rvlc_escapes = (uint8_t)(c.escLength >= 0 ? c.escLength : 0);
    Bits b;
    put(b, sf);
    b.put(0, 16).align();
    PayloadReader r(b.bytes.data(), b.bytes.size());
    int16_t out[4] = {};
    EXPECT_EQ(decode_rvlc_scale_factors(r, sec, out, 90, 4, rv, aacld_decoderBooks()), 2)
        << c.name;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(out[i], 90) << c.name;
    EXPECT_EQ(r.bitsRead(), c.sfLength + (c.escLength > 0 ? c.escLength : 0)) << c.name;
  }
}

/* ---- Huffman codeword reordering ---- */

constexpr int kDim[12] = {0, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2};
constexpr int kMod[12] = {0, 3, 3, 3, 3, 9, 9, 8, 8, 13, 13, 17};
constexpr int kOff[12] = {0, 1, 1, 0, 0, 4, 4, 0, 0, 0, 0, 0};

/* The whole code word of one tuple: body, signs, escapes. */
std::string tuple_word(int cb, const int *v)
{
  const int book = cb >= 16 ? 11 : cb;
  int idx = 0;
  for (int d = 0; d < kDim[book]; ++d) {
    int m = kOff[book] ? v[d] : abs(v[d]);
    if (book == 11 && m > 16)
      m = 16;
    idx = idx * kMod[book] + m + kOff[book];
  }
  std::string s = word(hufftab[book], idx);
  if (kOff[book])
    return s;
  for (int d = 0; d < kDim[book]; ++d)
    if (v[d])
      s += v[d] < 0 ? '1' : '0';
  for (int d = 0; book == 11 && d < 2; ++d) {
    const int m = abs(v[d]);
    if (m < 16)
      continue;
    int n = 0;
    while ((1 << (n + 5)) <= m)
      ++n;
    s += std::string((size_t)n, '1') + '0';
    for (int k = n + 3; k >= 0; --k)
      s += ((m - (1 << (n + 4))) >> k) & 1 ? '1' : '0';
  }
  return s;
}

struct Placed {
  std::string bits;
  int segments = 0;
  bool ok = false;
};

/* Lays the code words into segments as the decoder reads them back. */
Placed reorder(const std::vector<std::pair<int, std::string>> &words, int L, int longest)
{
  Placed p;
  std::vector<int> width;
  int sum = 0;
  for (const auto &[cb, w] : words) {
    const int wd = std::min(hcr_maxCodewordLength(cb), std::min(longest, 49));
    if (sum + wd > L) {
      width.back() += L - sum;
      sum = L;
      break;
    }
    width.push_back(wd);
    sum += wd;
  }
  if (sum != L)
    return p;
  const int N = (int)width.size();
  p.segments = N;
  std::vector<std::string> seg(N);
  std::vector<int> fwd(N, 0), back(N, 0);
  for (int i = 0; i < N; ++i)
    seg[i] = std::string((size_t)width[i], '?');
  const int total = (int)words.size();
  for (int s = 0; s * N < total; ++s) {
    const int first = s * N, n = std::min(N, total - first);
    std::vector<int> done(n, 0);
    for (int t = 0; t < (s == 0 ? 1 : N); ++t)
      for (int j = 0; j < n; ++j) {
        const std::string &w = words[first + j].second;
        const int k = (j + t) % N;
        const int free = width[k] - fwd[k] - back[k];
        const int take = std::min(free, (int)w.size() - done[j]);
        for (int i = 0; i < take; ++i) {
          if (s % 2 == 0)
            seg[k][fwd[k]++] = w[done[j] + i];
          else
            seg[k][width[k] - 1 - back[k]++] = w[done[j] + i];
        }
        done[j] += take;
      }
    for (int j = 0; j < n; ++j)
      if (done[j] != (int)words[first + j].second.size())
        return p;
  }
  for (const std::string &s : seg)
    p.bits += s;
  p.ok = p.bits.find('?') == std::string::npos;
  return p;
}

class AacldHcr : public ::testing::Test
{
protected:
  AacldBandCache cache;
  const uint16_t *offsets = cache.bandOffsets(3, 3); // AAC-LD 480 at 48 kHz
  int numBands = cache.numBands(3, 3);
  std::vector<int16_t> out = std::vector<int16_t>(512, 99);
};

TEST_F(AacldHcr, SortsByPriorityThenFirstLine)
{
  const AacldSectionData sec = sections({{1, 2}, {5, 1}, {11, 3}, {13, 1}, {2, 1}});
  HcrSection sorted[51];
  int count = 0, with = 0;
  const int total = hcr_sortSections(sec, 8, offsets, sorted, count, with);
  ASSERT_EQ(count, 5);
  EXPECT_EQ(with, 4);
  const int order[5] = {11, 5, 1, 2, 13};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sorted[i].codebook, order[i]) << "place " << i;
  EXPECT_EQ(sorted[0].firstLine, offsets[3]);
  EXPECT_EQ(total, sorted[0].codewords + sorted[1].codewords + sorted[2].codewords +
                       sorted[3].codewords);
}

TEST_F(AacldHcr, ReorderedCodewordsDecodeLikeSections)
{
  /* Sections in stream order; the reordering puts book 11, then 5, then 1 first. */
  const AacldSectionData sec = sections({{1, 6}, {11, 10}, {5, 6}, {0, 2}, {8, 6}});
  const int maxSfb = 30;
  srand(11);
  std::vector<int16_t> want(512, 0);
  std::vector<std::pair<int, std::string>> byBook[32];
  int band = 0;
  for (int i = 0; i < sec.num_sec[0]; ++i) {
    const int cb = sec.sect_cb[i];
    const int lo = offsets[band], hi = offsets[band + sec.sect_len[i]];
    band += sec.sect_len[i];
    if (cb == 0)
      continue;
    for (int k = lo; k < hi; k += kDim[cb]) {
      int v[4];
      for (int d = 0; d < kDim[cb]; ++d) {
        /* Mostly quiet lines, so that short code words leave room for several sets. */
        if (cb != 11 && rand() % 4 != 0)
          v[d] = 0;
        else if (cb == 11)
          v[d] = (rand() % 5 == 0) ? (rand() % 300) - 150 : (rand() % 33) - 16;
        else if (kOff[cb])
          v[d] = (rand() % kMod[cb]) - kOff[cb];
        else
          v[d] = (rand() % (2 * kMod[cb] - 1)) - (kMod[cb] - 1);
        want[(size_t)k + d] = (int16_t)v[d];
      }
      byBook[cb].push_back({cb, tuple_word(cb, v)});
    }
  }
  std::vector<std::pair<int, std::string>> ordered;
  for (int cb : {11, 8, 5, 1})
    ordered.insert(ordered.end(), byBook[cb].begin(), byBook[cb].end());
  int L = 0, longest = 0;
  for (const auto &w : ordered) {
    L += (int)w.second.size();
    longest = std::max(longest, (int)w.second.size());
  }
  const Placed p = reorder(ordered, L, longest);
  ASSERT_TRUE(p.ok) << "the fixture does not fill its segments";
  /* At least three sets: forwards, backwards, forwards again. */
  ASSERT_GT(ordered.size(), 2u * (size_t)p.segments);

  Bits b;
  put(b, p.bits);
  b.put(0x2a, 6).align();
  PayloadReader r(b.bytes.data(), b.bytes.size());
  ASSERT_EQ(hcr_initSegments(r, out.data(), sec, maxSfb, L, longest, offsets, numBands,
                             aacld_decoderBooks()),
            0);
  EXPECT_EQ(r.read(6), 0x2au) << "the reader stands after the reordered data";
  for (int k = 0; k < offsets[numBands]; ++k)
    ASSERT_EQ(out[(size_t)k], want[(size_t)k]) << "line " << k;

  /* The same stream with one bit flipped in its middle does not come out whole. */
  std::string flipped = p.bits;
  flipped[flipped.size() / 2] ^= 1;
  Bits bad;
  put(bad, flipped);
  bad.align();
  PayloadReader rb(bad.bytes.data(), bad.bytes.size());
  const int status = hcr_initSegments(rb, out.data(), sec, maxSfb, L, longest, offsets, numBands,
                                      aacld_decoderBooks());
  if (status == 0) { // a flip inside a sign or escape can stay whole; then values differ
    EXPECT_NE(std::vector<int16_t>(out.begin(), out.begin() + offsets[numBands]),
              std::vector<int16_t>(want.begin(), want.begin() + offsets[numBands]));
  }
}

TEST_F(AacldHcr, LengthLimitsAndEmptyCases)
{
  const AacldSectionData sec = sections({{5, 4}});
  std::vector<uint8_t> zeros(1200, 0);
  {
    /* Shorter than the first segment: silence, status 0, the reader past the data. */
    PayloadReader r(zeros.data(), zeros.size());
    EXPECT_EQ(hcr_initSegments(r, out.data(), sec, 4, 5, 13, offsets, numBands,
                               aacld_decoderBooks()),
              0);
    EXPECT_EQ(r.bitsRead(), 5);
    for (int k = 0; k < offsets[numBands]; ++k)
      ASSERT_EQ(out[(size_t)k], 0);
  }
  {
    /* Lengths of zero read nothing. */
    PayloadReader r(zeros.data(), zeros.size());
    EXPECT_EQ(hcr_initSegments(r, out.data(), sec, 4, 0, 13, offsets, numBands,
                               aacld_decoderBooks()),
              0);
    EXPECT_EQ(r.bitsRead(), 0);
  }
  {
    /* 8000 bits are taken as 6144 for the segments, and the reader still moves past all
     * 8000. All-zero bits are not whole code words of book 5 here. */
    PayloadReader r(zeros.data(), zeros.size());
    EXPECT_EQ(hcr_initSegments(r, out.data(), sec, 4, 8000, 60, offsets, numBands,
                               aacld_decoderBooks()),
              2);
    EXPECT_EQ(r.bitsRead(), 8000);
  }
  {
    /* A 512-line frame in two-value code words throughout needs 256 segments: refused. */
    AacldBandCache c;
    const uint16_t *off512 = c.bandOffsets(2, 3);
    const int n512 = c.numBands(2, 3);
    const AacldSectionData all = sections({{7, n512}});
    PayloadReader r(zeros.data(), zeros.size());
    EXPECT_EQ(hcr_initSegments(r, out.data(), all, n512, 256 * 14, 14, off512, n512,
                               aacld_decoderBooks()),
              2);
    EXPECT_EQ(r.bitsRead(), 256 * 14);
  }
}

TEST(AacldHcrTables, BitReversalAndPerBookConstants)
{
  EXPECT_EQ(hcr_reverseByte(0x01), 0x80);
  EXPECT_EQ(hcr_reverseByte(0xb4), 0x2d);
  EXPECT_EQ(hcr_priority(11), 0);
  EXPECT_EQ(hcr_priority(31), 1);
  EXPECT_EQ(hcr_priority(1), 21);
  EXPECT_EQ(hcr_priority(13), 32);
  EXPECT_EQ(hcr_maxCodewordLength(11), 49);
  EXPECT_EQ(hcr_maxCodewordLength(3), 20);
  EXPECT_EQ(hcr_valuesPerCodeword(20), 2);
  EXPECT_EQ(hcr_valuesPerCodeword(12), 0);
}

} // namespace
