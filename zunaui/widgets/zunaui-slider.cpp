// The track pieces and the thumb are the slider's children: Clutter paints, maps and picks
// them; the slider only places them. The thumb is added first and raised over the track once
// the track exists.

#include "zunaui-slider.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-button.h"

namespace {

// The slider keeps a value between two bounds and turns it into a thumb position, and a thumb drag
// back into a value. The setter limits the value and queues a relayout; allocate then splits the
// track at the matching point and centres the thumb there. A drag takes the same route: its
// handlers compute a value and set the "value" property, so the thumb moves only through layout.
// The thumb exists from construction on, the track pieces only once resources are applied, so
// sizing and layout have to work without a track.
enum { PROP_0, PROP_VALUE, PROP_LOWER, PROP_UPPER, N_PROPS };
GParamSpec *props[N_PROPS];

constexpr int kPieces = 3;

const char *const kLeftNames[kPieces] = {"slider-background-ll", "slider-background-lc",
                                         "slider-background-lr"};
const char *const kRightNames[kPieces] = {"slider-background-rl", "slider-background-rc",
                                          "slider-background-rr"};

// Limited to [lower, upper], tested against upper first: with lower above upper (never
// stored) lower would win.
gdouble limit(gdouble v, gdouble lower, gdouble upper) {
  if (v > upper)
    v = upper;
  if (v < lower)
    v = lower;
  return v;
}

}  // namespace

typedef struct {
  ClutterActor *bkg_left[kPieces];
  ClutterActor *bkg_right[kPieces];
  ClutterActor *thumb;
  // Taken when the drag begins: this much pointer travel along the axis equals the whole range.
  gfloat drag_width;
  // Each motion is added to this value, not to the previous motion's result, so rounding and
  // limiting do not build up during a drag.
  gdouble drag_start_value;
  // The press point along the slider's axis, in the slider's coordinates.
  gfloat drag_start_x;
  // After each property change lower <= upper holds and value lies between them.
  gdouble value, lower, upper;
} ZunauiSliderPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiSlider, zunaui_slider, ZUNAUI_TYPE_ACTOR)

static ZunauiSliderPrivate *slider_priv(ZunauiSlider *slider) {
  return static_cast<ZunauiSliderPrivate *>(zunaui_slider_get_instance_private(slider));
}

// Hands the press to the thumb's own drag support; the drag signals then lead to the two handlers
// below.
static gboolean on_thumb_press(ClutterActor *thumb, ClutterEvent *event, gpointer) {
  gfloat x, y;
  clutter_event_get_coords(event, &x, &y);
  return zunaui_actor_begin_drag(ZUNAUI_ACTOR(thumb), x, y);
}

// Records what the motion handler measures from: the width, the value and the press point. The
// slider's own box is also handed back through bounds.
static gboolean on_thumb_drag_begin(ZunauiActor *, gfloat stage_x, gfloat stage_y, gfloat,
                                    gfloat, ClutterActorBox *bounds, gpointer data) {
  auto *slider = ZUNAUI_SLIDER(data);
  ZunauiSliderPrivate *priv = slider_priv(slider);
  clutter_actor_get_allocation_box(CLUTTER_ACTOR(slider), bounds);
  priv->drag_width = bounds->x2 - bounds->x1;
  priv->drag_start_value = priv->value;
  gfloat x = 0, y = 0;
  clutter_actor_transform_stage_point(CLUTTER_ACTOR(slider), stage_x, stage_y, &x, &y);
  priv->drag_start_x = x;
  return TRUE;
}

// The displacement is measured in the slider's coordinates, which do not move while the thumb
// follows the pointer; in the thumb's own it would shrink as the thumb moves. A rotated slider
// still follows the pointer along its own axis.
static void on_thumb_drag_motion(ZunauiActor *, gfloat stage_x, gfloat stage_y, gfloat, gfloat,
                                 ClutterActorBox *, gpointer data) {
  auto *slider = ZUNAUI_SLIDER(data);
  ZunauiSliderPrivate *priv = slider_priv(slider);
  // A slider without width has no scale to turn a distance into a value.
  if (!(priv->drag_width > 0))
    return;
  gfloat x = 0, y = 0;
  if (!clutter_actor_transform_stage_point(CLUTTER_ACTOR(slider), stage_x, stage_y, &x, &y))
    return;
  gdouble dx = x - priv->drag_start_x;
  // This is the inverse of the split in allocate. With a width of 200, bounds 0 and 10 and a start
  // value of 4, moving 50 to the right gives 4 + 10 * 50 / 200 = 6.5; layout then moves the
  // thumb's centre from 80 to 130, the same 50.
  gdouble v = priv->drag_start_value + (priv->upper - priv->lower) * dx / priv->drag_width;
  // Limited here already, so that pulling past an end does not trigger the setter's warning on
  // every motion.
  g_object_set(slider, "value", limit(v, priv->lower, priv->upper), nullptr);
}

