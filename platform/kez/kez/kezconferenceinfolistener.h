/* KezConferenceInfoListener: Configuration and statistics of a conference, with queuing twins that
 * replay on its dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferenceinfolistener.gen.h"
