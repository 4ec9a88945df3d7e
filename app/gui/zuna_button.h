// Owner-drawn push buttons: flat rounded buttons and header tabs (ZunaButtonImpl), and image
// buttons whose four state pictures cross-fade (FadeStateButtonImpl). GTK keeps pressing,
// keyboard activation and "clicked"; these classes paint and report presses to the parent.
#pragma once

#include "gui_helpers.h"
#include "png_resource.h"
#include "ui_clock.h"

#include <cairomm/surface.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>

#include <cstdint>

namespace Rux::GUI
{
// What a painter needs to know of a button.
struct ButtonLook
{
  int width = 0, height = 0;
  bool enabled = true;
  bool pushed = false;
  bool hot = false;
  bool focused = false;
  bool highlighted = false;
};

// A flat push button's face (Algorithm of the dialogs' buttons), with an optional icon strip of
// two frames (disabled, enabled) or else the text.
struct ZunaButtonFace
{
  Cairo::RefPtr<Cairo::ImageSurface> icon;
  int icon_valign = 1, icon_halign = 1;  // 0 top/left, 1 centre, 2 bottom/right
  int icon_width = 0, icon_height = 0;
  unsigned corner_flags = 0;  // bit 0: square top corners, bit 1: square bottom corners
};
void paint_zuna_button(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                       const ZunaButtonFace &face, const Glib::ustring &text,
                       const Pango::FontDescription &font);
void paint_zuna_tab(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                    const Glib::ustring &text, const Pango::FontDescription &font);

// Press reports to the parent beside "clicked": 2 pushed, 3 unpushed.
class PressReportingButton : public Gtk::Button
{
public:
  PressReportingButton();

  sigc::signal<void> &signal_pushed() { return pushed_; }
  sigc::signal<void> &signal_unpushed() { return unpushed_; }

  bool hot() const { return hot_; }
  // BST_PUSHED: GTK's active state.
  bool is_pushed() const { return get_state_flags() & Gtk::STATE_FLAG_ACTIVE; }
  ButtonLook look() const;

protected:
  // Whether Space reports code 2 on its first key-down, and losing the focus code 3.
  bool space_pushes_ = true;
  bool focus_loss_unpushes_ = true;

  bool on_enter_notify_event(GdkEventCrossing *e) override;
  bool on_leave_notify_event(GdkEventCrossing *e) override;
  bool on_button_press_event(GdkEventButton *e) override;
  bool on_button_release_event(GdkEventButton *e) override;
  bool on_key_press_event(GdkEventKey *e) override;
  bool on_key_release_event(GdkEventKey *e) override;
  bool on_focus_out_event(GdkEventFocus *e) override;

private:
  sigc::signal<void> pushed_, unpushed_;
  bool hot_ = false;
  bool mouse_down_ = false;  // a press of ours reported 2 and waits for its 3
  bool space_down_ = false;
};

template <class T> class ZunaButtonImpl : public PressReportingButton
{
public:
  bool highlighted = false;

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override
  {
    ButtonLook l = look();
    l.highlighted = highlighted;
    static_cast<T *>(this)->paint(cr, l);
    return true;
  }
};

class ZunaButton : public ZunaButtonImpl<ZunaButton>
{
public:
  ZunaButtonFace face;
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look)
  {
    paint_zuna_button(cr, look, face, get_label(), get_default_gui_font());
  }
};

class ZunaTab : public ZunaButtonImpl<ZunaTab>
{
public:
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look)
  {
    paint_zuna_tab(cr, look, get_label(), get_default_gui_font());
  }
};

// The cross-fade between two of the four state pictures (0 disabled, 1 normal, 2 hot,
// 3 pressed): hover changes fade over about 330 ms, presses switch at once.
struct StateFade
{
  int state = 1;
  int previous_state = 1;
  unsigned fade_speed = 13;
  unsigned fade_alpha = 255;  // 255: no fade running
  uint64_t fade_tick = 0;

  // Takes the state s shown at now; true while the fade still runs.
  bool update(int s, bool visible, uint64_t now);
  // Constant alphas (0..255) of the previous and the current picture.
  std::pair<unsigned, unsigned> alphas() const;
};

