// Both layouts keep the base's attach/detach bookkeeping; the grid adds one cell per remote
// feed, the bar one selected feed and the feed panel under its thumbnails.

#include "zunaui-multistream-layouts.h"

#include <cmath>

#include "zunaui-video-element.h"
#include "zunaui-video-feed-panel.h"

namespace {

// Lays out several remote feeds, either as a grid of equal cells or as one large feed above a bar
// of thumbnails, with the local elements as insets on top. Both do their work during allocation.
// In the grid, setup and teardown only mark the cells as out of date; the next allocation computes
// them and lets feeds fade in or glide to their new places. The bar plays its entry once after
// each attach, as soon as there is a remote feed. The animations sit on the actors under fixed
// names, by which they are found and stopped.
constexpr guint kAnimationMs = 500, kDelayMs = 500;
constexpr gfloat kInsetNear = 0.05f, kInsetFar = 0.95f;
constexpr gfloat kHalf = 0.5f, kThird = 1.0f / 3.0f;
constexpr gfloat kBarShare = 0.2f, kBarMin = 96, kThumbMargin = 12, kThumbAspect = 1.7777778f,
                 kThumbExtra = 10, kIndicatorInset = 10;
constexpr gfloat kSelectedWeight = 1.0f, kThumbWeight = 0.2f;
const char kFade[] = "multistream-fade";
// The order has to match the moves table in start_animations, which picks a name by its index
// there.
const char *const kMove[] = {"multistream-move-x", "multistream-move-y", "multistream-scale-x",
                             "multistream-scale-y"};
const char kRise[] = "multistream-rise";

gboolean is_local(guint origin) {
  return origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA ||
         origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_PRESENTATION;
}

// Remote feeds, then the camera, then the local presentation on top.
gint compare_origins(ZunauiLayoutManager *, ZunauiVideoOrigin a, ZunauiVideoOrigin b) {
  // The rank also decides the layering, because elements are painted in list order. Two remote
  // feeds, camera or presentation, have the same rank and compare as 0.
  auto rank = [](guint origin) {
    return origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_PRESENTATION ? 2
           : origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA       ? 1
                                                            : 0;
  };
  return rank(a) - rank(b) < 0 ? -1 : rank(a) - rank(b) > 0 ? 1 : 0;
}

void setup_local(ZunauiVideoElement *element, guint origin) {
  // The camera starts near the left and the other local origin near the right, so the two insets
  // begin at opposite ends of the same height.
  if (origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA)
    zunaui_video_element_set_anchor_fraction(element, kInsetNear, kInsetFar);
  else
    zunaui_video_element_set_anchor_fraction(element, kInsetFar, kInsetFar);
}

// Builds a transition that is not running yet. The caller connects its handlers, adds it to an
// actor, which starts it, and then drops its own reference.
ClutterTransition *property_transition(const char *property, GType type, gdouble from,
                                       gdouble to, guint delay, ClutterAnimationMode mode) {
  ClutterTransition *t = clutter_property_transition_new(property);
  // The end values must have the property's own type: opacity is unsigned, offsets and anchors are
  // float, scales are double.
  if (type == G_TYPE_UINT) {
    clutter_transition_set_from(t, G_TYPE_UINT, static_cast<guint>(from));
    clutter_transition_set_to(t, G_TYPE_UINT, static_cast<guint>(to));
  } else if (type == G_TYPE_FLOAT) {
    clutter_transition_set_from(t, G_TYPE_FLOAT, static_cast<gfloat>(from));
    clutter_transition_set_to(t, G_TYPE_FLOAT, static_cast<gfloat>(to));
  } else {
    clutter_transition_set_from(t, G_TYPE_DOUBLE, from);
    clutter_transition_set_to(t, G_TYPE_DOUBLE, to);
  }
  clutter_timeline_set_duration(CLUTTER_TIMELINE(t), kAnimationMs);
  // The delay comes on top of the duration, so a fade with kDelayMs ends 1000 ms after it was
  // added.
  clutter_timeline_set_delay(CLUTTER_TIMELINE(t), delay);
  clutter_timeline_set_progress_mode(CLUTTER_TIMELINE(t), mode);
  // A finished transition leaves the actor by itself, and has_animation turns FALSE without
  // further bookkeeping.
  clutter_transition_set_remove_on_complete(t, TRUE);
  return t;
}

gboolean has_animation(ClutterActor *actor) {
  if (clutter_actor_get_transition(actor, kFade) || clutter_actor_get_transition(actor, kRise))
    return TRUE;
  for (const char *name : kMove)
    if (clutter_actor_get_transition(actor, name))
      return TRUE;
  return FALSE;
}

void stop_animations(ClutterActor *actor) {
  // Removing a name the actor does not have does nothing, so this can be called whether or not
  // something is running.
  clutter_actor_remove_transition(actor, kFade);
  clutter_actor_remove_transition(actor, kRise);
  for (const char *name : kMove)
    clutter_actor_remove_transition(actor, name);
}

// The place of one remote feed in the grid, in whole pixels. A pending flag asks the next
// allocation for an animation and stays set until that animation has run to its end.
struct ZunauiGridCell {
  gfloat x, y, width, height;
  ClutterActor *element;
  gboolean move_pending;
  gboolean fade_pending;
  gboolean hidden;  // beyond the grid's six cells
};

}  // namespace

