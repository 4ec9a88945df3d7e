/* KezStreamManagerPolicy: decides which quality to request of each received stream. */
#pragma once

#include "kezstreammanagerpolicy.gen.h"
#include "kezstreampolicydata.h"
