// The contact-list windows' family: a scrollable list of contact rows six rows high over a
// footer band. Selecting a row expands it; rows fade their hover and press states; the hovered
// or selected row shows a call button, the expanded row its links. The concrete window (T)
// supplies the row texts, the footer text, the link actions and where the rows come from.
//
// Threads: fills may come from any thread. Every change and every walk of the rows holds the
// row lock; the render holds it for the whole frame and takes the components' lock inside it.
// Off the main thread nothing touches GTK: renders and animations are posted to the main loop.
#pragma once

#include "layered_window.h"
#include "list_text.h"
#include "rux_controls.h"

#include <cxxkez.h>

#include <gtkmm/drawingarea.h>

#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace Rux::GUI
{
enum RowFlag : unsigned {
  ROW_SELECTED = 1,
  ROW_HOVERED = 2,
  ROW_PRESSED = 4,
  ROW_EXPANDED = 0x10,
};

// State flags of a row's part.
enum ItemFlag : unsigned {
  ITEM_HOVERED = 2,
  ITEM_PRESSED = 4,
};

// One row's data: its contact, the one address the row calls and what else the window keeps.
template <class Item> struct PbContactContainer {
  Kez::PbContact contact;
  Kez::ContactMethod method;
  std::shared_ptr<Item> item;
};

// A row's state and height, whatever it shows.
struct ListRowState {
  uint64_t state_start = 0;
  uint64_t state_duration = 0;
  uint64_t height_start = 0;
  uint64_t height_duration = 0;
  int current_height = 0;
  int target_height = 0;
  // What the frame being painted shows: between the current and the target height.
  int shown_height = 0;
  unsigned previous_flags = 0;
  unsigned flags = 0;

  // New flags = (old & ~clear) | set, faded over duration (at once without one).
  void set_state(unsigned clear, unsigned set, uint64_t duration);
  // The height at now, between the current and the target height.
  int height_at(uint64_t now) const;
};

template <class Container> struct ListRow : ListRowState {
  Container data;
};

// Progress of a fade at now: 0 .. 1, 1 without duration.
double fade_progress(uint64_t start, uint64_t duration, uint64_t now);

// A clickable part drawn inside a row; its rectangle is relative to the row's origin.
class ListItemComponent
{
public:
  virtual ~ListItemComponent() = default;
  unsigned previous_flags = 0;
  unsigned flags = 0;
  uint64_t fade_ms = 0;
  uint64_t fade_start = 0;
  bool visible = true;
  RectF rect;

  // New flags = (old & ~clear) | set; returns the fade duration.
  uint64_t set_state(unsigned clear, unsigned set, uint64_t tick);
  bool contains(double x, double y) const;
  virtual void paint(const Cairo::RefPtr<Cairo::Context> &cr, double ox, double oy,
                     const Pango::FontDescription &font, unsigned row_previous, unsigned row_flags,
                     uint64_t tick) = 0;
  virtual const char *cursor() const { return nullptr; }
};

class ListCallButton : public ListItemComponent
{
public:
  ListCallButton();
  Cairo::RefPtr<Cairo::ImageSurface> strip;
  static int frame_of(unsigned flags);
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, double ox, double oy,
             const Pango::FontDescription &font, unsigned, unsigned, uint64_t tick) override;
};

// A text link drawn in an expanded row, underlined under the pointer.
class ListItemLink : public ListItemComponent
{
public:
  ListItemLink(unsigned string_id, bool shown);
  Glib::ustring text;
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, double ox, double oy,
             const Pango::FontDescription &font, unsigned row_previous, unsigned row_flags,
             uint64_t tick) override;
  const char *cursor() const override { return "pointer"; }
};

// Measures of the list from the GUI font's dialog units, computed once.
struct ListGeometry {
  int margin_x = 0, margin_y = 0;
  int icon_gap = 0;
  int line_height = 0;
  int row_height = 0;
  int expansion_height = 0;
  int footer_height = 0;
  Size call_button;
  int status_column = 0; // the presence label's column, 50 horizontal units
  bool operator==(const ListGeometry &) const = default;
};
ListGeometry list_geometry(const DialogBase &base);