// ---- The grid of remote feeds

struct _ZunauiMultistreamModeDynamicLayout {
  ZunauiLayoutManager parent_instance;
  GList *cells;  // ZunauiGridCell, in the order the feeds came
  // Set when a feed comes or goes, so that such a change animates the cells and a mere resize does
  // not.
  gboolean relayout_pending;
};

G_DEFINE_TYPE(ZunauiMultistreamModeDynamicLayout, zunaui_multistream_mode_dynamic_layout,
              ZUNAUI_TYPE_LAYOUT_MANAGER)

static ZunauiGridCell *find_cell(ZunauiMultistreamModeDynamicLayout *self, ClutterActor *element) {
  for (GList *l = self->cells; l; l = l->next)
    if (static_cast<ZunauiGridCell *>(l->data)->element == element)
      return static_cast<ZunauiGridCell *>(l->data);
  return nullptr;
}

static void grid_pass(ZunauiMultistreamModeDynamicLayout *self, const ClutterActorBox *box) {
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  const guint n = g_list_length(self->cells);
  const guint shown = MIN(n, static_cast<guint>(ZUNAUI_MULTISTREAM_MAX_CELLS));
  // Logged once per change, since the first pass clears the flag.
  if (n > shown && self->relayout_pending)
    g_debug("multistream grid: %u remote feeds, the last %u are hidden", n, n - shown);
  const gfloat hw = W * kHalf, hh = H * kHalf, tw = W * kThird, tw2 = W * (2 * kThird);
  guint k = 0;
  for (GList *l = self->cells; l; l = l->next, k++) {
    auto *cell = static_cast<ZunauiGridCell *>(l->data);
    // The list order decides who is hidden: when a visible feed leaves, the first hidden one moves
    // up into the grid.
    cell->hidden = k >= shown;
    if (cell->hidden)
      continue;
    gfloat r[4];
    switch (shown) {
      case 1:
        r[0] = 0, r[1] = 0, r[2] = W, r[3] = H;
        break;
      case 2:
        r[0] = k * hw, r[1] = 0, r[2] = hw, r[3] = H;
        break;
      // Two cells above and one across the full width below.
      case 3:
        if (k < 2)
          r[0] = k * hw, r[1] = 0, r[2] = hw, r[3] = hh;
        else
          r[0] = 0, r[1] = hh, r[2] = W, r[3] = hh;
        break;
      case 4:
        r[0] = (k % 2) * hw, r[1] = (k / 2) * hh, r[2] = hw, r[3] = hh;
        break;
      // Three cells in the upper row and two wider ones below. In a 1200 x 800 box, cells 0 to 2
      // are 400 wide at x 0, 400 and 800, and cells 3 and 4 are 600 wide at x 0 and 600, starting
      // at y 400.
      case 5:
        if (k < 3)
          r[0] = k == 0 ? 0 : k == 1 ? tw : tw2, r[1] = 0, r[2] = tw, r[3] = hh;
        else
          r[0] = (k - 3) * hw, r[1] = hh, r[2] = hw, r[3] = hh;
        break;
      // Three columns and two rows; cell 4, for example, falls into column 1 of row 1.
      default: {
        const guint col = k % 3;
        r[0] = col == 0 ? 0 : col == 1 ? tw : tw2, r[1] = (k / 3) * hh, r[2] = tw, r[3] = hh;
        break;
      }
    }
    // Whole pixels make the comparison below exact. A little may stay free at the edge: a width of
    // 1000 gives columns at 0, 333 and 666, each 333 wide.
    for (gfloat &v : r)
      v = std::floor(v);
    if (r[0] != cell->x || r[1] != cell->y || r[2] != cell->width || r[3] != cell->height) {
      cell->x = r[0], cell->y = r[1], cell->width = r[2], cell->height = r[3];
      // A feed that has yet to fade in takes its new place without a move. When no relayout is
      // pending the box itself has changed, and the cells simply follow it.
      if (!cell->fade_pending && self->relayout_pending)
        cell->move_pending = TRUE;
    }
  }
  // Every remote feed runs this pass within one allocation; the first run does the work, and the
  // later ones find the cells unchanged.
  self->relayout_pending = FALSE;
}

