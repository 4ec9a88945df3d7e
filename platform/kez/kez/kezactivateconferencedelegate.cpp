/* KezActivateConferenceDelegate: hold the active call, end partial calls, start this one. */
#include "kezactivateconferencedelegate.h"

#include "kezactivateconferencedelegate.priv.h"
#include "kezassert.h"
#include "kezconference.h"
#include "kezconferenceinternal.h"
#include "kezconferencemanager.h"

namespace
{

gchar *name_of(KezConference *conference)
{
  gchar *name = NULL;
  g_object_get(conference, "debug-name", &name, NULL);
  return name;
}

// The new call cannot start: it is ended like a local hang-up, so that nothing stays behind.
void give_up(KezConference *conference, const gchar *why)
{
  gchar *name = name_of(conference);
  g_warning("%s: %s not started: %s", G_STRFUNC, name ? name : "?", why);
  g_free(name);
  kez_conference_stop_with_reason(conference, 1, "");
}

gboolean hold_active_call(KezConferenceManager *manager)
{
  KezPromise *promise = kez_conference_manager_promise_hold_active_call(manager);
  if (!promise) {
    // No hold could be sent; whether a call is still active decides below.
    return TRUE;
  }
  const gboolean held = kez_promise_wait(promise);
  g_object_unref(promise);
  return held;
}

void end_all_partial_calls(KezConferenceManager *manager, KezConference *conference)
{
  KezConferenceList *list = kez_conference_manager_get_conference_list(manager);
  KEZ_ASSERT(list);
  kez_conference_list_remove(list, conference);
  for (gint i = 0; i < kez_conference_list_size(list); i++) {
    KezConference *other = kez_conference_list_get_at(list, i);
    if (kez_conference_get_state(other) != KEZ_CONFERENCE_CONNECTED)
      kez_conference_stop(other);
    g_object_unref(other);
  }
  g_object_unref(list);
}

// A partial call that was active, or an active call whose stop is already queued (a second
// incoming call replacing the first), is only just ending: give its stop task the time to close
// it (bounded), so the new call is not refused for a call that is already ending.
void wait_for_partial_active_to_end(KezConferenceManager *manager)
{
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    KezConference *active = kez_conference_manager_ref_active_conference(manager);
    if (!active)
      return;
    const gboolean staying = kez_conference_get_state(active) == KEZ_CONFERENCE_CONNECTED &&
                             !kez::conference::stop_requested(active);
    g_object_unref(active);
    if (staying)
      return;
    g_usleep(5000);
  }
}

void activate_run(KezTaskDelegate *delegate, KezTask *)
{
  KezConferenceManager *manager = NULL;
  KezConference *conference = NULL;
  gboolean late = FALSE;
  gint replaces = 0;
  g_object_get(delegate, "conference-manager", &manager, "conference", &conference, "late", &late,
               "replaces-conference-id", &replaces, NULL);
  KEZ_ASSERT(manager);
  KEZ_ASSERT(conference);
  gboolean held = hold_active_call(manager);
  if (!held) {
    // A call that ended during its hold (the far end hung up) needs no hold any more.
    wait_for_partial_active_to_end(manager);
    held = !kez_conference_manager_has_active_conference(manager);
  }
  if (!held) {
    give_up(conference, "the active call could not be put on hold");
  } else {
    end_all_partial_calls(manager, conference);
    wait_for_partial_active_to_end(manager);
    if (!kez_conference_manager_has_active_conference(manager))
      kez_conference_start_to_active(conference, late, replaces);
    else
      give_up(conference, "another call is still active after the hold");
  }
  g_object_unref(conference);
  g_object_unref(manager);
}

} // namespace

KezActivateConferenceDelegate *kez_activate_conference_delegate_new(KezConferenceManager *manager,
                                                                    KezConference *conference,
                                                                    gboolean late,
                                                                    gint replaces_conference_id)
{
  return KEZ_ACTIVATE_CONFERENCE_DELEGATE(g_object_new(
      KEZ_TYPE_ACTIVATE_CONFERENCE_DELEGATE, "conference-manager", manager, "conference",
      conference, "late", late, "replaces-conference-id", replaces_conference_id, NULL));
}

void kez_activate_conference_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = activate_run;
}
