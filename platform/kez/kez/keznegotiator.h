/* KezNegotiator: one call's offer-and-answer state; derives what the call sends and receives. */
#pragma once

#include "kezcallagent.h"
#include "kezhold.h"
#include "kezholdobserver.h"
#include "kezmediaendpoint.h"
#include "keznegotiator.gen.h"

G_BEGIN_DECLS

/* The conference's media controller and media resilience hub, owned by the call model. */
typedef struct _KezMediaController KezMediaController;
typedef struct _KezMediaResilienceControl KezMediaResilienceControl;

/* Below this send total, in kbit/s, the cheapest audio codec goes first. */
#define KEZ_NEGOTIATOR_LOW_RATE_KBPS 192

/*
 * Threads: the conference's task thread and the call-agent handlers on the protocol thread.
 * The endpoint slots are guarded by the negotiator's mutex: another thread reads them with
 * the reference-returning getters (kez_negotiator_get_remote_signaled_ep and the like); the
 * peek_ functions lend a reference without the lock and are for the thread that replaces
 * endpoints only.
 */

/* Takes a reference to @local_signaled_ep (callers pass their own copy) and a weak one to
 * @hold_observer. Returns: (transfer full). */
KEZ_API KezNegotiator *kez_negotiator_new(KezMediaEndpoint *local_signaled_ep,
                                          KezHoldObserver *hold_observer);

/* Returns: (transfer none) (nullable). */
KEZ_API KezMediaEndpoint *kez_negotiator_peek_local_signaled_ep(KezNegotiator *negotiator);
KEZ_API KezMediaEndpoint *kez_negotiator_peek_remote_signaled_ep(KezNegotiator *negotiator);
KEZ_API KezMediaEndpoint *kez_negotiator_peek_restraint_remote_ep(KezNegotiator *negotiator);
KEZ_API KezMediaEndpoint *kez_negotiator_peek_remote_current_ep(KezNegotiator *negotiator);
KEZ_API KezMediaEndpoint *kez_negotiator_peek_local_current_ep(KezNegotiator *negotiator);

/* Returns: (transfer full) (nullable): deep copies. */
KEZ_API KezMediaEndpoint *kez_negotiator_copy_local_signaled_ep(KezNegotiator *negotiator);
KEZ_API KezMediaEndpoint *kez_negotiator_get_remote_current_ep_copy(KezNegotiator *negotiator);
/* Replace the slot by @endpoint itself (a reference, no copy). */
KEZ_API void kez_negotiator_set_local_signaled_ep_deprecate(KezNegotiator *negotiator,
                                                            KezMediaEndpoint *endpoint);
KEZ_API void kez_negotiator_set_local_current_endpoint(KezNegotiator *negotiator,
                                                       KezMediaEndpoint *endpoint);
/* Stores a copy of an incoming call's offer; the remote endpoint must still be unset. */
KEZ_API void kez_negotiator_incoming_invite_endpoint(KezNegotiator *negotiator,
                                                     KezMediaEndpoint *endpoint);
/* Stores a copy of the far end's description and takes over its hold mode; the observer hears
 * of it (old, new) after the lock is released. */
KEZ_API void kez_negotiator_set_remote_signaled_endpoint(KezNegotiator *negotiator,
                                                         KezMediaEndpoint *endpoint);
KEZ_API void kez_negotiator_align_local_endpoint_to_remote(KezNegotiator *negotiator);