static void on_fade_stopped(ClutterTransition *, gboolean finished, gpointer data) {
  // The grid is looked up through the element, because the feed may have left it before the
  // transition stops; dynamic_remove clears this entry.
  auto *self = static_cast<ZunauiMultistreamModeDynamicLayout *>(g_object_get_data(
      G_OBJECT(data), "zunaui-grid"));
  // A transition stopped before its end reports finished as FALSE; dynamic_remove then restores
  // the opacity itself.
  if (!finished || !self)
    return;
  // The last frame's interpolation may stop a hair short of the end.
  clutter_actor_set_opacity(CLUTTER_ACTOR(data), 255);
  if (ZunauiGridCell *cell = find_cell(self, CLUTTER_ACTOR(data)))
    cell->fade_pending = FALSE;
}

static void on_move_stopped(ClutterTransition *, gboolean finished, gpointer data) {
  auto *self = static_cast<ZunauiMultistreamModeDynamicLayout *>(g_object_get_data(
      G_OBJECT(data), "zunaui-grid"));
  if (!finished || !self)
    return;
  // The resting values are written outright, so the element ends exactly on its allocation.
  g_object_set(data, "offset-x", 0.0f, "offset-y", 0.0f, nullptr);
  clutter_actor_set_scale(CLUTTER_ACTOR(data), 1, 1);
  if (ZunauiGridCell *cell = find_cell(self, CLUTTER_ACTOR(data)))
    cell->move_pending = FALSE;
}

static void start_animations(ZunauiGridCell *cell, const ClutterActorBox *fitted) {
  ClutterActor *element = cell->element;
  // A running animation is left to finish; Clutter would refuse a second transition under a name
  // still in use.
  if (has_animation(element))
    return;
  if (cell->fade_pending) {
    // The transition waits for its delay first, and the feed would show at full strength until
    // then.
    clutter_actor_set_opacity(element, 0);
    ClutterTransition *t =
        property_transition("opacity", G_TYPE_UINT, 0, 255, kDelayMs, CLUTTER_EASE_IN_SINE);
    g_signal_connect(t, "stopped", G_CALLBACK(on_fade_stopped), element);
    clutter_actor_add_transition(element, kFade, t);
    g_object_unref(t);
  } else if (cell->move_pending) {
    // The allocation is still the old one here, because dynamic_allocate_child calls this before
    // it allocates. The move therefore starts from where the feed was last placed.
    ClutterActorBox now;
    clutter_actor_get_allocation_box(element, &now);
    const gfloat fw = fitted->x2 - fitted->x1, fh = fitted->y2 - fitted->y1;
    // The start values are the old place and size relative to the new ones. A feed going from x
    // 600 and width 600 to x 0 and width 400 starts with offset-x 600 and scale-x 1.5, which run
    // to 0 and 1. An empty new box takes scale 1 instead of a division by zero.
    const struct {
      const char *property;
      GType type;
      gdouble from, to;
    } moves[] = {
        {"offset-x", G_TYPE_FLOAT, now.x1 - fitted->x1, 0},
        {"offset-y", G_TYPE_FLOAT, now.y1 - fitted->y1, 0},
        {"scale-x", G_TYPE_DOUBLE, fw > 0 ? (now.x2 - now.x1) / fw : 1.0, 1},
        {"scale-y", G_TYPE_DOUBLE, fh > 0 ? (now.y2 - now.y1) / fh : 1.0, 1},
    };
    for (guint i = 0; i < G_N_ELEMENTS(moves); i++) {
      ClutterTransition *t = property_transition(moves[i].property, moves[i].type, moves[i].from,
                                                 moves[i].to, 0, CLUTTER_LINEAR);
      if (i + 1 == G_N_ELEMENTS(moves))  // all four end on the same frame
        g_signal_connect(t, "stopped", G_CALLBACK(on_move_stopped), element);
      clutter_actor_add_transition(element, kMove[i], t);
      // The actor keeps a reference of its own for as long as the transition is attached.
      g_object_unref(t);
    }
  }
}

