// Windows drawn entirely by the program into a premultiplied surface: a list of lightweight
// components with their own hit-testing, hover, press, focus and short transitions on one
// 20 ms timeout, and a drop shadow for pop-ups. T is the derived window (static polymorphism):
// it supplies paint_content and may supply paint_caption, paint_footer and on_command.
#pragma once

#include "command_ids.h"
#include "gui_helpers.h"
#include "layered_surface.h"
#include "scroll_bar.h"
#include "ui_clock.h"
#include "zunaui-accessible.h"

#include <gdkmm/cursor.h>
#include <glibmm/main.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace Rux::GUI
{
// Notification codes a window sends itself with a component's id.
enum ButtonCode : int
{
  BN_CLICKED = 0,
  BN_PUSHED = 2,
  BN_UNPUSHED = 3,
  BN_SETFOCUS = 6,
  BN_KILLFOCUS = 7,
};

enum ComponentFlag : unsigned
{
  FLAG_HOT = 1,
  FLAG_PRESSED = 2,
  FLAG_FOCUSED = 4,
};

class LayeredWinComponent
{
public:
  virtual ~LayeredWinComponent() = default;

  RectF bounds;
  unsigned id = 0;
  unsigned previous_flags = 0;
  unsigned flags = 0;
  uint64_t transition_start = 0;
  uint64_t transition_duration = 0;

  // Paints into the surface; font is the window's GUI font, now the tick of this render.
  virtual void draw(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                    uint64_t now, float opacity) = 0;
  // Each returns how many ms the component wants to animate (0 = none).
  virtual uint64_t on_hot_changed(bool);
  virtual uint64_t on_pressed_changed(bool);
  virtual uint64_t on_focus_changed(bool);
  // Name of the cursor shown while the component is hot, or null.
  virtual const char *cursor() const { return nullptr; }
  virtual bool is_tab_stop() const { return true; }
  virtual bool activates_on_enter() const { return false; }
  // What assistive technologies are told the component is.
  virtual AtkRole accessible_role() const { return ATK_ROLE_PUSH_BUTTON; }
  virtual Glib::ustring accessible_name() const { return {}; }

  bool contains(double x, double y) const;
};

// Turns one of the FLAG_ bits of c on or off, keeping the flags before, and tells the component;
// returns how long it wants to animate.
uint64_t change_component_flag(LayeredWinComponent &c, unsigned flag, bool on);

// The component as assistive technologies see it.
void describe_component(const LayeredWinComponent &c, bool enabled, bool focused,
                        Zunaui::AccessiblePart &part);

// The tab stop after (or before) the focused one, wrapping; the first (last) without focus.
// stops is not empty.
LayeredWinComponent *next_tab_stop(const std::vector<LayeredWinComponent *> &stops,
                                   const LayeredWinComponent *focused, bool backwards);

bool screen_is_composited(const Gtk::Widget &widget);
// The screen's visual with alpha, where it has one.
void use_rgba_visual(Gtk::Widget &widget);

// Shapes drawing and input to the widget's whole window, or to it less the shadow margins.
void shape_window(Gtk::Widget &widget, bool whole, int shadow_right, int shadow_bottom);

// The named pointer cursor over the widget's window, or the default one for null.
void set_window_cursor(Gtk::Widget &widget, const char *name);

// Whole wheel notches of an event (up positive); smooth deltas add up in units, 120 a notch.
int wheel_notches(const GdkEventScroll &e, double &units);

// Draws the bars that have something to scroll along the bottom and the right of content, metric
// wide; returns the room they leave, which the bars' pages follow.
Rect draw_scroll_bars(const Cairo::RefPtr<Cairo::Context> &cr, ScrollBar &h_scroll,
                      ScrollBar &v_scroll, Rect content, int metric);

// A pop-up tool window: no frame, no taskbar entry, above others, not activated on mapping, with
// alpha where the screen has it, at rect.
void set_tool_window_traits(Gtk::Window &window, const Rect &rect, const Glib::ustring &title);

// The surface of a layered window.
template <class T> class LayeredImpl
{
public:
  Cairo::RefPtr<Cairo::ImageSurface> surface;
};

template <class T, class Base = Gtk::Window>
class LayeredWindowImpl : public Base, public IScrollCB, public LayeredImpl<T>,
                          public Zunaui::AccessibleParts
{
public:
  using Component = LayeredWinComponent;

  LayeredWindowImpl(uint8_t alpha, uint8_t blue, uint8_t green, uint8_t red)
    : layered_background(pixel_from_abgr(alpha, blue, green, red))
  {
    this->set_app_paintable(true);
    this->set_can_focus(true);
    this->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK |
                     Gdk::LEAVE_NOTIFY_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::KEY_PRESS_MASK |
                     Gdk::KEY_RELEASE_MASK | Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK |
                     Gdk::FOCUS_CHANGE_MASK);
    Zunaui::expose_accessible_parts(*this, this);
  }

  ~LayeredWindowImpl() override
  {
    Zunaui::withdraw_accessible_parts(*this);
    *alive_ = false;
    animation_timer_.disconnect();
  }

  uint32_t layered_background;
  uint32_t opaque_background = 0xFFFFFFFF;
  uint32_t shadow_color = 0x40000000;
  int shadow_right = 0;
  int shadow_bottom = 0;
  int caption_height = 0;
  int footer_height = 0;
  uint64_t animation_start = 0;
  uint64_t animation_duration = 0;
  ScrollBar v_scroll{true};
  ScrollBar h_scroll{false};

  // Scroll metrics: the bars' width and their arrows' length.
  static constexpr int kScrollMetric = 17;

  // Done when the window is created: the bars report to it.
  void bind_scroll_bars()
  {
    v_scroll.callback = this;
    h_scroll.callback = this;
    v_scroll.button_size = h_scroll.button_size = kScrollMetric;
    v_scroll.orientation_id = 1;
    h_scroll.orientation_id = 0;
  }

  void on_scroll(int, int, int, int) override { layered_window_post_update(); }

  // The bars' rectangles for input, absent while a bar is inactive.
  std::optional<Rect> v_scroll_rect() const
  {
    if (!v_scroll.is_active())
      return std::nullopt;
    const int w = this->get_allocated_width(), h = this->get_allocated_height();
    const int right = w - (shadow_right + 1);
    return Rect{right - kScrollMetric, caption_height + 1, right,
                h - (footer_height + 1 + shadow_bottom)};
  }

  std::optional<Rect> h_scroll_rect() const
  {
    if (!h_scroll.is_active())
      return std::nullopt;
    const int w = this->get_allocated_width(), h = this->get_allocated_height();
    const int bottom = h - (footer_height + 1 + shadow_bottom);
    return Rect{1, bottom - kScrollMetric, w - (shadow_right + 1), bottom};
  }

  void add_component(Component *c)
  {
    std::lock_guard guard(components_lock);
    components_.push_back(c);
  }

  Component *component_at(double x, double y)
  {
    std::lock_guard guard(components_lock);
    for (Component *c : components_)
      if (c->contains(x, y))
        return c;
    return nullptr;
  }

  // The components, in their order, as assistive technologies see them.
  int accessible_part_count() override
  {
    std::lock_guard guard(components_lock);
    return int(components_.size());
  }
  bool accessible_part(int i, Zunaui::AccessiblePart &part) override
  {
    Component *c = component_by_index(i);
    if (!c)
      return false;
    describe_component(*c, this->is_sensitive(), c == focused_, part);
    return true;
  }
  bool activate_accessible_part(int i) override
  {
    Component *c = component_by_index(i);
    if (!c)
      return false;
    post_command(c->id, BN_CLICKED);
    return true;
  }
  Component *component_by_index(int i)
  {
    std::lock_guard guard(components_lock);
    for (Component *c : components_)
      if (i-- == 0)
        return c;
    return nullptr;
  }

  Component *hot_component() const { return hot_; }
  Component *pressed_component() const { return pressed_; }
  Component *focused_component() const { return focused_; }

  // Layered = the style is on and a compositor runs; otherwise the window is opaque white and
  // shaped without its shadow margins.
  bool is_layered() const { return layered_style_ && composited(); }

  void set_layered_style(bool on)
  {
    layered_style_ = on;
    apply_style();
    layered_window_post_update();
  }

  // Asks for a render from the main loop (any thread).
  void layered_window_post_update()
  {
    auto alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive)
        redraw();
    });
  }

  // Renders now.
  void redraw()
  {
    const int w = this->get_allocated_width(), h = this->get_allocated_height();
    update_surface(w, h);
  }

  void start_animation(uint64_t duration)
  {
    if (duration == 0) {
      layered_window_post_update();
      return;
    }
    const uint64_t now = ui_clock();
    if (animation_timer_.connected() && animation_start + animation_duration >= now + duration)
      return;
    animation_start = now;
    animation_duration = duration;
    if (!animation_timer_.connected())
      animation_timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &LayeredWindowImpl::on_animation_tick), 20);
  }

  bool animating() const { return animation_timer_.connected(); }

  uint64_t set_hot(Component *c)
  {
    if (c == hot_)
      return 0;
    uint64_t d = 0;
    if (Component *old = hot_) {
      d = std::max(d, change_component_flag(*old, FLAG_HOT, false));
      hot_cursor = nullptr;
    }
    hot_ = c;
    if (c) {
      d = std::max(d, change_component_flag(*c, FLAG_HOT, true));
      hot_cursor = c->cursor();
    }
    update_cursor();
    return d;
  }

  uint64_t set_pressed(Component *c)
  {
    if (c == pressed_)
      return 0;
    uint64_t d = 0;
    if (Component *old = pressed_) {
      d = std::max(d, change_component_flag(*old, FLAG_PRESSED, false));
      post_command(old->id, BN_UNPUSHED);
    }
    pressed_ = c;
    if (c) {
      d = std::max(d, change_component_flag(*c, FLAG_PRESSED, true));
      post_command(c->id, BN_PUSHED);
    }
    return d;
  }

  uint64_t set_focused(Component *c)
  {
    if (c == focused_)
      return 0;
    uint64_t d = 0;
    if (Component *old = focused_) {
      d = std::max(d, change_component_flag(*old, FLAG_FOCUSED, false));
      post_command(old->id, BN_KILLFOCUS);
    }
    focused_ = c;
    if (c) {
      d = std::max(d, change_component_flag(*c, FLAG_FOCUSED, true));
      post_command(c->id, BN_SETFOCUS);
    }
    return d;
  }

  // Sends (id, code) to the window itself from the main loop, only while it exists.
  void post_command(unsigned id, int code)
  {
    auto alive = alive_;
    Glib::signal_idle().connect_once([this, alive, id, code] {
      if (*alive)
        static_cast<T *>(this)->on_command(id, code);
    });
  }

  // Default: nothing. The derived window hides it.
  void on_command(unsigned, int) {}
  int lock_frame() { return 0; }
  void paint_caption(const Cairo::RefPtr<Cairo::Context> &, const Rect &) {}
  void paint_footer(const Cairo::RefPtr<Cairo::Context> &, const Rect &) {}

