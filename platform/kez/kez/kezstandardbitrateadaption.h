/* KezStandardBitrateAdaption: the default bitrate adaption policy. */
#pragma once

#include "kezbitrateadaption.h"
#include "kezstandardbitrateadaption.gen.h"
