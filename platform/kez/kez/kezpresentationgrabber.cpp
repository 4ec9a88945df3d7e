/* KezPresentationGrabber: a placeholder grabber with a test picture. */
#include "kezpresentationgrabber.h"

#include "kezassert.h"
#include "kezgstutil.h"
#include "kezpadwrapper.h"
#include "kezpresentationgrabber.priv.h"

namespace
{

// The caller links the returned pad; the descriptor does not matter to a test picture.
KezPadWrapper *add_play_link_and_get_srcpad(KezGrabber *, KezElementWrapper *parent_wrapper,
                                            KezGrabberDescriptor *, KezPadWrapper *)
{
  GstElement *parent = GST_ELEMENT(kez_element_wrapper_get_element(parent_wrapper));
  KEZ_ASSERT(parent);
  GstElement *grabber = kez_element_factory_make("videotestsrc", "grabber");
  KEZ_ASSERT(grabber);
  gst_bin_add(GST_BIN(parent), grabber);
  lock_and_play_element(grabber);
  gst_object_unref(parent);
  return wrap_pad(gst_element_get_static_pad(grabber, "src"));
}

gboolean update_descriptor(KezGrabber *, KezGrabberDescriptor *)
{
  return FALSE;
}

void stop_and_unlink(KezGrabber *, KezPadWrapper *) {}

gint get_configured_grabber_type(KezGrabber *)
{
  return KEZ_GRABBER_TYPE_DESKTOP_WINDOW;
}

} // namespace

void kez_presentation_grabber_grabber_iface_init(KezGrabberInterface *iface)
{
  iface->add_play_link_and_get_srcpad = add_play_link_and_get_srcpad;
  iface->update_descriptor = update_descriptor;
  iface->stop_and_unlink = stop_and_unlink;
  iface->get_configured_grabber_type = get_configured_grabber_type;
}

KezPresentationGrabber *kez_presentation_grabber_new(gint grabber_type, const gchar *name,
                                                     gboolean use_devices)
{
  return KEZ_PRESENTATION_GRABBER(g_object_new(KEZ_TYPE_PRESENTATION_GRABBER, "grabber-type",
                                               grabber_type, "name", name, "use-devices",
                                               use_devices, NULL));
}

void kez_presentation_grabber_close(KezPresentationGrabber *self)
{
  g_return_if_fail(KEZ_IS_PRESENTATION_GRABBER(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
}
