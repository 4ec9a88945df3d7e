/* KezPortRangeAllocator: hands out blocks of consecutive local ports. */
#pragma once

#include "kezportrangeallocator.gen.h"
