/* KezPresentationPreview: the window about to be shared, on the video stage. */
#pragma once

#include "kezpresentationpreview.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezPresentationPreview *kez_presentation_preview_new(KezMainPipeline *main_pipeline);
/* Links the window source to a preview renderer unless linked; always TRUE. */
KEZ_API gboolean kez_presentation_preview_link(KezPresentationPreview *self);
/* Releases the window source, the queue and the renderer, once. */
KEZ_API void kez_presentation_preview_unlink(KezPresentationPreview *self);

G_END_DECLS
