/* KezControlReceiver: the receiving end of a text control channel. */
#include "kezcontrolreceiver.h"

#include "kezcontrolreceiver.priv.h"

// Passes an incoming message to the delegate set at that moment, holding a reference of its own so
// that the delegate outlives the call even if the receiver lets go of it meanwhile.
void kez_control_receiver_on_receive(KezControlReceiver *self, const gchar *message)
{
  g_return_if_fail(KEZ_IS_CONTROL_RECEIVER(self));
  KezControlReceiverDelegate *delegate = self->priv->receiver_delegate;
  if (!delegate) {
    g_debug("control receiver %p has no delegate: message dropped", (void *)self);
    return;
  }
  g_object_ref(delegate);
  kez_control_receiver_delegate_on_receive(delegate, message);
  g_object_unref(delegate);
}
