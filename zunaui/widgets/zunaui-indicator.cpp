// The images are the indicator's children; the sliding is a translation and a clip applied at
// paint time, so the layout never changes while the tab moves.

#include "zunaui-indicator.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-enum-types.h"
#include "zunaui-view.h"

namespace {

// Slides a tab out from a screen edge and back again, driven by one number, the extent, from 0
// (only the tab's image shows) to a maximum of at most 1. Showing the actor or entering it with
// the pointer animates the extent up; a timer animates it back to 0, and a second, optional timer
// then destroys the indicator. Each change of the extent picks the image and updates the
// translation, and paint clips away what lies beyond the edge. The distance is the natural width
// minus the minimum width, so a subclass sets it through its preferred width.
enum {
  PROP_0,
  PROP_MODE,
  PROP_IMAGE_RESOURCE,
  PROP_CONTEXT_ID,
  PROP_EXTENT,
  PROP_MAX_EXTENT,
  PROP_TIMEOUT,
  PROP_ICON_BOTTOM_OFFSET,
  N_PROPS
};
GParamSpec *props[N_PROPS];

// Milliseconds: how long one slide takes, and how long the tab waits before it goes back.
constexpr guint kSlideMs = 1000, kCollapseMs = 3000;

}  // namespace

typedef struct {
  ClutterActor *container;  // not owned: the stage outlives its indicators
  // Both images are NULL until apply_resources creates them together, so testing one of them is
  // enough.
  ClutterActor *collapsed;
  ClutterActor *expanded;
  ZunauiIndicatorMode mode;
  ZunauiResource image_resource;
  gint context_id;
  // Never above max_extent at the moment it is set. Lowering the maximum later does not touch it
  // until the next change.
  gfloat extent;
  gfloat max_extent;
  // Milliseconds between sliding back in and destroying itself; 0 means the indicator stays.
  guint timeout;
  gfloat icon_bottom_offset;
  // Ids of pending timers, 0 when none is running. Each callback clears its own id first, so a
  // finished source is not removed a second time.
  guint destroy_source;
  guint collapse_source;
} ZunauiIndicatorPrivate;

static void zunaui_indicator_view_init(ZunaViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiIndicator, zunaui_indicator, ZUNAUI_TYPE_ACTOR,
                        G_ADD_PRIVATE(ZunauiIndicator)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_VIEW, zunaui_indicator_view_init))

static ZunauiIndicatorPrivate *indicator_priv(ZunauiIndicator *indicator) {
  return static_cast<ZunauiIndicatorPrivate *>(zunaui_indicator_get_instance_private(indicator));
}

// How far the tab is pushed back towards its edge: none when fully out.
static gfloat slide_offset(ClutterActor *actor, gfloat *natural) {
  auto *priv = static_cast<ZunauiIndicatorPrivate *>(
      zunaui_indicator_get_instance_private(ZUNAUI_INDICATOR(actor)));
  // The widths the class asks for, not a size fixed on the actor.
  gfloat min = 0;
  // The class is the instance's real one, so a subclass's wider natural width counts. The natural
  // pointer is written and then read, so it must not be NULL.
  CLUTTER_ACTOR_GET_CLASS(actor)->get_preferred_width(actor, -1, &min, natural);
  // With widths 40 and 268 an extent of 0 gives 228, 0.5 gives 114 and 1 gives 0. Rounding down
  // keeps the tab on whole pixels. Where both widths are equal, as in this class by itself, the
  // result is 0 and nothing moves.
  return std::floor((1 - priv->extent) * (*natural - min));
}

// The tab moves towards its edge by the offset; the paint clip keeps it inside its box.
static void update_translation(ClutterActor *actor) {
  gfloat natural;
  gfloat t = slide_offset(actor, &natural);
  auto *priv = static_cast<ZunauiIndicatorPrivate *>(
      zunaui_indicator_get_instance_private(ZUNAUI_INDICATOR(actor)));
  clutter_actor_set_translation(actor, priv->mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT ? -t : t, 0,
                                0);
}

