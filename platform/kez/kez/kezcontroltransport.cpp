/* KezControlTransport: the sending end of a text control channel. */
#include "kezcontroltransport.h"

#include "kezcontroltransport.priv.h"

void kez_control_transport_send(KezControlTransport *self, const gchar *message)
{
  g_return_if_fail(KEZ_IS_CONTROL_TRANSPORT(self));
  KezControlTransportDelegate *delegate = self->priv->transport_delegate;
  // The carrier is the user's; before it is set there is nowhere to send to.
  if (!delegate) {
    g_debug("control transport %p has no delegate: message dropped", (void *)self);
    return;
  }
  // A delegate may replace itself while it runs.
  g_object_ref(delegate);
  kez_control_transport_delegate_send(delegate, message, self);
  g_object_unref(delegate);
}
