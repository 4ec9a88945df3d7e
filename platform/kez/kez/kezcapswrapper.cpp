/* KezCapsWrapper: GStreamer caps carried as a framework object. */
#include "kezcapswrapper.h"

#include "kezcapswrapper.priv.h"

void kez_caps_wrapper_finalize_hook(KezCapsWrapper *self)
{
  gst_clear_caps(&self->priv->caps);
}

void kez_caps_wrapper_set_caps(KezCapsWrapper *self, GstCaps *caps)
{
  g_return_if_fail(KEZ_IS_CAPS_WRAPPER(self));
  if (caps)
    gst_caps_ref(caps);
  GstCaps *old = self->priv->caps;
  self->priv->caps = caps;
  if (old)
    gst_caps_unref(old);
}

GstCaps *kez_caps_wrapper_get_caps(KezCapsWrapper *self)
{
  g_return_val_if_fail(KEZ_IS_CAPS_WRAPPER(self), NULL);
  GstCaps *caps = self->priv->caps;
  return caps ? gst_caps_ref(caps) : NULL;
}

KezCapsWrapper *wrap_caps(GstCaps *caps)
{
  KezCapsWrapper *wrapper = kez_caps_wrapper_new();
  kez_caps_wrapper_set_caps(wrapper, caps);
  if (caps)
    gst_caps_unref(caps);
  return wrapper;
}
