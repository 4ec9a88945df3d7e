// The provider interface and the helpers every view uses to fill its textures and texts.

#include "zunaui-resource-provider.h"

#include <mutex>
#include <set>

// Turns the raw bytes of a resource provider into Cogl textures and Clutter texts. Implementations
// supply sizes and fill buffers allocated here; the thin wrappers check the interface slot and
// shield implementations from null out-pointers. The picture loader takes the size, reads the
// whole picture into one buffer and cuts it into equal columns, one per texture in the array. How
// many columns a named picture has comes from a built-in table, which image collections consult
// when they are constructed.
G_DEFINE_INTERFACE(ZunauiResourceProvider, zunaui_resource_provider, G_TYPE_OBJECT)

namespace {

// One named picture and its number of equal columns. The count has to divide the picture's real
// width, or the loader refuses the picture.
struct SubimageCount {
  const char *name;
  guint count;
};

const SubimageCount kSubimageCounts[] = {
#include "zunaui-image-table.inc"
};

// Exclusive limit: a side may be at most 8191 pixels.
constexpr guint kMaxSide = 8192;

}  // namespace

static void zunaui_resource_provider_default_init(ZunauiResourceProviderInterface *) {}

gsize zunaui_resource_provider_get_image_size(ZunauiResourceProvider *provider,
                                              ZunauiResource resource, guint *width,
                                              guint *height) {
  g_return_val_if_fail(ZUNAUI_IS_RESOURCE_PROVIDER(provider), 0);
  ZunauiResourceProviderInterface *iface = ZUNAUI_RESOURCE_PROVIDER_GET_IFACE(provider);
  g_return_val_if_fail(iface->get_image_size != nullptr, 0);
  // Locals that start at 0 let callers pass null for a side they don't need, and give a defined
  // result if the implementation sets neither.
  guint w = 0, h = 0;
  gsize size = iface->get_image_size(provider, resource, &w, &h);
  if (width)
    *width = w;
  if (height)
    *height = h;
  return size;
}

gboolean zunaui_resource_provider_fill_image(ZunauiResourceProvider *provider,
                                             ZunauiResource resource, guint8 *buffer, gsize size,
                                             gboolean *bgr) {
  g_return_val_if_fail(ZUNAUI_IS_RESOURCE_PROVIDER(provider), FALSE);
  ZunauiResourceProviderInterface *iface = ZUNAUI_RESOURCE_PROVIDER_GET_IFACE(provider);
  g_return_val_if_fail(iface->fill_image != nullptr, FALSE);
  gboolean blue_first = FALSE;
  gboolean filled = iface->fill_image(provider, resource, buffer, size, &blue_first);
  if (bgr)
    *bgr = blue_first;
  return filled;
}

gboolean zunaui_resource_provider_update_textures_hsplit_array(ZunauiResourceProvider *provider,
                                                               GPtrArray *textures,
                                                               ZunauiResource resource) {
  g_return_val_if_fail(textures != nullptr, FALSE);
  const char *name = g_quark_to_string(resource);
  guint width = 0, height = 0;
  gsize size = zunaui_resource_provider_get_image_size(provider, resource, &width, &height);
  // The size must be exactly four bytes per pixel with no row padding, since the cutting below
  // relies on it. The side limits are tested before the product, which therefore stays at or below
  // 8191 * 8191 * 4 = 268369924.
  if (size == 0 || width == 0 || height == 0 || width >= kMaxSide || height >= kMaxSide ||
      size != gsize{width} * height * 4) {
    g_warning("Picture \"%s\" is missing or of an unusable size (%ux%u)", name ? name : "",
              width, height);
    return FALSE;
  }
  // The empty array is tested first, as the remainder would otherwise divide by zero. A picture
  // 300 wide splits into 3 parts, one 301 wide does not.
  if (textures->len == 0 || width % textures->len != 0) {
    g_warning("Picture \"%s\" (%u wide) does not split into %u equal parts", name, width,
              textures->len);
    return FALSE;
  }
  guint part_width = width / textures->len;
  auto *buffer = static_cast<guint8 *>(g_malloc(size));
  gboolean bgr = FALSE;
  gboolean all = zunaui_resource_provider_fill_image(provider, resource, buffer, size, &bgr);
  // Each part is read straight from the shared buffer, using the full picture's row length as
  // stride. For 300x50 in 3 parts, the stride is 1200 bytes and the parts start at bytes 0, 400
  // and 800. If creating a part fails the loop stops: earlier textures have the new pixels, later
  // ones keep the old.
  for (guint i = 0; all && i < textures->len; i++) {
    // Kept out of Cogl's shared atlas: a stretched piece (the dialog's middle) would otherwise
    // blend in its atlas neighbour's pixels at its corners.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    CoglTexture *part = cogl_texture_new_from_data(
        static_cast<int>(part_width), static_cast<int>(height), COGL_TEXTURE_NO_ATLAS,
        bgr ? COGL_PIXEL_FORMAT_BGRA_8888 : COGL_PIXEL_FORMAT_RGBA_8888, COGL_PIXEL_FORMAT_ANY,
        static_cast<int>(width * 4), buffer + gsize{i} * part_width * 4);
    G_GNUC_END_IGNORE_DEPRECATIONS
    all = part != nullptr;
    if (part) {
      clutter_texture_set_cogl_texture(CLUTTER_TEXTURE(g_ptr_array_index(textures, i)), part);
      // The ClutterTexture holds its own reference by now, so the creation reference can go.
      cogl_object_unref(part);
    }
  }
  g_free(buffer);
  return all;
}

void zunaui_resource_provider_update_text_texture(ZunauiResourceProvider *provider,
                                                  ClutterText *text, ZunauiResource resource) {
  g_return_if_fail(ZUNAUI_IS_RESOURCE_PROVIDER(provider));
  g_return_if_fail(zunaui_resource_is_defined(resource));
  ZunauiResourceProviderInterface *iface = ZUNAUI_RESOURCE_PROVIDER_GET_IFACE(provider);
  g_return_if_fail(iface->get_utf8_string_size != nullptr);
  gsize size = iface->get_utf8_string_size(provider, resource, nullptr);
  // The extra zeroed byte terminates the string even if the provider fills all `size` bytes: 5
  // bytes of text get a buffer of 6.
  auto *buffer = static_cast<gchar *>(g_malloc0(size + 1));
  iface->fill_utf8_string(provider, resource, buffer, size);
  clutter_text_set_text(text, buffer);
  g_free(buffer);
}

// The table is searched by name from the start and the first match wins. Resource 0 has no name,
// skips the search and counts as a single image.
guint zunaui_image_resource_get_subimage_count(ZunauiResource resource) {
  const char *name = g_quark_to_string(resource);
  if (name != nullptr) {
    for (const SubimageCount &entry : kSubimageCounts) {
      if (g_strcmp0(entry.name, name) == 0)
        return entry.count;
    }
  }
  // Pictures without a listed count are single images; say so once per name.
  static std::mutex lock;
  // Shared by all callers, hence the lock; insert reports true only the first time a resource is
  // seen.
  static std::set<ZunauiResource> warned;
  std::lock_guard<std::mutex> guard(lock);
  if (warned.insert(resource).second)
    g_warning("Could not find the number of subimages for resource %s", name ? name : "(none)");
  return 1;
}
