/* KezStubConnectionManager: numbered ports without sockets; packets go straight to the far
 * end's data handler in the same process. */
#pragma once

#include "kezconnectionmanager.h"
#include "kezconnectionmanagerdatahandler.h"
#include "kezstubconnectionmanager.gen.h"
