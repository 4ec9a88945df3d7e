// The FEC encoder and decoder elements.
#include <gst/check/gstharness.h>

#include <algorithm>
#include <map>
#include <random>

#include "rtp_element_testutil.h"
#include "ruxrtpfec.h"

namespace
{

// Drives the FEC encoder and decoder through separate harnesses, with the tests carrying packets
// from one to the other so that they can lose, damage or delay them on the way. The encoder tests
// check when a group closes and how long its FEC packet is; the decoder tests check that a lost
// packet returns unchanged and only once. FEC must be enabled on an element before packets are
// pushed. A seeded random run at the end compares the decoder with a recovery model computed from
// the packets that arrived.
const uint32_t kSsrc = 0x0BADCAFE;
// No test sets payload-number, so this has to equal the encoder's default.
const uint8_t kFecPt = 22;

class RuxRtpFec : public RtpElementTest
{
protected:
  void SetUp() override
  {
    // Neither element is enabled here; each test turns on what it needs.
    enc = gst_harness_new("ruxrtpfecencoder");
    dec = gst_harness_new("ruxrtpfecdecoder");
    gst_harness_set_src_caps_str(enc, "application/x-rtp");
    gst_harness_set_src_caps_str(dec, "application/x-rtp");
  }
  void TearDown() override
  {
    gst_harness_teardown(enc);
    gst_harness_teardown(dec);
  }
  // Encoder output for one input packet.
  std::vector<Bytes> send(const Bytes &packet)
  {
    EXPECT_EQ(gst_harness_push(enc, toBuffer(packet)), GST_FLOW_OK);
    std::vector<Bytes> out;
    while (GstBuffer *b = gst_harness_try_pull(enc))
      out.push_back(takeBytes(b));
    return out;
  }
  // The encoder learns the frame type from a serialized custom event, so it must be sent before
  // the packets it describes.
  void frameType(const char *name)
  {
    ASSERT_TRUE(gst_harness_push_event(
        enc, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty(name))));
  }
  // Returns buffers, not bytes, because the recovered flag lives on the buffer. The caller owns
  // each one.
  std::vector<GstBuffer *> receive(const Bytes &packet)
  {
    EXPECT_EQ(gst_harness_push(dec, toBuffer(packet)), GST_FLOW_OK);
    std::vector<GstBuffer *> out;
    while (GstBuffer *b = gst_harness_try_pull(dec))
      out.push_back(b);
    return out;
  }
  // The same property name serves both elements: FEC packets made by the encoder, packets rebuilt
  // by the decoder.
  guint stats(GstHarness *h)
  {
    guint v = 0;
    g_object_get(h->element, "stats", &v, nullptr);
    return v;
  }
  GstHarness *enc = nullptr, *dec = nullptr;
};

bool isFec(const Bytes &p)
{
  // The mask strips the marker bit: 0x96 & 0x7f is 22.
  return (p[1] & 0x7f) == kFecPt;
}
uint16_t seqOf(const Bytes &p)
{
  // Network byte order: 0xFD, 0xE8 gives 65000.
  return uint16_t(p[2] << 8 | p[3]);
}

TEST_F(RuxRtpFec, EncoderAddsFecAfterEveryFourthPacket)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  std::vector<uint16_t> fecSeqs;
  for (uint16_t i = 1; i <= 8; i++) {
    const Bytes m = rtp(i, kSsrc, 100 + i, uint8_t(i));
    const auto out = send(m);
    // Packets 4 and 8 each close a group, and the media packet goes out ahead of its FEC packet.
    ASSERT_EQ(out.size(), i % 4 == 0 ? 2u : 1u) << i;
    EXPECT_EQ(out[0], m);
    if (out.size() == 2) {
      EXPECT_TRUE(isFec(out[1]));
      // The 26 bytes are the RTP header (12), FEC header (10) and level header with a 16-bit mask
      // (4). Packet 4 carries 104 bytes, so its FEC packet has 130.
      EXPECT_EQ(out[1].size(), 26u + 100 + i); // the group's longest payload
      fecSeqs.push_back(seqOf(out[1]));
    }
  }
  // FEC packets are numbered in a sequence of their own, apart from the media's 1 to 8.
  EXPECT_EQ(fecSeqs, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(stats(enc), 2u);
  // Enabling again starts counting afresh.
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  EXPECT_EQ(stats(enc), 0u);
}

