/* KezConferenceInfo: the rate figures of one conference, in kbit/s. */
#pragma once

#include "kezaccumulatedstats.h"
#include "kezconferenceinfo.gen.h"
