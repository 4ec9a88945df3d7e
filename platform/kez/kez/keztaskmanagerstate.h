/* What a task manager's worker shares with its manager. */
#pragma once

#include <glib-object.h>

#include <deque>

typedef struct _KezTask KezTask;

struct KezTaskManagerState {
  KezTaskManagerState()
  {
    g_mutex_init(&mutex);
    g_cond_init(&work_cond);
    g_cond_init(&started_cond);
  }
  ~KezTaskManagerState()
  {
    g_cond_clear(&work_cond);
    g_cond_clear(&started_cond);
    g_mutex_clear(&mutex);
  }
  KezTaskManagerState(const KezTaskManagerState &) = delete;
  KezTaskManagerState &operator=(const KezTaskManagerState &) = delete;

  // The manager's mutex: taken before a task's own mutex, never after.
  GMutex mutex;
  GCond work_cond;      // wakes the worker
  GCond started_cond;   // wakes the first caller of add_task once the worker took its task
  bool closed = false;  // LOCK: mutex
  bool running = true;  // LOCK: mutex
  bool started = false; // LOCK: mutex
  bool stopped = false; // LOCK: mutex; no task is accepted
  KezTask *current_task = nullptr; // LOCK: mutex; the task the worker runs (borrowed)
  guint max_task_count = 0;        // LOCK: mutex
  gint conference_id = 0;          // LOCK: mutex
  std::deque<KezTask *> queue;     // LOCK: mutex; one reference per entry
  GThread *thread = nullptr;       // LOCK: mutex
};
