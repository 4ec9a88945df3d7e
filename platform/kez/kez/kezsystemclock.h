/* KezSystemClock: the pipeline clock, nanoseconds of the monotonic clock since creation. */
#pragma once

#include <gst/gst.h>

#include "kezsystemclock.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a clock counting from now (not floating). */
KEZ_API KezSystemClock *kez_system_clock_new(void);

G_END_DECLS
