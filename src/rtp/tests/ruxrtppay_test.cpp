// H.224, AAC-LD and G.722.1 payloaders and depayloaders.
#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "rtp_element_testutil.h"
#include "ruxrtppay.h"

namespace
{

// Runs payloaders and depayloaders in a GstHarness and compares what goes in with what comes out.
// The payloader tests push raw media, split each resulting RTP packet with parse() and read the
// negotiated output caps through capsInt() and capsString(). The depayloader test goes the other
// way: rtpBuffer() wraps a payload in an RTP packet, and the element has to give the same payload
// back. Both directions take their data from counting(), so an expected payload can be rebuilt
// from its size alone.
class RuxRtpPay : public RtpElementTest
{
};

struct Packet {
  bool marker = false;
  uint8_t pt = 0;
  Bytes payload;
};

// Takes over the caller's reference to the buffer and releases it. The payload is copied before
// the unmap, because the pointer from GStreamer is valid only while the packet is mapped.
Packet parse(GstBuffer *b)
{
  Packet p;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  EXPECT_TRUE(gst_rtp_buffer_map(b, GST_MAP_READ, &rtp));
  p.marker = gst_rtp_buffer_get_marker(&rtp);
  p.pt = gst_rtp_buffer_get_payload_type(&rtp);
  const uint8_t *d = static_cast<const uint8_t *>(gst_rtp_buffer_get_payload(&rtp));
  p.payload.assign(d, d + gst_rtp_buffer_get_payload_len(&rtp));
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_unref(b);
  return p;
}

// Looks at the caps that arrived on the harness's sink pad, which are those the tested element
// negotiated for its output. A result of -1 means that there are no caps yet or no integer field
// of that name, since a failed lookup leaves v alone.
int capsInt(GstHarness *h, const char *field)
{
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  int v = -1;
  if (caps) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), field, &v);
    gst_caps_unref(caps);
  }
  return v;
}

// The string belongs to the caps structure, so it is copied before the caps are released. Missing
// caps and a missing field both give an empty string.
std::string capsString(GstHarness *h, const char *field)
{
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  std::string v;
  if (caps) {
    const char *s = gst_structure_get_string(gst_caps_get_structure(caps, 0), field);
    v = s ? s : "";
    gst_caps_unref(caps);
  }
  return v;
}

// Byte i is i * 7 modulo 256, so byte 36 is 252 and byte 37 wraps to 3. As 7 is odd, the pattern
// repeats only after 256 bytes, and lost or shifted data shows up in a comparison.
Bytes counting(size_t n)
{
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(i * 7);
  return b;
}

TEST_F(RuxRtpPay, WholeMessagePayloadersSendOnePacketWithTheMarker)
{
  struct Case {
    const char *factory, *caps, *encoding;
    int clockRate;
  };
  const Case cases[] = {
      {"ruxrtph224pay", "application/h224", "h224", 4800},
      {"rtpaacldpay", "audio/MP4A-LATM,rate=90000,bitrate=64000", "MP4A-LATM", 90000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.factory);
    GstHarness *h = gst_harness_new(c.factory);
    gst_harness_set_src_caps_str(h, c.caps);
    // 1600 bytes is already more than a usual 1500-byte Ethernet MTU, yet one packet is expected.
    for (size_t size : {300, 1600, RUX_RTP_MAX_UNFRAGMENTED}) {
      GstBuffer *in = toBuffer(counting(size));
      GST_BUFFER_PTS(in) = 40 * GST_MSECOND;
      ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(h);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(GST_BUFFER_PTS(out), 40 * GST_MSECOND);
      const Packet p = parse(out);
      EXPECT_TRUE(p.marker);
      EXPECT_GE(p.pt, 96);
      EXPECT_EQ(p.payload, counting(size));
      // An empty queue after a single pull proves that the message was not split.
      EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    }
    EXPECT_EQ(capsInt(h, "clock-rate"), c.clockRate);
    EXPECT_EQ(capsString(h, "encoding-name"), c.encoding);
    // Larger than a datagram can carry: dropped.
    EXPECT_EQ(gst_harness_push(h, toBuffer(counting(RUX_RTP_MAX_UNFRAGMENTED + 1))), GST_FLOW_OK);
    // The non-blocking pull is used because gst_harness_pull would wait for a buffer that is not
    // coming.
    EXPECT_EQ(gst_harness_try_pull(h), nullptr);
    gst_harness_teardown(h);
  }
}

