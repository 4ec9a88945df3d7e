/*
 * Lays out a dialog from its template, converting dialog units to pixels, and supplies the shared
 * gradient, centring and styling. DialogCore copies the template, measures the GUI font, sizes its
 * TemplateFixed and makes the labels for static entries; widgets for the other entries come in
 * later through place, which looks their id up in the template. TemplateFixed remembers a
 * rectangle per child and hands it out at allocation, so the size a child asks for has no effect.
 */
#include "zuna_dialog.h"

#include "zunaui-threads.h"

#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <cmath>

namespace Rux::GUI
{
Rect template_rect(const DialogBase &base, const TemplateControl &control)
{
  // The right and bottom edges are converted instead of the width and height, so controls that
  // touch in dialog units still touch in pixels.
  Rect r{control.x, control.y, control.x + control.cx, control.y + control.cy};
  dialog_units_to_pixels_rect(base, r);
  return r;
}

Size template_client_size(const DialogBase &base, const DialogTemplate &t)
{
  Size s{t.cx, t.cy};
  dialog_units_to_pixels_size(base, s);
  return s;
}

namespace
{
// Where the gradient ends: 200 pixels down, or the client's bottom when it is shorter.
double gradient_end(int client_height)
{
  // The floor of 1 keeps dialog_background_at from dividing by zero when the client area has no
  // height.
  return std::max(1, std::min(kDialogGradientHeight, client_height));
}

int channel(uint32_t argb, int shift)
{
  return int((argb >> shift) & 0xFF);
}
} // namespace

uint32_t dialog_background_at(int y, int client_height)
{
  const double t = std::clamp(y / gradient_end(client_height), 0.0, 1.0);
  uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    // In a client area 400 high, row 100 gives t = 0.5; each channel runs from 225 to 248 and
    // reaches 236.5, rounded to 237, so the result is 0xEDEDED.
    const double a = channel(kDialogGradientTop, shift), b = channel(kDialogGradientBottom, shift);
    out |= uint32_t(std::lround(a + (b - a) * t)) << shift;
  }
  return out;
}

void paint_dialog_background(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &area,
                             int client_height)
{
  if (area.width() <= 0 || area.height() <= 0)
    return;
  // The gradient belongs to the client area, so any part of it shows the same rows.
  auto gradient = Cairo::LinearGradient::create(0, 0, 0, gradient_end(client_height));
  add_stop_argb(gradient, 0, kDialogGradientTop);
  add_stop_argb(gradient, 1, kDialogGradientBottom);
  // Rows below the gradient's end keep the bottom colour, matching the clamp in
  // dialog_background_at.
  gradient->set_extend(Cairo::EXTEND_PAD);
  cr->save();
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(gradient);
  cr->rectangle(area.left, area.top, area.width(), area.height());
  cr->fill();
  cr->restore();
}

void centre_in(const Rect &reference, const Size &size, const Rect &bounds, int &x, int &y)
{
  x = reference.left + reference.width() / 2 - size.cx / 2;
  y = reference.top + reference.height() / 2 - size.cy / 2;
  // Right and bottom first, so a window larger than the bounds keeps its top-left corner in.
  x = std::max(std::min(x, bounds.right - size.cx), bounds.left);
  // With bounds from 0 to 800 and a height of 1000, the inner limit gives at most -200 and the
  // outer one lifts it to 0.
  y = std::max(std::min(y, bounds.bottom - size.cy), bounds.top);
}

Rect monitors_union()
{
  GdkDisplay *display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  Rect out;
  for (int i = 0; i < n; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    const Rect r{g.x, g.y, g.x + g.width, g.y + g.height};
    // The first monitor replaces the empty rectangle; merging with that would pull the point 0,0
    // into the union even when no monitor covers it.
    if (i == 0) {
      out = r;
      continue;
    }
    out.left = std::min(out.left, r.left);
    out.top = std::min(out.top, r.top);
    out.right = std::max(out.right, r.right);
    out.bottom = std::max(out.bottom, r.bottom);
  }
  return out;
}

void TemplateFixed::set_client_size(const Size &size)
{
  size_ = size;
  queue_resize();
}

