// The slider is laid out horizontally across the dialog's centre and turned 90° about its own
// centre, so its lower end (volume 1) is at the top.

#include "zunaui-volume-dialog.h"

#include <cmath>

#include "zunaui-check.h"
#include "zunaui-slider.h"

namespace {

// Presents a slider as an upright volume control. The slider holds the only copy of the volume,
// stored upside down as 1 minus volume, and all reading and writing goes through
// zunaui_volume_dialog_get_volume and zunaui_volume_dialog_set_volume, which convert. A change of
// the slider, by the user or by code, comes back as a value-changed signal that carries the
// volume. Layout gives the slider a lying box as long as the dialog is high, then rotates it into
// place.
enum { PROP_0, PROP_VOLUME_VALUE, N_PROPS };
GParamSpec *props[N_PROPS];

enum { SIGNAL_VALUE_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

// Taller dialogs keep this margin free at both ends of the slider.
constexpr gfloat kMargin = 15, kMarginFrom = 45, kMinHeight = 100, kExtraHeight = 30;

}  // namespace

typedef struct {
  ClutterActor *slider;
} ZunauiVolumeDialogPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiVolumeDialog, zunaui_volume_dialog, ZUNAUI_TYPE_DIALOG)

static ZunauiVolumeDialogPrivate *volume_priv(ZunauiVolumeDialog *dialog) {
  return static_cast<ZunauiVolumeDialogPrivate *>(
      zunaui_volume_dialog_get_instance_private(dialog));
}

// Passes on the converted volume, not the slider's raw value. It also runs for changes made with
// zunaui_volume_dialog_set_volume, so a listener that must tell the two apart needs a mark of its
// own.
static void on_slider_value(GObject *, GParamSpec *, gpointer data) {
  auto *dialog = ZUNAUI_VOLUME_DIALOG(data);
  g_signal_emit(dialog, signals[SIGNAL_VALUE_CHANGED], 0,
                zunaui_volume_dialog_get_volume(dialog));
}

static void zunaui_volume_dialog_set_property(GObject *object, guint id, const GValue *value,
                                              GParamSpec *pspec) {
  // GObject checks the value against the declared range of 0 to 1 before it gets here.
  if (id == PROP_VOLUME_VALUE)
    zunaui_volume_dialog_set_volume(ZUNAUI_VOLUME_DIALOG(object), g_value_get_double(value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_volume_dialog_get_property(GObject *object, guint id, GValue *value,
                                              GParamSpec *pspec) {
  if (id == PROP_VOLUME_VALUE)
    g_value_set_double(value, zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_volume_dialog_constructed(GObject *object) {
  // By now the construct property has been through set_property, so the slider already holds the
  // initial volume.
  G_OBJECT_CLASS(zunaui_volume_dialog_parent_class)->constructed(object);
  auto *dialog = ZUNAUI_VOLUME_DIALOG(object);
  // Connected only now: the construct-time volume is not announced.
  g_signal_connect(volume_priv(dialog)->slider, "notify::value", G_CALLBACK(on_slider_value),
                   dialog);
}

static void zunaui_volume_dialog_dispose(GObject *object) {
  ZunauiVolumeDialogPrivate *priv = volume_priv(ZUNAUI_VOLUME_DIALOG(object));
  // Dispose may run more than once, so the pointer is tested and then cleared.
  if (priv->slider)
    clutter_actor_destroy(priv->slider);
  priv->slider = nullptr;
  G_OBJECT_CLASS(zunaui_volume_dialog_parent_class)->dispose(object);
}

static void zunaui_volume_dialog_apply_resources(ZunauiActor *actor,
                                                 ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_volume_dialog_parent_class)->apply_resources(actor, manager);
  ZunauiVolumeDialogPrivate *priv = volume_priv(ZUNAUI_VOLUME_DIALOG(actor));
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->slider), manager);
  // Over the dialog's background, which was added after the slider.
  clutter_actor_set_child_above_sibling(CLUTTER_ACTOR(actor), priv->slider, nullptr);
}

static void zunaui_volume_dialog_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                          ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_volume_dialog_parent_class)->allocate(actor, box, flags);
  ZunauiVolumeDialogPrivate *priv = volume_priv(ZUNAUI_VOLUME_DIALOG(actor));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  gfloat sw = 0;
  clutter_actor_get_preferred_width(priv->slider, -1, nullptr, &sw);
  ClutterActorBox slider;
  // The slider is centred on the dialog before it is turned. For W = 40, H = 130 and sw = 20 it
  // gets y 55 to 75 and x -45 to 85, reaching past both sides until the rotation stands it
  // upright.
  slider.y1 = std::floor((H - sw) * 0.5f);
  slider.y2 = slider.y1 + sw;
  slider.x1 = -std::floor((H - W) * 0.5f);
  slider.x2 = slider.x1 + H;
  // In the example the margins leave x -30 to 70, a length of 100. A dialog that is just sliding
  // open can be very low; at a height of 20 the margins would turn the length into -10, so up to
  // 45 the slider keeps the full height.
  if (H > kMarginFrom) {
    slider.x1 += kMargin;
    slider.x2 -= kMargin;
  }
  clutter_actor_allocate(priv->slider, &slider, flags);
  // The centre of rotation is in the slider's own coordinates, so it is half of its size: 50 and
  // 10 in the example.
  gfloat cx = (slider.x2 - slider.x1) * 0.5f, cy = (slider.y2 - slider.y1) * 0.5f, cz;
  gfloat old_x, old_y;
  gdouble angle = clutter_actor_get_rotation(priv->slider, CLUTTER_Z_AXIS, &old_x, &old_y, &cz);
  // Set again only when the geometry has changed, so a repeated layout with the same size leaves
  // the transform alone.
  if (angle != 90 || old_x != cx || old_y != cy)
    clutter_actor_set_rotation(priv->slider, CLUTTER_Z_AXIS, 90, cx, cy, 0);
}

