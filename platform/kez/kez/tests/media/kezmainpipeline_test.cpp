// The main pipeline with stand-in factories, conference manager and media sessions: bus
// routing, device pads, the renderer road, element-added listeners, stop and close.
#include "kezmainpipeline.h"

#include <glib/gstdio.h>

#include <atomic>
#include <thread>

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
    if (mode == 2)
      EXPECT_TRUE(kez_test_wait_for_call("renderer stop renderer_video_main_4_9"));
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
