/* KezPropertyMonitor: a counter reading an integer property of another object. */
#include "kezpropertymonitor.h"

#include "kezpropertymonitor.priv.h"

namespace
{

gint get_value(KezCounter *counter)
{
  KezPropertyMonitorPrivate *priv = KEZ_PROPERTY_MONITOR(counter)->priv;
  g_mutex_lock(&priv->mutex);
  gint value = 0;
  GObject *object = G_OBJECT(g_weak_ref_get(&priv->object_ref));
  if (object) {
    if (priv->prop_name)
      g_object_get(object, priv->prop_name, &value, NULL);
    g_object_unref(object);
  }
  g_mutex_unlock(&priv->mutex);
  return value;
}

} // namespace

void kez_property_monitor_counter_iface_init(KezCounterInterface *iface)
{
  iface->get_value = get_value;
}

void kez_property_monitor_init_hook(KezPropertyMonitor *self)
{
  g_weak_ref_init(&self->priv->object_ref, NULL);
}

void kez_property_monitor_finalize_hook(KezPropertyMonitor *self)
{
  g_weak_ref_clear(&self->priv->object_ref);
}

void kez_property_monitor_custom_set_property(KezPropertyMonitor *self, guint prop_id,
                                              const GValue *value)
{
  if (prop_id == KEZ_PROPERTY_MONITOR_PROP_OBJECT)
    g_weak_ref_set(&self->priv->object_ref, g_value_get_object(value));
}

void kez_property_monitor_custom_get_property(KezPropertyMonitor *self, guint prop_id,
                                              GValue *value)
{
  if (prop_id == KEZ_PROPERTY_MONITOR_PROP_OBJECT)
    g_value_take_object(value, g_weak_ref_get(&self->priv->object_ref));
}
