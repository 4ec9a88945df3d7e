#include "zuna_button.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/layout.h>

#include <cmath>
#include <memory>

namespace Rux::GUI
{
namespace
{
uint32_t argb_from_colorref(uint32_t colorref)
{
  return 0xFF000000u | (colorref & 0xFF) << 16 | (colorref & 0xFF00) | (colorref >> 16 & 0xFF);
}

void vertical_gradient(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &r, uint32_t top,
                       uint32_t bottom)
{
  auto g = Cairo::LinearGradient::create(0, r.y, 0, r.y + r.height);
  add_stop_argb(g, 0, top);
  add_stop_argb(g, 1, bottom);
  cr->set_source(g);
}

void centred_text(const Cairo::RefPtr<Cairo::Context> &cr, const Glib::ustring &text,
                  const Pango::FontDescription &font, const ButtonLook &look, uint32_t colorref)
{
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  set_source_argb(cr, argb_from_colorref(colorref));
  cr->move_to(std::floor((look.width - w) / 2.0), std::floor((look.height - h) / 2.0));
  layout->show_in_cairo_context(cr);
}

void focus_mark(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look)
{
  Rect r{0, 0, look.width, look.height};
  deflate_rect(r, 2, 2);
  draw_focus_rect(cr, r);
}
}  // namespace

void paint_zuna_button(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                       const ZunaButtonFace &face, const Glib::ustring &text,
                       const Pango::FontDescription &font)
{
  const RectF r{0, 0, float(look.width - 1), float(look.height - 1)};
  if (r.width <= 0 || r.height <= 0)
    return;
  cr->save();
  cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  add_rounded_rect_path_tb(cr, r, 2, !(face.corner_flags & 1), !(face.corner_flags & 2));
  const std::unique_ptr<Cairo::Path> path(cr->copy_path());
  if (look.pushed)
    vertical_gradient(cr, r, 0xFFD7D9DA, 0xFFEBEDEF);
  else if (look.enabled && look.hot)
    vertical_gradient(cr, r, 0xFFD7D9DA, 0xFFF8F8F8);
  else
    vertical_gradient(cr, r, 0xFFF8F8F8, 0xFFEBEDEF);
  cr->fill_preserve();

  if (face.icon) {
    const double x = face.icon_halign == 0 ? r.x
                   : face.icon_halign == 2 ? r.x + r.width - face.icon_width
                                           : r.x + (r.width - face.icon_width) * 0.5;
    const double y = face.icon_valign == 0 ? r.y
                   : face.icon_valign == 2 ? r.y + r.height - face.icon_height
                                           : r.y + (r.height - face.icon_height) * 0.5;
    const int frame = look.enabled ? 1 : 0;
    cr->save();
    cr->begin_new_path();
    cr->rectangle(x, y, face.icon_width, face.icon_height);
    cr->clip();
    cr->set_source(face.icon, x - frame * face.icon_width, y);
    cr->paint();
    cr->restore();
    cr->begin_new_path();
    cr->append_path(*path);
  }

  cr->set_line_width(1.0);
  set_source_argb(cr, 0xFFC5C5C5);
  cr->stroke();

  if (look.highlighted) {
    cr->save();
    cr->translate(1, 1);
    cr->scale((r.width - 2) / r.width, (r.height - 2) / r.height);
    cr->append_path(*path);
    cr->restore();
    cr->set_line_width(2.0);
    set_source_argb(cr, 0xFF2D92C6);
    cr->stroke();
  }
  if (!face.icon)
    centred_text(cr, text, font, look, look.enabled ? 0x333333 : 0x817F7E);
  if (look.focused)
    focus_mark(cr, look);
  cr->restore();
}

void paint_zuna_tab(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                    const Glib::ustring &text, const Pango::FontDescription &font)
{
  const double left = 0, top = 0, right = look.width, bottom = look.height;
  if (look.width <= 6 || look.height <= 1)
    return;
  struct Colours
  {
    uint32_t pen, top, bottom, text;
  };
  const Colours c = !look.enabled && look.highlighted ? Colours{0xFFC5C5C5, 0xFFFFFFFF, 0xFFEBEDEF, 0x817F7E}
                  : !look.enabled ? Colours{0xFFF1F1F1, 0x70CBCBCB, 0x5CB4B5B7, 0x817F7E}
                  : look.pushed ? Colours{0xFF367297, 0xFF367297, 0xFF367297, 0xFFFFFF}
                  : look.hot ? Colours{0xFF367297, 0xFF2D92C6, 0xFF367297, 0xFFFFFF}
                  : look.highlighted ? Colours{0xFFF1F1F1, 0xFF2D92C6, 0xFF367297, 0xFFFFFF}
                                     : Colours{0xFFF1F1F1, 0x70CBCBCB, 0x5CB4B5B7, 0x333333};
  cr->save();
  cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  // Rounded top corners (arcs of a 5x5 box), square bottom.
  cr->begin_new_path();
  cr->arc(left + 2.5, top + 2.5, 2.5, M_PI, 3 * M_PI / 2);
  cr->arc(right - 1 - 5 + 2.5, top + 2.5, 2.5, 3 * M_PI / 2, 2 * M_PI);
  cr->line_to(right - 1, bottom);
  cr->line_to(left, bottom);
  cr->close_path();
  vertical_gradient(cr, RectF{0, 0, float(look.width - 1), float(look.height - 1)}, c.top, c.bottom);
  cr->fill_preserve();
  cr->set_line_width(1.0);
  set_source_argb(cr, c.pen);
  cr->stroke();
  Pango::FontDescription face = font;
  if (look.highlighted)
    face.set_weight(Pango::WEIGHT_BOLD);
  centred_text(cr, text, face, look, c.text);
  if (look.focused)
    focus_mark(cr, look);
  cr->restore();
}

PressReportingButton::PressReportingButton()
{
  // The owner decides the size and everything is painted here: no theme padding or border.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button { padding: 0; border-width: 0; min-width: 0; min-height: 0; }");
    return provider;
  }();
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_app_paintable(true);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  signal_state_flags_changed().connect([this](Gtk::StateFlags) { queue_draw(); });
}

