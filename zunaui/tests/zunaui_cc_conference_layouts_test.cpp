// The nine single-stream layouts, each offered all four origins, over several window sizes:
// refused origins neither attached, allocated nor painted; the main picture fitted; the insets
// a quarter of the width at their corners with 5 % margins of the free space; paint order;
// a dragged inset keeping its place; a former inset as main losing its anchor.

#include <string>

#include "zunaui-conference-layouts.h"
#include "zunaui_cc_fixture.h"

namespace {

using zunaui_cc::Fixture;
using zunaui_cc::host_data;
using zunaui_cc::kOriginColor;

enum Corner { NONE, MAIN, LEFT, RIGHT };

struct LayoutCase {
  const char *name;
  ZunauiLayoutManager *(*make)();
  Corner corner[4];  // per origin; NONE means refused
};

const LayoutCase kLayouts[] = {
    {"selfview", zunaui_selfview_mode_layout_new, {MAIN, NONE, NONE, NONE}},
    {"remote-remote-main", zunaui_remote_mode_remote_main_layout_new, {LEFT, NONE, MAIN, NONE}},
    {"remote-local-main", zunaui_remote_mode_local_main_layout_new, {MAIN, NONE, LEFT, NONE}},
    {"duo-remote-duo", zunaui_duo_mode_remote_duo_layout_new, {RIGHT, NONE, LEFT, MAIN}},
    {"duo-remote-main", zunaui_duo_mode_remote_main_layout_new, {RIGHT, NONE, MAIN, LEFT}},
    {"duo-local-main", zunaui_duo_mode_local_main_layout_new, {MAIN, NONE, RIGHT, LEFT}},
    {"duo-out-remote-main", zunaui_duo_out_mode_remote_main_layout_new, {RIGHT, LEFT, MAIN, NONE}},
    {"duo-out-local-duo", zunaui_duo_out_mode_local_duo_layout_new, {RIGHT, MAIN, LEFT, NONE}},
    {"duo-out-local-main", zunaui_duo_out_mode_local_main_layout_new, {MAIN, LEFT, RIGHT, NONE}},
};

// Frames of different aspects, so a fit or an inset height that used the wrong one shows.
const guint kFrame[4][2] = {{640, 480}, {1280, 720}, {640, 360}, {1024, 768}};

const gfloat kWindows[][2] = {{400, 400}, {640, 360}, {800, 450}, {200, 600}};

class ZunauiConferenceLayoutsTest : public Fixture {
 protected:
  void TearDown() override {
    if (layout) {
      zunaui_layout_manager_detach(layout);
      g_object_unref(layout);
    }
    Fixture::TearDown();
  }
  void offer_all(const LayoutCase &c) {
    layout = c.make();
    host_data(host)->layout = layout;
    zunaui_layout_manager_attach(layout);
    for (guint o = 0; o < 4; o++) {
      elements[o] = element(o, kFrame[o][0], kFrame[o][1]);
      EXPECT_EQ(zunaui_layout_manager_add_element(elements[o], layout), c.corner[o] != NONE)
          << c.name << " origin " << o;
    }
  }
  ZunauiLayoutManager *layout = nullptr;
  ClutterActor *elements[4] = {};
};

TEST_F(ZunauiConferenceLayoutsTest, BoxesOverWindowSizes) {
  for (const LayoutCase &c : kLayouts) {
    for (auto &window : kWindows) {
      const gfloat W = window[0], H = window[1];
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(int(W)) + "x" +
                   std::to_string(int(H)));
      // A fresh host per case: the layout allocates from scratch.
      TearDown();
      layout = nullptr;
      SetUp();
      offer_all(c);
      show(W, H);
      allocate(W, H);
      GList *painted = zunaui_layout_manager_get_elements(layout);
      for (guint o = 0; o < 4; o++) {
        ClutterActor *e = elements[o];
        const gfloat w = kFrame[o][0], h = kFrame[o][1];
        switch (c.corner[o]) {
          case NONE:
            EXPECT_EQ(g_list_find(painted, e), nullptr) << o;
            EXPECT_FALSE(clutter_actor_has_allocation(e)) << o;
            break;
          case MAIN: {
            EXPECT_EQ(painted->data, e) << "main paints first";
            ClutterActorBox b = shown_box(e);
            if (h * W > w * H) {
              EXPECT_EQ(b.x1, std::floor((W - w * H / h) * 0.5f)) << o;
              EXPECT_EQ(b.x2, std::floor(b.x1 + w * H / h)) << o;
              EXPECT_EQ(b.y1, 0);
              EXPECT_EQ(b.y2, H);
            } else {
              EXPECT_EQ(b.x1, 0);
              EXPECT_EQ(b.x2, W);
              EXPECT_EQ(b.y1, std::floor((H - h * W / w) * 0.5f)) << o;
              EXPECT_EQ(b.y2, std::floor(b.y1 + h * W / w)) << o;
            }
            break;
          }
          default: {
            ClutterActorBox b = shown_box(e);
            const gfloat iw = b.x2 - b.x1, ih = b.y2 - b.y1;
            EXPECT_FLOAT_EQ(iw, 0.25f * W) << o;
            EXPECT_NEAR(ih, 0.25f * W * h / w, 1e-3) << o;
            const gfloat left = b.x1, right = W - b.x2, bottom = H - b.y2;
            EXPECT_NEAR(bottom, 0.05f * (H - ih), 1e-2) << o;
            EXPECT_NEAR(c.corner[o] == LEFT ? left : right, 0.05f * (W - iw), 1e-2) << o;
            gboolean shadow = FALSE, draggable = FALSE;
            g_object_get(e, "drop-shadow", &shadow, "draggable", &draggable, nullptr);
            EXPECT_TRUE(shadow && draggable) << o;
          }
        }
      }
    }
  }
}

