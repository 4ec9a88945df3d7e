// Small layout, drawing and text helpers shared by the main window's windows and pop-ups.
// They hold no state except the GUI font and its measurements, read once.
#pragma once

#include <cairomm/context.h>
#include <glibmm/ustring.h>
#include <pangomm/fontdescription.h>

#include <cstdint>

namespace Rux::GUI
{
struct Rect
{
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect &) const = default;
};

struct Size
{
  int cx = 0, cy = 0;
  bool operator==(const Size &) const = default;
};

struct RectF
{
  float x = 0, y = 0, width = 0, height = 0;
};

// The average letter width and the line height of a font, in pixels: what one horizontal
// dialog unit (a quarter of the width) and one vertical unit (an eighth of the height) scale.
struct DialogBase
{
  int width = 0;
  int height = 0;
};

// n * num / den rounded to the nearest integer, halves away from zero; -1 when den is 0.
int mul_div(int n, int num, int den);

// The base from the pixel width of the 52 letters A-Z a-z and the line height.
DialogBase dialog_base_from_extent(int letters_width, int line_height);

// The program's GUI font: GtkSettings "gtk-font-name", read once on the main thread.
const Pango::FontDescription &get_default_gui_font();

// Measures a font on the default screen (cached per font).
DialogBase measure_dialog_base(const Pango::FontDescription &font);

int scale_to_font_height(const DialogBase &base, int n);
int dialog_units_to_pixels_x(const DialogBase &base, int n);
void dialog_units_to_pixels_rect(const DialogBase &base, Rect &rect);
void dialog_units_to_pixels_size(const DialogBase &base, Size &size);

int scale_to_font_height(const Pango::FontDescription &font, int n);
int dialog_units_to_pixels_x(const Pango::FontDescription &font, int n);
void dialog_units_to_pixels_rect(const Pango::FontDescription &font, Rect &rect);
void dialog_units_to_pixels_size(const Pango::FontDescription &font, Size &size);

void deflate_rect(Rect &rect, int dx, int dy);

// Fills the rectangle with an opaque colour given as COLORREF (0x00BBGGRR); the context's
// source and operator are left as they were.
void fill_rect_solid(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect, uint32_t colorref);

// Sets a solid source from a straight ARGB colour (0xAARRGGBB).
void set_source_argb(const Cairo::RefPtr<Cairo::Context> &cr, uint32_t argb);
// A colour stop from a straight ARGB colour.
void add_stop_argb(const Cairo::RefPtr<Cairo::LinearGradient> &g, double offset, uint32_t argb);

// The keyboard focus mark: a 1-pixel dotted outline just inside the rectangle.
void draw_focus_rect(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect);

// Replaces the context's path with the rectangle outline, its left and/or right corners rounded.
void add_rounded_rect_path(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &rect, float radius,
                           bool round_left, bool round_right);
// The same with the top and/or bottom corners rounded.
void add_rounded_rect_path_tb(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &rect,
                              float radius, bool round_top, bool round_bottom);

// The display form of an address: everything up to and including the first ':' removed.
Glib::ustring strip_uri_scheme(const Glib::ustring &text);

// A framework text (UTF-8) into a window text; false, and out unchanged, for null or text that
// is not valid UTF-8.
bool utf8_to_cstring(const char *utf8, Glib::ustring &out);
}  // namespace Rux::GUI
