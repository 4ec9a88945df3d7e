// A mirror image of a texture: drawn upside down, squeezed into part of the actor's height and
// fading out towards the bottom.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_TEXTURE_REFLECTION (zunaui_texture_reflection_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiTextureReflection, zunaui_texture_reflection, ZUNAUI,
                         TEXTURE_REFLECTION, ClutterClone)

struct _ZunauiTextureReflectionClass {
  ClutterCloneClass parent_class;
};

// A reflection of `texture` (a ClutterTexture, or NULL for none).
ClutterActor *zunaui_texture_reflection_new(ClutterActor *texture);

G_END_DECLS
