// The feed infobar: buttons from the right end, the name in what is left (room for hidden
// buttons kept, a long name ellipsized), and one signal per button click.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunaui-feed-infobar.h"
#include "zunaui_test_fixture.h"

namespace {

struct Record {
  std::vector<std::string> *emitted;
  std::string name;
};

void record(ClutterActor *, gpointer data) {
  auto *r = static_cast<Record *>(data);
  r->emitted->push_back(r->name);
}

class ZunauiFeedInfobarTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    bar = add(zunaui_feed_infobar_new());
    for (const char *name : {"info-action", "increase-action", "decrease-action"})
      g_signal_connect_data(bar, name, G_CALLBACK(record), new Record{&emitted, name},
                            [](gpointer data, GClosure *) { delete static_cast<Record *>(data); },
                            G_CONNECT_DEFAULT);
  }
  using ZunauiFixture::named;
  ClutterActor *named(const std::string &name) { return named(bar, name); }
  gboolean release(ClutterActor *target) {
    return send(target, CLUTTER_BUTTON_RELEASE, target);
  }

  ClutterActor *bar = nullptr;
  std::vector<std::string> emitted;
};

TEST_F(ZunauiFeedInfobarTest, LayoutKeepsRoomForHiddenButtons) {
  gfloat w, h, bh;
  clutter_actor_get_preferred_size(bar, nullptr, nullptr, &w, &h);
  clutter_actor_get_preferred_height(named("background"), -1, nullptr, &bh);
  EXPECT_FLOAT_EQ(w, 200);
  EXPECT_FLOAT_EQ(h, bh);
  zunaui_feed_infobar_set_name(ZUNAUI_FEED_INFOBAR(bar),
                               "Somebody with a remarkably long name that cannot fit in the bar");
  for (gboolean adjust : {gboolean(FALSE), gboolean(TRUE)}) {
    zunaui_feed_infobar_set_adjust_visible(ZUNAUI_FEED_INFOBAR(bar), adjust);
    ClutterActorBox box = {0, 0, 300, 30};
    clutter_actor_allocate(bar, &box, CLUTTER_ALLOCATION_NONE);
    ClutterActorBox info = box_of(named("info")), inc = box_of(named("increase")),
                    dec = box_of(named("decrease")), name = box_of(named("name-field"));
    EXPECT_FLOAT_EQ(info.x2, 292);
    EXPECT_FLOAT_EQ(inc.x2, info.x1 - 2);
    EXPECT_FLOAT_EQ(dec.x2, inc.x1 - 2);
    EXPECT_FLOAT_EQ(name.x1, 8);
    EXPECT_FLOAT_EQ(name.x2, dec.x1 - 2);
    EXPECT_FLOAT_EQ(box_of(named("background")).x2, 300);
    EXPECT_EQ(clutter_actor_is_visible(named("increase")), adjust);
    EXPECT_EQ(clutter_actor_is_visible(named("decrease")), adjust);
  }
  PangoLayout *layout = clutter_text_get_layout(CLUTTER_TEXT(named("name-field")));
  EXPECT_TRUE(pango_layout_is_ellipsized(layout));
  EXPECT_EQ(pango_layout_get_line_count(layout), 1);
}

TEST_F(ZunauiFeedInfobarTest, EachButtonEmitsItsSignalOnce) {
  zunaui_feed_infobar_set_adjust_visible(ZUNAUI_FEED_INFOBAR(bar), TRUE);
  EXPECT_TRUE(release(named("info")));
  EXPECT_EQ(emitted, std::vector<std::string>{"info-action"});
  EXPECT_TRUE(release(named("increase")));
  EXPECT_TRUE(release(named("decrease")));
  EXPECT_EQ(emitted,
            (std::vector<std::string>{"info-action", "increase-action", "decrease-action"}));
  // A release on the bar itself is not a click.
  EXPECT_FALSE(release(bar));
  EXPECT_EQ(emitted.size(), 3u);
  EXPECT_TRUE(zunaui_feed_infobar_get_info_visible(ZUNAUI_FEED_INFOBAR(bar)));
  zunaui_feed_infobar_set_info_visible(ZUNAUI_FEED_INFOBAR(bar), FALSE);
  EXPECT_FALSE(zunaui_feed_infobar_get_info_visible(ZUNAUI_FEED_INFOBAR(bar)));
}

}  // namespace
