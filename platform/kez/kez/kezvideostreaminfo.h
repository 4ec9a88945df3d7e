/* KezVideoStreamInfo: a received video stream's frame size and frame rate. */
#pragma once

#include "kezstreaminfo.h"
#include "kezvideoformat.h"
#include "kezvideostreaminfo.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): @self as a KezStreamInfo. */
KEZ_API KezStreamInfo *kez_video_stream_info_to_stream_info(KezVideoStreamInfo *self);

G_END_DECLS
