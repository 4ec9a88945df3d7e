/* KezConference: call-agent events, hold changes, the statistics tick and bitrate adaption. */
#include "kezassert.h"
#include "kezbitratedatabaseentry.h"
#include "kezconferencebin.h"
#include "kezconferenceinfo.h"
#include "kezconferenceinternal.h"
#include "kezhold.h"
#include "kezincomingintradelegate.h"
#include "kezlog.h"
#include "kezmediacontroller.h"
#include "kezmediaresiliencecontrol.h"
#include "keznegotiator.h"
#include "keznobitrateadaption.h"
#include "kezstandardbitrateadaption.h"
#include "keztaskmanager.h"
#include "kezvevoawarebitrateadaption.h"

using kez::conference::emit;

namespace
{

// Turns signals of the call agent, statistics and hold changes into work for one call. Agent
// handlers drop signals with a foreign call id, store what arrived under the mutex, and then wake
// or queue a task, or tell the status listeners. A timer tick sends configuration and local
// statistics to the info listeners, and receiver reports take the same road; the conference's own
// listener methods feed both to the bitrate policy and apply the rate it proposes. Handlers work
// only between kez_conference_connect_active_signals and disconnect_signals_locked.
constexpr const gchar *kNoAdaption = "keznobitrateadaption";
// These strings are compared with what kez_bitrate_adaption_get_policy_name returns, so each has
// to match the name its policy reports. This one selects the object made by
// kez_vevo_aware_bitrate_adaption_new, whose constructor is spelled differently.
constexpr const gchar *kFluxAware = "kezfluxawarebitrateadaption";
constexpr const gchar *kStandard = "kezstandardbitrateadaption";

// Lets a member be copied out under the mutex and used after unlocking: the extra reference keeps
// the object alive even if the member is replaced meanwhile. The test is needed because
// g_object_ref does not accept NULL. The caller drops the reference.
template <typename T> T *ref_or_null(T *object)
{
  return object ? static_cast<T *>(g_object_ref(object)) : NULL;
}

// Wall-clock time in whole seconds, rounded down: 1999999 microseconds give 1. Both the policies
// and the bitrate history get this clock, which can jump when the system time is set.
gint64 now_seconds()
{
  return g_get_real_time() / G_USEC_PER_SEC;
}

// TRUE when the signal is for this call.
bool mine(KezConference *self, gint call_id)
{
  return call_id == self->priv->conference_id;
}

// Under the state lock: the handlers that need a connected call.
bool connected_now(KezConference *self)
{
  // The state has its own lock, separate from the mutex that guards the other members. The answer
  // describes the moment of the call; the state may change once the lock is released.
  g_mutex_lock(&self->priv->state_lock);
  bool connected = self->priv->state == KEZ_CONFERENCE_CONNECTED;
  g_mutex_unlock(&self->priv->state_lock);
  return connected;
}

// The result carries its own reference, which the caller must drop, and is NULL when the
// conference has no transfer task manager.
KezTaskManager *dup_refer_task_manager(KezConference *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezTaskManager *refer = ref_or_null(self->priv->refer_task_manager);
  g_mutex_unlock(&self->priv->mutex);
  return refer;
}

/* ---- the 14 call-agent handlers (protocol thread) ---- */

void on_call_confirm(KezCallAgent *, gint call_id, KezMediaEndpoint *endpoint,
                     const gchar *remote_uri, gboolean has_focus, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  KezNegotiator *neg = NULL;
  g_object_get(self, "negotiator", &neg, NULL);
  // The endpoint and the focus flag are both stored before the task is notified at the end, so a
  // task woken by the confirmation finds them in place. A confirmation without an endpoint leaves
  // the negotiator's remote endpoint as it was.
  if (neg && endpoint)
    kez_negotiator_set_remote_signaled_endpoint(neg, endpoint);
  g_clear_object(&neg);
  // The answer's Contact names the far device, not the party: the call keeps the address it
  // was made with, which the call window, the recent calls and the bitrate history show.
  (void)remote_uri;
  g_mutex_lock(&self->priv->mutex);
  self->priv->has_focus = has_focus;
  g_mutex_unlock(&self->priv->mutex);
  kez::conference::notify_task(self, KEZ_CONFERENCE_TASK_CALL_CONFIRMED);
}

void on_alert_indication(KezCallAgent *, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_ringing(l, c);
  });
}

