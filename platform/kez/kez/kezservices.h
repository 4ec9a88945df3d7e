/* KezServices: the provisioned services (SIP, outbound proxy, phone book, presence). */
#pragma once

#include "kezoutboundproxy.h"
#include "kezphonebook.h"
#include "kezpresence.h"
#include "kezsip.h"
#include "kezservices.gen.h"
