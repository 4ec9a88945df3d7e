// The header's search field: a rounded white frame around the search edit. Every change of the
// text starts a phonebook search, Enter calls what was typed, Escape or the small clear button
// empty it, Up and Down move into the results and the wheel scrolls them. The opening phrase
// "plover hinge" with Enter opens the falling-block game instead of calling.
#pragma once

#include "gui_helpers.h"
#include "placing_fixed.h"
#include "rux_controls.h"
#include "rux_lists.h"
#include "zuna_button.h"
#include "zuna_edit.h"

#include <gtkmm/fixed.h>

namespace Rux::GUI
{
constexpr unsigned kSearchEditId = 0x201;

class SearchEdit : public ZunaEdit
{
public:
  SearchEdit(ISearchControl *search, ISearchResultsUI *results);

  // The grey hint shown while the field is empty and not focused.
  void set_cue_text(const Glib::ustring &text);
  const Glib::ustring &cue_text() const { return cue_; }
  // Empties the text (a change like any other).
  void clear_text();
  NCButton &clear_button() { return clear_button_; }

  // The text changed: the field's parent hears of it first, then the search runs.
  sigc::signal<void> &signal_text_changed() { return text_changed_; }

  // Enter, Escape, Up and Down; true when the key was handled here.
  bool handle_key(GdkEventKey *event);

protected:
  bool on_scroll_event(GdkEventScroll *event) override;
  bool on_focus_in_event(GdkEventFocus *event) override;
  bool on_focus_out_event(GdkEventFocus *event) override;

private:
  void on_text_changed();
  void show_cue(bool shown);

  ISearchControl *search_;
  ISearchResultsUI *results_;
  NCButton clear_button_{30};
  Glib::ustring cue_;
  double wheel_units_ = 0;
  sigc::signal<void> text_changed_;
};

class SearchField : public PlacingFixed
{
public:
  SearchField(ISearchControl *search, ISearchResultsUI *results);

  int get_text_length() const { return int(edit_.get_text_length()); }
  // 100 px and 8 horizontal units each side by 13 vertical units and 5 each side.
  Size get_preferred_size() const;
  void set_cue_text(const Glib::ustring &text) { edit_.set_cue_text(text); }
  SearchEdit &edit() { return edit_; }

  // Where the edit goes in a field of that size: 8 hu + 3 px in from the sides and 5 hu + 3 px
  // from the top and bottom (horizontal units both ways).
  static Rect edit_rect(const DialogBase &base, int width, int height);

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  void on_size_allocate(Gtk::Allocation &allocation) override;
  bool on_focus_in_event(GdkEventFocus *event) override;

private:
  SearchEdit edit_;
};
} // namespace Rux::GUI
