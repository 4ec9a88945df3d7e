/* KezWindowInfo: a window that can be shared. */
#include "kezwindowinfo.h"

KezWindowInfo *kez_window_info_new(gint64 window_handle)
{
  return KEZ_WINDOW_INFO(g_object_new(KEZ_TYPE_WINDOW_INFO, "window-handle", window_handle, NULL));
}
