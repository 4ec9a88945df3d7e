#include "aacld_rawblock.h"

#include "aacld_frame.h"
#include "aacld_math.h"

#include "aacld_test_books.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

using namespace aacld;
using aacld_test::Bits;
using aacld_test::Books;

namespace
{

AudioSpecificConfig lc(int channels)
{
  AudioSpecificConfig asc;
  asc.audioObjectType = 2;
  asc.frameLengthFlag = 0;
  asc.samplingFrequencyIndex = 3;
  asc.channelConfiguration = (uint16_t)channels;
  return asc;
}

/* One long-window channel stream: global gain 100, two bands of book 1 (8 lines), scale
 * factors 100 and 101, no pulse, TNS or gain control, values 1, -1, 0, ... */
void channel_stream(Bits &b, const Books &books, bool withIcs)
{
  b.put(100, 8);
  if (withIcs)
    b.put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(0, 1);
  b.put(1, 4).put(2, 5);
  books.put(b, 0, 60);
  books.put(b, 0, 61);
  b.put(0, 1).put(0, 1).put(0, 1);
  const int q0[4] = {1, -1, 0, 0}, q1[4] = {0, 0, 0, 1};
  books.tuple(b, 1, q0);
  books.tuple(b, 1, q1);
}

TEST(AacldRawBlock, SingleChannelFillAndEnd)
{
  Books books;
  ASSERT_TRUE(books.built);
  Bits b;
  b.put(ID_SCE, 3).put(5, 4);
  channel_stream(b, books, true);
  b.put(ID_FIL, 3).put(2, 4).put(1, 4).put(0, 4).put(0xa5, 8);
  b.put(ID_DSE, 3).put(0, 4).put(0, 1).put(1, 8).put(0x11, 8);
  b.put(ID_END, 3).align();
  std::vector<int16_t> sf(240), q(2048);
  AacldFrameSyntax fs;
  PayloadReader r(b.bytes.data(), b.bytes.size());
  ASSERT_EQ(read_raw_data_block(lc(1), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 0);
  EXPECT_EQ(fs.element, ID_SCE);
  EXPECT_EQ(fs.sceTag, 5);
  EXPECT_EQ(sf[0], 100);
  EXPECT_EQ(sf[1], 101);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[1], -1);
  EXPECT_EQ(q[7], 1);
  EXPECT_EQ(r.bitsRead(), b.used);
}

TEST(AacldRawBlock, ChannelPairWithCommonWindow)
{
  Books books;
  ASSERT_TRUE(books.built);
  Bits b;
  b.put(ID_CPE, 3).put(1, 4).put(1, 1);
  b.put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(0, 1); // shared ics_info
  b.put(1, 2).put(1, 1).put(0, 1);                     // ms_used per band
  channel_stream(b, books, false);
  channel_stream(b, books, false);
  b.put(ID_END, 3).align();
  std::vector<int16_t> sf(240), q(2048);
  AacldFrameSyntax fs;
  PayloadReader r(b.bytes.data(), b.bytes.size());
  ASSERT_EQ(read_raw_data_block(lc(2), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 0);
  EXPECT_EQ(fs.element, ID_CPE);
  EXPECT_EQ(fs.cpe.common_window, 1);
  EXPECT_EQ(fs.cpe.ms_mask_present, 1);
  EXPECT_EQ(fs.cpe.ms_used[0][0], 1);
  EXPECT_EQ(fs.cpe.ms_used[0][1], 0);
  EXPECT_EQ(fs.cpe.ch[1].ics.max_sfb, 2);
  EXPECT_EQ(sf[121], 101);
  EXPECT_EQ(q[1024], 1);
  EXPECT_EQ(q[1031], 1);
}

TEST(AacldRawBlock, RefusalsAndDamage)
{
  Books books;
  ASSERT_TRUE(books.built);
  std::vector<int16_t> sf(240), q(2048);
  testing::internal::CaptureStdout();
  {
    Bits b;
    b.put(ID_CCE, 3).put(0, 13);
    AacldFrameSyntax fs;
    PayloadReader r(b.bytes.data(), b.bytes.size());
    EXPECT_EQ(read_raw_data_block(lc(1), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 1);
  }
  {
    /* A stream cut inside its spectral data. */
    Bits b;
    b.put(ID_SCE, 3).put(0, 4);
    channel_stream(b, books, true);
    std::vector<uint8_t> cut(b.bytes.begin(), b.bytes.end() - 2);
    AacldFrameSyntax fs;
    PayloadReader r(cut.data(), cut.size());
    EXPECT_EQ(read_raw_data_block(lc(1), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 2);
  }
  {
    /* Gain control data cannot be followed. */
    Bits b;
    b.put(ID_SCE, 3).put(0, 4).put(100, 8).put(0, 1).put(0, 2).put(0, 1).put(0, 6).put(0, 1);
    b.put(0, 1).put(0, 1).put(1, 1).put(0, 16);
    AacldFrameSyntax fs;
    PayloadReader r(b.bytes.data(), b.bytes.size());
    EXPECT_EQ(read_raw_data_block(lc(1), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 2);
  }
  testing::internal::GetCapturedStdout();
}

TEST(AacldRawBlock, LowDelayPayloadWithFillAndLengthCheck)
{
  Books books;
  ASSERT_TRUE(books.built);
  AudioSpecificConfig asc = lc(1);
  asc.audioObjectType = 23;
  asc.frameLengthFlag = 1;
  Bits b;
  b.put(3, 4);
  b.put(100, 8).put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(0, 1); // no LTP
  b.put(1, 4).put(2, 5);
  books.put(b, 0, 60);
  books.put(b, 0, 59);
  b.put(0, 1).put(0, 1).put(0, 1);
  const int q0[4] = {0, 1, 0, 0}, q1[4] = {0, 0, -1, 0};
  books.tuple(b, 1, q0);
  books.tuple(b, 1, q1);
  b.align();
  const int element = (int)b.bytes.size();
  b.put(1, 4).put(0, 4).put(0, 8).put(0, 8); // three fill bytes
  std::vector<int16_t> sf(240), q(2048);
  LatmPayload p;
  p.start = b.bytes.data();
  p.bytes = element + 3;
  p.bits = 8 * p.bytes;
  AacldFrameSyntax fs;
  ASSERT_EQ(read_payload(asc, p, fs, {sf.data(), q.data()}, 480, 0, books.set), 0);
  EXPECT_EQ(fs.sceTag, 3);
  EXPECT_EQ(sf[1], 99);
  EXPECT_EQ(q[1], 1);
  EXPECT_EQ(q[6], -1);
  /* Declared one byte longer than the element and its fill: a mismatch, status 2. */
  std::vector<uint8_t> longer = b.bytes;
  longer.push_back(0);
  p.start = longer.data();
  p.bytes = element + 4;
  p.bits = 8 * p.bytes;
  testing::internal::CaptureStdout();
  const int status = read_payload(asc, p, fs, {sf.data(), q.data()}, 480, 0, books.set);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0); // the extra byte is read as a fill payload of the element
  asc.audioObjectType = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_payload(asc, p, fs, {sf.data(), q.data()}, 1024, 0, books.set), 2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Mismatch payload length info"),
            std::string::npos);
}

/* The read block through the frame steps gives what the filterbank makes of its spectrum. */
TEST(AacldRawBlock, FrameDecodeOfAMonoBlock)
{
  fft_initTables();
  aacld_init_power_tables();
  filterbank_initTables();
  aacld_init_tool_tables();
  Books books;
  ASSERT_TRUE(books.built);
  auto st = std::make_unique<AacldFrameState>();
  AacldFilterbankChannel ref;
  FilterbankMemo memo;
  std::vector<float> out(1024);
  float *outs[1] = {out.data()};
  for (int frame = 0; frame < 3; ++frame) {
    Bits b;
    b.put(ID_SCE, 3).put(0, 4);
    channel_stream(b, books, true);
    b.put(ID_END, 3).align();
    std::vector<int16_t> sf(240), q(2048);
    AacldFrameSyntax fs;
    PayloadReader r(b.bytes.data(), b.bytes.size());
    ASSERT_EQ(read_raw_data_block(lc(1), r, fs, {sf.data(), q.data()}, 1024, 0, books.set), 0);
    ASSERT_EQ(decAacldDecodeFrame(*st, lc(1), fs, {sf.data(), q.data()}, outs, 1024), 1);
    std::vector<float> spec(1024, 0.0f);
    spec[0] = 1.0f;
    spec[1] = -1.0f;
    spec[7] = exp2f(0.25f);
    filterbank_inverse(memo, ref, spec.data(), 0, 0, ONLY_LONG_SEQUENCE, 2);
    for (int n = 0; n < 1024; ++n)
      ASSERT_NEAR(out[n], spec[n] / 32768.0f, 1e-9f) << frame << " " << n;
  }
  /* A pair element where the stream has one channel decodes nothing. */
  AacldFrameSyntax pair;
  pair.element = ID_CPE;
  std::vector<int16_t> sf(240), q(2048);
  EXPECT_EQ(decAacldDecodeFrame(*st, lc(1), pair, {sf.data(), q.data()}, outs, 1024), 0);
}

/* AAC-LD with long-term prediction: nothing to predict after reset, then the history adds in. */
TEST(AacldRawBlock, FrameDecodeWithLongTermPrediction)
{
  fft_initTables();
  aacld_init_power_tables();
  filterbank_initTables();
  aacld_init_tool_tables();
  Books books;
  ASSERT_TRUE(books.built);
  AudioSpecificConfig asc = lc(1);
  asc.audioObjectType = 23;
  asc.frameLengthFlag = 1;
  auto with = std::make_unique<AacldFrameState>();
  auto without = std::make_unique<AacldFrameState>();
  std::vector<float> a(480), b(480);
  for (int frame = 0; frame < 3; ++frame) {
    for (int ltp = 0; ltp < 2; ++ltp) {
      Bits bits;
      bits.put(0, 4).put(170, 8).put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(ltp, 1);
      if (ltp)
        bits.put(1, 1)
            .put(frame == 2 ? 0 : 1, 1)
            .put(frame == 2 ? 0 : 100, frame == 2 ? 0 : 10)
            .put(3, 3)
            .put(1, 1)
            .put(1, 1);
      bits.put(1, 4).put(2, 5);
      books.put(bits, 0, 60);
      books.put(bits, 0, 60);
      bits.put(0, 1).put(0, 1).put(0, 1);
      const int q0[4] = {0, 1, 0, 0}, q1[4] = {0, 0, -1, 0};
      books.tuple(bits, 1, q0);
      books.tuple(bits, 1, q1);
      bits.align();
      LatmPayload p;
      p.start = bits.bytes.data();
      p.bytes = (int)bits.bytes.size();
      p.bits = 8 * p.bytes;
      std::vector<int16_t> sf(240), q(2048);
      AacldFrameSyntax fs;
      ASSERT_EQ(read_payload(asc, p, fs, {sf.data(), q.data()}, 480, 0, books.set), 0);
      float *outs[1] = {ltp ? a.data() : b.data()};
      ASSERT_EQ(
          decAacldDecodeFrame(ltp ? *with : *without, asc, fs, {sf.data(), q.data()}, outs, 480),
          1);
    }
    double diff = 0;
    for (int n = 0; n < 480; ++n)
      diff = fmax(diff, fabs(a[n] - b[n]));
    if (frame == 0)
      EXPECT_EQ(diff, 0.0) << "nothing to predict after reset";
    else
      EXPECT_GT(diff, 1e-6) << frame;
  }
  EXPECT_EQ(with->ch[0].prevLag, 100);
  EXPECT_EQ(with->ch[0].history.slot, 3);
}

} // namespace
