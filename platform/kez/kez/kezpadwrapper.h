/* KezPadWrapper: a GStreamer pad carried as a framework object. */
#pragma once

#include "kezelementwrapper.h"
#include "kezpadwrapper.gen.h"

G_BEGIN_DECLS

/* As kez_element_wrapper_set_element. */
KEZ_API void kez_pad_wrapper_set_pad(KezPadWrapper *self, gpointer pad);

/* Returns: (transfer full) (nullable): the held pad. */
KEZ_API gpointer kez_pad_wrapper_get_pad(KezPadWrapper *self);

/* Returns: (transfer full): a new wrapper that takes over the caller's reference of @pad. */
KEZ_API KezPadWrapper *wrap_pad(GstPad *pad);

G_END_DECLS
