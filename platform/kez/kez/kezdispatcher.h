/* KezDispatcher: a queue of listener events replayed on the thread that drains it. */
#pragma once

#include "kezdispatcher.gen.h"

G_BEGIN_DECLS

/*
 * Queues @event (the dispatcher takes it) and wakes the consumer. Any thread.
 * An event is a value array: the listener, the operation's index (int), then the arguments.
 */
KEZ_API void kez_dispatcher_add_event(KezDispatcher *self, GValueArray *event);

/*
 * Replays every queued event, oldest first, on the calling thread; events added meanwhile are
 * replayed in the same drain. One thread at a time per dispatcher. Events that name no known
 * listener or operation, or whose arguments do not fit it, are dropped.
 */
KEZ_API void kez_dispatcher_dispatch_events(KezDispatcher *self);

G_END_DECLS

#ifdef KEZ_COMPILATION
/* Replays every event of a dispatcher's queue; for consumers that must not hold the dispatcher. */
void kez_dispatcher_drain_queue(GAsyncQueue *queue);
/* Returns: (transfer full): the dispatcher's event queue. */
GAsyncQueue *kez_dispatcher_ref_queue(KezDispatcher *self);
#endif