protected:
  // Renders the whole surface (kept while the size holds) and shows it.
  void update_surface(int width, int height)
  {
    if (width <= 0 || height <= 0 || !this->get_visible())
      return;
    auto &s = this->surface;
    if (!s || s->get_width() != width || s->get_height() != height)
      s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    render(s);
    this->queue_draw();
  }

  void render(const Cairo::RefPtr<Cairo::ImageSurface> &s)
  {
    // A derived window may hold its own lock over the whole frame (taken before the components').
    [[maybe_unused]] auto frame_lock = static_cast<T *>(this)->lock_frame();
    const int width = s->get_width(), height = s->get_height();
    const bool layered = is_layered();
    Rect drawing{0, 0, width - shadow_right, height - shadow_bottom};
    const uint64_t now = ui_clock();
    if (layered)
      surface_fill(s, 0, 0, width, height, 0);
    surface_fill(s, 0, 0, layered ? drawing.width() : width, layered ? drawing.height() : height,
                 layered ? layered_background : opaque_background);

    auto cr = Cairo::Context::create(s);
    Rect content = drawing;
    if (caption_height > 0 && content.height() >= caption_height) {
      Rect band{content.left, content.top, content.right, content.top + caption_height};
      static_cast<T *>(this)->paint_caption(cr, band);
      content.top = band.bottom;
    }
    if (footer_height > 0 && content.height() >= footer_height) {
      Rect band{content.left, content.bottom - footer_height, content.right, content.bottom};
      static_cast<T *>(this)->paint_footer(cr, band);
      content.bottom = band.top;
    }
    content = draw_scroll_bars(cr, h_scroll, v_scroll, content, kScrollMetric);

    cr->save();
    static_cast<T *>(this)->paint_content(cr, content, now);
    cr->restore();
    {
      std::lock_guard guard(components_lock);
      for (Component *c : components_) {
        cr->save();
        c->draw(cr, get_default_gui_font(), now, 1.0f);
        cr->restore();
      }
    }
    cr.clear();
    if (layered)
      surface_paint_shadow(s, shadow_right, shadow_bottom, shadow_color);
  }

  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override
  {
    if (!this->surface)
      return true;
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->set_source(this->surface, 0, 0);
    cr->paint();
    return true;
  }

  void on_realize() override
  {
    Base::on_realize();
    apply_style();
  }

  void on_size_allocate(Gtk::Allocation &a) override
  {
    Base::on_size_allocate(a);
    apply_style();
    redraw();
  }

  void on_show() override
  {
    Base::on_show();
    layered_window_post_update();
  }

  void on_screen_changed(const Glib::RefPtr<Gdk::Screen> &previous) override
  {
    Base::on_screen_changed(previous);
    use_rgba_visual(*this);
  }

  bool on_focus_in_event(GdkEventFocus *e) override
  {
    if (pressed_ && pressed_->is_tab_stop())
      start_animation(set_focused(pressed_));
    return Base::on_focus_in_event(e);
  }

  bool on_focus_out_event(GdkEventFocus *e) override
  {
    start_animation(set_focused(nullptr));
    return Base::on_focus_out_event(e);
  }

  bool on_motion_notify_event(GdkEventMotion *e) override
  {
    const Point p{int(e->x), int(e->y)};
    if (v_scroll.is_active() ? v_scroll.on_mouse_move(v_scroll_rect(), p)
                             : h_scroll.on_mouse_move(h_scroll_rect(), p))
      redraw();
    start_animation(set_hot(component_at(e->x, e->y)));
    Base::on_motion_notify_event(e);
    return true;
  }

  bool on_leave_notify_event(GdkEventCrossing *e) override
  {
    // During an implicit grab GTK still reports leaving; hover follows the pointer.
    const bool v = v_scroll.on_mouse_move(std::nullopt, std::nullopt);
    if (h_scroll.on_mouse_move(std::nullopt, std::nullopt) || v)
      redraw();
    start_animation(set_hot(nullptr));
    Base::on_leave_notify_event(e);
    return true;
  }

  bool on_button_press_event(GdkEventButton *e) override
  {
    if (e->button != 1)
      return Base::on_button_press_event(e);
    const Point p{int(e->x), int(e->y)};
    if (bar_button_down(p)) {
      redraw();
      this->grab_focus();
      return true;
    }
    if (e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS) {
      Component *c = component_at(e->x, e->y);
      // The caption band drags the window when no component is under the pointer.
      if (!c && e->y < caption_height && e->type == GDK_BUTTON_PRESS) {
        if (auto *top = dynamic_cast<Gtk::Window *>(this->get_toplevel()))
          top->begin_move_drag(int(e->button), int(e->x_root), int(e->y_root), e->time);
        return true;
      }
      uint64_t d = set_pressed(c);
      if (c && c->is_tab_stop())
        d = std::max(d, set_focused(c));
      start_animation(d);
      this->grab_focus();
    }
    return true;
  }

  bool on_button_release_event(GdkEventButton *e) override
  {
    if (e->button != 1)
      return Base::on_button_release_event(e);
    const Point p{int(e->x), int(e->y)};
    const bool v = v_scroll.on_button_up(v_scroll_rect(), p);
    if (h_scroll.on_button_up(h_scroll_rect(), p) || v) {
      redraw();
      return true;
    }
    if (pressed_ && pressed_->contains(e->x, e->y))
      post_command(pressed_->id, BN_CLICKED);
    start_animation(set_pressed(nullptr));
    return true;
  }

  bool on_key_press_event(GdkEventKey *e) override
  {
    if (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab) {
      if (tab(e->keyval == GDK_KEY_ISO_Left_Tab || (e->state & GDK_SHIFT_MASK)))
        return true;
    } else if (focused_ && (e->keyval == GDK_KEY_space || (is_enter(e->keyval) && focused_->activates_on_enter()))) {
      start_animation(set_pressed(focused_));
      return true;
    }
    return Base::on_key_press_event(e);
  }

  bool on_key_release_event(GdkEventKey *e) override
  {
    if (e->keyval == GDK_KEY_space || (is_enter(e->keyval) && focused_ && focused_->activates_on_enter())) {
      if (pressed_ && pressed_ == focused_)
        post_command(pressed_->id, BN_CLICKED);
      start_animation(set_pressed(nullptr));
      return true;
    }
    return static_cast<T *>(this)->on_unhandled_key_up(e) || Base::on_key_release_event(e);
  }

  bool on_unhandled_key_up(GdkEventKey *) { return false; }

  // Wheel: whole notches of 120 units, smooth deltas summed until they make one. The scroll
  // bars take the notches (nothing without them).
  bool on_scroll_event(GdkEventScroll *e) override
  {
    const int notches = wheel_notches(*e, wheel_units_);
    if (notches != 0)
      static_cast<T *>(this)->on_wheel(notches);
    return true;
  }

  // Scrolls the active vertical bar, else the active horizontal one.
  void on_wheel(int notches)
  {
    ScrollBar &bar = v_scroll.is_active() ? v_scroll : h_scroll;
    if (bar.is_active())
      bar.set_position(bar.position() - notches * bar.line_step);
  }

  bool bar_button_down(const Point &p)
  {
    if (auto r = v_scroll_rect(); r && v_scroll.on_button_down(*r, p))
      return true;
    if (auto r = h_scroll_rect(); r && h_scroll.on_button_down(*r, p))
      return true;
    return false;
  }

  static bool is_enter(guint key)
  {
    return key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter;
  }

