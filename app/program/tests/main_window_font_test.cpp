// The sign-in form and the presence chooser's menu laid out from GTK's default font (10 pt)
// rather than the 8 pt the dialog units were drawn for, in the program's own main window under
// openbox: nothing drawn over anything, nothing cut by the window's or the menu's edge.
#include "main_window_fixture.h"
#include "presence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace Rux;
using namespace Rux::GUI::Testing;
using namespace std::chrono_literals;

namespace
{
GUI::Rect in_window(Gtk::Widget &w, Gtk::Widget &window)
{
  int x = 0, y = 0;
  w.translate_coordinates(window, 0, 0, x, y);
  return GUI::Rect{x, y, x + w.get_allocated_width(), y + w.get_allocated_height()};
}

// The menu's items that carry a text, in order.
std::vector<GUI::OwnerDrawMenuItem *> text_items(GUI::OwnerDrawMenu &menu)
{
  std::vector<GUI::OwnerDrawMenuItem *> items;
  for (Gtk::Widget *child : menu.get_children()) {
    auto *item = dynamic_cast<GUI::OwnerDrawMenuItem *>(child);
    if (item && !item->separator)
      items.push_back(item);
  }
  return items;
}

// The width of an item's text in the GUI font.
int text_width(GUI::OwnerDrawMenuItem &item)
{
  auto layout = item.create_pango_layout(item.text);
  layout->set_font_description(GUI::get_default_gui_font());
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  return tw;
}

class MainWindowFontTest : public MainWindowTest
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(GUI::get_default_gui_font().get_size(), 10 * PANGO_SCALE)
        << "the test's settings give GTK's default font";
    ASSERT_NO_FATAL_FAILURE(make_frame());
    // As small as the window manager lets it be: the window's own least size.
    ASSERT_NO_FATAL_FAILURE(show_frame(1, 1));
    ASSERT_TRUE(pump_until(
        [&] { return frame->login_layout.advanced_link.get_allocated_width() > 1; }, wait_ms(5s)));
    pump_until([] { return false; }, 500);
  }
};
} // namespace

TEST_F(MainWindowFontTest, TheSignInFormFitsItsWindow)
{
  screenshot("main_window_10pt_sign_in");
  GUI::Layout::Login &form = frame->login_layout;
  const GUI::Rect remember = in_window(form.remember_user, *frame);
  const GUI::Rect clear = in_window(form.clear_link, *frame);
  EXPECT_LE(remember.right, clear.left)
      << "\"Clear sign-in\" is drawn over the check box"
      << " window " << frame->get_allocated_width() << " remember " << remember.left << "-"
      << remember.right << " clear " << clear.left << "-" << clear.right << " need "
      << form.minimum_content_size().cx;
  EXPECT_EQ(remember.top, clear.top);
  // Everything inside the window's drawn border (9 pixels).
  const int width = frame->get_allocated_width(), height = frame->get_allocated_height();
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
           &form.user_field, &form.password_field, &form.remember_user, &form.clear_link,
           &form.remember_password, &form.automatic, &form.presence, &form.sign_in_button,
           &form.advanced_link}) {
    const GUI::Rect r = in_window(*w, *frame);
    EXPECT_LE(r.right, width - 9) << G_OBJECT_TYPE_NAME(w->gobj()) << " cut at the right";
    EXPECT_LE(r.bottom, height - 9) << G_OBJECT_TYPE_NAME(w->gobj()) << " cut at the bottom";
  }
  // The link's whole text is shown.
  int minimum = 0, natural = 0;
  form.advanced_link.get_preferred_height(minimum, natural);
  EXPECT_GE(form.advanced_link.get_allocated_height(), natural);
}

TEST_F(MainWindowFontTest, ThePresenceMenuHoldsItsTexts)
{
  GUI::PresenceButton &chooser = frame->login_layout.presence;
  chooser.open_menu();
  GUI::OwnerDrawMenu *menu = chooser.menu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(pump_until([&] { return menu->get_mapped(); }, wait_ms(5s)));
  pump_until([] { return false; }, 300);
  screenshot("main_window_10pt_presence_menu");
  Gtk::Window *shell = dynamic_cast<Gtk::Window *>(menu->get_toplevel());
  ASSERT_TRUE(shell);
  const auto items = text_items(*menu);
  for (GUI::OwnerDrawMenuItem *item : items) {
    const GUI::Rect r = in_window(*item, *shell);
    // The text from the widest picture on, inside the item and the item inside the menu.
    // The text ends inside the item, clear of the menu's edge.
    EXPECT_LE(menu->widest_image() + text_width(*item) + 2, item->get_allocated_width())
        << item->text;
    EXPECT_LE(r.right, shell->get_allocated_width()) << item->text;
    int x = 0, y = 0;
    shell->get_window()->get_origin(x, y);
    EXPECT_LE(x + shell->get_allocated_width(), shell->get_screen()->get_width()) << item->text;
  }
  EXPECT_EQ(items.size(), 4u);
  menu->popdown();
  pump();
}

TEST_F(MainWindowFontTest, TheProfilePresenceMenuHoldsItsTexts)
{
  // The header's arrow button, as the signed-in window shows it.
  Gtk::Window window;
  GUI::PresenceArrowButton arrow(nullptr);
  window.add(arrow);
  window.move(600, 100);
  window.show_all();
  ASSERT_TRUE(pump_until([&] { return arrow.get_mapped(); }, wait_ms(5s)));
  arrow.open_menu();
  GUI::OwnerDrawMenu *menu = arrow.menu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(pump_until([&] { return menu->get_mapped(); }, wait_ms(5s)));
  pump_until([] { return false; }, 300);
  screenshot("main_window_10pt_profile_presence_menu");
  const auto items = text_items(*menu);
  for (GUI::OwnerDrawMenuItem *item : items) {
    // The text ends inside the item, clear of the menu's edge.
    EXPECT_LE(menu->widest_image() + text_width(*item) + 2, item->get_allocated_width())
        << item->text;
  }
  EXPECT_EQ(items.size(), 5u);
  menu->popdown();
  pump();
}
