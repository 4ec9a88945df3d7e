// The duplex control's tick, mix and hand-over, and the two elements over it.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

#include "duplexaudio.h"
#include "duplexaudioctrl.h"
#include "duplexaudiodevice.h"
#include "kez_test_time.h"
#include "kezaudioenginelog.h"

namespace
{

class DuplexAudioTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    g_setenv("KEZ_AUDIO_BACKEND", "null", TRUE);
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(duplexaudiosrc, nullptr);
    GST_ELEMENT_REGISTER(duplexaudiosink, nullptr);
    GST_DEVICE_PROVIDER_REGISTER(duplexaudiodeviceprovider, nullptr);
  }
};

float get_float(GstElement *e, const char *name)
{
  gfloat v = -1;
  g_object_get(e, name, &v, nullptr);
  return v;
}

// A ring of the control, acquired and started by hand like the base classes do.
GstAudioRingBuffer *started_ring(GstDuplexAudioCtrl *ctrl, GstElement *owner, bool sink)
{
  GstAudioRingBuffer *ring = sink ? gst_duplex_audio_ctrl_new_sink_ringbuffer(ctrl, owner)
                                  : gst_duplex_audio_ctrl_new_src_ringbuffer(ctrl, owner);
  EXPECT_TRUE(gst_audio_ring_buffer_open_device(ring));
  // The base classes acquire with the ring's own spec.
  GstAudioRingBufferSpec &spec = ring->spec;
  spec.buffer_time = 100000;
  spec.latency_time = 10000;
  GstCaps *caps =
      gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
  EXPECT_TRUE(gst_audio_ring_buffer_parse_caps(&spec, caps));
  gst_caps_unref(caps);
  EXPECT_TRUE(gst_audio_ring_buffer_acquire(ring, &spec));
  EXPECT_EQ(ring->spec.segsize, 1920);
  EXPECT_EQ(ring->spec.segtotal, 10);
  EXPECT_EQ(ring->spec.seglatency, sink ? 4 : 1);
  gst_audio_ring_buffer_set_flushing(ring, FALSE);
  gst_audio_ring_buffer_may_start(ring, TRUE);
  EXPECT_TRUE(gst_audio_ring_buffer_start(ring));
  return ring;
}

void stop_ring(GstAudioRingBuffer *ring)
{
  gst_audio_ring_buffer_stop(ring);
  gst_audio_ring_buffer_release(ring);
  gst_audio_ring_buffer_close_device(ring);
  gst_object_unref(ring);
}

void fill_next_segment(GstAudioRingBuffer *ring, float value)
{
  gint seg, len;
  guint8 *ptr;
  ASSERT_TRUE(gst_audio_ring_buffer_prepare_read(ring, &seg, &ptr, &len));
  for (int i = 0; i < len / 4; i++)
    ((float *)ptr)[i] = value;
}

// Returns once the control thread waits on @deadline.
void wait_for_deadline(GstTestClock *clock, GstClockTime deadline)
{
  for (int i = 0; i < 5000; i++) {
    GstClockID id = nullptr;
    if (gst_test_clock_peek_next_pending_id(clock, &id)) {
      GstClockTime t = gst_clock_id_get_time(id);
      gst_clock_id_unref(id);
      if (t == deadline)
        return;
    }
    g_usleep(1000);
  }
  ADD_FAILURE() << "no wait on " << deadline;
}

TEST_F(DuplexAudioTest, FreshElementsReadFortyAndEmptyName)
{
  GstElement *sink = gst_element_factory_make("duplexaudiosink", nullptr);
  GstElement *src = gst_element_factory_make("duplexaudiosrc", nullptr);
  ASSERT_TRUE(sink && src);
  EXPECT_EQ(get_float(sink, "speakerdelay"), 40.0f);
  EXPECT_EQ(get_float(src, "micdelay"), 40.0f);
  gchar *name = nullptr;
  g_object_get(src, "device-name", &name, nullptr);
  EXPECT_STREQ(name, "");
  g_free(name);
  gboolean aec = FALSE;
  g_object_get(src, "enable-aec", &aec, nullptr);
  EXPECT_TRUE(aec);
  gst_object_unref(src);
  gst_object_unref(sink);
}

