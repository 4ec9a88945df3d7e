/* KezConferenceListener: The conference manager's listener, with queuing twins that replay on its
 * dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferencelistener.gen.h"
