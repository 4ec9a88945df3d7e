// Our RTP elements against GStreamer's own: srtpenc/srtpdec, rtpulpfecenc/rtpulpfecdec,
// rtpmp4apay/rtpmp4adepay, rtpsirendepay, and tshark's RTP dissector.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <unistd.h>

#include "pcap_writer.h"
#include "rtp_element_testutil.h"

namespace
{

// Sends generated packets through an element of one implementation and checks with the other that
// the same bytes come out. The SRTP, AAC-LD and G.722.1 tests run whole pipelines through
// runPipeline, which feeds a list of buffers and collects the output until end of stream. The FEC
// tests push packets one at a time through harnesses, so that they can drop chosen packets between
// encoder and decoder. The H.224 test writes the packets to a capture file and compares what
// tshark and the H.224 decoder tool read from it. Payloads come from a fixed formula, so expected
// bytes can be computed again.
class RtpElementsInterop : public RtpElementTest
{
};

// Runs appsrc -> desc -> appsink over the given buffers; the data of every output buffer.
std::vector<Bytes> runPipeline(const std::string &desc, const char *caps,
                               const std::vector<Bytes> &input,
                               const std::function<void(GstElement *)> &configure = {})
{
  // The names src and sink are looked up below, so desc must not use them for its own elements.
  // sync=false lets the sink hand out buffers at once instead of waiting for their timestamps.
  const std::string full =
      "appsrc name=src format=time ! " + desc + " ! appsink name=sink sync=false";
  GError *err = nullptr;
  GstElement *pipe = gst_parse_launch(full.c_str(), &err);
  // gst_parse_launch can report an error and still return a pipeline, so the error and the null
  // pointer are checked separately.
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (!pipe)
    return {};
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  GstCaps *c = gst_caps_from_string(caps);
  g_object_set(src, "caps", c, nullptr);
  gst_caps_unref(c);
  // Runs before the pipeline starts, so that keys and other properties are in place when the first
  // packet arrives.
  if (configure)
    configure(pipe);
  EXPECT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstClockTime pts = 0;
  for (const Bytes &b : input) {
    GstBuffer *buf = toBuffer(b);
    GST_BUFFER_PTS(buf) = pts;
    // 20 ms a buffer, which matches 160 samples at 8000 Hz in the PCMU stream.
    pts += 20 * GST_MSECOND;
    // The push takes over the buffer's reference, so there is no unref here.
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buf), GST_FLOW_OK);
  }
  // Without end of stream the loop below could not tell a finished pipeline from a slow one and
  // would end by timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<Bytes> out;
  // A null sample means end of stream or 5 seconds without output, so a stalled pipeline gives a
  // short result instead of hanging the test.
  while (GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    out.push_back(fromBuffer(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
  }
  GstBus *bus = gst_element_get_bus(pipe);
  // Read before the pipeline goes to NULL, because that change flushes the bus and would lose the
  // error messages. The pop does not wait, and each error becomes a test failure that names the
  // pipeline.
  while (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError *e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    ADD_FAILURE() << desc << ": " << e->message;
    g_error_free(e);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  // An element must be in the NULL state before its last reference goes.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return out;
}

// Repeatable filler that differs from seed to seed: seed 1 gives 31, 38, 45 and so on, modulo 256.
// A shifted or swapped block therefore shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed)
{
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(seed * 31 + i * 7);
  return b;
}

// ---- SRTP ----

struct SrtpSuite {
  // The suite's name in our crypto-settings text, then GStreamer's names for its cipher and
  // authentication.
  const char *ours, *cipher, *auth;
  // Length of the master key alone; the tests add 14 bytes for the salt.
  size_t keyBytes;
};
const SrtpSuite kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", "aes-128-icm", "hmac-sha1-80", 16},
    {"AES_CM_128_HMAC_SHA1_32", "aes-128-icm", "hmac-sha1-32", 16},
    {"AES_CM_256_HMAC_SHA1_80", "aes-256-icm", "hmac-sha1-80", 32},
};
// srtpdec looks up its key by SSRC, so the packets and the caps must carry the same number.
const uint32_t kSrtpSsrc = 0x5EC0DE01;

std::string toHex(const Bytes &b)
{
  std::string s;
  char d[3];
  for (uint8_t v : b) {
    std::snprintf(d, sizeof d, "%02X", v);
    s += d;
  }
  return s;
}

// 200 PCMU packets and their payloads.
void pcmuStream(std::vector<Bytes> *packets, std::vector<Bytes> *payloads)
{
  // Sequence numbers 6000 to 6199, with timestamps 160 apart: 20 ms at 8000 Hz.
  for (uint16_t i = 0; i < 200; i++) {
    Bytes p = rtpTestPacket(uint16_t(6000 + i), 160u * i, kSrtpSsrc, 0, 0, false, 0, -1, 0);
    // Overwrites the whole byte, so the marker bit is cleared together with the payload type.
    p[1] = 0; // PCMU
    const Bytes payload = pattern(160, uint8_t(i));
    p.insert(p.end(), payload.begin(), payload.end());
    packets->push_back(p);
    payloads->push_back(payload);
  }
}

// Joining the buffers makes the comparison independent of where the depayloader cuts its output,
// while a lost, repeated or reordered packet still changes the result.
Bytes concatAll(const std::vector<Bytes> &v)
{
  Bytes out;
  for (const Bytes &b : v)
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(RtpElementsInterop, OurSrtpEncoderToSrtpdec)
{
  std::vector<Bytes> packets, payloads;
  pcmuStream(&packets, &payloads);
  for (const SrtpSuite &s : kSuites) {
    SCOPED_TRACE(s.ours);
    // Key and salt in one run, key first, the order both sides expect. For a 16-byte key this is
    // 30 bytes, or 60 hex digits in the settings text.
    const Bytes keySalt = pattern(s.keyBytes + 14, 0x42);
    // srtpdec takes its key and algorithms from the caps, so they are set on appsrc and have to
    // travel through our encoder. SRTCP is given the 80-bit tag even for the 32-bit suite, as in
    // our own parser.
    const std::string caps = std::string("application/x-srtp,media=audio,payload=0,clock-rate=8000,"
                                         "encoding-name=PCMU,ssrc=(uint)") +
                             std::to_string(kSrtpSsrc) + ",roc=(uint)0,srtp-key=(buffer)" +
                             toHex(keySalt) + ",srtp-cipher=" + s.cipher + ",srtp-auth=" + s.auth +
                             ",srtcp-cipher=" + s.cipher + ",srtcp-auth=hmac-sha1-80";
    // MKI length 0 means that no MKI is used, which matches the caps given to srtpdec.
    const std::string text = std::string(s.ours) + "|MKI:0:0|" + toHex(keySalt);
    const auto out = runPipeline("ruxsrtpencoder name=enc ! dec.rtp_sink srtpdec name=dec "
                                 "dec.rtp_src ! rtppcmudepay",
                                 caps.c_str(), packets, [&](GstElement *pipe) {
                                   GstElement *enc = gst_bin_get_by_name(GST_BIN(pipe), "enc");
                                   g_object_set(enc, "crypto-settings", text.c_str(), nullptr);
                                   gst_object_unref(enc);
                                 });
    // Compared inside EXPECT_TRUE so that a failure prints a buffer count rather than 32000 bytes.
    EXPECT_TRUE(concatAll(out) == concatAll(payloads)) << out.size() << " buffers";
  }
}

const char kPcmuCaps[] =
    "application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU";

TEST_F(RtpElementsInterop, SrtpencToOurSrtpDecoder)
{
  std::vector<Bytes> packets, payloads;
  pcmuStream(&packets, &payloads);
  for (const SrtpSuite &s : kSuites) {
    SCOPED_TRACE(s.ours);
    const Bytes keySalt = pattern(s.keyBytes + 14, 0x24);
    const std::string text = std::string(s.ours) + "|MKI:0:0|" + toHex(keySalt);
    // The description starts with the request pad enc.rtp_sink_0 because runPipeline puts "appsrc
    // ! " in front of it. The matching source pad, rtp_src_0, then feeds our decoder.
    const auto plain =
        runPipeline(std::string("enc.rtp_sink_0 srtpenc name=enc rtp-cipher=") + s.cipher +
                        " rtp-auth=" + s.auth + " rtcp-cipher=" + s.cipher +
                        " rtcp-auth=hmac-sha1-80 enc.rtp_src_0 ! ruxsrtpdecoder name=dec",
                    kPcmuCaps, packets, [&](GstElement *pipe) {
                      GstElement *enc = gst_bin_get_by_name(GST_BIN(pipe), "enc");
                      // srtpenc takes key and salt as one buffer, while our decoder gets the same
                      // bytes as hex text. The property keeps its own reference, so this one is
                      // released after the set.
                      GstBuffer *key = toBuffer(keySalt);
                      g_object_set(enc, "key", key, nullptr);
                      gst_buffer_unref(key);
                      gst_object_unref(enc);
                      GstElement *dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
                      g_object_set(dec, "crypto-settings", text.c_str(), nullptr);
                      gst_object_unref(dec);
                    });
    // The decrypted packets, as plain RTP, through GStreamer's depayloader.
    const auto out = runPipeline("rtppcmudepay", kPcmuCaps, plain);
    EXPECT_TRUE(concatAll(out) == concatAll(payloads)) << out.size() << " buffers";
  }
}

// ---- FEC ----

const uint8_t kFecPt = 22;
// Equals the decimal 305441741 in the caps below; change both together.
const uint32_t kFecSsrc = 0x1234ABCD;
const char kVideoCaps[] = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,"
                          "payload=96,ssrc=(uint)305441741";

TEST_F(RtpElementsInterop, RtpulpfecencStreamWithLossesComesBackWhole)
{
  GstHarness *enc = gst_harness_new_parse("rtpulpfecenc pt=22 percentage=25 multipacket=true");
  gst_harness_set_src_caps_str(enc, kVideoCaps);
  std::vector<Bytes> stream;
  for (int frame = 0; frame < 5; frame++) {
    for (int k = 0; k < 4; k++) {
      const int i = frame * 4 + k;
      // The four packets of a frame share a timestamp and the last has the marker. Sizes grow from
      // 60 to 307 bytes, so a rebuilt packet must get its length right as well as its content.
      Bytes m = rtpTestPacket(uint16_t(700 + i), 3000u * frame, kFecSsrc, 60 + 13 * i, uint8_t(i),
                              k == 3, k == 1 ? 1 : 0, k == 2 ? 1 : -1, 0);
      GstBuffer *b = toBuffer(m);
      GST_BUFFER_PTS(b) = GST_MSECOND * 33 * frame;
      ASSERT_EQ(gst_harness_push(enc, b), GST_FLOW_OK);
      while (GstBuffer *o = gst_harness_try_pull(enc))
        stream.push_back(takeBytes(o));
    }
  }
  gst_harness_teardown(enc);
  // The media packets as sent, renumbered around the FEC packets.
  std::vector<Bytes> media;
  // The mask strips the marker bit from the payload type. The expected packets are taken from the
  // encoder's output because their sequence numbers differ from those pushed in.
  for (const Bytes &p : stream)
    if ((p[1] & 0x7f) != kFecPt)
      media.push_back(p);
  ASSERT_EQ(media.size(), 20u);

  GstHarness *dec = gst_harness_new("ruxrtpfecdecoder");
  gst_harness_set_src_caps_str(dec, kVideoCaps);
  g_object_set(dec->element, "enabled", TRUE, nullptr);
  // Lose the second media packet after every FEC packet (and the very first group's too).
  std::vector<Bytes> got;
  int mediaSinceFec = 0, lost = 0;
  for (const Bytes &p : stream) {
    const bool fec = (p[1] & 0x7f) == kFecPt;
    // Media packets are counted from the last FEC packet. In M M M M F the second M is dropped,
    // the rest pass and F restarts the count, so five such groups lose five packets, one each.
    if (!fec && ++mediaSinceFec == 2) {
      lost++;
      continue;
    }
    if (fec)
      mediaSinceFec = 0;
    ASSERT_EQ(gst_harness_push(dec, toBuffer(p)), GST_FLOW_OK);
    while (GstBuffer *o = gst_harness_try_pull(dec))
      got.push_back(takeBytes(o));
  }
  guint recovered = 0;
  g_object_get(dec->element, "stats", &recovered, nullptr);
  gst_harness_teardown(dec);
  EXPECT_EQ(lost, 5);
  EXPECT_EQ(recovered, 5u);
  // A rebuilt packet can appear only once the FEC packet has arrived, behind media that was sent
  // after it. Plain numeric order is enough here, since the numbers start near 700 and do not
  // wrap.
  std::sort(got.begin(), got.end(),
            [](const Bytes &a, const Bytes &b) { return (a[2] << 8 | a[3]) < (b[2] << 8 | b[3]); });
  // Equality also shows that the decoder passes no FEC packet downstream.
  EXPECT_TRUE(got == media) << got.size() << " packets";
}

// Seeded loss of media and FEC packets from GStreamer's encoder: every media packet lost alone
// from the set one received FEC packet protects comes back.
TEST_F(RtpElementsInterop, RtpulpfecencSeededLossEveryLoneLossRebuilt)
{
  for (int percentage : {25, 50, 100}) {
    SCOPED_TRACE(percentage);
    GstHarness *enc = gst_harness_new_parse(
        ("rtpulpfecenc pt=22 multipacket=true percentage=" + std::to_string(percentage)).c_str());
    gst_harness_set_src_caps_str(enc, kVideoCaps);
    std::vector<Bytes> stream;
    for (int frame = 0; frame < 150; frame++)
      for (int k = 0; k < 4; k++) {
        const int i = frame * 4 + k;
        // Starting at 65000, 600 media packets run past 65535, so the sequence numbers wrap within
        // the stream. Sizes stay between 60 and 359 bytes.
        GstBuffer *b = toBuffer(rtpTestPacket(uint16_t(65000 + i), 3000u * frame, kFecSsrc,
                                              60 + (13 * i) % 300, uint8_t(i), k == 3, 0, -1, 0));
        GST_BUFFER_PTS(b) = GST_MSECOND * 33 * frame;
        ASSERT_EQ(gst_harness_push(enc, b), GST_FLOW_OK);
        while (GstBuffer *o = gst_harness_try_pull(enc))
          stream.push_back(takeBytes(o));
      }
    gst_harness_teardown(enc);

    GstHarness *dec = gst_harness_new("ruxrtpfecdecoder");
    gst_harness_set_src_caps_str(dec, kVideoCaps);
    g_object_set(dec->element, "enabled", TRUE, nullptr);
    // A fixed seed for each percentage makes a failing loss pattern repeatable.
    std::mt19937 rng(77 + percentage);
    std::bernoulli_distribution lose(0.08);
    std::map<uint16_t, Bytes> sent, arrived, delivered;
    std::vector<std::pair<uint16_t, uint64_t>> fecArrived; // SN base, mask as 48 bits
    for (const Bytes &p : stream) {
      const bool fec = (p[1] & 0x7f) == kFecPt;
      const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
      // Recorded before the loss is drawn, so the original of a dropped packet is at hand for the
      // comparison.
      if (!fec)
        sent[seq] = p;
      if (lose(rng))
        continue;
      if (fec) {
        // The FEC header follows the 12-byte RTP header and the mask starts at byte 24. It is
        // shifted so that its first bit lands on bit 47; bit 0x40 of byte 12 tells that 32 more
        // mask bits follow. With base 65000, a first mask byte of 0xF0 covers 65000 to 65003.
        uint64_t mask = uint64_t(p[24]) << 40 | uint64_t(p[25]) << 32;
        if (p[12] & 0x40)
          mask |= uint64_t(p[26]) << 24 | uint64_t(p[27]) << 16 | p[28] << 8 | p[29];
        fecArrived.push_back({uint16_t(p[14] << 8 | p[15]), mask});
      } else {
        arrived[seq] = p;
      }
      ASSERT_EQ(gst_harness_push(dec, toBuffer(p)), GST_FLOW_OK);
      while (GstBuffer *o = gst_harness_try_pull(dec)) {
        Bytes out = takeBytes(o);
        delivered[uint16_t(out[2] << 8 | out[3])] = out;
      }
    }
    gst_harness_teardown(dec);

    // The least the decoder must deliver: what arrived, plus the packets added below.
    std::map<uint16_t, Bytes> expected = arrived;
    for (auto [base, mask] : fecArrived) {
      std::vector<uint16_t> missing;
      // Bit 47 - d stands for sequence number base + d. The cast wraps the sum, so base 65534 with
      // d = 3 is packet 1.
      for (int d = 0; d < 48; d++)
        if ((mask >> (47 - d)) & 1 && !arrived.count(uint16_t(base + d)))
          missing.push_back(uint16_t(base + d));
      // One FEC packet can restore one missing packet, not two. Losses are judged against what
      // arrived on the wire, so a packet that becomes recoverable only after another rebuild is
      // not demanded.
      if (missing.size() == 1)
        expected[missing[0]] = sent.at(missing[0]);
    }
    // Guards against a loss pattern with nothing to rebuild, under which the check below would
    // prove little.
    ASSERT_GT(expected.size(), arrived.size());
    size_t absent = 0;
    for (const auto &[seq, p] : expected)
      absent += delivered.count(seq) && delivered[seq] == p ? 0 : 1;
    EXPECT_EQ(absent, 0u) << expected.size() - arrived.size() << " recoverable, "
                          << delivered.size() - arrived.size() << " rebuilt";
  }
}

TEST_F(RtpElementsInterop, RtpulpfecdecRecoversFromOurEncoder)
{
  GstHarness *enc = gst_harness_new("ruxrtpfecencoder");
  gst_harness_set_src_caps_str(enc, kVideoCaps);
  g_object_set(enc->element, "enabled", TRUE, nullptr);
  std::vector<Bytes> stream;
  for (int i = 0; i < 4; i++) {
    GstBuffer *b = toBuffer(rtpTestPacket(uint16_t(1000 + i), 3000u * i, kFecSsrc, 100 + 40 * i,
                                          uint8_t(i), i == 3, i == 2 ? 2 : 0, -1, 0));
    GST_BUFFER_PTS(b) = GST_MSECOND * 10 * i;
    ASSERT_EQ(gst_harness_push(enc, b), GST_FLOW_OK);
    while (GstBuffer *o = gst_harness_try_pull(enc))
      stream.push_back(takeBytes(o));
  }
  gst_harness_teardown(enc);
  // Four media packets and one FEC packet.
  ASSERT_EQ(stream.size(), 5u);

  // rtpstorage keeps 10 seconds of packets, given in nanoseconds, for rtpulpfecdec to rebuild
  // from.
  GstHarness *dec = gst_harness_new_parse("rtpstorage size-time=10000000000 ! rtpulpfecdec pt=22");
  gst_harness_set_src_caps_str(dec, kVideoCaps);
  const uint16_t lostSeq = 1002;
  Bytes lost;
  // Iterates over copies, because the FEC packet's header is rewritten before it is pushed.
  for (Bytes p : stream) {
    if ((p[1] & 0x7f) == kFecPt) {
      // GStreamer looks for FEC in the media's sequence space.
      p[2] = uint8_t(1004 >> 8);
      p[3] = uint8_t(1004 & 0xff);
    } else if ((p[2] << 8 | p[3]) == lostSeq) {
      lost = p;
      continue;
    }
    ASSERT_EQ(gst_harness_push(dec, toBuffer(p)), GST_FLOW_OK);
  }
  // Drops the media that simply passed through, so that the next pull can only return the rebuilt
  // packet.
  while (GstBuffer *b = gst_harness_try_pull(dec))
    gst_buffer_unref(b);
  // rtpulpfecdec attempts a recovery when this event reports a loss, not when the FEC packet
  // arrives. The 20 ms timestamp is that of the third packet, number 1002, sent with 10 ms
  // spacing.
  ASSERT_TRUE(gst_harness_push_event(
      dec, gst_event_new_custom(
               GST_EVENT_CUSTOM_DOWNSTREAM,
               gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT, guint(lostSeq),
                                 "timestamp", G_TYPE_UINT64, guint64(20 * GST_MSECOND), "duration",
                                 G_TYPE_UINT64, guint64(10 * GST_MSECOND), nullptr))));
  GstBuffer *rebuilt = gst_harness_try_pull(dec);
  ASSERT_NE(rebuilt, nullptr);
  Bytes got = takeBytes(rebuilt);
  gst_harness_teardown(dec);
  // The decoder renumbers its output; everything else must be the lost packet.
  ASSERT_EQ(got.size(), lost.size());
  got[2] = lost[2];
  got[3] = lost[3];
  EXPECT_TRUE(got == lost);
}

// ---- AAC-LD ----

// One LATM frame: PayloadLengthInfo (0xFF per 255 bytes, then the rest) and the data.
Bytes latm(const Bytes &frame)
{
  // A frame of 254 bytes gets the prefix FE, one of 255 gets FF 00 and one of 300 gets FF 2D. The
  // closing byte is needed even when it is 0, because a byte below FF ends the length.
  Bytes out;
  size_t n = frame.size();
  for (; n >= 255; n -= 255)
    out.push_back(0xFF);
  out.push_back(uint8_t(n));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::vector<Bytes> aacFrames()
{
  std::vector<Bytes> frames;
  // Sizes run from 40 to 477 bytes: the first ten frames have a one-byte length prefix, the other
  // ten a two-byte one.
  for (size_t i = 0; i < 20; i++)
    frames.push_back(pattern(40 + 23 * i, uint8_t(i)));
  return frames;
}

const char kAacCaps[] =
    "audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2,codec_data=(buffer)1190";
// What the SDP side signals for that stream (one frame per packet); rtpmp4adepay needs it.
const char kLatmRtpCaps[] =
    "application/x-rtp,media=audio,payload=96,clock-rate=90000,encoding-name=MP4A-LATM,"
    "cpresent=(string)0,config=(string)400023203fc0";

// Holds for packets with the bare 12-byte RTP header, without CSRC entries or extension.
Bytes payloadOf(const Bytes &packet)
{
  return Bytes(packet.begin() + 12, packet.end());
}

TEST_F(RtpElementsInterop, OurAacLdPayloaderMatchesRtpmp4apay)
{
  const auto frames = aacFrames();
  std::vector<Bytes> in;
  for (const Bytes &f : frames)
    in.push_back(latm(f));
  // Our payloader is given frames that already have their length prefix, while rtpmp4apay gets raw
  // frames and adds it. Payloads are compared rather than packets, since the two streams need not
  // share sequence numbers or SSRC.
  const auto ours = runPipeline("rtpaacldpay", "audio/MP4A-LATM,rate=90000,bitrate=64000", in);
  const auto theirs = runPipeline("rtpmp4apay", kAacCaps, frames);
  ASSERT_EQ(ours.size(), frames.size());
  ASSERT_EQ(theirs.size(), frames.size());
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_TRUE(payloadOf(ours[i]) == payloadOf(theirs[i])) << i;
    EXPECT_TRUE(payloadOf(ours[i]) == in[i]) << i;
    EXPECT_TRUE(ours[i][1] & 0x80) << i; // marker
  }
  // rtpmp4adepay reads both streams alike (it passes the very first packet whole).
  const auto fromOurs = runPipeline("rtpmp4adepay", kLatmRtpCaps, ours);
  const auto fromTheirs = runPipeline("rtpmp4adepay", kLatmRtpCaps, theirs);
  EXPECT_TRUE(fromOurs == fromTheirs);
  ASSERT_EQ(fromOurs.size(), frames.size());
  // Frame 0 is left out on both sides because of that first packet.
  EXPECT_TRUE(std::vector<Bytes>(fromOurs.begin() + 1, fromOurs.end()) ==
              std::vector<Bytes>(frames.begin() + 1, frames.end()));
}

TEST_F(RtpElementsInterop, Rtpmp4apayToOurAacLdDepayloader)
{
  const auto frames = aacFrames();
  // Our depayloader hands out frames with the length prefix still on, so the expected data has it
  // too.
  std::vector<Bytes> expected;
  for (const Bytes &f : frames)
    expected.push_back(latm(f));
  const auto out = runPipeline("rtpmp4apay ! rtpaaclddepay", kAacCaps, frames);
  EXPECT_TRUE(out == expected) << out.size() << " frames";
}

// ---- G.722.1 ----

TEST_F(RtpElementsInterop, OurG7221PacketsThroughRtpsirendepay)
{
  for (int bitrate : {24000, 32000}) {
    SCOPED_TRACE(bitrate);
    // Bytes in 20 ms, that is bitrate / 8 / 50: 60 at 24000 and 80 at 32000.
    const size_t frame = size_t(bitrate / 400);
    std::vector<Bytes> in;
    for (int i = 0; i < 10; i++)
      in.push_back(pattern(frame, uint8_t(i)));
    const std::string caps =
        "audio/x-adpcm,layout=g7221,rate=16000,channels=1,bitrate=" + std::to_string(bitrate);
    // Both ptime limits are 20 ms in nanoseconds, which holds the payloader to one frame a packet.
    // capssetter then renames the encoding, because rtpsirendepay accepts SIREN; the packets
    // themselves stay as they are.
    const auto out = runPipeline(
        "rtpg7221pay min-ptime=20000000 max-ptime=20000000 ! capssetter replace=true "
        "caps=\"application/x-rtp,media=audio,payload=96,clock-rate=16000,encoding-name=SIREN\" "
        "! rtpsirendepay",
        caps.c_str(), in);
    EXPECT_TRUE(out == in) << out.size() << " frames";
  }
}

// ---- tshark and the H.224 frames ----

std::string h224DecodeTool()
{
  const char *bin = g_getenv("KEZ_BIN_DIR");
  return std::string(bin ? bin : ".") + "/h224-decode";
}

// The H.224 library's decoder tool's line for a frame; empty when it refused the frame.
std::string decodeH224(const Bytes &frame)
{
  gchar *path = nullptr;
  const gint fd = g_file_open_tmp("h224-frame-XXXXXX", &path, nullptr);
  if (fd < 0)
    return "";
  // The descriptor served to create a unique file; the contents are written by name.
  close(fd);
  g_file_set_contents(path, reinterpret_cast<const gchar *>(frame.data()), gssize(frame.size()),
                      nullptr);
  const std::string tool = h224DecodeTool();
  const gchar *argv[] = {tool.c_str(), path, nullptr};
  gchar *out = nullptr;
  gint status = -1;
  std::string line;
  // The tool is started without a shell, so the path needs no quoting. Its output counts only if
  // it exits with status 0; otherwise line stays empty.
  if (g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                   nullptr, nullptr, &out, nullptr, &status, nullptr) &&
      g_spawn_check_wait_status(status, nullptr))
    line = out ? out : "";
  g_free(out);
  g_unlink(path);
  g_free(path);
  return line;
}

