// The three contact-list windows on test doubles of their controllers, on Xvfb.
#include "gui_events.h"
#include "my_contacts_window.h"
#include "recent_calls_window.h"
#include "search_results_window.h"

#include <cxxkez.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <atomic>
#include <map>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <memory>
#include <thread>
#include <vector>

// Last: X11's macros (None) would break the headers above.
#include <gdk/gdkx.h>

extern char **environ;

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Milliseconds returned by the clock that SetUp installs. Tests add to it to carry a fade or
// expansion forward without waiting. It is a plain variable, to be changed on the main thread.
uint64_t fake_now = 100000;

// One record shared by the doubles below. take() empties it, so a check sees just the calls made
// since the previous take(), in order. The mutex lets doubles log from other threads.
class Log
{
public:
  void add(std::string s)
  {
    std::lock_guard g(m_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> take()
  {
    std::lock_guard g(m_);
    return std::exchange(calls_, {});
  }

private:
  std::mutex m_;
  std::vector<std::string> calls_;
};

class Calls : public Rux::IInitiateConferenceControl
{
public:
  explicit Calls(Log &l) : log(l) {}
  Log &log;
  bool call_contact(const Kez::Contact &c) override
  {
    Kez::Contact k(c);
    log.add("call_contact " + k.uri.get() + "|" + k.display_name.get());
    return true;
  }
  bool chat_with_contact(const Kez::Contact &) override
  {
    log.add("chat");
    return true;
  }
};

// Logs changes and address look-ups. An address in stored_addresses counts as a duplicate, while
// saved only supplies names, so a test can name a party without making its address a duplicate.
class Contacts : public Rux::IMyContactsControl
{
public:
  explicit Contacts(Log &l) : log(l) {}
  Log &log;
  std::vector<std::string> stored_addresses;
  void add_contact(const Kez::Contact &c) override
  {
    Kez::Contact k(c);
    log.add("add_contact " + k.uri.get() + "|" + k.display_name.get());
  }
  void add_contact_with_method(const Kez::Contact &, const Kez::ContactMethod &) override {}
  bool delete_contact(const Glib::ustring &id) override
  {
    log.add("delete_contact " + id.raw());
    return true;
  }
  bool edit_contact(const Glib::ustring &id, const Kez::PbContact &c) override
  {
    Kez::PbContact k(c);
    std::string s = "edit_contact " + id.raw() + " " + k.display_name.get();
    for (int i = 0; i < k.get_contact_methods_size(); ++i) {
      std::unique_ptr<Kez::ContactMethod> m(k.get_contact_method(i));
      // One address reads "[uri type pref]" or "[uri type -]", for example "[sip:ann@a sip pref]",
      // so a lost type or preferred mark shows up in the comparison.
      s += " [" + m->uri.get() + " " + m->type.get() + " " + (m->preferred.get() ? "pref" : "-") +
           "]";
    }
    log.add(s);
    return true;
  }
  Kez::PbContact *find_contact(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_wide(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_by_address(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &a) override
  {
    // Logged before the search, so a test sees which address was checked even when nothing is
    // found.
    log.add("find " + a.raw());
    for (auto &s : stored_addresses)
      if (s == a.raw())
        return new Kez::PbContact;
    return nullptr;
  }
  std::map<std::string, std::string> saved; // address -> saved name
  // Not logged, so name look-ups made for the rows do not disturb the expected calls.
  std::string saved_name(const std::string &address) override
  {
    const auto it = saved.find(address);
    return it == saved.end() ? std::string() : it->second;
  }
};

// Stands in for the search controller without searching: the tests push results, status and
// presence into the window themselves and read here what the window asked for.
class Search : public Rux::ISearchControl
{
public:
  explicit Search(Log &l) : log(l) {}
  Log &log;
  void search(const Glib::ustring *) override {}
  void call_text(const Glib::ustring *) override {}
  void load_more(unsigned first, unsigned last) override
  {
    log.add("load_more " + std::to_string(first) + " " + std::to_string(last));
  }
  int query_presence(const Glib::ustring &a) override
  {
    log.add("query_presence " + a.raw());
    return 0;
  }
};

// The recent-calls controller's seen-mark rules over the list it handed out.
class Recent : public Rux::IRecentCallsControl
{
public:
  explicit Recent(Log &l) : log(l) {}
  Log &log;
  Kez::RecentCalls calls{50};
  // Start time of the newest call at the last mark_seen(). At 0 each missed call with a positive
  // time is new.
  int64_t seen = 0;
  // Missed means incoming (direction 2), never started, ended, and ended by the caller's hanging
  // up. An incoming call that ended for another reason does not count.
  static bool missed(Kez::ConferenceStoryboard &s)
  {
    return s.direction.get() == 2 && !s.is_started() && s.is_ended() &&
           s.get_ended_reason() == Kez::ConferenceStatusListenerEndedReason::RemoteHangup;
  }
  void clear() override { log.add("clear"); }
  void mark_seen() override
  {
    log.add("mark_seen");
    // Index 0 is the newest call, which the break in count_new_missed_calls also relies on. An
    // empty list resets the mark to 0.
    std::unique_ptr<Kez::ConferenceStoryboard> s(calls.get_call_storyboard(0));
    seen = s ? s->get_call_initiated_time64() : 0;
  }
  bool is_new_missed_call(const Kez::ConferenceStoryboard &c) override
  {
    Kez::ConferenceStoryboard s(c);
    // Strictly later: the call whose time became the mark is itself seen.
    return missed(s) && s.get_call_initiated_time64() > seen;
  }
  // Walks from the newest call and stops at the first that is seen or has no storyboard. With
  // times 3500, 3000, 2000 and 1000, the third outgoing and the others missed, a mark of 0 gives
  // 3. After mark_seen() the mark is 3500, so the first call ends the loop and the result is 0.
  int count_new_missed_calls(bool) override
  {
    int n = 0;
    for (int i = 0; i < calls.get_call_count(); ++i) {
      std::unique_ptr<Kez::ConferenceStoryboard> s(calls.get_call_storyboard(i));
      if (!s || s->get_call_initiated_time64() <= seen)
        break;
      n += missed(*s);
    }
    return n;
  }
};

// The defaults let a test write just the address, as in {{"sip:ann@a"}}.
struct Method {
  std::string uri, type = "sip";
  bool preferred = false;
};

// Without a presence value the field stays unset, which the list shows with neither label nor
// icon. That differs from a value such as -2, which reads "No status".
Kez::PbContact contact(const std::string &id, const std::string &name, std::vector<Method> methods,
                       std::optional<int> presence = std::nullopt)
{
  Kez::PbContact c;
  c.id.set(id);
  c.display_name.set(name);
  for (const Method &m : methods) {
    Kez::ContactMethod cm;
    cm.uri.set(m.uri);
    cm.type.set(m.type);
    cm.preferred.set(m.preferred);
    c.add_contact_method(&cm);
  }
  if (presence) {
    Kez::PresenceContext p("sip:x@y", Kez::PresenceContextPresenceStatus(*presence), "");
    c.presence.set(&p);
  }
  return c;
}

Kez::PbContactGroup group(std::vector<Kez::PbContact> contacts)
{
  Kez::PbContactGroup g;
  for (auto &c : contacts)
    g.add_contact(&c);
  return g;
}

// Builds c00, c01 and so on with one address apiece. The zero before a single digit keeps byte
// order equal to number order up to 99, so the sorting search list leaves the rows where the tests
// expect them.
Kez::PbContactGroup numbered(int n, const std::string &prefix = "c")
{
  std::vector<Kez::PbContact> v;
  for (int i = 0; i < n; ++i) {
    const std::string s = prefix + (i < 10 ? "0" : "") + std::to_string(i);
    v.push_back(contact(s, s, {{"sip:" + s + "@zuna.test"}}));
  }
  return group(v);
}

// Times are in seconds. An answered call starts 5 after it was initiated: initiated 2000 with
// duration 90061 gives start 2005 and end 92066. An unanswered call has start "0". An empty uri
// makes a party with no address.
void add_call(Kez::RecentCalls &calls, const std::string &name, const std::string &uri,
              int direction, bool started, int reason, int64_t initiated, int duration)
{
  const std::string start = started ? std::to_string(initiated + 5) : "0";
  const std::string end = std::to_string(initiated + 5 + duration);
  Kez::PbContact who = uri.empty() ? contact(name, name, {}) : contact(name, name, {{uri}});
  std::unique_ptr<Kez::ConferenceStoryboard> story(Kez::ConferenceStoryboard::new_from_data(
      Kez::ConferenceDirection(direction), std::to_string(initiated), start, end,
      Kez::ConferenceStatusListenerEndedReason(reason)));
  calls.add_recent_call(&who, story.get());
}

// Gives each test its own log, doubles and clock. Windows are built inside the tests, so they are
// destroyed before the doubles they point to.
class Lists : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    init_gtk();
    Kez::Persona::startup();
  }
  void SetUp() override
  {
    fake_now = 100000;
    set_ui_clock([] { return fake_now; });
  }
  // Takes the override away again, so that later tests do not run on the fake clock.
  void TearDown() override { set_ui_clock({}); }

  // A failed ASSERT in here leaves this helper but not the calling test, which goes on with its
  // next line.
  template <class W> void show(W &w, Gtk::Window &win, int height = 400)
  {
    w.create(320, height);
    win.add(w);
    win.show_all();
    // GTK gives a widget a height of 1 until its first real allocation, so being mapped is not
    // enough.
    ASSERT_TRUE(pump_until([&] { return w.get_mapped() && w.get_allocated_height() > 1; }));
    settle();
  }
  // Lets the posted work run and every fade end.
  void settle()
  {
    // The first pump starts pending animations at the present time. Moving the clock before it
    // would start them later and leave them unfinished. The added 1000 ms is well past the 130 ms
    // expansion, so the second pump can paint the end.
    pump();
    fake_now += 1000;
    pump();
    // The condition is never true, so each turn just runs the main loop for 5 ms and lets short
    // timers fire.
    for (int i = 0; i < 5; ++i)
      pump_until([] { return false; }, 5);
  }
  // Sends the press alone, since the lists act on key-down, then settles, so the row heights are
  // final when it returns.
  template <class W> void key(W &w, guint k)
  {
    send_key(w, GDK_KEY_PRESS, k);
    settle();
  }
  template <class W> int selected(W &w) { return w.selected_index(); }

  // Declared first because the doubles keep references to it: members are destroyed in reverse
  // order, so it outlives them.
  Log log;
  Calls calls{log};
  Contacts contacts{log};
  Search search{log};
  Recent recent{log};
};

int expected_height(const ListGeometry &g)
{
  return 6 * g.row_height + g.footer_height;
}

// One height is asked below the fixed one and one above it, so both growing and shrinking are
// covered for the three windows.
TEST_F(Lists, HeightIsSixRowsAndTheFooterWhateverWasAsked)
{
  for (int asked : {40, 900}) {
    SCOPED_TRACE(asked);
    Gtk::Window a, b, c;
    MyContactsWindow mine(&contacts, &calls);
    PbSearchResultsWindow found(&search, &contacts, &calls);
    RecentCallsWindow recent_calls(&recent, &contacts, &calls);
    show(mine, a, asked);
    show(found, b, asked);
    show(recent_calls, c, asked);
    EXPECT_EQ(expected_height(mine.geometry), mine.get_allocated_height());
    EXPECT_EQ(expected_height(found.geometry), found.get_allocated_height());
    EXPECT_EQ(expected_height(recent_calls.geometry), recent_calls.get_allocated_height());
    EXPECT_EQ(mine.geometry.footer_height, mine.footer_height);
  }
}

TEST(ListGeometryUnits, FromTwoFonts)
{
  // (base width, line height) of two GUI fonts.
  struct Case {
    DialogBase base;
    // Sizes follow the font. With a line height of 13 the values 13, 39 and 26 are one, three and
    // two lines, and with 17 they become 17, 51 and 34. The last value goes with the base width:
    // 75 for 6 and 100 for 8.
    ListGeometry want;
  } cases[] = {
      {{6, 13}, {3, 5, 8, 13, 39, 16, 26, Size{38, 16}, 75}},
      {{8, 17}, {4, 6, 10, 17, 51, 21, 34, Size{50, 21}, 100}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, list_geometry(c.base)) << c.base.width << "x" << c.base.height;
}

// With no rows there is nothing to select or call, so the keys and the click must leave the
// selection at -1 and the log empty.
TEST_F(Lists, EmptyListPaintsBackgroundAndFooterOnlyAndKeysDoNothing)
{
  Gtk::Window win;
  MyContactsWindow w(&contacts, &calls);
  show(w, win);
  for (guint k : {GDK_KEY_Up, GDK_KEY_Down, GDK_KEY_Page_Down, GDK_KEY_Page_Up, GDK_KEY_Return})
    key(w, k);
  send_button(w, GDK_BUTTON_PRESS, 50, 20);
  send_button(w, GDK_BUTTON_RELEASE, 50, 20);
  settle();
  EXPECT_EQ(-1, selected(w));
  EXPECT_TRUE(log.take().empty());
  // Paints now, so that the pixels read below show the present state and not an earlier picture.
  w.redraw();
  ASSERT_TRUE(w.surface);
  const int h = w.get_allocated_height();
  // Samples a grid instead of reading each pixel. The loop stops where the footer begins, which
  // has its own colours.
  for (int y = 0; y < h - w.footer_height; y += 7)
    for (int x = 0; x < w.get_allocated_width(); x += 11)
      ASSERT_EQ(0xFFFFFFFFu, pixel(w.surface, x, y)) << x << "," << y;
  EXPECT_EQ(0xFFB2B4B6u, pixel(w.surface, 5, h - w.footer_height));
  EXPECT_EQ(0xFFE1E1E1u, pixel(w.surface, 2, h - 2));
  EXPECT_EQ("0 contact(s)", w.footer_text().raw());
  // Saves the picture for viewing, in the directory named by UI_DB_SHOTS or else the current one.
  // The test does not check the file.
  w.surface->write_to_png(
      std::string(std::getenv("UI_DB_SHOTS") ? std::getenv("UI_DB_SHOTS") : ".") +
      "/contacts-empty.png");
}

TEST_F(Lists, UpAndDownWrapForContactsAndCalls)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  // Four rows, so that the click five row heights down lands below the list even with one row
  // expanded, yet above the footer, which starts at six.
  w.set_contacts(numbered(4));
  settle();
  key(w, GDK_KEY_Up);
  EXPECT_EQ(3, selected(w)) << "Up from none selects the last";
  key(w, GDK_KEY_Down);
  EXPECT_EQ(0, selected(w)) << "Down on the last wraps";
  key(w, GDK_KEY_Up);
  EXPECT_EQ(3, selected(w)) << "Up on the first selects the last";
  key(w, GDK_KEY_Up);
  EXPECT_EQ(2, selected(w));
  // A click below the last row clears the selection.
  send_button(w, GDK_BUTTON_PRESS, 30, 5 * w.geometry.row_height);
  send_button(w, GDK_BUTTON_RELEASE, 30, 5 * w.geometry.row_height);
  settle();
  EXPECT_EQ(-1, selected(w));
  EXPECT_TRUE(log.take().empty());
}

// A page is six rows: with seven rows Page Down goes from 0 to 6 and Page Up back to 0. With six
// rows there is no row a page further down.
TEST_F(Lists, PageDownNeedsMoreThanSixRows)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  w.set_contacts(numbered(6));
  settle();
  key(w, GDK_KEY_Down);
  ASSERT_EQ(0, selected(w));
  key(w, GDK_KEY_Page_Down);
  EXPECT_EQ(0, selected(w)) << "six rows: ignored";
  // The refill keeps the selected position, so row 0 is still selected without another key press.
  w.set_contacts(numbered(7));
  settle();
  ASSERT_EQ(0, selected(w));
  key(w, GDK_KEY_Page_Down);
  EXPECT_EQ(6, selected(w));
  key(w, GDK_KEY_Page_Up);
  EXPECT_EQ(0, selected(w));
}

TEST_F(Lists, SelectingExpandsOver130msAndScrollsIntoView)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  MyContactsWindow m(&contacts, &calls);
  show(m, a);
  const ListGeometry &g = m.geometry;
  // Ten rows exceed the six that fit, so the list has something to scroll.
  m.set_contacts(numbered(10));
  settle();
  ASSERT_EQ(10 * g.row_height, m.v_scroll.range());
  // Uses send_key and pump because key() would settle and move the clock past the whole expansion.
  send_key(m, GDK_KEY_PRESS, GDK_KEY_Down);
  pump();
  // The range follows the target at once; the shown height takes 130 ms.
  EXPECT_EQ(10 * g.row_height + g.expansion_height, m.v_scroll.range());
  auto *row = m.row_at_index(0);
  fake_now += 65;
  m.redraw();
  // At 65 of 130 ms current_height still holds the collapsed height. It takes the new value when
  // the expansion is complete, while target_height has it from the start.
  EXPECT_EQ(g.row_height, row->current_height);
  EXPECT_EQ(g.row_height + g.expansion_height, row->target_height);
  fake_now += 65;
  m.redraw();
  EXPECT_EQ(g.row_height + g.expansion_height, row->current_height);
  settle();
  // Up from the first: the last row, its expanded bottom at the view's bottom.
  key(m, GDK_KEY_Up);
  ASSERT_EQ(9, selected(m));
  // Position equals range minus page exactly when the view ends at the list's end. The range must
  // count the expanded part, or the last row's details would stay below the view.
  EXPECT_EQ(m.v_scroll.range() - m.v_scroll.page(), m.v_scroll.position());
  EXPECT_EQ(10 * g.row_height + g.expansion_height, m.v_scroll.range());
  // Down wraps to the first, scrolled back so its top is the view's top.
  key(m, GDK_KEY_Down);
  ASSERT_EQ(0, selected(m));
  EXPECT_EQ(0, m.v_scroll.position());
}

