// The icon's desktop services on a private session bus (a dbus-daemon started here with its
// configuration in a temporary folder, stopped by its pid): balloons reach a notification
// server through libnotify and their click restores the window; with a StatusNotifier watcher
// (a fake one here) and no XEmbed tray the icon is a StatusNotifier item the watcher learns of,
// again when a new watcher comes; a click on it restores the window, its menu is exported.
#include "tray_icon.h"

#include "png_resource.h"

#include "kez_child_process.h"
#include "kez_temp_files.h"

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "kez_tray_host.h"
#include "tray_test_fakes.h"

using Rux::GUI::TrayIconImpl;
using kez_test::wait_until;

namespace
{
// Handles what is ready on the main context and returns without blocking, since FALSE means not to
// wait for new events. Given to wait_until, it lets the icon's GTK and D-Bus work go on while a
// test waits.
void pump()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The order of the two interfaces matters: run() takes interfaces[0] for the notification object
// and interfaces[1] for the watcher object. GDBus checks incoming arguments against these
// signatures before it calls method(), so the formats used to unpack them there must agree with
// the types here.
const char *const kServices = R"(<node>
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
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// What one Notify call carried, kept for the tests to look at. The actions are the call's string
// list joined with commas, so "default" and "Open" would become "default,Open".
struct Notification
{
  std::string summary, body, actions;
  int timeout;
  // The byte of the "urgency" hint, or 255 when the caller sent no such hint.
  unsigned char urgency;
};

// A notification server and a StatusNotifier watcher on a thread of their own (libnotify's
// calls are synchronous: served on the main thread they would wait for themselves).
class DesktopServices
{
public:
  // Guards notifications and items: method() appends to them on the service thread while the tests
  // read them on the main thread.
  std::mutex lock;
  std::vector<Notification> notifications;
  std::vector<std::pair<std::string, std::string>> items; // (sender, argument)
  // How many item registrations are still to be refused. A test sets it from the main thread and
  // method() counts it down on the service thread, hence the atomic.
  std::atomic<int> refuse_registrations{0};

