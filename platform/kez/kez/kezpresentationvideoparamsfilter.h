/* KezPresentationVideoParamsFilter: picks the presentation's capture format from a fixed list of
 * candidates by bitrate, processor score and the codec's parameters. */
#pragma once

#include "kezparamsfilter.h"
#include "kezpresentationvideoparamsfilter.gen.h"
