/* KezMediaSessionInfo: what one media session sends and receives, as a value. */
#pragma once

#include "kezmediasessioninfo.gen.h"
#include "kezmediasessiontype.h"
#include "kezvideoformat.h"
