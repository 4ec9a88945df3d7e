// The drawn window frame. The window manager draws nothing (the window is undecorated): the
// caption is the first child of the window's box, and moving and resizing are asked of the
// window manager from our own hit test.

#include "zunaui-frame-window.h"

#include <algorithm>
#include <array>

#include "zunaui-win32-resource-provider.h"

namespace Zunaui {

namespace {

// Caption pictures by resource number, loaded once per process on first paint and kept.
enum Picture {
  // These numbers must stay consecutive from kEmblem on: picture() turns a number into a cache
  // slot by subtraction, so kUnpinnedPicture lands in slot 7, the last of its eight.
  kEmblem = 24577,
  kStrip = 24578,
  kMinimizePicture = 24579,
  kRestorePicture = 24580,
  kMaximizePicture = 24581,
  kClosePicture = 24582,
  kPinnedPicture = 24583,
  kUnpinnedPicture = 24584
};

// Returns a picture that the cache keeps and owns, so callers must not unref it. Null comes back
// for a number outside the range or a failed load; a failed load leaves its slot empty, so the
// next paint tries again and logs again.
GdkPixbuf *picture(int number) {
  static GdkPixbuf *loaded[8] = {};
  int index = number - kEmblem;
  if (index < 0 || index >= 8)
    return nullptr;
  if (!loaded[index]) {
    // The pictures live in the provider's GResource, registered with its type.
    g_type_class_unref(g_type_class_ref(ZUNAUI_TYPE_WIN32_RESOURCE_PROVIDER));
    gchar *path = g_strdup_printf("/org/zuna/zunaui/frame/%d.png", number);
    GError *error = nullptr;
    loaded[index] = gdk_pixbuf_new_from_resource(path, &error);
    if (!loaded[index]) {
      g_warning("No caption picture %d: %s", number, error->message);
      g_error_free(error);
    }
    g_free(path);
  }
  return loaded[index];
}

// Draws frame `index` (each `frame_width` wide) of a strip into the box x, y, w, h, stretched
// when the box is wider than a frame.
void draw_frame(const Cairo::RefPtr<Cairo::Context> &cr, int number, int index, int frame_width,
                double x, double y, double w, double h) {
  // A missing picture or an empty box draws nothing, so callers pass computed sizes unchecked,
  // such as w - 16 in a very narrow caption.
  GdkPixbuf *strip = picture(number);
  if (!strip || w <= 0 || h <= 0)
    return;
  cr->save();
  cr->rectangle(x, y, w, h);
  cr->clip();
  cr->translate(x, y);
  // One frame is scaled to fill the box: an 8-pixel frame in a 384-pixel box is stretched 48
  // times. The source is set after this because cairo ties a pattern to the transformation in
  // force at that moment, so the frame offset below is in unscaled picture pixels.
  cr->scale(w / frame_width, h / gdk_pixbuf_get_height(strip));
  gdk_cairo_set_source_pixbuf(cr->cobj(), strip, -static_cast<double>(index) * frame_width, 0);
  // Without PAD, scaling would blend transparent pixels into the outer edges of the picture.
  cairo_pattern_set_extend(cairo_get_source(cr->cobj()), CAIRO_EXTEND_PAD);
  cr->rectangle(0, 0, frame_width, gdk_pixbuf_get_height(strip));
  cr->fill();
  cr->restore();
}

// What the window manager may do with a window without a maximize box, listed one by one:
// window managers differ on FUNC_ALL with bits taken away.
constexpr Gdk::WMFunction kNoMaximizeFunctions = static_cast<Gdk::WMFunction>(
    GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE);

void set_grey(const Cairo::RefPtr<Cairo::Context> &cr, int level) {
  cr->set_source_rgb(level / 255.0, level / 255.0, level / 255.0);
}

// The caption buttons: 18-pixel square pictures from y 7, the close button's 22 pixels from the
// right edge, the others 18 pixels each leftwards. The pointer finds a button down to y 25, one
// row below its picture.
constexpr int kButtonSize = 18, kButtonTop = 7, kButtonHitHeight = 19, kCloseFromRight = 22;

}  // namespace

// Takes over the look and pointer handling of a window it does not own: the caption and the client
// area are stacked in one box, and the handlers connected here feed window events into hit_test
// and the button states. The window must not be realized yet, since its visual is chosen here.
FrameChrome::FrameChrome(Gtk::Window &window, bool pin_enabled, bool minimize_maximize,
                         const Metrics &metrics)
    : window_(window),
      metrics_(metrics),
      pin_enabled_(pin_enabled),
      minimize_maximize_(minimize_maximize) {
  window_.set_decorated(false);
  window_.set_app_paintable(true);
  // Clear corners need an alpha channel; without one they show the border colour.
  if (Glib::RefPtr<Gdk::Visual> visual = window_.get_screen()->get_rgba_visual())
    gtk_widget_set_visual(GTK_WIDGET(window_.gobj()), visual->gobj());
  Gdk::Geometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  window_.set_geometry_hints(window_, hints, Gdk::HINT_MIN_SIZE);

  caption_.set_size_request(-1, metrics_.caption);
  // Has to come before the role is set: setting a role asks for the accessible, which would then
  // be created without the buttons as parts.
  expose_accessible_parts(caption_, this);
  set_accessible_role(caption_, ATK_ROLE_TITLE_BAR);
  caption_.add_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK |
                      Gdk::BUTTON_RELEASE_MASK | Gdk::LEAVE_NOTIFY_MASK);
  caption_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context> &cr) {
    paint_caption(cr, caption_.get_allocated_width());
    return true;
  });
  // The caption sits at the window's top left corner, so its event coordinates serve as the window
  // coordinates hit_test expects.
  caption_.signal_motion_notify_event().connect([this](GdkEventMotion *event) {
    return pointer_motion(static_cast<int>(event->x), static_cast<int>(event->y),
                          (event->state & GDK_BUTTON1_MASK) != 0);
  });
  caption_.signal_button_press_event().connect([this](GdkEventButton *event) {
    return pointer_press(event, static_cast<int>(event->x), static_cast<int>(event->y));
  });
  caption_.signal_button_release_event().connect([this](GdkEventButton *event) {
    const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
    // A right click opens the menu on release, and on the bare caption alone, not over a button or
    // a resize zone. pointer_press has already consumed the matching press.
    if (event->button == 3 && on_caption_menu && hit_test(x, y) == Hit::kCaption) {
      on_caption_menu(event);
      return true;
    }
    return event->button == 1 && pointer_release(x, y);
  });
  caption_.signal_leave_notify_event().connect([this](GdkEventCrossing *) {
    pointer_leave();
    return false;
  });

  // The margins leave the side and bottom borders uncovered by the client area, so paint_frame's
  // drawing shows there and presses reach the window. The top needs none because the caption fills
  // it.
  client_.set_margin_start(metrics_.border);
  client_.set_margin_end(metrics_.border);
  client_.set_margin_bottom(metrics_.border);
  outer_.pack_start(caption_, Gtk::PACK_SHRINK);
  outer_.pack_start(client_, Gtk::PACK_EXPAND_WIDGET);
  window_.add(outer_);

  // The borders are the window's own area: presses there resize.
  window_.add_events(Gdk::BUTTON_PRESS_MASK);
  window_.signal_button_press_event().connect([this](GdkEventButton *event) {
    return pointer_press(event, static_cast<int>(event->x), static_cast<int>(event->y));
  });
  // The window manager functions can be set only once a GDK window exists. If the maximize box was
  // removed earlier, the flag carries that request to this point.
  window_.signal_realize().connect([this] {
    if (!maximize_box_)
      window_.get_window()->set_functions(kNoMaximizeFunctions);
  });
  window_.signal_window_state_event().connect([this](GdkEventWindowState *event) {
    maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximized_ && !maximize_box_) {
      // A window manager that maximizes all the same (openbox ignores the missing function):
      // undone at once.
      window_.unmaximize();
      // Reset at once, so that painting and hit_test keep the normal borders and resize zones
      // while the request is under way.
      maximized_ = false;
    }
    active_ = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
    bool pinned = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    // A click on the pin changes pinned_ ahead of the window manager, so the confirming event
    // finds no difference and gives no second callback. A change made elsewhere, or a refusal
    // reported here, does go through. The callback carries the button's state bits, not whether
    // the window is pinned.
    if (pinned != pinned_) {
      pinned_ = pinned;
      if (on_button_state)
        on_button_state(kPin, state_[kPin]);
    }
    window_.queue_draw();
    return false;
  });
}

