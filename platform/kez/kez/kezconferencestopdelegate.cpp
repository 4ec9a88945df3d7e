/* KezConferenceStopDelegate: the task that ends one call. */
#include "kezconferencestopdelegate.h"

#include "kezassert.h"
#include "kezconferencebin.h"
#include "kezconferenceinternal.h"
#include "kezconferencestopdelegate.priv.h"
#include "kezconferencestoryboard.h"
#include "kezconnectionmanager.h"
#include "kezfloormanager.h"

namespace
{

// The call agent turns these end reasons into a SIP rejection status; any other would give
// status 0, which is no answer at all.
bool reason_has_sip_status(gint reason)
{
  return (reason >= 1 && reason <= 4) || reason == 6 || (reason >= 9 && reason <= 15);
}

void finish(KezConference *conference, KezTask *task, gint reason, const gchar *phrase)
{
  kez_task_disable_cancel(task);
  kez_conference_close(conference);
  kez_conference_notify_ended(conference, reason, phrase);
}

void stop_incoming(KezConference *conference, KezTask *task, gint reason, const gchar *phrase)
{
  KezConferencePrivate *cpriv = conference->priv;
  if (!kez_task_cancel_requested(task) && reason != KEZ_CONFERENCE_ENDED_REMOTE_HANGUP &&
      reason != KEZ_CONFERENCE_ENDED_REMOTE_HANGUP_OK) {
    g_mutex_lock(&cpriv->mutex);
    KezCallAgent *agent =
        cpriv->call_agent ? KEZ_CALL_AGENT(g_object_ref(cpriv->call_agent)) : NULL;
    g_mutex_unlock(&cpriv->mutex);
    KEZ_ASSERT(agent);
    gint rejection = reason_has_sip_status(reason) ? reason : KEZ_CONFERENCE_ENDED_REJECTED;
    kez_call_agent_reject_incoming_call(agent, cpriv->conference_id, rejection, phrase);
    g_object_unref(agent);
  }
  finish(conference, task, reason != 0 ? reason : KEZ_CONFERENCE_ENDED_REJECTED, phrase);
}

void stop_active(KezConference *conference, KezTask *task, gint reason, const gchar *phrase,
                 gint hangup_timeout_ms)
{
  KezConferencePrivate *cpriv = conference->priv;
  kez_conference_save_current_bitrates(conference);
  kez_conference_stop_presentation_preview_internal(conference);
  g_mutex_lock(&cpriv->mutex);
  KezConferenceBin *bin =
      cpriv->conference_bin ? KEZ_CONFERENCE_BIN(g_object_ref(cpriv->conference_bin)) : NULL;
  KezFloorManager *floor =
      cpriv->floor_manager ? KEZ_FLOOR_MANAGER(g_object_ref(cpriv->floor_manager)) : NULL;
  KezConnectionManager *cm = cpriv->connection_manager
                                 ? KEZ_CONNECTION_MANAGER(g_object_ref(cpriv->connection_manager))
                                 : NULL;
  KezCallAgent *agent = cpriv->call_agent ? KEZ_CALL_AGENT(g_object_ref(cpriv->call_agent)) : NULL;
  gboolean rejected = cpriv->call_rejected;
  g_mutex_unlock(&cpriv->mutex);
  // The far end hears of the hang-up first (BYE or CANCEL); tearing the media down may take
  // a while and goes on meanwhile.
  gboolean await_confirm = FALSE;
  if (!rejected) {
    KEZ_ASSERT(kez_conference_get_state(conference) != KEZ_CONFERENCE_NULL);
    kez_conference_set_state(conference, KEZ_CONFERENCE_ENDING);
    if (reason != KEZ_CONFERENCE_ENDED_REMOTE_HANGUP && agent)
      await_confirm = kez_call_agent_session_end(agent, cpriv->conference_id) != -1;
  }
  const gint64 ended_at = g_get_monotonic_time();
  if (bin)
    kez_conference_bin_stop(bin);
  KEZ_ASSERT(floor);
  kez_floor_manager_disconnect(floor);
  if (cm)
    kez_connection_manager_free_ports(cm, cpriv->conference_id);
  if (await_confirm) {
    // A far end that never confirms costs at most the time-out, counted from the hang-up.
    gint64 spent_ms = (g_get_monotonic_time() - ended_at) / G_TIME_SPAN_MILLISECOND;
    kez_task_wait_for_notify_with_timeout(task, KEZ_CONFERENCE_TASK_HANGUP_CONFIRMED,
                                          (gint)MAX(0, hangup_timeout_ms - spent_ms));
  }
  g_clear_object(&bin);
  g_clear_object(&floor);
  g_clear_object(&cm);
  g_clear_object(&agent);
  finish(conference, task, reason != 0 ? reason : KEZ_CONFERENCE_ENDED_LOCAL_HANGUP, phrase);
}

void run(KezTaskDelegate *delegate, KezTask *task)
{
  KezConferenceStopDelegatePrivate *priv = KEZ_CONFERENCE_STOP_DELEGATE(delegate)->priv;
  KezConference *conference = priv->conference;
  KezConferenceStoryboard *storyboard = kez_conference_get_storyboard(conference);
  if (storyboard) {
    kez_conference_storyboard_mark_end(storyboard, priv->reason, priv->reason_phrase);
    g_object_unref(storyboard);
  }
  const gchar *phrase = priv->reason_phrase ? priv->reason_phrase : "";
  switch (kez_conference_get_state(conference)) {
  case KEZ_CONFERENCE_RINGING:
    stop_incoming(conference, task, priv->reason, phrase);
    break;
  case KEZ_CONFERENCE_CALLING:
  case KEZ_CONFERENCE_CONNECTED:
    stop_active(conference, task, priv->reason, phrase, priv->hangup_confirm_timeout_milliseconds);
    break;
  default:
    finish(conference, task, priv->reason != 0 ? priv->reason : KEZ_CONFERENCE_ENDED_LOCAL_HANGUP,
           phrase);
    break;
  }
  g_mutex_lock(&conference->priv->mutex);
  gboolean closing = conference->priv->closing;
  g_mutex_unlock(&conference->priv->mutex);
  KEZ_ASSERT(closing == TRUE);
}

} // namespace

void kez_conference_stop_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = run;
}
