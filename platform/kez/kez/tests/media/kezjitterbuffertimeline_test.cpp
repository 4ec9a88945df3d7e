// The arrival timeline given to the jitter buffers: when it moves and when it holds.
#include "kezjitterbuffertimeline.h"

#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace
{

constexpr int64_t kMs = GST_MSECOND;

// Packets sent every 20 ms (media time 20 i ms) arrive at @arrival(i) ms; returns the
// timeline's arrival for each, in ms, less its media time.
std::vector<int64_t> delays(size_t n, const std::function<double(size_t)> &arrival,
                            const std::function<int64_t(size_t)> &media = nullptr,
                            int64_t latency_ms = 40)
{
  kez::ArrivalTimeline timeline;
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; i++) {
    const int64_t m = media ? media(i) : int64_t(20 * i) * kMs;
    const int64_t placed = timeline.place(int64_t(arrival(i) * kMs), m, latency_ms * kMs);
    out.push_back((placed - m) / kMs);
  }
  return out;
}

TEST(ArrivalTimeline, MovesOnlyWhenAWholeWindowSaysSo)
{
  struct Case {
    const char *name;
    std::function<double(size_t)> arrival;
    size_t from;    // the first packet placed on the new timeline
    int64_t before; // ms, timeline delay up to it
    int64_t after;  // ms, from it on
    int64_t latency_ms = 40;
  } cases[] = {
      // Two seconds after the burst every packet has come 295 ms early: earlier by all of it,
      // as if the first packet had come on time.
      {"burst 0.3 s late at the start", [](size_t i) { return i < 15 ? 300.0 : 20.0 * i + 5; }, 115,
       300, 5},
      // Up to 15 ms is within the dead band: nothing moves.
      {"first packet 15 ms late", [](size_t i) { return i == 0 ? 15.0 : 20.0 * i; }, 400, 15, 15},
      {"first packet 16 ms late", [](size_t i) { return i == 0 ? 16.0 : 20.0 * i; }, 101, 16, 0},
      // Under jitter as far as the latency (40 ms, less 15) still covers the latest packet.
      {"burst 0.3 s late, then jitter of 30 ms",
       [](size_t i) { return i < 15 ? 300.0 : 20.0 * i + 5 + (i % 3 == 0 ? 30 : 0); }, 114, 300,
       10},
      // One early packet in ten moves it only as far as the other nine stay within the
      // latency; one on time in a window holds it.
      {"every tenth packet 100 ms early",
       [](size_t i) { return i == 0 ? 100.0 : 20.0 * i + (i % 10 ? 100 : 0); }, 101, 100, 75},
      // Later than the latency, every one of a window: the path got longer.
      {"path 41 ms longer after 1 s", [](size_t i) { return 20.0 * i + (i >= 50 ? 41 : 0); }, 147,
       0, 41},
      {"path 40 ms longer after 1 s", [](size_t i) { return 20.0 * i + (i >= 50 ? 40 : 0); }, 400,
       0, 0},
      {"path 6 ms longer, no latency", [](size_t i) { return 20.0 * i + (i >= 50 ? 6 : 0); }, 149,
       0, 6, 0},
      {"path 5 ms longer, no latency", [](size_t i) { return 20.0 * i + (i >= 50 ? 5 : 0); }, 400,
       0, 0, 0},
      // A stall: late packets, then on time again.
      {"a 500 ms stall", [](size_t i) { return i >= 50 && i < 75 ? 1500.0 : 20.0 * i; }, 400, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<int64_t> d = delays(400, c.arrival, nullptr, c.latency_ms);
    for (size_t i = 0; i < d.size(); i++)
      ASSERT_EQ(d[i], i < c.from ? c.before : c.after) << c.name << ", packet " << i;
  }
}

// A stall under jitter of 100 ms: later by the stall, and back by all of it once the stall is
// over, whatever the latency covers.
TEST(ArrivalTimeline, GivesAStallBackWholeUnderJitter)
{
  const auto arrival = [](size_t i) {
    return 20.0 * i + double(i * 37 % 101) + (i >= 100 && i < 250 ? 300 : 0);
  };
  for (int64_t latency_ms : {130, 40}) {
    std::vector<int64_t> d = delays(500, arrival, nullptr, latency_ms);
    EXPECT_GE(*std::max_element(d.begin(), d.end()), 300) << "latency " << latency_ms;
    // The latency covers the jitter; else the latest packets are kept within it.
    EXPECT_EQ(d.back(), latency_ms == 130 ? 0 : 100 - (latency_ms - 15))
        << "latency " << latency_ms;
  }
}

TEST(ArrivalTimeline, StartsOverWhenTheRtpTimeJumps)
{
  // The sender's RTP time jumps 10 s ahead at packet 100 (a restart); the packets arrive as
  // before. Without a new start every later packet would be 10 s early.
  const auto media = [](size_t i) { return int64_t(20 * i + (i >= 100 ? 10000 : 0)) * kMs; };
  std::vector<int64_t> d = delays(
      200, [](size_t i) { return 20.0 * i + 40; }, media);
  for (size_t i = 0; i < d.size(); i++)
    ASSERT_EQ(d[i], i < 100 ? 40 : 40 - 10000) << "packet " << i;
  // Backwards by more than 3 s likewise.
  const auto back = [](size_t i) { return int64_t(20 * i + 60000 - (i >= 100 ? 5000 : 0)) * kMs; };
  d = delays(
      200, [](size_t i) { return 20.0 * i + 40; }, back);
  for (size_t i = 0; i < d.size(); i++)
    ASSERT_EQ(d[i], i < 100 ? 40 - 60000 : 40 - 55000) << "packet " << i;
}

TEST(PlayoutTrim, SkipsWholePacketsInsteadOfPlayingSoundTwice)
{
  struct Case {
    const char *name;
    std::function<double(size_t)> pts; // ms, of 20 ms packet i (media time 20 i)
    size_t dropped;                    // packets left out
    double last;                       // ms, the last packet's PTS given
  } cases[] = {
      {"steady", [](size_t i) { return 20.0 * i; }, 0, 20.0 * 199},
      // Moved 100 ms earlier at once: five packets left out, the rest on time.
      {"a step of 100 ms", [](size_t i) { return 20.0 * i - (i >= 50 ? 100 : 0); }, 5,
       20.0 * 199 - 100},
      // 0.5 ms earlier a packet for 100 packets: 50 ms in all, two packets and 10 ms.
      {"drifting back 50 ms",
       [](size_t i) { return 20.0 * i - 0.5 * double(std::min<size_t>(i, 100)); }, 2,
       20.0 * 199 - 40},
      // Later: a gap, nothing left out.
      {"a step of 30 ms later", [](size_t i) { return 20.0 * i + (i >= 50 ? 30 : 0); }, 0,
       20.0 * 199 + 30},
  };
  for (const Case &c : cases) {
    kez::PlayoutTrim trim;
    size_t dropped = 0;
    double last_start = -1e9, last = 0;
    for (size_t i = 0; i < 200; i++) {
      const int64_t out = trim.pass(int64_t(c.pts(i) * kMs), int64_t(20 * i) * kMs);
      if (out == kez::PlayoutTrim::kDrop) {
        dropped++;
        continue;
      }
      last = double(out) / kMs;
      ASSERT_GE(last, last_start + 20 - 1e-6) << c.name << ", packet " << i;
      last_start = last;
    }
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_NEAR(last, c.last, 1e-6) << c.name;
  }
  // The sender's RTP time jumps 10 s ahead while the time stamps go on: nothing left out.
  {
    kez::PlayoutTrim jumped;
    for (int64_t i = 0; i < 100; i++) {
      const int64_t media = (20 * i + (i >= 50 ? 10000 : 0)) * kMs;
      ASSERT_EQ(jumped.pass(20 * i * kMs, media), 20 * i * kMs) << "packet " << i;
    }
  }
  // A lost packet's slot stays free for what conceals it.
  kez::PlayoutTrim trim;
  EXPECT_EQ(trim.pass(0, 0), 0);
  EXPECT_EQ(trim.pass(40 * kMs - 5 * kMs, 40 * kMs), 40 * kMs);
}

// An RTP packet of payload type 96 from SSRC 1 arriving at @dts_ms; an H.264 slice ends its
// picture.
GstBuffer *rtp_packet(guint16 seq, guint32 rtptime, int64_t dts_ms,
                      const std::vector<uint8_t> &payload = std::vector<uint8_t>(8))
{
  GstBuffer *packet = gst_rtp_buffer_new_allocate(guint(payload.size()), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_ssrc(&rtp, 1);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, rtptime);
  const int type = payload.empty() ? 0 : payload[0] & 0x1f;
  gst_rtp_buffer_set_marker(&rtp, type == 1 || type == 5);
  std::copy(payload.begin(), payload.end(), static_cast<uint8_t *>(gst_rtp_buffer_get_payload(&rtp)));
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_DTS(packet) = dts_ms * kMs;
  return packet;
}

// GStreamer's jitter buffer (latency 50 ms, slave mode) with the timeline attached, in a harness.
struct AttachedJitterBuffer {
  GstElement *element = gst_element_factory_make("rtpjitterbuffer", NULL);
  GstHarness *h = nullptr;

  AttachedJitterBuffer()
  {
    if (!element)
      return;
    g_object_set(element, "latency", 50u, "mode", 1 /* slave */, NULL);
    kez_jitter_buffer_timeline_attach(element);
    h = gst_harness_new_with_element(element, "sink", "src");
  }
  ~AttachedJitterBuffer()
  {
    if (h)
      gst_harness_teardown(h);
    if (element)
      gst_object_unref(element);
  }
};

// The first packets of a call come late in a burst (the receiving party was busy building its
// pipeline); the timeline starts from them and moves back once a window of packets shows it.
// From then on what leaves the jitter buffer keeps the time the packets came on: the jitter
// buffer's own estimate would have given the move back over 10 s, the pictures late meanwhile.
TEST(ArrivalTimeline, PacketsLeaveAtTheTimelinesTimeOnceItMoved)
{
  struct Case {
    const char *media;
    int clock_rate;
    int64_t every_ms;
  } cases[] = {{"video", 90000, 33}, {"audio", 48000, 20}};
  constexpr int64_t kBurstMs = 300, kSeconds = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.media);
    AttachedJitterBuffer jb;
    ASSERT_NE(jb.h, nullptr);
    GstHarness *h = jb.h;
    gst_harness_use_systemclock(h);
    gchar *caps = g_strdup_printf("application/x-rtp, media=%s, clock-rate=%d, payload=96", c.media,
                                  c.clock_rate);
    gst_harness_set_src_caps_str(h, caps);
    g_free(caps);
    const int64_t n = kSeconds * 1000 / c.every_ms;
    for (int64_t i = 0; i < n; i++) {
      ASSERT_EQ(gst_harness_push(h, rtp_packet(guint16(i),
                                               guint32(i * c.every_ms * c.clock_rate / 1000),
                                               std::max(i * c.every_ms, kBurstMs))),
                GST_FLOW_OK);
    }
    // Sound the move made overlap is skipped, so fewer may come out.
    int64_t checked = 0, last = -1;
    while (last < n - 1) {
      GstBuffer *out = gst_harness_pull(h);
      ASSERT_NE(out, nullptr) << "after packet " << last;
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(out, GST_MAP_READ, &rtp));
      last = int64_t(gst_rtp_buffer_get_seq(&rtp));
      gst_rtp_buffer_unmap(&rtp);
      const int64_t sent_ms = last * c.every_ms;
      // Late by the burst before the timeline moved; on time once it has moved back (a window
      // or two, 2 s each, and the sound the move overlapped skipped).
      if (sent_ms < 250) {
        EXPECT_EQ(int64_t(GST_BUFFER_PTS(out)), sent_ms * kMs + kBurstMs * kMs) << last;
      } else if (sent_ms >= 4500) {
        EXPECT_EQ(int64_t(GST_BUFFER_PTS(out)), sent_ms * kMs) << "packet " << last;
        checked++;
      }
      gst_buffer_unref(out);
    }
    EXPECT_GT(checked, 40);
  }
}

