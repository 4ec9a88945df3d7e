// Test doubles of the call model's neighbours.
#include "kezcall_doubles.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "kezconferencemanager.h"
#include "keztaskmanager.h"

namespace
{

struct ManagerState {
  std::map<gint, KezTaskManager *> task_managers;
  KezConference *active = nullptr;
  std::vector<std::string> log;
  guint window_id = 0;
  bool refuse = false;
};

std::mutex managers_lock;
std::map<gpointer, ManagerState> managers;

// Runs @fn on the double's state under the lock; nothing when the manager is unknown.
template <typename Fn> auto with_state(gpointer manager, Fn fn) -> decltype(fn(*(ManagerState *)0))
{
  std::lock_guard<std::mutex> lock(managers_lock);
  auto it = managers.find(manager);
  if (it == managers.end()) {
    ManagerState none;
    none.refuse = true;
    return fn(none);
  }
  return fn(it->second);
}

KezTaskManager *task_manager_for(ManagerState &s, KezConference *conference)
{
  gint id = kez_conference_get_conference_id(conference);
  auto it = s.task_managers.find(id);
  if (it != s.task_managers.end())
    return it->second;
  KezTaskManager *tm = kez_task_manager_new();
  kez_task_manager_associate_with_conference(tm, id);
  s.task_managers[id] = tm;
  return tm;
}

std::mutex record_lock;
std::condition_variable record_cond;
std::map<gpointer, std::vector<std::string>> records;

void record(KezConferenceStatusListener *l, const std::string &line)
{
  {
    std::lock_guard<std::mutex> lock(record_lock);
    records[l].push_back(line);
  }
  record_cond.notify_all();
}

std::string id_of(KezConference *c)
{
  return c ? std::to_string(kez_conference_get_conference_id(c)) : "null";
}

struct RecStatus {
  KezConferenceStatusListener parent;
};
struct RecStatusClass {
  KezConferenceStatusListenerClass parent;
};

#define KEZCALL_REC1(slot, text)                                                                   \
  k->slot = [](KezConferenceStatusListener *l, KezConference *) { record(l, text); }
#define KEZCALL_RECB(slot, text)                                                                   \
  k->slot = [](KezConferenceStatusListener *l, KezConference *, gboolean b) {                      \
    record(l, std::string(text " ") + (b ? "1" : "0"));                                            \
  }

GType rec_status_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecStatusClass);
    info.instance_size = sizeof(RecStatus);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceStatusListenerClass *>(klass);
      KEZCALL_REC1(on_conference_starting, "starting");
      KEZCALL_REC1(on_conference_ringing, "ringing");
      KEZCALL_REC1(on_conference_started, "started");
      KEZCALL_REC1(on_conference_incoming_hold, "incoming-hold");
      KEZCALL_REC1(on_conference_outgoing_hold, "outgoing-hold");
      KEZCALL_REC1(on_conference_incoming_resume, "incoming-resume");
      KEZCALL_REC1(on_conference_outgoing_resume, "outgoing-resume");
      KEZCALL_REC1(on_send_media_started, "send-media-started");
      KEZCALL_REC1(on_send_presentation_denied, "presentation-denied");
      KEZCALL_REC1(on_send_presentation_started, "presentation-started");
      KEZCALL_REC1(on_send_presentation_stopped, "presentation-stopped");
      KEZCALL_REC1(on_conference_updated, "updated");
      KEZCALL_RECB(on_microphone_mute, "mic-mute");
      KEZCALL_RECB(on_camera_mute, "camera-mute");
      KEZCALL_RECB(on_farend_microphone_mute, "farend-mic-mute");
      KEZCALL_RECB(on_farend_camera_mute, "farend-camera-mute");
      KEZCALL_RECB(on_speaker_mute, "speaker-mute");
      k->on_conference_ended = [](KezConferenceStatusListener *l, KezConference *, gint reason,
                                  const gchar *phrase) {
        record(l, "ended " + std::to_string(reason) + " " + (phrase ? phrase : "(null)"));
      };
      k->on_speaker_level_change = [](KezConferenceStatusListener *l, KezConference *, gint v) {
        record(l, "speaker-level " + std::to_string(v));
      };
      k->on_audio_only_update = [](KezConferenceStatusListener *l, KezConference *, gboolean a,
                                   gboolean d) {
        record(l, std::string("audio-only ") + (a ? "1" : "0") + " " + (d ? "1" : "0"));
      };
      k->on_conference_refer_status = [](KezConferenceStatusListener *l, KezConference *, gint s) {
        record(l, "refer-status " + std::to_string(s));
      };
      k->on_incoming_transfer = [](KezConferenceStatusListener *l, KezConference *,
                                   KezConference *n) { record(l, "transfer " + id_of(n)); };
    };
    g_once_init_leave(&type, g_type_register_static(kez_conference_status_listener_get_type(),
                                                    "KezCallTestRecStatus", &info, GTypeFlags(0)));
  }
  return type;
}

} // namespace

