// The device elements on GStreamer's own elements: the camera without a camera, the demo
// camera, the fitting scaler and the video window's properties.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "gstdevices.h"

namespace
{

// Plays the registered elements in small pipelines and checks what reaches an appsink, then tries
// the device and window lists on their empty cases. The environment starts GStreamer and registers
// the elements once, before the first test, because the tests make them by factory name. Tests
// that need the test pattern skip themselves on a machine with a camera. Waits on a pipeline have
// a time limit, so a stalled one shows up as a failed check. Two tests change DISPLAY for the
// whole process and put it back at their end.
struct GstEnvironment : ::testing::Environment {
  void SetUp() override
  {
    // Has to come first: a plugin can be registered only with GStreamer initialised.
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "ruxdevices",
                                           "device elements", kez_gstdevices_plugin_init, "0.10.1",
                                           "Proprietary", "gst-plugins-rux",
                                           "BRASOLIN GStreamer Plugins", "BRASOLIN"));
  }
};
::testing::Environment *const gst_env = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Runs @description to its end (or an error) and returns the caps of the first buffer the
// appsink named "out" gets, "" for none.
std::string first_caps(const std::string &description)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  // gst_parse_launch() can return a pipeline and set an error as well, so the two are checked
  // separately.
  if (!pipeline)
    return "";
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Gives NULL at end of stream as well as after five seconds; both leave the text empty.
  GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
  std::string text;
  if (sample) {
    gchar *s = gst_caps_to_string(gst_sample_get_caps(sample));
    text = s;
    g_free(s);
    gst_sample_unref(sample);
  }
  // The pipeline must be in NULL before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return text;
}

// Checks for the exact value type, not a convertible one, and that the property can be written. A
// missing factory gives false as well.
bool has_property(const char *factory, const char *property, GType type)
{
  GstElement *e = gst_element_factory_make(factory, NULL);
  if (!e)
    return false;
  GParamSpec *p = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
  bool ok = p && G_PARAM_SPEC_VALUE_TYPE(p) == type && (p->flags & G_PARAM_WRITABLE);
  // The element was never put in a bin, so its reference is still floating and is sunk before the
  // release.
  gst_object_unref(gst_object_ref_sink(e));
  return ok;
}

TEST(DeviceElements, OfferTheDesignedProperties)
{
  struct Case {
    const char *factory, *property;
    GType type;
  } cases[] = {{"ksvideosrc", "device-name", G_TYPE_STRING},
               {"ksvideosrc", "enable-quirks", G_TYPE_BOOLEAN},
               {"printwindowsrc", "handle", G_TYPE_UINT},
               {"directdrawsink", "sync", G_TYPE_BOOLEAN},
               {"directdrawsink", "async", G_TYPE_BOOLEAN},
               {"directdrawsink", "max-lateness", G_TYPE_INT64},
               {"rux_dsvideosrc", "skip-odd-frames", G_TYPE_BOOLEAN}};
  for (const Case &c : cases)
    EXPECT_TRUE(has_property(c.factory, c.property, c.type)) << c.factory << " " << c.property;
  // No property is asked of this one; it just has to exist.
  GstElement *fit = gst_element_factory_make("videofit", NULL);
  ASSERT_NE(fit, nullptr);
  gst_object_unref(gst_object_ref_sink(fit));
}

TEST(DeviceElements, TheCameraPlaysAndAnUnknownNameFallsBackToTheDefault)
{
  if (!gstdevices::list(gstdevices::kVideoSource).empty())
    GTEST_SKIP() << "this machine has a camera; the v4l2loopback test covers real devices";
  // The two names take different ways to the same result: the empty one skips the lookup, the
  // other is looked up, not found, and then replaced by the default.
  for (const char *name : {"", "No Such Camera"}) {
    std::string caps = first_caps(std::string("ksvideosrc device-name=\"") + name +
                                  "\" ! video/x-raw,width=320,height=240 ! appsink name=out");
    // rfind() from position 0 can match at the very start alone, so this is a test for a prefix.
    EXPECT_EQ(caps.rfind("video/x-raw", 0), 0u) << name << ": " << caps;
    EXPECT_NE(caps.find("width=(int)320"), std::string::npos) << caps;
  }
}

