// The sound back ends against a private PulseAudio server: device lists, hot-plug, a tone
// through duplexaudiosink recorded with parec, and a server that dies mid-run. Built twice:
// for PulseAudio itself and for ALSA through its pulse, null and file plug-ins.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioio.h"
#include "duplexaudio.h"
#include "duplexaudiodevice.h"
#include "pulse_server.h"

namespace
{

#ifndef KEZ_TEST_BACKEND
#error "KEZ_TEST_BACKEND names the back end under test"
#endif
const bool kAlsa = std::string(KEZ_TEST_BACKEND) == "alsa";

int tone_seconds()
{
  const char *s = getenv("KEZ_AUDIO_TONE_SECONDS");
  return s ? std::max(1, atoi(s)) : 30;
}

// Warnings of the engine and its back ends, for the xrun checks.
std::mutex log_mutex;
std::vector<std::string> warnings;
void collect_log(int level, const char *text, void *)
{
  if (getenv("KEZ_TEST_SHOW_LOG"))
    fprintf(stderr, "audio %d: %s\n", level, text);
  if (level > 300)
    return;
  std::lock_guard<std::mutex> lock(log_mutex);
  warnings.emplace_back(text);
}
int count_warnings(const char *what)
{
  std::lock_guard<std::mutex> lock(log_mutex);
  int n = 0;
  for (const auto &w : warnings)
    n += w.find(what) != std::string::npos;
  return n;
}

struct Dev {
  std::string name;
  int is_default;
};
void add_dev(const char *name, int is_default, void *user)
{
  ((std::vector<Dev> *)user)->push_back({name, is_default});
}

class AudioDeviceInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir_ = new kez_test::TempDir();
    server_ = new kez_test::PulseServer(dir_->path());
    // The client side of this process talks to the private server only; ALSA reads the
    // configuration below from the private HOME.
    for (const auto &e : server_->Env()) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::ofstream rc(dir_->path() + "/home/.asoundrc");
    rc << "pcm.!default { type pulse hint { show on description \"Default through pulse\" } }\n"
       << "ctl.!default { type pulse }\n"
       << "pcm.sine { type pulse device \"sine\" }\n"
       // The sine source of a second server, started only by the test that uses it.
       << "pcm.later { type pulse server \"unix:" << dir_->path() << "/later/native\" device "
       << "\"sine\" }\n"
       << "pcm.nulltest { type null hint { show on description \"Null\" } }\n"
       << "pcm.filetest { type file slave.pcm \"nulltest\" file \"" << dir_->path()
       << "/alsa_out.raw\" format \"raw\" hint { show on description \"File\" } }\n";
    rc.close();
    setenv("KEZ_AUDIO_BACKEND", KEZ_TEST_BACKEND, 1);
    // libpulse (inside ALSA's pulse plug-in) can deadlock freeing shared-memory blocks when
    // the server dies under a running capture; plain socket transfers avoid it.
    std::ofstream client(dir_->path() + "/client.conf");
    client << "enable-shm = no\nenable-memfd = no\n";
    client.close();
    setenv("PULSE_CLIENTCONFIG", (dir_->path() + "/client.conf").c_str(), 1);
    audio_set_log_callback(collect_log, nullptr);
    audio_set_log_level(getenv("KEZ_TEST_SHOW_LOG") ? 500 : 300);
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(duplexaudiosrc, nullptr);
    GST_ELEMENT_REGISTER(duplexaudiosink, nullptr);
    GST_DEVICE_PROVIDER_REGISTER(duplexaudiodeviceprovider, nullptr);
  }
  static void TearDownTestSuite()
  {
    audio_set_log_callback(nullptr, nullptr);
    delete server_;
    delete dir_;
    snd_config_update_free_global();
  }
  void SetUp() override
  {
    ASSERT_TRUE(server_->Start()) << "pulseaudio did not start; see " << server_->LogPath();
  }
  void TearDown() override { server_->Stop(); }

  static kez_test::TempDir *dir_;
  static kez_test::PulseServer *server_;
};
kez_test::TempDir *AudioDeviceInterop::dir_ = nullptr;
kez_test::PulseServer *AudioDeviceInterop::server_ = nullptr;