void on_call_confirm_acked(KezCallAgent *, gint call_id, KezMediaEndpoint *endpoint, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  if (endpoint) {
    // The answer to the offer we sent in the 200 OK of an INVITE without one.
    g_mutex_lock(&self->priv->mutex);
    // The mutex must be held for this call. The last argument is FALSE where the endpoint answers
    // an offer of ours and TRUE where the far end starts the update, as in on_incoming_update.
    kez::conference::queue_incoming_update_locked(self, call_id, endpoint, FALSE);
    g_mutex_unlock(&self->priv->mutex);
    return;
  }
  // An acknowledgement without an endpoint brings no answer to process, so the negotiator may now
  // introduce duo. It is called with the mutex released, on references of its own.
  g_mutex_lock(&self->priv->mutex);
  KezNegotiator *neg = ref_or_null(self->priv->negotiator);
  KezCallAgent *agent = ref_or_null(self->priv->call_agent);
  g_mutex_unlock(&self->priv->mutex);
  if (neg && agent)
    kez_negotiator_introduce_duo_if_needed(neg, agent, call_id);
  g_clear_object(&neg);
  g_clear_object(&agent);
}

void on_call_reject(KezCallAgent *, gint call_id, gint code, const gchar *phrase, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  g_mutex_lock(&self->priv->mutex);
  // The flag, code and phrase are written together under the mutex and before the notification, so
  // the woken task reads a complete rejection. The phrase is stored as an empty string when the
  // agent gives none, and the previous one is freed first to avoid a leak.
  self->priv->call_rejected = TRUE;
  self->priv->rejected_reason = code;
  g_free(self->priv->rejected_reason_phrase);
  self->priv->rejected_reason_phrase = g_strdup(phrase ? phrase : "");
  g_mutex_unlock(&self->priv->mutex);
  kez::conference::notify_task(self, KEZ_CONFERENCE_TASK_CALL_REJECTED);
}

// A caller that hangs up before our answer reached it does not know our id yet: the simulated
// agent then says id 0, which is never a real call's id. Only an incoming call that is not
// connected yet can be that call.
bool unanswered_hangup_for(KezConference *self, gint call_id)
{
  // Example: id 0 for an incoming call in the ringing state is accepted, while id 0 for an
  // outgoing call or a connected one is refused, as is any other id that is not ours.
  if (call_id != 0 || kez_conference_get_direction(self) != KEZ_CONFERENCE_INCOMING)
    return false;
  const gint state = kez_conference_get_state(self);
  return state == KEZ_CONFERENCE_RINGING || state == KEZ_CONFERENCE_CALLING;
}

void on_remote_hangup(KezCallAgent *, gint call_id, gint code, const gchar *phrase, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id) && !unanswered_hangup_for(self, call_id))
    return;
  // The confirmation is withdrawn before the stop begins, so whatever the stop triggers already
  // sees the call as unconfirmed. Code 200 ends the call with the OK reason; every other code
  // gives the plain remote hangup reason.
  g_object_set(self, "call-confirmed", FALSE, NULL);
  kez_conference_stop_with_reason(self,
                                  code == 200 ? KEZ_CONFERENCE_ENDED_REMOTE_HANGUP_OK
                                              : KEZ_CONFERENCE_ENDED_REMOTE_HANGUP,
                                  phrase ? phrase : "");
}

void on_hangup_confirm(KezCallAgent *, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (mine(self, call_id))
    kez::conference::notify_task(self, KEZ_CONFERENCE_TASK_HANGUP_CONFIRMED);
}

