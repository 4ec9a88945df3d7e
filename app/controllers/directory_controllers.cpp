#include "directory_controllers.h"

namespace Rux
{
void DirectoryControllers::attach(Kez::Factory *factory)
{
  if (!factory) {
    presence.set_back_end(nullptr);
    my_contacts.set_back_end(nullptr);
    recent_calls.set_back_end(nullptr);
    search.set_back_ends(nullptr, nullptr);
    return;
  }
  // Each controller gets wrappers of its own: it deletes them when they are replaced.
  presence.set_back_end(factory->get_presence_module());
  my_contacts.set_back_end(factory->get_my_contacts());
  recent_calls.set_back_end(factory->get_recent_calls());
  search.set_back_ends(factory->get_phonebook(), factory->get_presence_module());
}
} // namespace Rux
