// zunaui-call: one real call shown in the conference window. Personas A and B sign in on the
// simulated back end in this process; A's video goes through the window's renderer factory,
// B's camera shows videotestsrc pattern P and A's pattern Q; A's self view is on. A calls B,
// who answers at once.
//
//   zunaui-call --size WxH|default --remote-pattern P --local-pattern Q [--events FILE]
//               [--geometry FILE] [--png FILE] [--hold MS] [--far-hangup-after MS]
//               [--seconds S] [--display-name NAME]
//
// Once the video has settled it writes the geometry (one JSON line per actor, as zunaui-scene
// writes it: "element-O" per video element with extras "origin" and "frame" = WxH received,
// the posters with their texts, the hold indicator and its panel, the toolbar and its buttons
// with "enabled", the infobar and its texts, the overlays ("overlay:TITLE") with their scroll
// bars, list rows ("row-N") and presentation sources ("source-N")) and the PNG of the stage,
// prints "window X Y W H" (the stage on the root window), "frame X Y W H" (the whole window on
// the root window) and "ready", holds MS, replays the events FILE, and with --far-hangup-after
// B hangs up MS after that. When nobody ended the call by then, A hangs up. The window is
// --size (outer size) at first, or its own default size with "default". A's calls go to
// contacts with the display name NAME when given.
//
// Events, one a line ("#" starts a comment); points are stage coordinates or "@NAME DX DY"
// (the centre of the actor NAME in the geometry, moved by DX DY), as in zunaui-scene:
//   motion POINT                  press POINT [BUTTON [CLICKS]]    release POINT [BUTTON]
//   key NAME [ctrl]               wait MS
//   await TEXT                    until a line starting with TEXT was printed since the
//                                 event before it began
//   settle                        until both pictures are on the stage and still again
//   call [b|c]                    A places another call, to B or (the default) to a third
//                                 persona C; the callee answers
//   hangup                        the far ends hang up now
//   geometry FILE   png FILE      the geometry or the stage's picture at this point
//
// Prints, as they happen: "status SLOT [REASON]" per status-listener call of A's calls,
// "far CALL EVENT [ARGS]" per status event of the far ends' calls,
// "frames origin=N count=C" each second (frames A's renderers got in that second, per origin
// with video), "ended" (A's calls are over), "idle" (the stage has nothing left to show),
// "hidden" and "shown" (the window), "fullscreen on|off".
//
// Exit 0 when the call connected and ended cleanly within S seconds (default 60), 1
// otherwise, 2 for bad arguments.

#include <clutter-gtk/clutter-gtk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Conference.h"
#include "RendererFactory.h"
#include "kezcallparty.h"
#include "kezconferencestatuslistener.h"
#include "kezpersona.h"
#include "zunaui-button.h"
#include "zunaui-conference-context.h"
#include "zunaui-frame.h"
#include "zunaui-grid-view.h"
#include "zunaui-hold-indicator.h"
#include "zunaui-infobar.h"
#include "zunaui-list-view.h"
#include "zunaui-overlay.h"
#include "zunaui-presentation-source.h"
#include "zunaui-poster.h"
#include "zunaui-threads.h"
#include "zunaui-toolbar.h"
#include "zunaui-video-element.h"
#include "kez_test_time.h"
#include "zunaui_cd_test_support.h"
#include "../zunaui-scene/stage_input.h"