/* The conference manager's entries, as the double answers them. */
extern "C" {

void kez_conference_manager_activate_conference(KezConferenceManager *manager,
                                                KezConference *conference, gboolean late,
                                                gint replaces_conference_id)
{
  with_state(manager, [&](ManagerState &s) {
    s.log.push_back("activate " + id_of(conference) + " " + std::to_string(late) + " " +
                    std::to_string(replaces_conference_id));
    return 0;
  });
  kez_conference_start_to_active(conference, late, replaces_conference_id);
}

gboolean kez_conference_manager_add_task(KezConferenceManager *manager, KezConference *conference,
                                         KezTask *task)
{
  KezTaskManager *tm = with_state(manager, [&](ManagerState &s) -> KezTaskManager * {
    if (s.refuse)
      return nullptr;
    return KEZ_TASK_MANAGER(g_object_ref(task_manager_for(s, conference)));
  });
  if (!tm)
    return FALSE;
  gboolean added = kez_task_manager_add_task(tm, task);
  g_object_unref(tm);
  return added;
}

void kez_conference_manager_notify_conference_task(KezConferenceManager *manager,
                                                   KezConference *conference, guint32 bits)
{
  with_state(manager, [&](ManagerState &s) {
    kez_task_manager_notify_current_task(task_manager_for(s, conference), bits);
    return 0;
  });
}

void kez_conference_manager_cancel_tasks(KezConferenceManager *manager, KezConference *conference)
{
  with_state(manager, [&](ManagerState &s) {
    kez_task_manager_clear(task_manager_for(s, conference));
    return 0;
  });
}

gboolean kez_conference_manager_try_make_active(KezConferenceManager *manager,
                                                KezConference *conference)
{
  return with_state(manager, [&](ManagerState &s) -> gboolean {
    if (s.active && s.active != conference)
      return FALSE;
    s.active = conference;
    return TRUE;
  });
}

gboolean kez_conference_manager_has_active_conference(KezConferenceManager *manager)
{
  return with_state(manager, [&](ManagerState &s) -> gboolean { return s.active != nullptr; });
}

void kez_conference_manager_remove_conference(KezConferenceManager *manager,
                                              KezConference *conference)
{
  with_state(manager, [&](ManagerState &s) {
    s.log.push_back("remove " + id_of(conference));
    if (s.active == conference)
      s.active = nullptr;
    return 0;
  });
}

void kez_conference_manager_notify_conference_hold_direction(KezConferenceManager *manager,
                                                             KezConference *conference,
                                                             gint direction)
{
  with_state(manager, [&](ManagerState &s) {
    s.log.push_back("hold-direction " + id_of(conference) + " " + std::to_string(direction));
    if (direction == 1 && s.active == conference)
      s.active = nullptr;
    return 0;
  });
}

void kez_conference_manager_set_grab_window_id(KezConferenceManager *manager, guint window_id)
{
  with_state(manager, [&](ManagerState &s) {
    s.window_id = window_id;
    return 0;
  });
}

void kez_conference_manager_update_grab_window_id(KezConferenceManager *manager, guint window_id)
{
  kez_conference_manager_set_grab_window_id(manager, window_id);
}

guint kez_conference_manager_get_grab_window_id(KezConferenceManager *manager)
{
  return with_state(manager, [&](ManagerState &s) { return s.window_id; });
}

} // extern "C"

namespace kezcall
{

GObject *manager_double_new()
{
  GObject *manager = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  std::lock_guard<std::mutex> lock(managers_lock);
  managers[manager] = ManagerState{};
  return manager;
}

void manager_double_close(GObject *manager)
{
  std::map<gint, KezTaskManager *> tms;
  {
    std::lock_guard<std::mutex> lock(managers_lock);
    tms = managers[manager].task_managers;
    managers.erase(manager);
  }
  for (auto &entry : tms) {
    kez_task_manager_close(entry.second);
    g_object_unref(entry.second);
  }
}

std::vector<std::string> manager_double_log(GObject *manager)
{
  return with_state(manager, [](ManagerState &s) { return s.log; });
}

void manager_double_refuse_tasks(GObject *manager, bool refuse)
{
  with_state(manager, [&](ManagerState &s) {
    s.refuse = refuse;
    return 0;
  });
}

Recording recording_new()
{
  Recording r;
  r.dispatcher = kez_dispatcher_thread_new();
  r.listener = KEZ_CONFERENCE_STATUS_LISTENER(
      g_object_new(rec_status_get_type(), "dispatcher", r.dispatcher, NULL));
  return r;
}

void recording_free(Recording &r)
{
  kez_dispatcher_thread_close(r.dispatcher);
  {
    std::lock_guard<std::mutex> lock(record_lock);
    records.erase(r.listener);
  }
  g_clear_object(&r.listener);
  g_clear_object(&r.dispatcher);
}

std::vector<std::string> recorded(const Recording &r)
{
  std::lock_guard<std::mutex> lock(record_lock);
  return records[r.listener];
}

bool wait_for_line(const Recording &r, const std::string &line, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(record_lock);
  return record_cond.wait_for(lock, timeout, [&] {
    for (const std::string &l : records[r.listener])
      if (l == line)
        return true;
    return false;
  });
}

} // namespace kezcall