KEZ_API void kez_negotiator_make_restraint_remote_endpoint(KezNegotiator *negotiator);
KEZ_API void kez_negotiator_copy_bitrate_from_remote_to_restraint(KezNegotiator *negotiator);
KEZ_API void kez_negotiator_provide_restraint_remote_endpoint(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_restraint_remote_endpoint_exists(KezNegotiator *negotiator);
/* Enables or disables sending of one session; TRUE when the restraint endpoint has it. The
 * media controller hears of the mute state in every case. */
KEZ_API gboolean kez_negotiator_set_enabled_send(KezNegotiator *negotiator, const gchar *media_type,
                                                 const gchar *label, gboolean enabled,
                                                 KezMediaController *media_controller);
KEZ_API gboolean kez_negotiator_provide_and_update_restraint_remote_endpoint(
    KezNegotiator *negotiator, gboolean mic_muted, gboolean camera_muted,
    gboolean sending_presentation, KezMediaController *media_controller);
/* What this side sends now, from what it allows itself and what the far end said, within
 * @max_kbps. Returns: (transfer full). */
KEZ_API KezMediaEndpoint *
kez_negotiator_create_current_remote_endpoint(KezMediaEndpoint *restraint,
                                              KezMediaEndpoint *remote_signaled, gint max_kbps);
/* Returns: (transfer full) (nullable): the new remote current endpoint, also stored. */
KEZ_API KezMediaEndpoint *
kez_negotiator_create_and_set_current_remote_endpoint(KezNegotiator *negotiator, gint max_kbps);
/* Returns: (transfer full) (nullable): none before the far end's description is known. */
KEZ_API KezMediaEndpoint *kez_negotiator_build_current_remote_endpoint(
    KezNegotiator *negotiator, gboolean mic_muted, gboolean camera_muted,
    gboolean sending_presentation, gint max_kbps, KezMediaController *media_controller,
    gboolean presentation_in_main_video, KezMediaResilienceControl *resilience_control);
/* What this side receives now. Returns: (transfer full) (nullable); not stored. */
KEZ_API KezMediaEndpoint *
kez_negotiator_create_current_local_endpoint(KezNegotiator *negotiator,
                                             gboolean receiving_presentation);

/* Rates in kbit/s, 0 without the endpoint. */
KEZ_API gint kez_negotiator_get_send_rate(KezNegotiator *negotiator);
KEZ_API gint kez_negotiator_get_signaled_recv_rate(KezNegotiator *negotiator);
KEZ_API gint kez_negotiator_get_current_receive_rate(KezNegotiator *negotiator);
KEZ_API gint kez_negotiator_get_current_send_rate(KezNegotiator *negotiator);
KEZ_API void kez_negotiator_set_current_send_rate(KezNegotiator *negotiator, gint kbps);
KEZ_API void kez_negotiator_apply_suggested_initial_send_rate(KezNegotiator *negotiator, gint kbps);
KEZ_API void kez_negotiator_apply_receive_bitrate_constraint(KezNegotiator *negotiator, gint kbps);

KEZ_API gboolean kez_negotiator_can_receive_video(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_can_remote_receive_video(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_far_end_supports_presentation(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_far_end_supports_h224(KezNegotiator *negotiator);
/* Returns: (transfer full) (nullable). */
KEZ_API KezFloorControlInfo *kez_negotiator_get_local_floor_control_info(KezNegotiator *negotiator);
KEZ_API KezFloorControlInfo *
kez_negotiator_get_remote_floor_control_info(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_is_call_encrypted(KezNegotiator *negotiator);

KEZ_API gint kez_negotiator_get_hold_mode(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_is_on_hold(KezNegotiator *negotiator);
KEZ_API gboolean kez_negotiator_is_remote_held(KezNegotiator *negotiator);
/* @direction 1 holds, anything else resumes. Returns: (transfer full) (nullable): a copy of
 * the local signaled endpoint in the new mode, to be sent as an update. */
KEZ_API KezMediaEndpoint *
kez_negotiator_make_outgoing_hold_resume_endpoint(KezNegotiator *negotiator, gint direction);

KEZ_API gboolean kez_negotiator_remote_needs_duo_introduction(KezNegotiator *negotiator);
KEZ_API void kez_negotiator_introduce_duo_if_needed(KezNegotiator *negotiator,
                                                    KezCallAgent *call_agent, gint conference_id);
KEZ_API void kez_negotiator_accept_incoming_update(KezNegotiator *negotiator,
                                                   KezCallAgent *call_agent, gint conference_id);
KEZ_API void kez_negotiator_respond_to_incoming_update(KezNegotiator *negotiator,
                                                       KezCallAgent *call_agent,
                                                       gint conference_id);

KEZ_API void kez_negotiator_setup_local_media_encryption_capabilities(KezNegotiator *negotiator,
                                                                      const gchar *transport);
KEZ_API void kez_negotiator_maybe_decide_encryption(KezNegotiator *negotiator);
/* FALSE, changing nothing, when @new_remote's encryption does not fit ours. */
KEZ_API gboolean kez_negotiator_check_updated_encryption_policy(KezNegotiator *negotiator,
                                                                KezMediaEndpoint *new_remote);

G_END_DECLS
