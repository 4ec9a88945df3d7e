/* KezCapsWrapper: GStreamer caps carried as a framework object. */
#pragma once

#include "kezcapswrapper.gen.h"

G_BEGIN_DECLS

/* References @caps (when not NULL), then releases the caps held before. */
KEZ_API void kez_caps_wrapper_set_caps(KezCapsWrapper *self, GstCaps *caps);

/* Returns: (transfer full) (nullable): the held caps. */
KEZ_API GstCaps *kez_caps_wrapper_get_caps(KezCapsWrapper *self);

/* Returns: (transfer full): a new wrapper that takes over the caller's reference of @caps. */
KEZ_API KezCapsWrapper *wrap_caps(GstCaps *caps);

G_END_DECLS
