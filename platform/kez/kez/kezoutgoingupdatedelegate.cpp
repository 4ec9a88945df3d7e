/* KezOutgoingUpdateDelegate: sends our updated session description and waits for the answer. */
#include "kezoutgoingupdatedelegate.h"

#include "kezassert.h"
#include "kezconferenceinternal.h"
#include "kezoutgoingupdatedelegate.priv.h"

namespace
{

void run(KezTaskDelegate *delegate, KezTask *task)
{
  KezOutgoingUpdateDelegatePrivate *priv = KEZ_OUTGOING_UPDATE_DELEGATE(delegate)->priv;
  KezConference *conference = priv->conference;
  kez_conference_do_outgoing_update(conference, priv->local_endpoint);
  gchar *name = NULL;
  g_object_get(conference, "debug-name", &name, NULL);
  g_debug("%s %s Waiting for update response...", "kez_outgoing_update_delegate_run", name);
  const guint32 answer = KEZ_CONFERENCE_TASK_UPDATE_ACCEPTED | KEZ_CONFERENCE_TASK_UPDATE_REJECTED;
  gboolean signalled =
      kez_task_wait_for_notify_with_timeout(task, answer, KEZ_OUTGOING_UPDATE_TIMEOUT_MS);
  gboolean cancelled = kez_task_cancel_requested(task);
  if (signalled && !cancelled)
    g_debug("%s %s Update responded!", "kez_outgoing_update_delegate_run", name);
  else if (cancelled && signalled)
    g_debug("%s %s Update cancelled.", "kez_outgoing_update_delegate_run", name);
  else
    g_debug("%s %s Update timed out (after %d milliseconds).", "kez_outgoing_update_delegate_run",
            name, KEZ_OUTGOING_UPDATE_TIMEOUT_MS);
  KezPromise *promise = NULL;
  g_object_get(task, "promise", &promise, NULL);
  if (promise) {
    // A rejection is an answer too: the far end keeps the session it had.
    if (!signalled || cancelled)
      kez_promise_set_failure(promise, priv->local_endpoint);
    else
      kez_promise_set_success(promise, priv->local_endpoint);
    g_object_unref(promise);
  }
  g_free(name);
  kez::conference::outgoing_update_done(conference);
}

} // namespace

void kez_outgoing_update_delegate_constructed_hook(KezOutgoingUpdateDelegate *self)
{
  KEZ_ASSERT(self->priv->conference);
  // The queuing side holds the conference lock and has cleared the flag already.
  gboolean allowed = g_atomic_int_get(&self->priv->conference->priv->allow_incoming_update);
  KEZ_ASSERT(allowed == FALSE);
}

void kez_outgoing_update_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = run;
}
