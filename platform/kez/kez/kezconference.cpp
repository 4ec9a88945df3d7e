/* KezConference: one call, its media, listeners, hold, mute and presentation state. */
#include "kezconference.h"

#include "kezassert.h"
#include "kezbitratedatabaseentry.h"
#include "kezcircularportallocator.h"
#include "kezconferencebin.h"
#include "kezconferenceinternal.h"
#include "kezconferencestartdelegate.h"
#include "kezconferencestopdelegate.h"
#include "kezconferencestoryboard.h"
#include "kezconferencestreammanager.h"
#include "kezdefaulttimer.h"
#include "kezdispatcherthread.h"
#include "kezincomingupdatedelegate.h"
#include "kezfloorcontrolinfo.h"
#include "kezfloorlistener.h"
#include "kezfloormanager.h"
#include "kezjitterbuffermanager.h"
#include "kezlog.h"
#include "kezmainpipeline.h"
#include "kezmediacontroller.h"
#include "kezmediaresiliencecontrol.h"
#include "keznegotiator.h"
#include "kezoutgoingupdatedelegate.h"
#include "kezparticipant.h"
#include "keztaskmanager.h"
#include "keztoggledelegates.h"
#include "keztimer.h"

/*
 * Locks: the conference lock (the generated mutex: properties and most operations), the state
 * lock with its condition, the info-listener lock. Nothing that calls out to the conference
 * manager, the negotiator's hold observer or a task runs under the conference lock: they call
 * back into the conference. The conference bin, stream manager, media-resilience control,
 * media controller and storyboard are set at construction and kept until finalisation, so the
 * media side reads them without the lock (it calls in while the lock is held by a refresh).
 */

namespace
{

// Runs one call from construction to close. The public functions change its flags or pack longer
// work into tasks for the conference manager, and refresh_locked turns the resulting state into a
// local and a remote endpoint for the conference bin. A new description from the far end goes to
// the negotiator before such a refresh. Status listeners are told through emit, after the
// conference lock has been released. A call has to be stopped before it is closed, and closed
// before it is finalised; asserts check both.
gint next_conference_id = 1;

// The address of the call being created, read by the media elements.
GMutex conference_uri_lock;
// Shared by the whole process, not kept per call. The setter swaps in its own copy under the lock
// and readers get a duplicate, so no caller ever holds this pointer.
gchar *conference_uri = NULL;

constexpr gint kTimerPeriodSeconds = 2;
// In microseconds, for g_usleep: 100000 holds a tone for a tenth of a second.
constexpr gulong kDtmfToneUs = 100000;

// Takes an extra reference so that an object read under the lock stays alive after the unlock,
// even if the field is cleared meanwhile. NULL passes through, which g_object_ref would not
// accept.
template <typename T> T *ref_or_null(T *object)
{
  return object ? static_cast<T *>(g_object_ref(object)) : NULL;
}

// New work is refused from the moment a stop task exists, not just from close on. Close sets
// closing and takes stop_task out in the same locked section, so there is no gap in which new work
// could slip in.
gboolean may_queue_locked(KezConference *self)
{
  return self->priv->stop_task == NULL && !self->priv->closing;
}

// Sets an upper bound, not the final score: refresh_locked gives the bin the smaller of this and
// the configured cpu-score. Unknown text, NULL included, warns and leaves the earlier value in
// place.
void update_resolution_locked(KezConference *self, const gchar *text)
{
  if (g_ascii_strcasecmp(text ? text : "", "Low") == 0)
    self->priv->cpu_score_override = 30;
  else if (g_ascii_strcasecmp(text ? text : "", "Medium") == 0)
    self->priv->cpu_score_override = 60;
  else if (g_ascii_strcasecmp(text ? text : "", "High") == 0)
    self->priv->cpu_score_override = 100;
  else
    g_warning("Invalid resolution preferences level passed to Conference.");
}

// Connects the floor for @endpoint, or releases it while the call is on hold.
void update_floor_locked(KezConference *self, KezMediaEndpoint *endpoint)
{
  KezConferencePrivate *priv = self->priv;
  // Made on first need, here or in kez_conference_prepare_send_stream, and then reused, so its
  // has-floor state carries over from one update to the next.
  if (!priv->floor_listener)
    priv->floor_listener = kez_floor_listener_new(self);
  KEZ_ASSERT(priv->floor_listener);
  if (!priv->floor_manager)
    return;
  gboolean has_floor = FALSE;
  g_object_get(priv->floor_listener, "has-floor", &has_floor, NULL);
  // On hold with the floor in hand, the call gives the floor up and does not reconnect. On hold
  // without it, control goes on to the connect below.
  if (kez_negotiator_is_on_hold(priv->negotiator) && has_floor) {
    kez_floor_manager_release_floor(priv->floor_manager);
    return;
  }
  // g_object_get returns a reference, which is released below. Connecting takes floor details from
  // both sides; when either has none, the floor manager keeps its present state.
  KezFloorControlInfo *remote = NULL;
  g_object_get(endpoint, "floor-control-info", &remote, NULL);
  if (remote) {
    KezFloorControlInfo *local = kez_negotiator_get_local_floor_control_info(priv->negotiator);
    if (local)
      kez_floor_manager_connect(priv->floor_manager, priv->floor_listener, local, remote);
    g_clear_object(&local);
    g_object_unref(remote);
  }
}

// For callers that do not follow the outcome: it drops the task reference that queue_task returns.
// The delegate reference is used up too, so a newly made delegate can be passed in directly.
void queue_toggle(KezConference *self, gpointer delegate, const gchar *label)
{
  KezTask *task = kez::conference::queue_task(self, KEZ_TASK_DELEGATE(delegate), label);
  g_clear_object(&task);
}

// The flag and the refresh share one locked section, so no other thread can come between them. It
// takes the lock itself and must not be called with the lock held, as a GMutex is not recursive.
void set_presentation_sending(KezConference *self, gboolean sending)
{
  g_mutex_lock(&self->priv->mutex);
  self->priv->sending_presentation = sending;
  kez::conference::refresh_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

// The new status-listener list goes to the controller as a new object: lists are never
// changed once published, so readers walk them without a lock.
void publish_status_listeners_locked(KezConference *self, KezConferenceStatusListenerList *list)
{
  // The list reference passed in is kept by this field. The controller gets the same object,
  // because emit reads the list from there and not from here.
  g_clear_object(&self->priv->status_listeners);
  self->priv->status_listeners = list;
  if (self->priv->media_controller)
    g_object_set(self->priv->media_controller, "listeners", list, NULL);
}

// Returns a new list that the caller owns, in the old order and without the skipped listener. A
// NULL skip matches no entry and so gives a plain copy, which is how a listener is added; a NULL
// list gives an empty one.
KezConferenceStatusListenerList *copy_without(KezConferenceStatusListenerList *list,
                                              KezConferenceStatusListener *skip)
{
  KezConferenceStatusListenerList *copy = kez_conference_status_listener_list_new();
  gint n = list ? kez_conference_status_listener_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    // The list hands out a reference with each item, so it is given back whether or not the item
    // was copied.
    KezConferenceStatusListener *l = kez_conference_status_listener_list_get_at(list, i);
    if (l != skip)
      kez_conference_status_listener_list_append(copy, l);
    g_object_unref(l);
  }
  return copy;
}

// Works on its own reference to the bin and takes no conference lock, so the figures can also be
// read while a refresh is going on.
gint bin_int(KezConference *self, const gchar *property, gint fallback)
{
  KezConferenceBin *bin = kez_conference_get_conference_bin(self);
  if (!bin)
    return fallback;
  // A bin without the figure gives the fallback: asking for a property it lacks only warns.
  gint value = fallback;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(bin), property))
    g_object_get(bin, property, &value, NULL);
  g_object_unref(bin);
  return value;
}

} // namespace

/* ---- internal helpers shared with the call's tasks and handlers ---- */

namespace kez::conference
{

// Walks the list object that was current at the start. A listener that adds or removes listeners
// during the event publishes another list, and the change counts from the next event on. Call it
// without the conference lock, since adding and removing take that lock.
void emit(KezConference *self, const StatusEvent &event)
{
  KezMediaController *mc = self->priv->media_controller;
  KezConferenceStatusListenerList *list = NULL;
  // This reference keeps the list alive even if another one is published while the events run.
  if (mc)
    g_object_get(mc, "listeners", &list, NULL);
  gint n = list ? kez_conference_status_listener_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezConferenceStatusListener *l = kez_conference_status_listener_list_get_at(list, i);
    event(l, self);
    g_object_unref(l);
  }
  g_clear_object(&list);
}

// The call knows its manager only through a weak reference, so that it does not keep the manager
// alive. The result is a strong reference to release, or NULL once the manager is gone, and
// callers have to handle both.
KezConferenceManager *dup_manager(KezConference *self)
{
  return static_cast<KezConferenceManager *>(g_weak_ref_get(&self->priv->conference_manager));
}

// True from the stop request onwards. Close sets stop_task back to NULL, but closing is set by
// then, so the answer does not flip back in between.
bool stop_requested(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  const bool requested = priv->closed || priv->closing || priv->stop_task;
  g_mutex_unlock(&priv->mutex);
  return requested;
}

// The bits go to the manager unchanged. With no manager left the notice is dropped.
void notify_task(KezConference *self, guint32 bits)
{
  KezConferenceManager *manager = dup_manager(self);
  if (manager)
    kez_conference_manager_notify_conference_task(manager, self, bits);
  g_clear_object(&manager);
}

// Gives the caller a reference to the queued task, or NULL when it was not accepted;
// kez_conference_add_task has then already failed a promise waiting on it. The delegate reference
// is used up in both cases.
KezTask *queue_task(KezConference *self, KezTaskDelegate *delegate, const gchar *label)
{
  KezTask *task = kez_conference_create_task(self, delegate, label);
  if (!kez_conference_add_task(self, task))
    g_clear_object(&task);
  return task;
}

