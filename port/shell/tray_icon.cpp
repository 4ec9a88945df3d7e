#include "tray_icon.h"

#include "main_loop.h"
#include "session_bus.h"
#include "status_notifier_item.h"

#include <gdk/gdkx.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>
#include <libnotify/notify.h>
#include <glibmm/markup.h>
#include <X11/Xlib.h>
// Xlib's macro would hide TrayIconImpl::Host::None.
#undef None

// GtkStatusIcon is the XEmbed tray client GTK 3 offers; it is deprecated only in favour of
// hosts this program reaches through its StatusNotifier item. The menu shown for a host that
// asks the item to show it is placed by a position function GTK 3 also deprecates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtkmm/statusicon.h>

#include <cstdio>
#include <set>

namespace Rux::GUI
{
namespace
{
// True when a program owns the XEmbed tray selection of the default screen.
bool xembed_tray_running()
{
  GdkDisplay *display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return false;
  GdkScreen *screen = gdk_display_get_default_screen(display);
  char name[48];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", gdk_x11_screen_get_screen_number(screen));
  Display *xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, name)) != 0;
}

bool status_notifier_watcher_running()
{
  GDBusConnection *bus = Port::Shell::session_bus();
  if (!bus)
    return false;
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_debug("StatusNotifier watcher not reachable: %s", error->message);
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class DesktopNotifier : public IBalloonNotifier
{
public:
  explicit DesktopNotifier(const Glib::ustring &app_name) : app_name_(app_name) {}
  ~DesktopNotifier() override
  {
    for (NotifyNotification *n : shown_) {
      g_signal_handlers_disconnect_by_data(n, this);
      g_object_unref(n);
    }
  }

  bool notify(const Glib::ustring &title, const Glib::ustring &text, unsigned info_flags,
              unsigned timeout_ms, std::function<void()> on_click) override
  {
    // libnotify would otherwise look for (or autolaunch) a bus of its own.
    if (!Port::Shell::session_bus_available())
      return false;
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      g_debug("desktop notifications unavailable");
      return false;
    }
    static const char *const icons[] = {nullptr, "dialog-information", "dialog-warning",
                                        "dialog-error"};
    const char *icon = info_flags < 4 ? icons[info_flags] : nullptr;
    NotifyNotification *n = notify_notification_new(title.c_str(), text.c_str(), icon);
    notify_notification_set_timeout(n, static_cast<int>(timeout_ms));
    notify_notification_set_urgency(n, info_flags == 3 ? NOTIFY_URGENCY_CRITICAL
                                                       : NOTIFY_URGENCY_NORMAL);
    if (on_click)
      notify_notification_add_action(
          n, "default", title.c_str(),
          [](NotifyNotification *, char *, gpointer data) {
            (*static_cast<std::function<void()> *>(data))();
          },
          new std::function<void()>(std::move(on_click)),
          [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    GError *error = nullptr;
    if (!notify_notification_show(n, &error)) {
      g_debug("desktop notification not shown: %s", error ? error->message : "");
      g_clear_error(&error);
      g_object_unref(n);
      return false;
    }
    // A click arrives only while the notification object lives: it is kept until the server
    // closes it.
    shown_.insert(n);
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification *n, gpointer data) {
                       auto *self = static_cast<DesktopNotifier *>(data);
                       if (self->shown_.erase(n)) {
                         g_signal_handlers_disconnect_by_data(n, self);
                         // Not while the notification emits its own signal.
                         g_idle_add(+[](gpointer n) {
                           g_object_unref(n);
                           return G_SOURCE_REMOVE;
                         }, n);
                       }
                     }),
                     this);
    return true;
  }

private:
  Glib::ustring app_name_;
  std::set<NotifyNotification *> shown_;
};
}  // namespace

std::unique_ptr<IBalloonNotifier> make_desktop_notifier(const Glib::ustring &app_name)
{
  return std::make_unique<DesktopNotifier>(app_name);
}

struct TrayIconImpl::State
{
  GThread *main_thread = g_thread_self();
  Glib::RefPtr<Gtk::StatusIcon> status_icon;
  std::unique_ptr<Port::Shell::StatusNotifierItem> item;
  std::string item_id;
  // The watch for a StatusNotifier watcher while the icon waits for an XEmbed tray.
  guint watcher_watch = 0;
  // The item's menu as the host shows it; replaced by set_menu.
  std::unique_ptr<Gtk::Menu> item_menu;
  std::unique_ptr<Gtk::Menu> popup;
};