namespace
{

using Clock = std::chrono::steady_clock;

// ---- output ----

std::mutex out_lock;
std::condition_variable out_changed;
std::vector<std::string> out_lines;

void say(const std::string &line)
{
  std::lock_guard<std::mutex> guard(out_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  out_lines.push_back(line);
  out_changed.notify_all();
}

size_t out_mark()
{
  std::lock_guard<std::mutex> guard(out_lock);
  return out_lines.size();
}

// Waits until a line starting with `text` was printed at or after `from`; false at `until`.
bool await_line(const std::string &text, size_t from, Clock::time_point until)
{
  std::unique_lock<std::mutex> guard(out_lock);
  return out_changed.wait_until(guard, until, [&] {
    for (size_t i = from; i < out_lines.size(); i++)
      if (out_lines[i].rfind(text, 0) == 0)
        return true;
    return false;
  });
}

// ---- options and events ----

using stage_input::Point;

// A pointer or key input, or one of the lines that steer the run.
struct Event : stage_input::Input {
  enum Kind { INPUT, WAIT, AWAIT, SETTLE, CALL, HANGUP, GEOMETRY, PNG } kind = INPUT;
  int ms = 0;
  std::string text;
};

struct Options {
  int width = 0, height = 0;
  std::string remote_pattern, local_pattern, events_file, geometry_file, png_file;
  int hold_ms = 0, far_hangup_ms = -1, seconds = 60;
  std::string display_name;
};

int usage(const std::string &why)
{
  std::fprintf(stderr,
               "zunaui-call: %s\nusage: zunaui-call --size WxH|default --remote-pattern P "
               "--local-pattern Q [--events FILE] [--geometry FILE] [--png FILE] [--hold MS] "
               "[--far-hangup-after MS] [--seconds S] [--display-name NAME]\n",
               why.c_str());
  return 2;
}

bool parse_int(const std::string &text, int low, int high, int *value)
{
  if (text.empty())
    return false;
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < low || v > high)
    return false;
  *value = static_cast<int>(v);
  return true;
}

bool parse_events(const std::string &path, std::vector<Event> *events, std::string *reason)
{
  std::ifstream file(path);
  if (!file) {
    *reason = "cannot read the events file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    number++;
    std::istringstream in(line);
    std::string verb, extra;
    if (!(in >> verb) || verb[0] == '#')
      continue;
    Event e{};
    bool ok = false;
    if (stage_input::parse_input(verb, in, &e, &ok)) {
      e.kind = Event::INPUT;
    } else if (verb == "wait") {
      e.kind = Event::WAIT;
      std::string ms;
      ok = (in >> ms) && parse_int(ms, 0, 600000, &e.ms) && !(in >> extra);
    } else if (verb == "await") {
      e.kind = Event::AWAIT;
      std::getline(in >> std::ws, e.text);
      ok = !e.text.empty();
    } else if (verb == "settle") {
      e.kind = Event::SETTLE;
      ok = !(in >> extra);
    } else if (verb == "call") {
      e.kind = Event::CALL;
      e.text = "c";
      in >> e.text;
      ok = (e.text == "b" || e.text == "c") && !(in >> extra);
    } else if (verb == "hangup") {
      e.kind = Event::HANGUP;
      ok = !(in >> extra);
    } else if (verb == "geometry" || verb == "png") {
      e.kind = verb == "png" ? Event::PNG : Event::GEOMETRY;
      ok = (in >> e.text) && !(in >> extra);
    }
    if (!ok) {
      *reason = path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
      return false;
    }
    events->push_back(e);
  }
  return true;
}

int parse_options(int argc, char **argv, Options *o)
{
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage(arg + " wants a value");
    const std::string v = argv[++i];
    if (arg == "--size" && v == "default") {
      o->width = o->height = -1;
    } else if (arg == "--size") {
      const auto x = v.find('x');
      if (x == v.npos || !parse_int(v.substr(0, x), 1, 8192, &o->width) ||
          !parse_int(v.substr(x + 1), 1, 8192, &o->height))
        return usage("--size wants WxH");
    } else if (arg == "--remote-pattern") {
      o->remote_pattern = v;
    } else if (arg == "--local-pattern") {
      o->local_pattern = v;
    } else if (arg == "--events") {
      o->events_file = v;
    } else if (arg == "--geometry") {
      o->geometry_file = v;
    } else if (arg == "--png") {
      o->png_file = v;
    } else if (arg == "--hold") {
      if (!parse_int(v, 0, 600000, &o->hold_ms))
        return usage("--hold wants milliseconds");
    } else if (arg == "--far-hangup-after") {
      if (!parse_int(v, 0, 600000, &o->far_hangup_ms))
        return usage("--far-hangup-after wants milliseconds");
    } else if (arg == "--display-name") {
      o->display_name = v;
    } else if (arg == "--seconds") {
      if (!parse_int(v, 1, 3600, &o->seconds))
        return usage("--seconds wants a whole number of seconds");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (o->width == 0)
    return usage("--size is needed");
  if (o->remote_pattern.empty() || o->local_pattern.empty())
    return usage("--remote-pattern and --local-pattern are needed");
  return 0;
}

// A videotestsrc pattern's nick or number.
bool known_pattern(const std::string &pattern)
{
  GstElement *src = gst_element_factory_make("videotestsrc", nullptr);
  if (!src)
    return false;
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(src), "pattern");
  GEnumClass *patterns = G_ENUM_CLASS(g_type_class_ref(spec->value_type));
  int number = -1;
  const bool known = g_enum_get_value_by_nick(patterns, pattern.c_str()) ||
                     (parse_int(pattern, 0, 1000, &number) && g_enum_get_value(patterns, number));
  g_type_class_unref(patterns);
  gst_object_unref(src);
  return known;
}

// ---- the main thread ----

// Runs `function` on the main thread and waits for it.
void run_on_main(std::function<void()> function)
{
  struct Job {
    std::function<void()> function;
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->function = std::move(function);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto &j = *static_cast<std::shared_ptr<Job> *>(data);
        j->function();
        std::lock_guard<std::mutex> guard(j->lock);
        j->done = true;
        j->done_changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job),
      [](gpointer data) { delete static_cast<std::shared_ptr<Job> *>(data); });
  std::unique_lock<std::mutex> guard(job->lock);
  job->done_changed.wait(guard, [&] { return job->done; });
}

