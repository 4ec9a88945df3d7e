/* KezJoinListener: Outcome of joining calls into a multi-party call, with queuing twins that replay
 * on its dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezjoinlistener.gen.h"
