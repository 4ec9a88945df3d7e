/* KezTimer: a periodic timer that calls a listener. */
#pragma once

#include "keztimer.gen.h"
#include "keztimerlistener.h"
