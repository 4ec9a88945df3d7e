/* KezRenderer: a sink branch for a received stream or a preview. */
#pragma once

#include "kezrenderer.gen.h"
