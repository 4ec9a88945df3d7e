/* KezTimerListener: called on every expiry of a timer. */
#pragma once

#include "keztimerlistener.gen.h"
