// The video renderer on a real pipeline: videotestsrc through the display bin into the
// element's picture on the stage. The picture moves, the element learns the frame size, a
// second sink branch is refused, repeated calls leave nothing behind, and a stop from a
// framework thread while frames pour in leaves the sink to the main thread.

#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kezelementwrapper.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezpadwrapper.h"
#include "kezrendererinfo.h"
#include "zuna-video-renderer-factory.h"
#include "zuna-video-renderer.h"
#include "zunaui_cc_fixture.h"
#include "zunaui_cd_fakes.h"

namespace
{

int open_fds()
{
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir))
      ++n;
    closedir(dir);
  }
  return n;
}

class ZunaVideoRendererTest : public zunaui_cc::Fixture
{
protected:
  static void SetUpTestSuite()
  {
    ZunauiFixture::SetUpTestSuite();
    kez_logger_initialize();
    ASSERT_EQ(kez_main_pipeline_startup(), 0) << "the framework's media elements";
  }
  void SetUp() override
  {
    Fixture::SetUp();
    fake_ = zunaui_cd::fake_stage_new(stage);
    factory_ = zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(fake_));
    show(640, 480);
  }
  void TearDown() override
  {
    g_clear_object(&factory_);
    g_clear_object(&fake_);
    Fixture::TearDown();
  }

  // A remote main renderer whose element fills the stage.
  ZunaVideoRenderer *renderer()
  {
    KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 1, 7);
    KezRenderer *r = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(factory_), info);
    g_object_unref(info);
    ClutterActor *e =
        zunaui_video_stream_get_element(zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(r)));
    clutter_actor_set_position(e, 0, 0);
    clutter_actor_set_size(e, 640, 480);
    return ZUNA_VIDEO_RENDERER(r);
  }

  // videotestsrc (`pattern`, live) ! `caps` ! the renderer's branch, in a new pipeline, playing.
  GstElement *play(ZunaVideoRenderer *r, const char *pattern, const char *caps)
  {
    GstElement *pipeline = gst_pipeline_new(nullptr);
    KezElementWrapper *wrapper = kez_element_wrapper_new();
    kez_element_wrapper_set_element(wrapper, pipeline);
    KezPadWrapper *pad_wrapper = kez_renderer_add_play_and_get_sinkpad(KEZ_RENDERER(r), wrapper);
    g_object_unref(wrapper);
    EXPECT_NE(pad_wrapper, nullptr);
    if (!pad_wrapper)
      return pipeline;
    GstPad *sinkpad = GST_PAD(kez_pad_wrapper_get_pad(pad_wrapper));
    g_object_unref(pad_wrapper);
    GstElement *src = gst_element_factory_make("videotestsrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    EXPECT_TRUE(src && filter) << "videotestsrc and capsfilter";
    gst_util_set_object_arg(G_OBJECT(src), "pattern", pattern);
    g_object_set(src, "is-live", TRUE, nullptr);
    GstCaps *filter_caps = gst_caps_from_string(caps);
    g_object_set(filter, "caps", filter_caps, nullptr);
    gst_caps_unref(filter_caps);
    gst_bin_add_many(GST_BIN(pipeline), src, filter, nullptr);
    EXPECT_TRUE(gst_element_link(src, filter));
    GstPad *srcpad = gst_element_get_static_pad(filter, "src");
    EXPECT_EQ(gst_pad_link(srcpad, sinkpad), GST_PAD_LINK_OK);
    gst_object_unref(srcpad);
    gst_object_unref(sinkpad);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    return pipeline;
  }

  static void stop(ZunaVideoRenderer *r, GstElement *pipeline)
  {
    kez_renderer_stop(KEZ_RENDERER(r));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  static guint frame_width(ZunaVideoRenderer *r)
  {
    guint w = 0, h = 0;
    zunaui_video_element_get_frame_size(
        ZUNAUI_VIDEO_ELEMENT(zunaui_video_stream_get_element(zuna_video_renderer_get_stream(r))),
        &w, &h);
    return w;
  }

  zunaui_cd::FakeStage *fake_ = nullptr;
  ZunaVideoRendererFactory *factory_ = nullptr;
};

TEST_F(ZunaVideoRendererTest, MovingBallChangesThePicture)
{
  ZunaVideoRenderer *r = renderer();
  GstElement *pipeline = play(r, "ball", "video/x-raw,width=320,height=240,framerate=30/1");
  ASSERT_TRUE(run_until([&] { return frame_width(r) > 0; })) << "no frame reached the picture";
  int w, h;
  std::vector<guint8> first = screenshot(&w, &h);
  spin(300);
  std::vector<guint8> second = screenshot(&w, &h);
  ASSERT_EQ(first.size(), second.size());
  size_t changed = 0, lit = 0;
  for (size_t i = 0; i < first.size(); i += 4) {
    changed +=
        first[i] != second[i] || first[i + 1] != second[i + 1] || first[i + 2] != second[i + 2];
    lit += second[i] > 128;
  }
  EXPECT_GT(changed, 100u) << "the ball did not move";
  EXPECT_GT(lit, 100u) << "nothing of the ball is shown";
  stop(r, pipeline);
  g_object_unref(r);
}

struct Size {
  guint w = 0, h = 0;
};

void on_size_change(ClutterActor *, ClutterGeometry *g, gpointer data)
{
  static_cast<Size *>(data)->w = g->width;
  static_cast<Size *>(data)->h = g->height;
}

TEST_F(ZunaVideoRendererTest, FrameSizeReachesTheElement)
{
  ZunaVideoRenderer *r = renderer();
  Size size;
  g_signal_connect(zunaui_video_stream_get_element(zuna_video_renderer_get_stream(r)),
                   "size-change", G_CALLBACK(on_size_change), &size);
  GstElement *pipeline = play(r, "smpte", "video/x-raw,format=I420,width=320,height=240");
  EXPECT_TRUE(run_until([&] { return size.w != 0; }));
  EXPECT_EQ(size.w, 320u);
  EXPECT_EQ(size.h, 240u);
  // The sink takes I420 as it is: the converter passes it through instead of converting.
  GstIterator *it = gst_bin_iterate_sinks(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
  GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "sink");
  GstCaps *caps = gst_pad_get_current_caps(pad);
  ASSERT_TRUE(caps);
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"), "I420");
  gst_caps_unref(caps);
  gst_object_unref(pad);
  g_value_unset(&item);
  gst_iterator_free(it);
  stop(r, pipeline);
  g_object_unref(r);
}

TEST_F(ZunaVideoRendererTest, SecondSinkBranchRefused)
{
  ZunaVideoRenderer *r = renderer();
  GstElement *pipeline = play(r, "smpte", "video/x-raw");
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, pipeline);
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "*assertion `self->priv->display_bin == NULL' failed");
  EXPECT_EQ(kez_renderer_add_play_and_get_sinkpad(KEZ_RENDERER(r), wrapper), nullptr);
  g_test_assert_expected_messages();
  g_object_unref(wrapper);
  kez_renderer_stop(KEZ_RENDERER(r));
  EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pipeline)), 2) << "the branch left the pipeline";
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  g_object_unref(r);
}

