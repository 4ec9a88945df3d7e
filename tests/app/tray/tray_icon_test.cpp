// The notification-area icon on a real X server under openbox, with trayer as the XEmbed tray
// (both started here and stopped by their pids), and no session bus: the icon embeds and comes
// back after the tray restarts, its menu and click reach the owner, hiding takes the window
// off the screen and the taskbar, and without any tray the window is iconified instead.
#include "tray_icon.h"

#include "kez_child_process.h"
#include "kez_openbox.h"
#include "kez_temp_files.h"
#include "kez_test_time.h"
#include "string_table.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>

#include <mutex>
#include <thread>

// X11 last: its macros would clash with the headers above.
#include <gdk/gdkx.h>
#include "kez_tray_host.h"
#include "tray_test_fakes.h"

using Rux::GUI::TrayIconImpl;
using kez_test::wait_until;

namespace
{
// Created by the global SetUp and deleted by its TearDown. The fixture's host member reads
// scratch->path in its initializer, so a TrayIconTest can be constructed only between the two.
KezTempDir *scratch;
// Guards debug_lines, because GLib runs the log handler on whichever thread logs.
std::mutex debug_lock;
std::vector<std::string> debug_lines;

// Keeps a copy of each debug message, then hands every message to GLib's default handler, so
// normal log output goes on. The level is a set of bits, hence the mask instead of a comparison.
void record_debug(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  if (level & G_LOG_LEVEL_DEBUG) {
    std::lock_guard guard(debug_lock);
    debug_lines.emplace_back(message);
  }
  g_log_default_handler(domain, level, message, data);
}

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    scratch = new KezTempDir("tray-icon");
    // No session bus at all: nothing may look for one or start one.
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // GIO falls back to a socket named bus in the runtime directory when the address variable is
    // unset. Pointing the directory at the scratch one keeps a developer's own session bus out of
    // reach.
    g_setenv("XDG_RUNTIME_DIR", scratch->path.c_str(), TRUE);
    g_log_set_default_handler(record_debug, nullptr);
    ASSERT_TRUE(openbox_.start(20000, "_NET_WM_STATE", scratch->path / "openbox.log"))
        << "openbox did not come up";
    // Static, so it outlives SetUp and GTK stays initialised for all the tests.
    static Gtk::Main kit;
  }
  void TearDown() override
  {
    // The openbox log lies under scratch, so openbox is stopped before scratch is deleted.
    openbox_.stop();
    delete scratch;
  }

private:
  kez_test::Openbox openbox_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Environment);

// Dispatches whatever is ready on the default main context and returns without blocking once
// nothing is left. Passed to the waits, it lets GTK handle X events and calls queued from other
// threads while a test polls.
void pump()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

using tray_test::Settings;

// One recorded notify call. on_main tells whether it came on the thread that built the notifier,
// and click is kept so a test can play the user's click later.
struct Balloon
{
  std::string title, text;
  unsigned flags, timeout;
  bool on_main;
  std::function<void()> click;
};

// Stands in for the desktop notifier: it shows nothing, appends each call to the fixture's vector
// and reports success. It holds that vector by reference, so the vector must outlive it.
class Notifier : public Rux::GUI::IBalloonNotifier
{
public:
  explicit Notifier(std::vector<Balloon> &out) : out_(out) {}
  bool notify(const Glib::ustring &title, const Glib::ustring &text, unsigned flags,
              unsigned timeout, std::function<void()> click) override
  {
    out_.push_back({title, text, flags, timeout, g_thread_self() == main_, click});
    return true;
  }

private:
  std::vector<Balloon> &out_;
  // Taken at construction, which the fixture does on the test's main thread; notify compares its
  // caller with it.
  GThread *main_ = g_thread_self();
};

using tray_test::Owner;

using tray_test::picture;

