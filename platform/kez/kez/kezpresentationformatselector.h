/* KezPresentationFormatSelector: the shared window's selector. */
#pragma once

#include "kezbasecameraformatselector.h"
#include "kezpresentationformatselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezPresentationFormatSelector *
kez_presentation_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score);

G_END_DECLS
