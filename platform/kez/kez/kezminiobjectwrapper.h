/* KezMiniObjectWrapper: a GStreamer buffer or event carried as a framework object. */
#pragma once

#include "kezminiobjectwrapper.gen.h"

G_BEGIN_DECLS

/* References @mini_object (when not NULL), then releases the one held before. */
KEZ_API void kez_mini_object_wrapper_set_mini_object(KezMiniObjectWrapper *self,
                                                     GstMiniObject *mini_object);

/* Returns: (transfer full) (nullable): the held mini object. */
KEZ_API GstMiniObject *kez_mini_object_wrapper_get_mini_object(KezMiniObjectWrapper *self);

G_END_DECLS
