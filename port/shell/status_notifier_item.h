// The icon as a StatusNotifier item on the session bus: its own name and object, registered
// with the StatusNotifier watcher (again whenever a watcher appears), its picture sent as
// pixels, and its menu exported as a D-Bus menu. Main thread only.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace Port::Shell
{
class StatusNotifierItem
{
public:
  // What the host asks for, with the pointer's screen position.
  struct Handlers {
    std::function<void(int x, int y)> activate;     // a click on the icon
    std::function<void(int x, int y)> context_menu; // a host that draws no menu itself
  };

  // Exported on bus at once; registers when a watcher owns its name.
  StatusNotifierItem(GDBusConnection *bus, const std::string &id, Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem &) = delete;
  StatusNotifierItem &operator=(const StatusNotifierItem &) = delete;

  // The item's bus name, as given to the watcher.
  const std::string &service() const { return service_; }
  static constexpr const char *kMenuPath = "/MenuBar";
  // False once the watcher has left the bus (until one comes back).
  bool watcher_present() const { return watcher_present_; }

  // Title and tooltip text.
  void set_title(const std::string &title);
  void set_icon(const Glib::RefPtr<Gdk::Pixbuf> &picture);
  // The menu the host shows; its items stay the caller's and their activation runs as from the
  // menu on screen. Null exports an empty menu.
  void set_menu(GtkMenu *menu);

private:
  static void on_method(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *args, GDBusMethodInvocation *call,
                        gpointer self);
  static GVariant *on_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *name, GError **, gpointer self);
  void emit(const char *signal, GVariant *args);
  // Registration anew (a watcher appeared), and one attempt of it.
  void register_with_watcher();
  void send_registration();
  static void on_registered(GObject *source, GAsyncResult *result, gpointer self);
  GVariant *pixmap() const;

  GDBusConnection *bus_;
  std::string id_, service_, title_;
  Handlers handlers_;
  Glib::RefPtr<Gdk::Pixbuf> picture_;
  guint object_id_ = 0, owner_id_ = 0, watch_id_ = 0, retry_id_ = 0;
  int attempts_ = 0;
  // Present: as the caller found it, until the watch says otherwise; seen: by the watch.
  bool name_acquired_ = false, watcher_present_ = true, watcher_seen_ = false;
  GCancellable *cancellable_;
  GObject *menu_server_ = nullptr; // the D-Bus menu's server
};
} // namespace Port::Shell
