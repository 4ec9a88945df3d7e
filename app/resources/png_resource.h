// The main window's pictures: PNG resources by number, decoded into premultiplied surfaces.
#pragma once

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>

namespace Rux
{
// A new premultiplied image surface of the picture id of that resource type ("PNG"), or
// null, with a warning naming the id, when there is no such picture or it cannot be decoded.
Cairo::RefPtr<Cairo::ImageSurface> load_png_resource_bitmap(unsigned id, const char *type = "PNG");
// The same picture as a pixbuf (straight alpha), or null when there is none.
Glib::RefPtr<Gdk::Pixbuf> load_png_resource_pixbuf(unsigned id);
}  // namespace Rux