// An assistive tool may still hold the caption's accessible after this object is gone; once
// withdrawn, its parts answer as defunct instead of calling into a dead object.
FrameChrome::~FrameChrome() { withdraw_accessible_parts(caption_); }

// Works before and after the window is realized: with no GDK window yet, the realize handler
// applies the function list. Clearing the state drops any hover or press left on a button that
// will no longer be drawn.
void FrameChrome::remove_maximize_box() {
  maximize_box_ = false;
  set_state(kMaximize, 0);
  if (Glib::RefPtr<Gdk::Window> window = window_.get_window())
    window->set_functions(kNoMaximizeFunctions);
  caption_.queue_draw();
}

void FrameChrome::set_caption_text(const std::string &text) {
  caption_text_ = text;
  set_accessible_name(caption_, text);
  caption_.queue_draw();
}

// Layout, hit test, painting and the accessible parts all follow this one answer, so a hidden
// button disappears from all of them together.
bool FrameChrome::button_visible(Button button) const {
  switch (button) {
    case kMinimize: return minimize_maximize_;
    case kMaximize: return minimize_maximize_ && maximize_box_;
    case kPin: return pin_enabled_;
    default: return true;
  }
}

// Places the visible buttons from the right edge inwards and returns them from left to right. At
// width 400 with all four, close is at x 378, maximize 360, minimize 342 and pin 324; without
// maximize, minimize moves to 360 and pin to 342. paint_caption relies on the first box being the
// leftmost.
std::vector<FrameChrome::ButtonBox> FrameChrome::button_boxes(int width) const {
  std::vector<ButtonBox> boxes;
  int x = width - kCloseFromRight;
  for (Button b : {kClose, kMaximize, kMinimize, kPin}) {
    if (!button_visible(b))
      continue;
    boxes.insert(boxes.begin(), ButtonBox{b, x, kButtonTop, kButtonSize, kButtonHitHeight});
    x -= kButtonSize;
  }
  return boxes;
}

