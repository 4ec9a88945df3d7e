/* KezUtil: thread naming and other small utilities of the framework. */
#pragma once

#include "kezutil.gen.h"

G_BEGIN_DECLS

/*
 * Names the calling thread for debuggers and process tools. The system keeps 15 bytes of a
 * name; a longer one is cut (on a character boundary), never refused. Never fails.
 */
KEZ_API void kez_util_set_current_thread_name(const gchar *name);

G_END_DECLS