// Everything a cycle makes goes again: renderers, streams, elements, display bins, sinks and
// descriptors.
int live_objects = 0;

void track(gpointer object)
{
  ++live_objects;
  g_object_weak_ref(
      G_OBJECT(object), +[](gpointer, GObject *) { --live_objects; }, nullptr);
}

TEST_F(ZunaVideoRendererTest, RepeatedCyclesLeaveNothingBehind)
{
  auto cycle = [&](bool watch) {
    ZunaVideoRenderer *r = renderer();
    GstElement *pipeline = play(r, "smpte", "video/x-raw,width=160,height=120");
    EXPECT_TRUE(run_until([&] { return frame_width(r) > 0; }));
    if (watch) {
      ZunauiVideoStream *stream = zuna_video_renderer_get_stream(r);
      track(r);
      track(stream);
      track(zunaui_video_stream_get_element(stream));
      GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        track(g_value_get_object(&item)); // the display bin, converter, sink and the source
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(it);
      track(pipeline);
    }
    stop(r, pipeline);
    g_object_unref(r);
  };
  cycle(false); // the first one loads what GStreamer keeps for the process
  spin(50);
  const int fds = open_fds();
  for (int i = 0; i < 50; ++i)
    cycle(true);
  ASSERT_TRUE(run_until([] { return live_objects == 0; }, 10)) << live_objects << " objects left";
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(clutter_actor_get_n_children(stage), 1) << "only the fixture's host is left";
}

// The pipeline releases a renderer's pad on its own threads while the main loop uploads frames:
// the branch leaves at once, the sink's textures are released once (the sanitizer sees a second
// release or a texture kept) and the sink ends stopped.
TEST_F(ZunaVideoRendererTest, StopFromAFrameworkThreadWhileFramesArrive)
{
  for (int i = 0; i < 20; ++i) {
    ZunaVideoRenderer *r = renderer();
    // Many small frames a second keep the sink's upload source busy on the main loop.
    GstElement *pipeline =
        play(r, "snow", "video/x-raw,format=I420,width=64,height=48,framerate=500/1");
    ASSERT_TRUE(run_until([&] { return frame_width(r) > 0; })) << "no frame reached the picture";
    GstElement *sink = nullptr;
    GstIterator *it = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
    sink = GST_ELEMENT(g_value_dup_object(&item));
    g_value_unset(&item);
    gst_iterator_free(it);
    spin(static_cast<guint>(i % 5) * 7); // stops land at different points of the upload

    std::atomic<bool> stopped{false};
    std::thread framework([&] {
      kez_renderer_stop(KEZ_RENDERER(r));
      stopped = true;
    });
    EXPECT_TRUE(run_until([&] { return stopped.load(); })) << "the stop did not return";
    framework.join();
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pipeline)), 2) << "the branch stays in the pipeline";
    EXPECT_TRUE(run_until([&] { return GST_STATE(sink) == GST_STATE_NULL; }))
        << "the sink does not stop";
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_object_unref(r);
  }
  spin(50);
  EXPECT_EQ(clutter_actor_get_n_children(stage), 1) << "only the fixture's host is left";
}

} // namespace
