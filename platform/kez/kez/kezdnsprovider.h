/* KezDnsProvider: a host's IPv4 addresses from the system resolver, in random order. */
#pragma once

#include "kezdnsprovider.gen.h"
#include "kezhostaddressprovider.h"
