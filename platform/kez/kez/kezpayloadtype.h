/* KezPayloadType: an empty value of the negotiation model. */
#pragma once

#include "kezpayloadtype.gen.h"
