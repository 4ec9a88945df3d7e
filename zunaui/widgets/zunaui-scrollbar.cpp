// The pieces are the scroll bar's children: Clutter paints, maps and picks them in child order
// (background first, then the arrows and the thumb).

#include "zunaui-scrollbar.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-check.h"

namespace {

// Ties a value in an adjustment to the position of a thumb between two arrows, in both directions.
// Arrow releases and thumb drags only write the value; the adjustment's signals then queue a
// relayout, and allocate computes the thumb's place from the value. The arrows and the thumb are
// made by construct-only properties, so they exist before other code runs, while the background
// waits for apply_resources. A drag is framed by "scroll-start" and "scroll-stop", and its end can
// be reported by the thumb or by the stage, whichever comes first.
enum {
  PROP_0,
  PROP_ADJUSTMENT,
  PROP_BACKGROUND_RESOURCE,
  PROP_TL_BUTTON_RESOURCE,
  PROP_BR_BUTTON_RESOURCE,
  PROP_THUMB_RESOURCE,
  N_PROPS
};
GParamSpec *props[N_PROPS];

enum { SIGNAL_SCROLL_START, SIGNAL_SCROLL_STOP, N_SIGNALS };
guint signals[N_SIGNALS];

}  // namespace

// The actors are children of the bar and are destroyed in dispose. The adjustment is held by a
// reference of its own, the stage only by a weak pointer.
typedef struct {
  ClutterActor *bkg_tl, *bkg_center, *bkg_br;
  ClutterActor *tl_button, *br_button, *thumb;
  ZunauiResource background_resource;
  // Where in the bar the pointer would be with the thumb at the start of its track: the left
  // arrow's width plus the grab point inside the thumb. With an arrow of 16 and a grab 5 into the
  // thumb it is 21, so a pointer at 61 means the thumb has moved 40.
  gfloat drag_offset_x, drag_offset_y;
  ZunauiAdjustment *adjustment;
  // Between "scroll-start" and its "scroll-stop"; the stage is watched for the release.
  gboolean scrolling;
  // Becomes null by itself if the stage goes away; release_handler means something only while this
  // is set.
  ClutterActor *release_stage;
  gulong release_handler;
} ZunauiScrollbarPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiScrollbar, zunaui_scrollbar, ZUNAUI_TYPE_ACTOR)

static ZunauiScrollbarPrivate *scrollbar_priv(ZunauiScrollbar *self) {
  return static_cast<ZunauiScrollbarPrivate *>(zunaui_scrollbar_get_instance_private(self));
}

// Can be called with no watch in place. If the stage is already gone the weak pointer has cleared
// the field, and its handler went with it, so there is nothing to disconnect.
static void unwatch_release(ZunauiScrollbarPrivate *priv) {
  if (priv->release_stage) {
    g_signal_handler_disconnect(priv->release_stage, priv->release_handler);
    g_object_remove_weak_pointer(G_OBJECT(priv->release_stage),
                                 reinterpret_cast<gpointer *>(&priv->release_stage));
  }
  priv->release_stage = nullptr;
  priv->release_handler = 0;
}

// Ends a drag once: after a motion the drag's own end comes, without one only the release.
static void stop_scrolling(ZunauiScrollbar *self) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(self);
  // Done before the check, because a press that never became a drag leaves a watch behind with
  // scrolling still FALSE.
  unwatch_release(priv);
  if (!priv->scrolling)
    return;
  // Cleared before the signal, so a second report of the same end, or a call from inside a
  // handler, emits nothing.
  priv->scrolling = FALSE;
  g_signal_emit(self, signals[SIGNAL_SCROLL_STOP], 0);
}

// Listens to the stage's "captured-event", which comes before the actors' own handlers, so the
// release is noticed wherever the pointer is. FALSE lets the event go on to its target.
static gboolean on_stage_release(ClutterActor *, ClutterEvent *event, gpointer data) {
  if (clutter_event_type(event) == CLUTTER_BUTTON_RELEASE)
    stop_scrolling(ZUNAUI_SCROLLBAR(data));
  return FALSE;
}

// Serves both arrows and tells them apart by comparing with tl_button. With a value of 40 and a
// step of 10, the left arrow gives 30 and the right one 50. Releases of other buttons are passed
// on.
static gboolean on_arrow_release(ClutterActor *arrow, ClutterEvent *event, gpointer data) {
  if (clutter_event_get_button(event) != 1)
    return FALSE;
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(data));
  if (priv->adjustment) {
    gdouble value, step;
    zunaui_adjustment_get_values(priv->adjustment, &value, nullptr, nullptr, &step, nullptr,
                                 nullptr);
    zunaui_adjustment_set_value(priv->adjustment,
                                arrow == priv->tl_button ? value - step : value + step);
  }
  return TRUE;
}