// Without a camera the pattern is drawn once: every picture carries the same memory, with its
// own time, and holds the bytes videotestsrc draws for those caps.
TEST(DeviceElements, WithoutACameraThePatternIsDrawnOnceAndSentLive)
{
  if (!gstdevices::list(gstdevices::kVideoSource).empty())
    GTEST_SKIP() << "this machine has a camera";
  const char *caps = "video/x-raw,format=I420,width=320,height=240,framerate=30/1";
  // Returns up to count samples, which the caller has to unref. It stops at the first one that
  // fails to come, so a short vector tells of a timeout or an early end.
  auto pull = [](const std::string &description, int count) {
    GstElement *pipeline = gst_parse_launch(description.c_str(), NULL);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<GstSample *> samples;
    for (int i = 0; i < count; i++) {
      GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
      if (!sample)
        break;
      samples.push_back(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return samples;
  };
  auto camera = pull(std::string("ksvideosrc ! ") + caps + " ! appsink name=out", 5);
  // The reference picture: the first frame videotestsrc draws for the same caps.
  auto drawn = pull(std::string("videotestsrc ! ") + caps + " ! appsink name=out", 1);
  ASSERT_EQ(camera.size(), 5u);
  ASSERT_EQ(drawn.size(), 1u);
  GstBuffer *first = gst_sample_get_buffer(camera[0]);
  GstMapInfo want, got;
  ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(drawn[0]), &want, GST_MAP_READ));
  ASSERT_TRUE(gst_buffer_map(first, &got, GST_MAP_READ));
  // Has to hold before the comparison below, which reads that many bytes from both buffers.
  ASSERT_EQ(got.size, want.size);
  EXPECT_EQ(memcmp(got.data, want.data, got.size), 0);
  gst_buffer_unmap(first, &got);
  gst_buffer_unmap(gst_sample_get_buffer(drawn[0]), &want);
  for (size_t i = 1; i < camera.size(); i++) {
    GstBuffer *b = gst_sample_get_buffer(camera[i]);
    // Comparing addresses is sound because all five samples are still held: memory in use cannot
    // be freed and its address given to a later picture.
    EXPECT_EQ(gst_buffer_peek_memory(b, 0), gst_buffer_peek_memory(first, 0)) << i;
    // Strictly later each time, so a repeated picture with a repeated time stamp would fail.
    EXPECT_GT(GST_BUFFER_PTS(b), GST_BUFFER_PTS(gst_sample_get_buffer(camera[i - 1]))) << i;
  }
  for (GstSample *s : camera)
    gst_sample_unref(s);
  gst_sample_unref(drawn[0]);
}

// The grabber's format choice sees only I420 from the pattern, the format it hands on, so its
// converter has nothing to convert for each picture.
TEST(DeviceElements, WithoutACameraThePatternOffersI420Only)
{
  if (!gstdevices::list(gstdevices::kVideoSource).empty())
    GTEST_SKIP() << "this machine has a camera";
  GstElement *camera = gst_element_factory_make("ksvideosrc", "camera_src");
  // READY is enough, as the child is made on the way there; before that the pad has no target
  // whose caps could be asked for.
  ASSERT_EQ(gst_element_set_state(camera, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  GstPad *pad = gst_element_get_static_pad(camera, "src");
  GstCaps *caps = gst_pad_query_caps(pad, NULL);
  ASSERT_FALSE(gst_caps_is_empty(caps));
  // ANY must be ruled out first: such caps hold no structures, so the loop below would pass
  // without checking one.
  ASSERT_FALSE(gst_caps_is_any(caps));
  // A structure with a list of formats fails too, since get_string() gives NULL for a field that
  // is not a single string.
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    EXPECT_TRUE(gst_structure_has_name(s, "video/x-raw")) << gst_structure_get_name(s);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "I420") << i;
  }
  gst_caps_unref(caps);
  gst_object_unref(pad);
  gst_element_set_state(camera, GST_STATE_NULL);
  gst_object_unref(camera);
  // Left free, the pattern is drawn in I420, not converted to it.
  std::string negotiated =
      first_caps("ksvideosrc ! video/x-raw,width=320,height=240 ! appsink name=out");
  EXPECT_NE(negotiated.find("format=(string)I420"), std::string::npos) << negotiated;
}

