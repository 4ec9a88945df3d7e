/* The decoding logic over complete synthetic code books of the standard's sizes: the books'
 * figures themselves are data, the tuple, sign and escape rules are checked here. */
#include "aacld_huffman.h"

#include "aacld_test_books.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace aacld;
using aacld_test::Bits;
using aacld_test::Books;
using aacld_test::kDim;
using aacld_test::kMod;
using aacld_test::kOffset;

namespace
{

TEST(AacldHuffman, BuilderRefusesWhatIsNoPrefixCode)
{
  const uint8_t len[2] = {1, 2};
  const uint32_t code[2] = {0, 1}; // "0" and "01"
  AacldHuffDecoder d;
  EXPECT_FALSE(d.build({2, len, code}));
  const uint8_t one[1] = {1};
  const uint32_t zero[1] = {0};
  ASSERT_TRUE(d.build({1, one, zero}));
  Bits b;
  b.put(1, 1);
  PayloadReader r(b.bytes.data(), b.bytes.size());
  EXPECT_EQ(d.decode(r), -1);
  PayloadReader empty(nullptr, 0);
  EXPECT_EQ(d.decode(empty), -1);
}

/* The two-stage tables refuse books that are no prefix code or do not fit the look-up, and a
 * code word no entry leads to fails the decode without a read beyond the payload. */
TEST(AacldHuffman, TwoStageTablesRefuseBadBooksAndHoles)
{
  aacld_test::SynthBook sf(121);
  std::vector<aacld_test::SynthBook> spectral;
  AacldCodebook books[11];
  for (int b = 1; b <= 11; ++b)
    spectral.emplace_back(aacld_test::kSizes[b]);
  for (int b = 0; b < 11; ++b)
    books[b] = spectral[b].book();
  struct Case {
    const char *what;
    int book; // 0: scale factors
    int index, len;
    uint32_t code;
    bool builds;
  };
  /* The synthetic books are canonical: lengths 6 and 7 (sf), the last word all ones. */
  const Case cases[] = {
      {"duplicate word", 0, 1, 6, 0, false},
      {"word longer than the window", 3, 80, 20, 0xfffff, false},
      {"last word one bit longer: a hole", 0, 120, 8, 0xfe, true},
      {"hole in a book indexed by bits", 10, 168, 9, 0x1fe, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    aacld_test::SynthBook &target = c.book == 0 ? sf : spectral[(size_t)c.book - 1];
    const uint8_t savedLen = target.len[(size_t)c.index];
    const uint32_t savedCode = target.code[(size_t)c.index];
    target.len[(size_t)c.index] = (uint8_t)c.len;
    target.code[(size_t)c.index] = c.code;
    AacldHuffSet set;
    ASSERT_EQ(set.build(sf.book(), books), c.builds);
    if (c.builds) {
      /* The bits of the hole: all ones, one bit longer than the moved word. */
      Bits bits;
      bits.put((1u << (c.len)) - 1, c.len).align();
      PayloadReader r(bits.bytes.data(), bits.bytes.size());
      int16_t out[4] = {};
      if (c.book == 0) {
        AacldIcsInfo ics;
        ics.max_sfb = 1;
        AacldSectionData sec;
        sec.num_sec[0] = 1;
        sec.sect_cb[0] = 1;
        sec.sect_len[0] = 1;
        EXPECT_EQ(decode_scale_factor_data(r, ics, sec, out, 100, set), 2);
      } else {
        EXPECT_EQ(huffman_decode_section(r, out, c.book, 2, set), 2);
      }
      EXPECT_FALSE(r.overrun());
    }
    target.len[(size_t)c.index] = savedLen;
    target.code[(size_t)c.index] = savedCode;
  }
}

TEST(AacldHuffman, EveryBookRoundTrips)
{
  Books books;
  ASSERT_TRUE(books.built);
  std::mt19937 rng(7);
  for (int book = 1; book <= 11; ++book) {
    const int lav = book == 11 ? 8191 : kOffset[book] ? kOffset[book] : kMod[book] - 1;
    std::uniform_int_distribution<int> d(-lav, lav);
    std::vector<int16_t> want;
    Bits bits;
    for (int t = 0; t < 64; ++t) {
      int v[4];
      for (int k = 0; k < kDim[book]; ++k)
        v[k] = t == 0 && book == 11 ? (k ? -8191 : 16) : d(rng);
      books.tuple(bits, book, v);
      want.insert(want.end(), v, v + kDim[book]);
    }
    PayloadReader r(bits.bytes.data(), bits.bytes.size());
    std::vector<int16_t> got(want.size());
    ASSERT_EQ(huffman_decode_section(r, got.data(), book, (int)got.size(), books.set), 0);
    EXPECT_EQ(got, want) << "book " << book;
    EXPECT_EQ(r.bitsRead(), bits.used) << "book " << book;
  }
}

TEST(AacldHuffman, EscapeLongerThanEightOnesIsRefused)
{
  Books books;
  ASSERT_TRUE(books.built);
  Bits bits;
  books.put(bits, 11, 16 * 17);
  bits.put(0, 1).put(0x1ff, 9).put(0, 1).put(0, 13);
  PayloadReader r(bits.bytes.data(), bits.bytes.size());
  int16_t out[2];
  EXPECT_EQ(huffman_decode_section(r, out, 11, 2, books.set), 2);
}

TEST(AacldHuffman, ScaleFactors)
{
  Books books;
  ASSERT_TRUE(books.built);
  AacldIcsInfo ics;
  ics.max_sfb = 6;
  AacldSectionData sec;
  sec.num_sec[0] = 4;
  const uint8_t cb[4] = {1, 13, 14, 0};
  const uint8_t len[4] = {2, 2, 1, 1};
  for (int i = 0; i < 4; ++i) {
    sec.sect_cb[i] = cb[i];
    sec.sect_len[i] = len[i];
  }
  Bits bits;
  books.put(bits, 0, 60); // band 0: no change
  books.put(bits, 0, 63); // band 1: +3
  bits.put(256, 9);       // band 2: first noise band
  books.put(bits, 0, 58); // band 3: noise -2
  books.put(bits, 0, 65); // band 4: intensity +5
  int16_t sf[120] = {};
  PayloadReader r(bits.bytes.data(), bits.bytes.size());
  ASSERT_EQ(decode_scale_factor_data(r, ics, sec, sf, 100, books.set), 0);
  EXPECT_EQ(sf[0], 100);
  EXPECT_EQ(sf[1], 103);
  EXPECT_EQ(sf[2], 10);
  EXPECT_EQ(sf[3], 8);
  EXPECT_EQ(sf[4], 5);
  EXPECT_EQ(sf[5], 0);
  EXPECT_EQ(r.bitsRead(), bits.used);
  PayloadReader cut(bits.bytes.data(), 1);
  EXPECT_EQ(decode_scale_factor_data(cut, ics, sec, sf, 100, books.set), 2);

  /* Noise energies beyond the gain table (-55 .. 200) make the channel damaged. */
  for (int first : {0, 511}) {
    Bits far;
    books.put(far, 0, 60);
    books.put(far, 0, 60);
    far.put((uint32_t)first, 9); // 100 + 0 - 346 = -246, or 100 + 511 - 346 = 265
    books.put(far, 0, 60);
    books.put(far, 0, 60);
    far.put(0, 16);
    PayloadReader rf(far.bytes.data(), far.bytes.size());
    EXPECT_EQ(decode_scale_factor_data(rf, ics, sec, sf, 100, books.set), 2) << first;
  }
}

TEST(AacldHuffman, SpectralDataSectionsAndLimits)
{
  Books books;
  ASSERT_TRUE(books.built);
  AacldBandCache bands;
  const uint16_t *off = bands.bandOffsets(3, 3);
  AacldIcsInfo ics;
  ics.max_sfb = 3; // 12 lines
  AacldSectionData sec;
  sec.num_sec[0] = 2;
  sec.sect_cb[0] = 13; // noise: zeros, nothing read
  sec.sect_len[0] = 1;
  sec.sect_cb[1] = 5;
  sec.sect_len[1] = 2;
  Bits bits;
  for (int t = 0; t < 4; ++t) {
    const int v[2] = {t - 2, 4 - t};
    books.tuple(bits, 5, v);
  }
  std::vector<int16_t> q(480, 7);
  PayloadReader r(bits.bytes.data(), bits.bytes.size());
  ASSERT_EQ(decode_spectral_data(r, ics, q.data(), sec, off, 480, books.set), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(q[i], 0);
  EXPECT_EQ(q[4], -2);
  EXPECT_EQ(q[5], 4);
  EXPECT_EQ(q[11], 1);
  EXPECT_EQ(q[12], 7);
  EXPECT_EQ(r.bitsRead(), bits.used);

  /* Eight short windows whose group needs more lines than the frame has. */
  AacldIcsInfo eight;
  eight.window_sequence = EIGHT_SHORT_SEQUENCE;
  eight.max_sfb = 14;
  eight.num_window_groups = 2;
  eight.window_group_length[0] = 8;
  eight.window_group_length[1] = 8;
  AacldSectionData big;
  big.num_sec[0] = big.num_sec[1] = 1;
  big.sect_cb[0] = big.sect_cb[1] = 0;
  big.sect_len[0] = big.sect_len[1] = 14;
  std::vector<int16_t> q2(1024);
  PayloadReader r2(bits.bytes.data(), bits.bytes.size());
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      decode_spectral_data(r2, eight, q2.data(), big, bands.bandOffsets(4, 3), 1024, books.set), 2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Trying to decode to many"),
            std::string::npos);
}

} // namespace
