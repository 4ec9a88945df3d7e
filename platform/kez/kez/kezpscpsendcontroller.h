/* KezPscpSendController: builds the simulcast codec branch of a media sender. */
#pragma once

#include <gst/gst.h>

#include "kezcodec.h"
#include "kezpscpsendcontroller.gen.h"

G_BEGIN_DECLS

/*
 * Fills the empty codec branch @branch (a bin) with the simulcast encoder, three temporal
 * splitters and six H.264 payloaders, with ghost pads "sink" and "src_0" to "src_5", the
 * streams of (resolution 0..2, temporal layer 0..1) in that order.
 * Returns: @codec's payload number, or -1 (logged) when an element of the branch is missing.
 */
KEZ_API gint kez_pscp_send_controller_create_encoder(KezPscpSendController *self,
                                                     GstElement *branch, KezCodec *codec,
                                                     gint max_bytes_per_packet);
/* Returns: (transfer full) (nullable): the encoder, NULL before create_encoder. */
KEZ_API GstElement *kez_pscp_send_controller_encoder(KezPscpSendController *self);
/* Returns: (transfer full) (nullable): the payloader bin, NULL before create_encoder. */
KEZ_API GstElement *kez_pscp_send_controller_payloader(KezPscpSendController *self);

G_END_DECLS
