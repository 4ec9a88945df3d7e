/* KezNegotiator: one call's offer-and-answer state; derives what the call sends and receives. */
#include "keznegotiator.h"

#include "kezassert.h"
#include "kezmediacontroller.h"
#include "kezmediaresiliencecontrol.h"
#include "keznegotiator.priv.h"

#include <cstring>

namespace
{

// Below any packet count that fec_mode lets through, so callers can compare against it before they
// divide by the count.
const gint kFecOff = -1;

// Holds the negotiator's mutex for a scope; it is not recursive and never held while calling
// the observer, the call agent or the media controller.
class Locked
{
public:
  explicit Locked(KezNegotiator *self) : priv_(self->priv) { g_mutex_lock(&priv_->mutex); }
  ~Locked() { g_mutex_unlock(&priv_->mutex); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  KezNegotiatorPrivate *operator->() const { return priv_; }

private:
  KezNegotiatorPrivate *priv_;
};

// A new reference to what a slot holds now, or NULL.
KezMediaEndpoint *ref_slot(KezNegotiator *self, KezMediaEndpoint *KezNegotiatorPrivate::*slot)
{
  Locked priv(self);
  // Locked overloads only the plain arrow, and a pointer to member needs the raw pointer, hence
  // the explicit operator call.
  KezMediaEndpoint *endpoint = priv.operator->()->*slot;
  // The reference is taken while the lock is held, so a thread replacing the slot cannot drop the
  // last one between the read and the ref.
  return endpoint ? KEZ_MEDIA_ENDPOINT(g_object_ref(endpoint)) : NULL;
}

// Replaces a slot by @endpoint (taking a reference); the old one is released after the lock.
void replace_slot(KezNegotiator *self, KezMediaEndpoint *KezNegotiatorPrivate::*slot,
                  KezMediaEndpoint *endpoint)
{
  KezMediaEndpoint *old;
  {
    Locked priv(self);
    old = priv.operator->()->*slot;
    // The new reference is taken before the old one is dropped, so storing the endpoint the slot
    // already holds is harmless.
    priv.operator->()->*slot = endpoint ? KEZ_MEDIA_ENDPOINT(g_object_ref(endpoint)) : NULL;
  }
  // Dropping the last reference runs the endpoint's finalizer, which must not run under a mutex
  // that is not recursive.
  if (old)
    g_object_unref(old);
}

// A new reference to the hold state, which the caller must unref; it lets the mode be read after
// the lock is gone.
KezHold *ref_hold(KezNegotiator *self)
{
  Locked priv(self);
  return priv->hold_helper ? KEZ_HOLD(g_object_ref(priv->hold_helper)) : NULL;
}

// The property must be an int, since g_object_get writes through the pointer by the property's
// type; the zero stays if nothing is written.
gint get_int(gpointer object, const char *property)
{
  gint value = 0;
  g_object_get(object, property, &value, NULL);
  return value;
}

// A session without a media type matches nothing. The comparison is exact unless ignore_case is
// set, as reserve_fec does.
bool media_type_is(KezMediaSessionDescriptor *d, const char *media_type, bool ignore_case = false)
{
  gchar *type = NULL;
  g_object_get(d, "media-type", &type, NULL);
  bool same = type && (ignore_case ? g_ascii_strcasecmp(type, media_type) == 0
                                   : strcmp(type, media_type) == 0);
  g_free(type);
  return same;
}

// g_object_get hands out a copy of a string, so the caller frees the result with g_free; it may be
// NULL.
gchar *get_string(gpointer object, const char *property)
{
  gchar *value = NULL;
  g_object_get(object, property, &value, NULL);
  return value;
}

// Finds the session of the same media type and label in another endpoint, so the two lists need
// not be in the same order. The result may be NULL; otherwise the caller unrefs it.
KezMediaSessionDescriptor *counterpart(KezMediaEndpoint *endpoint, KezMediaSessionDescriptor *d)
{
  gchar *media_type = get_string(d, "media-type");
  gchar *label = get_string(d, "label");
  KezMediaSessionDescriptor *found =
      kez_media_endpoint_get_session_descriptor_for_media_type(endpoint, media_type, label);
  g_free(media_type);
  g_free(label);
  return found;
}

// The session at that index with a reference for the caller, or NULL past the end. Callers loop
// below the endpoint's session count and so use the result unchecked.
KezMediaSessionDescriptor *session_at(KezMediaEndpoint *endpoint, gint index)
{
  KezMediaSessionDescriptorList *list = NULL;
  g_object_get(endpoint, "session-descriptors", &list, NULL);
  KezMediaSessionDescriptor *d = NULL;
  if (list && index < kez_media_session_descriptor_list_size(list))
    d = kez_media_session_descriptor_list_get_at(list, index);
  if (list)
    g_object_unref(list);
  return d;
}

// Narrows a 64-bit rate without wrapping: 3000000000 becomes 2147483647 instead of a negative
// number.
gint clamp_int(gint64 value)
{
  return (gint)CLAMP(value, G_MININT, G_MAXINT);
}

// Overwrites the mode of every session, the presentation included, so anything set for a single
// session must come after this call.
void set_session_modes(KezMediaEndpoint *endpoint, gint mode)
{
  gint n = kez_media_endpoint_get_session_descriptor_count(endpoint);
  for (gint i = 0; i < n; i++) {
    KezMediaSessionDescriptor *d = session_at(endpoint, i);
    g_object_set(d, "hold-mode", mode, NULL);
    g_object_unref(d);
  }
}

// The weak reference yields a strong one or NULL, so the observer stays alive during the call and
// one already gone is skipped. Call it without the lock. It does not compare the modes: the
// observer is also told when both are equal.
void notify_hold_change(KezNegotiator *self, gint old_mode, gint new_mode)
{
  GObject *observer = G_OBJECT(g_weak_ref_get(&self->priv->hold_observer));
  if (!observer)
    return;
  kez_hold_observer_notify_hold_change(KEZ_HOLD_OBSERVER(observer), old_mode, new_mode);
  g_object_unref(observer);
}

// The number m by which a rate is divided to get its FEC overhead: with m = 4, audio at 64000
// costs 16000 more. Without a control there is no FEC.
gint fec_mode(KezMediaResilienceControl *control, const gchar *media_type)
{
  if (!control)
    return kFecOff;
  gint mode = kez_media_resilience_control_get_fec_mode_for_media_type(control, media_type);
  // A packet count below one would divide by zero: it can only mean no FEC.
  return mode >= 1 ? mode : kFecOff;
}

// Leaves room for the FEC packets: the other media's overhead comes off the video sessions,
// then each video session keeps m / (m + 1) for its own FEC, never less than half its rate.
void reserve_fec(KezMediaEndpoint *endpoint, KezMediaResilienceControl *control)
{
  gint n = kez_media_endpoint_get_session_descriptor_count(endpoint);
  gint videos = 0;
  gint64 overhead = 0;
  for (gint i = 0; i < n; i++) {
    KezMediaSessionDescriptor *d = session_at(endpoint, i);
    gint rate = get_int(d, "total-bitrate");
    // A session at zero or below is not being sent, so it adds no overhead and does not count as a
    // video that can give up rate.
    if (rate > 0) {
      if (media_type_is(d, "video", true)) {
        videos++;
      } else {
        gchar *media_type = get_string(d, "media-type");
        gint m = fec_mode(control, media_type);
        g_free(media_type);
        if (m != kFecOff)
          overhead += (gint64)((float)rate / (float)m);
      }
    }
    g_object_unref(d);
  }
  // Without an active video there is nothing to take the overhead from, and the division by the
  // video count below would be by zero.
  if (videos == 0)
    return;
  gint video_mode = fec_mode(control, "video");
  for (gint i = 0; i < n; i++) {
    KezMediaSessionDescriptor *d = session_at(endpoint, i);
    gint rate = get_int(d, "total-bitrate");
    if (rate > 0 && media_type_is(d, "video", true)) {
      // Each video gives up an equal part of the overhead, whatever its own rate. With one video
      // at 1000000, an overhead of 16000 and a video mode of 4: 984000 is left, 4/5 of it is
      // 787200, and the floor of 500000 does not apply.
      gint64 v = rate - overhead / videos;
      if (video_mode != kFecOff)
        v = (gint64)(((float)video_mode / (float)(video_mode + 1)) * (float)v);
      // Half of the rate before any deduction, so a large audio overhead split over few videos
      // cannot push a video to zero or below.
      gint64 floor = (gint64)((float)rate * 0.5f);
      g_object_set(d, "total-bitrate", clamp_int(MAX(v, floor)), NULL);
    }
    g_object_unref(d);
  }
}

} // namespace

// The weak reference must be initialised before the property hooks touch it, and the hold helper
// must exist because the hold paths pass it on without a NULL check.
void kez_negotiator_init_hook(KezNegotiator *self)
{
  g_weak_ref_init(&self->priv->hold_observer, NULL);
  self->priv->hold_helper = kez_hold_new();
}

// GLib keeps track of where a weak reference lives, so it has to be cleared before the private
// data is freed.
void kez_negotiator_finalize_hook(KezNegotiator *self)
{
  g_weak_ref_clear(&self->priv->hold_observer);
}

// The observer is held weakly: the negotiator does not keep it alive, and a NULL value removes it.
void kez_negotiator_custom_set_property(KezNegotiator *self, guint prop_id, const GValue *value)
{
  if (prop_id == KEZ_NEGOTIATOR_PROP_HOLD_OBSERVER)
    g_weak_ref_set(&self->priv->hold_observer, g_value_get_object(value));
}

// g_weak_ref_get returns a new reference and g_value_take_object hands it to the value; setting it
// the ordinary way would add a second one that nobody drops.
void kez_negotiator_custom_get_property(KezNegotiator *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_NEGOTIATOR_PROP_HOLD_OBSERVER)
    g_value_take_object(value, g_weak_ref_get(&self->priv->hold_observer));
}

