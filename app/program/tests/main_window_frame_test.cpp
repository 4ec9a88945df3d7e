// The main window's own frame under openbox, driven with real pointer input (xdotool): the
// caption drawn by the program with the build text, no maximizing, and the caption's right-click
// menu whose "Exit" ends the program.
#include "main_window_fixture.h"

#include "kez_command.h"

// Before the X headers, whose macros clash with its names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

using namespace Rux;
using namespace Rux::GUI::Testing;
using kez_test::command_ok;
using namespace std::chrono_literals;

namespace
{
// Clicks a mouse button at a point of the screen.
void click_at(int x, int y, int button)
{
  ASSERT_TRUE(
      command_ok("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)));
  pump();
  ASSERT_TRUE(command_ok("xdotool click " + std::to_string(button)));
}

// The accessible names of widget and everything inside it.
void collect_names(Gtk::Widget &widget, std::vector<std::string> &names)
{
  if (AtkObject *a = gtk_widget_get_accessible(widget.gobj()))
    if (const char *name = atk_object_get_name(a))
      names.emplace_back(name);
  if (auto *container = dynamic_cast<Gtk::Container *>(&widget))
    for (Gtk::Widget *child : container->get_children())
      collect_names(*child, names);
}

// A menu item with the label text in a shown pop-up menu, or null.
Gtk::MenuItem *shown_menu_item(const std::string &text)
{
  for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
    if (!w->get_mapped())
      continue;
    auto *menu = dynamic_cast<Gtk::Menu *>(w->get_child());
    if (!menu)
      continue;
    for (Gtk::Widget *child : menu->get_children())
      if (auto *item = dynamic_cast<Gtk::MenuItem *>(child); item && item->get_label() == text)
        return item;
  }
  return nullptr;
}

class MainWindowFrameTest : public MainWindowTest
{
protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(make_frame());
    frame->set_on_destroyed([this] { ++destroyed; });
    ASSERT_NO_FATAL_FAILURE(show_frame(400, 560));
    // Let openbox place it and the caption paint.
    ASSERT_TRUE(pump_until(
        [&] {
          int w = 0, h = 0;
          frame->get_size(w, h);
          return w == 400;
        },
        wait_ms(5s)));
    // openbox takes the window in steps (its frame window first made 1x1, then fitted and
    // placed): the checks and clicks below need the window where it stays.
    ASSERT_TRUE(pump_until(
        [&] {
          GdkRectangle extents{};
          gdk_window_get_frame_extents(frame->get_window()->gobj(), &extents);
          return extents.width == frame->get_window()->get_width() &&
                 extents.height == frame->get_window()->get_height();
        },
        wait_ms(5s)))
        << "openbox did not fit its frame to the window";
    pump();
  }

  // Where the window's top-left corner is on the screen.
  void origin(int &x, int &y) { frame->get_window()->get_origin(x, y); }

  int destroyed = 0;
};
} // namespace

TEST_F(MainWindowFrameTest, TheProgramDrawsTheCaptionWithTheBuildText)
{
  // The window manager adds no frame of its own: the window's outer edge is the window's.
  GdkRectangle extents{};
  gdk_window_get_frame_extents(frame->get_window()->gobj(), &extents);
  EXPECT_EQ(extents.width, frame->get_window()->get_width());
  EXPECT_EQ(extents.height, frame->get_window()->get_height());

  std::vector<std::string> names;
  collect_names(*frame, names);
  EXPECT_NE(std::find(names.begin(), names.end(), "4.0 build 7438"), names.end());

  // The text is white on the dark caption strip, left of the emblem: light pixels in the band
  // where it is drawn, once the caption has painted. How many strokes reach pure white depends
  // on the font "Arial" resolves to (Nimbus Sans on a bare Debian antialiases nearly all of
  // them), so light counts from 0xC0; the strip there stays below 0x40 in red.
  Glib::RefPtr<Gdk::Pixbuf> shot;
  auto white_in = [&](int x0, int y0, int x1, int y1) {
    shot = Gdk::Pixbuf::create(frame->get_window(), 0, 0, frame->get_width(), 40);
    if (!shot)
      return 0;
    int n = 0;
    const guint8 *px = shot->get_pixels();
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const guint8 *p = px + y * shot->get_rowstride() + x * shot->get_n_channels();
        n += p[0] > 0xC0 && p[1] > 0xC0 && p[2] > 0xC0;
      }
    return n;
  };
  EXPECT_TRUE(pump_until([&] { return white_in(7, 6, 80, 26) > 20; }, wait_ms(3s)));
}