// A list shorter than its view: selecting its row expands it in place. The bar's page is
// clamped to the length the list had when it last painted, which is not the view's height.
TEST_F(Lists, SelectingTheOnlyRowDoesNotScroll)
{
  Gtk::Window a;
  MyContactsWindow m(&contacts, &calls);
  show(m, a);
  m.set_contacts(numbered(1));
  settle();
  // Paints the one-row list first, so the bar's page is already clamped to that short length when
  // the key arrives.
  m.redraw();
  // Judged before the next paint, as a press that follows at once is.
  send_key(m, GDK_KEY_PRESS, GDK_KEY_Down);
  EXPECT_EQ(0, selected(m));
  EXPECT_EQ(0, m.v_scroll.position());
  // Half a row down must still hit row 0. A scrolled list would put another part of the row, or
  // nothing, under that point.
  EXPECT_EQ(m.row_at_index(0), m.row_at_point(20, m.geometry.row_height / 2));
}

TEST_F(Lists, CallButtonSelectsOnPressAndCallsOnRelease)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  const ListGeometry &g = w.geometry;
  w.set_contacts(numbered(3));
  settle();
  const int row_w = w.rows_area().width();
  // Centre of the button, measured from the right edge of the rows: the margin, then half the
  // button's width.
  const double bx = row_w - g.margin_x - g.call_button.cx / 2.0;
  // Row 1 begins one row height down because nothing is selected yet, so row 0 is not expanded.
  const double by = g.row_height + g.margin_y + g.call_button.cy / 2.0; // row 1
  send_motion(w, bx, by);
  settle();
  send_button(w, GDK_BUTTON_PRESS, bx, by);
  settle();
  EXPECT_EQ(1, selected(w));
  // The press may select the row but must not call yet. The call belongs to the release over the
  // same button.
  EXPECT_TRUE(log.take().empty());
  send_button(w, GDK_BUTTON_RELEASE, bx, by);
  settle();
  EXPECT_EQ(std::vector<std::string>{"call_contact sip:c01@zuna.test|c01"}, log.take());

  // Released elsewhere: nothing.
  send_motion(w, bx, by);
  send_button(w, GDK_BUTTON_PRESS, bx, by);
  settle();
  // This point is in row 0, away from the pressed button, so the release must not count as a
  // click.
  send_motion(w, 20, 2);
  send_button(w, GDK_BUTTON_RELEASE, 20, 2);
  settle();
  EXPECT_TRUE(log.take().empty());

  // Enter and a double click call the selected row wherever the pointer is.
  key(w, GDK_KEY_Down);
  ASSERT_EQ(2, selected(w));
  key(w, GDK_KEY_Return);
  EXPECT_EQ(std::vector<std::string>{"call_contact sip:c02@zuna.test|c02"}, log.take());
  // Sent without a plain press before it, which would have moved the selection to the row under
  // the pointer. The point is in row 0 while row 2 stays selected, so the call must go to row 2.
  send_button(w, GDK_2BUTTON_PRESS, 30, 5);
  settle();
  const auto after = log.take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ("call_contact sip:c02@zuna.test|c02", after.back());
}

