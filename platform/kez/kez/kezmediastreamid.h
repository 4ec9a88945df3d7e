/* KezMediaStreamId: one media stream of a conference participant, by number. */
#pragma once

#include "kezmediastreamid.gen.h"
