#include "search_field.h"

#include "zunaui-accessible.h"

#include "dravel_dlg.h"
#include "string_table.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

namespace Rux::GUI
{
namespace
{
constexpr int kClearSize = 13;
constexpr char kGamePhrase[] = "plover hinge";
}  // namespace

SearchEdit::SearchEdit(ISearchControl *search, ISearchResultsUI *results)
  : search_(search), results_(results)
{
  add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  set_has_frame(false);
  // The clear button sits on the right of the text.
  set_width_chars(1);
  clear_button_.set_strip_from_resource(24585, "PNG");
  clear_button_.set_size_request(kClearSize, kClearSize);
  Glib::ustring close_text;
  load_string_resource(close_text, 12333);
  clear_button_.set_label(close_text);
  clear_button_.set_no_show_all(true);
  clear_button_.hide();
  clear_button_.signal_clicked().connect([this] { clear_text(); });
  signal_key_press_event().connect(sigc::mem_fun(*this, &SearchEdit::handle_key), false);
  signal_changed().connect(sigc::mem_fun(*this, &SearchEdit::on_text_changed));
  Glib::ustring cue;
  load_string_resource(cue, 12304);
  set_cue_text(cue);
}

void SearchEdit::set_cue_text(const Glib::ustring &text)
{
  cue_ = text;
  Zunaui::set_accessible_name(*this, text);
  show_cue(!has_focus());
}

void SearchEdit::show_cue(bool shown)
{
  set_placeholder_text(shown ? cue_ : Glib::ustring());
}

bool SearchEdit::on_focus_in_event(GdkEventFocus *event)
{
  show_cue(false);
  return ZunaEdit::on_focus_in_event(event);
}

bool SearchEdit::on_focus_out_event(GdkEventFocus *event)
{
  show_cue(true);
  return ZunaEdit::on_focus_out_event(event);
}

void SearchEdit::clear_text()
{
  select(0, -1);
  delete_selection();
}

void SearchEdit::on_text_changed()
{
  text_changed_.emit();
  const Glib::ustring text = get_text();
  if (!text.empty()) {
    if (search_)
      search_->search(&text);
    clear_button_.show();
  } else {
    if (search_)
      search_->search(nullptr);
    clear_button_.hide();
  }
}

bool SearchEdit::handle_key(GdkEventKey *event)
{
  switch (event->keyval) {
  case GDK_KEY_Return:
  case GDK_KEY_KP_Enter:
  case GDK_KEY_ISO_Enter: {
    const Glib::ustring text = get_text();
    if (text.empty())
      return true;
    if (text.casefold() == Glib::ustring(kGamePhrase).casefold()) {
      // The game window deletes itself when closed; several may be open.
      auto *game = new Dialog::DravelDlg();
      game->show(dynamic_cast<Gtk::Window *>(get_toplevel()), true, true);
      clear_text();
    } else if (search_) {
      search_->call_text(&text);
    }
    return true;
  }
  case GDK_KEY_Escape:
    clear_text();
    return true;
  case GDK_KEY_Up:
    if (results_)
      results_->focus_results(false);
    return true;
  case GDK_KEY_Down:
    if (results_)
      results_->focus_results(true);
    return true;
  default:
    return false;
  }
}

bool SearchEdit::on_scroll_event(GdkEventScroll *event)
{
  // Whole notches of 120 units, smooth deltas summed until they make one; up is positive.
  int notches = 0;
  switch (event->direction) {
  case GDK_SCROLL_UP: notches = 1; break;
  case GDK_SCROLL_DOWN: notches = -1; break;
  case GDK_SCROLL_SMOOTH:
    wheel_units_ -= event->delta_y * 120.0;
    notches = int(wheel_units_ / 120.0);
    wheel_units_ -= notches * 120.0;
    break;
  default: break;
  }
  if (notches != 0 && results_)
    results_->scroll_results(notches);
  return true;
}

SearchField::SearchField(ISearchControl *search, ISearchResultsUI *results)
  : edit_(search, results)
{
  set_has_window(false);
  set_app_paintable(true);
  set_can_focus(true);
  put(edit_, 0, 0);
  put(edit_.clear_button(), 0, 0);
}

Size SearchField::get_preferred_size() const
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  return Size{100 + 2 * dialog_units_to_pixels_x(base, 8),
              scale_to_font_height(base, 13) + 2 * scale_to_font_height(base, 5)};
}

Rect SearchField::edit_rect(const DialogBase &base, int width, int height)
{
  Rect r{0, 0, width, height};
  deflate_rect(r, dialog_units_to_pixels_x(base, 8) + 3, dialog_units_to_pixels_x(base, 5) + 3);
  return r;
}

void SearchField::on_size_allocate(Gtk::Allocation &allocation)
{
  const Rect r = edit_rect(measure_dialog_base(get_default_gui_font()), allocation.get_width(),
                           allocation.get_height());
  edit_.set_size_request(std::max(r.width() - kClearSize, 1), std::max(r.height(), 1));
  move(edit_, r.left, r.top);
  move(edit_.clear_button(), r.right - kClearSize, r.top + 2);
  Gtk::Fixed::on_size_allocate(allocation);
}

bool SearchField::on_focus_in_event(GdkEventFocus *)
{
  edit_.grab_focus();
  return true;
}

bool SearchField::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  const int w = get_allocated_width(), h = get_allocated_height();
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  fill_rect_solid(cr, Rect{0, 0, w, h}, 0xE6E2E0);  // RGB(224, 226, 230) as COLORREF
  const int hu8 = dialog_units_to_pixels_x(base, 8), hu5 = dialog_units_to_pixels_x(base, 5);
  const RectF frame{float(hu8), float(hu5), float(w - 2 * hu8), float(h - 2 * hu5)};
  if (frame.width > 0 && frame.height > 0) {
    cr->save();
    add_rounded_rect_path(cr, frame, 4, true, true);
    set_source_argb(cr, 0xFFFFFFFF);
    cr->fill_preserve();
    set_source_argb(cr, 0xFFC5C5C5);
    cr->set_line_width(1);
    cr->stroke();
    cr->restore();
  }
  return Gtk::Fixed::on_draw(cr);
}
}  // namespace Rux::GUI
