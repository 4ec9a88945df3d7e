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
  virtual uint64_t on_hot_changed(bool) { previous_flags = flags; return 0; }
  virtual uint64_t on_pressed_changed(bool) { previous_flags = flags; return 0; }
  virtual uint64_t on_focus_changed(bool) { previous_flags = flags; return 0; }
  // Name of the cursor shown while the component is hot, or null.
  virtual const char *cursor() const { return nullptr; }
  virtual bool is_tab_stop() const { return true; }
  virtual bool activates_on_enter() const { return false; }
  // What assistive technologies are told the component is.
  virtual AtkRole accessible_role() const { return ATK_ROLE_PUSH_BUTTON; }
  virtual Glib::ustring accessible_name() const { return {}; }

  bool contains(double x, double y) const
  {
    return x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y &&
           y < bounds.y + bounds.height;
  }
};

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
    part.role = c->accessible_role();
    part.name = c->accessible_name();
    part.x = int(c->bounds.x);
    part.y = int(c->bounds.y);
    part.width = int(c->bounds.x + c->bounds.width) - part.x;
    part.height = int(c->bounds.y + c->bounds.height) - part.y;
    part.enabled = this->is_sensitive();
    part.focused = c == focused_;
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
      old->previous_flags = old->flags;
      old->flags &= ~FLAG_HOT;
      d = std::max(d, old->on_hot_changed(false));
      hot_cursor = nullptr;
    }
    hot_ = c;
    if (c) {
      c->previous_flags = c->flags;
      c->flags |= FLAG_HOT;
      d = std::max(d, c->on_hot_changed(true));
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
      old->previous_flags = old->flags;
      old->flags &= ~FLAG_PRESSED;
      d = std::max(d, old->on_pressed_changed(false));
      post_command(old->id, BN_UNPUSHED);
    }
    pressed_ = c;
    if (c) {
      c->previous_flags = c->flags;
      c->flags |= FLAG_PRESSED;
      d = std::max(d, c->on_pressed_changed(true));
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
      old->previous_flags = old->flags;
      old->flags &= ~FLAG_FOCUSED;
      d = std::max(d, old->on_focus_changed(false));
      post_command(old->id, BN_KILLFOCUS);
    }
    focused_ = c;
    if (c) {
      c->previous_flags = c->flags;
      c->flags |= FLAG_FOCUSED;
      d = std::max(d, c->on_focus_changed(true));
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
    // The bars take their room from the content while they have something to scroll.
    h_scroll.set_page(content.width());
    v_scroll.set_page(content.height());
    const Rect h_bar{content.left + 1, content.bottom - 1 - kScrollMetric, content.right - 1,
                     content.bottom - 1};
    if (h_scroll.draw(cr, h_bar))
      content.bottom = h_bar.top;
    const Rect v_bar{content.right - kScrollMetric, content.top + 1, content.right - 1,
                     content.bottom - 1};
    if (v_scroll.draw(cr, v_bar))
      content.right = v_bar.left;
    h_scroll.set_page(content.width());
    v_scroll.set_page(content.height());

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
    use_rgba_visual();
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
    int notches = 0;
    switch (e->direction) {
    case GDK_SCROLL_UP: notches = 1; break;
    case GDK_SCROLL_DOWN: notches = -1; break;
    case GDK_SCROLL_SMOOTH:
      wheel_units_ -= e->delta_y * 120.0;
      notches = int(wheel_units_ / 120.0);
      wheel_units_ -= notches * 120.0;
      break;
    default: break;
    }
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
  bool composited() const
  {
    auto screen = const_cast<LayeredWindowImpl *>(this)->get_screen();
    return screen && screen->is_composited();
  }

  void use_rgba_visual()
  {
    auto screen = this->get_screen();
    if (auto visual = screen ? screen->get_rgba_visual() : Glib::RefPtr<Gdk::Visual>())
      gtk_widget_set_visual(GTK_WIDGET(this->gobj()), visual->gobj());
  }

  // Without compositing the shadow margins are cut off from both drawing and input.
  void apply_style()
  {
    auto gdk_window = this->get_window();
    if (!gdk_window)
      return;
    if (is_layered() || (shadow_right == 0 && shadow_bottom == 0)) {
      gdk_window->shape_combine_region(Cairo::RefPtr<Cairo::Region>(), 0, 0);
      gdk_window->input_shape_combine_region(Cairo::RefPtr<Cairo::Region>(), 0, 0);
      return;
    }
    Cairo::RectangleInt r{0, 0, std::max(this->get_allocated_width() - shadow_right, 0),
                          std::max(this->get_allocated_height() - shadow_bottom, 0)};
    auto region = Cairo::Region::create(r);
    gdk_window->shape_combine_region(region, 0, 0);
    gdk_window->input_shape_combine_region(region, 0, 0);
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
    auto it = std::find(stops.begin(), stops.end(), focused_);
    Component *next;
    if (it == stops.end())
      next = backwards ? stops.back() : stops.front();
    else if (backwards)
      next = it == stops.begin() ? stops.back() : *(it - 1);
    else
      next = it + 1 == stops.end() ? stops.front() : *(it + 1);
    start_animation(set_focused(next));
    return true;
  }

  void update_cursor()
  {
    auto gdk_window = this->get_window();
    if (!gdk_window)
      return;
    if (hot_cursor)
      gdk_window->set_cursor(Gdk::Cursor::create(this->get_display(), hot_cursor));
    else
      gdk_window->set_cursor();
  }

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

  // Tool-window traits: no frame, no taskbar entry, above others, not activated on mapping.
  void create(const Rect &rect, const Glib::ustring &title, bool visible)
  {
    this->set_decorated(false);
    this->set_skip_taskbar_hint(true);
    this->set_skip_pager_hint(true);
    this->set_keep_above(true);
    this->set_focus_on_map(false);
    this->set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);
    this->set_title(title);
    gtk_widget_set_visual(GTK_WIDGET(this->gobj()), nullptr);
    if (auto screen = this->get_screen(); screen && screen->get_rgba_visual())
      gtk_widget_set_visual(GTK_WIDGET(this->gobj()), screen->get_rgba_visual()->gobj());
    this->set_default_size(rect.width(), rect.height());
    this->resize(rect.width(), rect.height());
    this->move(rect.left, rect.top);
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
