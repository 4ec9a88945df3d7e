/* KezDataHandler: receives what a pad prober sees on its pads. */
#pragma once

#include "kezdatahandler.gen.h"
#include "kezminiobjectwrapper.h"
#include "kezpadwrapper.h"
