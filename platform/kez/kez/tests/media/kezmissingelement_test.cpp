// The framework's plug-in not registered: an element of ours that is asked for is missing, and
// the warning names it; nothing of GStreamer's own takes its place.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezcodec.h"
#include "kezgstutil.h"
#include "kezlogger.h"
#include "kezmaincontextwrapper.h"
#include "kezmainpipeline.h"
#include "kezmediasender.h"
#include "kezmediasessiondescriptor.h"
#include "kezpipelinedoubles.h"

// Takes the place of libkez's registration: none of our elements exists.
extern "C" gboolean kez_register_elements(void)
{
  return FALSE;
}

namespace
{

// Nor does a folder of loadable plug-ins add them.
const bool g_plugin_path_cleared = g_setenv("GST_PLUGIN_PATH", "", TRUE);

// GoogleTest runs SetUp before the first test and owns the registered object, so nothing here
// deletes it.
struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// Guards g_warnings: GLib calls a log handler on whichever thread logs, and the sender test runs a
// second thread.
std::mutex g_warnings_lock;
// Not cleared between tests. The entries stay distinguishable because each test looks for a
// different element name.
std::vector<std::string> g_warnings;

// Copies the message into a std::string, since GLib's text need not outlive the call.
void record_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  std::lock_guard<std::mutex> guard(g_warnings_lock);
  g_warnings.push_back(message);
}

// Matches the whole message, not a part of it, so a change in the warning's wording makes the
// expectations fail.
bool warned(const std::string &text)
{
  std::lock_guard<std::mutex> guard(g_warnings_lock);
  for (const std::string &w : g_warnings)
    if (w == text)
      return true;
  return false;
}

// The elements of @bin, at any depth, by factory name.
std::vector<std::string> factories_in(GstElement *bin)
{
  // The walk ends at the first result other than GST_ITERATOR_OK, which includes a resync after
  // the bin has changed. Call this only while no elements are being added or removed, or the list
  // may be partial.
  std::vector<std::string> names;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory *f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    // The factory is borrowed from the element and is null for an element not made by one; such
    // elements are left out.
    if (f)
      names.push_back(GST_OBJECT_NAME(f));
    // Drops the reference the iterator put in the value, so that it can take the next element.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return names;
}

TEST(MissingElement, OurElementIsMissingByName)
{
  gst_init(NULL, NULL);
  // Catches warnings of the "KEZ" log domain only; it must be in place before the element is asked
  // for.
  g_log_set_handler("KEZ", G_LOG_LEVEL_WARNING, record_warning, NULL);
  EXPECT_EQ(kez_element_factory_make("ruxdec_h264b", NULL), nullptr);
  EXPECT_TRUE(warned("no element \"ruxdec_h264b\": the plug-in that has it is not registered"));
  // GStreamer's own elements and the renamed ones are there as before.
  GstElement *rtpbin = kez_element_factory_make("gstrtpbin", NULL);
  ASSERT_NE(rtpbin, nullptr);
  // A new element has a floating reference. Sinking it first turns it into an owned one, which the
  // unref then releases.
  gst_object_unref(gst_object_ref_sink(rtpbin));
}

TEST(MissingElement, VideoSenderWithoutOurEncoderHasNone)
{
  g_log_set_handler("KEZ", G_LOG_LEVEL_WARNING, record_warning, NULL);
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  kez_main_context_wrapper_set_main_context(wrapper, context);
  // The loop runs on its own thread with the context as that thread's default, so work posted to
  // the context is dispatched there while the test thread makes its calls.
  std::thread thread([&] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline = kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                                                    KEZ_GRABBER_FACTORY(grabbers), wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);

  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("video", "main");
  // H264 is the codec that leads the sender to ask for ruxenc_h264b, the element expected to be
  // missing below.
  KezCodec *codec = kez_codec_new();
  g_object_set(codec, "encoding-name", "H264", "mime-type", "H264", "media-type", "video",
               "payload-number", 96, "clock-rate", 90000, NULL);
  kez_media_session_descriptor_add_codec(d, codec);
  g_object_unref(codec);
  KezMediaSender *sender = kez_media_sender_new(wrapper);
  g_object_set(sender, "main-pipeline", pipeline, "remote-media-session-descriptor", d, "mtu", 1300,
               NULL);
  // The pipeline, descriptor and MTU are set before this call, since building the bin is the step
  // under test.
  kez_media_sender_make_bin(sender, "_0_");
  g_object_unref(d);

  EXPECT_TRUE(warned("no element \"ruxenc_h264b\": the plug-in that has it is not registered"));
  // The missing encoder leaves no active encoder, yet the encoders' bin and its sink pad still
  // exist, which is what lets the test look inside the bin.
  EXPECT_EQ(kez_media_sender_get_active_encoder(sender), nullptr);
  GstPad *sink = kez_media_sender_get_encoders_bin_sink_pad(sender);
  ASSERT_NE(sink, nullptr);
  GstElement *bin = gst_pad_get_parent_element(sink);
  gst_object_unref(sink);
  ASSERT_NE(bin, nullptr);
  // Searches by substring, so a factory named "x264enc" would fail the test through "x264". The
  // name is printed on failure.
  for (const std::string &f : factories_in(bin)) {
    EXPECT_EQ(f.find("openh264"), std::string::npos) << f;
    EXPECT_EQ(f.find("x264"), std::string::npos) << f;
  }
  gst_object_unref(bin);

  // The sender is stopped, taken out of the pipeline and closed before the pipeline itself is
  // closed. The loop keeps running through these steps, so anything they post to the context can
  // still be dispatched.
  kez_media_sender_change_state_to_null(sender);
  kez_media_sender_remove_bin_from_main_pipeline(sender);
  kez_media_sender_close(sender);
  g_object_unref(sender);
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(renderers);
  g_object_unref(grabbers);
  g_main_loop_quit(loop);
  // The thread uses both the loop and the context, so it must have ended before their last
  // references are dropped below.
  thread.join();
  g_object_unref(wrapper);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

} // namespace
