// Pictures and texts of the conference UI by resource name (a GQuark; 0 is no resource).
// Views never load files: they ask the stage's provider.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

typedef GQuark ZunauiResource;

#define zunaui_resource_is_defined(resource) ((resource) != 0)

#define ZUNAUI_TYPE_RESOURCE_PROVIDER (zunaui_resource_provider_get_type())
G_DECLARE_INTERFACE(ZunauiResourceProvider, zunaui_resource_provider, ZUNAUI, RESOURCE_PROVIDER,
                    GObject)

struct _ZunauiResourceProviderInterface {
  GTypeInterface parent_iface;

  // Byte size of the picture as 32-bit pixels (width x height x 4); 0 when there is none.
  gsize (*get_image_size)(ZunauiResourceProvider *provider, ZunauiResource resource,
                          guint *width, guint *height);
  // Writes the pixels, rows packed, top row first; *bgr tells blue-first byte order. FALSE
  // when the picture cannot be had or does not fit in `size` bytes.
  gboolean (*fill_image)(ZunauiResourceProvider *provider, ZunauiResource resource,
                         guint8 *buffer, gsize size, gboolean *bgr);
  // Byte length of the UTF-8 text, no terminator; *characters gets its character count.
  gsize (*get_utf8_string_size)(ZunauiResourceProvider *provider, ZunauiResource resource,
                                gsize *characters);
  // Copies exactly `length` bytes of the text (no terminator added).
  void (*fill_utf8_string)(ZunauiResourceProvider *provider, ZunauiResource resource,
                           gchar *buffer, gsize length);
};

gsize zunaui_resource_provider_get_image_size(ZunauiResourceProvider *provider,
                                              ZunauiResource resource, guint *width,
                                              guint *height);
gboolean zunaui_resource_provider_fill_image(ZunauiResourceProvider *provider,
                                             ZunauiResource resource, guint8 *buffer, gsize size,
                                             gboolean *bgr);
// Splits the picture into as many equal-width parts as there are textures (ClutterTexture*)
// and loads part i into texture i. FALSE, with a warning, when the picture is missing, too
// large, or its width is no multiple of the count; else TRUE when every texture took its part.
gboolean zunaui_resource_provider_update_textures_hsplit_array(ZunauiResourceProvider *provider,
                                                               GPtrArray *textures,
                                                               ZunauiResource resource);
void zunaui_resource_provider_update_text_texture(ZunauiResourceProvider *provider,
                                                  ClutterText *text, ZunauiResource resource);
// Number of equal-width sub-images of a picture; an unlisted picture warns once and counts 1.
guint zunaui_image_resource_get_subimage_count(ZunauiResource resource);

G_END_DECLS
