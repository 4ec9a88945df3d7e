/* KezRecentCallsFileBackend: the call history (at most 128 calls) kept in the recent-calls file.
 * Every change of the list writes the whole file and tells the listener.
 *
 * Result codes: -1 stored, -2 not stored (no file name, or writing failed). */
#pragma once

#include "kezrecentcallsbackend.h"
#include "kezrecentcallsfilebackend.gen.h"