static gboolean dynamic_setup(ZunauiLayoutManager *layout, ClutterActor *actor) {
  if (!ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return FALSE;
  auto *self = ZUNAUI_MULTISTREAM_MODE_DYNAMIC_LAYOUT(layout);
  auto *element = ZUNAUI_VIDEO_ELEMENT(actor);
  const guint origin = zunaui_video_element_get_origin(element);
  // Local elements lie over the grid as insets and get no cell.
  if (is_local(origin)) {
    setup_local(element, origin);
    return TRUE;
  }
  auto *cell = g_new0(ZunauiGridCell, 1);
  // No computed cell has a negative size, so the first pass sees a change and fills in the place.
  cell->x = cell->y = cell->width = cell->height = -1;
  // The cell keeps the element alive while it is in the grid; dynamic_remove gives the reference
  // back.
  cell->element = CLUTTER_ACTOR(g_object_ref(actor));
  // The flag outlasts a wait in a hidden cell, so a feed beyond the limit fades in once it gets a
  // visible one.
  cell->fade_pending = TRUE;
  self->cells = g_list_append(self->cells, cell);
  self->relayout_pending = TRUE;
  g_object_set_data(G_OBJECT(actor), "zunaui-grid", self);
  g_object_set(actor, "weight", kSelectedWeight, nullptr);
  return TRUE;
}

static void dynamic_remove(ZunauiLayoutManager *layout, ClutterActor *actor) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_DYNAMIC_LAYOUT(layout);
  ZunauiGridCell *cell = find_cell(self, actor);
  if (!cell)
    return;
  self->cells = g_list_remove(self->cells, cell);
  self->relayout_pending = TRUE;
  // Cleared before the transitions are stopped, so that their handlers find no grid and leave the
  // element alone.
  g_object_set_data(G_OBJECT(actor), "zunaui-grid", nullptr);
  // A feed that leaves mid-animation must not stay faded or offset elsewhere.
  stop_animations(actor);
  clutter_actor_set_opacity(actor, 255);
  g_object_set(actor, "offset-x", 0.0f, "offset-y", 0.0f, nullptr);
  clutter_actor_set_scale(actor, 1, 1);
  // This may be the last reference to the actor, so it goes after everything that still uses it.
  g_object_unref(cell->element);
  g_free(cell);
}

static void dynamic_query(ZunauiLayoutManager *, ZunauiVideoOrigin origin,
                          ZunauiChildAppearance *info) {
  // No origin gets focus here, since the controller has its own rule for double clicks in
  // MULTISTREAM.
  if (is_local(origin)) {
    info->drop_shadow = TRUE;
    info->draggable = TRUE;
  } else {
    info->feed_infobar = TRUE;
  }
}

