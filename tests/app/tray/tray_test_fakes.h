// What the tray tests give the icon: the notification settings, an owner that does what the
// frame does with the commands, and a small picture per icon id.
#pragma once

#include "tray_icon.h"

#include <gdkmm/pixbuf.h>

#include <atomic>
#include <vector>

namespace tray_test
{
class Settings : public Rux::Settings::INotificationsRead
{
public:
  std::atomic<bool> tray{true};
  int ringtone() override { return 0; }
  bool notifications_when_busy() override { return false; }
  bool notifications_when_in_call() override { return false; }
  bool tray_notifications() override { return tray; }
  bool hide_min_notification() override { return false; }
  bool hide_min_in_call_notification() override { return false; }
};

// Restore brings the window back, as in the frame.
class Owner : public Rux::GUI::ITrayIconListener
{
public:
  std::vector<int> commands;
  Rux::GUI::TrayIconImpl *tray = nullptr;
  void on_tray_command(int command) override
  {
    commands.push_back(command);
    if (command == Rux::GUI::TrayIconImpl::kRestore && tray)
      tray->restore_window();
  }
};

inline Glib::RefPtr<Gdk::Pixbuf> picture(int id)
{
  auto p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 16, 16);
  p->fill(0x20406000u | static_cast<unsigned>(id & 0xFF));
  return p;
}
}  // namespace tray_test