TEST_F(DuplexAudioTest, RenderDelayFollowsOnlyChangesOverTenMs)
{
  struct Case {
    float set;
    GstClockTime render;
  } cases[] = {{45, 40 * GST_MSECOND},
               {55, 55 * GST_MSECOND},
               {60, 55 * GST_MSECOND},
               {44, 44 * GST_MSECOND}};
  GstElement *sink = gst_element_factory_make("duplexaudiosink", nullptr);
  EXPECT_EQ(gst_base_sink_get_render_delay(GST_BASE_SINK(sink)), 40 * GST_MSECOND);
  for (const Case &c : cases) {
    g_object_set(sink, "speakerdelay", c.set, nullptr);
    EXPECT_EQ(gst_base_sink_get_render_delay(GST_BASE_SINK(sink)), c.render) << c.set;
  }
  gst_object_unref(sink);
}

// What the tick reports every 10 ms reads back as the property, moves the sink's render delay
// by the same rule as a set property does, and is notified only when it changes.
TEST_F(DuplexAudioTest, ReportedDelaysReadBackAndNotifyOnlyChanges)
{
  GstElement *sink = gst_element_factory_make("duplexaudiosink", nullptr);
  GstElement *src = gst_element_factory_make("duplexaudiosrc", nullptr);
  int notified[2] = {0, 0};
  auto count = +[](GObject *, GParamSpec *, gpointer n) { ++*(int *)n; };
  g_signal_connect(sink, "notify::speakerdelay", G_CALLBACK(count), &notified[0]);
  g_signal_connect(src, "notify::micdelay", G_CALLBACK(count), &notified[1]);
  struct Case {
    float report;
    GstClockTime render;
    int notified; // so far
  } cases[] = {{40, 40 * GST_MSECOND, 0},
               {45, 40 * GST_MSECOND, 1},
               {45, 40 * GST_MSECOND, 1},
               {55.5f, 55500 * GST_USECOND, 2},
               {55.5f, 55500 * GST_USECOND, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.report);
    gst_duplex_audio_report_delay(sink, c.report);
    gst_duplex_audio_report_delay(src, c.report);
    EXPECT_EQ(get_float(sink, "speakerdelay"), c.report);
    EXPECT_EQ(get_float(src, "micdelay"), c.report);
    EXPECT_EQ(gst_base_sink_get_render_delay(GST_BASE_SINK(sink)), c.render);
    EXPECT_EQ(notified[0], c.notified);
    EXPECT_EQ(notified[1], c.notified);
  }
  // The device names the tick copies are the properties'.
  g_object_set(sink, "device-name", "speakers", nullptr);
  g_object_set(src, "device-name", nullptr, nullptr);
  char name[AUDIO_DEVICE_NAME_SIZE] = "stale";
  gst_duplex_audio_copy_device_name(sink, name, sizeof name);
  EXPECT_STREQ(name, "speakers");
  gst_duplex_audio_copy_device_name(src, name, sizeof name);
  EXPECT_STREQ(name, "");
  gst_object_unref(src);
  gst_object_unref(sink);
}

TEST_F(DuplexAudioTest, SinkMixIsARunningPairwiseAverage)
{
  GstDuplexAudioCtrl *ctrl = gst_duplex_audio_ctrl_get();
  GstElement *owners[3] = {gst_bin_new(nullptr), gst_bin_new(nullptr), gst_bin_new(nullptr)};
  struct Case {
    int sinks;
    float expect;
  } cases[] = {{1, 0.2f}, {2, 0.4f}, {3, 0.7f}}; // 0.2, 0.6, 1.0 weighed 1/4, 1/4, 1/2
  const float values[3] = {0.2f, 0.6f, 1.0f};
  for (const Case &c : cases) {
    std::vector<GstAudioRingBuffer *> rings;
    for (int i = 0; i < c.sinks; i++) {
      rings.push_back(started_ring(ctrl, owners[i], true));
      fill_next_segment(rings.back(), values[i]);
    }
    float block[480];
    gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, block);
    EXPECT_FLOAT_EQ(block[0], c.expect) << c.sinks;
    EXPECT_FLOAT_EQ(block[479], c.expect) << c.sinks;
    // The segment was consumed and cleared: the next mix is silence.
    gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, block);
    EXPECT_EQ(block[0], 0.0f);
    for (GstAudioRingBuffer *r : rings)
      stop_ring(r);
    for (int i = 0; i < c.sinks; i++)
      gst_duplex_audio_ctrl_forget_owner(ctrl, owners[i]);
  }
  for (GstElement *o : owners)
    gst_object_unref(o);
  EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(ctrl));
  gst_duplex_audio_ctrl_unref(ctrl);
}

