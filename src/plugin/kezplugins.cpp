// Static registration of the framework's GStreamer plug-ins inside libkez.
#include "kezplugins.h"

namespace
{

struct PluginEntry {
  const gchar *name, *description;
  GstPluginInitFunc init;
  const gchar *version, *license, *source, *package, *origin;
};

const PluginEntry kPlugins[] = {
#define KEZ_PLUGIN(name, description, init, version, license, source, package, origin)             \
  {#name, description, init, version, license, source, package, origin},
#include "kezplugins.def"
#undef KEZ_PLUGIN
};

gboolean register_all()
{
  gboolean ok = TRUE;
  for (const auto &p : kPlugins) {
    if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, p.name, p.description,
                                    p.init, p.version, p.license, p.source, p.package, p.origin)) {
      GST_ERROR("could not register the static plug-in %s", p.name);
      ok = FALSE;
    }
  }
  return ok;
}

} // namespace

gboolean kez_register_elements(void)
{
  static gsize once = 0;
  static gboolean result = FALSE;
  g_return_val_if_fail(gst_is_initialized(), FALSE);
  if (g_once_init_enter(&once)) {
    result = register_all();
    g_once_init_leave(&once, 1);
  }
  return result;
}
