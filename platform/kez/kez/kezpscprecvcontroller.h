/* KezPscpRecvController: the receive side of simulcast video and its PSCP requests. */
#pragma once

#include <gst/gst.h>

#include "kezelementwrapper.h"
#include "kezpadwrapper.h"
#include "kezpscprecvcontroller.gen.h"
#include "kezrtpsession.h"
#include "kezsimulcastspatialcapability.h"
#include "kezstructurewrapper.h"

G_BEGIN_DECLS

/* Keeps a reference to @rtp_session, through which the APP packets go; set once. */
KEZ_API void kez_pscp_recv_controller_set_rtp_session(KezPscpRecvController *self,
                                                      KezRtpSession *rtp_session);
/*
 * Makes the simulcast decoder named @name and follows its spatial decoders.
 * Returns: (transfer full) (nullable): the decoder, NULL (logged) when there is no such element.
 */
KEZ_API KezElementWrapper *kez_pscp_recv_controller_create_decoder(KezPscpRecvController *self,
                                                                   const gchar *name);
/*
 * Links the wrapped pad to the decoder's request pad "sink_<ssrc>".
 * Returns: FALSE (logged) when the SSRC already has a pad or the decoder gives none.
 */
KEZ_API gboolean kez_pscp_recv_controller_request_pad_and_link(KezPscpRecvController *self,
                                                               guint ssrc, KezPadWrapper *pad);
/* Gives the SSRC's request pad back to the decoder and forgets the stream. */
KEZ_API void kez_pscp_recv_controller_release_pad(KezPscpRecvController *self, guint ssrc);
/* Reads the PSCP items of an SDES structure of @ssrc; starts the stream when it is wanted. */
KEZ_API void kez_pscp_recv_controller_update_sdes(KezPscpRecvController *self, guint ssrc,
                                                  KezStructureWrapper *sdes);
/* Returns: (transfer full) (nullable): copies of the known layers' capabilities, newest
 * first; NULL when no layer is known. */
KEZ_API KezSimulcastSpatialCapabilityList *
kez_pscp_recv_controller_get_spatial_capabilities(KezPscpRecvController *self);
/* Requests the layer named by the capability's "id".
 * Returns: TRUE when the layer is known and now requested (or already was). */
KEZ_API gboolean kez_pscp_recv_controller_set_spatial_capability(
    KezPscpRecvController *self, KezSimulcastSpatialCapability *capability);

G_END_DECLS