static gboolean on_thumb_press(ClutterActor *thumb, ClutterEvent *event, gpointer data) {
  gfloat x, y;
  clutter_event_get_coords(event, &x, &y);
  // When the drag is refused no watch is set and the press is left to others.
  if (!zunaui_actor_begin_drag(ZUNAUI_ACTOR(thumb), x, y))
    return FALSE;
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(data));
  // An earlier watch has to go first; overwriting its handler id would leave it connected with no
  // way to remove it.
  unwatch_release(priv);
  if (ClutterActor *stage = clutter_actor_get_stage(thumb)) {
    priv->release_stage = stage;
    g_object_add_weak_pointer(G_OBJECT(stage), reinterpret_cast<gpointer *>(&priv->release_stage));
    priv->release_handler =
        g_signal_connect(stage, "captured-event", G_CALLBACK(on_stage_release), data);
  }
  return TRUE;
}

// Sets the limits of the drag: horizontally the space between the arrows, vertically the thumb's
// present row. In a bar 200 wide with arrows of 16 the limits are 16 and 184.
static gboolean on_thumb_drag_begin(ZunauiActor *thumb, gfloat, gfloat, gfloat thumb_x,
                                    gfloat thumb_y, ClutterActorBox *bounds, gpointer data) {
  auto *self = ZUNAUI_SCROLLBAR(data);
  ZunauiScrollbarPrivate *priv = scrollbar_priv(self);
  clutter_actor_get_allocation_box(CLUTTER_ACTOR(thumb), bounds);
  bounds->x1 = clutter_actor_get_width(priv->tl_button);
  bounds->x2 = clutter_actor_get_x(priv->br_button);
  priv->drag_offset_x = bounds->x1 + thumb_x;
  priv->drag_offset_y = thumb_y;
  // Set before the signal, so that a handler which ends the scrolling at once still gets its
  // "scroll-stop".
  priv->scrolling = TRUE;
  g_signal_emit(self, signals[SIGNAL_SCROLL_START], 0);
  return TRUE;
}

// Turns the pointer position into a value, the inverse of what allocate does. It does not move the
// thumb itself; the relayout that follows the new value does.
static void on_thumb_drag_motion(ZunauiActor *, gfloat stage_x, gfloat stage_y, gfloat, gfloat,
                                 ClutterActorBox *bounds, gpointer data) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(data));
  if (!priv->adjustment)
    return;
  gfloat x, y;
  // The offsets were stored in the bar's coordinates, so the stage position is converted to them
  // first. A transformation that cannot be inverted leaves the value alone.
  if (!clutter_actor_transform_stage_point(CLUTTER_ACTOR(data), stage_x, stage_y, &x, &y))
    return;
  gdouble lower, upper, page;
  zunaui_adjustment_get_values(priv->adjustment, nullptr, &lower, &upper, nullptr, nullptr,
                               &page);
  // The distance the thumb's left edge can travel: limits of 16 and 184 with a thumb of 42 leave
  // 126.
  gdouble track = (bounds->x2 - bounds->x1) - clutter_actor_get_width(priv->thumb);
  // Without room to move (no track, or a page as large as the range) the bar stays at its
  // start; dividing would store infinity or NaN.
  if (!(track > 0) || !(upper - lower - page > 0)) {
    // Both conditions are written as a negated "greater than", so a NaN ends up here too.
    zunaui_adjustment_set_value(priv->adjustment, lower);
    return;
  }
  gdouble r = x - priv->drag_offset_x;
  // With a range of 0 to 400 and a page of 100 the value can run over 300. A thumb moved 63 of 126
  // is halfway and gives 150.
  zunaui_adjustment_set_value(priv->adjustment, (upper - lower - page) * (r / track) + lower);
}

static gboolean on_thumb_drag_end(ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, gpointer data) {
  // If the stage has already seen the release, scrolling is FALSE and no second "scroll-stop" is
  // sent.
  stop_scrolling(ZUNAUI_SCROLLBAR(data));
  return FALSE;
}

// Called once for each arrow, as their properties are construct-only. The resource must be
// defined, since the bar has no form without arrows.
static ClutterActor *make_button(ZunauiScrollbar *self, const GValue *value, const char *name) {
  ZunauiResource resource = g_value_get_uint(value);
  g_assert(zunaui_resource_is_defined(g_value_get_uint(value)));
  ClutterActor *button = zunaui_image_button_new(resource, 0);
  clutter_actor_set_name(button, name);
  clutter_actor_add_child(CLUTTER_ACTOR(self), button);
  g_signal_connect(button, "button-release-event", G_CALLBACK(on_arrow_release), self);
  return button;
}

