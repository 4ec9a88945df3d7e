// Status indicators on the stage and their controller: sliding out when shown, sliding back 3 s
// later (or 3 s after the pointer left), self-destruct 1 s after that for the passing states;
// stacking per side by context id, replacement within a context, reset during a slide. The
// timers are read and fired on the main context, never waited for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunaui-indicator-controller.h"
#include "zunaui-text-indicator.h"
#include "zunaui-view.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiIndicatorsTest : public ZunauiFixture {
 protected:
  // An indicator of the stage, with its images, shown as a view.
  ClutterActor *show(ClutterActor *(*make)(ClutterActor *)) {
    ClutterActor *i = make(stage);
    g_object_ref_sink(i);
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(i), manager);
    zuna_view_show(ZUNA_VIEW(i));
    g_object_unref(i);
    return i;
  }
  // The running slide: its target extent and duration; completes it.
  static void finish_slide(ClutterActor *i, gfloat want_extent) {
    ClutterAnimation *animation = clutter_actor_get_animation(i);
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(clutter_timeline_get_duration(clutter_animation_get_timeline(animation)), 1000u);
    EXPECT_EQ(clutter_animation_get_mode(animation), CLUTTER_EASE_IN_OUT_CUBIC);
    GValue final = G_VALUE_INIT;
    g_value_init(&final, G_TYPE_FLOAT);
    clutter_interval_get_final_value(clutter_animation_get_interval(animation, "extent"), &final);
    EXPECT_FLOAT_EQ(g_value_get_float(&final), want_extent);
    clutter_animation_completed(animation);
  }
  // The indicator's pending timer: milliseconds until it fires, -1 when none.
  static double timer_ms(ClutterActor *i) {
    GSource *source = g_main_context_find_source_by_user_data(nullptr, i);
    if (!source)
      return -1;
    return (g_source_get_ready_time(source) - g_get_monotonic_time()) / 1000.0;
  }
  // Fires the pending timer now.
  static void fire(ClutterActor *i) {
    GSource *source = g_main_context_find_source_by_user_data(nullptr, i);
    ASSERT_NE(source, nullptr);
    g_source_set_ready_time(source, 0);
    g_main_context_iteration(nullptr, FALSE);
  }
  static void cross(ClutterActor *stage, ClutterActor *i, ClutterEventType type,
                    ClutterActor *related) {
    ClutterEvent *event = clutter_event_new(type);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_source(event, i);
    clutter_event_set_related(event, related);
    clutter_actor_event(i, event, FALSE);
    clutter_event_free(event);
  }
  static gfloat extent(ClutterActor *i) {
    gfloat e = -1;
    g_object_get(i, "extent", &e, nullptr);
    return e;
  }

};

// Within this, a timer counts as "just armed" (a loaded machine may take a while between the
// arming and the look).
constexpr double kArmTolerance = 500;

TEST_F(ZunauiIndicatorsTest, PassingStateSlidesOutBackAndGoes) {
  ClutterActor *i = show(zunaui_text_indicator_new_microphone_on);
  EXPECT_EQ(clutter_actor_get_parent(i), stage);
  EXPECT_STREQ(clutter_actor_get_name(i), "microphone-on");
  EXPECT_EQ(timer_ms(i), -1) << "no countdown while sliding out";
  finish_slide(i, 1.0f);
  EXPECT_FLOAT_EQ(extent(i), 1.0f);
  double ms = timer_ms(i);
  EXPECT_GT(ms, 3000 - kArmTolerance);
  EXPECT_LE(ms, 3000);
  fire(i);
  finish_slide(i, 0.0f);
  ms = timer_ms(i);
  EXPECT_GT(ms, 1000 - kArmTolerance);
  EXPECT_LE(ms, 1000);
  gpointer alive = i;
  g_object_add_weak_pointer(G_OBJECT(i), &alive);
  fire(i);
  EXPECT_EQ(alive, nullptr) << "destroyed 1 s after sliding back";
}

TEST_F(ZunauiIndicatorsTest, LastingStateStaysAfterSlidingBack) {
  ClutterActor *i = show(zunaui_text_indicator_new_microphone_off);
  finish_slide(i, 1.0f);
  fire(i);
  finish_slide(i, 0.0f);
  EXPECT_EQ(timer_ms(i), -1);
  EXPECT_EQ(clutter_actor_get_parent(i), stage);
  zuna_view_show(ZUNA_VIEW(i));  // already there: stays once
  EXPECT_EQ(clutter_actor_get_n_children(stage), 1);
}

