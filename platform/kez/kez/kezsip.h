/* KezSip: the provisioned SIP settings. */
#pragma once

#include "kezsip.gen.h"
