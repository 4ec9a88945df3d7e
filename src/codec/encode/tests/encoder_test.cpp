// The encoder interface: defaults, refused sizes and parameters, frame types, parameter
// set identifiers, Vevo messages, random parameters, and identical streams on the
// scalar and SIMD paths.
#include "h264f_decoder.h"
#include "h264f_enc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// A NAL unit as on_nal copied it. The bytes begin with a four-byte start code, so the NAL header
// sits at bytes[4]: a header of 0x67 gives type 7 and ref_idc 3. A unit too short to hold a header
// yields -1 for both.
struct Unit {
  std::vector<uint8_t> bytes;
  uint32_t lt_idx, frame_num, eop;
  int type() const { return bytes.size() > 4 ? bytes[4] & 31 : -1; }
  int ref_idc() const { return bytes.size() > 4 ? (bytes[4] >> 5) & 3 : -1; }
};

// The context handed to both callbacks. Units pile up until a test clears them, so a test that
// looks at one frame must clear units before coding it. The capacity must match ep.output_size, or
// the overrun check measures against the wrong buffer.
struct Sink {
  std::vector<Unit> units;
  std::vector<std::string> errors;
  uint32_t capacity = 1728;
  bool overrun = false;
};

void on_nal(const uint8_t *nal, uint32_t length, uint32_t lt_idx, uint32_t frame_num, uint32_t eop,
            void *context)
{
  auto *s = static_cast<Sink *>(context);
  if (length > s->capacity)
    s->overrun = true;
  // The bytes are copied because the tests read them after the encode call has returned, when the
  // pointer given to the callback need no longer hold this unit.
  s->units.push_back({{nal, nal + length}, lt_idx, frame_num, eop});
}

int32_t on_error(void *context, int32_t severity, const char *, int32_t, const char *message)
{
  // The severity becomes the first character of the stored text, so a test can check m[0] alone or
  // the whole string.
  static_cast<Sink *>(context)->errors.push_back(std::to_string(severity) + " " + message);
  return 0;
}

// An I420 test picture that owns its memory. It must not be copied, because each copy would free
// the same pointer.
struct Frame {
  uint8_t *data;
  explicit Frame(int w, int h, uint32_t seed)
  {
    const size_t n = size_t(w) * h * 3 / 2;
    // The encoder wants 16-byte aligned input, and aligned_alloc wants a size that is a multiple
    // of the alignment, so the size is rounded up: a 2x2 picture needs 6 bytes and gets 16.
    data = static_cast<uint8_t *>(std::aligned_alloc(16, (n + 15) / 16 * 16));
    std::mt19937 rng(seed);
    // A gradient with noise of 0 to 15 on top. The same size and seed give the same picture, which
    // the stream comparison at the end depends on.
    for (size_t i = 0; i < n; i++)
      data[i] = static_cast<uint8_t>((i % w) * 3 + (i / w) + (rng() % 16));
  }
  ~Frame() { std::free(data); }
};

// An encoder with its callbacks, parameters and output buffer. The handle is given the address of
// sink and ep points into out, so an Encoder must stay where it was built. The parameter structs
// stay open so tests can alter them between calls.
struct Encoder {
  Sink sink;
  rux_h264_enc_create_params cp;
  rux_h264_enc_exec_params ep;
  rux_h264_enc_handle *h = nullptr;
  std::vector<uint8_t> out;
  explicit Encoder(int w = 176, int h = 144, int refs = 1, int levels = 1)
  {
    rux_h264_enc_default_create_params(&cp);
    cp.width = static_cast<uint32_t>(w);
    cp.height = static_cast<uint32_t>(h);
    cp.num_ref_frames = static_cast<uint32_t>(refs);
    cp.temporal_levels = static_cast<uint32_t>(levels);
    cp.context = &sink;
    cp.nal_cb = on_nal;
    cp.report_error_cb = on_error;
    this->h = rux_h264_enc_create(&cp);
    rux_h264_enc_default_exec_params(&ep);
    // The buffer is sized from the default output_size. A test that raises output_size must also
    // resize out and set ep.output again, since resizing can move the storage.
    out.resize(ep.output_size);
    ep.output = out.data();
  }
  ~Encoder() { rux_h264_enc_destroy(h); }
  // Sets only the input pointer. The other fields of ep carry over from call to call, so a test
  // that changes one for a single frame has to put it back.
  int32_t code(const Frame &f)
  {
    ep.input = f.data;
    return rux_h264_enc_execute(h, &ep);
  }
};