struct Ringing : Zunaui::IRingingProvider {
  void start_ringing() override {}
  void stop_ringing() override {}
};

// Runs requests in order on a thread of its own: the self view starts and stops there, as
// framework calls that wait for framework threads stay off the main thread.
class Worker
{
public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() { stop(); }
  void post(std::function<void()> job)
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopped_)
      jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  // Runs what is queued, then takes no more.
  void stop()
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable())
      thread_.join();
  }

private:
  void serve()
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      guard.unlock();
      job();
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

// What the main window does for the window: the self view goes with the end of the calls
// and with the window's closing; the next call starts it again.
struct Control : Zunaui::IConferenceControl {
  Worker *worker = nullptr;
  KezPersona *persona = nullptr;
  void toggle_self_view() override {}
  void show_self_view() override {}
  void hide_self_view() override { stop_self_view(); }
  void on_conference_ended(bool) override { stop_self_view(); }
  void stop_self_view()
  {
    if (worker && persona)
      worker->post([p = persona] { kez_persona_stop_self_view(p); });
  }
};

// Prints every status-listener call of A's calls.
GType status_printer_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(KezConferenceStatusListenerClass);
    info.instance_size = sizeof(KezConferenceStatusListener);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceStatusListenerClass *>(klass);
#define PRINT_SLOT(slot) k->slot = [](KezConferenceStatusListener *, auto...) { say("status " #slot); }
      PRINT_SLOT(on_conference_starting);
      PRINT_SLOT(on_conference_ringing);
      PRINT_SLOT(on_incoming_transfer);
      PRINT_SLOT(on_conference_started);
      PRINT_SLOT(on_conference_incoming_hold);
      PRINT_SLOT(on_conference_outgoing_hold);
      PRINT_SLOT(on_conference_incoming_resume);
      PRINT_SLOT(on_conference_outgoing_resume);
      PRINT_SLOT(on_send_media_started);
      PRINT_SLOT(on_send_presentation_denied);
      PRINT_SLOT(on_send_presentation_started);
      PRINT_SLOT(on_send_presentation_stopped);
      PRINT_SLOT(on_conference_refer_status);
      PRINT_SLOT(on_conference_updated);
      PRINT_SLOT(on_audio_only_update);
      PRINT_SLOT(on_microphone_mute);
      PRINT_SLOT(on_camera_mute);
      PRINT_SLOT(on_farend_microphone_mute);
      PRINT_SLOT(on_farend_camera_mute);
      PRINT_SLOT(on_speaker_mute);
      PRINT_SLOT(on_speaker_level_change);
      PRINT_SLOT(on_update_presentation_window_list);
      PRINT_SLOT(on_fecc_enable);
#undef PRINT_SLOT
      k->on_conference_ended = [](KezConferenceStatusListener *, auto, gint reason, auto) {
        say("status on_conference_ended " + std::to_string(reason));
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_CONFERENCE_STATUS_LISTENER,
                                                    "ZunauiCallStatusPrinter", &info,
                                                    GTypeFlags(0)));
  }
  return type;
}