// The centre of every shown element has its origin's colour; refused colours appear nowhere.
TEST_F(ZunauiConferenceLayoutsTest, ShownElementsPaintTheirColours) {
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.name);
    TearDown();
    layout = nullptr;
    SetUp();
    offer_all(c);
    show(640, 480);
    int w, h;
    std::vector<guint8> px = screenshot(&w, &h);
    for (guint o = 0; o < 4; o++) {
      const ClutterColor &want = kOriginColor[o];
      if (c.corner[o] == NONE) {
        size_t seen = 0;
        for (size_t i = 0; i < px.size(); i += 4)
          seen += px[i] == want.red && px[i + 1] == want.green && px[i + 2] == want.blue;
        EXPECT_EQ(seen, 0u) << "refused origin " << o << " painted";
        continue;
      }
      ClutterActorBox b = shown_box(elements[o]);
      ClutterColor got = mean(px, w, int((b.x1 + b.x2) / 2), int((b.y1 + b.y2) / 2));
      EXPECT_EQ(got.red, want.red) << o;
      EXPECT_EQ(got.green, want.green) << o;
      EXPECT_EQ(got.blue, want.blue) << o;
    }
  }
}

// While the user drags the inset, a relayout leaves it where the pointer put it; the drop
// keeps that place as the new anchor fraction.
TEST_F(ZunauiConferenceLayoutsTest, DraggedInsetKeepsItsPlace) {
  offer_all(kLayouts[1]);  // remote main, camera inset lower left
  show(640, 480);
  allocate(640, 480);
  ClutterActor *inset = elements[0];
  ClutterActorBox before = shown_box(inset);
  const gfloat px = (before.x1 + before.x2) / 2, py = (before.y1 + before.y2) / 2;
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(inset), px, py));
  send_through_stage(CLUTTER_MOTION, inset, px + 100, py - 50);
  ASSERT_TRUE(zunaui_actor_is_dragging(ZUNAUI_ACTOR(inset)));
  ClutterActorBox moved = shown_box(inset);
  allocate(640, 480);
  ClutterActorBox during = shown_box(inset);
  EXPECT_FLOAT_EQ(during.x1, moved.x1);
  EXPECT_FLOAT_EQ(during.y1, moved.y1);
  EXPECT_NE(during.x1, before.x1);
  send_through_stage(CLUTTER_BUTTON_RELEASE, inset, px + 100, py - 50);
  EXPECT_FALSE(zunaui_actor_is_dragging(ZUNAUI_ACTOR(inset)));
  allocate(640, 480);
  ClutterActorBox after = shown_box(inset);
  EXPECT_NEAR(after.x1, moved.x1, 0.05);
  EXPECT_NEAR(after.y1, moved.y1, 0.05);
}

// The camera, an inset in one layout, becomes main in the next: its anchor goes back to the
// top left corner, so the main picture is not offset by the old corner.
TEST_F(ZunauiConferenceLayoutsTest, MainAfterInsetResetsItsAnchor) {
  offer_all(kLayouts[1]);
  show(640, 480);
  allocate(640, 480);
  gfloat ax, ay;
  clutter_actor_get_anchor_point(elements[0], &ax, &ay);
  EXPECT_GT(ax, 0);
  for (ClutterActor *e : elements)
    zunaui_layout_manager_remove_element(e, layout);
  zunaui_layout_manager_detach(layout);
  g_object_unref(layout);
  layout = zunaui_remote_mode_local_main_layout_new();
  host_data(host)->layout = layout;
  zunaui_layout_manager_attach(layout);
  for (ClutterActor *e : elements)
    zunaui_layout_manager_add_element(e, layout);
  allocate(640, 480);
  clutter_actor_get_anchor_point(elements[0], &ax, &ay);
  EXPECT_EQ(ax, 0);
  EXPECT_EQ(ay, 0);
  ClutterActorBox b = shown_box(elements[0]);
  EXPECT_EQ(b.x1, 0);
  EXPECT_EQ(b.y1, 0);
  EXPECT_EQ(b.x2, 640);
  EXPECT_EQ(b.y2, 480);
}

TEST_F(ZunauiConferenceLayoutsTest, OriginQueriesAndOrder) {
  for (const LayoutCase &c : kLayouts) {
    ZunauiLayoutManager *l = c.make();
    auto *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(l);
    EXPECT_EQ(zunaui_layout_get_preferred_toolbar_bottom_offset(l), 40u) << c.name;
    guint main = 0;
    for (guint o = 0; o < 4; o++)
      if (c.corner[o] == MAIN)
        main = o;
    for (guint o = 0; o < 4; o++) {
      ZunauiChildAppearance info = {};
      klass->query_video_origin(l, o, &info);
      EXPECT_EQ(info.focus, o == main) << c.name << " " << o;
      EXPECT_FALSE(info.reflection || info.border || info.feed_infobar) << c.name;
      const bool selfview = c.make == zunaui_selfview_mode_layout_new;
      if (o != main) {
        EXPECT_EQ(info.drop_shadow && info.draggable, !selfview) << c.name << " " << o;
      }
      EXPECT_EQ(klass->compare_origins(l, o, o), 0);
      if (o != main) {
        EXPECT_EQ(klass->compare_origins(l, main, o), -1) << c.name;
        EXPECT_EQ(klass->compare_origins(l, o, main), 1) << c.name;
      }
    }
    g_object_unref(l);
  }
}

}  // namespace
