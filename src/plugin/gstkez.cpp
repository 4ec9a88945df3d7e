// The loadable plug-in module: the same elements for gst-inspect-1.0 and gst-launch-1.0.
#include <gst/gst.h>

#include "kezplugins.h"

// The source module name GStreamer records for the plug-in.
#undef PACKAGE
#define PACKAGE "gst-plugins-rux"

static gboolean plugin_init(GstPlugin *plugin)
{
  gboolean ok = TRUE;
#define KEZ_PLUGIN(name, description, init, version, license, source, package, origin)             \
  ok = init(plugin) && ok;
#include "kezplugins.def"
#undef KEZ_PLUGIN
  return ok;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kez, "Zuna framework elements", plugin_init,
                  "0.10.1", "Proprietary", "BRASOLIN GStreamer Plugins", "BRASOLIN")
