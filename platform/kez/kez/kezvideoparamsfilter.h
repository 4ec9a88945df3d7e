/* KezVideoParamsFilter: decides the camera's capture format from its caps, the processor score,
 * the codec's parameters and the bitrate. */
#pragma once

#include "kezparamsfilter.h"
#include "kezvideoparamsfilter.gen.h"