static FrameChrome::Hit button_hit(FrameChrome::Button button) {
  switch (button) {
    case FrameChrome::kMinimize: return FrameChrome::Hit::kMinimize;
    case FrameChrome::kMaximize: return FrameChrome::Hit::kMaximize;
    case FrameChrome::kPin: return FrameChrome::Hit::kPin;
    default: return FrameChrome::Hit::kClose;
  }
}

// Sorts a point in window pixels into one zone. The order of the tests decides overlaps: outside
// first, then the resize zones, the client area, the buttons, and the bare caption for what is
// left.
FrameChrome::Hit FrameChrome::hit_test(int x, int y) const {
  int w = window_.get_allocated_width(), h = window_.get_allocated_height();
  if (x < 0 || y < 0 || x >= w || y >= h)
    return Hit::kNowhere;
  // A fixed-size window (the modal dialogs) has no resize zones.
  if (!maximized_ && window_.get_resizable()) {
    // A thin frame around the caption, the full border (at least 4 pixels) below it.
    const int border = std::max(metrics_.border, 4);
    // With a border of 8 and a caption 33 high, x 5 is caption at y 10 but left edge at y 100. The
    // 4 pixels beside the caption end exactly where the close button begins: its box stops before
    // w - 4, so resizing does not eat into it.
    int side = y < metrics_.caption ? 4 : border;
    bool left = x < side, right = x >= w - side;
    // Rows 0 to 3 belong to the top edge, with the corners as wide as the border. The corners are
    // tested before the sides, otherwise a corner would resize in one direction only.
    if (y < 4)
      return x < border ? Hit::kTopLeft : x >= w - border ? Hit::kTopRight : Hit::kTop;
    if (y >= h - border)
      return x < border ? Hit::kBottomLeft : x >= w - border ? Hit::kBottomRight : Hit::kBottom;
    if (left)
      return Hit::kLeft;
    if (right)
      return Hit::kRight;
  }
  if (y >= metrics_.caption)
    return Hit::kClient;
  for (const ButtonBox &box : button_boxes(w))
    if (x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height)
      return button_hit(box.button);
  return Hit::kCaption;
}

// Writes the button only when it returns true; callers must test the result before reading it.
// hit_edge follows the same rule.
static bool hit_button(FrameChrome::Hit hit, FrameChrome::Button *button) {
  switch (hit) {
    case FrameChrome::Hit::kMinimize: *button = FrameChrome::kMinimize; return true;
    case FrameChrome::Hit::kMaximize: *button = FrameChrome::kMaximize; return true;
    case FrameChrome::Hit::kClose: *button = FrameChrome::kClose; return true;
    case FrameChrome::Hit::kPin: *button = FrameChrome::kPin; return true;
    default: return false;
  }
}

