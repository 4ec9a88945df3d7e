#include "header.h"

#include "zunaui-accessible.h"
#include "png_resource.h"
#include "string_table.h"

#include <glibmm/main.h>
#include <pangomm/layout.h>

#include <cmath>

namespace Rux::GUI
{
namespace
{
constexpr uint32_t kTextColor = 0xFF333333;

void fill_argb(const Cairo::RefPtr<Cairo::Context> &cr, double x, double y, double w, double h,
               uint32_t argb)
{
  cr->save();
  set_source_argb(cr, argb);
  cr->rectangle(x, y, w, h);
  cr->fill();
  cr->restore();
}

// One line, vertically centred in (x, y, w, h), cut with an ellipsis.
void draw_line(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
               const Glib::ustring &text, double x, double y, double w, double h)
{
  if (w <= 0 || h <= 0)
    return;
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  layout->set_width(int(w) * PANGO_SCALE);
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  layout->set_single_paragraph_mode(true);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->save();
  set_source_argb(cr, kTextColor);
  cr->move_to(x, y + (h - th) / 2);
  layout->show_in_cairo_context(cr);
  cr->restore();
}
}  // namespace

DisplayNameButton::DisplayNameButton()
{
  add_events(Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK |
             Gdk::BUTTON_RELEASE_MASK);
  set_size_request(100, 15);
  // Pressing it shows or hides the address line; without a text it draws nothing to press.
  Zunaui::set_accessible_role(*this, ATK_ROLE_FILLER);
}

Pango::FontDescription DisplayNameButton::bold_font() const
{
  Pango::FontDescription bold = get_default_gui_font();
  bold.set_weight(Pango::WEIGHT_BOLD);
  return bold;
}

void DisplayNameButton::on_realize()
{
  Gtk::DrawingArea::on_realize();
  for (int i = 0; i < 8; ++i)
    frame_[i] = load_png_resource_bitmap(24672 + i, "PNG");
  created_ = true;
  measure();
  render();
}

void DisplayNameButton::set_text(const Glib::ustring &text)
{
  text_ = text.length() > kMaxTextLength ? text.substr(0, kMaxTextLength) + "..." : text;
  Zunaui::set_accessible_role(*this, text.empty() ? ATK_ROLE_FILLER : ATK_ROLE_TOGGLE_BUTTON);
  Zunaui::set_accessible_name(*this, text);
  measure();
  render();
  queue_draw();
}

Size DisplayNameButton::preferred_size() const
{
  if (!created_ || size_.cx == 0)
    return Size{100, 15};
  return size_;
}

void DisplayNameButton::measure()
{
  if (!created_)
    return;
  const Pango::FontDescription bold = bold_font();
  auto layout = create_pango_layout(text_);
  layout->set_font_description(bold);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  size_ = Size{tw + 4 + scale_to_font_height(measure_dialog_base(bold), 4), th + 4};
  set_size_request(size_.cx, size_.cy);
}

void DisplayNameButton::render()
{
  if (!created_ || size_.cx <= 0 || size_.cy <= 0)
    return;
  const int w = size_.cx, h = size_.cy;
  const Pango::FontDescription bold = bold_font();
  for (int state = 0; state < 3; ++state) {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto cr = Cairo::Context::create(s);
    if (state == 0) {
      fill_argb(cr, 0, 0, w, h, 0xFFF8F8F8);
    } else if (state == 1) {
      fill_argb(cr, 0, 0, w, h, 0xFFF8F8F8);
      add_rounded_rect_path_tb(cr, RectF{0, 0, float(w), float(h)}, 2, true, true);
      set_source_argb(cr, 0xFFE0E2E6);
      cr->fill();
    } else {
      // A 3-pixel nine-patch: corners, then the edges one pixel at a time.
      const auto put = [&](int i, double x, double y, double cw, double ch) {
        if (!frame_[i])
          return;
        cr->save();
        cr->rectangle(x, y, cw, ch);
        cr->clip();
        cr->set_source(frame_[i], x, y);
        cr->paint();
        cr->restore();
      };
      for (int x = 3; x < w - 3; ++x) {
        put(0, x, 0, 1, 3);
        put(5, x, h - 3, 1, 3);
      }
      for (int y = 3; y < h - 3; ++y) {
        put(3, 0, y, 3, 1);
        put(4, w - 3, y, 3, 1);
      }
      put(1, 0, 0, 3, 3);
      put(2, w - 3, 0, 3, 3);
      put(6, 0, h - 3, 3, 3);
      put(7, w - 3, h - 3, 3, 3);
      fill_argb(cr, 3, 3, w - 6, h - 6, 0xFFD3D3D3);
    }
    draw_line(cr, bold, text_, 2, 2, w - 2, h - 2);
    pictures_[state] = s;
  }
}

bool DisplayNameButton::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  if (pictures_[state_]) {
    cr->set_source(pictures_[state_], 0, 0);
    cr->paint();
  }
  return true;
}

