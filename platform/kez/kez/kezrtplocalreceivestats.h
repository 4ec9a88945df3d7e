/* KezRtpLocalReceiveStats: one received RTP source as the RTP session counts it. */
#pragma once

#include "kezrtplocalreceivestats.gen.h"
