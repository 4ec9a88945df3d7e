/* Closing an object that owns a worker thread: shared by the runtime's threaded types. */
#pragma once

#include <glib.h>

/*
 * Marks the owner closed under its mutex and hands over its worker thread (NULL when it has
 * none). FALSE when it was closed already: the first close does the work, later ones nothing.
 */
static inline gboolean kez_worker_thread_close_once(GMutex *mutex, gboolean *closed,
                                                    GThread **thread, GThread **taken)
{
  g_mutex_lock(mutex);
  if (*closed) {
    g_mutex_unlock(mutex);
    return FALSE;
  }
  *closed = TRUE;
  *taken = *thread;
  *thread = NULL;
  g_mutex_unlock(mutex);
  return TRUE;
}

/*
 * Waits for a worker that was told to stop. Called on the worker itself (its last reference
 * dropped from inside its own work) it only releases the thread: the worker ends by itself
 * once the current call returns, and joining would wait forever.
 */
static inline void kez_worker_thread_join(GThread *thread)
{
  if (!thread)
    return;
  if (thread == g_thread_self()) {
    g_thread_unref(thread);
    return;
  }
  g_thread_join(thread);
}
