// Closing the conference UI while the framework waits for a video renderer: the window's
// destroy returns at once, the waiting thread gets no renderer instead of hanging, and later
// requests are refused with a log line. A process can close its UI only once, so this runs
// on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kezelementwrapper.h"
#include "kezrendererinfo.h"
#include "zuna-video-renderer-factory.h"
#include "zuna-video-renderer.h"
#include "zunaui-frame-factory.h"
#include "zunaui-threads.h"
#include "zunaui_cd_fakes.h"

namespace
{

KezRenderer *create(ZunaVideoRendererFactory *factory)
{
  KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 1, 2);
  KezRenderer *r = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(factory), info);
  g_object_unref(info);
  return r;
}

TEST(ZunaRendererShutdown, DestroyWithCreatePendingOnAFrameworkThread)
{
  zunaui_threads_record_main_thread();
  gst_init(nullptr, nullptr);
  Zunaui::FrameFactory frames;
  ASSERT_TRUE(frames.available());
  zunaui_cd::FakeStage *stage = zunaui_cd::fake_stage_new();
  ZunaVideoRendererFactory *factory =
      zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(stage));
  KezRenderer *before = create(factory); // built inline: this is the main thread
  ASSERT_NE(before, nullptr);

  std::atomic<bool> returned{false};
  KezRenderer *pending = reinterpret_cast<KezRenderer *>(1);
  std::thread framework([&] {
    pending = create(factory);
    returned = true;
  });
  g_usleep(200 * 1000); // the request waits for a main loop that is not running
  EXPECT_FALSE(returned);

  const gint64 start = g_get_monotonic_time();
  frames.destroy();
  // The main thread joins only while it keeps its context turning.
  while (!returned && g_get_monotonic_time() - start < 2 * G_USEC_PER_SEC)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(returned) << "the framework thread still waits";
  EXPECT_LT(g_get_monotonic_time() - start, 2 * G_USEC_PER_SEC);
  if (returned)
    framework.join();
  else
    framework.detach();
  EXPECT_EQ(pending, nullptr);
  EXPECT_EQ(stage->origins->size(), 1u) << "nothing was built for the refused request";

  // A renderer made before gets no sink branch now.
  GstElement *bin = gst_bin_new(nullptr);
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, bin);
  EXPECT_EQ(kez_renderer_add_play_and_get_sinkpad(before, wrapper), nullptr);
  EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(bin)), 0);
  g_object_unref(wrapper);
  gst_object_unref(bin);

  // The factory's own flag refuses even on the main thread.
  zuna_video_renderer_factory_shutdown(factory);
  EXPECT_EQ(create(factory), nullptr);
  EXPECT_EQ(stage->origins->size(), 1u);

  g_object_unref(before); // main thread: the stream goes inline
  g_object_unref(factory);
  g_object_unref(stage);
}

} // namespace
