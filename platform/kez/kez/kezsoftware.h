/* KezSoftware: the software version the server offers. */
#pragma once

#include "kezsoftware.gen.h"