static void zunaui_slider_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(object));
  gdouble v;
  switch (id) {
    // The value is limited to the bounds in force at this moment, so set the bounds first: while
    // both are still 0, setting 5 stores 0 and warns.
    case PROP_VALUE:
      v = g_value_get_double(value);
      priv->value = limit(v, priv->lower, priv->upper);
      if (priv->value != v)
        g_warning("value (%f) got clamped to %f", v, priv->value);
      break;
    case PROP_LOWER:
      // The bound set last wins and pushes the other one along. From 0, 0, 0, setting lower to 5
      // raises upper to 5 and the value to 5; setting upper to 10 then leaves the value at 5.
      // Limiting the value this way gives no warning.
      priv->lower = g_value_get_double(value);
      if (priv->upper < priv->lower)
        priv->upper = priv->lower;
      priv->value = limit(priv->value, priv->lower, priv->upper);
      break;
    case PROP_UPPER:
      priv->upper = g_value_get_double(value);
      if (priv->lower > priv->upper)
        priv->lower = priv->upper;
      priv->value = limit(priv->value, priv->lower, priv->upper);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      return;
  }
  // Construct properties arrive here before constructed has made the thumb, so the setter touches
  // only the numbers and asks for a layout.
  clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
}

static void zunaui_slider_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(object));
  switch (id) {
    case PROP_VALUE:
      g_value_set_double(value, priv->value);
      break;
    case PROP_LOWER:
      g_value_set_double(value, priv->lower);
      break;
    case PROP_UPPER:
      g_value_set_double(value, priv->upper);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The handlers get the slider as plain data, without a reference; that holds because the thumb is
// destroyed in the slider's dispose.
static void zunaui_slider_constructed(GObject *object) {
  auto *slider = ZUNAUI_SLIDER(object);
  ZunauiSliderPrivate *priv = slider_priv(slider);
  priv->thumb = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_IMAGE_BUTTON, "image-resource", g_quark_from_static_string("slider-thumb"),
      "background-resource", 0u, "grab-pointer", FALSE, nullptr));
  clutter_actor_set_name(priv->thumb, "slider-thumb");
  clutter_actor_add_child(CLUTTER_ACTOR(slider), priv->thumb);
  g_signal_connect(priv->thumb, "button-press-event", G_CALLBACK(on_thumb_press), slider);
  g_signal_connect(priv->thumb, "drag-begin", G_CALLBACK(on_thumb_drag_begin), slider);
  g_signal_connect(priv->thumb, "drag-motion", G_CALLBACK(on_thumb_drag_motion), slider);
}

static void zunaui_slider_dispose(GObject *object) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(object));
  // Going through the addresses of the slots lets the loop clear the fields themselves, so a
  // repeated dispose skips them.
  for (int i = 0; i < kPieces; i++)
    for (ClutterActor **piece : {&priv->bkg_left[i], &priv->bkg_right[i]}) {
      if (*piece)
        clutter_actor_destroy(*piece);
      *piece = nullptr;
    }
  if (priv->thumb)
    clutter_actor_destroy(priv->thumb);
  priv->thumb = nullptr;
  G_OBJECT_CLASS(zunaui_slider_parent_class)->dispose(object);
}

// Fills out with one texture per piece, in the order left end, centre, right end that
// allocate_track relies on. The textures become children of the slider; the collection's reference
// is dropped at the end. The names must be static strings, since the quark keeps the pointer.
static void load_track(ClutterActor *slider, ZunauiResourceManager *manager, const char *name,
                       const char *const names[kPieces], ClutterActor *out[kPieces]) {
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string(name));
  g_assert(zunaui_image_collection_count(coll) == ZUNAUI_IMAGE_BACKGROUND);
  for (int i = 0; i < kPieces; i++) {
    out[i] = zunaui_image_collection_get_texture(coll, i);
    clutter_actor_set_name(out[i], names[i]);
    clutter_actor_add_child(slider, out[i]);
  }
  g_object_unref(coll);
}

