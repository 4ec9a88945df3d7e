/* KezWindowInfo: a window that can be shared. */
#pragma once

#include "kezwindowinfo.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezWindowInfo *kez_window_info_new(gint64 window_handle);

G_END_DECLS