// Selects the first row in each of the three windows and checks that its expanded part offers a
// single link: editing for a stored contact, adding for a search result or a call.
TEST_F(Lists, OnlyTheFirstLinkIsEverShown)
{
  Gtk::Window a, b, c;
  MyContactsWindow m(&contacts, &calls);
  PbSearchResultsWindow s(&search, &contacts, &calls);
  RecentCallsWindow r(&recent, &contacts, &calls);
  show(m, a);
  show(s, b);
  show(r, c);
  m.set_contacts(numbered(2));
  s.set_results(numbered(2), true, true);
  add_call(recent.calls, "Ann", "sip:ann@zuna.test", 1, true, 1, 100, 90);
  r.set_recent_calls(recent.calls);
  settle();
  key(m, GDK_KEY_Down);
  key(s, GDK_KEY_Down);
  key(r, GDK_KEY_Down);
  for (auto views : {m.row_views(), s.row_views(), r.row_views()}) {
    ASSERT_FALSE(views.empty());
    ASSERT_TRUE(views[0].expanded);
    ASSERT_EQ(1u, views[0].links.size());
  }
  EXPECT_EQ("Edit contact", m.row_views()[0].links[0].text.raw());
  EXPECT_EQ("Add to my contacts", s.row_views()[0].links[0].text.raw());
  EXPECT_EQ("Add to my contacts", r.row_views()[0].links[0].text.raw());
}

