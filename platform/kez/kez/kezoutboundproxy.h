/* KezOutboundProxy: a provisioned outbound proxy. */
#pragma once

#include "kezoutboundproxy.gen.h"
