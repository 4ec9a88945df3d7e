/* KezMediaSessionList: the media sessions of a conference bin. */
#pragma once

#include "kezmediasessionlist.gen.h"
