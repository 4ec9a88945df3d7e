// zunaui-scene: builds one conference-UI scene on a Clutter stage inside a GTK window, plays
// synthetic input on it, and reports where its named actors ended up, for tests that check
// the UI by boxes and pixels.
//
//   zunaui-scene SCENE [--size WxH] [--set KEY=VALUE]... [--events FILE] [--png FILE]
//                [--geometry FILE] [--settle MS] [--hold MS]
//   zunaui-scene --serve      (many runs in one process; see serve())
//
// Prints "window X Y W H" (the stage on the root window), "signal ..." lines, then "ready".
// Input goes to the stage the way Clutter dispatches it (see stage_input.h).
// Exit 0; 1 when Clutter or GL cannot start or the scene fails; 2 for bad arguments.

#include <clutter-gtk/clutter-gtk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "scene.h"
#include "stage_input.h"
#include "zunaui-threads.h"
#include "zunaui.h"

namespace zunaui_scene
{

std::string Context::get(const std::string &key, const std::string &fallback) const
{
  auto it = settings.find(key);
  return it == settings.end() ? fallback : it->second;
}

static bool parse_int(const std::string &text, int *value)
{
  if (text.empty())
    return false;
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < -1000000 || v > 1000000)
    return false;
  *value = static_cast<int>(v);
  return true;
}

static bool parse_size(const std::string &text, int *w, int *h)
{
  auto x = text.find('x');
  return x != std::string::npos && parse_int(text.substr(0, x), w) &&
         parse_int(text.substr(x + 1), h) && *w > 0 && *h > 0 && *w <= 8192 && *h <= 8192;
}

bool Context::get_int(const std::string &key, int fallback, int *value, std::string *reason) const
{
  auto it = settings.find(key);
  if (it == settings.end()) {
    *value = fallback;
    return true;
  }
  if (parse_int(it->second, value))
    return true;
  *reason = key + "=" + it->second + " is not a number";
  return false;
}

bool Context::get_flag(const std::string &key, bool fallback, bool *flag, std::string *reason) const
{
  std::string value = get(key, fallback ? "true" : "false");
  if (value != "true" && value != "false") {
    *reason = key + " wants true or false";
    return false;
  }
  *flag = value == "true";
  return true;
}

bool Context::get_double(const std::string &key, double fallback, double *value,
                         std::string *reason) const
{
  auto it = settings.find(key);
  if (it == settings.end()) {
    *value = fallback;
    return true;
  }
  char *end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0' || !std::isfinite(v)) {
    *reason = key + "=" + it->second + " is not a number";
    return false;
  }
  *value = v;
  return true;
}

bool Context::get_size(const std::string &key, int fallback_w, int fallback_h, int *w, int *h,
                       std::string *reason) const
{
  auto it = settings.find(key);
  if (it == settings.end()) {
    *w = fallback_w;
    *h = fallback_h;
    return true;
  }
  if (parse_size(it->second, w, h))
    return true;
  *reason = key + "=" + it->second + " is not a size WxH";
  return false;
}

void print_signal(const std::string &name, const std::string &args)
{
  std::printf("signal %s%s%s\n", name.c_str(), args.empty() ? "" : " ", args.c_str());
  std::fflush(stdout);
}

} // namespace zunaui_scene

using namespace zunaui_scene;

namespace
{

using stage_input::Point;

// A pointer or key input, or one of the lines that steer the replay.
struct Event : stage_input::Input {
  enum Kind { INPUT, WAIT, RESIZE } kind = INPUT;
  int ms = 0, w = 0, h = 0;
};

struct Options {
  std::string scene;
  int width = 640, height = 360;
  std::map<std::string, std::string> settings;
  std::string events_file, png_file, geometry_file;
  int settle_ms = 500, hold_ms = 0;
};

struct Run {
  Context ctx;
  Options options;
  std::vector<Event> events;
  size_t next = 0;
  stage_input::Replay replay;
  int exit_code = 0;
  int resize_polls = 0;
  gint64 settle_deadline = 0; // monotonic µs; past it a scene still busy fails
  gulong paint_handler = 0;
  guint paint_timeout = 0;
};

int usage(const std::string &why)
{
  std::fprintf(stderr,
               "zunaui-scene: %s\nusage: zunaui-scene SCENE [--size WxH] [--set KEY=VALUE]... "
               "[--events FILE] [--png FILE] [--geometry FILE] [--settle MS] [--hold MS]\n",
               why.c_str());
  return 2;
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
    std::string verb;
    if (!(in >> verb) || verb[0] == '#')
      continue;
    Event e{};
    bool ok = false;
    std::string extra;
    if (stage_input::parse_input(verb, in, &e, &ok)) {
      e.kind = Event::INPUT;
    } else if (verb == "wait") {
      e.kind = Event::WAIT;
      ok = static_cast<bool>(in >> e.ms) && e.ms >= 0 && e.ms <= 600000 && !(in >> extra);
    } else if (verb == "resize") {
      e.kind = Event::RESIZE;
      ok = static_cast<bool>(in >> e.w >> e.h) && e.w > 0 && e.h > 0 && e.w <= 8192 &&
           e.h <= 8192 && !(in >> extra);
    }
    if (!ok) {
      *reason = path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
      return false;
    }
    events->push_back(e);
  }
  return true;
}