KezNegotiator *kez_negotiator_new(KezMediaEndpoint *local_signaled_ep,
                                  KezHoldObserver *hold_observer)
{
  return KEZ_NEGOTIATOR(g_object_new(KEZ_TYPE_NEGOTIATOR, "local-signaled-ep", local_signaled_ep,
                                     "hold-observer", hold_observer, NULL));
}

// A borrowed pointer, read without the lock and without a new reference: it holds good only while
// the slot keeps that endpoint. Use the copying getter when another thread may replace the slot.
KezMediaEndpoint *kez_negotiator_peek_local_signaled_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  return negotiator->priv->local_signaled_ep;
}

// Borrowed in the same way; NULL until an invite with an endpoint or a later remote endpoint has
// been stored.
KezMediaEndpoint *kez_negotiator_peek_remote_signaled_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  return negotiator->priv->remote_signaled_ep;
}

// Borrowed. This endpoint holds our own limits on what we send: the session modes set by
// kez_negotiator_set_enabled_send and the highest bitrate.
KezMediaEndpoint *kez_negotiator_peek_restraint_remote_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  return negotiator->priv->restraint_remote_ep;
}

// Borrowed; NULL until the first current remote endpoint has been built, and replaced at each
// later build.
KezMediaEndpoint *kez_negotiator_peek_remote_current_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  return negotiator->priv->remote_current_ep;
}

