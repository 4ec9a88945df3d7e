/* KezFloorManager: the floor control of one call (abstract: the protocol is a subclass's). */
#pragma once

#include "kezfloorcontrolinfo.h"
#include "kezfloorlistener.h"
#include "kezfloormanager.gen.h"

/* A floor request's status as BFCP reports it (RFC 4582). */
enum {
  KEZ_FLOOR_MANAGER_STATUS_PENDING = 1,
  KEZ_FLOOR_MANAGER_STATUS_ACCEPTED = 2,
  KEZ_FLOOR_MANAGER_STATUS_GRANTED = 3,
  KEZ_FLOOR_MANAGER_STATUS_DENIED = 4,
  KEZ_FLOOR_MANAGER_STATUS_CANCELLED = 5,
  KEZ_FLOOR_MANAGER_STATUS_RELEASED = 6,
  KEZ_FLOOR_MANAGER_STATUS_REVOKED = 7,
};

G_BEGIN_DECLS

/*
 * Connects with the negotiated parameters: the local role is the opposite of the remote
 * one (written back into @local_info), conference and floor id come from the server's side,
 * and the connection id is kept. @local_info must carry a port.
 */
KEZ_API void kez_floor_manager_connect(KezFloorManager *self, KezFloorListener *listener,
                                       KezFloorControlInfo *local_info,
                                       KezFloorControlInfo *remote_info);
/* Disconnects the kept connection, when there is one. */
KEZ_API void kez_floor_manager_disconnect(KezFloorManager *self);
/* TRUE once the floor participant reported the call connected. */
KEZ_API gboolean kez_floor_manager_is_connected(KezFloorManager *self);
/* The kept connection id; only for a connected manager. */
KEZ_API gint kez_floor_manager_get_connection_id(KezFloorManager *self);
/* Reports of the floor participant (protocol thread). */
KEZ_API void kez_floor_manager_notify_call_connected(KezFloorManager *self, gint connection_id,
                                                     gint user_id);
KEZ_API void kez_floor_manager_notify_floor_request_status(KezFloorManager *self,
                                                           gint connection_id, gint user_id,
                                                           gint status);
KEZ_API void kez_floor_manager_notify_all_floor_status(KezFloorManager *self, gint connection_id,
                                                       gint user_id, gint status);

G_END_DECLS
