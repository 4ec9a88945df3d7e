/* KezMediaSessionDescriptor: one media line of a media endpoint, with its own lock. */
#pragma once

#include "kezcodec.h"
#include "kezmediasessiondescriptor.gen.h"

G_BEGIN_DECLS

KEZ_API gint kez_media_session_descriptor_get_codec_count(KezMediaSessionDescriptor *self);

/* Appends (or, _front, prepends) @codec; the list takes its own reference. */
KEZ_API void kez_media_session_descriptor_add_codec(KezMediaSessionDescriptor *self,
                                                    KezCodec *codec);
KEZ_API void kez_media_session_descriptor_add_codec_front(KezMediaSessionDescriptor *self,
                                                          KezCodec *codec);

/* Returns: (transfer full): the codec at @index, which must be below the count. */
KEZ_API KezCodec *kez_media_session_descriptor_get_codec(KezMediaSessionDescriptor *self,
                                                         gint index);

/* Returns: (transfer full) (nullable): the first codec of that encoding name or number. */
KEZ_API KezCodec *kez_media_session_descriptor_get_codec_by_name(KezMediaSessionDescriptor *self,
                                                                 const gchar *encoding_name);
KEZ_API KezCodec *
kez_media_session_descriptor_get_codec_by_payload_number(KezMediaSessionDescriptor *self,
                                                         gint number);

/* Removes the first codec of that encoding name, if any. */
KEZ_API void kez_media_session_descriptor_remove_codec(KezMediaSessionDescriptor *self,
                                                       const gchar *encoding_name);
KEZ_API void kez_media_session_descriptor_remove_codecs(KezMediaSessionDescriptor *self);

/* With three codecs or more, removes the first and answers TRUE; with fewer keeps them. */
KEZ_API gboolean kez_media_session_descriptor_remove_top_codec(KezMediaSessionDescriptor *self);

/* Puts @codec first (a list that is empty stays empty). */
KEZ_API void kez_media_session_descriptor_move_codec_front(KezMediaSessionDescriptor *self,
                                                           KezCodec *codec);

/* Returns: (transfer full) (nullable): the first codec with the smallest non-zero bitrate. */
KEZ_API KezCodec *
kez_media_session_descriptor_get_lowest_bitrate_codec(KezMediaSessionDescriptor *self);
KEZ_API void
kez_media_session_descriptor_move_lowest_bitrate_codec_to_front(KezMediaSessionDescriptor *self);

/* The largest codec bitrate, and the first codec's; 0 without codecs. */
KEZ_API gint kez_media_session_descriptor_get_max_codec_rate(KezMediaSessionDescriptor *self);
KEZ_API gint kez_media_session_descriptor_get_top_codec_rate(KezMediaSessionDescriptor *self);

/* Adds @offset to every codec's payload number. */
KEZ_API void kez_media_session_descriptor_renumber_codecs(KezMediaSessionDescriptor *self,
                                                          gint offset);

/*
 * Each codec takes the payload number of the first codec of @other that matches it apart from
 * the number (when two of ours match one of theirs, the first). A codec without a match keeps
 * its own number unless a match took it; then it moves to a free dynamic number, one @other
 * does not use when there is one. Two codecs of one session never end up with the same number.
 */
KEZ_API void kez_media_session_descriptor_align_payload_numbers(KezMediaSessionDescriptor *self,
                                                                KezMediaSessionDescriptor *other);

/* rtp-port = @port, rtcp-port = @port + 1. */
KEZ_API void kez_media_session_descriptor_offset_ports(KezMediaSessionDescriptor *self, gint port);

/* Sets the RTP and the RTCP address to @ip where they are empty. */
KEZ_API void kez_media_session_descriptor_maybe_override_ip(KezMediaSessionDescriptor *self,
                                                            const gchar *ip);

/* The direction includes receiving and the line was not refused (port 10 or above). */
KEZ_API gboolean kez_media_session_descriptor_can_receive(KezMediaSessionDescriptor *self);

KEZ_API gboolean kez_media_session_descriptor_match_media_type(KezMediaSessionDescriptor *self,
                                                               const gchar *media_type,
                                                               const gchar *label);
KEZ_API gboolean kez_media_session_descriptor_is_same_media_type_and_label(
    KezMediaSessionDescriptor *self, KezMediaSessionDescriptor *other);

/* Returns: (transfer full) (nullable): the key's crypto suite, NULL without a key. */
KEZ_API gchar *kez_media_session_descriptor_get_crypto_suite(KezMediaSessionDescriptor *self);

/* Returns: (transfer full): a readable description; the key material itself is not shown. */
KEZ_API gchar *
kez_media_session_descriptor_get_debug_representation(KezMediaSessionDescriptor *self, gint indent);

G_END_DECLS
