// The presentation source tile: its looks follow the pointer, a click on the tile starts the
// presentation once, a disabled tile swallows events, and its pieces are laid out as designed.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zunaui-button.h"
#include "zunaui-image-data.h"
#include "zunaui-presentation-source.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiPresentationSourceTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    source = add(zunaui_presentation_source_new(7, "Editor", "Quarterly report"));
    g_signal_connect(source, "start-presentation", G_CALLBACK(+[](ClutterActor *, guint id,
                                                                  gpointer data) {
                       static_cast<std::vector<guint> *>(data)->push_back(id);
                     }),
                     &started);
    g_signal_connect(source, "change-state",
                     G_CALLBACK(+[](ClutterActor *, guint old_state, guint new_state,
                                    gpointer data) {
                       static_cast<std::vector<guint> *>(data)->push_back(old_state);
                       static_cast<std::vector<guint> *>(data)->push_back(new_state);
                     }),
                     &changes);
  }
  using ZunauiFixture::send;
  gboolean send(ClutterEventType type, ClutterActor *on) { return send(source, type, on); }
  // How many background pieces are visible (nine of one look); they are the first 36 children.
  int visible_pieces() {
    int n = 0;
    for (int i = 0; i < 36; i++)
      n += clutter_actor_is_visible(clutter_actor_get_child_at_index(source, i));
    return n;
  }
  ClutterActor *stop_button() {
    ClutterActor *last = clutter_actor_get_last_child(source);
    EXPECT_TRUE(ZUNAUI_IS_TEXT_BUTTON(last));
    return last;
  }

  ClutterActor *source = nullptr;
  std::vector<guint> started, changes;
};

