/* KezBitrateDatabaseEntry: the rates one call ended with; and its list. */
#pragma once

#include "kezbitratedatabaseentry.gen.h"
#include "keznetworklocation.h"
