// The list windows' add, edit and duplicate questions answered by the contact dialogs, run
// modally over the list's own window.
#pragma once

#include "contact_dialog_runners.h"

#include <gtkmm/widget.h>

namespace Rux::GUI
{
void use_contact_dialogs(ContactDialogs &runners, Gtk::Widget &list);
}  // namespace Rux::GUI
