/* KezTaskManager: a worker thread running queued tasks one at a time, in arrival order. */
#include "keztaskmanager.h"

#include "kezassert.h"
#include "keztaskmanager.priv.h"
#include "kezutil.h"

namespace
{

gpointer worker(gpointer data)
{
  KezTaskManager *self = KEZ_TASK_MANAGER(data);
  KezTaskManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  for (;;) {
    if (!priv->running || !g_queue_is_empty(priv->queue)) {
      while (KezTask *task = KEZ_TASK(g_queue_pop_head(priv->queue))) {
        if (!priv->started) {
          priv->started = TRUE;
          g_cond_broadcast(&priv->started_cond);
        }
        priv->current_task = task;
        gchar *name = NULL;
        g_object_get(task, "debug-name", &name, NULL);
        kez_util_set_current_thread_name(name ? name : "UnnamedTask");
        g_free(name);
        g_mutex_unlock(&priv->mutex);
        kez_task_run(task);
        g_mutex_lock(&priv->mutex);
        priv->current_task = NULL;
        g_object_unref(task);
      }
      if (!priv->running)
        break;
    } else {
      kez_util_set_current_thread_name("KezTaskManager [idle]");
      g_cond_wait(&priv->work_cond, &priv->mutex);
    }
  }
  g_mutex_unlock(&priv->mutex);
  return NULL;
}

// Takes the queued tasks out under the mutex; they are abandoned outside it.
GQueue *take_queue_locked(KezTaskManagerPrivate *priv)
{
  GQueue *taken = g_queue_new();
  while (gpointer task = g_queue_pop_head(priv->queue))
    g_queue_push_tail(taken, task);
  return taken;
}

void abandon_all(GQueue *tasks)
{
  while (KezTask *task = KEZ_TASK(g_queue_pop_head(tasks))) {
    kez_task_abandon(task);
    g_object_unref(task);
  }
  g_queue_free(tasks);
}

} // namespace

void kez_task_manager_init_hook(KezTaskManager *self)
{
  KezTaskManagerPrivate *priv = self->priv;
  g_cond_init(&priv->work_cond);
  g_cond_init(&priv->started_cond);
  priv->queue = g_queue_new();
}

void kez_task_manager_constructed_hook(KezTaskManager *self)
{
  KezTaskManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  priv->running = TRUE;
  // The worker borrows the manager: close joins it before the manager goes away.
  priv->thread = g_thread_new("KezTaskManager", worker, self);
  g_mutex_unlock(&priv->mutex);
}

void kez_task_manager_finalize_hook(KezTaskManager *self)
{
  KezTaskManagerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->closed);
  if (priv->queue)
    abandon_all(priv->queue);
  priv->queue = NULL;
  g_cond_clear(&priv->work_cond);
  g_cond_clear(&priv->started_cond);
}

gboolean kez_task_manager_add_task(KezTaskManager *self, KezTask *task)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), FALSE);
  g_return_val_if_fail(KEZ_IS_TASK(task), FALSE);
  KezTaskManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->stopped || priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return FALSE;
  }
  g_queue_push_tail(priv->queue, g_object_ref(task));
  priv->max_task_count = MAX(priv->max_task_count, g_queue_get_length(priv->queue));
  g_cond_signal(&priv->work_cond);
  // Only the first task of a manager's life waits for the worker to take it; a close or a
  // clear in between releases the wait too.
  while (!priv->started && !priv->stopped && g_queue_find(priv->queue, task))
    g_cond_wait(&priv->started_cond, &priv->mutex);
  g_mutex_unlock(&priv->mutex);
  return TRUE;
}

void kez_task_manager_notify_current_task(KezTaskManager *self, guint32 bits)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  if (self->priv->current_task)
    kez_task_notify(self->priv->current_task, bits);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_task_manager_cancel_current_task(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  if (self->priv->current_task)
    kez_task_cancel_no_wait(self->priv->current_task);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_task_manager_clear(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KezTaskManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->current_task)
    kez_task_cancel_no_wait(priv->current_task);
  GQueue *removed = take_queue_locked(priv);
  g_cond_broadcast(&priv->started_cond);
  g_mutex_unlock(&priv->mutex);
  abandon_all(removed);
}

void kez_task_manager_close(KezTaskManager *self)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KezTaskManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);

  kez_task_manager_clear(self);

  g_mutex_lock(&priv->mutex);
  priv->running = FALSE;
  priv->stopped = TRUE;
  g_cond_signal(&priv->work_cond);
  g_cond_broadcast(&priv->started_cond);
  GThread *thread = priv->thread;
  priv->thread = NULL;
  g_mutex_unlock(&priv->mutex);

  if (!thread)
    return;
  // Joining its own thread would wait forever.
  KEZ_ASSERT(thread != g_thread_self());
  g_thread_join(thread);
}

guint kez_task_manager_get_max_task_count(KezTaskManager *self)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), 0);
  g_mutex_lock(&self->priv->mutex);
  guint count = self->priv->max_task_count;
  g_mutex_unlock(&self->priv->mutex);
  return count;
}

void kez_task_manager_associate_with_conference(KezTaskManager *self, gint conference_id)
{
  g_return_if_fail(KEZ_IS_TASK_MANAGER(self));
  KEZ_ASSERT(conference_id > 0);
  g_mutex_lock(&self->priv->mutex);
  self->priv->conference_id = conference_id;
  g_mutex_unlock(&self->priv->mutex);
}

gint kez_task_manager_get_associated_conference_id(KezTaskManager *self)
{
  g_return_val_if_fail(KEZ_IS_TASK_MANAGER(self), 0);
  g_mutex_lock(&self->priv->mutex);
  gint id = self->priv->conference_id;
  g_mutex_unlock(&self->priv->mutex);
  return id;
}