ButtonLook PressReportingButton::look() const
{
  ButtonLook l;
  l.width = get_allocated_width();
  l.height = get_allocated_height();
  l.enabled = is_sensitive();
  l.pushed = is_pushed();
  l.hot = hot_;
  l.focused = has_focus();
  return l;
}

bool PressReportingButton::on_enter_notify_event(GdkEventCrossing *e)
{
  if (!hot_) {
    hot_ = true;
    queue_draw();
  }
  return Gtk::Button::on_enter_notify_event(e);
}

bool PressReportingButton::on_leave_notify_event(GdkEventCrossing *e)
{
  if (hot_) {
    hot_ = false;
    queue_draw();
  }
  return Gtk::Button::on_leave_notify_event(e);
}

bool PressReportingButton::on_button_press_event(GdkEventButton *e)
{
  // A double click arrives as a second press too: that one is reported.
  const bool handled = Gtk::Button::on_button_press_event(e);
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
    mouse_down_ = true;
    pushed_.emit();
  }
  return handled;
}

bool PressReportingButton::on_button_release_event(GdkEventButton *e)
{
  // Reported before GTK releases the button, released inside or outside it.
  if (e->button == 1 && mouse_down_) {
    mouse_down_ = false;
    unpushed_.emit();
  }
  return Gtk::Button::on_button_release_event(e);
}

bool PressReportingButton::on_key_press_event(GdkEventKey *e)
{
  const bool handled = Gtk::Button::on_key_press_event(e);
  if (e->keyval == GDK_KEY_space || e->keyval == GDK_KEY_KP_Space) {
    // Auto-repeat sends more presses without releases: only the first one counts.
    if (!space_down_ && space_pushes_)
      pushed_.emit();
    space_down_ = true;
  }
  return handled;
}

bool PressReportingButton::on_key_release_event(GdkEventKey *e)
{
  if (e->keyval == GDK_KEY_space || e->keyval == GDK_KEY_KP_Space) {
    if (space_down_ && is_pushed())
      unpushed_.emit();
    space_down_ = false;
  }
  return Gtk::Button::on_key_release_event(e);
}

bool PressReportingButton::on_focus_out_event(GdkEventFocus *e)
{
  if (focus_loss_unpushes_ && is_pushed())
    unpushed_.emit();
  space_down_ = false;
  queue_draw();
  return Gtk::Button::on_focus_out_event(e);
}

bool StateFade::update(int s, bool visible, uint64_t now)
{
  if (s != state) {
    if (s != 3 && state != 3 && visible) {
      previous_state = state;
      state = s;
      // A fade less than half done is reflected past 255: the new state shows at once.
      fade_alpha = 2 * (255 - fade_alpha);
      fade_tick = now;
      if (fade_alpha > 255)
        fade_alpha = 255;
    } else {
      previous_state = state = s;
      fade_alpha = 255;
    }
  }
  if (fade_alpha < 255) {
    fade_alpha += unsigned((now - fade_tick) * 10 / fade_speed);
    fade_tick = now;
  }
  if (fade_alpha >= 255) {
    fade_alpha = 255;
    return false;
  }
  return true;
}

std::pair<unsigned, unsigned> StateFade::alphas() const
{
  if (fade_alpha >= 255)
    return {0, 255};
  return {255 - fade_alpha, std::min(255u, 2 * (fade_alpha + 1))};
}

void paint_fade_button(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                       unsigned style_flags, uint32_t background_color,
                       const Cairo::RefPtr<Cairo::ImageSurface> &strip, const StateFade &fade,
                       bool show_focus)
{
  cr->save();
  // GTK has drawn the parent already: the parent-background styles need nothing here.
  if (!(style_flags & (FADE_NO_BACKGROUND | FADE_PARENT_BACKGROUND))) {
    cr->rectangle(0, 0, look.width, look.height);
    set_source_argb(cr, argb_from_colorref(background_color));
    cr->fill();
  }
  if (strip && strip->get_width() >= 4) {
    const int fw = strip->get_width() / 4, fh = strip->get_height();
    double x = 0, y = 0, sx = 1, sy = 1;
    if (style_flags & FADE_CENTERED) {
      x = (look.width - fw) / 2;
      y = (look.height - fh) / 2;
    } else {
      sx = double(look.width) / fw;
      sy = double(look.height) / fh;
    }
    const auto paint_frame = [&](int frame, unsigned alpha) {
      if (alpha == 0)
        return;
      cr->save();
      cr->translate(x, y);
      cr->scale(sx, sy);
      cr->rectangle(0, 0, fw, fh);
      cr->clip();
      cr->set_source(strip, -frame * fw, 0);
      cr->paint_with_alpha(alpha / 255.0);
      cr->restore();
    };
    const auto [previous_alpha, alpha] = fade.alphas();
    if (fade.fade_alpha < 255)
      paint_frame(fade.previous_state, previous_alpha);
    paint_frame(fade.state, alpha);
  }
  if (show_focus) {
    // The focus mark sits around the client area, on the parent's pixels.
    constexpr int focus_inflate_x = 2, focus_inflate_y = 2;
    Rect r{-focus_inflate_x, -focus_inflate_y, look.width + focus_inflate_x,
           look.height + focus_inflate_y};
    draw_focus_rect(cr, r);
  }
  cr->restore();
}
}  // namespace Rux::GUI
