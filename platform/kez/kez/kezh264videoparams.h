/* KezH264VideoParams: H.264 level and macroblock limits. */
#pragma once

#include "kezh264videoparams.gen.h"
#include "kezvideoparams.h"

G_BEGIN_DECLS

/*
 * Fills the limits a far end left at 0 from its level; a level we do not know resets the
 * parameters to level 1 (10) with its limits.
 */
KEZ_API void kez_h264_video_params_supply_missing_params_from_level(KezH264VideoParams *self);

G_END_DECLS