TEST_F(DuplexAudioTest, EveryStartedSourceGetsTheSameBlock)
{
  GstDuplexAudioCtrl *ctrl = gst_duplex_audio_ctrl_get();
  GstElement *a = gst_bin_new(nullptr), *b = gst_bin_new(nullptr);
  GstAudioRingBuffer *ra = started_ring(ctrl, a, false);
  GstAudioRingBuffer *rb = started_ring(ctrl, b, false);
  float block[480];
  for (int i = 0; i < 480; i++)
    block[i] = i / 480.0f;
  gst_duplex_audio_ctrl_set_src_buffers(ctrl, block);
  for (GstAudioRingBuffer *r : {ra, rb}) {
    const float *seg = (const float *)r->memory;
    EXPECT_EQ(seg[0], 0.0f);
    EXPECT_EQ(seg[479], 479 / 480.0f);
    EXPECT_EQ(gst_audio_ring_buffer_samples_done(r), 480u);
  }
  stop_ring(ra);
  stop_ring(rb);
  gst_object_unref(a);
  gst_object_unref(b);
  gst_duplex_audio_ctrl_unref(ctrl);
}

// Waits until @counter passes @target; false after 2 s.
bool reaches(const std::atomic<int> &counter, int target)
{
  for (int i = 0; i < 2000 && counter.load() < target; i++)
    g_usleep(1000);
  return counter.load() >= target;
}

// Waits until @counter has not moved for 100 ms; returns its value.
int settled(const std::atomic<int> &counter)
{
  int last = -1;
  while (counter.load() != last) {
    last = counter.load();
    g_usleep(100000);
  }
  return last;
}

// The base classes' threads wait on their rings: a sink's writer for a free segment, a
// source's reader for a written one. Every segment the tick takes or gives releases the
// waiting thread for exactly one more segment; a lost wake-up would hold it for good.
TEST_F(DuplexAudioTest, EachTickReleasesTheThreadsWaitingOnTheRings)
{
  constexpr int kBlocks = 40;
  GstDuplexAudioCtrl *ctrl = gst_duplex_audio_ctrl_get();
  GstElement *owner = gst_bin_new(nullptr);
  GstAudioRingBuffer *sink = started_ring(ctrl, owner, true);
  GstAudioRingBuffer *src = started_ring(ctrl, owner, false);
  std::atomic<int> written{0}, read{0};
  std::vector<float> got(kBlocks, -1.0f);
  std::thread writer([&] {
    std::vector<float> block(480);
    for (int k = 0; k < kBlocks; k++) {
      std::fill(block.begin(), block.end(), (float)(k + 1));
      guint64 sample = (guint64)k * 480;
      gint accum = 0;
      if (gst_audio_ring_buffer_commit(sink, &sample, (guint8 *)block.data(), 480, 480, &accum) !=
          480)
        return;
      written++;
    }
  });
  std::thread reader([&] {
    std::vector<float> block(480);
    for (int k = 0; k < kBlocks; k++) {
      GstClockTime ts;
      if (gst_audio_ring_buffer_read(src, (guint64)k * 480, (guint8 *)block.data(), 480, &ts) !=
          480)
        return;
      got[k] = block[479];
      read++;
    }
  });
  int ahead = settled(written); // the ring is full, the writer waits
  ASSERT_GT(ahead, 0);
  ASSERT_LT(ahead, kBlocks);
  EXPECT_EQ(read.load(), 0);
  float mix[480], capture[480];
  for (int k = 0; k < kBlocks; k++) {
    gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, mix);
    EXPECT_EQ(mix[0], (float)(k + 1)) << k;
    std::fill(capture, capture + 480, (float)(100 + k));
    gst_duplex_audio_ctrl_set_src_buffers(ctrl, capture);
    if (!reaches(read, k + 1) || !reaches(written, std::min(kBlocks, ahead + k + 1))) {
      ADD_FAILURE() << "a ring's thread was not released by tick " << k;
      break;
    }
  }
  // Whatever happened above, the threads end.
  gst_audio_ring_buffer_set_flushing(sink, TRUE);
  gst_audio_ring_buffer_set_flushing(src, TRUE);
  writer.join();
  reader.join();
  for (int k = 0; k < read.load(); k++)
    EXPECT_EQ(got[k], (float)(100 + k)) << k;
  stop_ring(sink);
  stop_ring(src);
  gst_object_unref(owner);
  gst_duplex_audio_ctrl_unref(ctrl);
}