// The far end lost a picture: our encoder sends a key frame.
void on_incoming_intra_request(KezCallAgent *, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  // Once a stop task exists the request is dropped, since a key frame is of no use to a call that
  // is ending. Otherwise the work goes into a queued task and does not run on the protocol thread.
  g_mutex_lock(&self->priv->mutex);
  gboolean stopping = self->priv->stop_task != NULL;
  g_mutex_unlock(&self->priv->mutex);
  if (stopping)
    return;
  KezTask *task = kez::conference::queue_task(
      self, KEZ_TASK_DELEGATE(kez_incoming_intra_delegate_new(self)), "incoming intra");
  // Only the local reference returned by queue_task is dropped here; this handler does not wait
  // for the task.
  g_clear_object(&task);
}

// Chooses between three outcomes: reject while updates are not allowed, queue the update when it
// carries an endpoint, or let the negotiator accept it when it carries none. Every path must
// release the mutex itself, and the agent and negotiator are called only after that.
void on_incoming_update(KezCallAgent *agent, gint call_id, KezMediaEndpoint *endpoint,
                        gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  g_mutex_lock(&self->priv->mutex);
  if (!self->priv->allow_incoming_update) {
    g_mutex_unlock(&self->priv->mutex);
    kez_call_agent_reject_incoming_update(agent, call_id);
    return;
  }
  if (endpoint) {
    kez::conference::queue_incoming_update_locked(self, call_id, endpoint, TRUE);
    g_mutex_unlock(&self->priv->mutex);
    return;
  }
  KezNegotiator *neg = ref_or_null(self->priv->negotiator);
  g_mutex_unlock(&self->priv->mutex);
  kez_negotiator_accept_incoming_update(neg, agent, call_id);
  g_clear_object(&neg);
}

// Here the far end asks for an update without supplying an endpoint, so the negotiator answers
// through the agent that raised the signal. Without a negotiator the request is ignored.
void on_incoming_update_req(KezCallAgent *agent, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  KezNegotiator *neg = NULL;
  g_object_get(self, "negotiator", &neg, NULL);
  if (neg) {
    kez_negotiator_respond_to_incoming_update(neg, agent, call_id);
    g_object_unref(neg);
  }
}

void on_update_session_accepted(KezCallAgent *, gint call_id, KezMediaEndpoint *endpoint,
                                gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  // A closing call neither queues the answer nor wakes the update task.
  g_mutex_lock(&self->priv->mutex);
  gboolean closing = self->priv->closing;
  g_mutex_unlock(&self->priv->mutex);
  if (closing)
    return;
  // The answer is queued before the waiting update is woken: an update the caller sends next
  // must not overtake the answer to this one.
  g_mutex_lock(&self->priv->mutex);
  kez::conference::queue_incoming_update_locked(self, call_id, endpoint, FALSE);
  g_mutex_unlock(&self->priv->mutex);
  kez::conference::notify_task(self, KEZ_CONFERENCE_TASK_UPDATE_ACCEPTED);
}

void on_update_session_rejected(KezCallAgent *, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  // Unlike an accepted update, a rejection counts only in the connected state; in other states the
  // update task is not notified.
  if (!connected_now(self))
    return;
  // Only the waiting update task hears of it; the negotiator keeps what it had.
  kez::conference::notify_task(self, KEZ_CONFERENCE_TASK_UPDATE_REJECTED);
}

void on_notify_refer_status(KezCallAgent *, gint call_id, gint status, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  if (!connected_now(self))
    return;
  KezTaskManager *refer = dup_refer_task_manager(self);
  KEZ_ASSERT(refer);
  // Status 1 completes the waiting transfer task; every other value cancels it. The status
  // listeners then receive the unchanged number in both cases, after the task manager has been
  // told.
  if (status == 1)
    kez_task_manager_notify_current_task(refer, KEZ_CONFERENCE_TASK_TRANSFER_SUCCEEDED);
  else
    kez_task_manager_cancel_current_task(refer);
  g_object_unref(refer);
  emit(self, [status](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_refer_status(l, c, status);
  });
}

void on_refer_confirmed(KezCallAgent *, gint, gpointer) {}

void on_refer_rejected(KezCallAgent *, gint call_id, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  if (!mine(self, call_id))
    return;
  if (!connected_now(self))
    return;
  // A rejected transfer cancels the current transfer task, and the status listeners are not told
  // from here. A conference without a transfer task manager has nothing to cancel.
  KezTaskManager *refer = dup_refer_task_manager(self);
  if (refer) {
    kez_task_manager_cancel_current_task(refer);
    g_object_unref(refer);
  }
}