// Fill colours of a row background at a strength (0..1); see paint_row_background.
void paint_row_background(const Cairo::RefPtr<Cairo::Context> &cr, const RectF &r,
                          unsigned previous_flags, unsigned flags, double progress);

// Text in a box: one line, vertically centred, end ellipsis; returns the drawn width.
int draw_row_string(const Cairo::RefPtr<Cairo::Context> &cr, const Glib::ustring &text,
                    const Pango::FontDescription &font, double x, double y, double w, double h,
                    uint32_t argb, bool underline = false);

// The footer band: its fill, its top line and the text.
void paint_list_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band,
                       const ListGeometry &g, const Glib::ustring &text);

// The colours of a row's first line and of its other texts.
constexpr uint32_t kPrimaryText = 0xFF333333;
constexpr uint32_t kSecondaryText = 0xFF7E7F81;

// A contact row's text: icon, line 1 (up to the status column when there is a status), line 2,
// and the focus rectangle when show_focus.
void paint_contact_text(const Cairo::RefPtr<Cairo::Context> &cr, const ListGeometry &g,
                        const RectF &text, const Cairo::RefPtr<Cairo::ImageSurface> &icon,
                        const Glib::ustring &line1, const Glib::ustring &line2,
                        const Glib::ustring *status, bool show_focus);

// Places the call button at the right of a row that wide and the links side by side on the
// expanded row's last line.
void layout_row_items(const ListGeometry &g, int row_width, ListCallButton &call_button,
                      const std::array<ListItemLink *, 3> &links);

// Hovers the visible items under (x, y), relative to the row, and leaves the others; returns
// the first hovered item's cursor, longest the longest fade.
const char *hover_row_items(const std::array<ListItemComponent *, 4> &items, double x, double y,
                            uint64_t &longest);

// What a row shows, for the tests' dumps.
struct RowView {
  int index = 0;
  int x = 0, y = 0, h = 0;
  Glib::ustring line1, line2, status;
  unsigned icon = 0;
  bool selected = false, expanded = false, framed = false;
  std::vector<Glib::ustring> expanded_lines;
  struct Link {
    Glib::ustring text;
    int x, y, w, h;
  };
  std::vector<Link> links;
};

// The visible links of a row whose origin is at (left, top).
void add_link_views(RowView &v, const std::array<ListItemLink *, 3> &links, int left, int top);

// A row as assistive technologies see it: a list item named by its first line and described by
// its other lines, top and height in window pixels.
void describe_row_part(const RowView &v, const Rect &area, int top, int height, bool enabled,
                       bool selected, Zunaui::AccessiblePart &part);

// The footer's text as a label where the footer band paints it; false without a text.
bool list_footer_part(const Glib::ustring &text, const Rect &band, const ListGeometry &g,
                      bool enabled, Zunaui::AccessiblePart &part);

template <class T, class Container>
class LayeredListWindowImpl : public LayeredWindowImpl<T, Gtk::DrawingArea>
{
  using Window = LayeredWindowImpl<T, Gtk::DrawingArea>;

public:
  using Row = ListRow<Container>;

  explicit LayeredListWindowImpl(int rows_per_page)
      : Window(204, 204, 204, 204), rows_per_page(rows_per_page)
  {
    geometry = list_geometry(measure_dialog_base(get_default_gui_font()));
    this->footer_height = geometry.footer_height;
    this->bind_scroll_bars();
    this->v_scroll.line_step = geometry.row_height;
    this->v_scroll.page_step = rows_per_page * geometry.row_height;
    this->set_valign(Gtk::ALIGN_START);
    this->set_halign(Gtk::ALIGN_START);
    Zunaui::set_accessible_role(*this, ATK_ROLE_LIST);
  }

  ~LayeredListWindowImpl() override
  {
    *alive_ = false;
    active_changed_.disconnect();
    std::lock_guard guard(row_lock);
    clear_items();
  }

