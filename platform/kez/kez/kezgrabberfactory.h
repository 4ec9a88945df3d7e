/* KezGrabberFactory: where grabbers come from. */
#pragma once

#include "kezgrabberfactory.gen.h"