// ---- the stage: geometry, pictures, input ----

struct Ui {
  Zunaui::FrameFactory *factory = nullptr;
  Zunaui::Frame *frame = nullptr;
  KezDispatcher *dispatcher = nullptr;
  Ringing ringing;
  Control control;
  stage_input::Replay replay;
} ui;

ClutterActor *stage_actor()
{
  return ui.frame ? CLUTTER_ACTOR(ui.frame->stage()) : nullptr;
}

ClutterActor *host_stage()
{
  ClutterActor *stage = stage_actor();
  return stage ? clutter_actor_get_stage(stage) : nullptr;
}

using stage_input::stage_box;

// Where a child stands among its parent's children.
int child_index(ClutterActor *actor)
{
  int index = 0;
  for (ClutterActor *c = clutter_actor_get_previous_sibling(actor); c;
       c = clutter_actor_get_previous_sibling(c))
    index++;
  return index;
}

// The name an actor has in the geometry; empty for actors left out.
std::string geometry_name(ClutterActor *actor)
{
  if (ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return "element-" +
           std::to_string(zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(actor)));
  if (ZUNAUI_IS_HOLD_INDICATOR(actor))
    return "hold-indicator";
  if (ZUNAUI_IS_TOOLBAR(actor))
    return "toolbar";
  if (ZUNAUI_IS_INFOBAR(actor))
    return "infobar";
  ClutterActor *parent = clutter_actor_get_parent(actor);
  if (ZUNAUI_IS_OVERLAY(actor) && !(parent && ZUNAUI_IS_HOLD_INDICATOR(parent))) {
    guint title = 0;
    g_object_get(actor, "title-resource", &title, nullptr);
    return std::string("overlay:") + (title ? g_quark_to_string(title) : "");
  }
  if (ZUNAUI_IS_LIST_VIEW(actor))
    return "list-view";
  if (ZUNAUI_IS_GRID_VIEW(actor))
    return "grid-view";
  if (parent && ZUNAUI_IS_LIST_VIEW(parent))
    return "row-" + std::to_string(child_index(actor));
  if (ZUNAUI_IS_PRESENTATION_SOURCE(actor))
    return "source-" + std::to_string(child_index(actor));
  const gchar *name = clutter_actor_get_name(actor);
  if (name && parent &&
      ((ZUNAUI_IS_INFOBAR(parent) &&
        (g_str_equal(name, "name-field") || g_str_equal(name, "description-field"))) ||
       (ZUNAUI_IS_OVERLAY_BIN(parent) &&
        (g_str_equal(name, "vscrollbar") || g_str_equal(name, "hscrollbar"))) ||
       (ZUNAUI_IS_HOLD_INDICATOR(parent) && g_str_equal(name, "panel"))))
    return name;
  // A poster's texts ("poster-title", ...) come with it.
  if (name && CLUTTER_IS_TEXT(actor) && g_str_has_prefix(name, "poster-"))
    return name;
  if (name && (ZUNAUI_IS_POSTER(actor) ||
               (parent && ZUNAUI_IS_TOOLBAR(parent) && ZUNAUI_IS_BUTTON(actor))))
    return name;
  return "";
}

void write_actor(std::ostream &out, ClutterActor *actor)
{
  const std::string name = geometry_name(actor);
  if (!name.empty()) {
    ClutterActorBox box;
    stage_box(actor, &box);
    out << "{\"name\": \"" << name << "\", \"type\": \"" << G_OBJECT_TYPE_NAME(actor)
        << "\", \"box\": [" << box.x1 << ", " << box.y1 << ", " << box.x2 << ", " << box.y2
        << "], \"visible\": " << (clutter_actor_is_visible(actor) ? "true" : "false")
        << ", \"mapped\": " << (clutter_actor_is_mapped(actor) ? "true" : "false")
        << ", \"opacity\": " << int(clutter_actor_get_opacity(actor));
    if (ZUNAUI_IS_VIDEO_ELEMENT(actor)) {
      guint w = 0, h = 0;
      zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(actor), &w, &h);
      out << ", \"origin\": " << zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(actor))
          << ", \"frame\": \"" << w << "x" << h << "\"";
    }
    if (CLUTTER_IS_TEXT(actor)) {
      std::string text;
      for (const char *c = clutter_text_get_text(CLUTTER_TEXT(actor)); c && *c; c++) {
        if (*c == '"' || *c == '\\')
          text += '\\';
        if (static_cast<unsigned char>(*c) >= 0x20)
          text += *c;
      }
      out << ", \"text\": \"" << text << "\"";
    }
    if (ZUNAUI_IS_BUTTON(actor))
      out << ", \"enabled\": "
          << (zunaui_button_is_enabled(ZUNAUI_BUTTON(actor)) ? "true" : "false");
    out << "}\n";
  }
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child))
    write_actor(out, child);
}

