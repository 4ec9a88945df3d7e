/* KezConferenceManager. Lock order: a conference's own locks may be held when it calls the
 * manager, so the manager never calls a conference while holding its mutex (it walks a
 * snapshot of the array instead), except on a conference nobody else can see yet. */
#include "kezconferencemanager.h"

#include <algorithm>

#include "kezactivateconferencedelegate.h"
#include "kezassert.h"
#include "kezautoacceptconferencelistener.h"
#include "kezcircularportallocator.h"
#include "kezconference.h"
#include "kezconferencemanager.priv.h"
#include "kezcontactmethod.h"
#include "kezdispatcherthread.h"
#include "kezelementfinder.h"
#include "kezgrabberfactory.h"
#include "kezmainlooprunner.h"
#include "kezmainpipeline.h"
#include "kezmediaendpoint.h"
#include "kezpbcontact.h"
#include "kezrendererfactory.h"

namespace
{

// How long closing waits for one conference before it gives up on it and goes on.
constexpr gint64 kCloseWaitMs = 10 * 1000;

// Takes a second reference to a field while the mutex is held, so that the caller can unlock and
// go on using the object even if another thread clears that field meanwhile. The caller must unref
// the result.
template <typename T> T *ref_or_null(T *object)
{
  return object ? (T *)g_object_ref(object) : NULL;
}

// The manager holds its factory only weakly. This turns the weak reference into a strong one that
// the caller must unref, or NULL once the factory is gone, so a caller either checks the result or
// asserts on it.
KezFactory *factory_ref(KezConferenceManager *self)
{
  return KEZ_FACTORY(g_weak_ref_get(&self->priv->factory_ref));
}

// The contact's uri becomes the media elements' conference address; unchanged without one.
void set_conference_uri(KezContact *contact)
{
  gchar *uri = NULL;
  if (contact)
    g_object_get(contact, "uri", &uri, NULL);
  kez_conference_set_conference_uri(contact ? uri : "");
  g_free(uri);
}

// Callers other than provide_conference_unlocked fetch the id before they lock the mutex, as the
// lock order demands. That one may ask under the mutex, since its conference has just been made
// and no other thread knows it.
gint conference_id_of(KezConference *conference)
{
  return kez_conference_get_conference_id(conference);
}

// Under the mutex: a new reference to every conference, in order.
std::vector<KezConference *> snapshot_unlocked(KezConferenceManagerPrivate *priv)
{
  std::vector<KezConference *> out;
  // The array pointer is NULL from the moment closing starts. The copy is then empty, so
  // operations that walk a snapshot quietly do nothing on a closed manager.
  if (priv->conferences)
    for (KezConference *c : *priv->conferences)
      out.push_back(KEZ_CONFERENCE(g_object_ref(c)));
  return out;
}

// The references in the copy keep each conference alive after the mutex is released, even if
// remove_conference drops it from the array in the middle of a walk. Give the list back with
// release_all.
std::vector<KezConference *> snapshot(KezConferenceManager *self)
{
  g_mutex_lock(&self->priv->mutex);
  std::vector<KezConference *> out = snapshot_unlocked(self->priv);
  g_mutex_unlock(&self->priv->mutex);
  return out;
}

// Call it without the mutex. One of these references may be the last, and the conference's
// teardown would then run inside this loop.
void release_all(std::vector<KezConference *> &list)
{
  for (KezConference *c : list)
    g_object_unref(c);
  list.clear();
}

// Under the mutex: the task manager associated with @id, asserted to exist (borrowed).
KezTaskManager *find_task_manager_for_conference(KezConferenceManagerPrivate *priv, gint id)
{
  KezTaskManagerList *list = priv->conference_task_managers;
  KezTaskManager *found = NULL;
  // The search ends at the first match. The reference from get_at is dropped in every round, so
  // the result lives only through the list: use it before unlocking, or take a reference of your
  // own as cancel_tasks does.
  for (gint i = 0; list && i < kez_task_manager_list_size(list) && !found; i++) {
    KezTaskManager *tm = kez_task_manager_list_get_at(list, i);
    if (kez_task_manager_get_associated_conference_id(tm) == id)
      found = tm;
    g_object_unref(tm);
  }
  KEZ_ASSERT(found);
  return found;
}

// The runner is needed only to reach its context and is released at once. The context goes to the
// caller, who must unref it.
KezMainContextWrapper *main_context_of(KezFactory *factory)
{
  KezMainLoopRunner *runner = kez_factory_get_main_loop_runner(factory);
  KEZ_ASSERT(runner);
  KezMainContextWrapper *context = kez_main_loop_runner_get_main_context(runner);
  g_object_unref(runner);
  return context;
}

// Under the mutex: the main pipeline, made on first need once a config is set.
void provide_main_pipeline_unlocked(KezConferenceManager *self)
{
  KezConferenceManagerPrivate *priv = self->priv;
  // Repeated calls are cheap: an existing pipeline is kept, and without a config nothing is tried.
  // A failed creation leaves the field NULL, so the next call or self view tries again.
  if (priv->main_pipeline || !priv->config)
    return;
  KezFactory *factory = factory_ref(self);
  if (!factory)
    return;
  KezRendererFactory *renderers = kez_factory_get_renderer_factory(factory);
  KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(factory);
  KezMainContextWrapper *context = main_context_of(factory);
  // The manager hands itself over as a plain GObject, which is the type that the on_grabber
  // functions at the end take as their first argument.
  priv->main_pipeline =
      kez_main_pipeline_new(G_OBJECT(self), priv->config, renderers, grabbers, context, NULL);
  // A missing pipeline does not stop a call from being created. provide_conference_unlocked then
  // skips attaching the conference bin and leaves "mainpipeline-attached" unset.
  if (!priv->main_pipeline)
    g_warning("%s: no main pipeline; calls of %s carry no media", G_STRFUNC, priv->debug_name);
  g_object_unref(context);
  if (grabbers)
    g_object_unref(grabbers);
  if (renderers)
    g_object_unref(renderers);
  g_object_unref(factory);
}

void provide_main_pipeline_and_update_config(KezConferenceManager *self)
{
  KEZ_ASSERT(self->priv->config);
  provide_main_pipeline_unlocked(self);
  // A pipeline from an earlier call may still carry the config it was built with, so the current
  // one is pushed before each incoming call. Outgoing calls only make sure that a pipeline exists.
  if (self->priv->main_pipeline)
    g_object_set(self->priv->main_pipeline, "config", self->priv->config, NULL);
}

void add_conference_to_recent_calls_unlocked(KezConferenceManagerPrivate *priv,
                                             KezConference *conference)
{
  // The list is NULL once dispose has dropped it, and recording a call is then skipped.
  if (!priv->recent_calls)
    return;
  KezContact *contact = NULL;
  g_object_get(conference, "contact", &contact, NULL);
  gchar *uri = NULL, *name = NULL;
  if (contact)
    g_object_get(contact, "uri", &uri, "display-name", &name, NULL);
  KezContactMethod *method = kez_contact_method_new();
  g_object_set(method, "uri", uri, NULL);
  KezPbContact *pb = kez_pb_contact_new();
  // The display name also serves as the entry's id, so "Ann" gives id "Ann", and a contact without
  // a name gives two empty strings. The uri travels separately in the contact method.
  g_object_set(pb, "display-name", name ? name : "", "id", name ? name : "", NULL);
  kez_pb_contact_add_contact_method(pb, method);
  // The entry gets the conference's storyboard, not the conference itself, so the manager hands
  // the recent calls no pointer to the call object.
  KezConferenceStoryboard *storyboard = kez_conference_get_storyboard(conference);
  KEZ_ASSERT(storyboard);
  kez_recent_calls_add_recent_call(priv->recent_calls, pb, storyboard);
  g_object_unref(storyboard);
  g_object_unref(pb);
  g_object_unref(method);
  g_free(uri);
  g_free(name);
  if (contact)
    g_object_unref(contact);
}

// Follows config, "prov-data", "configuration" and "multi-way-conference". A missing link anywhere
// on the way answers FALSE, and so does an empty address; only a non-empty address makes calls
// joinable.
gboolean is_joinable(KezConfig *config)
{
  KezProvData *prov = NULL;
  g_object_get(config, "prov-data", &prov, NULL);
  if (!prov)
    return FALSE;
  KezConfiguration *configuration = NULL;
  g_object_get(prov, "configuration", &configuration, NULL);
  g_object_unref(prov);
  if (!configuration)
    return FALSE;
  gchar *address = NULL;
  g_object_get(configuration, "multi-way-conference", &address, NULL);
  g_object_unref(configuration);
  const gboolean joinable = address && address[0];
  g_free(address);
  return joinable;
}

// Under the mutex: closes the task managers whose conference is gone.
void close_orphan_task_managers_unlocked(KezConferenceManagerPrivate *priv)
{
  KezTaskManagerList *list = priv->conference_task_managers;
  // Runs from the end because removal shifts the later entries down. With three entries, removing
  // index 2 leaves 1 and 0 where they were, while a forward walk would skip the entry after each
  // removed one.
  for (gint i = kez_task_manager_list_size(list) - 1; i >= 0; i--) {
    KezTaskManager *tm = kez_task_manager_list_get_at(list, i);
    const gint id = kez_task_manager_get_associated_conference_id(tm);
    gboolean alive = FALSE;
    if (priv->conferences)
      for (KezConference *c : *priv->conferences)
        alive = alive || kez_conference_has_id(c, id);
    if (!alive) {
      // The local reference from get_at keeps the task manager valid through both the close and
      // the removal from the list; it is dropped only after them.
      kez_task_manager_close(tm);
      kez_task_manager_list_remove(list, tm);
    }
    g_object_unref(tm);
  }
}

// Under the mutex: the common creation. Returns the caller's reference.
KezConference *provide_conference_unlocked(KezConferenceManager *self, gint direction,
                                           KezContact *contact, gboolean add_to_recent,
                                           const gchar *name)
{
  // Both kinds of call are built here. The caller must hold the mutex and must have checked that
  // no close was requested, because the conference array is NULL afterwards and the push below
  // relies on it.
  KezConferenceManagerPrivate *priv = self->priv;
  KezFactory *factory = factory_ref(self);
  KEZ_ASSERT(factory);
  KezFloorManager *floor = kez_factory_get_floor_manager(factory);
  KezBitrateDatabase *database = kez_factory_get_bitrate_database(factory);
  KezInitialBitrateSelector *selector = kez_factory_get_initial_bitrate_selector(factory);
  KezBitrateAdaption *adaption = kez_factory_get_bitrate_adaption(factory);
  KezConnectionManager *connections = kez_factory_get_connection_manager(factory);
  KezMainContextWrapper *context = main_context_of(factory);

  gchar *uri = NULL;
  g_object_get(contact, "uri", &uri, NULL);
  // Only the presence of a uri is checked here; the string itself is not kept. A contact without a
  // uri must not get this far.
  KEZ_ASSERT(uri);
  g_free(uri);

  // remove_conference leaves the task manager of a removed conference in the list, so late tasks
  // of that conference can still find it. Such leftovers are cleared only here, when the next
  // conference is made.
  close_orphan_task_managers_unlocked(priv);

  KEZ_ASSERT(priv->config);
  // The allocator is made for the first conference and then shared by all later ones, so ports are
  // handed out from one place. A port range changed in the config afterwards does not reach it.
  if (!priv->port_allocator) {
    gint start = 0, end = -1;
    KezMediaEndpoint *caps = NULL;
    g_object_get(priv->config, "local-capabilities", &caps, NULL);
    if (caps) {
      g_object_get(caps, "media-port-range-start", &start, "media-port-range-end", &end, NULL);
      g_object_unref(caps);
    } else {
      end = 0;
      start = 0;
    }
    // The second argument is one past the configured end: a range of 20000 to 20099 is passed as
    // 20000 and 20100. Without local capabilities both are 0. At this point caps is only a flag,
    // as its reference has already been dropped.
    priv->port_allocator =
        KEZ_PORT_RANGE_ALLOCATOR(kez_circular_port_allocator_new(start, caps ? end + 1 : 0));
  }

  KezConference *conference = kez_conference_new(priv->config, context, adaption, direction, name);
  // The new call starts with the manager's current mutes and speaker level. They are read under
  // the same lock hold that adds the conference to the array, so a change made at the same time
  // either shows up here or reaches the call through the setter's snapshot; none falls in between.
  g_object_set(conference, "conference-manager", self, "contact", contact, "call-agent",
               priv->call_agent, "floor-manager", floor, "port-allocator", priv->port_allocator,
               "mic-mute", priv->mic_mute, "camera-mute", priv->camera_mute, "speaker-mute",
               priv->speaker_mute, "speaker-volume-level", priv->speaker_level, "bitrate-database",
               database, "initial-bitrate-selector", selector, "connection-manager", connections,
               "is-joinable", is_joinable(priv->config), NULL);
  if (add_to_recent)
    add_conference_to_recent_calls_unlocked(priv, conference);
  // The array takes a reference of its own. The one from kez_conference_new goes back to the
  // caller, who may drop it without ending the call.
  priv->conferences->push_back(KEZ_CONFERENCE(g_object_ref(conference)));
  // With a pipeline at hand the conference's bin joins it right away, and the flag tells the
  // conference so. remove_conference is the counterpart that detaches the bin.
  if (priv->main_pipeline) {
    KezConferenceBin *bin = kez_conference_get_conference_bin(conference);
    kez_main_pipeline_attach_conference_bin(priv->main_pipeline, bin);
    if (bin)
      g_object_unref(bin);
    g_object_set(conference, "mainpipeline-attached", TRUE, NULL);
  }
  // Each conference gets its own task manager, tied to it by id. add_task, notify_conference_task
  // and cancel_tasks look it up by that id, so the pairing must be in the list before the
  // conference is handed out.
  KezTaskManager *tm = kez_task_manager_new();
  kez_task_manager_associate_with_conference(tm, conference_id_of(conference));
  kez_task_manager_list_append(priv->conference_task_managers, tm);
  g_object_unref(tm);

  // The getters gave out references that end here. The check for NULL lets a factory without one
  // of these services still produce a conference.
  for (GObject *o : {G_OBJECT(floor), G_OBJECT(database), G_OBJECT(selector), G_OBJECT(adaption),
                     G_OBJECT(connections), G_OBJECT(context), G_OBJECT(factory)})
    if (o)
      g_object_unref(o);
  return conference;
}

// Common path of both public create functions, which differ in whether the call enters the recent
// calls. Returns a new reference, or NULL once closing has started.
KezConference *create_outgoing(KezConferenceManager *self, KezContact *contact,
                               gboolean add_to_recent)
{
  KezConferenceManagerPrivate *priv = self->priv;
  set_conference_uri(contact);
  g_mutex_lock(&priv->mutex);
  if (priv->close_requested) {
    g_mutex_unlock(&priv->mutex);
    return NULL;
  }
  // The counter makes outgoing names unique: with the debug name "man" the third outgoing call is
  // "man3". Incoming calls do not count and share the name "man_incoming".
  priv->debug_conference_count++;
  gchar *name = g_strdup_printf("%s%d", priv->debug_name, priv->debug_conference_count);
  provide_main_pipeline_unlocked(self);
  KezConference *conference =
      provide_conference_unlocked(self, KEZ_CONFERENCE_OUTGOING, contact, add_to_recent, name);
  g_mutex_unlock(&priv->mutex);
  g_free(name);
  return conference;
}

// With its own reference the caller can notify the listener after unlocking, even if
// set_conference_listener clears the field in the meantime.
KezConferenceListener *conference_listener_ref(KezConferenceManager *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezConferenceListener *l = ref_or_null(self->priv->conference_listener);
  g_mutex_unlock(&self->priv->mutex);
  return l;
}

// ---- call-agent handlers (protocol thread) ----

void incoming_call_cb(KezCallAgent *, gint call_id, KezContact *contact, KezMediaEndpoint *offer,
                      gpointer data)
{
  // Builds the conference under the mutex, then binds the session to it and either rejects the
  // call or announces it with the mutex released. If nothing else takes a reference, the manager's
  // array alone keeps the call alive at the end.
  auto *self = KEZ_CONFERENCE_MANAGER(data);
  KezConferenceManagerPrivate *priv = self->priv;
  set_conference_uri(contact);
  g_mutex_lock(&priv->mutex);
  // Disconnecting the signal in close does not wait for a handler that is already running, so the
  // handler has to check again under the mutex.
  if (priv->close_requested || priv->closed) {
    g_mutex_unlock(&priv->mutex);
    g_debug("%s: manager closed, incoming call %d ignored", G_STRFUNC, call_id);
    return;
  }
  provide_main_pipeline_and_update_config(self);
  // A call is turned down only when both sides are known and their encryption capabilities do not
  // match. A call without an offer, or a config without local capabilities, counts as fitting.
  gboolean fits = TRUE;
  if (offer) {
    KezMediaEndpoint *caps = NULL;
    g_object_get(priv->config, "local-capabilities", &caps, NULL);
    fits = !caps || kez_media_endpoint_are_media_encryption_capabilities_compatable(caps, offer);
    if (caps)
      g_object_unref(caps);
  }
  gchar *name = g_strdup_printf("%s_incoming", priv->debug_name);
  KezConference *conference =
      provide_conference_unlocked(self, KEZ_CONFERENCE_INCOMING, contact, TRUE, name);
  g_free(name);
  // A call that arrives without a media offer is marked as late, so the conference knows that no
  // endpoint came with it; notify_incoming below then gets NULL for the offer.
  if (!offer)
    g_object_set(conference, "late", TRUE, NULL);
  KezMainPipeline *pipeline = ref_or_null(priv->main_pipeline);
  // The listener is fetched only for a call that fits, so a rejected call is never announced to
  // it. The references to pipeline and listener let the rest run without the mutex.
  KezConferenceListener *listener = fits ? ref_or_null(priv->conference_listener) : NULL;
  g_mutex_unlock(&priv->mutex);
  // The session must be bound to the conference (alerted) before it can be rejected.
  kez_conference_notify_incoming(conference, call_id, offer, pipeline);
  if (pipeline)
    g_object_unref(pipeline);
  if (!fits) {
    kez_conference_stop_with_reason(conference, 6, "");
  } else if (listener) {
    kez_conference_listener_event_on_incoming_conference(listener, conference);
  }
  if (listener)
    g_object_unref(listener);
  g_object_unref(conference);
}

void incoming_refer_cb(KezCallAgent *, gint call_id, const gchar *target, gpointer data)
{
  // Transfers a running call: finds the conference that owns the call id, creates an outgoing one
  // to the target and lets it replace the old. The search runs on a snapshot, since has_id is a
  // call into a conference.
  auto *self = KEZ_CONFERENCE_MANAGER(data);
  KezConference *old = NULL;
  std::vector<KezConference *> all = snapshot(self);
  for (KezConference *c : all)
    if (!old && kez_conference_has_id(c, call_id))
      old = KEZ_CONFERENCE(g_object_ref(c));
  release_all(all);
  if (!old) {
    g_debug("%s: no call %d, transfer to %s ignored", G_STRFUNC, call_id, target);
    return;
  }
  KezContact *contact = kez_contact_new(target);
  g_object_set(contact, "display-name", target, NULL);
  // Goes through the public function, so the transfer target also enters the recent calls. It
  // returns NULL when the manager is closing, and the old call is then left as it is.
  KezConference *fresh = kez_conference_manager_create_conference(self, contact);
  g_object_unref(contact);
  if (fresh) {
    gint level = 50;
    gboolean speaker = FALSE, camera = FALSE, mic = FALSE;
    // The new conference was seeded with the manager's values, but the old call may have been
    // muted or turned down on its own. Copying from the old call keeps what the user had, and it
    // happens before the replacement starts.
    g_object_get(old, "speaker-volume-level", &level, "speaker-mute", &speaker, "camera-mute",
                 &camera, "mic-mute", &mic, NULL);
    g_object_set(fresh, "speaker-volume-level", level, "speaker-mute", speaker, "camera-mute",
                 camera, "mic-mute", mic, NULL);
    // The old conference learns of its successor first; only then does the new one take over the
    // call with that id.
    kez_conference_notify_incoming_transfer(old, fresh);
    kez_conference_replace(fresh, call_id);
    g_object_unref(fresh);
  }
  g_object_unref(old);
}

// Under the mutex: the first live IM conference with @uri (new reference); drops dead entries.
KezImConference *find_im_conference_unlocked(KezConferenceManagerPrivate *priv, const gchar *uri)
{
  KezImConference *found = NULL;
  // The loop does not stop at the first match, so that each pass visits the whole list and clears
  // every dead entry. The found conference gets an extra reference, because the one from
  // g_weak_ref_get is dropped in each round.
  for (auto it = priv->im_conferences.begin(); it != priv->im_conferences.end();) {
    auto *im = (KezImConference *)g_weak_ref_get(*it);
    if (!im) {
      g_weak_ref_clear(*it);
      g_free(*it);
      it = priv->im_conferences.erase(it);
      continue;
    }
    if (!found && kez_im_conference_is_remote_uri(im, uri))
      found = KEZ_IM_CONFERENCE(g_object_ref(im));
    g_object_unref(im);
    ++it;
  }
  return found;
}

KezImConference *create_im_conference_unlocked(KezConferenceManagerPrivate *priv,
                                               KezContact *contact)
{
  KezImConference *im = kez_im_conference_new(contact, priv->call_agent);
  // GObject remembers the address of a GWeakRef, so it must not move. Each sits in its own
  // allocation and the vector holds pointers, which lets the vector grow without touching them.
  // Whoever removes an entry must clear the weak reference before freeing it.
  auto *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, im);
  priv->im_conferences.push_back(ref);
  return im;
}

