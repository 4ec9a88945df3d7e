// The slider and the volume dialog: bounds and the clamp warning, the track and thumb boxes,
// drags (past both ends, on a slider without width), and the dialog's upright slider, volume
// and "value-changed".

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zunaui-slider.h"
#include "zunaui-volume-dialog.h"
#include "zunaui_test_fixture.h"

namespace {

// The sliders made here live on the stage, so the points given to drag() are stage coordinates.
// Pointer travel is turned into a value by way of the slider's width, so a test allocates the
// slider before dragging, and again when the next step relies on where the thumb now stands.
class ZunauiSliderTest : public ZunauiFixture {
 protected:
  // For gdouble properties only: g_object_get writes through the pointer in the property's own
  // type.
  static gdouble get(ClutterActor *actor, const char *name) {
    gdouble v = 0;
    g_object_get(actor, name, &v, nullptr);
    return v;
  }
  // A press on the thumb and pointer motions to each stage point, then the release.
  // `between` runs after each motion (a relayout, say).
  void drag(ClutterActor *thumb, gfloat x0, gfloat y0, std::vector<std::pair<gfloat, gfloat>> to,
            std::function<void()> between = nullptr) {
    // The stage's capture phase carries the drag; the thumb gets the press itself.
    auto send = [&](ClutterEventType type, gfloat x, gfloat y, ClutterActor *target) {
      send_through_stage(type, target, x, y);
    };
    send(CLUTTER_BUTTON_PRESS, x0, y0, thumb);
    // Remembers the last point, so the release happens where the final motion ended and adds no
    // travel of its own.
    gfloat x = x0, y = y0;
    for (auto [px, py] : to) {
      send(CLUTTER_MOTION, px, py, thumb);
      x = px;
      y = py;
      if (between)
        between();
    }
    send(CLUTTER_BUTTON_RELEASE, x, y, thumb);
  }
  ClutterActor *slider(gdouble lower, gdouble upper, gdouble value) {
    ClutterActor *s = add(zunaui_slider_new());
    // Properties are applied in the order listed. The value comes last so that it meets its final
    // bounds; set earlier, it could be clamped with a warning, which fails the test.
    g_object_set(s, "upper", upper, "lower", lower, "value", value, nullptr);
    return s;
  }
};

TEST_F(ZunauiSliderTest, BoundsPullTheValueAndOutsideValuesAreClampedWithAWarning) {
  ClutterActor *s = slider(0, 1, 0.5);
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "value (2.000000) got clamped to 1.000000");
  g_object_set(s, "value", 2.0, nullptr);
  g_test_assert_expected_messages();
  EXPECT_EQ(get(s, "value"), 1.0);
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING,
                        "value (-0.500000) got clamped to 0.000000");
  g_object_set(s, "value", -0.5, nullptr);
  g_test_assert_expected_messages();
  EXPECT_EQ(get(s, "value"), 0.0);

  // "upper" below the value pulls it down; "lower" above "upper" moves "upper" up.
  g_object_set(s, "value", 0.8, nullptr);
  // No message is announced from here on, so a bound that pulls the value has to do it silently.
  g_object_set(s, "upper", 0.6, nullptr);
  EXPECT_EQ(get(s, "value"), 0.6);
  g_object_set(s, "lower", 0.9, nullptr);
  EXPECT_EQ(get(s, "upper"), 0.9);
  EXPECT_EQ(get(s, "value"), 0.9);
  // The mirror case: "upper" set below "lower" takes "lower" down with it, and the value follows
  // from 0.9 to 0.2.
  g_object_set(s, "upper", 0.2, nullptr);
  EXPECT_EQ(get(s, "lower"), 0.2);
  EXPECT_EQ(get(s, "value"), 0.2);
  // Only the property set is notified.
  int notified = 0;
  g_signal_connect(s, "notify", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                     ++*static_cast<int *>(n);
                   }),
                   &notified);
  // "lower" and the value both stay at 0.2, which is still in range, so the single notification is
  // the one for "upper".
  g_object_set(s, "upper", 1.0, nullptr);
  EXPECT_EQ(notified, 1);
  // The handler points at a local variable, while the slider lives on until teardown.
  g_signal_handlers_disconnect_by_data(s, &notified);
}