bool DisplayNameButton::on_motion_notify_event(GdkEventMotion *)
{
  if (state_ == 0) {
    state_ = 1;
    queue_draw();
  }
  return true;
}

bool DisplayNameButton::on_leave_notify_event(GdkEventCrossing *)
{
  if (state_ == 1) {
    state_ = 0;
    queue_draw();
  }
  return true;
}

bool DisplayNameButton::on_button_press_event(GdkEventButton *event)
{
  if (event->type != GDK_BUTTON_PRESS || event->button != 1)
    return true;
  if (state_ != 2) {
    state_ = 2;
    just_pressed_ = true;
    queue_draw();
    expanded_.emit(true);
  }
  return true;
}

bool DisplayNameButton::on_button_release_event(GdkEventButton *event)
{
  if (event->button != 1)
    return true;
  if (state_ == 2 && !just_pressed_) {
    state_ = 0;
    queue_draw();
    expanded_.emit(false);
  } else {
    just_pressed_ = false;
  }
  return true;
}

ProfilePanel::ProfilePanel(IPresenceControl *presence, IApplicationUI *application)
  : application_(application), arrow_(presence)
{
  set_has_window(false);
  set_app_paintable(true);
  self_view_.set_strip_from_resource(24593, "PNG");
  self_view_.set_tooltip_text(string_resource(12324));
  settings_.set_strip_from_resource(24594, "PNG");
  settings_.set_tooltip_text(string_resource(12332));
  // Picture buttons: their tooltips are what a screen reader says.
  Zunaui::set_accessible_name(self_view_, self_view_.get_tooltip_text());
  Zunaui::set_accessible_name(settings_, settings_.get_tooltip_text());
  arrow_.set_size_request(26, 18);
  self_view_.set_size_request(27, 22);
  settings_.set_size_request(20, 22);
  // The tab order: arrow, name, Self view, Settings.
  put(arrow_, 0, 0);
  put(name_, 0, 0);
  put(self_view_, 0, 0);
  put(settings_, 0, 0);
  name_.signal_expanded().connect([this](bool expanded) {
    expanded_ = expanded;
    // The frame lays itself out again with the panel's new height.
    if (application_)
      application_->show_signed_in_layout();
    queue_resize();
    queue_draw();
  });
  arrow_.signal_sign_out().connect([this] { post_frame_message(kSignOutRequest); });
  self_view_.signal_clicked().connect([this] { post_frame_message(kShowVideoWindow); });
  settings_.signal_clicked().connect([this] { post_frame_message(kSettingsDialog); });
}

void ProfilePanel::post_frame_message(unsigned id)
{
  auto alive = alive_;
  Glib::signal_idle().connect_once([this, alive, id] {
    if (*alive)
      frame_message_.emit(id);
  });
}

Size ProfilePanel::get_preferred_size()
{
  if (width_ == 0) {
    const DialogBase base = measure_dialog_base(get_default_gui_font());
    const Size name = name_.preferred_size();
    width_ = name.cx + 83;
    compact_height_ = scale_to_font_height(base, 17);
    expanded_height_ = (compact_height_ - name.cy) / 2 + name.cy +
                       2 * scale_to_font_height(base, 3) + scale_to_font_height(base, 8);
  }
  return Size{width_, expanded_ ? expanded_height_ : compact_height_};
}

