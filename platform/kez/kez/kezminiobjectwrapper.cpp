/* KezMiniObjectWrapper: a GStreamer buffer or event carried as a framework object. */
#include "kezminiobjectwrapper.h"

#include "kezminiobjectwrapper.priv.h"

void kez_mini_object_wrapper_finalize_hook(KezMiniObjectWrapper *self)
{
  g_clear_pointer(&self->priv->mini_object, gst_mini_object_unref);
}

void kez_mini_object_wrapper_set_mini_object(KezMiniObjectWrapper *self, GstMiniObject *mini_object)
{
  g_return_if_fail(KEZ_IS_MINI_OBJECT_WRAPPER(self));
  if (mini_object)
    gst_mini_object_ref(mini_object);
  GstMiniObject *old = self->priv->mini_object;
  self->priv->mini_object = mini_object;
  if (old)
    gst_mini_object_unref(old);
}

GstMiniObject *kez_mini_object_wrapper_get_mini_object(KezMiniObjectWrapper *self)
{
  g_return_val_if_fail(KEZ_IS_MINI_OBJECT_WRAPPER(self), NULL);
  GstMiniObject *mini_object = self->priv->mini_object;
  return mini_object ? gst_mini_object_ref(mini_object) : NULL;
}
