/* KezPresentationGrabber: a placeholder grabber with a test picture. */
#pragma once

#include "kezpresentationgrabber.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezPresentationGrabber *kez_presentation_grabber_new(gint grabber_type, const gchar *name,
                                                             gboolean use_devices);

G_END_DECLS
