/* KezConferenceBin: one call's media sessions inside the main pipeline. */
#pragma once

#include <gst/gst.h>

#include "kezaccumulatedstats.h"
#include "kezconferencebin.gen.h"
#include "kezmediaendpoint.h"
#include "kezmediasessioninfo.h"
#include "kezpadprober.h"
#include "kezvideoformat.h"

G_BEGIN_DECLS

typedef struct _KezMainPipeline KezMainPipeline;

KEZ_API void kez_conference_bin_set_main_pipeline(KezConferenceBin *self,
                                                  KezMainPipeline *main_pipeline);
/* Returns: (transfer full) (nullable): the attached main pipeline. */
KEZ_API KezMainPipeline *kez_conference_bin_get_main_pipeline(KezConferenceBin *self);

/* Makes a media session per local session descriptor that has none and updates every session
 * with the local and, when given, the remote descriptor of its media type and label. */
KEZ_API void kez_conference_bin_make_and_update_media_sessions(KezConferenceBin *self,
                                                               KezMediaEndpoint *local_endpoint,
                                                               KezMediaEndpoint *remote_endpoint);
KEZ_API gboolean kez_conference_bin_has_media_sessions(KezConferenceBin *self);
/* Closes every media session and drops the list. */
KEZ_API void kez_conference_bin_stop(KezConferenceBin *self);

KEZ_API gint kez_conference_bin_get_session_id(KezConferenceBin *self, const gchar *media_type,
                                               const gchar *label);
KEZ_API void kez_conference_bin_mute_speaker(KezConferenceBin *self);
KEZ_API void kez_conference_bin_unmute_speaker(KezConferenceBin *self);
KEZ_API void kez_conference_bin_set_speaker_level(KezConferenceBin *self, gint level);
KEZ_API gboolean kez_conference_bin_is_farend_mic_mute(KezConferenceBin *self);
KEZ_API gboolean kez_conference_bin_is_farend_cam_mute(KezConferenceBin *self);
KEZ_API gint kez_conference_bin_get_receiving_pn_for_media_type(KezConferenceBin *self,
                                                                const gchar *media_type);
/* Returns: (transfer full) (nullable). */
KEZ_API gchar *kez_conference_bin_get_current_decoder_name(KezConferenceBin *self,
                                                           const gchar *media_type,
                                                           const gchar *label);
/* Returns: (transfer full) (nullable). */
KEZ_API gchar *kez_conference_bin_get_current_encoder_name(KezConferenceBin *self,
                                                           const gchar *media_type,
                                                           const gchar *label);
KEZ_API gfloat kez_conference_bin_get_receiving_video_frame_rate(KezConferenceBin *self,
                                                                 const gchar *label);
/* Returns: (transfer full) (nullable). */
KEZ_API KezVideoFormat *kez_conference_bin_get_receiving_video_format(KezConferenceBin *self,
                                                                      const gchar *label);
KEZ_API gfloat kez_conference_bin_get_transmitting_video_frame_rate(KezConferenceBin *self,
                                                                    const gchar *label);
/* Returns: (transfer full) (nullable). */
KEZ_API KezVideoFormat *kez_conference_bin_get_transmitting_video_format(KezConferenceBin *self,
                                                                         const gchar *label);
KEZ_API gint kez_conference_bin_get_last_dtmf_code(KezConferenceBin *self);
KEZ_API gint kez_conference_bin_get_video_decoder_error_state(KezConferenceBin *self);
KEZ_API gint kez_conference_bin_get_grabber_type(KezConferenceBin *self, const gchar *media_type,
                                                 const gchar *label);
/* Returns: (transfer full) (nullable). */
KEZ_API GstElement *kez_conference_bin_get_element_by_media_type_and_name(
    KezConferenceBin *self, const gchar *media_type, const gchar *element_name);
KEZ_API void kez_conference_bin_link_renderer(KezConferenceBin *self, const gchar *media_type,
                                              const gchar *label);
KEZ_API void kez_conference_bin_unlink_renderer(KezConferenceBin *self, const gchar *media_type,
                                                const gchar *label);
KEZ_API void kez_conference_bin_fecc_start(KezConferenceBin *self, gint action);
KEZ_API void kez_conference_bin_fecc_stop(KezConferenceBin *self);

/* Sends a picture-loss request upstream into every session's active encoder. */
KEZ_API void kez_conference_bin_request_intra(KezConferenceBin *self);
/* Gives every session, and every session made later, this full-update policy. */
KEZ_API void kez_conference_bin_set_pli_enabled(KezConferenceBin *self, gboolean use_sip_fur,
                                                gboolean use_rtcp_pli);
/* Returns: (transfer full): the information of every session, empty without sessions. */
KEZ_API KezMediaSessionInfoList *kez_conference_bin_provide_info_list(KezConferenceBin *self);
/* Returns: (transfer full): the local statistics of every session. */
KEZ_API KezAccumulatedStatsList *
kez_conference_bin_provide_local_stats_list(KezConferenceBin *self);
/* Returns: (transfer full) (nullable). */
KEZ_API GObject *kez_conference_bin_get_media_session_by_id(KezConferenceBin *self, gint stream_id);
/* Returns: (transfer full) (nullable). */
KEZ_API GObject *kez_conference_bin_get_media_receiver_by_id(KezConferenceBin *self,
                                                             gint stream_id);

/*
 * Sends a DTMF event into this call's own DTMF element ("dtmf_adder" first, else
 * "audio_dtmf_event_src"). FALSE, with a warning, when the call has none.
 */
KEZ_API gboolean kez_conference_bin_send_dtmf(KezConferenceBin *self, gint code, gboolean start);
KEZ_API gboolean kez_conference_bin_inject_named_pad_prober(KezConferenceBin *self,
                                                            const gchar *media_type,
                                                            const gchar *element_name,
                                                            const gchar *pad_name,
                                                            KezPadProber *prober);
/* The process-wide jitter-buffer latency of the rtpbin. */
KEZ_API void kez_conference_bin_set_jitterbuffer_latency(KezConferenceBin *self, gint milliseconds);
KEZ_API gint kez_conference_bin_get_jitterbuffer_latency(KezConferenceBin *self);

G_END_DECLS
