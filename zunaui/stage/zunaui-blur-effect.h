// A soft blur of an actor's picture (a GLSL shader over its offscreen image), laid over the
// video elements while something covers them.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_BLUR_EFFECT (zunaui_blur_effect_get_type())
G_DECLARE_FINAL_TYPE(ZunauiBlurEffect, zunaui_blur_effect, ZUNAUI, BLUR_EFFECT,
                     ClutterShaderEffect)

ClutterEffect *zunaui_blur_effect_new(void);

G_END_DECLS
