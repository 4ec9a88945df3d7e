/* KezDefaultRenderer: a video window for a received or preview stream. */
#pragma once

#include "kezdefaultrenderer.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezDefaultRenderer *kez_default_renderer_new(const gchar *name, guint stream_id);

G_END_DECLS
