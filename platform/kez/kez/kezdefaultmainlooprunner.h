/* KezDefaultMainLoopRunner: a private main context with a thread that runs its loop. */
#pragma once

#include "kezdefaultmainlooprunner.gen.h"
#include "kezmainlooprunner.h"
