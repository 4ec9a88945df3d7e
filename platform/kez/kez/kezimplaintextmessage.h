/* KezImPlainTextMessage: a text/plain chat message. */
#pragma once

#include "kezimmessage.h"
#include "kezimplaintextmessage.gen.h"
