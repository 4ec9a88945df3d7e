// The band and the text lie over the icon images: they are raised once the images exist.

#include "zunaui-text-indicator.h"

#include <initializer_list>

namespace {

// An indicator is extended with a text on a dark band beside its icon. The band is made with the
// object, the text only when resources are applied, from the string resource fixed at
// construction. The text widens the natural width but not the minimum, and allocate gives the band
// whatever lies beyond the icon's width, so the band grows and shrinks with the box. The functions
// at the end build ready-made status indicators from small constant records.
enum { PROP_0, PROP_STRING_RESOURCE, N_PROPS };
GParamSpec *props[N_PROPS];

// Room around the text inside the band.
constexpr gfloat kTextPadding = 16;
// A dark band under white text, readable over any video.
constexpr ClutterColor kBandColor = {0, 0, 0, 160};
constexpr ClutterColor kTextColor = {255, 255, 255, 255};

}  // namespace

// Both actors are children of the indicator. The background is there from init on, so layout uses
// it without a test; the text is null until resources are applied.
typedef struct {
  ClutterActor *background;
  ClutterActor *text;
  ZunauiResource string_resource;
} ZunauiTextIndicatorPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiTextIndicator, zunaui_text_indicator, ZUNAUI_TYPE_INDICATOR)

static ZunauiTextIndicatorPrivate *text_priv(ZunauiTextIndicator *indicator) {
  return static_cast<ZunauiTextIndicatorPrivate *>(
      zunaui_text_indicator_get_instance_private(indicator));
}

// The property is construct-only, so nothing has to be rebuilt here: the text is created later
// from the stored number.
static void zunaui_text_indicator_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec) {
  if (id == PROP_STRING_RESOURCE)
    text_priv(ZUNAUI_TEXT_INDICATOR(object))->string_resource = g_value_get_uint(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_text_indicator_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec) {
  if (id == PROP_STRING_RESOURCE)
    g_value_set_uint(value, text_priv(ZUNAUI_TEXT_INDICATOR(object))->string_resource);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_text_indicator_dispose(GObject *object) {
  ZunauiTextIndicatorPrivate *priv = text_priv(ZUNAUI_TEXT_INDICATOR(object));
  // Iterating over the addresses clears the fields themselves, so a second dispose destroys
  // nothing twice.
  for (ClutterActor **child : {&priv->background, &priv->text}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_text_indicator_parent_class)->dispose(object);
}

static void zunaui_text_indicator_apply_resources(ZunauiActor *actor,
                                                  ZunauiResourceManager *manager) {
  // The parent goes first so that its icon images exist before the band and the text are raised
  // over them.
  ZUNAUI_ACTOR_CLASS(zunaui_text_indicator_parent_class)->apply_resources(actor, manager);
  ZunauiTextIndicatorPrivate *priv = text_priv(ZUNAUI_TEXT_INDICATOR(actor));
  // A second call would add another text and lose track of the first.
  g_assert(priv->text == NULL);
  priv->text = zunaui_resource_manager_create_text(manager, priv->string_resource);
  clutter_text_set_color(CLUTTER_TEXT(priv->text), &kTextColor);
  clutter_actor_set_name(priv->text, "text");
  ClutterActor *self = CLUTTER_ACTOR(actor);
  clutter_actor_add_child(self, priv->text);
  // Each call moves its actor to the very top, so the order counts: with the two swapped, the band
  // would cover the text.
  clutter_actor_set_child_above_sibling(self, priv->background, nullptr);
  clutter_actor_set_child_above_sibling(self, priv->text, nullptr);
}

// If the parent asks for 48 as both minimum and natural width and the text is 100 wide, the result
// is a minimum of 48 and a natural width of 48 + 100 + 16 = 164. The parent's answers go into
// locals because callers may pass null for either result, as allocate does for the natural width.
static void zunaui_text_indicator_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                      gfloat *min, gfloat *natural) {
  gfloat low = 0, high = 0;
  CLUTTER_ACTOR_CLASS(zunaui_text_indicator_parent_class)
      ->get_preferred_width(actor, for_height, &low, &high);
  ZunauiTextIndicatorPrivate *priv = text_priv(ZUNAUI_TEXT_INDICATOR(actor));
  // Only the natural width grows: the minimum stays the icon, which is what slides back.
  if (priv->text) {
    gfloat text = 0;
    clutter_actor_get_preferred_width(priv->text, -1, nullptr, &text);
    high += text + kTextPadding;
  }
  if (min)
    *min = low;
  if (natural)
    *natural = high;
}

// The parent lays out its own part first; the band then takes the rest. At a width of 164 with an
// icon of 48 the band is 116 wide, which leaves a text of 100 with 8 on each side when centred.
static void zunaui_text_indicator_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                           ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_text_indicator_parent_class)->allocate(actor, box, flags);
  ZunauiTextIndicatorPrivate *priv = text_priv(ZUNAUI_TEXT_INDICATOR(actor));
  // The icon's width as the class asks for it, not a size fixed on the actor.
  gfloat m = 0;
  CLUTTER_ACTOR_GET_CLASS(actor)->get_preferred_width(actor, -1, &m, nullptr);
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  ZunauiIndicatorMode mode = ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT;
  // Read at each layout, so the band follows the mode the indicator has at that time.
  g_object_get(actor, "mode", &mode, nullptr);
  ClutterActorBox band = {0, 0, W, H};
  // In this mode the band starts at the left edge and leaves the icon's width free on the right;
  // otherwise it is the other way round. In a box of 40 with an icon of 48, both limits keep the
  // band at zero width instead of a negative one.
  if (mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT)
    band.x2 = MAX(0, W - m);
  else
    band.x1 = MIN(m, W);
  clutter_actor_allocate(priv->background, &band, flags);
  if (priv->text)
    zunaui_actor_allocate_preferred_aligned(priv->text, &band, flags, ZUNAUI_ALIGNMENT_CENTER,
                                            ZUNAUI_ALIGNMENT_CENTER, FALSE);
}

