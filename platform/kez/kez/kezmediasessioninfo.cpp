/* KezMediaSessionInfo: what one media session sends and receives, as a value. */
#include "kezmediasessioninfo.h"

#include <string.h>

#include "kezhold.h"
#include "kezmediasession.h"
#include "kezmediasessiondescriptor.h"

namespace
{

// The descriptor's hold mode allows receiving; FALSE without a descriptor.
gboolean descriptor_receives(KezMediaSessionDescriptor *descriptor)
{
  if (!descriptor)
    return FALSE;
  gint mode = 0;
  g_object_get(descriptor, "hold-mode", &mode, NULL);
  return kez_hold_supports_receive(mode);
}

} // namespace

KezMediaSessionInfo *kez_media_session_provide_info(KezMediaSession *session)
{
  g_return_val_if_fail(G_IS_OBJECT(session), NULL);
  KezMediaSessionInfo *info = kez_media_session_info_new();
  gchar *media_type = NULL, *label = NULL;
  KezMediaSessionDescriptor *local = NULL, *remote = NULL;
  // Each property read takes the session mutex.
  g_object_get(session, "media-type", &media_type, "label", &label,
               "local-media-session-descriptor", &local, "remote-media-session-descriptor", &remote,
               NULL);
  KezMediaSessionType *type = kez_media_session_type_new(media_type, label);
  gint send_rate = 0;
  if (remote)
    g_object_get(remote, "total-bitrate", &send_rate, NULL);
  gchar *send_suite = kez_media_session_get_send_crypto_suite(session);
  gchar *recv_suite = kez_media_session_get_recv_crypto_suite(session);
  gchar *encoder = kez_media_session_get_active_encoder_name(session);
  gchar *decoder = kez_media_session_get_active_decoder_name(session);
  g_object_set(info, "type", type, "receiving", descriptor_receives(local), "sending",
               descriptor_receives(remote), "send-crypto-suite", send_suite, "recv-crypto-suite",
               recv_suite, "encoder-name", encoder, "decoder-name", decoder, "current-send-rate",
               remote ? send_rate : 0, NULL);
  if (media_type && strcmp(media_type, "video") == 0) {
    KezVideoFormat *send_format = kez_media_session_get_active_send_video_format(session);
    KezVideoFormat *recv_format = kez_media_session_get_active_recv_video_format(session);
    g_object_set(info, "send-video-format", send_format, "recv-video-format", recv_format,
                 "recv-frame-rate", kez_media_session_get_decoded_sample_rate(session),
                 "send-frame-rate", kez_media_session_get_encoded_sample_rate(session), NULL);
    g_clear_object(&send_format);
    g_clear_object(&recv_format);
  }
  g_free(send_suite);
  g_free(recv_suite);
  g_free(encoder);
  g_free(decoder);
  g_object_unref(type);
  g_clear_object(&local);
  g_clear_object(&remote);
  g_free(media_type);
  g_free(label);
  return info;
}
