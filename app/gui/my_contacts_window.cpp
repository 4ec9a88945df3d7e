/*
 * Turns a contact group into list rows, paints them, and acts on clicks in them. set_contacts
 * flattens the group, and each row holds its own copies of a contact and one address, which
 * painting and the dialogs then read. An edit click is queued through on_main_loop and ends in
 * edit_flow, which hands the changed contact to the contacts control. The row list itself is not
 * touched there.
 */
#include "my_contacts_window.h"

#include "presence.h"
#include "string_table.h"

#include <memory>

namespace Rux::GUI
{
std::optional<int> bound_presence_status(const Kez::PbContact &contact)
{
  // An unbound presence has a null handle, so the handle is tested before the status is read.
  // Callers can thus tell "no presence" from any real status value, 0 included.
  Kez::PresenceContext presence = contact.presence.get();
  if (!Kez::detail::Access::handle(&presence))
    return std::nullopt;
  return presence.status.get();
}

RectF footer_link_rect(const Rect &band, int w_units, int h_units)
{
  // The link keeps 4 dialog units from the right edge and is centred vertically with integer
  // division. If the units come to 6 pixels and the link to 90 x 13, a band with right 300, top
  // 400 and height 20 gives x 204 and y 403.
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  Size s{w_units, h_units};
  dialog_units_to_pixels_size(base, s);
  const int right = band.right - dialog_units_to_pixels_x(base, 4);
  return RectF{float(right - s.cx), float(band.top + (band.height() - s.cy) / 2), float(s.cx),
               float(s.cy)};
}

MyContactsWindow::MyContactsWindow(IMyContactsControl *contacts, IInitiateConferenceControl *calls)
    : Base(6, false), contacts_(contacts)
{
  set_call_control(calls);
  load_string_resource(link1.text, 12391);
  add_component(&footer_link);
}

MyContactsWindow::~MyContactsWindow() = default;

void MyContactsWindow::on_size_allocate(Gtk::Allocation &a)
{
  // The shadow is outside the usable area, so the footer band ends above it. With a height of 300,
  // a shadow of 5 and a footer of 20, the band runs from 275 to 295.
  const int h = a.get_height() - shadow_bottom;
  footer_link.bounds =
      footer_link_rect(Rect{0, h - footer_height, a.get_width() - shadow_right, h}, 60, 8);
  Base::on_size_allocate(a);
}

void MyContactsWindow::set_contacts(const Kez::PbContactGroup &contacts)
{
  Kez::PbContactGroup group(contacts);
  rebuild_rows([&] {
    const int n = group.get_contacts_size();
    for (int i = 0; i < n; ++i) {
      // Each get_contact and get_contact_method result is owned here and freed at the end of its
      // pass; null ones are skipped.
      std::unique_ptr<Kez::PbContact> c(group.get_contact(i));
      if (!c)
        continue;
      // A contact without addresses yields no row: two contacts with two and zero addresses give
      // two rows.
      const int m = c->get_contact_methods_size();
      for (int j = 0; j < m; ++j) {
        std::unique_ptr<Kez::ContactMethod> method(c->get_contact_method(j));
        if (method)
          append_row(Container{*c, *method, {}});
      }
    }
  });
}

Glib::ustring MyContactsWindow::footer_text()
{
  // The count is of rows, so a contact with three addresses adds three.
  std::lock_guard guard(row_lock);
  return format_count(12386, int(rows_.size()));
}

void MyContactsWindow::paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band)
{
  paint_list_footer(cr, band, geometry, footer_text());
}

void MyContactsWindow::paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row,
                                      const RectF &text, unsigned, unsigned, double sp, uint64_t)
{
  RowView v;
  describe_row(row, v);
  // Without a bound presence the row gets an empty image and a null status text, not a blank
  // status.
  const std::optional<int> status = bound_presence_status(row.data.contact);
  paint_contact_lines(cr, row, text,
                      status ? get_presence_image(*status) : Cairo::RefPtr<Cairo::ImageSurface>(),
                      v.line1, v.line2, status ? &v.status : nullptr, sp);
}

void MyContactsWindow::describe_row(Row &row, RowView &v)
{
  v.line1 = row.data.contact.display_name.get();
  v.line2 = strip_uri_scheme(row.data.method.uri.get());
  // Status and icon are left as the caller passed them when there is no presence, so v should
  // start out fresh.
  if (const std::optional<int> status = bound_presence_status(row.data.contact)) {
    v.status = get_contact_presence_display(*status).text;
    v.icon = presence_entry(*status).image_id;
  }
}

void MyContactsWindow::run_row_action(int action, Row *row)
{
  // Action 0 passes the row on even when it is null; action 1 needs one, because its data is
  // copied for the queued call.
  if (action == 0)
    call_row(row);
  else if (action == 1 && row)
    // The dialog runs its own loop: not under the row lock, on the row as it was clicked.
    on_main_loop([this, data = row->data] { edit_flow(data); });
}

void MyContactsWindow::on_command(unsigned id, int code)
{
  if (id == kAddContactLink && code == BN_CLICKED)
    add_flow();
}

void MyContactsWindow::add_flow()
{
  dialogs.add_contact(contacts_, "", "", true);
}

void MyContactsWindow::edit_flow(const Container &row)
{
  if (!dialogs.edit || !contacts_)
    return;
  Kez::PbContact stored(row.contact);
  const std::string id = stored.id.get();
  // Result 1 saves and 3 deletes; any other answer leaves the contact unchanged.
  const ContactDialogAnswer a = dialogs.edit(stored.display_name.get(), row.method.uri.get());
  if (a.result == 1) {
    // Every address of the stored contact is kept, in order; only the edited one changes.
    Kez::PbContact contact;
    // The same id goes into the new contact and the edit_contact call, tying the edit to the
    // stored entry.
    contact.id.set(id);
    contact.display_name.set(a.name.raw());
    const int n = stored.get_contact_methods_size();
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<Kez::ContactMethod> m(stored.get_contact_method(i));
      if (!m)
        continue;
      Kez::ContactMethod copy;
      copy.type.set(m->type.get());
      copy.uri.set(m->uri.get());
      copy.protocol.set(m->protocol.get());
      copy.methodgroup_type.set(m->methodgroup_type.get());
      copy.preferred.set(m->preferred.get());
      // The edited address is found by comparing whole methods, and only its uri is replaced.
      // Editing B to D in A, B, C gives A, D, C, with type, protocol and preference kept.
      if (*m == row.method)
        copy.uri.set(a.address.raw());
      contact.add_contact_method(&copy);
    }
    contacts_->edit_contact(id, contact);
  } else if (a.result == 3) {
    contacts_->delete_contact(id);
  }
}
} // namespace Rux::GUI
