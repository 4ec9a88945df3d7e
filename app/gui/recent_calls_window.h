// The recent calls: one row per remembered call with its direction and start, the selected
// row's duration and address, a frame on new missed calls and "Clear history" in the footer.
#pragma once

#include "contact_dialog_runners.h"
#include "layered_components.h"
#include "list_windows.h"
#include "rux_controls.h"
#include "rux_lists.h"

namespace Rux::GUI
{
class RecentCallsWindow
    : public LayeredPbContactWindowImpl<RecentCallsWindow, Kez::ConferenceStoryboard>,
      public IRecentCallsUI
{
  using Base = LayeredPbContactWindowImpl<RecentCallsWindow, Kez::ConferenceStoryboard>;

public:
  RecentCallsWindow(IRecentCallsControl *recent, IMyContactsControl *contacts,
                    IInitiateConferenceControl *calls);
  ~RecentCallsWindow() override;

  static constexpr unsigned kClearHistoryLink = 20817;

  void request_update() override { Base::request_update(); }
  void set_recent_calls(const Kez::RecentCalls &calls) override;

  ContactDialogs dialogs;
  HyperlinkButtonComponent footer_link{12402u, kClearHistoryLink, false};

  Glib::ustring footer_text();
  void paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band);
  void paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row, const RectF &text,
                      unsigned flags, unsigned previous, double sp, uint64_t now);
  void paint_expanded_area(const Cairo::RefPtr<Cairo::Context> &cr, Row &row, const RectF &area,
                           uint64_t now);
  void describe_row(Row &row, RowView &v);
  void run_row_action(int action, Row *row);
  void on_command(unsigned id, int code);
  void add_flow(const Container &row);
  bool is_framed(Row &row);
  std::vector<Glib::ustring> expanded_lines(Row &row);

protected:
  void on_size_allocate(Gtk::Allocation &a) override;
  void on_map() override;
  void on_unmap() override;

private:
  IRecentCallsControl *recent_;
  IMyContactsControl *contacts_;
};

// Line 2 of a call row: the call text, then " DATE TIME".
Glib::ustring call_line(const Kez::ConferenceStoryboard &call);
} // namespace Rux::GUI
