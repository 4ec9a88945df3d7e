/* KezBaseCameraFormatSelector: chooses a capture format through a params filter. */
#pragma once

#include "kezbasecameraformatselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a selector for @remote (may be NULL) and the processor score. */
KEZ_API KezBaseCameraFormatSelector *
kez_base_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score);

/* Where a filter starts, kbit/s: the remote total bitrate truncated after the positive test;
 * without a positive one (none known) a rate so high that only the processor score limits. */
KEZ_API gint kez_base_camera_format_selector_start_kbitrate(KezMediaSessionDescriptor *remote);

G_END_DECLS
