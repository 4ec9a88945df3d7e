/* KezDispatcherThread: a dispatcher with a thread of its own that drains it. */
#pragma once

#include "kezdispatcher.h"
#include "kezdispatcherthread.gen.h"

G_BEGIN_DECLS

/* Gives @object (any object with a "dispatcher" property) a dispatcher thread when it has none. */
KEZ_API void kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(gpointer object);

/* Closes @object's dispatcher when it is a dispatcher thread; otherwise nothing. */
KEZ_API void kez_dispatcher_thread_maybe_close(gpointer object);

G_END_DECLS