// Rebuilds the bin's settings and both endpoints from the current fields, so the pattern is to
// change a field, keep the lock and call this. While it returns early, before the pipeline is
// attached, the changed field simply waits for the next refresh.
void refresh_locked(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  // Media sessions live in the main pipeline: nothing to update before the bin is in it.
  if (priv->closing || !priv->conference_bin || !priv->mainpipeline_attached)
    return;
  KEZ_ASSERT(priv->floor_manager);
  // A presentation is kept apart from the main stream only if the far end supports that and the
  // floor is connected. In other cases a presentation being sent is put into the main stream.
  gboolean floor_presentation = kez_negotiator_far_end_supports_presentation(priv->negotiator) &&
                                kez_floor_manager_is_connected(priv->floor_manager);
  gint config_cpu = 100;
  gint max_out = 0;
  g_object_get(priv->config, "cpu-score", &config_cpu, "max-media-out-kbitrate", &max_out, NULL);
  // The smaller score wins: an override of 100 with a configured 50 gives 50, while an override of
  // 30 with the same 50 stays 30.
  g_object_set(priv->conference_bin, "speaker-level", priv->speaker_volume_level, "speaker-mute",
               priv->speaker_mute, "presentation-in-main-stream",
               priv->sending_presentation && !floor_presentation, "cpu-score",
               MIN(priv->cpu_score_override, config_cpu), "multi-stream", priv->multi_participant,
               "connection-manager", priv->connection_manager, NULL);
  // Read back from the bin and not reused from above, so the remote endpoint is built on the value
  // the bin reports.
  gboolean in_main = FALSE;
  g_object_get(priv->conference_bin, "presentation-in-main-stream", &in_main, NULL);
  KezMediaEndpoint *remote = kez_negotiator_build_current_remote_endpoint(
      priv->negotiator, priv->mic_mute, priv->camera_mute, priv->sending_presentation, max_out,
      priv->media_controller, in_main, priv->mrc);
  KezMediaEndpoint *local =
      kez_negotiator_create_current_local_endpoint(priv->negotiator, priv->receiving_presentation);
  // Both endpoints are made afresh for this one call and released right after it; nothing here
  // keeps them for the next refresh.
  kez_conference_bin_make_and_update_media_sessions(priv->conference_bin, local, remote);
  g_clear_object(&local);
  g_clear_object(&remote);
}

// Common path of the outgoing updates. It claims the update under the lock and queues the task
// without it. NULL comes back for a NULL endpoint, a refusal and a failed queueing, but also when
// no promise was asked for, so NULL alone does not prove a failure.
KezPromise *queue_outgoing_update(KezConference *self, KezMediaEndpoint *endpoint,
                                  bool want_promise)
{
  if (!endpoint)
    return NULL;
  // The update works on a copy taken at the time of the call, which leaves the caller free to
  // release its endpoint on return.
  KezMediaEndpoint *copy = kez_media_endpoint_copy(endpoint);
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (!may_queue_locked(self) || kez_conference_get_state(self) != KEZ_CONFERENCE_CONNECTED) {
    g_debug("%s: %s Cannot send update, already one in progress.", "send_update", priv->debug_name);
    g_mutex_unlock(&priv->mutex);
    g_object_unref(copy);
    return NULL;
  }
  // While this is FALSE, far-end offers that want an answer are turned away. The counter keeps it
  // so until the last of several updates is done: with two queued, the first to finish leaves 1
  // and the flag stays FALSE.
  priv->allow_incoming_update = FALSE;
  priv->outgoing_updates++;
  // Made under the lock that cleared the flag: an incoming update finishing on another thread
  // sets it again as soon as the lock is free.
  KezOutgoingUpdateDelegate *delegate = kez_outgoing_update_delegate_new(self, copy);
  g_mutex_unlock(&priv->mutex);
  KezTask *task = kez_conference_create_task(self, KEZ_TASK_DELEGATE(delegate), "outgoing update");
  g_object_unref(copy);
  // The promise exists before the task can run, so its outcome cannot be missed.
  KezPromise *promise = want_promise ? kez_promise_new(task) : NULL;
  // No task will run to undo the claim, so the count and the flag are put back here. Without this
  // the far end's offers would stay shut out.
  if (!kez_conference_add_task(self, task)) {
    outgoing_update_done(self);
    g_clear_object(&promise);
  }
  g_object_unref(task);
  return promise;
}

// Pairs with the increment in queue_outgoing_update, and the count cannot go below zero. The lock
// is released before the last call because kez_conference_unlock_update_progress takes it again.
void outgoing_update_done(KezConference *self)
{
  g_mutex_lock(&self->priv->mutex);
  if (self->priv->outgoing_updates > 0)
    self->priv->outgoing_updates--;
  g_mutex_unlock(&self->priv->mutex);
  kez_conference_unlock_update_progress(self);
}

// With send_accept set, an update is dropped while another is in progress; without it, the update
// goes on whatever the flag says. The flag is then taken, which holds off the next offer.
void queue_incoming_update_locked(KezConference *self, gint call_id, KezMediaEndpoint *endpoint,
                                  gboolean send_accept)
{
  KezConferencePrivate *priv = self->priv;
  if (!priv->allow_incoming_update && send_accept)
    return;
  priv->allow_incoming_update = FALSE;
  KezTask *task = kez_conference_create_task(
      self,
      KEZ_TASK_DELEGATE(kez_incoming_update_delegate_new(self, call_id, endpoint, send_accept)),
      "incoming conference update");
  KezConferenceManager *manager = dup_manager(self);
  gboolean added = manager && kez_conference_manager_add_task(manager, self, task);
  // After a failed add there is no task that could open the flag again later, so it is opened at
  // once.
  if (!added)
    priv->allow_incoming_update = TRUE;
  g_clear_object(&manager);
  g_object_unref(task);
}

} // namespace kez::conference

using kez::conference::emit;

/* ---- lifecycle ---- */

void kez_conference_init_hook(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  g_weak_ref_init(&priv->conference_manager, NULL);
  g_mutex_init(&priv->state_lock);
  g_cond_init(&priv->state_cond);
  g_mutex_init(&priv->info_lock);
  priv->signal_handler_ids = g_array_new(FALSE, FALSE, sizeof(gulong));
  // Set by hand because GObject private data starts out zeroed, and FALSE would turn away the far
  // end's first update.
  priv->allow_incoming_update = TRUE;
  // Minus one stands for not known yet, as 0 passes as a rate in the asserts of the prepare steps.
  // For port_block it means no block held, since close gives back blocks numbered 0 or higher.
  priv->initial_send_rate = -1;
  priv->initial_recv_rate = -1;
  priv->port_block = -1;
}

// The parts are built in the order they need each other: the controller takes the listener list,
// the bin takes the controller, and the negotiator takes an endpoint that already carries the
// floor user id. The config and the bitrate policy must be given at construction, or the asserts
// fail.
void kez_conference_constructed_hook(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  // Taken at the start because the floor user id below is this same number.
  priv->conference_id = kez_conference_allocate_a_conference_id();
  KEZ_ASSERT(priv->config);
  KEZ_ASSERT(priv->bitrate_policy);
  priv->status_listeners = kez_conference_status_listener_list_new();
  priv->media_controller = kez_media_controller_new(self, priv->status_listeners);
  priv->mrc = kez_media_resilience_control_new();
  priv->conference_bin = kez_conference_bin_new(self, priv->main_context,
                                                KEZ_MEDIA_FLOW_LISTENER(priv->media_controller));
  g_object_set(priv->conference_bin, "debug-name", priv->debug_name, NULL);
  // Provisioning data may be absent, and then the bin keeps its own mtu and flux_enabled stays
  // FALSE. When there is some, it must carry a configuration.
  KezProvData *prov = NULL;
  g_object_get(priv->config, "prov-data", &prov, NULL);
  if (prov) {
    KezConfiguration *configuration = NULL;
    g_object_get(prov, "configuration", &configuration, NULL);
    KEZ_ASSERT(configuration);
    gint mtu = 0;
    gchar *vevo = NULL;
    g_object_get(configuration, "mtu", &mtu, "vevo", &vevo, NULL);
    g_object_set(priv->conference_bin, "mtu", mtu, NULL);
    // The comparison ignores case, so ON and on count as well. NULL and other text mean off.
    priv->flux_enabled = g_ascii_strcasecmp(vevo ? vevo : "", "On") == 0;
    g_free(vevo);
    g_object_unref(configuration);
    g_object_unref(prov);
  }
  priv->stream_manager = kez_conference_stream_manager_new(priv->main_context, self);
  priv->refer_task_manager = kez_task_manager_new();
  KezMediaEndpoint *capabilities = NULL;
  g_object_get(priv->config, "local-capabilities", &capabilities, NULL);
  // A copy, so that this call's user id is not written into the endpoint held by the config.
  // Without configured capabilities the call starts from a new endpoint.
  KezMediaEndpoint *local =
      capabilities ? kez_media_endpoint_copy(capabilities) : kez_media_endpoint_new();
  g_clear_object(&capabilities);
  KezFloorControlInfo *floor_info = NULL;
  g_object_get(local, "floor-control-info", &floor_info, NULL);
  if (floor_info) {
    g_object_set(floor_info, "user-id", priv->conference_id, NULL);
    g_object_unref(floor_info);
  }
  priv->negotiator = kez_negotiator_new(local, KEZ_HOLD_OBSERVER(self));
  g_object_unref(local);
  priv->storyboard = kez_conference_storyboard_new(priv->dir);
  priv->info_listeners = kez_conference_info_listener_list_new();
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(self);
  // The conference listens to its own info events. The list has to exist by now, because adding to
  // a NULL list quietly does nothing. Close takes this registration back.
  kez_conference_add_conference_info_listener(self, KEZ_CONFERENCE_INFO_LISTENER(self));
  priv->jitterbuffer_manager = kez_jitterbuffer_manager_new(self);
  // Without a main context there is no periodic timer, and close allows for the NULL.
  if (priv->main_context) {
    priv->timer = KEZ_TIMER(kez_default_timer_new(priv->main_context));
    kez_timer_set_periodic_timeout_seconds(priv->timer, kTimerPeriodSeconds,
                                           KEZ_TIMER_LISTENER(self));
  }
}

