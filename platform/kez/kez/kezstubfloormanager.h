/* KezStubFloorManager: floor control between two connected managers of one process. */
#pragma once

#include "kezfloormanager.h"
#include "kezstubfloormanager.gen.h"
