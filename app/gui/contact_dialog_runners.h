// How the list windows run the add, edit and yes/no dialogs: modally, owned by the list's
// parent. Unset runners run nothing (no dialog answers, so nothing changes).
#pragma once

#include <glibmm/ustring.h>

#include <functional>

namespace Rux
{
class IMyContactsControl;
}

namespace Rux::GUI
{
struct ContactDialogAnswer {
  int result = 0; // 1 saved, 3 delete (edit only), other: cancelled
  Glib::ustring name, address;
};

struct ContactDialogs {
  std::function<ContactDialogAnswer(const Glib::ustring &name, const Glib::ustring &address)> add;
  std::function<ContactDialogAnswer(const Glib::ustring &name, const Glib::ustring &address)> edit;
  // True for "Yes".
  std::function<bool(unsigned title_id, unsigned text_id)> yes_no;

  // The add dialog filled with name and address; what the user saves is added, after the
  // duplicate question when asked for and the entered address is known already.
  void add_contact(IMyContactsControl *contacts, const Glib::ustring &name,
                   const Glib::ustring &address, bool ask_on_duplicate) const;
};
} // namespace Rux::GUI
