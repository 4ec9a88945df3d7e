#include "h264f_decoder.h"

#include "bitwriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Nal = std::vector<uint8_t>;

std::vector<Nal> load_nals(const std::string &name)
{
  const std::string path = std::string(KEZ_DECODE_TEST_DATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(d.empty()) << path;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Nal> nals;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0)
      end--;
    nals.emplace_back(d.begin() + starts[k], d.begin() + end);
  }
  return nals;
}

struct Frame {
  int in_sync, idr, frame_num, long_term;
  std::vector<uint8_t> luma;
};

class Decoder
{
public:
  std::vector<Frame> frames;
  std::vector<std::string> errors;
  std::vector<std::pair<uint32_t, int>> acks;
  std::vector<std::vector<uint8_t>> user_data;

  Decoder()
  {
    H264fDecoderParams p = {};
    p.max_width = 352;
    p.max_height = 288;
    p.context = this;
    p.report_error_cb = [](void *c, int32_t, const char *, int32_t, const char *m) -> int32_t {
      static_cast<Decoder *>(c)->errors.push_back(m);
      return 0;
    };
    p.report_frame_complete_cb = [](void *c, const H264fFrameComplete *f) {
      Frame fr{f->in_sync, f->idr, f->frame_num, f->long_term, {}};
      for (int y = 0; y < f->height; y++)
        fr.luma.insert(fr.luma.end(), f->y + y * f->stride, f->y + y * f->stride + f->width);
      static_cast<Decoder *>(c)->frames.push_back(fr);
    };
    p.received_sei_user_data_cb = [](void *c, const uint8_t *b, uint32_t n) {
      static_cast<Decoder *>(c)->user_data.emplace_back(b, b + n);
    };
    p.reference_ack_cb = [](void *c, uint32_t fn, int32_t ack) {
      static_cast<Decoder *>(c)->acks.emplace_back(fn, ack);
    };
    dec = rux_h264_dec_create(&p);
  }
  ~Decoder() { rux_h264_dec_destroy(dec); }
  // Returns the call's result; picture_ok goes to ok.
  int feed(Nal nal, int *ok = nullptr)
  {
    H264fNalUnit u = {nal.data(), static_cast<int32_t>(nal.size())};
    int32_t po = -1;
    const int r = rux_h264_dec_decode_nal(dec, &u, &po);
    if (ok)
      *ok = po;
    return r;
  }

private:
  H264fDecoder *dec = nullptr;
};

// NAL indices of loss.264 (64x48, two slices per picture, IDR every 6 pictures).
constexpr int kFirstSlice = 3;
int slice_nal(int picture, int slice) // pictures 0..5 then 6..11 after a new SPS/PPS
{
  return picture < 6 ? kFirstSlice + 2 * picture + slice : 17 + 2 * (picture - 6) + slice;
}

TEST(Decoder, WholeStreamDecodesInSync)
{
  Decoder d;
  for (auto &n : load_nals("loss.264"))
    EXPECT_EQ(d.feed(n), 1);
  ASSERT_EQ(d.frames.size(), 12u);
  for (auto &f : d.frames)
    EXPECT_EQ(f.in_sync, 1);
  EXPECT_EQ(d.frames[0].idr, 1);
  EXPECT_EQ(d.frames[6].idr, 1);
}

TEST(Decoder, LostSliceIsConcealedAndSyncReturnsAtTheNextIdr)
{
  Decoder d;
  const auto nals = load_nals("loss.264");
  int ok = 1;
  for (int i = 0; i < static_cast<int>(nals.size()); i++) {
    if (i == slice_nal(1, 1))
      continue; // the second slice of picture 1 never arrives
    d.feed(nals[i], &ok);
    if (i == slice_nal(2, 0)) {
      EXPECT_EQ(ok, 0) << "the call that conceals picture 1 reports it";
      ASSERT_EQ(d.frames.size(), 2u);
      EXPECT_EQ(d.frames[1].in_sync, 0);
    }
  }
  ASSERT_EQ(d.frames.size(), 12u);
  EXPECT_EQ(d.frames[0].in_sync, 1);
  for (int i = 1; i < 6; i++)
    EXPECT_EQ(d.frames[i].in_sync, 0) << "picture " << i << " predicts from damage";
  for (int i = 6; i < 12; i++)
    EXPECT_EQ(d.frames[i].in_sync, 1) << "picture " << i << " follows an IDR";
  EXPECT_EQ(ok, 1);
}