// GObject may run dispose more than once, so each field is set to NULL as it is released and a
// second pass finds nothing to do.
void kez_conference_dispose_hook(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  g_clear_object(&priv->stream_manager);
  g_clear_object(&priv->conference_bin);
  g_clear_object(&priv->jitterbuffer_manager);
  g_clear_object(&priv->storyboard);
  // Adding and removing info listeners test this pointer under the same lock, so a late call finds
  // NULL and leaves it at that.
  g_mutex_lock(&priv->info_lock);
  g_clear_object(&priv->info_listeners);
  g_mutex_unlock(&priv->info_lock);
}

// The last reference may go only after close. A call dropped while still open, or with its stop
// task still set, fails an assert here.
void kez_conference_finalize_hook(KezConference *self)
{
  KezConferencePrivate *priv = self->priv;
  KEZ_ASSERT(priv->closed);
  KEZ_ASSERT(priv->stop_task == NULL);
  g_array_unref(priv->signal_handler_ids);
  // No thread may still wait on the condition or hold one of these locks; GLib leaves the result
  // of clearing them undefined in that case.
  g_cond_clear(&priv->state_cond);
  g_mutex_clear(&priv->state_lock);
  g_mutex_clear(&priv->info_lock);
  g_clear_object(&priv->timer);
  g_clear_object(&priv->mrc);
  g_weak_ref_clear(&priv->conference_manager);
}

// The manager is handled apart from the other properties because it is stored as a weak reference.
// Other property ids are ignored here.
void kez_conference_custom_set_property(KezConference *self, guint prop_id, const GValue *value)
{
  if (prop_id == KEZ_CONFERENCE_PROP_CONFERENCE_MANAGER)
    g_weak_ref_set(&self->priv->conference_manager, g_value_get_object(value));
}

// g_weak_ref_get returns a strong reference and the value takes it over, so there is nothing to
// release here. The value holds NULL once the manager is gone.
void kez_conference_custom_get_property(KezConference *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_CONFERENCE_PROP_CONFERENCE_MANAGER)
    g_value_take_object(value, g_weak_ref_get(&self->priv->conference_manager));
}

// Only passes on the properties. The call itself is put together in
// kez_conference_constructed_hook, which needs them set by then.
KezConference *kez_conference_new(KezConfig *config, KezMainContextWrapper *main_context,
                                  KezBitrateAdaption *bitrate_policy, gint dir,
                                  const gchar *debug_name)
{
  return KEZ_CONFERENCE(g_object_new(KEZ_TYPE_CONFERENCE, "config", config, "main-context",
                                     main_context, "bitrate-policy", bitrate_policy, "dir", dir,
                                     "debug-name", debug_name, NULL));
}

// The atomic add returns the number before the increment: the first caller gets 1 and the next 2,
// even from different threads. Close does not give ids back for reuse.
gint kez_conference_allocate_a_conference_id(void)
{
  return g_atomic_int_add(&next_conference_id, 1);
}

// The caller frees the result. While no address has been set it is an empty string and not NULL,
// so it can be used without a check.
gchar *kez_conference_dup_conference_uri(void)
{
  g_mutex_lock(&conference_uri_lock);
  gchar *uri = g_strdup(conference_uri ? conference_uri : "");
  g_mutex_unlock(&conference_uri_lock);
  return uri;
}

// NULL is ignored, so an address once set can be replaced but not taken away.
void kez_conference_set_conference_uri(const gchar *uri)
{
  if (!uri)
    return;
  gchar *copy = g_strdup(uri);
  g_mutex_lock(&conference_uri_lock);
  // After the swap the local pointer holds the old string, which is then freed outside the lock.
  // Swapping keeps the locked part short.
  std::swap(conference_uri, copy);
  g_mutex_unlock(&conference_uri_lock);
  g_free(copy);
}

/* ---- call control ---- */

static void activate(KezConference *self, gboolean late, gint replaces_id)
{
  // Shared by start, start_late and replace, which differ only in the arguments; an id of -1 is
  // passed when no call is to be replaced. It only asks the manager to activate the call. The
  // manager is called after the unlock, so a stop may come in between.
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean may = may_queue_locked(self);
  g_mutex_unlock(&self->priv->mutex);
  if (!may)
    return;
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  if (manager)
    kez_conference_manager_activate_conference(manager, self, late, replaces_id);
  g_clear_object(&manager);
}

void kez_conference_start(KezConference *self)
{
  activate(self, FALSE, -1);
}

void kez_conference_start_late(KezConference *self)
{
  activate(self, TRUE, -1);
}

void kez_conference_replace(KezConference *self, gint replaced_id)
{
  activate(self, FALSE, replaced_id);
}

// Queues the start task itself. The stop check is made afresh, because a stop may have been
// requested since the activation was asked for. The task reference is not kept, as nobody here
// waits for the outcome.
void kez_conference_start_to_active(KezConference *self, gboolean late, gint replaces_id)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean may = may_queue_locked(self);
  g_mutex_unlock(&self->priv->mutex);
  if (!may)
    return;
  KezTask *task = kez::conference::queue_task(
      self, KEZ_TASK_DELEGATE(kez_conference_start_delegate_new(self, late, replaces_id)),
      "conference_start_delegate");
  g_clear_object(&task);
}

void kez_conference_stop(KezConference *self)
{
  kez_conference_stop_with_reason(self, KEZ_CONFERENCE_ENDED_LOCAL_HANGUP, "");
}

// The first stop wins: it sets stop_task, which makes later calls return at once and keeps other
// new work out through may_queue_locked. Once closing has begun, or with no manager, no stop task
// is made and only the running work is cancelled.
void kez_conference_stop_with_reason(KezConference *self, gint reason, const gchar *phrase)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  g_mutex_lock(&priv->mutex);
  if (priv->closed || priv->stop_task) {
    g_mutex_unlock(&priv->mutex);
    g_clear_object(&manager);
    return;
  }
  KezTask *stop = NULL;
  if (!priv->closing && manager) {
    stop = kez_conference_create_task(
        self,
        KEZ_TASK_DELEGATE(kez_conference_stop_delegate_new(
            self, reason, phrase ? phrase : "", priv->hangup_confirm_timeout_milliseconds)),
        "conference_stop_delegate");
    // Set before the unlock, so that of two threads asking to stop only one makes a task. The
    // field has its own reference; the local one is released at the end of this function.
    priv->stop_task = KEZ_TASK(g_object_ref(stop));
  }
  KezTaskManager *refer = ref_or_null(priv->refer_task_manager);
  g_mutex_unlock(&priv->mutex);
  // Outside the lock: the manager and the tasks call back into the conference.
  if (manager)
    kez_conference_manager_cancel_tasks(manager, self);
  if (refer) {
    kez_task_manager_cancel_current_task(refer);
    g_object_unref(refer);
  }
  // Queued after the cancelling above. The other way round the stop would be cancelled along with
  // the rest of the call's tasks.
  if (stop && !kez_conference_add_task(self, stop))
    g_warning("%s: %s: the stop could not be queued", G_STRFUNC, priv->debug_name);
  g_clear_object(&stop);
  g_clear_object(&manager);
}

// The two strings are not used: whichever session reports the failure, the whole call ends with
// the same reason.
void kez_conference_on_media_session_decryption_failure(KezConference *self, const gchar *,
                                                        const gchar *)
{
  kez_conference_stop_with_reason(self, KEZ_CONFERENCE_ENDED_DECRYPTION_FAILURE, "");
}

// The far end's description is in place and the signals are connected before the alert is
// confirmed, so that whatever the confirmation sets off finds the call prepared. An invite without
// a description skips the negotiator step. A call agent has to be set beforehand.
void kez_conference_notify_incoming(KezConference *self, gint incoming_id,
                                    KezMediaEndpoint *endpoint, KezMainPipeline *)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  kez_conference_set_state(self, KEZ_CONFERENCE_RINGING);
  g_mutex_lock(&priv->mutex);
  KezNegotiator *neg = ref_or_null(priv->negotiator);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  KezContact *contact = ref_or_null(priv->contact);
  g_mutex_unlock(&priv->mutex);
  KEZ_ASSERT(agent);
  if (endpoint)
    kez_negotiator_incoming_invite_endpoint(neg, endpoint);
  kez_conference_connect_active_signals(self);
  kez_call_agent_alert_confirm(agent, incoming_id, priv->conference_id, contact);
  g_clear_object(&neg);
  g_clear_object(&agent);
  g_clear_object(&contact);
}

// No promise is asked for, so there is no return value to release. A refused update shows only in
// the debug log.
void kez_conference_update(KezConference *self, KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  kez::conference::queue_outgoing_update(self, endpoint, false);
}

// The caller owns the promise. As one is asked for here, NULL means that the update was not
// queued.
KezPromise *kez_conference_outgoing_update_promise(KezConference *self, KezMediaEndpoint *endpoint)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return kez::conference::queue_outgoing_update(self, endpoint, true);
}

void kez_conference_update_with_current_endpoint(KezConference *self)
{
  KezPromise *promise = kez_conference_update_with_current_endpoint_promise(self);
  g_clear_object(&promise);
}

// Offers our signalled endpoint again as it stands. If the negotiator has none, the copy is NULL
// and so is the result.
KezPromise *kez_conference_update_with_current_endpoint_promise(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  KezMediaEndpoint *local = kez_conference_get_local_signaled_ep_copy(self);
  KezPromise *promise = kez::conference::queue_outgoing_update(self, local, true);
  g_clear_object(&local);
  return promise;
}

