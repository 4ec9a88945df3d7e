/* KezFloorListener: hears the floor manager's reports for one conference. */
#include "kezfloorlistener.h"

#include "kezfloorlistener.priv.h"

void kez_floor_listener_custom_set_property(KezFloorListener *self, guint prop_id,
                                            const GValue *value)
{
  if (prop_id == KEZ_FLOOR_LISTENER_PROP_CONFERENCE)
    g_weak_ref_set(&self->priv->conference, g_value_get_object(value));
}

void kez_floor_listener_custom_get_property(KezFloorListener *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_FLOOR_LISTENER_PROP_CONFERENCE)
    g_value_take_object(value, g_weak_ref_get(&self->priv->conference));
}

void kez_floor_listener_finalize_hook(KezFloorListener *self)
{
  g_weak_ref_clear(&self->priv->conference);
}
