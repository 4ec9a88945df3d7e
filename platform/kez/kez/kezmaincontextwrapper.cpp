/* KezMainContextWrapper: carries a GLib main context between framework objects. */
#include "kezmaincontextwrapper.h"

#include "kezmaincontextwrapper.priv.h"

void kez_main_context_wrapper_finalize_hook(KezMainContextWrapper *self)
{
  g_clear_pointer(&self->priv->context, g_main_context_unref);
}

void kez_main_context_wrapper_set_main_context(KezMainContextWrapper *self, GMainContext *context)
{
  g_return_if_fail(KEZ_IS_MAIN_CONTEXT_WRAPPER(self));
  if (context)
    g_main_context_ref(context);
  g_mutex_lock(&self->priv->mutex);
  GMainContext *old = self->priv->context;
  self->priv->context = context;
  g_mutex_unlock(&self->priv->mutex);
  if (old)
    g_main_context_unref(old);
}

GMainContext *kez_main_context_wrapper_get_main_context(KezMainContextWrapper *self)
{
  g_return_val_if_fail(KEZ_IS_MAIN_CONTEXT_WRAPPER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  GMainContext *context = self->priv->context ? g_main_context_ref(self->priv->context) : NULL;
  g_mutex_unlock(&self->priv->mutex);
  return context;
}
