// Image data: pixels with their geometry, owned by the object and freed with it.

#include "zunaui-image-data.h"

#include <cstring>

#include "zunaui-check.h"

// Wraps one pixel block and its geometry in a reference-counted GObject, so that the last unref
// frees the block. zunaui_image_data_new checks the arguments, copies the pixels or takes them
// over, and passes everything on as construct-only properties, which the setter stores once. After
// that only readers are left: the property getter for the geometry, and
// zunaui_image_data_update_texture, which hands the pixels to Clutter.
struct _ZunauiImageData {
  GObject parent_instance;

  guchar *data; // owned
  guint width;
  guint height;
  guint rowstride;
  guchar bpp; // bytes per pixel
  gboolean bgr;
};

G_DEFINE_TYPE(ZunauiImageData, zunaui_image_data, G_TYPE_OBJECT)

enum { PROP_0, PROP_DATA, PROP_WIDTH, PROP_HEIGHT, PROP_ROWSTRIDE, PROP_BPP, PROP_BGR, N_PROPS };
static GParamSpec *props[N_PROPS];

// Runs once, when the last reference goes. The block must come from GLib's allocator, whether it
// was copied here or taken over; g_free accepts NULL, so an object built without data passes too.
static void zunaui_image_data_finalize(GObject *object)
{
  g_free(ZUNAUI_IMAGE_DATA(object)->data);
  G_OBJECT_CLASS(zunaui_image_data_parent_class)->finalize(object);
}

static void zunaui_image_data_set_property(GObject *object, guint id, const GValue *value,
                                           GParamSpec *pspec)
{
  ZunauiImageData *image = ZUNAUI_IMAGE_DATA(object);
  switch (id) {
  case PROP_DATA:
    // Stores the pointer itself, not a copy, and from here on the object owns it. Nothing has to
    // be freed first because the property is construct-only and so is set a single time.
    image->data = static_cast<guchar *>(g_value_get_pointer(value));
    break;
  case PROP_WIDTH:
    image->width = g_value_get_uint(value);
    break;
  case PROP_HEIGHT:
    image->height = g_value_get_uint(value);
    break;
  case PROP_ROWSTRIDE:
    image->rowstride = g_value_get_uint(value);
    break;
  case PROP_BPP:
    image->bpp = g_value_get_uchar(value);
    break;
  case PROP_BGR:
    image->bgr = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Has no case for the data property, which is installed as write-only: the owned pointer does not
// leave through the property system.
static void zunaui_image_data_get_property(GObject *object, guint id, GValue *value,
                                           GParamSpec *pspec)
{
  ZunauiImageData *image = ZUNAUI_IMAGE_DATA(object);
  switch (id) {
  case PROP_WIDTH:
    g_value_set_uint(value, image->width);
    break;
  case PROP_HEIGHT:
    g_value_set_uint(value, image->height);
    break;
  case PROP_ROWSTRIDE:
    g_value_set_uint(value, image->rowstride);
    break;
  case PROP_BPP:
    g_value_set_uchar(value, image->bpp);
    break;
  case PROP_BGR:
    g_value_set_boolean(value, image->bgr);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_image_data_class_init(ZunauiImageDataClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = zunaui_image_data_finalize;
  object_class->set_property = zunaui_image_data_set_property;
  object_class->get_property = zunaui_image_data_get_property;

  // Construct-only keeps the geometry matched to the block for the object's whole life. The
  // static-strings flag lets GLib keep the literals without copying them.
  const auto construct =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  props[PROP_DATA] = g_param_spec_pointer(
      "data", "Image data", "Pointer to the image data.",
      static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  props[PROP_WIDTH] =
      g_param_spec_uint("width", "Width", "Image data width", 0, G_MAXUINT, 0, construct);
  props[PROP_HEIGHT] =
      g_param_spec_uint("height", "Height", "Image data height", 0, G_MAXUINT, 0, construct);
  props[PROP_ROWSTRIDE] = g_param_spec_uint("rowstride", "Rowstride", "Image data rowstride", 0,
                                            G_MAXUINT, 0, construct);
  props[PROP_BPP] =
      g_param_spec_uchar("bpp", "BPP", "Image data bits per pixel.", 3, 4, 4, construct);
  props[PROP_BGR] =
      g_param_spec_boolean("bgr", "BGR", "Whether image data is BGR layout.", FALSE, construct);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_image_data_init(ZunauiImageData *image)
{
  // Instance init runs before the construct properties are applied, so the value given to
  // zunaui_image_data_new replaces this one.
  image->bpp = 4;
}

ZunauiImageData *zunaui_image_data_new(guchar *data, gboolean copy, guint width, guint height,
                                       guint rowstride, guchar bpp, gboolean bgr)
{
  ZUNAUI_CHECK(data != NULL, nullptr);
  ZUNAUI_CHECK(bpp == 3 || bpp == 4, nullptr);
  const guint64 w = width; // wide, so that a huge width cannot wrap the product
  // A row may be padded but not short: 10 pixels of 3 bytes need at least 30, so a rowstride of 32
  // passes and 28 is refused.
  ZUNAUI_CHECK(rowstride >= (w * bpp), nullptr);
  guchar *pixels = data;
  if (copy) {
    // Whole rows are copied, padding included, so the source must hold them all: 5 rows of 32
    // bytes make 160.
    const gsize size = gsize(height) * rowstride;
    // g_malloc(0) returns NULL, so an image of height 0 gets one byte and keeps a non-NULL block.
    pixels = static_cast<guchar *>(g_malloc(size ? size : 1));
    memcpy(pixels, data, size);
  }
  return ZUNAUI_IMAGE_DATA(g_object_new(ZUNAUI_TYPE_IMAGE_DATA, "data", pixels, "width", width,
                                        "height", height, "rowstride", rowstride, "bpp", bpp, "bgr",
                                        bgr, nullptr));
}

gboolean zunaui_image_data_update_texture(ZunauiImageData *image, ClutterTexture *texture,
                                          GError **error)
{
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_DATA(image), FALSE);
  g_return_val_if_fail(CLUTTER_IS_TEXTURE(texture), FALSE);
  // The result and `error` are Clutter's own, passed through. Four bytes per pixel means the
  // fourth is alpha, and the BGR flag swaps the channel order without touching the block.
  return clutter_texture_set_from_rgb_data(
      texture, image->data, image->bpp == 4, static_cast<gint>(image->width),
      static_cast<gint>(image->height), static_cast<gint>(image->rowstride), image->bpp,
      image->bgr ? CLUTTER_TEXTURE_RGB_FLAG_BGR : ClutterTextureFlags(0), error);
}
