/* KezBufferCounter: counts buffers on probed pads and turns the count into a rate. */
#include "kezbuffercounter.h"

#include "kezassert.h"
#include "kezbuffercounter.priv.h"
#include "kezdefaulttimer.h"

namespace
{

gboolean on_buffer(KezDataHandler *handler, KezPadWrapper *, KezMiniObjectWrapper *)
{
  g_atomic_int_inc(&KEZ_BUFFER_COUNTER(handler)->priv->count);
  return TRUE;
}

gboolean on_event(KezDataHandler *, KezPadWrapper *, KezMiniObjectWrapper *)
{
  return TRUE;
}

void on_timeout(KezTimerListener *listener)
{
  KezBufferCounterPrivate *priv = KEZ_BUFFER_COUNTER(listener)->priv;
  g_mutex_lock(&priv->mutex);
  gint count = g_atomic_int_get(&priv->count);
  if (!priv->window.empty()) {
    for (size_t i = priv->window.size() - 1; i > 0; i--)
      priv->window[i] = priv->window[i - 1];
    priv->window[0] = count - priv->count_at_last_tick;
  }
  priv->count_at_last_tick = count;
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_buffer_counter_data_handler_iface_init(KezDataHandlerInterface *iface)
{
  iface->on_buffer = on_buffer;
  iface->on_event = on_event;
}

void kez_buffer_counter_timer_listener_iface_init(KezTimerListenerInterface *iface)
{
  iface->on_timeout = on_timeout;
}

void kez_buffer_counter_custom_set_property(KezBufferCounter *self, guint prop_id,
                                            const GValue *value)
{
  if (prop_id == KEZ_BUFFER_COUNTER_PROP_BUFFER_COUNT)
    g_atomic_int_set(&self->priv->count, g_value_get_int(value));
}

void kez_buffer_counter_custom_get_property(KezBufferCounter *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_BUFFER_COUNTER_PROP_BUFFER_COUNT)
    g_value_set_int(value, g_atomic_int_get(&self->priv->count));
}

void kez_buffer_counter_finalize_hook(KezBufferCounter *self)
{
  if (self->priv->timer) {
    kez_timer_cancel_close(self->priv->timer);
    g_clear_object(&self->priv->timer);
  }
}

void kez_buffer_counter_enable_buffer_rate_monitoring(KezBufferCounter *self, gint period_seconds,
                                                      gint window_length)
{
  g_return_if_fail(KEZ_IS_BUFFER_COUNTER(self));
  g_return_if_fail(window_length >= 0);
  KezBufferCounterPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->timer == NULL);
  priv->timer = KEZ_TIMER(kez_default_timer_new(priv->main_context));
  priv->window.assign((size_t)window_length, -1);
  priv->count_at_last_tick = g_atomic_int_get(&priv->count);
  KezTimer *timer = KEZ_TIMER(g_object_ref(priv->timer));
  g_mutex_unlock(&priv->mutex);
  // The timer holds the listener weakly, so it does not keep the counter alive.
  kez_timer_set_periodic_timeout_seconds(timer, period_seconds, KEZ_TIMER_LISTENER(self));
  g_object_unref(timer);
}

gfloat kez_buffer_counter_buffer_rate(KezBufferCounter *self)
{
  g_return_val_if_fail(KEZ_IS_BUFFER_COUNTER(self), 0);
  KezBufferCounterPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gint64 sum = 0;
  gint samples = 0;
  for (size_t i = 1; i < priv->window.size(); i++) {
    if (priv->window[i] != -1) {
      sum += priv->window[i];
      samples++;
    }
  }
  g_mutex_unlock(&priv->mutex);
  return samples ? (gfloat)sum / (gfloat)samples : 0.0f;
}
