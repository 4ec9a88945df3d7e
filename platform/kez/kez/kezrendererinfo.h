/* KezRendererInfo: one requested sink. */
#pragma once

#include "kezrendererinfo.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): "%s_%s_%s_%d_%d" of @prefix, media type, label, session id and
 * stream id. */
KEZ_API gchar *kez_renderer_info_make_name(KezRendererInfo *self, const gchar *prefix);

/* TRUE when the media type equals @media_type exactly. */
KEZ_API gboolean kez_renderer_info_is_media_type(KezRendererInfo *self, const gchar *media_type);

G_END_DECLS
