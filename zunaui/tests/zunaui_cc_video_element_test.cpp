// The video element: picture box and border pixels, frame size from its content, drop
// shadow, reflection, the flip and its refusal while playing, the feed info bar's fade, the
// inset placement and the anchor kept after a drag.

#include <string>

#include "zunaui_cc_fixture.h"

namespace {

using zunaui_cc::Fixture;
using zunaui_cc::host_data;

class ZunauiVideoElementTest : public Fixture {
 protected:
  ClutterActor *picture(ClutterActor *e) {
    ClutterActor *texture = nullptr;
    g_object_get(e, "texture", &texture, nullptr);
    g_object_unref(texture);
    return texture;
  }
  // The element placed at `box` inside the host.
  void place(ClutterActor *e, ClutterActorBox box) {
    host_data(host)->allocate = [e, box](const ClutterActorBox &, ClutterAllocationFlags f) {
      clutter_actor_allocate(e, &box, f);
    };
  }
};

TEST_F(ZunauiVideoElementTest, PictureCentredInsideTheBorder) {
  ClutterActor *e = element(2);
  g_object_set(e, "border-size", 4.0f, nullptr);
  place(e, {0, 0, 400, 300});
  show(400, 300);
  allocate(400, 300);
  ClutterActorBox p = box_of(picture(e));
  EXPECT_FLOAT_EQ(p.x2 - p.x1, 392);
  EXPECT_FLOAT_EQ(p.y2 - p.y1, 292);
  EXPECT_FLOAT_EQ((p.x1 + p.x2) / 2, 200);
  EXPECT_FLOAT_EQ((p.y1 + p.y2) / 2, 150);
}

// White at half alpha over black: every border pixel one grey, none doubled where two
// rectangles would overlap, none black where they would leave a gap; the picture inside.
TEST_F(ZunauiVideoElementTest, BorderRectanglesNeitherGapNorOverlap) {
  // The host paints only through a layout; this element is painted by the stage directly.
  ClutterActor *e = element(2, 640, 360, stage);
  g_object_set(e, "border-size", 4.0f, nullptr);
  clutter_actor_set_position(e, 0, 0);
  clutter_actor_set_size(e, 400, 300);
  show(400, 300);
  int w, h;
  std::vector<guint8> px = screenshot(&w, &h);
  auto at = [&](int x, int y) { return mean(px, w, x, y, 0); };
  const int grey = at(1, 1).red;
  EXPECT_NEAR(grey, 128, 8);
  const int points[][2] = {{0, 0},     {200, 1},   {399, 0},   {398, 150}, {399, 299},
                           {200, 298}, {0, 299},   {1, 150},   {3, 3},     {396, 3},
                           {396, 296}, {3, 296},   {399, 3},   {0, 296},   {396, 0}};
  for (auto &pt : points) {
    ClutterColor c = at(pt[0], pt[1]);
    EXPECT_EQ(c.red, grey) << pt[0] << "," << pt[1];
    EXPECT_EQ(c.green, grey) << pt[0] << "," << pt[1];
    EXPECT_EQ(c.blue, grey) << pt[0] << "," << pt[1];
  }
  ClutterColor inside = at(200, 150);
  EXPECT_EQ(inside.red, 0);
  EXPECT_EQ(inside.blue, 255);
  ClutterColor edge = at(4, 4);
  EXPECT_EQ(edge.blue, 255);
}

TEST_F(ZunauiVideoElementTest, FrameSizeFromContentAndSizeChange) {
  ClutterActor *e = zunaui_video_element_new(2);
  clutter_actor_add_child(host, e);
  guint w = 1, h = 1;
  zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(e), &w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  struct Seen {
    int changes = 0;
    ClutterGeometry last = {};
  } seen;
  auto on_change = +[](ClutterActor *, ClutterGeometry *g, gpointer d) {
    auto *s = static_cast<Seen *>(d);
    s->changes++;
    s->last = *g;
  };
  g_signal_connect(e, "size-change", G_CALLBACK(on_change), &seen);
  ClutterContent *image = solid_image(320, 180, zunaui_cc::kOriginColor[2]);
  zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), image);
  EXPECT_EQ(seen.changes, 1);
  EXPECT_EQ(seen.last.width, 320u);
  EXPECT_EQ(seen.last.height, 180u);
  EXPECT_NE(std::string(zunaui_video_element_get_details_text(ZUNAUI_VIDEO_ELEMENT(e)))
                .find("Resolution:\t(320 x 180)"),
            std::string::npos);
  // The same size again is no change.
  zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), image);
  EXPECT_EQ(seen.changes, 1);
  g_object_unref(image);
  // The layouts read the frame size through the picture's preferred size.
  gfloat pw, ph;
  clutter_actor_get_preferred_size(picture(e), nullptr, nullptr, &pw, &ph);
  EXPECT_EQ(pw, 320);
  EXPECT_EQ(ph, 180);
}

