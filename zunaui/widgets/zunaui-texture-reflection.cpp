// The reflection paints the source's texture itself, flipped, with a per-vertex alpha ramp.

#include "zunaui-texture-reflection.h"

namespace {

// Draws a flipped, fading copy of another actor's texture. The type derives from ClutterClone, so
// the parent holds the source in its "source" property and only the painting is replaced. Paint
// takes the fraction stored by "reflection-height", turns it into rows of the actor's own height
// and draws one quad whose corner colours carry the fade. Setting the property queues a redraw, so
// the next paint picks up the new fraction.
enum { PROP_0, PROP_REFLECTION_HEIGHT, N_PROPS };
GParamSpec *props[N_PROPS];

// Cogl blends premultiplied colours: white at `alpha` is (alpha, alpha, alpha, alpha).
CoglColor faded_white(guint8 alpha) {
  CoglColor color;
  cogl_color_init_from_4ub(&color, 255, 255, 255, alpha);
  cogl_color_premultiply(&color);
  return color;
}

}  // namespace

typedef struct {
  // A fraction of the actor's height from 0 to 1, not a number of pixels.
  gfloat reflection_height;
} ZunauiTextureReflectionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiTextureReflection, zunaui_texture_reflection,
                           CLUTTER_TYPE_CLONE)

static ZunauiTextureReflectionPrivate *reflection_priv(ZunauiTextureReflection *self) {
  return static_cast<ZunauiTextureReflectionPrivate *>(
      zunaui_texture_reflection_get_instance_private(self));
}

static void zunaui_texture_reflection_paint(ClutterActor *actor) {
  // The paint opacity takes in the opacity of the parents, so the reflection fades along with
  // them.
  guint8 alpha = clutter_actor_get_paint_opacity(actor);
  if (alpha == 0)
    return;
  ClutterActor *source = clutter_clone_get_source(CLUTTER_CLONE(actor));
  // A hidden feed has nothing to mirror.
  if (!source || !CLUTTER_IS_TEXTURE(source) || !clutter_actor_is_visible(source))
    return;
  if (!clutter_actor_is_realized(source))
    clutter_actor_realize(source);
  CoglHandle material = clutter_texture_get_cogl_material(CLUTTER_TEXTURE(source));
  if (material == COGL_INVALID_HANDLE)
    return;
  gfloat width, height;
  clutter_actor_get_size(actor, &width, &height);
  // With a height of 200 and the default 0.75 this is 150: the whole texture is squeezed into the
  // top 150 rows and the rest stays empty.
  gfloat rows = reflection_priv(ZUNAUI_TEXTURE_REFLECTION(actor))->reflection_height * height;
  CoglColor top = faded_white(alpha), bottom = faded_white(0);
  // Cogl 1.22's one call for a textured polygon with per-vertex colours.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  cogl_material_set_color(static_cast<CoglMaterial *>(material), &top);
  cogl_set_source(material);
  // Texture row 1, the source's bottom edge, sits at y 0 and row 0 at the lower edge, which is
  // what flips the image.
  CoglTextureVertex vertices[4] = {
      {0, 0, 0, 0, 1, top},
      {width, 0, 0, 1, 1, top},
      {width, rows, 0, 1, 0, bottom},
      {0, rows, 0, 0, 0, bottom},
  };
  // TRUE makes Cogl use the colours of the vertices; without it the quad would have one even
  // colour and no fade.
  cogl_polygon(vertices, 4, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static void zunaui_texture_reflection_set_property(GObject *object, guint id,
                                                   const GValue *value, GParamSpec *pspec) {
  if (id != PROP_REFLECTION_HEIGHT) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  reflection_priv(ZUNAUI_TEXTURE_REFLECTION(object))->reflection_height =
      g_value_get_float(value);
  clutter_actor_queue_redraw(CLUTTER_ACTOR(object));
}

static void zunaui_texture_reflection_get_property(GObject *object, guint id, GValue *value,
                                                   GParamSpec *pspec) {
  if (id == PROP_REFLECTION_HEIGHT)
    g_value_set_float(value, reflection_priv(ZUNAUI_TEXTURE_REFLECTION(object))->reflection_height);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_texture_reflection_class_init(ZunauiTextureReflectionClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_texture_reflection_set_property;
  object_class->get_property = zunaui_texture_reflection_get_property;
  CLUTTER_ACTOR_CLASS(klass)->paint = zunaui_texture_reflection_paint;

  // GObject holds values to this 0 to 1 range before the setter runs, so the quad never grows
  // taller than the actor.
  props[PROP_REFLECTION_HEIGHT] = g_param_spec_float(
      "reflection-height", "Reflection Height", "Height of the reflection", 0, 1, 0.75f,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_texture_reflection_init(ZunauiTextureReflection *self) {
  // Repeats the default of the param spec, which GObject does not apply by itself to a property
  // without a construct flag.
  reflection_priv(self)->reflection_height = 0.75f;
}

ClutterActor *zunaui_texture_reflection_new(ClutterActor *texture) {
  // Spelled as the check is logged.
  g_return_val_if_fail(texture == NULL || CLUTTER_IS_TEXTURE (texture), NULL);  // NOLINT
  return CLUTTER_ACTOR(
      g_object_new(ZUNAUI_TYPE_TEXTURE_REFLECTION, "source", texture, nullptr));
}
