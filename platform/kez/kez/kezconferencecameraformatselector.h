/* KezConferenceCameraFormatSelector: the call's camera selector. */
#pragma once

#include "kezbasecameraformatselector.h"
#include "kezconferencecameraformatselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezConferenceCameraFormatSelector *
kez_conference_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score);

G_END_DECLS