KezMediaEndpoint *kez_negotiator_peek_local_current_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  return negotiator->priv->local_current_ep;
}

// The copy is made under the lock and belongs to the caller, who may change it, as
// kez_negotiator_create_current_local_endpoint does with the session modes.
KezMediaEndpoint *kez_negotiator_copy_local_signaled_ep(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  Locked priv(negotiator);
  return priv->local_signaled_ep ? kez_media_endpoint_copy(priv->local_signaled_ep) : NULL;
}

KezMediaEndpoint *kez_negotiator_get_remote_current_ep_copy(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  Locked priv(negotiator);
  return priv->remote_current_ep ? kez_media_endpoint_copy(priv->remote_current_ep) : NULL;
}

// Keeps a reference, not a copy: changes the caller later makes to the same object show up in the
// negotiator.
void kez_negotiator_set_local_signaled_ep_deprecate(KezNegotiator *negotiator,
                                                    KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  replace_slot(negotiator, &KezNegotiatorPrivate::local_signaled_ep, endpoint);
}

// Also keeps a reference. kez_negotiator_create_current_local_endpoint only builds such an
// endpoint; storing it takes this call.
void kez_negotiator_set_local_current_endpoint(KezNegotiator *negotiator,
                                               KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  replace_slot(negotiator, &KezNegotiatorPrivate::local_current_ep, endpoint);
}

// For the first remote endpoint only: the slot must still be empty, and later ones go through
// kez_negotiator_set_remote_signaled_endpoint. A NULL endpoint leaves the slot empty. The hold
// state is not touched here.
void kez_negotiator_incoming_invite_endpoint(KezNegotiator *negotiator, KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  KEZ_ASSERT(priv->remote_signaled_ep == NULL);
  if (endpoint)
    priv->remote_signaled_ep = kez_media_endpoint_copy(endpoint);
}

// Stores a copy of the far end's newest endpoint, feeds its hold mode to the hold helper and lets
// the helper adjust our own signaled endpoint to match.
void kez_negotiator_set_remote_signaled_endpoint(KezNegotiator *negotiator,
                                                 KezMediaEndpoint *endpoint)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  KEZ_ASSERT(endpoint);
  KezMediaEndpoint *old_remote;
  gint old_mode, new_mode;
  {
    Locked priv(negotiator);
    old_remote = priv->remote_signaled_ep;
    priv->remote_signaled_ep = kez_media_endpoint_copy(endpoint);
    gint far_end_mode = kez_media_endpoint_peek_hold_mode(endpoint);
    // The old and new modes are read in the same locked scope as the change, so the pair given to
    // the observer describes this change and no other.
    old_mode = kez_hold_mode(priv->hold_helper);
    kez_hold_incoming_mode(priv->hold_helper, far_end_mode);
    new_mode = kez_hold_mode(priv->hold_helper);
    // Must follow the incoming mode: the helper changes our endpoint from the state it has just
    // updated.
    if (priv->local_signaled_ep)
      kez_hold_modify_media_endpoint(priv->hold_helper, priv->local_signaled_ep);
  }
  if (old_remote)
    g_object_unref(old_remote);
  // The observer (the conference) takes its own lock and may call us again.
  notify_hold_change(negotiator, old_mode, new_mode);
}

