/*
 * Turns a PNG embedded in the program as a GResource into a cairo surface or a pixbuf. The bitmap
 * loader finds the bytes by number and feeds them to cairo's PNG decoder through a read callback;
 * the pixbuf loader builds on it and converts the surface.
 */
#include "png_resource.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <glib.h>

#include <cstring>
#include <string>

extern "C" void ruxartwork_register_resource(void);

namespace Rux
{
namespace
{
struct Reader
{
  const guint8 *data;
  gsize size;
  gsize offset = 0;
};

cairo_status_t read_bytes(void *closure, unsigned char *out, unsigned int length)
{
  auto *r = static_cast<Reader *>(closure);
  // The offset never passes the size, so the subtraction cannot wrap; with 10 bytes left, a
  // request for 11 fails and nothing is copied.
  if (length > r->size - r->offset)
    return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data + r->offset, length);
  r->offset += length;
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

Cairo::RefPtr<Cairo::ImageSurface> load_png_resource_bitmap(unsigned id, const char *type)
{
  static const bool registered = [] {
    ruxartwork_register_resource();
    return true;
  }();
  (void)registered;
  if (!type || std::strcmp(type, "PNG") != 0) {
    g_warning("no picture %u of type %s", id, type ? type : "(none)");
    return {};
  }
  const std::string path = "/org/brasolin/zuna/app/png/" + std::to_string(id) + ".png";
  GBytes *bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    g_warning("no picture %u", id);
    return {};
  }
  gsize size = 0;
  const auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  Reader reader{data, size};
  cairo_surface_t *s = cairo_image_surface_create_from_png_stream(read_bytes, &reader);
  // The decoder has read all it needs by now, so the bytes may go before the status is checked.
  g_bytes_unref(bytes);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    g_warning("picture %u cannot be decoded", id);
    cairo_surface_destroy(s);
    return {};
  }
  // The true hands over the reference cairo gave us, so the wrapper releases the surface when it
  // goes.
  return Cairo::RefPtr<Cairo::ImageSurface>(new Cairo::ImageSurface(s, true));
}

Glib::RefPtr<Gdk::Pixbuf> load_png_resource_pixbuf(unsigned id)
{
  const auto surface = load_png_resource_bitmap(id, "PNG");
  if (!surface)
    return {};
  GdkPixbuf *pixbuf = gdk_pixbuf_get_from_surface(surface->cobj(), 0, 0, surface->get_width(),
                                                  surface->get_height());
  return pixbuf ? Glib::wrap(pixbuf) : Glib::RefPtr<Gdk::Pixbuf>();
}
}  // namespace Rux
