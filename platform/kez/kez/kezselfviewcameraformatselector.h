/* KezSelfViewCameraFormatSelector: the self view's camera selector. */
#pragma once

#include "kezbasecameraformatselector.h"
#include "kezselfviewcameraformatselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezSelfViewCameraFormatSelector *
kez_self_view_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score);

G_END_DECLS
