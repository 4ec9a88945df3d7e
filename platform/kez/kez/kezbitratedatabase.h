/* KezBitrateDatabase: stores one entry per call and searches the history. */
#pragma once

#include "kezbitratedatabase.gen.h"
#include "kezbitratedatabaseentry.h"
#include "kezbitratesearchresult.h"
#include "keznetworklocation.h"
