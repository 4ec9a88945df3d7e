/* KezRendererInfo: one requested sink. */
#include "kezrendererinfo.h"

#include "kezrendererinfo.priv.h"

gchar *kez_renderer_info_make_name(KezRendererInfo *self, const gchar *prefix)
{
  g_return_val_if_fail(KEZ_IS_RENDERER_INFO(self), NULL);
  KezRendererInfoPrivate *priv = self->priv;
  return g_strdup_printf("%s_%s_%s_%d_%d", prefix, priv->media_type, priv->label, priv->session_id,
                         priv->stream_id);
}

gboolean kez_renderer_info_is_media_type(KezRendererInfo *self, const gchar *media_type)
{
  g_return_val_if_fail(KEZ_IS_RENDERER_INFO(self), FALSE);
  return g_strcmp0(self->priv->media_type, media_type) == 0;
}
