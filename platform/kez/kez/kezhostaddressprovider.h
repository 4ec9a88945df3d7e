/* KezHostAddressProvider: turns a host name into the addresses of an outbound-proxy pool. */
#pragma once

#include "kezhostaddressprovider.gen.h"
#include "kezobproxypool.h"