private:
  bool composited() const { return screen_is_composited(*this); }

  // Without compositing the shadow margins are cut off from both drawing and input.
  void apply_style()
  {
    shape_window(*this, is_layered() || (shadow_right == 0 && shadow_bottom == 0), shadow_right,
                 shadow_bottom);
  }

  bool on_animation_tick()
  {
    redraw();
    if (animation_start + animation_duration < ui_clock()) {
      animation_start = 0;
      animation_duration = 0;
      return false;
    }
    return true;
  }

  bool tab(bool backwards)
  {
    std::vector<Component *> stops;
    {
      std::lock_guard guard(components_lock);
      if (components_.empty())
        return false;
      for (Component *c : components_)
        if (c->is_tab_stop())
          stops.push_back(c);
    }
    if (stops.empty())
      return true;
    start_animation(set_focused(next_tab_stop(stops, focused_, backwards)));
    return true;
  }

  void update_cursor() { set_window_cursor(*this, hot_cursor); }

  std::recursive_mutex components_lock;
  std::list<Component *> components_;
  Component *hot_ = nullptr;
  Component *pressed_ = nullptr;
  Component *focused_ = nullptr;
  const char *hot_cursor = nullptr;
  bool layered_style_ = true;
  double wheel_units_ = 0;
  sigc::connection animation_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Turns the layered style of a window on or off and asks it to render again.