// Rows are made per address: two for Ann, none for Nobody, one each for Bob and Cy, four in total.
// The second line is the address without its scheme.
TEST_F(Lists, ContactsRowsPerAddressAndSelectionPositionKept)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  w.set_contacts(
      group({contact("1", "Ann", {{"sip:ann@a"}, {"sip:ann@b"}}, 2), contact("2", "Nobody", {}),
             contact("3", "Bob", {{"bob@c"}}), contact("4", "Cy", {{"sip:cy@d"}}, -2)}));
  settle();
  auto v = w.row_views();
  ASSERT_EQ(4u, v.size());
  EXPECT_EQ("Ann", v[0].line1.raw());
  EXPECT_EQ("ann@a", v[0].line2.raw());
  EXPECT_EQ("Away", v[0].status.raw());
  EXPECT_EQ(24612u, v[0].icon);
  EXPECT_EQ("ann@b", v[1].line2.raw());
  EXPECT_EQ("Bob", v[2].line1.raw());
  EXPECT_EQ("", v[2].status.raw()) << "unbound presence: no label";
  EXPECT_EQ(0u, v[2].icon) << "unbound presence: no icon";
  EXPECT_EQ("No status", v[3].status.raw());
  EXPECT_EQ("4 contact(s)", w.footer_text().raw());
  w.redraw();
  w.surface->write_to_png(
      std::string(std::getenv("UI_DB_SHOTS") ? std::getenv("UI_DB_SHOTS") : ".") + "/contacts.png");

  key(w, GDK_KEY_Down);
  key(w, GDK_KEY_Down);
  key(w, GDK_KEY_Down);
  // Position 2 is Bob here. The refill puts Bob at 0, Cy at 1 and Dee at 2, and the selection
  // follows the position, not the contact.
  ASSERT_EQ(2, selected(w));
  // Ann deleted: the row that moved into position 2 is selected.
  w.set_contacts(group({contact("3", "Bob", {{"bob@c"}}), contact("4", "Cy", {{"sip:cy@d"}}),
                        contact("5", "Dee", {{"sip:dee@e"}})}));
  settle();
  EXPECT_EQ(2, selected(w));
  EXPECT_EQ("Dee", w.row_views()[2].line1.raw());
  EXPECT_TRUE(w.row_views()[2].expanded);
}

