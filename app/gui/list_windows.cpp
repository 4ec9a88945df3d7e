#include "list_windows.h"

#include "png_resource.h"
#include "string_table.h"

#include <pangomm/layout.h>

#include <cmath>

namespace Rux::GUI
{
double fade_progress(uint64_t start, uint64_t duration, uint64_t now)
{
  if (duration == 0 || now <= start)
    return duration == 0 ? 1.0 : 0.0;
  return std::min(1.0, double(now - start) / double(duration));
}

uint64_t ListItemComponent::set_state(unsigned clear, unsigned set, uint64_t tick)
{
  const unsigned f = (flags & ~clear) | set;
  if (f == flags)
    return fade_ms;
  previous_flags = flags;
  flags = f;
  if (fade_ms) {
    fade_start = tick ? tick : ui_clock();
  } else {
    previous_flags = f;
  }
  return fade_ms;
}

ListCallButton::ListCallButton()
{
  fade_ms = 330;
  strip = load_png_resource_bitmap(24658, "PNG");
}

void ListCallButton::paint(const Cairo::RefPtr<Cairo::Context> &cr, double ox, double oy,
                           const Pango::FontDescription &, unsigned, unsigned, uint64_t tick)
{
  if (!strip)
    return;
  const int fw = strip->get_width() / 4, fh = strip->get_height();
  const double x = ox + rect.x + (rect.width - fw) / 2.0,
               y = oy + rect.y + (rect.height - fh) / 2.0;
  const auto frame = [&](int f, double alpha) {
    cr->save();
    cr->rectangle(x, y, fw, fh);
    cr->clip();
    cr->set_source(strip, x - f * fw, y);
    cr->paint_with_alpha(alpha);
    cr->restore();
  };
  const double p = fade_progress(fade_start, fade_ms, tick);
  const int now_frame = frame_of(flags), before = frame_of(previous_flags);
  if (now_frame != before && p < 1) {
    frame(before, 1 - p);
    frame(now_frame, std::min(2 * p, 1.0));
  } else {
    frame(now_frame, 1);
  }
}

ListItemLink::ListItemLink(unsigned string_id, bool shown)
{
  load_string_resource(text, string_id);
  visible = shown;
}

void ListItemLink::paint(const Cairo::RefPtr<Cairo::Context> &cr, double ox, double oy,
                     const Pango::FontDescription &font, unsigned, unsigned row_flags, uint64_t)
{
  const bool underline = (flags & (ITEM_HOVERED | ITEM_PRESSED)) && (row_flags & ROW_HOVERED);
  draw_row_string(cr, text, font, ox + rect.x, oy + rect.y, rect.width, rect.height,
                  flags & ITEM_PRESSED ? 0xFF367297 : 0xFF2D92C6, underline);
}

ListGeometry list_geometry(const DialogBase &base)
{
  ListGeometry g;
  g.margin_x = dialog_units_to_pixels_x(base, 2);
  g.margin_y = scale_to_font_height(base, 3);
  g.icon_gap = dialog_units_to_pixels_x(base, 5);
  g.line_height = scale_to_font_height(base, 8);
  g.row_height = scale_to_font_height(base, 24);
  g.expansion_height = scale_to_font_height(base, 10);
  g.footer_height = scale_to_font_height(base, 15) + 2;
  g.call_button = Size{25, 10};
  dialog_units_to_pixels_size(base, g.call_button);
  g.status_column = dialog_units_to_pixels_x(base, 50);
  return g;
}

void paint_row_background(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &r,
                          unsigned previous_flags, unsigned flags, double progress)
{
  const unsigned mask = ROW_SELECTED | ROW_HOVERED;
  const unsigned changed = (previous_flags ^ flags) & mask;
  if (!changed && !(flags & mask))
    return;
  double strength;
  if (previous_flags & flags & mask)
    strength = 1;
  else if (changed & flags)
    strength = progress;
  else
    strength = 1 - progress;
  if (strength <= 0)
    return;
  const uint32_t alpha = uint32_t(strength * 255) << 24;
  uint32_t border;
  if (flags & ROW_SELECTED) {
    auto g = Cairo::LinearGradient::create(0, r.y, 0, r.y + r.height);
    add_stop_argb(g, 0, alpha | ((flags & ROW_HOVERED) ? 0xE7F3FC : 0xF7FCFF));
    add_stop_argb(g, 1, alpha | 0xE3EEF4);
    cr->set_source(g);
    cr->rectangle(r.x, r.y, r.width, r.height);
    cr->fill();
    border = 0xD1E4F3;
  } else {
    if (flags & ROW_HOVERED) {
      set_source_argb(cr, alpha | 0xE7F3FC);
      cr->rectangle(r.x, r.y, r.width, r.height);
      cr->fill();
    }
    border = 0xC1E1F7;
  }
  set_source_argb(cr, alpha | border);
  cr->set_line_width(1);
  cr->rectangle(r.x + 1 + 0.5, r.y + 0.5, r.width - 3 - 1, r.height - 1 - 1);
  cr->stroke();
}

int draw_row_string(const Cairo::RefPtr<Cairo::Context> &cr, const Glib::ustring &text,
                    const Pango::FontDescription &font, double x, double y, double w, double h,
                    uint32_t argb, bool underline)
{
  if (w <= 0 || text.empty())
    return 0;
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  layout->set_width(int(w * PANGO_SCALE));
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  layout->set_single_paragraph_mode(true);
  if (underline) {
    Pango::AttrList attrs;
    auto u = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
    attrs.insert(u);
    layout->set_attributes(attrs);
  }
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->save();
  set_source_argb(cr, argb);
  cr->move_to(x, y + (h - th) / 2.0);
  layout->show_in_cairo_context(cr);
  cr->restore();
  return tw;
}

void paint_list_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band,
                       const ListGeometry &g, const Glib::ustring &text)
{
  cr->save();
  set_source_argb(cr, 0xFFE1E1E1);
  cr->rectangle(band.left, band.top, band.width(), band.height());
  cr->fill();
  set_source_argb(cr, 0xFFB2B4B6);
  cr->rectangle(band.left, band.top, band.width(), 1);
  cr->fill();
  const int x = 2 * (g.icon_gap + g.margin_x) + 16;
  draw_row_string(cr, text, get_default_gui_font(), band.left + x, band.top + 1, band.width() - x,
                  band.height() - 1, 0xFF7E7F81);
  cr->restore();
}
} // namespace Rux::GUI
