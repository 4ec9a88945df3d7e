/* KezFlowTroll: an interface the program implements for its own use. */
#pragma once

#include "kezflowtroll.gen.h"
