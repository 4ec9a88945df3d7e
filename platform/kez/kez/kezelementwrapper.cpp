/* KezElementWrapper: a GStreamer element (any GstObject) carried as a framework object. */
#include "kezelementwrapper.h"

#include "kezelementwrapper.priv.h"

void kez_element_wrapper_finalize_hook(KezElementWrapper *self)
{
  g_clear_pointer(&self->priv->object, gst_object_unref);
}

void kez_element_wrapper_set_element(KezElementWrapper *self, gpointer object)
{
  g_return_if_fail(KEZ_IS_ELEMENT_WRAPPER(self));
  g_return_if_fail(object == NULL || GST_IS_OBJECT(object));
  // Reference first: setting the object already held must not drop its last reference.
  if (object)
    gst_object_ref(object);
  GstObject *old = self->priv->object;
  self->priv->object = GST_OBJECT(object);
  if (old)
    gst_object_unref(old);
}

gpointer kez_element_wrapper_get_element(KezElementWrapper *self)
{
  g_return_val_if_fail(KEZ_IS_ELEMENT_WRAPPER(self), NULL);
  GstObject *object = self->priv->object;
  return object ? gst_object_ref(object) : NULL;
}

KezElementWrapper *wrap_element(GstElement *element)
{
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, element);
  if (element)
    gst_object_unref(element);
  return wrapper;
}
