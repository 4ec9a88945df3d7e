// The dialog: background pieces and title and close button where designed, with and without a
// title bar; the close button closes; the title bar drags only when allowed.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zunaui-dialog.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiDialogTest : public ZunauiFixture {
 protected:
  ClutterActor *dialog(gboolean titlebar, gboolean closeable, guint title = 0) {
    ClutterActor *d = add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_DIALOG, "titlebar", titlebar,
                                                     "closeable", closeable,
                                                     "dialog-title-resource", title, nullptr)));
    ClutterActorBox box = {0, 0, 300, 200};
    clutter_actor_allocate(d, &box, CLUTTER_ALLOCATION_NONE);
    return d;
  }
  gboolean press(ClutterActor *target) {
    return send(target, CLUTTER_BUTTON_PRESS, target, 1, 50, 10);
  }
};

TEST_F(ZunauiDialogTest, PiecesTitleAndCloseButtonWithoutTitleBar) {
  ClutterActor *d = dialog(FALSE, TRUE, g_quark_from_string("ok"));
  guint shadow = 0;
  g_object_get(d, "shadow-size", &shadow, nullptr);
  EXPECT_EQ(shadow, 5u);
  ClutterActor *top_left = named(d, "dialog-top-left");
  gfloat l, t, b;
  clutter_actor_get_preferred_size(top_left, nullptr, nullptr, &l, &t);
  clutter_actor_get_preferred_height(named(d, "dialog-bottom-left"), -1, nullptr, &b);
  struct Want {
    const char *name;
    gfloat x1, y1, x2, y2;
  } wants[] = {
      {"dialog-top-left", 0, 0, l, t},          {"dialog-top", l, 0, 300 - l, t},
      {"dialog-top-right", 300 - l, 0, 300, t}, {"dialog-center-left", 0, t, l, 200 - b},
      {"dialog-center", l, t, 300 - l, 200 - b}, {"dialog-center-right", 300 - l, t, 300, 200 - b},
      {"dialog-bottom-left", 0, 200 - b, l, 200}, {"dialog-bottom", l, 200 - b, 300 - l, 200},
      {"dialog-bottom-right", 300 - l, 200 - b, 300, 200},
  };
  for (const Want &w : wants) {
    ClutterActorBox got = box_of(named(d, w.name));
    EXPECT_FLOAT_EQ(got.x1, w.x1) << w.name;
    EXPECT_FLOAT_EQ(got.y1, w.y1) << w.name;
    EXPECT_FLOAT_EQ(got.x2, w.x2) << w.name;
    EXPECT_FLOAT_EQ(got.y2, w.y2) << w.name;
  }
  ClutterActor *close = named(d, "dialog-close-button");
  ClutterActorBox c = box_of(close);
  EXPECT_FLOAT_EQ(c.x2, 300 - 10);
  EXPECT_FLOAT_EQ(c.y1, 13);
  EXPECT_GT(c.x2 - c.x1, 0);
  ClutterActor *title = named(d, "dialog-title");
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(title)), "OK");
  ClutterColor color;
  clutter_text_get_color(CLUTTER_TEXT(title), &color);
  const ClutterColor black = {0, 0, 0, 255};
  EXPECT_TRUE(clutter_color_equal(&color, &black));
  gfloat w, h;
  clutter_actor_get_preferred_size(title, nullptr, nullptr, &w, &h);
  EXPECT_FLOAT_EQ(box_of(title).x1, std::floor((300 - 2 * l - w) * 0.5f));
  EXPECT_FLOAT_EQ(box_of(title).y1, std::floor((t - h) * 0.5f));
  // No title bar: the top piece does not react.
  EXPECT_FALSE(clutter_actor_get_reactive(named(d, "dialog-top")));

  g_object_set(d, "dialog-title", "Call information", nullptr);
  guint resource = 1;
  g_object_get(d, "dialog-title-resource", &resource, nullptr);
  EXPECT_EQ(resource, 0u);
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(named(d, "dialog-title"))), "Call information");
}

TEST_F(ZunauiDialogTest, CloseButtonShowsAtOnceAndCloses) {
  ClutterActor *d = dialog(TRUE, FALSE);
  ClutterActor *close = named(d, "dialog-close-button");
  EXPECT_FALSE(clutter_actor_is_visible(close));
  g_object_set(d, "closeable", TRUE, nullptr);
  EXPECT_TRUE(clutter_actor_is_visible(close));
  ClutterActorBox box = {0, 0, 300, 200};
  clutter_actor_allocate(d, &box, CLUTTER_ALLOCATION_NONE);
  gfloat t, w, h;
  clutter_actor_get_preferred_height(named(d, "dialog-top-left"), -1, nullptr, &t);
  clutter_actor_get_preferred_size(close, nullptr, nullptr, &w, &h);
  EXPECT_FLOAT_EQ(box_of(close).x1, 300 - w - 4);
  EXPECT_FLOAT_EQ(box_of(close).y1, std::floor((t - h) * 0.5f));

  ClutterActor *watched = d;
  g_object_add_weak_pointer(G_OBJECT(d), reinterpret_cast<gpointer *>(&watched));
  ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  clutter_event_set_source(event, close);
  clutter_event_set_button(event, 1);
  clutter_actor_event(close, event, FALSE);
  clutter_event_free(event);
  EXPECT_EQ(watched, nullptr);
}

TEST_F(ZunauiDialogTest, TitleBarDragsOnlyWhenAllowed) {
  ClutterActor *d = dialog(TRUE, FALSE);
  ClutterActor *top = named(d, "dialog-top");
  EXPECT_TRUE(clutter_actor_get_reactive(top));
  ClutterColor color;
  clutter_text_get_color(CLUTTER_TEXT(named(d, "dialog-title")), &color);
  const ClutterColor white = {255, 255, 255, 255};
  EXPECT_TRUE(clutter_color_equal(&color, &white));
  g_object_set(d, "draggable-titlebar", FALSE, nullptr);
  EXPECT_FALSE(press(top));
  g_object_set(d, "draggable-titlebar", TRUE, nullptr);
  EXPECT_TRUE(press(top));
  zunaui_actor_reset_drag(ZUNAUI_ACTOR(d));
}

}  // namespace