  // Hooks of the row level (T hides them).
  void layout_parts(int) {}
  void paint_row(const Cairo::RefPtr<Cairo::Context> &, Row &, const RectF &, double, uint64_t) {}
  void add_row_parts(RowView &, int, int) {}
  void clear_parts_hover() {}
  void hover_parts(double, double, const Rect &) {}
  void on_pressed_row_changed(Row *, Row *) {}
  bool contact_key(guint) { return false; }
  bool on_row_double_click() { return false; }
  void describe_row(Row &, RowView &) {}

  int rows_per_page;
  ListGeometry geometry;
  std::recursive_mutex row_lock;

  // Sizes the window: width as asked, height six collapsed rows and the footer.
  void create(int width, int)
  {
    this->set_size_request(width + this->shadow_right,
                           rows_per_page * geometry.row_height + this->footer_height +
                               this->caption_height + this->shadow_bottom);
  }

  // Asks the parent to close (the frame handles it).
  sigc::signal<void> &signal_close_request() { return close_request_; }
  void request_close() { close_request_.emit(); }

  // Rows -------------------------------------------------------------------------------------
  void append_row(Container c)
  {
    std::lock_guard guard(row_lock);
    Row &r = rows_.emplace_back();
    r.data = std::move(c);
    r.state_start = r.height_start = ui_clock();
    r.current_height = r.target_height = geometry.row_height;
    this->v_scroll.set_range(this->v_scroll.range() + geometry.row_height);
  }

  void clear_items()
  {
    clear_rows(row_lock, rows_, selected_, pressed_, hovered_, this->v_scroll.range_state());
  }

  size_t row_count()
  {
    std::lock_guard guard(row_lock);
    return rows_.size();
  }
  int index_of(const Row *row)
  {
    std::lock_guard guard(row_lock);
    int i = 0;
    for (Row &r : rows_) {
      if (&r == row)
        return i;
      ++i;
    }
    return -1;
  }
  Row *row_at_index(int index)
  {
    std::lock_guard guard(row_lock);
    if (index < 0)
      return nullptr;
    for (Row &r : rows_)
      if (index-- == 0)
        return &r;
    return nullptr;
  }
  Row *selected_row() { return selected_; }
  Row *hovered_row() { return hovered_; }
  Row *pressed_row() { return pressed_; }
  int selected_index()
  {
    std::lock_guard guard(row_lock);
    return index_of(selected_);
  }

  // The first row whose summed height passes the content offset.
  Row *row_at_offset(int offset, int *index = nullptr)
  {
    std::lock_guard guard(row_lock);
    int sum = 0, i = 0;
    for (Row &r : rows_) {
      sum += r.current_height;
      if (sum > offset) {
        if (index)
          *index = i;
        return &r;
      }
      ++i;
    }
    return nullptr;
  }

  // The rows area in window pixels: the client less caption, footer and active bars.
  Rect rows_area()
  {
    Rect a{0, this->caption_height, this->get_allocated_width() - this->shadow_right,
           this->get_allocated_height() - this->shadow_bottom - this->footer_height};
    if (this->v_scroll.is_active())
      a.right -= Window::kScrollMetric + 1;
    if (this->h_scroll.is_active())
      a.bottom -= Window::kScrollMetric + 1;
    return a;
  }

  Row *row_at_point(double x, double y, Rect *rect = nullptr)
  {
    std::lock_guard guard(row_lock);
    const Rect area = rows_area();
    if (x < area.left || x >= area.right || y < area.top || y >= area.bottom)
      return nullptr;
    const int target = int(y) + this->v_scroll.position() - this->caption_height;
    int sum = 0;
    for (Row &r : rows_) {
      const int top = sum;
      sum += r.current_height;
      if (sum > target) {
        if (rect)
          *rect = Rect{area.left, area.top + top - this->v_scroll.position(), area.right,
                       area.top + sum - this->v_scroll.position()};
        return &r;
      }
    }
    return nullptr;
  }