void on_vevo_negotiated(KezMediaResilienceControl *, gpointer data)
{
  auto *self = static_cast<KezConference *>(data);
  gchar *name = NULL;
  KezBitrateAdaption *policy = NULL;
  g_object_get(self, "bitrate-policy", &policy, NULL);
  if (policy) {
    name = kez_bitrate_adaption_get_policy_name(policy);
    g_object_unref(policy);
  }
  // Only the standard policy is upgraded. A call set to no adaption keeps it, and one that already
  // has the flux-aware policy keeps that object with whatever it has gathered. With no policy the
  // name stays NULL, which g_strcmp0 accepts and finds unequal.
  if (g_strcmp0(name, kStandard) == 0)
    kez_conference_replace_bitrate_adaption_policy(self, kFluxAware);
  g_free(name);
}

/* ---- statistics (the conference's dispatcher thread) ---- */

void on_local_stats(KezConferenceInfoListener *listener, KezAccumulatedStatsList *stats)
{
  KezConference *self = KEZ_CONFERENCE(listener);
  gint signaled = kez_conference_get_current_recv_rate(self);
  // The policy needs a positive rate to start from, so statistics that arrive before one is
  // signalled are dropped with a warning.
  if (signaled <= 0) {
    g_warning("%s: %s: no receive rate signalled (%d kbps): statistics ignored", G_STRFUNC,
              self->priv->debug_name, signaled);
    return;
  }
  KezBitrateAdaption *policy = NULL;
  g_object_get(self, "bitrate-policy", &policy, NULL);
  if (!policy)
    return;
  gint next = kez_bitrate_adaption_on_local_stats(policy, stats, signaled, now_seconds());
  g_object_unref(policy);
  // The value -1 means the policy wants no change and passes silently; zero or another negative
  // value is a bad proposal and is logged. Example: with 1000 kbps signalled, a result of 800 is
  // written to the audit log and signalled, while 1000 does nothing.
  if (next == -1)
    return;
  if (next <= 0) {
    g_warning("%s: %s: receive rate %d kbps proposed (signalled %d kbps): ignored", G_STRFUNC,
              self->priv->debug_name, next, signaled);
    return;
  }
  if (next != signaled) {
    kez_log_audit_printf("Bitrate", "Recv bitrate changed:\n\told/new signaled: %d/%d kbps",
                         signaled, next);
    kez_conference_set_signaled_recv_rate(self, next);
  }
}

