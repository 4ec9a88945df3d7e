/* KezElementWrapper: a GStreamer element (any GstObject) carried as a framework object. */
#pragma once

#include "kezelementwrapper.gen.h"

G_BEGIN_DECLS

/* Holds @object with a reference of its own (when not NULL) and drops the one it held. */
KEZ_API void kez_element_wrapper_set_element(KezElementWrapper *self, gpointer object);

/* Returns: (transfer full) (nullable): the held object, NULL when the wrapper is empty. */
KEZ_API gpointer kez_element_wrapper_get_element(KezElementWrapper *self);

/* Returns: (transfer full): a new wrapper that takes over the caller's reference of @element. */
KEZ_API KezElementWrapper *wrap_element(GstElement *element);

G_END_DECLS