void ProfilePanel::set_profile(int presence, const Glib::ustring &display_name,
                               const Glib::ustring &address)
{
  name_.set_text(display_name);
  arrow_.set_state(presence);
  address_ = strip_uri_scheme(address);
  // An account without a display name is still named to a screen reader: by its address.
  if (display_name.empty() && !address_.empty()) {
    Zunaui::set_accessible_role(name_, ATK_ROLE_TOGGLE_BUTTON);
    Zunaui::set_accessible_name(name_, address_);
  }
  place_children(get_allocated_width());
  queue_draw();
}

void ProfilePanel::show_presence(const Kez::PresenceContext &presence)
{
  arrow_.show_presence(presence);
}

void ProfilePanel::place_children(int width)
{
  // Not through the kept sizes: an allocation may come before the first layout asks for them.
  const double h = scale_to_font_height(measure_dialog_base(get_default_gui_font()), 17);
  const Size name = name_.preferred_size();
  move(arrow_, 4, int((h - 18) * 0.5));
  move(name_, 30, int((h - name.cy) * 0.5));
  const int y = int((h - 22) * 0.5);
  move(self_view_, width - 55, y);
  move(settings_, width - 28, y);
}

void ProfilePanel::on_size_allocate(Gtk::Allocation &allocation)
{
  place_children(allocation.get_width());
  Gtk::Fixed::on_size_allocate(allocation);
}

bool ProfilePanel::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  const int w = get_allocated_width(), h = get_allocated_height();
  fill_argb(cr, 0, 0, w, h, 0xFFF8F8F8);
  if (expanded_) {
    const DialogBase base = measure_dialog_base(get_default_gui_font());
    const double h_compact = scale_to_font_height(base, 17);
    const Size name = name_.preferred_size();
    const int name_bottom = int((h_compact - name.cy) * 0.5) + name.cy;
    const int x = dialog_units_to_pixels_x(base, 2) + 26 + 2;
    // Ends left of the Self view button rather than under it.
    draw_line(cr, get_default_gui_font(), address_, x, name_bottom + scale_to_font_height(base, 3),
              (w - 55) - x, scale_to_font_height(base, 8));
  }
  fill_argb(cr, 0, h - 1, w, 1, 0xFFC5C5C5);
  return Gtk::Fixed::on_draw(cr);
}

Header::Header(ISearchControl *search, ISearchResultsUI *results, IPresenceControl *presence,
               IApplicationUI *application)
  : profile(presence, application), search_field(search, results)
{
  my_contacts_tab.set_label(string_resource(12306));
  search_tab.set_label(string_resource(12305));
  recent_calls_tab.set_label(string_resource(12307));
  my_contacts_tab.signal_clicked().connect([this] { my_contacts_clicked_.emit(); });
  search_tab.signal_clicked().connect([this] { search_clicked_.emit(); });
  recent_calls_tab.signal_clicked().connect([this] { recent_calls_clicked_.emit(); });
  // The Search tab comes and goes with the field's text.
  search_field.edit().signal_text_changed().connect([this] {
    if (tab_row_.width() > 0)
      layout_tabs();
  });
}

void Header::create_children(Gtk::Fixed &parent)
{
  parent_ = &parent;
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
         &notification_strip, &profile, &search_field, &my_contacts_tab, &search_tab,
         &recent_calls_tab}) {
    w->set_no_show_all(true);
    parent.put(*w, 0, 0);
  }
  profile.show_all_children();
  search_field.show_all_children();
  search_field.edit().clear_button().hide();
  search_field.set_cue_text(string_resource(12304));
  apply_visibility();
}

void Header::append_notification(unsigned text_id, NotificationPanel::Action on_click)
{
  notification_strip.append(text_id, std::move(on_click));
}

