/* KezConferenceStartDelegate: the task that sets up one call, outgoing or incoming. */
#include "kezconferencestartdelegate.h"

#include "kezassert.h"
#include "kezcircularportallocator.h"
#include "kezconferenceinternal.h"
#include "kezconferencestartdelegate.priv.h"
#include "kezconferencestoryboard.h"
#include "kezconnectionmanager.h"
#include "kezlog.h"
#include "keznegotiator.h"

namespace
{

constexpr gulong kMakeActivePollUs = 5000;

KezTask *dup_task(KezConferenceStartDelegate *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezTask *task = self->priv->task ? KEZ_TASK(g_object_ref(self->priv->task)) : NULL;
  g_mutex_unlock(&self->priv->mutex);
  return task;
}

// Polls the manager until the conference may become the active call, or a cancel comes.
void make_active(KezConference *conference, KezTask *task)
{
  KezConferenceManager *manager = kez::conference::dup_manager(conference);
  if (!manager) {
    g_clear_object(&manager);
    return;
  }
  while (!kez_conference_manager_try_make_active(manager, conference) &&
         !kez_task_cancel_requested(task))
    g_usleep(kMakeActivePollUs);
  g_object_unref(manager);
}

void set_multi_participant(KezConference *conference)
{
  KezConferencePrivate *cpriv = conference->priv;
  g_mutex_lock(&cpriv->mutex);
  gchar *uri = NULL;
  if (cpriv->contact)
    g_object_get(cpriv->contact, "uri", &uri, NULL);
  cpriv->multi_participant = uri != NULL && g_str_has_prefix(uri, "zudire");
  gboolean multi = cpriv->multi_participant;
  g_mutex_unlock(&cpriv->mutex);
  g_free(uri);
  if (multi)
    kez_log_audit(NULL, "Starting multiple participant call");
}

KezMediaEndpoint *dup_local_signaled(KezConference *conference)
{
  return kez_conference_get_local_signaled_ep(conference);
}

// The call's block of the manager's port range lays out its local media ports; the conference
// gives it back when it closes. A restart of the same call keeps the block it has.
gboolean take_port_block(KezConference *conference, KezMediaEndpoint *local)
{
  KezConferencePrivate *cpriv = conference->priv;
  g_mutex_lock(&cpriv->mutex);
  KezPortRangeAllocator *allocator =
      cpriv->port_block < 0 && cpriv->port_allocator
          ? KEZ_PORT_RANGE_ALLOCATOR(g_object_ref(cpriv->port_allocator))
          : NULL;
  g_mutex_unlock(&cpriv->mutex);
  if (!allocator || !local) {
    g_clear_object(&allocator);
    return TRUE;
  }
  gint first = kez_media_endpoint_determine_ports(local, allocator);
  if (first < 0) {
    g_object_unref(allocator);
    return FALSE;
  }
  g_mutex_lock(&cpriv->mutex);
  // A call closed meanwhile has already given its ports back: this block goes back too.
  const gboolean keep = !cpriv->closing;
  if (keep)
    cpriv->port_block = first;
  g_mutex_unlock(&cpriv->mutex);
  if (!keep && KEZ_IS_CIRCULAR_PORT_ALLOCATOR(allocator))
    kez_circular_port_allocator_release_range(KEZ_CIRCULAR_PORT_ALLOCATOR(allocator), first);
  g_object_unref(allocator);
  return TRUE;
}

enum class Ports { kAllocated, kNone, kClosing };

// kNone when the call got no media ports: the caller ends it. kClosing when the call is being
// closed (a hang-up can come from another thread at any moment of the start): nothing is
// allocated and the start goes no further.
Ports allocate_ports(KezConferenceStartDelegate *self, KezConference *conference, KezTask *task)
{
  KezConferencePrivate *cpriv = conference->priv;
  g_mutex_lock(&cpriv->mutex);
  if (cpriv->closing || cpriv->closed) {
    g_mutex_unlock(&cpriv->mutex);
    return Ports::kClosing;
  }
  KezConnectionManager *cm = cpriv->connection_manager
                                 ? KEZ_CONNECTION_MANAGER(g_object_ref(cpriv->connection_manager))
                                 : NULL;
  g_mutex_unlock(&cpriv->mutex);
  KezMediaEndpoint *local = dup_local_signaled(conference);
  gboolean ok = take_port_block(conference, local);
  if (!ok)
    g_warning("%s: call %d: the media port range has no room for the call", G_STRFUNC,
              cpriv->conference_id);
  if (ok && !cm)
    g_warning("%s: no connection manager, no media ports", G_STRFUNC);
  if (ok && cm) {
    // A refused allocation never reports its ports: waiting for them would never end.
    if (kez_connection_manager_allocate_ports(cm, cpriv->conference_id, local,
                                              KEZ_CONNECTION_LISTENER(self)) < 0) {
      g_warning("%s: call %d: the connection manager refused the media ports", G_STRFUNC,
                cpriv->conference_id);
      ok = FALSE;
    } else {
      kez_task_wait_for_notify(task, KEZ_CONFERENCE_TASK_PORTS_ALLOCATED);
      if (kez_task_cancel_requested(task))
        kez_connection_manager_cancel_allocation(cm, cpriv->conference_id);
      g_mutex_lock(&self->priv->mutex);
      const gboolean failed = self->priv->ports_failed;
      g_mutex_unlock(&self->priv->mutex);
      // Offering the call without them would disable its sound (a port of 0 in the offer).
      if (failed && !kez_task_cancel_requested(task)) {
        g_warning("%s: call %d: the media ports could not be opened", G_STRFUNC,
                  cpriv->conference_id);
        ok = FALSE;
      }
    }
  }
  g_clear_object(&local);
  g_clear_object(&cm);
  return ok ? Ports::kAllocated : Ports::kNone;
}

void prepare_receive_side(KezConference *conference)
{
  g_mutex_lock(&conference->priv->mutex);
  gboolean multi = conference->priv->multi_participant;
  gboolean attached = conference->priv->mainpipeline_attached;
  g_mutex_unlock(&conference->priv->mutex);
  if (!multi)
    kez_conference_create_initial_participants(conference);
  if (attached)
    kez_conference_prepare_receive_stream(conference);
  kez_conference_connect_active_signals(conference);
}

KezCallAgent *dup_agent(KezConference *conference)
{
  g_mutex_lock(&conference->priv->mutex);
  KezCallAgent *agent = conference->priv->call_agent
                            ? KEZ_CALL_AGENT(g_object_ref(conference->priv->call_agent))
                            : NULL;
  g_mutex_unlock(&conference->priv->mutex);
  return agent;
}

void mark_storyboard(KezConference *conference, bool initiate)
{
  KezConferenceStoryboard *storyboard = kez_conference_get_storyboard(conference);
  if (!storyboard)
    return;
  if (initiate)
    kez_conference_storyboard_mark_initiate(storyboard);
  else
    kez_conference_storyboard_mark_start(storyboard);
  g_object_unref(storyboard);
}

void set_boolean(KezConference *conference, const gchar *property, gboolean value)
{
  g_object_set(conference, property, value, NULL);
}

void run_outgoing(KezConferenceStartDelegate *self, KezConference *conference, KezTask *task)
{
  KezConferenceStartDelegatePrivate *priv = self->priv;
  kez::conference::emit(conference, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_starting(l, c);
  });
  KezCallAgent *agent = dup_agent(conference);
  bool cancelled = kez_task_cancel_requested(task);
  if (!cancelled) {
    kez_conference_set_suggested_initial_rates(conference);
    kez_conference_setup_initial_encryption_details(conference);
    const Ports ports = allocate_ports(self, conference, task);
    if (ports == Ports::kNone) {
      kez_conference_stop_with_reason(conference, KEZ_CONFERENCE_ENDED_LOCAL_HANGUP, "");
      g_clear_object(&agent);
      return;
    }
    cancelled = ports == Ports::kClosing || kez_task_cancel_requested(task);
  }
  if (!cancelled) {
    prepare_receive_side(conference);
    mark_storyboard(conference, true);
    kez_conference_set_state(conference, KEZ_CONFERENCE_CALLING);
    KezContact *contact = NULL;
    g_object_get(conference, "contact", &contact, NULL);
    KezMediaEndpoint *local = dup_local_signaled(conference);
    KEZ_ASSERT(agent);
    kez_call_agent_session_start(agent, contact, local, conference->priv->conference_id, priv->late,
                                 priv->replaces_conference_id);
    g_clear_object(&local);
    g_clear_object(&contact);
    kez_task_wait_for_notify(task, KEZ_CONFERENCE_TASK_CALL_CONFIRMED |
                                       KEZ_CONFERENCE_TASK_CALL_REJECTED);
    cancelled = kez_task_cancel_requested(task);
  }
  gboolean rejected = FALSE;
  g_object_get(conference, "call-rejected", &rejected, NULL);
  // Only an answer starts the call: one cancelled or refused while it rang never talked, and its
  // history must not read like a call that was answered and ended at once.
  if (!cancelled && !rejected)
    mark_storyboard(conference, false);
  if (cancelled) {
    kez_task_disable_cancel(task);
    set_boolean(conference, "call-confirmed", FALSE);
  }
  if (!cancelled && !rejected) {
    KezMediaEndpoint *local = dup_local_signaled(conference);
    KezMediaEndpoint *remote = NULL;
    g_mutex_lock(&conference->priv->mutex);
    KezNegotiator *neg = KEZ_NEGOTIATOR(g_object_ref(conference->priv->negotiator));
    g_mutex_unlock(&conference->priv->mutex);
    remote = kez_negotiator_peek_remote_signaled_ep(neg);
    if (remote)
      g_object_ref(remote);
    if (!local || !remote ||
        !kez_media_endpoint_are_media_encryption_capabilities_compatable(local, remote)) {
      kez_conference_stop_with_reason(conference, KEZ_CONFERENCE_ENDED_ENCRYPTION_MISMATCH, "");
    } else {
      kez_media_endpoint_negotiate_media_encryption_capabilities(local, remote);
      kez_conference_set_state(conference, KEZ_CONFERENCE_CONNECTED);
      kez::conference::emit(conference, [](KezConferenceStatusListener *l, KezConference *c) {
        kez_conference_status_listener_event_on_conference_started(l, c);
      });
      if (kez_conference_prepare_send_stream(conference)) {
        kez::conference::emit(conference, [](KezConferenceStatusListener *l, KezConference *c) {
          kez_conference_status_listener_event_on_send_media_started(l, c);
        });
        // A late call carries its offer in the acknowledgement.
        KezMediaEndpoint *ack = priv->late ? dup_local_signaled(conference) : NULL;
        kez_call_agent_ack_call_confirm(agent, ack, conference->priv->conference_id);
        g_clear_object(&ack);
        set_boolean(conference, "call-confirmed", TRUE);
      } else {
        kez_conference_stop(conference);
      }
      if (priv->replaces_conference_id >= 0)
        kez_call_agent_refer_completed(agent, priv->replaces_conference_id);
      kez_log_audit("Signaling",
                    "CALL SETUP:\n\nReceived following settings information from Far End:\n");
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(neg);
  } else {
    if (priv->replaces_conference_id >= 0 && agent)
      kez_call_agent_refer_failed(agent, priv->replaces_conference_id);
    gint reason = 0;
    gchar *phrase = NULL;
    g_object_get(conference, "rejected-reason", &reason, "rejected-reason-phrase", &phrase, NULL);
    kez_conference_stop_with_reason(conference, reason, phrase ? phrase : "");
    g_free(phrase);
  }
  g_clear_object(&agent);
}

void run_incoming(KezConferenceStartDelegate *self, KezConference *conference, KezTask *task)
{
  if (kez_task_cancel_requested(task))
    return;
  KEZ_ASSERT(kez_conference_get_direction(conference) == KEZ_CONFERENCE_INCOMING);
  kez_conference_set_suggested_initial_rates(conference);
  kez_conference_setup_initial_encryption_details(conference);
  g_mutex_lock(&conference->priv->mutex);
  KezNegotiator *neg = KEZ_NEGOTIATOR(g_object_ref(conference->priv->negotiator));
  gboolean late = conference->priv->late;
  g_mutex_unlock(&conference->priv->mutex);
  gboolean with_offer = kez_negotiator_peek_remote_signaled_ep(neg) != NULL;
  if (with_offer)
    kez_negotiator_align_local_endpoint_to_remote(neg);
  g_object_unref(neg);
  const Ports ports = allocate_ports(self, conference, task);
  if (ports == Ports::kNone) {
    kez_conference_stop_with_reason(conference, KEZ_CONFERENCE_ENDED_LOCAL_HANGUP, "");
    return;
  }
  if (ports == Ports::kClosing || kez_task_cancel_requested(task))
    return;
  prepare_receive_side(conference);
  KezCallAgent *agent = dup_agent(conference);
  KEZ_ASSERT(agent);
  KezMediaEndpoint *local = dup_local_signaled(conference);
  kez_call_agent_accept_incoming_call(agent, local, conference->priv->conference_id, late);
  g_clear_object(&local);
  g_object_unref(agent);
  mark_storyboard(conference, false);
  kez_conference_set_state(conference, KEZ_CONFERENCE_CONNECTED);
  kez::conference::emit(conference, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_started(l, c);
  });
  // Without an offer the send side waits for the answer in the acknowledgement.
  if (with_offer) {
    kez_conference_prepare_send_stream(conference);
    kez::conference::emit(conference, [](KezConferenceStatusListener *l, KezConference *c) {
      kez_conference_status_listener_event_on_send_media_started(l, c);
    });
  }
}

