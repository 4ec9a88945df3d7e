/* KezControlReceiver: the receiving end of a text control channel. */
#pragma once

#include "kezcontrolreceiver.gen.h"
#include "kezcontrolreceiverdelegate.h"

G_BEGIN_DECLS

/* Hands @message (NUL-terminated) to the "receiver-delegate"; without one, nothing happens. */
KEZ_API void kez_control_receiver_on_receive(KezControlReceiver *self, const gchar *message);

G_END_DECLS
