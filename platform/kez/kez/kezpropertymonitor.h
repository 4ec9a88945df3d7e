/* KezPropertyMonitor: a counter reading an integer property of another object. */
#pragma once

#include "kezcounter.h"
#include "kezpropertymonitor.gen.h"
