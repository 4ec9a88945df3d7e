/* KezDecoderMood: a decoder's happy flag as a value. */
#pragma once

#include "kezdecodermood.gen.h"
