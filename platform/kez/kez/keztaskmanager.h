/* KezTaskManager: a worker thread running queued tasks one at a time, in arrival order. */
#pragma once

#include "keztask.h"
#include "keztaskmanager.gen.h"

G_BEGIN_DECLS

/*
 * Queues @task (the manager takes a reference). The first call of a manager's life returns
 * once the worker has taken the task. FALSE, with nothing taken, once the manager is closed.
 */
KEZ_API gboolean kez_task_manager_add_task(KezTaskManager *self, KezTask *task);

/* kez_task_notify on the running task; the bits are lost when none runs. */
KEZ_API void kez_task_manager_notify_current_task(KezTaskManager *self, guint32 bits);

/* Requests a cancel of the running task, if any. */
KEZ_API void kez_task_manager_cancel_current_task(KezTaskManager *self);

/*
 * Cancels the running task and drops every queued one unrun; the dropped tasks are marked
 * cancelled and done so that their waiters return.
 */
KEZ_API void kez_task_manager_clear(KezTaskManager *self);

/* The largest queue length seen right after a task was queued. */
KEZ_API guint kez_task_manager_get_max_task_count(KezTaskManager *self);

KEZ_API void kez_task_manager_associate_with_conference(KezTaskManager *self, gint conference_id);

/* The associated conference id, 0 when none. */
KEZ_API gint kez_task_manager_get_associated_conference_id(KezTaskManager *self);

G_END_DECLS