static void zunaui_volume_dialog_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                     gfloat *min, gfloat *natural) {
  gfloat height = 0;
  // The slider stands upright, so its height becomes the dialog's width.
  clutter_actor_get_preferred_height(volume_priv(ZUNAUI_VOLUME_DIALOG(actor))->slider,
                                     for_height, nullptr, &height);
  // A minimum of 0 lets the owner collapse the dialog completely.
  if (min)
    *min = 0;
  if (natural)
    *natural = height;
}

static void zunaui_volume_dialog_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                      gfloat *min, gfloat *natural) {
  gfloat height = 0;
  clutter_actor_get_preferred_height(volume_priv(ZUNAUI_VOLUME_DIALOG(actor))->slider,
                                     for_width, nullptr, &height);
  if (min)
    *min = 0;
  // The extra 30 equals the two margins of 15 that allocate takes off, so at least 100 remain for
  // the slider: a slider height of 20 gives 130, one of 110 gives 140.
  if (natural)
    *natural = MAX(height, kMinHeight) + kExtraHeight;
}

static void zunaui_volume_dialog_class_init(ZunauiVolumeDialogClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_volume_dialog_set_property;
  object_class->get_property = zunaui_volume_dialog_get_property;
  object_class->constructed = zunaui_volume_dialog_constructed;
  object_class->dispose = zunaui_volume_dialog_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_volume_dialog_allocate;
  actor_class->get_preferred_width = zunaui_volume_dialog_get_preferred_width;
  actor_class->get_preferred_height = zunaui_volume_dialog_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_volume_dialog_apply_resources;

  // Being a construct property, its default of 0.5 is written during creation and replaces the
  // value the slider got in init.
  props[PROP_VOLUME_VALUE] = g_param_spec_double(
      "volume-value", "Volume value", "Volume value", 0.0, 1.0, 0.5,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);

  // The one argument is the volume as a double, matching the emission in on_slider_value.
  signals[SIGNAL_VALUE_CHANGED] =
      g_signal_new("value-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, g_cclosure_marshal_VOID__DOUBLE, G_TYPE_NONE, 1, G_TYPE_DOUBLE);
}

static void zunaui_volume_dialog_init(ZunauiVolumeDialog *dialog) {
  ZunauiVolumeDialogPrivate *priv = volume_priv(dialog);
  // Created in init because the construct-time volume is written straight to it. The numbers are
  // varargs read as doubles, so they need their decimal point. The slider's 0.0 stands for full
  // volume until the construct value arrives.
  priv->slider = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_SLIDER, "upper", 1.0, "lower", 0.0,
                                            "value", 0.0, nullptr));
  clutter_actor_set_name(priv->slider, "volume-dialog-slider");
  clutter_actor_add_child(CLUTTER_ACTOR(dialog), priv->slider);
}

ClutterActor *zunaui_volume_dialog_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_VOLUME_DIALOG, nullptr));
}

gdouble zunaui_volume_dialog_get_volume(ZunauiVolumeDialog *self) {
  ZUNAUI_CHECK(ZUNAUI_IS_VOLUME_DIALOG (self), 1.0);
  gdouble value = 0;
  g_object_get(volume_priv(self)->slider, "value", &value, nullptr);
  // The clamp keeps rounding or an odd slider value from leaving the range. The volume button
  // relies on it: a volume slightly above 1 would round up to level 5, outside its images.
  return CLAMP(1.0 - value, 0.0, 1.0);
}

void zunaui_volume_dialog_set_volume(ZunauiVolumeDialog *self, gdouble value) {
  ZUNAUI_CHECK(ZUNAUI_IS_VOLUME_DIALOG (self));
  // Callers must stay within 0 to 1; nothing is clamped on the way in.
  ZUNAUI_CHECK(value >= 0.0 && value <= 1.0);
  // Once the dialog is constructed, the slider's notification emits value-changed from within this
  // call, so listeners run before it returns.
  g_object_set(volume_priv(self)->slider, "value", 1.0 - value, nullptr);
}
