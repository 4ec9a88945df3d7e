/* KezGstProbeWindowListProvider: the windows the window-capture element can capture. */
#include "kezgstprobewindowlistprovider.h"

#include "gstdevices.h"
#include "kezassert.h"
#include "kezgstprobewindowlistprovider.priv.h"
#include "kezgstutil.h"

namespace
{

void fill_window_list(KezWindowListProvider *, KezWindowInfoList *list)
{
  GstElement *element = kez_element_factory_make("printwindowsrc", NULL);
  KEZ_ASSERT(element);
  gst_object_unref(gst_object_ref_sink(element));
  // The window source captures by X11 window id; the window manager lists the candidates.
  for (unsigned long handle : gstdevices::shareable_windows()) {
    if (handle == 0)
      continue;
    KezWindowInfo *info = kez_window_info_new((gint64)handle);
    kez_window_info_list_append(list, info);
    g_object_unref(info);
  }
}

} // namespace

void kez_gst_probe_window_list_provider_window_list_provider_iface_init(
    KezWindowListProviderInterface *iface)
{
  iface->fill_window_list = fill_window_list;
}
