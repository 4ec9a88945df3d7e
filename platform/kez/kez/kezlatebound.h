/*
 * Operations of framework types that are not in this tree yet, which the media pipeline calls
 * as designed. Each is declared weak: libkez links without them, and every caller checks the
 * address before the call and skips it (with the documented result of "nothing there") while
 * it is missing. Once a type lands, its entries here go and its own header is included instead.
 */
#pragma once

#include <gst/gst.h>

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

/* The conference of a media session. */
KEZ_LATE_BOUND gboolean kez_conference_get_vevo_enabled_without_locking(GObject *conference);
KEZ_LATE_BOUND GObject *kez_conference_get_mrc(GObject *conference);
KEZ_LATE_BOUND GObject *kez_conference_get_stream_manager(GObject *conference);
KEZ_LATE_BOUND void kez_conference_dispatch_rr(GObject *conference, GObject *stats, GObject *type);
KEZ_LATE_BOUND void kez_conference_on_media_session_decryption_failure(GObject *conference,
                                                                       const gchar *media_type,
                                                                       const gchar *label);
KEZ_LATE_BOUND void kez_conference_on_media_session_farend_mute(GObject *conference,
                                                                const gchar *media_type,
                                                                const gchar *label, gboolean mute);

/* Far-end camera control. */
KEZ_LATE_BOUND GObject *kez_fecc_new(GObject *main_context, GObject *conference);
KEZ_LATE_BOUND gint kez_fecc_start_action(GObject *fecc, gint action);
KEZ_LATE_BOUND gint kez_fecc_stop_action(GObject *fecc);

/* The conference's stream manager, as a stream listener. */
KEZ_LATE_BOUND void kez_stream_listener_on_stream_added(GObject *listener, gint stream_id,
                                                        const gchar *cname);
KEZ_LATE_BOUND void kez_stream_listener_on_stream_setup_finished(GObject *listener, gint stream_id);
KEZ_LATE_BOUND void kez_stream_listener_on_stream_updated(GObject *listener, gint stream_id,
                                                          const gchar *cname, const gchar *name);
KEZ_LATE_BOUND void kez_stream_listener_on_stream_removed(GObject *listener, gint stream_id);

G_END_DECLS
