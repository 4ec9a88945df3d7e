// The user's session bus, for desktop services that are optional: callers that get none go on
// without the service.
#pragma once

#include <gio/gio.h>

namespace Port::Shell
{
// True when a session bus address is known (DBUS_SESSION_BUS_ADDRESS, or the bus socket in
// $XDG_RUNTIME_DIR). Never starts a bus. The first "no" is logged once at debug level.
bool session_bus_available();
// A new reference to the session bus connection, or null (logged once at debug level).
GDBusConnection *session_bus();
}  // namespace Port::Shell
