/* KezFloorControlInfo: the BFCP parameters of one side of a call. */
#pragma once

#include "kezfloorcontrolinfo.gen.h"

G_BEGIN_DECLS

/* Roles of the "role" property. */
enum {
  KEZ_FLOOR_CONTROL_INFO_ROLE_PARTICIPANT = 0, /* floor participant (c-only) */
  KEZ_FLOOR_CONTROL_INFO_ROLE_SERVER = 1,      /* floor control server (s-only) */
  KEZ_FLOOR_CONTROL_INFO_ROLE_BOTH = 2,        /* c-s */
};

/* Transports of the "transport" property; any value other than UDP means TCP. */
enum {
  KEZ_FLOOR_CONTROL_INFO_TRANSPORT_UDP = 1,
  KEZ_FLOOR_CONTROL_INFO_TRANSPORT_TCP = 2,
};

/* Sets "ip" to @ip only when the record has no address yet (missing or empty). */
KEZ_API void kez_floor_control_info_maybe_override_ip(KezFloorControlInfo *info, const gchar *ip);

G_END_DECLS
