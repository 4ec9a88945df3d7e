/* KezLogGlibAdapter: brings GLib's log messages into the logger as records. */
#pragma once

#include "kezlogger.h"
#include "kezlogglibadapter.gen.h"

G_BEGIN_DECLS

/* The record level of a GLib message with level bits @flags; NONE when it has no level bit. */
KEZ_API gint kez_log_glib_adapter_map_level(guint flags);

G_END_DECLS