static void zunaui_scrollbar_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec) {
  auto *self = ZUNAUI_SCROLLBAR(object);
  ZunauiScrollbarPrivate *priv = scrollbar_priv(self);
  switch (id) {
    case PROP_ADJUSTMENT:
      zunaui_scrollbar_set_adjustment(self, ZUNAUI_ADJUSTMENT(g_value_get_object(value)));
      break;
    case PROP_BACKGROUND_RESOURCE:
      // Only remembered here; the pictures are fetched in apply_resources, when there is a manager
      // to ask.
      priv->background_resource = g_value_get_uint(value);
      break;
    case PROP_TL_BUTTON_RESOURCE:
      priv->tl_button = make_button(self, value, "scrollbar-arrow-tl");
      break;
    case PROP_BR_BUTTON_RESOURCE:
      priv->br_button = make_button(self, value, "scrollbar-arrow-br");
      break;
    case PROP_THUMB_RESOURCE: {
      g_assert(zunaui_resource_is_defined(g_value_get_uint(value)));
      // Made here rather than in make_button because it is dragged instead of clicked, and because
      // allocate sets its width from the page size, not from its picture.
      priv->thumb = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_IMAGE_BUTTON, "image-resource",
                                               g_value_get_uint(value), "background-resource", 0u,
                                               "grab-pointer", FALSE, "stretch", TRUE, nullptr));
      clutter_actor_set_name(priv->thumb, "scrollbar-thumb");
      clutter_actor_add_child(CLUTTER_ACTOR(self), priv->thumb);
      g_signal_connect(priv->thumb, "button-press-event", G_CALLBACK(on_thumb_press), self);
      g_signal_connect(priv->thumb, "drag-begin", G_CALLBACK(on_thumb_drag_begin), self);
      g_signal_connect(priv->thumb, "drag-motion", G_CALLBACK(on_thumb_drag_motion), self);
      g_signal_connect(priv->thumb, "drag-end", G_CALLBACK(on_thumb_drag_end), self);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The resources of the arrows and the thumb are not kept in the bar but read back from the
// buttons. The result is 0 when there is no button, as after dispose.
static guint image_of(ClutterActor *button) {
  guint resource = 0;
  if (button)
    g_object_get(button, "image-resource", &resource, nullptr);
  return resource;
}

static void zunaui_scrollbar_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(object));
  switch (id) {
    case PROP_ADJUSTMENT:
      g_value_set_object(value, priv->adjustment);
      break;
    case PROP_BACKGROUND_RESOURCE:
      g_value_set_uint(value, priv->background_resource);
      break;
    case PROP_TL_BUTTON_RESOURCE:
      g_value_set_uint(value, image_of(priv->tl_button));
      break;
    case PROP_BR_BUTTON_RESOURCE:
      g_value_set_uint(value, image_of(priv->br_button));
      break;
    case PROP_THUMB_RESOURCE:
      g_value_set_uint(value, image_of(priv->thumb));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once, so each step leaves its field cleared and a repeat finds
// nothing to do.
static void zunaui_scrollbar_dispose(GObject *object) {
  auto *self = ZUNAUI_SCROLLBAR(object);
  ZunauiScrollbarPrivate *priv = scrollbar_priv(self);
  // The stage can outlive the bar, and its handler holds a plain pointer to the bar, so it must be
  // disconnected here.
  unwatch_release(priv);
  // Goes through the addresses of the fields so that they are cleared too. The background pieces
  // are null if resources were never applied.
  for (ClutterActor **child : {&priv->bkg_tl, &priv->bkg_center, &priv->bkg_br, &priv->tl_button,
                               &priv->br_button, &priv->thumb}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  // Disconnects the bar from the adjustment, which others may keep using, and drops the reference.
  zunaui_scrollbar_set_adjustment(self, nullptr);
  G_OBJECT_CLASS(zunaui_scrollbar_parent_class)->dispose(object);
}

// Runs once per bar, as the assertion on bkg_tl demands. That field also tells allocate and the
// size requests that the background is there.
static void zunaui_scrollbar_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(actor));
  g_assert(priv->bkg_tl == NULL);
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_scrollbar_parent_class);
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  for (ClutterActor *button : {priv->tl_button, priv->br_button, priv->thumb})
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, priv->background_resource);
  // The background is exactly a left end, a center and a right end.
  g_assert(zunaui_image_collection_count(coll) == 3);
  priv->bkg_tl = zunaui_image_collection_get_texture(coll, 0);
  priv->bkg_center = zunaui_image_collection_get_texture(coll, 1);
  priv->bkg_br = zunaui_image_collection_get_texture(coll, 2);
  g_object_unref(coll);
  const char *names[3] = {"scrollbar-background-tl", "scrollbar-background-center",
                          "scrollbar-background-br"};
  ClutterActor *pieces[3] = {priv->bkg_tl, priv->bkg_center, priv->bkg_br};
  // Under the arrows and the thumb.
  for (int i = 2; i >= 0; i--) {
    clutter_actor_set_name(pieces[i], names[i]);
    // Inserting at 0 pushes the earlier ones up, so counting down leaves left, center and right at
    // positions 0, 1 and 2.
    clutter_actor_insert_child_at_index(CLUTTER_ACTOR(actor), pieces[i], 0);
  }
}

