/* KezConnectionManagerDataHandler: takes the datagrams received on a connection. */
#pragma once

#include "kezconnectionmanagerdatahandler.gen.h"
