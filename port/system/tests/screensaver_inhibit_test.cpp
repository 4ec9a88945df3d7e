// The keep-awake hold: against a screensaver service of the test's own on a private session
// bus, two holders inhibit once and the inhibit is lifted after both released; without the
// service the X screensaver is reset instead; without a bus nothing fails or hangs.
#include "screensaver_inhibit.h"

#include "kez_child_process.h"
#include "kez_private_bus.h"
#include "kez_temp_files.h"

#include <gtest/gtest.h>

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using Port::System::ScreensaverInhibit;
using Mode = Port::System::ScreensaverInhibit::Mode;

namespace
{
// Set in the child runs started by the no-bus test.
bool child_run()
{
  return g_getenv("KEZ_KEEP_AWAKE_CHILD") != nullptr;
}

template <class F> bool pump_until(F cond, int ms = 10000)
{
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (!cond() && g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
  return cond();
}

void pump_for(int ms)
{
  pump_until([] { return false; }, ms);
}

const char *const kScreenSaver = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="u"/>
    </method>
    <method name="UnInhibit"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

// The desktop's screensaver, on a thread and main context of its own.
class FakeScreenSaver
{
public:
  std::mutex lock;
  std::vector<std::string> applications; // of each Inhibit
  std::vector<guint32> released;         // cookies of each UnInhibit
  guint32 next_cookie = 41;

  ~FakeScreenSaver() { stop(); }

  void start(const std::string &address)
  {
    address_ = address;
    thread_ = std::thread([this] { run(); });
    ASSERT_TRUE(pump_until([&] { return ready_.load(); }, 20000)) << "screensaver did not start";
  }
  void stop()
  {
    if (!thread_.joinable())
      return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop *>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  size_t inhibits()
  {
    std::lock_guard guard(lock);
    return applications.size();
  }
  std::vector<guint32> uninhibits()
  {
    std::lock_guard guard(lock);
    return released;
  }

private:
  void run()
  {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kScreenSaver, nullptr);
    static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_variant_unref(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
    ready_ = true;
    g_main_loop_run(loop_);
    // Closing the connection gives the name up: later holds find no screensaver.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  static void method(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *name, GVariant *args, GDBusMethodInvocation *call, gpointer data)
  {
    auto *self = static_cast<FakeScreenSaver *>(data);
    std::lock_guard guard(self->lock);
    if (g_str_equal(name, "Inhibit")) {
      const gchar *application = nullptr, *reason = nullptr;
      g_variant_get(args, "(&s&s)", &application, &reason);
      self->applications.push_back(application);
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", self->next_cookie));
    } else {
      guint32 cookie = 0;
      g_variant_get(args, "(u)", &cookie);
      self->released.push_back(cookie);
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::string address_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
};

kez_test::PrivateBus *bus;

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    if (!child_run()) {
      bus = new kez_test::PrivateBus;
      ASSERT_TRUE(bus->start()) << bus->error();
      // Before anything in the process looks for the session bus.
      g_setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), TRUE);
    }
    gdk_init_check(nullptr, nullptr);
  }
  void TearDown() override
  {
    delete bus;
    bus = nullptr;
  }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);
} // namespace

TEST(KeepAwake, TwoHoldersInhibitOnceAndTheLastReleaseLiftsIt)
{
  if (child_run())
    GTEST_SKIP();
  FakeScreenSaver screensaver;
  screensaver.start(bus->address());

  ScreensaverInhibit::hold();
  {
    ScreensaverInhibit::Hold second;
    EXPECT_EQ(ScreensaverInhibit::holders(), 2);
    ASSERT_TRUE(pump_until([] { return ScreensaverInhibit::mode() == Mode::kDesktop; }));
    pump_for(200);
    EXPECT_EQ(screensaver.inhibits(), 1u);
    EXPECT_EQ(screensaver.applications.at(0), "BRASOLIN Zuna");

    ScreensaverInhibit::release();
    pump_for(300);
    EXPECT_TRUE(screensaver.uninhibits().empty()) << "lifted while still held";
    EXPECT_EQ(ScreensaverInhibit::mode(), Mode::kDesktop);
  }
  ASSERT_TRUE(pump_until([&] { return !screensaver.uninhibits().empty(); }));
  EXPECT_EQ(screensaver.uninhibits(), std::vector<guint32>{41});
  EXPECT_EQ(ScreensaverInhibit::mode(), Mode::kOff);
  EXPECT_EQ(ScreensaverInhibit::holders(), 0);
  screensaver.stop();
}

TEST(KeepAwake, ReleasedBeforeTheDesktopAnswersLeavesNothingInhibited)
{
  if (child_run())
    GTEST_SKIP();
  FakeScreenSaver screensaver;
  screensaver.start(bus->address());

  // From another thread, as a window of a framework thread might; nothing is pumped between.
  std::thread([] {
    ScreensaverInhibit::hold();
    ScreensaverInhibit::release();
    ScreensaverInhibit::hold();
    ScreensaverInhibit::release();
  }).join();
  ASSERT_TRUE(pump_until([&] {
    return ScreensaverInhibit::mode() == Mode::kOff &&
           screensaver.uninhibits().size() == screensaver.inhibits();
  }));
  pump_for(300);
  EXPECT_EQ(ScreensaverInhibit::mode(), Mode::kOff);
  EXPECT_EQ(screensaver.uninhibits().size(), screensaver.inhibits());
  screensaver.stop();
}

// A bus without a screensaver: the X screensaver is kept from starting instead.
TEST(KeepAwake, WithoutTheDesktopServiceTheXScreensaverIsReset)
{
  if (child_run())
    GTEST_SKIP();
  ASSERT_NE(gdk_display_get_default(), nullptr) << "needs an X display";
  Display *x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XScreenSaverQueryExtension(x, &event_base, &error_base));
  // A screensaver that starts after three idle seconds: the once-a-second reset keeps well
  // ahead of it even on a loaded machine.
  XSetScreenSaver(x, 3, 0, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(x);
  XSync(x, False);
  auto saver_on = [x] {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(x, DefaultRootWindow(x), &info);
    return info.state == ScreenSaverOn;
  };

  {
    ScreensaverInhibit::Hold hold;
    ASSERT_TRUE(pump_until([] { return ScreensaverInhibit::mode() == Mode::kXReset; }));
    // Six idle seconds: held, the saver stays off.
    const gint64 end = g_get_monotonic_time() + 6 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
      pump_for(100);
      ASSERT_FALSE(saver_on()) << "the screensaver started while held";
    }
  }
  pump_for(100);
  EXPECT_EQ(ScreensaverInhibit::mode(), Mode::kOff);
  // The server's own screensaver works: released, it starts.
  EXPECT_TRUE(pump_until(saver_on, 10000)) << "still reset after the release";
  XSetScreenSaver(x, 0, 0, DontPreferBlanking, AllowExposures);
  XSync(x, False);
}