TEST(EncoderInterface, Defaults)
{
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  EXPECT_EQ(cp.width, 352u);
  EXPECT_EQ(cp.height, 288u);
  EXPECT_EQ(cp.num_ref_frames, 1u);
  EXPECT_EQ(cp.temporal_levels, 1u);
  EXPECT_EQ(cp.level, 40u);
  EXPECT_EQ(cp.nal_cb, nullptr);
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  EXPECT_EQ(ep.min_qp, 23u);
  EXPECT_EQ(ep.max_qp, 43u);
  EXPECT_EQ(ep.qp, 52u);
  EXPECT_EQ(ep.bitrate, 768u);
  EXPECT_EQ(ep.framerate, 30u);
  EXPECT_EQ(ep.gop_size, 1u);
  EXPECT_EQ(ep.active_temporal_levels, -1);
  EXPECT_EQ(ep.max_bytes_per_packet, 1344u);
  EXPECT_EQ(ep.output_size, 1728u);
  EXPECT_EQ(ep.enable_frame_skip, 0);
}

TEST(EncoderInterface, SizesThatCannotBeCodedAreRefused)
{
  // Each case breaks one dimension and leaves the other valid: zero, odd, or above 4096. 4098 is
  // even, so it can fail only for its size and not for being odd.
  const struct {
    uint32_t w, h;
  } cases[] = {{0, 144}, {176, 0}, {175, 144}, {176, 143}, {4098, 144}, {176, 4098}};
  for (const auto &c : cases) {
    Sink sink;
    rux_h264_enc_create_params cp;
    rux_h264_enc_default_create_params(&cp);
    cp.width = c.w;
    cp.height = c.h;
    cp.context = &sink;
    cp.report_error_cb = on_error;
    cp.nal_cb = on_nal;
    EXPECT_EQ(rux_h264_enc_create(&cp), nullptr) << c.w << "x" << c.h;
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], "2 RUX_H264_UNSUPPORTED_RESOLUTION");
  }
  Sink sink;
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  // The accepted edge: the largest width with a height of 2. The nal_cb field is still null here,
  // so creation must succeed without it; it is needed only when coding.
  cp.width = 4096;
  cp.height = 2;
  rux_h264_enc_handle *h = rux_h264_enc_create(&cp);
  EXPECT_NE(h, nullptr);
  rux_h264_enc_destroy(h);
}

TEST(EncoderInterface, MissingBuffersAreReportedNotTaken)
{
  Encoder e;
  ASSERT_NE(e.h, nullptr);
  Frame f(176, 144, 1);
  // Keeps the valid parameters so that each call below lacks exactly one thing.
  rux_h264_enc_exec_params base = e.ep;
  e.ep.output = nullptr;
  EXPECT_EQ(e.code(f), 0);
  e.ep = base;
  e.ep.input = nullptr;
  // Calls the encoder directly, because code() would fill in the input pointer again.
  EXPECT_EQ(rux_h264_enc_execute(e.h, &e.ep), 0);
  e.ep = base;
  // Cleared in the handle, which holds its own copy of the callback; the creation parameters were
  // already used.
  e.h->nal_cb = nullptr;
  EXPECT_EQ(e.code(f), 0);
  EXPECT_EQ(e.sink.errors.size(), 3u);
  for (const std::string &m : e.sink.errors)
    EXPECT_EQ(m[0], '2');
  EXPECT_TRUE(e.sink.units.empty());
  // Without a handle there is no callback to report through, so only the result is checked, after
  // the errors have been counted.
  EXPECT_EQ(rux_h264_enc_execute(nullptr, &base), 0);
}

