/* Device lists from GStreamer's device monitor and the window manager's client list. */
#include "gstdevices.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "gstdevicesprivate.h"

// Looks up devices by class, lists the windows that can be shared, and registers the device
// elements. Each device query probes afresh and keeps nothing between calls, so its answer can
// differ from one call to the next. The lookups share devices_of() and free its list once they
// have taken what they need. The window list asks the X server instead, over a connection opened
// and closed within the call.
GST_DEBUG_CATEGORY(gstdevices_debug);

namespace gstdevices
{

namespace
{

// The caller owns both the list and a reference to each device in it.
GList *devices_of(const char *device_class)
{
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, device_class, NULL);
  // Probes once without starting the monitor's watch.
  GList *devices = gst_device_monitor_get_devices(monitor);
  gst_object_unref(monitor);
  return devices;
}

std::string display_name_of(GstDevice *device)
{
  gchar *name = gst_device_get_display_name(device);
  // A std::string cannot be built from NULL, so a nameless device gets an empty name.
  std::string result = name ? name : "";
  g_free(name);
  return result;
}

} // namespace

std::vector<std::string> list(const char *device_class)
{
  std::vector<std::string> names;
  GList *devices = devices_of(device_class);
  for (GList *l = devices; l; l = l->next)
    names.push_back(display_name_of(GST_DEVICE(l->data)));
  g_list_free_full(devices, gst_object_unref);
  return names;
}

GstDevice *find(const char *device_class, const char *name)
{
  if (!name)
    return NULL;
  GstDevice *found = NULL;
  GList *devices = devices_of(device_class);
  // When two devices share a display name, the first one wins.
  for (GList *l = devices; l && !found; l = l->next) {
    if (display_name_of(GST_DEVICE(l->data)) == name)
      found = GST_DEVICE(gst_object_ref(l->data));
  }
  // Drops the list's reference to every device; the match lives on through the one taken above.
  g_list_free_full(devices, gst_object_unref);
  return found;
}

GstDevice *first(const char *device_class)
{
  GList *devices = devices_of(device_class);
  GstDevice *device = devices ? GST_DEVICE(gst_object_ref(devices->data)) : NULL;
  g_list_free_full(devices, gst_object_unref);
  return device;
}

std::vector<unsigned long> shareable_windows()
{
  std::vector<unsigned long> windows;
  const char *display_name = g_getenv("DISPLAY");
  if (!display_name || !*display_name) {
    if (g_getenv("WAYLAND_DISPLAY"))
      GST_INFO("a Wayland session without X11: no windows can be shared");
    else
      GST_INFO("no X11 display: no windows can be shared");
    g_message("no X11 display: the list of shareable windows is empty");
    return windows;
  }
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    g_message("the X11 display \"%s\" cannot be opened: the list of shareable windows is empty",
              display_name);
    return windows;
  }
  Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char *data = NULL;
  // A root window without the property still gives Success, but with type None, so the type check
  // catches that case. The length counts 32-bit units: up to 4096 window ids are read.
  if (client_list == None ||
      XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &remaining, &data) != Success ||
      type != XA_WINDOW || format != 32) {
    g_message("the window manager offers no _NET_CLIENT_LIST: no windows can be shared");
  } else {
    // Format 32 properties arrive as longs whatever the size of long.
    const unsigned long *ids = reinterpret_cast<const unsigned long *>(data);
    for (unsigned long i = 0; i < count; i++)
      windows.push_back(ids[i]);
  }
  // Xlib can hand over a buffer even when the type does not match, so this follows both branches.
  if (data)
    XFree(data);
  XCloseDisplay(display);
  return windows;
}

} // namespace gstdevices

gboolean kez_gstdevices_plugin_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gstdevices_debug, "gstdevices", 0, "Linux device elements");
  gboolean ok = TRUE;
  // The call stands left of && so that one failed registration does not keep the later ones from
  // being tried. Rank NONE leaves the elements out of autoplugging; they are made by name.
  ok = gst_element_register(plugin, "ksvideosrc", GST_RANK_NONE, ks_video_src_get_type()) && ok;
  ok = gst_element_register(plugin, "printwindowsrc", GST_RANK_NONE, print_window_src_get_type()) &&
       ok;
  ok = gst_element_register(plugin, "directdrawsink", GST_RANK_NONE, direct_draw_sink_get_type()) &&
       ok;
  ok = gst_element_register(plugin, "videofit", GST_RANK_NONE, video_fit_get_type()) && ok;
  ok = gst_element_register(plugin, "rux_dsvideosrc", GST_RANK_NONE, rux_ds_video_src_get_type()) &&
       ok;
  return ok;
}
