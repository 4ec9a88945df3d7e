/* KezBitrateSearchResult: history entries matching location and contact, location, contact. */
#pragma once

#include "kezbitratedatabaseentry.h"
#include "kezbitratesearchresult.gen.h"
