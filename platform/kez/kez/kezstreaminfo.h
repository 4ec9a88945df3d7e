/* KezStreamInfo: one received stream of a media session. */
#pragma once

#include "kezaccumulatedreceivestats.h"
#include "kezmediasessiontype.h"
#include "kezstreaminfo.gen.h"