TEST_F(RuxRtpPay, G7221PayloaderSendsWholeFramesOfTheBitRate)
{
  struct Case {
    int bitrate;
    size_t frame;
  };
  // A frame lasts 20 ms: 24000 bit/s * 0.02 s / 8 is 60 bytes, and 32000 bit/s gives 80.
  for (const Case c : {Case{24000, 60}, Case{32000, 80}}) {
    SCOPED_TRACE(c.bitrate);
    GstHarness *h = gst_harness_new("rtpg7221pay");
    const std::string caps =
        "audio/x-adpcm,layout=g7221,rate=16000,channels=1,bitrate=" + std::to_string(c.bitrate);
    gst_harness_set_src_caps_str(h, caps.c_str());
    // Three frames and a part of the fourth.
    GstBuffer *in = toBuffer(counting(3 * c.frame + 10));
    GST_BUFFER_PTS(in) = 0;
    ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    size_t total = 0;
    // The packets may hold one frame or several. The test only asks that no frame is cut and that
    // the sum is right: with 60-byte frames, 190 bytes go in and 180 come out.
    while (GstBuffer *b = gst_harness_try_pull(h)) {
      const Packet p = parse(b);
      EXPECT_EQ(p.payload.size() % c.frame, 0u);
      total += p.payload.size();
    }
    EXPECT_EQ(total, 3 * c.frame);
    EXPECT_EQ(capsInt(h, "bitrate"), c.bitrate);
    EXPECT_EQ(capsInt(h, "clock-rate"), 16000);
    EXPECT_EQ(capsString(h, "encoding-name"), "G7221");
    gst_harness_teardown(h);
  }
}

GstBuffer *rtpBuffer(const Bytes &payload, bool marker = true)
{
  Bytes p = rtpTestPacket(7, 1600, 0x1234, 0, 0, marker, 0, -1, 0);
  p.insert(p.end(), payload.begin(), payload.end());
  return toBuffer(p);
}

TEST_F(RuxRtpPay, DepayloadersReturnThePayloadAndDropEmptyOnes)
{
  // A duration of GST_CLOCK_TIME_NONE or a null field name turns that check off for the case.
  struct Case {
    const char *factory, *caps;
    size_t good, shortSize;
    GstClockTime duration;
    const char *field;
    int value;
  };
  // For G.722.1, 120 bytes at 24000 bit/s are two 60-byte frames, hence 40 ms. The last case names
  // no bit rate and expects 32000, so its 80 bytes are one frame of 20 ms.
  const Case cases[] = {
      {"ruxrtph224depay",
       "application/x-rtp,media=application,payload=96,clock-rate=4800,encoding-name=h224", 300, 0,
       GST_CLOCK_TIME_NONE, nullptr, 0},
      {"rtpaaclddepay",
       "application/x-rtp,media=audio,payload=96,clock-rate=90000,encoding-name=MP4A-LATM,"
       "bitrate=64000",
       120, 0, GST_CLOCK_TIME_NONE, "bitrate", 64000},
      {"rtpg7221depay",
       "application/x-rtp,media=audio,payload=96,clock-rate=16000,encoding-name=G7221,"
       "bitrate=24000",
       120, 59, 40 * GST_MSECOND, "bitrate", 24000},
      {"rtpg7221depay",
       "application/x-rtp,media=audio,payload=96,clock-rate=16000,encoding-name=G7221", 80, 79,
       20 * GST_MSECOND, "bitrate", 32000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.factory) + " " + c.caps);
    GstHarness *h = gst_harness_new(c.factory);
    gst_harness_set_src_caps_str(h, c.caps);
    ASSERT_EQ(gst_harness_push(h, rtpBuffer(counting(c.good))), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    if (c.duration != GST_CLOCK_TIME_NONE) {
      EXPECT_EQ(GST_BUFFER_DURATION(out), c.duration);
    }
    EXPECT_EQ(takeBytes(out), counting(c.good));
    if (c.field) {
      EXPECT_EQ(capsInt(h, c.field), c.value);
    }
    for (size_t bad : {size_t(0), c.shortSize}) {
      ASSERT_EQ(gst_harness_push(h, rtpBuffer(counting(bad))), GST_FLOW_OK);
      EXPECT_EQ(gst_harness_try_pull(h), nullptr) << bad;
    }
    gst_harness_teardown(h);
  }
}

} // namespace
