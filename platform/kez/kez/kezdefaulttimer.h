/* KezDefaultTimer: a periodic GLib timeout on a given main context. */
#pragma once

#include "kezdefaulttimer.gen.h"
#include "kezmaincontextwrapper.h"
#include "keztimer.h"

G_BEGIN_DECLS

/*
 * Waits until the timer's context has run an idle callback posted now, so every expiry
 * dispatched before it has finished. Not on the context's own thread, and only while that
 * thread runs.
 */
KEZ_API void kez_default_timer_flush(KezDefaultTimer *self);

G_END_DECLS
