/* KezRecentCalls: the bounded call history, newest first; "changed" announces every change,
 * also of a running call's timeline. */
#pragma once

#include "kezrecentcalls.gen.h"

G_BEGIN_DECLS

/* Adds a call at the front (dropping the oldest when full) and emits "changed". */
KEZ_API void kez_recent_calls_add_recent_call(KezRecentCalls *calls, KezPbContact *contact,
                                              KezConferenceStoryboard *storyboard);
KEZ_API gint kez_recent_calls_get_call_count(KezRecentCalls *calls);
KEZ_API gint kez_recent_calls_get_max_call_count(KezRecentCalls *calls);
/* Returns: (transfer full) (nullable): NULL for an index outside the list. */
KEZ_API KezPbContact *kez_recent_calls_get_call_contact(KezRecentCalls *calls, gint index);
KEZ_API KezConferenceStoryboard *kez_recent_calls_get_call_storyboard(KezRecentCalls *calls,
                                                                      gint index);
/* Empties the list and emits "changed"; TRUE when it is empty. */
KEZ_API gboolean kez_recent_calls_clear(KezRecentCalls *calls);
/* Exchanges the calls, maxima and capacities of @a and @b; emits nothing. */
KEZ_API void kez_recent_calls_swap_without_notify(KezRecentCalls *a, KezRecentCalls *b);

G_END_DECLS

#include "kezxmlutil.h"

#ifdef __cplusplus
#include <utility>
#include <vector>

/* Internal: the calls at this moment, newest first, each with a reference of its contact and
 * storyboard (release with kez_recent_calls_free_snapshot). */
std::vector<std::pair<KezPbContact *, KezConferenceStoryboard *>>
kez_recent_calls_snapshot(KezRecentCalls *calls);
void kez_recent_calls_free_snapshot(
    std::vector<std::pair<KezPbContact *, KezConferenceStoryboard *>> &snapshot);
/* Internal: appends the calls of @older behind those of @calls, as far as the capacity allows,
 * without "changed"; @older is emptied. */
void kez_recent_calls_append_older(KezRecentCalls *calls, KezRecentCalls *older);
#endif
