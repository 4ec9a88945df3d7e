// The "renderer" scene: videotestsrc through our renderer factory and video renderer onto the
// stage, as a call's video arrives. Settings: pattern=NAME (videotestsrc's, default ball),
// speed=N (its horizontal-speed, default 0), origin=0..3 (default 2), frame=WxH (default
// 640x360). The element is named "element" and is fitted into the stage at its frames' aspect
// ratio, centred, as the layouts place a main picture (the whole stage before the first
// frame); its extras are "frame" (the size of the frames received, WxH) and "frames" (frames
// that reached the sink so far). The scene is busy until the first frame is shown.

#include <atomic>
#include <string>

#include "kezelementwrapper.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezpadwrapper.h"
#include "kezrendererinfo.h"
#include "scene.h"
#include "zuna-video-renderer-factory.h"
#include "zuna-video-renderer.h"
#include "zunaui-layout-manager.h"
#include "zunaui-video-element.h"
#include "zunaui_cd_fakes.h"

namespace zunaui_scene
{

namespace
{

struct RendererScene {
  zunaui_cd::FakeStage *streams = nullptr;
  ZunaVideoRendererFactory *factory = nullptr;
  KezRenderer *renderer = nullptr;
  GstElement *pipeline = nullptr;
  GtkWidget *window = nullptr;
  std::atomic<guint64> frames{0};
} scene;

GstPadProbeReturn count_frame(GstPad *, GstPadProbeInfo *, gpointer)
{
  scene.frames++;
  return GST_PAD_PROBE_OK;
}

std::string renderer_extras(ClutterActor *actor)
{
  guint w = 0, h = 0;
  zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(actor), &w, &h);
  return ", \"frame\": \"" + std::to_string(w) + "x" + std::to_string(h) +
         "\", \"frames\": " + std::to_string(scene.frames.load());
}

void teardown_renderer()
{
  if (scene.renderer)
    kez_renderer_stop(scene.renderer);
  if (scene.pipeline) {
    gst_element_set_state(scene.pipeline, GST_STATE_NULL);
    gst_object_unref(scene.pipeline);
  }
  g_clear_object(&scene.renderer);
  g_clear_object(&scene.factory);
  g_clear_object(&scene.streams);
  gtk_widget_destroy(scene.window);
}

// The host's allocation: its element fitted into the whole box. A new frame size queues a
// relayout of the element, which comes back here.
void fit_element(ClutterActor *host, const ClutterActorBox *box, ClutterAllocationFlags flags,
                 gpointer)
{
  for (ClutterActor *child = clutter_actor_get_first_child(host); child;
       child = clutter_actor_get_next_sibling(child)) {
    auto *element = ZUNAUI_VIDEO_ELEMENT(child);
    ZunauiChildInfo info = {child, zunaui_video_element_get_origin(element), 0, 0};
    zunaui_video_element_get_frame_size(element, &info.width, &info.height);
    zunaui_layout_manager_allocate_fitted(&info, box, flags);
  }
}

} // namespace

bool build_renderer(Context &ctx, std::string *reason)
{
  int speed = 0, origin = 2, fw = 640, fh = 360;
  if (!ctx.get_int("speed", 0, &speed, reason) || !ctx.get_int("origin", 2, &origin, reason) ||
      !ctx.get_size("frame", 640, 360, &fw, &fh, reason))
    return false;
  if (origin < 0 || origin > 3) {
    *reason = "origin is 0 to 3";
    return false;
  }
  const std::string pattern = ctx.get("pattern", "ball");
  kez_logger_initialize();
  if (kez_main_pipeline_startup() != 0) {
    *reason = "the framework's media elements did not start";
    return false;
  }

  // The stream's element lands on a host filling the stage, which fits it.
  ClutterActor *host = scene_box_new(fit_element, nullptr, nullptr);
  clutter_actor_add_constraint(host, clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_add_child(ctx.stage, host);
  scene.streams = zunaui_cd::fake_stage_new(host);
  scene.factory = zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(scene.streams));
  KezRendererInfo *info =
      kez_renderer_info_new("video", "main", origin >= 2 ? 1 : 0, origin % 2, 1, 1);
  scene.renderer = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(scene.factory), info);
  g_object_unref(info);
  if (!scene.renderer) {
    *reason = "no renderer";
    return false;
  }
  ClutterActor *element = zunaui_video_stream_get_element(
      zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(scene.renderer)));
  clutter_actor_set_name(element, "element");
  apply_artwork(element);
  g_object_set_data(G_OBJECT(element), "scene-extras", reinterpret_cast<gpointer>(renderer_extras));

  scene.pipeline = gst_pipeline_new("renderer-scene");
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, scene.pipeline);
  KezPadWrapper *pad_wrapper = kez_renderer_add_play_and_get_sinkpad(scene.renderer, wrapper);
  g_object_unref(wrapper);
  GstPad *sinkpad = pad_wrapper ? GST_PAD(kez_pad_wrapper_get_pad(pad_wrapper)) : nullptr;
  g_clear_object(&pad_wrapper);
  GstElement *src = gst_element_factory_make("videotestsrc", nullptr);
  GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
  if (!sinkpad || !src || !filter) {
    *reason = "the video branch could not be built";
    return false;
  }
  gst_util_set_object_arg(G_OBJECT(src), "pattern", pattern.c_str());
  g_object_set(src, "is-live", TRUE, "horizontal-speed", speed, nullptr);
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, fw, "height", G_TYPE_INT,
                                      fh, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(scene.pipeline), src, filter, nullptr);
  GstPad *srcpad = gst_element_get_static_pad(filter, "src");
  const bool linked =
      gst_element_link(src, filter) && gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, count_frame, nullptr, nullptr);
  gst_object_unref(srcpad);
  gst_object_unref(sinkpad);
  if (!linked) {
    *reason = "videotestsrc does not link to the renderer (pattern " + pattern + ")";
    return false;
  }
  gst_element_set_state(scene.pipeline, GST_STATE_PLAYING);
  scene.window = ctx.window;
  ctx.teardown = teardown_renderer;
  ctx.busy = [element] {
    guint w = 0, h = 0;
    zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(element), &w, &h);
    return w == 0;
  };
  return true;
}

} // namespace zunaui_scene