void TemplateFixed::place(Gtk::Widget &widget, const Rect &rect)
{
  // A widget placed before is moved and its rectangle updated, since GTK refuses to put a child
  // that already has a parent.
  for (auto &[w, r] : rects_)
    if (w == &widget) {
      r = rect;
      move(widget, rect.left, rect.top);
      return;
    }
  rects_.emplace_back(&widget, rect);
  put(widget, rect.left, rect.top);
}

void TemplateFixed::on_remove(Gtk::Widget *widget)
{
  // A child leaving (destroyed with its owner) is forgotten before it is gone.
  std::erase_if(rects_, [widget](const auto &entry) { return entry.first == widget; });
  Gtk::Fixed::on_remove(widget);
}

void TemplateFixed::on_size_allocate(Gtk::Allocation &allocation)
{
  set_allocation(allocation);
  for (auto &[widget, r] : rects_) {
    if (!widget->get_visible())
      continue;
    int minimum = 0, natural = 0;
    // The results are unused: GTK expects a widget to be measured before it is allocated and warns
    // otherwise.
    widget->get_preferred_width(minimum, natural);
    widget->get_preferred_height(minimum, natural);
    // Gtk::Fixed has no window of its own by default, so child positions include the origin of its
    // allocation. Sizes are at least 1 pixel, even for an empty rectangle.
    Gtk::Allocation child(allocation.get_x() + r.left, allocation.get_y() + r.top,
                          std::max(1, r.width()), std::max(1, r.height()));
    widget->size_allocate(child);
  }
}

void TemplateFixed::get_preferred_width_vfunc(int &minimum, int &natural) const
{
  minimum = natural = size_.cx;
}

void TemplateFixed::get_preferred_height_vfunc(int &minimum, int &natural) const
{
  minimum = natural = size_.cy;
}

DialogCore::DialogCore(const DialogTemplate &t)
    : template_(t), base_(measure_dialog_base(get_default_gui_font()))
{
  fixed_.set_client_size(client_size());
  for (const TemplateControl &c : template_.controls) {
    // Other kinds get no widget here, so control() returns null for them until place is called
    // with their id.
    if (c.kind != ControlKind::Static && c.kind != ControlKind::CenteredStatic)
      continue;
    auto label = std::make_unique<Gtk::Label>();
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_yalign(0);
    if (c.kind == ControlKind::CenteredStatic) {
      label->set_xalign(0.5);
      label->set_justify(Gtk::JUSTIFY_CENTER);
    } else {
      label->set_xalign(0);
    }
    style_static_text(*label);
    place(c.id, *label);
    label->show();
    statics_.push_back(std::move(label));
  }
}

DialogCore::~DialogCore()
{
  // The statics go before the container that holds them.
  for (auto &label : statics_)
    fixed_.remove(*label);
}

const TemplateControl *DialogCore::find(unsigned id) const
{
  for (const TemplateControl &c : template_.controls)
    if (c.id == id)
      return &c;
  return nullptr;
}

Rect DialogCore::rect_of(unsigned id) const
{
  const TemplateControl *c = find(id);
  return c ? template_rect(base_, *c) : Rect{};
}

void DialogCore::place(unsigned id, Gtk::Widget &widget)
{
  const TemplateControl *c = find(id);
  if (!c) {
    g_warning("dialog template %u has no control %u", template_.id, id);
    return;
  }
  fixed_.place(widget, template_rect(base_, *c));
  // Held as a plain pointer: the widget's owner must keep it alive for as long as control() may be
  // asked for it.
  controls_[id] = &widget;
}

Gtk::Widget *DialogCore::control(unsigned id) const
{
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

Gtk::Label *DialogCore::static_control(unsigned id) const
{
  return dynamic_cast<Gtk::Label *>(control(id));
}

bool on_main_thread(GThread *owner)
{
  return zunaui_threads_is_main_thread() || g_thread_self() == owner;
}

void style_static_text(Gtk::Label &label)
{
  // One provider is built on first use and shared by the labels styled here. Its colours repeat
  // kStaticTextColor and kDisabledTextColor, so change them together.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("label { color: #333333; } label:disabled { color: #817F7E; }");
    return provider;
  }();
  label.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void style_template_edit(Gtk::Entry &entry)
{
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(
        "entry { min-height: 0; padding-top: 0; padding-bottom: 0; padding-left: 3px; "
        "padding-right: 3px; }");
    return provider;
  }();
  // Application priority ranks above the theme's, which is what lets these zero heights and
  // paddings win.
  entry.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}
} // namespace Rux::GUI