TEST_F(DuplexAudioTest, LateTickIsFollowedByItsMissedTicksAtOnce)
{
  GstDuplexAudioCtrl *ctrl = gst_duplex_audio_ctrl_get();
  GstClock *clock = gst_test_clock_new_with_start_time(GST_SECOND);
  gst_duplex_audio_ctrl_set_clock(ctrl, clock);
  GstElement *owner = gst_bin_new(nullptr);
  GstAudioRingBuffer *ring = started_ring(ctrl, owner, false);
  ASSERT_TRUE(gst_duplex_audio_ctrl_is_running(ctrl));
  GstTestClock *test_clock = GST_TEST_CLOCK(clock);
  ASSERT_TRUE(gst_test_clock_crank(test_clock)); // the first tick, at T0
  wait_for_deadline(test_clock, GST_SECOND + 10 * GST_MSECOND);
  EXPECT_EQ(gst_duplex_audio_ctrl_tick_count(ctrl), 1u);
  gst_test_clock_advance_time(test_clock, 50 * GST_MSECOND);
  // Five deadlines already passed: each is released without moving the clock.
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(gst_test_clock_crank(test_clock));
  wait_for_deadline(test_clock, GST_SECOND + 60 * GST_MSECOND);
  EXPECT_EQ(gst_clock_get_time(clock), GST_SECOND + 50 * GST_MSECOND);
  EXPECT_EQ(gst_duplex_audio_ctrl_tick_count(ctrl), 6u);
  stop_ring(ring); // joins the control thread, though its deadline is in the future
  EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(ctrl));
  gst_object_unref(owner);
  gst_object_unref(clock);
  gst_duplex_audio_ctrl_unref(ctrl);
}

// The tick holds a reference to each element while it reports its delay. When that is the
// last reference, the element is finalised on the control thread, possibly while a stop of
// the last ring joins that thread.
TEST_F(DuplexAudioTest, StopReturnsWhileTheTickFinalisesAnElement)
{
  GstDuplexAudioCtrl *ctrl = gst_duplex_audio_ctrl_get();
  GstClock *clock = gst_test_clock_new_with_start_time(GST_SECOND);
  gst_duplex_audio_ctrl_set_clock(ctrl, clock);
  GstTestClock *test_clock = GST_TEST_CLOCK(clock);
  GstElement *owner = gst_bin_new(nullptr);
  GstAudioRingBuffer *ring = started_ring(ctrl, owner, true);
  ASSERT_TRUE(gst_duplex_audio_ctrl_is_running(ctrl));

  auto *src = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("duplexaudiosrc", nullptr)));
  // A delay the engine never reports: the next processed tick notifies.
  g_object_set(src, "micdelay", 1234.0f, nullptr);
  struct Hold {
    GstDuplexAudioCtrl *ctrl;
    std::atomic<bool> held{false}, dropped{false};
    std::thread::id tick{}, finalised{};
  } hold{ctrl};
  auto on_notify = +[](GObject *, GParamSpec *, gpointer data) {
    auto *h = (Hold *)data;
    if (h->held.exchange(true))
      return;
    h->tick = std::this_thread::get_id();
    // Returns, dropping the tick's reference, only once the test's reference is gone and the
    // stop has begun: it clears running under the lock it joins under.
    kez_test::wait_until(
        [h] { return h->dropped.load() && !gst_duplex_audio_ctrl_is_running(h->ctrl); }, 5000);
    g_usleep(200000); // into the join
  };
  g_signal_connect(src, "notify::micdelay", G_CALLBACK(on_notify), &hold);
  g_object_weak_ref(
      G_OBJECT(src),
      +[](gpointer data, GObject *) { ((Hold *)data)->finalised = std::this_thread::get_id(); },
      &hold);

  // Ticks until one is processed and reports to the source.
  auto tick = [&] {
    GstClockID id = nullptr;
    if (gst_test_clock_peek_next_pending_id(test_clock, &id)) {
      gst_clock_id_unref(id);
      gst_test_clock_crank(test_clock);
    }
  };
  EXPECT_TRUE(kez_test::wait_until([&] { return hold.held.load(); }, 5000, tick))
      << "no tick reported a delay to the source";
  gst_object_unref(src); // the tick's reference is the last now
  hold.dropped.store(true);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_ring(ring);
    stopped.store(true);
  });
  if (!kez_test::wait_until([&] { return stopped.load(); }, 3000)) {
    ADD_FAILURE() << "stopping the last ring never returned: the control thread, finalising the "
                     "source, waits for the lock the stop joins it under";
    // Both threads are stuck with the control's lock: any later test would hang on it.
    fflush(stdout);
    fflush(stderr);
    _exit(1);
  }
  stopper.join();
  EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(ctrl));
  EXPECT_EQ(hold.finalised, hold.tick) << "the source was not finalised by the tick";
  gst_object_unref(owner);
  gst_object_unref(clock);
  gst_duplex_audio_ctrl_unref(ctrl);
}

