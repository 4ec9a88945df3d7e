/* KezTaskDelegate: a long operation that runs on a task manager's worker. */
#pragma once

#include "keztaskdelegate.gen.h"
