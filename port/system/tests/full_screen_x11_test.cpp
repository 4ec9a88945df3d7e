// The full-screen monitor on a real X server under openbox (both started here, stopped by
// their pids): another program's window is not reported while it is a normal window, is
// reported once after wmctrl made it full screen, and this program's own full-screen window
// is never reported.
#include "full_screen_monitor.h"

#include "kez_child_process.h"
#include "kez_openbox.h"
#include "kez_temp_files.h"
#include "kez_tray_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "x11_window.h"

using kez_test::wait_until;

namespace
{
void pump()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Pumps for ms, the monitor's timer included.
void pump_for(int ms)
{
  wait_until([] { return false; }, ms, pump);
}

struct Recorder : Rux::IFullScreenListener {
  std::vector<unsigned long> windows;
  void on_full_screen_window(unsigned long window) override { windows.push_back(window); }
};

// The managed client window whose title is title, or 0.
unsigned long client_titled(const std::string &title)
{
  for (unsigned long w : Port::Shell::x11_window_property(0, "_NET_CLIENT_LIST"))
    if (Port::Shell::x11_window_title(w) == title)
      return w;
  return 0;
}

std::string read_text(const std::filesystem::path &path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::vector<std::string> &argv, const std::string &log)
{
  kez_test::ChildProcess tool;
  return tool.start(argv, log) && tool.wait(20000) == 0;
}

using Ids = std::vector<unsigned long>;
} // namespace

TEST(FullScreenX11, AnotherProgramsWindowMadeFullScreenIsReportedOnce)
{
  KezTempDir scratch("full-screen");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  kez_test::Openbox openbox;
  kez_test::ChildProcess logo;
  ASSERT_TRUE(openbox.start(20000, "_NET_WM_STATE", scratch.path / "openbox.log"))
      << "openbox did not come up";
  kez_test::XConnection x;

  // A window mapped while openbox still starts up is sometimes never managed: start the
  // client again until openbox lists it.
  unsigned long id = 0;
  for (int attempt = 0; attempt < 4 && id == 0; attempt++) {
    logo.stop();
    ASSERT_TRUE(logo.start({"xlogo", "-geometry", "320x240+40+40"}, scratch.path / "xlogo.log"));
    wait_until([&] { return (id = client_titled("xlogo")) != 0; }, 5000, pump);
  }
  ASSERT_NE(id, 0u) << "xlogo did not appear: " << read_text(scratch.path / "xlogo.log");
  ASSERT_TRUE(run({"wmctrl", "-i", "-a", std::to_string(id)}, scratch.path / "wmctrl.log"));
  ASSERT_TRUE(wait_until([&] { return Port::Shell::x11_active_window() == id; }, 10000, pump));

  Rux::FullScreenMonitor monitor;
  Recorder heard;
  monitor.set_listener(&heard);
  monitor.set_active(true);
  // Two ticks as a normal window.
  pump_for(4500);
  EXPECT_EQ(heard.windows, Ids{});

  ASSERT_TRUE(run({"wmctrl", "-i", "-r", std::to_string(id), "-b", "add,fullscreen"},
                  scratch.path / "wmctrl.log"));
  ASSERT_TRUE(wait_until([&] { return !heard.windows.empty(); }, 15000, pump))
      << "the full-screen window was not reported";
  EXPECT_EQ(heard.windows, Ids{id});
  // Still full screen and active: not offered again.
  pump_for(4500);
  EXPECT_EQ(heard.windows, Ids{id});

  // This program's own window, full screen and active, is never offered.
  GtkWidget *own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "Zuna's own");
  gtk_window_fullscreen(GTK_WINDOW(own));
  gtk_window_present(GTK_WINDOW(own));
  unsigned long own_id = 0;
  ASSERT_TRUE(wait_until([&] { return (own_id = client_titled("Zuna's own")) != 0; }, 20000, pump));
  ASSERT_TRUE(wait_until([&] { return Port::Shell::x11_active_window() == own_id; }, 10000, pump));
  ASSERT_TRUE(
      wait_until([&] { return x.has_state(own_id, "_NET_WM_STATE_FULLSCREEN"); }, 10000, pump));
  pump_for(4500);
  EXPECT_EQ(heard.windows, Ids{id});

  monitor.set_active(false);
  gtk_widget_destroy(own);
  pump();
  logo.stop();
  openbox.stop();
}
