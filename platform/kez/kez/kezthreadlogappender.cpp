/* KezThreadLogAppender: writes records to a nested appender on a worker thread. */
#include "kezthreadlogappender.h"

#include "kezassert.h"
#include "kezthreadlogappender.priv.h"
#include "kezutil.h"

namespace
{

gpointer worker(gpointer data)
{
  KezThreadLogAppenderPrivate *priv = KEZ_THREAD_LOG_APPENDER(data)->priv;
  kez_util_set_current_thread_name("KezThreadLogAppender");
  g_mutex_lock(&priv->mutex);
  for (;;) {
    while (!g_queue_is_empty(priv->queue)) {
      KezLogRecord *record = KEZ_LOG_RECORD(g_queue_pop_head(priv->queue));
      // Written without the mutex, so writers are not held up by a slow nested appender;
      // only this thread pops, so the order stays that of the queue.
      g_mutex_unlock(&priv->mutex);
      kez_log_appender_write(priv->nested_appender, record);
      g_object_unref(record);
      g_mutex_lock(&priv->mutex);
    }
    if (priv->stop)
      break;
    g_cond_wait(&priv->cond, &priv->mutex);
  }
  g_mutex_unlock(&priv->mutex);
  return NULL;
}

void write(KezLogAppender *appender, KezLogRecord *event)
{
  KEZ_ASSERT(KEZ_IS_LOG_RECORD(event));
  KezThreadLogAppenderPrivate *priv = KEZ_THREAD_LOG_APPENDER(appender)->priv;
  g_mutex_lock(&priv->mutex);
  // After release has begun nobody would write it; it is dropped.
  if (!priv->stop)
    g_queue_push_tail(priv->queue, g_object_ref(event));
  g_cond_signal(&priv->cond);
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_thread_log_appender_log_appender_iface_init(KezLogAppenderInterface *iface)
{
  iface->write = write;
}

void kez_thread_log_appender_init_hook(KezThreadLogAppender *self)
{
  g_cond_init(&self->priv->cond);
  self->priv->queue = g_queue_new();
}

void kez_thread_log_appender_constructed_hook(KezThreadLogAppender *self)
{
  KezThreadLogAppenderPrivate *priv = self->priv;
  KEZ_ASSERT(priv->nested_appender);
  // The worker borrows the appender: release joins it first.
  priv->thread = g_thread_new("KezThreadLogAppender", worker, self);
}

void kez_thread_log_appender_dispose_hook(KezThreadLogAppender *self)
{
  KezThreadLogAppenderPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  priv->stop = TRUE;
  g_cond_signal(&priv->cond);
  GThread *thread = priv->thread;
  priv->thread = NULL;
  g_mutex_unlock(&priv->mutex);
  if (thread) {
    // The worker writes every queued record before it ends.
    KEZ_ASSERT(thread != g_thread_self());
    g_thread_join(thread);
  }
}

void kez_thread_log_appender_finalize_hook(KezThreadLogAppender *self)
{
  KezThreadLogAppenderPrivate *priv = self->priv;
  KEZ_ASSERT(g_queue_is_empty(priv->queue));
  g_queue_free(priv->queue);
  g_cond_clear(&priv->cond);
}
