/* KezRtpSession: the RTP side of one media session inside the process's rtpbin. */
#pragma once

#include <gst/gst.h>

#include "kezrtcplistener.h"
#include "kezrtplistener.h"
#include "kezrtplocalreceivestats.h"
#include "kezrtplocalsendstats.h"
#include "kezrtpmanager.h"
#include "kezrtpsession.gen.h"
#include "kezstructurewrapper.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a new session with its funnels, demultiplexer and receive rtpbin
 * session inside the manager's rtpbin. */
KEZ_API KezRtpSession *kez_rtp_session_new(KezRtpManager *rtp_manager,
                                           gboolean cname_probation_on_receive);
/* Releases every rtpbin session, pad and element; idempotent. */
KEZ_API void kez_rtp_session_close(KezRtpSession *self);

KEZ_API void kez_rtp_session_register_rtcp_listener(KezRtpSession *self, KezRtcpListener *listener);
/* Returns: TRUE when @listener was registered. */
KEZ_API gboolean kez_rtp_session_unregister_rtcp_listener(KezRtpSession *self,
                                                          KezRtcpListener *listener);
KEZ_API void kez_rtp_session_register_rtp_listener(KezRtpSession *self, KezRtpListener *listener);
KEZ_API void kez_rtp_session_unregister_rtp_listener(KezRtpSession *self, KezRtpListener *listener);

KEZ_API void kez_rtp_session_link_rtp_recv_sink(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_unlink_rtp_recv_sink(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_link_rtcp_recv_sink(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_unlink_rtcp_recv_sink(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_link_rtp_send_src(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_unlink_rtp_send_src(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_link_rtcp_send_src(KezRtpSession *self, GstPad *pad);
KEZ_API void kez_rtp_session_unlink_rtcp_send_src(KezRtpSession *self, GstPad *pad);
/* Returns: the rtpbin session that sends what @src_pad gives: the receive session for the
 * first sender, a new one (with an SSRC of its own) for every further one. */
KEZ_API guint kez_rtp_session_link_rtp_send_sink(KezRtpSession *self, GstPad *src_pad);
KEZ_API void kez_rtp_session_unlink_rtp_send_sink(KezRtpSession *self, GstPad *src_pad);

/* Returns: the local SSRC of rtpbin session @gst_session_id, 0 when it is not ours. */
KEZ_API guint kez_rtp_session_get_sender_ssrc(KezRtpSession *self, guint gst_session_id);
/* Returns: (transfer full) (nullable): what is counted of remote source @ssrc. */
KEZ_API KezRtpLocalReceiveStats *kez_rtp_session_get_local_receive_stats(KezRtpSession *self,
                                                                         guint ssrc);
/* Returns: (transfer full): one record per local source. */
KEZ_API KezRtpLocalSendStatsList *kez_rtp_session_get_local_send_stats(KezRtpSession *self);

/*
 * Queues an "application/x-rtp-source-app" structure (fields "name": four characters,
 * "subtype": 0 to 31, "data": a buffer whose size is a multiple of 4, "ssrc": optional) for
 * the next RTCP compound and asks for an early one.
 * Returns: FALSE when the structure is refused.
 */
KEZ_API gboolean kez_rtp_session_send_app(KezRtpSession *self, KezStructureWrapper *app);
/* Has every rtpbin session say BYE; with @wait, waits up to a second for them to be sent.
 * Returns: TRUE when every rtpbin session has sent its BYE. */
KEZ_API gboolean kez_rtp_session_send_bye(KezRtpSession *self, gboolean wait);
/* Sets the SDES item "mute" ("on" or "off") of every local source. */
KEZ_API void kez_rtp_session_signal_media_mute(KezRtpSession *self, gboolean mute);

/* Events of the rtpbin, called by the manager on the thread that emitted them. */
KEZ_API void kez_rtp_session_on_new_rr(KezRtpSession *self, guint gst_session_id, guint ssrc);
KEZ_API void kez_rtp_session_on_new_ssrc(KezRtpSession *self, guint gst_session_id, guint ssrc);
KEZ_API void kez_rtp_session_on_remove_ssrc(KezRtpSession *self, guint gst_session_id, guint ssrc,
                                            gboolean timed_out);
KEZ_API void kez_rtp_session_on_ssrc_sdes(KezRtpSession *self, guint gst_session_id, guint ssrc);
KEZ_API void kez_rtp_session_on_ssrc_bye(KezRtpSession *self, guint gst_session_id, guint ssrc);
KEZ_API void kez_rtp_session_on_ssrc_app(KezRtpSession *self, const GstStructure *app);
KEZ_API void kez_rtp_session_on_pad_added(KezRtpSession *self, GstPad *pad, guint ssrc,
                                          guint payload_type);
/* Returns: (transfer full) (nullable): the caps of @payload_type, from the RTP listener. */
KEZ_API GstCaps *kez_rtp_session_on_request_pt_map(KezRtpSession *self, guint gst_session_id,
                                                   guint payload_type);
KEZ_API void kez_rtp_session_on_pt_type_changed(KezRtpSession *self, guint gst_session_id,
                                                guint payload_type);

G_END_DECLS
