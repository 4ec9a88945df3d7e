// The main pipeline with stand-in factories, conference manager and media sessions: bus
// routing, device pads, the renderer road, element-added listeners, stop and close.
#include "kezmainpipeline.h"

#include <glib/gstdio.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kez_gst_test.h"
#include "kezelementfinder.h"
#include "kezgstutil.h"
#include "kezlogger.h"
#include "kezmediatest.h"
#include "kezmediatestdoubles.h"
#include "kezpipelinedoubles.h"
#include "kezsystemclock.h"

namespace
{

// The framework's logger exists before any pipeline, as in the program.
struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// The protocol thread: a main loop on a context of its own, where the bus watch runs.
struct ProtocolThread {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  std::thread thread;
  ProtocolThread()
  {
    kez_main_context_wrapper_set_main_context(wrapper, context);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  ~ProtocolThread()
  {
    g_main_loop_quit(loop);
    thread.join();
    g_object_unref(wrapper);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

struct MainPipeline : ::testing::Test {
  ProtocolThread protocol;
  GObject *manager = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline = NULL;

  MainPipeline()
  {
    kez_test_calls_clear();
    pipeline = kez_main_pipeline_new(manager, NULL, KEZ_RENDERER_FACTORY(renderers),
                                     KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  }
  ~MainPipeline() override
  {
    if (pipeline) {
      kez_main_pipeline_close(pipeline);
      g_object_unref(pipeline);
    }
    g_object_unref(renderers);
    g_object_unref(grabbers);
    g_object_unref(manager);
  }
  GstBin *bin() { return GST_BIN(kez_main_pipeline_get_pipeline(pipeline)); }
  // An element @name inside a bin @parent_name inside the pipeline.
  GstElement *add_element(const char *parent_name, const char *name)
  {
    GstElement *element = gst_element_factory_make("identity", name);
    GstElement *parent = gst_bin_new(parent_name);
    gst_bin_add(GST_BIN(parent), element);
    kez_main_pipeline_add_element(pipeline, parent);
    return element;
  }
};

TEST_F(MainPipeline, PlaysWithOneRtpbinAndEmptiesThePluginPath)
{
  ASSERT_NE(pipeline, nullptr);
  EXPECT_STREQ(g_getenv("GST_PLUGIN_PATH"), "");
  EXPECT_EQ(kez_main_pipeline_startup(), 0);
  GstBin *b = bin();
  GstElement *rtpbin = gst_bin_get_by_name(b, "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  GstState state;
  gst_element_get_state(GST_ELEMENT(b), &state, NULL, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  GstStructure *sdes = NULL;
  g_object_get(rtpbin, "sdes", &sdes, NULL);
  EXPECT_STREQ(gst_structure_get_string(sdes, "tool"), "Brasolin Zuna");
  const gchar *cname = gst_structure_get_string(sdes, "cname");
  EXPECT_TRUE(cname && *cname) << "no empty CNAME";
  gst_structure_free(sdes);
  EXPECT_EQ(kez_main_pipeline_get_rtpbin_latency(pipeline), 50);
  kez_main_pipeline_set_rtpbin_latency(pipeline, 120);
  EXPECT_EQ(kez_main_pipeline_get_rtpbin_latency(pipeline), 120);
  GstClock *clock = kez_main_pipeline_get_clock(pipeline);
  EXPECT_TRUE(KEZ_IS_SYSTEM_CLOCK(clock));
  gst_object_unref(clock);
  gst_object_unref(rtpbin);
  gst_object_unref(b);
}

// One 20 ms audio packet every 20 ms through a jitter buffer set up as the pipeline's RTP bin
// sets up its own (mode, latency, loss events, what it does with each new jitter buffer), on
// a test clock. @arrival_ms gives each packet's arrival; until @frozen_until_ms the receiving
// process stands still (its timers fire late, after what arrived meanwhile). Returns the PTS
// of the packets that came out, in milliseconds from the first, with the RTP time each
// carries in @media_ms; @first_ms, when given, receives the first one's PTS less its RTP
// time, counted from the first packet's sending. @sync_ms, when given, are the time stamp
// offsets lip sync sets before a packet (by its number) is pushed, as the RTP bin does on a
// sender report.
std::vector<double> jitter_buffer_output(GstElement *rtpbin, const std::vector<double> &arrival_ms,
                                         double frozen_from_ms, double frozen_until_ms,
                                         std::vector<double> &media_ms, double *first_ms = nullptr,
                                         const std::map<size_t, double> &sync_ms = {})
{
  gint mode = 0;
  guint latency = 0;
  gboolean do_lost = FALSE;
  guint64 step = 0;
  g_object_get(rtpbin, "buffer-mode", &mode, "latency", &latency, "do-lost", &do_lost,
               "max-ts-offset-adjustment", &step, NULL);
  GstHarness *h = gst_harness_new("rtpjitterbuffer");
  gst_harness_use_testclock(h);
  g_object_set(h->element, "mode", mode, "latency", latency, "do-lost", do_lost,
               "max-ts-offset-adjustment", step, NULL);
  g_signal_emit_by_name(rtpbin, "new-jitterbuffer", h->element, 0u, 0x1234u);
  gst_harness_set_src_caps_str(
      h, "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L16,payload=96");
  GstTestClock *clock = gst_harness_get_testclock(h);
  const GstClockTime base = 10 * GST_SECOND;
  const auto release_until = [&](GstClockTime t) {
    // Every timer of the jitter buffer due by @t fires at its own time.
    GstClockID id = NULL;
    while (gst_test_clock_peek_next_pending_id(clock, &id)) {
      const GstClockTime due = gst_clock_id_get_time(id);
      gst_clock_id_unref(id);
      if (due > t)
        break;
      if (due > gst_clock_get_time(GST_CLOCK(clock)))
        gst_test_clock_set_time(clock, due);
      gst_test_clock_crank(clock);
    }
    if (t > gst_clock_get_time(GST_CLOCK(clock)))
      gst_test_clock_set_time(clock, t);
  };
  std::vector<size_t> order(arrival_ms.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return arrival_ms[a] < arrival_ms[b]; });
  for (size_t i : order) {
    const GstClockTime t = base + GstClockTime(arrival_ms[i] * GST_MSECOND);
    if (arrival_ms[i] <= frozen_from_ms || arrival_ms[i] > frozen_until_ms)
      release_until(t);
    else
      release_until(base + GstClockTime(frozen_from_ms * GST_MSECOND));
    if (t > gst_clock_get_time(GST_CLOCK(clock)))
      gst_test_clock_set_time(clock, t);
    if (auto sync = sync_ms.find(i); sync != sync_ms.end()) {
      // A correction acts on the packets that leave after it. The jitter buffer pushes
      // in-order packets from its own thread, which trails the pushes on a busy machine: first
      // let out what came before, so that the correction meets the packets a real receiver's
      // would (a backlog of 60 packets let a 40 ms correction move the sound by 60 ms).
      EXPECT_TRUE(
          kez_test::wait_until([&] { return gst_harness_buffers_received(h) + 1 >= i; }, 10000))
          << "the jitter buffer held packets back";
      g_object_set(h->element, "ts-offset", gint64(sync->second * GST_MSECOND), NULL);
    }
    GstBuffer *b = gst_rtp_buffer_new_allocate(960 * 2, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, guint16(1000 + i));
    gst_rtp_buffer_set_timestamp(&rtp, guint32(5000 + 960 * i));
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_DTS(b) = t;
    EXPECT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
  }
  release_until(base + GstClockTime((arrival_ms.back() + 1000) * GST_MSECOND));
  // The jitter buffer pushes from its own thread: on a busy machine its output trails the
  // clock. Everything is out once its end of stream is.
  gst_harness_push_event(h, gst_event_new_eos());
  while (GstEvent *event = gst_harness_pull_event(h)) {
    const bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
    if (eos)
      break;
  }
  std::vector<double> out;
  while (GstBuffer *b = gst_harness_try_pull(h)) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_READ, &rtp);
    media_ms.push_back((gst_rtp_buffer_get_timestamp(&rtp) - 5000) / 48.0);
    gst_rtp_buffer_unmap(&rtp);
    out.push_back(GST_BUFFER_PTS(b) / 1e6);
    gst_buffer_unref(b);
  }
  gst_object_unref(clock);
  gst_harness_teardown(h);
  const double offset = out.empty() ? 0 : out.front() - media_ms.front();
  for (double &t : out)
    t -= offset;
  if (first_ms)
    *first_ms = offset - 10000;
  return out;
}

// A late first packet, or a pause in delivery, leaves the time stamps where the sender put
// them: the stream is not re-timed later (a gap) nor pulled back afterwards (sound twice).
TEST_F(MainPipeline, JitterBuffersKeepTheSendersTimeline)
{
  GstElement *rtpbin = gst_bin_get_by_name(bin(), "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  const size_t n = 200;
  struct Case {
    const char *name;
    std::function<double(size_t)> arrival; // ms, packet i sent at 20 i
    double frozen_from = 0, frozen_until = 0;
  } cases[] = {
      {"first packet 15 ms late", [](size_t i) { return 20.0 * i + (i == 0 ? 20 : 5); }},
      {"delivery paused for 150 ms",
       [](size_t i) { return i >= 50 && i < 58 ? 20.0 * 57 + 5 : 20.0 * i + 5; }},
      {"receiver stood still for 150 ms",
       [](size_t i) { return i >= 50 && i < 58 ? 20.0 * 57 + 5 : 20.0 * i + 5; }, 990, 1145},
      {"arrivals jitter by up to 40 ms",
       [](size_t i) { return 20.0 * i + 5 + double((i * 7919 + 13) % 41); }},
  };
  for (const Case &c : cases) {
    std::vector<double> arrival(n), media;
    for (size_t i = 0; i < n; i++)
      arrival[i] = c.arrival(i);
    std::vector<double> pts =
        jitter_buffer_output(rtpbin, arrival, c.frozen_from, c.frozen_until, media);
    ASSERT_GE(pts.size(), n / 2) << c.name;
    for (size_t k = 0; k < pts.size(); k++)
      EXPECT_NEAR(pts[k], media[k], 0.5) << c.name << ": packet at " << media[k] << " ms";
  }
  gst_object_unref(rtpbin);
}

// Lip sync moves the sound's time stamps a little at a time: a correction makes no hole in the
// sound and skips none at once, and one that flips back at once hardly moves it.
TEST_F(MainPipeline, LipSyncCorrectionsMoveTheSoundALittleAtATime)
{
  GstElement *rtpbin = gst_bin_get_by_name(bin(), "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  const size_t n = 1000; // 20 s
  struct Case {
    const char *name;
    std::map<size_t, double> sync_ms; // by packet number
    double end_ms;                    // the offset reached by the last packet
    double within_ms;                 // the offset never beyond
  } cases[] = {
      {"300 ms later", {{100, 300}}, 300, 301},
      {"300 ms later, then back", {{100, 300}, {450, 0}}, 0, 301},
      {"300 ms later for 40 ms", {{100, 300}, {102, 0}}, 0, 10},
      {"from 100 ms later to 100 ms earlier", {{0, 100}, {300, -100}}, -100, 120},
  };
  for (const Case &c : cases) {
    std::vector<double> arrival(n), media;
    for (size_t i = 0; i < n; i++)
      arrival[i] = 20.0 * i + 5;
    std::vector<double> pts =
        jitter_buffer_output(rtpbin, arrival, 0, 0, media, nullptr, c.sync_ms);
    ASSERT_GE(pts.size(), n - 20) << c.name;
    double farthest = 0;
    for (size_t k = 1; k < pts.size(); k++) {
      // Each packet starts within a few milliseconds of the end of the one before it (20 ms
      // long), neither a hole nor sound played twice; to move earlier, at most one whole packet
      // is skipped at a time.
      EXPECT_NEAR(pts[k] - pts[k - 1], 20, 4) << c.name << ": packet at " << media[k] << " ms";
      EXPECT_LE(media[k] - media[k - 1], 40) << c.name << ": packet at " << media[k] << " ms";
      farthest = std::max(farthest, std::abs(pts[k] - media[k]));
    }
    // Counted from the first packet, which the first correction may have moved already.
    EXPECT_NEAR(pts.back() - media.back(), c.end_ms, 25) << c.name;
    EXPECT_LE(farthest, c.within_ms) << c.name;
  }
  gst_object_unref(rtpbin);
}

// A jitter buffer grows for jitter and shrinks back when it is gone: when the first packets
// of a call come late in a burst, or the path gets longer for good, the delay the jitter
// buffer gives returns to what the steady arrivals need, within a bounded time, and stays:
// none of a late start or a stall is kept for the rest of the call.
TEST_F(MainPipeline, JitterBufferDelayReturnsToTheSteadyArrivals)
{
  GstElement *rtpbin = gst_bin_get_by_name(bin(), "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  const size_t n = 1000; // 20 s
  struct Case {
    const char *name;
    std::function<double(size_t)> arrival; // ms, packet i sent at 20 i
    double steady_from;                    // ms: the last irregular arrival
    double target;                         // ms: the delay of the latest steady arrivals
  } cases[] = {
      // What was sent until 1.35 s (a busy receiver) comes at once, then all on time.
      {"the first 1.35 s came together", [](size_t i) { return i < 68 ? 1350.0 : 20.0 * i + 5; },
       1350, 5},
      {"the first 0.3 s came together 0.3 s late",
       [](size_t i) { return i < 15 ? 300.0 : 20.0 * i + 5; }, 300, 5},
      {"the first 0.3 s came together 0.3 s late, then jitter of 30 ms",
       [](size_t i) { return i < 15 ? 300.0 : 20.0 * i + 5 + double((i * 7919 + 13) % 31); }, 300,
       5},
      {"the path got 200 ms longer after 2 s",
       [](size_t i) { return 20.0 * i + 5 + (i >= 100 ? 200 : 0); }, 2000, 205},
      // The timeline moves later for the stall and all the way back after it.
      {"300 ms longer from 2 to 5 s, under jitter of 30 ms",
       [](size_t i) {
         return 20.0 * i + 5 + double((i * 7919 + 13) % 31) + (i >= 100 && i < 250 ? 300 : 0);
       },
       5000, 5},
  };
  // A window of evidence, then the jitter buffer's own smoothing of its skew estimate.
  const double settle_ms = 12000;
  const double tolerance_ms = 15;
  for (const Case &c : cases) {
    std::vector<double> arrival(n), media;
    for (size_t i = 0; i < n; i++)
      arrival[i] = c.arrival(i);
    double first = 0;
    std::vector<double> pts = jitter_buffer_output(rtpbin, arrival, 0, 0, media, &first);
    size_t settled = 0;
    for (size_t k = 0; k < pts.size(); k++) {
      // Sound is skipped to shrink the delay, never played twice: no packet begins before
      // the one before it, 20 ms long, ended.
      if (k > 0) {
        ASSERT_GE(pts[k] - pts[k - 1], 20 - 0.01) << c.name << ": packet at " << media[k] << " ms";
      }
      if (arrival[size_t(media[k] / 20)] < c.steady_from + settle_ms)
        continue;
      settled++;
      // Whole packets are skipped: what is left over stays, less than one packet.
      const double delay = pts[k] + first - media[k];
      EXPECT_GE(delay, c.target - tolerance_ms) << c.name << ": packet at " << media[k] << " ms";
      EXPECT_LE(delay, c.target + 20 + tolerance_ms)
          << c.name << ": packet at " << media[k] << " ms";
    }
    EXPECT_GE(settled, size_t(0.9 * (n - (c.steady_from + settle_ms) / 20))) << c.name;
  }
  gst_object_unref(rtpbin);
}

// The same through the pipeline's own RTP bin and the jitter buffer it makes for a new
// stream: what was sent in the first 1.35 s arrives at once, the rest on time.
TEST_F(MainPipeline, TheRtpbinsJitterBuffersLetALateStartGo)
{
  GstElement *rtpbin = gst_bin_get_by_name(bin(), "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  struct Out {
    std::mutex mutex;
    std::vector<std::pair<guint32, GstClockTime>> got; // RTP time, PTS
    std::atomic<bool> eos{false};
  } out;
  GstElement *sink = gst_element_factory_make("fakesink", "jitter_out");
  g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, NULL);
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement *, GstBuffer *b, GstPad *, gpointer d) {
                     auto *o = static_cast<Out *>(d);
                     GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                     if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp))
                       return;
                     std::lock_guard lock(o->mutex);
                     o->got.emplace_back(gst_rtp_buffer_get_timestamp(&rtp), GST_BUFFER_PTS(b));
                     gst_rtp_buffer_unmap(&rtp);
                   }),
                   &out);
  GstPad *sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sink_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad *, GstPadProbeInfo *info, gpointer d) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
          static_cast<Out *>(d)->eos = true;
        return GST_PAD_PROBE_OK;
      },
      &out, NULL);
  gst_object_unref(sink_pad);
  ASSERT_TRUE(kez_main_pipeline_add_element(pipeline, sink));
  gst_element_sync_state_with_parent(sink);
  gulong added =
      g_signal_connect(rtpbin, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer d) {
                         if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_77_"))
                           return;
                         GstPad *peer = gst_element_get_static_pad(GST_ELEMENT(d), "sink");
                         gst_pad_link(pad, peer);
                         gst_object_unref(peer);
                       }),
                       sink);
  GstPad *rtp_sink = gst_element_request_pad_simple(rtpbin, "recv_rtp_sink_77");
  ASSERT_NE(rtp_sink, nullptr);
  GstPad *src = kez_test::stream_into(
      rtp_sink, "late-start",
      "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L16,payload=96");
  ASSERT_NE(src, nullptr);

  // Arrival times from now on; the packets are handed over at once, with those times.
  GstClock *clock = kez_main_pipeline_get_clock(pipeline);
  const GstClockTime t0 = gst_clock_get_time(clock) - gst_element_get_base_time(rtpbin);
  gst_object_unref(clock);
  const size_t n = 1000;
  const auto arrival_ms = [](size_t i) { return i < 68 ? 1350.0 : 20.0 * i + 5; };
  for (size_t i = 0; i < n; i++) {
    GstBuffer *b = gst_rtp_buffer_new_allocate(960 * 2, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, guint16(3000 + i));
    gst_rtp_buffer_set_timestamp(&rtp, guint32(7000 + 960 * i));
    gst_rtp_buffer_set_ssrc(&rtp, 0x4321);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_DTS(b) = t0 + GstClockTime(arrival_ms(i) * GST_MSECOND);
    ASSERT_EQ(gst_pad_push(src, b), GST_FLOW_OK) << "packet " << i;
  }
  gst_pad_push_event(src, gst_event_new_eos());
  EXPECT_TRUE(kez_test_pump_until(
      NULL, [&] { return out.eos.load(); }, 20000));

  size_t settled = 0;
  {
    std::lock_guard lock(out.mutex);
    double last_end = 0;
    for (auto [rtptime, pts] : out.got) {
      const double media = (rtptime - 7000) / 48.0;
      const double start = (double(pts) - double(t0)) / GST_MSECOND;
      EXPECT_GE(start, last_end - 0.01) << "played twice at " << media << " ms";
      last_end = start + 20;
      if (arrival_ms(size_t(media / 20)) < 1350 + 12000)
        continue;
      settled++;
      EXPECT_GE(start - media, 5 - 15) << "packet at " << media << " ms";
      EXPECT_LE(start - media, 5 + 20 + 15) << "packet at " << media << " ms";
    }
  }
  EXPECT_GE(settled, size_t(0.9 * (n - (1350 + 12000) / 20)));

  g_signal_handler_disconnect(rtpbin, added);
  gst_pad_unlink(src, rtp_sink);
  gst_object_unref(src);
  gst_element_release_request_pad(rtpbin, rtp_sink);
  gst_object_unref(rtp_sink);
  gst_element_set_locked_state(sink, TRUE);
  gst_element_set_state(sink, GST_STATE_NULL);
  kez_main_pipeline_remove_element(pipeline, sink);
  gst_object_unref(rtpbin);
}