TEST_F(RuxRtpFec, FrameTypesCloseOrSkipGroups)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  frameType("frame-type-super-p");
  EXPECT_EQ(send(rtp(1, kSsrc, 50)).size(), 1u);
  EXPECT_EQ(send(rtp(2, kSsrc, 50)).size(), 1u);
  // The marker ends the super-P frame, closing the group at three packets instead of four.
  const auto closing = send(rtp(3, kSsrc, 50, 0, true));
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_TRUE(isFec(closing[1]));

  g_object_set(enc->element, "use-frame-type", TRUE, nullptr);
  // Eight packets would fill two groups, yet neither the count nor the marker on 11 may produce
  // FEC.
  frameType("frame-type-discardable");
  for (uint16_t s = 4; s < 12; s++)
    EXPECT_EQ(send(rtp(s, kSsrc, 50, 0, s == 11)).size(), 1u);
  frameType("frame-type-p");
  for (uint16_t s = 12; s < 15; s++)
    EXPECT_EQ(send(rtp(s, kSsrc, 50)).size(), 1u);
  // FEC comes with the fourth P packet, which shows that the discardable ones were not counted.
  EXPECT_EQ(send(rtp(15, kSsrc, 50)).size(), 2u);
  EXPECT_EQ(stats(enc), 2u);
}

TEST_F(RuxRtpFec, OnePacketCanCloseTwoGroups)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  EXPECT_EQ(send(rtp(1, kSsrc, 40)).size(), 1u);
  // Outside the running group's 16-packet mask, and the last of a super-P frame.
  frameType("frame-type-super-p");
  // 40 is 39 past the group's base, beyond what 16 mask bits reach, so packet 1's group closes
  // alone. Packet 40 then opens a group that its own marker closes at once.
  const auto out = send(rtp(40, kSsrc, 60, 0, true));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(isFec(out[1]) && isFec(out[2]));
  EXPECT_EQ(seqOf(out[1]), 0);
  EXPECT_EQ(seqOf(out[2]), 1);
  EXPECT_EQ(out[1].size(), 26u + 40);
  EXPECT_EQ(out[2].size(), 26u + 60);
  EXPECT_EQ(stats(enc), 2u);
}

TEST_F(RuxRtpFec, OversizedPayloadBypassesTheGroup)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  EXPECT_EQ(send(rtp(1, kSsrc, 1698)).size(), 1u);
  // One byte over the limit: the packet is forwarded but neither protected nor counted. The group
  // is therefore 1, 3, 4 and 5, closing at 5 and not at 4.
  EXPECT_EQ(send(rtp(2, kSsrc, 1699)).size(), 1u);
  EXPECT_EQ(send(rtp(3, kSsrc, 30)).size(), 1u);
  EXPECT_EQ(send(rtp(4, kSsrc, 30)).size(), 1u);
  const auto out = send(rtp(5, kSsrc, 30));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].size(), 26u + 1698);
}

TEST_F(RuxRtpFec, PayloadNumberIsAnRtpPayloadType)
{
  GParamSpecUInt *spec = G_PARAM_SPEC_UINT(
      g_object_class_find_property(G_OBJECT_GET_CLASS(enc->element), "payload-number"));
  // The payload type field has seven bits; a larger value would not fit beside the marker.
  EXPECT_EQ(spec->maximum, 127u);
  spec = G_PARAM_SPEC_UINT(
      g_object_class_find_property(G_OBJECT_GET_CLASS(dec->element), "payload-number"));
  EXPECT_EQ(spec->maximum, 127u);
}

TEST_F(RuxRtpFec, DecoderRebuildsALostPacketAndDropsItsLateOriginal)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  g_object_set(dec->element, "enabled", TRUE, nullptr);
  std::vector<Bytes> stream;
  for (uint16_t s = 10; s < 14; s++)
    for (const Bytes &p : send(rtp(s, kSsrc, 80 + s, uint8_t(s), s == 13)))
      stream.push_back(p);
  ASSERT_EQ(stream.size(), 5u);
  // Sequence number 11; the FEC packet is the last of the five.
  const Bytes lost = stream[1];

  std::vector<Bytes> media;
  std::vector<bool> flagged;
  for (size_t i = 0; i < stream.size(); i++) {
    if (i == 1)
      continue;
    for (GstBuffer *b : receive(stream[i])) {
      flagged.push_back(GST_BUFFER_FLAG_IS_SET(b, RUX_RTP_FEC_BUFFER_FLAG_RECOVERED));
      media.push_back(takeBytes(b));
    }
  }
  ASSERT_EQ(media.size(), 4u);
  // The rebuild needs the FEC packet, so 11 comes out after 10, 12 and 13.
  EXPECT_EQ(media[3], lost);
  EXPECT_EQ(flagged, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(stats(dec), 1u);
  guint64 count = 0;
  g_signal_emit_by_name(dec->element, "get-recovered-count", guint(kSsrc), &count);
  EXPECT_EQ(count, 1u);
  // The count still holds 1 from the first call, so a 0 proves that the handler answered for the
  // unknown SSRC.
  g_signal_emit_by_name(dec->element, "get-recovered-count", 12345u, &count);
  EXPECT_EQ(count, 0u);

  // The original arrives late: dropped while the rebuild is fresh, passed long after.
  EXPECT_TRUE(receive(lost).empty());
  // These packets move the stream on to 35, 24 past the rebuilt packet.
  for (uint16_t s = 20; s < 36; s++)
    for (GstBuffer *b : receive(rtp(s, kSsrc, 20)))
      gst_buffer_unref(b);
  const auto again = receive(lost);
  EXPECT_EQ(again.size(), 1u);
  for (GstBuffer *b : again)
    gst_buffer_unref(b);
}