void incoming_im_msg_cb(KezCallAgent *, KezContact *buddy, KezImMessage *message, gpointer data)
{
  // Routes a chat message to the conference with the sender's uri and creates one when none is
  // alive. Search and creation share one lock hold, so two messages arriving together from a new
  // sender cannot open two chats.
  auto *self = KEZ_CONFERENCE_MANAGER(data);
  KezConferenceManagerPrivate *priv = self->priv;
  KEZ_ASSERT(buddy);
  KEZ_ASSERT(message);
  gchar *uri = NULL;
  g_object_get(buddy, "uri", &uri, NULL);
  g_mutex_lock(&priv->mutex);
  KezImConference *im = find_im_conference_unlocked(priv, uri ? uri : "");
  if (!im) {
    im = create_im_conference_unlocked(priv, buddy);
    KEZ_ASSERT(im);
    // Only a chat opened by the far end is announced, and this happens before its first message is
    // delivered below. A chat made with create_im_conference is already known to its creator.
    if (priv->conference_listener)
      kez_conference_listener_event_on_incoming_im_conference(priv->conference_listener, im);
  }
  g_mutex_unlock(&priv->mutex);
  g_free(uri);
  // The message is handed over after unlocking. The reference from the search or the creation
  // keeps the chat alive until then; afterwards it lives only if somebody else took a reference.
  kez_im_conference_incoming_message(im, message);
  g_object_unref(im);
}