// The NTP and RTP times of the sender reports an RTCP sink is handed.
struct SenderReports {
  std::mutex mutex;
  std::vector<std::pair<double, guint32>> got; // NTP time (ms), RTP time

  static void on_rtcp(GstElement *, GstBuffer *buffer, GstPad *, gpointer data)
  {
    auto *self = static_cast<SenderReports *>(data);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
      return;
    GstRTCPPacket packet;
    if (gst_rtcp_buffer_get_first_packet(&rtcp, &packet) &&
        gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_SR) {
      guint32 ssrc, rtptime, packets, octets;
      guint64 ntp;
      gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packets, &octets);
      std::lock_guard lock(self->mutex);
      self->got.emplace_back(
          double(gst_util_uint64_scale(ntp, 1000000, G_GUINT64_CONSTANT(1) << 32)) / 1000, rtptime);
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }
};

// A sender report ties a stream's RTP time to the time its media were taken. The pipeline's
// latency, mostly our own jitter buffers' and following the jitter of the calls we receive,
// stays out of it: the far end keeps sound and pictures in step by these reports, and each
// stream's report reaches it at its own moment, so a change of our latency carried into them
// moved one stream against the other there for seconds, by the whole change.
TEST_F(MainPipeline, SenderReportsKeepTheirTimesWhenOurLatencyChanges)
{
  GstElement *rtpbin = gst_bin_get_by_name(bin(), "kez_rtpbin");
  ASSERT_NE(rtpbin, nullptr);
  SenderReports reports;
  GstElement *rtp_out = gst_element_factory_make("fakesink", "sent_rtp");
  GstElement *rtcp_out = gst_element_factory_make("fakesink", "sent_rtcp");
  g_object_set(rtp_out, "sync", FALSE, "async", FALSE, NULL);
  g_object_set(rtcp_out, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, NULL);
  g_signal_connect(rtcp_out, "handoff", G_CALLBACK(SenderReports::on_rtcp), &reports);
  for (GstElement *sink : {rtp_out, rtcp_out}) {
    ASSERT_TRUE(kez_main_pipeline_add_element(pipeline, sink));
    gst_element_sync_state_with_parent(sink);
  }
  GstPad *rtp_sink = gst_element_request_pad_simple(rtpbin, "send_rtp_sink_5");
  ASSERT_NE(rtp_sink, nullptr);
  GstPad *rtp_src = gst_element_get_static_pad(rtpbin, "send_rtp_src_5");
  GstPad *rtcp_src = gst_element_request_pad_simple(rtpbin, "send_rtcp_src_5");
  ASSERT_NE(rtp_src, nullptr);
  ASSERT_NE(rtcp_src, nullptr);
  GstPad *rtp_peer = gst_element_get_static_pad(rtp_out, "sink");
  GstPad *rtcp_peer = gst_element_get_static_pad(rtcp_out, "sink");
  ASSERT_EQ(gst_pad_link(rtp_src, rtp_peer), GST_PAD_LINK_OK);
  ASSERT_EQ(gst_pad_link(rtcp_src, rtcp_peer), GST_PAD_LINK_OK);
  // Reports every few hundred milliseconds instead of seconds.
  GObject *session = NULL;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 5u, &session);
  ASSERT_NE(session, nullptr);
  g_object_set(session, "rtcp-min-interval", guint64(100 * GST_MSECOND), NULL);
  g_object_unref(session);

  // The SSRC in the caps gives the session the clock rate it reports RTP time in.
  GstPad *src =
      kez_test::stream_into(rtp_sink, "reports",
                            "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,"
                            "payload=0,ssrc=(uint)21845");
  ASSERT_NE(src, nullptr);
  // The latency the pipeline gives its sinks, as it does after each change of a jitter buffer's.
  gst_pad_send_event(rtp_src, gst_event_new_latency(70 * GST_MSECOND));

  // Packets of 20 ms stamped with the time they were taken, 3 s of them; halfway our latency
  // grows by 300 ms.
  GstClock *clock = kez_main_pipeline_get_clock(pipeline);
  const GstClockTime base = gst_element_get_base_time(rtpbin);
  const GstClockTime t0 = gst_clock_get_time(clock) - base;
  const size_t n = 150, change = 75;
  size_t before = 0;
  for (size_t i = 0; i < n; i++) {
    const GstClockTime taken = t0 + i * 20 * GST_MSECOND;
    while (gst_clock_get_time(clock) - base < taken)
      g_usleep(1000);
    if (i == change) {
      gst_pad_send_event(rtp_src, gst_event_new_latency(370 * GST_MSECOND));
      std::lock_guard lock(reports.mutex);
      before = reports.got.size();
    }
    GstBuffer *b = gst_rtp_buffer_new_allocate(160, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_seq(&rtp, guint16(100 + i));
    gst_rtp_buffer_set_timestamp(&rtp, guint32(1000 + 160 * i));
    gst_rtp_buffer_set_ssrc(&rtp, 0x5555);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(b) = taken;
    ASSERT_EQ(gst_pad_push(src, b), GST_FLOW_OK) << "packet " << i;
  }
  gst_object_unref(clock);
  {
    std::lock_guard lock(reports.mutex);
    ASSERT_GE(before, 2u) << "reports before the change";
    ASSERT_GE(reports.got.size(), before + 2) << "reports after the change";
    // NTP less RTP time: the same in every report, before and after, to the jitter of
    // reading two clocks at once.
    const auto offset = [&](size_t k) {
      return reports.got[k].first - (double(reports.got[k].second) - 1000) / 8;
    };
    for (size_t k = 1; k < reports.got.size(); k++)
      EXPECT_NEAR(offset(k), offset(0), 5)
          << "report " << k << (k < before ? " (before the change)" : " (after the change)");
  }

  gst_pad_unlink(src, rtp_sink);
  gst_object_unref(src);
  gst_pad_unlink(rtp_src, rtp_peer);
  gst_pad_unlink(rtcp_src, rtcp_peer);
  gst_object_unref(rtp_peer);
  gst_object_unref(rtcp_peer);
  gst_object_unref(rtp_src);
  gst_element_release_request_pad(rtpbin, rtcp_src);
  gst_object_unref(rtcp_src);
  gst_element_release_request_pad(rtpbin, rtp_sink);
  gst_object_unref(rtp_sink);
  for (GstElement *sink : {rtp_out, rtcp_out}) {
    gst_element_set_locked_state(sink, TRUE);
    gst_element_set_state(sink, GST_STATE_NULL);
    kez_main_pipeline_remove_element(pipeline, sink);
  }
  gst_object_unref(rtpbin);
}

