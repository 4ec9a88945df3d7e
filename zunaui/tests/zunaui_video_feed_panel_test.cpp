// The video feed panel and its indicator: background bands, the back button in the bottom band
// (with and without artwork), the indicator where the layout puts it, its marker and band, and
// the back button's signal.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zunaui-video-feed-panel.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiVideoFeedPanelTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    panel = zunaui_video_feed_panel_new();
    clutter_actor_add_child(stage, panel);
  }
  using ZunauiFixture::allocate;
  void allocate(gfloat w, gfloat h) {
    ClutterActorBox box = {0, 0, w, h};
    clutter_actor_allocate(panel, &box, CLUTTER_ALLOCATION_NONE);
  }

  ClutterActor *panel = nullptr;
};

TEST_F(ZunauiVideoFeedPanelTest, BandsButtonAndIndicatorWithArtwork) {
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(panel), manager);
  g_object_set(panel, "indicator-offset", 110, "indicator-width", 137, "indicator-text", "Bob",
               nullptr);
  allocate(400.7f, 120.4f);
  gfloat th, bh, bw, bbh;
  clutter_actor_get_preferred_height(named(panel, "top"), -1, nullptr, &th);
  clutter_actor_get_preferred_height(named(panel, "bottom"), -1, nullptr, &bh);
  ClutterActorBox top = box_of(named(panel, "top")), filler = box_of(named(panel, "filler")),
                  bottom = box_of(named(panel, "bottom"));
  EXPECT_EQ(top.x2, 400);
  EXPECT_EQ(top.y2, th);
  EXPECT_EQ(filler.y1, th);
  EXPECT_EQ(filler.y2, 120 - bh);
  EXPECT_EQ(bottom.y1, 120 - bh);
  EXPECT_EQ(bottom.y2, 120);
  ClutterActor *back = named(panel, "back-button");
  clutter_actor_get_preferred_size(back, nullptr, nullptr, &bw, &bbh);
  ClutterActorBox b = box_of(back);
  EXPECT_EQ(b.x1, 2);
  EXPECT_EQ(b.y1, std::floor((120 - bh + 120 - bbh) * 0.5f));
  ClutterActor *indicator = named(panel, "feed-indicator");
  ClutterActorBox i = box_of(indicator);
  EXPECT_EQ(i.x1, 110);
  EXPECT_EQ(i.x2, 247);
  EXPECT_EQ(i.y1, 120 - 35);
  EXPECT_EQ(i.y2, 120);
  gint offset = 0, width = 0;
  gchar *text = nullptr;
  g_object_get(panel, "indicator-offset", &offset, "indicator-width", &width, "indicator-text",
               &text, nullptr);
  EXPECT_EQ(offset, 110);
  EXPECT_EQ(width, 137);
  EXPECT_STREQ(text, "Bob");
  g_free(text);
  // The marker keeps its middle at natural width, centred; the sides stretch.
  gfloat mw, mh;
  clutter_actor_get_preferred_size(named(indicator, "middle"), nullptr, nullptr, &mw, &mh);
  ClutterActorBox middle = box_of(named(indicator, "middle"));
  EXPECT_FLOAT_EQ(middle.x1, (137 - mw) * 0.5f);
  EXPECT_FLOAT_EQ(box_of(named(indicator, "right")).x2, 137);
}

TEST_F(ZunauiVideoFeedPanelTest, WithoutArtworkAndWithoutSettings) {
  allocate(300, 20);
  ClutterActorBox b = box_of(named(panel, "back-button"));
  EXPECT_GE(b.y1, 20 - 32);
  EXPECT_EQ(b.x1, 2);
  ClutterActor *indicator = named(panel, "feed-indicator");
  ClutterActorBox i = box_of(indicator);
  // Never given a width: nothing of it shows; a short panel puts it partly above its top.
  EXPECT_EQ(i.x2 - i.x1, 0);
  EXPECT_EQ(i.y1, 20 - 35);
  gchar *name = nullptr;
  g_object_get(indicator, "display-name", &name, nullptr);
  EXPECT_STREQ(name, "Active Speaker");
  g_free(name);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "display-name");
  EXPECT_STREQ(g_value_get_string(g_param_spec_get_default_value(spec)), "Active speaker");
}

TEST_F(ZunauiVideoFeedPanelTest, BackButtonReleaseEmitsBack) {
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(panel), manager);
  int pressed = 0;
  g_signal_connect_swapped(panel, "back-button-pressed", G_CALLBACK(+[](int *n) { ++*n; }),
                           &pressed);
  ClutterActor *back = named(panel, "back-button");
  ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  clutter_event_set_source(event, back);
  clutter_event_set_button(event, 3);
  EXPECT_TRUE(clutter_actor_event(back, event, FALSE));
  clutter_event_free(event);
  EXPECT_EQ(pressed, 1);
  g_signal_handlers_disconnect_by_data(panel, &pressed);
}

}  // namespace