// Runs with or without a camera, as it asks just for real caps: neither ANY, which a pad without a
// target would offer, nor empty ones.
TEST(DeviceElements, TheCameraReportsItsFormatsInReady)
{
  GstElement *camera = gst_element_factory_make("ksvideosrc", "camera_src");
  ASSERT_EQ(gst_element_set_state(camera, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  GstPad *pad = gst_element_get_static_pad(camera, "src");
  GstCaps *caps = gst_pad_query_caps(pad, NULL);
  EXPECT_FALSE(gst_caps_is_any(caps));
  EXPECT_FALSE(gst_caps_is_empty(caps));
  gst_caps_unref(caps);
  gst_object_unref(pad);
  gst_element_set_state(camera, GST_STATE_NULL);
  gst_object_unref(camera);
}

// The input is 4:3 and the output 16:9, so the shape changes as well as the size. What is checked
// is the size that arrives.
TEST(DeviceElements, VideofitScalesWithBordersAndTheDemoCameraPlays)
{
  std::string caps = first_caps("rux_dsvideosrc skip-odd-frames=true ! "
                                "video/x-raw,format=I420,width=640,height=480 ! videofit ! "
                                "video/x-raw,width=1280,height=720 ! appsink name=out");
  EXPECT_NE(caps.find("width=(int)1280, height=(int)720"), std::string::npos) << caps;
}

TEST(DeviceElements, TheVideoWindowPassesItsSettingsToTheSinkItPicks)
{
  GstElement *window = gst_element_factory_make("directdrawsink", "video-sink");
  ASSERT_NE(window, nullptr);
  g_object_set(window, "sync", FALSE, "async", FALSE, "max-lateness", (gint64)-1, NULL);
  // The variables start out different from the expected values, so a property that is not read
  // back cannot pass by chance.
  gboolean sync = TRUE, async = TRUE;
  gint64 lateness = 0;
  g_object_get(window, "sync", &sync, "async", &async, "max-lateness", &lateness, NULL);
  EXPECT_FALSE(sync);
  EXPECT_FALSE(async);
  EXPECT_EQ(lateness, -1);
  gst_object_unref(gst_object_ref_sink(window));
}

TEST(DeviceElements, TheVideoWindowPlaysOnWithoutAUsableDisplay)
{
  const gchar *display = g_getenv("DISPLAY");
  // Copied, because changing the environment may invalidate the pointer g_getenv() returned.
  std::string saved = display ? display : "";
  // Two separate cases: no display named at all, and one named that is not expected to open.
  for (const char *value : {(const char *)NULL, ":12345"}) {
    if (value)
      g_setenv("DISPLAY", value, TRUE);
    else
      g_unsetenv("DISPLAY");
    // With sync off the five frames do not wait for the clock, so the end comes soon.
    GstElement *pipeline =
        gst_parse_launch("videotestsrc num-buffers=5 ! directdrawsink sync=false", NULL);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipeline);
    // Waits for whichever comes first, so an error is reported at once and not after the full ten
    // seconds.
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 10 * GST_SECOND, (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr) << (value ? value : "no display");
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS) << (value ? value : "no display");
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  // An unset variable is put back as unset, not as an empty string, for the tests that run after
  // this one.
  if (display)
    g_setenv("DISPLAY", saved.c_str(), TRUE);
  else
    g_unsetenv("DISPLAY");
}

TEST(DeviceLists, AClassWithoutDevicesListsNothingAndFindsNothing)
{
  EXPECT_TRUE(gstdevices::list("Nothing/Such").empty());
  EXPECT_EQ(gstdevices::find("Nothing/Such", "x"), nullptr);
  EXPECT_EQ(gstdevices::first("Nothing/Such"), nullptr);
  // A NULL name is answered before any probing, so this holds on machines with a camera too.
  EXPECT_EQ(gstdevices::find(gstdevices::kVideoSource, NULL), nullptr);
}

TEST(DeviceLists, NoDisplayMeansNoShareableWindows)
{
  const gchar *display = g_getenv("DISPLAY");
  std::string saved = display ? display : "";
  // With DISPLAY unset the function returns before it tries to open a connection, whatever X
  // server is running.
  g_unsetenv("DISPLAY");
  EXPECT_TRUE(gstdevices::shareable_windows().empty());
  if (display)
    g_setenv("DISPLAY", saved.c_str(), TRUE);
}

} // namespace