TEST_F(ZunauiSliderTest, TrackAndThumbFollowTheValue) {
  ClutterActor *s = slider(0, 1, 0.25);
  ClutterActor *thumb = named(s, "slider-thumb");
  gfloat tw, th, lh;
  clutter_actor_get_preferred_size(thumb, nullptr, nullptr, &tw, &th);
  ASSERT_GT(tw, 0);
  clutter_actor_get_preferred_height(named(s, "slider-background-ll"), -1, nullptr, &lh);
  gfloat natural_w, natural_h;
  clutter_actor_get_preferred_size(s, nullptr, nullptr, &natural_w, &natural_h);
  // The slider is naturally as tall as its thumb and just wide enough for the two end pieces with
  // the thumb between them.
  EXPECT_FLOAT_EQ(natural_h, th);
  EXPECT_FLOAT_EQ(natural_w, clutter_actor_get_width(named(s, "slider-background-ll")) + tw +
                                 clutter_actor_get_width(named(s, "slider-background-rr")));
  // p is where the value falls on a 200-pixel track: 5 in -10 to 10 is 15 / 20 of the way, so 150.
  struct Case {
    gdouble lower, upper, value;
    gfloat p;
  } cases[] = {{0, 1, 0.25, 50}, {0, 1, 0, 0}, {0, 1, 1, 200}, {-10, 10, 5, 150},
               // No range: the thumb at the start, the "after" part fills the track.
               {3, 3, 3, 0}};
  for (const Case &c : cases) {
    // Widens the range before the next value is set. Without this, 5 would meet the previous
    // case's 0 to 1 and be clamped with a warning.
    g_object_set(s, "lower", -100.0, "upper", 100.0, nullptr);
    g_object_set(s, "value", c.value, "lower", c.lower, "upper", c.upper, nullptr);
    allocate(s, 0, 0, 200, 40);
    ClutterActorBox t = box_of(thumb);
    // The thumb is centred on p, so at either end half of it hangs over the edge of the track.
    EXPECT_FLOAT_EQ(t.x1, c.p - tw * 0.5f) << c.value;
    EXPECT_FLOAT_EQ(t.x2, c.p + tw * 0.5f) << c.value;
    // Vertical centring is rounded down to whole pixels.
    EXPECT_FLOAT_EQ(t.y1, std::floor((40 - th) * 0.5f)) << c.value;
    EXPECT_FLOAT_EQ(box_of(named(s, "slider-background-ll")).x1, 0) << c.value;
    // The part before the thumb ends exactly where the part after it begins, both at p.
    EXPECT_FLOAT_EQ(box_of(named(s, "slider-background-lr")).x2, c.p) << c.value;
    EXPECT_FLOAT_EQ(box_of(named(s, "slider-background-rl")).x1, c.p) << c.value;
    EXPECT_FLOAT_EQ(box_of(named(s, "slider-background-rr")).x2, 200) << c.value;
    ClutterActorBox centre = box_of(named(s, "slider-background-rc"));
    EXPECT_FLOAT_EQ(centre.y1, std::floor((40 - lh) * 0.5f)) << c.value;
    EXPECT_FLOAT_EQ(centre.y2 - centre.y1, lh) << c.value;
  }
}