TEST_F(ZunauiPresentationSourceTest, LooksFollowThePointerAndAClickStarts) {
  // 36 background pieces, two texts, the thumbnail and the stop button.
  EXPECT_EQ(clutter_actor_get_n_children(source), 40);
  EXPECT_EQ(visible_pieces(), 9);
  send(CLUTTER_ENTER, source);
  EXPECT_EQ(zunaui_presentation_source_get_state(ZUNAUI_PRESENTATION_SOURCE(source)), 2u | 4u);
  send(CLUTTER_BUTTON_PRESS, source);
  EXPECT_EQ(zunaui_presentation_source_get_state(ZUNAUI_PRESENTATION_SOURCE(source)),
            2u | 4u | 8u);
  EXPECT_EQ(visible_pieces(), 9);
  EXPECT_TRUE(send(CLUTTER_BUTTON_RELEASE, source));
  EXPECT_EQ(started, std::vector<guint>{7});
  send(CLUTTER_LEAVE, source);
  EXPECT_EQ(changes, (std::vector<guint>{2, 6, 6, 14, 14, 6, 6, 2}));
  // A release over a child of the tile is not a click on the tile.
  ClutterActor *child = clutter_actor_get_first_child(source);
  EXPECT_FALSE(send(CLUTTER_BUTTON_RELEASE, child));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(ZunauiPresentationSourceTest, LayoutAndTwoLineTitle) {
  g_object_set(source, "title",
               "A very long window title that cannot possibly fit on two lines of a tile this "
               "narrow, so it has to be cut off with an ellipsis somewhere",
               nullptr);
  gfloat natural_w, natural_h;
  clutter_actor_get_preferred_size(source, nullptr, nullptr, &natural_w, &natural_h);
  EXPECT_FLOAT_EQ(natural_w, 160);
  clutter_actor_set_size(source, 160, natural_h);
  ClutterActorBox box = {0, 0, 160, natural_h};
  clutter_actor_allocate(source, &box, CLUTTER_ALLOCATION_NONE);
  // The title: two lines' height from y 64, inside the 8-pixel margins, ellipsized.
  ClutterActor *title = nullptr;
  for (ClutterActor *c = clutter_actor_get_first_child(source); c && !title;
       c = clutter_actor_get_next_sibling(c))
    if (CLUTTER_IS_TEXT(c) && clutter_text_get_line_wrap(CLUTTER_TEXT(c)))
      title = c;
  ASSERT_NE(title, nullptr);
  ClutterActorBox t;
  clutter_actor_get_allocation_box(title, &t);
  EXPECT_FLOAT_EQ(t.x1, 8);
  EXPECT_FLOAT_EQ(t.x2, 152);
  EXPECT_FLOAT_EQ(t.y1, 64);
  gfloat two_lines = t.y2 - t.y1;
  EXPECT_FLOAT_EQ(natural_h, 64 + two_lines + 36);
  PangoLayout *layout = clutter_text_get_layout(CLUTTER_TEXT(title));
  EXPECT_TRUE(pango_layout_is_ellipsized(layout));
  EXPECT_LE(pango_layout_get_line_count(layout), 2);
  // The background rows of the shown look span the whole tile.
  ClutterActor *top_left = clutter_actor_get_first_child(source);
  ClutterActorBox piece;
  clutter_actor_get_allocation_box(top_left, &piece);
  EXPECT_FLOAT_EQ(piece.x1, 0);
  EXPECT_FLOAT_EQ(piece.y1, 0);
}

// The thumbnail is the picture at its own size at the bottom of (8, 8)-(W - 8, 56), centred
// across; a larger picture is held to that box; no picture leaves an empty one.
TEST_F(ZunauiPresentationSourceTest, ThumbnailTakesThePictureAtItsSizeInsideItsBox) {
  const struct {
    guint w, h;
    ClutterActorBox want;
  } cases[] = {
      {32, 32, {64, 24, 96, 56}},
      {40, 20, {60, 36, 100, 56}},
      {300, 100, {8, 8, 152, 56}},
      {0, 0, {80, 56, 80, 56}},  // none
  };
  for (const auto &c : cases) {
    std::vector<guchar> pixels(static_cast<size_t>(MAX(c.w, 1u)) * MAX(c.h, 1u) * 4, 0x80);
    ZunauiImageData *image =
        c.w ? zunaui_image_data_new(pixels.data(), TRUE, c.w, c.h, c.w * 4, 4, TRUE) : nullptr;
    g_object_set(source, "image-data", image, nullptr);
    g_clear_object(&image);
    ClutterActorBox box = {0, 0, 160, 140};
    clutter_actor_allocate(source, &box, CLUTTER_ALLOCATION_NONE);
    // The thumbnail is the only texture after the 36 background pieces.
    ClutterActor *thumb = nullptr;
    for (ClutterActor *ch = clutter_actor_get_child_at_index(source, 36); ch && !thumb;
         ch = clutter_actor_get_next_sibling(ch))
      if (CLUTTER_IS_TEXTURE(ch))
        thumb = ch;
    ASSERT_NE(thumb, nullptr) << c.w << "x" << c.h;
    gint tw = 0, th = 0;
    clutter_texture_get_base_size(CLUTTER_TEXTURE(thumb), &tw, &th);
    EXPECT_EQ(tw, static_cast<gint>(c.w));
    EXPECT_EQ(th, static_cast<gint>(c.h));
    const ClutterActorBox got = box_of(thumb);
    EXPECT_FLOAT_EQ(got.x1, c.want.x1) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(got.y1, c.want.y1) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(got.x2, c.want.x2) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(got.y2, c.want.y2) << c.w << "x" << c.h;
  }
}

TEST_F(ZunauiPresentationSourceTest, StopButtonShownOnRequestPlacedAtTheBottomAndReported) {
  ClutterActor *stop = stop_button();
  // A red text button with the named text, its resources applied with the tile's.
  guint background = 0, text_resource = 0;
  g_object_get(stop, "background-resource", &background, "text-resource", &text_resource,
               nullptr);
  EXPECT_EQ(background, g_quark_from_string("button-red"));
  EXPECT_EQ(text_resource, g_quark_from_string("stop-presentation"));
  gchar *text = nullptr;
  g_object_get(stop, "text", &text, nullptr);
  EXPECT_STREQ(text, "Stop sharing presentation");
  g_free(text);
  EXPECT_EQ(clutter_actor_get_n_children(stop), 16);

  gboolean shown = TRUE;
  g_object_get(source, "stop-button", &shown, nullptr);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(clutter_actor_is_visible(stop));
  g_object_set(source, "stop-button", TRUE, nullptr);
  EXPECT_TRUE(clutter_actor_is_visible(stop));

  // Centred at its natural size in (8, H - 32)-(W - 8, H - 8), never beyond that box.
  allocate(source, 0, 0, 300, 200);
  gfloat w, h;
  clutter_actor_get_preferred_size(stop, nullptr, nullptr, &w, &h);
  ClutterActorBox b = box_of(stop);
  EXPECT_FLOAT_EQ(b.x2 - b.x1, std::min(w, 284.f));
  EXPECT_FLOAT_EQ(b.y2 - b.y1, std::min(h, 24.f));
  EXPECT_FLOAT_EQ(b.x1 + b.x2, 300);
  EXPECT_GE(b.y1, 168);
  EXPECT_LE(b.y2, 192);
  // In a tile narrower than the button it is clamped into the margins.
  allocate(source, 0, 0, 40, 200);
  b = box_of(stop);
  EXPECT_FLOAT_EQ(b.x1, 8);
  EXPECT_FLOAT_EQ(b.x2, 32);

  std::vector<guint> stopped;
  g_signal_connect(source, "stop-presentation",
                   G_CALLBACK(+[](ClutterActor *, guint id, gpointer data) {
                     static_cast<std::vector<guint> *>(data)->push_back(id);
                   }),
                   &stopped);
  send(stop, CLUTTER_BUTTON_PRESS, stop);
  EXPECT_TRUE(send(stop, CLUTTER_BUTTON_RELEASE, stop));
  EXPECT_EQ(stopped, std::vector<guint>{7});
  // Stopping is not a click on the tile.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(zunaui_presentation_source_get_state(ZUNAUI_PRESENTATION_SOURCE(source)), 2u);

  g_object_set(source, "stop-button", FALSE, nullptr);
  EXPECT_FALSE(clutter_actor_is_visible(stop));
}

}  // namespace
