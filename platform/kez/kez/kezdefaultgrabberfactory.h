/* KezDefaultGrabberFactory: the framework's grabber factory. */
#pragma once

#include "kezdefaultgrabberfactory.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a factory with the defaults (test sources, system devices). */
KEZ_API KezDefaultGrabberFactory *kez_default_grabber_factory_new(void);

G_END_DECLS
