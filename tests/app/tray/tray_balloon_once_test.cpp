// The icon with the alert factory, as the frame joins them: what hide_window reports is the
// factory's window state, so "still running" is shown once when the window goes to the tray,
// never again after a restore and hide, and not at all when it was only iconified.
#include "notification_factory.h"
#include "tray_icon.h"

#include "kez_child_process.h"
#include "kez_openbox.h"
#include "kez_temp_files.h"
#include "string_table.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "kez_tray_host.h"

using Rux::GUI::TrayIconImpl;
using kez_test::wait_until;

namespace
{
void pump()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class Settings : public Rux::Settings::INotificationsRead, public Rux::Settings::INotificationsWrite
{
public:
  bool hide_min = false;
  int ringtone() override { return 0; }
  bool notifications_when_busy() override { return false; }
  bool notifications_when_in_call() override { return false; }
  bool tray_notifications() override { return true; }
  bool hide_min_notification() override { return hide_min; }
  bool hide_min_in_call_notification() override { return false; }
  void set_hide_min_notification() override { hide_min = true; }
  void set_hide_min_in_call_notification() override {}
};

class Notifier : public Rux::GUI::IBalloonNotifier
{
public:
  explicit Notifier(std::vector<std::string> &titles) : titles_(titles) {}
  bool notify(const Glib::ustring &title, const Glib::ustring &, unsigned, unsigned,
              std::function<void()>) override
  {
    titles_.push_back(title);
    return true;
  }

private:
  std::vector<std::string> &titles_;
};

class Owner : public Rux::GUI::ITrayIconListener
{
public:
  void on_tray_command(int) override {}
};

struct Joined
{
  Gtk::Window window;
  Settings settings;
  Owner owner;
  std::vector<std::string> titles;
  TrayIconImpl tray{window, settings, owner,
                    {Rux::string_resource(12440), Rux::string_resource(12371)},
                    nullptr, std::make_unique<Notifier>(titles)};
  Rux::GUI::NotificationFactory factory{nullptr, nullptr, &settings, &settings, nullptr};
  Joined()
  {
    factory.set_tray(&tray);
    window.show();
    tray.add_icon("BRASOLIN Zuna", 11776, 16);
  }
  void hide() { factory.set_frame_state(tray.hide_window()); }
  void restore()
  {
    tray.restore_window();
    factory.set_frame_state(0);
  }
};
}  // namespace

TEST(TrayWithAlertFactory, StillRunningOnceWhenHiddenInTheTray)
{
  static Gtk::Main kit;
  KezTempDir scratch("tray-once");
  kez_test::Openbox openbox;
  ASSERT_TRUE(openbox.start(20000, "_NET_WM_STATE", scratch.path / "openbox.log"))
      << "openbox did not come up";

  {
    // No tray: the window is iconified and nobody is told it runs hidden.
    Joined joined;
    joined.hide();
    joined.restore();
    pump();
    EXPECT_TRUE(joined.titles.empty());
    EXPECT_FALSE(joined.settings.hide_min);
  }

  kez_test::TrayHost host((scratch.path / "trayer.log").string());
  ASSERT_TRUE(host.start(pump));
  Joined joined;
  joined.hide();
  joined.restore();
  joined.hide();
  pump();
  EXPECT_EQ(joined.titles, std::vector<std::string>{"BRASOLIN Zuna is still running"});
  EXPECT_TRUE(joined.settings.hide_min);
  host.stop(pump);
  openbox.stop();
}
