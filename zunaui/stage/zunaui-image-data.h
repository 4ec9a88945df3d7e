// A block of pixels (a window icon, a thumbnail) handed between threads; immutable once made.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_IMAGE_DATA (zunaui_image_data_get_type())
G_DECLARE_FINAL_TYPE(ZunauiImageData, zunaui_image_data, ZUNAUI, IMAGE_DATA, GObject)

// `bpp` is bytes per pixel, 3 or 4; `rowstride` at least width x bpp. With `copy` the object
// copies height x rowstride bytes, otherwise it takes over `data` (freed with g_free). NULL,
// with a critical line naming the failed check, for bad arguments (a taken-over block is then
// left to the caller).
ZunauiImageData *zunaui_image_data_new(guchar *data, gboolean copy, guint width, guint height,
                                       guint rowstride, guchar bpp, gboolean bgr);
// Loads the pixels into `texture` (alpha when 4 bytes per pixel).
gboolean zunaui_image_data_update_texture(ZunauiImageData *image, ClutterTexture *texture,
                                          GError **error);

G_END_DECLS
