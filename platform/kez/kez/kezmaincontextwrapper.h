/* KezMainContextWrapper: carries a GLib main context between framework objects. */
#pragma once

#include "kezmaincontextwrapper.gen.h"

G_BEGIN_DECLS

/* Holds @context (a reference is taken; NULL allowed) in place of the previous one. */
KEZ_API void kez_main_context_wrapper_set_main_context(KezMainContextWrapper *self,
                                                       GMainContext *context);

/* Returns: (transfer full) (nullable): the held context; the caller releases it. */
KEZ_API GMainContext *kez_main_context_wrapper_get_main_context(KezMainContextWrapper *self);

G_END_DECLS
