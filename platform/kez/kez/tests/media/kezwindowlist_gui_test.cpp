// The shareable windows on an X server with a window manager: the list equals what wmctrl
// reports, and capturing one of them gives a picture. Runs under Xvfb with openbox.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "kez_openbox.h"
#include "kezdefaultgrabber.h"
#include "kezdefaultrenderer.h"
#include "kezgrabberdescriptor.h"
#include "kezgstprobewindowlistprovider.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezpadwrapper.h"

namespace
{

// Runs two GUI tests on a live X display. The first starts a window manager and three small X
// clients, polls wmctrl until all three show up, then checks the framework's window handles
// against that output and pulls frames of one client, once through a bare pipeline and once
// through the grabber. The second feeds a test source into the default renderer and counts the
// buffers reaching its sink pad. The environment object brings up logging and the main pipeline
// before either test body runs, and GoogleTest owns and deletes it.
struct StartupEnvironment : ::testing::Environment {
  void SetUp() override
  {
    kez_logger_initialize();
    kez_main_pipeline_startup();
  }
};
::testing::Environment *const startup_env =
    ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

// A program started for the test and stopped by its pid.
struct Child {
  GPid pid = 0;
  explicit Child(const std::string &command)
  {
    gchar **argv = NULL;
    g_shell_parse_argv(command.c_str(), NULL, &argv, NULL);
    GError *error = NULL;
    // A failed spawn is reported without stopping the test, since a constructor cannot use the
    // fatal ASSERT macros, which return from the function.
    if (!g_spawn_async(NULL, argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &pid, &error)) {
      ADD_FAILURE() << command << ": " << error->message;
      g_error_free(error);
    }
    g_strfreev(argv);
  }
  ~Child()
  {
    // pid stays 0 when the spawn failed, and kill(0, ...) would signal the test's own process
    // group, hence the check.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, NULL, 0);
      g_spawn_close_pid(pid);
    }
  }
};

// Blocks until the command ends and returns its standard output. If the command cannot be started,
// the text is empty and the status stays -1, so callers see the same empty text as from a command
// that printed nothing.
std::string run(const std::string &command, int *status = NULL)
{
  gchar *out = NULL;
  gint exit_status = -1;
  g_spawn_command_line_sync(command.c_str(), &out, NULL, &exit_status, NULL);
  std::string text = out ? out : "";
  g_free(out);
  if (status)
    *status = exit_status;
  return text;
}

// Polls every 50 ms and tests the condition before the clock, so it is evaluated at least once
// even with a timeout of 0. The monotonic clock counts microseconds: 10000 ms becomes 10,000,000.
// A slow condition can overrun the deadline, because time is checked only between calls.
bool wait_for(const std::function<bool()> &done, int timeout_ms = 10000)
{
  const gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(50 * 1000);
  }
  return true;
}

struct Window {
  unsigned long xid;
  std::string title;
};

