/* KezRtpLocalSendStats: one sent RTP source as the RTP session counts it. */
#pragma once

#include "kezrtplocalsendstats.gen.h"