TEST_F(ZunauiSliderTest, DraggingTheThumbFollowsThePointerAndStopsAtTheEnds) {
  ClutterActor *s = slider(0, 1, 0.5);
  ClutterActor *thumb = named(s, "slider-thumb");
  allocate(s, 20, 10, 200, 40);
  int notified = 0;
  g_signal_connect(s, "notify::value", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                     ++*static_cast<int *>(n);
                   }),
                   &notified);
  // The thumb is at x = 20 + 100; each motion is measured from the press, even after the
  // thumb has been laid out again under the pointer.
  drag(thumb, 120, 30, {{170, 30}});
  // 50 of 200 pixels add 0.25 to the starting 0.5.
  EXPECT_NEAR(get(s, "value"), 0.75, 1e-5);
  allocate(s, 20, 10, 200, 40);
  // The second motion is 40 pixels from the press, so 0.75 - 0.2 = 0.55. Taking those 40 pixels
  // off the already moved 0.65 would give 0.45.
  drag(thumb, 170, 30, {{150, 30}, {130, 30}}, [&] { allocate(s, 20, 10, 200, 40); });
  EXPECT_NEAR(get(s, "value"), 0.55, 1e-5);
  // One notification for each of the three motions; press and release add none.
  EXPECT_EQ(notified, 3);
  g_signal_handlers_disconnect_by_data(s, &notified);
  allocate(s, 20, 10, 200, 40);
  drag(thumb, 130, 30, {{900, 30}});
  // Overshooting stops at the bound without the clamp warning, which would fail the test here.
  EXPECT_EQ(get(s, "value"), 1.0);
  allocate(s, 20, 10, 200, 40);
  drag(thumb, 220, 30, {{-900, 30}});
  EXPECT_EQ(get(s, "value"), 0.0);

  // Without width there is no scale: nothing changes and nothing becomes NaN.
  g_object_set(s, "value", 0.5, nullptr);
  allocate(s, 20, 10, 0, 40);
  drag(thumb, 20, 30, {{60, 30}});
  EXPECT_EQ(get(s, "value"), 0.5);
}

TEST_F(ZunauiSliderTest, VolumeDialogStartsAtHalfAndAnnouncesEverySetting) {
  ClutterActor *d = zunaui_volume_dialog_new();
  std::vector<double> heard;
  // Connected before add(), so an announcement made while the resources are applied would be heard
  // too.
  g_signal_connect(d, "value-changed", G_CALLBACK(+[](ClutterActor *, gdouble v, gpointer h) {
                     static_cast<std::vector<double> *>(h)->push_back(v);
                   }),
                   &heard);
  add(d);
  EXPECT_EQ(zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(d)), 0.5);
  EXPECT_TRUE(heard.empty());
  ClutterActor *s = named(d, "volume-dialog-slider");
  EXPECT_EQ(get(s, "value"), 0.5);
  zunaui_volume_dialog_set_volume(ZUNAUI_VOLUME_DIALOG(d), 0.8);
  // The slider holds 1 - volume. The tolerance is there because 1 - 0.8 is not exactly 0.2 in
  // binary.
  EXPECT_NEAR(get(s, "value"), 0.2, 1e-12);
  g_object_set(d, "volume-value", 0.8, nullptr);
  // The second setting repeats 0.8 and is announced all the same.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NEAR(heard[1], 0.8, 1e-12);
  EXPECT_NEAR(get(d, "volume-value"), 0.8, 1e-12);

  // NaN fails both comparisons of the range check, so it is refused like the values outside.
  for (gdouble bad : {-0.1, 1.5, gdouble{NAN}}) {
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                          "file *: line *: assertion `value >= 0.0 && value <= 1.0' failed");
    zunaui_volume_dialog_set_volume(ZUNAUI_VOLUME_DIALOG(d), bad);
    g_test_assert_expected_messages();
  }
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_NEAR(zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(d)), 0.8, 1e-12);
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "file *: line *: assertion `ZUNAUI_IS_VOLUME_DIALOG (self)' failed");
  // A plain reinterpret_cast, because the checked cast macro would log a warning of its own first.
  // For an actor of the wrong type the getter answers 1.0.
  EXPECT_EQ(zunaui_volume_dialog_get_volume(reinterpret_cast<ZunauiVolumeDialog *>(s)), 1.0);
  g_test_assert_expected_messages();
  g_signal_handlers_disconnect_by_data(d, &heard);
}