enum FadeStyle : unsigned
{
  FADE_NO_BACKGROUND = 1,
  FADE_PARENT_BACKGROUND = 2,
  FADE_ASK_PARENT = 4,
  FADE_DOUBLE_BUFFERED = 8,
  FADE_CENTERED = 16,
  FADE_FOCUS_AS_HOT = 256,
};

template <class T> class FadeStateButtonImpl : public PressReportingButton
{
public:
  explicit FadeStateButtonImpl(unsigned style_flags = 0) : style_flags_(style_flags)
  {
    space_pushes_ = false;
    focus_loss_unpushes_ = false;
    if (style_flags_ & FADE_NO_BACKGROUND)
      background_color = 0;
  }
  ~FadeStateButtonImpl() override { timer_.disconnect(); }

  uint32_t background_color = 0xF8F8F8;  // COLORREF
  StateFade fade;

  void set_strip(const Cairo::RefPtr<Cairo::ImageSurface> &strip)
  {
    strip_ = strip;
    queue_draw();
  }
  // A missing picture leaves the button without strip: it paints its background only.
  void set_strip_from_resource(unsigned id, const char *type);

  unsigned set_style_flags(unsigned flags)
  {
    const unsigned previous = style_flags_;
    if (flags & FADE_NO_BACKGROUND)
      background_color = 0;
    style_flags_ = flags;
    queue_draw();
    return previous;
  }
  unsigned style_flags() const { return style_flags_; }

  // The state picture the button shows now.
  int shown_state() const
  {
    if (!is_sensitive())
      return 0;
    if (is_pushed())
      return 3;
    if (hot() || ((style_flags_ & FADE_FOCUS_AS_HOT) && has_focus() && get_can_focus()))
      return 2;
    return 1;
  }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;

  // The owner's size, else one frame of the strip: the theme's padding plays no part.
  void get_preferred_width_vfunc(int &minimum, int &natural) const override
  {
    int w = -1, h = -1;
    get_size_request(w, h);
    minimum = natural = w >= 0 ? w : strip_ ? strip_->get_width() / 4 : 0;
  }
  void get_preferred_height_vfunc(int &minimum, int &natural) const override
  {
    int w = -1, h = -1;
    get_size_request(w, h);
    minimum = natural = h >= 0 ? h : strip_ ? strip_->get_height() : 0;
  }

private:
  bool on_fade_tick()
  {
    // Nothing paints an unmapped button: its fade ends here.
    if (!get_mapped())
      fade.fade_alpha = 255;
    if (fade.fade_alpha >= 255)
      return false;
    queue_draw();
    return true;
  }

  unsigned style_flags_;
  Cairo::RefPtr<Cairo::ImageSurface> strip_;
  sigc::connection timer_;
};

void paint_fade_button(const Cairo::RefPtr<Cairo::Context> &cr, const ButtonLook &look,
                       unsigned style_flags, uint32_t background_color,
                       const Cairo::RefPtr<Cairo::ImageSurface> &strip, const StateFade &fade,
                       bool show_focus);
template <class T> void FadeStateButtonImpl<T>::set_strip_from_resource(unsigned id, const char *type)
{
  set_strip(load_png_resource_bitmap(id, type));
}

template <class T> bool FadeStateButtonImpl<T>::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  const bool running = fade.update(shown_state(), get_visible(), ui_clock());
  if (running && !timer_.connected())
    timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FadeStateButtonImpl::on_fade_tick), 20);
  else if (!running)
    timer_.disconnect();
  const bool show_focus = !(style_flags_ & FADE_FOCUS_AS_HOT) && has_focus() && get_can_focus();
  paint_fade_button(cr, look(), style_flags_, background_color, strip_, fade, show_focus);
  return true;
}

// The small close and clear buttons.
class NCButton : public FadeStateButtonImpl<NCButton>
{
public:
  explicit NCButton(unsigned style_flags) : FadeStateButtonImpl(style_flags) {}
};
}  // namespace Rux::GUI
