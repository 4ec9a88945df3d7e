/* KezMediaResilienceControlDec: media resilience of one receiving media session. */
#pragma once

#include <gst/gst.h>

#include "kezmediaresiliencecontrol.h"
#include "kezmediaresiliencecontroldec.gen.h"

G_BEGIN_DECLS

KEZ_API void kez_media_resilience_control_dec_set_fec_decoder(KezMediaResilienceControlDec *self,
                                                              GstElement *fec_decoder);
KEZ_API void kez_media_resilience_control_dec_set_controller(KezMediaResilienceControlDec *self,
                                                             KezMediaResilienceControl *controller);
KEZ_API void kez_media_resilience_control_dec_remove_controller(KezMediaResilienceControlDec *self);
/* Restarts Vevo negotiation for @decoder, whose stream @ssrc the far end sends. */
KEZ_API void kez_media_resilience_control_dec_renegotiate(KezMediaResilienceControlDec *self,
                                                          GstElement *decoder,
                                                          GstElement *depayloader, guint32 ssrc);
/* An APP packet from the far end (an "application/x-rtp-source-app" structure). */
KEZ_API void kez_media_resilience_control_dec_receive_rtcp_app(KezMediaResilienceControlDec *self,
                                                               const GstStructure *structure);

G_END_DECLS
