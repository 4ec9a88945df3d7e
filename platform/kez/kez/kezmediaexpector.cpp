/* KezMediaExpector: reports silence when a counter stops changing for four seconds. */
#include "kezmediaexpector.h"

#include "kezassert.h"
#include "kezmediaexpector.priv.h"

namespace
{

constexpr gint kSilentTicks = 4;

void on_timeout(KezTimerListener *listener)
{
  KezMediaExpectorPrivate *priv = KEZ_MEDIA_EXPECTOR(listener)->priv;
  gint value = kez_counter_get_value(priv->counter);
  if (value == priv->last_value) {
    if (++priv->unchanged_ticks == kSilentTicks) {
      kez_media_flow_listener_on_silence_detected(priv->media_flow_listener, priv->media_type,
                                                  priv->label);
      priv->unchanged_ticks = 0;
    }
    priv->changed_ticks = 0;
  } else {
    if (++priv->changed_ticks >= 1) {
      kez_media_flow_listener_on_silence_broken(priv->media_flow_listener, priv->media_type,
                                                priv->label);
      priv->changed_ticks = 0;
    }
    priv->unchanged_ticks = 0;
  }
  priv->last_value = value;
}

void schedule_timeout(KezMediaExpector *self)
{
  KezTimer *timer = KEZ_TIMER(g_weak_ref_get(&self->priv->timer_ref));
  KEZ_ASSERT(timer);
  kez_timer_set_periodic_timeout_seconds(timer, 1, KEZ_TIMER_LISTENER(self));
  g_object_unref(timer);
}

} // namespace

void kez_media_expector_timer_listener_iface_init(KezTimerListenerInterface *iface)
{
  iface->on_timeout = on_timeout;
}

void kez_media_expector_init_hook(KezMediaExpector *self)
{
  g_weak_ref_init(&self->priv->timer_ref, NULL);
}

void kez_media_expector_finalize_hook(KezMediaExpector *self)
{
  g_weak_ref_clear(&self->priv->timer_ref);
}

void kez_media_expector_custom_set_property(KezMediaExpector *self, guint prop_id,
                                            const GValue *value)
{
  if (prop_id == KEZ_MEDIA_EXPECTOR_PROP_TIMER)
    g_weak_ref_set(&self->priv->timer_ref, g_value_get_object(value));
}

void kez_media_expector_custom_get_property(KezMediaExpector *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_MEDIA_EXPECTOR_PROP_TIMER)
    g_value_take_object(value, g_weak_ref_get(&self->priv->timer_ref));
}

KezMediaExpector *kez_media_expector_new(KezMediaFlowListener *listener, KezTimer *timer,
                                         KezCounter *counter, const gchar *media_type,
                                         const gchar *label)
{
  return KEZ_MEDIA_EXPECTOR(g_object_new(KEZ_TYPE_MEDIA_EXPECTOR, "media-flow-listener", listener,
                                         "timer", timer, "counter", counter, "media-type",
                                         media_type, "label", label, NULL));
}

void kez_media_expector_start(KezMediaExpector *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_EXPECTOR(self));
  KezMediaExpectorPrivate *priv = self->priv;
  g_return_if_fail(priv->counter && priv->media_flow_listener);
  priv->last_value = kez_counter_get_value(priv->counter);
  priv->unchanged_ticks = 0;
  schedule_timeout(self);
}
