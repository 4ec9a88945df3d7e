// The header's search field: searches on every change, Enter calls or opens the game, Escape and
// the clear button empty it, Up, Down and the wheel reach the results, the cue and the frame.
#include "dravel_dlg.h"
#include "fakes.h"
#include "gui_events.h"
#include "search_field.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <cstdlib>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;
using Rux::Fakes::Call;

namespace
{
// Logs the two calls through which the search field reaches the results. The other overrides do
// nothing and exist so that the class can be instantiated.
class FakeSearchResults : public Rux::ISearchResultsUI
{
public:
  explicit FakeSearchResults(Rux::Fakes::CallLog &log) : log_(log) {}
  void focus_results(bool first) override { log_.add("ISearchResultsUI.focus_results", {first ? "1" : "0"}); }
  bool scroll_results(int rows) override
  {
    log_.add("ISearchResultsUI.scroll_results", {std::to_string(rows)});
    return true;
  }
  void set_search_text(const Glib::ustring &) override {}
  int set_results(const Kez::PbContactGroup &, bool, bool) override { return 0; }
  void set_presence(const std::string &, const Kez::PresenceContext &) override {}
  void set_status(bool, int) override {}

private:
  Rux::Fakes::CallLog &log_;
};

// Open game windows, by their title.
int game_windows()
{
  int n = 0;
  // The comparison adds 0 or 1 per window. Visibility is checked too, so a closed window whose
  // object still exists is not counted.
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    n += w->get_title() == "Dravel" && w->get_visible();
  return n;
}

// The cast picks out the game windows, so the test's own window stays open. Waits until none is
// visible, because a count taken earlier could still include one.
void close_games()
{
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    if (auto *game = dynamic_cast<Dialog::DravelDlg *>(w))
      game->close();
  pump_until([] { return game_windows() == 0; });
}

// The field's text signal, the search control and the results all write to one log, so the tests
// can check the order of calls across them.
class SearchFieldTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  void SetUp() override
  {
    field.set_size_request(260, field.get_preferred_size().cy);
    win.add(field);
    field.edit().signal_text_changed().connect([this] { log.add("changed", {}); });
    win.show_all();
    // The tests send events to the edit's window, which exists only once the edit is realized.
    ASSERT_TRUE(pump_until([&] { return field.edit().get_realized(); }));
  }
  // Top-level windows are shared by the whole process, so a game left open would be counted by the
  // next test.
  void TearDown() override { close_games(); }

  void key(guint keyval)
  {
    send_key(field.edit(), GDK_KEY_PRESS, keyval);
    send_key(field.edit(), GDK_KEY_RELEASE, keyval);
    pump();
  }
  // Makes one string per call, with the first argument in brackets, such as
  // "ISearchControl.search(bob)". A call without arguments is just its name, such as "changed".
  std::vector<std::string> calls()
  {
    std::vector<std::string> out;
    for (const Call &c : log.calls())
      out.push_back(c.name + (c.args.empty() ? "" : "(" + c.args[0] + ")"));
    return out;
  }

  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeSearchControl search{log};
  FakeSearchResults results{log};
  Gtk::Window win;
  SearchField field{&search, &results};
};
}  // namespace

