// Start-up: one GTK main thread on GLib's default context, Clutter drawing through
// clutter-gtk in that same thread. Without a display or GL the program goes on without the
// conference UI instead of aborting.

#include "zunaui.h"

#include <clutter-gtk/clutter-gtk.h>

#include "zunaui-threads.h"

ClutterInitError zunaui_init(int *argc, char ***argv) {
  static ClutterInitError result;
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    zunaui_threads_record_main_thread();
    result = gtk_clutter_init(argc, argv);
    if (result != CLUTTER_INIT_SUCCESS)
      g_warning("The conference video UI cannot start: Clutter init error %d (no display or "
                "no usable GL)", static_cast<int>(result));
    g_main_context_default();
    g_once_init_leave(&once, 1);
  }
  return result;
}