// Main thread.
bool write_geometry(const std::string &path)
{
  std::ofstream out(path);
  if (ClutterActor *stage = host_stage())
    write_actor(out, stage);
  out.flush();
  if (!out)
    std::fprintf(stderr, "zunaui-call: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

struct Shot {
  std::string path;
  std::mutex lock;
  std::condition_variable changed;
  int result = -1; // -1 pending, 0 failed, 1 saved
  gulong handler = 0;
};

void save_painted(ClutterStage *stage, gpointer data)
{
  auto &shot = *static_cast<std::shared_ptr<Shot> *>(data);
  g_signal_handler_disconnect(stage, shot->handler);
  gfloat fw = 0, fh = 0;
  clutter_actor_get_size(CLUTTER_ACTOR(stage), &fw, &fh);
  const int w = int(fw), h = int(fh);
  guchar *pixels = clutter_stage_read_pixels(stage, 0, 0, w, h);
  bool saved = false;
  GError *error = nullptr;
  if (pixels) {
    GdkPixbuf *picture =
        gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, nullptr, nullptr);
    saved = gdk_pixbuf_save(picture, shot->path.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    g_free(pixels);
  }
  if (!saved)
    std::fprintf(stderr, "zunaui-call: cannot save the stage to %s: %s\n", shot->path.c_str(),
                 error ? error->message : "no pixels read back");
  g_clear_error(&error);
  std::lock_guard<std::mutex> guard(shot->lock);
  shot->result = saved ? 1 : 0;
  shot->changed.notify_all();
}

// The stage's picture after its next paint, saved as PNG; any thread but the main one.
bool write_png(const std::string &path, Clock::time_point until)
{
  auto shot = std::make_shared<Shot>();
  shot->path = path;
  run_on_main([shot] {
    ClutterActor *stage = host_stage();
    if (!stage) {
      shot->result = 0;
      return;
    }
    shot->handler = g_signal_connect_data(
        stage, "after-paint", G_CALLBACK(save_painted), new std::shared_ptr<Shot>(shot),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Shot> *>(data); },
        GConnectFlags(0));
    clutter_actor_queue_redraw(stage);
  });
  std::unique_lock<std::mutex> guard(shot->lock);
  if (!shot->changed.wait_until(guard, until, [&] { return shot->result >= 0; })) {
    std::fprintf(stderr, "zunaui-call: the stage was never painted\n");
    return false;
  }
  return shot->result == 1;
}

ClutterActor *find_named(ClutterActor *actor, const std::string &name)
{
  if (geometry_name(actor) == name)
    return actor;
  const gchar *own = clutter_actor_get_name(actor);
  if (own && name == own)
    return actor;
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child))
    if (ClutterActor *found = find_named(child, name))
      return found;
  return nullptr;
}

// Main thread. False when a named actor is missing.
bool play(const Event &e)
{
  float x = e.point.x, y = e.point.y;
  if (!e.point.actor.empty()) {
    ClutterActor *actor = find_named(host_stage(), e.point.actor);
    if (!actor) {
      std::fprintf(stderr, "zunaui-call: no actor named %s\n", e.point.actor.c_str());
      return false;
    }
    ClutterActorBox box;
    stage_box(actor, &box);
    x += (box.x1 + box.x2) / 2;
    y += (box.y1 + box.y2) / 2;
  }
  ui.replay.stage = host_stage();
  stage_input::play(&ui.replay, e, x, y);
  return true;
}

