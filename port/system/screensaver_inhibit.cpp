#include "screensaver_inhibit.h"

#include "session_bus.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <mutex>

namespace Port::System
{
namespace
{
using Mode = ScreensaverInhibit::Mode;

constexpr const char *kService = "org.freedesktop.ScreenSaver";
constexpr const char *kPath = "/org/freedesktop/ScreenSaver";
// The desktop answers at once; a service that hangs must not keep the fallback waiting long.
constexpr int kCallTimeoutMs = 5000;

struct State {
  std::mutex lock;
  int holders = 0;                // LOCK: lock
  Mode mode = Mode::kOff;         // LOCK: lock
  GDBusConnection *bus = nullptr; // LOCK: lock; held while requesting or inhibited
  guint32 cookie = 0;             // LOCK: lock; the desktop's, while kDesktop
  guint timer = 0;                // main context; while kXReset
  bool nothing_to_use = false;    // LOCK: lock; held but neither bus nor X11
};

State &state()
{
  static State *s = new State; // never destroyed: timers and replies may outlive statics
  return *s;
}

void reconcile_locked(State &s);

gboolean reset_x_screensaver(gpointer)
{
  GdkDisplay *display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    XResetScreenSaver(GDK_DISPLAY_XDISPLAY(display));
    XFlush(GDK_DISPLAY_XDISPLAY(display));
  }
  return G_SOURCE_CONTINUE;
}

// The fallback: true when an X display is there to keep awake.
bool start_x_reset(State &s)
{
  GdkDisplay *display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    static bool said = false;
    if (!said) {
      said = true;
      g_debug("keep-awake: neither the desktop's screensaver inhibit nor an X display; the "
              "screensaver is left alone");
    }
    s.mode = Mode::kOff;
    s.nothing_to_use = true;
    return false;
  }
  reset_x_screensaver(nullptr);
  s.timer = g_timeout_add(1000, reset_x_screensaver, nullptr);
  s.mode = Mode::kXReset;
  return true;
}

void on_inhibit_answer(GObject *source, GAsyncResult *result, gpointer)
{
  State &s = state();
  GError *error = nullptr;
  GVariant *answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::lock_guard guard(s.lock);
  if (answer) {
    g_variant_get(answer, "(u)", &s.cookie);
    g_variant_unref(answer);
    s.mode = Mode::kDesktop;
  } else {
    // Not owned (no screensaver service), refused or timed out.
    g_debug("keep-awake: the desktop's screensaver inhibit is not available (%s)",
            error ? error->message : "no answer");
    g_clear_error(&error);
    g_clear_object(&s.bus);
    start_x_reset(s);
  }
  reconcile_locked(s);
}

void on_uninhibit_answer(GObject *source, GAsyncResult *result, gpointer bus)
{
  GError *error = nullptr;
  if (GVariant *answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
    g_variant_unref(answer);
  else
    g_debug("keep-awake: the screensaver inhibit was not lifted (%s)", error->message);
  g_clear_error(&error);
  g_object_unref(bus);
}

void start(State &s)
{
  s.bus = Port::Shell::session_bus();
  if (!s.bus) {
    start_x_reset(s);
    return;
  }
  s.mode = Mode::kRequesting;
  // No auto-start: only a screensaver that already runs is asked.
  g_dbus_connection_call(s.bus, kService, kPath, kService, "Inhibit",
                         g_variant_new("(ss)", "BRASOLIN Zuna", "A call is shown"),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                         nullptr, on_inhibit_answer, nullptr);
}

void stop(State &s)
{
  switch (s.mode) {
  case Mode::kDesktop:
    // The call keeps the connection: the last reference gone, it would close unsent.
    g_dbus_connection_call(s.bus, kService, kPath, kService, "UnInhibit",
                           g_variant_new("(u)", s.cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, on_uninhibit_answer, s.bus);
    s.bus = nullptr;
    s.cookie = 0;
    break;
  case Mode::kXReset:
    g_source_remove(s.timer);
    s.timer = 0;
    break;
  case Mode::kRequesting:
    return; // the answer comes back here
  case Mode::kOff:
    break;
  }
  s.mode = Mode::kOff;
  s.nothing_to_use = false;
}

// Brings the inhibit in line with the holders.
void reconcile_locked(State &s)
{
  const bool wanted = s.holders > 0;
  if (wanted && s.mode == Mode::kOff && !s.nothing_to_use)
    start(s);
  else if (!wanted)
    stop(s);
}

void reconcile_on_main_context()
{
  g_main_context_invoke(
      nullptr,
      [](gpointer) {
        State &s = state();
        std::lock_guard guard(s.lock);
        reconcile_locked(s);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}
} // namespace

void ScreensaverInhibit::hold()
{
  {
    std::lock_guard guard(state().lock);
    if (++state().holders != 1)
      return;
  }
  reconcile_on_main_context();
}

void ScreensaverInhibit::release()
{
  {
    std::lock_guard guard(state().lock);
    if (state().holders == 0) {
      g_warning("keep-awake: released more often than held");
      return;
    }
    if (--state().holders != 0)
      return;
  }
  reconcile_on_main_context();
}

int ScreensaverInhibit::holders()
{
  std::lock_guard guard(state().lock);
  return state().holders;
}

ScreensaverInhibit::Mode ScreensaverInhibit::mode()
{
  std::lock_guard guard(state().lock);
  return state().mode;
}
} // namespace Port::System
