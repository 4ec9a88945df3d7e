/* KezH263VideoParams: H.263 picture formats, each with its frame-rate divisor. */
#pragma once

#include "kezh263videoparams.gen.h"
#include "kezvideoparams.h"

G_BEGIN_DECLS

/*
 * Every format named @name gets @divisor (0: not supported). A name no format has (far ends
 * send any name in their fmtp) logs a warning and changes nothing.
 */
KEZ_API void kez_h263_video_params_set_fps_divisor(KezH263VideoParams *self, const gchar *name,
                                                   gint divisor);

/* The divisor of the format named @name; 0 when there is none. */
KEZ_API gint kez_h263_video_params_get_fps_divisor(KezH263VideoParams *self, const gchar *name);

/* kez_h263_video_params_set_fps_divisor with "h263-" followed by @size_name ("cif"). */
KEZ_API void kez_h263_video_params_set_format(KezH263VideoParams *self, const gchar *size_name,
                                              gint divisor);

/* Every format gets divisor 0. */
KEZ_API void kez_h263_video_params_clear_formats(KezH263VideoParams *self);

G_END_DECLS