static bool hit_edge(FrameChrome::Hit hit, Gdk::WindowEdge *edge) {
  switch (hit) {
    case FrameChrome::Hit::kLeft: *edge = Gdk::WINDOW_EDGE_WEST; return true;
    case FrameChrome::Hit::kRight: *edge = Gdk::WINDOW_EDGE_EAST; return true;
    case FrameChrome::Hit::kTop: *edge = Gdk::WINDOW_EDGE_NORTH; return true;
    case FrameChrome::Hit::kBottom: *edge = Gdk::WINDOW_EDGE_SOUTH; return true;
    case FrameChrome::Hit::kTopLeft: *edge = Gdk::WINDOW_EDGE_NORTH_WEST; return true;
    case FrameChrome::Hit::kTopRight: *edge = Gdk::WINDOW_EDGE_NORTH_EAST; return true;
    case FrameChrome::Hit::kBottomLeft: *edge = Gdk::WINDOW_EDGE_SOUTH_WEST; return true;
    case FrameChrome::Hit::kBottomRight: *edge = Gdk::WINDOW_EDGE_SOUTH_EAST; return true;
    default: return false;
  }
}

// The single place where button states change. Pointer motion comes through here for each button
// on every move, so the early return is what keeps an unchanged state from causing a repaint and a
// callback. The new state is stored first, so the callback sees it.
void FrameChrome::set_state(Button button, unsigned state) {
  if (state_[button] == state)
    return;
  state_[button] = state;
  caption_.queue_draw();
  if (on_button_state)
    on_button_state(button, state);
}

void FrameChrome::clear_bits(unsigned bits) {
  for (int b = 0; b < kButtonCount; b++)
    set_state(static_cast<Button>(b), state_[b] & ~bits);
}

// Leaves at most one button hovered. The pressed bit survives while the left button is held, so
// sliding off a button and back before releasing still clicks it; once the button is up, a
// leftover press is dropped. Returning false lets other handlers see the motion.
bool FrameChrome::pointer_motion(int x, int y, bool left_down) {
  Button hovered;
  bool over = hit_button(hit_test(x, y), &hovered) && button_visible(hovered);
  for (int b = 0; b < kButtonCount; b++) {
    unsigned state = state_[b];
    state = over && b == hovered ? (state | kHover) : (state & ~kHover);
    if (!left_down)
      state &= ~kPressed;
    set_state(static_cast<Button>(b), state);
  }
  return false;
}

bool FrameChrome::pointer_press(GdkEventButton *event, int x, int y) {
  // The press of a caption menu's right click goes nowhere else.
  if (event->button == 3 && on_caption_menu)
    return hit_test(x, y) == Hit::kCaption;
  // GDK sends double and triple clicks as extra events after the plain presses; letting them
  // through would start a second move or resize.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1)
    return false;
  Hit hit = hit_test(x, y);
  Button button;
  Gdk::WindowEdge edge;
  // A press only marks the button. The action waits for pointer_release, so the user can still
  // back out by moving away.
  if (hit_button(hit, &button)) {
    if (button_visible(button))
      set_state(button, state_[button] | kPressed);
    return true;
  }
  if (hit == Hit::kCaption) {
    // The window manager carries out the move from here, which is why it gets root coordinates and
    // the time of the press.
    window_.begin_move_drag(static_cast<int>(event->button), static_cast<int>(event->x_root),
                            static_cast<int>(event->y_root), event->time);
    return true;
  }
  if (hit_edge(hit, &edge)) {
    window_.begin_resize_drag(edge, static_cast<int>(event->button),
                              static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                              event->time);
    return true;
  }
  return false;
}

bool FrameChrome::pointer_release(int x, int y) {
  Button button;
  bool handled = hit_button(hit_test(x, y), &button);
  // Must be read before the pressed bits are cleared. The press has to belong to the button under
  // the pointer: pressing minimize and releasing over close does nothing.
  bool clicked = handled && (state_[button] & kPressed) && button_visible(button);
  // Clears every button, not just the one under the pointer, because the press may have begun on
  // another. It also comes before the action, so listeners hear of the released state first.
  clear_bits(kPressed);
  if (clicked)
    click(button);
  return handled;
}

// Shared by the pointer and by assistive tools. Maximizing only sends a request here; maximized_
// follows when the window state event arrives.
void FrameChrome::click(Button button) {
  switch (button) {
    case kMinimize: window_.iconify(); break;
    case kMaximize: maximized_ ? window_.unmaximize() : window_.maximize(); break;
    case kClose: window_.close(); break;  // as the window manager's close: delete-event
    case kPin:
      // The window manager confirms through the window state; until then we trust it.
      pinned_ = !pinned_;
      window_.set_keep_above(pinned_);
      caption_.queue_draw();
      if (on_button_state)
        on_button_state(kPin, state_[kPin]);
      break;
    default: break;
  }
}

