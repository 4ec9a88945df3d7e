/* KezElementAddedListener: told about matching elements added to a watched bin. */
#pragma once

#include "kezelementaddedlistener.gen.h"
#include "kezelementwrapper.h"
