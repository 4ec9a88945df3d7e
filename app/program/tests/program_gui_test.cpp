// The whole program under a window manager: the sign-in layout on start, an automatic sign-in
// over the simulated back end, closing the window (as the window manager's close button does)
// hides it while the program lives on, a second start brings it back, and the exit command
// signs out first and ends with code 0 - also without a session bus, where nothing may pop up
// a warning.
#include "zuna_process.h"

#include "kez_tray_host.h"

#include <csignal>

using namespace ZunaTesting;

namespace
{
class Program : public ZunaProcessTest
{
protected:
  void SetUp() override
  {
    ZunaProcessTest::SetUp();
    start_window_manager();
  }
  void TearDown() override
  {
    ZunaProcessTest::TearDown();
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
  }

  // openbox, so that wmctrl's close request goes through a real window manager.
  void start_window_manager()
  {
    gchar *argv[] = {const_cast<gchar *>("openbox"), const_cast<gchar *>("--sm-disable"), nullptr};
    GPid pid = 0;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &pid, &error))
        << (error ? error->message : "openbox");
    wm_ = pid;
    for (int i = 0; i < 600 && !command_ok("wmctrl -m"); i++)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(command_ok("wmctrl -m")) << "openbox did not start";
  }

  // The ids of the program's visible top-level windows (its main window, any dialog).
  std::vector<std::string> visible_windows() const
  {
    std::vector<std::string> ids;
    const std::string out =
        command_output("xdotool search --onlyvisible --pid " + std::to_string(first));
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start)
        ids.push_back(out.substr(start, end - start));
    return ids;
  }

  bool alive() const
  {
    int status = 0;
    return first > 0 && waitpid(first, &status, WNOHANG) == 0;
  }

  void close_hide_and_exit()
  {
    ASSERT_TRUE(wait_visible(true)) << "the main window did not appear";
    screenshot("sign-in");
    EXPECT_TRUE(command_ok("wmctrl -c \"BRASOLIN Zuna\""));
    EXPECT_TRUE(wait_visible(false)) << "closing hides the window";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(alive()) << "closing must not end the program";
    EXPECT_TRUE(visible_windows().empty()) << "nothing else shows while hidden";

    EXPECT_EQ(run({"zuna"}).status, 0);
    EXPECT_TRUE(wait_visible(true)) << "a second start brings the window back";

    EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
    EXPECT_EQ(wait_first(60s), 0);
  }

  GPid wm_ = 0;
};
} // namespace

TEST_F(Program, ClosingHidesTheWindowAndExitEndsTheProgram)
{
  start_first({});
  close_hide_and_exit();
}

TEST_F(Program, StubSignInShowsTheSignedInLayoutAndExitSignsOutFirst)
{
  log_debug_lines();
  store_automatic_sign_in();
  start_first({}, {"ZUNA_STUB_BACKEND=1"});
  ASSERT_TRUE(wait_visible(true));
  ASSERT_TRUE(wait_for_log("Changing state from AUTO_LOGGING_IN to LOGGED_IN")) << default_log();
  std::this_thread::sleep_for(500ms);
  screenshot("signed-in");

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
  const std::string log = default_log();
  const size_t out = log.find("from LOGGED_IN to CANCELLING");
  ASSERT_NE(out, std::string::npos) << log;
  EXPECT_NE(log.find("from CANCELLING to LOGGED_OUT", out), std::string::npos) << log;
}

TEST_F(Program, WithoutASessionBusNothingWarnsAndExitStillEnds)
{
  log_debug_lines();
  store_automatic_sign_in();
  start_first({}, {"ZUNA_STUB_BACKEND=1", "-DBUS_SESSION_BUS_ADDRESS",
                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"});
  ASSERT_TRUE(wait_for_log("Changing state from AUTO_LOGGING_IN to LOGGED_IN")) << default_log();
  close_hide_and_exit();
}

TEST_F(Program, WithATrayClosingHidesToTheIconAndOpenZunaRestores)
{
  kez_test::TrayHost tray((home / "trayer.log").string());
  ASSERT_TRUE(tray.start()) << "trayer did not take the tray";
  start_first({});
  ASSERT_TRUE(wait_visible(true));
  ASSERT_TRUE(tray.wait_for_icons(1)) << "the icon embeds in the tray";

  EXPECT_TRUE(command_ok("wmctrl -c \"BRASOLIN Zuna\""));
  EXPECT_TRUE(wait_visible(false)) << "closing hides the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive());
  const std::vector<unsigned long> icons = tray.icons();
  ASSERT_EQ(icons.size(), 1u) << "the icon stays while the window is hidden";

  // "Open Zuna", the menu's first item.
  ASSERT_TRUE(kez_test::choose_tray_menu_item(icons[0], 0));
  EXPECT_TRUE(wait_visible(true)) << "Open Zuna restores the window";

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
}
