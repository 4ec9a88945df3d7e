/* KezRecentCalls: the bounded call history, newest first. */
#include "kezrecentcalls.h"

#include "kezassert.h"
#include "kezrecentcalls.priv.h"

namespace
{

void forward_changed(KezConferenceStoryboard *, gpointer data)
{
  auto *link = static_cast<KezRecentCallsLink *>(data);
  auto *owner = static_cast<KezRecentCalls *>(g_weak_ref_get(&link->owner));
  if (!owner)
    return;
  kez_recent_calls_emit_changed(owner);
  g_object_unref(owner);
}

void free_link(gpointer data, GClosure *)
{
  auto *link = static_cast<KezRecentCallsLink *>(data);
  g_weak_ref_clear(&link->owner);
  g_free(link);
}

KezRecentCallsEntry make_entry(KezRecentCalls *owner, KezPbContact *contact,
                               KezConferenceStoryboard *storyboard)
{
  KezRecentCallsEntry entry = {KEZ_PB_CONTACT(g_object_ref(contact)),
                               KEZ_CONFERENCE_STORYBOARD(g_object_ref(storyboard)), 0, NULL};
  if (!kez_conference_storyboard_is_ended(storyboard)) {
    entry.link = g_new0(KezRecentCallsLink, 1);
    g_weak_ref_init(&entry.link->owner, owner);
    entry.handler_id = g_signal_connect_data(storyboard, "changed", G_CALLBACK(forward_changed),
                                             entry.link, free_link, GConnectFlags(0));
  }
  return entry;
}

// The call leaves its list: its storyboard no longer forwards (it may outlive the list).
void release_entry(KezRecentCallsEntry &entry)
{
  if (entry.handler_id)
    g_signal_handler_disconnect(entry.storyboard, entry.handler_id);
  g_object_unref(entry.contact);
  g_object_unref(entry.storyboard);
  entry = {};
}

void retarget(std::vector<KezRecentCallsEntry> &calls, KezRecentCalls *owner)
{
  for (KezRecentCallsEntry &entry : calls)
    if (entry.link)
      g_weak_ref_set(&entry.link->owner, owner);
}

void drop_to(std::vector<KezRecentCallsEntry> &calls, size_t size)
{
  while (calls.size() > size) {
    release_entry(calls.back());
    calls.pop_back();
  }
}

// The body of an add; the caller holds the mutex.
void kez_recent_calls_add_recent_call_unlocked(KezRecentCalls *calls, KezPbContact *contact,
                                               KezConferenceStoryboard *storyboard)
{
  KezRecentCallsPrivate *priv = calls->priv;
  KezRecentCallsEntry entry = make_entry(calls, contact, storyboard);
  if (!priv->calls.empty() && priv->calls.size() >= (guint)priv->capacity)
    drop_to(priv->calls, priv->calls.size() - 1);
  priv->calls.insert(priv->calls.begin(), entry);
}

} // namespace

void kez_recent_calls_constructed_hook(KezRecentCalls *self)
{
  self->priv->capacity = self->priv->max;
}

void kez_recent_calls_finalize_hook(KezRecentCalls *self)
{
  drop_to(self->priv->calls, 0);
}

void kez_recent_calls_add_recent_call(KezRecentCalls *calls, KezPbContact *contact,
                                      KezConferenceStoryboard *storyboard)
{
  KEZ_ASSERT(calls);
  KEZ_ASSERT(contact);
  KEZ_ASSERT(storyboard);
  g_mutex_lock(&calls->priv->mutex);
  kez_recent_calls_add_recent_call_unlocked(calls, contact, storyboard);
  g_mutex_unlock(&calls->priv->mutex);
  kez_recent_calls_emit_changed(calls);
}

gint kez_recent_calls_get_call_count(KezRecentCalls *calls)
{
  KEZ_ASSERT(calls);
  g_mutex_lock(&calls->priv->mutex);
  gint count = (gint)calls->priv->calls.size();
  g_mutex_unlock(&calls->priv->mutex);
  return count;
}

gint kez_recent_calls_get_max_call_count(KezRecentCalls *calls)
{
  KEZ_ASSERT(calls);
  g_mutex_lock(&calls->priv->mutex);
  gint capacity = calls->priv->capacity;
  g_mutex_unlock(&calls->priv->mutex);
  return capacity;
}

