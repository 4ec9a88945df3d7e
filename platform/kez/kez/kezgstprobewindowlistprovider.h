/* KezGstProbeWindowListProvider: the windows the window-capture element can capture. */
#pragma once

#include "kezgstprobewindowlistprovider.gen.h"