TEST_F(Lists, ContactsEditKeepsEveryOtherAddressAndDeleteUsesTheId)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  w.set_contacts(group({contact(
      "id7", "Ann",
      {{"sip:ann@a", "sip", true}, {"tel:123", "tel", false}, {"sip:ann@c", "sip", false}})}));
  settle();
  // Result 1 saves, 3 deletes and 2 changes nothing. The dialog below captures this variable by
  // reference, so changing result changes its next answer.
  ContactDialogAnswer answer{1, "Ann B", "sip:new@x"};
  std::vector<std::string> shown;
  w.dialogs.edit = [&](const Glib::ustring &n, const Glib::ustring &addr) {
    shown.push_back(n.raw() + "|" + addr.raw());
    return answer;
  };
  // Held to the end of the test, so the edit flows below run while this thread has the lock.
  std::lock_guard guard(w.row_lock);
  auto data = w.row_at_index(1)->data;
  w.edit_flow(data);
  EXPECT_EQ(std::vector<std::string>{"Ann|tel:123"}, shown);
  // Row 1 is the second address. Its uri is replaced but it keeps the type tel and its place, and
  // the first address stays preferred. The name changes for the whole contact.
  EXPECT_EQ(
      std::vector<std::string>{"edit_contact id7 Ann B [sip:ann@a sip pref] [sip:new@x tel -] "
                               "[sip:ann@c sip -]"},
      log.take());
  answer.result = 3;
  w.edit_flow(data);
  EXPECT_EQ(std::vector<std::string>{"delete_contact id7"}, log.take());
  answer.result = 2;
  w.edit_flow(data);
  EXPECT_TRUE(log.take().empty());
}

// The flow is the add dialog, the look-up, the question and then the add. Answering no ends it
// after the look-up, so the first run logs just "find".
TEST_F(Lists, ContactsAddAsksBeforeADuplicate)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  contacts.stored_addresses = {"sip:dup@x"};
  bool yes = false;
  int asked = 0;
  w.dialogs.add = [](const Glib::ustring &, const Glib::ustring &) {
    return ContactDialogAnswer{1, "Dup", "sip:dup@x"};
  };
  w.dialogs.yes_no = [&](unsigned title, unsigned text) {
    EXPECT_EQ(13345u, title);
    EXPECT_EQ(13346u, text);
    ++asked;
    return yes;
  };
  w.on_command(MyContactsWindow::kAddContactLink, BN_CLICKED);
  EXPECT_EQ(std::vector<std::string>{"find sip:dup@x"}, log.take());
  yes = true;
  w.on_command(MyContactsWindow::kAddContactLink, BN_CLICKED);
  EXPECT_EQ((std::vector<std::string>{"find sip:dup@x", "add_contact sip:dup@x|Dup"}), log.take());
  // One question per command: the first answer is not remembered for the second.
  EXPECT_EQ(2, asked);
}

TEST_F(Lists, SearchTypedRowFootersAndPages)
{
  Gtk::Window a;
  PbSearchResultsWindow w(&search, &contacts, &calls);
  bool parent_activated = false;
  w.signal_activate_parent().connect([&] { parent_activated = true; });
  show(w, a);
  // Typed text becomes a row of its own that can be called before results arrive. Its first line
  // is the text as typed, its second the text without the scheme.
  w.set_search_text("sip:555");
  w.set_status(true, 0);
  settle();
  auto v = w.row_views();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ("sip:555", v[0].line1.raw());
  EXPECT_EQ("555", v[0].line2.raw());
  EXPECT_EQ("Searching...", w.footer_text().raw());
  // An empty result leaves the typed row in place, which is why Down and Return below can still
  // select it and call it.
  EXPECT_EQ(0, w.set_results(Kez::PbContactGroup(), true, true));
  // Once the search is over, the second argument chooses the footer: -1 reports the matches and 3
  // says the service is disabled.
  w.set_status(false, -1);
  EXPECT_EQ("No exact match in phonebook.", w.footer_text().raw());
  w.set_status(false, 3);
  EXPECT_EQ("Phonebook service has been disabeled", w.footer_text().raw());
  // Selecting the row asks for its presence and Return calls it. With no contact behind it, the
  // typed text serves as both address and name.
  key(w, GDK_KEY_Down);
  key(w, GDK_KEY_Return);
  EXPECT_EQ((std::vector<std::string>{"query_presence sip:555", "call_contact sip:555|sip:555"}),
            log.take());

  // Results replace the typed row, sorted by name bytes; "or more" until complete.
  EXPECT_EQ(3, w.set_results(
                   group({contact("1", "bob", {{"sip:b@x"}}), contact("2", "Bob", {{"sip:B@x"}}),
                          contact("3", "Al", {{"sip:a@x"}})}),
                   true, false));
  w.set_status(false, -1);
  settle();
  v = w.row_views();
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ("Al", v[0].line1.raw());
  EXPECT_EQ("Bob", v[1].line1.raw());
  EXPECT_EQ("bob", v[2].line1.raw());
  EXPECT_EQ("3 or more match(es) in phonebook.", w.footer_text().raw());

  // Twelve results; scrolling so the last shown row nears the count asks for more.
  w.set_results(numbered(12), true, false);
  settle();
  // Drops what filling the list may have logged, so that the next take() shows the effect of
  // scrolling.
  log.take();
  // A negative count scrolls down. With six rows in view, the last one shown is 3 + 6 - 1 = 8.
  w.scroll_results(-3);
  settle();
  auto asked = log.take();
  ASSERT_FALSE(asked.empty());
  // Three rows down: rows 3 to 8 shown.
  EXPECT_EQ("load_more 3 8", asked.back());

  // Down on the last row activates the parent and asks for more instead of wrapping.
  key(w, GDK_KEY_Up);
  ASSERT_EQ(11, selected(w));
  log.take();
  key(w, GDK_KEY_Down);
  EXPECT_EQ(11, selected(w));
  EXPECT_TRUE(parent_activated);
  auto more = log.take();
  ASSERT_FALSE(more.empty());
  // This request names rows 0 to 11, the whole list, and not just the six in view.
  EXPECT_EQ("load_more 0 11", more.back());
  // A next page keeps the selection index.
  w.set_results(numbered(14), false, true);
  settle();
  EXPECT_EQ(11, selected(w));
  // The next page was passed as the full list of 14 and not as an addition to the 12, so the
  // footer counts 14. The third argument was true, so "or more" is gone.
  w.set_status(false, -1);
  EXPECT_EQ("14 match(es) in phonebook.", w.footer_text().raw());

  // Clearing the text empties the list.
  w.set_search_text("");
  EXPECT_EQ(0u, w.row_count());
}

