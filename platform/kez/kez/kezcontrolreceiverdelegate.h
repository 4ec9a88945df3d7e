/* KezControlReceiverDelegate: consumes a control receiver's incoming messages. */
#pragma once

#include "kezcontrolreceiverdelegate.gen.h"
