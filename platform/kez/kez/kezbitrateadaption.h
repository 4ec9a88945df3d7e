/* KezBitrateAdaption: the policy that adapts a call's rates and FEC modes to its statistics. */
#pragma once

#include "kezbitrateadaption.gen.h"