TEST(EncoderInterface, LevelOutsideTheListBecomes40)
{
  const struct {
    uint32_t level, coded;
  } cases[] = {{35, 40}, {13, 13}, {51, 51}, {0, 40}, {52, 40}};
  for (const auto &c : cases) {
    Encoder e;
    e.cp.level = c.level;
    // The level is read at creation, so the encoder built by the constructor is replaced by one
    // made from the changed parameters. The destructor then frees the new one.
    rux_h264_enc_destroy(e.h);
    e.h = rux_h264_enc_create(&e.cp);
    Frame f(176, 144, 2);
    ASSERT_EQ(e.code(f), 1);
    ASSERT_GE(e.sink.units.size(), 1u);
    ASSERT_EQ(e.sink.units[0].type(), 7);
    // After the four start code bytes come the NAL header, profile_idc and the constraint flags,
    // which puts level_idc at bytes[7].
    EXPECT_EQ(e.sink.units[0].bytes[7], c.coded) << c.level;
  }
}

TEST(EncoderDriver, FirstFrameIsIdrAndIdentifiersAdvance)
{
  Encoder e;
  Frame f(176, 144, 3);
  ASSERT_EQ(e.code(f), 1);
  ASSERT_GE(e.sink.units.size(), 3u);
  EXPECT_EQ(e.sink.units[0].type(), 7);
  EXPECT_EQ(e.sink.units[1].type(), 8);
  EXPECT_EQ(e.sink.units[2].type(), 5);
  EXPECT_EQ(e.sink.units[2].ref_idc(), 3);
  // SPS id 0 (ue "1" right after level_idc), PPS id 0 / SPS id 0.
  EXPECT_EQ(e.sink.units[0].bytes[8] & 0x80, 0x80);
  EXPECT_EQ(e.sink.units.back().eop, 1u);
  e.sink.units.clear();
  // Forces a second IDR picture, which must come with new parameter sets under the next
  // identifiers. In its PPS the two identifiers are both ue "010", so the top six bits are 010010,
  // or 0x12.
  e.ep.intra = 1;
  ASSERT_EQ(e.code(f), 1);
  // The second IDR picture: SPS id 1 is ue "010".
  EXPECT_EQ(e.sink.units[0].bytes[8] >> 5, 2);
  // PPS: pic_parameter_set_id 1, seq_parameter_set_id 1.
  EXPECT_EQ(e.sink.units[1].bytes[5] >> 2, 0x12);
}

TEST(EncoderDriver, SkippedFramesLeaveNoGapInFrameNum)
{
  Encoder e;
  Frame f(176, 144, 4);
  ASSERT_EQ(e.code(f), 1);
  // With no active temporal level the frame is skipped, and the result 3 is TAKEN plus SKIPPED.
  // The IDR picture has frame_num 0 and the skipped frame uses up no number, so the next coded
  // frame must carry 1.
  e.ep.active_temporal_levels = 0;
  EXPECT_EQ(e.code(f), 3);
  e.ep.active_temporal_levels = -1;
  e.sink.units.clear();
  ASSERT_EQ(e.code(f), 1);
  ASSERT_FALSE(e.sink.units.empty());
  EXPECT_EQ(e.sink.units.back().frame_num, 1u);
  EXPECT_EQ(e.sink.units.back().type(), 1);
}

TEST(EncoderDriver, VevoMessageIsSentEvenWhenTheFrameIsSkipped)
{
  Encoder e;
  Frame f(176, 144, 5);
  ASSERT_EQ(e.code(f), 1);
  e.sink.units.clear();
  const uint8_t msg[3] = {1, 2, 3};
  int32_t status[1] = {0};
  rux_h264_enc_vevo vevo = {0, 0, status, msg, 3};
  e.ep.vevo = &vevo;
  e.ep.active_temporal_levels = 0;
  EXPECT_EQ(e.code(f), 3);
  // The skipped frame has no slices, so the one unit delivered is the SEI unit (type 6) that
  // carries the message.
  ASSERT_EQ(e.sink.units.size(), 1u);
  EXPECT_EQ(e.sink.units[0].type(), 6);
  // A message the buffer cannot hold is refused with an error, nothing written past it.
  std::vector<uint8_t> big(4000, 0);
  vevo.message = big.data();
  // 4000 bytes cannot fit the default output of 1728. The picture itself is still coded and
  // returns 1, and the error has severity 1, not the 2 seen when a call is refused.
  vevo.message_len = 4000;
  e.sink.units.clear();
  e.ep.active_temporal_levels = -1;
  EXPECT_EQ(e.code(f), 1);
  EXPECT_FALSE(e.sink.overrun);
  for (const Unit &u : e.sink.units)
    EXPECT_NE(u.type(), 6);
  ASSERT_FALSE(e.sink.errors.empty());
  EXPECT_EQ(e.sink.errors.back()[0], '1');
}

