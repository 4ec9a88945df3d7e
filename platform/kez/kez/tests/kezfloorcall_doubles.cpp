/* Test doubles of the call as the floor listener reaches it, for tests of the call model's
 * interfaces that do not link the call itself: a floor report finds no call to run its work on,
 * and the floor work does nothing. */
#include "kezconference.h"
#include "kezfloorlistener.h"
#include "kezfloorlistenerdelegate.h"

extern "C" {

KezTask *kez_conference_create_task(KezConference *, KezTaskDelegate *delegate, const gchar *)
{
  if (delegate)
    g_object_unref(delegate);
  return NULL;
}

gboolean kez_conference_add_task(KezConference *, KezTask *)
{
  return FALSE;
}

KezFloorListenerDelegate *kez_floor_listener_delegate_new(KezFloorListener *, gint, gint)
{
  return NULL;
}

void kez_floor_listener_on_floor_request_status_internal(KezFloorListener *, gint) {}

void kez_floor_listener_on_floor_incoming_update_internal(KezFloorListener *, gint) {}

} // extern "C"