  // The address is stored before the thread exists, so run() can read it without a lock.
  void start(const std::string &address)
  {
    address_ = address;
    thread_ = std::thread([this] { run(); });
    // Once ready_ is seen as true, the context, the loop and the connection are set and the names
    // have been requested. The calls made from other threads use those pointers without a lock and
    // rely on this wait.
    ASSERT_TRUE(wait_until([&] { return ready_.load(); }, 20000)) << "services did not start";
  }
  void stop()
  {
    // Makes a second stop, or one without a start, do nothing.
    if (!thread_.joinable())
      return;
    // The quit is queued on the service thread's context instead of being called from here. It
    // therefore runs inside the loop; a direct call that came before g_main_loop_run would have no
    // effect and the join would hang.
    g_main_context_invoke(context_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop *>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  // As a user's click on notification id.
  void click(unsigned id)
  {
    // g_main_context_invoke returns before the service thread has run the callback, so the id
    // travels in a heap object that the callback deletes.
    struct Click { DesktopServices *self; unsigned id; };
    g_main_context_invoke(context_, [](gpointer data) {
      auto *c = static_cast<Click *>(data);
      // The null destination makes this a broadcast. "default" is the action key that stands for a
      // click on the balloon itself, and it has to be among the actions the balloon was sent with.
      g_dbus_connection_emit_signal(c->self->connection_, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", c->id, "default"), nullptr);
      delete c;
      return G_SOURCE_REMOVE;
    }, new Click{this, id});
  }
  // As the server closing notification id (reason 2: dismissed by the user).
  void close(unsigned id)
  {
    // Handed over and freed in the same way as in click().
    struct Close { DesktopServices *self; unsigned id; };
    g_main_context_invoke(context_, [](gpointer data) {
      auto *c = static_cast<Close *>(data);
      g_dbus_connection_emit_signal(c->self->connection_, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "NotificationClosed",
                                    g_variant_new("(uu)", c->id, 2u), nullptr);
      delete c;
      return G_SOURCE_REMOVE;
    }, new Close{this, id});
  }
  // GDBus connections may be used from several threads, so the tests send their own calls and
  // subscribe to signals over this one. To the item, the fake watcher and the test's host side are
  // thus the same peer on the bus.
  GDBusConnection *connection() const { return connection_; }

private:
  // The whole life of the service thread: it builds its context and connection, exports the
  // objects, asks for the names, reports ready and serves until stop() quits the loop, then takes
  // things down on the same thread.
  void run()
  {
    context_ = g_main_context_new();
    // GDBus runs the handlers of an exported object in the context that was the thread default
    // when the object was registered. Without this push they would run on the main context, where
    // a synchronous call from the main thread would wait for itself.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own rather than the process-wide shared one. The message bus flag makes
    // GDBus say Hello to the daemon, which is what gives the connection its unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kServices, nullptr);
    // One table serves both objects, as method() goes by the method's name alone. There is no
    // setter because the properties described in kServices are read-only.
    static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
    // The objects are exported before the names are requested, so a client that reacts to a name
    // appearing finds something there to answer it.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    for (const char *name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"})
      g_variant_unref(g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr));
    // Set last, after the objects and the name requests, because start() lets the tests go ahead
    // on it.
    ready_ = true;
    g_main_loop_run(loop_);
    // Closing the connection also gives up the names it owns on the bus.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  // Answers the calls to both objects, on the service thread. Each path must complete the
  // invocation exactly once: the caller waits for that reply, and the return functions take over
  // the invocation.
  static void method(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                     const gchar *name, GVariant *args, GDBusMethodInvocation *call, gpointer data)
  {
    auto *self = static_cast<DesktopServices *>(data);
    const std::string m = name;
    if (m == "GetCapabilities") {
      const gchar *caps[] = {"actions", "body"};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant *actions, *hints;
      gint32 timeout;
      // The "&s" strings point into args and must not be freed, while the "@" formats hand out new
      // references, which is why just actions and hints are released below.
      g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      // 255 stays in urgency if the lookup below finds no byte under that key.
      Notification n{summary, body, "", timeout, 255};
      gsize count = 0;
      // The call allocates the array alone; its strings still belong to actions. So the array is
      // freed with g_free, and actions is released after the strings were joined.
      const gchar **list = g_variant_get_strv(actions, &count);
      for (gsize i = 0; i < count; i++)
        n.actions += std::string(i ? "," : "") + list[i];
      g_free(list);
      g_variant_lookup(hints, "urgency", "y", &n.urgency);
      g_variant_unref(actions);
      g_variant_unref(hints);
      unsigned id;
      {
        std::lock_guard guard(self->lock);
        self->notifications.push_back(n);
        // The id is the list's length after the append: the first balloon gets 1, the second 2,
        // and id n is found at index n - 1. The tests' click(1) and close(2) count on this. An id
        // to be replaced is not looked at; such a call would get a new entry too.
        id = static_cast<unsigned>(self->notifications.size());
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (m == "RegisterStatusNotifierItem") {
      // With the counter at 2, two registrations get the error and the third is recorded. A
      // refused one does not enter items, so registrations() counts the accepted ones.
      if (self->refuse_registrations > 0) {
        // As a watcher that owns its name before it serves its object.
        self->refuse_registrations--;
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "not yet");
        return;
      }
      const gchar *item;
      g_variant_get(args, "(&s)", &item);
      {
        std::lock_guard guard(self->lock);
        // The sender's unique name is kept beside the argument because an item may register with
        // its object path alone, and then the sender is needed to reach it.
        self->items.emplace_back(sender, item);
      }
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      // CloseNotification and RegisterStatusNotifierHost end here. They have no results, so an
      // empty reply is right, and the tests do not record them.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  // Read by clients of the watcher; the notification interface has no properties. The watcher
  // reports that a host is there, so an item that asks has a reason to register. The list of items
  // is answered as empty even after registrations: the tests look at the items field instead.
  static GVariant *property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                            const gchar *name, GError **, gpointer)
  {
    const std::string p = name;
    if (p == "IsStatusNotifierHostRegistered")
      return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion")
      return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::string address_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  // The three pointers below are written by run() before ready_ is set, and are read from other
  // threads after that.
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GDBusConnection *connection_ = nullptr;
};

// These three are plain pointers so that Environment decides when they are built and destroyed,
// instead of leaving it to the order of static objects at program start and exit.
KezTempDir *scratch;
kez_test::ChildProcess *bus;
DesktopServices *services;

// Brings up what the tests share, in the order of dependence: folder, daemon, address variable,
// fake services, GTK. TearDown goes the other way, so the services close their connection while
// the daemon still runs.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    scratch = new KezTempDir("tray-dbus");
    const auto config = scratch->path / "session.conf";
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the daemon is started with it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << scratch->path.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus = new kez_test::ChildProcess;
    const auto log = scratch->path / "bus.log";
    // With --nofork the daemon stays the process that was started here, so stopping the child
    // stops the bus. Its address goes to standard output, which start() sends to the log.
    ASSERT_TRUE(bus->start({"dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + config.string()},
                           log.string()));
    std::string address;
    // The log is opened anew on each poll, as the daemon may not have written yet. The wait ends
    // when the first line begins with "unix:", and that line is then the address given to
    // everything else.
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(log);
      std::getline(in, address);
      return address.rfind("unix:", 0) == 0;
    }, 20000)) << "dbus-daemon did not start: " << log;
    // Set before anything in the process looks for the bus.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    services = new DesktopServices;
    services->start(address);
    // Static, so that one GTK instance serves all tests and outlives this function. It is built
    // after the bus address is in the environment.
    static Gtk::Main kit;
  }
  void TearDown() override
  {
    services->stop();
    delete services;
    bus->stop();
    delete bus;
    delete scratch;
  }
};
// Runs before main as the initializer of a global, which registers the environment in time for the
// first test. googletest takes ownership of the object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Environment);

using tray_test::Owner;
using tray_test::picture;
using tray_test::Settings;

// Runs f on another thread while this one pumps: the item answers on this thread.
template <class F> auto off_main(F f)
{
  // The result starts out value-initialized, so f must return a type with a default, such as a
  // null GVariant pointer.
  std::atomic<bool> done{false};
  decltype(f()) result{};
  // The thread works on this function's locals by reference, so it has to be joined before they go
  // out of scope.
  std::thread t([&] {
    result = f();
    done = true;
  });
  // A timeout is recorded but does not leave the function, since destroying a thread that was not
  // joined would end the program. The join does not hang on call(), which gives up after 5
  // seconds.
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 60000, pump)) << "no answer in time";
  t.join();
  return result;
}

// The item is named "sender" or "sender/path" or by its path alone (then the sender).
std::pair<std::string, std::string> item_address(const std::string &service)
{
  // ":1.7/Some/Item" gives ":1.7" and "/Some/Item"; a name without a slash gets the usual object
  // path. registered_item() puts sender and path together in the form that is split here.
  if (const auto slash = service.find('/'); slash != std::string::npos)
    return {service.substr(0, slash), service.substr(slash)};
  return {service, "/StatusNotifierItem"};
}

// A method call on the bus from the test's own connection; null on an error.
GVariant *call(const std::string &destination, const std::string &path, const char *interface,
               const char *method, GVariant *args, const char *reply_type)
{
  // Blocks for up to 5 seconds without running the main context. Calls to the item must therefore
  // go through off_main(), while calls to the bus daemon may be made from the main thread. A
  // floating args is consumed. A reply that is not of reply_type counts as an error and gives
  // null; without a reply_type, whatever comes back is accepted.
  return g_dbus_connection_call_sync(services->connection(), destination.c_str(), path.c_str(),
                                     interface, method, args,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// A property of the item (owned by the caller), or null.
GVariant *item_value(const std::string &service, const char *name)
{
  const auto [sender, path] = item_address(service);
  GVariant *reply = call(sender, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply)
    return nullptr;
  GVariant *value;
  // Get wraps the value in a variant. This takes out the inner value with a reference of its own,
  // so it outlives the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Strings are returned as they are and other types as GVariant text, so a boolean gives "false".
// "<no answer>" keeps a failed call apart from a property that is an empty string.
std::string item_property(const std::string &service, const char *name)
{
  GVariant *value = item_value(service, name);
  if (!value)
    return "<no answer>";
  gchar *printed = g_variant_print(value, FALSE);
  // The text is copied before the printed form and the value are released.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : printed;
  g_free(printed);
  g_variant_unref(value);
  return text;
}

// The item the watcher heard of after `before` registrations, or "".
std::string registered_item(size_t before)
{
  // Take `before` from registrations() ahead of the step that should cause the registration.
  // Otherwise one that arrives quickly would already be counted, and this would wait in vain for
  // another.
  std::string item;
  wait_until(
      [&] {
        std::lock_guard guard(services->lock);
        // The newest entry is used. One registered by path alone, such as "/Some/Item" from
        // ":1.7", becomes ":1.7/Some/Item", which item_address() can split again.
        if (services->items.size() > before)
          item = services->items.back().second[0] == '/'
                     ? services->items.back().first + services->items.back().second
                     : services->items.back().second;
        return !item.empty();
      },
      20000, pump);
  return item;
}

// The count so far, taken under the lock. The list is shared by all tests and is not emptied
// between them, so tests compare with an earlier count, not with zero.
size_t registrations()
{
  std::lock_guard guard(services->lock);
  return services->items.size();
}

// The picture as the item sends it (ARGB in network order) is the one given.
void expect_pixmap(GVariant *pixmaps, const Glib::RefPtr<Gdk::Pixbuf> &own, int icon)
{
  // An ASSERT here leaves this function only, so the caller still gets to release pixmaps, which
  // stays its own.
  ASSERT_TRUE(pixmaps) << "icon " << icon;
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u) << "icon " << icon;
  gint32 width, height;
  GVariant *data;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &data);
  gsize size = 0;
  // Points straight into data, with one byte per element, so it is valid until data is released at
  // the end.
  const auto *argb = static_cast<const guint8 *>(g_variant_get_fixed_array(data, &size, 1));
  ASSERT_EQ(width, own->get_width());
  ASSERT_EQ(height, own->get_height());
  // Exactly four bytes per pixel, with no padding between rows. The loop below needs this to stay
  // inside the array.
  ASSERT_EQ(size, size_t(width) * size_t(height) * 4);
  const int channels = own->get_n_channels();
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      // A pixbuf row may be padded, so its rows are found by the rowstride, while the item's rows
      // follow each other directly. In a picture 16 wide, the pixel at x = 3, y = 2 lies at byte
      // (2 * 16 + 3) * 4 = 140 of the item's data.
      const guint8 *p = own->get_pixels() + y * own->get_rowstride() + x * channels;
      const guint8 *q = argb + (y * width + x) * 4;
      // Alpha comes first in the item's data and last in the pixbuf. A pixbuf with three channels
      // has no alpha and must be sent as opaque, 255.
      ASSERT_EQ(q[0], channels == 4 ? p[3] : 255) << "icon " << icon << " at " << x << "," << y;
      ASSERT_EQ(q[1], p[0]);
      ASSERT_EQ(q[2], p[1]);
      ASSERT_EQ(q[3], p[2]);
    }
  g_variant_unref(data);
}

// The signals the item sends, as a host hears them.
class ItemSignals
{
public:
  explicit ItemSignals(const std::string &service)
  {
    const auto [sender, path] = item_address(service);
    // The null member lets through all signals of the interface from this object. GDBus delivers
    // them in the subscribing thread's context, here the main one, so names fills up only while
    // that context is pumped.
    id_ = g_dbus_connection_signal_subscribe(
        services->connection(), sender.c_str(), "org.kde.StatusNotifierItem", nullptr, path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
           GVariant *, gpointer data) {
          auto *self = static_cast<ItemSignals *>(data);
          std::lock_guard guard(self->lock);
          self->names.emplace_back(name);
        },
        this, nullptr);
    // A round trip, so the bus has the match rule before anything is sent.
    if (GVariant *r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", nullptr, "(s)"))
      g_variant_unref(r);
  }
  // The callback holds a bare pointer to this object, so the subscription has to end with it.
  ~ItemSignals() { g_dbus_connection_signal_unsubscribe(services->connection(), id_); }
  bool wait_for(const std::string &name)
  {
    // True as well if the signal came before the call, as long as it came after the last clear().
    // So clear, make the change, then wait.
    return wait_until(
        [&] {
          std::lock_guard guard(lock);
          return std::find(names.begin(), names.end(), name) != names.end();
        },
        20000, pump);
  }
  void clear()
  {
    std::lock_guard guard(lock);
    names.clear();
  }