// Does nothing until both sides have signaled an endpoint.
void kez_negotiator_align_local_endpoint_to_remote(KezNegotiator *negotiator)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->local_signaled_ep && priv->remote_signaled_ep)
    kez_media_endpoint_align_payload_numbers(priv->local_signaled_ep, priv->remote_signaled_ep);
}

// May run once per negotiator, as the assertion demands;
// kez_negotiator_provide_restraint_remote_endpoint checks first. The slot takes over the reference
// from the creation.
void kez_negotiator_make_restraint_remote_endpoint(KezNegotiator *negotiator)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  KezMediaEndpoint *restraint = kez_media_endpoint_new();
  {
    Locked priv(negotiator);
    KEZ_ASSERT(priv->restraint_remote_ep == NULL);
    priv->restraint_remote_ep = restraint;
  }
}

// Starts our send limit at what the far end allows; the send rate setters can change it
// afterwards.
void kez_negotiator_copy_bitrate_from_remote_to_restraint(KezNegotiator *negotiator)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->remote_signaled_ep && priv->restraint_remote_ep)
    g_object_set(priv->restraint_remote_ep, "max-kbitrate",
                 get_int(priv->remote_signaled_ep, "max-kbitrate"), NULL);
}

// Can be called again freely: an existing restraint keeps its modes and bitrate, so a new offer
// does not undo a mute or a chosen send rate.
void kez_negotiator_provide_restraint_remote_endpoint(KezNegotiator *negotiator)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  {
    // This scope has to end before the two calls below, because each of them locks the same
    // non-recursive mutex.
    Locked priv(negotiator);
    if (!priv->remote_signaled_ep || priv->restraint_remote_ep)
      return;
  }
  kez_negotiator_make_restraint_remote_endpoint(negotiator);
  kez_negotiator_copy_bitrate_from_remote_to_restraint(negotiator);
}

gboolean kez_negotiator_restraint_remote_endpoint_exists(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  return priv->restraint_remote_ep != NULL;
}

// Switches sending of one session on or off by changing the far end's mode in the restraint. TRUE
// means the session was found there. What is really sent changes only when the current remote
// endpoint is built again.
gboolean kez_negotiator_set_enabled_send(KezNegotiator *negotiator, const gchar *media_type,
                                         const gchar *label, gboolean enabled,
                                         KezMediaController *media_controller)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  gboolean result = FALSE;
  KezMediaEndpoint *restraint = ref_slot(negotiator, &KezNegotiatorPrivate::restraint_remote_ep);
  if (restraint) {
    KezMediaSessionDescriptor *d =
        kez_media_endpoint_get_session_descriptor_for_media_type(restraint, media_type, label);
    if (d) {
      // The far end only sends (1) when we do not send this session to it.
      g_object_set(d, "hold-mode", enabled ? 3 : 1, NULL);
      g_object_unref(d);
      result = TRUE;
    }
    g_object_unref(restraint);
  }
  // The controller is told in either case, even without a restraint or a matching session, and
  // with the sense reversed: enabled means not muted.
  kez_media_controller_on_mute(media_controller, media_type, label, !enabled);
  return result;
}

// Applies all three user choices to the restraint, creating it if needed. The result speaks for
// the presentation session alone; the outcomes for audio and main video are dropped.
gboolean kez_negotiator_provide_and_update_restraint_remote_endpoint(
    KezNegotiator *negotiator, gboolean mic_muted, gboolean camera_muted,
    gboolean sending_presentation, KezMediaController *media_controller)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  kez_negotiator_provide_restraint_remote_endpoint(negotiator);
  kez_negotiator_set_enabled_send(negotiator, "audio", "main", !mic_muted, media_controller);
  kez_negotiator_set_enabled_send(negotiator, "video", "main", !camera_muted, media_controller);
  return kez_negotiator_set_enabled_send(negotiator, "video", "presentation", sending_presentation,
                                         media_controller);
}

