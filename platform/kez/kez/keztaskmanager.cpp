/* KezTaskManager: a worker thread running queued tasks one at a time, in arrival order. */
#include "keztaskmanager.h"

#include "kezassert.h"
#include "keztaskmanager.priv.h"
#include "kezutil.h"
#include "kezworkerthread.h"

#include <memory>
#include <vector>

namespace
{

using State = std::shared_ptr<KezTaskManagerState>;

gpointer worker(gpointer data)
{
  State state = std::move(*static_cast<State *>(data));
  delete static_cast<State *>(data);
  g_mutex_lock(&state->mutex);
  for (;;) {
    if (!state->running || !state->queue.empty()) {
      while (!state->queue.empty()) {
        KezTask *task = state->queue.front();
        state->queue.pop_front();
        if (!state->started) {
          state->started = true;
          g_cond_broadcast(&state->started_cond);
        }
        state->current_task = task;
        gchar *name = NULL;
        g_object_get(task, "debug-name", &name, NULL);
        kez_util_set_current_thread_name(name ? name : "UnnamedTask");
        g_free(name);
        g_mutex_unlock(&state->mutex);
        kez_task_run(task);
        g_mutex_lock(&state->mutex);
        state->current_task = NULL;
        g_mutex_unlock(&state->mutex);
        // Released outside the mutex: the last reference may take the manager with it.
        g_object_unref(task);
        g_mutex_lock(&state->mutex);
      }
      if (!state->running)
        break;
    } else {
      kez_util_set_current_thread_name("KezTaskManager [idle]");
      g_cond_wait(&state->work_cond, &state->mutex);
    }
  }
  g_mutex_unlock(&state->mutex);
  return NULL;
}

// Dropped unrun: marked cancelled and done so every waiter returns, then released.
void abandon_all(std::vector<KezTask *> &tasks)
{
  for (KezTask *task : tasks) {
    kez_task_abandon(task);
    g_object_unref(task);
  }
  tasks.clear();
}

} // namespace

void kez_task_manager_constructed_hook(KezTaskManager *self)
{
  State state = std::make_shared<KezTaskManagerState>();
  self->priv->state = state;
  g_mutex_lock(&state->mutex);
  state->thread = g_thread_new("KezTaskManager", worker, new State(state));
  g_mutex_unlock(&state->mutex);
}

void kez_task_manager_finalize_hook(KezTaskManager *self)
{
  KezTaskManagerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->closed);
  priv->state.reset();
}

gboolean kez_task_manager_add_task(KezTaskManager *self, KezTask *task)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), FALSE);
  g_return_val_if_fail(KEZ_IS_TASK(task), FALSE);
  // Held for the wait below: the task may release the manager before this returns.
  State state = self->priv->state;
  g_mutex_lock(&state->mutex);
  if (state->stopped || state->closed) {
    g_mutex_unlock(&state->mutex);
    return FALSE;
  }
  state->queue.push_back(KEZ_TASK(g_object_ref(task)));
  state->max_task_count = MAX(state->max_task_count, (guint)state->queue.size());
  g_cond_signal(&state->work_cond);
  // Only the first task of a manager's life waits for the worker to take it; a clear or a
  // close in between ends the wait too.
  while (!state->started && !state->stopped && !state->queue.empty())
    g_cond_wait(&state->started_cond, &state->mutex);
  g_mutex_unlock(&state->mutex);
  return TRUE;
}

void kez_task_manager_notify_current_task(KezTaskManager *self, guint32 bits)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  if (state->current_task)
    kez_task_notify(state->current_task, bits);
  g_mutex_unlock(&state->mutex);
}

void kez_task_manager_cancel_current_task(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  if (state->current_task)
    kez_task_cancel_no_wait(state->current_task);
  g_mutex_unlock(&state->mutex);
}

void kez_task_manager_clear(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  if (state->current_task)
    kez_task_cancel_no_wait(state->current_task);
  std::vector<KezTask *> removed(state->queue.begin(), state->queue.end());
  state->queue.clear();
  g_cond_broadcast(&state->started_cond);
  g_mutex_unlock(&state->mutex);
  abandon_all(removed);
}

void kez_task_manager_close(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  State state = self->priv->state;
  g_mutex_lock(&state->mutex);
  if (state->closed) {
    g_mutex_unlock(&state->mutex);
    return;
  }
  state->closed = true;
  self->priv->closed = TRUE;
  g_mutex_unlock(&state->mutex);

  kez_task_manager_clear(self);

  g_mutex_lock(&state->mutex);
  state->running = false;
  state->stopped = true;
  g_cond_signal(&state->work_cond);
  g_cond_broadcast(&state->started_cond);
  GThread *thread = state->thread;
  state->thread = NULL;
  g_mutex_unlock(&state->mutex);
  // Closed from one of its own tasks, the worker ends by itself once that task returns.
  kez_worker_thread_join(thread);
}

guint kez_task_manager_get_max_task_count(KezTaskManager *self)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), 0);
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  guint count = state->max_task_count;
  g_mutex_unlock(&state->mutex);
  return count;
}

void kez_task_manager_associate_with_conference(KezTaskManager *self, gint conference_id)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KEZ_ASSERT(conference_id > 0);
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  state->conference_id = conference_id;
  g_mutex_unlock(&state->mutex);
}

gint kez_task_manager_get_associated_conference_id(KezTaskManager *self)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), 0);
  KezTaskManagerState *state = self->priv->state.get();
  g_mutex_lock(&state->mutex);
  gint id = state->conference_id;
  g_mutex_unlock(&state->mutex);
  return id;
}
