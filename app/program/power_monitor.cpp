#include "power_monitor.h"

#include <gio/gio.h>

namespace Rux
{
struct PowerMonitor::State {
  std::function<void(bool)> callback;
  GCancellable *cancellable = g_cancellable_new();
  GDBusConnection *bus = nullptr;
  guint subscription = 0;
  bool alive = true;
};

namespace
{
void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *parameters, gpointer data)
{
  auto *state = static_cast<PowerMonitor::State *>(data);
  if (!state->alive || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
    return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (state->callback)
    state->callback(sleeping != FALSE);
}
} // namespace

PowerMonitor::PowerMonitor(std::function<void(bool)> on_prepare_for_sleep)
    : state_(std::make_shared<State>())
{
  state_->callback = std::move(on_prepare_for_sleep);
  // The callback of the asynchronous connect holds the state until it ran.
  auto *hold = new std::shared_ptr<State>(state_);
  g_bus_get(
      G_BUS_TYPE_SYSTEM, state_->cancellable,
      [](GObject *, GAsyncResult *result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State> *>(data));
        State &state = **held;
        GError *error = nullptr;
        GDBusConnection *bus = g_bus_get_finish(result, &error);
        if (!bus) {
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            g_debug("no system bus, sleep is not watched: %s", error ? error->message : "");
          g_clear_error(&error);
          return;
        }
        if (!state.alive) {
          g_object_unref(bus);
          return;
        }
        state.bus = bus;
        state.subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &state,
            nullptr);
      },
      hold);
}

PowerMonitor::~PowerMonitor()
{
  state_->alive = false;
  g_cancellable_cancel(state_->cancellable);
  if (state_->bus) {
    if (state_->subscription)
      g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->bus);
    state_->bus = nullptr;
  }
  g_object_unref(state_->cancellable);
  state_->cancellable = nullptr;
}

bool PowerMonitor::watching() const
{
  return state_->subscription != 0;
}
} // namespace Rux