// Works out what we actually send: the far end's endpoint, narrowed by the restraint and max_kbps.
// It uses no negotiator and takes no lock. The inputs are only read, the restraint must not be
// NULL, and the caller owns the result.
KezMediaEndpoint *kez_negotiator_create_current_remote_endpoint(KezMediaEndpoint *restraint,
                                                                KezMediaEndpoint *remote_signaled,
                                                                gint max_kbps)
{
  KezMediaEndpoint *restraint_remote_ep = restraint;
  KEZ_ASSERT(restraint_remote_ep);
  g_return_val_if_fail(KEZ_IS_MEDIA_ENDPOINT(remote_signaled), NULL);
  KezMediaEndpoint *result = kez_media_endpoint_copy(remote_signaled);

  gint restraint_kbps = get_int(restraint, "max-kbitrate");
  gint signaled_kbps = get_int(remote_signaled, "max-kbitrate");
  // Audio the far end insists on raises both limits: it is sent whatever they say.
  gint audio_kbps = kez_media_endpoint_get_total_media_bitrate(remote_signaled, "audio") / 1000;
  // With 48 signaled and audio of 64000 bits per second, both limits become 64. A higher restraint
  // is lowered to 64 too, which changes nothing, as the smaller limit wins anyway.
  if (audio_kbps > signaled_kbps)
    restraint_kbps = signaled_kbps = audio_kbps;
  // The caller's limit still wins over the raised ones: after a raise to 64, a max_kbps of 32
  // gives 32.
  gint total_kbps = MIN(max_kbps, MIN(restraint_kbps, signaled_kbps));
  g_object_set(result, "max-kbitrate", total_kbps, NULL);

  // This comes before the audio rate is read and charged below, so the new codec order is the one
  // the budget sees.
  if (total_kbps < KEZ_NEGOTIATOR_LOW_RATE_KBPS) {
    KezMediaSessionDescriptor *audio =
        kez_media_endpoint_get_session_descriptor_for_media_type(result, "audio", "main");
    if (audio) {
      kez_media_session_descriptor_move_lowest_bitrate_codec_to_front(audio);
      g_object_unref(audio);
    }
  }

  // Settles each session's mode from what the far end signaled and what we restrain. The original
  // is matched by index, as the result is its copy; the restraint is matched by type and label and
  // must have every session.
  gint n = kez_media_endpoint_get_session_descriptor_count(result);
  for (gint i = 0; i < n; i++) {
    KezMediaSessionDescriptor *d = session_at(result, i);
    KezMediaSessionDescriptor *restraint_desc = counterpart(restraint, d);
    KEZ_ASSERT(restraint_desc);
    KezMediaSessionDescriptor *signaled = session_at(remote_signaled, i);
    gint mode =
        kez_hold_combine(get_int(signaled, "hold-mode"), get_int(restraint_desc, "hold-mode"));
    g_object_set(d, "hold-mode", mode, NULL);
    g_object_unref(signaled);
    g_object_unref(restraint_desc);
    g_object_unref(d);
  }

  // Kilobits to bits in 64 bits, since a limit above about 2.1 million kilobits would overflow an
  // int.
  const gint64 total = (gint64)total_kbps * 1000;
  gint64 audio_rate = kez_media_endpoint_get_total_media_bitrate(result, "audio");
  gint64 application_rate = kez_media_endpoint_get_total_media_bitrate(result, "application");
  gint videos = kez_media_endpoint_get_active_media_count(result, "video");
  // An even split of what audio and application data leave: 1000000 less 64000 and 6400 over two
  // videos gives 464800 each. It goes negative when those two exceed the total; the loop below
  // then turns the videos off.
  gint share = videos >= 1 ? clamp_int((total - application_rate - audio_rate) / videos) : 0;
  gint excess = kez_media_endpoint_get_excess_video_bitrate(result, share);

  // Sessions that no longer fit the budget, in list order, stop being sent.
  gint64 budget = total;
  for (gint i = 0; i < n; i++) {
    KezMediaSessionDescriptor *d = session_at(result, i);
    KezMediaSessionDescriptor *restraint_desc = counterpart(restraint, d);
    if (!restraint_desc) {
      g_object_unref(d);
      continue;
    }
    g_object_unref(restraint_desc);
    gint mode = get_int(d, "hold-mode");
    gint64 rate = 0;
    // The mode is the far end's: a session it does not receive costs us nothing.
    if (!kez_hold_supports_receive(mode)) {
      rate = 0;
    } else if (media_type_is(d, "video")) {
      gint stated = get_int(d, "total-bitrate");
      gint64 limit = (gint64)share + excess;
      // A stated rate of -1 means no limit of its own, so the video gets the full limit. With a
      // limit of 464800, a stated 300000 stays 300000.
      rate = stated == -1 ? limit : MIN((gint64)stated, limit);
    } else if (media_type_is(d, "audio") || media_type_is(d, "application")) {
      // Audio and application data are charged their top codec's rate, not a share. A session of
      // any other type keeps rate 0 and is switched off below.
      rate = kez_media_session_descriptor_get_top_codec_rate(d);
    }
    // A negative rate would add to the budget instead of using it up.
    if (rate < 0)
      rate = 0;
    // A session that does not fit is still charged, so those after it are off as well: from
    // 100000, audio at 64000 leaves 36000, a video at 50000 makes it -14000, and a later session
    // of 6400 fails too. The list order is therefore the priority.
    budget -= rate;
    if (budget < 0 || rate == 0) {
      mode = kez_hold_disable_receive(mode);
      rate = 0;
    }
    g_object_set(d, "total-bitrate", clamp_int(rate), "hold-mode", mode, NULL);
    g_object_unref(d);
  }
  return result;
}

