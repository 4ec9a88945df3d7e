/* KezJitterbufferManager: sizes a call's jitter buffers from its received audio jitter. */
#include "kezjitterbuffermanager.h"

#include <algorithm>

#include "kezconference.h"
#include "kezdispatcherthread.h"
#include "kezjitterbuffermanager.priv.h"
#include "kezmediasessiontype.h"

namespace
{

constexpr size_t kHistory = 20;
constexpr gint kMinLatency = 40;   // ms
constexpr gint kMaxLatency = 500;  // ms
constexpr gint kGrowAbove = 5;     // ms the target must exceed the latency by to grow it
constexpr gint kShrinkBelow = 15;  // ms the target must be below it to shrink it
constexpr size_t kShrinkAfter = 5; // readings seen before shrinking

KezConference *parent_of(KezJitterbufferManager *self)
{
  return static_cast<KezConference *>(g_weak_ref_get(&self->priv->parent));
}

void process(KezJitterbufferManager *self, KezConference *conference, gint jitter)
{
  if (jitter < 0)
    return; // no active source
  auto &history = self->priv->history;
  history.push_back(jitter);
  if (history.size() > kHistory)
    history.pop_front();
  gint largest = *std::max_element(history.begin(), history.end());
  gint target = CLAMP(3 * largest, kMinLatency, kMaxLatency);
  gint current = kez_conference_get_jitterbuffer_latency(conference);
  if ((current - target > kShrinkBelow && history.size() >= kShrinkAfter) ||
      target - current > kGrowAbove) {
    g_message("jitter-buffer latency %d ms -> %d ms: audio jitter %d ms, the largest of the last "
              "%zu readings %d ms",
              current, target, jitter, history.size(), largest);
    kez_conference_set_jitterbuffer_latency(conference, target);
  }
}

void on_local_stats(KezConferenceInfoListener *listener, KezAccumulatedStatsList *list)
{
  KezJitterbufferManager *self = KEZ_JITTERBUFFER_MANAGER(listener);
  KezConference *conference = parent_of(self);
  if (!conference)
    return;
  KezMediaSessionType *audio = kez_media_session_type_audio();
  gint n = list ? kez_accumulated_stats_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezAccumulatedStats *stats = kez_accumulated_stats_list_get_at(list, i);
    if (!stats)
      continue;
    KezMediaSessionType *type = NULL;
    gint jitter = -1;
    g_object_get(stats, "type", &type, "jitter", &jitter, NULL);
    if (type && kez_media_session_type_is_equal(type, audio))
      process(self, conference, jitter);
    if (type)
      g_object_unref(type);
    g_object_unref(stats);
  }
  g_object_unref(audio);
  g_object_unref(conference);
}

} // namespace

void kez_jitterbuffer_manager_class_init_hook(KezJitterbufferManagerClass *klass)
{
  KEZ_CONFERENCE_INFO_LISTENER_CLASS(klass)->on_local_stats = on_local_stats;
}

void kez_jitterbuffer_manager_init_hook(KezJitterbufferManager *self)
{
  g_weak_ref_init(&self->priv->parent, NULL);
}

void kez_jitterbuffer_manager_constructed_hook(KezJitterbufferManager *self)
{
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(self);
  KezConference *conference = parent_of(self);
  if (conference) {
    kez_conference_add_conference_info_listener(conference, KEZ_CONFERENCE_INFO_LISTENER(self));
    g_object_unref(conference);
  }
}

void kez_jitterbuffer_manager_finalize_hook(KezJitterbufferManager *self)
{
  g_weak_ref_clear(&self->priv->parent);
}

void kez_jitterbuffer_manager_custom_set_property(KezJitterbufferManager *self, guint prop_id,
                                                  const GValue *value)
{
  if (prop_id == KEZ_JITTERBUFFER_MANAGER_PROP_PARENT_CONFERENCE)
    g_weak_ref_set(&self->priv->parent, g_value_get_object(value));
}

void kez_jitterbuffer_manager_custom_get_property(KezJitterbufferManager *self, guint prop_id,
                                                  GValue *value)
{
  if (prop_id == KEZ_JITTERBUFFER_MANAGER_PROP_PARENT_CONFERENCE)
    g_value_take_object(value, g_weak_ref_get(&self->priv->parent));
}

void kez_jitterbuffer_manager_close(KezJitterbufferManager *self)
{
  g_return_if_fail(KEZ_IS_JITTERBUFFER_MANAGER(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean first = !self->priv->closed;
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
  if (!first)
    return;
  KezConference *conference = parent_of(self);
  if (conference) {
    kez_conference_remove_conference_info_listener(conference, KEZ_CONFERENCE_INFO_LISTENER(self));
    g_object_unref(conference);
  }
  kez_dispatcher_thread_maybe_close(self);
}