  std::mutex lock;
  std::vector<std::string> names;

private:
  guint id_;
};

// A D-Bus menu's top-level items as (id, label).
std::vector<std::pair<int, std::string>> menu_items(const std::string &service)
{
  // Makes two blocking calls to the item's process, so it is run through off_main(). An item
  // without a menu, or a failed call, gives an empty list.
  const auto [sender, path] = item_address(service);
  GVariant *menu_path = item_value(service, "Menu");
  if (!menu_path)
    return {};
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  // Asks for the layout from the root entry 0, to full depth (-1), and an empty name list asks for
  // all properties.
  GVariant *reply =
      call(sender, menu, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply)
    return {};
  std::vector<std::pair<int, std::string>> out;
  // The reply is (revision, layout), and the layout is (id, properties, children), hence the
  // indexes 1 and 2.
  GVariant *layout = g_variant_get_child_value(reply, 1);
  GVariant *children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    // Each child is boxed in a variant, so it has to be unwrapped before its id and properties can
    // be read.
    GVariant *boxed = g_variant_get_child_value(children, i);
    GVariant *child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant *props;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar *label = "";
    gboolean visible = TRUE;
    // The lookup leaves TRUE in place if the property is missing, as dbusmenu takes an entry to be
    // visible unless told otherwise. Entries without a label, such as separators, are left out.
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible && g_variant_lookup(props, "label", "&s", &label))
      out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// The menu now shown on the screen, if any.
Gtk::Menu *shown_menu()
{
  // GTK shows a popup menu in a toplevel window of its own with the menu as its child, so the
  // visible toplevels are searched for one that holds a menu.
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    if (w->get_visible())
      if (auto *menu = dynamic_cast<Gtk::Menu *>(w->get_child()))
        return menu;
  return nullptr;
}

// The program's own presence pictures, as the main window gives them.
Glib::RefPtr<Gdk::Pixbuf> own_picture(int id)
{
  return Rux::load_png_resource_pixbuf(unsigned(id));
}

// The fake watcher leaves the bus (ReleaseName) or comes back (RequestName).
bool watcher_name(const char *method)
{
  // Sent over the services' own connection, since a name can be released just by the connection
  // that owns it. The result says that the bus answered, not what it answered. The fake is shared,
  // so a test that releases the name must request it again before it ends, or the next test starts
  // without a watcher.
  GVariant *r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     method,
                     std::string(method) == "RequestName"
                         ? g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)
                         : g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                     nullptr);
  if (r)
    g_variant_unref(r);
  return r != nullptr;
}

