/* KezH264SimulcastVideoParams: H.264 limits plus the layers of a simulcast sender. */
#pragma once

#include "kezh264simulcastvideoparams.gen.h"
#include "kezsimulcastlayer.h"
#include "kezvideoparams.h"

G_BEGIN_DECLS

/* As kez_h264_video_params_supply_missing_params_from_level. */
KEZ_API void
kez_h264_simulcast_video_params_supply_missing_params_from_level(KezH264SimulcastVideoParams *self);

/* The number of layers a send rate of @kbps carries, at least 1. */
KEZ_API gint
kez_h264_simulcast_video_params_simulcast_layer_count(KezH264SimulcastVideoParams *self, gint kbps);

/* Returns: (transfer full): the layers of a @width × @height picture, the top layer last. */
KEZ_API KezSimulcastLayerList *
kez_h264_simulcast_video_params_simulcast_layers(KezH264SimulcastVideoParams *self, gint width,
                                                 gint height);

G_END_DECLS
