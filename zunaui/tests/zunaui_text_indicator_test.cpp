// The status indicator and its text form: widths (the icon as minimum), the band and text on
// the side away from the icon, the image by extent, the slide offset, and sliding out on entry.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zunaui-text-indicator.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiTextIndicatorTest : public ZunauiFixture {
 protected:
  ClutterActor *indicator(ZunauiIndicatorMode mode) {
    return add(zunaui_text_indicator_new(g_quark_from_string("camera-off"),
                                         g_quark_from_string("ind-camera-off"), mode, 2, 0));
  }
};

TEST_F(ZunauiTextIndicatorTest, BandAndTextLieAwayFromTheIcon) {
  for (ZunauiIndicatorMode mode :
       {ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT, ZUNAUI_INDICATOR_MODE_SCREEN_LEFT}) {
    ClutterActor *i = indicator(mode);
    ClutterActor *text = named(i, "text");
    EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(text)), "Camera off");
    gfloat icon_w, icon_h, text_w, text_h;
    clutter_actor_get_preferred_size(named(i, "image-expanded"), nullptr, nullptr, &icon_w,
                                     &icon_h);
    clutter_actor_get_preferred_size(text, nullptr, nullptr, &text_w, &text_h);
    ASSERT_GT(icon_w, 0);
    gfloat min, natural, height;
    clutter_actor_get_preferred_width(i, -1, &min, &natural);
    clutter_actor_get_preferred_height(i, -1, nullptr, &height);
    EXPECT_FLOAT_EQ(min, icon_w);
    EXPECT_FLOAT_EQ(natural, icon_w + text_w + 16);
    EXPECT_FLOAT_EQ(height, icon_h);
    allocate(i, 0, 0, natural, icon_h);
    bool left = mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT;
    ClutterActorBox band = box_of(named(i, "background"));
    EXPECT_FLOAT_EQ(band.x1, left ? 0 : icon_w) << mode;
    EXPECT_FLOAT_EQ(band.x2, left ? natural - icon_w : natural) << mode;
    EXPECT_FLOAT_EQ(band.y2 - band.y1, icon_h) << mode;
    ClutterActorBox t = box_of(text);
    EXPECT_FLOAT_EQ(t.x1, std::floor((band.x1 + band.x2 - text_w) * 0.5f)) << mode;
    EXPECT_FLOAT_EQ(t.y1, std::floor((icon_h - text_h) * 0.5f)) << mode;
    // The icon at its own edge: left for a right-side indicator, right for a left-side one.
    ClutterActorBox icon = box_of(named(i, "image-expanded"));
    EXPECT_FLOAT_EQ(icon.x1, left ? natural - icon_w : 0) << mode;
    clutter_actor_destroy(i);
  }
}

TEST_F(ZunauiTextIndicatorTest, ExtentPicksTheImageAndSlidesTheTab) {
  ClutterActor *i = indicator(ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT);
  gfloat min, natural;
  clutter_actor_get_preferred_width(i, -1, &min, &natural);
  allocate(i, 100, 50, natural, 40);
  EXPECT_TRUE(clutter_actor_is_visible(named(i, "image-collapsed")));
  EXPECT_FALSE(clutter_actor_is_visible(named(i, "image-expanded")));
  gfloat x, y;
  clutter_actor_get_transformed_position(i, &x, &y);
  EXPECT_NEAR(x, 100 + std::floor(natural - min), 0.01);
  g_object_set(i, "extent", 1.0f, nullptr);
  EXPECT_FALSE(clutter_actor_is_visible(named(i, "image-collapsed")));
  EXPECT_TRUE(clutter_actor_is_visible(named(i, "image-expanded")));
  clutter_actor_get_transformed_position(i, &x, &y);
  EXPECT_NEAR(x, 100, 0.01);
  // Beyond the maximum extent the tab stops there.
  g_object_set(i, "max-extent", 0.5f, "extent", 0.9f, nullptr);
  gfloat extent = 0;
  g_object_get(i, "extent", &extent, nullptr);
  EXPECT_FLOAT_EQ(extent, 0.5f);

  // A left-side indicator slides the other way.
  ClutterActor *l = indicator(ZUNAUI_INDICATOR_MODE_SCREEN_LEFT);
  allocate(l, 100, 50, natural, 40);
  clutter_actor_get_transformed_position(l, &x, &y);
  EXPECT_NEAR(x, 100 - std::floor(natural - min), 0.01);
}

TEST_F(ZunauiTextIndicatorTest, EnteringSlidesOut) {
  ClutterActor *i = indicator(ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT);
  ClutterEvent *event = clutter_event_new(CLUTTER_ENTER);
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  clutter_event_set_source(event, i);
  clutter_actor_event(i, event, FALSE);
  clutter_event_free(event);
  ClutterAnimation *animation = clutter_actor_get_animation(i);
  ASSERT_NE(animation, nullptr);
  GValue final = G_VALUE_INIT;
  g_value_init(&final, G_TYPE_FLOAT);
  clutter_interval_get_final_value(clutter_animation_get_interval(animation, "extent"), &final);
  EXPECT_FLOAT_EQ(g_value_get_float(&final), 1.0f);
  clutter_actor_detach_animation(i);
}

}  // namespace
