/* KezHoldObserver: hears the hold-mode changes of a call. */
#pragma once

#include "kezholdobserver.gen.h"
