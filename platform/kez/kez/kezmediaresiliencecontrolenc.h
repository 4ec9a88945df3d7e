/* KezMediaResilienceControlEnc: media resilience of one sending media session. */
#pragma once

#include <gst/gst.h>

#include "kezmediaresiliencecontrol.h"
#include "kezmediaresiliencecontrolenc.gen.h"

G_BEGIN_DECLS

/* Leaves the previous hub and joins @controller (NULL: none). */
KEZ_API void kez_media_resilience_control_enc_set_controller(KezMediaResilienceControlEnc *self,
                                                             KezMediaResilienceControl *controller);
/* The encoder, payloader and SSRC now in use; re-registers the control under the SSRC. */
KEZ_API void kez_media_resilience_control_enc_set_encoder(KezMediaResilienceControlEnc *self,
                                                          GstElement *encoder,
                                                          GstElement *payloader, guint32 ssrc);
/* The RTP FEC encoder, disabled, with the media type's default interval (audio 2, video 4). */
KEZ_API void kez_media_resilience_control_enc_set_fec_encoder(KezMediaResilienceControlEnc *self,
                                                              GstElement *fec_encoder);
KEZ_API void
kez_media_resilience_control_enc_set_encoder_mute_status(KezMediaResilienceControlEnc *self,
                                                         gboolean muted);
KEZ_API gboolean kez_media_resilience_control_enc_is_media_type(KezMediaResilienceControlEnc *self,
                                                                const gchar *media_type);
KEZ_API void kez_media_resilience_control_enc_set_fec_mode(KezMediaResilienceControlEnc *self,
                                                           gint fec_mode);
KEZ_API gint kez_media_resilience_control_enc_get_fec_mode(KezMediaResilienceControlEnc *self);
KEZ_API gboolean
kez_media_resilience_control_enc_is_fec_negotiated(KezMediaResilienceControlEnc *self);
/* A probe or feedback from the far receiver (an "application/x-rtp-source-app" structure). */
KEZ_API void kez_media_resilience_control_enc_receive_rtcp_app(KezMediaResilienceControlEnc *self,
                                                               const GstStructure *structure);
/* Acts on one feedback record on the encoder. */
KEZ_API void kez_media_resilience_control_enc_receive_feedback(KezMediaResilienceControlEnc *self,
                                                               guint32 kind, guint16 frame_number,
                                                               guint32 timestamp);
/* Returns: TRUE when the record was handed to the encoder for SEI. Called with the hub locked. */
KEZ_API gboolean kez_media_resilience_control_enc_send_feedback(KezMediaResilienceControlEnc *self,
                                                                const VevoMessage *message);

G_END_DECLS