namespace {
// One set of names for all windows of the process, empty until set_button_names is called.
std::array<std::string, FrameChrome::kButtonCount> &button_names() {
  static std::array<std::string, FrameChrome::kButtonCount> names;
  return names;
}
}  // namespace

void FrameChrome::set_button_names(const std::string &minimize, const std::string &maximize,
                                   const std::string &close, const std::string &pin) {
  // The order must match the values of Button, because accessible_part uses them as the index.
  button_names() = {minimize, maximize, close, pin};
}

int FrameChrome::accessible_part_count() {
  return static_cast<int>(button_boxes(caption_.get_allocated_width()).size());
}

// The index is a place in the left-to-right list of visible buttons, not a Button value: with the
// pin hidden, 0 is minimize and 2 is close. Hiding a button therefore shifts the indexes after it.
bool FrameChrome::accessible_part(int i, AccessiblePart &part) {
  const std::vector<ButtonBox> boxes = button_boxes(caption_.get_allocated_width());
  if (i < 0 || i >= static_cast<int>(boxes.size()))
    return false;
  // The buttons' places as hit_test finds them.
  const ButtonBox &box = boxes[static_cast<size_t>(i)];
  const Button b = box.button;
  part.role = b == kPin ? ATK_ROLE_TOGGLE_BUTTON : ATK_ROLE_PUSH_BUTTON;
  part.name = button_names()[b];
  part.x = box.x;
  part.width = box.width;
  part.y = box.y;
  part.height = box.height;
  part.enabled = !(state_[b] & kDisabled);
  part.checked = b == kPin && pinned_;
  return true;
}

// Acts directly, without passing through the pressed state. The disabled state is tested by the
// calling accessible part, from the enabled flag filled in above.
bool FrameChrome::activate_accessible_part(int i) {
  const std::vector<ButtonBox> boxes = button_boxes(caption_.get_allocated_width());
  if (i < 0 || i >= static_cast<int>(boxes.size()))
    return false;
  click(boxes[static_cast<size_t>(i)].button);
  return true;
}

// Keeps the pressed bit, so that a held button looks pressed again when the pointer returns.
void FrameChrome::pointer_leave() { clear_bits(kHover); }

void FrameChrome::paint_frame(const Cairo::RefPtr<Cairo::Context> &cr, int w, int h) {
  cr->save();
  // SOURCE replaces the pixels with transparent ones; the default operator would blend a fully
  // transparent colour and change nothing. This is what leaves the rounded corners clear.
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source_rgba(0, 0, 0, 0);
  cr->paint();
  cr->restore();
  // Guarantees a span of at least 1 below, which is used as a divisor.
  if (w < 2 || h < 34)
    return;
  cr->save();
  if (!maximized_) {
    // Only the top corners are rounded.
    const double r = 5;
    cr->begin_new_path();
    cr->move_to(0, h);
    cr->line_to(0, r);
    cr->arc(r, r, r, G_PI, 1.5 * G_PI);
    cr->arc(w - r, r, r, 1.5 * G_PI, 2 * G_PI);
    cr->line_to(w, h);
    cr->close_path();
    cr->clip();
  }
  double span = h - 33;
  auto gradient = Cairo::LinearGradient::create(0, 32, 0, 32 + span);
  gradient->add_color_stop_rgb(0, 0xE1 / 255.0, 0xE1 / 255.0, 0xE1 / 255.0);
  // The shade lightens over the first 200 pixels and then stays even. At height 433 the span is
  // 400 and this stop sits at 0.5; at height 133 the span is 100, and the result of 2 is capped to
  // 1.
  gradient->add_color_stop_rgb(std::min(1.0, 200 / span), 0xF8 / 255.0, 0xF8 / 255.0,
                               0xF8 / 255.0);
  gradient->add_color_stop_rgb(1, 0xF8 / 255.0, 0xF8 / 255.0, 0xF8 / 255.0);
  cr->set_source(gradient);
  const int b = metrics_.border, c = metrics_.caption;
  // A 1-pixel border with nothing under the caption strip leaves no area to fill. Otherwise the
  // four boxes keep off the outermost pixel, which the grey outline takes: at width 400 and border
  // 4 they cover x 1 to 3 and 396 to 398 at the sides.
  if (b > 1 || c > kCaptionStrip) {
    cr->rectangle(1, 32, b - 1, span);
    cr->rectangle(w - b, 32, b - 1, span);
    cr->rectangle(b, 32, w - 2 * b, c - kCaptionStrip);
    cr->rectangle(b, h - b, w - 2 * b, b - 1);
    cr->fill();
  }
  if (!maximized_) {
    set_grey(cr, 0x9E);
    cr->rectangle(0, 32, 1, h - 32);
    cr->rectangle(w - 1, 32, 1, h - 32);
    cr->rectangle(0, h - 1, w, 1);
    cr->fill();
  }
  cr->restore();
}

