/* KezFloorListenerDelegate, and the floor listener's work on the conference's task thread. */
#include "kezfloorlistenerdelegate.h"

#include "kezconference.h"
#include "kezfloorlistenerdelegate.priv.h"
#include "kezfloormanager.h"

namespace
{

void run(KezTaskDelegate *delegate, KezTask *)
{
  KezFloorListenerDelegatePrivate *priv = KEZ_FLOOR_LISTENER_DELEGATE(delegate)->priv;
  if (priv->direction == KEZ_FLOOR_LISTENER_UPDATE)
    kez_floor_listener_on_floor_incoming_update_internal(priv->floor_listener, priv->status);
  else
    kez_floor_listener_on_floor_request_status_internal(priv->floor_listener, priv->status);
}

KezConference *ref_conference(KezFloorListener *listener)
{
  KezConference *conference = NULL;
  g_object_get(listener, "conference", &conference, NULL);
  return conference;
}

} // namespace

KezFloorListenerDelegate *kez_floor_listener_delegate_new(KezFloorListener *listener, gint status,
                                                          gint direction)
{
  return KEZ_FLOOR_LISTENER_DELEGATE(g_object_new(KEZ_TYPE_FLOOR_LISTENER_DELEGATE,
                                                  "floor-listener", listener, "status", status,
                                                  "direction", direction, NULL));
}

void kez_floor_listener_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = run;
}

void kez_floor_listener_on_floor_request_status_internal(KezFloorListener *listener, gint status)
{
  g_return_if_fail(KEZ_IS_FLOOR_LISTENER(listener));
  g_object_set(listener, "has-floor", status == KEZ_FLOOR_MANAGER_STATUS_GRANTED, NULL);
  KezConference *conference = ref_conference(listener);
  if (!conference)
    return;
  if (status == KEZ_FLOOR_MANAGER_STATUS_GRANTED)
    kez_conference_floor_granted(conference);
  else if (status == KEZ_FLOOR_MANAGER_STATUS_RELEASED ||
           status == KEZ_FLOOR_MANAGER_STATUS_REVOKED)
    kez_conference_floor_revoked(conference);
  else
    kez_conference_floor_denied(conference);
  g_object_unref(conference);
}

void kez_floor_listener_on_floor_incoming_update_internal(KezFloorListener *listener, gint status)
{
  g_return_if_fail(KEZ_IS_FLOOR_LISTENER(listener));
  KezConference *conference = ref_conference(listener);
  if (!conference)
    return;
  if (status == KEZ_FLOOR_MANAGER_STATUS_GRANTED)
    kez_conference_incoming_presentation_granted(conference);
  else if (status == KEZ_FLOOR_MANAGER_STATUS_RELEASED ||
           status == KEZ_FLOOR_MANAGER_STATUS_REVOKED)
    kez_conference_incoming_presentation_ended(conference);
  g_object_unref(conference);
}
