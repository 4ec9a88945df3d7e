/* KezMediaFlowListener: receives silence reports of a medium. */
#pragma once

#include "kezmediaflowlistener.gen.h"