template <class W> void layered_window_set_layered(W *window, bool layered)
{
  if (window)
    window->set_layered_style(layered);
}

// A free-floating pop-up: drop shadow, a fade-in of its text, Enter and Escape.
template <class T> class LayeredDialogImpl : public LayeredWindowImpl<T, Gtk::Window>
{
  using Window = LayeredWindowImpl<T, Gtk::Window>;

public:
  LayeredDialogImpl(uint8_t alpha, uint8_t blue, uint8_t green, uint8_t red)
    : Window(alpha, blue, green, red)
  {
    this->shadow_right = 4;
    this->shadow_bottom = 4;
  }

  uint64_t fade_duration = 750;
  uint64_t fade_start = 0;

  // A tool window at rect (see set_tool_window_traits), shown at once when visible.
  void create(const Rect &rect, const Glib::ustring &title, bool visible)
  {
    set_tool_window_traits(*this, rect, title);
    this->bind_scroll_bars();
    if (visible)
      this->show();
  }

  // The fade's alpha at now: 0 on the first render, 1 from fade_duration on.
  double fade_alpha(uint64_t now)
  {
    if (fade_start == 0) {
      fade_start = now ? now : 1;
      this->start_animation(fade_duration);
      return 0;
    }
    if (now <= fade_start)
      return 0;
    return std::min(1.0, double(now - fade_start) / double(fade_duration));
  }

  void paint_content(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &content, uint64_t now)
  {
    const double alpha = fade_alpha(now);
    static_cast<T *>(this)->draw_text(cr, get_default_gui_font(), content, alpha);
  }

  bool on_unhandled_key_up(GdkEventKey *e)
  {
    if (Window::is_enter(e->keyval)) {
      this->post_command(IDOK, BN_CLICKED);
      return true;
    }
    if (e->keyval == GDK_KEY_Escape) {
      this->post_command(IDCANCEL, BN_CLICKED);
      return true;
    }
    return false;
  }
};
}  // namespace Rux::GUI
