/* KezTestRenderer and KezTestRendererFactory: renderers that end every media branch in a
 * fakesink, so a call runs without a screen. */
#pragma once

#include "kezteststubrenderer.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a renderer whose fakesink will be named @name. */
KEZ_API KezTestRenderer *kez_test_renderer_new(const gchar *name, gint stream_id);
/* Returns: (transfer full): a renderer factory making test renderers. */
KEZ_API KezTestRendererFactory *kez_test_renderer_factory_new(void);

G_END_DECLS
