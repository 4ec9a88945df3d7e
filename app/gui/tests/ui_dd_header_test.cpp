// The header: the display name's length rule and its two-click press, the profile panel's
// heights and address line, the notification height, the tab row with and without the Search
// tab, and the panel's buttons reaching the frame.
#include "fakes.h"
#include "gui_events.h"
#include "header.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <cstdlib>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Every test starts from a header that has been created, shown, given a profile and laid out once
// in a 320 x 400 window. Tests that change something which moves the children either call layout
// again or pump the main loop before they measure.
class HeaderTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  void SetUp() override
  {
    win.set_default_size(320, 400);
    win.add(fixed);
    header.create_children(fixed);
    header.set_visible(true);
    win.show_all();
    // Nothing below runs until the name button is realized, and a timeout here ends the test
    // before it can measure widgets that have no window.
    ASSERT_TRUE(pump_until([&] { return header.profile.name().get_realized(); }));
    header.set_profile(1, "Alice Example", "sip:alice@example.com");
    Rect rc{0, 0, 320, 400};
    // layout() changes its argument in place and leaves the area below the header. after_layout
    // keeps that first result, so that a later test can tell how far a notification pushes the top
    // down.
    header.layout(rc);
    after_layout = rc;
    // GTK reports a width of 1 for a widget that has had no allocation yet, so a greater width
    // means that the layout has reached the tabs.
    pump_until([&] { return header.my_contacts_tab.get_allocated_width() > 1; });
    pump();
  }

  // Sends a press and a release at (5, 5) inside the widget, then pumps so that whatever the
  // handlers queued has run when this returns.
  void click(Gtk::Widget &w)
  {
    send_button(w, GDK_BUTTON_PRESS, 5, 5);
    send_button(w, GDK_BUTTON_RELEASE, 5, 5);
    pump();
  }

  // Draws the widget into an off-screen surface of its allocated size, so the pixels can be read
  // without a screen grab. The PNG is a by-product, written just when UI_DD_SHOTS names a
  // directory.
  Cairo::RefPtr<Cairo::ImageSurface> shot(Gtk::Widget &w, const char *name)
  {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w.get_allocated_width(),
                                         w.get_allocated_height());
    auto cr = Cairo::Context::create(s);
    gtk_widget_draw(GTK_WIDGET(w.gobj()), cr->cobj());
    if (const char *dir = std::getenv("UI_DD_SHOTS")) {
      g_mkdir_with_parents(dir, 0755);
      s->write_to_png(std::string(dir) + "/" + name + ".png");
    }
    return s;
  }

  // Whether the rows y0 .. y1 of the area left of the Self view button hold anything but the
  // panel's background.
  static bool inked(const Cairo::RefPtr<Cairo::ImageSurface> &s, int y0, int y1)
  {
    // The bottom row and the rightmost 60 columns are left out. y1 is clamped to the height, so a
    // caller may pass a large number such as 1000 to mean "to the end".
    for (int y = y0; y < std::min(y1, s->get_height() - 1); ++y)
      for (int x = 0; x < s->get_width() - 60; ++x)
        if (pixel(s, x, y) != 0xFFF8F8F8u)
          return true;
    return false;
  }

  // Expected sizes are worked out from the font in use, so the tests hold whatever the default
  // font measures.
  DialogBase base() const { return measure_dialog_base(get_default_gui_font()); }

  // The order of these members matters: the fakes hold the log and the header holds the fakes, so
  // each must be constructed before, and destroyed after, what uses it.
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeSearchControl search{log};
  Rux::Fakes::FakePresenceControl presence{log};
  Rux::Fakes::FakeApplicationUI application{log};
  Header header{&search, nullptr, &presence, &application};
  Gtk::Window win;
  Gtk::Fixed fixed;
  Rect after_layout;
};
}  // namespace

TEST_F(HeaderTest, DisplayNameKeeps35Characters)
{
  const Glib::ustring n35(35, 'n');
  struct Case
  {
    Glib::ustring in, shown;
  };
  // 35 characters are shown whole. With 36, the first 35 stay and "..." is added, so the shown
  // text is 38 characters long.
  const Case cases[] = {{"Bob", "Bob"}, {n35, n35}, {n35 + "x", n35 + "..."}, {"", ""}};
  for (const Case &c : cases) {
    header.profile.name().set_text(c.in);
    EXPECT_EQ(header.profile.name().text(), c.shown);
  }
  // A button that was never realized answers with a fixed 100 x 15.
  DisplayNameButton unrealized;
  EXPECT_EQ(unrealized.preferred_size(), (Size{100, 15}));
}

