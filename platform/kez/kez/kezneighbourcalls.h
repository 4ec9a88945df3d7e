/* What the media transport calls of neighbours that are linked into libkez later: the
 * conference id counter, the main pipeline and the media session's getters. Weak, so the library
 * links before they exist; each caller refuses its work with a logged reason while one is missing.
 * TODO: include the neighbours' own headers once the conference and the media session land. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _KezMainPipeline KezMainPipeline;

gint kez_conference_allocate_a_conference_id(void) __attribute__((weak));
gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element)
    __attribute__((weak));
gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element)
    __attribute__((weak));

G_END_DECLS

G_BEGIN_DECLS

/* The media session's getters that its info record is made from. */
typedef struct _KezMediaSession KezMediaSession;
typedef struct _KezVideoFormat KezVideoFormat;
gchar *kez_media_session_get_send_crypto_suite(KezMediaSession *self) __attribute__((weak));
gchar *kez_media_session_get_recv_crypto_suite(KezMediaSession *self) __attribute__((weak));
gchar *kez_media_session_get_active_encoder_name(KezMediaSession *self) __attribute__((weak));
gchar *kez_media_session_get_active_decoder_name(KezMediaSession *self) __attribute__((weak));
KezVideoFormat *kez_media_session_get_active_send_video_format(KezMediaSession *self)
    __attribute__((weak));
KezVideoFormat *kez_media_session_get_active_recv_video_format(KezMediaSession *self)
    __attribute__((weak));
gfloat kez_media_session_get_decoded_sample_rate(KezMediaSession *self) __attribute__((weak));
gfloat kez_media_session_get_encoded_sample_rate(KezMediaSession *self) __attribute__((weak));

G_END_DECLS