// Stores the new endpoint and also returns it with a reference for the caller. Both are the same
// object, so a change made through the result shows in the slot. NULL when there is no remote
// endpoint; with one, the restraint must already exist.
KezMediaEndpoint *kez_negotiator_create_and_set_current_remote_endpoint(KezNegotiator *negotiator,
                                                                        gint max_kbps)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  KezMediaEndpoint *restraint = ref_slot(negotiator, &KezNegotiatorPrivate::restraint_remote_ep);
  KezMediaEndpoint *remote = ref_slot(negotiator, &KezNegotiatorPrivate::remote_signaled_ep);
  KezMediaEndpoint *current = NULL;
  if (remote) {
    current = kez_negotiator_create_current_remote_endpoint(restraint, remote, max_kbps);
    replace_slot(negotiator, &KezNegotiatorPrivate::remote_current_ep, current);
    g_object_unref(remote);
  }
  if (restraint)
    g_object_unref(restraint);
  return current;
}

// The full path from the user's choices to what is sent: update the restraint, derive the current
// endpoint, make room for FEC, then tell the media controller. The caller unrefs the result.
// Without a remote endpoint it returns NULL before any of these steps.
KezMediaEndpoint *kez_negotiator_build_current_remote_endpoint(
    KezNegotiator *negotiator, gboolean mic_muted, gboolean camera_muted,
    gboolean sending_presentation, gint max_kbps, KezMediaController *media_controller,
    gboolean presentation_in_main_video, KezMediaResilienceControl *resilience_control)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  {
    Locked priv(negotiator);
    if (!priv->remote_signaled_ep)
      return NULL;
  }
  kez_negotiator_provide_and_update_restraint_remote_endpoint(
      negotiator, mic_muted, camera_muted, sending_presentation, media_controller);
  // The presentation travels in the main video stream, so main video goes out even with the
  // camera muted.
  if (presentation_in_main_video)
    kez_negotiator_set_enabled_send(negotiator, "video", "main", TRUE, media_controller);
  KezMediaEndpoint *current =
      kez_negotiator_create_and_set_current_remote_endpoint(negotiator, max_kbps);
  if (!current)
    return NULL;
  // Edits the object the slot already holds, so nothing needs to be stored again.
  reserve_fec(current, resilience_control);
  // Must come after the build, because the second answer is read from the current remote endpoint
  // just stored.
  kez_media_controller_on_video_potential(media_controller,
                                          kez_negotiator_can_receive_video(negotiator),
                                          kez_negotiator_can_remote_receive_video(negotiator));
  return current;
}

// Builds what we receive and send now from a copy of our signaled endpoint, without storing it.
// The caller owns the result, which is NULL when we have signaled nothing.
KezMediaEndpoint *kez_negotiator_create_current_local_endpoint(KezNegotiator *negotiator,
                                                               gboolean receiving_presentation)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  KezMediaEndpoint *local = kez_negotiator_copy_local_signaled_ep(negotiator);
  if (!local)
    return NULL;
  // Everything starts in both directions; the presentation is then narrowed to receive only (2) or
  // to nothing (0).
  set_session_modes(local, 3);
  KezMediaSessionDescriptor *presentation =
      kez_media_endpoint_get_session_descriptor_for_media_type(local, "video", "presentation");
  if (presentation) {
    g_object_set(presentation, "hold-mode", receiving_presentation ? 2 : 0, NULL);
    g_object_unref(presentation);
  }
  gint mode = kez_negotiator_get_hold_mode(negotiator);
  // Applied last, so a hold overrides the presentation's own mode too: with hold mode 1 every
  // session ends at 1. Mode 3 keeps the modes set above.
  if (mode == 0 || mode == 1 || mode == 2)
    set_session_modes(local, mode);
  return local;
}

// The bitrate limit of whichever endpoint the slot holds, or 0 while it is empty.
static gint slot_kbitrate(KezNegotiator *negotiator, KezMediaEndpoint *KezNegotiatorPrivate::*slot)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), 0);
  Locked priv(negotiator);
  KezMediaEndpoint *endpoint = priv.operator->()->*slot;
  return endpoint ? get_int(endpoint, "max-kbitrate") : 0;
}

// What the far end signaled it accepts, before our own limits are applied.
gint kez_negotiator_get_send_rate(KezNegotiator *negotiator)
{
  return slot_kbitrate(negotiator, &KezNegotiatorPrivate::remote_signaled_ep);
}

gint kez_negotiator_get_signaled_recv_rate(KezNegotiator *negotiator)
{
  return slot_kbitrate(negotiator, &KezNegotiatorPrivate::local_signaled_ep);
}

// There is no separate current receive rate: the signaled one is in force, and the local current
// endpoint is not consulted.
gint kez_negotiator_get_current_receive_rate(KezNegotiator *negotiator)
{
  return kez_negotiator_get_signaled_recv_rate(negotiator);
}

