#include "dravel_dlg.h"

#include "png_resource.h"

#include <glibmm/main.h>
#include <pangomm/layout.h>

#include <cinttypes>
#include <cstdio>

namespace Rux::GUI::Dialog
{
namespace
{
using Games::Dravel::Board;

constexpr uint32_t kTextColor = 0xFF333333;
constexpr uint32_t kBandLineColor = 0xFFB2B2B2;
constexpr uint32_t kSeparatorColor = 0xFFB2B4B6;
constexpr int kCellFrames = 7;

void fill_argb(const Cairo::RefPtr<Cairo::Context> &cr, double x, double y, double w, double h,
               uint32_t argb)
{
  cr->save();
  set_source_argb(cr, argb);
  cr->rectangle(x, y, w, h);
  cr->fill();
  cr->restore();
}

Glib::RefPtr<Pango::Layout> make_layout(const Cairo::RefPtr<Cairo::Context> &cr,
                                        const Pango::FontDescription &font,
                                        const Glib::ustring &text)
{
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  return layout;
}

void draw_centred(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                  const Glib::ustring &text, double x, double y, double w, double h)
{
  auto layout = make_layout(cr, font, text);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  set_source_argb(cr, kTextColor);
  cr->move_to(x + (w - tw) / 2, y + (h - th) / 2);
  layout->show_in_cairo_context(cr);
}

// The seven cell colours side by side in one picture, read once for the process.
const Cairo::RefPtr<Cairo::ImageSurface> &cell_image()
{
  static const Cairo::RefPtr<Cairo::ImageSurface> image = load_png_resource_bitmap(24591, "PNG");
  return image;
}

// Colour k (1-7) scaled into the cell.
void draw_cell(const Cairo::RefPtr<Cairo::Context> &cr, int colour, double x, double y, double w,
               double h)
{
  const auto &image = cell_image();
  if (!image || colour < 1 || colour > kCellFrames)
    return;
  const int frame_w = image->get_width() / kCellFrames, frame_h = image->get_height();
  if (frame_w <= 0 || frame_h <= 0)
    return;
  cr->save();
  cr->rectangle(x, y, w, h);
  cr->clip();
  cr->translate(x, y);
  cr->scale(w / frame_w, h / frame_h);
  cr->set_source(image, -double((colour - 1) * frame_w), 0);
  cr->paint();
  cr->restore();
}

Rect owner_rect(Gtk::Window *owner)
{
  if (owner && owner->get_realized()) {
    int x = 0, y = 0, w = 0, h = 0;
    owner->get_position(x, y);
    owner->get_size(w, h);
    return Rect{x, y, x + w, y + h};
  }
  GdkRectangle area{0, 0, 1280, 1024};
  if (GdkDisplay *display = gdk_display_get_default())
    if (GdkMonitor *monitor = gdk_display_get_primary_monitor(display)
                                ? gdk_display_get_primary_monitor(display)
                                : gdk_display_get_monitor(display, 0))
      gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.x + area.width, area.y + area.height};
}
}  // namespace

int dravel_band_height(const DialogBase &base)
{
  return scale_to_font_height(base, 15) + 2;
}

DravelLayout layout_dravel(const DialogBase &base, const Rect &owner)
{
  DravelLayout l;
  const int band = dravel_band_height(base);
  const int w = 4 + DravelDlg::kContentWidth, h = 4 + band + band + DravelDlg::kContentHeight;
  const int x = owner.left + (owner.width() - w) / 2, y = owner.top + (owner.height() - h) / 2;
  l.window = Rect{x, y, x + w, y + h};
  const int hu12 = dialog_units_to_pixels_x(base, 12), hu4 = dialog_units_to_pixels_x(base, 4),
            hu60 = dialog_units_to_pixels_x(base, 60), vu8 = scale_to_font_height(base, 8);
  l.close = RectF{float(w - hu12 - 8), float((band - vu8) / 2), float(hu12), float(vu8)};
  const int footer_top = h - 4 - band;
  l.link = RectF{float(w - 4 - hu4 - hu60), float(footer_top + (band - vu8) / 2), float(hu60),
                 float(vu8)};
  return l;
}

DravelDlg::DravelDlg() : DravelDlg(std::make_unique<Games::Dravel::StandardGamePlay>()) {}

DravelDlg::DravelDlg(std::unique_ptr<Games::Dravel::StandardGamePlay> game_play)
  : LayeredDialogImpl(178, 178, 178, 178), game_play_(std::move(game_play)), board_(*game_play_)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The name tells the window apart; the class is the program's, so that the desktop shows it
  // under the program's entry and icon.
  gtk_window_set_wmclass(gobj(), "Rux_Dravel", gdk_get_program_class());
  G_GNUC_END_IGNORE_DEPRECATIONS
  const int band = dravel_band_height(measure_dialog_base(get_default_gui_font()));
  caption_height = band;
  footer_height = band;
  add_component(&close_button);
  add_component(&link);
}

DravelDlg::~DravelDlg()
{
  timer_.disconnect();
}

void DravelDlg::show(Gtk::Window *owner, bool activate, bool layered)
{
  const DravelLayout l = layout_dravel(measure_dialog_base(get_default_gui_font()),
                                       owner_rect(owner));
  close_button.bounds = l.close;
  link.bounds = l.link;
  if (owner)
    set_transient_for(*owner);
  set_accept_focus(true);
  create(l.window, "Dravel", false);
  set_focus_on_map(activate);
  Gtk::Window::show();
  if (activate)
    present();
  set_layered(layered);
}