TEST_F(MainPipeline, BusMessagesReachTheConferenceManagerAndTheMediaSessions)
{
  GObject *session = kez_test_session_new("audio", "main", 7);
  kez_main_pipeline_add_media_session(pipeline, 7, session);
  GstElement *camera = add_element("grabber_bin_camera", "camera_src");
  GstElement *test = add_element("grabber_bin_test", "testsrc");
  GstElement *in_session = add_element("udp_receive_bin_7_audio_main", "srtp_decoder");
  GstElement *outside = add_element("some_receive_bin", "dtmf");
  GstElement *gone = add_element("udp_receive_bin_8_audio_main", "srtp_decoder_8");

  auto error = [](GstElement *src, GQuark domain, gint code) {
    GError *e = g_error_new_literal(domain, code, "test");
    gst_element_post_message(src, gst_message_new_error(GST_OBJECT(src), e, "debug"));
    g_error_free(e);
  };
  auto element_message = [](GstElement *src, GstStructure *s) {
    gst_element_post_message(src, gst_message_new_element(GST_OBJECT(src), s));
  };
  struct Case {
    std::function<void()> post;
    const char *expected; // NULL: nothing may be called
  } cases[] = {
      {[&] { error(camera, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND); }, "not_found 2"},
      {[&] { error(test, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND); }, "not_found 5"},
      {[&] { error(camera, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY); }, "busy 2"},
      {[&] { error(camera, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ); }, "lost 2"},
      {[&] { error(camera, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE); }, NULL},
      {[&] { error(in_session, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY); },
       "ms7 decryption_failure"},
      {[&] {
         gst_element_post_message(
             camera, gst_message_new_state_changed(GST_OBJECT(camera), GST_STATE_PAUSED,
                                                   GST_STATE_PLAYING, GST_STATE_VOID_PENDING));
       },
       "play 2"},
      {[&] {
         gst_element_post_message(
             test, gst_message_new_state_changed(GST_OBJECT(test), GST_STATE_PAUSED,
                                                 GST_STATE_PLAYING, GST_STATE_VOID_PENDING));
       },
       NULL},
      {[&] {
         element_message(in_session,
                         gst_structure_new("dtmf-event", "number", G_TYPE_INT, 5, NULL));
       },
       "ms7 dtmf 5"},
      {[&] {
         element_message(outside, gst_structure_new("dtmf-event", "number", G_TYPE_INT, 5, NULL));
       },
       NULL},
      {[&] {
         element_message(gone, gst_structure_new("dtmf-event", "number", G_TYPE_INT, 5, NULL));
       },
       NULL},
  };
  int i = 0;
  for (const Case &c : cases) {
    kez_test_calls_clear();
    c.post();
    // A marker behind the message: once it is through, the message was handled.
    std::string marker = "marker " + std::to_string(i++);
    element_message(test, gst_structure_new("GstVideoDetect", "have-pattern", G_TYPE_BOOLEAN, FALSE,
                                            "data", G_TYPE_UINT, (guint)i, NULL));
    ASSERT_TRUE(kez_test_pump_until(
        NULL,
        [&] {
          gint code = 0;
          g_object_get(pipeline, "pattern-code", &code, NULL);
          return code == i;
        },
        3000));
    std::vector<std::string> expected;
    if (c.expected)
      expected.push_back(c.expected);
    EXPECT_EQ(kez_test_calls(), expected) << "case " << i;
  }
  g_object_unref(session);
}

