// Pointer and key events replayed onto a Clutter stage by the test tools: the event lines they
// share, the actor under a point found by the actors' boxes, and a dispatch like Clutter's own.
// Under clutter-gtk nothing drains Clutter's event queue, and Mesa's software GL does not answer
// Clutter's pick here, so the tools hand each event over themselves.
#ifndef ZUNAUI_STAGE_INPUT_H
#define ZUNAUI_STAGE_INPUT_H

#include <clutter/clutter.h>
#include <gdk/gdk.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace stage_input
{

// A point: absolute stage coordinates, or an offset from a named actor's centre.
struct Point {
  std::string actor;
  float x = 0, y = 0;
};

// One pointer or key line: "motion P", "press P [BUTTON [CLICKS]]", "release P [BUTTON]",
// "key NAME [ctrl]", where P is "X Y" or "@NAME DX DY".
struct Input {
  enum Kind { NONE, MOTION, PRESS, RELEASE, KEY } input = NONE;
  Point point;
  int button = 1, clicks = 1;
  guint keyval = 0;
  bool ctrl = false;
};

inline bool parse_point(std::istringstream &in, Point *point)
{
  std::string first;
  if (!(in >> first))
    return false;
  if (first[0] == '@') {
    point->actor = first.substr(1);
    return !point->actor.empty() && static_cast<bool>(in >> point->x >> point->y);
  }
  char *end = nullptr;
  point->x = std::strtof(first.c_str(), &end);
  return *end == '\0' && static_cast<bool>(in >> point->y);
}

// Optional trailing small integers (1 to 32); false when something else follows.
inline bool parse_optional_ints(std::istringstream &in, std::vector<int *> targets)
{
  for (int *target : targets) {
    std::string token;
    if (!(in >> token))
      return true;
    char *end = nullptr;
    const long v = std::strtol(token.c_str(), &end, 10);
    if (*end != '\0' || v < 1 || v > 32)
      return false;
    *target = static_cast<int>(v);
  }
  std::string extra;
  return !(in >> extra);
}

// False when `verb` is not a pointer or key verb; else *ok says whether the rest of the line
// reads as that verb's.
inline bool parse_input(const std::string &verb, std::istringstream &in, Input *e, bool *ok)
{
  std::string extra;
  if (verb == "motion") {
    e->input = Input::MOTION;
    *ok = parse_point(in, &e->point) && !(in >> extra);
  } else if (verb == "press") {
    e->input = Input::PRESS;
    *ok = parse_point(in, &e->point) && parse_optional_ints(in, {&e->button, &e->clicks});
  } else if (verb == "release") {
    e->input = Input::RELEASE;
    *ok = parse_point(in, &e->point) && parse_optional_ints(in, {&e->button});
  } else if (verb == "key") {
    e->input = Input::KEY;
    std::string name, modifier;
    *ok = static_cast<bool>(in >> name);
    if (*ok) {
      e->keyval = gdk_keyval_from_name(name.c_str());
      *ok = e->keyval != GDK_KEY_VoidSymbol && e->keyval != 0;
    }
    if (*ok && (in >> modifier)) {
      e->ctrl = modifier == "ctrl";
      *ok = e->ctrl && !(in >> extra);
    }
  } else {
    return false;
  }
  return true;
}

// The stage box around the actor's corners, so a turned actor reports where it is drawn.
inline void stage_box(ClutterActor *actor, ClutterActorBox *box)
{
  ClutterVertex v[4];
  clutter_actor_get_abs_allocation_vertices(actor, v);
  *box = {v[0].x, v[0].y, v[0].x, v[0].y};
  for (const ClutterVertex &corner : v) {
    box->x1 = MIN(box->x1, corner.x);
    box->y1 = MIN(box->y1, corner.y);
    box->x2 = MAX(box->x2, corner.x);
    box->y2 = MAX(box->y2, corner.y);
  }
}

// The topmost reactive, mapped actor under a stage point, by boxes (NULL when none).
inline ClutterActor *actor_at(ClutterActor *actor, float x, float y)
{
  for (ClutterActor *child = clutter_actor_get_last_child(actor); child;
       child = clutter_actor_get_previous_sibling(child)) {
    if (!clutter_actor_is_mapped(child))
      continue;
    if (ClutterActor *found = actor_at(child, x, y))
      return found;
  }
  if (!clutter_actor_get_reactive(actor) || CLUTTER_IS_STAGE(actor))
    return nullptr;
  ClutterActorBox box;
  stage_box(actor, &box);
  return x >= box.x1 && x < box.x2 && y >= box.y1 && y < box.y2 ? actor : nullptr;
}

// Hands one event to the actor holding the pointer, else down from the stage in the capture
// phase and back up from the source.
inline void dispatch(ClutterEvent *event, ClutterActor *source, ClutterInputDevice *device)
{
  if (ClutterActor *grab = device ? clutter_input_device_get_grabbed_actor(device) : nullptr) {
    clutter_actor_event(grab, event, FALSE);
    return;
  }
  std::vector<ClutterActor *> chain;
  for (ClutterActor *a = source; a; a = clutter_actor_get_parent(a))
    chain.push_back(static_cast<ClutterActor *>(g_object_ref(a)));
  bool handled = false;
  for (auto it = chain.rbegin(); it != chain.rend() && !handled; ++it)
    handled = clutter_actor_event(*it, event, TRUE);
  for (auto it = chain.begin(); it != chain.end() && !handled; ++it)
    handled = clutter_actor_event(*it, event, FALSE);
  for (ClutterActor *a : chain)
    g_object_unref(a);
}

// The replaying side: the stage, the actor the pointer is over (a reference), the buttons held
// and the event clock.
struct Replay {
  ClutterActor *stage = nullptr;
  ClutterActor *hovered = nullptr;
  ClutterModifierType buttons = static_cast<ClutterModifierType>(0);
  int clicks = 1;
  guint32 time = 1000;
  ~Replay()
  {
    if (hovered)
      g_object_unref(hovered);
  }
};

// Hands the event to the stage as Clutter's own dispatch does, with the leave and enter events
// of a pointer that moved onto another actor; frees the event.
inline void put(Replay *replay, ClutterEvent *event)
{
  ClutterActor *stage = replay->stage;
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  const ClutterEventType type = clutter_event_type(event);
  const bool key = type == CLUTTER_KEY_PRESS || type == CLUTTER_KEY_RELEASE;
  ClutterInputDevice *device =
      key ? nullptr
          : clutter_device_manager_get_core_device(clutter_device_manager_get_default(),
                                                   CLUTTER_POINTER_DEVICE);
  ClutterActor *source = stage;
  if (key) {
    source = clutter_stage_get_key_focus(CLUTTER_STAGE(stage));
  } else {
    if (device) {
      clutter_event_set_device(event, device);
      clutter_event_set_source_device(event, device);
    }
    gfloat x, y;
    clutter_event_get_coords(event, &x, &y);
    if (ClutterActor *hit = actor_at(stage, x, y))
      source = hit;
  }
  clutter_event_set_source(event, source);
  if (device && source != replay->hovered) {
    ClutterActor *left = replay->hovered;
    replay->hovered = static_cast<ClutterActor *>(g_object_ref(source));
    gfloat x, y;
    clutter_event_get_coords(event, &x, &y);
    for (ClutterActor *target : {left, source}) {
      if (!target)
        continue;
      ClutterEvent *crossing = clutter_event_new(target == left ? CLUTTER_LEAVE : CLUTTER_ENTER);
      clutter_event_set_stage(crossing, CLUTTER_STAGE(stage));
      clutter_event_set_device(crossing, device);
      clutter_event_set_source_device(crossing, device);
      clutter_event_set_coords(crossing, x, y);
      clutter_event_set_source(crossing, target);
      clutter_event_set_related(crossing, target == left ? source : left);
      dispatch(crossing, target, device);
      clutter_event_free(crossing);
    }
    if (left)
      g_object_unref(left);
  }
  dispatch(event, source, device);
  clutter_event_free(event);
}

// Plays one pointer or key input at the stage point (x, y). A release ends the click its press
// began: a double click is counted on both, as Clutter counts it.
inline void play(Replay *replay, const Input &e, float x, float y)
{
  replay->time += 10;
  switch (e.input) {
  case Input::MOTION: {
    ClutterEvent *event = clutter_event_new(CLUTTER_MOTION);
    event->motion.time = replay->time;
    clutter_event_set_coords(event, x, y);
    clutter_event_set_state(event, replay->buttons);
    put(replay, event);
    break;
  }
  case Input::PRESS:
  case Input::RELEASE: {
    const bool press = e.input == Input::PRESS;
    ClutterEvent *event = clutter_event_new(press ? CLUTTER_BUTTON_PRESS : CLUTTER_BUTTON_RELEASE);
    event->button.time = replay->time;
    if (press)
      replay->clicks = e.clicks;
    event->button.click_count = static_cast<guint>(replay->clicks);
    clutter_event_set_coords(event, x, y);
    clutter_event_set_button(event, static_cast<guint32>(e.button));
    clutter_event_set_state(event, replay->buttons);
    put(replay, event);
    const auto mask = static_cast<ClutterModifierType>(CLUTTER_BUTTON1_MASK << (e.button - 1));
    replay->buttons = static_cast<ClutterModifierType>(press ? (replay->buttons | mask)
                                                             : (replay->buttons & ~mask));
    break;
  }
  case Input::KEY:
    for (ClutterEventType type : {CLUTTER_KEY_PRESS, CLUTTER_KEY_RELEASE}) {
      ClutterEvent *event = clutter_event_new(type);
      event->key.time = replay->time;
      clutter_event_set_key_symbol(event, e.keyval);
      clutter_event_set_key_unicode(event, gdk_keyval_to_unicode(e.keyval));
      clutter_event_set_state(event,
                              e.ctrl ? CLUTTER_CONTROL_MASK : static_cast<ClutterModifierType>(0));
      put(replay, event);
    }
    break;
  case Input::NONE:
    break;
  }
}

} // namespace stage_input

#endif
