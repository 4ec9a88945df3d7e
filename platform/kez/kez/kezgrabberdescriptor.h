/* KezGrabberDescriptor: one request for a grabber pad. */
#pragma once

#include "kezgrabberdescriptor.gen.h"
