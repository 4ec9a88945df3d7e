// Static registration of the framework's GStreamer plug-ins inside libkez.
#include "kezplugins.h"

#include "ruxaudio.h"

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
  // The engine's device provider hides GStreamer's sound providers from the device monitors of
  // this process; it joins "ruxaudio" here and is in no loadable module, so installing the
  // program changes no other program's device lists.
  GstPlugin *audio = gst_registry_find_plugin(gst_registry_get(), "ruxaudio");
  if (!rux_audio_device_provider_init(audio)) {
    GST_ERROR("could not register the audio device provider");
    ok = FALSE;
  }
  if (audio)
    gst_object_unref(audio);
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
