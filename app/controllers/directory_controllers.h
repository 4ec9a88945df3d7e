// The four controllers of the signed-in window's directory: made with the main window, each
// given its window once, and handed the framework's back ends for the length of a session.
#pragma once

#include "my_contacts_controller.h"
#include "presence_controller.h"
#include "recent_calls_controller.h"
#include "search_controller.h"

namespace Rux
{
struct DirectoryControllers {
  explicit DirectoryControllers(IInitiateConferenceControl *calls) : search(calls) {}

  // Main thread. The factory's back ends after a sign-in; null detaches every controller.
  void attach(Kez::Factory *factory);

  MyContactsController my_contacts;
  PresenceController presence;
  RecentCallsController recent_calls;
  SearchController search;
};
} // namespace Rux
