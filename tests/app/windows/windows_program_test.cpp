// A day of use of the program's windows, signed in at a local kamailio under openbox, as a user
// sees them: the lists paint at once after every change (a capture equals the window's own
// rendering after a forced resize), a contact added with "Add new contact" is stored and comes
// back after a restart.
#include "program_fixture.h"

#include "kez_command.h"
#include "kez_free_port.h"
#include "kez_openbox.h"
#include "kez_test_time.h"

#include "a11y_session.h"
#include "baresip.h"
#include "kez_private_bus.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace signin_test;
using kez_test::command_ok;
using kez_test::output_of;
using namespace std::chrono_literals;

namespace
{
// The main window's drawn frame: the caption band above the client area and the border beside it.
constexpr int kCaptionBand = 40, kBorder = 9;

std::vector<std::string> lines_of(const std::string &text)
{
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty())
      lines.push_back(l);
  return lines;
}

class WindowsInUse : public ProgramFixture
{
protected:
  void SetUp() override
  {
    ProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    for (const char *tool : {"xdotool", "openbox", "import", "compare", "wmctrl", "xprop"})
      if (output_of(std::string("sh -c 'command -v ") + tool + "'").empty())
        GTEST_SKIP() << tool << " not installed";
    // openbox, as a user's desktop has a window manager.
    ASSERT_TRUE(wm_.start(30000)) << "openbox did not start";
    // A blinking caret would make two captures of one picture differ.
    fs::create_directories(home / "config/gtk-3.0");
    std::ofstream(home / "config/gtk-3.0/settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
    ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
    store_account(kam->port(), kPassword);
    before_start();
    start_shown(env_);
  }
  // What a case keeps in the account's folder before the program's first start.
  virtual void before_start() {}

  void TearDown() override
  {
    if (zuna.running()) {
      EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
      EXPECT_EQ(zuna.wait(120000), 0) << explain();
    }
    ProgramFixture::TearDown();
    wm_.stop();
  }

  // The program with its window shown, signed in automatically with the stored account.
  void start_shown(const std::vector<std::string> &extra_env = {})
  {
    ASSERT_TRUE(zuna.start({bin("zuna")}, (home / "zuna.out").string(), environment(extra_env)));
    ASSERT_TRUE(wait_binding(true, 120s)) << explain();
    ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
    ASSERT_FALSE(wait_main_window().empty()) << explain();
  }

  void restart()
  {
    EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
    ASSERT_EQ(zuna.wait(120000), 0) << explain();
    // A later sign-in's lines are told apart by the run's own log.
    std::error_code ec;
    fs::remove_all(home / "data/BRASOLIN/Zuna/2.0/Logs/Default.log", ec);
    start_shown(env_);
  }

  static std::string main_window()
  {
    const auto ids = lines_of(output_of("xdotool search --onlyvisible --classname Rux_AppFrame"));
    return ids.empty() ? "" : ids.front();
  }

  static std::string wait_main_window()
  {
    for (int i = 0; i < 600; i++) {
      const std::string id = main_window();
      if (!id.empty())
        return id;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // The program's windows that the window manager shows or keeps minimised, other than the
  // main window.
  std::vector<std::string> other_windows() const
  {
    std::vector<std::string> ids;
    const std::string main = main_window();
    for (const std::string &id :
         lines_of(output_of("xdotool search --pid " + std::to_string(zuna.pid()) + " --name ''"))) {
      const std::string state = output_of("xprop -id " + id + " WM_STATE");
      if (id != main &&
          (state.find("Normal") != std::string::npos || state.find("Iconic") != std::string::npos))
        ids.push_back(id);
    }
    return ids;
  }

  std::vector<std::string> wait_other_windows(size_t n, std::chrono::seconds limit) const
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    std::vector<std::string> ids;
    while (std::chrono::steady_clock::now() < end) {
      ids = other_windows();
      if (ids.size() == n)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return ids;
  }

  // A capture of a window's content, kept in ZUNA_SHOTS when it names a folder.
  fs::path shot_path(const std::string &name) const
  {
    const char *dir = getenv("ZUNA_SHOTS");
    const fs::path folder = dir ? fs::path(dir) : home / "shots";
    fs::create_directories(folder);
    return folder / (name + ".png");
  }

  fs::path shot(const std::string &window, const std::string &name)
  {
    const fs::path path = shot_path(name);
    EXPECT_TRUE(command_ok("import -window " + window + " " + path.string())) << name;
    return path;
  }

  // The number of pixels in which two captures differ (-1 when they cannot be compared).
  static long differing_pixels(const fs::path &a, const fs::path &b)
  {
    std::string err;
    output_of("compare -metric AE " + a.string() + " " + b.string() + " null:", &err);
    try {
      return std::stol(err);
    } catch (const std::exception &) {
      return -1;
    }
  }

  static void window_size(const std::string &window, int &w, int &h)
  {
    const std::string shell = output_of("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const std::string &name) {
      const size_t at = shell.find(name + "=");
      return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + name.size() + 1);
    };
    w = value("WIDTH");
    h = value("HEIGHT");
  }

  // Lets the window settle, then compares its capture with its own rendering after a resize
  // away and back: a window that painted everything already looks the same.
  void expect_painted(const std::string &name)
  {
    std::this_thread::sleep_for(1500ms);
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    // A loaded machine may take a while to get there: the window is judged once two captures
    // a moment apart agree (a window that does not repaint agrees at once).
    fs::path before = shot(window, name);
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(500ms);
      const fs::path again = shot(window, name + "-again");
      if (differing_pixels(before, again) == 0)
        break;
      fs::rename(again, before);
    }
    int w = 0, h = 0;
    window_size(window, w, h);
    ASSERT_GT(w, 0);
    // Through the window manager, as a user's drag does (xdotool's resize also raises the
    // window's minimum size hint to the new size).
    EXPECT_TRUE(resize(window, w + 40, h + 20));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(resize(window, w, h));
    std::this_thread::sleep_for(1500ms);
    int w2 = 0, h2 = 0;
    window_size(window, w2, h2);
    EXPECT_EQ(w2, w) << name << ": the window does not take its size back";
    EXPECT_EQ(h2, h) << name << ": the window does not take its size back";
    const fs::path after = shot(window, name + "-resized");
    EXPECT_EQ(differing_pixels(before, after), 0)
        << name << ": the capture " << before << " differs from the rendering after a resize "
        << after;
  }

  static bool resize(const std::string &window, int w, int h)
  {
    return command_ok("wmctrl -i -r " + window + " -e 0,-1,-1," + std::to_string(w) + "," +
                      std::to_string(h));
  }

  // Where a colour shows in a capture, between two fractions of its height.
  // Captures the window until a colour shows in it (false when it does not within limit).
  bool wait_colour(const std::string &window, const std::string &name, const std::string &rrggbb,
                   double top, double bottom, int &x, int &y, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    do {
      if (find_colour(shot(window, name), rrggbb, top, bottom, x, y))
        return true;
      std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Every capture searched is the main window's; top and bottom are fractions of its client
  // area (the drawn caption band holds blues close to a selected tab's and is left out).
  static bool find_colour(const fs::path &png, const std::string &rrggbb, double top, double bottom,
                          int &x, int &y)
  {
    const char *src = getenv("KEZ_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tests/app/windows/find_colour.py";
    const std::string out =
        output_of("/usr/bin/python3 " + script + " " + png.string() + " " + rrggbb + " " +
                  std::to_string(top) + " " + std::to_string(bottom) + " " +
                  std::to_string(kCaptionBand) + " " + std::to_string(kBorder));
    return sscanf(out.c_str(), "%d %d", &x, &y) == 2;
  }

  bool click(const std::string &window, int x, int y)
  {
    return command_ok("xdotool mousemove --sync --window " + window + " " + std::to_string(x) +
                      " " + std::to_string(y) + " click 1");
  }

  // Clicks the tab that is not selected (of my contacts and recent calls): the selected one is
  // drawn in blue, the other one is its mirror image in the row.
  bool click_other_tab(const std::string &window, const std::string &name)
  {
    const fs::path tabs = shot(window, name);
    int x = 0, y = 0, w = 0, h = 0;
    if (!find_colour(tabs, "3182af", 0.0, 0.3, x, y))
      return false;
    window_size(window, w, h);
    return click(window, w - x, y);
  }

  bool type_into(const std::string &window, const std::string &text)
  {
    return command_ok("xdotool windowfocus --sync " + window) &&
           command_ok("xdotool type --delay 40 '" + text + "'");
  }

  bool key(const std::string &window, const std::string &name)
  {
    return command_ok("xdotool windowfocus --sync " + window) &&
           command_ok("xdotool key --delay 40 " + name);
  }

  fs::path contacts_file() const { return account_folder() / "mycontacts.xml"; }

  bool wait_file_holds(const fs::path &file, const std::string &text, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (slurp(file).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // What the program's runs get in their environment besides the fixture's.
  std::vector<std::string> env_;
  kez_test::Openbox wm_;
};

struct Notification {
  std::string summary, body;
};

// A desktop's notification server on a bus of the test's own, served on a thread of its own.
class NotificationServer
{
public:
  ~NotificationServer() { stop(); }

  bool start(const std::string &address)
  {
    address_ = address;
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < 1000 && !ready_; i++)
      std::this_thread::sleep_for(20ms);
    return ready_;
  }
  void stop()
  {
    if (!thread_.joinable())
      return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop *>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  std::vector<Notification> shown()
  {
    std::lock_guard guard(lock_);
    return shown_;
  }

private:
  void run()
  {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface></node>)",
                                                       nullptr);
    if (connection && info) {
      static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                        info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant *r = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        g_variant_unref(r);
        ready_ = true;
        g_main_loop_run(loop_);
      }
    }
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (info)
      g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  static void method(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *name, GVariant *args, GDBusMethodInvocation *call, gpointer data)
  {
    auto *self = static_cast<NotificationServer *>(data);
    const std::string m = name;
    if (m == "GetCapabilities") {
      const gchar *caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get_child(args, 3, "&s", &summary);
      g_variant_get_child(args, 4, "&s", &body);
      guint32 id;
      {
        std::lock_guard guard(self->lock_);
        self->shown_.push_back({summary ? summary : "", body ? body : ""});
        id = guint32(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::string address_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::mutex lock_;
  std::vector<Notification> shown_;
};

// With a desktop session bus that a notification server serves, and bob at baresip.
class BobInUse : public WindowsInUse
{
protected:
  void SetUp() override
  {
    if (!Baresip::available())
      GTEST_SKIP() << "baresip not installed";
    ASSERT_TRUE(bus_.start()) << bus_.error();
    ASSERT_TRUE(server_.start(bus_.address())) << "no notification server";
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    WindowsInUse::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    BaresipOptions o;
    o.user = "bob";
    o.domain = "127.0.0.1";
    o.display_name = "Bob Example";
    o.contacts = {"sip:alice@127.0.0.1:" + std::to_string(kam->port())};
    ASSERT_TRUE(bob_.start(o)) << bob_.error();
  }
  void TearDown() override
  {
    WindowsInUse::TearDown();
    bob_.stop();
    server_.stop();
  }

  // The WM_HINTS of a window say that it asks for attention.
  static bool urgent(const std::string &window)
  {
    return output_of("xprop -id " + window + " WM_HINTS").find("urgency hint bit is set") !=
           std::string::npos;
  }
  // The window is minimised (its WM_STATE is Iconic).
  static bool iconic(const std::string &window)
  {
    return output_of("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos;
  }

  // Bob calls and the pop-up's Answer is pressed: the call window's id, or empty.
  std::string answer_call();

  kez_test::PrivateBus bus_;
  NotificationServer server_;
  Baresip bob_;
};
} // namespace

// Signed in, the recent calls and my contacts tabs, the search tab while typing, my contacts
// again once the text is gone, and the window brought back by a second start: each shows all
// of itself without a resize.
TEST_F(WindowsInUse, EveryListPaintsAtOnce)
{
  // The signed-in layout follows the sign-in's report: its selected tab shows without a resize.
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(main_window(), "signed-in", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  expect_painted("signed-in");

  const std::string window = main_window();
  ASSERT_TRUE(click_other_tab(window, "tabs")) << "no selected tab";
  expect_painted("recent-calls");
  const fs::path tabs = shot_path("tabs");
  EXPECT_GT(differing_pixels(tabs, shot(window, "recent-calls-shown")), 0);
  ASSERT_TRUE(click_other_tab(window, "recent-calls-tabs"));
  expect_painted("my-contacts");

  ASSERT_TRUE(type_into(window, "bo"));
  expect_painted("search-typed");

  ASSERT_TRUE(key(window, "BackSpace BackSpace"));
  expect_painted("search-cleared");

  // Closing hides the window; starting the program again brings it back.
  ASSERT_TRUE(command_ok("wmctrl -c \"BRASOLIN Zuna\""));
  for (int i = 0; i < 100 && !main_window().empty(); i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tool({"zuna"}), "");
  ASSERT_FALSE(wait_main_window().empty());
  expect_painted("restored");
}

// The footer's "Add new contact" opens the dialog; what the user saves is in the contacts file
// and in the list, also after the program was started again.
TEST_F(WindowsInUse, AddNewContactStoresTheContactForTheNextRun)
{
  std::string window = main_window();
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(window, "signed-in", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  std::this_thread::sleep_for(1500ms);
  const fs::path empty = shot(window, "contacts-empty");
  // The link's blue in the list's footer, the lowest part of the window.
  ASSERT_TRUE(find_colour(empty, "2d92c6", 0.85, 1.0, x, y)) << "no footer link in " << empty;
  ASSERT_TRUE(click(window, x, y));
  const std::vector<std::string> dialogs = wait_other_windows(1, 30s);
  ASSERT_EQ(dialogs.size(), 1u) << "no add-contact dialog" << explain();
  const std::string dialog = dialogs.front();
  EXPECT_EQ(output_of("xdotool getwindowname " + dialog), "New contact\n");
  shot(dialog, "add-contact-dialog");
  ASSERT_TRUE(type_into(dialog, "Carol Example"));
  ASSERT_TRUE(key(dialog, "Tab"));
  ASSERT_TRUE(type_into(dialog, "sip:carol@zuna.test"));
  shot(dialog, "add-contact-filled");
  ASSERT_TRUE(key(dialog, "Return"));
  EXPECT_TRUE(wait_other_windows(0, 30s).empty()) << "the dialog stays after Save";

  ASSERT_TRUE(wait_file_holds(contacts_file(), "carol@zuna.test", 30s))
      << slurp(contacts_file()) << explain();
  EXPECT_NE(slurp(contacts_file()).find("Carol Example"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  const fs::path added = shot(window, "contacts-added");
  // The new row's name is drawn in the list's dark text above the footer.
  EXPECT_GT(differing_pixels(empty, added), 0);
  EXPECT_TRUE(find_colour(added, "333333", 0.22, 0.85, x, y)) << "no row in " << added;

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_NE(slurp(contacts_file()).find("carol@zuna.test"), std::string::npos);
  window = main_window();
  EXPECT_TRUE(wait_colour(window, "contacts-after-restart", "333333", 0.22, 0.85, x, y, 30s))
      << "no row after the restart";
}

// A call from bob that rang out is listed in the recent calls; its row's "Add to my contacts"
// opens the dialog filled with the caller, and what it saves is in the contacts file and on
// the my contacts tab.
TEST_F(BobInUse, AddToMyContactsOnAMissedCallStoresTheCaller)
{
  const std::string callee = "sip:alice@127.0.0.1:" + std::to_string(kam->port());
  ASSERT_TRUE(bob_.command("dial", callee) && bob_.waitEvent("CALL_RINGING", 60000))
      << explain() << bob_.log();
  ASSERT_FALSE(wait_other_windows(1, 30s).empty()) << "no incoming-call alert" << explain();
  ASSERT_TRUE(bob_.command("hangup"));
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));
  ASSERT_TRUE(wait_other_windows(0, 60s).empty()) << "the alert stays" << explain();
  ASSERT_TRUE(wait_file_holds(account_folder() / "recentcalls.xml", "bob@127.0.0.1", 60s))
      << explain();

  const std::string window = main_window();
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  ASSERT_TRUE(click_other_tab(window, "before-recent-calls")) << "no selected tab";
  expect_painted("missed-call");
  int x = 0, y = 0;
  const fs::path listed = shot(window, "missed-call-listed");
  ASSERT_TRUE(find_colour(listed, "333333", 0.22, 0.85, x, y)) << "no row in " << listed;
  ASSERT_TRUE(click(window, x, y));
  // The selected row opens below its lines, with the link in the list's link blue.
  ASSERT_TRUE(wait_colour(window, "missed-call-selected", "2d92c6", 0.22, 0.85, x, y, 10s))
      << "no link in the selected row";
  ASSERT_TRUE(click(window, x, y));
  const std::vector<std::string> dialogs = wait_other_windows(1, 30s);
  ASSERT_EQ(dialogs.size(), 1u) << "no add-contact dialog" << explain();
  EXPECT_EQ(output_of("xdotool getwindowname " + dialogs.front()), "New contact\n");
  shot(dialogs.front(), "add-caller-dialog");
  ASSERT_TRUE(key(dialogs.front(), "Return"));
  EXPECT_TRUE(wait_other_windows(0, 30s).empty()) << "the dialog stays after Save";
  ASSERT_TRUE(wait_file_holds(contacts_file(), "sip:bob@127.0.0.1", 30s))
      << slurp(contacts_file()) << explain();

  ASSERT_TRUE(click_other_tab(window, "before-my-contacts"));
  expect_painted("caller-added");
  const fs::path added = shot(window, "caller-added-listed");
  EXPECT_TRUE(find_colour(added, "333333", 0.22, 0.85, x, y)) << "no row in " << added;
}

// A MESSAGE from a peer the user has no chat with opens the chat minimised, without taking the
// focus, asking for attention in the taskbar, and the desktop shows who wrote and the first line.
TEST_F(BobInUse, AMessageFromANewPeerAsksForAttention)
{
  const std::string window = main_window();
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  std::vector<std::string> chats;
  // The binding may follow the sign-in by a moment: bob tries until a chat opens.
  size_t sent = 0;
  for (; sent < 10 && chats.empty(); sent++) {
    ASSERT_TRUE(bob_.command("message", "Lunch at noon?\nIn the usual place")) << bob_.log();
    chats = wait_other_windows(1, 6s);
  }
  ASSERT_EQ(chats.size(), 1u) << "no chat window" << explain() << bob_.log();
  const std::string chat = chats.front();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(urgent(chat)) << output_of("xprop -id " + chat);
  EXPECT_TRUE(iconic(chat)) << output_of("xprop -id " + chat);
  // The user's window keeps the focus.
  EXPECT_EQ(output_of("xdotool getactivewindow"), window + "\n");
  shot(window, "main-window-after-message");

  std::vector<Notification> shown;
  for (int i = 0; i < 100 && shown.empty(); i++) {
    shown = server_.shown();
    std::this_thread::sleep_for(100ms);
  }
  // One for each message that reached the program.
  ASSERT_FALSE(shown.empty()) << explain();
  EXPECT_LE(shown.size(), sent);
  // baresip's MESSAGE names no one in its From: the sender is its address of record.
  EXPECT_EQ(shown[0].summary, "bob@127.0.0.1");
  EXPECT_EQ(shown[0].body, "Lunch at noon?");

  // Turning to the chat ends the call for attention.
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + chat));
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(urgent(chat));
  shot(chat, "chat-opened");
}

// Choosing "Away" in the header's presence menu with a server that offers no presence service:
// nothing is published, so the arrow keeps the online picture, and the desktop tells the user
// that the presence did not change.
TEST_F(BobInUse, ChoosingAwayWithoutAPresenceServiceSaysItFailed)
{
  const std::string window = main_window();
  // The header's menu is there once the signed-in layout shows; a loaded machine takes a while.
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(window, "signed-in", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  std::this_thread::sleep_for(1500ms);
  const fs::path before = shot(window, "presence-online");
  // The arrow button at the header's left end opens the menu: Online, Away, Busy, ...
  ASSERT_TRUE(click(window, kBorder + 18, kCaptionBand + 17));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(command_ok("xdotool key --delay 100 Down Down Return"));
  std::vector<Notification> shown;
  const auto told_by = std::chrono::steady_clock::now() + kez_test::scaled(10s);
  while (shown.empty() && std::chrono::steady_clock::now() < told_by) {
    shown = server_.shown();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(shown.empty()) << "the user is not told" << explain();
  EXPECT_EQ(shown[0].summary, "Failed to update presence");
  EXPECT_NE(shown[0].body.find("Unable to change presence status."), std::string::npos)
      << shown[0].body;
  std::this_thread::sleep_for(1000ms);
  const fs::path after = shot(window, "presence-after-away");
  // The picture inside the arrow button is still the green online one, not the orange away.
  const std::string mean = output_of("convert " + after.string() +
                                     " -crop 10x10+7+12 +repage -resize 1x1! -format "
                                     "'%[fx:int(255*r)] %[fx:int(255*g)]' info:");
  int r = 0, g = 0;
  ASSERT_EQ(sscanf(mean.c_str(), "%d %d", &r, &g), 2) << mean;
  EXPECT_GT(g, r + 40) << "the arrow's picture in " << after << " is not the online one";
}

// A MESSAGE whose From header names its sender ("Carol Example" <sip:carol@...>, sent with
// sipp through kamailio): the chat, its title and the desktop's notification name her.
TEST_F(BobInUse, TheChatNamesTheSenderAsItsFromHeaderDoes)
{
  if (output_of("sh -c 'command -v sipp'").empty())
    GTEST_SKIP() << "sipp not installed";
  const fs::path scenario = home / "message.xml";
  std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message from carol">
  <send>
    <![CDATA[
      MESSAGE sip:alice@127.0.0.1:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Carol Example" <sip:carol@127.0.0.1>;tag=[pid]SIPpTag[call_number]
      To: <sip:alice@127.0.0.1:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 MESSAGE
      Max-Forwards: 70
      Content-Type: text/plain
      Content-Length: [len]

      Are you there?
    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";
  const std::string window = main_window();
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  std::vector<std::string> chats;
  for (int i = 0; i < 10 && chats.empty(); i++) {
    const std::string sipp = "sipp 127.0.0.1:" + std::to_string(kam->port()) + " -sf " +
                             scenario.string() + " -m 1 -i 127.0.0.1 -p " +
                             std::to_string(kez_test::free_port(SOCK_DGRAM)) +
                             " -timeout 20s -nostdin -nd";
    std::string err;
    output_of("sh -c '" + sipp + " >/dev/null 2>&1'", &err);
    chats = wait_other_windows(1, 6s);
  }
  ASSERT_EQ(chats.size(), 1u) << "no chat window" << explain();
  EXPECT_EQ(output_of("xdotool getwindowname " + chats.front()),
            "Carol Example (carol@127.0.0.1)\n");
  std::vector<Notification> shown;
  for (int i = 0; i < 100 && shown.empty(); i++) {
    shown = server_.shown();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(shown.empty()) << explain();
  EXPECT_EQ(shown[0].summary, "Carol Example");
  EXPECT_EQ(shown[0].body, "Are you there?");
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + chats.front()));
  std::this_thread::sleep_for(1000ms);
  shot(chats.front(), "chat-named");
}

namespace
{
// The window manager's view of a window: its _NET_WM_STATE and minimum size hint.
std::string wm_state(const std::string &window)
{
  return output_of("xprop -id " + window + " _NET_WM_STATE");
}

int minimum_width(const std::string &window)
{
  const std::string hints = output_of("xprop -id " + window + " WM_NORMAL_HINTS");
  const size_t at = hints.find("minimum size: ");
  return at == std::string::npos ? 0 : std::atoi(hints.c_str() + at + 14);
}

} // namespace

std::string BobInUse::answer_call()
{
  const std::string callee = "sip:alice@127.0.0.1:" + std::to_string(kam->port());
  if (!bob_.command("dial", callee) || !bob_.waitEvent("CALL_RINGING", 60000))
    return "";
  const auto alerts = lines_of(output_of("xdotool search --sync --onlyvisible --name "
                                         "'^Incoming call from:$'"));
  if (alerts.empty() || !kez_test::click_alert_answer(alerts.front()) ||
      !bob_.waitEvent("CALL_ESTABLISHED", 60000))
    return "";
  const auto end = std::chrono::steady_clock::now() + kez_test::scaled(10s);
  while (std::chrono::steady_clock::now() < end) {
    const auto ids = lines_of(output_of("xdotool search --onlyvisible --classname Zunaui_Frame"));
    if (!ids.empty())
      return ids.front();
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// A call from bob, answered: the call's window is titled "Video", holds its whole
// toolbar, and a maximise during one call does not carry over to the next.
TEST_F(BobInUse, TheCallWindowHoldsItsToolbarAndStartsNormalEachCall)
{
  const std::string call = answer_call();
  ASSERT_FALSE(call.empty()) << explain() << bob_.log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(output_of("xdotool getwindowname " + call), "Video\n");
  int w = 0, h = 0;
  window_size(call, w, h);
  // The toolbar is wider than the first 450 pixels: the window does not go below it.
  EXPECT_GT(minimum_width(call), 450) << output_of("xprop -id " + call + " WM_NORMAL_HINTS");
  EXPECT_GE(w, minimum_width(call));
  shot(call, "call-window");

  ASSERT_TRUE(command_ok("wmctrl -i -r " + call + " -b add,maximized_vert,maximized_horz"));
  const auto maximized_by = std::chrono::steady_clock::now() + kez_test::scaled(5s);
  while (wm_state(call).find("MAXIMIZED") == std::string::npos &&
         std::chrono::steady_clock::now() < maximized_by)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(wm_state(call).find("MAXIMIZED"), std::string::npos) << wm_state(call);
  ASSERT_TRUE(bob_.command("hangup"));
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));
  const auto closed_by = std::chrono::steady_clock::now() + kez_test::scaled(10s);
  while (!lines_of(output_of("xdotool search --onlyvisible --classname Zunaui_Frame")).empty() &&
         std::chrono::steady_clock::now() < closed_by)
    std::this_thread::sleep_for(100ms);

  const std::string again = answer_call();
  ASSERT_FALSE(again.empty()) << explain() << bob_.log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(wm_state(again).find("MAXIMIZED"), std::string::npos) << wm_state(again);
  shot(again, "second-call-window");
  ASSERT_TRUE(bob_.command("hangup"));
  EXPECT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));
}

namespace
{
// With a desktop's accessibility buses, so that what the lists show can be read as a screen
// reader reads it.
class ReadInUse : public WindowsInUse
{
protected:
  void SetUp() override
  {
    gchar *dir = g_dir_make_tmp("zuna-a11y-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    buses_dir_ = dir;
    g_free(dir);
    ASSERT_TRUE(session_.start(buses_dir_));
    WindowsInUse::SetUp();
  }
  void TearDown() override
  {
    WindowsInUse::TearDown();
    session_.stop();
    std::error_code ec;
    fs::remove_all(buses_dir_, ec);
  }

  // The walk's line of the first object of this role and name ("" when there is none).
  std::string object_line(const std::string &role, const std::string &name)
  {
    const A11yTesting::Answer walk = A11yTesting::ask(zuna.pid(), "walk");
    for (const std::string &line : lines_of(walk.out)) {
      const size_t at = line.find_first_not_of(' ');
      if (at != std::string::npos && line.compare(at, role.size() + 2, role + " '") == 0 &&
          line.compare(at + role.size() + 2, name.size() + 1, name + "'") == 0)
        return line.substr(at);
    }
    return "";
  }

  // Walks until that object's line holds a text (its line, or the last one seen).
  std::string wait_object(const std::string &role, const std::string &name,
                          const std::string &holding, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    std::string line;
    do {
      line = object_line(role, name);
      if (!line.empty() && line.find(holding) != std::string::npos)
        break;
      std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < end);
    return line;
  }

  bool wait_no_call_window(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (lines_of(output_of("xdotool search --onlyvisible --classname Zunaui_Frame")).empty())
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  A11yTesting::Session session_;
  fs::path buses_dir_;
};
} // namespace

// A call to an address the server knows no one at fails (404): its recent-calls row reads
// "Outgoing", as every outgoing call does, and opened it shows its duration; the call window
// said why it failed.
TEST_F(ReadInUse, AFailedCallIsListedAsOutgoing)
{
  const std::string window = main_window();
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(window, "signed-in", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  ASSERT_TRUE(type_into(window, "carol"));
  ASSERT_TRUE(key(window, "Return"));
  // The server knows no carol: the call ends with the not-found reason.
  ASSERT_TRUE(
      wait_file_holds(account_folder() / "recentcalls.xml", "<EndedReason>9</EndedReason>", 60s))
      << slurp(account_folder() / "recentcalls.xml") << explain();
  // The call window shows its poster, then goes.
  ASSERT_TRUE(wait_no_call_window(60s)) << explain();
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  ASSERT_TRUE(click_other_tab(window, "failed-call-tabs")) << "no selected tab";
  expect_painted("failed-call-listed");

  std::string row = wait_object("list item", "carol", "description='Outgoing ", 30s);
  EXPECT_NE(row.find("description='Outgoing "), std::string::npos) << row;
  EXPECT_EQ(row.find("Call failed"), std::string::npos) << row;

  const fs::path listed = shot(window, "failed-call-row");
  ASSERT_TRUE(find_colour(listed, "333333", 0.22, 0.85, x, y)) << "no row in " << listed;
  ASSERT_TRUE(click(window, x, y));
  row = wait_object("list item", "carol", "Duration", 30s);
  EXPECT_NE(row.find("Duration 00:00:00"), std::string::npos) << row;
  EXPECT_EQ(row.find("offline or does not exist"), std::string::npos) << row;
  std::this_thread::sleep_for(1000ms);
  shot(window, "failed-call-opened");
}

// Typing a search where the server offers no phonebook: the search tab shows the typed text
// as a row to call and the footer says that the phonebook service is disabled, at once.
TEST_F(ReadInUse, ASearchWithoutAPhonebookSaysSo)
{
  const std::string window = main_window();
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(window, "signed-in", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  ASSERT_TRUE(type_into(window, "bob"));
  const std::string footer =
      wait_object("label", "Phonebook service has been disabeled", "label", 30s);
  EXPECT_FALSE(footer.empty()) << "the search tab does not say that there is no phonebook";
  EXPECT_FALSE(object_line("list item", "bob").empty()) << "no row for the typed text";
  expect_painted("search-no-phonebook");
  const fs::path shown = shot(window, "search-no-phonebook-shown");
  // The typed row's dark name, and a selected (blue) tab above the list.
  EXPECT_TRUE(find_colour(shown, "333333", 0.22, 0.85, x, y)) << "a blank pane in " << shown;
  EXPECT_TRUE(find_colour(shown, "3182af", 0.0, 0.3, x, y)) << "no tab selected in " << shown;
}

// The call window keeps its place: moved during a call and closed, it shows where it was for
// the next call, and again after the program's restart.
TEST_F(BobInUse, TheCallWindowKeepsItsPlace)
{
  const auto position = [](const std::string &window) {
    const std::string g = output_of("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const char *name) {
      const size_t at = g.find(name);
      return at == std::string::npos ? -1 : std::atoi(g.c_str() + at + strlen(name));
    };
    return std::pair{value("X="), value("Y=")};
  };
  const std::string call = answer_call();
  ASSERT_FALSE(call.empty()) << explain() << bob_.log();
  ASSERT_TRUE(command_ok("xdotool windowmove --sync " + call + " 420 510"));
  ASSERT_EQ(position(call), (std::pair{420, 510}));
  ASSERT_TRUE(command_ok("wmctrl -c Video")); // the user's close ends the call
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));
  EXPECT_EQ(tool({"zuna-settings", "get", "VideoWindowLeft"}), "420\n");
  EXPECT_EQ(tool({"zuna-settings", "get", "VideoWindowTop"}), "510\n");

  const std::string again = answer_call();
  ASSERT_FALSE(again.empty()) << explain() << bob_.log();
  EXPECT_EQ(position(again), (std::pair{420, 510})) << "the next call moved it";
  ASSERT_TRUE(bob_.command("hangup"));
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));

  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string after = answer_call();
  ASSERT_FALSE(after.empty()) << explain() << bob_.log();
  EXPECT_EQ(position(after), (std::pair{420, 510})) << "not where it was before the restart";
  shot(after, "call-window-kept-place");
  ASSERT_TRUE(bob_.command("hangup"));
  EXPECT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000));
}

namespace
{
// linphonec, the console phone of linphone-cli, with a config of its own in a temporary folder:
// audio only, SIP and RTP on free ports of 127.0.0.1, no video window. It is told what to do
// on its console and stopped by the pid started here.
class Linphonec
{
public:
  static bool available() { return access("/usr/bin/linphonec", X_OK) == 0; }

  bool start()
  {
    const fs::path dir = dir_.path();
    const int rtp = kez_test::free_port(SOCK_DGRAM) & ~1;
    std::ofstream(dir / "linphonerc") << "[sip]\nsip_port=" << kez_test::free_port(SOCK_DGRAM)
                                      << "\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=-1\n"
                                      << "[rtp]\naudio_rtp_port=" << rtp << "\n"
                                      << "[video]\nenabled=0\ncapture=0\ndisplay=0\n"
                                      << "[sound]\necho_cancellation=0\n";
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    if (pipe(in) != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int out = open((dir / "linphonec.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      close(in[1]);
      setenv("HOME", dir.c_str(), 1);
      // Kept off the test's X server: it shows no video anyway.
      setenv("DISPLAY", ":4095", 1);
      const std::string rc = (dir / "linphonerc").string();
      execlp("linphonec", "linphonec", "-c", rc.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    console_ = in[1];
    if (pid_ <= 0 || !wait_log("linphonec> ", 30s))
      return false;
    // Its SIP socket opens once a port is set on the console.
    say("ipv6 disable");
    say("ports sip " + std::to_string(kez_test::free_port(SOCK_DGRAM)));
    std::this_thread::sleep_for(500ms);
    return true;
  }

  bool say(const std::string &line)
  {
    const std::string text = line + "\n";
    return console_ >= 0 && write(console_, text.data(), text.size()) == ssize_t(text.size());
  }

  bool wait_log(const std::string &text, std::chrono::seconds limit) const
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    do {
      if (log().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  std::string log() const { return slurp(fs::path(dir_.path()) / "linphonec.log"); }

  void stop()
  {
    if (console_ >= 0)
      close(console_);
    console_ = -1;
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++)
      std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~Linphonec() { stop(); }

private:
  kez_test::TempDir dir_;
  pid_t pid_ = -1;
  int console_ = -1;
};

// Read as a screen reader reads the windows, with callers at baresip and linphonec.
class CallsInUse : public ReadInUse
{
protected:
  void TearDown() override
  {
    ReadInUse::TearDown();
    bob_.stop();
    carl_.stop();
  }

  std::string callee() const { return "sip:alice@127.0.0.1:" + std::to_string(kam->port()); }

  bool start_bob()
  {
    if (!Baresip::available())
      return false;
    BaresipOptions o;
    o.user = "bob";
    o.domain = "127.0.0.1";
    o.display_name = "Bob Example";
    return bob_.start(o);
  }

  bool wait_alert(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (!lines_of(output_of("xdotool search --onlyvisible --name '^Incoming call from:$'"))
               .empty())
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // A drawn button pressed as a screen reader's user does; tried again while it is not there.
  bool press(const std::string &name, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    do {
      if (A11yTesting::ask(zuna.pid(), "press '" + name + "'").out.find("pressed ") == 0)
        return true;
      std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  std::string call_window(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      const auto ids = lines_of(output_of("xdotool search --onlyvisible --classname Zunaui_Frame"));
      if (!ids.empty())
        return ids.front();
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // Every walked line of that role.
  std::vector<std::string> objects_of(const std::string &role)
  {
    std::vector<std::string> found;
    for (const std::string &line : lines_of(A11yTesting::ask(zuna.pid(), "walk").out)) {
      const size_t at = line.find_first_not_of(' ');
      if (at != std::string::npos && line.compare(at, role.size() + 2, role + " '") == 0)
        found.push_back(line.substr(at));
    }
    return found;
  }

  // The call window after the call was answered here and ended with its End conference
  // button: it shows the Call ended poster, which fades, and then the window goes.
  void hang_up_here(const std::string &who, const std::function<bool()> &far_end_closed)
  {
    const std::string call = call_window(30s);
    ASSERT_FALSE(call.empty()) << "no call window" << explain();
    std::this_thread::sleep_for(3s);
    shot(call, who + "-call");
    ASSERT_TRUE(press("End conference", 30s)) << explain();
    EXPECT_TRUE(far_end_closed()) << who << " did not see the call end";
    std::this_thread::sleep_for(1500ms);
    shot(call, who + "-ended");
    // The poster fades 6.32 s after it shows; a window that waits for anything else stays.
    const bool gone = wait_no_call_window(15s);
    if (!gone)
      shot(call, who + "-stays");
    EXPECT_TRUE(gone) << "the call window stays after the call with " << who << " ended"
                      << explain();
  }

  Baresip bob_;
  Linphonec carl_;
};
} // namespace

// A call from linphonec, audio only, answered and then ended here: the call window shows the
// Call ended poster and goes, as it does after a call with baresip.
TEST_F(CallsInUse, AnAudioOnlyCallEndedHereTakesItsWindowAway)
{
  if (!Linphonec::available())
    GTEST_SKIP() << "linphonec not installed (linphone-cli)";
  ASSERT_TRUE(carl_.start()) << carl_.log();
  ASSERT_TRUE(carl_.say("call " + callee()));
  ASSERT_TRUE(wait_alert(60s)) << "no incoming-call alert" << explain() << carl_.log();
  ASSERT_TRUE(press("Answer", 30s)) << explain();
  ASSERT_TRUE(carl_.wait_log("connected", 60s)) << carl_.log() << explain();
  hang_up_here("linphonec", [&] { return carl_.wait_log("ended", 60s); });
  if (HasFailure())
    ADD_FAILURE() << "--- linphonec:\n" << carl_.log();
}

// The same road after a call from baresip.
TEST_F(CallsInUse, ACallFromBaresipEndedHereTakesItsWindowAway)
{
  if (!Baresip::available())
    GTEST_SKIP() << "baresip not installed";
  ASSERT_TRUE(start_bob()) << bob_.error();
  ASSERT_TRUE(bob_.command("dial", callee()) && bob_.waitEvent("CALL_RINGING", 60000))
      << explain() << bob_.log();
  ASSERT_TRUE(wait_alert(60s)) << "no incoming-call alert" << explain();
  ASSERT_TRUE(press("Answer", 30s)) << explain();
  ASSERT_TRUE(bob_.waitEvent("CALL_ESTABLISHED", 60000)) << explain() << bob_.log();
  hang_up_here("baresip", [&] { return bob_.waitEvent("CALL_CLOSED", 60000); });
}

namespace
{
// Bob is a saved contact, "Bob Baresip" at sip:bob@127.0.0.1, before the program starts; so is
// "Carol Saved" at the signed-in domain.
class SavedBobInUse : public CallsInUse
{
protected:
  void before_start() override
  {
    fs::create_directories(account_folder());
    std::ofstream(contacts_file())
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ContactSet><Contacts>"
           "<Contact id=\"Bob Baresip\"><DisplayName>Bob Baresip</DisplayName>"
           "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:bob@127.0.0.1</Uri>"
           "</ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact>"
           "<Contact id=\"Carol Saved\"><DisplayName>Carol Saved</DisplayName>"
           "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:carol@"
        << kDomain
        << "</Uri></ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact>"
           "</Contacts></ContactSet>\n";
  }

  // Walks until one walk shows a label of each text (that walk, or "" when none did).
  std::string wait_labels(const std::vector<std::string> &texts, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    do {
      const std::vector<std::string> labels = objects_of("label");
      bool all = true;
      for (const std::string &text : texts)
        all = all && std::any_of(labels.begin(), labels.end(), [&](const std::string &l) {
                return l.rfind("label '" + text + "'", 0) == 0;
              });
      if (all)
        return ::testing::PrintToString(labels);
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }
};
} // namespace

// The saved contact calls (its From names it "Bob Example"): the alert, the call window's info
// bar and posters, the chat and its recent-calls row name it "Bob Baresip". A saved contact
// called by the name alone typed in the search field is named as saved on the poster and the
// row.
TEST_F(SavedBobInUse, ASavedContactIsNamedAsSavedEverywhere)
{
  if (!Baresip::available())
    GTEST_SKIP() << "baresip not installed";
  BaresipOptions o;
  o.display_name = "Bob Example";
  o.contacts = {callee()};
  ASSERT_TRUE(bob_.start(o)) << bob_.error();
  ASSERT_TRUE(bob_.command("dial", callee()) && bob_.waitEvent("CALL_RINGING", 60000))
      << explain() << bob_.log();
  ASSERT_TRUE(wait_alert(60s)) << "no incoming-call alert" << explain();
  const std::string alert = wait_object("notification", "Incoming call from:", "Bob Baresip", 30s);
  EXPECT_NE(alert.find("description='Bob Baresip\\nsip:bob@127.0.0.1'"), std::string::npos)
      << alert;

  ASSERT_TRUE(press("Answer", 30s)) << explain();
  ASSERT_TRUE(bob_.waitEvent("CALL_ESTABLISHED", 60000)) << explain() << bob_.log();
  const std::string call = call_window(30s);
  ASSERT_FALSE(call.empty()) << "no call window" << explain();
  // The info bar: the saved name over the address.
  EXPECT_NE(wait_labels({"Bob Baresip", "sip:bob@127.0.0.1"}, 30s), "") << explain();
  EXPECT_TRUE(object_line("label", "Bob Example").empty());
  ASSERT_TRUE(bob_.command("hangup"));
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000)) << bob_.log();
  // The leave poster names the party as the info bar did.
  const std::string ended = wait_labels({"Call ended", "Bob Baresip", "sip:bob@127.0.0.1"}, 30s);
  EXPECT_NE(ended, "") << ::testing::PrintToString(objects_of("label")) << explain();
  ASSERT_TRUE(wait_no_call_window(60s)) << explain();

  // baresip's MESSAGE names no one in its From: the chat takes the saved name.
  std::vector<std::string> chats;
  for (int i = 0; i < 5 && chats.empty(); i++) {
    ASSERT_TRUE(bob_.command("message", "Are you there?")) << bob_.log();
    chats = wait_other_windows(1, 6s);
  }
  ASSERT_EQ(chats.size(), 1u) << "no chat window" << explain() << bob_.log();
  EXPECT_EQ(output_of("xdotool getwindowname " + chats.front()), "Bob Baresip (bob@127.0.0.1)\n");

  // Carol called by her name alone typed in the search field, which the signed-in domain
  // completes (the server knows no carol: the call fails with not found, and its poster names
  // who could not be found).
  const std::string window = main_window();
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  ASSERT_TRUE(type_into(window, "carol"));
  ASSERT_TRUE(key(window, "Return"));
  EXPECT_NE(wait_labels({"Carol Saved"}, 30s), "")
      << ::testing::PrintToString(objects_of("label")) << explain();
  ASSERT_TRUE(
      wait_file_holds(account_folder() / "recentcalls.xml", "<Direction>1</Direction>", 60s))
      << slurp(account_folder() / "recentcalls.xml");
  ASSERT_TRUE(wait_no_call_window(60s)) << explain();

  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  ASSERT_TRUE(click_other_tab(window, "saved-names-tabs")) << "no selected tab";
  // The recent calls' rows: the other tabs' rows are not showing.
  std::vector<std::string> rows;
  const auto end = std::chrono::steady_clock::now() + kez_test::scaled(30s);
  do {
    rows.clear();
    for (const std::string &row : objects_of("list item"))
      if (row.find(",showing,") != std::string::npos)
        rows.push_back(row);
    if (rows.size() >= 2)
      break;
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0].find("list item 'Carol Saved'"), 0u) << rows[0];
  EXPECT_NE(rows[0].find("description='Outgoing "), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1].find("list item 'Bob Baresip'"), 0u) << rows[1];
  EXPECT_NE(rows[1].find("description='Incoming "), std::string::npos) << rows[1];
  shot(window, "saved-names-recent-calls");
}

// A call turned down with the pop-up's Reject (486 sent) and a call whose caller gave up: the
// recent calls read "Rejected" and "Missed", and the footer counts the one missed row, after a
// restart too, since nobody looked at the list before it.
TEST_F(CallsInUse, RecentCallsSayWhatHappenedAndCountTheMissedRows)
{
  if (!Baresip::available())
    GTEST_SKIP() << "baresip not installed";
  ASSERT_TRUE(start_bob()) << bob_.error();
  const fs::path calls = account_folder() / "recentcalls.xml";
  ASSERT_TRUE(bob_.command("dial", callee()) && bob_.waitEvent("CALL_RINGING", 60000))
      << explain() << bob_.log();
  ASSERT_TRUE(wait_alert(60s)) << "no incoming-call alert" << explain();
  ASSERT_TRUE(press("Reject", 30s)) << explain();
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000)) << bob_.log();
  ASSERT_TRUE(wait_file_holds(calls, "<EndedReason>12</EndedReason>", 60s)) << slurp(calls);

  ASSERT_TRUE(bob_.command("dial", callee()) && bob_.waitEvent("CALL_RINGING", 60000))
      << explain() << bob_.log();
  ASSERT_TRUE(wait_alert(60s)) << "no incoming-call alert" << explain();
  ASSERT_TRUE(bob_.command("hangup"));
  ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 30000)) << bob_.log();
  ASSERT_TRUE(wait_file_holds(calls, "<EndedReason>2</EndedReason>", 60s)) << slurp(calls);
  ASSERT_TRUE(wait_no_call_window(60s)) << explain();
  EXPECT_EQ(slurp(calls).find("<EndedReason>-1</EndedReason>"), std::string::npos) << slurp(calls);
  ASSERT_NO_FATAL_FAILURE(restart());

  const std::string window = main_window();
  int x = 0, y = 0;
  ASSERT_TRUE(wait_colour(window, "signed-in-again", "3182af", 0.0, 0.3, x, y, 30s))
      << "the signed-in layout does not show";
  ASSERT_TRUE(command_ok("xdotool windowactivate --sync " + window));
  ASSERT_TRUE(click_other_tab(window, "recent-calls-tabs")) << "no selected tab";
  expect_painted("recent-calls-rejected-missed");
  EXPECT_FALSE(wait_object("label", "1 missed call(s)", "label", 30s).empty())
      << "the footer does not count one missed call";
  std::vector<std::string> rows;
  const auto end = std::chrono::steady_clock::now() + kez_test::scaled(30s);
  do {
    rows = objects_of("list item");
    if (rows.size() >= 2)
      break;
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  size_t missed = 0, rejected = 0;
  for (const std::string &row : rows) {
    EXPECT_EQ(row.find("list item 'Bob Example'"), 0u) << row;
    missed += row.find("description='Missed ") != std::string::npos;
    rejected += row.find("description='Rejected ") != std::string::npos;
  }
  EXPECT_EQ(missed, 1u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rejected, 1u) << ::testing::PrintToString(rows);
  shot(window, "recent-calls-rejected-missed-rows");
}