// May run only once, as the asserts on the empty track state.
static void zunaui_slider_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(actor));
  g_assert(priv->bkg_left[0] == NULL);
  g_assert(priv->bkg_right[0] == NULL);
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_slider_parent_class);
  // The parent class may leave this method unset.
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  // The slider made the thumb itself, so it also passes the resources on to it.
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->thumb), manager);
  ClutterActor *self = CLUTTER_ACTOR(actor);
  load_track(self, manager, "slider-white", kLeftNames, priv->bkg_left);
  load_track(self, manager, "slider-blue", kRightNames, priv->bkg_right);
  // A null sibling means the very top. Without this the track pieces, added later, would cover the
  // thumb.
  clutter_actor_set_child_above_sibling(self, priv->thumb, nullptr);
}

// A track part shorter than its two ends keeps them at their width; its centre then has none.
static void allocate_track(ClutterActor *pieces[kPieces], ClutterActorBox box,
                           ClutterAllocationFlags flags) {
  ClutterActorBox boxes[kPieces];
  zunaui_image_collection_get_horiz_boxes(pieces[0], pieces[1], pieces[2], &box, FALSE,
                                          &boxes[0], &boxes[1], &boxes[2]);
  boxes[1].x2 = MAX(boxes[1].x1, boxes[1].x2);
  for (int i = 0; i < kPieces; i++)
    clutter_actor_allocate(pieces[i], &boxes[i], flags);
}

// Children are placed relative to the slider, hence the boxes starting at 0. The left part ends
// and the right part begins at p, under the thumb's centre.
static void zunaui_slider_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_slider_parent_class)->allocate(actor, box, flags);
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(actor));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  const gdouble range = priv->upper - priv->lower;
  // Equal bounds, as in a new slider, would divide by zero; the thumb then sits at the left end.
  const gdouble f = range > 0 ? (priv->value - priv->lower) / range : 0;
  const gfloat p = static_cast<gfloat>(W * f);
  if (priv->bkg_left[0]) {
    allocate_track(priv->bkg_left, {0, 0, p, H}, flags);
    allocate_track(priv->bkg_right, {p, 0, W, H}, flags);
  }
  gfloat tw = 0, th = 0;
  clutter_actor_get_preferred_size(priv->thumb, nullptr, nullptr, &tw, &th);
  ClutterActorBox thumb;
  // The centre travels the full width, so half the thumb hangs over at either end: a thumb 20 wide
  // at the lower bound spans -10 to 10.
  thumb.x1 = p - tw * 0.5f;
  // Rounded down to a whole pixel: a height of 21 and a thumb of 16 give 2, not 2.5.
  thumb.y1 = std::floor((H - th) * 0.5f);
  thumb.x2 = p + tw * 0.5f;
  thumb.y2 = thumb.y1 + th;
  clutter_actor_allocate(priv->thumb, &thumb, flags);
}

// The natural width has room for the thumb and the two outer track ends; the centre pieces are
// left out because they stretch. The minimum of 0 lets a container squeeze the slider freely.
static void zunaui_slider_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                              gfloat *natural) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(actor));
  gfloat width = clutter_actor_get_width(priv->thumb);
  if (priv->bkg_left[0])
    width += clutter_actor_get_width(priv->bkg_left[0]);
  if (priv->bkg_right[0])
    width += clutter_actor_get_width(priv->bkg_right[kPieces - 1]);
  if (min)
    *min = 0;
  if (natural)
    *natural = width;
}

// The thumb alone decides the height; the track is given whatever height the slider receives.
static void zunaui_slider_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                               gfloat *min, gfloat *natural) {
  ZunauiSliderPrivate *priv = slider_priv(ZUNAUI_SLIDER(actor));
  clutter_actor_get_preferred_height(priv->thumb, for_width, min, natural);
}

static void zunaui_slider_class_init(ZunauiSliderClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_slider_set_property;
  object_class->get_property = zunaui_slider_get_property;
  object_class->constructed = zunaui_slider_constructed;
  object_class->dispose = zunaui_slider_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_slider_allocate;
  actor_class->get_preferred_width = zunaui_slider_get_preferred_width;
  actor_class->get_preferred_height = zunaui_slider_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_slider_apply_resources;

  // G_PARAM_CONSTRUCT sends the defaults of 0 through the setter when a slider is created.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                        G_PARAM_STATIC_STRINGS);
  props[PROP_VALUE] = g_param_spec_double("value", "Value", "Current value", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  props[PROP_LOWER] = g_param_spec_double("lower", "Lower", "Lower bound", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  props[PROP_UPPER] = g_param_spec_double("upper", "Upper", "Upper bound", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_slider_init(ZunauiSlider *) {}

ClutterActor *zunaui_slider_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_SLIDER, nullptr));
}