void on_remote_stats(KezConferenceInfoListener *listener, KezRtpRemoteReceiveStats *stats,
                     KezMediaSessionType *type)
{
  KezConference *self = KEZ_CONFERENCE(listener);
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // Both negotiator rates are read under one hold of the mutex, so they belong together. The
  // current rate is what we send now, the signalled one is a ceiling for it.
  gint current = kez_negotiator_get_current_send_rate(priv->negotiator);
  gint signaled = kez_negotiator_get_send_rate(priv->negotiator);
  g_mutex_unlock(&priv->mutex);
  gint max = kez_conference_get_max_send_rate(self);
  gint audio_fec = kez_conference_get_current_fec_mode_for_media_type(self, "audio");
  gint video_fec = kez_conference_get_current_fec_mode_for_media_type(self, "video");
  gint64 now = now_seconds();
  // The lower of the signalled and the maximum rate is the real ceiling. With 2000 signalled and a
  // maximum of 1500 the limit is 1500. A current rate outside 1 to 1500 then skips the report,
  // before the policy sees it.
  gint limit = MIN(signaled, max);
  if (current <= 0 || current > limit)
    return;
  KezBitrateAdaption *policy = NULL;
  g_object_get(self, "bitrate-policy", &policy, NULL);
  if (!policy)
    return;
  gint next =
      kez_bitrate_adaption_on_remote_stats(policy, stats, type, current, signaled, max, now);
  // The policy is asked about FEC only after it has taken in this report, so its decision can rest
  // on the newest losses. Both questions use the same time value as the report.
  gint next_audio_fec = kez_bitrate_adaption_decide_audio_fec_mode(policy, now);
  gint next_video_fec = kez_bitrate_adaption_decide_video_fec_mode(policy, now);
  g_object_unref(policy);
  // Remembers a new FEC mode for the rest of the method. Each path that keeps the bitrate then
  // sets the current send rate once more with its old value, so a mode change is followed by a
  // rate call even without a new rate.
  bool fec_changed = false;
  if (next_audio_fec != audio_fec) {
    kez_conference_set_current_fec_mode_for_media_type(self, "audio", next_audio_fec);
    fec_changed = true;
  }
  if (next_video_fec != video_fec) {
    kez_conference_set_current_fec_mode_for_media_type(self, "video", next_video_fec);
    fec_changed = true;
  }
  if (next == -1) {
    if (fec_changed)
      kez_conference_set_current_send_rate(self, current);
    return;
  }
  // A proposal outside the range is refused, not clamped: with a limit of 1500, a result of 1600
  // leaves the current rate alone. A FEC change made above still stands.
  if (next <= 0 || next > limit) {
    g_warning("%s: %s: send rate %d kbps proposed outside 1..%d kbps (signalled %d, maximum "
              "%d): ignored",
              G_STRFUNC, priv->debug_name, next, limit, signaled, max);
    if (fec_changed)
      kez_conference_set_current_send_rate(self, current);
    return;
  }
  if (next != current) {
    // These start as NULL and zero because the type and the statistics may be absent; the log line
    // then still has defined values to print.
    gchar *media_type = NULL, *label = NULL;
    if (type)
      g_object_get(type, "media-type", &media_type, "label", &label, NULL);
    gint lost = 0, received = 0, fraction = 0;
    if (stats)
      g_object_get(stats, "packets-lost", &lost, "packets-received", &received, "fraction-lost",
                   &fraction, NULL);
    kez_log_audit_printf("Bitrate",
                         "Send bitrate changed:\n\told/new: %d/%d kbps\n\tRR for session: "
                         "%s/%s\n\tRR total packets lost/received: %d/%d\n\tRR fraction lost: "
                         "%d pro mille\n\tsignaled/max allowed send rate: %d/%d kbps",
                         current, next, kez_log_string(media_type), kez_log_string(label), lost,
                         received, fraction, signaled, max);
    g_free(media_type);
    g_free(label);
    kez_conference_set_current_send_rate(self, next);
  } else if (fec_changed) {
    kez_conference_set_current_send_rate(self, current);
  }
}

/* ---- the 2 s tick (the main context's thread) ---- */

KezConferenceInfo *build_snapshot(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  // The caller owns the returned object. The two suggested rates are copied under the mutex, which
  // is released before the bin and the rate getters are called. Without a bin, the sessions
  // property is set to NULL.
  KezConferenceInfo *info = kez_conference_info_new();
  g_mutex_lock(&priv->mutex);
  gint suggested_send = priv->suggested_initial_send_rate;
  gint suggested_recv = priv->suggested_initial_recv_rate;
  g_mutex_unlock(&priv->mutex);
  KezMediaSessionInfoList *sessions =
      priv->conference_bin ? kez_conference_bin_provide_info_list(priv->conference_bin) : NULL;
  g_object_set(info, "max-allowed-send-rate", kez_conference_get_max_send_rate(self),
               "max-allowed-recv-rate", kez_conference_get_max_recv_rate(self),
               "signaled-send_rate", kez_conference_get_signaled_send_rate(self),
               "signaled-recv-rate", kez_conference_get_signaled_recv_rate(self),
               "current-send-rate", kez_conference_get_current_send_rate(self),
               "suggested-initial-send-rate", suggested_send, "suggested-initial-recv-rate",
               suggested_recv, "sessions", sessions, NULL);
  // The property assignment does not take over this reference, so it is dropped here.
  g_clear_object(&sessions);
  return info;
}

