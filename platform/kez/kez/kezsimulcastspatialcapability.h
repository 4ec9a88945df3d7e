/* KezSimulcastSpatialCapability: one resolution a received simulcast stream offers. */
#pragma once

#include "kezsimulcastspatialcapability.gen.h"
#include "kezvideoformat.h"