// Returns a new reference or NULL once the factory is gone. The device functions turn that into an
// empty answer or do nothing, rather than treating it as an error.
KezGrabberFactory *grabber_factory_of(KezConferenceManager *self)
{
  KezFactory *factory = factory_ref(self);
  if (!factory)
    return NULL;
  KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(factory);
  g_object_unref(factory);
  return grabbers;
}

KezRendererFactory *renderer_factory_of(KezConferenceManager *self)
{
  KezFactory *factory = factory_ref(self);
  if (!factory)
    return NULL;
  KezRendererFactory *renderers = kez_factory_get_renderer_factory(factory);
  g_object_unref(factory);
  return renderers;
}

// Not every grabber factory has to offer this property, and GObject logs a warning when an unknown
// one is set or read, so its presence is checked first. A NULL factory answers FALSE.
gboolean has_grab_window_id(GObject *grabbers)
{
  return grabbers && g_object_class_find_property(G_OBJECT_GET_CLASS(grabbers), "grab-window-id");
}

KezConferenceManagerStatusListener *status_listener_ref(KezConferenceManager *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezConferenceManagerStatusListener *l = ref_or_null(self->priv->status_listener);
  g_mutex_unlock(&self->priv->mutex);
  return l;
}

} // namespace

// ---- construction and life cycle ----