// A window with its icon made a StatusNotifier item the watcher has heard of.
struct ItemFixture {
  Gtk::Window window;
  Settings settings;
  Owner owner;
  // Declared after the window, settings and owner it is given, so it is destroyed before them.
  TrayIconImpl tray{window, settings, owner, {"Open Zuna", "Exit"}, own_picture};
  std::string item;

  ItemFixture()
  {
    owner.tray = &tray;
    window.show();
    // Counted before add_icon, because the registration may reach the watcher while that call is
    // still running.
    const size_t before = registrations();
    EXPECT_TRUE(tray.add_icon("BRASOLIN Zuna", 11776, 16));
    tray.set_menu(0, TrayIconImpl::kRestore);
    // Pumps until the item has registered. It stays empty if none did, which the tests check
    // first.
    item = registered_item(before);
  }
};
} // namespace

TEST(TrayDesktopServices, BalloonReachesTheNotificationServerAndItsClickRestores)
{
  Gtk::Window window;
  window.show();
  Settings settings;
  Owner owner;
  TrayIconImpl tray(window, settings, owner, {"Open Zuna", "Exit"}, picture);
  owner.tray = &tray;
  ASSERT_TRUE(tray.add_icon("BRASOLIN Zuna", 11776, 16));
  pump();

  // With tray notifications switched off the balloon is refused. The check below for exactly one
  // notification also shows that this one did not reach the server.
  settings.tray = false;
  EXPECT_FALSE(tray.show_balloon("hidden text", "hidden title", 1, 30000));
  settings.tray = true;
  ASSERT_TRUE(tray.show_balloon("Zuna is still running", "BRASOLIN Zuna is still running", 3,
                                30000));
  {
    std::lock_guard guard(services->lock);
    // The list is shared by the whole program, so this counts on no other test sending a balloon.
    // The ids 1 and 2 used further down rest on the same condition.
    ASSERT_EQ(services->notifications.size(), 1u);
    const Notification &n = services->notifications[0];
    EXPECT_EQ(n.summary, "BRASOLIN Zuna is still running");
    EXPECT_EQ(n.body, "Zuna is still running");
    EXPECT_EQ(n.timeout, 30000);
    // Kind 3 given to show_balloon arrives as urgency 2.
    EXPECT_EQ(n.urgency, 2) << "an error balloon is critical";
    EXPECT_NE(n.actions.find("default"), std::string::npos);
  }
  // A newer balloon does not take the click away from the first one.
  ASSERT_TRUE(tray.show_balloon("second", "second", 1, 30000));
  // Hides the window so that the click has something to restore. Id 1 is the older of the two
  // balloons.
  tray.hide_window();
  services->click(1);
  ASSERT_TRUE(wait_until([&] { return !owner.commands.empty(); }, 20000, pump))
      << "the click on the balloon did not come back";
  EXPECT_EQ(owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  EXPECT_FALSE(tray.window_hidden());
  // One the server closed is let go; its late click is nobody's.
  services->close(2);
  // The condition is never true, so this simply pumps for 300 ms and gives the close signal time
  // to arrive. The same wait after the late click gives an unwanted command time to show up before
  // the count is checked.
  wait_until([] { return false; }, 300, pump);
  services->click(2);
  wait_until([] { return false; }, 300, pump);
  EXPECT_EQ(owner.commands.size(), 1u);
}

TEST(TrayDesktopServices, WithAWatcherAndNoXEmbedTrayTheIconIsAStatusNotifierItem)
{
  ItemFixture f;
  EXPECT_EQ(f.tray.host(), TrayIconImpl::Host::StatusNotifier);
  ASSERT_FALSE(f.item.empty()) << "the watcher heard of no item";
  const std::string &item = f.item;
  EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
  // The item is served by this thread, so it could not answer a blocking call made from here. The
  // five reads go to a helper thread while this one pumps.
  const auto [id, status, title, category, is_menu] = off_main([&] {
    return std::tuple{item_property(item, "Id"), item_property(item, "Status"),
                      item_property(item, "Title"), item_property(item, "Category"),
                      item_property(item, "ItemIsMenu")};
  });
  EXPECT_EQ(title, "BRASOLIN Zuna");
  EXPECT_EQ(id, "zuna-16");
  EXPECT_EQ(status, "Active");
  EXPECT_EQ(category, "ApplicationStatus");
  EXPECT_EQ(is_menu, "false") << "a click must activate, not open the menu";

  // Each presence picture is sent as our own pixels, never as a name the desktop's icon theme
  // would resolve; every change is signalled.
  ItemSignals signals(item);
  // The icon starts as 11776 and the list ends with it, so each step is a real change of picture.
  for (int icon : {11782, 11777, 11778, 11779, 11776}) {
    // Without this the NewIcon of the previous round would satisfy the wait at once.
    signals.clear();
    f.tray.set_icon(icon);
    EXPECT_TRUE(signals.wait_for("NewIcon")) << "icon " << icon;
    GVariant *pixmaps = off_main([&] { return item_value(item, "IconPixmap"); });
    expect_pixmap(pixmaps, own_picture(icon), icon);
    if (pixmaps)
      g_variant_unref(pixmaps);
    EXPECT_EQ(off_main([&] { return item_property(item, "IconName"); }), "");
  }
  {
    // The states are told apart by their pictures.
    const auto offline = own_picture(11782), unknown = own_picture(11776);
    EXPECT_NE(0, std::memcmp(offline->get_pixels(), unknown->get_pixels(),
                             size_t(offline->get_rowstride() * offline->get_height())));
  }
  signals.clear();
  // One call changes both the tooltip and the title, so two signals are expected.
  f.tray.set_tooltip("Zuna: in a call");
  EXPECT_TRUE(signals.wait_for("NewToolTip"));
  EXPECT_TRUE(signals.wait_for("NewTitle"));
  const auto [tooltip, new_title] = off_main([&] {
    return std::pair{item_property(item, "ToolTip"), item_property(item, "Title")};
  });
  // ToolTip is a structure, so item_property() returns it in printed form, where the text stands
  // in quotes.
  EXPECT_NE(tooltip.find("'Zuna: in a call'"), std::string::npos) << tooltip;
  EXPECT_EQ(new_title, "Zuna: in a call");

  // The item is shown, so closing the window hides it there.
  EXPECT_EQ(f.tray.hide_window(), TrayIconImpl::kHiddenInTray);
  EXPECT_FALSE(f.window.get_visible());
}

TEST(TrayDesktopServices, AClickOnTheItemRestoresTheHiddenWindow)
{
  ItemFixture f;
  ASSERT_FALSE(f.item.empty()) << "the watcher heard of no item";
  ASSERT_EQ(f.tray.hide_window(), TrayIconImpl::kHiddenInTray);
  ASSERT_FALSE(f.window.get_visible());
  // The host sends Activate for a left click.
  GVariant *reply = off_main([&] {
    // The item is used directly as the bus name here, which works because it registered under a
    // name without a path.
    return call(f.item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                g_variant_new("(ii)", 40, 10), "()");
  });
  ASSERT_TRUE(reply) << "Activate refused";
  g_variant_unref(reply);
  ASSERT_TRUE(wait_until([&] { return !f.owner.commands.empty(); }, 20000, pump));
  EXPECT_EQ(f.owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  EXPECT_FALSE(f.tray.window_hidden());
  EXPECT_TRUE(f.window.get_visible());
  // Middle click and the wheel do nothing.
  for (auto [method, args] : {std::pair{"SecondaryActivate", g_variant_new("(ii)", 1, 1)},
                              std::pair{"Scroll", g_variant_new("(is)", 120, "vertical")}}) {
    // The arguments were created floating, and each set is consumed by its one call.
    GVariant *r = off_main([&] {
      return call(f.item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, args, "()");
    });
    EXPECT_TRUE(r) << method;
    if (r)
      g_variant_unref(r);
  }
  // Handles what is still queued, so a command caused by the two calls would be counted below.
  pump();
  EXPECT_EQ(f.owner.commands.size(), 1u);
}

TEST(TrayDesktopServices, TheItemsMenuHoldsOpenAndExit)
{
  ItemFixture f;
  ASSERT_FALSE(f.item.empty()) << "the watcher heard of no item";
  // The exported menu, as a host draws it.
  std::vector<std::pair<int, std::string>> items;
  // Asks again until both entries are there, as the menu may not be fully exported at the first
  // call.
  wait_until(
      [&] {
        items = off_main([&] { return menu_items(f.item); });
        return items.size() == 2;
      },
      20000, pump);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Open Zuna");
  EXPECT_EQ(items[1].second, "Exit");
  const auto [sender, path] = item_address(f.item);
  // The copy named sender is needed because C++17 lambdas cannot capture a structured binding
  // directly.
  GVariant *reply = off_main([&, sender = sender] {
    // The id comes from the layout just read, not from a fixed number, as a host would do it.
    return call(sender, "/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u),
                nullptr);
  });
  ASSERT_TRUE(reply) << "the menu refused the click";
  g_variant_unref(reply);
  ASSERT_TRUE(wait_until([&] { return !f.owner.commands.empty(); }, 20000, pump));
  EXPECT_EQ(f.owner.commands, std::vector<int>{TrayIconImpl::kExit});

  // A host that draws no menu asks the item for its own at the pointer.
  reply = off_main([&] {
    return call(f.item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                g_variant_new("(ii)", 600, 500), "()");
  });
  ASSERT_TRUE(reply) << "ContextMenu refused";
  g_variant_unref(reply);
  Gtk::Menu *menu = nullptr;
  // The reply to ContextMenu does not mean the menu is on the screen yet, so it is waited for, and
  // the pointer is kept for the checks below.
  ASSERT_TRUE(wait_until([&] { return (menu = shown_menu()) != nullptr; }, 20000, pump))
      << "no menu shown";
  std::vector<std::string> labels;
  // get_label returns the text with its markup, so the bold entry shows its tags here, while the
  // exported menu above had the plain text.
  for (Gtk::Widget *child : menu->get_children())
    if (auto *item = dynamic_cast<Gtk::MenuItem *>(child))
      labels.push_back(dynamic_cast<Gtk::Label *>(item->get_child())->get_label());
  // The default item in bold, as on an XEmbed tray.
  EXPECT_EQ(labels, (std::vector<std::string>{"<b>Open Zuna</b>", "Exit"}));
  // Taken down so that shown_menu() does not find it later.
  menu->popdown();
  pump();
}

TEST(TrayDesktopServices, TheItemRegistersAgainWithANewWatcher)
{
  ItemFixture f;
  ASSERT_FALSE(f.item.empty()) << "the watcher heard of no item";
  // The panel goes away: its watcher's name leaves the bus, and nothing shows the icon.
  ASSERT_TRUE(watcher_name("ReleaseName"));
  // Losing the name reaches the icon as a bus signal, so the change is seen after some pumping and
  // not at once.
  ASSERT_TRUE(wait_until([&] { return f.tray.host() == TrayIconImpl::Host::None; }, 20000, pump));
  EXPECT_EQ(f.tray.hide_window(), TrayIconImpl::kIconified) << "hidden where nothing shows it";
  f.tray.restore_window();
  // A new one starts: it hears of the item without the program restarting, also when it is
  // not ready at once.
  services->refuse_registrations = 2;
  // The watcher's name appears once but the first two registrations fail, so the item has to try
  // again by itself. The third attempt is the first one counted, and it must come under the same
  // name as before.
  const size_t before = registrations();
  ASSERT_TRUE(watcher_name("RequestName"));
  EXPECT_EQ(registered_item(before), f.item);
  // Zero shows that both refusals were used up, so the item did meet a watcher that was not ready.
  EXPECT_EQ(services->refuse_registrations, 0);
  ASSERT_TRUE(
      wait_until([&] { return f.tray.host() == TrayIconImpl::Host::StatusNotifier; }, 20000, pump));
}

TEST(TrayDesktopServices, AWatcherThatComesAfterTheProgramTakesTheIcon)
{
  // Started at logon before the desktop's panel: neither tray nor watcher yet.
  ASSERT_TRUE(watcher_name("ReleaseName"));
  Gtk::Window window;
  window.show();
  Settings settings;
  Owner owner;
  TrayIconImpl tray(window, settings, owner, {"Open Zuna", "Exit"}, own_picture);
  owner.tray = &tray;
  const size_t before = registrations();
  // Succeeds although nothing can show the icon yet; the host is None until the watcher comes.
  ASSERT_TRUE(tray.add_icon("BRASOLIN Zuna", 11782, 16));
  tray.set_menu(0, TrayIconImpl::kRestore);
  pump();
  EXPECT_EQ(tray.host(), TrayIconImpl::Host::None);
  // The panel's watcher comes: the item registers with its picture and title, and a click on it
  // restores the window.
  ASSERT_TRUE(watcher_name("RequestName"));
  const std::string item = registered_item(before);
  ASSERT_FALSE(item.empty()) << "the later watcher heard of no item";
  EXPECT_EQ(tray.host(), TrayIconImpl::Host::StatusNotifier);
  // Both values are read in one trip to the helper thread. The pixmap value belongs to this test
  // and is released after the comparison.
  const auto [title, pixmaps] = off_main(
      [&] { return std::pair{item_property(item, "Title"), item_value(item, "IconPixmap")}; });
  EXPECT_EQ(title, "BRASOLIN Zuna");
  expect_pixmap(pixmaps, own_picture(11782), 11782);
  if (pixmaps)
    g_variant_unref(pixmaps);
  ASSERT_EQ(tray.hide_window(), TrayIconImpl::kHiddenInTray);
  GVariant *reply = off_main([&] {
    return call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                g_variant_new("(ii)", 1, 1), "()");
  });
  ASSERT_TRUE(reply);
  g_variant_unref(reply);
  ASSERT_TRUE(wait_until([&] { return !owner.commands.empty(); }, 20000, pump));
  EXPECT_TRUE(window.get_visible());
}

TEST(TrayDesktopServices, WhenTheWatcherLeavesTheIconGoesBackToTheXEmbedTray)
{
  // Started before the panel; its watcher takes the icon, then an XEmbed tray starts.
  ASSERT_TRUE(watcher_name("ReleaseName"));
  Gtk::Window window;
  window.show();
  Settings settings;
  Owner owner;
  TrayIconImpl tray(window, settings, owner, {"Open Zuna", "Exit"}, own_picture);
  owner.tray = &tray;
  const size_t before = registrations();
  ASSERT_TRUE(tray.add_icon("BRASOLIN Zuna", 11782, 16));
  tray.set_menu(0, TrayIconImpl::kRestore);
  pump();
  ASSERT_TRUE(watcher_name("RequestName"));
  ASSERT_FALSE(registered_item(before).empty()) << "the later watcher heard of no item";
  // Started after the item has registered, so at this point both kinds of host are there and the
  // watcher must keep the icon.
  kez_test::TrayHost trayer{(scratch->path / "trayer.log").string()};
  ASSERT_TRUE(trayer.start(pump)) << "trayer did not take the tray selection";
  // Pumps for half a second, so that an icon wrongly moving to the new tray would have time to
  // appear there.
  wait_until([] { return false; }, 500, pump);
  EXPECT_EQ(tray.host(), TrayIconImpl::Host::StatusNotifier);
  EXPECT_TRUE(trayer.icons().empty()) << "the icon shows twice";

  // The watcher leaves: the icon is in the tray before the window is hidden there.
  ASSERT_TRUE(watcher_name("ReleaseName"));
  EXPECT_TRUE(trayer.wait_for_icons(1, pump)) << "the icon did not go back to the tray";
  // The tray listing the icon and the icon knowing that it is embedded are two sides of the
  // docking and need not come together, so each is waited for.
  EXPECT_TRUE(wait_until([&] { return tray.embedded(); }, 20000, pump));
  EXPECT_EQ(tray.host(), TrayIconImpl::Host::XEmbed);
  EXPECT_EQ(tray.hide_window(), TrayIconImpl::kHiddenInTray);
  tray.restore_window();

  // A watcher again: it has the icon, the tray gives it up.
  ASSERT_TRUE(watcher_name("RequestName"));
  EXPECT_TRUE(
      wait_until([&] { return tray.host() == TrayIconImpl::Host::StatusNotifier; }, 20000, pump));
  // The tray must end up with no icons once the watcher has the item again.
  EXPECT_TRUE(trayer.wait_for_icons(0, pump)) << "the icon shows twice";
  // The tray is stopped so that tests which count on there being no XEmbed tray find none.
  trayer.stop(pump);
}
