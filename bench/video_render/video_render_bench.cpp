// 1 and 4 live streams of 1280x720 at 30 fps shown on a stage: through our renderer factory and
// renderer (the colour-space converter into the clutter-gst sink on a video element) beside
// videoconvert into a bare ClutterGstVideoSink on a plain actor. The two sides play in turns
// of one second, each built afresh; each reports frames shown and dropped per second, and
// speed_ratio is the reference's processor time over ours for the same wall time (above 1: we use
// less).
//
//   tests/support/kez_xvfb_run.sh 1280x1024x24 build/release/bin/video_render_bench

#include <benchmark/benchmark.h>

#include <clutter-gst/clutter-gst.h>
#include <ctime>
#include <vector>

#include "kezelementwrapper.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezpadwrapper.h"
#include "kezrendererinfo.h"
#include "zuna-video-renderer-factory.h"
#include "zuna-video-renderer.h"
#include "zunaui-threads.h"
#include "zunaui.h"
#include "zunaui_cd_fakes.h"

namespace
{

constexpr int kWidth = 1280, kHeight = 720;

bool start()
{
  static int ok = -1;
  if (ok < 0) {
    zunaui_threads_record_main_thread();
    kez_logger_initialize();
    ok = zunaui_init(nullptr, nullptr) == CLUTTER_INIT_SUCCESS && kez_main_pipeline_startup() == 0;
  }
  return ok == 1;
}

double process_cpu()
{
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A live 1280x720 30 fps test picture.
GstElement *source(GstElement *pipeline)
{
  GstElement *src = gst_element_factory_make("videotestsrc", nullptr);
  GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", "ball");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight,
                                      "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(pipeline), src, filter, nullptr);
  gst_element_link(src, filter);
  return filter;
}

struct Side {
  ClutterActor *stage = nullptr;
  std::vector<GstElement *> pipelines;
  std::vector<GstElement *> sinks; // the clutter-gst sinks, for their statistics
  std::vector<KezRenderer *> renderers;
};

ClutterActor *new_stage()
{
  ClutterActor *stage = clutter_stage_new();
  clutter_actor_set_size(stage, kWidth, kHeight);
  clutter_actor_show(stage);
  return stage;
}

void place(ClutterActor *actor, int k, int n)
{
  const int cols = n > 1 ? 2 : 1;
  const float w = float(kWidth) / cols, h = float(kHeight) / cols;
  clutter_actor_set_position(actor, (k % cols) * w, (k / cols) * h);
  clutter_actor_set_size(actor, w, h);
}

GstElement *find_sink(GstElement *pipeline)
{
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  GstElement *found = nullptr;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *e = GST_ELEMENT(g_value_get_object(&item));
    if (CLUTTER_GST_IS_VIDEO_SINK(e))
      found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

Side ours(int n, zunaui_cd::FakeStage **streams, ZunaVideoRendererFactory **factory)
{
  Side side;
  side.stage = new_stage();
  *streams = zunaui_cd::fake_stage_new(side.stage);
  *factory = zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(*streams));
  for (int k = 0; k < n; k++) {
    KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 1, k);
    KezRenderer *r = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(*factory), info);
    g_object_unref(info);
    place(zunaui_video_stream_get_element(zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(r))),
          k, n);
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *last = source(pipeline);
    KezElementWrapper *wrapper = kez_element_wrapper_new();
    kez_element_wrapper_set_element(wrapper, pipeline);
    KezPadWrapper *pad_wrapper = kez_renderer_add_play_and_get_sinkpad(r, wrapper);
    g_object_unref(wrapper);
    GstPad *sinkpad = GST_PAD(kez_pad_wrapper_get_pad(pad_wrapper));
    g_object_unref(pad_wrapper);
    GstPad *srcpad = gst_element_get_static_pad(last, "src");
    gst_pad_link(srcpad, sinkpad);
    gst_object_unref(srcpad);
    gst_object_unref(sinkpad);
    side.pipelines.push_back(pipeline);
    side.sinks.push_back(find_sink(pipeline));
    side.renderers.push_back(r);
  }
  return side;
}