void DravelDlg::close()
{
  if (closing_)
    return;
  closing_ = true;
  timer_.disconnect();
  hide();
  // Deleted from the main loop, once no handler of this window is on the stack.
  Glib::signal_idle().connect_once([this] { delete this; });
}

void DravelDlg::apply_fall_timer()
{
  timer_.disconnect();
  if (paused_)
    return;
  timer_interval_ = Games::Dravel::fall_interval_ms(game_play_->level());
  timer_ = Glib::signal_timeout().connect(
    [this] {
      game_step();
      // game_step has set up the next timer (or none).
      return false;
    },
    timer_interval_);
}

void DravelDlg::play_pause()
{
  if (!board_.current_piece())
    board_.new_game();
  paused_ = !paused_;
  apply_fall_timer();
  redraw();
}

void DravelDlg::game_step()
{
  if (board_.drop_one_row()) {
    apply_fall_timer();
  } else {
    timer_.disconnect();
    board_.reset();
    paused_ = true;
  }
  redraw();
}

void DravelDlg::on_command(unsigned id, int code)
{
  if (code != BN_CLICKED)
    return;
  if (id == kCloseId)
    close();
  else if (id == kPlayPauseId)
    play_pause();
}

bool DravelDlg::on_key_release_event(GdkEventKey *e)
{
  if (!paused_) {
    bool game_key = true;
    switch (e->keyval) {
    case GDK_KEY_space: board_.hard_drop(); break;
    case GDK_KEY_Left: board_.move_left(); break;
    case GDK_KEY_Right: board_.move_right(); break;
    case GDK_KEY_Up: board_.rotate_counter_clockwise(); break;
    case GDK_KEY_Down: board_.rotate_clockwise(); break;
    default: game_key = false; break;
    }
    if (game_key) {
      redraw();
      return true;
    }
  }
  return on_unhandled_key_up(e);
}

void DravelDlg::paint_caption(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band)
{
  fill_argb(cr, band.left, band.bottom - 2, band.width(), 1, kBandLineColor);
  fill_argb(cr, band.left, band.bottom - 1, band.width(), 1, 0xFFFFFFFF);
  const int left = band.left + 8, right = int(close_button.bounds.x);
  if (right <= left)
    return;
  auto layout = make_layout(cr, get_default_gui_font(), get_title());
  layout->set_width((right - left) * PANGO_SCALE);
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  layout->set_single_paragraph_mode(true);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  set_source_argb(cr, kTextColor);
  cr->move_to(left, band.top + (band.height() - th) / 2);
  layout->show_in_cairo_context(cr);
}

void DravelDlg::paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band)
{
  fill_argb(cr, band.left, band.top, band.width(), 1, kBandLineColor);
  fill_argb(cr, band.left, band.top + 1, band.width(), 1, 0xFFFFFFFF);
}

void DravelDlg::draw_text(const Cairo::RefPtr<Cairo::Context> &cr,
                          const Pango::FontDescription &font, const Rect &c, double)
{
  const Games::Dravel::Piece *piece = board_.current_piece();
  if (!piece) {
    draw_centred(cr, font, "Game Over", c.right - 240, c.top, 240, kContentHeight);
    return;
  }
  uint8_t grid[16];
  // The next piece has never turned, so its grid is the one of rotation 0.
  if (const Games::Dravel::Piece *next = board_.next_piece()) {
    next->get_shape(grid);
    for (int i = 0; i < 16; i++)
      if (grid[i])
        draw_cell(cr, grid[i], 4 + (i % 4) * 24, c.top + 4 + (i / 4) * 24, 24, 24);
  }

  char score[160];
  std::snprintf(score, sizeof score, "Score:  %" PRId64 "\r\n%s: %" PRId64 "\r\nLevel: %" PRId64,
                game_play_->score(), game_play_->lines_label(), game_play_->lines(),
                game_play_->level());
  auto layout = make_layout(cr, font, score);
  layout->set_width(96 * PANGO_SCALE);
  set_source_argb(cr, kTextColor);
  cr->move_to(4, c.top + 104);
  layout->show_in_cairo_context(cr);

  fill_argb(cr, 103, c.top, 1, kContentHeight, kSeparatorColor);

  const double bx = 104, by = c.top, bw = 240, bh = kContentHeight;
  if (paused_) {
    draw_centred(cr, font, "Pause", bx, by, bw, bh);
    return;
  }
  const double cw = bw * 0.1, ch = bh / Board::kRows;
  const auto &cells = board_.cells();
  for (int row = 0; row < Board::kRows; row++)
    for (int column = 0; column < Board::kColumns; column++)
      if (cells[row][column])
        draw_cell(cr, cells[row][column], bx + column * cw, by + row * ch, cw, ch);
  piece->get_shape(grid);
  for (int n = 0; n < 4; n++)
    for (int i = 0; i < 4; i++)
      if (grid[4 * n + i])
        draw_cell(cr, grid[4 * n + i], bx + (board_.piece_x() + i) * cw,
                  by + (board_.piece_y() + n) * ch, cw, ch);
}
}  // namespace Rux::GUI::Dialog