// The new rate is written to a copy of the signalled endpoint and queued as an update. A refused
// update therefore leaves the negotiator's own endpoint as it was.
void kez_conference_set_signaled_recv_rate(KezConference *self, gint kbps)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezMediaEndpoint *local = kez_conference_get_local_signaled_ep_copy(self);
  if (!local)
    return;
  kez_media_endpoint_set_and_distribute_bitrate(local, kbps);
  kez_conference_update(self, local);
  g_object_unref(local);
}

// Applies our new endpoint and then sends it. The negotiator and the media sessions change within
// one locked section, before the far end hears of it. Once closing has begun nothing is changed or
// sent.
void kez_conference_do_outgoing_update(KezConference *self, KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closing) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  KezMediaEndpoint *copy = kez_media_endpoint_copy(endpoint);
  kez_negotiator_set_local_signaled_ep_deprecate(priv->negotiator, copy);
  kez::conference::refresh_locked(self);
  // The agent is held by a reference because the session update goes out after the unlock, when
  // the field may already have changed.
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  g_mutex_unlock(&priv->mutex);
  if (agent) {
    kez_call_agent_update_session(agent, priv->conference_id, copy, FALSE);
    g_object_unref(agent);
  }
  g_object_unref(copy);
}

// The hold or resume update (@direction 1 hold, 0 resume); the negotiator tells the
// conference the new hold mode, so nothing here may hold the conference lock.
static KezPromise *outgoing_hold_resume(KezConference *self, gint direction, bool want_promise)
{
  // An update that cannot be sent must not leave the hold state changed behind it.
  g_mutex_lock(&self->priv->mutex);
  // An early check only, made before the negotiator is touched. queue_outgoing_update repeats it,
  // as a stop can arrive between the two.
  gboolean may = may_queue_locked(self);
  g_mutex_unlock(&self->priv->mutex);
  if (!may || kez_conference_get_state(self) != KEZ_CONFERENCE_CONNECTED) {
    g_debug("%s: %s Cannot send update, already one in progress.", "send_update",
            self->priv->debug_name);
    return NULL;
  }
  KezNegotiator *neg = NULL;
  g_object_get(self, "negotiator", &neg, NULL);
  if (!neg)
    return NULL;
  KezMediaEndpoint *endpoint = kez_negotiator_make_outgoing_hold_resume_endpoint(neg, direction);
  g_object_unref(neg);
  if (!endpoint)
    return NULL;
  // The manager is told of a hold before the update is queued. A resume skips this notice.
  if (direction == 1) {
    KezConferenceManager *manager = kez::conference::dup_manager(self);
    if (manager)
      kez_conference_manager_notify_conference_hold_direction(manager, self, 1);
    g_clear_object(&manager);
  }
  KezPromise *promise = kez::conference::queue_outgoing_update(self, endpoint, want_promise);
  g_object_unref(endpoint);
  return promise;
}

void kez_conference_hold(KezConference *self)
{
  KezPromise *promise = kez_conference_outgoing_hold_promise(self);
  g_clear_object(&promise);
}

KezPromise *kez_conference_outgoing_hold_promise(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  KezNegotiator *neg = NULL;
  g_object_get(self, "negotiator", &neg, NULL);
  gboolean held = neg && kez_negotiator_is_remote_held(neg);
  g_clear_object(&neg);
  // The negotiator already reports the hold, so no second one is sent. A promise without a task is
  // completed on the spot, and the caller can treat it like that of a real update.
  if (held) {
    KezPromise *done = kez_promise_new(NULL);
    kez_promise_set_success(done, done);
    return done;
  }
  return outgoing_hold_resume(self, 1, true);
}

// Does nothing while the manager reports an active call. NULL means that no resume was queued,
// whether for this reason or because the update was refused.
KezPromise *kez_conference_promise_resume_to_active(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  gboolean active = manager && kez_conference_manager_has_active_conference(manager);
  g_clear_object(&manager);
  return active ? NULL : outgoing_hold_resume(self, 0, true);
}

// The contact and the call agent are both preconditions, checked by assert; the request itself
// goes out on a held reference after the unlock.
void kez_conference_send_fur(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  KezCallAgent *agent = ref_or_null(self->priv->call_agent);
  gboolean has_contact = self->priv->contact != NULL;
  g_mutex_unlock(&self->priv->mutex);
  KEZ_ASSERT(has_contact);
  KEZ_ASSERT(agent);
  kez_call_agent_send_fur(agent, self->priv->conference_id);
  g_object_unref(agent);
}

// Blocks the calling thread for the tenth of a second between the start and the end of the tone,
// so keep it off threads that must stay responsive. The bin reference lasts over the whole wait.
void kez_conference_send_dtmf(KezConference *self, gint code)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferenceBin *bin = kez_conference_get_conference_bin(self);
  if (!bin)
    return;
  kez_conference_bin_send_dtmf(bin, code, TRUE);
  g_usleep(kDtmfToneUs);
  kez_conference_bin_send_dtmf(bin, code, FALSE);
  g_object_unref(bin);
}

// The caller keeps its own reference to the task whatever the result. FALSE means that there was
// no manager left or that it turned the task down.
gboolean kez_conference_add_task(KezConference *self, KezTask *task)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  g_return_val_if_fail(KEZ_IS_TASK(task), FALSE);
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  gboolean added = manager && kez_conference_manager_add_task(manager, self, task);
  g_clear_object(&manager);
  if (!added) {
    // Nobody will run it: its promise must not wait for an outcome.
    KezPromise *promise = NULL;
    g_object_get(task, "promise", &promise, NULL);
    if (promise) {
      kez_promise_set_failure(promise, promise);
      g_object_unref(promise);
    }
  }
  return added;
}

// Releases the delegate reference, so callers hand over a newly made delegate and must not use it
// afterwards. A call named a with the label b gives a task named [a] b.
KezTask *kez_conference_create_task(KezConference *self, KezTaskDelegate *delegate,
                                    const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  // Called with the conference lock held: the construct-time name is read without it.
  const gchar *name = self->priv->debug_name;
  gchar *task_name = g_strdup_printf("[%s] %s", name ? name : "", label ? label : "");
  KezTask *task =
      KEZ_TASK(g_object_new(KEZ_TYPE_TASK, "delegate", delegate, "debug-name", task_name, NULL));
  g_free(task_name);
  g_object_unref(delegate);
  return task;
}

// Ends when the state is reached, the call is closed or the state moves away from the goal. If the
// state is already the wanted one it returns TRUE without waiting.
gboolean kez_conference_wait_for_state(KezConference *self, gint wanted)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->state_lock);
  // The direction is fixed at the start. Taking plain numbers, from 1 with a goal of 3 a step to 2
  // keeps waiting, while a later step back to 1 ends the wait with FALSE.
  gboolean upwards = wanted > priv->state;
  while (priv->state != wanted) {
    g_mutex_lock(&priv->mutex);
    gboolean closed = priv->closed;
    g_mutex_unlock(&priv->mutex);
    if (closed)
      break;
    gint before = priv->state;
    g_cond_wait(&priv->state_cond, &priv->state_lock);
    if (priv->state != wanted &&
        ((upwards && priv->state < before) || (!upwards && priv->state > before)))
      break;
  }
  gboolean reached = priv->state == wanted;
  g_mutex_unlock(&priv->state_lock);
  return reached;
}

// The timeout is turned into microseconds of monotonic time, so 500 adds 500000. A negative one
// becomes the largest gint64, in effect no deadline. FALSE means that the time ran out before the
// close.
gboolean kez_conference_wait_for_closed_timeout(KezConference *self, gint64 timeout_ms)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  KezConferencePrivate *priv = self->priv;
  gint64 deadline =
      timeout_ms < 0 ? G_MAXINT64 : g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock(&priv->state_lock);
  // Close sets closed under the state lock and broadcasts: no wake-up is missed.
  while (!priv->closed) {
    // The flag is read once more after the loop, so a close that lands just as the time runs out
    // still counts.
    if (!g_cond_wait_until(&priv->state_cond, &priv->state_lock, deadline))
      break;
  }
  gboolean closed = priv->closed;
  g_mutex_unlock(&priv->state_lock);
  return closed;
}

// Must not be called from the thread that is to run the close: with no deadline it would wait for
// itself.
void kez_conference_wait_for_closed(KezConference *self)
{
  kez_conference_wait_for_closed_timeout(self, -1);
}

