#include "gui_helpers.h"

#include <gdkmm/screen.h>
#include <gtk/gtk.h>
#include <pangomm/context.h>
#include <pangomm/layout.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace Rux::GUI
{
namespace
{
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void rect_from_edges(const DialogBase &base, Rect &rect)
{
  rect.left = mul_div(rect.left, base.width, 4);
  rect.right = mul_div(rect.right, base.width, 4);
  rect.top = mul_div(rect.top, base.height, 8);
  rect.bottom = mul_div(rect.bottom, base.height, 8);
}
}  // namespace

int mul_div(int n, int num, int den)
{
  if (den == 0)
    return -1;
  const int64_t p = int64_t(n) * num;
  const bool negative = (p < 0) != (den < 0);
  const uint64_t ap = p < 0 ? uint64_t(-p) : uint64_t(p);
  const uint64_t ad = den < 0 ? uint64_t(-int64_t(den)) : uint64_t(den);
  const uint64_t q = (2 * ap + ad) / (2 * ad);
  const int64_t r = negative ? -int64_t(q) : int64_t(q);
  if (r > INT32_MAX || r < INT32_MIN)
    return -1;
  return int(r);
}

DialogBase dialog_base_from_extent(int letters_width, int line_height)
{
  return DialogBase{(letters_width + 26) / 52, line_height};
}

const Pango::FontDescription &get_default_gui_font()
{
  static const Pango::FontDescription font = [] {
    gchar *name = nullptr;
    if (GtkSettings *settings = gtk_settings_get_default())
      g_object_get(settings, "gtk-font-name", &name, nullptr);
    Pango::FontDescription desc(name ? name : "Sans 8");
    g_free(name);
    return desc;
  }();
  return font;
}

DialogBase measure_dialog_base(const Pango::FontDescription &font)
{
  static std::mutex lock;
  static std::map<Glib::ustring, DialogBase> cache;
  const Glib::ustring key = font.to_string();
  std::lock_guard guard(lock);
  if (auto it = cache.find(key); it != cache.end())
    return it->second;

  Glib::RefPtr<Pango::Context> context =
      Glib::wrap(gdk_pango_context_get_for_screen(gdk_screen_get_default()));
  auto layout = Pango::Layout::create(context);
  layout->set_font_description(font);
  layout->set_text(kLetters);
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  Pango::FontMetrics metrics = context->get_metrics(font);
  const int line = PANGO_PIXELS(metrics.get_ascent()) + PANGO_PIXELS(metrics.get_descent());
  DialogBase base = dialog_base_from_extent(width, line);
  cache.emplace(key, base);
  return base;
}

int scale_to_font_height(const DialogBase &base, int n) { return mul_div(n, base.height, 8); }

int dialog_units_to_pixels_x(const DialogBase &base, int n) { return mul_div(n, base.width, 4); }

void dialog_units_to_pixels_rect(const DialogBase &base, Rect &rect) { rect_from_edges(base, rect); }

void dialog_units_to_pixels_size(const DialogBase &base, Size &size)
{
  size.cx = mul_div(size.cx, base.width, 4);
  size.cy = mul_div(size.cy, base.height, 8);
}

int scale_to_font_height(const Pango::FontDescription &font, int n)
{
  return scale_to_font_height(measure_dialog_base(font), n);
}

int dialog_units_to_pixels_x(const Pango::FontDescription &font, int n)
{
  return dialog_units_to_pixels_x(measure_dialog_base(font), n);
}

void dialog_units_to_pixels_rect(const Pango::FontDescription &font, Rect &rect)
{
  dialog_units_to_pixels_rect(measure_dialog_base(font), rect);
}

void dialog_units_to_pixels_size(const Pango::FontDescription &font, Size &size)
{
  dialog_units_to_pixels_size(measure_dialog_base(font), size);
}

void deflate_rect(Rect &rect, int dx, int dy)
{
  rect.left += dx;
  rect.right -= dx;
  rect.top += dy;
  rect.bottom -= dy;
}

void fill_rect_solid(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect, uint32_t colorref)
{
  if (rect.width() <= 0 || rect.height() <= 0)
    return;
  cr->save();
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source_rgb((colorref & 0xFF) / 255.0, ((colorref >> 8) & 0xFF) / 255.0,
                     ((colorref >> 16) & 0xFF) / 255.0);
  cr->rectangle(rect.left, rect.top, rect.width(), rect.height());
  cr->fill();
  cr->restore();
}

void set_source_argb(const Cairo::RefPtr<Cairo::Context> &cr, uint32_t argb)
{
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                      (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

void add_stop_argb(const Cairo::RefPtr<Cairo::LinearGradient> &g, double offset, uint32_t argb)
{
  g->add_color_stop_rgba(offset, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                         (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

void draw_focus_rect(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect)
{
  if (rect.width() <= 0 || rect.height() <= 0)
    return;
  cr->save();
  cr->begin_new_path();
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  cr->set_line_width(1.0);
  cr->set_dash(std::vector<double>{1.0, 1.0}, 0.0);
  cr->set_source_rgba(0, 0, 0, 1);
  cr->rectangle(rect.left + 0.5, rect.top + 0.5, rect.width() - 1, rect.height() - 1);
  cr->stroke();
  cr->restore();
}

void add_rounded_rect_path(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &rect, float radius,
                           bool round_left, bool round_right)
{
  const double x = rect.x, y = rect.y, w = rect.width, h = rect.height, r = radius;
  cr->begin_new_path();
  if (r <= 0 || (!round_left && !round_right)) {
    cr->rectangle(x, y, w, h);
    return;
  }
  // Angles grow clockwise on screen, as the arcs of the design do.
  if (round_left) {
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  } else {
    cr->move_to(x, y + h);
    cr->line_to(x, y);
  }
  if (round_right) {
    cr->arc(x + w - r, y + r, r, 3 * M_PI / 2, 2 * M_PI);
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  } else {
    cr->line_to(x + w, y);
    cr->line_to(x + w, y + h);
  }
  cr->close_path();
}

void add_rounded_rect_path_tb(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &rect,
                              float radius, bool round_top, bool round_bottom)
{
  const double x = rect.x, y = rect.y, w = rect.width, h = rect.height, r = radius;
  cr->begin_new_path();
  if (r <= 0 || (!round_top && !round_bottom)) {
    cr->rectangle(x, y, w, h);
    return;
  }
  if (round_top) {
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->arc(x + w - r, y + r, r, 3 * M_PI / 2, 2 * M_PI);
  } else {
    cr->move_to(x, y);
    cr->line_to(x + w, y);
  }
  if (round_bottom) {
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  } else {
    cr->line_to(x + w, y + h);
    cr->line_to(x, y + h);
  }
  cr->close_path();
}

Glib::ustring strip_uri_scheme(const Glib::ustring &text)
{
  const auto colon = text.find(':');
  if (colon == Glib::ustring::npos)
    return text;
  return text.substr(colon + 1);
}

bool utf8_to_cstring(const char *utf8, Glib::ustring &out)
{
  if (!utf8 || !g_utf8_validate(utf8, -1, nullptr))
    return false;
  out = utf8;
  return true;
}
}  // namespace Rux::GUI
