/* KezCounter: anything that yields an integer. */
#pragma once

#include "kezcounter.gen.h"
