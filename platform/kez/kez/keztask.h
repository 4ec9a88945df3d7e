/* KezTask: a delegate run on a worker, with notification bits, cancel flags and a done flag. */
#pragma once

#include "keztask.gen.h"
#include "keztaskdelegate.h"

G_BEGIN_DECLS

/* Runs the delegate on the calling thread, then marks the task done and wakes its waiters. */
KEZ_API void kez_task_run(KezTask *self);

/* Waits until the task is done. */
KEZ_API void kez_task_wait(KezTask *self);

/* TRUE once the delegate has returned (or the task was dropped unrun from a manager). */
KEZ_API gboolean kez_task_completed(KezTask *self);

/* ORs @bits into the stage bits and wakes a waiting delegate. Any thread. */
KEZ_API void kez_task_notify(KezTask *self, guint32 bits);

/* Waits until a bit of @mask is set or a cancel is requested, then clears the bits of @mask. */
KEZ_API void kez_task_wait_for_notify(KezTask *self, guint32 mask);

/*
 * As kez_task_wait_for_notify, but a deadline of @timeout_ms milliseconds (monotonic clock)
 * cancels a cancellable task. TRUE when the last wait ended by a signal or none was needed.
 */
KEZ_API gboolean kez_task_wait_for_notify_with_timeout(KezTask *self, guint32 mask,
                                                       gint timeout_ms);

/* TRUE when a bit of @mask is among the stage bits; nothing is cleared. */
KEZ_API gboolean kez_task_stage_is(KezTask *self, guint32 mask);

/* From now on cancels have no effect and the task's waits are not ended by them. */
KEZ_API void kez_task_disable_cancel(KezTask *self);

/* Requests a cancel (at most once per task) and wakes a waiting delegate. */
KEZ_API void kez_task_cancel_no_wait(KezTask *self);

/* Requests a cancel and, when it took effect, waits until the task is done. */
KEZ_API void kez_task_cancel_and_wait(KezTask *self);

KEZ_API gboolean kez_task_cancel_requested(KezTask *self);

G_END_DECLS

#ifdef KEZ_COMPILATION
/* A task dropped unrun by its manager: cancelled and done, so that every waiter returns. */
void kez_task_abandon(KezTask *self);
#endif
