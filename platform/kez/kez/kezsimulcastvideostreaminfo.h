/* KezSimulcastVideoStreamInfo: a received simulcast stream and the layers it offers. */
#pragma once

#include "kezsimulcastspatialcapability.h"
#include "kezsimulcastvideostreaminfo.gen.h"
#include "kezvideostreaminfo.h"

G_BEGIN_DECLS

/* Returns: (transfer full): @self as a KezVideoStreamInfo. */
KEZ_API KezVideoStreamInfo *
kez_simulcast_video_stream_info_to_video_stream_info(KezSimulcastVideoStreamInfo *self);

/*
 * The layer for a quality from 0 to 1: id 0 below 0.25, 2 above 0.75, else 1; the first
 * capability with that id, without falling back to another.
 * Returns: (transfer full) (nullable): the capability; NULL outside 0..1 or without that id.
 */
KEZ_API KezSimulcastSpatialCapability *
kez_simulcast_video_stream_info_get_capability_for_quality(KezSimulcastVideoStreamInfo *self,
                                                           gfloat quality);

G_END_DECLS
