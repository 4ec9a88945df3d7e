/* KezConferenceStatusListener: One conference's status, with queuing twins that replay on its
 * dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferencestatuslistener.gen.h"