void on_timeout(KezTimerListener *listener)
{
  KezConference *self = KEZ_CONFERENCE(listener);
  KezConferencePrivate *priv = self->priv;
  if (kez_conference_get_state(self) != KEZ_CONFERENCE_CONNECTED)
    return;
  // Flipping the flag builds a configuration snapshot on every second tick of a connected call,
  // while statistics go out on each one. With a 2 s tick that is statistics every 2 s and
  // configuration every 4 s.
  priv->info_tick = !priv->info_tick;
  KezConferenceInfo *snapshot = priv->info_tick ? build_snapshot(self) : NULL;
  KezAccumulatedStatsList *stats =
      priv->conference_bin ? kez_conference_bin_provide_local_stats_list(priv->conference_bin)
                           : NULL;
  // Snapshot and statistics are gathered before the info lock is taken, so the bin is not queried
  // under it. The list size and its entries are then read in one hold of the lock, and all
  // listeners share the same two objects.
  g_mutex_lock(&priv->info_lock);
  gint n = priv->info_listeners ? kez_conference_info_listener_list_size(priv->info_listeners) : 0;
  for (gint i = 0; i < n; i++) {
    KezConferenceInfoListener *l =
        kez_conference_info_listener_list_get_at(priv->info_listeners, i);
    if (snapshot)
      kez_conference_info_listener_event_on_configuration_changed(l, snapshot);
    if (stats)
      kez_conference_info_listener_event_on_local_stats(l, stats);
    // The list hands out a reference with each entry, so it must be released once per round.
    g_object_unref(l);
  }
  g_mutex_unlock(&priv->info_lock);
  g_clear_object(&snapshot);
  g_clear_object(&stats);
}

/* ---- hold changes (from the negotiator, any thread, no conference lock held) ---- */

void notify_hold_change(KezHoldObserver *observer, gint old_mode, gint new_mode)
{
  KezConference *self = KEZ_CONFERENCE(observer);
  // The controller gets 1 when we do not receive (inactive or send only), 2 for receive only, and
  // 0 for normal two-way media. It is told about every change, including those that raise no event
  // below.
  gint direction = (new_mode == KEZ_HOLD_MODE_INACTIVE || new_mode == KEZ_HOLD_MODE_SEND_ONLY) ? 1
                   : new_mode == KEZ_HOLD_MODE_RECEIVE_ONLY                                    ? 2
                                                                                               : 0;
  kez_media_controller_on_hold(self->priv->media_controller, direction);
  // Only the four changes between two-way media and a one-way hold have an event. Going from send
  // only to inactive, for example, passes direction 1 to the controller but leaves this NULL, so
  // the status listeners hear nothing.
  void (*event)(KezConferenceStatusListener *, KezConference *) = NULL;
  if (old_mode == KEZ_HOLD_MODE_SEND_ONLY && new_mode == KEZ_HOLD_MODE_SEND_RECEIVE) {
    g_debug("update_hold_status(): Notifying outgoing RESUME\n");
    event = kez_conference_status_listener_event_on_conference_outgoing_resume;
  } else if (old_mode == KEZ_HOLD_MODE_RECEIVE_ONLY && new_mode == KEZ_HOLD_MODE_SEND_RECEIVE) {
    g_debug("update_hold_status(): Notifying incoming RESUME\n");
    event = kez_conference_status_listener_event_on_conference_incoming_resume;
  } else if (old_mode == KEZ_HOLD_MODE_SEND_RECEIVE && new_mode == KEZ_HOLD_MODE_SEND_ONLY) {
    g_debug("update_hold_status(): Notifying outgoing HOLD\n");
    event = kez_conference_status_listener_event_on_conference_outgoing_hold;
  } else if (old_mode == KEZ_HOLD_MODE_SEND_RECEIVE && new_mode == KEZ_HOLD_MODE_RECEIVE_ONLY) {
    g_debug("update_hold_status(): Notifying incoming HOLD\n");
    event = kez_conference_status_listener_event_on_conference_incoming_hold;
  }
  if (event)
    emit(self, [event](KezConferenceStatusListener *l, KezConference *c) { event(l, c); });
}

} // namespace

// The conference class is itself an info listener class, so filling these slots lets a conference
// receive the statistics that it hands to its info listeners.
void kez_conference_class_init_hook(KezConferenceClass *klass)
{
  KEZ_CONFERENCE_INFO_LISTENER_CLASS(klass)->on_local_stats = on_local_stats;
  KEZ_CONFERENCE_INFO_LISTENER_CLASS(klass)->on_remote_stats = on_remote_stats;
}