static void zunaui_text_indicator_class_init(ZunauiTextIndicatorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_text_indicator_set_property;
  object_class->get_property = zunaui_text_indicator_get_property;
  object_class->dispose = zunaui_text_indicator_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_text_indicator_allocate;
  actor_class->get_preferred_width = zunaui_text_indicator_get_preferred_width;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_text_indicator_apply_resources;

  props[PROP_STRING_RESOURCE] = g_param_spec_uint(
      "string-resource", "String Resource", "String Resource", 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

// The band is added before the icon images exist, so it starts out beneath them until
// apply_resources raises it.
static void zunaui_text_indicator_init(ZunauiTextIndicator *indicator) {
  ZunauiTextIndicatorPrivate *priv = text_priv(indicator);
  priv->background = clutter_rectangle_new_with_color(&kBandColor);
  clutter_actor_set_name(priv->background, "background");
  clutter_actor_add_child(CLUTTER_ACTOR(indicator), priv->background);
}

// The values pass through variable arguments, so their types here must match those of the
// properties.
ClutterActor *zunaui_text_indicator_new(ZunauiResource string_resource,
                                        ZunauiResource image_resource, ZunauiIndicatorMode mode,
                                        gint context_id, guint timeout) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_TEXT_INDICATOR, "string-resource",
                                    string_resource, "image-resource", image_resource, "mode",
                                    mode, "context-id", context_id, "timeout", timeout, nullptr));
}

namespace {

// The strings must live as long as the program, because g_quark_from_static_string keeps the
// pointer without copying; the literals used below do.
struct StatusIndicator {
  const char *name;  // also its text
  const char *image;
  gint context_id;
  guint timeout_ms;
};

// One name serves twice, as the key of the string resource and as the actor's name. The container
// is handed over only after construction, since it is not among the construction arguments.
ClutterActor *status_indicator_new(const StatusIndicator &kind, ClutterActor *container) {
  ClutterActor *actor = zunaui_text_indicator_new(
      g_quark_from_static_string(kind.name), g_quark_from_static_string(kind.image),
      ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT, kind.context_id, kind.timeout_ms);
  clutter_actor_set_name(actor, kind.name);
  zunaui_indicator_set_container(ZUNAUI_INDICATOR(actor), container);
  return actor;
}

}  // namespace

// Defines one public function per use, its name completed by fn. The record is static const, so it
// is set up once and shared by all calls.
#define STATUS_INDICATOR(fn, name, image, context, timeout)                 \
  ClutterActor *zunaui_text_indicator_new_##fn(ClutterActor *container) {   \
    static const StatusIndicator kind = {name, image, context, timeout};   \
    return status_indicator_new(kind, container);                          \
  }

// The entries come in pairs for the two states of one thing, and both members of a pair share a
// context id: 1 for volume off and on, 2 for the camera. A new pair needs an unused id. The first
// of each pair has a timeout of 0, the second one of 1000 ms.
STATUS_INDICATOR(quality_low, "quality-low", "ind-quality-low", 0, 0)
STATUS_INDICATOR(quality_ok, "quality-ok", "ind-quality-low", 0, 1000)
STATUS_INDICATOR(volume_off, "volume-off", "ind-volume-off", 1, 0)
STATUS_INDICATOR(volume_on, "volume-on", "ind-volume", 1, 1000)
STATUS_INDICATOR(camera_off, "camera-off", "ind-camera-off", 2, 0)
STATUS_INDICATOR(camera_on, "camera-on", "ind-camera", 2, 1000)
STATUS_INDICATOR(farend_microphone_off, "farend-microphone-off", "ind-microphone-farend-off", 3,
                 0)
STATUS_INDICATOR(farend_microphone_on, "farend-microphone-on", "ind-microphone-farend", 3, 1000)
STATUS_INDICATOR(microphone_off, "microphone-off", "ind-microphone-off", 4, 0)
STATUS_INDICATOR(microphone_on, "microphone-on", "ind-microphone", 4, 1000)
