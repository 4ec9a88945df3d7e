// The hold list item: fixed boxes and a running stopwatch, hover toggling background and swap
// button together, and the swap button resuming the held call only on its own enabled release.

#include <gtest/gtest.h>

#include <string>

#include "zunaui-button.h"
#include "zunaui-hold-list-item.h"
#include "zunaui_test_fixture.h"

// A hold presenter that records the calls it gets.
struct TestHoldPresenter {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent, and the casts between TestHoldPresenter and the presenter interface keep the same
  // address.
  GObject parent;
  int resumed;
  // The id passed with the latest resume; a later call overwrites it, while resumed keeps
  // counting.
  gint conference_id;
};
struct TestHoldPresenterClass {
  GObjectClass parent_class;
};

// Stands in the interface's resume slot, so the item reaches it without knowing the concrete type.
// An interface pointer is the object's own address, which is why a plain cast gets the record
// back.
static void test_presenter_resume(ZunaInterfaceHoldPresenter *self, gint conference_id) {
  auto *p = reinterpret_cast<TestHoldPresenter *>(self);
  p->resumed++;
  p->conference_id = conference_id;
}
// Fills both join_all and end_all, so that neither slot is null if called. Such calls leave no
// trace in the counters.
static void test_presenter_nothing(ZunaInterfaceHoldPresenter *) {}
static void test_presenter_iface_init(ZunaInterfaceHoldPresenterInterface *iface) {
  iface->resume = test_presenter_resume;
  iface->join_all = test_presenter_nothing;
  iface->end_all = test_presenter_nothing;
}
// Generates test_hold_presenter_get_type() and expects the class_init and init functions below
// under exactly these names. The interface's slots are filled by test_presenter_iface_init.
G_DEFINE_TYPE_WITH_CODE(TestHoldPresenter, test_hold_presenter, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_HOLD_PRESENTER,
                                              test_presenter_iface_init))
static void test_hold_presenter_class_init(TestHoldPresenterClass *) {}
// Empty because GObject zero-fills new instances: resumed starts at 0.
static void test_hold_presenter_init(TestHoldPresenter *) {}

namespace {

class ZunauiHoldListItemTest : public ZunauiFixture {
 protected:
  // Allocates the item at 200 by 38 so that its children have boxes to read. The presenter is made
  // but not attached, which lets a test begin without one.
  void SetUp() override {
    ZunauiFixture::SetUp();
    item = add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_HOLD_LIST_ITEM, "display-name",
                                          "Alice Smith", "conference-id", 42u, "is-joinable",
                                          TRUE, nullptr)));
    ClutterActorBox box = {0, 0, 200, 38};
    clutter_actor_allocate(item, &box, CLUTTER_ALLOCATION_NONE);
    presenter = static_cast<TestHoldPresenter *>(g_object_new(test_hold_presenter_get_type(),
                                                               nullptr));
  }
  // The presenter's reference is dropped after the base teardown, so it stays valid meanwhile even
  // if the item still points at it.
  void TearDown() override {
    ZunauiFixture::TearDown();
    g_object_unref(presenter);
  }
  using ZunauiFixture::named;
  // Searches under the item. The using-declaration keeps the base's two-argument overload visible,
  // which this one calls.
  ClutterActor *named(const std::string &name) { return named(item, name); }

  ClutterActor *item = nullptr;
  TestHoldPresenter *presenter = nullptr;
};

TEST_F(ZunauiHoldListItemTest, NewItemShowsNameAndRunningStopwatchWithoutHighlight) {
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(named("display-name"))), "Alice Smith");
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(named("duration"))), "00:00:00");
  EXPECT_FALSE(clutter_actor_is_visible(named("background")));
  EXPECT_FALSE(clutter_actor_is_visible(named("swap")));
  gfloat w, h;
  clutter_actor_get_preferred_size(item, nullptr, nullptr, &w, &h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 38);
  // Edges relative to the item, not sizes: swap runs from 166 to 192, so it is 26 wide. Background
  // and swap are hidden here, yet must have their boxes already.
  struct Want {
    const char *name;
    gfloat x1, y1, x2, y2;
  } wants[] = {{"background", 0, 0, 200, 38},
               {"display-name", 8, 4, 200, 17},
               {"duration", 8, 17, 174, 30},
               {"swap", 166, 21, 192, 37}};
  for (const Want &want : wants) {
    ClutterActorBox b;
    clutter_actor_get_allocation_box(named(want.name), &b);
    EXPECT_EQ(b.x1, want.x1) << want.name;
    EXPECT_EQ(b.y1, want.y1) << want.name;
    EXPECT_EQ(b.x2, want.x2) << want.name;
    EXPECT_EQ(b.y2, want.y2) << want.name;
  }
  guint id = 0;
  g_object_get(item, "conference-id", &id, nullptr);
  EXPECT_EQ(id, 42u);
  // The other properties are write-only.
  gboolean active = FALSE;
  // Has to come before the read that triggers the warning; the assertion after it fails if the
  // warning never came.
  g_test_expect_message("GLib-GObject", G_LOG_LEVEL_WARNING, "*active*not readable*");
  g_object_get(item, "active", &active, nullptr);
  g_test_assert_expected_messages();
}

TEST_F(ZunauiHoldListItemTest, HoverTogglesBackgroundAndSwapTogether) {
  EXPECT_TRUE(send(item, CLUTTER_ENTER, item));
  EXPECT_TRUE(clutter_actor_is_visible(named("background")));
  EXPECT_TRUE(clutter_actor_is_visible(named("swap")));
  EXPECT_TRUE(send(item, CLUTTER_LEAVE, item));
  EXPECT_FALSE(clutter_actor_is_visible(named("background")));
  EXPECT_FALSE(clutter_actor_is_visible(named("swap")));
  // After the leave both are hidden, so it is the property alone, without a pointer event, that
  // shows them again.
  g_object_set(item, "active", TRUE, nullptr);
  EXPECT_TRUE(clutter_actor_is_visible(named("background")));
  EXPECT_TRUE(clutter_actor_is_visible(named("swap")));
}

TEST_F(ZunauiHoldListItemTest, SwapResumesOnlyOnItsOwnEnabledRelease) {
  ClutterActor *swap = named("swap");
  // Without a presenter the release is taken but asks no one.
  EXPECT_TRUE(send(swap, CLUTTER_BUTTON_RELEASE, swap));
  zunaui_hold_list_item_set_presenter(ZUNAUI_HOLD_LIST_ITEM(item),
                                      reinterpret_cast<ZunaInterfaceHoldPresenter *>(presenter));
  // Swap receives this release, but the background is named as the third argument: it is declined
  // and the count stays 0.
  EXPECT_FALSE(send(swap, CLUTTER_BUTTON_RELEASE, named("background")));
  EXPECT_EQ(presenter->resumed, 0);
  EXPECT_TRUE(send(swap, CLUTTER_BUTTON_RELEASE, swap));
  EXPECT_EQ(presenter->resumed, 1);
  EXPECT_EQ(presenter->conference_id, 42);
  zunaui_button_set_enabled(ZUNAUI_BUTTON(swap), FALSE);
  // A disabled button declines even its own release, so the count stays at the 1 reached before.
  EXPECT_FALSE(send(swap, CLUTTER_BUTTON_RELEASE, swap));
  EXPECT_EQ(presenter->resumed, 1);
}

}  // namespace
