/* KezLoginListener: how a user interface follows a sign-in; KezQueuedLoginListener hands the
 * calls over to the thread that drains a dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezloginlistener.gen.h"

/* The stage of on_login_progress. */
enum {
  KEZ_LOGIN_LISTENER_PROGRESS_PROVISIONING = 0,
  KEZ_LOGIN_LISTENER_PROGRESS_REGISTRATION = 1,
};

/* The reason of on_login_failure; 7 is not used. */
enum {
  KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR = 0,
  KEZ_LOGIN_LISTENER_FAILURE_REGISTRATION_ERROR = 1,
  KEZ_LOGIN_LISTENER_FAILURE_NETWORK_CONNECTION_ERROR = 2,
  KEZ_LOGIN_LISTENER_FAILURE_INTERNAL_CONFIGURATION_ERROR = 3,
  KEZ_LOGIN_LISTENER_FAILURE_SERVER_ACCESS_DENIED = 4,
  KEZ_LOGIN_LISTENER_FAILURE_TERMINATED_BY_SERVER = 5,
  KEZ_LOGIN_LISTENER_FAILURE_RESPONSE_TIMED_OUT = 6,
  KEZ_LOGIN_LISTENER_FAILURE_REJECTED_BY_SERVER_APPLICATION = 8,
  KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND = 9,
  KEZ_LOGIN_LISTENER_FAILURE_DNS_LOOKUP_FAILED = 10,
  KEZ_LOGIN_LISTENER_FAILURE_UNABLE_TO_FIND_DNS = 11,
  KEZ_LOGIN_LISTENER_FAILURE_STANDBY = 12,
  KEZ_LOGIN_LISTENER_FAILURE_PROVISIONING_NOT_RECEIVED = 13,
};

G_BEGIN_DECLS

/* Returns: (transfer full): the name of a sign-in failure reason ("SERVER_NOT_FOUND"). */
KEZ_API gchar *kez_login_listener_get_failure_debug_string(gint reason);

/* Returns: (transfer full): a twin that replays every call on @target where @dispatcher is
 * drained. */
KEZ_API KezQueuedLoginListener *kez_queued_login_listener_new_for(KezLoginListener *target,
                                                                  KezDispatcher *dispatcher);

G_END_DECLS
