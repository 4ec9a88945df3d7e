/* KezGrabber: a device source that hands out source pads linked to its consumers. */
#pragma once

#include "kezgrabber.gen.h"
