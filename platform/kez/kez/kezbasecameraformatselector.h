/* KezBaseCameraFormatSelector: chooses a capture format through a params filter. */
#pragma once

#include "kezbasecameraformatselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a selector for @remote (may be NULL) and the processor score. */
KEZ_API KezBaseCameraFormatSelector *
kez_base_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score);

/* Starts @filter (returned, transfer full) at the remote total bitrate in kbit/s, truncated
 * after the positive test; without a positive one (none known) at a rate so high that only the
 * processor score limits. */
KEZ_API KezParamsFilter *
kez_base_camera_format_selector_start_at_remote_bitrate(KezBaseCameraFormatSelector *self,
                                                        KezParamsFilter *filter);

G_END_DECLS