TEST_F(ZunauiSliderTest, VolumeDialogStandsItsSliderUpright) {
  ClutterActor *d = add(zunaui_volume_dialog_new());
  ClutterActor *s = named(d, "volume-dialog-slider");
  gfloat sw, sh;
  clutter_actor_get_preferred_size(s, nullptr, nullptr, &sw, &sh);
  gfloat w, h;
  clutter_actor_get_preferred_size(d, nullptr, nullptr, &w, &h);
  // The slider is turned a quarter, so its natural height becomes the dialog's width.
  EXPECT_FLOAT_EQ(w, sh);
  EXPECT_FLOAT_EQ(h, MAX(sh, 100) + 30);
  // 46 and 45 lie on either side of the height at which the margins disappear.
  for (gfloat H : {150.f, 46.f, 45.f, 30.f}) {
    const gfloat W = 40;
    allocate(d, 0, 0, W, H);
    ClutterActorBox b = box_of(s);
    gfloat margin = H > 45 ? 15 : 0;
    // The box is the one before rotation. For H = 150 and W = 40 it runs from -55 + 15 = -40 to
    // 80, centred on 20, the middle of the dialog. Turned about its own centre it then covers 15
    // to 135 from top to bottom.
    EXPECT_FLOAT_EQ(b.x1, -std::floor((H - W) * 0.5f) + margin) << H;
    EXPECT_FLOAT_EQ(b.x2 - b.x1, H - 2 * margin) << H;
    EXPECT_FLOAT_EQ(b.y1, std::floor((H - sw) * 0.5f)) << H;
    EXPECT_FLOAT_EQ(b.y2 - b.y1, sw) << H;
    gfloat cx, cy, cz;
    EXPECT_EQ(clutter_actor_get_rotation(s, CLUTTER_Z_AXIS, &cx, &cy, &cz), 90.0) << H;
    EXPECT_FLOAT_EQ(cx, (b.x2 - b.x1) * 0.5f) << H;
    EXPECT_FLOAT_EQ(cy, sw * 0.5f) << H;
  }
}

TEST_F(ZunauiSliderTest, DraggingTheUprightThumbPastEitherEnd) {
  ClutterActor *d = add(zunaui_volume_dialog_new());
  allocate(d, 50, 50, 40, 150);
  ClutterActor *s = named(d, "volume-dialog-slider");
  ClutterActor *thumb = named(s, "slider-thumb");
  gfloat vx[4], vy[4];
  ClutterVertex v[4];
  // The allocation box ignores the slider's rotation, so the thumb's place on the stage comes from
  // its transformed corners.
  clutter_actor_get_abs_allocation_vertices(thumb, v);
  for (int i = 0; i < 4; i++) {
    vx[i] = v[i].x;
    vy[i] = v[i].y;
  }
  // Vertices 0 and 3 are diagonally opposite, so their midpoint is the centre however the thumb is
  // turned.
  gfloat cx = (vx[0] + vx[3]) / 2, cy = (vy[0] + vy[3]) / 2;
  // The thumb stands at the middle of the dialog, halfway down the 120-pixel slider.
  EXPECT_NEAR(cy, 50 + 75, 0.5);
  // Down (towards the slider's upper end) is less volume.
  drag(thumb, cx, cy, {{cx, cy + 30}});
  // 30 of 120 pixels move the slider from 0.5 to 0.75, which is a volume of 0.25.
  EXPECT_NEAR(zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(d)), 0.25, 1e-6);
  allocate(d, 50, 50, 40, 150);
  drag(thumb, cx, cy - 30, {{cx, 1000}});
  EXPECT_EQ(zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(d)), 0.0);
  allocate(d, 50, 50, 40, 150);
  // 185 is the lower end of the slider, 15 + 120 below the dialog's top, where the thumb stands at
  // volume 0.
  drag(thumb, cx, 50 + 135, {{cx, -1000}});
  EXPECT_EQ(zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(d)), 1.0);
}

}  // namespace
