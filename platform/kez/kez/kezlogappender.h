/* KezLogAppender: the interface every log sink implements. */
#pragma once

#include "kezlogappender.gen.h"
#include "kezlogrecord.h"