// The one place where the extent changes, for the property and for every step of an animation.
// During construction there are no images yet, so apply_resources calls it again once they exist.
static void set_extent(ZunauiIndicator *indicator, gfloat extent) {
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  // A slide aimed at a higher value than the maximum simply stops moving here, for example when a
  // layout lowers the limit after the slide has begun.
  priv->extent = MIN(extent, priv->max_extent);
  // The expanded image while any of the tab is out, else the collapsed one.
  if (priv->expanded) {
    if (priv->extent > 0) {
      clutter_actor_show(priv->expanded);
      clutter_actor_hide(priv->collapsed);
    } else {
      clutter_actor_hide(priv->expanded);
      clutter_actor_show(priv->collapsed);
    }
  }
  update_translation(CLUTTER_ACTOR(indicator));
  // Paint derives its clip from the extent, so the tab must be drawn again although its layout is
  // unchanged.
  clutter_actor_queue_redraw(CLUTTER_ACTOR(indicator));
}

// A running animation is retargeted, not replaced: what was to follow its end no longer does.
static ClutterAnimation *slide(ZunauiIndicator *indicator, gfloat to) {
  if (ClutterAnimation *running = clutter_actor_get_animation(CLUTTER_ACTOR(indicator)))
    g_signal_handlers_disconnect_by_data(running, indicator);
  return clutter_actor_animate(CLUTTER_ACTOR(indicator), CLUTTER_EASE_IN_OUT_CUBIC, kSlideMs,
                               "extent", to, nullptr);
}

// The id is cleared before the destroy, because destroying runs dispose, which would otherwise
// remove the source that is still executing.
static gboolean on_destroy_timeout(gpointer data) {
  indicator_priv(ZUNAUI_INDICATOR(data))->destroy_source = 0;
  clutter_actor_destroy(CLUTTER_ACTOR(data));
  return G_SOURCE_REMOVE;
}

// Runs once per slide and disconnects itself. If a self-destruct timer is already pending, it
// keeps its original deadline.
static void on_collapsed(ClutterAnimation *animation, gpointer data) {
  auto *indicator = ZUNAUI_INDICATOR(data);
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  g_signal_handlers_disconnect_by_func(animation, reinterpret_cast<gpointer>(on_collapsed), data);
  if (priv->timeout && !priv->destroy_source)
    priv->destroy_source = g_timeout_add(priv->timeout, on_destroy_timeout, data);
}

static gboolean on_collapse_timer(gpointer data) {
  auto *indicator = ZUNAUI_INDICATOR(data);
  indicator_priv(indicator)->collapse_source = 0;
  // The self-destruct step is attached only to this slide. If the pointer comes back before the
  // end, the next slide call disconnects it and the indicator survives.
  ClutterAnimation *animation = slide(indicator, 0);
  g_signal_connect_after(animation, "completed", G_CALLBACK(on_collapsed), indicator);
  return G_SOURCE_REMOVE;
}

static void stop_collapse_timer(ZunauiIndicatorPrivate *priv) {
  if (priv->collapse_source)
    g_source_remove(priv->collapse_source);
  priv->collapse_source = 0;
}

// Stops a pending timer first, so the wait counts from the latest call and two timers never run
// side by side.
static void start_collapse_timer(ZunauiIndicator *indicator) {
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  stop_collapse_timer(priv);
  priv->collapse_source = g_timeout_add(kCollapseMs, on_collapse_timer, indicator);
}

// Disconnects itself for the same reason as on_collapsed: it belongs to the slide that has just
// ended.
static void on_slid_out(ClutterAnimation *animation, gpointer data) {
  g_signal_handlers_disconnect_by_func(animation, reinterpret_cast<gpointer>(on_slid_out), data);
  start_collapse_timer(ZUNAUI_INDICATOR(data));
}

// Showing slides the tab out; it goes back 3 s after it is fully out.
static void zunaui_indicator_show(ClutterActor *actor) {
  CLUTTER_ACTOR_CLASS(zunaui_indicator_parent_class)->show(actor);
  auto *indicator = ZUNAUI_INDICATOR(actor);
  // Before the first layout the maximum may still be its default of 1; set_extent applies the
  // lower limit once a layout has set it.
  ClutterAnimation *animation = slide(indicator, indicator_priv(indicator)->max_extent);
  g_signal_connect_after(animation, "completed", G_CALLBACK(on_slid_out), indicator);
}