  // The row's state with a fade.
  void set_row_state(Row *r, unsigned clear, unsigned set, uint64_t duration)
  {
    if (r)
      r->set_state(clear, set, duration);
  }

  void set_target_height(Row *r, int h)
  {
    // The shown height so far becomes the animation's start.
    const uint64_t now = ui_clock();
    r->current_height = r->height_at(now);
    this->v_scroll.set_range(this->v_scroll.range() + h - r->target_height);
    r->target_height = h;
    r->height_start = now;
    r->height_duration = 130;
    request_animation(130);
  }

  void toggle_expansion(Row *new_row, Row *old_row)
  {
    if (new_row) {
      new_row->flags |= ROW_EXPANDED;
      set_target_height(new_row, new_row->target_height + geometry.expansion_height);
    }
    if (old_row) {
      old_row->flags &= ~ROW_EXPANDED;
      set_target_height(old_row, old_row->target_height - geometry.expansion_height);
    }
  }

  void select_row(Row *row)
  {
    std::lock_guard guard(row_lock);
    if (row == selected_)
      return;
    Row *old = selected_;
    static_cast<T *>(this)->toggle_expansion(row, old);
    set_row_state(old, ROW_SELECTED, 0, 130);
    selected_ = row;
    set_row_state(row, 0, ROW_SELECTED, 130);
    if (row)
      scroll_into_view(row);
  }

  void scroll_into_view(Row *row)
  {
    // The bar's page is clamped to the length it had when the list last painted; a row that
    // grew since (a selection's expansion) would otherwise scroll the list by its growth.
    this->v_scroll.set_page(rows_area().height());
    int top = 0;
    for (Row &r : rows_) {
      if (&r == row)
        break;
      top += r.target_height;
    }
    const int pos = this->v_scroll.position(), page = this->v_scroll.page();
    if (top + row->target_height > pos + page)
      this->v_scroll.set_position(top + row->target_height - page);
    else if (top < pos)
      this->v_scroll.set_position(top);
  }

  // Runs `work` from the main loop with no lock held, unless the window is gone by then.
  template <class Work> void on_main_loop(Work work)
  {
    Glib::signal_idle().connect_once([alive = alive_, work = std::move(work)]() mutable {
      if (*alive)
        work();
    });
  }

  // From any thread.
  void request_animation(uint64_t ms)
  {
    on_main_loop([this, ms] { this->start_animation(ms); });
  }

  void request_update() { this->layered_window_post_update(); }

  // The rebuild every fill follows: selection index and position kept.
  template <class Fill> void rebuild_rows(Fill fill)
  {
    std::lock_guard guard(row_lock);
    const int selected = index_of(selected_);
    const int position = this->v_scroll.position(), page = this->v_scroll.page();
    clear_items();
    fill();
    this->v_scroll.set_page(page);
    if (selected >= 0)
      if (Row *r = row_at_index(selected)) {
        select_row(r);
        request_animation(130);
      }
    this->v_scroll.set_position(position);
    this->layered_window_post_update();
  }

  // The row layout's views, for the tests' dumps (main thread).
  std::vector<RowView> row_views()
  {
    std::lock_guard guard(row_lock);
    std::vector<RowView> out;
    const Rect area = rows_area();
    static_cast<T *>(this)->layout_parts(area.width());
    int top = area.top - this->v_scroll.position(), i = 0;
    for (Row &r : rows_) {
      RowView v;
      v.index = i++;
      v.x = area.left;
      v.y = top;
      v.h = r.target_height;
      v.selected = r.flags & ROW_SELECTED;
      v.expanded = r.flags & ROW_EXPANDED;
      static_cast<T *>(this)->describe_row(r, v);
      if (v.expanded)
        static_cast<T *>(this)->add_row_parts(v, area.left, top);
      out.push_back(std::move(v));
      top += r.target_height;
    }
    return out;
  }

