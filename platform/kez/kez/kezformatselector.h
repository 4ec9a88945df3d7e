/* KezFormatSelector: chooses one capture format out of what a device can produce. */
#pragma once

#include "kezformatselector.gen.h"
