/* KezConnectionListener: receives the connections allocated for a call. */
#pragma once

#include "kezconnectionlistener.gen.h"