void kez_conference_manager_custom_set_property(KezConferenceManager *self, guint prop_id,
                                                const GValue *value)
{
  if (prop_id == KEZ_CONFERENCE_MANAGER_PROP_FACTORY)
    g_weak_ref_set(&self->priv->factory_ref, g_value_get_object(value));
}

void kez_conference_manager_custom_get_property(KezConferenceManager *self, guint prop_id,
                                                GValue *value)
{
  // g_weak_ref_get already returns a strong reference. Taking it passes that reference to the
  // value; g_value_set_object would add another and leak this one.
  if (prop_id == KEZ_CONFERENCE_MANAGER_PROP_FACTORY)
    g_value_take_object(value, g_weak_ref_get(&self->priv->factory_ref));
}

void kez_conference_manager_init_hook(KezConferenceManager *self)
{
  KezConferenceManagerPrivate *priv = self->priv;
  // The weak reference must be initialised before the "factory" property is set, because
  // g_weak_ref_set works only on an initialised one.
  g_weak_ref_init(&priv->factory_ref, NULL);
  priv->speaker_level = 50;
  // The array is held by pointer so that close can take it away as a whole. A NULL pointer then
  // tells the other functions that there are no conferences any more.
  priv->conferences = new std::vector<KezConference *>();
}

void kez_conference_manager_constructed_hook(KezConferenceManager *self)
{
  KezConferenceManagerPrivate *priv = self->priv;
  KezFactory *factory = factory_ref(self);
  // The factory has to be passed at construction and be alive at this point. The reference is
  // dropped again at once, so the manager does not keep its factory alive.
  KEZ_ASSERT(factory);
  g_object_unref(factory);
  priv->conference_task_managers = kez_task_manager_list_new();
  priv->recent_calls = kez_recent_calls_new(8);
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(self);
  // The manager's own queue, used for activations. It is separate from the list of per-conference
  // task managers and belongs to no conference id.
  priv->task_manager = kez_task_manager_new();
}

KezConferenceManager *kez_conference_manager_new(const gchar *debug_name, KezFactory *factory)
{
  return KEZ_CONFERENCE_MANAGER(g_object_new(KEZ_TYPE_CONFERENCE_MANAGER, "factory", factory,
                                             "debug-name", debug_name, NULL));
}

void kez_conference_manager_close(KezConferenceManager *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezConferenceManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // Only the first caller does the work. A second call returns at once, even while the first is
  // still waiting for conferences, so its return does not mean that closing is finished.
  if (priv->close_requested) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->close_requested = TRUE;
  // The handlers carry the manager as a bare pointer without a reference, so they must be
  // disconnected before it can go away. The ids are zeroed so that none is disconnected twice.
  for (gulong *id : {&priv->incoming_call_handler_id, &priv->incoming_refer_handler_id,
                     &priv->incoming_im_handler_id}) {
    if (*id && priv->call_agent)
      g_signal_handler_disconnect(priv->call_agent, *id);
    *id = 0;
  }
  // The array and its references pass to this function. From here on remove_conference finds
  // nothing to remove, so a conference that removes itself while stopping cannot disturb the loops
  // below.
  std::vector<KezConference *> *conferences = priv->conferences;
  priv->conferences = NULL;
  g_mutex_unlock(&priv->mutex);

  // Every conference is told to stop before the first wait, so they can wind down side by side.
  // The waits themselves follow one another: in the worst case three stuck conferences hold up
  // closing for 30 seconds.
  for (KezConference *c : *conferences)
    kez_conference_stop(c);
  for (KezConference *c : *conferences) {
    if (!kez_conference_wait_for_closed_timeout(c, kCloseWaitMs)) {
      gchar *name = NULL;
      g_object_get(c, "debug-name", &name, NULL);
      g_warning("%s: conference %s did not close within 10 s; going on without it", G_STRFUNC,
                name ? name : "?");
      g_free(name);
    }
    // active_conference holds no reference of its own. It has to be cleared before the array's
    // reference is dropped, or ref_active_conference could touch a freed object.
    g_mutex_lock(&priv->mutex);
    if (priv->active_conference == c)
      priv->active_conference = NULL;
    g_mutex_unlock(&priv->mutex);
    g_object_unref(c);
  }
  delete conferences;

  g_mutex_lock(&priv->mutex);
  KezMainPipeline *pipeline = ref_or_null(priv->main_pipeline);
  // Set only after the conferences were stopped and waited for; finalize asserts it. New
  // references are taken here so that the shutdown steps below run without the mutex.
  priv->closed = TRUE;
  KezTaskManagerList *task_managers = ref_or_null(priv->conference_task_managers);
  KezTaskManager *own = ref_or_null(priv->task_manager);
  g_mutex_unlock(&priv->mutex);
  if (pipeline) {
    kez_main_pipeline_stop(pipeline);
    g_object_unref(pipeline);
  }
  // The dispatcher and the task managers go last, because conferences may still post events and
  // tasks while they stop.
  kez_dispatcher_thread_maybe_close(self);
  if (task_managers) {
    // Walking the list without the mutex works because entries are added and removed only while a
    // conference is created, and creation is refused once a close was requested.
    for (gint i = 0; i < kez_task_manager_list_size(task_managers); i++) {
      KezTaskManager *tm = kez_task_manager_list_get_at(task_managers, i);
      kez_task_manager_close(tm);
      g_object_unref(tm);
    }
    g_object_unref(task_managers);
  }
  if (own) {
    kez_task_manager_close(own);
    g_object_unref(own);
  }
}

