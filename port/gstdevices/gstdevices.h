/* Capture and display devices on Linux: the device lists of GStreamer's device monitor, the
 * shareable X11 windows, and the elements that stand under the designed device factory names
 * ("ksvideosrc", "printwindowsrc", "directdrawsink", "videofit", "rux_dsvideosrc"). */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace gstdevices
{

// Device classes of the monitor.
inline constexpr const char *kVideoSource = "Video/Source";
inline constexpr const char *kAudioSource = "Audio/Source";
inline constexpr const char *kAudioSink = "Audio/Sink";

// Display names of the devices of @device_class, in the monitor's order.
std::vector<std::string> list(const char *device_class);

// The device of @device_class whose display name is @name (transfer full), or NULL.
GstDevice *find(const char *device_class, const char *name);

// The first device of @device_class (transfer full), or NULL when there is none.
GstDevice *first(const char *device_class);

// The top-level client windows the window manager lists (_NET_CLIENT_LIST), in its order.
// Empty, with a log line, when there is no X11 display (Wayland) or no window manager.
std::vector<unsigned long> shareable_windows();

} // namespace gstdevices

G_BEGIN_DECLS

/* Registers the device elements with @plugin. */
gboolean kez_gstdevices_plugin_init(GstPlugin *plugin);

G_END_DECLS