void kez_conference_timer_listener_iface_init(KezTimerListenerInterface *iface)
{
  iface->on_timeout = on_timeout;
}

void kez_conference_hold_observer_iface_init(KezHoldObserverInterface *iface)
{
  iface->notify_hold_change = notify_hold_change;
}

namespace kez::conference
{

// Takes the mutex itself, so it must be called without it. The handler ids are swapped for an
// empty array and the flags cleared under the mutex, while disconnecting happens after the unlock.
// A second call finds nothing left to disconnect, and a later connect can start afresh.
void disconnect_signals_locked(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  GArray *ids = priv->signal_handler_ids;
  priv->signal_handler_ids = g_array_new(FALSE, FALSE, sizeof(gulong));
  priv->active_signals_connected = FALSE;
  gulong flux = priv->flux_handler_id;
  priv->flux_handler_id = 0;
  priv->flux_handler_connected = FALSE;
  g_mutex_unlock(&priv->mutex);
  // The local reference keeps the agent valid through the loop. Without an agent the loop is
  // skipped, and the old array is freed either way.
  for (guint i = 0; agent && i < ids->len; i++)
    g_signal_handler_disconnect(agent, g_array_index(ids, gulong, i));
  if (flux && priv->mrc)
    g_signal_handler_disconnect(priv->mrc, flux);
  g_array_unref(ids);
  g_clear_object(&agent);
}

} // namespace kez::conference

// May be called repeatedly: separate flags for the agent and the resilience control stop double
// connections, and a later call adds whichever was missing earlier. The handlers get self as plain
// data without a reference, so they have to be disconnected before the conference is destroyed.
void kez_conference_connect_active_signals(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->call_agent && !priv->active_signals_connected) {
    struct {
      const gchar *name;
      GCallback handler;
    } const table[] = {
        {"call-confirm", G_CALLBACK(on_call_confirm)},
        {"alert-indication", G_CALLBACK(on_alert_indication)},
        {"call-confirm-acked", G_CALLBACK(on_call_confirm_acked)},
        {"call-reject", G_CALLBACK(on_call_reject)},
        {"remote-hangup", G_CALLBACK(on_remote_hangup)},
        {"hangup-confirm", G_CALLBACK(on_hangup_confirm)},
        {"incoming-intra-request", G_CALLBACK(on_incoming_intra_request)},
        {"incoming-update", G_CALLBACK(on_incoming_update)},
        {"incoming-update-req", G_CALLBACK(on_incoming_update_req)},
        {"update-session-accepted", G_CALLBACK(on_update_session_accepted)},
        {"update-session-rejected", G_CALLBACK(on_update_session_rejected)},
        {"notify-refer-status", G_CALLBACK(on_notify_refer_status)},
        {"refer-confirmed", G_CALLBACK(on_refer_confirmed)},
        {"refer-rejected", G_CALLBACK(on_refer_rejected)},
    };
    for (const auto &entry : table) {
      gulong id = g_signal_connect(priv->call_agent, entry.name, entry.handler, self);
      // Each id is kept because disconnect_signals_locked removes the handlers one by one by id.
      // The array holds gulong elements, so the appended variable must have that type.
      g_array_append_val(priv->signal_handler_ids, id);
    }
    priv->active_signals_connected = TRUE;
  }
  if (priv->mrc && !priv->flux_handler_connected) {
    priv->flux_handler_id =
        g_signal_connect(priv->mrc, "vevo-negotiated", G_CALLBACK(on_vevo_negotiated), self);
    priv->flux_handler_connected = TRUE;
  }
  g_mutex_unlock(&priv->mutex);
}

void kez_conference_notify_ended(KezConference *self, gint reason, const gchar *phrase)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  // Listeners always get a string: a missing phrase becomes an empty one.
  gchar *copy = g_strdup(phrase ? phrase : "");
  emit(self, [reason, copy](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_ended(l, c, reason, copy);
  });
  g_free(copy);
}

