/* KezRtpRemoteReceiveStats: one receiver-report block from the far end. */
#pragma once

#include "kezrtpremotereceivestats.gen.h"
