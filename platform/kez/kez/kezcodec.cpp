/* KezCodec: one payload format of a media session. */
#include "kezcodec.h"

#include "kezcodec.priv.h"

// Compares and describes codecs straight from their private fields, taking no lock and changing
// nothing. Names go through g_strcmp0, so a NULL name matches only another NULL and does not
// crash.
gboolean kez_codec_matching_encoding_name(KezCodec *self, const gchar *name)
{
  g_return_val_if_fail(KEZ_IS_CODEC(self), FALSE);
  return g_strcmp0(self->priv->encoding_name, name) == 0;
}

gboolean kez_codec_matching_except_pn(KezCodec *self, KezCodec *other)
{
  g_return_val_if_fail(KEZ_IS_CODEC(self), FALSE);
  g_return_val_if_fail(KEZ_IS_CODEC(other), FALSE);
  KezCodecPrivate *a = self->priv;
  KezCodecPrivate *b = other->priv;
  // Parameters on one side only already settle it as a mismatch. Past this line both are set or
  // both are NULL, so testing one is enough.
  if ((a->video_params == NULL) != (b->video_params == NULL))
    return FALSE;
  if (a->video_params && !kez_video_params_is_similar(a->video_params, b->video_params))
    return FALSE;
  return g_strcmp0(a->encoding_name, b->encoding_name) == 0 && a->bitrate == b->bitrate &&
         a->clock_rate == b->clock_rate;
}

gchar *kez_codec_get_debug_representation(KezCodec *self, gint indent)
{
  g_return_val_if_fail(KEZ_IS_CODEC(self), NULL);
  KezCodecPrivate *priv = self->priv;
  // MAX keeps a negative indent from turning into a huge unsigned length; an indent of 2 gives
  // four blanks.
  gchar *pad = g_strnfill(2 * MAX(indent, 0), ' ');
  // One level deeper than its heading. Both branches give a string that g_free can release.
  gchar *params = priv->video_params
                      ? kez_video_params_get_debug_representation(priv->video_params, indent + 1)
                      : g_strdup("");
  gchar *text = g_strdup_printf(
      "%sMedia type: %s\n%sEncoding name: %s\n%sPayload type number: %d\n%sClock rate: %d\n"
      "%sBitrate: %d\n%sVideo parameters:\n%s\n",
      pad, priv->media_type ? priv->media_type : "(null)", pad,
      priv->encoding_name ? priv->encoding_name : "(null)", pad, priv->payload_number, pad,
      priv->clock_rate, pad, priv->bitrate, pad, params ? params : "");
  g_free(params);
  g_free(pad);
  return text;
}
