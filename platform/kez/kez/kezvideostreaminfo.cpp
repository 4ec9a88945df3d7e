/* KezVideoStreamInfo: a received video stream's frame size and frame rate. */
#include "kezvideostreaminfo.h"

KezStreamInfo *kez_video_stream_info_to_stream_info(KezVideoStreamInfo *self)
{
  g_return_val_if_fail(KEZ_IS_VIDEO_STREAM_INFO(self), NULL);
  return KEZ_STREAM_INFO(g_object_ref(self));
}