// Presence belongs to the selected row alone: selecting asks for it, an answer is matched by
// address without the scheme, and moving on forgets it.
TEST_F(Lists, SearchPresenceOnlyForTheSelectedRow)
{
  Gtk::Window a;
  PbSearchResultsWindow w(&search, &contacts, &calls);
  show(w, a);
  w.set_results(group({contact("1", "A", {{"sip:a@x"}}), contact("2", "B", {{"sip:b@x:5060"}})}),
                true, true);
  settle();
  key(w, GDK_KEY_Down);
  EXPECT_EQ(std::vector<std::string>{"query_presence sip:a@x"}, log.take());
  w.set_presence("a@x",
                 Kez::PresenceContext("a@x", Kez::PresenceContextPresenceStatus::Online, ""));
  EXPECT_EQ("Online", w.row_views()[0].status.raw()) << "scheme ignored";
  key(w, GDK_KEY_Down);
  EXPECT_EQ(std::vector<std::string>{"query_presence sip:b@x:5060"}, log.take());
  EXPECT_EQ("", w.row_views()[0].status.raw()) << "collapsing forgets the presence";
  // A late answer for the row no longer selected is dropped.
  w.set_presence("sip:a@x",
                 Kez::PresenceContext("a@x", Kez::PresenceContextPresenceStatus::Busy, ""));
  EXPECT_EQ("", w.row_views()[0].status.raw());
  EXPECT_EQ("", w.row_views()[1].status.raw());
  // The row is found by the first argument, not by the address inside the context, which lacks the
  // port here. The colon before 5060 must not be taken for the end of a scheme.
  w.set_presence("b@x:5060",
                 Kez::PresenceContext("b@x", Kez::PresenceContextPresenceStatus::Busy, ""));
  EXPECT_EQ("Busy", w.row_views()[1].status.raw());
}

TEST_F(Lists, CallsMissedFrameAndCountGoAfterHideAndShow)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  show(w, a);
  // Added oldest first but listed newest first, so the rows read Miss, Out, Old.
  add_call(recent.calls, "Old", "sip:old@x", 2, false, 2, 1000, 0);
  // 3661 + 86400 is one day, one hour, one minute and one second, the "1d 01:01:01" expected
  // below.
  add_call(recent.calls, "Out", "sip:out@x", 1, true, 1, 2000, 3661 + 86400);
  add_call(recent.calls, "Miss", "sip:miss@x", 2, false, 2, 3000, 0);
  add_call(recent.calls, "NoAddress", "", 2, false, 2, 3500, 0);
  w.set_recent_calls(recent.calls);
  settle();
  auto v = w.row_views();
  ASSERT_EQ(3u, v.size()) << "a call without an address is not listed";
  EXPECT_EQ("Miss", v[0].line1.raw());
  // A position of 0 from rfind means the line starts with the word. The start time after it
  // depends on the local time zone and format, so it is not compared.
  EXPECT_EQ(0u, v[0].line2.raw().rfind("Missed ", 0)) << v[0].line2;
  EXPECT_EQ(24626u, v[0].icon);
  EXPECT_TRUE(v[0].framed);
  EXPECT_EQ(0u, v[1].line2.raw().rfind("Outgoing ", 0));
  EXPECT_FALSE(v[1].framed);
  // The controller's count: the unlisted call is missed too.
  EXPECT_EQ("3 missed call(s)", w.footer_text().raw());
  key(w, GDK_KEY_Down);
  key(w, GDK_KEY_Down);
  v = w.row_views();
  ASSERT_TRUE(v[1].expanded);
  EXPECT_EQ((std::vector<Glib::ustring>{"Duration 1d 01:01:01", "out@x"}), v[1].expanded_lines);
  // In this window the expanded part is 26 units scaled to the GUI font, added to the normal row
  // height.
  EXPECT_EQ(w.geometry.row_height +
                scale_to_font_height(measure_dialog_base(get_default_gui_font()), 26),
            v[1].h);
  w.redraw();
  w.surface->write_to_png(
      std::string(std::getenv("UI_DB_SHOTS") ? std::getenv("UI_DB_SHOTS") : ".") + "/calls.png");

  // Hiding marks the calls as seen. The mark becomes 3500, the time of the newest call, although
  // that call is not listed. After show() no call is later than it, so the frame and the footer's
  // count are gone.
  w.hide();
  settle();
  EXPECT_EQ(std::vector<std::string>{"mark_seen"}, log.take());
  w.show();
  settle();
  EXPECT_EQ(0, w.v_scroll.position());
  EXPECT_FALSE(w.row_views()[0].framed);
  EXPECT_EQ("", w.footer_text().raw());

  // "Clear history" clears without asking.
  w.on_command(RecentCallsWindow::kClearHistoryLink, BN_CLICKED);
  // The double only logs the request, so what is checked is that the link reaches the controller
  // directly.
  EXPECT_EQ(std::vector<std::string>{"clear"}, log.take());
}

// A failed outgoing call (busy, not found) reads "Outgoing" and, opened, its duration, as every
// outgoing call does; a screen reader reads the same lines.
TEST_F(Lists, CallsAFailedCallReadsOutgoing)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  show(w, a);
  add_call(recent.calls, "Busy", "sip:busy@x", 1, true, 13, 1000, 0);
  add_call(recent.calls, "Nobody", "sip:nobody@x", 1, true, 9, 2000, 0);
  w.set_recent_calls(recent.calls);
  settle();
  auto v = w.row_views();
  ASSERT_EQ(2u, v.size());
  for (const RowView &row : v) {
    EXPECT_EQ(0u, row.line2.raw().rfind("Outgoing ", 0)) << row.line2;
    EXPECT_EQ(24624u, row.icon);
  }
  key(w, GDK_KEY_Down);
  v = w.row_views();
  ASSERT_TRUE(v[0].expanded);
  EXPECT_EQ((std::vector<Glib::ustring>{"Duration 00:00:00", "nobody@x"}), v[0].expanded_lines);
  AtkObject *list = gtk_widget_get_accessible(GTK_WIDGET(w.gobj()));
  // Returns a new reference, which is given back with g_object_unref below.
  AtkObject *item = atk_object_ref_accessible_child(list, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ("Nobody", atk_object_get_name(item));
  const std::string described = atk_object_get_description(item);
  EXPECT_EQ(0u, described.rfind("Outgoing ", 0)) << described;
  // The description joins the row's second line and its expanded lines with line breaks.
  EXPECT_NE(std::string::npos, described.find("\nDuration 00:00:00")) << described;
  g_object_unref(item);
  key(w, GDK_KEY_Down);
  v = w.row_views();
  ASSERT_TRUE(v[1].expanded);
  EXPECT_EQ((std::vector<Glib::ustring>{"Duration 00:00:00", "busy@x"}), v[1].expanded_lines);
}

