/* KezBootstrapConfig: the sign-in settings (user, servers, transport policy, ICE, TURN). */
#pragma once

#include "kezbootstrapconfig.gen.h"
