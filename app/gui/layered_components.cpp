#include "layered_components.h"

#include "png_resource.h"
#include "string_table.h"

#include <pangomm/attrlist.h>

#include <cmath>

namespace Rux::GUI
{
namespace
{
Glib::RefPtr<Pango::Layout> text_layout(const Cairo::RefPtr<Cairo::Context> &cr,
                                        const Pango::FontDescription &font,
                                        const Glib::ustring &text)
{
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  return layout;
}
}  // namespace

double transition_progress(const LayeredWinComponent &c, uint64_t now)
{
  if (c.transition_duration == 0 || now >= c.transition_start + c.transition_duration)
    return 1.0;
  if (now <= c.transition_start)
    return 0.0;
  return double(now - c.transition_start) / double(c.transition_duration);
}

uint32_t blend_argb(uint32_t from, uint32_t to, double p, float opacity)
{
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
    const double v = (a + (b - a) * p) * opacity;
    out |= uint32_t(std::clamp(v, 0.0, 255.0)) << shift;
  }
  return out;
}

Glib::ustring component_text(unsigned string_id)
{
  Glib::ustring text;
  load_string_resource(text, string_id);
  return text;
}

uint64_t start_transition(LayeredWinComponent &c, uint64_t d)
{
  c.transition_start = ui_clock();
  c.transition_duration = d;
  return d;
}

ImageButtonComponent::ImageButtonComponent(unsigned png_id, unsigned command_id)
  : image(load_png_resource_bitmap(png_id, "PNG"))
{
  id = command_id;
}

int ImageButtonComponent::frame_of(unsigned f)
{
  return f & FLAG_PRESSED ? 3 : f & FLAG_HOT ? 2 : 1;
}

void ImageButtonComponent::draw(const Cairo::RefPtr<Cairo::Context> &cr,
                                const Pango::FontDescription &, uint64_t now, float)
{
  if (!image)
    return;
  const int fw = image->get_width() / 4, fh = image->get_height();
  const int x = int(bounds.x + (bounds.width - fw) / 2), y = int(bounds.y + (bounds.height - fh) / 2);
  const auto paint_frame = [&](int frame, double alpha) {
    cr->save();
    cr->rectangle(x, y, fw, fh);
    cr->clip();
    cr->set_source(image, x - frame * fw, y);
    cr->paint_with_alpha(alpha);
    cr->restore();
  };
  const double p = transition_progress(*this, now);
  if (p < 1 && flags != previous_flags) {
    paint_frame(frame_of(previous_flags), 1 - p);
    paint_frame(frame_of(flags), std::min(1.0, 2 * p));
  } else {
    paint_frame(frame_of(flags), 1);
  }
}

TextButtonComponent::TextButtonComponent(unsigned string_id, unsigned command_id,
                                         uint32_t normal, uint32_t hot, uint32_t pressed,
                                         uint32_t text_color)
  : TextButtonComponent(component_text(string_id), command_id, normal, hot, pressed, text_color)
{
}

TextButtonComponent::TextButtonComponent(const Glib::ustring &text, unsigned command_id,
                                         uint32_t normal, uint32_t hot, uint32_t pressed,
                                         uint32_t text_color)
    : text(text), text_color(text_color), normal_color(normal), hot_color(hot),
      pressed_color(pressed)
{
  id = command_id;
}

uint32_t TextButtonComponent::color_of(unsigned f) const
{
  return f & FLAG_PRESSED ? pressed_color : f & FLAG_HOT ? hot_color : normal_color;
}

uint32_t TextButtonComponent::fill_color(uint64_t now, float opacity) const
{
  return blend_argb(color_of(previous_flags), color_of(flags), transition_progress(*this, now),
                    opacity);
}

void TextButtonComponent::draw(const Cairo::RefPtr<Cairo::Context> &cr,
                               const Pango::FontDescription &font, uint64_t now, float opacity)
{
  cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  add_rounded_rect_path(cr, RectF{bounds.x, bounds.y, bounds.width - 1, bounds.height - 1}, 2, true,
                        true);
  set_source_argb(cr, fill_color(now, opacity));
  cr->fill();

  auto layout = text_layout(cr, font, text);
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  set_source_argb(cr, text_color);
  cr->move_to(std::floor(bounds.x + (bounds.width - w) / 2),
              std::floor(bounds.y + (bounds.height - h) / 2));
  layout->show_in_cairo_context(cr);

  if (shows_focus()) {
    Rect r{int(bounds.x), int(bounds.y), int(bounds.x + bounds.width),
           int(bounds.y + bounds.height)};
    deflate_rect(r, 2, 2);
    draw_focus_rect(cr, r);
  }
}

HyperlinkButtonComponent::HyperlinkButtonComponent(unsigned string_id, unsigned command_id,
                                                   bool always_underlined)
  : HyperlinkButtonComponent(component_text(string_id), command_id, always_underlined)
{
}

HyperlinkButtonComponent::HyperlinkButtonComponent(const Glib::ustring &text,
                                                   unsigned command_id, bool always_underlined)
  : text(text), always_underlined(always_underlined)
{
  id = command_id;
}

void HyperlinkButtonComponent::draw(const Cairo::RefPtr<Cairo::Context> &cr,
                                    const Pango::FontDescription &font, uint64_t, float)
{
  auto layout = text_layout(cr, font, text);
  if (underlined()) {
    Pango::AttrList attrs;
    auto underline = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
    attrs.insert(underline);
    layout->set_attributes(attrs);
  }
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  set_source_argb(cr, color());
  cr->move_to(std::floor(bounds.x), std::floor(bounds.y + (bounds.height - h) / 2));
  layout->show_in_cairo_context(cr);
}
}  // namespace Rux::GUI
