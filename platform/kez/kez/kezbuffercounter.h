/* KezBufferCounter: counts buffers on probed pads and turns the count into a rate. */
#pragma once

#include "kezbuffercounter.gen.h"
#include "kezdatahandler.h"
#include "keztimerlistener.h"

G_BEGIN_DECLS

/* Starts a timer of @period_seconds on the counter's main context keeping @window_length
 * samples; allowed once per counter. */
KEZ_API void kez_buffer_counter_enable_buffer_rate_monitoring(KezBufferCounter *self,
                                                              gint period_seconds,
                                                              gint window_length);

/* The mean of the samples before the newest one, in buffers per period; 0 when none. */
KEZ_API gfloat kez_buffer_counter_buffer_rate(KezBufferCounter *self);

G_END_DECLS