// What the decoder rebuilds must survive GStreamer's jitter buffer, which sits behind it in
// rtpbin and drops packets whose flags say "retransmission" when it asked for none.
TEST_F(RuxRtpFec, RebuiltPacketGoesThroughTheJitterBuffer)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  std::vector<Bytes> stream;
  for (uint16_t s = 10; s < 14; s++)
    for (const Bytes &p : send(rtp(s, kSsrc, 160, uint8_t(s))))
      stream.push_back(p);
  ASSERT_EQ(stream.size(), 5u);

  GstHarness *h = gst_harness_new_parse(
      "ruxrtpfecdecoder enabled=true ! rtpjitterbuffer latency=100 do-lost=true");
  gst_harness_set_src_caps_str(
      h, "application/x-rtp,media=audio,clock-rate=8000,encoding-name=L16,payload=96");
  // Packets arrive 20 ms apart, the second lost; the clock stands still until all are in.
  for (size_t i = 0; i < stream.size(); i++) {
    if (i == 1)
      continue;
    GstBuffer *b = toBuffer(stream[i]);
    // Indices 0, 2, 3 and 4 get 0, 40, 60 and 60 ms: the FEC packet arrives together with the last
    // media packet.
    GST_BUFFER_DTS(b) = std::min<size_t>(i, 3) * 20 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
  }
  // The jitter buffer pushes from its own thread, each packet when its clock wait ends: the
  // test clock is cranked past one wait at a time.
  std::vector<uint16_t> out;
  GstTestClock *clock = gst_harness_get_testclock(h);
  // The round limit turns a missing packet into a failed comparison instead of an endless wait.
  for (int round = 0; out.size() < 4 && round < 100; round++) {
    while (GstBuffer *b = gst_harness_try_pull(h))
      out.push_back(seqOf(takeBytes(b)));
    if (out.size() < 4 &&
        gst_test_clock_timed_wait_for_multiple_pending_ids(clock, 1, 100, nullptr))
      gst_test_clock_crank(clock);
  }
  gst_object_unref(clock);
  // The decoder emits 11 last; the jitter buffer puts it back in order.
  EXPECT_EQ(out, (std::vector<uint16_t>{10, 11, 12, 13}));
  while (GstEvent *e = gst_harness_try_pull_event(h)) {
    // With do-lost set, the jitter buffer announces each packet it gives up on, so this event
    // would mean 11 came too late.
    EXPECT_FALSE(gst_event_has_name(e, "GstRTPPacketLost"));
    gst_event_unref(e);
  }
  gst_harness_teardown(h);
}

TEST_F(RuxRtpFec, DamagedFecPacketRebuildsNothing)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  g_object_set(dec->element, "enabled", TRUE, nullptr);
  std::vector<Bytes> stream;
  for (uint16_t s = 1; s <= 4; s++)
    for (const Bytes &p : send(rtp(s, kSsrc, 20, uint8_t(s))))
      stream.push_back(p);
  // Fifteen CSRCs need a 12 + 60 = 72 byte header, while the rebuilt packet has only 12 + 20 = 32
  // bytes.
  ASSERT_EQ(stream.size(), 5u);
  // Recovered CSRC count 15: a header longer than the rebuilt packet.
  stream[4][12] ^= 0x0f;
  size_t out = 0;
  for (size_t i = 0; i < stream.size(); i++) {
    if (i == 2)
      continue;
    for (GstBuffer *b : receive(stream[i])) {
      out++;
      gst_buffer_unref(b);
    }
  }
  // Packets 1, 2 and 4 pass; the FEC packet is consumed without output.
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(stats(dec), 0u);
}