Side reference(int n)
{
  Side side;
  side.stage = new_stage();
  for (int k = 0; k < n; k++) {
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *last = source(pipeline);
    GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
    ClutterGstVideoSink *sink = clutter_gst_video_sink_new();
    gst_bin_add_many(GST_BIN(pipeline), convert, GST_ELEMENT(sink), nullptr);
    if (!gst_element_link_many(last, convert, GST_ELEMENT(sink), nullptr))
      g_printerr("reference: videoconvert does not link to the clutter-gst sink\n");
    ClutterActor *actor = clutter_actor_new();
    ClutterContent *content = clutter_gst_content_new_with_sink(sink);
    clutter_actor_set_content(actor, content);
    g_object_unref(content);
    place(actor, k, n);
    clutter_actor_add_child(side.stage, actor);
    side.pipelines.push_back(pipeline);
    side.sinks.push_back(GST_ELEMENT(gst_object_ref(sink)));
  }
  return side;
}

void set_state(Side &side, GstState state)
{
  for (GstElement *p : side.pipelines)
    gst_element_set_state(p, state);
}

// Frames shown and dropped so far by all the side's sinks.
void counts(Side &side, guint64 *shown, guint64 *dropped)
{
  *shown = *dropped = 0;
  for (GstElement *sink : side.sinks) {
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 r = 0, d = 0;
    gst_structure_get_uint64(stats, "rendered", &r);
    gst_structure_get_uint64(stats, "dropped", &d);
    gst_structure_free(stats);
    *shown += r;
    *dropped += d;
  }
}

struct Window {
  double cpu = 0;
  guint64 shown = 0, dropped = 0;
};

// Starts the side, lets it settle, then measures `seconds` of wall time while the main loop
// draws.
Window play(Side &side, double seconds)
{
  set_state(side, GST_STATE_PLAYING);
  auto spin = [](double s) {
    const gint64 end = g_get_monotonic_time() + gint64(s * G_USEC_PER_SEC);
    while (g_get_monotonic_time() < end)
      if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(500);
  };
  spin(0.5); // caps, first frames, GL uploads
  guint64 s0, d0;
  counts(side, &s0, &d0);
  const double c0 = process_cpu();
  spin(seconds);
  Window w;
  w.cpu = process_cpu() - c0;
  guint64 s1, d1;
  counts(side, &s1, &d1);
  w.shown = s1 - s0;
  w.dropped = d1 - d0;
  return w;
}

void destroy(Side &side)
{
  set_state(side, GST_STATE_NULL);
  for (KezRenderer *r : side.renderers) {
    kez_renderer_stop(r);
    g_object_unref(r);
  }
  for (GstElement *s : side.sinks)
    gst_object_unref(s);
  for (GstElement *p : side.pipelines)
    gst_object_unref(p);
  clutter_actor_destroy(side.stage);
}

void BM_VideoRender(benchmark::State &state)
{
  if (!start()) {
    state.SkipWithError("no display, GL or media elements (run under kez_xvfb_run.sh)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  Window total_ours, total_ref;
  double wall = 0;
  for (auto _ : state) {
    // Each side on its own, from a fresh start: nothing of one runs while the other is timed.
    zunaui_cd::FakeStage *streams = nullptr;
    ZunaVideoRendererFactory *factory = nullptr;
    Side a = ours(n, &streams, &factory);
    Window wo = play(a, 1.0);
    destroy(a);
    g_object_unref(factory);
    g_object_unref(streams);
    Side b = reference(n);
    Window wr = play(b, 1.0);
    destroy(b);
    total_ours.cpu += wo.cpu;
    total_ours.shown += wo.shown;
    total_ours.dropped += wo.dropped;
    total_ref.cpu += wr.cpu;
    total_ref.shown += wr.shown;
    total_ref.dropped += wr.dropped;
    wall += 1.0;
  }
  state.counters["ours_shown_fps"] = total_ours.shown / wall;
  state.counters["ours_dropped_fps"] = total_ours.dropped / wall;
  state.counters["ref_shown_fps"] = total_ref.shown / wall;
  state.counters["ref_dropped_fps"] = total_ref.dropped / wall;
  state.counters["speed_ratio"] = total_ours.cpu > 0 ? total_ref.cpu / total_ours.cpu : 0;
}

} // namespace

// Argument: streams.
BENCHMARK(BM_VideoRender)
    ->ArgNames({"streams"})
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
