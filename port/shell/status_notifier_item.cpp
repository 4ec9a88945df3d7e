/*
 * Offers a tray icon to the desktop's panel over D-Bus: it exports an object, owns a bus name for
 * it and registers that name with the panel's watcher. The own name and the watcher can turn up in
 * either order, so both callbacks start a registration and send_registration goes ahead only once
 * both are there. A failed call is repeated from a timer. set_title and set_icon store the new
 * state and emit bare signals; hosts then read the values through on_property. The menu is served
 * apart from this, by libdbusmenu.
 */
#include "status_notifier_item.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace Port::Shell
{
namespace
{
constexpr const char *kPath = "/StatusNotifierItem";
constexpr const char *kInterface = "org.kde.StatusNotifierItem";
constexpr const char *kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kRegisterAttempts = 10;
constexpr guint kRegisterRetryMs = 300;

// GIO itself refuses calls and reads that are not declared here, so on_method and on_property see
// only these names. A new property of a type other than s needs its own branch in on_property,
// whose fallback is an empty string.
const char *const kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and then shared by the items of the process. The XML must stay well formed,
// since a failed parse gives no node to take the interface from.
GDBusInterfaceInfo *interface_info()
{
  static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The element type is passed because an empty array has no child to take it from.
GVariant *no_pixmap()
{
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}
} // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection *bus, const std::string &id,
                                       Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), id_(id), handlers_(std::move(handlers)),
      cancellable_(g_cancellable_new())
{
  // The name hosts expect of an item: unique per process and item.
  static std::atomic<unsigned> count{0};
  // The first item of process 4242 becomes org.kde.StatusNotifierItem-4242-1, the second ends in
  // -2.
  service_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  // The null is the property setter: the XML declares read access only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GError *error = nullptr;
  // Exported before the name is requested, so a host that learns the name finds the object in
  // place.
  object_id_ = g_dbus_connection_register_object(bus_, kPath, interface_info(), &vtable, this,
                                                 nullptr, &error);
  if (!object_id_) {
    g_warning("StatusNotifier item not exported: %s", error->message);
    g_error_free(error);
  }
  // Starts the menu server with an empty root, so the path given by the Menu property is served
  // from the start.
  set_menu(nullptr);
  owner_id_ = g_bus_own_name_on_connection_with_closures(
      bus_, service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      g_cclosure_new(G_CALLBACK(+[](GDBusConnection *, const gchar *, gpointer data) {
                       auto *self = static_cast<StatusNotifierItem *>(data);
                       self->name_acquired_ = true;
                       self->register_with_watcher();
                     }),
                     this, nullptr),
      g_cclosure_new(G_CALLBACK(+[](GDBusConnection *, const gchar *name, gpointer) {
                       g_warning("StatusNotifier item name %s lost", name);
                     }),
                     this, nullptr));
  // Also when the desktop's panel restarts: its new watcher knows nothing of the item.
  watch_id_ = g_bus_watch_name_on_connection_with_closures(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      g_cclosure_new(
          G_CALLBACK(+[](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
            auto *self = static_cast<StatusNotifierItem *>(data);
            self->watcher_present_ = self->watcher_seen_ = true;
            // If the own name is still pending, this sends nothing and the name's callback
            // registers later.
            self->register_with_watcher();
          }),
          this, nullptr),
      g_cclosure_new(G_CALLBACK(+[](GDBusConnection *, const gchar *, gpointer data) {
                       auto *self = static_cast<StatusNotifierItem *>(data);
                       // A retry timer still running will fire, but send_registration then returns
                       // without a call. The watcher's return starts a new round.
                       self->watcher_present_ = self->watcher_seen_ = false;
                     }),
                     this, nullptr));
}

StatusNotifierItem::~StatusNotifierItem()
{
  if (retry_id_)
    g_source_remove(retry_id_);
  // A call under way still ends in on_registered after this object is gone. The cancelled error
  // tells it to leave data alone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_bus_unwatch_name(watch_id_);
  // Leaving the bus name tells the watcher the item is gone.
  g_bus_unown_name(owner_id_);
  if (object_id_)
    g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_)
    g_object_unref(menu_server_);
  // Released last, because unregistering the object above still needs the connection.
  g_object_unref(bus_);
}

// Starts a new round: a waiting retry is dropped so that it adds no call of its own, and the count
// returns to zero so that a restarted watcher gets the full number of attempts.
void StatusNotifierItem::register_with_watcher()
{
  if (retry_id_)
    g_source_remove(retry_id_);
  retry_id_ = 0;
  attempts_ = 0;
  send_registration();
}

void StatusNotifierItem::send_registration()
{
  if (!name_acquired_ || !watcher_seen_)
    return;
  // Counted after the check above, so only calls really sent use up attempts.
  attempts_++;
  g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", service_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_registered, this);
}

