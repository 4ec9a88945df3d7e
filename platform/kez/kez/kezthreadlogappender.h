/* KezThreadLogAppender: writes records to a nested appender on a worker thread. */
#pragma once

#include "kezlogappender.h"
#include "kezthreadlogappender.gen.h"
