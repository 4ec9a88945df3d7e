// The icon's desktop services on a private session bus (a dbus-daemon started here with its
// configuration in a temporary folder, stopped by its pid): balloons reach a notification
// server through libnotify and their click restores the window; with a StatusNotifier watcher
// and no XEmbed tray the icon is a StatusNotifier item the watcher learns of.
#include "tray_icon.h"

#include "png_resource.h"

#include "kez_child_process.h"
#include "kez_temp_files.h"

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kez_tray_host.h"
#include "tray_test_fakes.h"

using Rux::GUI::TrayIconImpl;
using kez_test::wait_until;

namespace
{
void pump()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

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

struct Notification
{
  std::string summary, body, actions;
  int timeout;
  unsigned char urgency;
};

// A notification server and a StatusNotifier watcher on a thread of their own (libnotify's
// calls are synchronous: served on the main thread they would wait for themselves).
class DesktopServices
{
public:
  std::mutex lock;
  std::vector<Notification> notifications;
  std::vector<std::pair<std::string, std::string>> items; // (sender, argument)

  void start(const std::string &address)
  {
    address_ = address;
    thread_ = std::thread([this] { run(); });
    ASSERT_TRUE(wait_until([&] { return ready_.load(); }, 20000)) << "services did not start";
  }
  void stop()
  {
    if (!thread_.joinable())
      return;
    g_main_context_invoke(context_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop *>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  // As a user's click on notification id.
  void click(unsigned id)
  {
    struct Click { DesktopServices *self; unsigned id; };
    g_main_context_invoke(context_, [](gpointer data) {
      auto *c = static_cast<Click *>(data);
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
  GDBusConnection *connection() const { return connection_; }

private:
  void run()
  {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kServices, nullptr);
    static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    for (const char *name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"})
      g_variant_unref(g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr));
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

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
      g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Notification n{summary, body, "", timeout, 255};
      gsize count = 0;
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
        id = static_cast<unsigned>(self->notifications.size());
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (m == "RegisterStatusNotifierItem") {
      const gchar *item;
      g_variant_get(args, "(&s)", &item);
      {
        std::lock_guard guard(self->lock);
        self->items.emplace_back(sender, item);
      }
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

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
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GDBusConnection *connection_ = nullptr;
};

KezTempDir *scratch;
kez_test::ChildProcess *bus;
DesktopServices *services;

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    scratch = new KezTempDir("tray-dbus");
    const auto config = scratch->path / "session.conf";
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
    ASSERT_TRUE(bus->start({"dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + config.string()},
                           log.string()));
    std::string address;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(log);
      std::getline(in, address);
      return address.rfind("unix:", 0) == 0;
    }, 20000)) << "dbus-daemon did not start: " << log;
    // Set before anything in the process looks for the bus.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    services = new DesktopServices;
    services->start(address);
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
const auto *env = ::testing::AddGlobalTestEnvironment(new Environment);

using tray_test::Owner;
using tray_test::picture;
using tray_test::Settings;

std::string item_property(const std::string &service, const char *name)
{
  // The item is named "sender" or "sender/path" or by its path alone (then the sender).
  std::string sender = service, path = "/StatusNotifierItem";
  if (const auto slash = service.find('/'); slash != std::string::npos) {
    sender = service.substr(0, slash);
    path = service.substr(slash);
  }
  GVariant *reply = g_dbus_connection_call_sync(
      services->connection(), sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply)
    return "<no answer>";
  GVariant *value;
  g_variant_get(reply, "(v)", &value);
  gchar *printed = g_variant_print(value, FALSE);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : printed;
  g_free(printed);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}
}  // namespace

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

  settings.tray = false;
  EXPECT_FALSE(tray.show_balloon("hidden text", "hidden title", 1, 30000));
  settings.tray = true;
  ASSERT_TRUE(tray.show_balloon("Zuna is still running", "BRASOLIN Zuna is still running", 3,
                                30000));
  {
    std::lock_guard guard(services->lock);
    ASSERT_EQ(services->notifications.size(), 1u);
    const Notification &n = services->notifications[0];
    EXPECT_EQ(n.summary, "BRASOLIN Zuna is still running");
    EXPECT_EQ(n.body, "Zuna is still running");
    EXPECT_EQ(n.timeout, 30000);
    EXPECT_EQ(n.urgency, 2) << "an error balloon is critical";
    EXPECT_NE(n.actions.find("default"), std::string::npos);
  }
  // A newer balloon does not take the click away from the first one.
  ASSERT_TRUE(tray.show_balloon("second", "second", 1, 30000));
  tray.hide_window();
  services->click(1);
  ASSERT_TRUE(wait_until([&] { return !owner.commands.empty(); }, 20000, pump))
      << "the click on the balloon did not come back";
  EXPECT_EQ(owner.commands, std::vector<int>{TrayIconImpl::kRestore});
  EXPECT_FALSE(tray.window_hidden());
  // One the server closed is let go; its late click is nobody's.
  services->close(2);
  wait_until([] { return false; }, 300, pump);
  services->click(2);
  wait_until([] { return false; }, 300, pump);
  EXPECT_EQ(owner.commands.size(), 1u);
}

TEST(TrayDesktopServices, WithAWatcherAndNoXEmbedTrayTheIconIsAStatusNotifierItem)
{
  Gtk::Window window;
  window.show();
  Settings settings;
  Owner owner;
  // The program's own presence pictures, as the main window gives them.
  const auto own_picture = [](int id) { return Rux::load_png_resource_pixbuf(unsigned(id)); };
  TrayIconImpl tray(window, settings, owner, {"Open Zuna", "Exit"}, own_picture);
  ASSERT_TRUE(tray.add_icon("BRASOLIN Zuna", 11776, 16));
  EXPECT_EQ(tray.host(), TrayIconImpl::Host::StatusNotifier);
  std::string item;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard guard(services->lock);
    if (!services->items.empty())
      item = services->items.back().second[0] == '/'
                 ? services->items.back().first + services->items.back().second
                 : services->items.back().second;
    return !item.empty();
  }, 20000, pump)) << "the watcher heard of no item";
  // Asked from another thread: the item answers on this one, which keeps pumping.
  std::string id, status, title;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    // The item may answer some properties before others while it settles: ask until all do.
    const auto answered = [&] {
      return title == "BRASOLIN Zuna" && id != "<no answer>" && status != "<no answer>";
    };
    for (int i = 0; i < 100 && !answered(); i++) {
      id = item_property(item, "Id");
      status = item_property(item, "Status");
      title = item_property(item, "Title");
      if (!answered())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 60000, pump));
  asker.join();
  ASSERT_EQ(title, "BRASOLIN Zuna") << id << " " << status;
  EXPECT_EQ(id, "zuna-16");
  EXPECT_EQ(status, "Active");
  // Each presence picture is published as our own image file, never as a name the desktop's
  // icon theme would resolve.
  for (int icon : {11782, 11777, 11778, 11779, 11776}) {
    tray.set_icon(icon);
    std::string name;
    std::atomic<bool> read{false};
    const std::string expected_tail = std::to_string(icon) + ".png";
    std::thread reader([&] {
      for (int i = 0; i < 100; i++) {
        name = item_property(item, "IconName");
        if (name.size() >= expected_tail.size() &&
            name.compare(name.size() - expected_tail.size(), std::string::npos, expected_tail) == 0)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      read = true;
    });
    ASSERT_TRUE(wait_until([&] { return read.load(); }, 60000, pump));
    reader.join();
    ASSERT_TRUE(g_path_is_absolute(name.c_str())) << "icon " << icon << " published as " << name;
    const auto published = Gdk::Pixbuf::create_from_file(name);
    const auto own = own_picture(icon);
    ASSERT_TRUE(own) << "no picture " << icon;
    ASSERT_EQ(own->get_width(), 16);
    ASSERT_EQ(published->get_width(), own->get_width());
    ASSERT_EQ(published->get_height(), own->get_height());
    ASSERT_EQ(published->get_n_channels(), own->get_n_channels());
    for (int y = 0; y < own->get_height(); y++)
      ASSERT_EQ(0, std::memcmp(published->get_pixels() + y * published->get_rowstride(),
                               own->get_pixels() + y * own->get_rowstride(),
                               size_t(own->get_width() * own->get_n_channels())))
          << "icon " << icon << " row " << y;
  }
  {
    // The states are told apart by their pictures.
    const auto available = own_picture(11782), offline = own_picture(11776);
    EXPECT_NE(0, std::memcmp(available->get_pixels(), offline->get_pixels(),
                             size_t(available->get_rowstride() * available->get_height())));
  }
  // The item is shown, so closing the window hides it there.
  EXPECT_EQ(tray.hide_window(), TrayIconImpl::kHiddenInTray);
  EXPECT_FALSE(window.get_visible());
}