// Runs once: closing is set under the lock, so a second call returns at once, possibly before the
// first has finished. A stop must have been requested earlier, or the assert fails. The parts are
// picked up under the lock and shut down outside it, as they may call back into the conference.
void kez_conference_close(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closing) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->closing = TRUE;
  KEZ_ASSERT(priv->stop_task);
  // The field's own reference moves to the local, so no other thread can reach the timer through
  // the field from here on. stop_task is handled the same way below.
  KezTimer *timer = priv->timer;
  priv->timer = NULL;
  KezFloorManager *floor = ref_or_null(priv->floor_manager);
  KezTaskManager *refer = ref_or_null(priv->refer_task_manager);
  KezTask *stop = priv->stop_task;
  priv->stop_task = NULL;
  // The call's media ports go back to the allocator for later calls.
  KezPortRangeAllocator *ports = priv->port_block >= 0 ? ref_or_null(priv->port_allocator) : NULL;
  gint port_block = priv->port_block;
  // Marks the block as given back, so that it cannot be released a second time.
  priv->port_block = -1;
  g_mutex_unlock(&priv->mutex);

  if (ports) {
    // Blocks are returned only to the circular kind of allocator. With another kind just the
    // reference is dropped.
    if (KEZ_IS_CIRCULAR_PORT_ALLOCATOR(ports))
      kez_circular_port_allocator_release_range(KEZ_CIRCULAR_PORT_ALLOCATOR(ports), port_block);
    g_object_unref(ports);
  }

  if (timer) {
    // The conference is this timer's listener, so the timer is stopped ahead of the floor, the
    // tasks and the jitter-buffer manager.
    kez_timer_cancel_close(timer);
    g_object_unref(timer);
  }
  if (floor) {
    kez_floor_manager_disconnect(floor);
    g_object_unref(floor);
  }
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  if (manager)
    kez_conference_manager_cancel_tasks(manager, self);
  // Released only now, so the stop task stays valid while the manager cancels the call's tasks.
  g_clear_object(&stop);
  if (refer) {
    // The running refer task is cancelled before its manager is closed.
    kez_task_manager_cancel_current_task(refer);
    kez_task_manager_close(refer);
    g_object_unref(refer);
  }
  if (priv->jitterbuffer_manager)
    kez_jitterbuffer_manager_close(priv->jitterbuffer_manager);
  kez_conference_remove_conference_info_listener(self, KEZ_CONFERENCE_INFO_LISTENER(self));
  kez_dispatcher_thread_maybe_close(self);
  g_mutex_lock(&priv->state_lock);
  // The lock held for this helper is the state lock, not the conference lock.
  kez::conference::disconnect_signals_locked(self);
  g_mutex_unlock(&priv->state_lock);
  // Comes before closed is set, so a thread woken from waiting for the close finds the call
  // already taken off the manager.
  if (manager)
    kez_conference_manager_remove_conference(manager, self);
  g_clear_object(&manager);
  g_mutex_lock(&priv->state_lock);
  // The state, the flag and the broadcast share one hold of the state lock, so a waiter sees both
  // changes or neither. The flag is written under the conference lock as well, because
  // stop_requested reads it under that one.
  priv->state = KEZ_CONFERENCE_NULL;
  g_mutex_lock(&priv->mutex);
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
  g_cond_broadcast(&priv->state_cond);
  g_mutex_unlock(&priv->state_lock);
  // This happens after the waiters have been woken, so a thread returning from
  // kez_conference_wait_for_closed must not count on the stream manager being closed yet.
  if (priv->stream_manager)
    kez_conference_stream_manager_close(priv->stream_manager);
  g_object_set(self, "connection-manager", NULL, NULL);
}

/* ---- media, presentation and devices ---- */

static void mute_send(KezConference *self, gboolean KezConferencePrivate::*flag, gboolean mute,
                      const gchar *media_type)
{
  // Shared by the microphone and the camera; flag points to the member to change. Setting the
  // current value again does nothing. The refresh runs only if the negotiator returns TRUE, but
  // the flag is kept either way and goes into the next refresh.
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->*flag == mute) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->*flag = mute;
  if (kez_negotiator_set_enabled_send(priv->negotiator, media_type, "main", !mute,
                                      priv->media_controller))
    kez::conference::refresh_locked(self);
  g_mutex_unlock(&priv->mutex);
}

void kez_conference_mute_microphone(KezConference *self, gboolean mute)
{
  mute_send(self, &KezConferencePrivate::mic_mute, mute, "audio");
}

void kez_conference_mute_camera(KezConference *self, gboolean mute)
{
  mute_send(self, &KezConferencePrivate::camera_mute, mute, "video");
}

// Works on the bin directly and does without a refresh; the stored flag is what later refreshes
// pass on. Listeners hear of it after the unlock, and only when the value has really changed.
void kez_conference_mute_speaker(KezConference *self, gboolean mute)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean changed = priv->speaker_mute != mute;
  if (changed) {
    if (mute)
      kez_conference_bin_mute_speaker(priv->conference_bin);
    else
      kez_conference_bin_unmute_speaker(priv->conference_bin);
    priv->speaker_mute = mute;
  }
  g_mutex_unlock(&priv->mutex);
  if (changed)
    emit(self, [mute](KezConferenceStatusListener *l, KezConference *c) {
      kez_conference_status_listener_event_on_speaker_mute(l, c, mute);
    });
}

// Follows the speaker mute: the bin is set at once, the stored level serves later refreshes, and
// an unchanged level raises no event.
void kez_conference_set_speaker_level(KezConference *self, gint level)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean changed = priv->speaker_volume_level != level;
  if (changed) {
    kez_conference_bin_set_speaker_level(priv->conference_bin, level);
    priv->speaker_volume_level = level;
  }
  g_mutex_unlock(&priv->mutex);
  if (changed)
    emit(self, [level](KezConferenceStatusListener *l, KezConference *c) {
      kez_conference_status_listener_event_on_speaker_level_change(l, c, level);
    });
}

// The setting reaches the bin through the refresh. Before the bin is in the pipeline only the
// score is stored, and a later refresh applies it.
void kez_conference_set_resolution_preferences(KezConference *self, const gchar *text)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  update_resolution_locked(self, text);
  kez::conference::refresh_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

// Derived from the bin's present score, so it names the level in effect and not the text last set:
// High held down by a configured score of 50 reads back as Medium. Both comparisons are strict, so
// the setter's 60 gives Medium and its 30 gives Low.
gchar *kez_conference_get_resolution_preferences(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  if (!self->priv->conference_bin)
    return NULL;
  gint score = bin_int(self, "cpu-score", 0);
  return g_strdup(score > 60 ? "High" : score > 30 ? "Medium" : "Low");
}

// While a presentation is being sent only the window changes. Otherwise the window id is stored
// before the task is queued, because kez_conference_start_send_presentation reads it and does not
// begin sending with 0.
void kez_conference_start_presentation(KezConference *self, guint window_id)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  if (kez_conference_is_presentation_sending(self)) {
    if (manager)
      kez_conference_manager_update_grab_window_id(manager, window_id);
  } else {
    if (manager)
      kez_conference_manager_set_grab_window_id(manager, window_id);
    // Asked again because the call to the manager lies in between and another thread may have
    // started sending meanwhile.
    if (!kez_conference_is_presentation_sending(self))
      queue_toggle(self, kez_toggle_presentation_delegate_new(self, KEZ_TOGGLE_START),
                   "start presentation");
  }
  g_clear_object(&manager);
}

// Queued without a look at the sending flag; kez_conference_stop_send_presentation makes that
// check when it runs.
void kez_conference_stop_presentation(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  queue_toggle(self, kez_toggle_presentation_delegate_new(self, KEZ_TOGGLE_STOP),
               "stop presentation");
}

// A preview needs a presentation being sent, so without one no task is queued. The internal
// function checks once more, as the sending may end before it runs.
void kez_conference_start_presentation_preview(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (kez_conference_is_presentation_sending(self))
    queue_toggle(self, kez_toggle_presentation_preview_delegate_new(self, KEZ_TOGGLE_START),
                 "start presentation preview");
}

void kez_conference_stop_presentation_preview(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  queue_toggle(self, kez_toggle_presentation_preview_delegate_new(self, KEZ_TOGGLE_STOP),
               "stop presentation preview");
}

// With a connected floor this only requests it, and sending begins when
// kez_conference_floor_granted is called. Without one, sending starts directly. The choice is made
// under the lock and acted on after it, because both ways lead back into functions that take the
// lock.
void kez_conference_start_presentation_internal(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezFloorManager *floor = ref_or_null(priv->floor_manager);
  gboolean by_floor = floor && kez_negotiator_far_end_supports_presentation(priv->negotiator) &&
                      kez_floor_manager_is_connected(floor);
  g_mutex_unlock(&priv->mutex);
  if (by_floor)
    kez_floor_manager_request_floor(floor);
  else
    kez_conference_start_send_presentation(self);
  g_clear_object(&floor);
}

// The floor is released first. If that has already led to kez_conference_floor_revoked, the stop
// below finds the sending flag clear and returns, and the listeners hear of one stop.
void kez_conference_stop_presentation_internal(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezFloorManager *floor = NULL;
  g_object_get(self, "floor-manager", &floor, NULL);
  if (floor) {
    kez_floor_manager_release_floor(floor);
    g_object_unref(floor);
  }
  kez_conference_stop_send_presentation(self);
}

// Asks the negotiator to enable or disable the presentation; a refusal is reported to the
// listeners as a denied presentation instead of stopping the process.
static gboolean set_presentation_enabled(KezConference *self, gboolean enabled)
{
  // Changes the negotiator only; bringing the sessions into line is left to
  // set_presentation_sending. The denied event is sent after the unlock, so a listener may call
  // back.
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean result = kez_negotiator_set_enabled_send(priv->negotiator, "video", "presentation",
                                                    enabled, priv->media_controller);
  g_mutex_unlock(&priv->mutex);
  if (!result) {
    g_warning("%s: %s: the far end has no presentation session to %s", G_STRFUNC, priv->debug_name,
              enabled ? "enable" : "disable");
    emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
      kez_conference_status_listener_event_on_send_presentation_denied(l, c);
    });
  }
  return result;
}

// Reached directly or through a granted floor. A refusal by the negotiator ends it here, with the
// denied event already sent. The started event comes last, when the flag is set and the refresh
// has been made.
void kez_conference_start_send_presentation(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  guint window = kez_conference_get_presentation_window_id(self);
  if (!set_presentation_enabled(self, TRUE))
    return;
  if (window == 0)
    return;
  set_presentation_sending(self, TRUE);
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_send_presentation_started(l, c);
  });
}

// Returns at once when nothing is being sent, so a stop by the user and a revoked floor can follow
// each other. The preview ends before the sending flag is cleared. The manager's window goes back
// to 0 at the end, so a later start has to name its window again.
void kez_conference_stop_send_presentation(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (!kez_conference_is_presentation_sending(self))
    return;
  set_presentation_enabled(self, FALSE);
  kez_conference_stop_presentation_preview_internal(self);
  set_presentation_sending(self, FALSE);
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_send_presentation_stopped(l, c);
  });
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  if (manager)
    kez_conference_manager_set_grab_window_id(manager, 0);
  g_clear_object(&manager);
}

