/* KezOutgoingReferDelegate: transfers a call (REFER) and waits for the far end's report. */
#include "kezoutgoingreferdelegate.h"

#include "kezassert.h"
#include "kezconference.h"
#include "kezoutgoingreferdelegate.priv.h"

namespace
{

void run(KezTaskDelegate *delegate, KezTask *task)
{
  KezOutgoingReferDelegatePrivate *priv = KEZ_OUTGOING_REFER_DELEGATE(delegate)->priv;
  KezConference *conference = priv->conference;
  KezPromise *promise = NULL;
  g_object_get(task, "promise", &promise, NULL);
  kez_conference_send_outgoing_refer(conference, priv->contact);
  gint timeout_ms = KEZ_OUTGOING_REFER_TIMEOUT_MS;
  gchar *name = NULL;
  g_object_get(conference, "refer-timeout-milliseconds", &timeout_ms, "debug-name", &name, NULL);
  // A time-out cancels the task too, but only a cancel that woke the wait (a refusal, or a
  // report other than success) keeps the call: without an answer the transfer is taken as done.
  gboolean signalled = kez_task_wait_for_notify_with_timeout(
      task, KEZ_CONFERENCE_TASK_TRANSFER_SUCCEEDED, timeout_ms);
  gboolean refused = signalled && kez_task_cancel_requested(task);
  if (!refused) {
    g_debug("%s %s Refer responded!", "kez_outgoing_refer_delegate_run", name);
    // The transferred call ends here.
    kez_conference_stop(conference);
  }
  if (promise) {
    if (!refused)
      kez_promise_set_success(promise, priv->contact);
    else
      kez_promise_set_failure(promise, priv->contact);
    g_object_unref(promise);
  }
  g_free(name);
}

} // namespace

void kez_outgoing_refer_delegate_constructed_hook(KezOutgoingReferDelegate *self)
{
  KEZ_ASSERT(self->priv->conference);
  KEZ_ASSERT(self->priv->contact);
}

void kez_outgoing_refer_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = run;
}
