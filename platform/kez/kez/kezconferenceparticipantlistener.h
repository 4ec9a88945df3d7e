/* KezConferenceParticipantListener: Participants of a conference, with queuing twins that replay on
 * its dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezconferenceparticipantlistener.gen.h"