TEST_F(MainPipeline, GrabberPadsAreLentAndTakenBack)
{
  GstElement *consumer = gst_element_factory_make("fakesink", "consumer");
  g_object_set(consumer, "sync", FALSE, "async", FALSE, NULL);
  kez_main_pipeline_add_element(pipeline, consumer);
  lock_and_play_element(consumer);
  GstPad *sinkpad = gst_element_get_static_pad(consumer, "sink");

  KezGrabberDescriptor *descriptor = kez_grabber_descriptor_new(2, NULL, 100);
  GstPad *srcpad = kez_main_pipeline_acquire_grabber_pad(pipeline, descriptor, sinkpad);
  ASSERT_NE(srcpad, nullptr);
  EXPECT_EQ(gst_pad_get_peer(srcpad), sinkpad);
  // The source reached PLAYING: the manager hears of the camera playing.
  EXPECT_TRUE(kez_test_wait_for_call("play 2"));
  gst_object_unref(sinkpad); // the peer reference just taken
  EXPECT_EQ(kez_main_pipeline_get_grabber_type(pipeline, srcpad), 2);
  EXPECT_EQ(kez_main_pipeline_get_grabber_type(pipeline, NULL), 0);
  EXPECT_TRUE(kez_main_pipeline_update_grabber_pad(pipeline, srcpad, descriptor));
  EXPECT_FALSE(kez_main_pipeline_update_grabber_pad(pipeline, NULL, descriptor));

  // A pad that is not in the table calls no grabber.
  kez_test_calls_clear();
  kez_main_pipeline_release_grabber_pad(pipeline, sinkpad, sinkpad);
  EXPECT_TRUE(kez_test_calls().empty());
  kez_main_pipeline_release_grabber_pad(pipeline, srcpad, sinkpad);
  std::vector<std::string> grabber_calls;
  for (const auto &c : kez_test_calls())
    if (c.rfind("grabber", 0) == 0)
      grabber_calls.push_back(c);
  EXPECT_EQ(grabber_calls, std::vector<std::string>{"grabber stop 2"});
  EXPECT_EQ(kez_main_pipeline_get_grabber_type(pipeline, srcpad), 0);

  // No grabber for the type: no pad, nothing linked.
  KezGrabberDescriptor *none = kez_grabber_descriptor_new(0, NULL, 100);
  EXPECT_EQ(kez_main_pipeline_acquire_grabber_pad(pipeline, none, sinkpad), nullptr);
  EXPECT_FALSE(gst_pad_is_linked(sinkpad));
  g_object_unref(none);
  g_object_unref(descriptor);
  gst_object_unref(srcpad);
  gst_object_unref(sinkpad);
}

