// The sleep watch: logind's PrepareForSleep reaches the callback on the main context, only from
// the bus name logind owns; without a bus nothing is reported and nothing waits or aborts.
#include "power_monitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
// Runs the default main context without blocking, sleeping 1 ms between turns, until cond holds or
// ms runs out. The condition is read once more at the end, so one that comes true in the last turn
// still counts. A condition that is never true simply runs the loop for the given time.
template <class F> bool pump_until(F cond, int ms = 10000)
{
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (!cond() && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return cond();
}

// A bus of the test's own (dbus-daemon with the session policy), standing in for the system
// bus; stopped by its pid.
class PrivateBus
{
public:
  PrivateBus()
  {
    gchar *argv[] = {const_cast<gchar *>("dbus-daemon"), const_cast<gchar *>("--session"),
                     const_cast<gchar *>("--nofork"), const_cast<gchar *>("--print-address=1"),
                     nullptr};
    gint out = -1;
    GError *error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid in the destructor, and --nofork
    // keeps pid_ the pid of the daemon itself.
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    std::string line;
    char c;
    // Blocks until the daemon has printed its address line. If it exits first, the read meets end
    // of file and the address stays empty, which the test checks before using it.
    while (read(out, &c, 1) == 1 && c != '\n')
      line += c;
    close(out);
    address_ = line;
  }
  ~PrivateBus()
  {
    // After a failed spawn pid_ is still 0, and kill with pid 0 would signal the test's own
    // process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &address() const { return address_; }

private:
  GPid pid_ = 0;
  std::string address_;
};

// Returns a new reference for the caller to release, or null on failure, as the error is not
// collected. The message bus flag makes GIO register with the daemon and get a unique name.
GDBusConnection *connect(const std::string &address)
{
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void emit(GDBusConnection *bus, bool sleeping)
{
  // A null destination broadcasts the signal. Emitting only queues it, so the flush below sends it
  // out before the caller goes on.
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}
} // namespace

TEST(PowerMonitor, PrepareForSleepFromLogindReachesTheCallback)
{
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Must be set before the monitor is made, because GIO takes the system bus address from the
  // environment when it connects.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);

  std::vector<bool> reports;
  Rux::PowerMonitor monitor([&](bool sleeping) { reports.push_back(sleeping); });
  // A bus does not replay signals, so one emitted before the watch is in place would be lost.
  ASSERT_TRUE(pump_until([&] { return monitor.watching(); }));

  // Anyone else on the bus saying so is not logind.
  GDBusConnection *stranger = connect(bus.address());
  ASSERT_NE(stranger, nullptr);
  // If this one were reported, the list would start with true, true and the comparison at the end
  // would fail.
  emit(stranger, true);

  GDBusConnection *logind = connect(bus.address());
  ASSERT_NE(logind, nullptr);
  // The call waits for the bus's answer, so the name is owned before the two signals below leave
  // on the same connection.
  GVariant *owned = g_dbus_connection_call_sync(
      logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  emit(logind, true);
  emit(logind, false);
  ASSERT_TRUE(pump_until([&] { return reports.size() >= 2; }));
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));

  g_object_unref(stranger);
  g_object_unref(logind);
}

TEST(PowerMonitor, WithoutABusNothingIsReported)
{
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuna-test-bus", TRUE);
  int reports = 0;
  {
    Rux::PowerMonitor monitor([&](bool) { ++reports; });
    pump_until([] { return false; }, 300);
    EXPECT_FALSE(monitor.watching());
  }
  // Gone before its connection attempt ended: nothing runs afterwards either.
  {
    Rux::PowerMonitor quick([&](bool) { ++reports; });
  }
  // Gives a connection attempt left over from the destroyed monitor time to finish on the main
  // context, where a late callback would raise the count.
  pump_until([] { return false; }, 300);
  EXPECT_EQ(reports, 0);
}