// Places the background over the whole bar, the arrows at both ends at their natural size, and the
// thumb between them according to the adjustment.
static void zunaui_scrollbar_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                      ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_scrollbar_parent_class)->allocate(actor, box, flags);
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(actor));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  if (priv->bkg_tl) {
    ClutterActorBox whole = {0, 0, W, H};
    zunaui_image_collection_allocate_horiz(priv->bkg_tl, priv->bkg_center, priv->bkg_br, &whole,
                                           TRUE, flags);
  }
  gfloat w1, h1, w2, h2;
  clutter_actor_get_preferred_size(priv->tl_button, nullptr, nullptr, &w1, &h1);
  clutter_actor_get_preferred_size(priv->br_button, nullptr, nullptr, &w2, &h2);
  // Centered vertically and rounded down to a whole pixel: an arrow 11 high in a bar of 16 starts
  // at 2, not 2.5.
  ClutterActorBox tl = {0, std::floor((H - h1) * 0.5f), w1, 0};
  tl.y2 = tl.y1 + h1;
  clutter_actor_allocate(priv->tl_button, &tl, flags);
  ClutterActorBox br = {W - w2, std::floor((H - h2) * 0.5f), W, 0};
  br.y2 = br.y1 + h2;
  clutter_actor_allocate(priv->br_button, &br, flags);
  if (!priv->adjustment)
    return;
  gdouble value, lower, upper, page;
  zunaui_adjustment_get_values(priv->adjustment, &value, &lower, &upper, nullptr, nullptr, &page);
  // T is the space between the arrows: 200 wide with arrows of 16 gives 168.
  const gdouble T = (W - w2) - w1, range = upper - lower;
  // These starting values make the thumb fill the track. They stay when the range is empty or fits
  // in one page, which also keeps the divisions below away from zero.
  gdouble L = T, f = 0;
  if (upper > lower && range > page) {
    // With a range of 0 to 400, a page of 100 and a value of 150, f is 150 / 300 = 0.5 and L is a
    // quarter of 168, which is 42.
    f = (value - lower) / (range - page);
    L = page / range * T;
  }
  gfloat th = 0;
  clutter_actor_get_preferred_height(priv->thumb, -1, nullptr, &th);
  ClutterActorBox thumb;
  // Only the space the thumb leaves free is shared out by f: (168 - 42) * 0.5 + 16 puts its left
  // edge at 79.
  thumb.x1 = static_cast<gfloat>(std::floor((T - L) * f + w1));
  thumb.x2 = static_cast<gfloat>(thumb.x1 + L);
  thumb.y1 = std::floor((H - th) * 0.5f);
  thumb.y2 = thumb.y1 + th;
  clutter_actor_allocate(priv->thumb, &thumb, flags);
}

static void zunaui_scrollbar_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                                 gfloat *natural) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(actor));
  gfloat width = 0;
  // Zero until resources are applied. After that it is the sum of the three widths, which Clutter
  // takes from the current allocation where there is a valid one and from the natural size
  // otherwise.
  if (priv->bkg_tl)
    width = clutter_actor_get_width(priv->tl_button) + clutter_actor_get_width(priv->thumb) +
            clutter_actor_get_width(priv->br_button);
  if (min)
    *min = 0;
  if (natural)
    *natural = width;
}

// The height of the left background piece decides the bar's height; without a background it is 0.
static void zunaui_scrollbar_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                                  gfloat *natural) {
  ZunauiScrollbarPrivate *priv = scrollbar_priv(ZUNAUI_SCROLLBAR(actor));
  if (min)
    *min = 0;
  if (natural)
    *natural = priv->bkg_tl ? clutter_actor_get_height(priv->bkg_tl) : 0;
}

