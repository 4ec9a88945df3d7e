/* KezMediaSender: the encoders bin of a media session, from a grabber pad to the RTP session. */
#pragma once

#include <gst/gst.h>

#include "kezcodec.h"
#include "kezelementfinder.h"
#include "kezgrabberdescriptor.h"
#include "kezaccumulatedsendstats.h"
#include "kezmediasender.gen.h"
#include "kezstructurewrapper.h"

G_BEGIN_DECLS

typedef struct _KezRtpSession KezRtpSession;

KEZ_API void kez_media_sender_set_rtp_session(KezMediaSender *self, KezRtpSession *rtp_session);
/* Makes, adds and plays the encoders bin named @prefix followed by "encoders-bin", once. */
KEZ_API void kez_media_sender_make_bin(KezMediaSender *self, const gchar *prefix);
/* Adds a codec branch for every codec of @descriptor that has none yet. */
KEZ_API void kez_media_sender_update_encoders_bin(KezMediaSender *self,
                                                  KezMediaSessionDescriptor *descriptor,
                                                  GstClock *clock);
/* Links every unlinked src pad of the bin to a new send sink of the RTP session. */
KEZ_API void kez_media_sender_link_bin_to_rtp_bin(KezMediaSender *self);
/* Makes @codec's branch the active one. Returns: its payload number. */
KEZ_API gint kez_media_sender_switch_accommodate(KezMediaSender *self, KezCodec *codec);
KEZ_API void kez_media_sender_link_media_source(KezMediaSender *self, gint session_id,
                                                KezGrabberDescriptor *descriptor, GObject *fecc);
KEZ_API void kez_media_sender_unlink_media_source(KezMediaSender *self);
KEZ_API gboolean kez_media_sender_reconfigure_grabber(KezMediaSender *self,
                                                      KezGrabberDescriptor *descriptor);
KEZ_API gint kez_media_sender_get_grabber_type(KezMediaSender *self);
KEZ_API gboolean kez_media_sender_is_media_source_linked(KezMediaSender *self);
KEZ_API void kez_media_sender_search_encoders_bin(KezMediaSender *self, KezElementFinder *finder,
                                                  const gchar *pattern);
/* Returns: (transfer full) (nullable). */
KEZ_API GstPad *kez_media_sender_get_encoders_bin_sink_pad(KezMediaSender *self);
/* Returns: (transfer full) (nullable). */
KEZ_API GstElement *kez_media_sender_get_active_encoder(KezMediaSender *self);
KEZ_API void kez_media_sender_update_max_bitrate(KezMediaSender *self, gint bits_per_second);
KEZ_API gfloat kez_media_sender_get_encoded_sample_rate(KezMediaSender *self);
KEZ_API void kez_media_sender_on_app(KezMediaSender *self, KezStructureWrapper *app);
/* Returns: (transfer full) (nullable): the accumulated send statistics. */
KEZ_API KezAccumulatedSendStats *kez_media_sender_get_send_stats(KezMediaSender *self);
KEZ_API void kez_media_sender_change_state_to_null(KezMediaSender *self);
KEZ_API void kez_media_sender_unlink_rtp(KezMediaSender *self);
KEZ_API void kez_media_sender_remove_bin_from_main_pipeline(KezMediaSender *self);
KEZ_API void kez_media_sender_play_bin(KezMediaSender *self);

G_END_DECLS
