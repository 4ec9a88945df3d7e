// Moving calls onto the GUI thread: the thread that runs GLib's default main context, where
// GTK and Clutter live. A call is a plain function plus (GType, value) pairs ended by 0.
#pragma once

#include <glib-object.h>
#include <stdarg.h>

G_BEGIN_DECLS

// Records the calling thread as the GUI thread. zunaui_init calls it; test mains and tools
// call it first thing.
void zunaui_threads_record_main_thread(void);
// TRUE only on the thread recorded by zunaui_threads_record_main_thread.
gboolean zunaui_threads_is_main_thread(void);

// Queues `function` with its arguments on `context` (NULL: the default main context) as an
// idle source of priority -100. Strings are copied and objects referenced while queued.
// With `wait` the caller blocks until the call has run; on the GUI thread it runs inline.
// Returns FALSE when nothing ran or was queued: bad arguments, or after
// zunaui_threads_shutdown (a waiting caller then returns at once instead of waiting on a
// loop that no longer runs).
gboolean zunaui_threads_invoke_full_valist(GMainContext *context, gboolean wait,
                                           GCallback function, va_list args);
gboolean zunaui_threads_invoke_async(GCallback function, ...);
gboolean zunaui_threads_invoke_sync(GCallback function, ...);
// On the GUI thread queues nothing and returns TRUE: the caller does the work itself.
// Elsewhere queues the call as zunaui_threads_invoke_async and returns FALSE.
gboolean zunaui_threads_invoke_unless_owner(GCallback function, ...);

// From here on queued calls no longer run and waiting callers return FALSE; called before
// the GUI main loop stops.
void zunaui_threads_shutdown(void);

G_END_DECLS
