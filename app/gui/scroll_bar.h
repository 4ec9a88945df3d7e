// The scroll bars of a layered window: drawn into its surface, fed with its mouse input.
// Vertical and horizontal bars share the logic, along y or along x.
#pragma once

#include "gui_helpers.h"
#include "scroll_range.h"

#include <cairomm/context.h>

#include <array>
#include <optional>

namespace Rux::GUI
{
class IScrollCB
{
public:
  virtual ~IScrollCB() = default;
  virtual void on_scroll(int orientation_id, int position, int range, int page) = 0;
};

struct Point
{
  int x = 0, y = 0;
};

class ScrollBar
{
public:
  enum Part
  {
    FIRST_ARROW,
    SECOND_ARROW,
    THUMB,
    TRACK_BEFORE,
    TRACK_AFTER,
    PART_COUNT
  };
  using States = std::array<int, PART_COUNT>;
  static constexpr States kNormal{1, 5, 1, 1, 1};

  explicit ScrollBar(bool vertical) : vertical_(vertical) {}
  virtual ~ScrollBar() = default;

  int button_size = 0;
  int orientation_id = -1;
  IScrollCB *callback = nullptr;
  int line_step = 1;
  int page_step = 10;
  int drag_offset = 0;

  int position() const { return range_.position; }
  int range() const { return range_.length; }
  int page() const { return range_.page; }
  const States &part_states() const { return states_; }
  bool dragging() const { return pressed_[THUMB]; }

  void set_range(int length) { range_.set_range(length); }
  // The bar's numbers themselves, for a list that empties them under its own lock.
  ScrollRange &range_state() { return range_; }

  // 0 < page < range.
  bool is_active() const { return range_.page > 0 && range_.page < range_.length; }

  // Clamped to 0 .. range - page; true (and the callback told) when it changed.
  bool set_position(int p)
  {
    p = std::max(std::min(p, range_.length - range_.page), 0);
    if (p == range_.position)
      return false;
    range_.position = p;
    if (callback)
      callback->on_scroll(orientation_id, range_.position, range_.length, range_.page);
    return true;
  }

  void set_page(int extent)
  {
    range_.page = std::min(extent, range_.length);
    range_.position = std::max(std::min(range_.position, range_.length - range_.page), 0);
  }

  bool set_part_states(const States &s)
  {
    const bool changed = s != states_;
    states_ = s;
    return changed;
  }

  // The bar works only while it is active and its track has room: no input, no division.
  bool usable(const Rect &rect) const { return is_active() && track_length(rect) > 0; }

  int track_length(const Rect &rect) const
  {
    return (vertical_ ? rect.height() : rect.width()) - 2 * button_size;
  }

  // Thumb span along the bar, in client pixels.
  std::pair<int, int> thumb_span(const Rect &rect) const
  {
    const int64_t L = track_length(rect), start = along_start(rect) + button_size;
    return {int(start + int64_t(range_.position) * L / range_.length),
            int(start + int64_t(range_.position + range_.page) * L / range_.length)};
  }

  // Paints the bar at rect's top-left corner through cr (over what is there); false, and
  // nothing painted, while the bar cannot be used.
  bool draw(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &rect) const;

  bool on_mouse_move(const std::optional<Rect> &rect, const std::optional<Point> &point)
  {
    if (dragging() && rect && point && usable(*rect)) {
      const int64_t L = track_length(*rect);
      set_position(int((int64_t(along(*point)) - drag_offset - along_start(*rect) - button_size) *
                       range_.length / L));
      return false;
    }
    return set_part_states(hover_states(rect, point, false));
  }

  bool on_button_down(const Rect &rect, const Point &point)
  {
    if (!usable(rect) || !inside(rect, point))
      return false;
    const auto [thumb_start, thumb_end] = thumb_span(rect);
    const int p = along(point);
    drag_offset = p - thumb_start;
    const Part part = part_at(rect, p);
    pressed_[part] = true;
    States s = kNormal;
    s[part] = part == SECOND_ARROW ? 7 : 3;
    const bool changed = set_part_states(s);
    switch (part) {
    case FIRST_ARROW: set_position(range_.position - line_step); break;
    case SECOND_ARROW: set_position(range_.position + line_step); break;
    case TRACK_BEFORE: set_position(range_.position - page_step); break;
    case TRACK_AFTER: set_position(range_.position + page_step); break;
    default: break;
    }
    return changed;
  }

  bool on_button_up(const std::optional<Rect> &rect, const std::optional<Point> &point)
  {
    pressed_ = {};
    return set_part_states(hover_states(rect, point, true));
  }

private:
  int along(const Point &p) const { return vertical_ ? p.y : p.x; }
  int along_start(const Rect &r) const { return vertical_ ? r.top : r.left; }
  int along_end(const Rect &r) const { return vertical_ ? r.bottom : r.right; }

  static bool inside(const Rect &r, const Point &p)
  {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
  }

  Part part_at(const Rect &rect, int p) const
  {
    const auto [thumb_start, thumb_end] = thumb_span(rect);
    if (p < along_start(rect) + button_size)
      return FIRST_ARROW;
    if (p >= along_end(rect) - button_size)
      return SECOND_ARROW;
    if (p < thumb_start)
      return TRACK_BEFORE;
    if (p >= thumb_end)
      return TRACK_AFTER;
    return THUMB;
  }

  States hover_states(const std::optional<Rect> &rect, const std::optional<Point> &point,
                      bool released) const
  {
    if (!rect || !point || !usable(*rect) || !inside(*rect, *point))
      return kNormal;
    const Part part = part_at(*rect, along(*point));
    States s = kNormal;
    const bool pressed = !released && pressed_[part];
    s[part] = part == SECOND_ARROW ? (pressed ? 7 : 6) : (pressed ? 3 : 2);
    return s;
  }

  bool vertical_;
  ScrollRange range_;
  States states_ = kNormal;
  std::array<bool, PART_COUNT> pressed_{};
};
}  // namespace Rux::GUI