TEST_F(DuplexAudioTest, PipelineCarriesCaptureFileToSourceAndSinkToPlayoutFile)
{
  gchar *dir = g_dir_make_tmp("duplexaudio-XXXXXX", nullptr);
  std::string capture = std::string(dir) + "/capture.f32";
  std::string playout = std::string(dir) + "/playout.f32";
  {
    std::vector<float> tone(48000 * 3);
    for (size_t i = 0; i < tone.size(); i++)
      tone[i] = 0.25f;
    std::ofstream(capture, std::ios::binary).write((const char *)tone.data(), tone.size() * 4);
  }
  g_setenv("KEZ_AUDIO_BACKEND", (std::string("file:") + dir).c_str(), TRUE);
  GError *error = nullptr;
  GstElement *pipeline =
      gst_parse_launch("duplexaudiosrc ! appsink name=out sync=false "
                       "audiotestsrc freq=1000 volume=0.5 samplesperbuffer=480 is-live=true ! "
                       "audio/x-raw,format=F32LE,rate=48000,channels=1 ! duplexaudiosink",
                       &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // The capture side reaches the network untouched only without the echo chain, so look for
  // non-silent blocks rather than exact values.
  int loud = 0;
  for (int i = 0; i < 150 && loud < 20; i++) {
    GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND);
    if (!s)
      break;
    GstMapInfo map;
    GstBuffer *b = gst_sample_get_buffer(s);
    gst_buffer_map(b, &map, GST_MAP_READ);
    const float *f = (const float *)map.data;
    double e = 0;
    for (size_t k = 0; k < map.size / 4; k++)
      e += f[k] * f[k];
    loud += e > 0;
    gst_buffer_unmap(b, &map);
    gst_sample_unref(s);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  g_setenv("KEZ_AUDIO_BACKEND", "null", TRUE);
  EXPECT_GE(loud, 20);
  std::ifstream f(playout, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> played(bytes.size() / 4);
  memcpy(played.data(), bytes.data(), played.size() * 4);
  float peak = 0;
  for (float v : played)
    peak = std::max(peak, fabsf(v));
  EXPECT_GT(played.size(), 4800u);
  EXPECT_GT(peak, 0.1f);
  g_remove(capture.c_str());
  g_remove(playout.c_str());
  g_rmdir(dir);
  g_free(dir);
}

} // namespace

namespace
{
// The device provider lists what the back end lists (the file device names itself "file")
// and its devices make elements bound to their device.
TEST_F(DuplexAudioTest, DeviceProviderListsBackEndDevicesAndMakesBoundElements)
{
  gchar *dir = g_dir_make_tmp("duplexaudio-XXXXXX", nullptr);
  g_setenv("KEZ_AUDIO_BACKEND", (std::string("file:") + dir).c_str(), TRUE);
  GstDeviceProvider *provider =
      gst_device_provider_factory_get_by_name("duplexaudiodeviceprovider");
  ASSERT_NE(provider, nullptr);
  GList *devices = gst_device_provider_get_devices(provider);
  ASSERT_EQ(g_list_length(devices), 2u);
  int sources = 0, sinks = 0;
  for (GList *l = devices; l; l = l->next) {
    GstDevice *d = GST_DEVICE(l->data);
    gchar *name = gst_device_get_display_name(d);
    EXPECT_STREQ(name, "file");
    g_free(name);
    GstStructure *props = gst_device_get_properties(d);
    gboolean is_default = FALSE;
    EXPECT_TRUE(gst_structure_get_boolean(props, "is-default", &is_default));
    EXPECT_TRUE(is_default);
    gst_structure_free(props);
    GstElement *e = gst_device_create_element(d, nullptr);
    ASSERT_NE(e, nullptr);
    gchar *bound = nullptr;
    g_object_get(e, "device-name", &bound, nullptr);
    EXPECT_STREQ(bound, "file");
    g_free(bound);
    const gchar *factory = GST_OBJECT_NAME(gst_element_get_factory(e));
    if (gst_device_has_classes(d, "Audio/Source")) {
      sources++;
      EXPECT_STREQ(factory, "duplexaudiosrc");
    } else {
      sinks++;
      EXPECT_STREQ(factory, "duplexaudiosink");
    }
    // A device rebinds an element of its own kind only.
    GstElement *other = gst_element_factory_make(
        strcmp(factory, "duplexaudiosrc") == 0 ? "duplexaudiosink" : "duplexaudiosrc", nullptr);
    EXPECT_FALSE(gst_device_reconfigure_element(d, other));
    gst_object_unref(other);
    gst_object_unref(e);
  }
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(sinks, 1);
  g_list_free_full(devices, gst_object_unref);
  // Started, it reports the same two and stops cleanly without hot-plug events.
  GstBus *bus = gst_device_provider_get_bus(provider);
  ASSERT_TRUE(gst_device_provider_start(provider));
  int added = 0;
  while (GstMessage *m =
             gst_bus_timed_pop_filtered(bus, 2 * GST_SECOND, GST_MESSAGE_DEVICE_ADDED)) {
    gst_message_unref(m);
    if (++added == 2)
      break;
  }
  EXPECT_EQ(added, 2);
  gst_device_provider_stop(provider);
  gst_object_unref(bus);
  gst_object_unref(provider);
  g_setenv("KEZ_AUDIO_BACKEND", "null", TRUE);
  g_rmdir(dir);
  g_free(dir);
}
} // namespace

namespace
{
// What the audio engine logs, for the stop tests.
class EngineLog
{
public:
  EngineLog()
  {
    audio_set_log_callback(&EngineLog::Forward, this);
    audio_set_log_level(AUDIO_LOG_DEBUG);
  }
  ~EngineLog()
  {
    audio_set_log_level(0);
    audio_set_log_callback(nullptr, nullptr);
  }
  size_t Count(const std::string &part)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto &l : lines_)
      n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits until @part was logged @n times.
  bool WaitFor(const std::string &part, size_t n = 1, int seconds = 10)
  {
    for (int i = 0; i < seconds * 100; i++) {
      if (Count(part) >= n)
        return true;
      g_usleep(10000);
    }
    return false;
  }

private:
  static void Forward(int, const char *text, void *self)
  {
    auto *log = (EngineLog *)self;
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A capture PCM that hangs its thread the way a PCM can hang inside its sound server: ALSA's
// file plug-in reads its input file, here a FIFO, blocking, so opening it waits for a
// writer and every read waits for data.
class StuckPcm
{
public:
  static constexpr const char *kName = "zunastuck";
  StuckPcm()
  {
    const char *alsa_conf = "/usr/share/alsa/alsa.conf";
    if (!g_file_test(alsa_conf, G_FILE_TEST_EXISTS))
      ADD_FAILURE() << "missing " << alsa_conf;
    gchar *dir = g_dir_make_tmp("duplexstuck-XXXXXX", nullptr);
    dir_ = dir;
    g_free(dir);
    fifo_ = dir_ + "/capture.fifo";
    conf_ = dir_ + "/asound.conf";
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(conf_) << "pcm." << kName << " {\n type file\n slave.pcm \"null\"\n"
                         << " file \"/dev/null\"\n infile \"" << fifo_
                         << "\"\n format \"raw\"\n}\n";
    g_setenv("ALSA_CONFIG_PATH", (std::string(alsa_conf) + ":" + conf_).c_str(), TRUE);
  }
  ~StuckPcm()
  {
    Release();
    g_unsetenv("ALSA_CONFIG_PATH");
    g_remove(fifo_.c_str());
    g_remove(conf_.c_str());
    g_rmdir(dir_.c_str());
  }
  // A writer that never writes: the open succeeds and reads wait.
  void HoldWriter() { writer_ = open(fifo_.c_str(), O_RDWR); }
  // Lets a waiting open return, and every read end at once.
  void Release()
  {
    if (writer_ < 0)
      writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer_ >= 0)
      close(writer_);
    writer_ = -1;
  }

private:
  std::string dir_, fifo_, conf_;
  int writer_ = -1;
};

GstElement *capture_pipeline()
{
  GstElement *pipeline = gst_parse_launch(
      (std::string("duplexaudiosrc device-name=") + StuckPcm::kName + " ! fakesink sync=false")
          .c_str(),
      nullptr);
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  return pipeline;
}

// Seconds the change to NULL took.
double stop_pipeline(GstElement *pipeline)
{
  gint64 t0 = g_get_monotonic_time();
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  double seconds = (g_get_monotonic_time() - t0) / 1e6;
  gst_object_unref(pipeline);
  return seconds;
}

// A device thread that never returns holds up neither the change to NULL nor the next call;
// its device stays unused until the thread returns, and then it cleans up after itself
// (under AddressSanitizer: without touching what the stop freed).
TEST_F(DuplexAudioTest, StuckDeviceThreadIsLeftBehindAndTheBinStillStops)
{
  struct Case {
    const char *name;
    bool hold_writer;        // false: the engine's worker hangs opening the PCM
    const char *left_behind; // the stop's log line
    const char *while_stuck; // what the next call logs instead of opening the PCM
    const char *returned;    // the left-behind thread's last line
  } cases[] = {
      {"stuck opening", false, "duplexaudio:: The audio device thread (input \"zunastuck\"",
       "opening no device until it does", "duplexaudio:: The audio device thread left behind"},
      {"stuck reading", true, "alsadevice:: The capture thread of PCM zunastuck did not stop",
       "Not opening capture PCM zunastuck", "alsadevice:: The capture thread left behind"},
  };
  StuckPcm pcm;
  g_setenv("KEZ_AUDIO_BACKEND", "alsa", TRUE);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineLog log;
    if (c.hold_writer)
      pcm.HoldWriter();
    GstElement *first = capture_pipeline();
    if (c.hold_writer) {
      ASSERT_TRUE(log.WaitFor("Opened capture PCM zunastuck"));
    } else {
      ASSERT_TRUE(log.WaitFor("audioio instance created."));
    }
    g_usleep(200000); // into the blocking call
    double seconds = stop_pipeline(first);
    EXPECT_LT(seconds, 3.0);
    std::cout << c.name << ": NULL after " << seconds << " s\n";
    EXPECT_TRUE(log.WaitFor(c.left_behind, 1, 1));
    // A worker left behind as well returns once the PCM's own stop gave up on its thread.
    if (c.hold_writer) {
      ASSERT_TRUE(log.WaitFor("duplexaudio:: The audio device thread left behind",
                              log.Count("duplexaudio:: The audio device thread (input"), 3));
    }

    GstElement *second = capture_pipeline();
    EXPECT_TRUE(log.WaitFor(c.while_stuck));
    EXPECT_LT(stop_pipeline(second), 1.5); // a stuck stop takes 2 s
    EXPECT_EQ(log.Count("Opened capture PCM zunastuck"), c.hold_writer ? 1u : 0u);

    pcm.Release();
    EXPECT_TRUE(log.WaitFor(c.returned));
  }
  g_setenv("KEZ_AUDIO_BACKEND", "null", TRUE);
}
} // namespace