  // Assistive technologies: the rows (a list item each, named by its first line and described
  // by its other lines, a click selects it), then the window's components, then the footer's
  // text when it has one.
  int accessible_part_count() override
  {
    std::lock_guard guard(row_lock);
    return int(rows_.size()) + Window::accessible_part_count() +
           (static_cast<T *>(this)->footer_text().empty() ? 0 : 1);
  }
  bool accessible_part(int i, Zunaui::AccessiblePart &part) override
  {
    std::lock_guard guard(row_lock);
    if (i >= int(rows_.size())) {
      const int j = i - int(rows_.size());
      if (j < Window::accessible_part_count())
        return Window::accessible_part(j, part);
      return j == Window::accessible_part_count() && footer_part(part);
    }
    Row *row = row_at_index(i);
    if (!row)
      return false;
    RowView v;
    static_cast<T *>(this)->describe_row(*row, v);
    const Rect area = rows_area();
    int top = area.top - this->v_scroll.position();
    for (Row &r : rows_) {
      if (&r == row)
        break;
      top += r.target_height;
    }
    describe_row_part(v, area, top, row->target_height, this->is_sensitive(),
                      row->flags & ROW_SELECTED, part);
    return true;
  }
  // The footer's text as a label, where the footer paints it.
  bool footer_part(Zunaui::AccessiblePart &part)
  {
    const int bottom = this->get_allocated_height() - this->shadow_bottom;
    const Rect band{0, bottom - this->footer_height,
                    this->get_allocated_width() - this->shadow_right, bottom};
    return list_footer_part(static_cast<T *>(this)->footer_text(), band, geometry,
                            this->is_sensitive(), part);
  }

  bool activate_accessible_part(int i) override
  {
    std::lock_guard guard(row_lock);
    if (i >= int(rows_.size()))
      return Window::activate_accessible_part(i - int(rows_.size()));
    Row *row = row_at_index(i);
    if (!row)
      return false;
    select_row(row);
    this->start_animation(130);
    return true;
  }

  // Painting --------------------------------------------------------------------------------
  std::unique_lock<std::recursive_mutex> lock_frame() { return std::unique_lock(row_lock); }

  void paint_content(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &area, uint64_t now)
  {
    static_cast<T *>(this)->layout_parts(area.width());
    int sum = 0;
    auto it = rows_.begin();
    const int pos = this->v_scroll.position();
    for (; it != rows_.end(); ++it) {
      if (sum + it->current_height > pos)
        break;
      sum += it->current_height;
    }
    int top = area.top + sum - pos;
    for (; it != rows_.end() && top < area.bottom; ++it) {
      Row &r = *it;
      const double sp = fade_progress(r.state_start, r.state_duration, now);
      const double hp = fade_progress(r.height_start, r.height_duration, now);
      const int shown = r.height_at(now);
      r.shown_height = shown;
      cr->save();
      const int clip_top = std::max(area.top, top),
                clip_bottom = std::min(area.bottom, top + shown);
      cr->rectangle(area.left, clip_top, area.width(), std::max(clip_bottom - clip_top, 0));
      cr->clip();
      static_cast<T *>(this)->paint_row(
          cr, r, RectF{float(area.left), float(top), float(area.width()), float(shown)}, sp, now);
      cr->restore();
      if (sp >= 1)
        r.previous_flags = r.flags;
      if (hp >= 1)
        r.current_height = r.target_height;
      top += shown;
    }
  }

protected:
  void set_hovered(Row *row)
  {
    if (row == hovered_)
      return;
    set_row_state(hovered_, ROW_HOVERED, 0, 130);
    hovered_ = row;
    set_row_state(row, 0, ROW_HOVERED, 130);
    // The parts belonged to the row the pointer left: a press ending there runs nothing.
    static_cast<T *>(this)->clear_parts_hover();
    set_pressed_row(nullptr);
    this->start_animation(130);
  }

  void set_pressed_row(Row *row)
  {
    if (row == pressed_)
      return;
    Row *old = pressed_;
    set_row_state(old, ROW_PRESSED, 0, 20);
    pressed_ = row;
    set_row_state(row, 0, ROW_PRESSED, 20);
    static_cast<T *>(this)->on_pressed_row_changed(row, old);
    this->start_animation(20);
  }

