/* KezRecentCallsListener: told what the recent-calls store did. */
#pragma once

#include "kezrecentcallslistener.gen.h"