// A sender report tells the rtpbin when the stream plays ("base-rtptime" at "base-time"), and lip
// sync sets the other streams' offsets by it. After a start-up burst the packets leave at the
// timeline's time once it moved back; a report must say so, not the jitter buffer's estimate,
// which gives the move back over 10 s: the sound was held back by the burst meanwhile.
TEST(ArrivalTimeline, SenderReportsSayWhenThePacketsLeave)
{
  constexpr int64_t kBurstMs = 300, kEveryMs = 33, kRate = 90000;
  constexpr guint64 kFirstExt = G_GUINT64_CONSTANT(1) << 32; // the first packet's RTP time, 0
  struct Case {
    const char *name;
    int64_t seconds;      // of packets before the report
    guint64 base_time_ms; // the jitter buffer's estimate in the report
    guint64 expected_ms;  // what the rtpbin is handed
  } cases[] = {
      // Before the timeline moved, or when the estimate is already the earlier: as it was.
      {"within the first window", 1, kBurstMs, kBurstMs},
      {"estimate earlier than the timeline", 6, 0, 0},
      // Moved back by the whole burst: the first packet plays as if it had come on time.
      {"after the move back", 6, kBurstMs, 0},
      {"estimate part of the way back", 6, 200, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AttachedJitterBuffer jb;
    ASSERT_NE(jb.h, nullptr);
    GstElement *jitterbuffer = jb.element;
    GstHarness *h = jb.h;
    guint64 handed = G_MAXUINT64;
    g_signal_connect(jitterbuffer, "handle-sync",
                     G_CALLBACK(+[](GstElement *, GstStructure *s, gpointer out) {
                       gst_structure_get_uint64(s, "base-time", static_cast<guint64 *>(out));
                     }),
                     &handed);
    gst_harness_set_src_caps_str(h, "application/x-rtp, media=video, clock-rate=90000, payload=96");
    for (int64_t i = 0; i < c.seconds * 1000 / kEveryMs; i++) {
      ASSERT_EQ(gst_harness_push(h, rtp_packet(guint16(i), guint32(i * kEveryMs * kRate / 1000),
                                               std::max(i * kEveryMs, kBurstMs))),
                GST_FLOW_OK);
    }
    // As the jitter buffer hands it over; its own count of wraps may differ from the timeline's.
    for (guint64 wraps : {guint64(0), guint64(1) << 32}) {
      GstStructure *report = gst_structure_new(
          "application/x-rtp-sync", "base-rtptime", G_TYPE_UINT64, kFirstExt + wraps, "base-time",
          G_TYPE_UINT64, c.base_time_ms * kMs, "clock-rate", G_TYPE_UINT, guint(kRate), NULL);
      g_signal_emit_by_name(jitterbuffer, "handle-sync", report);
      gst_structure_free(report);
      EXPECT_EQ(handed, c.expected_ms * kMs) << "wraps " << wraps;
    }
    // Another clock rate than the packets': the timeline says nothing about it.
    GstStructure *report = gst_structure_new(
        "application/x-rtp-sync", "base-rtptime", G_TYPE_UINT64, kFirstExt, "base-time",
        G_TYPE_UINT64, c.base_time_ms * kMs, "clock-rate", G_TYPE_UINT, 48000u, NULL);
    g_signal_emit_by_name(jitterbuffer, "handle-sync", report);
    gst_structure_free(report);
    EXPECT_EQ(handed, c.base_time_ms * kMs);
  }
}

// The rtpbin keeps the streams of one sender in step by the reports each jitter buffer hands it
// (its handler of "handle-sync" comes after the timeline's). Sound and pictures take part; far-end
// camera control, whose packets come now and then and whose reports soon stop, does not: the
// time its first packets set would hold the others back for the rest of the call.
TEST(ArrivalTimeline, OnlySoundAndPicturesAreKeptInStepBySenderReports)
{
  struct Case {
    const char *media; // of the payload type; nullptr: no packet yet
    int reports;       // reaching the handler after the timeline's
  } cases[] = {{"audio", 1}, {"video", 1}, {"application", 0}, {nullptr, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.media ? c.media : "no packet");
    AttachedJitterBuffer jb;
    ASSERT_NE(jb.h, nullptr);
    GstElement *jitterbuffer = jb.element;
    GstHarness *h = jb.h;
    g_signal_connect(jitterbuffer, "request-pt-map",
                     G_CALLBACK(+[](GstElement *, guint, gpointer media) -> GstCaps * {
                       return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                                  static_cast<const char *>(media), "clock-rate",
                                                  G_TYPE_INT, 90000, NULL);
                     }),
                     const_cast<char *>(c.media ? c.media : "video"));
    int reports = 0;
    g_signal_connect(
        jitterbuffer, "handle-sync",
        G_CALLBACK(+[](GstElement *, GstStructure *, gpointer n) { ++*static_cast<int *>(n); }),
        &reports);
    gst_harness_set_src_caps_str(h, "application/x-rtp");
    if (c.media)
      EXPECT_EQ(gst_harness_push(h, rtp_packet(0, 0, 1000)), GST_FLOW_OK);
    GstStructure *report = gst_structure_new_empty("application/x-rtp-sync");
    g_signal_emit_by_name(jitterbuffer, "handle-sync", report);
    gst_structure_free(report);
    EXPECT_EQ(reports, c.reports);
  }
}
// Every picture after a key frame names that key frame's parameter sets. One that came after
// the jitter buffer gave up on it is not dropped like a late slice: it reaches the depayloader
// with the next packet of one NAL unit, and the pictures after it decode. Through GStreamer's
// own jitter buffer and depayloader.
TEST(LateParameterSets, ReachTheDepayloaderWithTheNextPacket)
{
  GstHarness *h = gst_harness_new_parse("rtpjitterbuffer name=jb latency=50 mode=1 ! "
                                        "rtph264depay");
  GstElement *jitterbuffer = gst_bin_get_by_name(GST_BIN(h->element), "jb");
  ASSERT_NE(jitterbuffer, nullptr);
  kez_jitter_buffer_timeline_attach(jitterbuffer);
  gst_harness_use_testclock(h);
  // What the harness takes is set first: the jitter buffer hands the depayloader its caps from
  // its own thread, and one that negotiated before the harness had caps passed nothing on (on
  // a loaded machine, 3 packets pushed and none out).
  gst_harness_set_sink_caps_str(h, "video/x-h264, stream-format=byte-stream, alignment=nal");
  gst_harness_set_src_caps_str(h, "application/x-rtp, media=video, clock-rate=90000, "
                                  "encoding-name=H264, payload=96");
  const std::vector<uint8_t> slice = {0x41, 0x9a, 0x02, 0x03}, sps = {0x67, 0x42, 0x00, 0x1e},
                             pps = {0x68, 0xce, 0x38, 0x80};
  // Pictures 33 ms apart; the parameter sets (seq 2) of the key frame at 3000 come 100 ms late.
  ASSERT_EQ(gst_harness_push(h, rtp_packet(0, 0, 0, slice)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, rtp_packet(1, 3000, 33, slice)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, rtp_packet(3, 6000, 66, slice)), GST_FLOW_OK);
  // The jitter buffer waits its latency for packet 2, then gives it up and lets 3 go. Its
  // output comes from a thread of its own: the clock is moved on only while it waits on it
  // (a crank with no wait pending blocks for good).
  const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (gst_harness_buffers_in_queue(h) < 3 && g_get_monotonic_time() < until) {
    if (gst_harness_wait_for_clock_id_waits(h, 1, 0))
      gst_harness_crank_single_clock_wait(h);
    else
      g_usleep(5000);
  }
  ASSERT_EQ(gst_harness_buffers_in_queue(h), 3u);
  ASSERT_EQ(gst_harness_push(h, rtp_packet(2, 3000, 140, sps)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, rtp_packet(4, 9000, 150, slice)), GST_FLOW_OK);
  std::vector<int> types;
  // Four packets leave (the late one does not), the last with the set as a second NAL unit.
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  for (;;) {
    GstBuffer *out = NULL;
    ASSERT_TRUE(gst_harness_pull_until_eos(h, &out));
    if (!out)
      break;
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(out, &map, GST_MAP_READ));
    // Byte stream: a 4-byte start code before each NAL unit.
    for (gsize i = 0; i + 4 < map.size; i++)
      if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 0 && map.data[i + 3] == 1)
        types.push_back(map.data[i + 4] & 0x1f);
    gst_buffer_unmap(out, &map);
    gst_buffer_unref(out);
  }
  guint64 late = 0;
  GstStructure *stats = NULL;
  g_object_get(jitterbuffer, "stats", &stats, NULL);
  gst_structure_get_uint64(stats, "num-late", &late);
  gst_structure_free(stats);
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(types, (std::vector<int>{1, 1, 1, 7, 1}));
  gst_object_unref(jitterbuffer);
  gst_harness_teardown(h);
}

