/* KezCallAgent: the signalling side of a sign-in. Operations are requests; answers and
 * everything else from the network arrive as signals on the protocol thread. */
#pragma once

#include "kezbootstrapconfig.h"
#include "kezcallagent.gen.h"
#include "kezconfig.h"
#include "kezmediaendpoint.h"
#include "keznetworklocation.h"