ClutterActor *find_named(ClutterActor *actor, const std::string &name)
{
  const gchar *own = clutter_actor_get_name(actor);
  if (own && name == own)
    return actor;
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child)) {
    if (ClutterActor *found = find_named(child, name))
      return found;
  }
  return nullptr;
}

bool resolve(Run *run, const Point &point, float *x, float *y)
{
  if (point.actor.empty()) {
    *x = point.x;
    *y = point.y;
    return true;
  }
  ClutterActor *actor = find_named(run->ctx.stage, point.actor);
  if (!actor) {
    std::fprintf(stderr, "zunaui-scene: no actor named %s\n", point.actor.c_str());
    return false;
  }
  ClutterActorBox box;
  stage_input::stage_box(actor, &box);
  *x = (box.x1 + box.x2) / 2 + point.x;
  *y = (box.y1 + box.y2) / 2 + point.y;
  return true;
}

void finish(Run *run);
gboolean next_event(gpointer data);

gboolean poll_resize(gpointer data)
{
  auto *run = static_cast<Run *>(data);
  const Event &e = run->events[run->next - 1];
  gfloat w, h;
  clutter_actor_get_size(run->ctx.stage, &w, &h);
  if ((static_cast<int>(w) == e.w && static_cast<int>(h) == e.h) || ++run->resize_polls > 150) {
    // Let the new size's allocation run before the next line.
    g_timeout_add(50, next_event, run);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Plays one line; the next follows once the main loop has handled this one's effects.
gboolean next_event(gpointer data)
{
  auto *run = static_cast<Run *>(data);
  if (run->next >= run->events.size()) {
    g_timeout_add(
        50,
        [](gpointer d) -> gboolean {
          finish(static_cast<Run *>(d));
          return G_SOURCE_REMOVE;
        },
        run);
    return G_SOURCE_REMOVE;
  }
  const Event &e = run->events[run->next++];
  switch (e.kind) {
  case Event::INPUT: {
    float x = 0, y = 0;
    if (e.input != Event::KEY && !resolve(run, e.point, &x, &y)) {
      run->exit_code = 1;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    run->replay.stage = run->ctx.stage;
    stage_input::play(&run->replay, e, x, y);
    break;
  }
  case Event::WAIT:
    g_timeout_add(static_cast<guint>(e.ms), next_event, run);
    return G_SOURCE_REMOVE;
  case Event::RESIZE:
    gtk_widget_set_size_request(run->ctx.embed, e.w, e.h);
    gtk_window_resize(GTK_WINDOW(run->ctx.window), 1, 1);
    run->resize_polls = 0;
    g_timeout_add(20, poll_resize, run);
    return G_SOURCE_REMOVE;
  }
  // Below Clutter's event and relayout priorities: this line's effects come first.
  g_idle_add_full(G_PRIORITY_LOW, next_event, run, nullptr);
  return G_SOURCE_REMOVE;
}

std::string json_string(const char *text)
{
  std::string out = "\"";
  for (const char *p = text ? text : ""; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The readable extras a widget may carry, in JSON.
void write_extras(std::ostream &out, ClutterActor *actor)
{
  // A scene may add extras its widget has no property for.
  if (auto extras = reinterpret_cast<std::string (*)(ClutterActor *)>(
          g_object_get_data(G_OBJECT(actor), "scene-extras")))
    out << extras(actor);
  for (const char *name : {"value", "level", "text", "origin"}) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(actor), name);
    if (!spec || !(spec->flags & G_PARAM_READABLE))
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(actor), name, &value);
    out << ", \"" << name << "\": ";
    GValue number = G_VALUE_INIT;
    g_value_init(&number, G_TYPE_DOUBLE);
    if (G_VALUE_HOLDS_STRING(&value)) {
      out << json_string(g_value_get_string(&value));
    } else if (G_VALUE_HOLDS_BOOLEAN(&value)) {
      out << (g_value_get_boolean(&value) ? "true" : "false");
    } else if (G_VALUE_HOLDS_ENUM(&value)) {
      GEnumValue *v = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)),
                                       g_value_get_enum(&value));
      out << json_string(v ? v->value_nick : "");
    } else if (g_value_type_transformable(spec->value_type, G_TYPE_DOUBLE) &&
               g_value_transform(&value, &number)) {
      out << g_value_get_double(&number);
    } else {
      out << "null";
    }
    g_value_unset(&number);
    g_value_unset(&value);
  }
}

