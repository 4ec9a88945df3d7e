/* KezElementAddedProber: reports elements added to a watched bin whose names match a glob. */
#pragma once

#include "kezelementaddedprober.gen.h"

G_BEGIN_DECLS

/* Connects to the wrapped bin's "element-added"; reports start from here until close. */
KEZ_API void kez_element_added_prober_connect_to_signal(KezElementAddedProber *self);

G_END_DECLS
