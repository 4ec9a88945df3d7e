/* KezRendererInfo: one requested sink. */
#pragma once

#include "kezrendererinfo.gen.h"

/* Where a media session's stream comes from ("origin"). */
enum {
  KEZ_MEDIA_SESSION_ORIGIN_LOCAL_PREVIEW = 0,
  KEZ_MEDIA_SESSION_ORIGIN_RECEIVED = 1,
};

/* Which of the call's video streams a media session carries ("session-type"). */
enum {
  KEZ_MEDIA_SESSION_SESSION_TYPE_MAIN = 0,
  KEZ_MEDIA_SESSION_SESSION_TYPE_PRESENTATION = 1,
};

G_BEGIN_DECLS

/* Returns: (transfer full): "%s_%s_%s_%d_%d" of @prefix, media type, label, session id and
 * stream id. */
KEZ_API gchar *kez_renderer_info_make_name(KezRendererInfo *self, const gchar *prefix);

/* TRUE when the media type equals @media_type exactly. */
KEZ_API gboolean kez_renderer_info_is_media_type(KezRendererInfo *self, const gchar *media_type);

G_END_DECLS