TrayIconImpl::TrayIconImpl(Gtk::Window &window, Settings::INotificationsRead &owner,
                           ITrayIconListener &listener, MenuTexts texts, IconLoader icons,
                           std::unique_ptr<IBalloonNotifier> notifier)
    : window_(window), owner_(owner), listener_(listener), texts_(std::move(texts)),
      icons_(std::move(icons)),
      notifier_(notifier ? std::move(notifier) : make_desktop_notifier("Zuna")),
      state_(std::make_unique<State>())
{
}

TrayIconImpl::~TrayIconImpl()
{
  *alive_ = false;
  if (state_->watcher_watch)
    g_bus_unwatch_name(state_->watcher_watch);
  if (state_->status_icon)
    state_->status_icon->set_visible(false);
}

bool TrayIconImpl::on_main_thread() const { return g_thread_self() == state_->main_thread; }

void TrayIconImpl::on_main(std::function<void()> f)
{
  std::weak_ptr<bool> alive = alive_;
  on_main_loop([alive, f = std::move(f)] {
    if (auto a = alive.lock(); a && *a)
      f();
  });
}

bool TrayIconImpl::add_icon(const Glib::ustring &tooltip, int icon_id, unsigned identifier)
{
  if (!on_main_thread()) {
    on_main([this, tooltip, icon_id, identifier] { add_icon(tooltip, icon_id, identifier); });
    return true;
  }
  if (added_)
    return true;
  GdkDisplay *display = gdk_display_get_default();
  if (!display) {
    g_debug("no display: no notification-area icon");
    return false;
  }
  tooltip_ = tooltip;
  icon_id_ = icon_id;
  state_->item_id = "zuna-" + std::to_string(identifier);
  // A running XEmbed tray takes the icon; so does one started later. The StatusNotifier item
  // is used only when no such tray runs, so the icon never shows twice.
  if (xembed_tray_running() || !status_notifier_watcher_running()) {
    state_->status_icon = Glib::wrap(gtk_status_icon_new());
    state_->status_icon->set_title(tooltip);
    // A double click with the left button activates; a single one does nothing.
    state_->status_icon->signal_button_press_event().connect(
        [this](GdkEventButton *event) {
          if (event->button != 1)
            return false;
          if (event->type == GDK_2BUTTON_PRESS)
            activate();
          return true;
        },
        false);
    state_->status_icon->signal_popup_menu().connect([this](guint button, guint32 time) {
      Gtk::Menu &menu = popup_menu();
      menu.show_all();
      state_->status_icon->popup_menu_at_position(menu, button, time);
    });
    // Started before the desktop's panel: a StatusNotifier watcher that comes later takes the
    // icon, unless an XEmbed tray has it by then.
    if (GDBusConnection *bus = Port::Shell::session_bus()) {
      state_->watcher_watch = g_bus_watch_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
            auto *self = static_cast<TrayIconImpl *>(data);
            if (self->state_->item) {
              // The item registers again by itself; the tray icon gives way to it again.
              self->state_->status_icon->set_visible(false);
              return;
            }
            if (self->embedded() || xembed_tray_running())
              return;
            self->state_->status_icon->set_visible(false);
            self->make_item();
          },
          [](GDBusConnection *, const gchar *, gpointer data) {
            // The watcher that took the icon left: the icon goes back to the XEmbed tray, one
            // that runs now or one that comes later.
            auto *self = static_cast<TrayIconImpl *>(data);
            if (self->state_->item)
              self->state_->status_icon->set_visible(true);
          },
          this, nullptr);
      g_object_unref(bus);
    }
  } else if (!make_item()) {
    return false;
  }
  added_ = true;
  apply_icon();
  apply_tooltip();
  return true;
}

TrayIconImpl::Host TrayIconImpl::host() const
{
  if (state_->item && state_->item->watcher_present())
    return Host::StatusNotifier;
  // A tray that runs takes the icon in a moment: right after add_icon (a start hidden at
  // logon) the window already goes there.
  // A tray icon that gave way to a StatusNotifier item shows nowhere.
  if (embedded() ||
      (state_->status_icon && state_->status_icon->get_visible() && xembed_tray_running()))
    return Host::XEmbed;
  return Host::None;
}

bool TrayIconImpl::embedded() const
{
  return state_->status_icon && state_->status_icon->is_embedded();
}

void TrayIconImpl::set_icon(int icon_id)
{
  if (!on_main_thread())
    return on_main([this, icon_id] { set_icon(icon_id); });
  icon_id_ = icon_id;
  apply_icon();
}

void TrayIconImpl::set_tooltip(const Glib::ustring &text)
{
  if (!on_main_thread())
    return on_main([this, text] { set_tooltip(text); });
  tooltip_ = text;
  apply_tooltip();
}

