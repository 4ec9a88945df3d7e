// The calls-on-hold tab: newest call first, the join-all button only while a joinable call is
// listed, the frame and list beside the tab, and join-all reaching the presenter.

#include <gtest/gtest.h>

#include <string>

#include "zunaui-grid-view.h"
#include "zunaui-hold-indicator.h"
#include "zunaui-hold-list-item.h"
#include "zunaui_test_fixture.h"

// Drives the calls-on-hold indicator through its ZunaHoldView interface and checks what it lists,
// how it lays itself out and what its buttons report. A small GObject implementing the presenter
// interface sits at the other end and counts join-all and resume calls, so a test can tell that a
// click arrived. The fixture keeps one indicator under two pointers, hold as an actor and view as
// the interface. Calls are added with a name, a conference id and a joinable flag, and removed by
// id; names() reads them back from the model in row order.
struct TestJoinPresenter {
  // Has to stay the first member, because GObject treats a pointer to the instance as a pointer to
  // its parent.
  GObject parent;
  int joined;
  int resumed;
};
struct TestJoinPresenterClass {
  GObjectClass parent_class;
};
static void join_presenter_join_all(ZunaInterfaceHoldPresenter *self) {
  // The cast holds because a GObject interface pointer is the address of the instance itself.
  reinterpret_cast<TestJoinPresenter *>(self)->joined++;
}
static void join_presenter_resume(ZunaInterfaceHoldPresenter *self, gint) {
  reinterpret_cast<TestJoinPresenter *>(self)->resumed++;
}
static void join_presenter_nothing(ZunaInterfaceHoldPresenter *) {}
static void join_presenter_iface_init(ZunaInterfaceHoldPresenterInterface *iface) {
  iface->resume = join_presenter_resume;
  iface->join_all = join_presenter_join_all;
  iface->end_all = join_presenter_nothing;
}
G_DEFINE_TYPE_WITH_CODE(TestJoinPresenter, test_join_presenter, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_HOLD_PRESENTER,
                                              join_presenter_iface_init))
static void test_join_presenter_class_init(TestJoinPresenterClass *) {}
// Nothing to set: GObject zero-fills a new instance, so both counters start at 0.
static void test_join_presenter_init(TestJoinPresenter *) {}

namespace {

class ZunauiHoldIndicatorTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    hold = add(zunaui_hold_indicator_new(stage));
    view = ZUNA_HOLD_VIEW(hold);
  }
  std::string names() {
    std::string out;
    ClutterModel *model = zunaui_hold_indicator_get_model(ZUNAUI_HOLD_INDICATOR(hold));
    ClutterModelIter *iter = clutter_model_get_first_iter(model);
    if (!iter)
      return out;
    // is_last turns true only once the iterator has moved past the final row, so the last row is
    // read too. The same iterator is advanced each time, which is why one unref after the loop is
    // enough.
    for (; !clutter_model_iter_is_last(iter); iter = clutter_model_iter_next(iter)) {
      gchar *name = nullptr;
      clutter_model_iter_get(iter, 0, &name, -1);
      out += std::string(out.empty() ? "" : ",") + name;
      // clutter_model_iter_get returns a copy of the string, which the caller frees.
      g_free(name);
    }
    g_object_unref(iter);
    return out;
  }
  gboolean show_join() {
    gboolean show = FALSE;
    g_object_get(hold, "show-join", &show, nullptr);
    return show;
  }
  ClutterActor *hold = nullptr;
  ZunaHoldView *view = nullptr;
};

TEST_F(ZunauiHoldIndicatorTest, MadeAsTheLeftTabOfContextTen) {
  ZunauiIndicatorMode mode;
  gint context = 0;
  // The starting values differ from the expected ones (timeout starts at 1 and must become 0), so
  // a property that was never written cannot pass.
  guint timeout = 1, image = 0, title = 0;
  gfloat offset = 0;
  g_object_get(hold, "mode", &mode, "context-id", &context, "timeout", &timeout, "image-resource",
               &image, "title-resource", &title, "icon-bottom-offset", &offset, nullptr);
  EXPECT_EQ(mode, ZUNAUI_INDICATOR_MODE_SCREEN_LEFT);
  EXPECT_EQ(context, 10);
  EXPECT_EQ(timeout, 0u);
  EXPECT_EQ(offset, 8);
  EXPECT_STREQ(g_quark_to_string(image), "ind-hold");
  EXPECT_STREQ(g_quark_to_string(title), "hold");
  gboolean closeable = TRUE;
  g_object_get(named(hold, "overlay"), "closeable", &closeable, nullptr);
  EXPECT_FALSE(closeable);
  ClutterActor *panel = named(hold, "panel");
  ASSERT_TRUE(ZUNAUI_IS_GRID_VIEW(panel));
  EXPECT_EQ(clutter_actor_get_width(panel), 200);
  EXPECT_FALSE(clutter_actor_is_visible(named(hold, "join-all-button")));
}

// Newest first; the button follows whether any listed call can be joined.
TEST_F(ZunauiHoldIndicatorTest, JoinAllFollowsTheJoinableCalls) {
  zuna_hold_view_add_outgoing_hold(view, "Ann", 1, FALSE);
  EXPECT_FALSE(show_join());
  zuna_hold_view_add_outgoing_hold(view, "Bob", 2, TRUE);
  zuna_hold_view_add_outgoing_hold(view, "Cy", 3, TRUE);
  EXPECT_EQ(names(), "Cy,Bob,Ann");
  EXPECT_TRUE(show_join());
  EXPECT_TRUE(clutter_actor_is_visible(named(hold, "join-all-button")));
  zuna_hold_view_remove_outgoing_hold(view, 3);
  EXPECT_TRUE(show_join());  // Bob can still be joined
  zuna_hold_view_remove_outgoing_hold(view, 2);
  EXPECT_EQ(names(), "Ann");
  EXPECT_FALSE(show_join());
  EXPECT_FALSE(clutter_actor_is_visible(named(hold, "join-all-button")));
  // A call that is not listed changes nothing.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*conference id 9*");
  zuna_hold_view_remove_outgoing_hold(view, 9);
  g_test_assert_expected_messages();
  EXPECT_EQ(names(), "Ann");
}

