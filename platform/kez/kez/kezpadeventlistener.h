/* KezPadEventListener: Renderer pad requests, with queuing twins that replay on its dispatcher. */
#pragma once

#include "kezdispatcher.h"
#include "kezpadeventlistener.gen.h"