void TrayIconImpl::set_menu(int menu_id, int default_command)
{
  if (!on_main_thread())
    return on_main([this, menu_id, default_command] { set_menu(menu_id, default_command); });
  menu_id_ = menu_id;
  default_command_ = default_command;
  if (state_->item)
    export_menu();
}

bool TrayIconImpl::show_balloon(const Glib::ustring &text, const Glib::ustring &title,
                                unsigned info_flags, unsigned timeout_ms)
{
  if (!owner_.tray_notifications())
    return false;
  if (!on_main_thread()) {
    on_main([this, text, title, info_flags, timeout_ms] {
      show_balloon(text, title, info_flags, timeout_ms);
    });
    return true;
  }
  if (!added_)
    return false;
  std::weak_ptr<bool> alive = alive_;
  return notifier_->notify(title, text, info_flags, timeout_ms, [this, alive] {
    if (auto a = alive.lock(); a && *a)
      listener_.on_tray_command(kRestore);
  });
}

TrayIconImpl::HideResult TrayIconImpl::hide_window()
{
  hidden_ = true;
  if (host() == Host::None) {
    // No icon anyone can see: the window stays reachable from the taskbar.
    window_.iconify();
    return kIconified;
  }
  window_.set_skip_taskbar_hint(true);
  window_.hide();
  return kHiddenInTray;
}

void TrayIconImpl::restore_window()
{
  hidden_ = false;
  window_.set_skip_taskbar_hint(false);
  window_.deiconify();
  window_.show();
  window_.present();
}

Gtk::Menu &TrayIconImpl::popup_menu()
{
  state_->popup = std::make_unique<Gtk::Menu>();
  build_menu(*state_->popup);
  return *state_->popup;
}

bool TrayIconImpl::make_item()
{
  GDBusConnection *bus = Port::Shell::session_bus();
  if (!bus)
    return false;
  // A click on the item activates, as a double click does on an XEmbed tray.
  state_->item = std::make_unique<Port::Shell::StatusNotifierItem>(
      bus, state_->item_id,
      Port::Shell::StatusNotifierItem::Handlers{[this](int, int) { activate(); },
                                                [this](int x, int y) { show_menu_at(x, y); }});
  g_object_unref(bus);
  export_menu();
  // Before add_icon has finished, it shows the picture and text itself.
  if (added_) {
    apply_icon();
    apply_tooltip();
  }
  return true;
}

void TrayIconImpl::export_menu()
{
  auto menu = std::make_unique<Gtk::Menu>();
  build_menu(*menu);
  menu->show_all();
  state_->item->set_menu(menu->gobj());
  state_->item_menu = std::move(menu);
}

void TrayIconImpl::show_menu_at(int x, int y)
{
  Gtk::Menu &menu = popup_menu();
  menu.show_all();
  // Right-aligned at the point; GTK keeps it on the monitor.
  menu.popup(
      [&menu, x, y](int &px, int &py, bool &push_in) {
        int minimum = 0, natural = 0;
        menu.get_preferred_width(minimum, natural);
        px = x - natural;
        py = y;
        push_in = true;
      },
      0, GDK_CURRENT_TIME);
}

void TrayIconImpl::activate()
{
  if (default_command_)
    listener_.on_tray_command(default_command_);
}

void TrayIconImpl::build_menu(Gtk::Menu &menu)
{
  for (const auto &[text, command] : {std::pair{texts_.open, int(kRestore)},
                                      std::pair{texts_.exit, int(kExit)}}) {
    auto *item = Gtk::manage(new Gtk::MenuItem(text));
    if (command == default_command_) {
      auto *label = dynamic_cast<Gtk::Label *>(item->get_child());
      if (label)
        label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
    }
    const int c = command;
    item->signal_activate().connect([this, c] { listener_.on_tray_command(c); });
    menu.append(*item);
  }
}

void TrayIconImpl::apply_icon()
{
  if (!added_ || !icons_)
    return;
  Glib::RefPtr<Gdk::Pixbuf> picture = icons_(icon_id_);
  if (!picture)
    return;
  if (state_->status_icon)
    state_->status_icon->set(picture);
  // Sent as pixels, so no host looks it up in the desktop's icon theme.
  if (state_->item)
    state_->item->set_icon(picture);
}

void TrayIconImpl::apply_tooltip()
{
  if (!added_)
    return;
  if (state_->status_icon)
    state_->status_icon->set_tooltip_text(tooltip_);
  if (state_->item)
    state_->item->set_title(tooltip_);
}
}  // namespace Rux::GUI
#pragma GCC diagnostic pop