static void zunaui_scrollbar_class_init(ZunauiScrollbarClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_scrollbar_set_property;
  object_class->get_property = zunaui_scrollbar_get_property;
  object_class->dispose = zunaui_scrollbar_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_scrollbar_allocate;
  actor_class->get_preferred_width = zunaui_scrollbar_get_preferred_width;
  actor_class->get_preferred_height = zunaui_scrollbar_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_scrollbar_apply_resources;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Construct-only properties are set exactly once for each new bar, with the default when the
  // caller names none. That is why the arrows and the thumb can be used elsewhere without null
  // checks.
  auto once = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY);
  props[PROP_ADJUSTMENT] = g_param_spec_object("adjustment", "Adjustment", "The adjustment",
                                               ZUNAUI_TYPE_ADJUSTMENT, rw);
  props[PROP_BACKGROUND_RESOURCE] = g_param_spec_uint(
      "background-resource", "Background resource", "The background as a resource", 0,
      G_MAXUINT, g_quark_from_static_string("dlg-scrollbar-background"), once);
  props[PROP_TL_BUTTON_RESOURCE] = g_param_spec_uint(
      "tl-button-resource", "Top left button resource", "The top/left button as a resource", 0,
      G_MAXUINT, g_quark_from_static_string("dlg-scrollbar-tl-arrow"), once);
  props[PROP_BR_BUTTON_RESOURCE] = g_param_spec_uint(
      "br-button-resource", "Bottom right button resource",
      "The bottom/right button as a resource", 0, G_MAXUINT,
      g_quark_from_static_string("dlg-scrollbar-br-arrow"), once);
  props[PROP_THUMB_RESOURCE] = g_param_spec_uint(
      "thumb-resource", "Thumb resource", "The thumb as a resource", 0, G_MAXUINT,
      g_quark_from_static_string("dlg-scrollbar-thumb"), once);
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_SCROLL_START] =
      g_signal_new("scroll-start", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(ZunauiScrollbarClass, scroll_start), nullptr, nullptr,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_SCROLL_STOP] =
      g_signal_new("scroll-stop", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(ZunauiScrollbarClass, scroll_stop), nullptr, nullptr,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

// Nothing to set up: private data starts zeroed, and the construct-only properties make the
// children right after this.
static void zunaui_scrollbar_init(ZunauiScrollbar *) {}

// The same bar with another set of pictures. The bar takes its own reference to the adjustment, so
// the caller keeps the one it has.
ClutterActor *zunaui_scrollbar_new_overlay(ZunauiAdjustment *adjustment) {
  return CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_SCROLLBAR, "adjustment", adjustment, "background-resource",
      g_quark_from_static_string("overlay-scrollbar-background"), "tl-button-resource",
      g_quark_from_static_string("overlay-scrollbar-tl-arrow"), "br-button-resource",
      g_quark_from_static_string("overlay-scrollbar-br-arrow"), "thumb-resource",
      g_quark_from_static_string("overlay-scrollbar-thumb"), nullptr));
}

void zunaui_scrollbar_set_adjustment(ZunauiScrollbar *self, ZunauiAdjustment *adjustment) {
  ZUNAUI_CHECK(ZUNAUI_IS_SCROLLBAR (self));
  ZunauiScrollbarPrivate *priv = scrollbar_priv(self);
  if (priv->adjustment) {
    // Matches on function and data, so one call removes both connections made below, and only
    // those of this bar.
    g_signal_handlers_disconnect_by_func(
        priv->adjustment, reinterpret_cast<gpointer>(clutter_actor_queue_relayout), self);
    g_object_unref(priv->adjustment);
  }
  priv->adjustment = adjustment ? ZUNAUI_ADJUSTMENT(g_object_ref(adjustment)) : nullptr;
  if (adjustment) {
    // Connected swapped so that the bar arrives as the first argument, the actor
    // clutter_actor_queue_relayout expects. A new value moves the thumb; "changed" is followed as
    // well because the range and page also decide its place and length.
    g_signal_connect_swapped(adjustment, "notify::value",
                             G_CALLBACK(clutter_actor_queue_relayout), self);
    g_signal_connect_swapped(adjustment, "changed", G_CALLBACK(clutter_actor_queue_relayout),
                             self);
    // The new adjustment may already hold a different value, and no signal will come for that.
    clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
  }
}

// The pointer is borrowed: no reference is added, and it is null when no adjustment is set.
ZunauiAdjustment *zunaui_scrollbar_get_adjustment(ZunauiScrollbar *self) {
  ZUNAUI_CHECK(ZUNAUI_IS_SCROLLBAR (self), nullptr);
  return scrollbar_priv(self)->adjustment;
}