// The limit after the far end's, our own and the caller's have been combined; 0 before the first
// build.
gint kez_negotiator_get_current_send_rate(KezNegotiator *negotiator)
{
  return slot_kbitrate(negotiator, &KezNegotiatorPrivate::remote_current_ep);
}

// Changes the restraint only, so kez_negotiator_get_current_send_rate keeps its old answer until
// the current remote endpoint is built again. Nothing happens without a restraint.
void kez_negotiator_set_current_send_rate(KezNegotiator *negotiator, gint kbps)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->restraint_remote_ep)
    g_object_set(priv->restraint_remote_ep, "max-kbitrate", kbps, NULL);
}

// Needs a remote endpoint. Zero or less means no suggestion and leaves the limit as it was,
// whereas kez_negotiator_set_current_send_rate stores any value.
void kez_negotiator_apply_suggested_initial_send_rate(KezNegotiator *negotiator, gint kbps)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  KEZ_ASSERT(priv->remote_signaled_ep);
  if (kbps > 0 && priv->restraint_remote_ep)
    g_object_set(priv->restraint_remote_ep, "max-kbitrate", kbps, NULL);
}

// Changes our signaled endpoint in place and spreads the rate over its sessions, so the next copy
// or update made from it carries the new limit.
void kez_negotiator_apply_receive_bitrate_constraint(KezNegotiator *negotiator, gint kbps)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->local_signaled_ep)
    kez_media_endpoint_set_and_distribute_bitrate(priv->local_signaled_ep, kbps);
}

gboolean kez_negotiator_can_receive_video(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  return priv->local_signaled_ep && kez_media_endpoint_can_receive_video(priv->local_signaled_ep);
}

// Asks the current endpoint, not the signaled one, so our own muting and the bitrate budget count.
// FALSE until one has been built.
gboolean kez_negotiator_can_remote_receive_video(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  return priv->remote_current_ep && kez_media_endpoint_can_receive_video(priv->remote_current_ep);
}

// Asks the signaled endpoint, so the answer does not depend on whether we are sending a
// presentation now.
gboolean kez_negotiator_far_end_supports_presentation(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  return priv->remote_signaled_ep && kez_media_endpoint_has_session_descriptor_for_media_type(
                                         priv->remote_signaled_ep, "video", "presentation");
}

gboolean kez_negotiator_far_end_supports_h224(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  return priv->remote_signaled_ep && kez_media_endpoint_has_session_descriptor_for_media_type(
                                         priv->remote_signaled_ep, "application", "h224");
}

// The reference keeps the endpoint alive while it is read outside the lock. The caller owns the
// returned info; NULL means no endpoint or none set on it.
static KezFloorControlInfo *floor_control_info_of(KezNegotiator *negotiator,
                                                  KezMediaEndpoint *KezNegotiatorPrivate::*slot)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  KezMediaEndpoint *endpoint = ref_slot(negotiator, slot);
  if (!endpoint)
    return NULL;
  KezFloorControlInfo *info = NULL;
  g_object_get(endpoint, "floor-control-info", &info, NULL);
  g_object_unref(endpoint);
  return info;
}

KezFloorControlInfo *kez_negotiator_get_local_floor_control_info(KezNegotiator *negotiator)
{
  return floor_control_info_of(negotiator, &KezNegotiatorPrivate::local_signaled_ep);
}

KezFloorControlInfo *kez_negotiator_get_remote_floor_control_info(KezNegotiator *negotiator)
{
  return floor_control_info_of(negotiator, &KezNegotiatorPrivate::remote_signaled_ep);
}

// Read from our own signaled endpoint, the one the encryption negotiation is run on; FALSE while
// there is none.
gboolean kez_negotiator_is_call_encrypted(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  gboolean use = FALSE;
  if (priv->local_signaled_ep)
    g_object_get(priv->local_signaled_ep, "use-media-encryption", &use, NULL);
  return use;
}

// An invalid negotiator counts as 3, not on hold.
gint kez_negotiator_get_hold_mode(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), 3);
  KezHold *hold = ref_hold(negotiator);
  gint mode = kez_hold_mode(hold);
  g_object_unref(hold);
  return mode;
}

// Anything short of both directions is a hold, whichever side asked for it.
gboolean kez_negotiator_is_on_hold(KezNegotiator *negotiator)
{
  return kez_negotiator_get_hold_mode(negotiator) != 3;
}

// Modes 0 and 1 are those without the receive direction. Mode 2 is also on hold for
// kez_negotiator_is_on_hold, but not here.
gboolean kez_negotiator_is_remote_held(KezNegotiator *negotiator)
{
  gint mode = kez_negotiator_get_hold_mode(negotiator);
  return mode == 0 || mode == 1;
}

