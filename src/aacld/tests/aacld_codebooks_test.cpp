// The standard's code books as stored: their sizes, the figures the standard is quoted with,
// complete prefix codes, and every code word decoding back to its own index and length.
#include "aacld_codebooks.h"
#include "aacld_test_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace aacld;
using aacld_test::Bits;

namespace
{

struct Named {
  const char *name;
  const AacldCodebook *book;
  const AacldHuffDecoder *decoder;
  int count;
  bool complete;
};

std::vector<Named> all_books()
{
  const AacldHuffSet &set = aacld_decoderBooks();
  std::vector<Named> v = {{"sf", &pHuff_sf, &set.sf, 121, true}};
  static const int sizes[11] = {81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
  static const char *names[11] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  for (int b = 0; b < 11; ++b)
    v.push_back({names[b], &kAacldSpectralBooks[b], &set.spectral[b + 1], sizes[b], true});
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
      {kAacldSpectralBooks[0], 0, 0x7f8, 11},
      {kAacldSpectralBooks[0], 40, 0x0, 1},
      {kAacldSpectralBooks[7], 0, 0x0e, 5},
      {kAacldSpectralBooks[10], 0, 0x0, 4},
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

TEST(AacldCodebooks, EveryWordDecodesToItsIndexAndLength)
{
  for (const Named &n : all_books()) {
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

/* Tuples come back in the standard's index order: a section of book 5 holding the pair
 * (-4, 3) and book 11 holding (16 + escape, 0) decode to those values. */
TEST(AacldCodebooks, TupleIndexing)
{
  const AacldHuffSet &set = aacld_decoderBooks();
  Bits b;
  const int i5 = 9 * (-4 + 4) + (3 + 4);
  b.put(kAacldSpectralBooks[4].codes[i5], kAacldSpectralBooks[4].lengths[i5]);
  const int i11 = 17 * 16 + 0;
  b.put(kAacldSpectralBooks[10].codes[i11], kAacldSpectralBooks[10].lengths[i11]);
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

} // namespace
