/* KezLogGstAdapter: brings GStreamer's debug log into the logger. */
#pragma once

#include <gst/gst.h>

#include "kezlogger.h"
#include "kezloggstadapter.gen.h"

G_BEGIN_DECLS

/*
 * Sets GStreamer's default threshold to 0, then applies @pattern: comma-separated items,
 * "name:digit" for a category (names may use GStreamer's wildcards) and a lone digit for the
 * default threshold; anything else is ignored.
 */
KEZ_API void kez_log_gst_adapter_set_log_pattern(KezLogGstAdapter *self, const gchar *pattern);

/* The record level of a GStreamer debug level, by its name; NONE for the unnamed ones. */
KEZ_API gint kez_log_gst_adapter_map_level(GstDebugLevel level);

G_END_DECLS