// Keeps the tab out while the pointer is over it. The slide drops whatever was to follow the
// running animation, and stopping the timer drops a collapse already scheduled; both are needed,
// as either could close the tab.
static gboolean zunaui_indicator_enter(ClutterActor *actor, ClutterCrossingEvent *) {
  auto *indicator = ZUNAUI_INDICATOR(actor);
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  // Coming back before the self-destruct keeps the indicator.
  if (priv->destroy_source) {
    g_source_remove(priv->destroy_source);
    priv->destroy_source = 0;
  }
  slide(indicator, priv->max_extent);
  stop_collapse_timer(priv);
  return FALSE;
}

static gboolean zunaui_indicator_leave(ClutterActor *actor, ClutterCrossingEvent *event) {
  ClutterActor *to = event->related;
  // No related actor means the pointer went to no other actor, which counts as leaving. Moving
  // between the indicator and its own children does not, so the tab stays out while the list is in
  // use.
  if (!to || (to != actor && !clutter_actor_contains(actor, to)))
    start_collapse_timer(ZUNAUI_INDICATOR(actor));
  return FALSE;
}

static void zunaui_indicator_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec) {
  auto *indicator = ZUNAUI_INDICATOR(object);
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  switch (id) {
    case PROP_MODE:
      priv->mode = static_cast<ZunauiIndicatorMode>(g_value_get_enum(value));
      break;
    case PROP_IMAGE_RESOURCE:
      priv->image_resource = g_value_get_uint(value);
      break;
    case PROP_CONTEXT_ID:
      priv->context_id = g_value_get_int(value);
      break;
    case PROP_EXTENT:
      set_extent(indicator, g_value_get_float(value));
      break;
    case PROP_MAX_EXTENT:
      // Stored only, with no layout or redraw, so a subclass can set it from within its allocate.
      priv->max_extent = g_value_get_float(value);
      break;
    case PROP_TIMEOUT:
      priv->timeout = g_value_get_uint(value);
      break;
    case PROP_ICON_BOTTOM_OFFSET:
      priv->icon_bottom_offset = g_value_get_float(value);
      // The offset shifts the images' area, so they need new boxes.
      clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_indicator_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec) {
  ZunauiIndicatorPrivate *priv = indicator_priv(ZUNAUI_INDICATOR(object));
  switch (id) {
    case PROP_MODE:
      g_value_set_enum(value, priv->mode);
      break;
    case PROP_IMAGE_RESOURCE:
      g_value_set_uint(value, priv->image_resource);
      break;
    case PROP_CONTEXT_ID:
      g_value_set_int(value, priv->context_id);
      break;
    case PROP_EXTENT:
      g_value_set_float(value, priv->extent);
      break;
    case PROP_MAX_EXTENT:
      g_value_set_float(value, priv->max_extent);
      break;
    case PROP_TIMEOUT:
      g_value_set_uint(value, priv->timeout);
      break;
    case PROP_ICON_BOTTOM_OFFSET:
      g_value_set_float(value, priv->icon_bottom_offset);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Ends everything that could call back later: the animation, both timers and the images. Cleared
// fields make a repeated run harmless.
static void zunaui_indicator_dispose(GObject *object) {
  auto *indicator = ZUNAUI_INDICATOR(object);
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  if (ClutterAnimation *animation = clutter_actor_get_animation(CLUTTER_ACTOR(object))) {
    // Must come before completing the animation, since that emits the completed signal and would
    // start a timer for an actor being disposed.
    g_signal_handlers_disconnect_by_data(animation, indicator);
    clutter_animation_completed(animation);
  }
  stop_collapse_timer(priv);
  if (priv->destroy_source)
    g_source_remove(priv->destroy_source);
  priv->destroy_source = 0;
  for (ClutterActor **image : {&priv->collapsed, &priv->expanded}) {
    if (*image)
      clutter_actor_destroy(*image);
    *image = nullptr;
  }
  G_OBJECT_CLASS(zunaui_indicator_parent_class)->dispose(object);
}

// The collection must hold exactly two images, the collapsed one first and the expanded one
// second. Once added, the images are kept by the actor, so the collection can be released.
static void zunaui_indicator_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *indicator = ZUNAUI_INDICATOR(actor);
  ZunauiIndicatorPrivate *priv = indicator_priv(indicator);
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, priv->image_resource);
  g_assert(zunaui_image_collection_count(coll) == 2);
  priv->collapsed = zunaui_image_collection_get_texture(coll, 0);
  priv->expanded = zunaui_image_collection_get_texture(coll, 1);
  g_object_unref(coll);
  clutter_actor_set_name(priv->collapsed, "image-collapsed");
  clutter_actor_set_name(priv->expanded, "image-expanded");
  clutter_actor_add_child(CLUTTER_ACTOR(actor), priv->collapsed);
  clutter_actor_add_child(CLUTTER_ACTOR(actor), priv->expanded);
  // Passes the present value again because the choice of image was skipped while there were none;
  // now one of the two gets hidden.
  set_extent(indicator, priv->extent);
}

static void zunaui_indicator_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                      ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_indicator_parent_class)->allocate(actor, box, flags);
  ZunauiIndicatorPrivate *priv = indicator_priv(ZUNAUI_INDICATOR(actor));
  if (!priv->expanded)
    return;
  // The offset shortens the area from below: in a box 184 high with an offset of 8, the images are
  // aligned to 176.
  ClutterActorBox area = {0, 0, box->x2 - box->x1,
                          box->y2 - box->y1 - priv->icon_bottom_offset};
  // On the left the image sits at the right end of the box, the part that remains visible when the
  // rest has slid past the edge; on the right it is the reverse.
  ZunauiAlignment x_align = priv->mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT
                                ? ZUNAUI_ALIGNMENT_FAR
                                : ZUNAUI_ALIGNMENT_NEAR;
  for (ClutterActor *image : {priv->collapsed, priv->expanded})
    zunaui_actor_allocate_preferred_aligned(image, &area, flags, x_align, ZUNAUI_ALIGNMENT_FAR,
                                            TRUE);
  // The sliding distance depends on the preferred widths, which may have changed since the extent
  // was last set.
  update_translation(actor);
}

