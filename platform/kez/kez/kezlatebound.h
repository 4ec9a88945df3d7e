/*
 * Operations of framework types that are not in this tree yet, which the media pipeline calls
 * as designed. Each is declared weak: libkez links without them, and every caller checks the
 * address before the call and skips it (with the documented result of "nothing there") while
 * it is missing. Once a type lands, its entries here go and its own header is included instead.
 */
#pragma once

#include <gst/gst.h>

#include "kezapi.h"

G_BEGIN_DECLS

#define KEZ_LATE_BOUND __attribute__((weak))

/* Camera format selectors. */
KEZ_LATE_BOUND GObject *kez_conference_camera_format_selector_new(GObject *remote, gint cpu_score);
KEZ_LATE_BOUND GObject *kez_presentation_format_selector_new(GObject *remote, gint cpu_score);

/* Conference manager's device events. */
KEZ_LATE_BOUND void kez_conference_manager_on_grabber_play(GObject *manager, gint grabber_type);
KEZ_LATE_BOUND void kez_conference_manager_on_grabber_lost(GObject *manager, gint grabber_type);
KEZ_LATE_BOUND void kez_conference_manager_on_grabber_not_found(GObject *manager,
                                                                gint grabber_type);
KEZ_LATE_BOUND void kez_conference_manager_on_grabber_busy(GObject *manager, gint grabber_type);

/* Self view and presentation preview. */
KEZ_LATE_BOUND GObject *kez_self_view_new(GObject *main_pipeline);
KEZ_LATE_BOUND void kez_self_view_link(GObject *self_view);
KEZ_LATE_BOUND void kez_self_view_unlink(GObject *self_view);
KEZ_LATE_BOUND GObject *kez_presentation_preview_new(GObject *main_pipeline);
KEZ_LATE_BOUND void kez_presentation_preview_link(GObject *preview);
KEZ_LATE_BOUND void kez_presentation_preview_unlink(GObject *preview);

/* RTP manager over the rtpbin. */
KEZ_LATE_BOUND GObject *kez_rtp_manager_new(void);
KEZ_LATE_BOUND void kez_rtp_manager_attach(GObject *manager, GstElement *rtpbin);
KEZ_LATE_BOUND void kez_rtp_manager_detach(GObject *manager);

/* Media sessions, as the main pipeline and the conference bins reach them. */
KEZ_LATE_BOUND void kez_media_session_renderer_pad_arrived(GObject *session, gint stream_id,
                                                           GstPad *pad);
KEZ_LATE_BOUND void kez_media_session_on_srtp_decryption_failure(GObject *session);
KEZ_LATE_BOUND void kez_media_session_set_dtmf_code(GObject *session, gint code);

G_END_DECLS

G_BEGIN_DECLS

/* Media endpoints. */
KEZ_LATE_BOUND void kez_media_endpoint_for_each_session_descriptor(GObject *endpoint, GFunc func,
                                                                   gpointer data);
KEZ_LATE_BOUND void kez_media_endpoint_sync_ip(GObject *endpoint);
KEZ_LATE_BOUND GObject *
kez_media_endpoint_get_session_descriptor_for_media_type(GObject *endpoint, const gchar *media_type,
                                                         const gchar *label);

/* Decoder monitoring and information records. */
KEZ_LATE_BOUND GObject *kez_full_update_policy_new(gboolean use_sip_fur, gboolean use_rtcp_pli);
KEZ_LATE_BOUND GObject *kez_media_session_info_list_new(void);
KEZ_LATE_BOUND void kez_media_session_info_list_append(GObject *list, GObject *info);

/* Media sessions, as the conference bins drive them. */
KEZ_LATE_BOUND GObject *kez_media_session_new(gboolean multi_stream, GObject *main_context,
                                              GObject *conference, GObject *connection_manager,
                                              GObject *main_pipeline, GObject *local_descriptor,
                                              gint session_id, GObject *media_flow_listener);
KEZ_LATE_BOUND gboolean kez_media_session_match_media_type(GObject *session,
                                                           const gchar *media_type,
                                                           const gchar *label);
KEZ_LATE_BOUND void kez_media_session_set_send_mtu(GObject *session, gint mtu);
KEZ_LATE_BOUND void kez_media_session_mute_sink(GObject *session);
KEZ_LATE_BOUND void kez_media_session_unmute_sink(GObject *session);
KEZ_LATE_BOUND void kez_media_session_set_sink_level(GObject *session, gint level);
KEZ_LATE_BOUND void kez_media_session_update_local_session_descriptor(GObject *session,
                                                                      GObject *descriptor);
KEZ_LATE_BOUND void kez_media_session_update_remote_session_descriptor(GObject *session,
                                                                       GObject *descriptor);
KEZ_LATE_BOUND void kez_media_session_update_srtp_elements(GObject *session);
KEZ_LATE_BOUND void kez_media_session_close(GObject *session);
KEZ_LATE_BOUND gboolean kez_media_session_is_farend_mute(GObject *session);
KEZ_LATE_BOUND gint kez_media_session_get_recv_pt_used(GObject *session);
KEZ_LATE_BOUND gchar *kez_media_session_get_active_decoder_name(GObject *session);
KEZ_LATE_BOUND gchar *kez_media_session_get_active_encoder_name(GObject *session);
KEZ_LATE_BOUND gfloat kez_media_session_get_decoded_sample_rate(GObject *session);
KEZ_LATE_BOUND gfloat kez_media_session_get_encoded_sample_rate(GObject *session);
KEZ_LATE_BOUND GObject *kez_media_session_get_active_recv_video_format(GObject *session);
KEZ_LATE_BOUND GObject *kez_media_session_get_active_send_video_format(GObject *session);
KEZ_LATE_BOUND gint kez_media_session_get_last_dtmf_code(GObject *session);
KEZ_LATE_BOUND GstElement *kez_media_session_get_active_decoder(GObject *session);
KEZ_LATE_BOUND GstElement *kez_media_session_get_active_encoder(GObject *session);
KEZ_LATE_BOUND gint kez_media_session_get_grabber_type(GObject *session);
KEZ_LATE_BOUND GstElement *kez_media_session_get_single_element_by_name(GObject *session,
                                                                        const gchar *pattern);
KEZ_LATE_BOUND void kez_media_session_maybe_link_renderer(GObject *session);
KEZ_LATE_BOUND void kez_media_session_maybe_unlink_renderer(GObject *session);
KEZ_LATE_BOUND gint kez_media_session_fecc_start(GObject *session, gint action);
KEZ_LATE_BOUND gint kez_media_session_fecc_stop(GObject *session);
KEZ_LATE_BOUND void kez_media_session_update_decoder_monitor_policy(GObject *session,
                                                                    GObject *policy);
KEZ_LATE_BOUND GObject *kez_media_session_provide_info(GObject *session);
KEZ_LATE_BOUND GObject *kez_media_session_provide_local_stats(GObject *session);
KEZ_LATE_BOUND gboolean kez_media_session_has_stream_id(GObject *session, gint stream_id);
KEZ_LATE_BOUND GObject *kez_media_session_get_media_receiver_by_id(GObject *session,
                                                                   gint stream_id);

G_END_DECLS