// Second half of kez_conference_start_presentation_internal for calls that use the floor.
void kez_conference_floor_granted(KezConference *self)
{
  kez_conference_start_send_presentation(self);
}

void kez_conference_floor_revoked(KezConference *self)
{
  kez_conference_stop_send_presentation(self);
}

// The denied event is sent even if no presentation was running. If one was, the listeners hear of
// its stop first.
void kez_conference_floor_denied(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  kez_conference_stop_send_presentation(self);
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_send_presentation_denied(l, c);
  });
}

// The controller is told to expect the presentation before the refresh, which uses the flag to
// build the local endpoint that lets it in.
void kez_conference_incoming_presentation_granted(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_debug("%s: %s", G_STRFUNC, self->priv->debug_name);
  kez_media_controller_expect_incoming_presentation(self->priv->media_controller);
  g_mutex_lock(&self->priv->mutex);
  self->priv->receiving_presentation = TRUE;
  kez::conference::refresh_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

// If no presentation is coming in, neither the controller nor the sessions are touched. Otherwise
// the steps mirror those of the grant, again with the controller first.
void kez_conference_incoming_presentation_ended(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_debug("%s: %s", G_STRFUNC, self->priv->debug_name);
  if (!kez_conference_is_presentation_receiving(self))
    return;
  kez_media_controller_expect_no_incoming_presentation(self->priv->media_controller);
  g_mutex_lock(&self->priv->mutex);
  self->priv->receiving_presentation = FALSE;
  kez::conference::refresh_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

// The caller releases the pipeline. The bin is only needed for the question, so its reference is
// dropped before returning; NULL also covers the case without a bin.
static KezMainPipeline *dup_main_pipeline(KezConference *self)
{
  KezConferenceBin *bin = kez_conference_get_conference_bin(self);
  if (!bin)
    return NULL;
  KezMainPipeline *pipeline = kez_conference_bin_get_main_pipeline(bin);
  g_object_unref(bin);
  return pipeline;
}

// Checks the flag again at the time of the work, because the sending can end between the request
// and this call.
void kez_conference_start_presentation_preview_internal(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (!kez_conference_is_presentation_sending(self))
    return;
  KezMainPipeline *pipeline = dup_main_pipeline(self);
  if (pipeline) {
    kez_main_pipeline_start_presentation_preview(pipeline);
    g_object_unref(pipeline);
  }
}

void kez_conference_stop_presentation_preview_internal(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezMainPipeline *pipeline = dup_main_pipeline(self);
  if (pipeline) {
    kez_main_pipeline_stop_presentation_preview(pipeline);
    g_object_unref(pipeline);
  }
}

// Far-end support is a precondition and not a case to report: ask kez_conference_fecc_enabled
// first, or the assert fails.
void kez_conference_fecc_start(KezConference *self, gint value)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KEZ_ASSERT(kez_conference_fecc_enabled(self));
  kez_conference_bin_fecc_start(self->priv->conference_bin, value);
}

void kez_conference_fecc_stop(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KEZ_ASSERT(kez_conference_fecc_enabled(self));
  kez_conference_bin_fecc_stop(self->priv->conference_bin);
}

void kez_conference_fecc_notify_received_caps(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  // Frames still queued for the H.224 service when the call ends are parsed afterwards: no
  // listener hears of the call after its end.
  if (kez::conference::stop_requested(self)) {
    g_debug("%s: %s is ending: far-end camera capabilities ignored", G_STRFUNC,
            self->priv->debug_name);
    return;
  }
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_fecc_enable(l, c, TRUE);
  });
}

// The listener must not be in the list yet, or the assert fails. The list in use is left alone: a
// copy gets the new entry and replaces it.
void kez_conference_add_status_listener(KezConference *self, KezConferenceStatusListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KEZ_ASSERT(KEZ_IS_CONFERENCE_STATUS_LISTENER(listener));
  g_mutex_lock(&self->priv->mutex);
  KEZ_ASSERT(self->priv->status_listeners);
  KEZ_ASSERT(!kez_conference_status_listener_list_has_item(self->priv->status_listeners, listener));
  KezConferenceStatusListenerList *list = copy_without(self->priv->status_listeners, NULL);
  kez_conference_status_listener_list_append(list, listener);
  publish_status_listeners_locked(self, list);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_conference_remove_status_listener(KezConference *self,
                                           KezConferenceStatusListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  // Copying and publishing share one locked section; if they did not, one of two changes made at
  // the same time could be lost. A listener that is not in the list is no error and just leads to
  // an equal copy.
  publish_status_listeners_locked(self, copy_without(self->priv->status_listeners, listener));
  g_mutex_unlock(&self->priv->mutex);
}

// Unlike the status listeners, this list is changed in place under a lock of its own. Adding a
// listener twice has no effect, and neither does adding one after dispose.
void kez_conference_add_conference_info_listener(KezConference *self,
                                                 KezConferenceInfoListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->info_lock);
  if (self->priv->info_listeners &&
      !kez_conference_info_listener_list_has_item(self->priv->info_listeners, listener))
    kez_conference_info_listener_list_append(self->priv->info_listeners, listener);
  g_mutex_unlock(&self->priv->info_lock);
}

void kez_conference_remove_conference_info_listener(KezConference *self,
                                                    KezConferenceInfoListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->info_lock);
  if (self->priv->info_listeners)
    kez_conference_info_listener_list_remove(self->priv->info_listeners, listener);
  g_mutex_unlock(&self->priv->info_lock);
}

// Ignored when there is no stream manager; the listener is not remembered for later.
void kez_conference_set_participant_listener(KezConference *self,
                                             KezConferenceParticipantListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (self->priv->stream_manager)
    kez_conference_stream_manager_set_participant_listener(self->priv->stream_manager, listener);
}

// Takes no lock, so a media session can report a mute while a refresh holds the conference lock.
void kez_conference_on_media_session_farend_mute(KezConference *self, const gchar *media_type,
                                                 const gchar *label, gboolean mute)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  kez_media_controller_on_remote_mute(self->priv->media_controller, media_type, label, mute);
}

/* ---- preparation steps of the start task ---- */

gboolean kez_conference_prepare_send_stream(KezConference *self)
{
  // The lock is held over the whole step, so restraint, rate and refresh belong together. The
  // suggested rate is applied before the refresh, so the endpoints built there already reflect it.
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  kez_negotiator_provide_and_update_restraint_remote_endpoint(
      priv->negotiator, priv->mic_mute, priv->camera_mute, priv->sending_presentation,
      priv->media_controller);
  kez_negotiator_apply_suggested_initial_send_rate(priv->negotiator,
                                                   priv->suggested_initial_send_rate);
  kez::conference::refresh_locked(self);
  // Read after the refresh to record the rate the call really starts with. The assert refuses a
  // negative result, which would look like the not-known mark from the init hook.
  priv->initial_send_rate = kez_negotiator_get_current_send_rate(priv->negotiator);
  KEZ_ASSERT(priv->initial_send_rate >= 0);
  if (!priv->floor_listener)
    priv->floor_listener = kez_floor_listener_new(self);
  KezFloorControlInfo *local = kez_negotiator_get_local_floor_control_info(priv->negotiator);
  KezFloorControlInfo *remote = kez_negotiator_get_remote_floor_control_info(priv->negotiator);
  // The floor is connected here only if both sides have described it already; otherwise a later
  // update with floor details can do it.
  if (local && remote && priv->floor_manager)
    kez_floor_manager_connect(priv->floor_manager, priv->floor_listener, local, remote);
  g_clear_object(&local);
  g_clear_object(&remote);
  g_mutex_unlock(&priv->mutex);
  return TRUE;
}

gboolean kez_conference_prepare_receive_stream(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // A suggestion of 0 or less, such as the -1 for none, leaves the rate alone. A larger one is
  // capped by our maximum, where 0 means no cap: 2000 with a maximum of 1500 gives 1500, and 2000
  // with a maximum of 0 stays 2000.
  if (priv->suggested_initial_recv_rate > 0) {
    gint max = kez_conference_get_max_recv_rate(self);
    gint rate =
        max > 0 ? MIN(priv->suggested_initial_recv_rate, max) : priv->suggested_initial_recv_rate;
    kez_negotiator_apply_receive_bitrate_constraint(priv->negotiator, rate);
  }
  kez::conference::refresh_locked(self);
  // As on the sending side, the starting rate is taken once the constraint and the refresh are
  // done.
  priv->initial_recv_rate = kez_negotiator_get_current_receive_rate(priv->negotiator);
  KEZ_ASSERT(priv->initial_recv_rate >= 0);
  g_mutex_unlock(&priv->mutex);
  return TRUE;
}

// Searches the bitrate database for the contact's address at the present network location and lets
// the selector pick both rates. Without a database, selector, agent, location or match both become
// -1, which also wipes an older suggestion. The prepare steps read the result, so this has to run
// before them.
void kez_conference_set_suggested_initial_rates(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // All four are referenced in one locked section and used after it, so the search does not hold
  // up other users of the lock.
  KezBitrateDatabase *db = ref_or_null(priv->bitrate_database);
  KezInitialBitrateSelector *selector = ref_or_null(priv->initial_bitrate_selector);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  KezContact *contact = ref_or_null(priv->contact);
  g_mutex_unlock(&priv->mutex);
  gint send = -1, recv = -1;
  if (db && selector && agent) {
    KezNetworkLocation *location = kez_call_agent_get_network_location(agent);
    if (location) {
      // The contact is required only here, where there is a location to search for.
      KEZ_ASSERT(contact);
      gchar *uri = NULL;
      g_object_get(contact, "uri", &uri, NULL);
      KezBitrateSearchResult *hit = kez_bitrate_database_search(db, location, uri);
      if (hit) {
        send = kez_initial_bitrate_selector_select_send_rate(selector, hit);
        recv = kez_initial_bitrate_selector_select_recv_rate(selector, hit);
        g_object_unref(hit);
      }
      g_free(uri);
      g_object_unref(location);
    }
  }
  g_mutex_lock(&priv->mutex);
  priv->suggested_initial_send_rate = send;
  priv->suggested_initial_recv_rate = recv;
  g_mutex_unlock(&priv->mutex);
  kez_log_audit_printf("Bitrate", "Suggested initial bitrates: send/recv: %d/%d kbps", send, recv);
  g_clear_object(&db);
  g_clear_object(&selector);
  g_clear_object(&agent);
  g_clear_object(&contact);
}

