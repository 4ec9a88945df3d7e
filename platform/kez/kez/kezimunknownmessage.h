/* KezImUnknownMessage: a chat message of any other content type, shown as it is. */
#pragma once

#include "kezimmessage.h"
#include "kezimunknownmessage.gen.h"
