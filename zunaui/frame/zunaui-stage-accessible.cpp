// The stage's buttons and texts for a screen reader. The stage paints them itself, so the
// widget showing it offers them as parts: found afresh under the stage on every question,
// placed in the stage's (the widget's) pixels, and clicked as the pointer clicks them.
#include "zunaui-stage-accessible.h"

#include "zunaui-button.h"
#include "zunaui-layout-controller.h"
#include "zunaui-poster-controller.h"
#include "zunaui-poster.h"
#include "zunaui-stage.h"
#include "zunaui-video-element.h"
#include "zunaui-video-feed-panel.h"

#include <cmath>

namespace Zunaui
{
namespace
{
// Far more than a stage ever shows: a runaway tree is cut short, not walked whole.
constexpr size_t kMaxControls = 500;

bool has_text(ClutterActor *actor)
{
  if (!CLUTTER_IS_TEXT(actor))
    return false;
  const gchar *text = clutter_text_get_text(CLUTTER_TEXT(actor));
  return text && *text;
}

// Whether the stage paints its child: of the posters only the current one, of the videos and
// the feed strip only what the current layout shows.
bool painted_by_stage(ZunauiStage *stage, ClutterActor *child)
{
  if (ZUNAUI_IS_POSTER(child)) {
    GObject *posters = zunaui_stage_get_poster_controller(stage);
    return posters &&
           zunaui_poster_controller_get_current(ZUNAUI_POSTER_CONTROLLER(posters)) == child;
  }
  if (!ZUNAUI_IS_VIDEO_ELEMENT(child) && !ZUNAUI_IS_VIDEO_FEED_PANEL(child))
    return true;
  GObject *layouts = zunaui_stage_get_layout_controller(stage);
  if (!layouts)
    return false;
  auto *controller = ZUNAUI_LAYOUT_CONTROLLER(layouts);
  if (ZUNAUI_IS_VIDEO_FEED_PANEL(child)) {
    const ZunauiLayoutMode mode = zunaui_layout_controller_get_mode(controller);
    return mode == ZUNAUI_LAYOUT_MODE_MULTISTREAM || mode == ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC;
  }
  ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(controller);
  if (!layout)
    return false;
  const bool shown = g_list_find(zunaui_layout_manager_get_elements(layout), child) != nullptr;
  g_object_unref(layout);
  return shown;
}

// Shown buttons and texts under actor, depth first; a button's own texts are its name, not
// controls of their own. A fully transparent actor inside another is not there (a video's
// back side); the stage's own children stay while they fade out, as a pointer move brings
// them back.
void collect(ClutterActor *actor, std::vector<ClutterActor *> &out, bool top)
{
  for (ClutterActor *child = clutter_actor_get_first_child(actor);
       child && out.size() < kMaxControls; child = clutter_actor_get_next_sibling(child)) {
    if (!clutter_actor_is_mapped(child) || (!top && clutter_actor_get_opacity(child) == 0) ||
        (top && ZUNAUI_IS_STAGE(actor) && !painted_by_stage(ZUNAUI_STAGE(actor), child)))
      continue;
    if (ZUNAUI_IS_BUTTON(child) || has_text(child))
      out.push_back(child);
    else
      collect(child, out, false);
  }
}

// The first shown text under actor.
const gchar *first_text(ClutterActor *actor)
{
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child)) {
    if (!clutter_actor_is_visible(child))
      continue;
    if (has_text(child))
      return clutter_text_get_text(CLUTTER_TEXT(child));
    if (const gchar *text = first_text(child))
      return text;
  }
  return nullptr;
}

// A pointer click on the button, from the main loop (the actor kept until then).
gboolean click(gpointer data)
{
  auto *actor = static_cast<ClutterActor *>(data);
  ClutterActor *stage = clutter_actor_get_stage(actor);
  if (stage && clutter_actor_is_mapped(actor)) {
    gfloat x = 0, y = 0, w = 0, h = 0;
    clutter_actor_get_transformed_position(actor, &x, &y);
    clutter_actor_get_transformed_size(actor, &w, &h);
    for (ClutterEventType type : {CLUTTER_BUTTON_PRESS, CLUTTER_BUTTON_RELEASE}) {
      ClutterEvent *event = clutter_event_new(type);
      clutter_event_set_stage(event, CLUTTER_STAGE(stage));
      clutter_event_set_source(event, actor);
      clutter_event_set_coords(event, x + w / 2, y + h / 2);
      clutter_event_set_button(event, 1);
      clutter_actor_event(actor, event, FALSE);
      clutter_event_free(event);
    }
  }
  g_object_unref(actor);
  return G_SOURCE_REMOVE;
}
} // namespace

Glib::ustring stage_actor_name(ClutterActor *actor)
{
  if (has_text(actor))
    return clutter_text_get_text(CLUTTER_TEXT(actor));
  if (const gchar *text = first_text(actor))
    return text;
  const Glib::ustring own = clutter_actor_get_name(actor) ? clutter_actor_get_name(actor) : "";
  Glib::ustring name;
  for (gunichar c : own)
    name += c == '-' || c == '_' ? gunichar(' ') : c;
  if (!name.empty())
    name = name.substr(0, 1).uppercase() + name.substr(1);
  return name;
}

std::vector<ClutterActor *> StageParts::controls() const
{
  std::vector<ClutterActor *> out;
  if (root_ && clutter_actor_is_mapped(root_))
    collect(root_, out, true);
  return out;
}

int StageParts::accessible_part_count()
{
  return int(controls().size());
}

bool StageParts::accessible_part(int i, AccessiblePart &part)
{
  const std::vector<ClutterActor *> all = controls();
  if (i < 0 || i >= int(all.size()))
    return false;
  ClutterActor *actor = all[size_t(i)];
  const bool button = ZUNAUI_IS_BUTTON(actor);
  part.role = button ? ATK_ROLE_PUSH_BUTTON : ATK_ROLE_LABEL;
  // An image button with a second look (microphone off, keypad shown) toggles it.
  if (ZUNAUI_IS_IMAGE_BUTTON(actor)) {
    guint active_look = 0;
    g_object_get(actor, "active-resource", &active_look, nullptr);
    if (active_look) {
      part.role = ATK_ROLE_TOGGLE_BUTTON;
      part.checked = zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(actor));
    }
  }
  part.name = stage_actor_name(actor);
  gfloat x = 0, y = 0, w = 0, h = 0;
  clutter_actor_get_transformed_position(actor, &x, &y);
  clutter_actor_get_transformed_size(actor, &w, &h);
  part.x = int(std::lround(x));
  part.y = int(std::lround(y));
  part.width = int(std::lround(w));
  part.height = int(std::lround(h));
  part.clickable = button;
  part.enabled = !button || zunaui_button_is_enabled(ZUNAUI_BUTTON(actor));
  return true;
}

bool StageParts::activate_accessible_part(int i)
{
  const std::vector<ClutterActor *> all = controls();
  if (i < 0 || i >= int(all.size()) || !ZUNAUI_IS_BUTTON(all[size_t(i)]))
    return false;
  g_idle_add(click, g_object_ref(all[size_t(i)]));
  return true;
}
} // namespace Zunaui
