/* KezDefaultRendererFactory: the framework's renderer factory. */
#pragma once

#include "kezdefaultrendererfactory.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezDefaultRendererFactory *kez_default_renderer_factory_new(void);

G_END_DECLS
