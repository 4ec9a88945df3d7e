/* KezSdpWrapper: SDP text from media endpoints (offers and answers) and endpoints from SDP. */
#pragma once

#include "kezmediaendpoint.h"
#include "kezsdpwrapper.gen.h"
#include "sipmedialib.h"

G_BEGIN_DECLS

/*
 * Offer: new, medialines_from_endpoint (add-missing set), optionally set_ice_media and
 * set_ice_candidates, sdp_from_medialines, string_from_sdp, optionally get_ice_media.
 * Answer: new, create_answer. Parsing: new, assign_from_string, make_endpoint.
 * Each wrapper is used once, by one thread.
 */

/* Replaces "sdp-string" by a copy of @text. */
KEZ_API void kez_sdp_wrapper_assign_from_string(KezSdpWrapper *wrapper, const gchar *text);
/* The local media lines from @endpoint (once per wrapper); with @add_ice, its ICE candidates. */
KEZ_API void kez_sdp_wrapper_medialines_from_endpoint(KezSdpWrapper *wrapper,
                                                      KezMediaEndpoint *endpoint,
                                                      gboolean add_missing, gboolean add_ice);
/* The SDP of the media lines (once per wrapper). */
KEZ_API void kez_sdp_wrapper_sdp_from_medialines(KezSdpWrapper *wrapper, gint session_version,
                                                 gboolean remote_candidates);
/* Returns: (transfer none) (nullable): the encoded SDP, also "sdp-string"; NULL (and
 * "sdp-string" NULL) when it cannot be encoded. */
KEZ_API const gchar *kez_sdp_wrapper_string_from_sdp(KezSdpWrapper *wrapper);
KEZ_API gint kez_sdp_wrapper_get_total_num_media_lines(KezSdpWrapper *wrapper);
/* Copy the wrapper's ICE media out or over it; nothing when it has none. */
KEZ_API void kez_sdp_wrapper_get_ice_media(KezSdpWrapper *wrapper, ICE_MEDIA *ice_media);
KEZ_API void kez_sdp_wrapper_set_ice_media(KezSdpWrapper *wrapper, const ICE_MEDIA *ice_media);
/* With both given, keeps copies; the remote lines they point to stay the caller's and must
 * live until the SDP is built. */
KEZ_API void kez_sdp_wrapper_set_ice_candidates(KezSdpWrapper *wrapper,
                                                const ICE_ACTIVE_CANDIDATES *active,
                                                const ICE_REMOTE_CANDIDATES *remote);
/* Returns: (transfer full) (nullable): the far end as "sdp-string" describes it; NULL when
 * the text does not parse or has no audio, video, presentation or BFCP line. */
KEZ_API KezMediaEndpoint *kez_sdp_wrapper_make_endpoint(KezSdpWrapper *wrapper);
/* Returns: (transfer none) (nullable): the answer to @remote_sdp, also "sdp-string"; NULL when
 * the offer does not parse or the answer cannot be encoded. */
KEZ_API const gchar *kez_sdp_wrapper_create_answer(KezSdpWrapper *wrapper,
                                                   KezMediaEndpoint *endpoint,
                                                   const gchar *remote_sdp, gint session_version,
                                                   gboolean remote_candidates, gboolean add_missing,
                                                   gboolean ice_allowed);

G_END_DECLS