TEST_F(ZunauiIndicatorsTest, HoverKeepsItOutAndLeavingCountsAgain) {
  ClutterActor *i = show(zunaui_text_indicator_new_camera_on);
  finish_slide(i, 1.0f);
  ASSERT_GT(timer_ms(i), 0);
  cross(stage, i, CLUTTER_ENTER, stage);
  EXPECT_EQ(timer_ms(i), -1) << "no countdown under the pointer";
  finish_slide(i, 1.0f);
  EXPECT_EQ(timer_ms(i), -1) << "sliding out under the pointer starts no countdown";
  // Moving onto a child of the indicator is not leaving it.
  ClutterActor *child = clutter_actor_get_first_child(i);
  cross(stage, i, CLUTTER_LEAVE, child);
  EXPECT_EQ(timer_ms(i), -1);
  cross(stage, i, CLUTTER_LEAVE, stage);
  double ms = timer_ms(i);
  EXPECT_GT(ms, 3000 - kArmTolerance);
  EXPECT_LE(ms, 3000);
  // Coming back while it slides in, or while the self-destruct waits, keeps it.
  fire(i);
  finish_slide(i, 0.0f);
  ASSERT_GT(timer_ms(i), 0);
  cross(stage, i, CLUTTER_ENTER, stage);
  EXPECT_EQ(timer_ms(i), -1);
  finish_slide(i, 1.0f);
  EXPECT_EQ(clutter_actor_get_parent(i), stage);
}

TEST_F(ZunauiIndicatorsTest, HideTakesItOffTheStage) {
  ClutterActor *i = g_object_ref_sink(zunaui_text_indicator_new_volume_off(stage));
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(i), manager);
  zuna_view_show(ZUNA_VIEW(i));
  EXPECT_EQ(clutter_actor_get_parent(i), stage);
  ZUNA_VIEW_GET_IFACE(i)->hide(ZUNA_VIEW(i));
  EXPECT_EQ(clutter_actor_get_parent(i), nullptr);
  // Disposed mid-slide, before any timer existed.
  clutter_actor_destroy(i);
  g_object_unref(i);
}

TEST_F(ZunauiIndicatorsTest, TenStatusIndicators) {
  struct Case {
    ClutterActor *(*make)(ClutterActor *);
    const char *name, *image;
    int context;
    guint timeout;
  } cases[] = {
      {zunaui_text_indicator_new_quality_low, "quality-low", "ind-quality-low", 0, 0},
      {zunaui_text_indicator_new_quality_ok, "quality-ok", "ind-quality-low", 0, 1000},
      {zunaui_text_indicator_new_volume_off, "volume-off", "ind-volume-off", 1, 0},
      {zunaui_text_indicator_new_volume_on, "volume-on", "ind-volume", 1, 1000},
      {zunaui_text_indicator_new_camera_off, "camera-off", "ind-camera-off", 2, 0},
      {zunaui_text_indicator_new_camera_on, "camera-on", "ind-camera", 2, 1000},
      {zunaui_text_indicator_new_farend_microphone_off, "farend-microphone-off",
       "ind-microphone-farend-off", 3, 0},
      {zunaui_text_indicator_new_farend_microphone_on, "farend-microphone-on",
       "ind-microphone-farend", 3, 1000},
      {zunaui_text_indicator_new_microphone_off, "microphone-off", "ind-microphone-off", 4, 0},
      {zunaui_text_indicator_new_microphone_on, "microphone-on", "ind-microphone", 4, 1000},
  };
  for (const Case &c : cases) {
    ClutterActor *i = g_object_ref_sink(c.make(stage));
    guint text = 0, image = 0, timeout = 0;
    gint context = -1;
    ZunauiIndicatorMode mode;
    g_object_get(i, "string-resource", &text, "image-resource", &image, "context-id", &context,
                 "timeout", &timeout, "mode", &mode, nullptr);
    EXPECT_STREQ(clutter_actor_get_name(i), c.name);
    EXPECT_STREQ(g_quark_to_string(text), c.name);
    EXPECT_STREQ(g_quark_to_string(image), c.image) << c.name;
    EXPECT_EQ(context, c.context) << c.name;
    EXPECT_EQ(timeout, c.timeout) << c.name;
    EXPECT_EQ(mode, ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT);
    // Each has its two images.
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(i), manager);
    clutter_actor_destroy(i);
    g_object_unref(i);
  }
}

// A bare indicator of a fixed size on the stage.
ClutterActor *sized(ClutterActor *stage, int context, ZunauiIndicatorMode mode, gfloat w,
                    gfloat h) {
  ClutterActor *i = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_INDICATOR, "context-id", context,
                                               "mode", mode, nullptr));
  clutter_actor_set_size(i, w, h);
  clutter_actor_add_child(stage, i);
  return i;
}