void write_geometry(std::ostream &out, ClutterActor *actor)
{
  const gchar *name = clutter_actor_get_name(actor);
  if (name && !CLUTTER_IS_STAGE(actor)) {
    ClutterActorBox box;
    stage_input::stage_box(actor, &box);
    out << "{\"name\": " << json_string(name)
        << ", \"type\": " << json_string(G_OBJECT_TYPE_NAME(actor)) << ", \"box\": [" << box.x1
        << ", " << box.y1 << ", " << box.x2 << ", " << box.y2 << "]"
        << ", \"visible\": " << (clutter_actor_is_visible(actor) ? "true" : "false")
        << ", \"mapped\": " << (clutter_actor_is_mapped(actor) ? "true" : "false")
        << ", \"opacity\": " << static_cast<int>(clutter_actor_get_opacity(actor));
    write_extras(out, actor);
    out << "}\n";
  }
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child))
    write_geometry(out, child);
}

gboolean hold_done(gpointer)
{
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void report_ready(Run *run)
{
  if (!run->options.geometry_file.empty()) {
    std::ofstream out(run->options.geometry_file);
    write_geometry(out, run->ctx.stage);
    if (!out) {
      std::fprintf(stderr, "zunaui-scene: cannot write %s\n", run->options.geometry_file.c_str());
      run->exit_code = 1;
      gtk_main_quit();
      return;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_timeout_add(static_cast<guint>(run->options.hold_ms), hold_done, run);
}

void after_paint(ClutterStage *stage, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  g_signal_handler_disconnect(stage, run->paint_handler);
  g_source_remove(run->paint_timeout);
  int w = run->ctx.width, h = run->ctx.height;
  gfloat sw, sh;
  clutter_actor_get_size(run->ctx.stage, &sw, &sh);
  w = static_cast<int>(sw);
  h = static_cast<int>(sh);
  guchar *pixels = clutter_stage_read_pixels(stage, 0, 0, w, h);
  GError *error = nullptr;
  bool saved = false;
  if (pixels) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                                 nullptr, nullptr);
    saved = gdk_pixbuf_save(pixbuf, run->options.png_file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    g_free(pixels);
  }
  if (!saved) {
    std::fprintf(stderr, "zunaui-scene: cannot save the stage to %s: %s\n",
                 run->options.png_file.c_str(), error ? error->message : "no pixels read back");
    g_clear_error(&error);
    run->exit_code = 1;
    gtk_main_quit();
    return;
  }
  report_ready(run);
}

gboolean paint_timed_out(gpointer data)
{
  auto *run = static_cast<Run *>(data);
  g_signal_handler_disconnect(run->ctx.stage, run->paint_handler);
  std::fprintf(stderr, "zunaui-scene: the stage was never painted\n");
  run->exit_code = 1;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void finish(Run *run)
{
  if (run->options.png_file.empty()) {
    report_ready(run);
    return;
  }
  run->paint_handler =
      g_signal_connect(run->ctx.stage, "after-paint", G_CALLBACK(after_paint), run);
  run->paint_timeout = g_timeout_add(5000, paint_timed_out, run);
  clutter_actor_queue_redraw(run->ctx.stage);
}

gboolean settled(gpointer data)
{
  auto *run = static_cast<Run *>(data);
  // On a loaded machine the settle time may pass before an animation has run its course:
  // wait for the condition itself, not for more time.
  if (run->ctx.busy && run->ctx.busy()) {
    if (!run->settle_deadline)
      run->settle_deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    if (g_get_monotonic_time() > run->settle_deadline) {
      std::fprintf(stderr, "zunaui-scene: the scene never settled\n");
      run->exit_code = 1;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    g_timeout_add(20, settled, run);
    return G_SOURCE_REMOVE;
  }
  gint x = 0, y = 0;
  GdkWindow *window = gtk_widget_get_window(run->ctx.embed);
  if (window)
    gdk_window_get_origin(window, &x, &y);
  std::printf("window %d %d %d %d\n", x, y, gtk_widget_get_allocated_width(run->ctx.embed),
              gtk_widget_get_allocated_height(run->ctx.embed));
  std::fflush(stdout);
  next_event(run);
  return G_SOURCE_REMOVE;
}

int parse_options(int argc, char **argv, Options *options)
{
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc)
        return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--size") {
      if (!value(&v) || !parse_size(v, &options->width, &options->height))
        return usage("--size wants WxH");
    } else if (arg == "--set") {
      auto eq = v.npos;
      if (!value(&v) || (eq = v.find('=')) == v.npos || eq == 0)
        return usage("--set wants KEY=VALUE");
      options->settings[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (arg == "--events") {
      if (!value(&options->events_file))
        return usage("--events wants a file");
    } else if (arg == "--png") {
      if (!value(&options->png_file))
        return usage("--png wants a file");
    } else if (arg == "--geometry") {
      if (!value(&options->geometry_file))
        return usage("--geometry wants a file");
    } else if (arg == "--settle" || arg == "--hold") {
      int ms = 0;
      if (!value(&v) || !parse_int(v, &ms) || ms < 0 || ms > 600000)
        return usage(arg + " wants milliseconds");
      (arg == "--settle" ? options->settle_ms : options->hold_ms) = ms;
    } else if (!arg.empty() && arg[0] != '-' && options->scene.empty()) {
      options->scene = arg;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (options->scene.empty())
    return usage("no scene named");
  return 0;
}

// One run of a scene: builds it on a fresh window, replays its events and reports; the exit
// code of the tool for that run.
int run_case(int argc, char **argv)
{
  Run run;
  if (int rc = parse_options(argc, argv, &run.options))
    return rc;
  const Scene *scene = nullptr;
  for (const Scene *s = kScenes; s->name; s++) {
    if (run.options.scene == s->name)
      scene = s;
  }
  if (!scene)
    return usage("unknown scene " + run.options.scene);
  std::string reason;
  if (!run.options.events_file.empty() &&
      !parse_events(run.options.events_file, &run.events, &reason))
    return usage(reason);

  static bool started = false;
  if (!started && zunaui_init(nullptr, nullptr) != CLUTTER_INIT_SUCCESS) {
    std::fprintf(stderr, "zunaui-scene: Clutter cannot start (no display or no usable GL)\n");
    return 1;
  }
  started = true;
  Context &ctx = run.ctx;
  ctx.width = run.options.width;
  ctx.height = run.options.height;
  ctx.settings = run.options.settings;
  ctx.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(ctx.window), FALSE);
  gtk_window_move(GTK_WINDOW(ctx.window), 0, 0);
  ctx.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(ctx.window), ctx.box);
  ctx.embed = gtk_clutter_embed_new();
  gtk_widget_set_size_request(ctx.embed, ctx.width, ctx.height);
  gtk_box_pack_end(GTK_BOX(ctx.box), ctx.embed, TRUE, TRUE, 0);
  ctx.stage = gtk_clutter_embed_get_stage(GTK_CLUTTER_EMBED(ctx.embed));
  clutter_actor_set_background_color(ctx.stage, CLUTTER_COLOR_Black);
  g_signal_connect(ctx.window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);

  if (!scene->build(ctx, &reason)) {
    std::fprintf(stderr, "zunaui-scene: scene %s failed: %s\n", scene->name, reason.c_str());
    gtk_widget_destroy(ctx.window);
    return 1;
  }
  gtk_widget_show_all(ctx.window);
  g_timeout_add(static_cast<guint>(run.options.settle_ms), settled, &run);
  gtk_main();
  g_clear_object(&run.replay.hovered);
  if (ctx.teardown)
    ctx.teardown();
  else
    gtk_widget_destroy(ctx.window);
  // The window goes before the next run's comes.
  while (gtk_events_pending())
    gtk_main_iteration();
  return run.exit_code;
}

// Splits a request line at its tabs.
std::vector<std::string> fields_of(const std::string &line)
{
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// Starting Clutter and GL costs far more than a scene: --serve runs many scenes in one process.
// Each line on standard input is OUT<TAB>ERR<TAB>ARG..., one run with those arguments whose
// output and errors go to the files OUT and ERR; "done CODE" on standard output ends it.
int serve()
{
  const int control = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  if (control < 0 || saved_err < 0) {
    std::perror("zunaui-scene: dup");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> fields = fields_of(line);
    if (fields.size() < 3) {
      std::fprintf(stderr, "zunaui-scene: a request wants OUT, ERR and a scene\n");
      return 2;
    }
    const int out = open(fields[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(fields[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
      std::fprintf(stderr, "zunaui-scene: cannot write %s or %s\n", fields[0].c_str(),
                   fields[1].c_str());
      return 1;
    }
    std::vector<char *> args = {const_cast<char *>("zunaui-scene")};
    for (size_t i = 2; i < fields.size(); i++)
      args.push_back(fields[i].data());
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    const int code = run_case(static_cast<int>(args.size()) - 1, args.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(control, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    const std::string done = "done " + std::to_string(code) + "\n";
    if (write(control, done.data(), done.size()) != static_cast<ssize_t>(done.size()))
      return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  zunaui_threads_record_main_thread();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::string(argv[1]) == "--serve")
    return serve();
  return run_case(argc, argv);
}
