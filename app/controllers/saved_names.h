// The far party of a call or a chat named as the user saved it in the contact list.
#pragma once

#include "rux_controls.h"

#include "cxxkez.h"

#include <memory>

namespace Rux
{
// A copy of the contact carrying the saved name of its address; null when no name is saved
// or the contact carries it already.
inline std::unique_ptr<Kez::Contact> with_saved_name(const Kez::Contact &given,
                                                     IMyContactsControl *names)
{
  Kez::Contact contact(given);
  if (!names || !Kez::detail::Access::handle(&contact))
    return nullptr;
  const std::string name = names->saved_name(contact.uri.get());
  if (name.empty() || name == contact.display_name.get())
    return nullptr;
  std::unique_ptr<Kez::Contact> named(contact.copy());
  if (named)
    named->display_name.set(name);
  return named;
}
} // namespace Rux
