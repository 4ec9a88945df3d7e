// What a scene of zunaui-scene gets and gives: its settings, the stage to build on, and the
// lines it prints. Each scene is one function in the table of scenes.cpp.
#pragma once

#include <clutter/clutter.h>
#include <gtk/gtk.h>

#include "zunaui-resource-manager.h"

#include <functional>
#include <map>
#include <string>

namespace zunaui_scene
{

struct Context {
  ClutterActor *stage = nullptr;
  GtkWidget *window = nullptr; // the undecorated top-level holding the embed
  GtkWidget *box = nullptr;    // its vertical box; the embed is its last child
  GtkWidget *embed = nullptr;
  int width = 640, height = 360;
  std::map<std::string, std::string> settings;
  // Set by a scene that replaced the window: destroys it instead of gtk_widget_destroy.
  void (*teardown)() = nullptr;
  // Set by a scene whose views animate: TRUE while they do. The tool reads geometry and
  // replays events only once it is FALSE.
  std::function<bool()> busy;

  // A setting, or `fallback` when not given.
  std::string get(const std::string &key, const std::string &fallback) const;
  // A setting as an integer; false (reason set) when it is not one.
  bool get_int(const std::string &key, int fallback, int *value, std::string *reason) const;
  // A setting as true or false.
  bool get_flag(const std::string &key, bool fallback, bool *flag, std::string *reason) const;
  // A setting as a finite number.
  bool get_double(const std::string &key, double fallback, double *value,
                  std::string *reason) const;
  // A setting as WxH.
  bool get_size(const std::string &key, int fallback_w, int fallback_h, int *w, int *h,
                std::string *reason) const;
};

// Prints "signal NAME ARGS..." at once (the watched signals of a scene).
void print_signal(const std::string &name, const std::string &args);

// Builds the scene on ctx.stage; false with `reason` when it cannot.
using BuildFunction = bool (*)(Context &ctx, std::string *reason);

struct Scene {
  const char *name;
  BuildFunction build;
};

// The scenes, ended by a null name.
extern const Scene kScenes[];

// Applies the built-in pictures and texts to a zunaui actor; returns the manager, which lives
// as long as the actor.
ZunauiResourceManager *apply_artwork(ClutterActor *actor);

// A named actor whose allocation is left to a callback, given the box of the whole actor.
using AllocateFunction = void (*)(ClutterActor *self, const ClutterActorBox *box,
                                  ClutterAllocationFlags flags, gpointer data);
ClutterActor *scene_box_new(AllocateFunction allocate, gpointer data, GDestroyNotify destroy);

} // namespace zunaui_scene