// The encryption capabilities follow from the transport the call agent uses, so without an agent
// nothing is set up. They are in place before the negotiator is asked to decide.
void kez_conference_setup_initial_encryption_details(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  KezNegotiator *neg = ref_or_null(priv->negotiator);
  g_mutex_unlock(&priv->mutex);
  if (agent) {
    gchar *transport = kez_call_agent_get_current_transport(agent);
    kez_negotiator_setup_local_media_encryption_capabilities(neg, transport);
    g_free(transport);
    kez_negotiator_maybe_decide_encryption(neg);
    g_object_unref(agent);
  }
  g_clear_object(&neg);
}

// Meant for a call between two parties; the assert rejects a multi-party one. Without a contact
// the participant is still added, with an empty address and name.
void kez_conference_create_initial_participants(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->multi_participant == FALSE);
  KezContact *contact = ref_or_null(priv->contact);
  g_mutex_unlock(&priv->mutex);
  gchar *uri = NULL, *name = NULL;
  if (contact)
    g_object_get(contact, "uri", &uri, "display-name", &name, NULL);
  KezParticipant *participant = kez_participant_new();
  g_object_set(participant, "uri", uri ? uri : "", "name", name ? name : "", NULL);
  kez_conference_stream_manager_add_p2p_participant(priv->stream_manager, participant);
  g_object_unref(participant);
  g_free(uri);
  g_free(name);
  g_clear_object(&contact);
}

// Takes over a new description from the far end, in contrast to kez_conference_do_outgoing_update
// for our own. The lock is dropped around the negotiator calls that can lead back into the
// conference and taken again for the floor and the refresh.
void kez_conference_update_pipeline_for_endpoint(KezConference *self, gint call_id,
                                                 KezMediaEndpoint *endpoint, gboolean accept)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  KezConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closing) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->update_counter++;
  KezNegotiator *neg = ref_or_null(priv->negotiator);
  KezCallAgent *agent = ref_or_null(priv->call_agent);
  g_mutex_unlock(&priv->mutex);
  // No update without a description, and none whose encryption does not fit ours.
  if (!endpoint || !kez_negotiator_check_updated_encryption_policy(neg, endpoint)) {
    g_clear_object(&neg);
    g_clear_object(&agent);
    // An update without a description is just skipped, while one that fails the encryption check
    // ends the call. The references are released before the stop.
    if (endpoint)
      kez_conference_stop_with_reason(self, KEZ_CONFERENCE_ENDED_ENCRYPTION_MISMATCH, "");
    return;
  }
  // Outside the lock: a new far-end direction reaches the hold observer (this conference).
  kez_negotiator_set_remote_signaled_endpoint(neg, endpoint);
  g_mutex_lock(&priv->mutex);
  // The floor is dealt with before the refresh, because the refresh asks whether it is connected
  // when it decides where the presentation goes.
  update_floor_locked(self, endpoint);
  kez::conference::refresh_locked(self);
  g_mutex_unlock(&priv->mutex);
  // The answer is given only after our own sessions have been refreshed for the new description.
  if (accept && agent) {
    // Our side is done: the far end may send its next update as soon as it has the answer,
    // and must not find the update flag still taken.
    kez_conference_unlock_update_progress(self);
    kez_negotiator_accept_incoming_update(neg, agent, call_id);
  }
  emit(self, [](KezConferenceStatusListener *l, KezConference *c) {
    kez_conference_status_listener_event_on_conference_updated(l, c);
  });
  g_clear_object(&neg);
  g_clear_object(&agent);
}

void kez_conference_unlock_update_progress(KezConference *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  // An update of ours still queued keeps the far end's offers out: queued behind it, one would
  // hold up the answer it waits for, as the far end answers ours only once its own is answered.
  self->priv->allow_incoming_update = self->priv->outgoing_updates == 0;
  g_mutex_unlock(&self->priv->mutex);
}

/* ---- accessors ---- */

gint kez_conference_get_state(KezConference *self)
{
  // The state has its own lock because waiting threads sleep on the condition that goes with it.
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), KEZ_CONFERENCE_NULL);
  g_mutex_lock(&self->priv->state_lock);
  gint state = self->priv->state;
  g_mutex_unlock(&self->priv->state_lock);
  return state;
}

// Each change wakes all waiting threads, which judge for themselves whether it is the one they
// want. The order of states is not checked here.
void kez_conference_set_state(KezConference *self, gint state)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->state_lock);
  self->priv->state = state;
  g_cond_broadcast(&self->priv->state_cond);
  g_mutex_unlock(&self->priv->state_lock);
}

// The storyboard was given the direction at construction and is asked for it here; 0 comes back
// when there is no storyboard.
gint kez_conference_get_direction(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  gint direction = 0;
  if (self->priv->storyboard)
    g_object_get(self->priv->storyboard, "direction", &direction, NULL);
  return direction;
}

// Assigned once during construction, so it is read without a lock.
gint kez_conference_get_conference_id(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return self->priv->conference_id;
}

gboolean kez_conference_has_id(KezConference *self, gint id)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return self->priv->conference_id == id;
}

// An empty display name counts as none and gives way to the address. The caller frees whichever
// string comes back; NULL means that there is no contact or that it has no address either.
gchar *kez_conference_get_remote_display_name(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  KezContact *contact = NULL;
  g_object_get(self, "contact", &contact, NULL);
  if (!contact)
    return NULL;
  gchar *name = NULL, *uri = NULL;
  g_object_get(contact, "display-name", &name, "uri", &uri, NULL);
  g_object_unref(contact);
  if (name && *name) {
    g_free(uri);
    return name;
  }
  g_free(name);
  return uri;
}

// Makes a getter that reads one flag under the conference lock. The value can change right after
// the return, and the getter must not be used with that lock held, as the lock is not recursive.
#define KEZ_CONFERENCE_FLAG_GETTER(fn, field)                                                      \
  gboolean fn(KezConference *self)                                                                 \
  {                                                                                                \
    g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);                                          \
    g_mutex_lock(&self->priv->mutex);                                                              \
    gboolean value = self->priv->field;                                                            \
    g_mutex_unlock(&self->priv->mutex);                                                            \
    return value;                                                                                  \
  }

// These give our own side's mute flags. For the far end's, the bin is asked in the two farend
// functions below.
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_is_microphone_mute, mic_mute)
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_is_camera_mute, camera_mute)
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_is_speaker_mute, speaker_mute)
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_is_presentation_sending, sending_presentation)
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_is_presentation_receiving, receiving_presentation)
KEZ_CONFERENCE_FLAG_GETTER(kez_conference_has_mcu_as_focus, has_focus)

gint kez_conference_get_speaker_level(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  g_mutex_lock(&self->priv->mutex);
  gint level = self->priv->speaker_volume_level;
  g_mutex_unlock(&self->priv->mutex);
  return level;
}

// No flag is stored for this: the bin is asked each time, and without a bin the answer is FALSE.
gboolean kez_conference_is_farend_microphone_mute(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return self->priv->conference_bin &&
         kez_conference_bin_is_farend_mic_mute(self->priv->conference_bin);
}

gboolean kez_conference_is_farend_camera_mute(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return self->priv->conference_bin &&
         kez_conference_bin_is_farend_cam_mute(self->priv->conference_bin);
}

// The id is kept by the manager. 0 stands both for no window and for no manager, and
// kez_conference_start_send_presentation treats the two alike.
guint kez_conference_get_presentation_window_id(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  KezConferenceManager *manager = kez::conference::dup_manager(self);
  guint id = 0;
  if (manager)
    id = kez_conference_manager_get_grab_window_id(manager);
  g_clear_object(&manager);
  return id;
}

// The two counters are read one after the other, so the sum may mix two moments. A counter the bin
// lacks adds 0.
gint kez_conference_get_media_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return bin_int(self, "incoming-audio-count", 0) + bin_int(self, "incoming-video-count", 0);
}

gint kez_conference_get_incoming_video_buffer_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return bin_int(self, "incoming-video-count", 0);
}

gint kez_conference_get_incoming_audio_buffer_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return bin_int(self, "incoming-audio-count", 0);
}

gint kez_conference_get_outgoing_video_buffer_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return bin_int(self, "outgoing-video-count", 0);
}

gint kez_conference_get_outgoing_audio_buffer_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return bin_int(self, "outgoing-audio-count", 0);
}

// The fallback is -1 and not 0 here, so that no figure at all can be told from a count of zero.
gint kez_conference_get_media_mark_count(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), -1);
  return bin_int(self, "media-mark-count", -1);
}

gint kez_conference_get_video_decoder_error_state(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return self->priv->conference_bin
             ? kez_conference_bin_get_video_decoder_error_state(self->priv->conference_bin)
             : 0;
}

void kez_conference_set_pli_enabled(KezConference *self, gboolean use_sip_fur,
                                    gboolean use_rtcp_pli)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (self->priv->conference_bin)
    kez_conference_bin_set_pli_enabled(self->priv->conference_bin, use_sip_fur, use_rtcp_pli);
}

gint kez_conference_get_receiving_pn_for_media_type(KezConference *self, const gchar *media_type)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return self->priv->conference_bin ? kez_conference_bin_get_receiving_pn_for_media_type(
                                          self->priv->conference_bin, media_type)
                                    : 0;
}