void kez_conference_manager_dispose_hook(KezConferenceManager *self)
{
  KezConferenceManagerPrivate *priv = self->priv;
  kez_conference_manager_close(self);
  g_mutex_lock(&priv->mutex);
  // GObject may run dispose more than once. Close guards itself, and this flag makes sure that the
  // fields are cleared and released a single time.
  const gboolean first = !priv->disposed;
  priv->disposed = TRUE;
  // The pointers are collected under the mutex but released after it, so that a teardown started
  // by the last reference does not run while the manager is locked.
  GObject *drop[] = {G_OBJECT(priv->conference_listener), G_OBJECT(priv->main_pipeline),
                     G_OBJECT(priv->recent_calls)};
  if (first) {
    priv->conference_listener = NULL;
    priv->main_pipeline = NULL;
    priv->recent_calls = NULL;
  }
  g_mutex_unlock(&priv->mutex);
  if (first)
    for (GObject *o : drop)
      if (o)
        g_object_unref(o);
}

void kez_conference_manager_finalize_hook(KezConferenceManager *self)
{
  KezConferenceManagerPrivate *priv = self->priv;
  // Dispose has run close by now, so the conference array is normally NULL already and the delete
  // below does nothing.
  KEZ_ASSERT(priv->closed);
  delete priv->conferences;
  priv->conferences = NULL;
  // GObject still knows the address of each weak reference, so it must be cleared before its
  // memory is freed.
  for (GWeakRef *ref : priv->im_conferences) {
    g_weak_ref_clear(ref);
    g_free(ref);
  }
  priv->im_conferences.clear();
  g_weak_ref_clear(&priv->factory_ref);
}

void kez_conference_manager_attach_call_agent(KezConferenceManager *self, KezCallAgent *call_agent)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezConferenceManagerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // One call agent per manager for its whole life: nothing here resets the field, not even close.
  // The agent is stored without taking a reference.
  KEZ_ASSERT(!priv->call_agent);
  KEZ_ASSERT(!priv->incoming_call_handler_id && !priv->incoming_refer_handler_id &&
             !priv->incoming_im_handler_id);
  priv->call_agent = call_agent;
  // The signals are connected while the mutex is held. A call arriving at once waits in its
  // handler until all three ids are stored, and so does a close that has to disconnect them.
  priv->incoming_call_handler_id =
      g_signal_connect(call_agent, "incoming-call", G_CALLBACK(incoming_call_cb), self);
  priv->incoming_refer_handler_id =
      g_signal_connect(call_agent, "incoming-refer", G_CALLBACK(incoming_refer_cb), self);
  priv->incoming_im_handler_id =
      g_signal_connect(call_agent, "incoming-im-message", G_CALLBACK(incoming_im_msg_cb), self);
  g_mutex_unlock(&priv->mutex);
}

void kez_conference_manager_attach_recent_calls(KezConferenceManager *self, KezRecentCalls *calls)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KEZ_ASSERT(calls);
  // Referencing the new list before releasing the old one makes it harmless to attach the same
  // list again: its count goes up by one and back down.
  g_object_ref(calls);
  g_mutex_lock(&self->priv->mutex);
  KezRecentCalls *old = self->priv->recent_calls;
  self->priv->recent_calls = calls;
  g_mutex_unlock(&self->priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_conference_manager_preload(KezConferenceManager *)
{
  kez_main_pipeline_startup();
}

// ---- conferences ----

KezConference *kez_conference_manager_create_conference(KezConferenceManager *self,
                                                        KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  return create_outgoing(self, contact, TRUE);
}

// For calls that the application did not ask for itself: they stay out of the recent calls, and
// the conference listener is told about them instead. add_conference_to_recent_calls can record
// one later.
KezConference *kez_conference_manager_internally_create_conference(KezConferenceManager *self,
                                                                   KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  KezConference *conference = create_outgoing(self, contact, FALSE);
  KezConferenceListener *listener = conference ? conference_listener_ref(self) : NULL;
  if (listener) {
    kez_conference_listener_event_on_internally_created_conference(listener, conference);
    g_object_unref(listener);
  }
  return conference;
}

KezImConference *kez_conference_manager_create_im_conference(KezConferenceManager *self,
                                                             KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  // Does not look for an existing chat, so two calls with one contact give two chats, and incoming
  // messages go to the older one that is still alive. The manager remembers the chat only weakly;
  // it ends when the caller and other holders drop it.
  g_mutex_lock(&self->priv->mutex);
  KezImConference *im = create_im_conference_unlocked(self->priv, contact);
  g_mutex_unlock(&self->priv->mutex);
  return im;
}

void kez_conference_manager_remove_conference(KezConferenceManager *self, KezConference *conference)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezConferenceManagerPrivate *priv = self->priv;
  // Asks the conference for its bin before locking, because the lock order forbids calling it
  // under the mutex.
  KezConferenceBin *bin = kez_conference_get_conference_bin(conference);
  KezConference *removed = NULL;
  g_mutex_lock(&priv->mutex);
  if (priv->conferences) {
    auto it = std::find(priv->conferences->begin(), priv->conferences->end(), conference);
    if (it != priv->conferences->end()) {
      // Takes over the array's reference instead of dropping it here. It is released as the very
      // last step, so the conference stays valid while its bin is being detached.
      removed = *it;
      priv->conferences->erase(it);
    }
  }
  KezMainPipeline *pipeline = ref_or_null(priv->main_pipeline);
  if (priv->active_conference == conference)
    priv->active_conference = NULL;
  g_mutex_unlock(&priv->mutex);
  // Runs even when the conference was no longer in the array, which is the normal case during
  // close: the bin still has to leave the pipeline.
  if (pipeline && bin)
    kez_main_pipeline_detach_conference_bin(pipeline, bin);
  if (pipeline)
    g_object_unref(pipeline);
  if (bin)
    g_object_unref(bin);
  if (removed)
    g_object_unref(removed);
}