// ---- the call ----

struct Call {
  Options options;
  std::vector<Event> events;
  Clock::time_point deadline;
  std::unique_ptr<kezcalls::Party> a, b, c;
  GObject *printer = nullptr;
  std::vector<KezConference *> calls; // A's
  size_t last_call_mark = 0;          // the output when the last call was placed
  Worker worker;
  int exit_code = 1;
};

// Main thread: the video of both sides is on the stage and has stopped moving.
bool video_settled(std::vector<ClutterActorBox> *last, int *still)
{
  ClutterActor *stage = host_stage();
  std::vector<ClutterActorBox> boxes;
  for (int origin : {0, 2}) {
    ClutterActor *element = find_named(stage, "element-" + std::to_string(origin));
    guint w = 0, h = 0;
    if (element)
      zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(element), &w, &h);
    if (!element || w == 0 || !clutter_actor_is_mapped(element)) {
      *still = 0;
      return false;
    }
    ClutterActorBox box;
    stage_box(element, &box);
    boxes.push_back(box);
  }
  const bool same = last->size() == boxes.size() &&
                    std::equal(boxes.begin(), boxes.end(), last->begin(),
                               [](const ClutterActorBox &p, const ClutterActorBox &q) {
                                 return clutter_actor_box_equal(&p, &q);
                               });
  *still = same ? *still + 1 : 0;
  *last = boxes;
  return *still >= 5;
}

// Waits until both pictures are on the stage, in place for half a second.
bool settle(Clock::time_point until)
{
  bool settled = false;
  std::vector<ClutterActorBox> last;
  int still = 0;
  while (!settled && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_on_main([&] { settled = video_settled(&last, &still); });
  }
  return settled;
}

KezConference *place_call(Call &call, kezcalls::Party &to)
{
  const std::string address = to.uri;
  KezContact *contact = kez_contact_new(address.c_str());
  if (!call.options.display_name.empty())
    g_object_set(contact, "display-name", call.options.display_name.c_str(), nullptr);
  KezConference *conference = kez_persona_create_conference(call.a->persona, contact);
  g_object_unref(contact);
  if (!conference)
    return nullptr;
  kez_conference_add_status_listener(conference, KEZ_CONFERENCE_STATUS_LISTENER(call.printer));
  // The window follows the call from its start, as the main window hands it over.
  run_on_main([conference] {
    Kez::Conference wrapper(conference);
    ui.frame->set_conference(&wrapper, false);
  });
  call.calls.push_back(conference);
  call.last_call_mark = out_mark();
  // The self view is on for every call; a stop still queued goes first.
  call.worker.post([p = call.a->persona] { kez_persona_start_self_view(p); });
  kez_conference_start(conference);
  return conference;
}

bool sign_in(kezcalls::Party &party)
{
  if (party.sign_in())
    return true;
  say("zunaui-call: " + party.user + " could not sign in");
  return false;
}

// The far ends stop every call they were offered.
void far_hangup(Call &call)
{
  for (kezcalls::Party *far : {call.b.get(), call.c.get()}) {
    if (!far)
      continue;
    for (KezConference *incoming : far->incoming()) {
      kez_conference_stop(incoming);
      g_object_unref(incoming);
    }
  }
}

// A's frame counters, read each second on the main thread while A exists.
std::atomic<kezcalls::Counter *> counted{nullptr};