void kez_conference_notify_incoming_transfer(KezConference *self, KezConference *new_conference)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  emit(self, [new_conference](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_incoming_transfer(l, c, new_conference);
  });
}

// Passes one receiver report to every info listener, in list order, while the info lock is held.
// The bitrate reaction is not here but in on_remote_stats, which runs for a conference present in
// the list.
void kez_conference_dispatch_rr(KezConference *self, KezRtpRemoteReceiveStats *stats,
                                KezMediaSessionType *type)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->info_lock);
  gint n = priv->info_listeners ? kez_conference_info_listener_list_size(priv->info_listeners) : 0;
  for (gint i = 0; i < n; i++) {
    KezConferenceInfoListener *l =
        kez_conference_info_listener_list_get_at(priv->info_listeners, i);
    kez_conference_info_listener_event_on_remote_stats(l, stats, type);
    g_object_unref(l);
  }
  g_mutex_unlock(&priv->info_lock);
}

void kez_conference_save_current_bitrates(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezBitrateDatabase *db = ref_or_null(priv->bitrate_database);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  KezContact *contact = ref_or_null(priv->contact);
  gint initial_send = priv->initial_send_rate;
  gint initial_recv = priv->initial_recv_rate;
  g_mutex_unlock(&priv->mutex);
  // An entry is written only when there is a database, an agent and a known network location. If
  // one of them is missing, nothing is saved and only the references are released.
  KezNetworkLocation *location = db && agent ? kez_call_agent_get_network_location(agent) : NULL;
  if (location) {
    gint send = kez_conference_get_current_send_rate(self);
    gint signaled = kez_conference_get_signaled_send_rate(self);
    gint max_send = kez_conference_get_max_send_rate(self);
    gint recv = kez_conference_get_current_recv_rate(self);
    gint max_recv = kez_conference_get_max_recv_rate(self);
    gchar *uri = NULL;
    if (contact)
      g_object_get(contact, "uri", &uri, NULL);
    KezBitrateDatabaseEntry *entry = kez_bitrate_database_entry_new();
    // The changes are signed differences from the initial rates: starting at 1000 and ending at
    // 768 stores -232. Negative rates are raised to 0 before the cast, as -1 would become a huge
    // unsigned number. The casts also matter because g_object_set reads its variable arguments by
    // the property's type.
    g_object_set(entry, "time", (guint)now_seconds(), "location", location, "contact-uri", uri,
                 "send-rate", (guint)MAX(send, 0), "send-rate-change", send - initial_send,
                 "send-rate-limited", send >= MIN(signaled, max_send), "recv-rate",
                 (guint)MAX(recv, 0), "recv-rate-change", recv - initial_recv, "recv-rate-limited",
                 recv >= max_recv, NULL);
    kez_bitrate_database_add(db, entry);
    g_object_unref(entry);
    g_free(uri);
    g_object_unref(location);
  }
  g_clear_object(&db);
  g_clear_object(&agent);
  g_clear_object(&contact);
}

void kez_conference_replace_bitrate_adaption_policy(KezConference *self, const gchar *name)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezBitrateAdaption *current = NULL;
  g_object_get(self, "bitrate-policy", &current, NULL);
  gchar *current_name = current ? kez_bitrate_adaption_get_policy_name(current) : NULL;
  // Asking for the policy already in use returns early and keeps the object, so its gathered state
  // is not lost. Two NULL names also compare equal, so a NULL name changes nothing when no policy
  // is set.
  bool same = g_strcmp0(current_name, name) == 0;
  g_free(current_name);
  g_clear_object(&current);
  if (same)
    return;
  KezBitrateAdaption *policy;
  if (g_strcmp0(name, kNoAdaption) == 0)
    policy = KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
  else if (g_strcmp0(name, kFluxAware) == 0)
    policy = KEZ_BITRATE_ADAPTION(kez_vevo_aware_bitrate_adaption_new());
  else
    policy = KEZ_BITRATE_ADAPTION(kez_standard_bitrate_adaption_new());
  g_object_set(self, "bitrate-policy", policy, NULL);
  g_object_unref(policy);
}
