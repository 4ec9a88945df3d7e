/*
 * Runs the add-contact dialog through the installed callbacks and stores a saved answer as a
 * contact. The list is changed last, so leaving early at any step changes nothing.
 */
#include "contact_dialog_runners.h"

#include <memory>

#include <cxxkez.h>

#include "rux_controls.h"

namespace Rux::GUI
{
void ContactDialogs::add_contact(IMyContactsControl *contacts, const Glib::ustring &name,
                                 const Glib::ustring &address, bool ask_on_duplicate) const
{
  if (!add || !contacts)
    return;
  const ContactDialogAnswer a = add(name, address);
  if (a.result != 1)
    return;
  Kez::Contact contact(a.address.raw());
  contact.display_name.set(a.name.raw());
  // The duplicate check looks at the address the user entered.
  if (ask_on_duplicate) {
    // The unique_ptr takes over the contact found. Without a yes_no runner a known address counts
    // as "No".
    std::unique_ptr<Kez::PbContact> found(contacts->find_contact_by_address_wide(a.address));
    if (found && (!yes_no || !yes_no(13345, 13346)))
      return;
  }
  contacts->add_contact(contact);
}
} // namespace Rux::GUI