  // The row and the row's part under the pointer become the hovered ones.
  Row *pointer_at(double x, double y)
  {
    Rect rr;
    Row *row = row_at_point(x, y, &rr);
    set_hovered(row);
    if (row)
      static_cast<T *>(this)->hover_parts(x, y, rr);
    return row;
  }

  // Keys at the list level: Up and Down wrap.
  bool list_key(guint key)
  {
    if (rows_.empty())
      return false;
    Row *next = nullptr;
    if (key == GDK_KEY_Up || key == GDK_KEY_KP_Up) {
      const int i = index_of(selected_);
      next = i <= 0 ? &rows_.back() : row_at_index(i - 1);
    } else if (key == GDK_KEY_Down || key == GDK_KEY_KP_Down) {
      const int i = index_of(selected_);
      next = (i < 0 || i + 1 >= int(rows_.size())) ? &rows_.front() : row_at_index(i + 1);
    } else {
      return false;
    }
    select_row(next);
    this->start_animation(130);
    return true;
  }

  // T's own key handling first; true when it took the key.
  bool on_list_key(guint) { return false; }

  bool on_key_press_event(GdkEventKey *e) override
  {
    std::unique_lock guard(row_lock);
    if (static_cast<T *>(this)->on_list_key(e->keyval))
      return true;
    const bool a = list_key(e->keyval);
    const bool b = static_cast<T *>(this)->contact_key(e->keyval);
    if (a || b)
      return true;
    return Window::on_key_press_event(e);
  }

  bool on_button_press_event(GdkEventButton *e) override
  {
    std::lock_guard guard(row_lock);
    if (e->button == 1 && e->type == GDK_2BUTTON_PRESS &&
        static_cast<T *>(this)->on_row_double_click())
      return true;
    Window::on_button_press_event(e);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS)
      return true;
    const Point p{int(e->x), int(e->y)};
    if (auto r = this->v_scroll_rect();
        r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom)
      return true;
    if (this->hot_component())
      return true;
    // The press is where the pointer is, whatever motion was reported before it.
    Row *row = pointer_at(e->x, e->y);
    if (row != selected_) {
      select_row(row);
      this->start_animation(130);
    }
    set_pressed_row(row);
    return true;
  }

  bool on_button_release_event(GdkEventButton *e) override
  {
    std::lock_guard guard(row_lock);
    Window::on_button_release_event(e);
    if (e->button == 1) {
      pointer_at(e->x, e->y);
      set_pressed_row(nullptr);
    }
    return true;
  }

  bool on_motion_notify_event(GdkEventMotion *e) override
  {
    std::lock_guard guard(row_lock);
    Window::on_motion_notify_event(e);
    pointer_at(e->x, e->y);
    return true;
  }

  bool on_leave_notify_event(GdkEventCrossing *e) override
  {
    std::lock_guard guard(row_lock);
    Window::on_leave_notify_event(e);
    if (hovered_)
      set_hovered(nullptr);
    return true;
  }

  bool on_scroll_event(GdkEventScroll *e) override
  {
    std::lock_guard guard(row_lock);
    return Window::on_scroll_event(e);
  }

  bool on_focus_in_event(GdkEventFocus *e) override
  {
    std::lock_guard guard(row_lock);
    const bool r = Window::on_focus_in_event(e);
    if (!selected_ && !rows_.empty()) {
      Row *row = row_at_offset(this->v_scroll.position() + rows_.front().current_height / 2);
      select_row(row ? row : &rows_.front());
      this->start_animation(130);
    }
    this->layered_window_post_update();
    return r;
  }

  bool on_focus_out_event(GdkEventFocus *e) override
  {
    const bool r = Window::on_focus_out_event(e);
    this->layered_window_post_update();
    return r;
  }

  void on_map() override
  {
    Window::on_map();
    if (auto *top = dynamic_cast<Gtk::Window *>(this->get_toplevel());
        top && !active_changed_.connected())
      active_changed_ = top->property_is_active().signal_changed().connect([this, top] {
        if (!top->is_active()) {
          std::lock_guard guard(row_lock);
          select_row(nullptr);
          this->start_animation(130);
        }
      });
  }

  std::list<Row> rows_;
  Row *selected_ = nullptr;
  Row *pressed_ = nullptr;
  Row *hovered_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  sigc::connection active_changed_;
  sigc::signal<void> close_request_;
};