GstElement *tone_pipeline(const std::string &device, double volume)
{
  std::string desc = "audiotestsrc wave=sine freq=1000 volume=" + std::to_string(volume) +
                     " ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! duplexaudiosink "
                     "name=sink device-name=\"" +
                     device + "\"";
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(desc.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return p;
}

void run_for(GstElement *pipeline, int ms, bool *errored)
{
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, (GstClockTime)ms * GST_MSECOND,
                                             (GstMessageType)(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (m) {
    *errored = true;
    gst_message_unref(m);
  }
  gst_object_unref(bus);
}

// A steady 1 kHz tone at @level (RMS) in every 100 ms window after the onset. The engine's
// headroom steps (a few in the first seconds) shift the phase once, which a window takes.
void expect_steady_tone(const std::vector<float> &x, double level, int seconds)
{
  size_t onset = 0;
  while (onset < x.size() && fabsf(x[onset]) < 0.01f)
    onset++;
  ASSERT_LT(onset, x.size()) << "the recording is silent";
  // Leave the first 5 s, where the engine settles its buffer fill (its headroom controller
  // starts from an empty fill and raises the target once after 4 s), and the last half second,
  // where the streams stop.
  size_t begin = onset + 48000 * 5;
  size_t end = x.size() > 48000 / 2 ? x.size() - 48000 / 2 : 0;
  ASSERT_GE(end, begin + (size_t)std::max(1, seconds - 7) * 48000)
      << "only " << (x.size() - onset) / 48000.0 << " s of tone recorded";
  int bad = 0, windows = 0;
  for (size_t at = begin; at + 4800 <= end; at += 4800, windows++) {
    double rms = kez_test::Rms(&x[at], 4800);
    double share = kez_test::ToneShare(&x[at], 4800, 1000, 48000);
    if (fabs(20 * log10(rms / level)) > 1.0 || share < 0.8) {
      if (bad++ < 5)
        printf("window at %.2f s: rms %.3f, 1 kHz share %.3f\n", at / 48000.0, rms, share);
    }
  }
  // A loaded machine (sanitizers, parallel builds) stalls the process for 100-200 ms now and
  // then, which costs a window or two each time; more than 5% is a fault.
  printf("%d of %d windows off\n", bad, windows);
  EXPECT_LE(bad, windows / 20) << bad << " of " << windows << " windows off";
}

TEST_F(AudioDeviceInterop, ListsDevicesDefaultFirst)
{
  std::vector<Dev> playout, capture;
  ASSERT_TRUE(audio_list_playout_devices(add_dev, &playout));
  ASSERT_TRUE(audio_list_capture_devices(add_dev, &capture));
  ASSERT_FALSE(playout.empty());
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(playout[0].is_default, 1);
  EXPECT_EQ(capture[0].is_default, 1);
  auto has = [](const std::vector<Dev> &v, const std::string &n) {
    for (const auto &d : v)
      if (d.name == n)
        return true;
    return false;
  };
  if (kAlsa) {
    EXPECT_EQ(playout[0].name, "default");
    EXPECT_TRUE(has(playout, "nulltest"));
    EXPECT_TRUE(has(playout, "filetest"));
    EXPECT_TRUE(has(capture, "nulltest"));
  } else {
    EXPECT_EQ(playout[0].name, "Null48");
    EXPECT_TRUE(has(playout, "Null44"));
    EXPECT_EQ(capture[0].name, "Monitor of Null48");
    EXPECT_TRUE(has(capture, "Monitor of Null44"));
    for (size_t i = 1; i < playout.size(); i++)
      EXPECT_EQ(playout[i].is_default, 0);
  }
}

TEST_F(AudioDeviceInterop, HotPlugReportsAddedAndRemovedSinks)
{
  if (kAlsa)
    GTEST_SKIP() << "ALSA reports hot-plug from /dev/snd, which a test cannot change";
  std::atomic<int> changes{0};
  AudioDeviceWatch watch = audio_watch_devices([](void *u) { ++*(std::atomic<int> *)u; }, &changes);
  ASSERT_NE(watch, nullptr);
  auto wait_change = [&](int from) {
    for (int i = 0; i < 200 && changes.load() == from; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return changes.load() > from;
  };
  auto names = [] {
    std::vector<Dev> v;
    audio_list_playout_devices(add_dev, &v);
    std::vector<std::string> out;
    for (auto &d : v)
      out.push_back(d.name);
    return out;
  };
  int before = changes.load();
  ASSERT_TRUE(server_->Pactl({"load-module", "module-null-sink", "sink_name=extra",
                              "sink_properties=device.description=Extra"}));
  EXPECT_TRUE(wait_change(before));
  auto with = names();
  EXPECT_NE(std::find(with.begin(), with.end(), "Extra"), with.end());
  before = changes.load();
  ASSERT_TRUE(server_->Pactl({"unload-module", "module-null-sink"}));
  EXPECT_TRUE(wait_change(before));
  auto without = names();
  EXPECT_EQ(std::find(without.begin(), without.end(), "Extra"), without.end());
  audio_unwatch_devices(watch);
}

// The next device message of @type naming @name, within 3 s.
bool wait_device_message(GstBus *bus, GstMessageType type, const char *name)
{
  gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, type);
    if (!m)
      continue;
    GstDevice *d = nullptr;
    if (type == GST_MESSAGE_DEVICE_ADDED)
      gst_message_parse_device_added(m, &d);
    else
      gst_message_parse_device_removed(m, &d);
    gchar *display = gst_device_get_display_name(d);
    bool match = g_strcmp0(display, name) == 0;
    g_free(display);
    gst_object_unref(d);
    gst_message_unref(m);
    if (match)
      return true;
  }
  return false;
}

TEST_F(AudioDeviceInterop, DeviceProviderFollowsHotPlug)
{
  if (kAlsa)
    GTEST_SKIP() << "ALSA reports hot-plug from /dev/snd, which a test cannot change";
  GstDeviceProvider *provider =
      gst_device_provider_factory_get_by_name("duplexaudiodeviceprovider");
  ASSERT_NE(provider, nullptr);
  GstBus *bus = gst_device_provider_get_bus(provider);
  ASSERT_TRUE(gst_device_provider_start(provider));
  EXPECT_TRUE(wait_device_message(bus, GST_MESSAGE_DEVICE_ADDED, "Null44"));
  ASSERT_TRUE(server_->Pactl({"load-module", "module-null-sink", "sink_name=extra",
                              "sink_properties=device.description=Extra"}));
  EXPECT_TRUE(wait_device_message(bus, GST_MESSAGE_DEVICE_ADDED, "Extra"));
  ASSERT_TRUE(server_->Pactl({"unload-module", "module-null-sink"}));
  EXPECT_TRUE(wait_device_message(bus, GST_MESSAGE_DEVICE_REMOVED, "Extra"));
  gst_device_provider_stop(provider);
  gst_object_unref(bus);
  gst_object_unref(provider);
}

TEST_F(AudioDeviceInterop, ToneReachesTheSinkMonitorWithoutXruns)
{
  const int seconds = tone_seconds();
  kez_test::Recorder rec;
  ASSERT_TRUE(rec.Start(*server_, "null48.monitor", dir_->path() + "/tone.f32",
                        dir_->path() + "/parec.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  GstElement *p = tone_pipeline(kAlsa ? "default" : "Null48", 0.5);
  ASSERT_NE(p, nullptr);
  int xruns_before = count_warnings("underrun") + count_warnings("underflow");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  bool errored = false;
  run_for(p, (seconds + 1) * 1000, &errored);
  EXPECT_FALSE(errored);
  int xruns = count_warnings("underrun") + count_warnings("underflow") - xruns_before;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  rec.Stop();
  // The back ends log every xrun; a heavily loaded machine may cost one now and then, more
  // is a fault.
  printf("%d xruns\n", xruns);
  EXPECT_LE(xruns, seconds / 10) << xruns << " xruns";
  expect_steady_tone(rec.Samples(), 0.5 / sqrt(2.0), seconds);
}

TEST_F(AudioDeviceInterop, AlsaNullAndFilePlugins)
{
  if (!kAlsa)
    GTEST_SKIP() << "ALSA plug-ins";
  std::string out = dir_->path() + "/alsa_out.raw";
  GstElement *p = tone_pipeline("filetest", 0.5);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  bool errored = false;
  run_for(p, 8000, &errored);
  EXPECT_FALSE(errored);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  // The file plug-in writes what the back end played: float at 48 kHz, held to real time.
  std::ifstream in(out, std::ios::binary);
  ASSERT_TRUE(in.good()) << out;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> x(bytes.size() / 4);
  memcpy(x.data(), bytes.data(), x.size() * 4);
  EXPECT_LT(x.size(), (size_t)48000 * 9) << "the file device ran faster than real time";
  expect_steady_tone(x, 0.5 / sqrt(2.0), 8);

  // A capture from the null plug-in is silence at the real-time rate.
  AudioSettings s;
  audio_settings_reset(&s);
  AudioInstance engine = audio_instance_create(nullptr, 10, 0);
  ASSERT_NE(engine, nullptr);
  g_strlcpy(s.input_device, "nulltest", sizeof s.input_device);
  s.input_wanted = 1;
  ASSERT_EQ(audio_instance_init_io(engine, &s), 1);
  std::vector<float> far(480, 0.0f), cap(480, 1.0f);
  for (int i = 0; i < 50; i++) {
    audio_instance_process_float(engine, far.data(), cap.data(), 480, &s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kez_test::Rms(cap.data(), 480), 0.0);
  audio_instance_deinit_io(engine);
  audio_instance_destroy(engine);
}

// A named device that cannot be opened yet (its server is not up) is retried until it opens,
// never swapped for the default device; an unknown name takes the default at once.
TEST_F(AudioDeviceInterop, AlsaNamedDeviceIsRetriedUntilItsServerAnswers)
{
  if (!kAlsa)
    GTEST_SKIP() << "ALSA device names";
  auto open_capture = [](const char *name, AudioSettings *s) {
    audio_settings_reset(s);
    g_strlcpy(s->input_device, name, sizeof s->input_device);
    s->input_wanted = 1;
    AudioInstance engine = audio_instance_create(nullptr, 10, 0);
    EXPECT_NE(engine, nullptr);
    EXPECT_EQ(audio_instance_init_io(engine, s), 1);
    return engine;
  };
  auto close_capture = [](AudioInstance engine) {
    audio_instance_deinit_io(engine);
    audio_instance_destroy(engine);
  };

  AudioSettings s;
  AudioInstance engine = open_capture("nosuchpcm", &s);
  EXPECT_EQ(count_warnings("Failed to open Inputdevice nosuchpcm"), 0)
      << "an unknown name should open the default device";
  close_capture(engine);

  engine = open_capture("later", &s);
  std::vector<float> far(480, 0.0f), cap(480, 0.0f);
  // Over 1.5 s the engine tries again (once a second) and stays closed.
  for (int i = 0; i < 150; i++) {
    audio_instance_process_float(engine, far.data(), cap.data(), 480, &s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(count_warnings("Failed to open Inputdevice later"), 2)
      << "the device should have stayed closed and been retried";
  kez_test::PulseServer later(dir_->path() + "/later");
  ASSERT_TRUE(later.Start()) << "pulseaudio did not start; see " << later.LogPath();
  // The tone arrives once a retry finds the server: within bounds, on a loaded machine too.
  bool tone = false;
  for (int i = 0; i < 1500 && !tone; i++) {
    audio_instance_process_float(engine, far.data(), cap.data(), 480, &s);
    tone = kez_test::Rms(cap.data(), 480) > 0.1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(tone) << "the named device never opened after its server came up";
  close_capture(engine);
  later.Stop();
}

// Capture through duplexaudiosrc from the server's sine source; the server dies and comes back.
TEST_F(AudioDeviceInterop, ServerKilledMidRunGivesSilenceThenReopens)
{
  std::string desc = std::string("duplexaudiosrc device-name=\"") +
                     (kAlsa ? "sine" : "Sine source at 1000 Hz") +
                     "\" ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink name=out "
                     "sync=false emit-signals=false max-buffers=1000";
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(desc.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "out");
  struct Block {
    int64_t at_us;
    double rms;
    double seconds;
  };
  std::vector<Block> blocks;
  std::atomic<bool> stop{false};
  // Set once the restarted server is known: the reader notes the first loud block after it.
  std::atomic<int64_t> loud_after{INT64_MAX};
  std::atomic<bool> heard_again{false};
  std::thread reader([&] {
    while (!stop) {
      GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
      if (!sample)
        continue;
      GstBuffer *b = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        blocks.push_back(
            {g_get_monotonic_time(), kez_test::Rms((const float *)map.data, map.size / 4),
             map.size / 4 / 48000.0});
        if (blocks.back().at_us > loud_after && blocks.back().rms > 0.1)
          heard_again = true;
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(sample);
    }
  });
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t killed_at = g_get_monotonic_time();
  server_->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  GstState state;
  gst_element_get_state(p, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  // The engine may reopen while Start still waits for the server to answer: the dead
  // window ends when the restart begins.
  int64_t restarting_at = g_get_monotonic_time();
  ASSERT_TRUE(server_->Start()) << server_->LogPath();
  int64_t restarted_at = g_get_monotonic_time();
  loud_after = restarted_at + 3000000;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // A loaded machine may take longer to reopen: wait for the tone, within bounds.
  for (int i = 0; i < 300 && !heard_again; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool errored = false;
  run_for(p, 10, &errored);
  EXPECT_FALSE(errored);
  stop = true;
  reader.join();
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);

  bool tone_before = false, tone_after = false;
  // Sound delivered after the kill until the first silent block, counted in stream time:
  // what the elements held when the server died. A late reader thread does not change it.
  double sound_after_kill = 0;
  int64_t silent_from = 0;
  int loud_while_dead = 0;
  for (const auto &b : blocks) {
    if (b.at_us < killed_at - 500000 && b.at_us > killed_at - 2000000 && b.rms > 0.1)
      tone_before = true;
    if (b.at_us > restarted_at + 3000000 && b.rms > 0.1)
      tone_after = true;
    if (b.at_us <= killed_at || b.at_us >= restarting_at)
      continue;
    if (b.rms <= 1e-4) {
      if (!silent_from)
        silent_from = b.at_us;
    } else if (!silent_from) {
      sound_after_kill += b.seconds;
    } else {
      loud_while_dead++;
      fprintf(stderr, "loud %.3f s after the kill: rms %.4f\n", (b.at_us - killed_at) / 1e6,
              b.rms);
    }
  }
  EXPECT_NE(silent_from, 0) << "capture never went silent";
  EXPECT_LE(sound_after_kill, 0.1) << "sound after the kill (s)";
  EXPECT_TRUE(tone_before);
  EXPECT_EQ(loud_while_dead, 0);
  EXPECT_TRUE(tone_after) << "the engine did not reopen after the restart";
  if (!tone_after) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const auto &w : warnings)
      fprintf(stderr, "log: %s\n", w.c_str());
    for (size_t i = 0; i < blocks.size(); i += 50)
      fprintf(stderr, "block %.3f %.4f\n", (blocks[i].at_us - killed_at) / 1e6, blocks[i].rms);
  }
}

} // namespace

// What a device monitor lists (the settings' device lists): the engine's devices, the server's
// default first, each once, though GStreamer's own sound providers see the same devices.
TEST_F(AudioDeviceInterop, DeviceMonitorListsTheEnginesDevicesOnceDefaultFirst)
{
  if (kAlsa)
    GTEST_SKIP() << "the server's defaults";
  // Defaults that are not the server's first devices.
  ASSERT_TRUE(server_->Pactl({"set-default-source", "sine"}));
  ASSERT_TRUE(server_->Pactl({"set-default-sink", "null44"}));
  for (const char *device_class : {"Audio/Source", "Audio/Sink"}) {
    std::vector<Dev> engine;
    const bool capture = std::string(device_class) == "Audio/Source";
    ASSERT_TRUE(capture ? audio_list_capture_devices(add_dev, &engine)
                        : audio_list_playout_devices(add_dev, &engine));
    ASSERT_FALSE(engine.empty());
    ASSERT_EQ(engine[0].is_default, 1) << device_class;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, device_class, nullptr);
    GList *devices = gst_device_monitor_get_devices(monitor);
    std::vector<std::string> names;
    for (GList *l = devices; l; l = l->next) {
      gchar *name = gst_device_get_display_name(GST_DEVICE(l->data));
      names.emplace_back(name ? name : "");
      g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    ASSERT_FALSE(names.empty()) << device_class;
    EXPECT_EQ(names[0], engine[0].name) << device_class << ": the first is the engine's default";
    for (size_t i = 0; i < names.size(); i++)
      for (size_t j = i + 1; j < names.size(); j++)
        EXPECT_NE(names[i], names[j]) << device_class << ": listed twice";
    EXPECT_EQ(names.size(), engine.size()) << device_class;
  }
}
