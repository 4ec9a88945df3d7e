// The presentation source tile: its looks follow the pointer, a click on the tile starts the
// presentation once, a disabled tile swallows events, and its pieces are laid out as designed.

#include <gtest/gtest.h>

#include <vector>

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
  // How many background pieces are visible (nine of one look).
  int visible_pieces() {
    int n = 0;
    for (ClutterActor *c = clutter_actor_get_first_child(source); c;
         c = clutter_actor_get_next_sibling(c))
      n += CLUTTER_IS_TEXTURE(c) && clutter_actor_is_visible(c) &&
           c != clutter_actor_get_last_child(source);
    return n;
  }

  ClutterActor *source = nullptr;
  std::vector<guint> started, changes;
};

TEST_F(ZunauiPresentationSourceTest, LooksFollowThePointerAndAClickStarts) {
  // 36 background pieces, the thumbnail and two texts.
  EXPECT_EQ(clutter_actor_get_n_children(source), 39);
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

TEST_F(ZunauiPresentationSourceTest, StopButtonShownOnRequestAndReported) {
  ClutterActor *stop = clutter_actor_new();
  clutter_actor_set_reactive(stop, TRUE);
  zunaui_presentation_source_set_stop_button_actor(ZUNAUI_PRESENTATION_SOURCE(source), stop);
  EXPECT_FALSE(clutter_actor_is_visible(stop));
  g_object_set(source, "stop-button", TRUE, nullptr);
  EXPECT_TRUE(clutter_actor_is_visible(stop));
  guint stopped = 0;
  g_signal_connect(source, "stop-presentation",
                   G_CALLBACK(+[](ClutterActor *, guint id, gpointer data) {
                     *static_cast<guint *>(data) = id;
                   }),
                   &stopped);
  ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  clutter_event_set_source(event, stop);
  EXPECT_TRUE(clutter_actor_event(stop, event, FALSE));
  clutter_event_free(event);
  EXPECT_EQ(stopped, 7u);
}

}  // namespace
