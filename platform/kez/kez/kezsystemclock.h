/* KezSystemClock: the pipeline clock, nanoseconds of the monotonic clock since creation. */
#pragma once

#include <gst/gst.h>

#include "kezsystemclock.gen.h"
