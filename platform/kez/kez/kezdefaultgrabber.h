/* KezDefaultGrabber: the camera and the shared window. */
#pragma once

#include "kezbasegrabber.h"
#include "kezdefaultgrabber.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezDefaultGrabber *kez_default_grabber_new(gint grabber_type, const gchar *name,
                                                   gboolean use_devices);

G_END_DECLS
