/* What a dispatcher thread's consumer shares with its dispatcher. */
#pragma once

#include <glib.h>

struct KezDispatcherThreadState {
  KezDispatcherThreadState()
  {
    g_cond_init(&cond);
    g_mutex_init(&mutex);
  }
  ~KezDispatcherThreadState()
  {
    if (queue)
      g_async_queue_unref(queue);
    g_cond_clear(&cond);
    g_mutex_clear(&mutex);
  }
  KezDispatcherThreadState(const KezDispatcherThreadState &) = delete;
  KezDispatcherThreadState &operator=(const KezDispatcherThreadState &) = delete;

  GMutex mutex;
  GCond cond;
  bool running = true;          // LOCK: mutex
  bool pending = false;         // LOCK: mutex
  GAsyncQueue *queue = nullptr; // the dispatcher's event queue (one reference)
};
