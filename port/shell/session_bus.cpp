/*
 * Looks for a bus address or socket first and asks GIO for the connection only if one is there, so
 * a desktop without a bus yields null quickly.
 */
#include "session_bus.h"

#include <atomic>
#include <string>

namespace Port::Shell
{
namespace
{
void note_missing(const char *why)
{
  // One flag serves both functions: whichever failure comes first is logged, and exchange lets
  // just one thread log it.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    g_debug("no session bus (%s): the desktop services on it are off", why);
}
}  // namespace

bool session_bus_available()
{
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  // GIO would try dbus-launch next and start a bus nobody stops.
  if (const char *runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
      return true;
  }
  note_missing("no address");
  return false;
}

GDBusConnection *session_bus()
{
  if (!session_bus_available())
    return nullptr;
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    note_missing(error ? error->message : "unreachable");
    g_clear_error(&error);
  }
  return bus;
}
}  // namespace Port::Shell
