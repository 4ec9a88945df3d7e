/* KezConferenceStatusListener: One conference's status, with queuing twins that replay on its
 * dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferencestatuslistener.gen.h"

/* How a transfer this side asked for ended (on_conference_refer_status). */
typedef enum {
  KEZ_CONFERENCE_STATUS_LISTENER_REFER_SUCCEEDED = 1,
  KEZ_CONFERENCE_STATUS_LISTENER_REFER_FAILED = 2,
} KezConferenceStatusListenerReferStatus;