// The contact rows: a call button on the hovered or selected row, links in the expanded one,
// Enter, Page Up and Page Down, a double click, the calls to the row's contact.
template <class T, class Item>
class LayeredPbContactWindowImpl : public LayeredListWindowImpl<T, PbContactContainer<Item>>
{
  using List = LayeredListWindowImpl<T, PbContactContainer<Item>>;

public:
  using Container = PbContactContainer<Item>;
  using Row = typename List::Row;
  using List::alive_;
  using List::geometry;
  using List::index_of;
  using List::on_main_loop;
  using List::row_at_index;
  using List::row_lock;
  using List::rows_;
  using List::rows_per_page;
  using List::select_row;
  using List::selected_;

  LayeredPbContactWindowImpl(int rows_per_page, bool show_link2)
      : List(rows_per_page), link2(12369, show_link2)
  {
    link3.visible = false;
    call_button.rect = RectF{0, float(geometry.margin_y), float(geometry.call_button.cx),
                             float(geometry.call_button.cy)};
  }

  ListCallButton call_button;
  ListItemLink link1{12368, true};
  ListItemLink link2;
  ListItemLink link3{12451, false};

  void call_row(Row *row)
  {
    if (!row || !call_control_)
      return;
    Kez::Contact c(row->data.method.uri.get());
    c.display_name.set(row->data.contact.display_name.get());
    call_control_->call_contact(c);
  }
  void chat_row(Row *row)
  {
    if (!row || !call_control_)
      return;
    Kez::Contact c(row->data.method.uri.get());
    c.display_name.set(row->data.contact.display_name.get());
    call_control_->chat_with_contact(c);
  }

  // Link rectangles (relative to the row) for a row of that width.
  void layout_parts(int row_width)
  {
    layout_row_items(geometry, row_width, call_button, {&link1, &link2, &link3});
  }

  void paint_row(const Cairo::RefPtr<Cairo::Context> &cr, Row &r, const RectF &rc, double sp,
                 uint64_t now)
  {
    const ListGeometry &g = geometry;
    paint_row_background(cr, rc, r.previous_flags, r.flags, sp);
    if (call_button.visible && (r.flags & (ROW_SELECTED | ROW_HOVERED)))
      call_button.paint(cr, rc.x, rc.y, get_default_gui_font(), r.previous_flags, r.flags, now);
    const RectF text{rc.x + g.margin_x, rc.y, call_button.rect.x - g.margin_x - g.margin_x,
                     float(g.row_height - g.margin_y)};
    static_cast<T *>(this)->paint_row_text(cr, r, text, r.flags, r.previous_flags, sp, now);
    if (r.flags & ROW_EXPANDED) {
      const RectF ex{text.x, rc.y + g.row_height - g.margin_y,
                     rc.width - g.margin_x - text.x + rc.x, float(g.expansion_height)};
      static_cast<T *>(this)->paint_expanded_area(cr, r, ex, now);
    }
  }

  void paint_expanded_area(const Cairo::RefPtr<Cairo::Context> &cr, Row &r, const RectF &area,
                           uint64_t now)
  {
    paint_links(cr, r, area, now);
  }

  void paint_links(const Cairo::RefPtr<Cairo::Context> &cr, Row &r, const RectF &area, uint64_t now)
  {
    const double ox = area.x - geometry.margin_x,
                 oy = area.y - (geometry.row_height - geometry.margin_y);
    for (ListItemLink *l : {&link1, &link2, &link3})
      if (l->visible)
        l->paint(cr, ox, oy, get_default_gui_font(), r.previous_flags, r.flags, now);
  }