gint kez_conference_manager_peek_conference_count(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), 0);
  g_mutex_lock(&self->priv->mutex);
  gint n = self->priv->conferences ? (gint)self->priv->conferences->size() : 0;
  g_mutex_unlock(&self->priv->mutex);
  return n;
}

KezConference *kez_conference_manager_get_conference(KezConferenceManager *self, gint index)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezConference *c = NULL;
  std::vector<KezConference *> *list = self->priv->conferences;
  // An index out of range, or a closed manager, gives NULL. Indexes shift when a conference is
  // removed, so a caller that wants to visit all of them gets a steadier view from
  // get_conference_list.
  if (list && index >= 0 && index < (gint)list->size()) {
    KEZ_ASSERT(KEZ_IS_CONFERENCE((*list)[index]));
    c = KEZ_CONFERENCE(g_object_ref((*list)[index]));
  }
  g_mutex_unlock(&self->priv->mutex);
  return c;
}

KezConferenceList *kez_conference_manager_get_conference_list(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  KezConferenceList *out = kez_conference_list_new();
  std::vector<KezConference *> all = snapshot(self);
  for (KezConference *c : all) {
    KEZ_ASSERT(KEZ_IS_CONFERENCE(c));
    kez_conference_list_append(out, c);
  }
  release_all(all);
  return out;
}

KezConference *kez_conference_manager_get_active_mcu_conference(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  std::vector<KezConference *> all = snapshot(self);
  KezConference *found = NULL;
  // The first match in creation order wins. The question is put to each conference on a snapshot,
  // with the mutex released.
  for (KezConference *c : all)
    if (!found && kez_conference_has_mcu_as_focus(c))
      found = KEZ_CONFERENCE(g_object_ref(c));
  release_all(all);
  return found;
}

gboolean kez_conference_manager_has_active_mcu_conference(KezConferenceManager *self)
{
  KezConference *c = kez_conference_manager_get_active_mcu_conference(self);
  if (!c)
    return FALSE;
  g_object_unref(c);
  return TRUE;
}

void kez_conference_manager_add_conference_to_recent_calls(KezConferenceManager *self,
                                                           KezConference *conference)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  add_conference_to_recent_calls_unlocked(self->priv, conference);
  g_mutex_unlock(&self->priv->mutex);
}

// ---- the active conference ----

gboolean kez_conference_manager_try_make_active(KezConferenceManager *self,
                                                KezConference *conference)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  // Test and assignment share one lock hold, so of two calls competing for the slot exactly one
  // gets TRUE. A conference that is active already gets FALSE as well. The pointer is stored
  // without a reference and must be cleared before the conference goes.
  gboolean made = self->priv->active_conference == NULL;
  if (made)
    self->priv->active_conference = conference;
  g_mutex_unlock(&self->priv->mutex);
  return made;
}

gboolean kez_conference_manager_has_active_conference(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean has = self->priv->active_conference != NULL;
  g_mutex_unlock(&self->priv->mutex);
  return has;
}

KezConference *kez_conference_manager_ref_active_conference(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  // The reference is taken under the same mutex under which close and remove_conference clear the
  // slot, so the pointer cannot go stale between reading and referencing it.
  KezConference *active = ref_or_null(self->priv->active_conference);
  g_mutex_unlock(&self->priv->mutex);
  return active;
}

void kez_conference_manager_notify_conference_hold_direction(KezConferenceManager *self,
                                                             KezConference *conference,
                                                             gint direction)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  // Direction 1 frees the active slot so that another call can claim it with try_make_active;
  // other directions change nothing. The comparison below keeps a conference from clearing a slot
  // that belongs to another.
  if (direction != 1)
    return;
  g_mutex_lock(&self->priv->mutex);
  if (self->priv->active_conference == conference)
    self->priv->active_conference = NULL;
  g_mutex_unlock(&self->priv->mutex);
}

KezPromise *kez_conference_manager_promise_hold_active_call(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezConference *active = ref_or_null(self->priv->active_conference);
  g_mutex_unlock(&self->priv->mutex);
  if (active) {
    // The hold is started with the mutex released. The reference keeps the conference alive during
    // the call even if it is removed at that moment.
    KezPromise *promise = kez_conference_outgoing_hold_promise(active);
    g_object_unref(active);
    return promise;
  }
  // Without an active call there is nothing to hold, so the caller gets a promise that is already
  // fulfilled and can wait on it in the same way.
  KezPromise *done = kez_promise_new(NULL);
  kez_promise_set_success(done, done);
  return done;
}

// ---- tasks ----

void kez_conference_manager_activate_conference(KezConferenceManager *self,
                                                KezConference *conference, gboolean late,
                                                gint replaces_conference_id)
{
  // Activations of all conferences go through the manager's own task manager, not through that of
  // the conference. The function only queues the work and does not report whether it was accepted.
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezActivateConferenceDelegate *delegate =
      kez_activate_conference_delegate_new(self, conference, late, replaces_conference_id);
  KezTask *task = kez_task_new(KEZ_TASK_DELEGATE(delegate));
  g_object_unref(delegate);
  g_object_set(task, "debug-name", "ConfMan " KEZ_CONFERENCE_MANAGER_ACTIVATE_LABEL, NULL);
  g_mutex_lock(&self->priv->mutex);
  KezTaskManager *tm = ref_or_null(self->priv->task_manager);
  g_mutex_unlock(&self->priv->mutex);
  // A refusal is expected once the manager is closed, so it is only logged. The local reference to
  // the task is dropped in either case.
  if (!tm || !kez_task_manager_add_task(tm, task))
    g_debug("%s: manager closed, activation dropped", G_STRFUNC);
  if (tm)
    g_object_unref(tm);
  g_object_unref(task);
}

gboolean kez_conference_manager_add_task(KezConferenceManager *self, KezConference *conference,
                                         KezTask *task)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), FALSE);
  const gint id = conference_id_of(conference);
  g_mutex_lock(&self->priv->mutex);
  // The result is borrowed from the list, so the task is added before unlocking. Otherwise the
  // orphan cleanup could close and release that task manager in between.
  KezTaskManager *tm = find_task_manager_for_conference(self->priv, id);
  const gboolean added = kez_task_manager_add_task(tm, task);
  g_mutex_unlock(&self->priv->mutex);
  return added;
}

void kez_conference_manager_notify_conference_task(KezConferenceManager *self,
                                                   KezConference *conference, guint32 bits)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  const gint id = conference_id_of(conference);
  g_mutex_lock(&self->priv->mutex);
  kez_task_manager_notify_current_task(find_task_manager_for_conference(self->priv, id), bits);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_conference_manager_cancel_tasks(KezConferenceManager *self, KezConference *conference)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  const gint id = conference_id_of(conference);
  g_mutex_lock(&self->priv->mutex);
  // Here the task manager is referenced and cleared after unlocking, unlike in add_task, so that
  // tasks ended by the clearing can call the manager without meeting a held mutex.
  KezTaskManager *tm = ref_or_null(find_task_manager_for_conference(self->priv, id));
  g_mutex_unlock(&self->priv->mutex);
  kez_task_manager_clear(tm);
  g_object_unref(tm);
}

