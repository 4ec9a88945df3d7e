/* KezSimulcastLayer: one layer of a simulcast sender (bitrate in kbit/s, frame size). */
#pragma once

#include "kezsimulcastlayer.gen.h"