void FrameChrome::paint_caption(const Cairo::RefPtr<Cairo::Context> &cr, int w) {
  const std::vector<ButtonBox> boxes = button_boxes(w);
  int a = active_ ? 1 : 0;
  // The strip holds left, middle and right pieces, frames 0 to 2 for an inactive window and 3 to 5
  // for an active one. The ends keep their 8 pixels and only the middle piece is stretched.
  draw_frame(cr, kStrip, 3 * a, 8, 0, 0, 8, kCaptionStrip);
  draw_frame(cr, kStrip, 3 * a + 2, 8, w - 8, 0, 8, kCaptionStrip);
  draw_frame(cr, kStrip, 3 * a + 1, 8, 8, 0, w - 16, kCaptionStrip);
  if (metrics_.dialog) {
    // The window text, white and bold, from x 10 up to the buttons, cut with an ellipsis.
    if (!caption_text_.empty()) {
      auto layout = caption_.create_pango_layout(caption_text_);
      Pango::FontDescription font = caption_.get_pango_context()->get_font_description();
      font.set_weight(Pango::WEIGHT_BOLD);
      layout->set_font_description(font);
      layout->set_ellipsize(Pango::ELLIPSIZE_END);
      const int buttons_left = boxes.empty() ? w : boxes.front().x;
      // With the leftmost button at x 378 the text gets 364 pixels. The lower limit of 1 matters
      // because Pango reads a width of -1 as no limit, which would turn the ellipsis off.
      layout->set_width(std::max(1, buttons_left - 4 - 10) * PANGO_SCALE);
      int tw, th;
      layout->get_pixel_size(tw, th);
      cr->set_source_rgb(1, 1, 1);
      cr->move_to(10, (kCaptionStrip - th) / 2);
      layout->show_in_cairo_context(cr);
    }
  } else {
    // The emblem is centred over the whole width, ignoring the buttons, and has one frame for each
    // of the inactive and active looks.
    draw_frame(cr, kEmblem, a, 145, (w - 145) / 2, 7, 145, 18);
  }
  if (!metrics_.dialog && !caption_text_.empty()) {
    auto layout = caption_.create_pango_layout(caption_text_);
    layout->set_font_description(Pango::FontDescription("Arial 7"));
    layout->set_width((w - 7) * PANGO_SCALE);
    int tw, th;
    layout->get_pixel_size(tw, th);
    cr->set_source_rgb(1, 1, 1);
    cr->move_to(7, (kCaptionStrip - th) / 2);
    layout->show_in_cairo_context(cr);
  }
  auto picture_of = [this](Button button) {
    switch (button) {
      case kMinimize: return kMinimizePicture;
      case kMaximize: return maximized_ ? kRestorePicture : kMaximizePicture;
      case kPin: return pinned_ ? kPinnedPicture : kUnpinnedPicture;
      default: return kClosePicture;
    }
  };
  for (const ButtonBox &box : boxes) {
    const int picture = picture_of(box.button);
    unsigned s = state_[box.button];
    // Frames are disabled, normal, hovered and pressed, in that order. Disabled wins over the
    // rest, and pressed shows only while the pointer is also over the button, so sliding off a
    // held button brings back frame 1.
    int frame = (s & kDisabled) ? 0 : !(s & kHover) ? 1 : (s & kPressed) ? 3 : 2;
    // Uses the picture's 18 pixels for the height, not the box's 19, whose extra row is for the
    // pointer alone.
    draw_frame(cr, picture, frame, kButtonSize, box.x, box.y, kButtonSize, kButtonSize);
  }
}

// Fixed English identifiers, separate from the names given to set_button_names. The argument must
// be one of the four real buttons, as it indexes the table directly; the string is static and not
// to be freed.
const char *FrameChrome::button_name(Button button) {
  static const char *const names[] = {"minimize", "maximize", "close", "pin"};
  return names[button];
}

}  // namespace Zunaui
