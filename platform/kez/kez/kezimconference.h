/* KezImConference: one chat with one contact outside any call. Sends through the call agent,
 * remembers each message until the agent reports its delivery, and tells its listener. */
#pragma once

#include "kezconferenceimlistener.h"
#include "kezimconference.gen.h"

G_BEGIN_DECLS

/* Takes a reference of @listener (nullable) and releases the old one. */
KEZ_API void kez_im_conference_set_im_listener(KezImConference *conference,
                                               KezConferenceImListener *listener);
/* Sends @message (NULL does nothing); a message the agent refuses is dropped silently. */
KEZ_API void kez_im_conference_send_message(KezImConference *conference, KezImMessage *message);
/* Returns: (transfer full) (nullable): why @message, reported not delivered, failed (the
 * peer's status and phrase, such as "488: Not Acceptable Here"; empty when none was given), or
 * NULL for a message not reported failed. */
KEZ_API gchar *kez_im_conference_get_failure_reason(KezImConference *conference,
                                                    KezImMessage *message);
/* Whether @uri names the chat's contact (the same text after the scheme, byte for byte). */
KEZ_API gboolean kez_im_conference_is_remote_uri(KezImConference *conference, const gchar *uri);
/* Passes a received message to the listener (dropped without one); protocol thread. */
KEZ_API void kez_im_conference_incoming_message(KezImConference *conference, KezImMessage *message);

G_END_DECLS