TEST(Decoder, ASliceDeliveredTwiceCountsOnce)
{
  Decoder ref, d;
  const auto nals = load_nals("loss.264");
  for (auto &n : nals)
    ref.feed(n);
  for (int i = 0; i < static_cast<int>(nals.size()); i++) {
    d.feed(nals[i]);
    if (i == slice_nal(1, 0) || i == slice_nal(3, 1))
      d.feed(nals[i]); // again, before and after its picture completed
  }
  ASSERT_EQ(d.frames.size(), 12u);
  for (size_t i = 0; i < 12; i++) {
    EXPECT_EQ(d.frames[i].in_sync, 1) << i;
    EXPECT_EQ(d.frames[i].luma, ref.frames[i].luma) << i;
  }
}

TEST(Decoder, SliceBeforeParameterSetsFails)
{
  Decoder d;
  const auto nals = load_nals("loss.264");
  int ok = 1;
  EXPECT_EQ(d.feed(nals[kFirstSlice], &ok), 0);
  EXPECT_EQ(ok, 0);
  ASSERT_FALSE(d.errors.empty());
  EXPECT_EQ(d.errors.back(), "RUX_H264_INVALID_PPS_REFERENCED");
}

TEST(Decoder, PicturesBeforeTheFirstIdrAreRefused)
{
  Decoder d;
  const auto nals = load_nals("loss.264");
  d.feed(nals[0]);
  d.feed(nals[1]);
  EXPECT_EQ(d.feed(nals[slice_nal(1, 0)]), 0);
  EXPECT_EQ(d.errors.back(), "RUX_H264_INVALID_REFERENCE_FRAME");
  EXPECT_TRUE(d.frames.empty());
}

TEST(Decoder, UnsupportedUnitTypeIsAWarning)
{
  Decoder d;
  int ok = 0;
  EXPECT_EQ(d.feed({0x0C, 0xFF, 0x80}, &ok), 1); // filler data
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(d.errors.back(), "RUX_H264_UNSUPPORTED_NALU_TYPE");
  EXPECT_EQ(d.feed({0x80}), 0) << "forbidden_zero_bit";
  EXPECT_EQ(d.errors.back(), "RUX_H264_INVALID_ZERO_BIT");
}

TEST(Decoder, DamagedParameterSetsDoNotReplaceGoodOnes)
{
  Decoder d;
  const auto nals = load_nals("loss.264");
  d.feed(nals[0]);
  d.feed(nals[1]);
  // The same SPS id with a profile this decoder does not have (High, 100).
  Nal sps = nals[0];
  sps[1] = 100;
  EXPECT_EQ(d.feed(sps), 0);
  // A PPS asking for CABAC.
  BitWriter w;
  w.put(0x68, 8);
  w.ue(0);
  w.ue(0);
  w.put(1, 1); // entropy_coding_mode_flag
  w.put(0, 1);
  w.ue(0);
  w.trailing();
  EXPECT_EQ(d.feed(w.escaped()), 0);
  for (size_t i = kFirstSlice; i < nals.size(); i++)
    d.feed(nals[i]);
  EXPECT_EQ(d.frames.size(), 12u) << "the stored sets still decode the stream";
}

// An SEI NAL unit from a list of (type, payload) messages.
Nal sei(const std::vector<std::pair<int, std::vector<uint8_t>>> &messages)
{
  BitWriter w;
  w.put(0x06, 8);
  for (auto &m : messages) {
    w.put(m.first, 8);
    w.put(static_cast<uint32_t>(m.second.size()), 8);
    for (uint8_t b : m.second)
      w.put(b, 8);
  }
  w.trailing();
  return w.escaped();
}