// ---- listeners ----

void kez_conference_manager_set_conference_listener(KezConferenceManager *self,
                                                    KezConferenceListener *listener)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  KezConferenceListener *old = NULL;
  if (!listener) {
    old = self->priv->conference_listener;
    self->priv->conference_listener = NULL;
  } else {
    // There is one listener at a time, and replacing it takes two steps: set NULL first, then the
    // new one. The old listener's reference is released after unlocking.
    KEZ_ASSERT(!self->priv->conference_listener);
    self->priv->conference_listener = KEZ_CONFERENCE_LISTENER(g_object_ref(listener));
  }
  g_mutex_unlock(&self->priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_conference_manager_provide_default_conference_listener(KezConferenceManager *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezAutoAcceptConferenceListener *listener = kez_auto_accept_conference_listener_new(self);
  KezDispatcher *dispatcher = NULL;
  // The listener shares the manager's dispatcher, so its callbacks replay in the same place.
  // Installing it asserts that no other listener is set; afterwards the manager holds the only
  // reference kept from here.
  g_object_get(self, "dispatcher", &dispatcher, NULL);
  g_object_set(listener, "dispatcher", dispatcher, NULL);
  if (dispatcher)
    g_object_unref(dispatcher);
  kez_conference_manager_set_conference_listener(self, KEZ_CONFERENCE_LISTENER(listener));
  g_object_unref(listener);
}

// ---- devices, mutes, speaker, self view, presentation ----

KezMediaDeviceList *kez_conference_manager_get_audio_input_devices(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  KezGrabberFactory *grabbers = grabber_factory_of(self);
  if (!grabbers)
    return NULL;
  // The number selects the kind of grabber: 1 for audio input here, 2 for video input further
  // down. The grabber events at the end use the same numbers for microphone and camera.
  KezMediaDeviceList *list = kez_grabber_factory_list_devices(grabbers, 1);
  g_object_unref(grabbers);
  return list;
}

void kez_conference_manager_set_audio_input_device(KezConferenceManager *self, const gchar *device)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  if (KezGrabberFactory *grabbers = grabber_factory_of(self)) {
    kez_grabber_factory_set_media_device(grabbers, 1, device);
    g_object_unref(grabbers);
  }
}

KezMediaDeviceList *kez_conference_manager_get_video_input_devices(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  KezGrabberFactory *grabbers = grabber_factory_of(self);
  if (!grabbers)
    return NULL;
  KezMediaDeviceList *list = kez_grabber_factory_list_devices(grabbers, 2);
  g_object_unref(grabbers);
  return list;
}

void kez_conference_manager_set_video_input_device(KezConferenceManager *self, const gchar *device)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  if (KezGrabberFactory *grabbers = grabber_factory_of(self)) {
    kez_grabber_factory_set_media_device(grabbers, 2, device);
    g_object_unref(grabbers);
  }
}

KezMediaDeviceList *kez_conference_manager_get_audio_output_devices(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  KezRendererFactory *renderers = renderer_factory_of(self);
  if (!renderers)
    return NULL;
  // Renderers are chosen by two names instead of a number. The setter below must use the same
  // pair, so that it acts on the devices listed here.
  KezMediaDeviceList *list = kez_renderer_factory_list_devices(renderers, "audio", "main");
  g_object_unref(renderers);
  return list;
}

void kez_conference_manager_set_audio_output_device(KezConferenceManager *self, const gchar *device)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  if (KezRendererFactory *renderers = renderer_factory_of(self)) {
    kez_renderer_factory_set_media_device(renderers, "audio", "main", device);
    g_object_unref(renderers);
  }
}

// Generates a setter and a getter for one kind of mute. The setter stores the value and copies the
// array in one lock hold, so a call created at the same moment is covered either by the stored
// value or by the copy, and then passes it on unlocked.
#define KEZ_MANAGER_MUTE(what, field)                                                              \
  void kez_conference_manager_mute_##what(KezConferenceManager *self, gboolean mute)               \
  {                                                                                                \
    g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));                                             \
    g_mutex_lock(&self->priv->mutex);                                                              \
    self->priv->field = mute;                                                                      \
    std::vector<KezConference *> all = snapshot_unlocked(self->priv);                              \
    g_mutex_unlock(&self->priv->mutex);                                                            \
    for (KezConference * c : all)                                                                  \
      kez_conference_mute_##what(c, mute);                                                         \
    release_all(all);                                                                              \
  }                                                                                                \
  gboolean kez_conference_manager_is_##what##_mute(KezConferenceManager *self)                     \
  {                                                                                                \
    g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), FALSE);                                  \
    g_mutex_lock(&self->priv->mutex);                                                              \
    gboolean mute = self->priv->field;                                                             \
    g_mutex_unlock(&self->priv->mutex);                                                            \
    return mute;                                                                                   \
  }
// The first argument forms the function names, the second names the private field: this line
// yields mute_microphone and is_microphone_mute on mic_mute. A matching kez_conference_mute
// function must exist for each.
KEZ_MANAGER_MUTE(microphone, mic_mute)
KEZ_MANAGER_MUTE(camera, camera_mute)
KEZ_MANAGER_MUTE(speaker, speaker_mute)
#undef KEZ_MANAGER_MUTE

void kez_conference_manager_set_speaker_level(KezConferenceManager *self, gint level)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  // Follows the pattern of the mutes: the stored level is for calls made later, the snapshot for
  // those that run now. The value is passed on as given, without a range check.
  self->priv->speaker_level = level;
  std::vector<KezConference *> all = snapshot_unlocked(self->priv);
  g_mutex_unlock(&self->priv->mutex);
  for (KezConference *c : all)
    kez_conference_set_speaker_level(c, level);
  release_all(all);
}

gint kez_conference_manager_get_speaker_level(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), -1);
  g_mutex_lock(&self->priv->mutex);
  gint level = self->priv->speaker_level;
  g_mutex_unlock(&self->priv->mutex);
  return level;
}

void kez_conference_manager_start_self_view(KezConferenceManager *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  // The self view works without a call, so it may be what first creates the pipeline. Without a
  // config there is still none, and the request is dropped silently. Stopping never creates one.
  provide_main_pipeline_unlocked(self);
  KezMainPipeline *pipeline = ref_or_null(self->priv->main_pipeline);
  g_mutex_unlock(&self->priv->mutex);
  if (pipeline) {
    kez_main_pipeline_start_self_view(pipeline);
    g_object_unref(pipeline);
  }
}

void kez_conference_manager_stop_self_view(KezConferenceManager *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  KezMainPipeline *pipeline = ref_or_null(self->priv->main_pipeline);
  g_mutex_unlock(&self->priv->mutex);
  if (pipeline) {
    kez_main_pipeline_stop_self_view(pipeline);
    g_object_unref(pipeline);
  }
}

