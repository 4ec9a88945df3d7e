/* KezConferenceManagerStatusListener: Device events of the conference manager, with queuing twins
 * that replay on its dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferencemanagerstatuslistener.gen.h"
