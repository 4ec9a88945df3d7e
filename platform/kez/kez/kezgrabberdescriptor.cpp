/* KezGrabberDescriptor: one request for a grabber pad. */
#include "kezgrabberdescriptor.h"

#include "kezconferencecameraformatselector.h"
#include "kezgrabber.h"
#include "kezgrabberdescriptor.priv.h"
#include "kezpresentationformatselector.h"

void kez_grabber_descriptor_constructed_hook(KezGrabberDescriptor *self)
{
  KezGrabberDescriptorPrivate *priv = self->priv;
  if (!priv->session_descriptor)
    return;
  KezMediaSessionDescriptor *remote = priv->session_descriptor;
  GObject *selector = NULL;
  if (priv->grabber_type == KEZ_GRABBER_TYPE_CAMERA)
    selector = G_OBJECT(kez_conference_camera_format_selector_new(remote, priv->cpu_score));
  else if (priv->grabber_type == KEZ_GRABBER_TYPE_DESKTOP_WINDOW)
    selector = G_OBJECT(kez_presentation_format_selector_new(remote, priv->cpu_score));
  if (selector) {
    g_object_set(self, "format-selector", selector, NULL);
    g_object_unref(selector);
  }
}
