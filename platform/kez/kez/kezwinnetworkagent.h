/* KezWinNetworkAgent: address changes, the local address toward a server, the DNS domain. */
#pragma once

#include "keznetworkagent.h"
#include "kezwinnetworkagent.gen.h"

G_BEGIN_DECLS

/* Milliseconds the monitor waits before it re-arms after a failure. */
#define KEZ_WIN_NETWORK_AGENT_RETRY_MS 1000

G_END_DECLS