TEST_F(ZunauiVideoElementTest, PropertiesAndDefaults) {
  ClutterActor *e = zunaui_video_element_new(3);
  clutter_actor_add_child(host, e);
  EXPECT_EQ(clutter_actor_get_width(e), 100);
  EXPECT_TRUE(clutter_actor_get_reactive(e));
  gchar *name = nullptr;
  gboolean fade = FALSE, flipable = FALSE;
  g_object_get(e, "display-name", &name, "feed-infobar-fade", &fade, "feed-flipable", &flipable,
               nullptr);
  EXPECT_STREQ(name, "Unknown name");
  g_free(name);
  EXPECT_TRUE(fade);
  EXPECT_TRUE(flipable);
  g_object_set(e, "drop-shadow", TRUE, nullptr);
  guint shadow = 0;
  gboolean drop = FALSE;
  g_object_get(e, "shadow-size", &shadow, "drop-shadow", &drop, nullptr);
  EXPECT_EQ(shadow, 7u);
  EXPECT_TRUE(drop);
  g_object_set(e, "drop-shadow", FALSE, nullptr);
  g_object_get(e, "shadow-size", &shadow, "drop-shadow", &drop, nullptr);
  EXPECT_EQ(shadow, 0u);
  EXPECT_FALSE(drop);
  // A reflection size alone brings the reflection.
  gboolean reflection = FALSE;
  g_object_set(e, "reflection-size", 0.25f, nullptr);
  g_object_get(e, "reflection", &reflection, nullptr);
  EXPECT_TRUE(reflection);
  gfloat weight = 0;
  g_signal_connect(e, "weight-changed", G_CALLBACK(+[](ClutterActor *, gfloat w, gpointer d) {
                     *static_cast<gfloat *>(d) = w;
                   }),
                   &weight);
  g_object_set(e, "weight", 0.2f, nullptr);
  EXPECT_FLOAT_EQ(weight, 0.2f);
  // Null texts are refused (logged), the old ones kept.
  g_test_expect_message(G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, "*address != nullptr*");
  zunaui_video_element_set_display_uri(ZUNAUI_VIDEO_ELEMENT(e), nullptr);
  g_test_assert_expected_messages();
  EXPECT_NE(std::string(zunaui_video_element_get_details_text(ZUNAUI_VIDEO_ELEMENT(e)))
                .find("Remote URI:\tunknown uri"),
            std::string::npos);
}

TEST_F(ZunauiVideoElementTest, ReflectionBelowThePicture) {
  ClutterActor *e = element(2);
  g_object_set(e, "reflection", TRUE, "reflection-spacing", 6u, "reflection-size", 0.5f,
               nullptr);
  place(e, {0, 0, 320, 180});
  show(320, 400);
  allocate(320, 400);
  ClutterActor *reflection = nullptr;
  for (ClutterActor *c = clutter_actor_get_first_child(e); c; c = clutter_actor_get_next_sibling(c))
    if (g_strcmp0(clutter_actor_get_name(c), "reflection") == 0)
      reflection = c;
  ASSERT_NE(reflection, nullptr);
  EXPECT_EQ(clutter_actor_get_opacity(reflection), 128);
  ClutterActorBox r = box_of(reflection);
  EXPECT_EQ(r.x1, 0);
  EXPECT_EQ(r.x2, 320);
  EXPECT_EQ(r.y1, 186);
  EXPECT_EQ(r.y2, 276);
  g_object_set(e, "reflection", FALSE, nullptr);
  gboolean on = TRUE;
  g_object_get(e, "reflection", &on, nullptr);
  EXPECT_FALSE(on);
}

// The flip runs to the back side; a second flip while it plays changes nothing; the close
// button's flip back returns to the front with the info bar shown again.
TEST_F(ZunauiVideoElementTest, FlipIgnoredWhileFlipping) {
  ClutterActor *e = element(2);
  g_object_set(e, "feed-infobar", TRUE, nullptr);
  place(e, {0, 0, 320, 180});
  show(320, 180);
  auto *ve = ZUNAUI_VIDEO_ELEMENT(e);
  ClutterActor *pic = picture(e);
  zunaui_video_element_flip(ve);
  EXPECT_TRUE(zunaui_video_element_is_flipping(ve));
  ClutterTransition *first = clutter_actor_get_transition(pic, "flip-1-rotation");
  ASSERT_NE(first, nullptr);
  zunaui_video_element_flip(ve);
  EXPECT_EQ(clutter_actor_get_transition(pic, "flip-1-rotation"), first);
  zunaui_video_element_flip_back(ve);  // not on the back yet
  EXPECT_EQ(clutter_actor_get_transition(pic, "flip-back-1-rotation"), nullptr);
  ASSERT_TRUE(run_until([&] { return !zunaui_video_element_is_flipping(ve); }));
  EXPECT_DOUBLE_EQ(clutter_actor_get_rotation_angle(pic, CLUTTER_Y_AXIS), 180);
  EXPECT_EQ(clutter_actor_get_opacity(pic), 128);
  zunaui_video_element_flip_back(ve);
  EXPECT_TRUE(zunaui_video_element_is_flipping(ve));
  ASSERT_TRUE(run_until([&] { return !zunaui_video_element_is_flipping(ve); }));
  EXPECT_DOUBLE_EQ(clutter_actor_get_rotation_angle(pic, CLUTTER_Y_AXIS), 0);
  EXPECT_EQ(clutter_actor_get_opacity(pic), 255);
  gboolean infobar = FALSE;
  g_object_get(e, "feed-infobar", &infobar, nullptr);
  EXPECT_TRUE(infobar);
  // And it flips again.
  zunaui_video_element_flip(ve);
  EXPECT_NE(clutter_actor_get_transition(pic, "flip-1-rotation"), nullptr);
  ASSERT_TRUE(run_until([&] { return !zunaui_video_element_is_flipping(ve); }));
  EXPECT_DOUBLE_EQ(clutter_actor_get_rotation_angle(pic, CLUTTER_Y_AXIS), 180);
}