// A super-P frame needs an acknowledged long-term reference; without one it becomes an
// IDR picture.
TEST(EncoderDriver, SuperPWithoutAcknowledgementIsIdr)
{
  Encoder e(176, 144, 4);
  Frame f(176, 144, 8);
  ASSERT_EQ(e.code(f), 1); // IDR, long-term index 0
  // One entry per reference frame, so four here. All are unknown at first, which leaves the
  // super-P request without a usable reference.
  int32_t status[4] = {0, 0, 0, 0};
  rux_h264_enc_vevo vevo = {1, 0, status, nullptr, 0};
  e.ep.vevo = &vevo;
  e.sink.units.clear();
  ASSERT_EQ(e.code(f), 1);
  EXPECT_EQ(e.sink.units.back().type(), 5);
  // The IDR picture just coded holds long-term index 0. Marking entry 0 as acknowledged lets the
  // same request produce a P picture (slice type 1). The encoder sees the change because vevo
  // points at this array.
  status[0] = 1;
  e.sink.units.clear();
  ASSERT_EQ(e.code(f), 1);
  EXPECT_EQ(e.sink.units.back().type(), 1);
}

TEST(EncoderDriver, TemporalLevelsSetNalRefIdc)
{
  Encoder e(176, 144, 4, 3);
  e.ep.gop_size = 4;
  Frame f(176, 144, 6);
  std::vector<int> seen;
  for (int i = 0; i < 9; i++) {
    e.sink.units.clear();
    ASSERT_EQ(e.code(f), 1);
    seen.push_back(e.sink.units.back().ref_idc());
  }
  // With three levels and a group of four, the levels run 0, 2, 1, 2, 0 and so on. The expected
  // ref_idc is 3 minus the level, giving 3, 1, 2, 1; nine frames cover two full groups and the
  // start of a third.
  EXPECT_EQ(seen, std::vector<int>({3, 1, 2, 1, 3, 1, 2, 1, 3}));
}

// Slices of 200 bytes: only the last slice of a picture ends it; lt_idx is 0 for the IDR
// picture, the level for long-term levels and 255 for the top level.
TEST(EncoderDriver, SliceEndsAndLongTermIndices)
{
  Encoder e(352, 288, 4, 3);
  e.ep.gop_size = 4;
  e.ep.max_bytes_per_packet = 200;
  std::vector<uint32_t> lt;
  for (int i = 0; i < 5; i++) {
    Frame f(352, 288, static_cast<uint32_t>(20 + i));
    e.sink.units.clear();
    ASSERT_EQ(e.code(f), 1);
    int slices = 0;
    for (size_t k = 0; k < e.sink.units.size(); k++) {
      const Unit &u = e.sink.units[k];
      // Parameter sets and other units that are not slices must never end a picture and carry
      // lt_idx 0.
      if (u.type() != 1 && u.type() != 5) {
        EXPECT_EQ(u.eop, 0u);
        EXPECT_EQ(u.lt_idx, 0u);
        continue;
      }
      slices++;
      EXPECT_EQ(u.eop, k + 1 == e.sink.units.size() ? 1u : 0u);
      // The bound here is the output buffer size, not the 200-byte packet target.
      EXPECT_LE(u.bytes.size(), 1728u);
    }
    EXPECT_GT(slices, 1);
    lt.push_back(e.sink.units.back().lt_idx);
  }
  EXPECT_EQ(lt, std::vector<uint32_t>({0, 255, 1, 255, 0}));
}

