// The standard's code books as stored: their sizes, the figures the standard is quoted with,
// complete prefix codes, and every code word decoding back to its own index and length.
#include "aacld_codebooks.h"
#include "aacld_huffenc.h"
#include "aacld_test_books.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using namespace aacld;
using aacld_test::Bits;
using aacld_test::kDim;
using aacld_test::kMod;
using aacld_test::kOffset;

namespace
{

struct Named {
  const char *name;
  const AacldCodebook *book;
  /* The reversible books' tree; null for the books of two-stage tables. */
  const AacldHuffDecoder *decoder;
  int count;
  bool complete;
};

std::vector<Named> all_books()
{
  const AacldHuffSet &set = aacld_decoderBooks();
  std::vector<Named> v = {{"sf", &pHuff_sf, nullptr, 121, true}};
  static const int sizes[11] = {81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
  static const char *names[11] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  for (int b = 0; b < 11; ++b)
    v.push_back({names[b], &hufftab[b + 1], nullptr, sizes[b], true});
  v.push_back({"rvlc", &kAacldRvlcBook, &set.rvlc, 15, false});
  v.push_back({"rvlc_esc", &kAacldRvlcEscapeBook, &set.rvlcEscape, 54, true});
  return v;
}

std::string bits_of(uint32_t code, int len)
{
  std::string s;
  for (int b = len - 1; b >= 0; --b)
    s += (code >> b) & 1 ? '1' : '0';
  return s;
}

TEST(AacldCodebooks, QuotedFigures)
{
  struct Case {
    const AacldCodebook &book;
    int index;
    uint32_t code;
    int len;
  };
  const Case cases[] = {
      {pHuff_sf, 60, 0x0, 1},
      {pHuff_sf, 59, 0x4, 3},
      {pHuff_sf, 61, 0xa, 4},
      {pHuff_sf, 0, 0x3ffe8, 18},
      {pHuff_sf, 120, 0x7fff3, 19},
      {hufftab[1], 0, 0x7f8, 11},
      {hufftab[1], 40, 0x0, 1},
      {hufftab[8], 0, 0x0e, 5},
      {hufftab[11], 0, 0x0, 4},
      {kAacldRvlcBook, 7, 0x0, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.book.codes[c.index], c.code) << "index " << c.index;
    EXPECT_EQ(c.book.lengths[c.index], c.len) << "index " << c.index;
  }
}

TEST(AacldCodebooks, CompletePrefixCodes)
{
  for (const Named &n : all_books()) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(n.book->count, n.count);
    double kraft = 0;
    std::vector<std::string> words;
    for (int i = 0; i < n.count; ++i) {
      const int len = n.book->lengths[i];
      ASSERT_GE(len, 1);
      ASSERT_LT(n.book->codes[i], 1u << len);
      kraft += 1.0 / (double)(1u << len);
      words.push_back(bits_of(n.book->codes[i], len));
    }
    std::sort(words.begin(), words.end());
    for (size_t i = 1; i < words.size(); ++i)
      EXPECT_NE(words[i].rfind(words[i - 1], 0), 0u) << words[i - 1] << " prefixes " << words[i];
    if (n.complete)
      EXPECT_DOUBLE_EQ(kraft, 1.0);
    else
      EXPECT_LT(kraft, 1.0);
  }
}

TEST(AacldCodebooks, ReversibleWordsReadTheSameBackwards)
{
  for (int i = 0; i < 15; ++i) {
    const std::string w = bits_of(kAacldRvlcBook.codes[i], kAacldRvlcBook.lengths[i]);
    EXPECT_EQ(w, std::string(w.rbegin(), w.rend())) << "value " << i - 7;
  }
}

TEST(AacldCodebooks, ReversibleWordsDecodeToTheirIndexAndLength)
{
  for (const Named &n : all_books()) {
    if (!n.decoder)
      continue;
    SCOPED_TRACE(n.name);
    for (int i = 0; i < n.count; ++i) {
      /* The word followed by a guard pattern: the decoder must stop exactly at its end. */
      Bits b;
      b.put(n.book->codes[i], n.book->lengths[i]).put(0x2d, 6).align();
      PayloadReader r(b.bytes.data(), b.bytes.size());
      ASSERT_EQ(n.decoder->decode(r), i);
      ASSERT_EQ(r.bitsRead(), n.book->lengths[i]) << "index " << i;
      EXPECT_EQ(r.read(6), 0x2du);
    }
  }
}

/* Every bit pattern a look-up can see decodes through the two-stage tables to the word that
 * begins it (its index, or its tuple, and its length); entries no pattern reaches are empty. */
TEST(AacldCodebooks, TwoStageTablesDecodeEveryWord)
{
  const AacldHuffSet &set = aacld_decoderBooks();
  for (int b = 0; b <= 11; ++b) {
    SCOPED_TRACE(b);
    const AacldCodebook &book = b == 0 ? pHuff_sf : hufftab[b];
    const AacldHcbStage1 *s1 = b == 0 ? set.pDecHcbSFS1 : set.decHcbS1[b];
    const std::vector<AacldHcbEntry> &s2 = b == 0 ? set.pDecHcbSFS2 : set.decHcbS2[b];
    /* The index of the word beginning each window, by brute force. */
    std::vector<int> word(1u << kHcbWindowBits, -1);
    for (int i = 0; i < book.count; ++i) {
      const int shift = kHcbWindowBits - book.lengths[i];
      for (uint32_t t = 0; t < 1u << shift; ++t)
        word[book.codes[i] << shift | t] = i;
    }
    std::vector<bool> reached(s2.size(), false);
    for (uint32_t w = 0; w < word.size(); ++w) {
      const AacldHcbEntry &e = hcb_decode(s1, s2.data(), kHcbFirstStageBits[b], w);
      ASSERT_TRUE(&e >= s2.data() && &e < s2.data() + s2.size());
      reached[(size_t)(&e - s2.data())] = true;
      const int i = word[w];
      ASSERT_GE(i, 0);
      ASSERT_EQ(e.length, book.lengths[i]) << "index " << i;
      if (b == 0) {
        ASSERT_EQ(e.value, i);
        continue;
      }
      int want[4] = {}, got[4] = {}, nonZero = 0;
      for (int d = kDim[b] - 1, rest = i; d >= 0; --d, rest /= kMod[b]) {
        want[d] = rest % kMod[b] - kOffset[b];
        nonZero += want[d] != 0;
      }
      ASSERT_EQ(hcb_unpackTuple(b, e.value, got), kDim[b]);
      for (int d = 0; d < kDim[b]; ++d)
        ASSERT_EQ(got[d], want[d]) << "index " << i << " value " << d;
      const int count = b == 3 || b == 4    ? std::max(nonZero - 1, 0)
                        : b >= 7 && b <= 10 ? nonZero
                                            : 0;
      if (b != 1 && b != 2 && b != 5 && b != 6) {
        ASSERT_EQ(e.value >> 14, count) << "index " << i;
      }
    }
    for (size_t k = 0; k < s2.size(); ++k)
      if (!reached[k]) {
        EXPECT_EQ(s2[k].length, 0) << "entry " << k;
        EXPECT_EQ(s2[k].value, 0xffff) << "entry " << k;
      }
  }
}

/* Tuples come back in the standard's index order: a section of book 5 holding the pair
 * (-4, 3) and book 11 holding (16 + escape, 0) decode to those values. */
TEST(AacldCodebooks, TupleIndexing)
{
  const AacldHuffSet &set = aacld_decoderBooks();
  Bits b;
  const int i5 = 9 * (-4 + 4) + (3 + 4);
  b.put(hufftab[5].codes[i5], hufftab[5].lengths[i5]);
  const int i11 = 17 * 16 + 0;
  b.put(hufftab[11].codes[i11], hufftab[11].lengths[i11]);
  b.put(1, 1);                      // sign of the first value: negative
  b.put(0b10, 2).put(0x1f, 5);      // escape N = 1: 2^5 + 31 = 63
  b.align();
  PayloadReader r(b.bytes.data(), b.bytes.size());
  int16_t out[4] = {};
  ASSERT_EQ(huffman_decode_section(r, out, 5, 2, set), 0);
  ASSERT_EQ(huffman_decode_section(r, out + 2, 11, 2, set), 0);
  EXPECT_EQ(out[0], -4);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], -63);
  EXPECT_EQ(out[3], 0);
}