// Changes the hold state and returns an endpoint to offer with it, owned by the caller. Direction
// 1 holds and any other value resumes. Without a local endpoint it returns NULL, with the hold
// state unchanged and the observer not told.
KezMediaEndpoint *kez_negotiator_make_outgoing_hold_resume_endpoint(KezNegotiator *negotiator,
                                                                    gint direction)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), NULL);
  KezMediaEndpoint *copy;
  gint old_mode, new_mode;
  {
    Locked priv(negotiator);
    if (!priv->local_signaled_ep)
      return NULL;
    copy = kez_media_endpoint_copy(priv->local_signaled_ep);
    old_mode = kez_hold_mode(priv->hold_helper);
    if (direction == 1)
      kez_hold_outgoing_hold(priv->hold_helper);
    else
      kez_hold_outgoing_resume(priv->hold_helper);
    new_mode = kez_hold_mode(priv->hold_helper);
  }
  // The copy belongs to this call alone, so it needs no lock.
  kez_media_endpoint_set_on_hold_mode(copy, new_mode);
  notify_hold_change(negotiator, old_mode, new_mode);
  return copy;
}

// True for a far end that can do floor control but signaled no presentation video. A remote
// endpoint must have been stored before.
gboolean kez_negotiator_remote_needs_duo_introduction(KezNegotiator *negotiator)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  Locked priv(negotiator);
  KEZ_ASSERT(priv->remote_signaled_ep);
  return kez_media_endpoint_can_floor_control(priv->remote_signaled_ep) &&
         !kez_media_endpoint_has_session_descriptor_for_media_type(priv->remote_signaled_ep,
                                                                   "video", "presentation");
}

// Sends our signaled endpoint again, through the call agent. The check releases its lock on
// return, and the local reference keeps the endpoint alive during the call even if the slot is
// replaced meanwhile.
void kez_negotiator_introduce_duo_if_needed(KezNegotiator *negotiator, KezCallAgent *call_agent,
                                            gint conference_id)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  if (!kez_negotiator_remote_needs_duo_introduction(negotiator))
    return;
  KezMediaEndpoint *local = ref_slot(negotiator, &KezNegotiatorPrivate::local_signaled_ep);
  kez_call_agent_update_session(call_agent, conference_id, local, TRUE);
  if (local)
    g_object_unref(local);
}

// Answers with our signaled endpoint as it stands, so any alignment, hold or encryption change to
// it must be made first. The endpoint must exist.
void kez_negotiator_accept_incoming_update(KezNegotiator *negotiator, KezCallAgent *call_agent,
                                           gint conference_id)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  KezMediaEndpoint *local = ref_slot(negotiator, &KezNegotiatorPrivate::local_signaled_ep);
  KEZ_ASSERT(local);
  kez_call_agent_accept_incoming_update(call_agent, conference_id, local);
  g_object_unref(local);
}

// Answers with an update of our own instead of an acceptance; the last argument is FALSE here and
// TRUE when introducing the duo.
void kez_negotiator_respond_to_incoming_update(KezNegotiator *negotiator, KezCallAgent *call_agent,
                                               gint conference_id)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  KezMediaEndpoint *local = ref_slot(negotiator, &KezNegotiatorPrivate::local_signaled_ep);
  KEZ_ASSERT(local);
  kez_call_agent_update_session(call_agent, conference_id, local, FALSE);
  g_object_unref(local);
}

void kez_negotiator_setup_local_media_encryption_capabilities(KezNegotiator *negotiator,
                                                              const gchar *transport)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->local_signaled_ep)
    kez_media_endpoint_setup_media_encryption_capabilities(priv->local_signaled_ep, transport);
}

// Needs both signaled endpoints; until then our endpoint keeps its encryption settings.
void kez_negotiator_maybe_decide_encryption(KezNegotiator *negotiator)
{
  g_return_if_fail(KEZ_IS_NEGOTIATOR(negotiator));
  Locked priv(negotiator);
  if (priv->local_signaled_ep && priv->remote_signaled_ep)
    kez_media_endpoint_negotiate_media_encryption_capabilities(priv->local_signaled_ep,
                                                               priv->remote_signaled_ep);
}

// Checks a new remote endpoint before it is adopted. Compatibility comes first, so a mismatch
// returns FALSE without negotiating. TRUE means the negotiation was run against new_remote, which
// is not stored here: that is left to the caller.
gboolean kez_negotiator_check_updated_encryption_policy(KezNegotiator *negotiator,
                                                        KezMediaEndpoint *new_remote)
{
  g_return_val_if_fail(KEZ_IS_NEGOTIATOR(negotiator), FALSE);
  g_return_val_if_fail(KEZ_IS_MEDIA_ENDPOINT(new_remote), FALSE);
  Locked priv(negotiator);
  if (!priv->local_signaled_ep)
    return FALSE;
  if (!kez_media_endpoint_are_media_encryption_capabilities_compatable(priv->local_signaled_ep,
                                                                       new_remote))
    return FALSE;
  kez_media_endpoint_negotiate_media_encryption_capabilities(priv->local_signaled_ep, new_remote);
  return TRUE;
}
