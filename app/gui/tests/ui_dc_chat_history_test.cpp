// The chat history on the X server: formats, the selection guard, indented bodies and links.
#include "chat_history.h"
#include "gui_events.h"

#include <gtest/gtest.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;

namespace
{
// Base of Shown rather than a member, because C++ constructs bases before members: init_gtk() has
// then run before the window and scroller are built, and gtkmm widgets need GTK initialised first.
struct GtkReady
{
  GtkReady() { init_gtk(); }
};

struct Shown : GtkReady
{
  Shown()
  {
    history = std::make_unique<ChatHistory>();
    window.set_default_size(300, 120);
    scroll.add(*history);
    window.add(scroll);
    window.show_all();
    pump();
  }
  Gtk::Window window;
  Gtk::ScrolledWindow scroll;
  // Declared last and so destroyed first, while the scroller and window holding it still exist.
  std::unique_ptr<ChatHistory> history;
};

// Writes one message as three runs: name, colon and body. "Bob" and "line" give "Bob:\nline\n", 10
// characters, and the offsets in the tests rest on that shape.
void message(ChatHistory &h, const char *name, const char *body)
{
  h.write({{Glib::ustring(name), ChatFormat::RemoteName}, {":\n", ChatFormat::Default},
           {Glib::ustring(body) + "\n", ChatFormat::RemoteText, true}});
}
}  // namespace

TEST(ChatHistory, UserSelectionSurvivesAnArrivalElseTheCaretFollows)
{
  Shown s;
  for (int i = 0; i < 12; ++i)
    message(*s.history, "Bob", "line");
  int a = 0, b = 0;
  s.history->selection(a, b);
  EXPECT_EQ(a, b);
  // No selection, so the caret sits at the end: 12 messages of 10 characters put it at 120.
  // ustring::size() counts characters, as buffer offsets do.
  EXPECT_EQ(a, int(s.history->text().size()));

  auto buffer = s.history->get_buffer();
  // Offsets 5 to 9 cover the first "line", after the five characters of "Bob:\n".
  buffer->select_range(buffer->get_iter_at_offset(5), buffer->get_iter_at_offset(9));
  message(*s.history, "Bob", "new");
  s.history->selection(a, b);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);

  // Collapses the selection, so the next arrival may move the caret to the end again.
  buffer->place_cursor(buffer->get_iter_at_offset(3));
  message(*s.history, "Bob", "newer");
  s.history->selection(a, b);
  EXPECT_EQ(a, int(s.history->text().size()));
}

TEST(ChatHistory, FormatsAndIndentedBodies)
{
  Shown s;
  s.history->write({{"Me", ChatFormat::OwnName}, {":\n", ChatFormat::Default},
                    {"hi\n", ChatFormat::OwnText, true}});
  s.history->write({{"Me > Bob\n", ChatFormat::Error}, {"hi\n", ChatFormat::Error, true}});
  EXPECT_EQ(s.history->text(), "Me:\nhi\nMe > Bob\nhi\n");
  // The first message takes 7 characters: 0 is the "M" of "Me", 4 the "h" of "hi" and 7 the start
  // of the second header.
  EXPECT_EQ(s.history->format_at(0), ChatFormat::OwnName);
  EXPECT_EQ(s.history->format_at(4), ChatFormat::OwnText);
  EXPECT_EQ(s.history->format_at(7), ChatFormat::Error);

  // The indent depends on the screen's resolution, so it is fixed before the pixel count is
  // compared.
  gdk_screen_set_resolution(gdk_screen_get_default(), 96);
  EXPECT_EQ(ChatHistory::body_indent_pixels(), 11);
}

TEST(ChatHistory, ClickOnALinkOpensIt)
{
  Shown s;
  std::vector<std::string> opened;
  s.history->open_link = [&](const std::string &uri) { opened.push_back(uri); };
  message(*s.history, "Bob", "see www.zuna.test now");
  pump_until([] { return false; }, 200);
  Glib::ustring link;
  const int at = int(s.history->text().find("zuna"));
  ASSERT_TRUE(s.history->link_at(at, link));
  EXPECT_EQ(link, "www.zuna.test");
  EXPECT_FALSE(s.history->link_at(at - 6, link));

  // Click in the middle of the link, then on plain text.
  const auto click_at = [&](int offset) {
    Gdk::Rectangle r;
    s.history->get_iter_location(s.history->get_buffer()->get_iter_at_offset(offset), r);
    int wx = 0, wy = 0;
    s.history->buffer_to_window_coords(Gtk::TEXT_WINDOW_WIDGET, r.get_x() + 1,
                                       r.get_y() + r.get_height() / 2, wx, wy);
    GdkWindow *text_window = s.history->get_window(Gtk::TEXT_WINDOW_TEXT)->gobj();
    int tx = 0, ty = 0;
    s.history->window_to_buffer_coords(Gtk::TEXT_WINDOW_WIDGET, wx, wy, tx, ty);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent *e = gdk_event_new(type);
      // gdk_event_free() drops a reference to the event's window, so the event must be given one
      // of its own.
      e->button.window = GDK_WINDOW(g_object_ref(text_window));
      e->button.button = 1;
      // The event names the text window, so its position must be in that window's coordinates: one
      // pixel into the character and half way down it.
      s.history->buffer_to_window_coords(Gtk::TEXT_WINDOW_TEXT, r.get_x() + 1,
                                         r.get_y() + r.get_height() / 2, wx, wy);
      e->button.x = wx;
      e->button.y = wy;
      gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    pump();
  };
  click_at(at);
  click_at(at - 6);
  // One entry only: the click on "see" opened nothing, and the bare www address was given its
  // scheme.
  EXPECT_EQ(opened, std::vector<std::string>{"http://www.zuna.test"});
}
