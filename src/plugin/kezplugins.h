// Registration of the framework's own GStreamer elements.
#pragma once

#include <gst/gst.h>

#ifndef KEZ_API
#define KEZ_API __attribute__((visibility("default")))
#endif

G_BEGIN_DECLS

/**
 * kez_register_elements:
 *
 * Registers every plug-in of the framework as a static plug-in, so that its elements can be
 * made by factory name. Call once GStreamer is initialised; later calls do nothing. Any thread.
 *
 * Returns: TRUE when every plug-in registered.
 */
KEZ_API gboolean kez_register_elements(void);

G_END_DECLS

// Each plug-in's element registration, declared from the list.
#define KEZ_PLUGIN(name, description, init, version, license, source, package, origin)             \
  gboolean init(GstPlugin *plugin);
G_BEGIN_DECLS
#include "kezplugins.def"
G_END_DECLS
#undef KEZ_PLUGIN