static void dynamic_allocate_child(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags, const ZunauiChildInfo *child) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_DYNAMIC_LAYOUT(layout);
  if (is_local(child->origin)) {
    zunaui_layout_manager_allocate_inset(child, box, flags);
    return;
  }
  // Elements arrive one at a time, but the cells depend on how many feeds there are, so the grid
  // is brought up to date before a cell is read.
  grid_pass(self, box);
  ZunauiGridCell *cell = find_cell(self, child->element);
  if (!cell)
    return;
  if (cell->hidden) {
    // The empty box replaces the place the feed had while visible; dynamic_paint leaves it out as
    // well.
    ClutterActorBox none = {0, 0, 0, 0};
    clutter_actor_allocate(child->element, &none, flags);
    return;
  }
  ClutterActorBox area = {cell->x, cell->y, cell->x + cell->width, cell->y + cell->height};
  // Without a frame zunaui_fitted_box leaves this copy alone, and the feed fills its cell.
  ClutterActorBox fitted = area;
  zunaui_fitted_box(child->width, child->height, &area, &fitted);
  start_animations(cell, &fitted);
  clutter_actor_allocate(child->element, &fitted, flags);
}

static void dynamic_paint(ZunauiLayoutManager *layout) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_DYNAMIC_LAYOUT(layout);
  for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next) {
    ZunauiGridCell *cell = find_cell(self, CLUTTER_ACTOR(l->data));
    // Local elements have no cell and are painted too; compare_origins puts them last, over the
    // feeds.
    if (!cell || !cell->hidden)
      clutter_actor_paint(CLUTTER_ACTOR(l->data));
  }
}

static void dynamic_set_active(ZunauiLayoutManager *, gboolean) {}

static void zunaui_multistream_mode_dynamic_layout_class_init(
    ZunauiMultistreamModeDynamicLayoutClass *klass) {
  ZunauiLayoutManagerClass *lc = ZUNAUI_LAYOUT_MANAGER_CLASS(klass);
  // The allocate hook stays with the base, which calls this one for each element.
  lc->allocate_child = dynamic_allocate_child;
  lc->setup_child_element = dynamic_setup;
  lc->teardown_child_element = dynamic_remove;
  lc->query_video_origin = dynamic_query;
  lc->compare_origins = compare_origins;
  lc->attached_changed = dynamic_set_active;
  lc->paint = dynamic_paint;
}

static void zunaui_multistream_mode_dynamic_layout_init(ZunauiMultistreamModeDynamicLayout *) {}

ZunauiLayoutManager *zunaui_multistream_mode_dynamic_layout_new(void) {
  return ZUNAUI_LAYOUT_MANAGER(g_object_new(ZUNAUI_TYPE_MULTISTREAM_MODE_DYNAMIC_LAYOUT, nullptr));
}

// ---- The bar of thumbnails

struct _ZunauiMultistreamModeBarLayout {
  ZunauiLayoutManager parent_instance;
  ClutterActor *selected;  // not referenced: attached elements outlive their selection
  // Holds the layout's own reference; the panel is also a child of the container once one is set.
  ClutterActor *panel;
  // TRUE from attaching until the entry animation has been started.
  gboolean first_show;
};

namespace {
enum { BAR_SIGNAL_BACK, BAR_N_SIGNALS };
guint bar_signals[BAR_N_SIGNALS];
}  // namespace

G_DEFINE_TYPE(ZunauiMultistreamModeBarLayout, zunaui_multistream_mode_bar_layout,
              ZUNAUI_TYPE_LAYOUT_MANAGER)

static gboolean bar_setup(ZunauiLayoutManager *, ClutterActor *actor) {
  if (!ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return FALSE;
  auto *element = ZUNAUI_VIDEO_ELEMENT(actor);
  const guint origin = zunaui_video_element_get_origin(element);
  if (is_local(origin)) {
    setup_local(element, origin);
    return TRUE;
  }
  // Every remote feed comes in as a thumbnail; zunaui_multistream_mode_bar_layout_set_selected
  // raises the weight of the chosen one.
  g_object_set(actor, "feed-infobar-fade", FALSE, "feed-flipable", FALSE, "weight", kThumbWeight,
               nullptr);
  zunaui_video_element_reset_anchor(element);
  return TRUE;
}

static void bar_remove(ZunauiLayoutManager *layout, ClutterActor *actor) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // The pointer must not outlast the element's stay in the layout; once it is cleared, the next
  // allocation picks another feed.
  if (self->selected == actor)
    self->selected = nullptr;
  if (is_local(zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(actor))))
    return;
  // An entry cut short would leave the feed transparent or shifted in the next layout, so the
  // values it drives are reset by hand.
  stop_animations(actor);
  clutter_actor_set_opacity(actor, 255);
  g_object_set(actor, "anchor-y", 0.0f, "feed-infobar-fade", TRUE, "feed-flipable", TRUE,
               nullptr);
}