// Without a bin the answer is -1, which keeps it apart from a session numbered 0.
gint kez_conference_get_session_id(KezConference *self, const gchar *media_type, const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), -1);
  return self->priv->conference_bin
             ? kez_conference_bin_get_session_id(self->priv->conference_bin, media_type, label)
             : -1;
}

gchar *kez_conference_get_decoder_name(KezConference *self, const gchar *media_type,
                                       const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return self->priv->conference_bin ? kez_conference_bin_get_current_decoder_name(
                                          self->priv->conference_bin, media_type, label)
                                    : NULL;
}

gint kez_conference_get_last_dtmf_code(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), -1);
  return self->priv->conference_bin
             ? kez_conference_bin_get_last_dtmf_code(self->priv->conference_bin)
             : -1;
}

// Guards the encoder and video format figures below: outside the connected state they give NULL or
// 0 without asking the bin. The decoder name above has no such condition.
static bool connected_with_bin(KezConference *self)
{
  return self->priv->conference_bin && kez_conference_get_state(self) == KEZ_CONFERENCE_CONNECTED;
}

gchar *kez_conference_get_encoder_name(KezConference *self, const gchar *media_type,
                                       const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return connected_with_bin(self) ? kez_conference_bin_get_current_encoder_name(
                                        self->priv->conference_bin, media_type, label)
                                  : NULL;
}

KezVideoFormat *kez_conference_get_receiving_video_format(KezConference *self, const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return connected_with_bin(self)
             ? kez_conference_bin_get_receiving_video_format(self->priv->conference_bin, label)
             : NULL;
}

KezVideoFormat *kez_conference_get_transmitting_video_format(KezConference *self,
                                                             const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return connected_with_bin(self)
             ? kez_conference_bin_get_transmitting_video_format(self->priv->conference_bin, label)
             : NULL;
}

gfloat kez_conference_get_receiving_video_frame_rate(KezConference *self, const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0.0f);
  return connected_with_bin(self)
             ? kez_conference_bin_get_receiving_video_frame_rate(self->priv->conference_bin, label)
             : 0.0f;
}

gfloat kez_conference_get_transmitting_video_frame_rate(KezConference *self, const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0.0f);
  return connected_with_bin(self) ? kez_conference_bin_get_transmitting_video_frame_rate(
                                        self->priv->conference_bin, label)
                                  : 0.0f;
}

gint kez_conference_get_max_recv_rate(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  // Reads only the construct-time config: callable with the conference lock held.
  KezMediaEndpoint *capabilities = NULL;
  g_object_get(self->priv->config, "local-capabilities", &capabilities, NULL);
  // Stays 0 when the config has no capabilities, which kez_conference_prepare_receive_stream takes
  // as no limit.
  gint max = 0;
  if (capabilities) {
    g_object_get(capabilities, "max-kbitrate", &max, NULL);
    g_object_unref(capabilities);
  }
  return max;
}

// Gives the current rate: for receiving one figure serves as both, whereas for sending the
// negotiator is asked for two different ones.
gint kez_conference_get_signaled_recv_rate(KezConference *self)
{
  return kez_conference_get_current_recv_rate(self);
}

gint kez_conference_get_current_recv_rate(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return kez_negotiator_get_current_receive_rate(self->priv->negotiator);
}

// The configured ceiling that refresh_locked passes on for the remote endpoint, not the rate in
// use.
gint kez_conference_get_max_send_rate(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  gint max = 0;
  g_object_get(self->priv->config, "max-media-out-kbitrate", &max, NULL);
  return max;
}

gint kez_conference_get_current_send_rate(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  g_mutex_lock(&self->priv->mutex);
  gint rate = kez_negotiator_get_current_send_rate(self->priv->negotiator);
  g_mutex_unlock(&self->priv->mutex);
  return rate;
}

gint kez_conference_get_signaled_send_rate(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  g_mutex_lock(&self->priv->mutex);
  gint rate = kez_negotiator_get_send_rate(self->priv->negotiator);
  g_mutex_unlock(&self->priv->mutex);
  return rate;
}

// The refresh carries the rate to the media sessions, so it is left out while there are none. The
// negotiator keeps the rate for the refresh that creates them.
void kez_conference_set_current_send_rate(KezConference *self, gint kbps)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  kez_negotiator_set_current_send_rate(self->priv->negotiator, kbps);
  if (self->priv->conference_bin &&
      kez_conference_bin_has_media_sessions(self->priv->conference_bin))
    kez::conference::refresh_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

// Changes the control object only. That object is passed along whenever refresh_locked builds the
// remote endpoint, but no refresh is made here.
void kez_conference_set_current_fec_mode_for_media_type(KezConference *self,
                                                        const gchar *media_type, gint mode)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  g_mutex_lock(&self->priv->mutex);
  kez_media_resilience_control_set_fec_mode_for_media_type(self->priv->mrc, media_type, mode);
  g_mutex_unlock(&self->priv->mutex);
}

gint kez_conference_get_current_fec_mode_for_media_type(KezConference *self,
                                                        const gchar *media_type)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), -1);
  g_mutex_lock(&self->priv->mutex);
  gint mode = kez_media_resilience_control_get_fec_mode_for_media_type(self->priv->mrc, media_type);
  g_mutex_unlock(&self->priv->mutex);
  return mode;
}

gboolean kez_conference_is_fec_negotiated_for_media_type(KezConference *self,
                                                         const gchar *media_type)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean negotiated =
      kez_media_resilience_control_is_fec_negotiated_for_media_type(self->priv->mrc, media_type);
  g_mutex_unlock(&self->priv->mutex);
  return negotiated;
}

gboolean kez_conference_get_is_call_encrypted(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return kez_negotiator_is_call_encrypted(self->priv->negotiator);
}

// The hold state has a single owner, the negotiator; the conference keeps no flag of its own that
// could differ from it.
gboolean kez_conference_is_on_hold(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return kez_negotiator_is_on_hold(self->priv->negotiator);
}

gint kez_conference_peek_hold_mode(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 0);
  return kez_negotiator_get_hold_mode(self->priv->negotiator);
}

// Rests on the far end's H.224 support as the negotiator knows it. The two fecc functions above
// assert this result.
gboolean kez_conference_fecc_enabled(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return kez_negotiator_far_end_supports_h224(self->priv->negotiator);
}

// The copy belongs to the caller and is the one to use for edits, as
// kez_conference_set_signaled_recv_rate does.
KezMediaEndpoint *kez_conference_get_local_signaled_ep_copy(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return kez_negotiator_copy_local_signaled_ep(self->priv->negotiator);
}

// Returns the negotiator's own object with a reference added, not a copy, so a change to it also
// changes what the negotiator holds.
KezMediaEndpoint *kez_conference_get_local_signaled_ep(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  KezMediaEndpoint *local = kez_negotiator_peek_local_signaled_ep(self->priv->negotiator);
  return ref_or_null(local);
}

KezMediaEndpoint *kez_conference_get_remote_current_ep_copy(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return kez_negotiator_get_remote_current_ep_copy(self->priv->negotiator);
}

// Swaps the negotiator's endpoint and nothing else: there is no refresh and the far end is not
// told. kez_conference_do_outgoing_update does all three.
void kez_conference_replace_local_signaled_ep(KezConference *self, KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  kez_negotiator_set_local_signaled_ep_deprecate(self->priv->negotiator, endpoint);
}

// Called by the jitter-buffer manager and the media sessions, possibly while a refresh holds
// the conference lock: the bin is read without it.
void kez_conference_set_jitterbuffer_latency(KezConference *self, gint latency_ms)
{
  g_return_if_fail(KEZ_IS_CONFERENCE(self));
  if (self->priv->conference_bin)
    kez_conference_bin_set_jitterbuffer_latency(self->priv->conference_bin, latency_ms);
}

// Without a bin the answer is 40 milliseconds, the same as for an invalid conference.
gint kez_conference_get_jitterbuffer_latency(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), 40);
  return self->priv->conference_bin
             ? kez_conference_bin_get_jitterbuffer_latency(self->priv->conference_bin)
             : 40;
}

// Takes no lock, so it can be asked while the conference lock is held. A multi-party call gets
// FALSE even with the setting switched on.
gboolean kez_conference_get_vevo_enabled_without_locking(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  return self->priv->flux_enabled && !self->priv->multi_participant;
}

// Asked of the media controller, which is set at construction; the conference stores no copy of
// the answer.
gboolean kez_conference_is_audio_only(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  gboolean value = FALSE;
  g_object_get(self->priv->media_controller, "audio-only", &value, NULL);
  return value;
}

gboolean kez_conference_is_audio_only_degraded(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), FALSE);
  gboolean value = FALSE;
  g_object_get(self->priv->media_controller, "degraded", &value, NULL);
  return value;
}

// The caller releases the reference. NULL comes back once dispose has cleared the field, and the
// same goes for the stream manager and the bin below.
KezConferenceStoryboard *kez_conference_get_storyboard(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return ref_or_null(self->priv->storyboard);
}

KezConferenceStreamManager *kez_conference_get_stream_manager(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return ref_or_null(self->priv->stream_manager);
}

KezConferenceBin *kez_conference_get_conference_bin(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return ref_or_null(self->priv->conference_bin);
}

KezMediaResilienceControl *kez_conference_get_mrc(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return ref_or_null(self->priv->mrc);
}

// Without a stream manager the result is NULL and not an empty list, so check it before walking
// it.
KezParticipantList *kez_conference_get_participants(KezConference *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return self->priv->stream_manager
             ? kez_conference_stream_manager_get_participants(self->priv->stream_manager)
             : NULL;
}

KezParticipant *kez_conference_get_participant(KezConference *self, gint id)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE(self), NULL);
  return self->priv->stream_manager
             ? kez_conference_stream_manager_get_participant_by_id(self->priv->stream_manager, id)
             : NULL;
}