// Both values are the expanded image's width, or 0 before there are images. A subclass that adds
// content should raise the natural width only, because the minimum is what stays visible at extent
// 0.
static void zunaui_indicator_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                                 gfloat *natural) {
  ZunauiIndicatorPrivate *priv = indicator_priv(ZUNAUI_INDICATOR(actor));
  gfloat width = 0;
  if (priv->expanded)
    clutter_actor_get_preferred_width(priv->expanded, -1, nullptr, &width);
  if (min)
    *min = width;
  if (natural)
    *natural = width;
}

static void zunaui_indicator_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                                  gfloat *natural) {
  ZunauiIndicatorPrivate *priv = indicator_priv(ZUNAUI_INDICATOR(actor));
  gfloat low = 0, high = 0;
  if (priv->expanded)
    clutter_actor_get_preferred_height(priv->expanded, -1, &low, &high);
  if (min)
    *min = low;
  if (natural)
    *natural = high;
}

static void zunaui_indicator_paint(ClutterActor *actor) {
  gfloat natural;
  // The clip is in the actor's own coordinates and moves along with the translation. On the left
  // with a natural width of 268 and t = 228, it keeps 228 to 268, which appears at 0 to 40 after
  // the shift.
  gfloat t = slide_offset(actor, &natural);
  gfloat height = clutter_actor_get_height(actor);
  // The part still out: a left tab is moved left by t, so its last natural - t pixels show.
  // Cogl takes corners, not a width. Cogl 1's framebuffer clip calls are experimental API;
  // the global ones do the same.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (indicator_priv(ZUNAUI_INDICATOR(actor))->mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT)
    cogl_clip_push_rectangle(t, 0, natural, height);
  else
    cogl_clip_push_rectangle(0, 0, natural - t, height);
  CLUTTER_ACTOR_CLASS(zunaui_indicator_parent_class)->paint(actor);
  // Every push needs its pop, or the clip would also cut the actors painted next.
  cogl_clip_pop();
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static void zunaui_indicator_class_init(ZunauiIndicatorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_indicator_set_property;
  object_class->get_property = zunaui_indicator_get_property;
  object_class->dispose = zunaui_indicator_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_indicator_allocate;
  actor_class->get_preferred_width = zunaui_indicator_get_preferred_width;
  actor_class->get_preferred_height = zunaui_indicator_get_preferred_height;
  actor_class->paint = zunaui_indicator_paint;
  actor_class->show = zunaui_indicator_show;
  actor_class->enter_event = zunaui_indicator_enter;
  actor_class->leave_event = zunaui_indicator_leave;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_indicator_apply_resources;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Mode, image, context id and timeout are fixed at creation; the code reads them later without
  // watching for changes.
  auto once = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY);
  // These run through the setter during construction, so an extent given at creation is limited
  // like any other.
  auto construct = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT);
  props[PROP_MODE] = g_param_spec_enum("mode", "Mode", "Wich side indicator is placed.",
                                       ZUNAUI_TYPE_INDICATOR_MODE,
                                       ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT, once);
  props[PROP_IMAGE_RESOURCE] = g_param_spec_uint("image-resource", "Image resource",
                                                 "Image resource", 0, G_MAXUINT, 0, once);
  props[PROP_CONTEXT_ID] =
      g_param_spec_int("context-id", "Context id", "Id used for ordering and contextual uniqueness",
                       G_MININT, G_MAXINT, 0, once);
  props[PROP_EXTENT] = g_param_spec_float("extent", "Extent", "Extent", 0, 1, 0, construct);
  props[PROP_MAX_EXTENT] =
      g_param_spec_float("max-extent", "Max extent", "Max extent", 0, 1, 1, construct);
  props[PROP_TIMEOUT] = g_param_spec_uint("timeout", "Timeout", "Timeout before self-destruct",
                                          0, G_MAXUINT, 0, once);
  props[PROP_ICON_BOTTOM_OFFSET] =
      g_param_spec_float("icon-bottom-offset", "Icon bottom offset",
                         "Icon offset from the bottom of the indicator area", 0, G_MAXFLOAT, 0,
                         construct);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_indicator_init(ZunauiIndicator *indicator) {
  // Set before any property arrives. With 0 here, an extent handled ahead of the maximum would be
  // cut down to 0.
  indicator_priv(indicator)->max_extent = 1;
  // Needed for the enter and leave events that hold the tab open.
  clutter_actor_set_reactive(CLUTTER_ACTOR(indicator), TRUE);
  clutter_actor_set_clip_to_allocation(CLUTTER_ACTOR(indicator), TRUE);
}