// The scenario, off the main thread: framework calls that wait for framework threads must not
// block the main thread, which builds the video streams those threads ask for.
void drive(Call &call)
{
  const Options &o = call.options;
  auto until = [&] { return call.deadline; };
  std::unique_ptr<Kez::RendererFactory> renderers;
  run_on_main([&] { renderers.reset(ui.frame->get_renderer_factory()); });

  auto *ours = reinterpret_cast<KezRendererFactory *>(Kez::detail::Access::handle(renderers.get()));
  call.a = std::make_unique<kezcalls::Party>("sim-a", kezcalls::Answer::Never,
                                             kezcalls::Camera::None, ours, o.local_pattern);
  call.b = std::make_unique<kezcalls::Party>("sim-b", kezcalls::Answer::Auto,
                                             kezcalls::Camera::None, nullptr, o.remote_pattern);
  counted = &call.a->counter;
  call.b->events.echo = [](const std::string &, const std::string &line) { say("far " + line); };
  call.printer = G_OBJECT(
      g_object_new(status_printer_get_type(), "dispatcher", ui.dispatcher, nullptr));
  if (!sign_in(*call.a) || !sign_in(*call.b))
    return;
  run_on_main([&] {
    ui.control.worker = &call.worker;
    ui.control.persona = call.a->persona;
  });

  size_t mark = out_mark();
  if (!place_call(call, *call.b) ||
      !await_line("status on_conference_started", mark, until())) {
    say("zunaui-call: the call did not connect");
    return;
  }
  if (!settle(until())) {
    say("zunaui-call: the video never settled");
    return;
  }
  bool ok = true;
  if (!o.png_file.empty())
    ok = write_png(o.png_file, until());
  run_on_main([&] {
    if (!o.geometry_file.empty())
      ok = write_geometry(o.geometry_file) && ok;
    GtkWidget *window = GTK_WIDGET(ui.frame->gobj());
    GtkWidget *embed = GTK_WIDGET(ui.frame->client_box().get_children().front()->gobj());
    gint x = 0, y = 0, dx = 0, dy = 0;
    if (GdkWindow *gdk = gtk_widget_get_window(window))
      gdk_window_get_origin(gdk, &x, &y);
    gtk_widget_translate_coordinates(embed, window, 0, 0, &dx, &dy);
    say("window " + std::to_string(x + dx) + " " + std::to_string(y + dy) + " " +
        std::to_string(gtk_widget_get_allocated_width(embed)) + " " +
        std::to_string(gtk_widget_get_allocated_height(embed)));
    gint fw = 0, fh = 0;
    gtk_window_get_size(GTK_WINDOW(window), &fw, &fh);
    say("frame " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(fw) + " " +
        std::to_string(fh));
  });
  if (!ok)
    return;
  // Marked before "ready": what the test does on that line (a click) may show its effect
  // within the hold, and the first await must see it.
  size_t previous = out_mark();
  say("ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));

  for (const Event &e : call.events) {
    const size_t begun = out_mark();
    switch (e.kind) {
    case Event::WAIT:
      std::this_thread::sleep_for(std::chrono::milliseconds(e.ms));
      break;
    case Event::AWAIT:
      if (!await_line(e.text, previous, until())) {
        say("zunaui-call: no \"" + e.text + "\"");
        return;
      }
      continue; // an await does not move the mark of the next one
    case Event::SETTLE:
      if (!settle(until())) {
        say("zunaui-call: the video never settled");
        return;
      }
      break;
    case Event::CALL:
      if (e.text == "c" && !call.c) {
        call.c = std::make_unique<kezcalls::Party>("sim-c", kezcalls::Answer::Auto);
        if (!sign_in(*call.c))
          return;
      }
      if (!place_call(call, e.text == "b" ? *call.b : *call.c))
        return;
      break;
    case Event::HANGUP:
      far_hangup(call);
      break;
    case Event::GEOMETRY:
      run_on_main([&] { ok = write_geometry(e.text); });
      break;
    case Event::PNG:
      ok = write_png(e.text, until());
      break;
    default:
      run_on_main([&] { ok = play(e); });
      break;
    }
    if (!ok)
      return;
    previous = begun;
  }

  // The end of the last call placed: by the far end when asked, else by A, as its user would.
  const size_t since = call.last_call_mark;
  bool ended_by_us = false;
  if (o.far_hangup_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.far_hangup_ms));
    far_hangup(call);
  } else if (!await_line("ended", since, Clock::now())) {
    ended_by_us = true;
    run_on_main([] {
      if (void *presenter = ui.frame->presenter())
        zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(presenter));
    });
    // The request ends the active call; a held one is ended as its user would, one by one.
    for (KezConference *conference : call.calls)
      if (!await_line("ended", since, Clock::now() + std::chrono::seconds(2)))
        kez_conference_stop(conference);
  }
  if (!await_line("ended", since, until())) {
    say("zunaui-call: the call did not end");
    return;
  }
  // A call that ended by itself leaves the window once the stage has nothing more to show.
  if (!ended_by_us && !await_line("hidden", since, until())) {
    say("zunaui-call: the window stayed");
    return;
  }
  call.exit_code = 0;
}