static void bar_query(ZunauiLayoutManager *, ZunauiVideoOrigin origin,
                      ZunauiChildAppearance *info) {
  info->focus = origin == ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA;
  if (is_local(origin)) {
    info->drop_shadow = TRUE;
    info->draggable = TRUE;
  } else {
    info->feed_infobar = TRUE;
    info->border = TRUE;
  }
}

static void bar_set_active(ZunauiLayoutManager *layout, gboolean active) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // This runs on attach and detach alike, so each showing starts without a selection and plays the
  // entry again.
  self->selected = nullptr;
  self->first_show = TRUE;
  if (active)
    clutter_actor_show(self->panel);
  else
    clutter_actor_hide(self->panel);
}

static void bar_set_container(ZunauiLayoutManager *layout, ClutterActor *container) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // An actor has one parent at a time; the layout's own reference keeps the panel alive between
  // the two.
  if (ClutterActor *parent = clutter_actor_get_parent(self->panel))
    clutter_actor_remove_child(parent, self->panel);
  if (container)
    clutter_actor_add_child(container, self->panel);
}

static guint bar_toolbar_offset(ZunauiLayoutManager *layout) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // The toolbar stays 20 above the panel, whose height changes with the stage.
  return static_cast<guint>(clutter_actor_get_height(self->panel) + 20);
}

static void rise(ClutterActor *actor, gfloat from, gfloat to) {
  // The start value is set at once, because the transition waits for its delay and the actor would
  // keep its previous anchor until then.
  g_object_set(actor, "anchor-y", from, nullptr);
  ClutterTransition *t =
      property_transition("anchor-y", G_TYPE_FLOAT, from, to, kDelayMs, CLUTTER_EASE_IN_SINE);
  // Clutter does not replace a transition of the same name, so an older one has to go first.
  clutter_actor_remove_transition(actor, kRise);
  clutter_actor_add_transition(actor, kRise, t);
  g_object_unref(t);
}