TEST_F(MainWindowFrameTest, TheWindowCannotBeMaximized)
{
  auto maximized = [&] {
    return (frame->get_window()->get_state() & Gdk::WINDOW_STATE_MAXIMIZED) != 0;
  };
  auto back_as_it_was = [&] { return !maximized() && frame->get_width() == 400; };
  // A window manager's maximize request (as its keys or menus send it) leaves the window as it
  // was; one that honoured the request first sees it undone at once.
  bool seen = false;
  sigc::connection watch = frame->signal_window_state_event().connect(
      [&](GdkEventWindowState *e) {
        seen = seen || (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
        return false;
      },
      false);
  frame->maximize();
  pump_until([&] { return seen; }, wait_ms(1500ms));
  EXPECT_TRUE(pump_until(back_as_it_was, wait_ms(3s)));

  // Nor does a double click on the caption maximize it.
  seen = false;
  int x = 0, y = 0;
  origin(x, y);
  ASSERT_TRUE(command_ok("xdotool mousemove --sync " + std::to_string(x + 120) + " " +
                         std::to_string(y + 16) + " click --repeat 2 1"));
  pump_until([&] { return seen; }, wait_ms(1s));
  EXPECT_TRUE(pump_until(back_as_it_was, wait_ms(3s)));
  watch.disconnect();
}

TEST_F(MainWindowFrameTest, TheCaptionsRightClickMenuExits)
{
  int x = 0, y = 0;
  origin(x, y);
  // The menu comes with the button's release, not its press.
  ASSERT_TRUE(command_ok("xdotool mousemove --sync " + std::to_string(x + 120) + " " +
                         std::to_string(y + 16) + " mousedown 3"));
  EXPECT_FALSE(pump_until([&] { return shown_menu_item("Exit") != nullptr; }, wait_ms(800ms)))
      << "the caption menu opened on the press";
  ASSERT_TRUE(command_ok("xdotool mouseup 3"));
  Gtk::MenuItem *exit_item = nullptr;
  ASSERT_TRUE(
      pump_until([&] { return (exit_item = shown_menu_item("Exit")) != nullptr; }, wait_ms(3s)))
      << "no caption menu with Exit";
  // The menu holds that one item.
  EXPECT_EQ(dynamic_cast<Gtk::Menu *>(exit_item->get_parent())->get_children().size(), 1u);
  ASSERT_TRUE(pump_until([&] { return exit_item->get_window() && exit_item->get_mapped(); }));
  pump();
  int ix = 0, iy = 0;
  exit_item->get_window()->get_origin(ix, iy);
  const Gtk::Allocation a = exit_item->get_allocation();
  click_at(ix + a.get_x() + a.get_width() / 2, iy + a.get_y() + a.get_height() / 2, 1);
  // Signed out, exit quits at once.
  EXPECT_TRUE(pump_until([&] { return destroyed == 1; }, wait_ms(3s)));
}

TEST_F(MainWindowFrameTest, ARightClickOnTheClientAreaOpensNoCaptionMenu)
{
  int x = 0, y = 0;
  origin(x, y);
  click_at(x + 120, y + 200, 3);
  EXPECT_FALSE(pump_until([&] { return shown_menu_item("Exit") != nullptr; }, wait_ms(800ms)));
}
