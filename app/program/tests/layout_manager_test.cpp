// The main window's layout switching and client area: hooks around a switch, the current
// layout hidden and shown again, the header band coming and going, and the Search tab
// appearing with the first typed character.
#include "fakes.h"
#include "gui_events.h"
#include "layout_manager.h"

#include <gtest/gtest.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

using namespace Rux;
using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Each call that matters for a switch is appended to a log as "name.event". The layouts and
// TestManager write to the same vector, so a test can compare the order of events across all of
// them. The log is held by reference and has to outlive the layout.
class RecordingLayout : public ILayout
{
public:
  RecordingLayout(std::string name, bool header, std::vector<std::string> &log)
      : name_(std::move(name)), header_(header), log_(log)
  {
  }
  bool shows_header() override { return header_; }
  void create(Gtk::Fixed &) override { log_.push_back(name_ + ".create"); }
  void destroy() override { log_.push_back(name_ + ".destroy"); }
  void show() override { log_.push_back(name_ + ".show"); }
  void hide() override { log_.push_back(name_ + ".hide"); }
  void paint(const Cairo::RefPtr<Cairo::Context> &, Gtk::Widget &, const Rect &) override {}
  Gtk::Widget *stack_after(Gtk::Widget *w) override { return w; }
  void layout(const Rect &r) override
  {
    // The rectangle is logged as left,top,right,bottom, so "login.layout 4,0,316,476" is an area
    // 312 wide and 476 high.
    log_.push_back(name_ + ".layout " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                   std::to_string(r.right) + "," + std::to_string(r.bottom));
  }
  bool on_ok() override { return false; }
  bool on_cancel() override { return false; }

private:
  std::string name_;
  bool header_;
  std::vector<std::string> &log_;
};

// What the frame does around a switch, on a window of its own.
class TestManager : public LayoutManager
{
public:
  TestManager(ClientArea &area, std::vector<std::string> &log) : area_(area), log_(log) {}
  // Destroying the manager calls destroy() on the layouts it stores, so they and the log must
  // still be alive at that point.
  ~TestManager() override { destroy_layouts(); }

protected:
  // The old index comes first, then the new one. The first switch, with no layout current yet,
  // reports 2 as the old index.
  void on_before_switch(int o, int n, bool h) override
  {
    log_.push_back("before " + std::to_string(o) + "," + std::to_string(n) + "," +
                   (h ? "header" : "-"));
  }
  void on_after_switch(int o, int n, bool h) override
  {
    log_.push_back("after " + std::to_string(o) + "," + std::to_string(n) + "," +
                   (h ? "header" : "-"));
    // The order matters: after_switch() is told whether the header shows, while layout() is not,
    // so the header's state has to be settled before the space below it is handed out.
    // current_layout() is already the new layout here.
    area_.after_switch(current_layout(), h);
    area_.layout(current_layout(), Rect{0, 0, 320, 480});
  }

private:
  ClientArea &area_;
  std::vector<std::string> &log_;
};

class LayoutManagerTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  // Slot 0 gets the layout without a header and slot 1 the one with it. Neither is switched to, so
  // each test begins with no current layout.
  void SetUp() override
  {
    win.set_default_size(320, 480);
    win.add(fixed);
    area.create();
    win.show_all();
    ASSERT_TRUE(pump_until([&] { return fixed.get_realized(); }));
    ASSERT_TRUE(manager.set_layout(&sign_in, 0));
    ASSERT_TRUE(manager.set_layout(&signed_in, 1));
  }

  Rux::Fakes::CallLog calls;
  Rux::Fakes::FakeSearchControl search{calls};
  Rux::Fakes::FakePresenceControl presence{calls};
  Rux::Fakes::FakeApplicationUI application{calls};
  Header header{&search, nullptr, &presence, &application};
  Gtk::Window win;
  Gtk::Fixed fixed;
  Gtk::DrawingArea results, contacts, recents;
  ClientArea area{header, fixed, {&results, &contacts, &recents}};
  std::vector<std::string> log;
  RecordingLayout sign_in{"login", false, log};
  RecordingLayout signed_in{"normal", true, log};
  // Declared last so that it is destroyed first: its destructor still calls the layouts, which
  // write to the log.
  TestManager manager{area, log};
};
} // namespace

TEST_F(LayoutManagerTest, SlotsTakeOneLayoutEach)
{
  RecordingLayout other{"other", false, log};
  // Slot 0 was filled in SetUp(), and 2 and -1 lie outside the two slots. A refused layout is not
  // kept, and storing one does not make it current.
  EXPECT_FALSE(manager.set_layout(&other, 0));
  EXPECT_FALSE(manager.set_layout(&other, 2));
  EXPECT_FALSE(manager.set_layout(&other, -1));
  EXPECT_EQ(manager.current_index(), LayoutManager::kNone);
  EXPECT_EQ(manager.current_layout(), nullptr);
}

TEST_F(LayoutManagerTest, SwitchRunsTheHooksAroundHideAndShow)
{
  ASSERT_TRUE(manager.switch_to(0));
  // No "hide" appears because nothing was shown before. The 320 by 480 area loses 4 pixels at the
  // left, right and bottom, giving 4,0,316,476; without a header the top stays at 0.
  EXPECT_EQ(log, (std::vector<std::string>{"before 2,0,-", "login.show", "after 2,0,-",
                                           "login.layout 4,0,316,476"}));
  EXPECT_EQ(manager.current_layout(), &sign_in);
  log.clear();
  ASSERT_TRUE(manager.switch_to(1));
  EXPECT_EQ(manager.current_index(), 1);
  // Stops the test before begin() + 4 could run past the end of the log.
  ASSERT_GE(log.size(), 4u);
  // Only the first four entries are compared as fixed text, since the layout entry after them has
  // a top that depends on the header's height.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"before 0,1,header", "login.hide", "normal.show",
                                      "after 0,1,header"}));
  EXPECT_TRUE(header.visible());
  // The signed-in layout gets what the header leaves below its tab row.
  EXPECT_EQ(log.back(), "normal.layout 4," + std::to_string(area.content().top) + ",316,476");
  EXPECT_GT(area.content().top, header.tab_row().bottom);
}