static void bar_allocate(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                         ClutterAllocationFlags flags) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  const gfloat W = std::floor(box->x2 - box->x1), H = std::floor(box->y2 - box->y1);
  // A stage 1080 high gives a bar of 216, thumbnails 204 high and slots 372 wide. At a height of
  // 400 the share would be 80, so the minimum of 96 applies, with thumbnails of 84 and slots of
  // 159.
  const gfloat B = MAX(std::floor(H * kBarShare), kBarMin), T = B - kThumbMargin;
  const gfloat S = std::floor(T * kThumbAspect + kThumbExtra);
  // The panel is allocated just below the stage, and an anchor of B lifts it into view; the entry
  // animates that anchor.
  ClutterActorBox panel = {0, H, W, H + B};
  clutter_actor_allocate(self->panel, &panel, flags);

  GList *remote = nullptr;
  // Insets are placed right away, while remote feeds are collected first, because the start of the
  // row depends on their number.
  for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next) {
    auto *element = ZUNAUI_VIDEO_ELEMENT(l->data);
    if (is_local(zunaui_video_element_get_origin(element)))
      zunaui_video_element_allocate_inset(element, box, flags);
    else
      remote = g_list_append(remote, element);
  }
  if (!remote)
    return;
  // Either nothing was chosen yet or the chosen feed has left; the first remote feed in list order
  // takes over.
  if (!self->selected)
    self->selected = CLUTTER_ACTOR(remote->data);

  guint fw = 0, fh = 0;
  // The selected feed is fitted into the whole stage, and the bar is painted over its lower part.
  ClutterActorBox whole = {0, 0, W, H}, fitted = whole;
  zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(self->selected), &fw, &fh);
  zunaui_fitted_box(fw, fh, &whole, &fitted);
  clutter_actor_allocate(self->selected, &fitted, flags);

  // Centres the row: three feeds with slots of 372 on a stage 1920 wide start at x 402 and end at
  // 1518.
  const gfloat x1 = std::floor((W - g_list_length(remote) * S) * 0.5f);
  guint k = 0;
  for (GList *l = remote; l; l = l->next, k++) {
    ClutterActorBox slot = {x1 + k * S, H - T, x1 + (k + 1) * S, H};
    auto *element = CLUTTER_ACTOR(l->data);
    // The selected feed keeps its slot although no thumbnail is placed there, so the others do not
    // shift when the selection changes. The panel marks the slot instead: one from 402 to 774
    // gives an offset of 412 and a width of 352.
    if (element == self->selected) {
      g_object_set(self->panel, "indicator-offset", static_cast<gint>(slot.x1 + kIndicatorInset),
                   "indicator-width", static_cast<gint>(slot.x2 - slot.x1 - 2 * kIndicatorInset),
                   nullptr);
      continue;
    }
    ClutterActorBox thumb = slot;
    zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(element), &fw, &fh);
    zunaui_fitted_box(fw, fh, &slot, &thumb);
    clutter_actor_allocate(element, &thumb, flags);
  }

  if (self->first_show) {
    // The large picture fades in without a delay, ahead of the panel and the thumbnails, which
    // wait for kDelayMs.
    clutter_actor_set_opacity(self->selected, 0);
    ClutterTransition *t =
        property_transition("opacity", G_TYPE_UINT, 0, 255, 0, CLUTTER_EASE_IN_SINE);
    clutter_actor_remove_transition(self->selected, kFade);
    clutter_actor_add_transition(self->selected, kFade, t);
    g_object_unref(t);
    // A larger anchor draws the actor higher. The panel goes from 0 to B, from below the stage up
    // to its lower edge; the thumbnails start at -B, that much too low, and end in their slots.
    rise(self->panel, 0, B);
    for (GList *l = remote; l; l = l->next)
      if (l->data != self->selected)
        rise(CLUTTER_ACTOR(l->data), -B, 0);
    self->first_show = FALSE;
  } else if (!clutter_actor_get_transition(self->panel, kRise)) {
    // B changes with the stage's height, so a resting panel gets its anchor anew; during the rise
    // this would work against the transition.
    clutter_actor_set_anchor_point(self->panel, 0, B);
  }
  g_list_free(remote);
}

static void bar_paint(ZunauiLayoutManager *layout) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // Painted from back to front: the selected feed, the panel, the thumbnails and, at the end of
  // the list, the local insets.
  if (self->selected)
    clutter_actor_paint(self->selected);
  clutter_actor_paint(self->panel);
  for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next)
    if (l->data != self->selected)
      clutter_actor_paint(CLUTTER_ACTOR(l->data));
}

static void zunaui_multistream_mode_bar_layout_dispose(GObject *object) {
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(object);
  if (self->panel) {
    if (ClutterActor *parent = clutter_actor_get_parent(self->panel))
      clutter_actor_remove_child(parent, self->panel);
    // Clearing the pointer lets a second dispose skip this block.
    g_clear_object(&self->panel);
  }
  G_OBJECT_CLASS(zunaui_multistream_mode_bar_layout_parent_class)->dispose(object);
}

