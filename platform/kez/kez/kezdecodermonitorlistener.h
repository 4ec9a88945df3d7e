/* KezDecoderMonitorListener: told when a watched decoder is not happy. */
#pragma once

#include "kezdecodermonitorlistener.gen.h"
