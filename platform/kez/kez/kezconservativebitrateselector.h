/* KezConservativeBitrateSelector: initial rates from the history's 90th percentile. */
#pragma once

#include "kezconservativebitrateselector.gen.h"
#include "kezinitialbitrateselector.h"
