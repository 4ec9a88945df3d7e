// The main window's layouts below the header, and what the sign-in controller calls on the
// sign-in form.
#pragma once

#include "rux_types.h"

#include <cairomm/context.h>
#include <gdkmm/pixbuf.h>

namespace Gtk
{
class Fixed;
class Widget;
} // namespace Gtk

namespace Rux
{
namespace GUI
{
struct Rect;

class ILayout
{
public:
  virtual ~ILayout() = default;
  virtual bool shows_header() = 0;
  // The children go into parent, which covers the frame's client area.
  virtual void create(Gtk::Fixed &parent) = 0;
  virtual void destroy() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void paint(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &window,
                     const Rect &content) = 0;
  // Puts the children into the keyboard order after window; returns the last of them.
  virtual Gtk::Widget *stack_after(Gtk::Widget *window) = 0;
  virtual void layout(const Rect &content) = 0;
  virtual bool on_ok() = 0;
  virtual bool on_cancel() = 0;
};
} // namespace GUI

// Callable from any thread: the form runs each call on the main loop, in order.
class ILoginUI
{
public:
  virtual ~ILoginUI() = default;
  virtual void show_stored_credentials() = 0;
  // The icon may be empty. Does not repaint: the caller repaints the frame.
  virtual void set_user_texts(const Glib::ustring &title, const Glib::ustring &message,
                              const Glib::RefPtr<Gdk::Pixbuf> &icon) = 0;
  virtual void clear_user_texts() = 0;
  virtual void show_status_text(const Glib::ustring &text) = 0;
  virtual void hide_status_text() = 0;
};
} // namespace Rux
