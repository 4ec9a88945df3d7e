/*
 * Draws the header strip for the front record of a list and handles clicks on it. Callers append
 * or remove records by text id; relayout() then asks for a new size and a repaint, so the strip
 * collapses when the list empties. A click on the strip and the close button both go through
 * remove_oldest(), but only the strip click runs the record's action. Drawing, height and clicks
 * read the same list, so a list change needs a relayout() after it.
 */
#include "notification_panel.h"

#include "string_table.h"

#include <pangomm/layout.h>

namespace Rux::GUI
{
namespace
{
constexpr unsigned kCloseText = 12333;
constexpr int kCloseSize = 13;
}  // namespace

NotificationPanel::NotificationPanel()
{
  // Gtk::Fixed has no window of its own by default, and the press events asked for below need one.
  set_has_window(true);
  set_app_paintable(true);
  add_events(Gdk::BUTTON_PRESS_MASK);
  Glib::ustring close_text;
  load_string_resource(close_text, kCloseText);
  close_button_.set_label(close_text);
  close_button_.set_size_request(kCloseSize, kCloseSize);
  close_button_.set_strip_from_resource(24585, "PNG");
  // Closing dismisses the record without running its action.
  close_button_.signal_clicked().connect([this] {
    Record removed;
    if (remove_oldest(removed))
      relayout();
  });
  put(close_button_, 0, 0);
  close_button_.show();
}

void NotificationPanel::append(unsigned text_id, Action on_click)
{
  notifications_.push_back(Record{text_id, std::move(on_click)});
  relayout();
}

void NotificationPanel::remove(unsigned text_id)
{
  const size_t before = notifications_.size();
  notifications_.remove_if([&](const Record &r) { return r.text_id == text_id; });
  if (notifications_.size() != before)
    relayout();
}

// The height does not depend on how many records wait, since only the front one is shown.
int NotificationPanel::notification_height() const
{
  return notifications_.empty() ? 0 : scale_to_font_height(get_default_gui_font(), 22);
}

void NotificationPanel::get_preferred_height_vfunc(int &minimum, int &natural) const
{
  minimum = natural = notification_height();
}

bool NotificationPanel::remove_oldest(Record &removed)
{
  if (notifications_.empty())
    return false;
  // The record is copied out first: remove_if then compares with the copy, not with a list node it
  // is about to destroy.
  removed = notifications_.front();
  notifications_.remove_if([&](const Record &r) { return r.text_id == removed.text_id; });
  return true;
}

void NotificationPanel::relayout()
{
  queue_resize();
  queue_draw();
}

void NotificationPanel::on_size_allocate(Gtk::Allocation &allocation)
{
  Gtk::Fixed::on_size_allocate(allocation);
  const auto &font = get_default_gui_font();
  // Right-aligned: with a width of 300 and 7 units making 12 pixels, x is 300 - 12 - 13 = 275.
  move(close_button_, allocation.get_width() - dialog_units_to_pixels_x(font, 7) - kCloseSize,
       scale_to_font_height(font, 7));
}

bool NotificationPanel::on_button_press_event(GdkEventButton *event)
{
  // Double-click events have another type and are ignored. A record without an action stays until
  // it is closed or removed.
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS || notifications_.empty() ||
      !notifications_.front().on_click)
    return true;
  // The record leaves the list before its action runs, so the action may append or remove records
  // itself.
  Record removed;
  remove_oldest(removed);
  relayout();
  removed.on_click(removed.text_id);
  return true;
}

bool NotificationPanel::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  if (notifications_.empty())
    return true;
  const int width = get_allocated_width(), height = get_allocated_height();
  cr->save();
  cr->rectangle(0, 0, width, height);
  cr->set_source_rgb(1, 1, 1);
  cr->fill();

  const auto &font = get_default_gui_font();
  Rect text_rect{0, 0, width, height};
  deflate_rect(text_rect, dialog_units_to_pixels_x(font, 7), scale_to_font_height(font, 7));
  // Keeps the text off the close button: its 13 pixels plus a gap of 3.
  text_rect.right -= 16;
  const Record &oldest = notifications_.front();
  Glib::ustring text;
  load_string_resource(text, oldest.text_id);
  if (text_rect.width() > 0) {
    auto layout = Pango::Layout::create(cr);
    layout->set_font_description(font);
    layout->set_text(text);
    layout->set_width(text_rect.width() * PANGO_SCALE);
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    set_source_argb(cr, oldest.on_click ? 0xFF2D92C6 : 0xFF333333);
    cr->move_to(text_rect.left, text_rect.top + (text_rect.height() - h) / 2);
    layout->show_in_cairo_context(cr);
  }
  cr->rectangle(0, height - 1, width, 1);
  set_source_argb(cr, 0xFFC5C5C5);
  cr->fill();
  cr->restore();
  // The base class draws the children, so the close button comes out on top of the white fill.
  return Gtk::Fixed::on_draw(cr);
}
}  // namespace Rux::GUI
