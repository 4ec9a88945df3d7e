/* KezSipCallbacks: The call agent's stack callbacks, with queuing twins that replay on its
 * dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezsipcallbacks.gen.h"