void StatusNotifierItem::on_registered(GObject *source, GAsyncResult *result, gpointer data)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  // Cancelled: the item is gone.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    auto *self = static_cast<StatusNotifierItem *>(data);
    // A watcher may take its name a moment before it serves its object.
    if (self->watcher_seen_ && self->attempts_ < kRegisterAttempts) {
      // The count was raised before the call: the ninth failure sees 9 < 10 and plans a tenth
      // call, whose failure sees 10 and ends in the warning. That makes nine waits of 300 ms, 2.7
      // s besides the calls themselves.
      g_debug("StatusNotifier watcher not ready (%s): asking again", error->message);
      self->retry_id_ = g_timeout_add(
          kRegisterRetryMs,
          [](gpointer data) {
            auto *self = static_cast<StatusNotifierItem *>(data);
            // Cleared first, because the source goes away on return; a stale id would later be
            // passed to g_source_remove by a new round or the destructor.
            self->retry_id_ = 0;
            self->send_registration();
            return G_SOURCE_REMOVE;
          },
          self);
    } else {
      g_warning("StatusNotifier watcher refused the item: %s", error->message);
    }
  }
  g_error_free(error);
}

void StatusNotifierItem::emit(const char *signal, GVariant *args)
{
  // The null destination makes it a broadcast, and null args mean a signal without parameters.
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, signal, args, nullptr);
}

void StatusNotifierItem::set_title(const std::string &title)
{
  title_ = title;
  emit("NewTitle", nullptr);
  // The tooltip shows the title too, so hosts must be told to read both properties again.
  emit("NewToolTip", nullptr);
}

void StatusNotifierItem::set_icon(const Glib::RefPtr<Gdk::Pixbuf> &picture)
{
  // Just the reference is kept; the pixels are converted anew at each read of IconPixmap. An empty
  // picture is allowed and reads as an empty list.
  picture_ = picture;
  emit("NewIcon", nullptr);
}

// Builds a menu tree from the GTK menu, or a bare root for null. The server is created once and
// later calls only swap its root, so the menu path stays the same.
void StatusNotifierItem::set_menu(GtkMenu *menu)
{
  DbusmenuMenuitem *root =
      menu ? dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu)) : dbusmenu_menuitem_new();
  if (!menu_server_)
    menu_server_ = G_OBJECT(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(DBUSMENU_SERVER(menu_server_), root);
  g_object_unref(root);
}

GVariant *StatusNotifierItem::pixmap() const
{
  if (!picture_)
    return no_pixmap();
  // ARGB, one byte each, in network order.
  const Glib::RefPtr<Gdk::Pixbuf> rgba =
      picture_->get_has_alpha() ? picture_ : picture_->add_alpha(false, 0, 0, 0);
  // add_alpha made an opaque copy where alpha was missing, so each pixel has four bytes from here
  // on.
  const int width = rgba->get_width(), height = rgba->get_height();
  const int stride = rgba->get_rowstride();
  const guint8 *pixels = rgba->get_pixels();
  std::vector<guint8> argb(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      // Source rows lie stride bytes apart and may be padded, while the output is packed. With
      // width 22 and stride 96, pixel x=1, y=2 is read at 2*96+4 = 196 and written at (2*22+1)*4 =
      // 180.
      const guint8 *p = pixels + size_t(y) * size_t(stride) + size_t(x) * 4;
      guint8 *q = argb.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      // RGBA to ARGB: opaque red, FF 00 00 FF, becomes FF FF 00 00.
      q[0] = p[3];
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
  // Copies the bytes, so the vector may end with this function.
  GVariant *data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant *image = g_variant_new("(ii@ay)", width, height, data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &image, 1);
}

void StatusNotifierItem::on_method(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *method, GVariant *args, GDBusMethodInvocation *call,
                                   gpointer data)
{
  auto *self = static_cast<StatusNotifierItem *>(data);
  const std::string m = method;
  // Answered first: a handler may run a menu's own loop.
  g_dbus_method_invocation_return_value(call, nullptr);
  gint32 x = 0, y = 0;
  // Only these two are unpacked here: Scroll carries an integer and a string, which "(ii)" does
  // not fit.
  if (m == "Activate" || m == "ContextMenu")
    g_variant_get(args, "(ii)", &x, &y);
  if (m == "Activate" && self->handlers_.activate)
    self->handlers_.activate(x, y);
  else if (m == "ContextMenu" && self->handlers_.context_menu)
    self->handlers_.context_menu(x, y);
  // SecondaryActivate and Scroll mean nothing to this icon.
}

GVariant *StatusNotifierItem::on_property(GDBusConnection *, const gchar *, const gchar *,
                                          const gchar *, const gchar *name, GError **,
                                          gpointer data)
{
  auto *self = static_cast<StatusNotifierItem *>(data);
  const std::string p = name;
  if (p == "Category")
    return g_variant_new_string("ApplicationStatus");
  if (p == "Id")
    return g_variant_new_string(self->id_.c_str());
  if (p == "Title")
    return g_variant_new_string(self->title_.c_str());
  if (p == "Status")
    return g_variant_new_string("Active");
  if (p == "WindowId")
    return g_variant_new_int32(0);
  if (p == "IconPixmap")
    return self->pixmap();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
    return no_pixmap();
  // The fields are icon name, pixmaps, title and text; only the title is filled.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), self->title_.c_str(), "");
  // False lets hosts send Activate on a click instead of going straight to the menu.
  if (p == "ItemIsMenu")
    return g_variant_new_boolean(FALSE);
  if (p == "Menu")
    return g_variant_new_object_path(kMenuPath);
  // The icon names: none, so no host looks the picture up in the desktop's icon theme.
  return g_variant_new_string("");
}
} // namespace Port::Shell
