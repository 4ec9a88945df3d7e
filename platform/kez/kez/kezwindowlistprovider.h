/* KezWindowListProvider: where the list of shareable windows comes from. */
#pragma once

#include "kezwindowlistprovider.gen.h"
