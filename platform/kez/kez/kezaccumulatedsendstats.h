/* KezAccumulatedSendStats: the sender of a media session over its sources and time. */
#pragma once

#include "kezaccumulatedsendstats.gen.h"
#include "kezrtplocalsendstats.h"
#include "kezrtpremotereceivestats.h"
