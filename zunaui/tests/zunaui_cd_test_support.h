// Framework-side stand-ins for the conference presenters' tests.
#pragma once

#include "kezdispatcher.h"

namespace cdtest
{

// A dispatcher drained on GLib's default main context, as the program's main-thread dispatcher
// is: each queued event schedules one drain there. Returns: (transfer full).
KezDispatcher *main_context_dispatcher_new();

} // namespace cdtest