TEST_F(MainPipeline, RendererPadsReachTheirSessionOrGoBack)
{
  GObject *session = kez_test_session_new("video", "main", 4);
  kez_main_pipeline_add_media_session(pipeline, 4, session);
  KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 4, 9);
  kez_main_pipeline_acquire_renderer_pad_async(pipeline, info);
  EXPECT_TRUE(kez_test_wait_for_call("ms4 renderer_pad 9 pad"));

  kez_main_pipeline_remove_media_session(pipeline, 4);
  KezRendererInfo *late = kez_renderer_info_new("video", "main", 1, 0, 4, 10);
  kez_main_pipeline_acquire_renderer_pad_async(pipeline, late);
  EXPECT_TRUE(kez_test_wait_for_call("renderer stop renderer_video_main_4_10"));
  g_object_unref(late);
  g_object_unref(info);
  g_object_unref(session);
}

TEST_F(MainPipeline, ARefusedRendererLeavesTheStreamUnshown)
{
  GObject *session = kez_test_session_new("video", "main", 4);
  kez_main_pipeline_add_media_session(pipeline, 4, session);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    kez_test_calls_clear();
    kez_test_renderer_refuse(mode);
    KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 4, 9);
    EXPECT_EQ(kez_main_pipeline_acquire_renderer_pad(pipeline, info), nullptr);
    kez_main_pipeline_acquire_renderer_pad_async(pipeline, info);
    EXPECT_TRUE(kez_test_wait_for_call("ms4 renderer_pad 9 none"));
    if (mode == 2) {
      EXPECT_TRUE(kez_test_wait_for_call("renderer stop renderer_video_main_4_9"));
    }
    g_object_unref(info);
  }
  kez_test_renderer_refuse(0);
  g_object_unref(session);
}

