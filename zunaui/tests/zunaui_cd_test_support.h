// Framework-side stand-ins for the conference presenters' tests.
#pragma once

#include "kezdispatcher.h"

typedef struct _ZunaStreamManager ZunaStreamManager;

namespace cdtest {

// A dispatcher drained on GLib's default main context, as the program's main-thread dispatcher
// is: each queued event schedules one drain there. Returns: (transfer full).
KezDispatcher *main_context_dispatcher_new();

// A stream manager over a renderer factory whose stage makes no streams. Returns: (transfer full).
ZunaStreamManager *stream_manager_new();

} // namespace cdtest
