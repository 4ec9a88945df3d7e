/* One call of the SIP call agent, kept by value in its session table. */
#pragma once

#include <glib.h>

#include "sipmedialib.h"

typedef struct KezSipSession {
  gint conference_id;
  gint call_id;
  ICE_MEDIA *ice_media;
  ICE_ACTIVE_CANDIDATES *ice_candidates;
  ICE_REMOTE_CANDIDATES *ice_remote_candidates;
  gboolean ice_update_pending;
  gchar *remote_sdp;
  gint sdp_version;
  /* The latest incoming call: the bridge may still know it only as id 0 (not yet alerted). */
  gboolean bridge_id_zero;
} KezSipSession;