TEST_F(HeaderTest, TwoClicksOnTheNameExpandAndCollapseTheAddressWithThem)
{
  ProfilePanel &panel = header.profile;
  const int compact = scale_to_font_height(base(), 17);
  EXPECT_EQ(panel.get_preferred_size().cy, compact);
  EXPECT_EQ(panel.address(), "alice@example.com");
  const int address_top = compact;
  EXPECT_FALSE(inked(shot(panel, "profile-compact"), address_top, 1000));

  click(panel.name());
  EXPECT_TRUE(panel.expanded());
  EXPECT_EQ(panel.name().state(), 2);
  const Size name = panel.name().preferred_size();
  // The name keeps the margin it had when centred in the compact row, and the rest is added below
  // it. With a compact height of 28, a name of 16, and 5 and 13 pixels for 3 and 8 units, that is
  // 6 + 16 + 10 + 13 = 45.
  EXPECT_EQ(panel.get_preferred_size().cy, (compact - name.cy) / 2 + name.cy +
                                              2 * scale_to_font_height(base(), 3) +
                                              scale_to_font_height(base(), 8));
  Rect rc{0, 0, 320, 400};
  // A click changes the preferred height and asks the application for a new signed-in layout, but
  // the application here is a fake. The test therefore lays the header out itself before it looks
  // at the pixels.
  header.layout(rc);
  ASSERT_TRUE(pump_until([&] { return panel.get_allocated_height() == panel.get_preferred_size().cy; }));
  EXPECT_TRUE(inked(shot(panel, "profile-expanded"), address_top, panel.get_allocated_height() - 1));

  click(panel.name());
  EXPECT_FALSE(panel.expanded());
  EXPECT_EQ(panel.get_preferred_size().cy, compact);
  // One request per click, and nothing else in the log, so creating, filling and laying out the
  // header made no logged call either.
  EXPECT_EQ(log.names(), (std::vector<std::string>{"IApplicationUI.show_signed_in_layout",
                                                   "IApplicationUI.show_signed_in_layout"}));
}

TEST_F(HeaderTest, NotificationHeightAndTheLayoutBelowIt)
{
  EXPECT_EQ(header.get_notification_height(320), 0);
  EXPECT_FALSE(header.notification_strip.get_visible());
  const int profile_h = header.profile.get_preferred_size().cy;
  const int search_h = header.search_field.get_preferred_size().cy;
  // The tab row begins right under the profile and the search field, 4 pixels in from each side: 4
  // to 316 in a width of 320.
  EXPECT_EQ(header.tab_row(), (Rect{4, profile_h + search_h, 316,
                                    profile_h + search_h + scale_to_font_height(base(), 13)}));
  EXPECT_EQ(after_layout.top, header.tab_row().bottom + scale_to_font_height(base(), 8));

  header.append_notification(16385, {});
  EXPECT_EQ(header.get_notification_height(320), scale_to_font_height(base(), 22));
  // The strip is as high at a width of 10 as at 320.
  EXPECT_EQ(header.get_notification_height(10), scale_to_font_height(base(), 22));
  // A fresh rectangle is needed because layout() consumes the one it gets.
  Rect rc{0, 0, 320, 400};
  header.layout(rc);
  EXPECT_EQ(rc.top, after_layout.top + scale_to_font_height(base(), 22));
  EXPECT_TRUE(header.notification_strip.get_visible());
}

TEST_F(HeaderTest, SearchTabOnlyWhileTheFieldHoldsText)
{
  const int gap = scale_to_font_height(base(), 2);
  const int row = header.tab_row().width();
  // Reads the size request that the header gave the tab, not the allocation, which may lag behind
  // it.
  const auto widths = [&] {
    pump_until([&] { return header.my_contacts_tab.get_allocated_width() > 1; });
    int w = 0, h = 0;
    header.my_contacts_tab.get_size_request(w, h);
    return w;
  };
  EXPECT_FALSE(header.search_tab.get_visible());
  EXPECT_EQ(widths(), (row - gap) / 2);

  header.search_field.edit().set_text("ali");
  pump();
  EXPECT_TRUE(header.search_tab.get_visible());
  // The row is divided evenly after one gap between neighbours is taken off. For a row of 312 and
  // a gap of 3, two tabs get 309 / 2 = 154 each and three get 306 / 3 = 102. No layout() call is
  // made here, so the header must divide the row again by itself when the text changes.
  EXPECT_EQ(widths(), (row - 2 * gap) / 3);
  int w = 0, h = 0;
  header.search_tab.get_size_request(w, h);
  EXPECT_EQ(w, (row - 2 * gap) / 3);

  header.search_field.edit().set_text("");
  pump();
  EXPECT_FALSE(header.search_tab.get_visible());
  EXPECT_EQ(widths(), (row - gap) / 2);
}

TEST_F(HeaderTest, PanelButtonsAndTabsAreSignals)
{
  std::vector<unsigned> messages;
  header.profile.signal_frame_message().connect([&](unsigned id) { messages.push_back(id); });
  std::vector<std::string> tabs;
  header.signal_my_contacts().connect([&] { tabs.push_back("contacts"); });
  header.signal_recent_calls().connect([&] { tabs.push_back("calls"); });
  header.profile.self_view().clicked();
  header.profile.settings().clicked();
  header.profile.arrow().signal_sign_out().emit();
  // Frame messages are posted, not delivered inside the click, so none has arrived yet. The tab
  // signals further down are checked without pumping, because they fire inside clicked().
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(pump_until([&] { return messages.size() == 3; }));
  EXPECT_EQ(messages, (std::vector<unsigned>{Rux::kShowVideoWindow, Rux::kSettingsDialog,
                                             Rux::kSignOutRequest}));
  header.my_contacts_tab.clicked();
  header.recent_calls_tab.clicked();
  EXPECT_EQ(tabs, (std::vector<std::string>{"contacts", "calls"}));

  // set_visible() returns the visibility from before the call: true when hiding a shown header,
  // false when showing a hidden one.
  EXPECT_TRUE(header.set_visible(false));
  EXPECT_FALSE(header.profile.get_visible());
  EXPECT_FALSE(header.set_visible(true));
  EXPECT_TRUE(header.profile.get_visible());
}