// The child side of the next test: holds and releases in an environment without a bus.
TEST(KeepAwake, ChildHoldsWithoutABus)
{
  if (!child_run())
    GTEST_SKIP();
  const bool x11 = gdk_display_get_default() != nullptr;
  ScreensaverInhibit::hold();
  ScreensaverInhibit::hold();
  pump_for(300);
  EXPECT_EQ(ScreensaverInhibit::mode(), x11 ? Mode::kXReset : Mode::kOff);
  ScreensaverInhibit::release();
  ScreensaverInhibit::release();
  pump_for(100);
  EXPECT_EQ(ScreensaverInhibit::mode(), Mode::kOff);
  EXPECT_EQ(ScreensaverInhibit::holders(), 0);
}

// Without a session bus (and with no bus socket to find) holding fails nothing and waits for
// nothing, with and without an X display.
TEST(KeepAwake, WithoutASessionBusNothingFailsOrHangs)
{
  if (child_run())
    GTEST_SKIP();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  KezTempDir runtime("keep-awake-runtime");
  for (const bool with_display : {true, false}) {
    SCOPED_TRACE(with_display ? "X display" : "no display");
    std::vector<std::string> argv = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    if (!with_display)
      argv.insert(argv.end(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
    argv.insert(argv.end(), {"XDG_RUNTIME_DIR=" + runtime.path.string(), "KEZ_KEEP_AWAKE_CHILD=1",
                             self, "--gtest_filter=KeepAwake.ChildHoldsWithoutABus"});
    kez_test::ChildProcess child;
    const auto log = runtime.path / "child.log";
    ASSERT_TRUE(child.start(argv, log.string()));
    const int code = child.wait(60000);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
}