// Every row of a saved party reads the name the user saved, whatever the call was named when it
// was listed; the list keeps the stored name, and a party with no saved name keeps its own.
TEST_F(Lists, CallsNameTheSavedParty)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  show(w, a);
  // Two calls use this address under different names, bob and Bob Example, and both rows must show
  // the saved name. carol has no entry and keeps the name stored with the call.
  contacts.saved["sip:bob@x"] = "Bob Baresip";
  add_call(recent.calls, "bob", "sip:bob@x", 2, true, 2, 1000, 60);
  add_call(recent.calls, "carol", "sip:carol@x", 1, true, 13, 2000, 0);
  add_call(recent.calls, "Bob Example", "sip:bob@x", 1, true, 1, 3000, 5);
  w.set_recent_calls(recent.calls);
  settle();
  const auto v = w.row_views();
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ("Bob Baresip", v[0].line1.raw());
  EXPECT_EQ("carol", v[1].line1.raw());
  EXPECT_EQ("Bob Baresip", v[2].line1.raw());
  // Index 2 is the oldest call, the one added first as bob. The saved name is applied when
  // showing, so the stored one must be unchanged.
  std::unique_ptr<Kez::PbContact> stored(recent.calls.get_call_contact(2));
  ASSERT_TRUE(stored);
  EXPECT_EQ("bob", stored->display_name.get());
}

// A new missed call's frame goes round the row as painted: the last picture of a collapse
// shows the frame's bottom edge (nothing paints again after it).
TEST_F(Lists, CallsMissedFrameFollowsACollapsingRow)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  show(w, a);
  add_call(recent.calls, "Miss", "sip:miss@x", 2, false, 2, 3000, 0);
  w.set_recent_calls(recent.calls);
  settle();
  key(w, GDK_KEY_Down);
  ASSERT_TRUE(w.row_views().at(0).expanded);
  ASSERT_TRUE(w.row_views().at(0).framed);
  const int h = w.geometry.row_height;
  // Reads the middle pixel of line y. The surface is flushed before its memory is read, the stride
  // is in bytes and so is added before the cast, and the mask drops alpha.
  auto colour_at = [&](int y) {
    w.surface->flush();
    const auto *row =
        reinterpret_cast<const uint32_t *>(w.surface->get_data() + y * w.surface->get_stride());
    return row[w.surface->get_width() / 2] & 0xFFFFFFu;
  };
  // Clearing the selection starts the collapse at the present fake time. settle() is avoided
  // because it would jump past the halfway picture.
  w.select_row(nullptr);
  fake_now += 65;
  w.redraw();
  // After 65 of 130 ms half of the expansion is left. Two pixels above that edge must lie on the
  // frame. When the collapse ends the frame is at h - 2, and h + 2 is already white.
  const int halfway = h + w.geometry.expansion_height / 2;
  EXPECT_EQ(0xC1E1F7u, colour_at(halfway - 2)) << "halfway through the collapse";
  fake_now += 65;
  w.redraw();
  EXPECT_EQ(0xC1E1F7u, colour_at(h - 2)) << "at the end of the collapse";
  EXPECT_EQ(0xFFFFFFu, colour_at(h + 2));
}

TEST_F(Lists, CallsAddChecksTheEnteredAddress)
{
  Gtk::Window a;
  RecentCallsWindow w(&recent, &contacts, &calls);
  show(w, a);
  add_call(recent.calls, "Ann", "sip:shown@x", 1, true, 1, 1000, 5);
  w.set_recent_calls(recent.calls);
  settle();
  // The address the row shows is stored, but the one the dialog returns is not. A check of the
  // shown address would raise the question and fail the test.
  contacts.stored_addresses = {"sip:shown@x"};
  w.dialogs.add = [](const Glib::ustring &n, const Glib::ustring &addr) {
    EXPECT_EQ("Ann", n.raw());
    EXPECT_EQ("sip:shown@x", addr.raw());
    return ContactDialogAnswer{1, "Ann", "sip:typed@x"};
  };
  w.dialogs.yes_no = [](unsigned, unsigned) {
    ADD_FAILURE() << "no duplicate of the entered address";
    return false;
  };
  // A unique_lock so that it can be released before add_flow, which works on the copied row data.
  std::unique_lock guard(w.row_lock);
  auto data = w.row_at_index(0)->data;
  guard.unlock();
  w.add_flow(data);
  EXPECT_EQ((std::vector<std::string>{"find sip:typed@x", "add_contact sip:typed@x|Ann"}),
            log.take());
}

// Fills from four threads while the pointer moves and clicks over the window.
// Renders and animations a fill posted to the main loop find the window gone and do nothing
// (the sanitizer build catches any use of the freed window).
TEST_F(Lists, WorkPostedForADestroyedWindowIsDropped)
{
  for (int round = 0; round < 3; ++round) {
    Gtk::Window a;
    {
      auto w = std::make_unique<MyContactsWindow>(&contacts, &calls);
      show(*w, a);
      // Filling from another thread leaves the painting to work posted to the main loop.
      std::thread fill([&] { w->set_contacts(numbered(8)); });
      fill.join();
      if (round > 0)
        key(*w, GDK_KEY_Down); // an expansion under way
      // Joined without running the main loop, so the posted work is still queued when w is freed
      // at the end of the scope.
      fill = std::thread([&] { w->set_contacts(numbered(3 + round)); });
      fill.join();
      // Takes the list out of its parent before the unique_ptr frees it.
      a.remove();
    }
    // Runs the loop and moves the clock on, so that leftover work or animation steps get their
    // chance to fire after the window is gone.
    for (int i = 0; i < 10; ++i)
      pump_until([] { return false; }, 10);
    fake_now += 1000;
    pump();
  }
  SUCCEED();
}

