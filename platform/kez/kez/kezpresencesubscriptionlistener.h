/* KezPresenceSubscriptionListener: told subscription outcomes and presence updates (protocol
 * thread). */
#pragma once

#include "kezpresencesubscriptionlistener.gen.h"
