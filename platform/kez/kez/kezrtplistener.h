/* KezRtpListener: receives the incoming streams of an RTP session. */
#pragma once

#include "kezrtplistener.gen.h"