// Motions under 3 pixels do not restart the fade; a pointer resting on the bar keeps it.
TEST_F(ZunauiVideoElementTest, FeedInfobarFade) {
  ClutterActor *e = element(2);
  g_object_set(e, "feed-infobar", TRUE, nullptr);
  place(e, {0, 0, 320, 180});
  show(320, 180);
  allocate(320, 180);
  auto *ve = ZUNAUI_VIDEO_ELEMENT(e);
  ClutterTimeline *fade = zunaui_video_element_get_fade_timeline(ve);
  EXPECT_EQ(clutter_timeline_get_delay(fade), 1000u);
  EXPECT_EQ(clutter_timeline_get_duration(fade), 500u);
  int starts = 0;
  g_signal_connect(fade, "started", G_CALLBACK(+[](ClutterTimeline *, gpointer d) {
                     (*static_cast<int *>(d))++;
                   }),
                   &starts);
  // Away from the bar: it fades out completely.
  zunaui_video_element_pointer_moved(ve, 10, 10);
  zunaui_video_element_pointer_moved(ve, 12, 12);  // under 3 px: no restart
  ClutterActor *bar = nullptr;
  for (ClutterActor *c = clutter_actor_get_first_child(e); c; c = clutter_actor_get_next_sibling(c))
    if (g_strcmp0(clutter_actor_get_name(c), "feed-infobar") == 0)
      bar = c;
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(run_until([&] { return clutter_actor_get_opacity(bar) == 0; }));
  EXPECT_EQ(starts, 1);
  // Resting on the bar: when the fade would start, it starts over at full opacity instead.
  ClutterActorBox b = box_of(bar);
  zunaui_video_element_pointer_moved(ve, (b.x1 + b.x2) / 2, (b.y1 + b.y2) / 2);
  EXPECT_EQ(clutter_actor_get_opacity(bar), 255);
  ASSERT_TRUE(run_until([&] { return starts >= 3; }));
  EXPECT_EQ(clutter_actor_get_opacity(bar), 255);
  EXPECT_EQ(clutter_timeline_get_elapsed_time(fade), 0u);
}

// The inset: a quarter of the box's width plus the border, the frame's aspect; its anchor
// fraction puts the margins at 5 % of the free space; a drop keeps its place as a fraction.
TEST_F(ZunauiVideoElementTest, InsetPlacementAndDrop) {
  ClutterActor *e = element(0, 640, 480);
  auto *ve = ZUNAUI_VIDEO_ELEMENT(e);
  g_object_set(e, "border-size", 1.0f, nullptr);
  zunaui_video_element_set_anchor_fraction(ve, 0.95f, 0.95f);
  host_data(host)->allocate = [ve](const ClutterActorBox &box, ClutterAllocationFlags f) {
    zunaui_video_element_allocate_inset(ve, &box, f);
  };
  show(400, 300);
  allocate(400, 300);
  ClutterActorBox s = shown_box(e);
  EXPECT_FLOAT_EQ(s.x2 - s.x1, 102);
  EXPECT_FLOAT_EQ(s.y2 - s.y1, 77);
  EXPECT_NEAR(400 - s.x2, 0.05f * (400 - 102), 1e-3);
  EXPECT_NEAR(300 - s.y2, 0.05f * (300 - 77), 1e-3);
  // The user drops it at (40, 30) of its top left corner.
  gfloat ax, ay;
  clutter_actor_get_anchor_point(e, &ax, &ay);
  clutter_actor_set_position(e, 40 + ax, 30 + ay);
  gboolean consumed = TRUE;
  ClutterActorBox area = {0, 0, 400, 300};
  g_signal_emit_by_name(e, "drag-end", 0.0f, 0.0f, 0.0f, 0.0f, &area, &consumed);
  EXPECT_FALSE(consumed);
  gfloat fx, fy;
  zunaui_video_element_get_anchor_fraction(ve, &fx, &fy);
  EXPECT_NEAR(fx, 40.0f / 298, 1e-4);
  EXPECT_NEAR(fy, 30.0f / 223, 1e-4);
  // After a resize it keeps that fraction of the new free space.
  show(800, 600);
  allocate(800, 600);
  s = shown_box(e);
  EXPECT_NEAR(s.x1, fx * (800 - (s.x2 - s.x1)), 1e-2);
  EXPECT_NEAR(s.y1, fy * (600 - (s.y2 - s.y1)), 1e-2);
}

}  // namespace