TEST_F(RuxRtpFec, DisabledDecoderPassesFecPackets)
{
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  std::vector<Bytes> stream;
  for (uint16_t s = 1; s <= 4; s++)
    for (const Bytes &p : send(rtp(s, kSsrc, 20)))
      stream.push_back(p);
  // The decoder is left disabled, so all five packets, FEC included, must come out one for one.
  for (const Bytes &p : stream) {
    auto out = receive(p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(takeBytes(out[0]), p);
  }
}

} // namespace

namespace
{

// A seeded random loss of media and FEC packets between our encoder and decoder: every
// media packet lost alone from a group whose FEC packet arrived must come back, byte for byte.
class RuxRtpFecLoss : public RuxRtpFec, public ::testing::WithParamInterface<guint>
{
};

TEST_P(RuxRtpFecLoss, EverySingleLossOfAProtectedGroupIsRebuilt)
{
  const guint interval = GetParam();
  // The group size is taken when the encoder is enabled.
  g_object_set(enc->element, "max-interval", interval, "enabled", TRUE, nullptr);
  g_object_set(dec->element, "enabled", TRUE, nullptr);
  // A fixed seed per interval makes a failing run repeatable.
  std::mt19937 rng(1234 + interval);
  std::bernoulli_distribution lose(0.08);

  std::map<uint16_t, Bytes> sent, arrived, delivered;
  std::vector<std::pair<uint16_t, uint16_t>> fecArrived; // SN base and mask
  size_t rebuilt = 0;
  // The wrap to 0 comes at i = 536. With 2000 packets no number repeats, so it can serve as the
  // map key.
  const uint16_t first = 65000; // the sequence numbers wrap
  for (uint16_t i = 0; i < 2000; i++) {
    const uint16_t seq = uint16_t(first + i);
    // Payloads of varying length, as a video stream's.
    Bytes m = rtp(seq, kSsrc, 160 + (i * 37) % 200, uint8_t(i), i % 7 == 0, 1000 + 160u * i);
    sent[seq] = m;
    for (const Bytes &p : send(m)) {
      // Drawn for media and FEC packets alike, so some groups lose their protection altogether.
      if (lose(rng))
        continue;
      if (isFec(p))
        fecArrived.push_back({uint16_t(p[14] << 8 | p[15]), uint16_t(p[24] << 8 | p[25])});
      else
        arrived[seqOf(p)] = p;
      for (GstBuffer *b : receive(p)) {
        rebuilt += GST_BUFFER_FLAG_IS_SET(b, RUX_RTP_FEC_BUFFER_FLAG_RECOVERED) ? 1 : 0;
        Bytes out = takeBytes(b);
        // emplace fails on a known key, which catches a packet delivered both as original and as
        // rebuild.
        EXPECT_TRUE(delivered.emplace(seqOf(out), out).second) << "twice: " << seqOf(out);
      }
    }
  }

  std::map<uint16_t, Bytes> expected = arrived;
  size_t groups = 0;
  for (auto [base, mask] : fecArrived) {
    std::vector<uint16_t> missing;
    int members = 0;
    // The top mask bit stands for the base itself: 0xF000 covers base to base + 3. The casts wrap
    // the sum, so base 65534 + 3 becomes 1.
    for (int d = 0; d < 16; d++)
      if (mask & (0x8000u >> d)) {
        members++;
        if (!arrived.count(uint16_t(base + d)))
          missing.push_back(uint16_t(base + d));
      }
    EXPECT_LE(members, int(interval));
    // One parity packet can restore one missing member; with two missing, neither is expected.
    if (missing.size() == 1) {
      expected[missing[0]] = sent.at(missing[0]);
      groups++;
    }
  }
  // Guards against a run that tests nothing. At interval 4, 500 groups with 8% loss give about 115
  // such cases.
  ASSERT_GT(groups, 50u);
  EXPECT_EQ(rebuilt, expected.size() - arrived.size());
  EXPECT_EQ(stats(dec), rebuilt);
  std::vector<uint16_t> absent, extra;
  for (const auto &[seq, p] : expected) {
    auto it = delivered.find(seq);
    if (it == delivered.end())
      absent.push_back(seq);
    else
      EXPECT_EQ(it->second, p) << "packet " << seq;
  }
  for (const auto &[seq, p] : delivered)
    if (!expected.count(seq))
      extra.push_back(seq);
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(absent.empty()) << absent.size() << " recoverable packets missing, first "
                              << absent.front();
  EXPECT_TRUE(extra.empty()) << extra.size()
                             << " packets delivered that were neither received nor "
                                "recoverable";
}

// With an interval of 1 each packet has its own FEC packet, which must rebuild it without help
// from other media.
INSTANTIATE_TEST_SUITE_P(Intervals, RuxRtpFecLoss, ::testing::Values(1u, 4u));

} // namespace
