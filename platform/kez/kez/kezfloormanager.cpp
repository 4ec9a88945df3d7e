/* KezFloorManager: the floor control of one call (abstract: the protocol is a subclass's). */
#include "kezfloormanager.h"

#include "kezassert.h"

namespace
{

gint get_int(gpointer object, const char *name)
{
  gint v = 0;
  g_object_get(object, name, &v, NULL);
  return v;
}

KezFloorListener *take_listener(KezFloorManager *self)
{
  KezFloorListener *listener = NULL;
  g_object_get(self, "listener", &listener, NULL);
  return listener;
}

} // namespace

void kez_floor_manager_connect(KezFloorManager *self, KezFloorListener *listener,
                               KezFloorControlInfo *local_info, KezFloorControlInfo *remote_info)
{
  KEZ_ASSERT(self);
  g_object_set(self, "listener", listener, NULL);
  KEZ_ASSERT(local_info);
  KEZ_ASSERT(remote_info);
  KEZ_ASSERT(listener);
  gint role = get_int(remote_info, "role") == KEZ_FLOOR_CONTROL_INFO_ROLE_PARTICIPANT
                  ? KEZ_FLOOR_CONTROL_INFO_ROLE_SERVER
                  : KEZ_FLOOR_CONTROL_INFO_ROLE_PARTICIPANT;
  g_object_set(local_info, "role", role, NULL);
  gboolean server = role == KEZ_FLOOR_CONTROL_INFO_ROLE_SERVER;
  gint conference_id = server ? 1 : get_int(remote_info, "conf-id");
  gint floor_id = get_int(server ? local_info : remote_info, "floor-id");
  gchar *remote_ip = NULL;
  gint remote_port = 0, remote_user_id = 0, transport = 0;
  gboolean ok_to_query = FALSE;
  g_object_get(remote_info, "ip", &remote_ip, "port", &remote_port, "user-id", &remote_user_id,
               "transport", &transport, "ok-to-send-bfcp-floor-query", &ok_to_query, NULL);
  gint local_port = 0, local_user_id = 0, connection_id = 0;
  g_object_get(local_info, "port", &local_port, "user-id", &local_user_id, "conn-id",
               &connection_id, NULL);
  KEZ_ASSERT(local_port != 0);
  g_object_set(self, "conn-id", connection_id, NULL);
  kez_floor_manager_do_connect(self, connection_id, role, transport, conference_id, local_port,
                               local_user_id, remote_ip, remote_port, remote_user_id, floor_id,
                               ok_to_query);
  g_free(remote_ip);
}

void kez_floor_manager_disconnect(KezFloorManager *self)
{
  KEZ_ASSERT(self);
  gint connection_id = get_int(self, "conn-id");
  if (connection_id > 0)
    kez_floor_manager_do_disconnect(self, connection_id);
}

gboolean kez_floor_manager_is_connected(KezFloorManager *self)
{
  KEZ_ASSERT(self);
  gboolean confirmed = FALSE;
  g_object_get(self, "connect-confirmed", &confirmed, NULL);
  return confirmed;
}

gint kez_floor_manager_get_connection_id(KezFloorManager *self)
{
  KEZ_ASSERT(kez_floor_manager_is_connected(self));
  return get_int(self, "conn-id");
}

void kez_floor_manager_notify_call_connected(KezFloorManager *self, gint connection_id,
                                             gint user_id)
{
  KEZ_ASSERT(self);
  // Once confirmed, a manager stays confirmed for the rest of the call.
  if (connection_id > 0 && user_id > 0)
    g_object_set(self, "connect-confirmed", TRUE, NULL);
}

void kez_floor_manager_notify_floor_request_status(KezFloorManager *self, gint connection_id,
                                                   gint user_id, gint status)
{
  KEZ_ASSERT(self);
  KezFloorListener *listener = take_listener(self);
  if (listener) {
    kez_floor_listener_on_floor_request_status(listener, connection_id, user_id, status);
    g_object_unref(listener);
  }
}

void kez_floor_manager_notify_all_floor_status(KezFloorManager *self, gint connection_id,
                                               gint user_id, gint status)
{
  KEZ_ASSERT(self);
  KezFloorListener *listener = take_listener(self);
  if (listener) {
    kez_floor_listener_on_floor_update(listener, connection_id, user_id, status);
    g_object_unref(listener);
  }
}