Bytes fromHexText(const std::string &text)
{
  Bytes b;
  std::string digits;
  // Skips separators and line ends, so "01:c0" and "01c0" both give 01 C0. An odd last digit is
  // dropped.
  for (char c : text)
    if (g_ascii_isxdigit(c))
      digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes h224Frame(uint8_t client, const Bytes &data)
{
  // Byte 7 carries the client number, and the 0xC0 after it is what the decoder tool prints as
  // seg=0xC0.
  Bytes f = {0x00, 0x71, 0x03, 0, 0, 0, 0, client, 0xC0};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST_F(RtpElementsInterop, TsharkReadsOurH224PacketsAsRtp)
{
  // Far-end camera control frames and their fields as the H.224 library reads them.
  const struct {
    Bytes frame;
    // The tool's complete output including the newline, since decodeH224 does not trim it.
    const char *fields;
  } messages[] = {
      {h224Frame(1, {0x01, 0xC0, 0x04}), "client=1 seg=0xC0 h281=1 action=0xC0 timeout-ms=200\n"},
      {h224Frame(0, {0x01, 0x00, 0x03, 0x01, 0x82, 0x7F, 1, 2, 3, 4, 5}),
       "client=0 seg=0xC0 cme=1 resp=0 clients=1,2+,127\n"},
      {h224Frame(1, {0x03, 0x30}), "client=1 seg=0xC0 h281=3 action=0x30\n"},
  };
  // Checked up front, because a missing tool would otherwise look like a refused frame: decodeH224
  // returns an empty text for both.
  ASSERT_TRUE(g_file_test(h224DecodeTool().c_str(), G_FILE_TEST_IS_EXECUTABLE))
      << "missing " << h224DecodeTool();
  // Fixed offsets and SSRC make the headers predictable; 2882338817 is the 0xabcd0001 expected
  // from tshark.
  GstHarness *h = gst_harness_new_parse(
      "ruxrtph224pay pt=100 seqnum-offset=4000 timestamp-offset=1000 ssrc=2882338817");
  gst_harness_set_src_caps_str(h, "application/h224");
  PcapWriter pcap;
  GstClockTime pts = 0;
  for (const auto &m : messages) {
    // Every frame through the library's own decoder first: the vectors are sound.
    ASSERT_EQ(decodeH224(m.frame), m.fields);
    GstBuffer *b = toBuffer(m.frame);
    GST_BUFFER_PTS(b) = pts;
    pts += 100 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
    // Port 5006 has to match the tshark option that declares this port to be RTP.
    pcap.addUdp(5004, 5006, takeBytes(gst_harness_pull(h)));
  }
  gst_harness_teardown(h);

  gchar *path = nullptr;
  const gint fd = g_file_open_tmp("h224-XXXXXX.pcap", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(pcap.write(path));
  const std::string text =
      runTshark(path, "-n -d udp.port==5006,rtp -T fields -E separator=, -e rtp.version "
                      "-e rtp.p_type -e rtp.marker -e rtp.seq -e rtp.timestamp -e rtp.ssrc "
                      "-e _ws.malformed -e _ws.expert -e rtp.payload");
  g_unlink(path);
  g_free(path);

  // Version 2, our payload type, marker, consecutive numbers, a 4800 Hz clock, no malformed
  // or expert item, and a payload whose H.224 fields read as sent.
  gchar **lines = g_strsplit(text.c_str(), "\n", -1);
  // The text ends in a newline, so splitting it yields one empty piece after the last packet's
  // line.
  ASSERT_EQ(g_strv_length(lines), G_N_ELEMENTS(messages) + 1) << text;
  for (guint i = 0; i < G_N_ELEMENTS(messages); i++) {
    const std::string line = lines[i];
    // The second packet must start with "2,100,1,4001,1480,0xabcd0001,,,": 100 ms at 4800 Hz is
    // 480 ticks. The commas at the end enclose the empty malformed and expert fields, so an entry
    // in either breaks the match.
    const std::string head = "2,100,1," + std::to_string(4000 + i) + "," +
                             std::to_string(1000 + 480 * i) + ",0xabcd0001,,,";
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    // The assertion above has shown that the line is at least as long as head, so substr cannot
    // throw.
    const Bytes payload = fromHexText(line.substr(head.size()));
    EXPECT_TRUE(payload == messages[i].frame) << line;
    EXPECT_EQ(decodeH224(payload), messages[i].fields);
  }
  g_strfreev(lines);
}

} // namespace