TEST_F(MainPipeline, FindsAndProbesElementsByName)
{
  add_element("grabber_bin_camera", "camera_src");
  EXPECT_EQ(kez_main_pipeline_count_named_elements(pipeline, "camera*"), 1);
  EXPECT_EQ(kez_main_pipeline_count_named_elements(pipeline, "camera"), 0);
  KezTestRecorder *handler = kez_test_recorder_new();
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(handler));
  EXPECT_TRUE(kez_main_pipeline_inject_named_pad_prober(pipeline, "camera*", "src", prober));
  EXPECT_FALSE(kez_main_pipeline_inject_named_pad_prober(pipeline, "nothing*", "src", prober));
  g_object_unref(prober);
  g_object_unref(handler);
}

TEST_F(MainPipeline, RemovingAListenerRemovesAllItsProbers)
{
  KezTestRecorder *a = kez_test_recorder_new();
  KezTestRecorder *b = kez_test_recorder_new();
  kez_main_pipeline_inject_element_added_listener(pipeline, "*", KEZ_ELEMENT_ADDED_LISTENER(a));
  kez_main_pipeline_inject_element_added_listener(pipeline, "x*", KEZ_ELEMENT_ADDED_LISTENER(a));
  kez_main_pipeline_inject_element_added_listener(pipeline, "*", KEZ_ELEMENT_ADDED_LISTENER(b));
  kez_main_pipeline_remove_element_added_listener(pipeline, KEZ_ELEMENT_ADDED_LISTENER(a));
  KezElementAddedProberList *probers = NULL;
  g_object_get(pipeline, "element-added-probers", &probers, NULL);
  EXPECT_EQ(kez_element_added_prober_list_size(probers), 1);
  g_object_unref(probers);
  kez_main_pipeline_add_element(pipeline, gst_element_factory_make("identity", "xid"));
  EXPECT_TRUE(a->record->added.empty());
  EXPECT_EQ(b->record->added, std::vector<std::string>{"xid"});
  g_object_unref(a);
  g_object_unref(b);
}

