// Start-up of the conference video UI.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

// Starts GTK and Clutter once per process on the calling thread, which becomes the GUI
// thread. Returns Clutter's result (CLUTTER_INIT_SUCCESS or the reason it could not start,
// which is logged); later calls return the first result.
ClutterInitError zunaui_init(int *argc, char ***argv);

G_END_DECLS
