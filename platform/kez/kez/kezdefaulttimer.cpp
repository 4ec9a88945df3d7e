/* KezDefaultTimer: a periodic GLib timeout on a given main context. */
#include "kezdefaulttimer.h"

#include "kezassert.h"
#include "kezdefaulttimer.priv.h"

namespace
{

// The timer's context (a new reference); GLib's default one when it has no wrapper or the
// wrapper holds none.
GMainContext *timer_context(KezDefaultTimerPrivate *priv)
{
  GMainContext *context =
      priv->main_context ? kez_main_context_wrapper_get_main_context(priv->main_context) : NULL;
  return context ? context : g_main_context_ref(g_main_context_default());
}

// Under the timer's mutex.
void cancel_locked(KezDefaultTimerPrivate *priv)
{
  if (!priv->source)
    return;
  g_source_destroy(priv->source); // on whatever context it was attached to
  g_source_unref(priv->source);
  priv->source = NULL;
}

gboolean expire(gpointer data)
{
  KezDefaultTimer *self = KEZ_DEFAULT_TIMER(data);
  KezTimerListener *listener = KEZ_TIMER_LISTENER(g_weak_ref_get(&self->priv->listener_ref));
  if (listener) {
    kez_timer_listener_on_timeout(listener);
    g_object_unref(listener);
  }
  // Periodic until cancelled, also when the listener is gone.
  return G_SOURCE_CONTINUE;
}

void start(KezDefaultTimer *self, guint interval_ms, KezTimerListener *listener)
{
  KezDefaultTimerPrivate *priv = self->priv;
  g_weak_ref_set(&priv->listener_ref, listener);
  g_mutex_lock(&priv->mutex);
  if (!priv->closed) {
    cancel_locked(priv);
    GSource *source = g_timeout_source_new(interval_ms);
    g_source_set_callback(source, expire, g_object_ref(self), g_object_unref);
    KEZ_ASSERT(priv->source == NULL);
    GMainContext *context = timer_context(priv);
    g_source_attach(source, context);
    g_main_context_unref(context);
    priv->source = source; // keeps the creation reference
    priv->interval_ms = interval_ms;
  }
  g_mutex_unlock(&priv->mutex);
}

void set_periodic_timeout_milli_seconds(KezTimer *timer, gint ms, KezTimerListener *listener)
{
  g_return_if_fail(ms >= 0);
  start(KEZ_DEFAULT_TIMER(timer), (guint)ms, listener);
}

void set_periodic_timeout_seconds(KezTimer *timer, gint seconds, KezTimerListener *listener)
{
  g_return_if_fail(seconds >= 0 && seconds <= G_MAXINT / 1000);
  start(KEZ_DEFAULT_TIMER(timer), (guint)seconds * 1000u, listener);
}

void cancel(KezTimer *timer)
{
  KezDefaultTimerPrivate *priv = KEZ_DEFAULT_TIMER(timer)->priv;
  g_mutex_lock(&priv->mutex);
  cancel_locked(priv);
  g_mutex_unlock(&priv->mutex);
}

void cancel_close(KezTimer *timer)
{
  kez_default_timer_close(KEZ_DEFAULT_TIMER(timer));
}

struct Flush {
  GMutex *mutex;
  GCond cond;
  bool done = false;
};

gboolean flush_done(gpointer data)
{
  Flush *flush = static_cast<Flush *>(data);
  g_mutex_lock(flush->mutex);
  flush->done = true;
  g_cond_signal(&flush->cond);
  g_mutex_unlock(flush->mutex);
  return G_SOURCE_REMOVE;
}

} // namespace

void kez_default_timer_timer_iface_init(KezTimerInterface *iface)
{
  iface->set_periodic_timeout_seconds = set_periodic_timeout_seconds;
  iface->set_periodic_timeout_milli_seconds = set_periodic_timeout_milli_seconds;
  iface->cancel = cancel;
  iface->cancel_close = cancel_close;
}

void kez_default_timer_init_hook(KezDefaultTimer *self)
{
  g_weak_ref_init(&self->priv->listener_ref, NULL);
}

void kez_default_timer_finalize_hook(KezDefaultTimer *self)
{
  // A source still kept holds a reference on the timer, so it is gone by now; this is
  // only its last reference.
  if (self->priv->source)
    g_source_unref(self->priv->source);
  g_weak_ref_clear(&self->priv->listener_ref);
}

void kez_default_timer_custom_set_property(KezDefaultTimer *self, guint prop_id,
                                           const GValue *value)
{
  if (prop_id == KEZ_DEFAULT_TIMER_PROP_LISTENER)
    g_weak_ref_set(&self->priv->listener_ref, g_value_get_object(value));
}

void kez_default_timer_custom_get_property(KezDefaultTimer *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_DEFAULT_TIMER_PROP_LISTENER)
    g_value_take_object(value, g_weak_ref_get(&self->priv->listener_ref));
}

void kez_default_timer_close(KezDefaultTimer *self)
{
  g_return_if_fail(KEZ_IS_DEFAULT_TIMER(self));
  g_mutex_lock(&self->priv->mutex);
  if (!self->priv->closed) {
    self->priv->closed = TRUE;
    cancel_locked(self->priv);
  }
  g_mutex_unlock(&self->priv->mutex);
}

void kez_default_timer_flush(KezDefaultTimer *self)
{
  g_return_if_fail(KEZ_IS_DEFAULT_TIMER(self));
  KezDefaultTimerPrivate *priv = self->priv;
  Flush flush;
  flush.mutex = &priv->mutex;
  g_cond_init(&flush.cond);
  g_mutex_lock(&priv->mutex);
  GMainContext *context = timer_context(priv);
  GSource *idle = g_idle_source_new();
  g_source_set_callback(idle, flush_done, &flush, NULL);
  g_source_attach(idle, context);
  g_source_unref(idle);
  g_main_context_unref(context);
  while (!flush.done)
    g_cond_wait(&flush.cond, &priv->mutex);
  g_mutex_unlock(&priv->mutex);
  g_cond_clear(&flush.cond);
}
