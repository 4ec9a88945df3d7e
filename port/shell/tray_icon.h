// The program's icon in the desktop's notification area, its menu and balloons, and the hiding
// of the main window there. The icon sits in an XEmbed tray when one runs; otherwise in a
// StatusNotifier host when a watcher is on the session bus (also one that comes after the
// program, while no XEmbed tray has taken the icon); with neither, a closed window is
// iconified instead of hidden, so the user can still reach it. Without a session bus balloons
// and the StatusNotifier item are left out silently.
#pragma once

#include "rux_controls.h"
#include "rux_frame_ids.h"
#include "rux_settings.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/ustring.h>

#include <functional>
#include <memory>
#include <vector>

namespace Gtk
{
class Menu;
class Window;
}  // namespace Gtk

namespace Rux::GUI
{
// What the icon asks of the window that owns it. Called on the main thread.
class ITrayIconListener
{
public:
  virtual ~ITrayIconListener() = default;
  // A menu item was chosen, the icon was activated (the default command, when one is set) or a
  // balloon was clicked (TrayIconImpl::kRestore).
  virtual void on_tray_command(int command) = 0;
};

// Shows one desktop notification (a balloon). The program's own goes through libnotify.
class IBalloonNotifier
{
public:
  virtual ~IBalloonNotifier() = default;
  // info_flags: 0 none, 1 information, 2 warning, 3 error. on_click runs on the main thread
  // when the user clicks the notification. False when nothing could be shown.
  virtual bool notify(const Glib::ustring &title, const Glib::ustring &text, unsigned info_flags,
                      unsigned timeout_ms, std::function<void()> on_click) = 0;
};

// The libnotify notifier; without a session bus it shows nothing and returns false.
std::unique_ptr<IBalloonNotifier> make_desktop_notifier(const Glib::ustring &app_name);

class TrayIconImpl : public ITrayIconUI
{
public:
  // The menu's commands: "Open Zuna" restores the window, "Exit" ends the program.
  // Its menu sends the main window's kRestore and kExit.
  using enum FrameCommand;
  // Where the icon is shown.
  enum class Host { None, XEmbed, StatusNotifier };
  // What hide_window did: the window's state for the alert factory (1 minimised, 2 hidden in
  // the notification area).
  enum HideResult { kIconified = 1, kHiddenInTray = 2 };

  struct MenuTexts
  {
    Glib::ustring open; // the restore item
    Glib::ustring exit; // the exit item
  };
  // A picture of an icon id; a null picture leaves the icon as it was.
  using IconLoader = std::function<Glib::RefPtr<Gdk::Pixbuf>(int icon_id)>;

  // Made on the main thread, which it records: ITrayIconUI calls from any other thread are
  // handed to the main context in order. A null notifier means make_desktop_notifier.
  TrayIconImpl(Gtk::Window &window, Settings::INotificationsRead &owner,
               ITrayIconListener &listener, MenuTexts texts, IconLoader icons,
               std::unique_ptr<IBalloonNotifier> notifier = nullptr);
  ~TrayIconImpl() override;
  TrayIconImpl(const TrayIconImpl &) = delete;
  TrayIconImpl &operator=(const TrayIconImpl &) = delete;

  // Shows the icon with its tooltip; identifier names the icon (the StatusNotifier id is made
  // from it). False when no icon could be made (no X display).
  bool add_icon(const Glib::ustring &tooltip, int icon_id, unsigned identifier);
  bool added() const { return added_; }
  // Main thread. XEmbed while such a tray runs (the icon embeds in it, or is about to).
  Host host() const;
  // True while the icon sits in an XEmbed tray.
  bool embedded() const;

  // ITrayIconUI
  void set_icon(int icon_id) override;
  void set_tooltip(const Glib::ustring &text) override;
  const Glib::ustring &tooltip() const { return tooltip_; }
  // menu_id is kept for the owner (this system has no menu resources); default_command is the
  // item shown bold and sent on activation.
  void set_menu(int menu_id, int default_command) override;
  // Shown only while the owner's tray notifications are on; clicking it sends kRestore.
  bool show_balloon(const Glib::ustring &text, const Glib::ustring &title, unsigned info_flags,
                    unsigned timeout_ms) override;

  // Main thread. Hides the window to the notification area (off the taskbar, unmapped, no
  // animation), or iconifies it when no tray or StatusNotifier host shows the icon.
  HideResult hide_window();
  // Main thread. Back on the taskbar, shown, de-iconified and brought to the front.
  void restore_window();
  // True after hide_window until restore_window.
  bool window_hidden() const { return hidden_; }

  // The icon's pop-up menu as a right click shows it (built anew each time).
  Gtk::Menu &popup_menu();
  // As a double click on the icon: the default command, when one is set, goes to the listener.
  void activate();

private:
  struct State;
  bool on_main_thread() const;
  void on_main(std::function<void()> f);
  void apply_icon();
  void apply_tooltip();
  void build_menu(Gtk::Menu &menu);
  // The icon as a StatusNotifier item; false without a session bus.
  bool make_item();
  // The StatusNotifier item's menu, built anew.
  void export_menu();
  // The pop-up menu at a screen point, for a host that asks the item to show it.
  void show_menu_at(int x, int y);

  Gtk::Window &window_;
  Settings::INotificationsRead &owner_;
  ITrayIconListener &listener_;
  MenuTexts texts_;
  IconLoader icons_;
  std::unique_ptr<IBalloonNotifier> notifier_;
  std::unique_ptr<State> state_;
  // Main thread only.
  bool added_ = false;
  bool hidden_ = false;
  int icon_id_ = 0;
  Glib::ustring tooltip_;
  int menu_id_ = 0;
  int default_command_ = 0;
  // Queued calls hold this; they do nothing once the icon is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
}  // namespace Rux::GUI