std::vector<uint8_t> user_data(std::vector<uint8_t> payload, bool ours = true)
{
  std::vector<uint8_t> m(h264f_sei_uuid, h264f_sei_uuid + 16);
  if (!ours)
    m[15] ^= 1;
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// dec_ref_pic_marking_repetition payload.
std::vector<uint8_t> repetition(bool idr, int frame_num, bool long_term,
                                std::vector<std::array<int, 3>> ops)
{
  BitWriter w;
  w.put(idr, 1);
  w.ue(frame_num);
  if (idr) {
    w.put(0, 1);
    w.put(long_term, 1);
  } else {
    w.put(!ops.empty(), 1);
    for (auto &o : ops) {
      w.ue(o[0]);
      if (o[0] != 5)
        w.ue(o[1]);
      if (o[0] == 3)
        w.ue(o[2]);
    }
    if (!ops.empty())
      w.ue(0);
  }
  while (w.bit)
    w.put(0, 1);
  return w.bytes;
}

TEST(Sei, UserDataWithTheCodecIdentifier)
{
  Decoder d;
  EXPECT_EQ(d.feed(sei({{5, user_data({1, 2, 3})}})), 1);
  ASSERT_EQ(d.user_data.size(), 1u);
  EXPECT_EQ(d.user_data[0], (std::vector<uint8_t>{1, 2, 3}));
  d.feed(sei({{5, user_data({})}}));
  ASSERT_EQ(d.user_data.size(), 2u) << "exactly 16 bytes still calls back, with 0 bytes";
  EXPECT_TRUE(d.user_data[1].empty());
  d.feed(sei({{5, user_data({9}, false)}}));
  d.feed(sei({{5, std::vector<uint8_t>(15, 0x8a)}}));
  EXPECT_EQ(d.user_data.size(), 2u) << "another identifier or a short payload is skipped";
  EXPECT_TRUE(d.errors.empty());
}

TEST(Sei, DeclaredSizeBeyondTheUnitIsAWarning)
{
  Decoder d;
  Nal n = sei({{5, user_data({1, 2, 3, 4})}});
  n[2] = 200; // payloadSize
  EXPECT_EQ(d.feed(n), 1);
  EXPECT_TRUE(d.user_data.empty());
  EXPECT_EQ(d.errors.back(), "RUX_H264_UNEXPECTED_EOS");
}

TEST(Sei, EveryMessageOfTheUnitIsRead)
{
  Decoder d;
  d.feed(sei({{5, user_data({7})}, {7, repetition(true, 0, true, {})}, {5, user_data({8})}}));
  EXPECT_EQ(d.user_data.size(), 2u);
  ASSERT_EQ(d.acks.size(), 1u);
  EXPECT_EQ(d.acks[0], std::make_pair(0u, 0)) << "no long-term frame 0 is held";
  d.feed(sei({{99, {1, 2}}}));
  EXPECT_EQ(d.errors.back(), "RUX_H264_UNSUPPORTED_SEI_TYPE");
}

TEST(ReferenceAck, LongTermMarkingIsAnsweredFromTheBuffer)
{
  Decoder d;
  const auto nals = load_nals("loss.264");
  for (int i = 0; i < slice_nal(3, 0); i++)
    d.feed(nals[i]); // pictures 0, 1, 2: short-term frames 1 and 2 remain (two references)
  ASSERT_EQ(d.frames.size(), 3u);

  // op 3 makes frame 1 (picNum 2 - 1) long-term index 0: ACK with its own frame_num.
  d.feed(sei({{7, repetition(false, 2, false, {{3, 0, 0}})}}));
  ASSERT_EQ(d.acks.size(), 1u);
  EXPECT_EQ(d.acks[0], std::make_pair(1u, 1));
  // op 6 naming index 0 with the right frame_num: ACK.
  d.feed(sei({{7, repetition(false, 1, false, {{6, 0, 0}})}}));
  ASSERT_EQ(d.acks.size(), 2u);
  EXPECT_EQ(d.acks[1], std::make_pair(1u, 1));
  // IDR repetition with long_term_reference_flag: index 0 holds frame_num 1, not 7.
  d.feed(sei({{7, repetition(true, 7, true, {})}}));
  ASSERT_EQ(d.acks.size(), 3u);
  EXPECT_EQ(d.acks[2], std::make_pair(7u, 0));
  // That frame is no longer present: op 6 now answers NACK even with its frame_num.
  d.feed(sei({{7, repetition(false, 1, false, {{6, 0, 0}})}}));
  EXPECT_EQ(d.acks.back(), std::make_pair(1u, 0));
  // op 3 for a frame the buffer does not hold: NACK with the computed picture number.
  d.feed(sei({{7, repetition(false, 2, false, {{3, 1, 1}})}}));
  EXPECT_EQ(d.acks.back(), std::make_pair(0u, 0));
  // Operations 1, 2, 4 and 5 give no answer.
  const size_t before = d.acks.size();
  d.feed(sei({{7, repetition(false, 2, false, {{2, 5, 0}, {4, 3, 0}, {5, 0, 0}})}}));
  EXPECT_EQ(d.acks.size(), before);
}

} // namespace