void kez_conference_manager_start_presentation(KezConferenceManager *self, guint window_id)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  // Reaches only the conferences that exist now. A call made later does not join the presentation,
  // since no presentation state is stored in the manager.
  std::vector<KezConference *> all = snapshot(self);
  for (KezConference *c : all)
    kez_conference_start_presentation(c, window_id);
  release_all(all);
}

void kez_conference_manager_stop_presentation(KezConferenceManager *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  std::vector<KezConference *> all = snapshot(self);
  for (KezConference *c : all)
    kez_conference_stop_presentation(c);
  release_all(all);
}

void kez_conference_manager_set_grab_window_id(KezConferenceManager *self, guint id)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  KezGrabberFactory *grabbers = grabber_factory_of(self);
  if (has_grab_window_id(G_OBJECT(grabbers)))
    g_object_set(grabbers, "grab-window-id", id, NULL);
  if (grabbers)
    g_object_unref(grabbers);
}

guint kez_conference_manager_get_grab_window_id(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), 0);
  KezGrabberFactory *grabbers = grabber_factory_of(self);
  guint id = 0;
  if (has_grab_window_id(G_OBJECT(grabbers)))
    g_object_get(grabbers, "grab-window-id", &id, NULL);
  if (grabbers)
    g_object_unref(grabbers);
  return id;
}

void kez_conference_manager_update_grab_window_id(KezConferenceManager *self, guint id)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  // The factory gets the new id first. What follows also switches a window source that is already
  // running in the pipeline; without a pipeline there is none to switch.
  kez_conference_manager_set_grab_window_id(self, id);
  g_mutex_lock(&self->priv->mutex);
  KezMainPipeline *pipeline = ref_or_null(self->priv->main_pipeline);
  g_mutex_unlock(&self->priv->mutex);
  if (!pipeline)
    return;
  GstPipeline *gst = kez_main_pipeline_get_pipeline(pipeline);
  KezElementFinder *finder = kez_element_finder_new();
  kez_element_finder_search_and_add(finder, GST_BIN(gst), "desktop_window_src");
  // Acts only when the name matches exactly one element. With none there is nothing being captured
  // by that name, and with several it would be unclear which one to change.
  if (kez_element_finder_size(finder) == 1) {
    GstElement *source = kez_element_finder_get_single_element(finder);
    // The "handle" property is probed first because the source element differs between platforms.
    // The cast is needed: g_object_set is variadic, so a 32-bit id would not be widened to the 64
    // bits expected.
    if (source && g_object_class_find_property(G_OBJECT_GET_CLASS(source), "handle"))
      g_object_set(source, "handle", (guint64)id, NULL);
    if (source)
      gst_object_unref(source);
  }
  g_object_unref(finder);
  gst_object_unref(gst);
  g_object_unref(pipeline);
}

gchar *kez_conference_manager_get_pattern_code(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  gchar *code = NULL;
  // Gives the number as text, so 42 becomes "42", and NULL while there is no pipeline. The caller
  // frees the string with g_free.
  if (self->priv->main_pipeline) {
    gint value = 0;
    g_object_get(self->priv->main_pipeline, "pattern-code", &value, NULL);
    code = g_strdup_printf("%d", value);
  }
  g_mutex_unlock(&self->priv->mutex);
  return code;
}

gboolean kez_conference_manager_shall_reject_calls(KezConferenceManager *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_MANAGER(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  KezConfig *config = ref_or_null(self->priv->config);
  g_mutex_unlock(&self->priv->mutex);
  // Without a config calls are not rejected. The config is read after unlocking, on a reference of
  // its own.
  gboolean reject = FALSE;
  if (config) {
    g_object_get(config, "shall-reject-calls", &reject, NULL);
    g_object_unref(config);
  }
  return reject;
}

void kez_conference_manager_dump_pipeline_to_file(KezConferenceManager *self, const gchar *name)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  KezMainPipeline *pipeline = ref_or_null(self->priv->main_pipeline);
  g_mutex_unlock(&self->priv->mutex);
  // Unlike the self view functions, this one requires a pipeline, so a call or a self view must
  // have created it before.
  KEZ_ASSERT(pipeline);
  kez_main_pipeline_dump_pipeline_to_file(pipeline, name);
  g_object_unref(pipeline);
}

// ---- grabber events of the main pipeline ----

void kez_conference_manager_on_grabber_play(GObject *manager, gint grabber_type)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(manager));
  KezConferenceManagerStatusListener *l = status_listener_ref(KEZ_CONFERENCE_MANAGER(manager));
  // These events matter only to the status listener, so without one there is nothing to do. Types
  // other than 1 (microphone) and 2 (camera) are ignored.
  if (!l)
    return;
  if (grabber_type == 1)
    kez_conference_manager_status_listener_event_on_microphone_play(l);
  else if (grabber_type == 2)
    kez_conference_manager_status_listener_event_on_camera_play(l);
  g_object_unref(l);
}

void kez_conference_manager_on_grabber_not_found(GObject *manager, gint grabber_type)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(manager));
  auto *self = KEZ_CONFERENCE_MANAGER(manager);
  // The self view is stopped before the listener is looked up, so this happens with or without
  // one. A missing window source (type 3) ends the presentation in all conferences and is not
  // reported; a missing microphone is ignored here.
  if (grabber_type == 2) {
    kez_conference_manager_stop_self_view(self);
    if (KezConferenceManagerStatusListener *l = status_listener_ref(self)) {
      kez_conference_manager_status_listener_event_on_camera_not_found(l);
      g_object_unref(l);
    }
  } else if (grabber_type == 3) {
    kez_conference_manager_stop_presentation(self);
  }
}

void kez_conference_manager_on_grabber_busy(GObject *manager, gint grabber_type)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(manager));
  auto *self = KEZ_CONFERENCE_MANAGER(manager);
  // Only the camera is handled when busy. Its self view is stopped first, then the listener is
  // told.
  if (grabber_type != 2)
    return;
  kez_conference_manager_stop_self_view(self);
  if (KezConferenceManagerStatusListener *l = status_listener_ref(self)) {
    kez_conference_manager_status_listener_event_on_camera_busy(l);
    g_object_unref(l);
  }
}

void kez_conference_manager_on_grabber_lost(GObject *manager, gint grabber_type)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_MANAGER(manager));
  auto *self = KEZ_CONFERENCE_MANAGER(manager);
  if (grabber_type == 1) {
    // Muting through the manager silences the running calls and also stores the state, so later
    // calls start muted too. Nothing here unmutes again; somebody has to call mute_microphone with
    // FALSE.
    kez_conference_manager_mute_microphone(self, TRUE);
    if (KezConferenceManagerStatusListener *l = status_listener_ref(self)) {
      kez_conference_manager_status_listener_event_on_microphone_not_found(l);
      g_object_unref(l);
    }
  } else if (grabber_type == 2) {
    kez_conference_manager_stop_self_view(self);
    if (KezConferenceManagerStatusListener *l = status_listener_ref(self)) {
      // A camera lost while running is reported as a read error, which lets the listener tell it
      // from one that was never found. The microphone has no such distinction and is reported as
      // not found.
      kez_conference_manager_status_listener_event_on_camera_read_error(l);
      g_object_unref(l);
    }
  }
}
