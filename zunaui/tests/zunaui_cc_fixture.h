// What the tests of the video element, the layouts and the layout controller add to the
// widget fixture: video elements with a solid-colour frame, a host actor that lets a layout
// allocate and paint (as the conference stage does), screenshots, and the main loop run until
// a condition.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "zunaui-layout-manager.h"
#include "zunaui-video-element.h"
#include "zunaui_test_fixture.h"
#include "zunaui_test_host.h"

namespace zunaui_cc {

// The stand-in for the stage: its box goes to the layout, and only the layout paints.
using zunaui_test::host_data;
using zunaui_test::HostData;

// The colours a test gives each origin.
inline const ClutterColor kOriginColor[4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};

class Fixture : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    clutter_actor_set_background_color(stage, CLUTTER_COLOR_Black);
    clutter_actor_set_size(stage, 640, 480);
    host = zunaui_test::host_new();
    clutter_actor_add_child(stage, host);
  }

  // A frame of `w` x `h` in one colour.
  static ClutterContent *solid_image(guint w, guint h, const ClutterColor &color) {
    std::vector<guint8> pixels(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
      pixels[i] = color.red;
      pixels[i + 1] = color.green;
      pixels[i + 2] = color.blue;
    }
    ClutterContent *image = clutter_image_new();
    GError *error = nullptr;
    EXPECT_TRUE(clutter_image_set_data(CLUTTER_IMAGE(image), pixels.data(),
                                       COGL_PIXEL_FORMAT_RGB_888, w, h, w * 3, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return image;
  }

  // A video element of `origin` with a `w` x `h` frame in the origin's colour, on the host.
  ClutterActor *element(guint origin, guint w = 640, guint h = 360, ClutterActor *parent = nullptr) {
    ClutterActor *e = zunaui_video_element_new(origin);
    ClutterContent *image = solid_image(w, h, kOriginColor[origin]);
    zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), image);
    g_object_unref(image);
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(e), manager);
    clutter_actor_add_child(parent ? parent : host, e);
    return e;
  }

  void show(gfloat w, gfloat h) {
    clutter_actor_set_size(stage, w, h);
    clutter_actor_set_size(host, w, h);
    clutter_actor_show(stage);
  }

  // Allocates the host (and so the layout) at `w` x `h` now.
  void allocate(gfloat w, gfloat h) {
    ClutterActorBox box = {0, 0, w, h};
    // Clutter skips an unchanged box unless a relayout is queued.
    clutter_actor_queue_relayout(host);
    clutter_actor_allocate(host, &box, CLUTTER_ALLOCATION_NONE);
  }

  // Runs the main loop until `done` holds; false after `seconds`.
  static bool run_until(const std::function<bool()> &done, double seconds = 20) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done()) {
      if (g_get_monotonic_time() > end)
        return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  // Paints the stage and reads its pixels (RGBA, stage size). The pixels are read inside the
  // stage's own after-paint, so a loaded machine can neither hand back a frame from before the
  // paint nor a buffer that was already swapped away.
  std::vector<guint8> screenshot(int *w, int *h) {
    gfloat sw, sh;
    clutter_actor_get_size(stage, &sw, &sh);
    *w = static_cast<int>(sw);
    *h = static_cast<int>(sh);
    struct Shot {
      int w, h;
      std::vector<guint8> pixels;
      bool taken = false;
    } shot{*w, *h, {}, false};
    auto take = +[](ClutterStage *s, gpointer data) {
      auto *shot = static_cast<Shot *>(data);
      if (shot->taken)
        return;
      guchar *px = clutter_stage_read_pixels(s, 0, 0, shot->w, shot->h);
      if (!px)
        return;
      shot->pixels.assign(px, px + static_cast<size_t>(shot->w) * shot->h * 4);
      g_free(px);
      shot->taken = true;
    };
    gulong id = g_signal_connect(stage, "after-paint", G_CALLBACK(take), &shot);
    clutter_actor_queue_redraw(stage);
    const bool painted = run_until([&] { return shot.taken; });
    g_signal_handler_disconnect(stage, id);
    EXPECT_TRUE(painted) << "the stage was never painted";
    if (!painted)
      shot.pixels.assign(static_cast<size_t>(*w) * *h * 4, 0);
    return shot.pixels;
  }

  // The mean colour of the square of side 2r + 1 around (x, y).
  static ClutterColor mean(const std::vector<guint8> &pixels, int w, int x, int y, int r = 2) {
    double sum[3] = {};
    int n = 0;
    for (int j = y - r; j <= y + r; j++)
      for (int i = x - r; i <= x + r; i++) {
        const guint8 *p = &pixels[(static_cast<size_t>(j) * w + i) * 4];
        for (int c = 0; c < 3; c++)
          sum[c] += p[c];
        n++;
      }
    return {static_cast<guint8>(std::lround(sum[0] / n)),
            static_cast<guint8>(std::lround(sum[1] / n)),
            static_cast<guint8>(std::lround(sum[2] / n)), 255};
  }

  // Where the actor shows on the stage (its allocation moved by its anchor).
  static ClutterActorBox shown_box(ClutterActor *actor) {
    ClutterActorBox box = box_of(actor);
    gfloat ax, ay;
    clutter_actor_get_anchor_point(actor, &ax, &ay);
    return {box.x1 - ax, box.y1 - ay, box.x2 - ax, box.y2 - ay};
  }

  using ZunauiFixture::allocate;
  ClutterActor *host = nullptr;
};

}  // namespace zunaui_cc