// Keeps the luma of the latest decoded picture. Rows are copied one at a time because the stride
// may exceed the width, and the cropped right and bottom edges are left out so the result lines up
// with the visible picture.
void keep_luma(void *context, const H264fFrameComplete *f)
{
  auto *out = static_cast<std::vector<uint8_t> *>(context);
  out->clear();
  for (int y = 0; y < f->height - f->crop_bottom; y++)
    out->insert(out->end(), f->y + y * f->stride, f->y + y * f->stride + f->width - f->crop_right);
}

// QP 0 with the largest residual a picture can have (black, then white): levels are
// clamped and macroblocks whose values would leave 16 bits are coded coarser, so the
// decoder still rebuilds the reconstruction exactly.
TEST(EncoderDriver, ExtremeResidualAtQp0)
{
  Encoder e(64, 48);
  e.ep.qp = 0;
  // The output size, the sink's capacity and the buffer itself must grow together, and the output
  // pointer is set again after the resize.
  e.ep.output_size = 16384;
  e.sink.capacity = 16384;
  e.out.resize(16384);
  e.ep.output = e.out.data();
  e.ep.max_bytes_per_packet = 16000;
  std::vector<uint8_t> decoded;
  H264fDecoderParams dp = {};
  dp.max_width = 64;
  dp.max_height = 48;
  dp.context = &decoded;
  dp.report_frame_complete_cb = keep_luma;
  H264fDecoder *dec = rux_h264_dec_create(&dp);
  ASSERT_NE(dec, nullptr);
  // Alternating black and white makes each picture after the first differ from its predecessor by
  // nearly the full sample range.
  for (int value : {0, 255, 0, 255}) {
    Frame f(64, 48, 1);
    std::memset(f.data, value, 64 * 48 * 3 / 2);
    // Every seventh luma sample is inverted, so blocks contain both extremes. As 64 is 9 times 7
    // plus 1, the dots move one column to the left on each row.
    for (int i = 0; i < 64 * 48; i += 7)
      f.data[i] = static_cast<uint8_t>(255 - value);
    e.sink.units.clear();
    ASSERT_EQ(e.code(f), 1);
    for (Unit &u : e.sink.units) {
      // The decoder takes a NAL unit without its start code, so the first four bytes are left out.
      H264fNalUnit nal = {u.bytes.data() + 4, static_cast<int32_t>(u.bytes.size() - 4)};
      int32_t ok = 0;
      EXPECT_EQ(rux_h264_dec_decode_nal(dec, &nal, &ok), 1);
    }
    H264fPicture pic;
    int32_t w, h;
    // Fetches the encoder's own reconstruction, which must equal the decoder's luma. Any mismatch
    // would carry on into later pictures predicted from it.
    ASSERT_EQ(h264f_enc_last_picture(e.h, &pic, &w, &h), 1);
    std::vector<uint8_t> recon;
    for (int y = 0; y < h; y++)
      recon.insert(recon.end(), pic.y + y * pic.stride, pic.y + y * pic.stride + w);
    EXPECT_TRUE(recon == decoded) << "value " << value;
  }
  rux_h264_dec_destroy(dec);
}