// The frame overlaps the tab by 8, the list sits 18/58 inside it, the button under the list;
// the height makes room for the button only while it shows.
TEST_F(ZunauiHoldIndicatorTest, FrameListAndButtonBesideTheTab) {
  // The casts give both values the same type, which the braced list needs for its element type to
  // be deduced.
  for (gboolean joinable : {gboolean(FALSE), gboolean(TRUE)}) {
    SCOPED_TRACE(joinable);
    zuna_hold_view_add_outgoing_hold(view, "Ann", 1, joinable);
    zuna_hold_view_add_outgoing_hold(view, "Bob", 2, FALSE);
    gfloat m = 0, w = 0, h = 0, ph = 0, iw = 0;
    clutter_actor_get_preferred_width(hold, -1, &m, &w);
    clutter_actor_get_preferred_height(hold, w, nullptr, &h);
    ClutterActor *panel = named(hold, "panel");
    clutter_actor_get_preferred_height(panel, -1, nullptr, &ph);
    clutter_actor_get_preferred_width(named(hold, "image-expanded"), -1, nullptr, &iw);
    EXPECT_EQ(ph, 76);  // two rows of 38
    // The minimum width is the tab's image alone; the natural width adds the 200 of the list and
    // 28 around it.
    EXPECT_EQ(m, iw);
    EXPECT_EQ(w, iw + 28 + 200);
    // With the list at 76 the height is 184 with the button and 156 without. The 32 covers a gap
    // of 4, the button's 24 and another 4.
    EXPECT_EQ(h, ph + 76 + (joinable ? 32 : 4));
    allocate(hold, 0, 100, w, h);
    gfloat max_extent = 0;
    g_object_get(hold, "max-extent", &max_extent, nullptr);
    // The distance w - m is 28 + 200 = 228, so the indicator may slide out to 1 - 16 / 228, about
    // 0.93 of it.
    EXPECT_FLOAT_EQ(max_extent, 1 - 16 / (w - m));
    ClutterActorBox overlay = box_of(named(hold, "overlay"));
    EXPECT_EQ(overlay.x1, 0);
    EXPECT_EQ(overlay.x2, w - m + 8);
    EXPECT_EQ(overlay.y2, h);
    ClutterActorBox list = box_of(panel);
    EXPECT_EQ(list.x1, 18);
    EXPECT_EQ(list.y1, 58);
    EXPECT_EQ(list.x2 - list.x1, 200);
    if (joinable) {
      ClutterActorBox join = box_of(named(hold, "join-all-button"));
      // The button is inset by 8 on both sides of the list: 18 + 8 = 26, and 200 - 16 = 184.
      EXPECT_EQ(join.x1, 26);
      EXPECT_EQ(join.y1, list.y2 + 4);
      EXPECT_EQ(join.x2 - join.x1, 184);
      EXPECT_EQ(join.y2 - join.y1, 24);
    }
    // Both calls go again so that the second round starts from an empty list and can use the same
    // ids.
    zuna_hold_view_remove_outgoing_hold(view, 1);
    zuna_hold_view_remove_outgoing_hold(view, 2);
    clutter_actor_set_size(hold, -1, -1);  // back to the preferred size
  }
}

TEST_F(ZunauiHoldIndicatorTest, JoinAllAndSwapReachThePresenter) {
  zuna_hold_view_add_outgoing_hold(view, "Ann", 1, TRUE);
  ClutterActor *join = named(hold, "join-all-button");
  // The click without a presenter must only warn; the message is announced before the event is
  // sent.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING,
                        "button pushed on hold view but had no presenter.");
  send(join, CLUTTER_BUTTON_RELEASE, join);
  g_test_assert_expected_messages();
  auto *presenter =
      static_cast<TestJoinPresenter *>(g_object_new(test_join_presenter_get_type(), nullptr));
  // Given after the first item was made, and before the second.
  zuna_hold_view_set_presenter(view, reinterpret_cast<ZunaInterfaceHoldPresenter *>(presenter));
  zuna_hold_view_add_outgoing_hold(view, "Bob", 2, FALSE);
  EXPECT_TRUE(send(join, CLUTTER_BUTTON_RELEASE, join));
  EXPECT_EQ(presenter->joined, 1);
  ClutterActor *panel = named(hold, "panel");
  // Row 0 is Bob and row 1 is Ann, since the newest call comes first. Ann's item was made before
  // there was a presenter, so the count of two shows that items look it up late or are told of it.
  for (guint row = 0; row < 2; row++) {
    ClutterActor *item = zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(panel), row);
    ASSERT_NE(item, nullptr);
    ClutterActor *swap = named(item, "swap");
    EXPECT_TRUE(send(swap, CLUTTER_BUTTON_RELEASE, swap));
  }
  EXPECT_EQ(presenter->resumed, 2);
  // The view lets go of the presenter before the test drops its reference, so nothing is sent to
  // an object that may be gone.
  zuna_hold_view_set_presenter(view, nullptr);
  g_object_unref(presenter);
}

}  // namespace
