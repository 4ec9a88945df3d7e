/* KezVevoAwareBitrateAdaption: the bitrate adaption policy of a call with Vevo. */
#pragma once

#include "kezbitrateadaption.h"
#include "kezvevoawarebitrateadaption.gen.h"
