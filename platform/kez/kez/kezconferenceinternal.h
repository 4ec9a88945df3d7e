/* What the call's own tasks and event handlers share of the conference; not exported. */
#pragma once

#include <functional>

#include "kezconference.h"
#include "kezconference.priv.h"
#include "kezconferencemanager.h"

namespace kez::conference
{

using StatusEvent = std::function<void(KezConferenceStatusListener *, KezConference *)>;

// Queues @event to every status listener. Any thread; takes the conference lock briefly.
void emit(KezConference *self, const StatusEvent &event);
// The conference manager (new reference) or NULL once it is gone.
KezConferenceManager *dup_manager(KezConference *self);
// TRUE once a stop was queued or the conference is closing or closed.
bool stop_requested(KezConference *self);
// Sets @bits on the task the manager runs for this conference now.
void notify_task(KezConference *self, guint32 bits);
// Queues @delegate as a task labelled @label on the conference's task manager (the
// delegate's reference passes). Returns the task (new reference) or NULL when refused; a
// refused task's promise, if one is made later, reports failure.
KezTask *queue_task(KezConference *self, KezTaskDelegate *delegate, const gchar *label);
// The media refresh; the conference lock is held.
void refresh_locked(KezConference *self);
// Starts the outgoing update with a copy of @endpoint; the promise when asked.
KezPromise *queue_outgoing_update(KezConference *self, KezMediaEndpoint *endpoint,
                                  bool want_promise);
// Queues an incoming update (the conference lock is held).
// One of our updates is over (answered, timed out or never queued).
void outgoing_update_done(KezConference *self);
void queue_incoming_update_locked(KezConference *self, gint call_id, KezMediaEndpoint *endpoint,
                                  gboolean send_accept);
// Disconnects the call-agent handlers (the state lock is held).
void disconnect_signals_locked(KezConference *self);

} // namespace kez::conference
