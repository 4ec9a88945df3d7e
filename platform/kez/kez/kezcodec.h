/* KezCodec: one payload format of a media session. KezCodecList keeps them in preference order. */
#pragma once

#include "kezcodec.gen.h"
#include "kezvideoparams.h"

G_BEGIN_DECLS

/* TRUE when the encoding name equals @name (case-sensitive). */
KEZ_API gboolean kez_codec_matching_encoding_name(KezCodec *self, const gchar *name);

/*
 * TRUE when @self and @other agree in everything the payload number does not say: similar video
 * parameters (or none on both), the same encoding name, bitrate and clock rate.
 */
KEZ_API gboolean kez_codec_matching_except_pn(KezCodec *self, KezCodec *other);

/* Returns: (transfer full): a readable description, each line led by 2 × @indent blanks. */
KEZ_API gchar *kez_codec_get_debug_representation(KezCodec *self, gint indent);

G_END_DECLS
