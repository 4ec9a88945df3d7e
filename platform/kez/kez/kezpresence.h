/* KezPresence: the provisioned presence service. */
#pragma once

#include "kezpresence.gen.h"
