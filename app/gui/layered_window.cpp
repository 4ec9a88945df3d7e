#include "layered_window.h"

namespace Rux::GUI
{
uint64_t LayeredWinComponent::on_hot_changed(bool)
{
  previous_flags = flags;
  return 0;
}

uint64_t LayeredWinComponent::on_pressed_changed(bool)
{
  previous_flags = flags;
  return 0;
}

uint64_t LayeredWinComponent::on_focus_changed(bool)
{
  previous_flags = flags;
  return 0;
}

bool LayeredWinComponent::contains(double x, double y) const
{
  return x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y &&
         y < bounds.y + bounds.height;
}

uint64_t change_component_flag(LayeredWinComponent &c, unsigned flag, bool on)
{
  c.previous_flags = c.flags;
  if (on)
    c.flags |= flag;
  else
    c.flags &= ~flag;
  switch (flag) {
  case FLAG_HOT:
    return c.on_hot_changed(on);
  case FLAG_PRESSED:
    return c.on_pressed_changed(on);
  default:
    return c.on_focus_changed(on);
  }
}

void describe_component(const LayeredWinComponent &c, bool enabled, bool focused,
                        Zunaui::AccessiblePart &part)
{
  part.role = c.accessible_role();
  part.name = c.accessible_name();
  part.x = int(c.bounds.x);
  part.y = int(c.bounds.y);
  part.width = int(c.bounds.x + c.bounds.width) - part.x;
  part.height = int(c.bounds.y + c.bounds.height) - part.y;
  part.enabled = enabled;
  part.focused = focused;
}

LayeredWinComponent *next_tab_stop(const std::vector<LayeredWinComponent *> &stops,
                                   const LayeredWinComponent *focused, bool backwards)
{
  auto it = std::find(stops.begin(), stops.end(), focused);
  if (it == stops.end())
    return backwards ? stops.back() : stops.front();
  if (backwards)
    return it == stops.begin() ? stops.back() : *(it - 1);
  return it + 1 == stops.end() ? stops.front() : *(it + 1);
}

bool screen_is_composited(const Gtk::Widget &widget)
{
  auto screen = const_cast<Gtk::Widget &>(widget).get_screen();
  return screen && screen->is_composited();
}

void use_rgba_visual(Gtk::Widget &widget)
{
  auto screen = widget.get_screen();
  if (auto visual = screen ? screen->get_rgba_visual() : Glib::RefPtr<Gdk::Visual>())
    gtk_widget_set_visual(widget.gobj(), visual->gobj());
}

void shape_window(Gtk::Widget &widget, bool whole, int shadow_right, int shadow_bottom)
{
  auto gdk_window = widget.get_window();
  if (!gdk_window)
    return;
  if (whole) {
    gdk_window->shape_combine_region(Cairo::RefPtr<Cairo::Region>(), 0, 0);
    gdk_window->input_shape_combine_region(Cairo::RefPtr<Cairo::Region>(), 0, 0);
    return;
  }
  Cairo::RectangleInt r{0, 0, std::max(widget.get_allocated_width() - shadow_right, 0),
                        std::max(widget.get_allocated_height() - shadow_bottom, 0)};
  auto region = Cairo::Region::create(r);
  gdk_window->shape_combine_region(region, 0, 0);
  gdk_window->input_shape_combine_region(region, 0, 0);
}

void set_window_cursor(Gtk::Widget &widget, const char *name)
{
  auto gdk_window = widget.get_window();
  if (!gdk_window)
    return;
  if (name)
    gdk_window->set_cursor(Gdk::Cursor::create(widget.get_display(), name));
  else
    gdk_window->set_cursor();
}

int wheel_notches(const GdkEventScroll &e, double &units)
{
  switch (e.direction) {
  case GDK_SCROLL_UP:
    return 1;
  case GDK_SCROLL_DOWN:
    return -1;
  case GDK_SCROLL_SMOOTH: {
    units -= e.delta_y * 120.0;
    const int notches = int(units / 120.0);
    units -= notches * 120.0;
    return notches;
  }
  default:
    return 0;
  }
}

Rect draw_scroll_bars(const Cairo::RefPtr<Cairo::Context> &cr, ScrollBar &h_scroll,
                      ScrollBar &v_scroll, Rect content, int metric)
{
  h_scroll.set_page(content.width());
  v_scroll.set_page(content.height());
  const Rect h_bar{content.left + 1, content.bottom - 1 - metric, content.right - 1,
                   content.bottom - 1};
  if (h_scroll.draw(cr, h_bar))
    content.bottom = h_bar.top;
  const Rect v_bar{content.right - metric, content.top + 1, content.right - 1, content.bottom - 1};
  if (v_scroll.draw(cr, v_bar))
    content.right = v_bar.left;
  h_scroll.set_page(content.width());
  v_scroll.set_page(content.height());
  return content;
}

void set_tool_window_traits(Gtk::Window &window, const Rect &rect, const Glib::ustring &title)
{
  window.set_decorated(false);
  window.set_skip_taskbar_hint(true);
  window.set_skip_pager_hint(true);
  window.set_keep_above(true);
  window.set_focus_on_map(false);
  window.set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);
  window.set_title(title);
  gtk_widget_set_visual(GTK_WIDGET(window.gobj()), nullptr);
  if (auto screen = window.get_screen(); screen && screen->get_rgba_visual())
    gtk_widget_set_visual(GTK_WIDGET(window.gobj()), screen->get_rgba_visual()->gobj());
  window.set_default_size(rect.width(), rect.height());
  window.resize(rect.width(), rect.height());
  window.move(rect.left, rect.top);
}
} // namespace Rux::GUI
