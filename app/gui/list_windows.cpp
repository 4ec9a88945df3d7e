/*
 * Draws, places and animates the parts of a contact list that don't depend on the concrete window.
 * A state change stores the old flags, the new ones and a start time; painting turns the current
 * tick into a progress from 0 to 1 and blends the two looks. One call button and one set of links
 * serve all rows of a window, so their rectangles are relative to a row and the painter adds that
 * row's origin. layout_row_items must set those rectangles before painting, hover tests or link
 * views read them.
 */
#include "list_windows.h"

#include "png_resource.h"
#include "string_table.h"

#include <pangomm/layout.h>

#include <cmath>

namespace Rux::GUI
{
double fade_progress(uint64_t start, uint64_t duration, uint64_t now)
{
  // Returning early when now is not past start keeps the unsigned subtraction below from wrapping.
  // With start 1000, duration 130 and now 1065 the result is 0.5.
  if (duration == 0 || now <= start)
    return duration == 0 ? 1.0 : 0.0;
  return std::min(1.0, double(now - start) / double(duration));
}

void ListRowState::set_state(unsigned clear, unsigned set, uint64_t duration)
{
  const unsigned f = (flags & ~clear) | set;
  // Setting flags that already hold must not restart a fade in progress.
  if (f == flags)
    return;
  previous_flags = flags;
  flags = f;
  state_start = ui_clock();
  state_duration = duration;
  if (duration == 0)
    previous_flags = f;
}

int ListRowState::height_at(uint64_t now) const
{
  // Halfway from 24 to 34 this gives 29. Once the fade is over it stays at the target, even before
  // paint_content copies the target into current_height.
  const double p = fade_progress(height_start, height_duration, now);
  return int(current_height + (target_height - current_height) * p);
}

bool ListItemComponent::contains(double x, double y) const
{
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

uint64_t ListItemComponent::set_state(unsigned clear, unsigned set, uint64_t tick)
{
  const unsigned f = (flags & ~clear) | set;
  // The fade length is returned even when nothing changed, so the result doesn't tell a caller
  // whether a fade began.
  if (f == flags)
    return fade_ms;
  previous_flags = flags;
  flags = f;
  if (fade_ms) {
    // A tick of 0 stands for "now"; a caller changing several parts at once can pass one tick so
    // their fades start together.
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

int ListCallButton::frame_of(unsigned flags)
{
  // Pressed is tested first because a pressed button is normally hovered too.
  return flags & ITEM_PRESSED ? 3 : flags & ITEM_HOVERED ? 2 : 1;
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
    // Shifting the strip left by f frame widths brings frame f to x, and the clip hides its
    // neighbours.
    cr->set_source(strip, x - f * fw, y);
    cr->paint_with_alpha(alpha);
    cr->restore();
  };
  const double p = fade_progress(fade_start, fade_ms, tick);
  const int now_frame = frame_of(flags), before = frame_of(previous_flags);
  if (now_frame != before && p < 1) {
    frame(before, 1 - p);
    // The new frame comes in twice as fast as the old one leaves, so the button doesn't turn faint
    // midway: at p = 0.25 they have alphas 0.75 and 0.5, at p = 0.5 the new one is already opaque.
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
  // The row must be hovered as well: the links are shared, so a pointer over another row can mark
  // a link hovered at the same relative spot while it is drawn in the expanded row.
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
  // A flag held before and after keeps full strength, so a selected row that gains or loses hover
  // doesn't blink. Otherwise a newly set flag fades in with progress, and a row losing its last
  // flag fades out.
  if (previous_flags & flags & mask)
    strength = 1;
  else if (changed & flags)
    strength = progress;
  else
    strength = 1 - progress;
  if (strength <= 0)
    return;
  // The colours below leave their top byte zero so that this alpha can be or-ed in; a strength of
  // 0.5 gives 127 in that byte.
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
  // The half-pixel offsets centre the one-pixel line on pixels, so it isn't smeared over two.
  cr->rectangle(r.x + 1 + 0.5, r.y + 0.5, r.width - 3 - 1, r.height - 1 - 1);
  cr->stroke();
}

int draw_row_string(const Cairo::RefPtr<Cairo::Context> &cr, const Glib::ustring &text,
                    const Pango::FontDescription &font, double x, double y, double w, double h,
                    uint32_t argb, bool underline)
{
  // Pango takes a width of -1 as no limit, so a box without room has to be dropped here.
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
  // list_footer_part repeats this indent and the one-pixel top offset; change them together, or
  // the accessible label no longer matches the painted text.
  const int x = 2 * (g.icon_gap + g.margin_x) + 16;
  draw_row_string(cr, text, get_default_gui_font(), band.left + x, band.top + 1, band.width() - x,
                  band.height() - 1, 0xFF7E7F81);
  cr->restore();
}

void paint_contact_text(const Cairo::RefPtr<Cairo::Context> &cr, const ListGeometry &g,
                        const RectF &text, const Cairo::RefPtr<Cairo::ImageSurface> &icon,
                        const Glib::ustring &line1, const Glib::ustring &line2,
                        const Glib::ustring *status, bool show_focus)
{
  const double ix = text.x + g.margin_x, iy = text.y + g.margin_y;
  if (icon) {
    cr->save();
    cr->set_source(icon, ix, iy);
    cr->paint();
    cr->restore();
  }
  // The 16 pixels are reserved even without an icon, so texts line up from row to row.
  const double lx = ix + 16 + g.icon_gap;
  double lw = text.x + text.width - lx;
  const Pango::FontDescription &font = get_default_gui_font();
  if (status) {
    const double sx = text.x + text.width - g.status_column;
    draw_row_string(cr, *status, font, sx, iy, g.status_column, g.line_height, kSecondaryText);
    lw = sx - lx;
  }
  draw_row_string(cr, line1, font, lx, iy, lw, g.line_height, kPrimaryText);
  draw_row_string(cr, line2, font, lx, iy + g.line_height, text.x + text.width - lx, g.line_height,
                  kSecondaryText);
  if (show_focus)
    draw_focus_rect(cr, Rect{int(lx) - 2, int(iy) - 2, int(text.x + text.width) + 2,
                             int(iy) + 2 * g.line_height + 2});
}

void layout_row_items(const ListGeometry &g, int row_width, ListCallButton &call_button,
                      const std::array<ListItemLink *, 3> &links)
{
  call_button.rect.x = float(row_width - g.margin_x - g.call_button.cx);
  call_button.rect.y = float(g.margin_y);
  // This puts the links' bottom edge margin_y above the bottom of the fully expanded row.
  const float y = float(g.row_height - g.margin_y + g.expansion_height - g.line_height);
  float x = float(g.margin_x + g.margin_x + g.icon_gap + 16);
  for (ListItemLink *l : links) {
    l->rect.y = y;
    l->rect.height = float(g.line_height);
    l->rect.x = x;
    // The width is estimated from the character count, not measured: ten characters get 36 dialog
    // units. It bounds both the hit area and the drawn text, which is ellipsized if longer.
    l->rect.width = float(dialog_units_to_pixels_x(measure_dialog_base(get_default_gui_font()),
                                                   int(l->text.size()) * 4 - 4));
    // A hidden link takes no space, so the next one moves into its place.
    if (l->visible)
      x += l->rect.width + g.margin_x;
  }
}

const char *hover_row_items(const std::array<ListItemComponent *, 4> &items, double x, double y,
                            uint64_t &longest)
{
  const char *cursor = nullptr;
  for (ListItemComponent *c : items) {
    const bool hit = c->visible && c->contains(x, y);
    // Every item is visited even after a hit, because those the pointer left must lose their hover
    // flag.
    longest = std::max(longest,
                       hit ? c->set_state(0, ITEM_HOVERED, 0) : c->set_state(ITEM_HOVERED, 0, 0));
    if (hit && !cursor)
      cursor = c->cursor();
  }
  return cursor;
}

void add_link_views(RowView &v, const std::array<ListItemLink *, 3> &links, int left, int top)
{
  for (ListItemLink *l : links)
    if (l->visible)
      v.links.push_back({l->text, left + int(l->rect.x), top + int(l->rect.y), int(l->rect.width),
                         int(l->rect.height)});
}

void describe_row_part(const RowView &v, const Rect &area, int top, int height, bool enabled,
                       bool selected, Zunaui::AccessiblePart &part)
{
  part.role = ATK_ROLE_LIST_ITEM;
  part.name = v.line1.empty() ? v.line2 : v.line1;
  std::vector<Glib::ustring> rest{v.line1.empty() ? Glib::ustring() : v.line2, v.status};
  rest.insert(rest.end(), v.expanded_lines.begin(), v.expanded_lines.end());
  // Lines are appended to what part.description already holds, so it should arrive empty.
  for (const Glib::ustring &line : rest)
    if (!line.empty())
      part.description += (part.description.empty() ? "" : "\n") + line;
  part.x = area.left;
  part.y = top;
  part.width = area.width();
  part.height = height;
  // A partly visible row counts as in view; one that merely touches an edge of the area does not.
  part.in_view = top + part.height > area.top && top < area.bottom;
  part.enabled = enabled;
  part.selectable = true;
  part.selected = selected;
  part.focused = part.selected;
}

bool list_footer_part(const Glib::ustring &text, const Rect &band, const ListGeometry &g,
                      bool enabled, Zunaui::AccessiblePart &part)
{
  part.name = text;
  // accessible_part_count leaves out an empty footer too, so the count and this lookup must keep
  // the same test.
  if (part.name.empty())
    return false;
  part.role = ATK_ROLE_LABEL;
  part.x = 2 * (g.icon_gap + g.margin_x) + 16;
  part.y = band.top + 1;
  part.width = band.right - part.x;
  part.height = band.height() - 1;
  part.clickable = false;
  part.enabled = enabled;
  return true;
}
} // namespace Rux::GUI