// The current layout gets no shortcut: old and new index are both 0, and the whole cycle of hooks,
// hide, show and layout runs.
TEST_F(LayoutManagerTest, SwitchingToTheCurrentLayoutHidesShowsAndLaysItOutAgain)
{
  ASSERT_TRUE(manager.switch_to(0));
  log.clear();
  ASSERT_TRUE(manager.switch_to(0));
  EXPECT_EQ(log, (std::vector<std::string>{"before 0,0,-", "login.hide", "login.show",
                                           "after 0,0,-", "login.layout 4,0,316,476"}));
}

TEST_F(LayoutManagerTest, SwitchToAnEmptySlotChangesNothing)
{
  // A manager of its own is needed because the fixture's has both slots filled; here slot 1 stays
  // empty. The log staying empty shows that a refused switch returns before the first hook.
  TestManager lone{area, log};
  ASSERT_TRUE(lone.set_layout(&sign_in, 0));
  ASSERT_TRUE(lone.switch_to(0));
  log.clear();
  EXPECT_FALSE(lone.switch_to(1));
  EXPECT_FALSE(lone.switch_to(2));
  EXPECT_FALSE(lone.switch_to(-1));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(lone.current_index(), 0);
  EXPECT_EQ(lone.current_layout(), &sign_in);
}

TEST_F(LayoutManagerTest, DestructionDestroysEachStoredLayout)
{
  {
    // The inner block ends this manager's life before the log is checked. Nothing was switched to,
    // so only the two destroy entries are expected, in slot order.
    TestManager lone{area, log};
    ASSERT_TRUE(lone.set_layout(&sign_in, 0));
    ASSERT_TRUE(lone.set_layout(&signed_in, 1));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"login.destroy", "normal.destroy"}));
}

TEST_F(LayoutManagerTest, HeaderComesWithTheSignedInLayoutOnly)
{
  ASSERT_TRUE(manager.switch_to(1));
  pump();
  EXPECT_TRUE(header.profile.get_visible());
  EXPECT_TRUE(header.search_field.get_visible());
  EXPECT_TRUE(header.my_contacts_tab.get_visible());
  EXPECT_TRUE(header.recent_calls_tab.get_visible());
  EXPECT_FALSE(header.search_tab.get_visible());
  ASSERT_TRUE(manager.switch_to(0));
  pump();
  EXPECT_FALSE(header.visible());
  EXPECT_FALSE(header.profile.get_visible());
  EXPECT_FALSE(header.my_contacts_tab.get_visible());
  // With the header gone, the content starts at the top of the window again.
  EXPECT_EQ(area.content().top, 0);
}

TEST_F(LayoutManagerTest, FirstTypedCharacterShowsTheSearchTabAndClearingHidesIt)
{
  ASSERT_TRUE(manager.switch_to(1));
  pump();
  const Rect row = header.tab_row();
  // An empty tab row would make the position checks below meaningless.
  ASSERT_GT(row.width(), 0);
  // Reads the x position set on the Gtk::Fixed for the child rather than its allocation. The
  // widget must be a direct child of fixed.
  auto left_of = [&](Gtk::Widget &w) {
    int x = 0, y = 0;
    gtk_container_child_get(GTK_CONTAINER(fixed.gobj()), GTK_WIDGET(w.gobj()), "x", &x, "y", &y,
                            nullptr);
    return x;
  };
  EXPECT_FALSE(header.search_tab.get_visible());
  EXPECT_EQ(left_of(header.my_contacts_tab), row.left);

  header.search_field.edit().set_text("a");
  // The test reports the change to the area itself after setting the text.
  area.on_search_text_changed();
  pump();
  EXPECT_TRUE(header.search_tab.get_visible());
  // The search tab takes the left end of the row and the other two tabs move right, keeping their
  // order.
  EXPECT_EQ(left_of(header.search_tab), row.left);
  EXPECT_GT(left_of(header.my_contacts_tab), left_of(header.search_tab));
  EXPECT_GT(left_of(header.recent_calls_tab), left_of(header.my_contacts_tab));
  EXPECT_TRUE(results.get_visible());
  EXPECT_FALSE(contacts.get_visible());

  header.search_field.edit().clear_text();
  area.on_search_text_changed();
  pump();
  EXPECT_FALSE(header.search_tab.get_visible());
  EXPECT_EQ(left_of(header.my_contacts_tab), row.left);
  EXPECT_TRUE(contacts.get_visible());
  EXPECT_FALSE(results.get_visible());
}

TEST_F(LayoutManagerTest, SwitchEmptiesTheSearchField)
{
  ASSERT_TRUE(manager.switch_to(1));
  header.search_field.edit().set_text("bob");
  // Switching to the layout that is already current is enough to clear the field, from three
  // characters to none.
  ASSERT_TRUE(manager.switch_to(1));
  EXPECT_EQ(header.search_field.get_text_length(), 0);
  pump();
  EXPECT_FALSE(header.search_tab.get_visible());
}
