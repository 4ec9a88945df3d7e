/* KezMediaReceiver: decoder bins of one remote stream, merged towards its renderer. */
#pragma once

#include <gst/gst.h>

#include "kezcodec.h"
#include "kezelementfinder.h"
#include "kezaccumulatedreceivestats.h"
#include "kezmediareceiver.gen.h"
#include "kezsimulcastspatialcapability.h"
#include "kezstructurewrapper.h"

G_BEGIN_DECLS

typedef struct _KezRtpSession KezRtpSession;

KEZ_API void kez_media_receiver_set_rtp_session(KezMediaReceiver *self, KezRtpSession *session);
/* Builds the decoder bin of the pad's payload type and links the pad to it.
 * Returns: FALSE, with the pad left unlinked, when the local codecs have no such payload type. */
KEZ_API gboolean kez_media_receiver_pad_added(KezMediaReceiver *self, GstPad *pad, guint ssrc,
                                              guint payload_type);
KEZ_API void kez_media_receiver_renderer_pad_arrived(KezMediaReceiver *self, GstPad *pad);
KEZ_API void kez_media_receiver_maybe_link_renderer(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_maybe_unlink_renderer(KezMediaReceiver *self);
KEZ_API void
kez_media_receiver_update_local_session_descriptor(KezMediaReceiver *self,
                                                   KezMediaSessionDescriptor *descriptor);
KEZ_API void kez_media_receiver_on_sdes(KezMediaReceiver *self, KezStructureWrapper *sdes,
                                        guint ssrc);
KEZ_API void kez_media_receiver_on_app(KezMediaReceiver *self, KezStructureWrapper *app);
KEZ_API gboolean kez_media_receiver_contains_ssrc(KezMediaReceiver *self, guint ssrc);
KEZ_API gboolean kez_media_receiver_has_ssrc(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_remove_ssrc(KezMediaReceiver *self, guint ssrc);
KEZ_API gint kez_media_receiver_get_id(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_set_recv_pt_used(KezMediaReceiver *self, gint payload_type);
KEZ_API gint kez_media_receiver_get_recv_pt_used(KezMediaReceiver *self);
/* Returns: (transfer full) (nullable). */
KEZ_API KezCodec *kez_media_receiver_get_active_codec(KezMediaReceiver *self);
/* Returns: (transfer full) (nullable). */
KEZ_API GstElement *kez_media_receiver_get_active_decoder(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_search_decoder_bins(KezMediaReceiver *self,
                                                    KezElementFinder *finder, const gchar *pattern);
KEZ_API gfloat kez_media_receiver_get_decoded_sample_rate(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_mute_sink(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_unmute_sink(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_set_sink_level(KezMediaReceiver *self, gint level);
/* Returns: (transfer full) (nullable). */
KEZ_API KezAccumulatedReceiveStats *kez_media_receiver_update_receive_stats(KezMediaReceiver *self);
/* Returns: (transfer full) (nullable). */
KEZ_API KezAccumulatedReceiveStats *kez_media_receiver_get_receive_stats(KezMediaReceiver *self);
KEZ_API void kez_media_receiver_update_decoder_monitor_policy(KezMediaReceiver *self,
                                                              GObject *policy);
/* Returns: (transfer full) (nullable): the simulcast layers the far end offers. */
KEZ_API KezSimulcastSpatialCapabilityList *
kez_media_receiver_get_simulcast_spatial_capabilities(KezMediaReceiver *self);
/* Returns: TRUE when the layer is known and now requested. */
KEZ_API gboolean kez_media_receiver_set_simulcast_capability(
    KezMediaReceiver *self, KezSimulcastSpatialCapability *capability);

G_END_DECLS
