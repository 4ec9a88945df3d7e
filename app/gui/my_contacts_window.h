// The own contacts: one row per address of every contact, its presence, "Edit contact" in the
// selected row and "Add new contact" in the footer.
#pragma once

#include "contact_dialog_runners.h"
#include "layered_components.h"
#include "list_windows.h"
#include "rux_controls.h"
#include "rux_lists.h"

namespace Rux::GUI
{
class MyContactsWindow : public LayeredPbContactWindowImpl<MyContactsWindow, void>,
                         public IMyContactsUI
{
  using Base = LayeredPbContactWindowImpl<MyContactsWindow, void>;

public:
  MyContactsWindow(IMyContactsControl *contacts, IInitiateConferenceControl *calls);
  ~MyContactsWindow() override;

  static constexpr unsigned kAddContactLink = 20737;

  void request_update() override { Base::request_update(); }
  void set_contacts(const Kez::PbContactGroup &group) override;

  ContactDialogs dialogs;
  HyperlinkButtonComponent footer_link{12385u, kAddContactLink, false};

  Glib::ustring footer_text();
  void paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band);
  void paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row, const RectF &text,
                      unsigned flags, unsigned previous, double sp, uint64_t now);
  void describe_row(Row &row, RowView &v);
  void run_row_action(int action, Row *row);
  void on_command(unsigned id, int code);
  void add_flow();
  void edit_flow(const Container &row);

protected:
  void on_size_allocate(Gtk::Allocation &a) override;

private:
  IMyContactsControl *contacts_;
};

// A contact's presence status, or nothing when it has no bound presence.
std::optional<int> bound_presence_status(const Kez::PbContact &contact);
// The placing of a footer link of w x h dialog units in the band.
RectF footer_link_rect(const Rect &band, int w_units, int h_units);
} // namespace Rux::GUI
