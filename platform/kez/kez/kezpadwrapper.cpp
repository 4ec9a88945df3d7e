/* KezPadWrapper: a GStreamer pad carried as a framework object. */
#include "kezpadwrapper.h"

void kez_pad_wrapper_set_pad(KezPadWrapper *self, gpointer pad)
{
  kez_element_wrapper_set_element(KEZ_ELEMENT_WRAPPER(self), pad);
}

gpointer kez_pad_wrapper_get_pad(KezPadWrapper *self)
{
  return kez_element_wrapper_get_element(KEZ_ELEMENT_WRAPPER(self));
}

KezPadWrapper *wrap_pad(GstPad *pad)
{
  KezPadWrapper *wrapper = kez_pad_wrapper_new();
  kez_pad_wrapper_set_pad(wrapper, pad);
  if (pad)
    gst_object_unref(pad);
  return wrapper;
}
