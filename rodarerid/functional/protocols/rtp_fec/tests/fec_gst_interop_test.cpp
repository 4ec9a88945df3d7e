// Our FEC against GStreamer's RFC 5109 elements. GStreamer carries FEC packets in the
// media's own sequence space and recovers on a lost-packet event from a jitter buffer;
// the harness plays both parts.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <vector>

#include "fec_rfc5109.h"
#include "rtp_test_packet.h"

namespace
{

using Bytes = std::vector<uint8_t>;
const uint8_t kFecPt = 22;
const uint32_t kSsrc = 0x1234ABCD;
// The ssrc in the caps is kSsrc in decimal: 0x1234ABCD is 305441741.
const char kCaps[] = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,"
                     "payload=96,ssrc=(uint)305441741";

Bytes rtp(uint16_t seq, uint32_t ts, size_t payload, uint8_t fill, bool marker = false,
          int csrcs = 0, int extWords = -1)
{
  return rtpTestPacket(seq, ts, kSsrc, payload, uint8_t(fill * 13), marker, csrcs, extWords, 0);
}

GstBuffer *toBuffer(const Bytes &b, GstClockTime pts)
{
  // The buffer gets its own copy of the bytes, so the vector may go out of scope while the
  // pipeline still holds the buffer.
  GstBuffer *buf = gst_buffer_new_memdup(b.data(), b.size());
  GST_BUFFER_PTS(buf) = pts;
  return buf;
}

// Copies the contents out and leaves the reference with the caller, who still has to unref the
// buffer.
Bytes fromBuffer(GstBuffer *buf)
{
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  Bytes b(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return b;
}

class FecGstInterop : public ::testing::Test
{
protected:
  // Done once for the suite rather than per test, because GStreamer cannot be used again after
  // gst_deinit.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  static void TearDownTestSuite() { gst_deinit(); }
};

TEST_F(FecGstInterop, RtpulpfecdecRecoversFromOurFec)
{
  // rtpstorage keeps the recent packets from which the decoder rebuilds. Its size-time is in
  // nanoseconds, here 10 s, far longer than the 30 ms this test spans.
  GstHarness *h = gst_harness_new_parse("rtpstorage size-time=10000000000 ! rtpulpfecdec pt=22");
  gst_harness_set_src_caps_str(h, kCaps);

  FecRfc5109Tx tx;
  FecRfc5109Tx_reset(&tx, kFecPt);
  FecRfc5109Tx_start(&tx, 4);
  // This is packet i = 2, the one with two CSRCs and a header extension, so recovery has to cover
  // more than plain payload.
  const uint16_t lostSeq = 1002;
  Bytes lost;
  uint16_t seq = 1000;
  for (int i = 0; i < 4; i++) {
    Bytes m =
        rtp(seq, 3000u * i, 100 + 40 * i, uint8_t(i), i == 3, i == 2 ? 2 : 0, i == 2 ? 1 : -1);
    // The sender sees the lost packet too; it is withheld from the decoder only.
    FecRfc5109Out out[2];
    int n = FecRfc5109Tx_protect(&tx, m.data(), m.size(), false, out);
    if (seq == lostSeq)
      lost = m;
    else
      ASSERT_EQ(gst_harness_push(h, toBuffer(m, GST_MSECOND * 10 * i)), GST_FLOW_OK);
    seq++;
    ASSERT_EQ(n, i == 3 ? 1 : 0);
    if (n == 1) {
      // Into the media's sequence space, where GStreamer looks for FEC.
      Bytes fec(out[0].data, out[0].data + out[0].length);
      // seq has already moved past the last media packet, so the FEC packet becomes 1004. Its own
      // sequence number is not part of the parity, and the SN base in the FEC header stays 1000.
      fec[2] = uint8_t(seq >> 8);
      fec[3] = uint8_t(seq);
      seq++;
      ASSERT_EQ(gst_harness_push(h, toBuffer(fec, GST_MSECOND * 10 * i)), GST_FLOW_OK);
    }
  }
  // Media passes through; the FEC packet is not the decoder's to drop.
  while (GstBuffer *b = gst_harness_try_pull(h))
    gst_buffer_unref(b);

  // Stands in for the jitter buffer. The times match the lost packet, which would have been pushed
  // at 2 * 10 ms.
  GstEvent *ev = gst_event_new_custom(
      GST_EVENT_CUSTOM_DOWNSTREAM,
      gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT, guint(lostSeq), "timestamp",
                        G_TYPE_UINT64, guint64(20 * GST_MSECOND), "duration", G_TYPE_UINT64,
                        guint64(10 * GST_MSECOND), nullptr));
  ASSERT_TRUE(gst_harness_push_event(h, ev));
  GstBuffer *rebuilt = gst_harness_try_pull(h);
  ASSERT_NE(rebuilt, nullptr);
  Bytes got = fromBuffer(rebuilt);
  gst_buffer_unref(rebuilt);
  // The decoder renumbers its output; everything else must be the lost packet.
  ASSERT_EQ(got.size(), lost.size());
  got[2] = lost[2];
  got[3] = lost[3];
  EXPECT_EQ(got, lost);
  guint recovered = 0;
  GstElement *dec = gst_harness_find_element(h, "rtpulpfecdec");
  g_object_get(dec, "recovered", &recovered, nullptr);
  // gst_harness_find_element returned a reference of its own, which must be released before
  // teardown.
  gst_object_unref(dec);
  EXPECT_EQ(recovered, 1u);
  gst_harness_teardown(h);
}

TEST_F(FecGstInterop, WeRecoverFromRtpulpfecencStream)
{
  GstHarness *h = gst_harness_new_parse("rtpulpfecenc pt=22 percentage=25 multipacket=true");
  gst_harness_set_src_caps_str(h, kCaps);

  std::vector<Bytes> stream;
  for (int frame = 0; frame < 3; frame++) {
    for (int k = 0; k < 4; k++) {
      // Three frames of four packets give sequence numbers 500 to 511 with payloads of 60 to 247
      // bytes. Packets of a frame share a timestamp, and the last one carries the marker.
      int i = frame * 4 + k;
      Bytes m = rtp(uint16_t(500 + i), 3000u * frame, 60 + 17 * i, uint8_t(i), k == 3,
                    k == 1 ? 1 : 0, k == 2 ? 2 : -1);
      ASSERT_EQ(gst_harness_push(h, toBuffer(m, GST_MSECOND * 33 * frame)), GST_FLOW_OK);
      // One push may yield several buffers, media followed by FEC, so the harness is drained after
      // each one and the stream keeps the encoder's order.
      while (GstBuffer *b = gst_harness_try_pull(h)) {
        stream.push_back(fromBuffer(b));
        gst_buffer_unref(b);
      }
    }
  }
  gst_harness_teardown(h);

  // At 25 % every FEC packet covers a group of four.
  size_t fecCount = 0;
  for (auto &p : stream)
    fecCount += (p[1] & 0x7f) == kFecPt;
  // Without FEC packets the loss loop below would have nothing to recover from.
  ASSERT_GT(fecCount, 0u);

  // Lose every media packet in turn; count the ones rebuilt exactly.
  size_t mediaCount = 0, rebuiltCount = 0;
  for (size_t lost = 0; lost < stream.size(); lost++) {
    if ((stream[lost][1] & 0x7f) == kFecPt)
      continue;
    mediaCount++;
    // A new receiver per lost packet, so that copies kept from an earlier pass cannot help or
    // disturb this one.
    FecRfc5109Rx rx{};
    FecRfc5109Rx_reset(&rx, kFecPt);
    FecRfc5109Rx_enable(&rx);
    for (size_t i = 0; i < stream.size(); i++) {
      if (i == lost)
        continue;
      // Recovery overwrites the packet in place, so the receiver works on a copy and the stream
      // stays intact for the next pass.
      Bytes p = stream[i];
      if (FecRfc5109Rx_receive(&rx, p.data(), p.size()) == FEC_RX_RECOVERED) {
        // Cuts off what is left of the FEC packet behind the rebuilt one.
        p.resize(12 + rx.recoveredLength);
        EXPECT_EQ(p, stream[lost]) << "lost " << lost;
        rebuiltCount += p == stream[lost];
      }
    }
    FecRfc5109Rx_disable(&rx);
  }
  EXPECT_EQ(mediaCount, 12u);
  // Equality means that each loss was repaired byte for byte, including the packets with a CSRC or
  // an extension.
  EXPECT_EQ(rebuiltCount, mediaCount);
}

} // namespace