TEST_F(SearchFieldTest, EnterOnTheTypedText)
{
  struct Case
  {
    const char *text;
    std::vector<std::string> after_enter;
    int games;
  };
  // Enter opens the game only when the whole text matches, whatever its case; a space before or
  // after makes it an ordinary call. Opening the game also empties the field, which accounts for
  // the "changed" and search(null) entries. Enter on an empty field does nothing.
  const Case cases[] = {
    {"", {}, 0},
    {"alice@example.com", {"ISearchControl.call_text(alice@example.com)"}, 0},
    {" plover hinge", {"ISearchControl.call_text( plover hinge)"}, 0},
    {"plover hinge ", {"ISearchControl.call_text(plover hinge )"}, 0},
    {"PLOVER hinge", {"changed", "ISearchControl.search(null)"}, 1},
    {"plover hinge", {"changed", "ISearchControl.search(null)"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    field.edit().set_text(c.text);
    pump();
    // Typing the text has already logged a change and a search, so only the entries after this
    // position belong to Enter.
    const size_t before = log.calls().size();
    key(GDK_KEY_Return);
    const auto all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.after_enter);
    EXPECT_EQ(game_windows(), c.games);
    if (c.games) {
      EXPECT_EQ(field.edit().get_text(), "");
      EXPECT_FALSE(field.edit().clear_button().get_visible());
    }
    // The window count and the field's text would otherwise carry over into the next case.
    close_games();
    field.edit().set_text("");
    pump();
  }
}

TEST_F(SearchFieldTest, EveryChangeSearchesAndTheClearButtonFollowsTheText)
{
  field.edit().set_text("bob");
  pump();
  // One change makes one search, and the text signal comes before it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"changed", "ISearchControl.search(bob)"}));
  EXPECT_TRUE(field.edit().clear_button().get_visible());

  key(GDK_KEY_Escape);
  EXPECT_EQ(field.edit().get_text(), "");
  // An emptied field searches for null and not for an empty string. Escape and the clear button
  // must end in this same state.
  EXPECT_EQ(calls().back(), "ISearchControl.search(null)");
  EXPECT_FALSE(field.edit().clear_button().get_visible());

  field.edit().set_text("carol");
  pump();
  EXPECT_TRUE(field.edit().clear_button().get_visible());
  field.edit().clear_button().clicked();
  pump();
  EXPECT_EQ(field.edit().get_text(), "");
  EXPECT_EQ(calls().back(), "ISearchControl.search(null)");
  EXPECT_FALSE(field.edit().clear_button().get_visible());
  EXPECT_EQ(field.get_text_length(), 0);
}

TEST_F(SearchFieldTest, ArrowsAndTheWheelReachTheResults)
{
  // Up asks for focus with first = false and Down with first = true, logged as 0 and 1.
  key(GDK_KEY_Up);
  key(GDK_KEY_Down);
  GdkEvent *e = gdk_event_new(GDK_SCROLL);
  // gdk_event_free() releases the event's window, so the event needs a reference of its own;
  // without it the edit's window would lose one it still relies on.
  e->scroll.window = GDK_WINDOW(g_object_ref(field.edit().get_window()->gobj()));
  e->scroll.direction = GDK_SCROLL_DOWN;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(field.edit().gobj()), e);
  // The same event is sent again with the other direction, so it is freed only after both.
  // Scrolling down gives -1 row and up gives 1.
  e->scroll.direction = GDK_SCROLL_UP;
  gtk_widget_event(GTK_WIDGET(field.edit().gobj()), e);
  gdk_event_free(e);
  EXPECT_EQ(calls(), (std::vector<std::string>{"ISearchResultsUI.focus_results(0)",
                                               "ISearchResultsUI.focus_results(1)",
                                               "ISearchResultsUI.scroll_results(-1)",
                                               "ISearchResultsUI.scroll_results(1)"}));
}

TEST_F(SearchFieldTest, CueShownOnlyWithoutFocus)
{
  EXPECT_EQ(field.edit().cue_text(), " Type name, number or address");
  EXPECT_EQ(field.edit().get_placeholder_text(), " Type name, number or address");
  win.present();
  field.edit().grab_focus();
  // The focus change is sent by hand, so the result does not depend on the display making the
  // window active.
  GdkEvent *e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(field.edit().get_window()->gobj()));
  e->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(field.edit().gobj()), e);
  // Only the placeholder is emptied while the edit has focus, and losing focus brings the cue
  // back.
  EXPECT_EQ(field.edit().get_placeholder_text(), "");
  e->focus_change.in = FALSE;
  gtk_widget_send_focus_change(GTK_WIDGET(field.edit().gobj()), e);
  gdk_event_free(e);
  EXPECT_EQ(field.edit().get_placeholder_text(), " Type name, number or address");
}

TEST_F(SearchFieldTest, SizesAndTheRoundedFrame)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  const Size preferred = field.get_preferred_size();
  EXPECT_EQ(preferred.cx, 100 + 2 * dialog_units_to_pixels_x(base, 8));
  EXPECT_EQ(preferred.cy, scale_to_font_height(base, 13) + 2 * scale_to_font_height(base, 5));
  // 6 x 13 base: 8 hu = 12, 5 hu = 8 (horizontal units also for the top and bottom).
  EXPECT_EQ(SearchField::edit_rect(DialogBase{6, 13}, 200, 60), (Rect{15, 11, 185, 49}));

  const int w = field.get_allocated_width(), h = field.get_allocated_height();
  auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(s);
  gtk_widget_draw(GTK_WIDGET(field.gobj()), cr->cobj());
  if (const char *dir = std::getenv("UI_DD_SHOTS")) {
    g_mkdir_with_parents(dir, 0755);
    s->write_to_png(std::string(dir) + "/search-field.png");
  }
  const int hu8 = dialog_units_to_pixels_x(base, 8), hu5 = dialog_units_to_pixels_x(base, 5);
  // The corner lies outside the rounded frame and keeps the background colour. The next two points
  // are 1 pixel inside the top and left edges, before the edit begins, so they show the frame's
  // own white fill.
  EXPECT_EQ(pixel(s, 1, 1), 0xFFE0E2E6u);
  EXPECT_EQ(pixel(s, w / 2, hu5 + 1), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(s, hu8 + 1, h / 2), 0xFFFFFFFFu);
  // This point is on the frame line itself, where the check asks only that something other than
  // background was drawn.
  EXPECT_NE(pixel(s, w / 2, hu5), 0xFFE0E2E6u);
}
