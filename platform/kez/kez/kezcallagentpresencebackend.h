/* KezCallAgentPresenceBackend: presence over the call agent's PUBLISH, SUBSCRIBE and NOTIFY.
 * Every back end over one agent receives every result; ids and URIs tell them apart. */
#pragma once

#include "kezcallagentpresencebackend.gen.h"
#include "kezpresencebackend.h"
