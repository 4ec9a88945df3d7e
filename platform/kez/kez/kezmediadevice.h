/* KezMediaDevice: a capture or playback device by name. */
#pragma once

#include "kezmediadevice.gen.h"