// Puts the indicator into the container given to zunaui_indicator_set_container, which therefore
// has to be called first. The sliding belongs to the actor's own show handler.
static void zunaui_indicator_view_show(ZunaView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view),
                               indicator_priv(ZUNAUI_INDICATOR(view))->container);
}

static void zunaui_indicator_view_hide(ZunaView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view),
                                    indicator_priv(ZUNAUI_INDICATOR(view))->container);
}

static void zunaui_indicator_view_init(ZunaViewInterface *iface) {
  iface->show = zunaui_indicator_view_show;
  iface->hide = zunaui_indicator_view_hide;
}

// Only remembers the container; the indicator is added to it when the view is shown.
void zunaui_indicator_set_container(ZunauiIndicator *indicator, ClutterActor *container) {
  g_return_if_fail(ZUNAUI_IS_INDICATOR(indicator));
  indicator_priv(indicator)->container = container;
}

// The 0 returned for a wrong type is also the property's default, so it does not identify an
// error.
gint zunaui_indicator_get_context_id(ZunauiIndicator *indicator) {
  g_return_val_if_fail(ZUNAUI_IS_INDICATOR(indicator), 0);
  return indicator_priv(indicator)->context_id;
}

ZunauiIndicatorMode zunaui_indicator_get_mode(ZunauiIndicator *indicator) {
  g_return_val_if_fail(ZUNAUI_IS_INDICATOR(indicator), ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT);
  return indicator_priv(indicator)->mode;
}
