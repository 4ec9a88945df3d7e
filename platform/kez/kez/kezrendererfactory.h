/* KezRendererFactory: where renderers come from. */
#pragma once

#include "kezrendererfactory.gen.h"
