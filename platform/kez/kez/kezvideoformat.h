/* KezVideoFormat: a bare frame size. */
#pragma once

#include "kezvideoformat.gen.h"