static void zunaui_multistream_mode_bar_layout_class_init(
    ZunauiMultistreamModeBarLayoutClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_multistream_mode_bar_layout_dispose;
  ZunauiLayoutManagerClass *lc = ZUNAUI_LAYOUT_MANAGER_CLASS(klass);
  // The bar replaces the whole allocation instead of allocate_child, since the slots depend on all
  // remote feeds together.
  lc->allocate = bar_allocate;
  lc->paint = bar_paint;
  lc->setup_child_element = bar_setup;
  lc->teardown_child_element = bar_remove;
  lc->query_video_origin = bar_query;
  lc->compare_origins = compare_origins;
  lc->attached_changed = bar_set_active;
  lc->set_container = bar_set_container;
  lc->get_preferred_toolbar_bottom_offset = bar_toolbar_offset;
  bar_signals[BAR_SIGNAL_BACK] =
      g_signal_new("back-button-pressed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 0);
}

static void zunaui_multistream_mode_bar_layout_init(ZunauiMultistreamModeBarLayout *self) {
  self->first_show = TRUE;
  // A new actor has a floating reference; sinking it makes the panel the layout's own, whatever
  // container it is in.
  self->panel = CLUTTER_ACTOR(g_object_ref_sink(zunaui_video_feed_panel_new()));
  clutter_actor_set_name(self->panel, "multistream-video-feed-panel");
  clutter_actor_set_anchor_point_from_gravity(self->panel, CLUTTER_GRAVITY_SOUTH_WEST);
  clutter_actor_set_position(self->panel, 0, 0);
  // Passes the press on as the layout's own signal, to which the controller connects in its setup.
  g_signal_connect_swapped(self->panel, "back-button-pressed", G_CALLBACK(+[](gpointer layout) {
                             g_signal_emit(layout, bar_signals[BAR_SIGNAL_BACK], 0);
                           }),
                           self);
}

ZunauiLayoutManager *zunaui_multistream_mode_bar_layout_new(void) {
  return ZUNAUI_LAYOUT_MANAGER(g_object_new(ZUNAUI_TYPE_MULTISTREAM_MODE_BAR_LAYOUT, nullptr));
}

gboolean zunaui_multistream_mode_bar_layout_set_selected(ZunauiMultistreamModeBarLayout *layout,
                                                         ClutterActor *element) {
  g_return_val_if_fail(ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(layout), FALSE);
  // NULL is allowed and clears the selection; the next allocation then picks the first remote
  // feed.
  g_return_val_if_fail(element == nullptr || ZUNAUI_IS_VIDEO_ELEMENT(element), FALSE);
  if (layout->selected == element)
    return FALSE;
  // The feed that loses the selection gets back the look of a thumbnail.
  if (layout->selected)
    g_object_set(layout->selected, "feed-infobar", TRUE, "border-size", 1.0f, "weight",
                 kThumbWeight, nullptr);
  layout->selected = element;
  if (element) {
    gchar *name = nullptr;
    g_object_get(element, "display-name", &name, nullptr);
    // The large feed shows neither border nor infobar; the panel's indicator carries its name
    // instead.
    g_object_set(element, "feed-infobar", FALSE, "border-size", 0.0f, "weight", kSelectedWeight,
                 nullptr);
    g_object_set(layout->panel, "indicator-text", name, nullptr);
    g_free(name);
    // Feeds are placed only in bar_allocate, so the new selection needs a fresh allocation to take
    // effect.
    clutter_actor_queue_relayout(element);
  }
  return TRUE;
}

ClutterActor *zunaui_multistream_mode_bar_layout_get_selected(
    ZunauiMultistreamModeBarLayout *layout) {
  g_return_val_if_fail(ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(layout), nullptr);
  return layout->selected;
}

ClutterActor *zunaui_multistream_mode_bar_layout_get_panel(ZunauiMultistreamModeBarLayout *layout) {
  g_return_val_if_fail(ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(layout), nullptr);
  return layout->panel;
}

gboolean zunaui_multistream_layout_is_animating(ZunauiLayoutManager *layout) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout), FALSE);
  const gboolean bar = ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  if (!bar && !ZUNAUI_IS_MULTISTREAM_MODE_DYNAMIC_LAYOUT(layout))
    return FALSE;
  gboolean remote = FALSE;
  for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next) {
    if (has_animation(CLUTTER_ACTOR(l->data)))
      return TRUE;
    remote = remote || !is_local(zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(l->data)));
  }
  if (!bar)
    return FALSE;
  auto *self = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  // The entry starts at the first allocation that has a remote feed.
  if (self->first_show && remote && clutter_actor_is_visible(self->panel))
    return TRUE;
  // The panel is not among the layout's elements, so its rise has to be asked for separately.
  return has_animation(self->panel);
}
