/* KezRtcpListener: receives what the RTCP of an RTP session reports. */
#pragma once

#include "kezrtcplistener.gen.h"