// What is kept and when it leaves; payloads are NAL unit headers and a byte.
TEST(LateParameterSets, KeepsOnlyLateSetsNewerThanAnyThatLeft)
{
  const std::vector<uint8_t> slice = {0x41, 1}, sps = {0x67, 2}, pps = {0x68, 3}, fu = {0x7c, 4},
                             old_sps = {0x67, 5};
  kez::LateParameterSets sets;
  // Before anything left nothing is late.
  sets.arrived(5, sps.data(), sps.size());
  EXPECT_TRUE(sets.left(6, slice.data(), slice.size()).empty());
  // On time: leaves as it is, and again when a copy comes late.
  EXPECT_TRUE(sets.left(7, pps.data(), pps.size()).empty());
  sets.arrived(7, pps.data(), pps.size());
  EXPECT_TRUE(sets.left(8, slice.data(), slice.size()).empty());
  // Late (9 and 10 given up as lost): kept, and carried in sequence order by the next packet
  // of one NAL unit, not by a fragment.
  sets.left(9, nullptr, 0);
  sets.left(10, nullptr, 0);
  sets.arrived(10, pps.data(), pps.size());
  sets.arrived(9, sps.data(), sps.size());
  sets.arrived(10, pps.data(), pps.size());
  EXPECT_TRUE(sets.left(11, fu.data(), fu.size()).empty());
  const std::vector<uint8_t> stap = {0x78, 0, 2, 0x67, 2, 0, 2, 0x68, 3, 0, 2, 0x41, 1};
  EXPECT_EQ(sets.left(12, slice.data(), slice.size()), stap);
  EXPECT_TRUE(sets.left(13, slice.data(), slice.size()).empty());
  // A late set older than one of its kind that left went with an earlier key frame.
  EXPECT_TRUE(sets.left(14, sps.data(), sps.size()).empty());
  sets.arrived(13, old_sps.data(), old_sps.size());
  EXPECT_TRUE(sets.left(15, slice.data(), slice.size()).empty());
  // Kept, then one of its kind leaves on time: the kept one is not sent after it.
  sets.left(16, nullptr, 0);
  sets.arrived(16, old_sps.data(), old_sps.size());
  EXPECT_TRUE(sets.left(17, sps.data(), sps.size()).empty());
  EXPECT_TRUE(sets.left(18, slice.data(), slice.size()).empty());
  // Sequence numbers wrap.
  kez::LateParameterSets wrapping;
  wrapping.left(65535, nullptr, 0);
  wrapping.left(0, nullptr, 0);
  wrapping.arrived(65535, sps.data(), sps.size());
  EXPECT_EQ(wrapping.left(1, slice.data(), slice.size()).size(), 1u + 4 + 4);
}

} // namespace