int Header::get_notification_height(int) const
{
  if (notification_strip.notifications().empty())
    return 0;
  return scale_to_font_height(measure_dialog_base(get_default_gui_font()), 22);
}

void Header::place(Gtk::Widget &w, const Rect &r)
{
  w.set_size_request(std::max(r.width(), 0), std::max(r.height(), 0));
  if (parent_)
    parent_->move(w, r.left, r.top);
}

void Header::layout(Rect &rc)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  const int strip = get_notification_height(rc.width());
  if (strip > 0) {
    place(notification_strip, Rect{rc.left, rc.top, rc.right, rc.top + strip});
    notification_strip.set_visible(shown_);
  } else {
    notification_strip.hide();
  }
  int top = rc.top + strip;
  const int profile_h = profile.get_preferred_size().cy;
  place(profile, Rect{rc.left, top, rc.right, top + profile_h});
  top += profile_h;
  const int search_h = search_field.get_preferred_size().cy;
  place(search_field, Rect{rc.left, top, rc.right, top + search_h});
  top += search_h;
  tab_row_ = Rect{rc.left + 4, top, rc.right - 4, top + scale_to_font_height(base, 13)};
  layout_tabs();
  rc.top = tab_row_.bottom + scale_to_font_height(base, 8);
}

void Header::layout_tabs()
{
  const int gap = scale_to_font_height(measure_dialog_base(get_default_gui_font()), 2);
  const bool with_search = search_field.get_text_length() > 0;
  const int n = with_search ? 3 : 2;
  const int width = (tab_row_.width() - (n - 1) * gap) / n;
  int x = tab_row_.left;
  if (with_search) {
    place(search_tab, Rect{x, tab_row_.top, x + width, tab_row_.bottom});
    x += width + gap;
  }
  search_tab.set_visible(shown_ && with_search);
  place(my_contacts_tab, Rect{x, tab_row_.top, x + width, tab_row_.bottom});
  x += width + gap;
  place(recent_calls_tab, Rect{x, tab_row_.top, tab_row_.right, tab_row_.bottom});
}

Size Header::get_preferred_size()
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  const Size p = profile.get_preferred_size(), s = search_field.get_preferred_size();
  return Size{std::max(p.cx, s.cx),
              p.cy + s.cy + scale_to_font_height(base, 13) + scale_to_font_height(base, 8)};
}

void Header::paint(const Cairo::RefPtr<Cairo::Context> &cr, Rect &rc)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  const int top = rc.top + get_notification_height(rc.width()) + profile.get_preferred_size().cy +
                  search_field.get_preferred_size().cy + scale_to_font_height(base, 13);
  const int band = scale_to_font_height(base, 8);
  fill_argb(cr, rc.left, top, rc.width(), band, 0xFFFFFFFF);
  rc.top = top + band;
}

void Header::select_tab(Tab tab)
{
  layout_tabs();
  my_contacts_tab.highlighted = tab == TAB_MY_CONTACTS;
  recent_calls_tab.highlighted = tab == TAB_RECENT_CALLS;
  search_tab.highlighted = tab == TAB_SEARCH;
  my_contacts_tab.queue_draw();
  recent_calls_tab.queue_draw();
  search_tab.queue_draw();
}

void Header::set_profile(int presence, const Glib::ustring &display_name,
                         const Glib::ustring &address)
{
  profile.set_profile(presence, display_name, address);
}

bool Header::set_visible(bool visible)
{
  if (visible == shown_)
    return false;
  shown_ = visible;
  apply_visibility();
  return !visible;
}

void Header::apply_visibility()
{
  if (!parent_)
    return;
  notification_strip.set_visible(shown_ && !notification_strip.notifications().empty());
  profile.set_visible(shown_);
  search_field.set_visible(shown_);
  my_contacts_tab.set_visible(shown_);
  recent_calls_tab.set_visible(shown_);
  search_tab.set_visible(shown_ && search_field.get_text_length() > 0);
}
}  // namespace Rux::GUI
