/* KezFloorListener: hears the floor manager's reports for one conference. */
#include "kezfloorlistener.h"

#include "kezfloorlistener.priv.h"
#include "kezfloormanager.h"
#include "kezconference.h"
#include "kezfloorlistenerdelegate.h"
#include "kezlog.h"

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

namespace
{

const gchar *update_text(gint status)
{
  switch (status) {
  case KEZ_FLOOR_MANAGER_STATUS_GRANTED:
    return "BFCP: incoming presentation started";
  case KEZ_FLOOR_MANAGER_STATUS_RELEASED:
    return "BFCP: incoming presentation ended";
  case KEZ_FLOOR_MANAGER_STATUS_ACCEPTED:
    return "BFCP: connected to server";
  default:
    return "BFCP: unexpected status";
  }
}

// Reports come on the protocol thread: the work goes to the conference's task thread, in order
// with its other tasks. Without a conference only "has-floor" is left to change, at once.
void dispatch(KezFloorListener *self, gint status, gint direction)
{
  auto *conference = static_cast<KezConference *>(g_weak_ref_get(&self->priv->conference));
  if (conference) {
    KezTask *task = kez_conference_create_task(
        conference, KEZ_TASK_DELEGATE(kez_floor_listener_delegate_new(self, status, direction)),
        "floor delegate");
    kez_conference_add_task(conference, task);
    g_object_unref(task);
  } else if (direction == KEZ_FLOOR_LISTENER_UPDATE) {
    kez_floor_listener_on_floor_incoming_update_internal(self, status);
  } else {
    kez_floor_listener_on_floor_request_status_internal(self, status);
  }
  g_clear_object(&conference);
}

void on_floor_request_status(KezFloorListener *self, gint, gint, gint status)
{
  dispatch(self, status, KEZ_FLOOR_LISTENER_REQUEST_STATUS);
}

void on_floor_update(KezFloorListener *self, gint, gint, gint status)
{
  kez_log_audit_printf("Signaling", "\t%s", update_text(status));
  dispatch(self, status, KEZ_FLOOR_LISTENER_UPDATE);
}

} // namespace

void kez_floor_listener_class_init_hook(KezFloorListenerClass *klass)
{
  klass->on_floor_request_status = on_floor_request_status;
  klass->on_floor_update = on_floor_update;
}