// Gives each test a fresh window, owner and icon. Trayer is not started here: tests that need one
// call start_tray, and the others run with no tray.
class TrayIconTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    window.set_title("tray owner");
    window.set_default_size(300, 200);
    window.show_all();
    // Mapping goes through openbox and is asynchronous. Without this wait, a later check for a
    // window that is no longer viewable could pass before the window had ever appeared.
    ASSERT_TRUE(wait_until([&] { return x.viewable(xid()); }, 20000, pump));
    tray = std::make_unique<TrayIconImpl>(
        window, settings, owner,
        TrayIconImpl::MenuTexts{Rux::string_resource(12440), Rux::string_resource(12371)},
        picture, std::make_unique<Notifier>(balloons));
    // Owner answers kRestore by calling restore_window on this pointer, so it can be set only once
    // the icon exists.
    owner.tray = tray.get();
  }
  // The icon goes first and its pending events are handled while trayer still runs; only then is
  // trayer stopped. A test may already have reset the icon, in which case reset does nothing.
  void TearDown() override
  {
    tray.reset();
    pump();
    if (host_running) {
      host.stop(pump);
    }
  }

  // Needs a realized window, since before that get_window() is empty; SetUp's show_all sees to it.
  unsigned long xid() { return GDK_WINDOW_XID(window.get_window()->gobj()); }

  // host_running is set only after a successful start, because a failed ASSERT returns from this
  // helper first. TearDown then has no tray to stop.
  void start_tray()
  {
    ASSERT_TRUE(host.start(pump)) << "trayer did not take the tray selection";
    host_running = true;
  }

  kez_test::XConnection x;
  Gtk::Window window;
  Settings settings;
  Owner owner;
  std::vector<Balloon> balloons;
  // Declared after the window, settings, owner and balloons it is built with, so it is also
  // destroyed before them.
  std::unique_ptr<TrayIconImpl> tray;
  kez_test::TrayHost host{(scratch->path / "trayer.log").string()};
  bool host_running = false;
};

// The menu now shown on the screen, if any.
Gtk::Menu *shown_menu()
{
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    if (w->get_visible())
      if (auto *menu = dynamic_cast<Gtk::Menu *>(w->get_child()))
        return menu;
  return nullptr;
}

// Keeps the menu's own order, so index 0 is the top item. A separator is a MenuItem too and would
// be counted.
std::vector<Gtk::MenuItem *> items(Gtk::Menu &menu)
{
  std::vector<Gtk::MenuItem *> out;
  for (Gtk::Widget *child : menu.get_children())
    if (auto *item = dynamic_cast<Gtk::MenuItem *>(child))
      out.push_back(item);
  return out;
}
}  // namespace

TEST_F(TrayIconTest, IconEmbedsInTheTrayAndComesBackWhenTheTrayRestarts)
{
  start_tray();
  ASSERT_TRUE(tray->add_icon("BRASOLIN Zuna", 11776, 16));
  // Trayer's side is checked first, then the icon's own view of it through embedded().
  ASSERT_TRUE(host.wait_for_icons(1, pump)) << "the icon did not embed in trayer";
  ASSERT_TRUE(wait_until([&] { return tray->embedded(); }, 20000, pump));
  EXPECT_EQ(tray->host(), TrayIconImpl::Host::XEmbed);

  ASSERT_TRUE(host.stop(pump));
  // Cleared at once, so that a failure before the next start does not make TearDown stop trayer a
  // second time.
  host_running = false;
  // The loss must be seen before the new tray starts, or the later wait for embedded() could be
  // met by the old state.
  ASSERT_TRUE(wait_until([&] { return !tray->embedded(); }, 20000, pump));
  start_tray();
  ASSERT_TRUE(host.wait_for_icons(1, pump)) << "the icon did not come back to the new tray";
  ASSERT_TRUE(wait_until([&] { return tray->embedded(); }, 20000, pump));
  EXPECT_EQ(tray->host(), TrayIconImpl::Host::XEmbed);
}