void run(KezTaskDelegate *delegate, KezTask *task)
{
  KezConferenceStartDelegate *self = KEZ_CONFERENCE_START_DELEGATE(delegate);
  KezConferenceStartDelegatePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  g_set_object(&priv->task, task);
  KezConference *conference = KEZ_CONFERENCE(g_object_ref(priv->conference));
  g_mutex_unlock(&priv->mutex);
  KezConfig *config = NULL;
  g_object_get(conference, "config", &config, NULL);
  if (config) {
    gint direction = kez_conference_get_direction(conference);
    if (priv->replaces_conference_id == -1)
      make_active(conference, task);
    set_multi_participant(conference);
    if (direction == KEZ_CONFERENCE_OUTGOING)
      run_outgoing(self, conference, task);
    else
      run_incoming(self, conference, task);
    g_object_unref(config);
  }
  g_object_unref(conference);
  g_mutex_lock(&priv->mutex);
  g_clear_object(&priv->task);
  g_mutex_unlock(&priv->mutex);
}

void on_port_allocated(KezConnectionListener *listener, gint, gint connection_id, gint port,
                       const gchar *relay_address, const gchar *reflexive_address, gboolean last)
{
  KezConferenceStartDelegate *self = KEZ_CONFERENCE_START_DELEGATE(listener);
  // A failed allocation ends with one last report and no connection.
  if (connection_id <= 0) {
    g_mutex_lock(&self->priv->mutex);
    self->priv->ports_failed = TRUE;
    g_mutex_unlock(&self->priv->mutex);
  }
  KezMediaEndpoint *local =
      connection_id > 0 ? kez_conference_get_local_signaled_ep(self->priv->conference) : NULL;
  if (local) {
    kez_media_endpoint_set_conn_data(local, port, connection_id, relay_address, reflexive_address);
    g_object_unref(local);
  }
  if (last) {
    KezTask *task = dup_task(self);
    if (task) {
      kez_task_notify(task, KEZ_CONFERENCE_TASK_PORTS_ALLOCATED);
      g_object_unref(task);
    }
  }
}

} // namespace

void kez_conference_start_delegate_finalize_hook(KezConferenceStartDelegate *self)
{
  g_clear_object(&self->priv->task);
}

void kez_conference_start_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = run;
}

void kez_conference_start_delegate_connection_listener_iface_init(
    KezConnectionListenerInterface *iface)
{
  iface->on_port_allocated = on_port_allocated;
}
