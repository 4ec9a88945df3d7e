#include "scroll_bar.h"

#include "png_resource.h"

namespace Rux::GUI
{
namespace
{
// The arrows of both bars: four 16x16 frames each, loaded once.
const Cairo::RefPtr<Cairo::ImageSurface> &arrow_image(bool second)
{
  static const Cairo::RefPtr<Cairo::ImageSurface> first_image = load_png_resource_bitmap(24621);
  static const Cairo::RefPtr<Cairo::ImageSurface> second_image = load_png_resource_bitmap(24622);
  return second ? second_image : first_image;
}

void draw_arrow(const Cairo::RefPtr<Cairo::Context> &cr, int state, double x, double y)
{
  const auto &image = arrow_image(state > 4);
  if (!image)
    return;
  const int frame = state % 4 == 0 ? 1 : state % 4;
  const int fw = image->get_width() / 4, fh = image->get_height();
  cr->save();
  cr->rectangle(x, y, fw, fh);
  cr->clip();
  cr->set_source(image, x - frame * fw, y);
  cr->paint();
  cr->restore();
}

// A rounded rectangle filled with a gradient across the bar and outlined.
void draw_thumb(const Cairo::RefPtr<Cairo::Context> &cr, int state, bool vertical, double x,
                double y, double w, double h)
{
  uint32_t from = 0x7FE0E2E6, to = 0xFFB2B4B6;
  if (state == 2)
    from = 0xFFFFFFFF;
  else if (state == 3)
    to = 0xFF7E7F81;
  const RectF r = vertical ? RectF{float(x), float(y), float(w - 1), float(h - 2)}
                           : RectF{float(x), float(y), float(w - 2), float(h - 1)};
  if (r.width <= 0 || r.height <= 0)
    return;
  add_rounded_rect_path(cr, r, 2, true, true);
  auto gradient = vertical ? Cairo::LinearGradient::create(r.x, 0, r.x + r.width, 0)
                           : Cairo::LinearGradient::create(0, r.y, 0, r.y + r.height);
  add_stop_argb(gradient, 0, from);
  add_stop_argb(gradient, 1, to);
  cr->set_source(gradient);
  cr->fill_preserve();
  cr->set_line_width(1.0);
  set_source_argb(cr, 0xFF7E7F81);
  cr->stroke();
}
}  // namespace

bool ScrollBar::draw(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect) const
{
  if (!usable(rect))
    return false;
  // The bar is composed on its own transparent bitmap, then laid over the window.
  auto bitmap = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, rect.width(), rect.height());
  auto bc = Cairo::Context::create(bitmap);
  bc->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  const auto [thumb_start, thumb_end] = thumb_span(rect);
  const int start = thumb_start - along_start(rect), end = thumb_end - along_start(rect);
  const int length = vertical_ ? rect.height() : rect.width();
  const int last = length - button_size;
  if (vertical_) {
    draw_arrow(bc, states_[FIRST_ARROW], 0, 0);
    draw_thumb(bc, states_[THUMB], true, 0, start, rect.width(), end - start);
    draw_arrow(bc, states_[SECOND_ARROW], 0, last);
  } else {
    draw_arrow(bc, states_[FIRST_ARROW], 0, 0);
    draw_thumb(bc, states_[THUMB], false, start, 0, end - start, rect.height());
    draw_arrow(bc, states_[SECOND_ARROW], last, 0);
  }
  bitmap->flush();
  cr->save();
  cr->set_source(bitmap, rect.left, rect.top);
  cr->paint();
  cr->restore();
  return true;
}
}  // namespace Rux::GUI