KezPbContact *kez_recent_calls_get_call_contact(KezRecentCalls *calls, gint index)
{
  KEZ_ASSERT(calls);
  KezPbContact *contact = NULL;
  g_mutex_lock(&calls->priv->mutex);
  if (index >= 0 && (size_t)index < calls->priv->calls.size())
    contact = KEZ_PB_CONTACT(g_object_ref(calls->priv->calls[index].contact));
  g_mutex_unlock(&calls->priv->mutex);
  return contact;
}

KezConferenceStoryboard *kez_recent_calls_get_call_storyboard(KezRecentCalls *calls, gint index)
{
  KEZ_ASSERT(calls);
  KezConferenceStoryboard *storyboard = NULL;
  g_mutex_lock(&calls->priv->mutex);
  if (index >= 0 && (size_t)index < calls->priv->calls.size())
    storyboard = KEZ_CONFERENCE_STORYBOARD(g_object_ref(calls->priv->calls[index].storyboard));
  g_mutex_unlock(&calls->priv->mutex);
  return storyboard;
}

gboolean kez_recent_calls_clear(KezRecentCalls *calls)
{
  KEZ_ASSERT(calls);
  g_mutex_lock(&calls->priv->mutex);
  drop_to(calls->priv->calls, 0);
  g_mutex_unlock(&calls->priv->mutex);
  kez_recent_calls_emit_changed(calls);
  return kez_recent_calls_get_call_count(calls) == 0;
}

void kez_recent_calls_swap_without_notify(KezRecentCalls *a, KezRecentCalls *b)
{
  KEZ_ASSERT(a && b);
  if (a == b)
    return;
  // Always lock in one order, so two opposite swaps cannot deadlock.
  KezRecentCalls *first = a < b ? a : b;
  KezRecentCalls *second = a < b ? b : a;
  g_mutex_lock(&first->priv->mutex);
  g_mutex_lock(&second->priv->mutex);
  std::swap(a->priv->calls, b->priv->calls);
  std::swap(a->priv->max, b->priv->max);
  std::swap(a->priv->capacity, b->priv->capacity);
  retarget(a->priv->calls, a);
  retarget(b->priv->calls, b);
  g_mutex_unlock(&second->priv->mutex);
  g_mutex_unlock(&first->priv->mutex);
}

std::vector<std::pair<KezPbContact *, KezConferenceStoryboard *>>
kez_recent_calls_snapshot(KezRecentCalls *calls)
{
  KEZ_ASSERT(calls);
  std::vector<std::pair<KezPbContact *, KezConferenceStoryboard *>> out;
  g_mutex_lock(&calls->priv->mutex);
  for (KezRecentCallsEntry &entry : calls->priv->calls)
    out.emplace_back(KEZ_PB_CONTACT(g_object_ref(entry.contact)),
                     KEZ_CONFERENCE_STORYBOARD(g_object_ref(entry.storyboard)));
  g_mutex_unlock(&calls->priv->mutex);
  return out;
}

void kez_recent_calls_free_snapshot(
    std::vector<std::pair<KezPbContact *, KezConferenceStoryboard *>> &snapshot)
{
  for (auto &call : snapshot) {
    g_object_unref(call.first);
    g_object_unref(call.second);
  }
  snapshot.clear();
}

void kez_recent_calls_append_older(KezRecentCalls *calls, KezRecentCalls *older)
{
  KEZ_ASSERT(calls && older && calls != older);
  KezRecentCalls *first = calls < older ? calls : older;
  KezRecentCalls *second = calls < older ? older : calls;
  g_mutex_lock(&first->priv->mutex);
  g_mutex_lock(&second->priv->mutex);
  std::vector<KezRecentCallsEntry> moved;
  moved.swap(older->priv->calls);
  for (KezRecentCallsEntry &entry : moved) {
    if (calls->priv->capacity > 0 && calls->priv->calls.size() >= (guint)calls->priv->capacity) {
      release_entry(entry);
      continue;
    }
    if (entry.link)
      g_weak_ref_set(&entry.link->owner, calls);
    calls->priv->calls.push_back(entry);
  }
  g_mutex_unlock(&second->priv->mutex);
  g_mutex_unlock(&first->priv->mutex);
}
