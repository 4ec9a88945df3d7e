// Painting 4 and 9 video elements of 1280x720 content (border, drop shadow and reflection on)
// in the multistream grid and bar layouts, frame for frame beside as many plain actors showing
// the same content on a stage of the same size. speed_ratio = plain time / our time.
//
//   tests/support/kez_xvfb_run.sh 1280x1024x24 build/dev/bin/video_elements_bench

#include <benchmark/benchmark.h>

#include <vector>

#include "kez_speed_ratio.h"
#include "zunaui-layout-manager.h"
#include "zunaui-multistream-layouts.h"
#include "zunaui-threads.h"
#include "zunaui-video-element.h"
#include "zunaui-win32-resource-provider.h"
#include "zunaui.h"
#include "zunaui_test_host.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

ClutterContent *frame_content() {
  std::vector<guint8> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (size_t i = 0; i < pixels.size(); i++)
    pixels[i] = static_cast<guint8>(i * 7);
  ClutterContent *image = clutter_image_new();
  clutter_image_set_data(CLUTTER_IMAGE(image), pixels.data(), COGL_PIXEL_FORMAT_RGB_888, kWidth,
                         kHeight, kWidth * 3, nullptr);
  return image;
}

bool start() {
  static int ok = -1;
  if (ok < 0) {
    zunaui_threads_record_main_thread();
    ok = zunaui_init(nullptr, nullptr) == CLUTTER_INIT_SUCCESS;
  }
  return ok == 1;
}

ClutterActor *new_stage() {
  ClutterActor *stage = clutter_stage_new();
  clutter_actor_set_size(stage, kWidth, kHeight);
  clutter_actor_set_background_color(stage, CLUTTER_COLOR_Black);
  clutter_actor_show(stage);
  return stage;
}

// Paints one frame of `stage` and waits until it is on screen.
void frame(ClutterActor *stage) {
  bool painted = false;
  gulong id = g_signal_connect_swapped(stage, "after-paint",
                                       G_CALLBACK(+[](bool *p) { *p = true; }), &painted);
  clutter_actor_queue_redraw(stage);
  while (!painted)
    g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(stage, id);
}

void settle(ClutterActor *stage, guint ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end)
    frame(stage);
}

void BM_VideoElements(benchmark::State &state) {
  if (!start()) {
    state.SkipWithError("no display or GL (run under kez_xvfb_run.sh)");
    return;
  }
  const bool bar = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  ClutterContent *content = frame_content();
  ZunauiResourceManager *manager = zunaui_resource_manager_new();
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  g_object_set(manager, "resource-provider", provider, nullptr);
  g_object_unref(provider);

  // Ours: the layout places and paints the elements.
  ClutterActor *ours = new_stage();
  // The layout places and paints the host's children, as the conference stage does.
  ClutterActor *host = zunaui_test::host_new();
  ZunauiLayoutManager *layout = bar ? zunaui_multistream_mode_bar_layout_new()
                                    : zunaui_multistream_mode_dynamic_layout_new();
  zunaui_test::host_data(host)->layout = layout;
  clutter_actor_set_size(host, kWidth, kHeight);
  clutter_actor_add_child(ours, host);
  if (auto set_container = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->set_container)
    set_container(layout, host);
  if (bar)
    zunaui_actor_apply_resources(
        ZUNAUI_ACTOR(zunaui_multistream_mode_bar_layout_get_panel(
            ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout))),
        manager);
  zunaui_layout_manager_attach(layout);
  std::vector<ClutterActor *> elements;
  for (int k = 0; k < n; k++) {
    ClutterActor *e = zunaui_video_element_new(2);
    zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), content);
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(e), manager);
    clutter_actor_add_child(host, e);
    zunaui_layout_manager_add_element(e, layout);
    // After the layout's own styling: all three decorations on.
    g_object_set(e, "border-size", 2.0f, "drop-shadow", TRUE, "reflection", TRUE, nullptr);
    elements.push_back(e);
  }

  // The reference: plain actors with the same content in the boxes the layout chose.
  ClutterActor *plain = new_stage();
  settle(ours, 1200);  // past the layouts' entry and fade animations
  for (ClutterActor *e : elements) {
    ClutterActorBox box;
    clutter_actor_get_allocation_box(e, &box);
    ClutterActor *a = clutter_actor_new();
    clutter_actor_set_content(a, content);
    clutter_actor_set_position(a, box.x1, box.y1);
    clutter_actor_set_size(a, box.x2 - box.x1, box.y2 - box.y1);
    clutter_actor_add_child(plain, a);
  }
  settle(plain, 200);

  KezSpeedRatio r = kezSpeedRatio(state, 5, [&] { frame(ours); }, [&] { frame(plain); });
  state.counters["ours_fps"] = r.oursSec > 0 ? r.calls / r.oursSec : 0;
  state.counters["plain_fps"] = r.refSec > 0 ? r.calls / r.refSec : 0;

  for (ClutterActor *e : elements)
    zunaui_layout_manager_remove_element(e, layout);
  zunaui_layout_manager_detach(layout);
  clutter_actor_destroy(ours);
  g_object_unref(layout);
  clutter_actor_destroy(plain);
  g_object_unref(manager);
  g_object_unref(content);
}

}  // namespace

// Arguments: layout (0 grid, 1 bar), elements.
BENCHMARK(BM_VideoElements)
    ->ArgNames({"bar", "elements"})
    ->Args({0, 4})
    ->Args({0, 9})
    ->Args({1, 4})
    ->Args({1, 9})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
