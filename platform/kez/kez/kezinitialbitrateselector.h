/* KezInitialBitrateSelector: suggested initial send and receive rates from the history. */
#pragma once

#include "kezbitratesearchresult.h"
#include "kezinitialbitrateselector.gen.h"