  // The shared text layout: icon, line 1 (up to the status column when there is a status),
  // line 2, and the focus rectangle.
  void paint_contact_lines(const Cairo::RefPtr<Cairo::Context> &cr, const Row &r, const RectF &text,
                           const Cairo::RefPtr<Cairo::ImageSurface> &icon,
                           const Glib::ustring &line1, const Glib::ustring &line2,
                           const Glib::ustring *status, double sp)
  {
    const bool show_focus = (r.flags & ROW_SELECTED) && this->has_focus() &&
                            (sp >= 1 || (r.previous_flags & ROW_SELECTED));
    paint_contact_text(cr, geometry, text, icon, line1, line2, status, show_focus);
  }

  // Input ------------------------------------------------------------------------------------
  // The row actions of a press, the same for every list; T supplies the targets.
  void on_pressed_row_changed(Row *new_row, Row *old_row)
  {
    const uint64_t now = ui_clock();
    if (new_row && new_row == selected_) {
      for (ListItemComponent *c : components())
        if ((c->flags & ITEM_HOVERED) && c->visible) {
          c->set_state(0, ITEM_PRESSED, now);
          c->previous_flags = c->flags;
          if (c == &call_button)
            this->start_animation(330);
          break;
        }
    } else if (old_row && old_row == selected_) {
      const auto ready = [](ListItemComponent &c) {
        return (c.flags & (ITEM_PRESSED | ITEM_HOVERED)) == (ITEM_PRESSED | ITEM_HOVERED) &&
               c.visible;
      };
      std::vector<int> actions;
      if (ready(call_button))
        actions.push_back(0);
      else if (old_row->flags & ROW_EXPANDED) {
        int i = 1;
        for (ListItemLink *l : {&link1, &link2, &link3}) {
          if (ready(*l))
            actions.push_back(i);
          ++i;
        }
      }
      for (ListItemComponent *c : components()) {
        c->set_state(ITEM_PRESSED, 0, now);
        c->previous_flags = c->flags;
      }
      this->start_animation(330);
      for (int a : actions)
        static_cast<T *>(this)->run_row_action(a, old_row);
    }
  }

  // 0 call button, 1..3 the links.
  void run_row_action(int action, Row *row)
  {
    if (action == 0)
      call_row(row);
  }

  void clear_parts_hover()
  {
    for (ListItemComponent *c : components())
      c->set_state(ITEM_HOVERED, 0, 0);
  }

  bool on_row_double_click()
  {
    call_row(selected_);
    return true;
  }

  void hover_parts(double x, double y, const Rect &row_rect)
  {
    uint64_t longest = 0;
    const char *cursor =
        hover_row_items(components(), x - row_rect.left, y - row_rect.top, longest);
    set_window_cursor(*this, cursor);
    this->start_animation(std::max<uint64_t>(longest, 1));
  }

  // Keys at the contact level: Enter calls, Page Up and Down move six rows.
  bool contact_key(guint key)
  {
    if (List::is_enter(key)) {
      call_row(selected_);
      return selected_ != nullptr;
    }
    const bool up = key == GDK_KEY_Page_Up || key == GDK_KEY_KP_Page_Up;
    const bool down = key == GDK_KEY_Page_Down || key == GDK_KEY_KP_Page_Down;
    if (!up && !down)
      return false;
    const int n = int(rows_.size());
    if (n <= rows_per_page)
      return true;
    const int i = index_of(selected_);
    int next;
    if (i < 0)
      next = up ? 0 : n - 1;
    else
      next = std::clamp(up ? i - 6 : i + 6, 0, n - 1);
    select_row(row_at_index(next));
    this->start_animation(130);
    return true;
  }

  void add_row_parts(RowView &v, int left, int top)
  {
    add_link_views(v, {&link1, &link2, &link3}, left, top);
  }

protected:
  std::array<ListItemComponent *, 4> components() { return {&call_button, &link1, &link2, &link3}; }

  void set_call_control(IInitiateConferenceControl *c) { call_control_ = c; }

  IInitiateConferenceControl *call_control_ = nullptr;
};
} // namespace Rux::GUI
