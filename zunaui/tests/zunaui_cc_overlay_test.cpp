// The overlay's nine-piece frame, title and close button, its content box, closing, and the
// overlay bin's scroll bars: none when the child fits, the vertical one when it does not.

#include "zunaui-grid-view.h"
#include "zunaui-overlay.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiOverlayTest : public ZunauiFixture {
 protected:
  static gfloat nat_w(ClutterActor *a) {
    gfloat w;
    clutter_actor_get_preferred_width(a, -1, nullptr, &w);
    return w;
  }
  static gfloat nat_h(ClutterActor *a) {
    gfloat h;
    clutter_actor_get_preferred_height(a, -1, nullptr, &h);
    return h;
  }
};

TEST_F(ZunauiOverlayTest, FrameTitleAndCloseButton) {
  ClutterActor *overlay = add(CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_OVERLAY, "title-resource", guint{g_quark_from_static_string("x")}, nullptr)));
  allocate(overlay, 0, 0, 301, 203);
  ClutterActor *tl = named(overlay, "top-left"), *br = named(overlay, "bottom-right");
  const gfloat left = nat_w(tl), top = nat_h(tl), bottom = nat_h(named(overlay, "bottom-left"));
  // Columns and rows meet without gaps and end at the box.
  EXPECT_EQ(box_of(named(overlay, "top")).x1, left);
  EXPECT_EQ(box_of(named(overlay, "top")).x2, 301 - left);
  EXPECT_EQ(box_of(named(overlay, "center")).y1, top);
  EXPECT_EQ(box_of(named(overlay, "center")).y2, 203 - bottom);
  EXPECT_EQ(box_of(br).x2, 301);
  EXPECT_EQ(box_of(br).y2, 203);
  ClutterActorBox title = box_of(named(overlay, "overlay-title"));
  EXPECT_NEAR((title.x1 + title.x2) / 2, 150.5, 0.5);
  EXPECT_GE(title.y1, 4);
  ClutterActorBox close = box_of(named(overlay, "overlay-close"));
  EXPECT_EQ(close.y1, title.y1);
  EXPECT_EQ(close.x2, 301 - title.y1);
  gfloat min_w, nat;
  // The class's own answer: the fixed size set above would hide it.
  CLUTTER_ACTOR_GET_CLASS(overlay)->get_preferred_width(overlay, -1, &min_w, &nat);
  EXPECT_EQ(min_w, left + nat_w(named(overlay, "top-right")));
  EXPECT_EQ(nat, min_w + nat_w(named(overlay, "overlay-title")) +
                     nat_w(named(overlay, "overlay-close")) + 8);
  // The content box: inner then outer gives the box back; a tiny box does not turn over.
  ClutterActorBox b = {10, 20, 210, 220};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(overlay), &b, TRUE);
  EXPECT_EQ(b.x1, 10 + left);
  EXPECT_EQ(b.y1, 20 + top);
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(overlay), &b, FALSE);
  EXPECT_EQ(b.x1, 10);
  EXPECT_EQ(b.y2, 220);
  ClutterActorBox tiny = {0, 0, 3, 3};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(overlay), &tiny, TRUE);
  EXPECT_GE(tiny.x2, tiny.x1);
  EXPECT_GE(tiny.y2, tiny.y1);
}

TEST_F(ZunauiOverlayTest, CloseButtonClosesOnlyCloseableOverlays) {
  ClutterActor *overlay = add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_OVERLAY, nullptr)));
  ClutterActor *fixed =
      add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_OVERLAY, "closeable", FALSE, nullptr)));
  for (ClutterActor *c = clutter_actor_get_first_child(fixed); c;
       c = clutter_actor_get_next_sibling(c))
    EXPECT_STRNE(clutter_actor_get_name(c), "overlay-close");
  clutter_actor_show(overlay);
  gpointer alive = overlay;
  g_object_add_weak_pointer(G_OBJECT(overlay), &alive);
  ClutterActor *close = named(overlay, "overlay-close");
  send(close, CLUTTER_BUTTON_RELEASE, close);
  EXPECT_EQ(alive, nullptr);
}

TEST_F(ZunauiOverlayTest, BinShowsScrollBarsOnlyWhenTheChildOverflows) {
  ClutterModel *model = clutter_list_model_new(1, G_TYPE_STRING, "name");
  for (int k = 0; k < 3; k++)
    clutter_model_append(model, 0, "x", -1);
  ClutterActor *grid = zunaui_grid_view_new(CLUTTER_TYPE_TEXT, ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL);
  g_object_set(grid, "item-width", 50.0f, "item-height", 40.0f, nullptr);
  zunaui_grid_view_set_model(ZUNAUI_GRID_VIEW(grid), model);
  ClutterActor *bin = add(zunaui_overlay_bin_new(0, grid, ZUNAUI_ALIGNMENT_CENTER,
                                                 ZUNAUI_ALIGNMENT_CENTER));
  allocate(bin, 0, 0, 400, 300);
  allocate(bin, 0, 0, 400, 300);  // the adjustments settle in the first pass
  EXPECT_FALSE(clutter_actor_is_visible(named(bin, "hscrollbar")));
  EXPECT_FALSE(clutter_actor_is_visible(named(bin, "vscrollbar")));
  // Forty rows of items cannot fit: the vertical bar shows and the child moves to the top.
  for (int k = 0; k < 200; k++)
    clutter_model_append(model, 0, "x", -1);
  allocate(bin, 0, 0, 400, 301);
  allocate(bin, 0, 0, 400, 300);
  EXPECT_TRUE(clutter_actor_is_visible(named(bin, "vscrollbar")));
  EXPECT_FALSE(clutter_actor_is_visible(named(bin, "hscrollbar")));
  ClutterActorBox inner = {0, 0, 400, 300};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(bin), &inner, TRUE);
  ClutterActorBox child = box_of(grid);
  EXPECT_EQ(child.y1, inner.y1);
  EXPECT_LT(child.x2, inner.x2);
  g_object_unref(model);
}

}  // namespace