TEST_F(Lists, FillsFromFourThreadsUnderPointerTraffic)
{
  // Drops the fake clock, as the animations here must run in real time while the loop is busy.
  set_ui_clock({});
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  const XID xid = gdk_x11_window_get_xid(a.get_window()->gobj());
  // Sixty moves, each followed by a click, with coordinates relative to the window: x runs from 21
  // to 80 and y stays between 5 and 154.
  const std::string script = "for i in $(seq 60); do xdotool mousemove --window " +
                             std::to_string(xid) +
                             " $((20 + i % 200)) $((5 + (i * 7) % 150)) click 1; done";
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pointer = 0;
  ASSERT_EQ(0, posix_spawnp(&pointer, "sh", nullptr, nullptr, const_cast<char **>(argv), environ));
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      // Each thread fills 500 times with 1 to 12 rows, so the list keeps crossing the six-row
      // limit where scrolling starts. The prefix t0 to t3 tells the threads apart.
      for (int i = 0; i < 500; ++i)
        w.set_contacts(numbered(1 + (i + t) % 12, "t" + std::to_string(t)));
      ++done;
    });
  // The main loop has to keep running during the fills to handle pointer events and posted work.
  // Joining at once would block it and leave nothing for the fills to compete with.
  while (done < 4)
    pump_until([] { return false; }, 5);
  for (auto &t : workers)
    t.join();
  int status = 0;
  // WNOHANG keeps the wait from blocking, so the remaining clicks are still handled.
  while (waitpid(pointer, &status, WNOHANG) == 0)
    pump_until([] { return false; }, 10);
  // One more fill after the others have ended gives a known final state. Leftover work from
  // earlier fills must not bring back older rows.
  std::thread last([&] { w.set_contacts(numbered(9, "last")); });
  last.join();
  for (int i = 0; i < 20; ++i)
    pump_until([] { return false; }, 10);
  auto v = w.row_views();
  ASSERT_EQ(9u, v.size());
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ("last0" + std::to_string(i), v[i].line1.raw());
  EXPECT_EQ("9 contact(s)", w.footer_text().raw());
  set_ui_clock([] { return fake_now; });
}
} // namespace

// A screen reader reads each row as a list item named as the row shows it (its display name, the
// address when there is none) and described by its other lines, placed where it is drawn,
// selectable and selected by its click; the window's drawn links follow the rows, then the
// footer's text as a label.
TEST_F(Lists, RowsAreAccessibleListItemsNamedAsShown)
{
  Gtk::Window a;
  MyContactsWindow w(&contacts, &calls);
  show(w, a);
  w.set_contacts(group(
      {contact("1", "Ann", {{"sip:ann@a"}, {"sip:ann@b"}}), contact("2", "", {{"sip:anon@c"}})}));
  settle();
  AtkObject *list = gtk_widget_get_accessible(GTK_WIDGET(w.gobj()));
  ASSERT_EQ(atk_object_get_role(list), ATK_ROLE_LIST);
  // Three rows, the link that adds a contact, and the footer's text.
  ASSERT_EQ(atk_object_get_n_accessible_children(list), 5);
  const std::vector<RowView> views = w.row_views();
  // The third contact has no name, so its address serves as the name and the description stays
  // empty instead of repeating it.
  const char *names[] = {"Ann", "Ann", "anon@c", "Add new contact", "3 contact(s)"};
  const char *descriptions[] = {"ann@a", "ann@b", "", "", ""};
  gint lx = 0, ly = 0;
  // Item extents are relative to the toplevel window and row views to the list, so the list's own
  // origin is subtracted below.
  atk_component_get_extents(ATK_COMPONENT(list), &lx, &ly, nullptr, nullptr, ATK_XY_WINDOW);
  std::vector<AtkObject *> items;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    AtkObject *item = atk_object_ref_accessible_child(list, i);
    ASSERT_NE(item, nullptr);
    items.push_back(item);
    EXPECT_STREQ(atk_object_get_name(item), names[i]);
    EXPECT_STREQ(atk_object_get_description(item), descriptions[i]);
    if (i == 3) {
      EXPECT_EQ(atk_object_get_role(item), ATK_ROLE_LINK);
      continue;
    }
    if (i == 4) {
      EXPECT_EQ(atk_object_get_role(item), ATK_ROLE_LABEL);
      // The footer's text offers nothing to click, so its action must report failure.
      EXPECT_FALSE(atk_action_do_action(ATK_ACTION(item), 0));
      continue;
    }
    EXPECT_EQ(atk_object_get_role(item), ATK_ROLE_LIST_ITEM);
    gint x = 0, y = 0, width = 0, height = 0;
    atk_component_get_extents(ATK_COMPONENT(item), &x, &y, &width, &height, ATK_XY_WINDOW);
    EXPECT_EQ(x - lx, views[size_t(i)].x);
    EXPECT_EQ(y - ly, views[size_t(i)].y);
    EXPECT_EQ(height, views[size_t(i)].h);
    AtkStateSet *states = atk_object_ref_state_set(item);
    EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTABLE));
    EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SHOWING));
    EXPECT_FALSE(atk_state_set_contains_state(states, ATK_STATE_SELECTED));
    g_object_unref(states);
  }
  // The second row's click selects it, as the pointer's would.
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(items[1]), 0));
  settle();
  EXPECT_EQ(1, selected(w));
  // Fetched again, because the set read in the loop dates from before the click.
  AtkStateSet *states = atk_object_ref_state_set(items[1]);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTED));
  g_object_unref(states);
  for (AtkObject *item : items)
    g_object_unref(item);

  // Rows scrolled out of the view are there, but not showing.
  w.set_contacts(numbered(10));
  settle();
  // Ten rows, plus the link and the footer's text.
  ASSERT_EQ(atk_object_get_n_accessible_children(list), 12);
  // Six rows fit, so row 0 is in view and row 9 is below it. Both count as visible, but only the
  // one in view as showing.
  for (int i : {0, 9}) {
    AtkObject *item = atk_object_ref_accessible_child(list, i);
    AtkStateSet *row_states = atk_object_ref_state_set(item);
    EXPECT_EQ(atk_state_set_contains_state(row_states, ATK_STATE_SHOWING), i == 0) << i;
    EXPECT_TRUE(atk_state_set_contains_state(row_states, ATK_STATE_VISIBLE)) << i;
    g_object_unref(row_states);
    g_object_unref(item);
  }
}
