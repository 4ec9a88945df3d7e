/* KezNoBitrateAdaption: a bitrate adaption policy that changes nothing. */
#pragma once

#include "kezbitrateadaption.h"
#include "keznobitrateadaption.gen.h"