// Splits each line into id, desktop, host and title, keeping wmctrl's order.
std::vector<Window> wmctrl_windows()
{
  std::vector<Window> windows;
  std::istringstream lines(run("wmctrl -l"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, desktop, host;
    fields >> id >> desktop >> host;
    std::string title;
    // The title takes the rest of the line, including the blank after the host, so callers should
    // search in it and not compare it whole.
    std::getline(fields, title);
    // Base 16 accepts the 0x prefix: "0x00a00003" gives 10485763. A first field that is no number
    // makes stoul throw.
    windows.push_back({std::stoul(id, nullptr, 16), title});
  }
  return windows;
}

// Returns the handles in the provider's own order, unsorted, because the caller compares order as
// well as content.
std::vector<unsigned long> framework_windows()
{
  KezGstProbeWindowListProvider *provider = kez_gst_probe_window_list_provider_new();
  KezWindowInfoList *list = kez_window_info_list_new();
  kez_window_list_provider_fill_window_list(KEZ_WINDOW_LIST_PROVIDER(provider), list);
  std::vector<unsigned long> handles;
  for (gint i = 0; i < kez_window_info_list_size(list); i++) {
    KezWindowInfo *info = kez_window_info_list_get_at(list, i);
    // g_object_get writes through a bare pointer, so the variable must be as wide as the property;
    // it is narrowed only afterwards.
    gint64 handle = 0;
    g_object_get(info, "window-handle", &handle, NULL);
    handles.push_back((unsigned long)handle);
  }
  g_object_unref(list);
  g_object_unref(provider);
  return handles;
}

// The smallest and largest grey value of one frame of window @xid.
std::pair<int, int> grey_range(unsigned long xid)
{
  gchar *description = g_strdup_printf("printwindowsrc handle=%lu ! videoconvert ! "
                                       "video/x-raw,format=GRAY8 ! appsink name=out",
                                       xid);
  GstElement *pipeline = gst_parse_launch(description, NULL);
  g_free(description);
  // {0, 0} fails the caller's lo < hi check, so a pipeline that cannot be built counts as a failed
  // capture.
  if (!pipeline)
    return {0, 0};
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
  // Starting from the opposite extremes lets the first byte set both ends. With no sample within
  // five seconds the result stays {255, 0}, which fails lo < hi just as a uniform picture such as
  // {128, 128} does.
  int lo = 255, hi = 0;
  if (sample) {
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    for (gsize i = 0; i < map.size; i++) {
      lo = std::min(lo, (int)map.data[i]);
      hi = std::max(hi, (int)map.data[i]);
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  // GStreamer elements must be back in the NULL state before their last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return {lo, hi};
}

TEST(WindowListGui, ListsTheWindowManagersClientsAndCapturesOne)
{
  ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run under Xvfb (xvfb-run)";
  // Declared before the clients, so it is destroyed after them and they never outlive their window
  // manager.
  kez_test::Openbox window_manager;
  ASSERT_TRUE(window_manager.start(20000)) << "openbox did not come up";
  // The three geometries do not overlap: the logo spans 10 to 210 on both axes, and its neighbours
  // start at 250.
  Child logo("xlogo -geometry 200x200+10+10");
  Child eyes("xeyes -geometry 200x200+250+10");
  Child clock("xclock -geometry 200x200+10+250");
  // Clients map their windows some time after being spawned, so the list is read only once all
  // three are there.
  ASSERT_TRUE(wait_for([] { return wmctrl_windows().size() == 3; })) << run("wmctrl -l");

  std::vector<unsigned long> expected;
  unsigned long logo_xid = 0;
  for (const Window &w : wmctrl_windows()) {
    expected.push_back(w.xid);
    if (w.title.find("xlogo") != std::string::npos)
      logo_xid = w.xid;
  }
  // Vector equality also demands the same order, not just the same set of windows.
  EXPECT_EQ(framework_windows(), expected);

  ASSERT_NE(logo_xid, 0u) << run("wmctrl -l");
  auto [lo, hi] = grey_range(logo_xid);
  EXPECT_LT(lo, hi) << "the captured window is uniform";

  // The shared-window grabber of a call on the same window delivers frames.
  GstElement *pipeline = gst_pipeline_new("share");
  GstElement *sink = gst_element_factory_make("appsink", "sender");
  // async=FALSE lets the pipeline reach PLAYING while nothing feeds the sink yet. With sync off
  // and drop on, frames are not held for the clock and a full queue of two discards the oldest
  // instead of blocking the grabber.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, NULL);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  KezDefaultGrabber *grabber = kez_default_grabber_new(3, "desktop_window", TRUE);
  // The cast matches the unsigned int that the variadic call has to read; X window ids fit in 32
  // bits.
  g_object_set(grabber, "grab-window-id", (guint)logo_xid, NULL);
  KezMediaSessionDescriptor *remote = kez_media_session_descriptor_new("video", "presentation");
  g_object_set(remote, "total-bitrate", 512000, NULL);
  KezGrabberDescriptor *descriptor = kez_grabber_descriptor_new(3, remote, 100);
  KezElementWrapper *parent = kez_element_wrapper_new();
  kez_element_wrapper_set_element(parent, pipeline);
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  KezPadWrapper *peer = kez_pad_wrapper_new();
  kez_pad_wrapper_set_pad(peer, pad);
  KezPadWrapper *src =
      kez_grabber_add_play_link_and_get_srcpad(KEZ_GRABBER(grabber), parent, descriptor, peer);
  ASSERT_NE(src, nullptr);
  GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  EXPECT_STREQ(gst_structure_get_string(s, "format"), "I420");
  gst_sample_unref(sample);
  // The grabber is detached while the pipeline still runs, before the pipeline itself is shut
  // down.
  kez_grabber_stop_and_unlink(KEZ_GRABBER(grabber), peer);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GObject *o : {G_OBJECT(src), G_OBJECT(peer), G_OBJECT(parent), G_OBJECT(descriptor),
                     G_OBJECT(remote), G_OBJECT(grabber)})
    g_object_unref(o);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
}

TEST(WindowListGui, TheDefaultRendererShowsFramesInAWindow)
{
  ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run under Xvfb (xvfb-run)";
  GstElement *pipeline = gst_pipeline_new("show");
  GstElement *src = gst_element_factory_make("videotestsrc", NULL);
  // A live source paces its buffers by the clock instead of producing them as fast as it can.
  g_object_set(src, "is-live", TRUE, NULL);
  gst_bin_add(GST_BIN(pipeline), src);
  KezDefaultRenderer *renderer = kez_default_renderer_new("renderer_video_main_1_3", 3);
  KezElementWrapper *parent = kez_element_wrapper_new();
  kez_element_wrapper_set_element(parent, pipeline);
  KezPadWrapper *sink = kez_renderer_add_play_and_get_sinkpad(KEZ_RENDERER(renderer), parent);
  ASSERT_NE(sink, nullptr);
  GstPad *pad = GST_PAD(kez_pad_wrapper_get_pad(sink));
  // Atomic because the probe runs on a streaming thread while the test thread polls the count.
  std::atomic<int> frames{0};
  // The probe keeps a pointer to the local counter, so the pipeline has to stop before this
  // function returns. The leading + turns the captureless lambda into the plain function pointer
  // that the C API takes.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad *, GstPadProbeInfo *, gpointer data) {
        (*(std::atomic<int> *)data)++;
        return GST_PAD_PROBE_OK;
      },
      &frames, NULL);
  GstPad *src_pad = gst_element_get_static_pad(src, "src");
  ASSERT_EQ(gst_pad_link(src_pad, pad), GST_PAD_LINK_OK);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  EXPECT_TRUE(wait_for([&] { return frames > 10; }));
  kez_renderer_stop(KEZ_RENDERER(renderer));
  // Looked up while the pipeline is still PLAYING, so the element's absence is the work of the
  // stop call and not of the teardown below.
  GstElement *left = gst_bin_get_by_name(GST_BIN(pipeline), "renderer_video_main_1_3");
  EXPECT_EQ(left, nullptr);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src_pad);
  gst_object_unref(pad);
  for (GObject *o : {G_OBJECT(sink), G_OBJECT(parent), G_OBJECT(renderer)})
    g_object_unref(o);
  gst_object_unref(pipeline);
}

} // namespace