TEST_F(TrayIconTest, TrayStartedAfterTheProgramTakesTheIcon)
{
  // The program started at logon before the desktop's panel.
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  pump();
  EXPECT_EQ(tray->host(), TrayIconImpl::Host::None);
  start_tray();
  ASSERT_TRUE(host.wait_for_icons(1, pump)) << "the icon did not embed in the later tray";
  EXPECT_EQ(tray->host(), TrayIconImpl::Host::XEmbed);
  EXPECT_EQ(tray->hide_window(), TrayIconImpl::kHiddenInTray);
}

TEST_F(TrayIconTest, HidingRightAfterTheIconIsAddedGoesToTheTray)
{
  // A start hidden at logon: the tray has not embedded the icon yet.
  start_tray();
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  // Nothing is pumped between adding and hiding, so the main loop has had no chance to process the
  // embedding.
  EXPECT_EQ(tray->hide_window(), TrayIconImpl::kHiddenInTray);
  ASSERT_TRUE(host.wait_for_icons(1, pump));
  ASSERT_TRUE(wait_until([&] { return !x.viewable(xid()); }, 20000, pump));
  // An iconified window is not viewable either, so the wait above cannot tell the two apart.
  // WM_STATE can: 3 is iconic, 1 is normal.
  EXPECT_NE(x.wm_state(xid()), 3) << "iconified instead of hidden";
}

TEST_F(TrayIconTest, RightClickShowsOpenInBoldAboveExit)
{
  start_tray();
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  tray->set_menu(0, TrayIconImpl::kRestore);
  ASSERT_TRUE(host.wait_for_icons(1, pump));
  ASSERT_TRUE(kez_test::click_window(host.icons().at(0), 3));
  Gtk::Menu *menu = nullptr;
  // The condition also stores the menu it finds, for use after the wait.
  ASSERT_TRUE(wait_until([&] { return (menu = shown_menu()) != nullptr; }, 20000, pump))
      << "no menu after a right click on the icon";
  auto shown = items(*menu);
  ASSERT_EQ(shown.size(), 2u);
  auto *open = dynamic_cast<Gtk::Label *>(shown[0]->get_child());
  auto *exit = dynamic_cast<Gtk::Label *>(shown[1]->get_child());
  ASSERT_TRUE(open && exit);
  // get_text gives the text without markup, while get_label keeps it: "Open Zuna" against "<b>Open
  // Zuna</b>".
  EXPECT_EQ(open->get_text(), "Open Zuna");
  EXPECT_EQ(exit->get_text(), "Exit");
  // The default item is the bold one, and only it.
  EXPECT_TRUE(open->get_use_markup());
  EXPECT_EQ(open->get_label(), "<b>Open Zuna</b>");
  EXPECT_FALSE(exit->get_use_markup() && exit->get_label().find("<b>") != Glib::ustring::npos);
  menu->popdown();
  pump();
}

TEST_F(TrayIconTest, MenuChosenWithTheKeyboardSendsTheCommand)
{
  start_tray();
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  tray->set_menu(0, TrayIconImpl::kRestore);
  ASSERT_TRUE(host.wait_for_icons(1, pump));
  tray->hide_window();
  // The menu needs this thread's main loop while xdotool types: xdotool runs on another.
  std::thread chooser([&] { kez_test::choose_tray_menu_item(host.icons().at(0), 0); });
  ASSERT_TRUE(wait_until([&] { return !owner.commands.empty(); }, 20000, pump))
      << "choosing the first item sent nothing";
  chooser.join();
  // Compares the whole list, so a command sent twice would fail as well.
  EXPECT_EQ(owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  ASSERT_TRUE(wait_until([&] { return x.viewable(xid()); }, 20000, pump));
}

TEST_F(TrayIconTest, EachMenuItemSendsItsCommand)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  tray->set_menu(0, TrayIconImpl::kRestore);
  const std::pair<size_t, int> cases[] = {{0, TrayIconImpl::kRestore}, {1, TrayIconImpl::kExit}};
  for (const auto &[index, command] : cases) {
    // Cleared for each case, so the comparison sees only the command of the item just activated.
    owner.commands.clear();
    // activate() emits the signal directly, so this test needs neither a tray nor a pump before
    // checking the result.
    items(tray->popup_menu()).at(index)->activate();
    EXPECT_EQ(owner.commands, std::vector<int>{command}) << "item " << index;
  }
  // Another default command moves the bold face with it.
  tray->set_menu(0, TrayIconImpl::kExit);
  auto shown = items(tray->popup_menu());
  EXPECT_FALSE(dynamic_cast<Gtk::Label *>(shown[0]->get_child())->get_use_markup());
  EXPECT_EQ(dynamic_cast<Gtk::Label *>(shown[1]->get_child())->get_label(), "<b>Exit</b>");
}

