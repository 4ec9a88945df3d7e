/*
 * Fills a set of runners with closures that each build a dialog, run it modally over the list's
 * window and hand back its outcome. The closures hold the list by reference, so it must outlive
 * the runners.
 */
#include "list_dialogs.h"

#include "contact_dialogs.h"

#include <gtkmm/window.h>

namespace Rux::GUI
{
namespace
{
// The list's window, given the focus first: the owner of the dialog.
Gtk::Window *owner_of(Gtk::Widget &list)
{
  auto *owner = dynamic_cast<Gtk::Window *>(list.get_toplevel());
  if (owner && owner->get_visible())
    owner->present();
  return owner;
}

template <class D> ContactDialogAnswer run(Gtk::Widget &list, const Glib::ustring &name,
                                           const Glib::ustring &address)
{
  D dialog(name, address);
  ContactDialogAnswer a;
  a.result = dialog.DoModal(owner_of(list));
  // Both fields are copied out only after DoModal returns and before the function ends, since the
  // dialog and its members are destroyed with this scope.
  a.name = dialog.name;
  a.address = dialog.address;
  return a;
}
}  // namespace

void use_contact_dialogs(ContactDialogs &runners, Gtk::Widget &list)
{
  runners.add = [&list](const Glib::ustring &n, const Glib::ustring &a) {
    return run<Dialog::AddContact>(list, n, a);
  };
  runners.edit = [&list](const Glib::ustring &n, const Glib::ustring &a) {
    return run<Dialog::EditContact>(list, n, a);
  };
  runners.yes_no = [&list](unsigned title, unsigned question) {
    Dialog::YesNoDialog dialog(title, question);
    dialog.DoModal(owner_of(list));
    // The dialog's answer is false after Yes.
    return !dialog.answer;
  };
}
}  // namespace Rux::GUI