TEST_F(MainPipeline, DumpsTheGraphToAFile)
{
  gchar *dir = g_dir_make_tmp("kezdump-XXXXXX", NULL);
  gchar *file = g_build_filename(dir, "graph.dot", NULL);
  kez_main_pipeline_dump_pipeline_to_file(pipeline, file);
  gchar *text = NULL;
  ASSERT_TRUE(g_file_get_contents(file, &text, NULL, NULL));
  EXPECT_NE(strstr(text, "kez_rtpbin"), nullptr);
  g_free(text);
  g_unlink(file);
  g_rmdir(dir);
  g_free(file);
  g_free(dir);
}

TEST_F(MainPipeline, StopReachesNullAndCloseDoesNotWaitAgain)
{
  gint64 start = g_get_monotonic_time();
  kez_main_pipeline_stop(pipeline);
  EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC);
  GstBin *b = bin();
  GstState state;
  gst_element_get_state(GST_ELEMENT(b), &state, NULL, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  gst_object_unref(b);
  start = g_get_monotonic_time();
  kez_main_pipeline_close(pipeline);
  EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC);
}

TEST_F(MainPipeline, StopOnTheProtocolThreadDoesNotWaitForItself)
{
  struct Done {
    KezMainPipeline *pipeline;
    std::atomic<gint64> took{-1};
  } done{pipeline};
  g_main_context_invoke(
      protocol.context,
      [](gpointer data) -> gboolean {
        Done *d = static_cast<Done *>(data);
        gint64 start = g_get_monotonic_time();
        kez_main_pipeline_stop(d->pipeline);
        d->took = g_get_monotonic_time() - start;
        return G_SOURCE_REMOVE;
      },
      &done);
  ASSERT_TRUE(kez_test_pump_until(
      NULL, [&] { return done.took >= 0; }, 3000));
  EXPECT_LT(done.took, G_USEC_PER_SEC / 2);
}

TEST_F(MainPipeline, StopWithoutARunningContextEndsWithinItsBound)
{
  // A context nobody runs: the close message is never handled.
  GMainContext *idle = g_main_context_new();
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  kez_main_context_wrapper_set_main_context(wrapper, idle);
  KezMainPipeline *other = kez_main_pipeline_new(manager, NULL, KEZ_RENDERER_FACTORY(renderers),
                                                 KEZ_GRABBER_FACTORY(grabbers), wrapper, NULL);
  gint64 start = g_get_monotonic_time();
  kez_main_pipeline_close(other);
  gint64 took = g_get_monotonic_time() - start;
  EXPECT_GE(took, G_USEC_PER_SEC);
  EXPECT_LT(took, 4 * G_USEC_PER_SEC);
  g_object_unref(other);
  g_object_unref(wrapper);
  g_main_context_unref(idle);
}

} // namespace
