// The alert pop-ups at the bottom-right of the screen: a translucent layered dialog with a
// title, one or two lines about the call and two coloured buttons plus a close button.
#pragma once

#include "layered_components.h"
#include "rux_dialogs.h"
#include "string_table.h"

namespace Rux::GUI
{
// Common interface of the pop-ups the notification factory stacks.
class AlertElement : public IModelessDialogUI
{
public:
  virtual Rect get_window_rect() = 0;
  virtual bool is_for_conference(const Kez::Conference *conference) = 0;
};

// Where a pop-up and its buttons go, in pixels: the window's bottom-right corner at the anchor.
struct AlertLayout
{
  Rect window;
  RectF close, first, second;  // first: Answer or Share; second: Reject or Cancel
};
AlertLayout layout_alert(const DialogBase &base, int anchor_x, int anchor_y, int shadow_right,
                         int shadow_bottom);

// The pop-up's text: the title, the larger second line, and a third line when it is not empty,
// fading with alpha; each line cut with an ellipsis when it does not fit.
void draw_alert_text(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                     const Rect &content, double alpha, const Glib::ustring &title,
                     const Glib::ustring &line2, const Glib::ustring &line3);

constexpr unsigned kAlertFirstId = 1, kAlertSecondId = 2, kAlertCloseId = 5;

// Every pop-up's two choices look alike: green takes the offer (Answer, Share), red turns it
// down (Reject, Cancel).
inline TextButtonComponent alert_accept_button(unsigned text)
{
  return TextButtonComponent(text, kAlertFirstId, 0xFF76C44D, 0xFF68AA33, 0xFF1B6A3D, 0xFFFFFFFF);
}
inline TextButtonComponent alert_decline_button(unsigned text)
{
  return TextButtonComponent(text, kAlertSecondId, 0xFFFB4848, 0xFFC73239, 0xFF951D2B, 0xFFFFFFFF);
}

// The pop-up's frame; T holds the two choice buttons under its own names and hands them over
// with add_choice_buttons from its constructor.
template <class T> class AlertBoxImpl : public LayeredDialogImpl<T>, public AlertElement
{
public:
  AlertBoxImpl(int anchor_x, int anchor_y, unsigned title_text)
    : LayeredDialogImpl<T>(178, 178, 178, 178), anchor_x(anchor_x), anchor_y(anchor_y),
      close_button(kAlertCloseId), title_text_(title_text)
  {
    this->add_component(&close_button);
  }

  int anchor_x, anchor_y;
  CloseButtonComponent close_button;

  // Lays out, creates and shows the pop-up, activated or not; the owner plays no part.
  void show(Gtk::Window *, bool activate, bool layered) override
  {
    const AlertLayout l = layout_alert(measure_dialog_base(get_default_gui_font()), anchor_x,
                                       anchor_y, this->shadow_right, this->shadow_bottom);
    close_button.bounds = l.close;
    accept_->bounds = l.first;
    decline_->bounds = l.second;
    Glib::ustring title;
    load_string_resource(title, title_text_);
    this->set_accept_focus(activate);
    this->create(l.window, title, false);
    // A screen reader tells the pop-up as it appears, with the lines it draws.
    Zunaui::set_accessible_role(*this, ATK_ROLE_NOTIFICATION);
    Glib::ustring lines = static_cast<T *>(this)->second_line();
    if (const Glib::ustring third = static_cast<T *>(this)->third_line(); !third.empty())
      lines += "\n" + third;
    Zunaui::set_accessible_description(*this, lines);
    this->set_focus_on_map(activate);
    Gtk::Window::show();
    if (activate)
      this->present();
    layered_window_set_layered(this, layered);
  }

  void close() override { this->hide(); }
  Gtk::Window *get_window() override { return this; }
  void set_layered(bool layered) override { layered_window_set_layered(this, layered); }

  Rect get_window_rect() override
  {
    int x = 0, y = 0, w = 0, h = 0;
    this->get_position(x, y);
    this->get_size(w, h);
    return Rect{x, y, x + w, y + h};
  }

  void draw_text(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                 const Rect &content, double alpha)
  {
    draw_alert_text(cr, font, content, alpha, this->get_title(),
                    static_cast<T *>(this)->second_line(), static_cast<T *>(this)->third_line());
  }

  // Commands with code 0 only: the buttons, the close button, Enter and Escape.
  void on_command(unsigned id, int code)
  {
    if (code != BN_CLICKED)
      return;
    if (id == kAlertFirstId || id == kAlertSecondId || id == kAlertCloseId)
      static_cast<T *>(this)->on_choice(id);
  }

protected:
  // Appended after the close button, in this order.
  void add_choice_buttons(TextButtonComponent &accept, TextButtonComponent &decline)
  {
    accept_ = &accept;
    decline_ = &decline;
    this->add_component(accept_);
    this->add_component(decline_);
  }

private:
  unsigned title_text_;
  TextButtonComponent *accept_ = nullptr;
  TextButtonComponent *decline_ = nullptr;
};
}  // namespace Rux::GUI