/* The encoder's pair tables hold both books' lengths at the tuple's index: books 7/8 on the
 * 13 x 13 grid of books 9/10 (zero off their 8 x 8 corner), book 11 as bytes. */
TEST(AacldCodebooks, PairBitTablesHoldBothBooksLengths)
{
  struct Case {
    const uint32_t *table;
    int entries, lower, side; // side: tuple values per row of the lower book, 0 for one index
  };
  const Case cases[] = {{pHcbBits1_2, 81, 1, 0},
                        {pHcbBits3_4, 81, 3, 0},
                        {pHcbBits5_6, 81, 5, 0},
                        {pHcbBits7_8, 169, 7, 8},
                        {pHcbBits9_10, 169, 9, 0}};
  for (const Case &c : cases)
    for (int i = 0; i < c.entries; ++i) {
      const int y = i / 13, z = i % 13;
      if (c.side && (y >= c.side || z >= c.side)) {
        EXPECT_EQ(c.table[i], 0u) << "book " << c.lower << " index " << i;
        continue;
      }
      const int k = c.side ? c.side * y + z : i;
      EXPECT_EQ(c.table[i] & 0xffff, hufftab[c.lower].lengths[k]) << "book " << c.lower << " " << i;
      EXPECT_EQ(c.table[i] >> 16, hufftab[c.lower + 1].lengths[k])
          << "book " << c.lower << " " << i;
    }
  EXPECT_EQ(pHcbBits7_8[13 * 7 + 7],
            (uint32_t)hufftab[8].lengths[63] << 16 | hufftab[7].lengths[63]);
}

