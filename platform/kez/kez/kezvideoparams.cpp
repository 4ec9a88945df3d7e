/* KezVideoParams: codec-specific video parameters behind one interface. */
#include "kezvideoparams.h"

#include "kezassert.h"
#include "kezh263videoparams.h"
#include "kezh264simulcastvideoparams.h"
#include "kezh264videoparams.h"

gboolean kez_video_params_is_equal(KezVideoParams *lhs, KezVideoParams *rhs)
{
  KEZ_ASSERT(lhs && rhs);
  if (lhs == rhs)
    return TRUE;
  if (G_OBJECT_TYPE(lhs) != G_OBJECT_TYPE(rhs))
    return FALSE;
  if (KEZ_IS_H263_VIDEO_PARAMS(lhs))
    return kez_h263_video_params_is_equal(KEZ_H263_VIDEO_PARAMS(lhs), KEZ_H263_VIDEO_PARAMS(rhs));
  if (KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(lhs))
    return kez_h264_simulcast_video_params_is_equal(KEZ_H264_SIMULCAST_VIDEO_PARAMS(lhs),
                                                    KEZ_H264_SIMULCAST_VIDEO_PARAMS(rhs));
  if (KEZ_IS_H264_VIDEO_PARAMS(lhs))
    return kez_h264_video_params_is_equal(KEZ_H264_VIDEO_PARAMS(lhs), KEZ_H264_VIDEO_PARAMS(rhs));
  // Parameters of a type this file does not know are equal only to themselves.
  return FALSE;
}