// A new encoder's first parameter sets reuse the numbers of the last encoder's first ones.
// When they are lost, the last encoder's sets (one reference frame) must not be taken for
// them: decoded with those, the sixteen-frame sender's long-term pictures found no store and
// every picture predicted from one failed. A slice naming a long-term index the sets in hand
// cannot hold is refused as coded with sets not received, which asks the sender for new ones.
TEST(EncoderDriver, LostSetsOfANewEncoderAreNotTakenFromTheLastOne)
{
  struct Seen {
    std::vector<std::string> errors;
    int pictures = 0;
  };
  // The run with the sets received is the control: it shows that the same stream decodes without
  // errors when nothing is dropped.
  for (const bool sets_lost : {false, true}) {
    SCOPED_TRACE(sets_lost ? "sets lost" : "sets received");
    Seen seen;
    H264fDecoderParams dp = {};
    dp.max_width = 64;
    dp.max_height = 48;
    dp.context = &seen;
    dp.report_error_cb = [](void *c, int32_t, const char *, int32_t, const char *m) {
      static_cast<Seen *>(c)->errors.push_back(m);
      return 0;
    };
    dp.report_frame_complete_cb = [](void *c, const H264fFrameComplete *) {
      static_cast<Seen *>(c)->pictures++;
    };
    H264fDecoder *dec = rux_h264_dec_create(&dp);
    ASSERT_NE(dec, nullptr);
    // Passes the collected units to the one decoder that outlives both encoders, dropping SPS (7)
    // and PPS (8) units on request. Decode results are ignored, since failures are expected when
    // sets are lost; the error callback records them.
    auto feed = [&](Encoder &e, bool drop_sets) {
      for (const Unit &u : e.sink.units) {
        if (drop_sets && (u.type() == 7 || u.type() == 8))
          continue;
        std::vector<uint8_t> b(u.bytes.begin() + 4, u.bytes.end());
        H264fNalUnit nal = {b.data(), static_cast<int32_t>(b.size())};
        int32_t ok = 0;
        rux_h264_dec_decode_nal(dec, &nal, &ok);
      }
      e.sink.units.clear();
    };
    {
      // The inner scope ends the first encoder before the next one is created, while the decoder
      // keeps the sets it received, made for one reference frame.
      Encoder first(64, 48, 1);
      for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(first.code(Frame(64, 48, 40 + i)), 1);
        feed(first, false);
      }
    }
    Encoder next(64, 48, 16);
    // Entry 0 is acknowledged and the other fifteen are unknown.
    int32_t status[16] = {1};
    rux_h264_enc_vevo vevo = {0, 0, status, nullptr, 0};
    next.ep.vevo = &vevo;
    std::vector<uint32_t> long_term;
    for (uint32_t i = 0; i < 8; i++) {
      // Asks for a long-term picture at frames 1, 4 and 7. With the IDR picture that makes four,
      // using indices 0 to 3.
      vevo.long_term = i % 3 == 1;
      ASSERT_EQ(next.code(Frame(64, 48, 50 + i)), 1);
      if (next.sink.units.back().lt_idx != 255)
        long_term.push_back(next.sink.units.back().lt_idx);
      feed(next, sets_lost && i == 0);
    }
    // Guards the premise: indices above 0 must occur, or the stream would also fit the old sets
    // and the test would prove nothing.
    ASSERT_EQ(long_term, (std::vector<uint32_t>{0, 1, 2, 3})) << "the stream under test";
    rux_h264_dec_destroy(dec);
    auto count = [&](const char *m) {
      return std::count(seen.errors.begin(), seen.errors.end(), std::string(m));
    };
    EXPECT_EQ(count("RUX_H264_DPB_INTERNAL_ERROR"), 0);
    EXPECT_EQ(count("RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX"), 0);
    if (sets_lost) {
      EXPECT_GT(count("RUX_H264_INVALID_SPS_REFERENCED"), 0);
    } else {
      EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
      // Three pictures from the first encoder and eight from the second.
      EXPECT_EQ(seen.pictures, 11);
    }
  }
}

TEST(TemporalPattern, Sequences)
{
  const struct {
    int levels, gop;
    std::vector<int> expected; // levels after the restarting frame
  } cases[] = {
      {3, 4, {2, 1, 2, 0, 2, 1, 2, 0}}, {2, 4, {1, 1, 1, 0, 1, 1, 1, 0}}, {3, 2, {2, 0, 2, 0}},
      {3, 8, {2, 1, 2, 1, 2, 1, 2, 0}}, {4, 4, {3, 2, 3, 0, 3, 2, 3, 0}}, {1, 4, {0, 0, 0}},
  };
  // In the expected values each group ends at level 0 and odd positions take the top level.
  // Further halvings step down one level each but stop at 1: for 3 levels and a group of 8,
  // position 2 gives 1 and position 4 also gives 1, not 0.
  for (const auto &c : cases) {
    H264fTemporalPattern p;
    h264f_enc_pattern_restart(&p, c.levels, c.gop);
    std::vector<int> got;
    for (size_t i = 0; i < c.expected.size(); i++)
      got.push_back(h264f_enc_pattern_next(&p));
    EXPECT_EQ(got, c.expected) << "L " << c.levels << " G " << c.gop;
  }
}

