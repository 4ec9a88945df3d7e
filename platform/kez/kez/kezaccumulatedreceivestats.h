/* KezAccumulatedReceiveStats: one receiver of a media session over its sources and time. */
#pragma once

#include "kezaccumulatedreceivestats.gen.h"
#include "kezrtplocalreceivestats.h"
