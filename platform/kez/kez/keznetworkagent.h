/* KezNetworkAgent: the host's network as the call agent needs it. */
#pragma once

#include "keznetworkagent.gen.h"