void finish(Call &call)
{
  // The window's requests come on the main thread: they stop reaching the parties there.
  run_on_main([] {
    ui.control.worker = nullptr;
    ui.control.persona = nullptr;
  });
  call.worker.stop();
  for (KezConference *conference : call.calls) {
    kez_conference_remove_status_listener(conference,
                                          KEZ_CONFERENCE_STATUS_LISTENER(call.printer));
    g_object_unref(conference);
  }
  call.calls.clear();
  // Signing out stops the media; the streams go on the main thread, which keeps running.
  call.c.reset();
  call.b.reset();
  // The counting timer runs on the main thread: it lets go of A's counters there.
  run_on_main([] { counted = nullptr; });
  call.a.reset();
  g_clear_object(&call.printer);
}

} // namespace

int main(int argc, char **argv)
{
  Call call;
  if (int rc = parse_options(argc, argv, &call.options))
    return rc;
  std::string reason;
  if (!call.options.events_file.empty() &&
      !parse_events(call.options.events_file, &call.events, &reason))
    return usage(reason);
  gst_init(nullptr, nullptr);
  if (!known_pattern(call.options.remote_pattern) || !known_pattern(call.options.local_pattern))
    return usage("unknown videotestsrc pattern");
  // A loaded machine gets the same run in more time.
  call.options.seconds = int(kez_test::deadline_ms(int64_t(call.options.seconds) * 1000) / 1000);
  call.deadline = Clock::now() + std::chrono::seconds(call.options.seconds);

  // The program's own start-up: warnings of the core libraries and every critical are fatal.
  kez_persona_startup();
  kezcalls::show_logs_when_asked();
  ui.factory = new Zunaui::FrameFactory;
  if (!ui.factory->available()) {
    std::fprintf(stderr, "zunaui-call: the conference window cannot start (no display or GL)\n");
    return 1;
  }
  ui.dispatcher = cdtest::main_context_dispatcher_new();
  ui.frame = ui.factory->create_frame(&ui.ringing, &ui.control, ui.dispatcher);
  if (!ui.frame->create()) {
    std::fprintf(stderr, "zunaui-call: the conference window has no stage\n");
    return 1;
  }
  if (call.options.width > 0)
    ui.frame->resize(call.options.width, call.options.height);
  ui.frame->signal_hide().connect([] { say("hidden"); });
  ui.frame->signal_show().connect([] { say("shown"); });
  // The presenter's "ended": every call of the window is over.
  g_signal_connect(ui.frame->presenter(), "ended",
                   G_CALLBACK(+[](GObject *, gpointer, gpointer) { say("ended"); }), nullptr);
  g_signal_connect(stage_actor(), "idle", G_CALLBACK(+[](ClutterActor *) { say("idle"); }),
                   nullptr);
  g_signal_connect(stage_actor(), "fullscreen",
                   G_CALLBACK(+[](ClutterActor *) { say("fullscreen on"); }), nullptr);
  g_signal_connect(stage_actor(), "unfullscreen",
                   G_CALLBACK(+[](ClutterActor *) { say("fullscreen off"); }), nullptr);

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  // Frames per second per origin.
  g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        static long seen[4] = {};
        kezcalls::Counter *counter = counted.load();
        for (int origin = 0; counter && origin < 4; origin++) {
          const long total = counter->video_by_origin[origin].load();
          if (total > 0)
            say("frames origin=" + std::to_string(origin) +
                " count=" + std::to_string(total - seen[origin]));
          seen[origin] = total;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  // A last resort against a hang: the run is over after S seconds and some to tidy up.
  std::thread([seconds = call.options.seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 30));
    say("zunaui-call: out of time");
    _exit(1);
  }).detach();

  std::thread driver([&] {
    drive(call);
    finish(call);
    run_on_main([] {
      g_clear_object(&ui.replay.hovered);
      ui.frame->destroy();
      delete ui.frame;
      ui.frame = nullptr;
      ui.factory->destroy();
    });
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  driver.join();
  g_main_loop_unref(loop);
  g_object_unref(ui.dispatcher);
  delete ui.factory;
  return call.exit_code;
}
