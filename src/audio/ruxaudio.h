/* The "ruxaudio" plug-in's registration. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
gboolean rux_audio_plugin_init(GstPlugin *plugin);
/* The engine's device provider, which hides GStreamer's own sound providers from every device
 * monitor of the process: registered by the program's own start-up only, never from a plug-in
 * file that other GStreamer programs may load. */
gboolean rux_audio_device_provider_init(GstPlugin *plugin);
G_END_DECLS
