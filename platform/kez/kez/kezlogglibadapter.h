/* KezLogGlibAdapter: brings GLib's log messages into the logger as records. */
#pragma once

#include "kezlogger.h"
#include "kezlogglibadapter.gen.h"

G_BEGIN_DECLS

/* The record level of a GLib message with @flags; NONE when it carries no level bit. */
KEZ_API gint kez_log_glib_adapter_map_level(GLogLevelFlags flags);

G_END_DECLS
