// The colour is the texel plus nine texels two steps around it, averaged over ten. The steps
// are one texel of the picture, so the filter really blurs (zero steps would change nothing).

#include "zunaui-blur-effect.h"

struct _ZunauiBlurEffect {
  ClutterShaderEffect parent_instance;
};

G_DEFINE_TYPE(ZunauiBlurEffect, zunaui_blur_effect, CLUTTER_TYPE_SHADER_EFFECT)

namespace {

const char kSource[] =
    "uniform sampler2D tex;\n"
    "uniform float x_step;\n"
    "uniform float y_step;\n"
    "void main() {\n"
    "  vec2 at = cogl_tex_coord_in[0].st;\n"
    "  vec4 sum = texture2D(tex, at);\n"
    "  for (int dx = -1; dx <= 1; dx++)\n"
    "    for (int dy = -1; dy <= 1; dy++)\n"
    "      sum += texture2D(tex, at + vec2(float(dx) * x_step, float(dy) * y_step) * 2.0);\n"
    "  cogl_color_out = sum / 10.0 * cogl_color_in;\n"
    "}\n";

}  // namespace

static gchar *zunaui_blur_effect_get_source(ClutterShaderEffect *) { return g_strdup(kSource); }

// The steps follow the picture's size, which may change between paints.
static gboolean zunaui_blur_effect_pre_paint(ClutterEffect *effect) {
  ClutterActor *actor = clutter_actor_meta_get_actor(CLUTTER_ACTOR_META(effect));
  if (!actor)
    return FALSE;
  ClutterActor *picture = actor;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(actor), "texture")) {
    ClutterActor *texture = nullptr;
    g_object_get(actor, "texture", &texture, nullptr);
    if (texture) {
      picture = texture;
      g_object_unref(texture);  // the element keeps it
    }
  }
  gfloat w = 0, h = 0;
  clutter_actor_get_size(picture, &w, &h);
  auto *shader = CLUTTER_SHADER_EFFECT(effect);
  clutter_shader_effect_set_uniform(shader, "tex", G_TYPE_INT, 1, 0);
  clutter_shader_effect_set_uniform(shader, "x_step", G_TYPE_FLOAT, 1, w >= 1 ? 1.0f / w : 0.0f);
  clutter_shader_effect_set_uniform(shader, "y_step", G_TYPE_FLOAT, 1, h >= 1 ? 1.0f / h : 0.0f);
  return CLUTTER_EFFECT_CLASS(zunaui_blur_effect_parent_class)->pre_paint(effect);
}

static void zunaui_blur_effect_class_init(ZunauiBlurEffectClass *klass) {
  CLUTTER_SHADER_EFFECT_CLASS(klass)->get_static_shader_source = zunaui_blur_effect_get_source;
  CLUTTER_EFFECT_CLASS(klass)->pre_paint = zunaui_blur_effect_pre_paint;
}

static void zunaui_blur_effect_init(ZunauiBlurEffect *) {}

ClutterEffect *zunaui_blur_effect_new(void) {
  return CLUTTER_EFFECT(
      g_object_new(ZUNAUI_TYPE_BLUR_EFFECT, "shader-type", CLUTTER_FRAGMENT_SHADER, nullptr));
}
