/* KezRecentCallsBackend: the store behind the call history. */
#pragma once

#include "kezrecentcallsbackend.gen.h"
