/* KezSelfView: the user's own camera on the video stage. */
#pragma once

#include "kezselfview.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezSelfView *kez_self_view_new(KezMainPipeline *main_pipeline);
/* Links the camera to a preview renderer unless linked; always TRUE. */
KEZ_API gboolean kez_self_view_link(KezSelfView *self);
/* Releases the camera, the queue and the renderer, once. */
KEZ_API void kez_self_view_unlink(KezSelfView *self);

G_END_DECLS
