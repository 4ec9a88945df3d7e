// The phonebook search results: a row for the typed text while nothing else is found, then the
// results sorted by name, further pages loaded while scrolling, the selected result's presence.
#pragma once

#include "contact_dialog_runners.h"
#include "list_windows.h"
#include "rux_controls.h"
#include "rux_lists.h"

namespace Rux::GUI
{
class PbSearchResultsWindow
    : public LayeredPbContactWindowImpl<PbSearchResultsWindow, Kez::PresenceContext>,
      public ISearchResultsUI
{
  using Base = LayeredPbContactWindowImpl<PbSearchResultsWindow, Kez::PresenceContext>;

public:
  PbSearchResultsWindow(ISearchControl *search, IMyContactsControl *contacts,
                        IInitiateConferenceControl *calls);
  ~PbSearchResultsWindow() override;

  void focus_results(bool first) override;
  bool scroll_results(int rows) override;
  void set_search_text(const Glib::ustring &text) override;
  int set_results(const Kez::PbContactGroup &group, bool replace, bool complete) override;
  void set_presence(const std::string &address, const Kez::PresenceContext &presence) override;
  void set_status(bool searching, int reason) override;

  // Asks the parent to take the activation (Up on the first row, Down on the last).
  sigc::signal<void> &signal_activate_parent() { return activate_parent_; }

  ContactDialogs dialogs;

  Glib::ustring footer_text();
  void on_scroll(int orientation, int position, int range, int page) override;
  void paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band);
  void paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row, const RectF &text,
                      unsigned flags, unsigned previous, double sp, uint64_t now);
  void describe_row(Row &row, RowView &v);
  void toggle_expansion(Row *new_row, Row *old_row);
  void run_row_action(int action, Row *row);
  bool on_list_key(guint key);
  void add_flow(const Container &row);
  bool is_typed_row(const Row &row) const;

private:
  void on_results_scrolled();
  ISearchControl *search_;
  IMyContactsControl *contacts_;
  Glib::ustring typed_;
  Kez::PbContact typed_contact_;
  Kez::ContactMethod typed_method_;
  bool complete_ = false;
  Glib::ustring footer_;
  sigc::signal<void> activate_parent_;
};

// Result rows in display-name byte order; equal names keep their order.
template <class C> void sort_by_display_name(std::vector<std::pair<std::string, C>> &rows)
{
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return display_name_less(a.first, b.first);
  });
}
} // namespace Rux::GUI
