// Work handed to the main loop from any thread.
#pragma once

#include <glib.h>

#include <functional>

namespace Rux::GUI
{
// Runs f on the default main context, in the order of the calls, from any thread: always
// queued, never run at once in the calling thread (which g_main_context_invoke would do on a
// free context, overtaking calls queued before).
inline void on_main_loop(std::function<void()> f)
{
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}
}  // namespace Rux::GUI
