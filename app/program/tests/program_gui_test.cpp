// The whole program under a window manager: the sign-in layout on start, an automatic sign-in
// over the simulated back end (the signed-in window captured on both tabs and on the search
// tab), closing the window (as the window manager's close button does) hides it while the
// program lives on, a second start brings it back, and the exit command signs out first and
// ends with code 0 - also without a session bus, where nothing may pop up a warning.
#include "zuna_process.h"

#include "kez_openbox.h"
#include "kez_tray_host.h"

using namespace ZunaTesting;

namespace
{
// The main window's drawn caption band (the caption and the frame under it), whose blues come
// close to a selected tab's.
constexpr int kCaptionBand = 40;

class Program : public ZunaProcessTest
{
protected:
  void SetUp() override
  {
    ZunaProcessTest::SetUp();
    // openbox, so that wmctrl's close request goes through a real window manager.
    ASSERT_TRUE(wm_.start(30000)) << "openbox did not start";
  }
  void TearDown() override
  {
    ZunaProcessTest::TearDown();
    wm_.stop();
  }

  // The ids of the program's visible top-level windows (its main window, any dialog).
  std::vector<std::string> visible_windows() const
  {
    std::vector<std::string> ids;
    const std::string out =
        output_of("xdotool search --onlyvisible --pid " + std::to_string(first));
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

  static std::string main_window_id()
  {
    const std::string ids = output_of("xdotool search --onlyvisible --classname Rux_AppFrame");
    return ids.substr(0, ids.find('\n'));
  }

  // The centre of the selected tab (drawn in blue) below the caption band in a capture of the
  // main window, and the window's width; false while no tab shows (the sign-in form).
  bool selected_tab(int &x, int &y, int &window_width) const
  {
    const std::string id = main_window_id();
    const std::string png = (home / "probe.png").string();
    if (id.empty() || !command_ok("import -window " + id + " " + png))
      return false;
    const std::string box =
        output_of("convert " + png +
                  " -alpha off -fuzz 6% -fill white +opaque '#3182AF'"
                  " -draw 'rectangle 0,0 100000," +
                  std::to_string(kCaptionBand - 1) + "' -trim -format '%w %h %X %Y %W' info:");
    int w = 0, h = 0, left = 0, top = 0;
    if (sscanf(box.c_str(), "%d %d %d %d %d", &w, &h, &left, &top, &window_width) != 5 || w < 20 ||
        h < 10)
      return false;
    x = left + w / 2;
    y = top + h / 2;
    return true;
  }

  bool wait_selected_tab(int &x, int &y, int &window_width) const
  {
    for (int i = 0; i < 100; i++) {
      if (selected_tab(x, y, window_width))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool click(int x, int y) const
  {
    return command_ok("xdotool mousemove --sync --window " + main_window_id() + " " +
                      std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  kez_test::Openbox wm_;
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
  // The signed-in layout follows the report: my contacts is the selected tab.
  int x = 0, y = 0, width = 0;
  ASSERT_TRUE(wait_selected_tab(x, y, width)) << "no signed-in layout";
  std::this_thread::sleep_for(500ms);
  screenshot("signed-in");
  // The other tab is the selected one's mirror image in the row.
  ASSERT_TRUE(click(width - x, y));
  int x2 = 0, y2 = 0;
  for (int i = 0; i < 50 && (!selected_tab(x2, y2, width) || x2 == x); i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(x2, x) << "the recent calls tab is not selected";
  std::this_thread::sleep_for(500ms);
  screenshot("signed-in-recent-calls");
  // Typing shows the search tab with the simulated phonebook's one contact; the pointer is
  // moved off the tabs so that none shows its hover.
  EXPECT_TRUE(command_ok("xdotool mousemove --sync --window " + main_window_id() + " 5 " +
                         std::to_string(y + 200)));
  EXPECT_TRUE(command_ok("xdotool windowfocus --sync " + main_window_id()));
  EXPECT_TRUE(command_ok("xdotool type --delay 30 ali"));
  EXPECT_TRUE(wait_for_log("shows 1 rows of 1 results")) << default_log();
  std::this_thread::sleep_for(500ms);
  screenshot("signed-in-search");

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