TEST_F(ZunauiIndicatorsTest, ControllerStacksPerSideByContext) {
  constexpr auto R = ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT, L = ZUNAUI_INDICATOR_MODE_SCREEN_LEFT;
  struct Placed {
    int context;
    ZunauiIndicatorMode mode;
    gfloat height;
    bool visible;
    ClutterActorBox want;
  };
  struct Case {
    const char *what;
    std::vector<Placed> indicators;
  } cases[] = {
      {"two right",
       {{0, R, 20, true, {550, 458, 590, 478}}, {4, R, 20, true, {550, 480, 590, 500}}}},
      {"added in the other order", {{4, R, 20, true, {550, 480, 590, 500}},
                                    {0, R, 20, true, {550, 458, 590, 478}}}},
      // A side moves up by its own last height (none yet on the right when context 4 comes:
      // only the 2 pixel gap), as the context changes from one placed indicator to the next.
      {"both sides",
       {{10, L, 30, true, {10, 470, 50, 500}},
        {4, R, 20, true, {550, 478, 590, 498}},
        {2, L, 16, true, {10, 452, 50, 468}},
        {0, R, 20, true, {550, 456, 590, 476}}}},
      {"hidden skipped",
       {{0, R, 20, true, {550, 480, 590, 500}}, {4, R, 20, false, {0, 0, 0, 0}}}},
  };
  for (const Case &c : cases) {
    ZunauiIndicatorController *controller = zunaui_indicator_controller_new();
    std::vector<ClutterActor *> actors;
    for (const Placed &p : c.indicators) {
      ClutterActor *i = sized(stage, p.context, p.mode, 40, p.height);
      if (!p.visible)
        clutter_actor_hide(i);
      ASSERT_TRUE(zunaui_indicator_controller_add(controller, i));
      actors.push_back(i);
    }
    // Right-side indicators end at the box's width (590), not at its right edge.
    ClutterActorBox area = {10, 0, 600, 600};
    zunaui_indicator_controller_allocate(controller, &area, CLUTTER_ALLOCATION_NONE, 500);
    for (size_t k = 0; k < actors.size(); k++) {
      if (!c.indicators[k].visible)
        continue;
      ClutterActorBox got = box_of(actors[k]), want = c.indicators[k].want;
      EXPECT_TRUE(clutter_actor_box_equal(&got, &want))
          << c.what << " context " << c.indicators[k].context << ": " << got.x1 << "," << got.y1
          << " " << got.x2 << "," << got.y2;
    }
    zunaui_indicator_controller_reset(controller);
    g_object_unref(controller);
  }
}

TEST_F(ZunauiIndicatorsTest, SameContextReplaces) {
  ZunauiIndicatorController *controller = zunaui_indicator_controller_new();
  ClutterActor *off = show(zunaui_text_indicator_new_microphone_off);
  ClutterActor *camera = show(zunaui_text_indicator_new_camera_off);
  EXPECT_TRUE(zunaui_indicator_controller_add(controller, off));
  EXPECT_TRUE(zunaui_indicator_controller_add(controller, camera));
  gpointer old = off;
  g_object_add_weak_pointer(G_OBJECT(off), &old);
  ClutterActor *on = show(zunaui_text_indicator_new_microphone_on);
  EXPECT_TRUE(zunaui_indicator_controller_add(controller, on));
  EXPECT_EQ(old, nullptr) << "the replaced indicator is destroyed";
  guint count = 0;
  GList *list = zunaui_indicator_controller_get_indicators(controller, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list->data, camera);
  EXPECT_EQ(list->next->data, on);
  // A self-destructed indicator leaves the list.
  finish_slide(on, 1.0f);
  fire(on);
  finish_slide(on, 0.0f);
  fire(on);
  zunaui_indicator_controller_get_indicators(controller, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(zunaui_indicator_controller_add(controller, stage));
  EXPECT_FALSE(zunaui_indicator_controller_remove(controller, stage));
  g_object_unref(controller);
}

TEST_F(ZunauiIndicatorsTest, ResetDuringASlide) {
  ZunauiIndicatorController *controller = zunaui_indicator_controller_new();
  ClutterActor *a = show(zunaui_text_indicator_new_quality_ok);
  ClutterActor *b = show(zunaui_text_indicator_new_volume_on);
  zunaui_indicator_controller_add(controller, a);
  zunaui_indicator_controller_add(controller, b);
  finish_slide(b, 1.0f);
  fire(b);  // b slides back, a still slides out
  ASSERT_NE(clutter_actor_get_animation(a), nullptr);
  zunaui_indicator_controller_reset(controller);
  guint count = 5;
  zunaui_indicator_controller_get_indicators(controller, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(clutter_actor_get_n_children(stage), 0);
  // Nothing of theirs fires afterwards.
  for (int k = 0; k < 10; k++)
    g_main_context_iteration(nullptr, FALSE);
  g_object_unref(controller);
}

}  // namespace
