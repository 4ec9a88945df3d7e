/* KezSimulcastVideoStreamInfo: a received simulcast stream and the layers it offers. */
#include "kezsimulcastvideostreaminfo.h"

#include "kezsimulcastvideostreaminfo.priv.h"

KezVideoStreamInfo *
kez_simulcast_video_stream_info_to_video_stream_info(KezSimulcastVideoStreamInfo *self)
{
  g_return_val_if_fail(KEZ_IS_SIMULCAST_VIDEO_STREAM_INFO(self), NULL);
  return KEZ_VIDEO_STREAM_INFO(g_object_ref(self));
}

KezSimulcastSpatialCapability *
kez_simulcast_video_stream_info_get_capability_for_quality(KezSimulcastVideoStreamInfo *self,
                                                           gfloat quality)
{
  g_return_val_if_fail(KEZ_IS_SIMULCAST_VIDEO_STREAM_INFO(self), NULL);
  // Also refuses NaN.
  if (!(quality >= 0.0f && quality <= 1.0f))
    return NULL;
  gint wanted = quality < 0.25f ? 0 : quality > 0.75f ? 2 : 1;
  KezSimulcastSpatialCapabilityList *list = self->priv->spatial_capabilities;
  gint n = list ? kez_simulcast_spatial_capability_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezSimulcastSpatialCapability *capability =
        kez_simulcast_spatial_capability_list_get_at(list, i);
    gint id = 0;
    g_object_get(capability, "id", &id, NULL);
    if (id == wanted)
      return capability;
    g_object_unref(capability);
  }
  return NULL;
}
