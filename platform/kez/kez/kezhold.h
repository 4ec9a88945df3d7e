/* KezHold: a call's hold mode as the local side's SDP direction, and its transitions. */
#pragma once

#include "kezhold.gen.h"
#include "kezmediaendpoint.h"

G_BEGIN_DECLS

/* Hold modes: one bit for sending, one for receiving. */
enum {
  KEZ_HOLD_MODE_INACTIVE = 0,
  KEZ_HOLD_MODE_SEND_ONLY = 1,
  KEZ_HOLD_MODE_RECEIVE_ONLY = 2,
  KEZ_HOLD_MODE_SEND_RECEIVE = 3,
};

KEZ_API gint kez_hold_mode(KezHold *hold);
KEZ_API void kez_hold_outgoing_hold(KezHold *hold);
KEZ_API void kez_hold_outgoing_resume(KezHold *hold);
/* The far end states @far_end_mode; ours is its mirror. A value outside 0-3 is a programming
 * error: callers pass modes they parsed and checked. */
KEZ_API void kez_hold_incoming_mode(KezHold *hold, gint far_end_mode);
KEZ_API void kez_hold_incoming_hold(KezHold *hold, gint far_end_mode);
KEZ_API void kez_hold_incoming_resume(KezHold *hold, gint far_end_mode);
KEZ_API void kez_hold_hold_accepted(KezHold *hold, gint far_end_mode);
KEZ_API void kez_hold_resume_accepted(KezHold *hold, gint far_end_mode);
KEZ_API void kez_hold_hold_rejected(KezHold *hold);
KEZ_API void kez_hold_resume_rejected(KezHold *hold);
KEZ_API gboolean kez_hold_is_on_hold(KezHold *hold);
KEZ_API gboolean kez_hold_is_remote_held(KezHold *hold);
KEZ_API gboolean kez_hold_supports_send(gint mode);
KEZ_API gboolean kez_hold_supports_receive(gint mode);
KEZ_API gint kez_hold_combine(gint a, gint b);
KEZ_API gint kez_hold_disable_receive(gint mode);
/* Every session of @endpoint and the endpoint itself take the current mode. */
KEZ_API void kez_hold_modify_media_endpoint(KezHold *hold, KezMediaEndpoint *endpoint);

G_END_DECLS