// Random parameters, out of range too, never crash, never write past the buffer, and
// every result is 0, 1 or 3.
TEST(EncoderDriver, RandomParametersAreSafe)
{
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 12; trial++) {
    const int w = 2 * (1 + static_cast<int>(rng() % 40)),
              h = 2 * (1 + static_cast<int>(rng() % 40));
    // Reference counts of 0 to 19 and level counts of 0 to 9 go beyond what is usable, yet
    // creation must still succeed.
    Encoder e(w, h, static_cast<int>(rng() % 20), static_cast<int>(rng() % 10));
    ASSERT_NE(e.h, nullptr);
    e.cp.par_n = 0;
    int32_t status[16] = {};
    rux_h264_enc_vevo vevo = {};
    uint8_t msg[40] = {};
    for (int f = 0; f < 8; f++) {
      Frame frame(w, h, rng());
      e.ep.intra = static_cast<int32_t>(rng() % 5 == 0);
      e.ep.intra_period = rng() % 6;
      e.ep.min_qp = rng() % 80;
      e.ep.max_qp = rng() % 80;
      e.ep.qp = rng() % 3 ? 52 : rng() % 70;
      e.ep.enable_frame_skip = static_cast<int32_t>(rng() % 2);
      e.ep.bitrate = rng() % 3 ? rng() % 200000 : 1;
      e.ep.framerate = rng() % 300;
      e.ep.max_mbps = rng() % 3 ? 0 : rng();
      e.ep.max_static_mbps = rng() % 3 ? 0 : rng();
      e.ep.gop_size = rng() % 300;
      e.ep.active_temporal_levels = static_cast<int32_t>(rng() % 12) - 2;
      e.ep.max_bytes_per_packet = rng() % 4 ? rng() % 2000 : rng();
      for (int32_t &s : status)
        s = static_cast<int32_t>(rng() % 3) - 1;
      vevo.super_p = static_cast<int32_t>(rng() % 3 == 0);
      vevo.long_term = static_cast<int32_t>(rng() % 3 == 0);
      vevo.ref_status = rng() % 4 ? status : nullptr;
      vevo.message = rng() % 3 ? nullptr : msg;
      vevo.message_len = sizeof(msg);
      // A null status array is tried only on frames that request neither a long-term nor a super-P
      // picture; the others always get the real array.
      if (vevo.long_term || vevo.super_p)
        vevo.ref_status = status;
      e.ep.vevo = rng() % 2 ? &vevo : nullptr;
      const int32_t r = e.code(frame);
      // Input, output and callback are always set here, so a refusal (0) counts as a failure.
      EXPECT_TRUE(r == 1 || r == 3) << r;
    }
    EXPECT_FALSE(e.sink.overrun);
  }
}

TEST(EncoderDriver, ScalarAndSimdStreamsAreIdentical)
{
  std::vector<std::vector<uint8_t>> streams;
  for (bool simd : {true, false}) {
    // The switch is global, so it is set before the encoder is created and put back to true after
    // the loop for the tests that follow.
    h264f_use_simd = simd;
    Encoder e(96, 80, 2, 2);
    e.ep.gop_size = 2;
    std::vector<uint8_t> s;
    for (int i = 0; i < 6; i++) {
      Frame f(96, 80, static_cast<uint32_t>(10 + i));
      ASSERT_EQ(e.code(f), 1);
      H264fPicture pic;
      int32_t w, h;
      ASSERT_EQ(h264f_enc_last_picture(e.h, &pic, &w, &h), 1);
      for (int y = 0; y < h; y++)
        s.insert(s.end(), pic.y + y * pic.stride, pic.y + y * pic.stride + w);
    }
    // The units are never cleared in this test, so the stream of all six frames is appended after
    // their reconstructions. Comparing both catches a difference in either the pictures or the
    // coded bytes.
    for (const Unit &u : e.sink.units)
      s.insert(s.end(), u.bytes.begin(), u.bytes.end());
    streams.push_back(s);
  }
  h264f_use_simd = true;
  EXPECT_TRUE(streams[0] == streams[1]);
}

} // namespace