TEST_F(TrayIconTest, HideLeavesTheTaskbarAndADoubleClickOnTheIconRestores)
{
  start_tray();
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  tray->set_menu(0, TrayIconImpl::kRestore);
  ASSERT_TRUE(host.wait_for_icons(1, pump));

  EXPECT_EQ(tray->hide_window(), TrayIconImpl::kHiddenInTray);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(xid()); }, 20000, pump)) << "still mapped";
  EXPECT_TRUE(window.get_skip_taskbar_hint());
  EXPECT_TRUE(tray->window_hidden());

  // A single left click leaves the window in the tray.
  ASSERT_TRUE(kez_test::click_window(host.icons().at(0), 1));
  // A negative check: it polls until its time runs out and passes only if neither the window nor a
  // command turned up.
  EXPECT_FALSE(wait_until([&] { return x.viewable(xid()) || !owner.commands.empty(); },
                          int(kez_test::deadline_ms(800)), pump))
      << "a single click restored the window";
  EXPECT_TRUE(owner.commands.empty());

  ASSERT_TRUE(kez_test::double_click_window(host.icons().at(0)));
  ASSERT_TRUE(wait_until([&] { return x.viewable(xid()); }, 20000, pump)) << "not restored";
  EXPECT_EQ(owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  EXPECT_FALSE(tray->window_hidden());
  ASSERT_TRUE(wait_until([&] { return x.wm_state(xid()) == 1; }, 20000, pump));
  // openbox keeps _NET_WM_STATE of a managed window: the taskbar sees it again.
  EXPECT_FALSE(x.has_state(xid(), "_NET_WM_STATE_SKIP_TASKBAR"));
}

TEST_F(TrayIconTest, HidingMarksTheWindowSkipTaskbarOnTheServer)
{
  // openbox drops the state of an unmapped window, so it is read back after a bare show.
  start_tray();
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  ASSERT_TRUE(host.wait_for_icons(1, pump));
  tray->hide_window();
  ASSERT_TRUE(wait_until([&] { return !x.viewable(xid()); }, 20000, pump));
  // Shows the window directly instead of through restore_window, so the skip-taskbar hint is still
  // set when openbox manages it again.
  window.show();
  ASSERT_TRUE(wait_until([&] { return x.viewable(xid()); }, 20000, pump));
  ASSERT_TRUE(wait_until([&] { return x.has_state(xid(), "_NET_WM_STATE_SKIP_TASKBAR"); },
                         20000, pump));
  tray->restore_window();
  ASSERT_TRUE(wait_until([&] { return !x.has_state(xid(), "_NET_WM_STATE_SKIP_TASKBAR"); },
                         20000, pump));
}

TEST_F(TrayIconTest, WithoutTrayOrWatcherClosingIconifies)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  pump();
  EXPECT_EQ(tray->host(), TrayIconImpl::Host::None);
  EXPECT_EQ(tray->hide_window(), TrayIconImpl::kIconified);
  ASSERT_TRUE(wait_until([&] { return x.wm_state(xid()) == 3; }, 20000, pump))
      << "the window was not iconified";
  // An iconified window is reached through the taskbar, so it must not be marked to be skipped
  // there.
  EXPECT_FALSE(window.get_skip_taskbar_hint());
  tray->restore_window();
  ASSERT_TRUE(wait_until([&] { return x.wm_state(xid()) == 1 && x.viewable(xid()); }, 20000,
                         pump));
}