/* A band's bits under each book, counted through the pair tables, equal the sum of the code
 * books' own lengths at the standard's tuple index, with sign and escape bits. */
TEST(AacldCodebooks, BandBitsFollowTheCodeBooks)
{
  struct Shape {
    int dim, lav;
    bool isUnsigned;
  };
  const Shape shapes[12] = {{4, 0, false}, {4, 1, false}, {4, 1, false}, {4, 2, true},
                            {4, 2, true},  {2, 4, false}, {2, 4, false}, {2, 7, true},
                            {2, 7, true},  {2, 12, true}, {2, 12, true}, {2, 16, true}};
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    const int top = 1 + trial % 20;
    std::uniform_int_distribution<int> v(-top, top);
    int16_t band[16];
    for (int16_t &x : band)
      x = (int16_t)(rng() % 3 ? v(rng) : 0);
    for (int book = 1; book <= 11; ++book) {
      const Shape &sh = shapes[book];
      int expected = 0;
      for (int i = 0; i < 16 && expected != kImpossibleBits; i += sh.dim) {
        int idx = 0;
        for (int d = 0; d < sh.dim; ++d) {
          const int m = std::min(abs(band[i + d]), 16);
          if (book != 11 && m > sh.lav) {
            expected = kImpossibleBits;
            break;
          }
          idx = sh.isUnsigned ? idx * (sh.lav + 1) + m
                              : idx * (2 * sh.lav + 1) + band[i + d] + sh.lav;
          expected += sh.isUnsigned && m != 0;
          if (book == 11 && abs(band[i + d]) >= 16)
            expected += 2 * (31 - __builtin_clz((unsigned)abs(band[i + d]))) - 3;
        }
        if (expected != kImpossibleBits)
          expected += hufftab[book].lengths[idx];
      }
      EXPECT_EQ(huff_bandBits(book, band, 16), expected) << "book " << book << " trial " << trial;
    }
  }
}

} // namespace