TEST_F(TrayIconTest, BalloonsOnlyWhileTrayNotificationsAreOn)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  settings.tray = false;
  EXPECT_FALSE(tray->show_balloon("text", "title", 1, 30000));
  EXPECT_TRUE(balloons.empty());
  settings.tray = true;
  // show_balloon takes the text first and notify takes the title first; the distinct strings would
  // reveal a swap.
  EXPECT_TRUE(tray->show_balloon("text", "title", 2, 30000));
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, "title");
  EXPECT_EQ(balloons[0].text, "text");
  EXPECT_EQ(balloons[0].flags, 2u);
  EXPECT_EQ(balloons[0].timeout, 30000u);
  // A click on the balloon restores the window.
  tray->hide_window();
  balloons[0].click();
  EXPECT_EQ(owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  EXPECT_FALSE(tray->window_hidden());
}

TEST_F(TrayIconTest, BalloonClickAfterTheIconIsGoneDoesNothing)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  ASSERT_TRUE(tray->show_balloon("text", "title", 1, 1000));
  tray.reset();
  // The callback was copied into balloons and so outlives the icon; it has to cope with the icon
  // being gone.
  balloons.at(0).click();
  EXPECT_TRUE(owner.commands.empty());
}

TEST_F(TrayIconTest, CallsFromOtherThreadsRunOnTheMainThreadInOrder)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  std::thread worker([&] {
    for (int i = 0; i < 50; i++) {
      tray->set_tooltip("tip " + std::to_string(i));
      tray->set_icon(11776 + i % 7);
      tray->show_balloon(std::to_string(i), "title", 1, 1000);
    }
  });
  worker.join();
  // This thread has not pumped since the calls were made, so a balloon recorded by now must have
  // run on the worker. Joining first also means the vector is not read while another thread could
  // write it.
  EXPECT_TRUE(balloons.empty()) << "ran on the calling thread";
  ASSERT_TRUE(wait_until([&] { return balloons.size() == 50; }, 20000, pump));
  for (int i = 0; i < 50; i++) {
    // Texts "0" to "49" must sit at their own index, which proves the order as well as the count.
    EXPECT_EQ(balloons[i].text, std::to_string(i));
    EXPECT_TRUE(balloons[i].on_main);
  }
}

TEST_F(TrayIconTest, CallsQueuedBeforeTheIconGoesAreDropped)
{
  tray->add_icon("BRASOLIN Zuna", 11776, 16);
  // Joined at once, so the call has been made from the other thread before the icon is destroyed;
  // the pump below would run anything still queued.
  std::thread([&] { tray->show_balloon("late", "title", 1, 1000); }).join();
  tray.reset();
  pump();
  EXPECT_TRUE(balloons.empty());
}

TEST(TrayIconNoBus, DesktopBalloonsAndIconDegradeSilently)
{
  // The real libnotify notifier with no session bus: nothing shows, nothing fails, nothing
  // starts a bus, and one debug line in the whole run says why.
  Gtk::Window window;
  Settings settings;
  Owner owner;
  // No notifier is passed, unlike in the fixture, so the default one is used.
  TrayIconImpl tray(window, settings, owner, {"Open Zuna", "Exit"}, picture);
  ASSERT_TRUE(tray.add_icon("BRASOLIN Zuna", 11776, 16));
  for (int i = 0; i < 3; i++)
    EXPECT_FALSE(tray.show_balloon("text", "title", 1, 1000));
  pump();
  std::lock_guard guard(debug_lock);
  int said = 0;
  for (const auto &line : debug_lines)
    said += line.find("no session bus") != std::string::npos;
  EXPECT_EQ(said, 1);
  EXPECT_EQ(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
}
