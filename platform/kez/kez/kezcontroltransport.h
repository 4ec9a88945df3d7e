/* KezControlTransport: the sending end of a text control channel. */
#pragma once

#include "kezcontrolreceiver.h"
#include "kezcontroltransport.gen.h"
#include "kezcontroltransportdelegate.h"

G_BEGIN_DECLS

/* Hands @message (NUL-terminated) and the transport itself to the "transport-delegate";
 * without one, nothing happens. */
KEZ_API void kez_control_transport_send(KezControlTransport *self, const gchar *message);

G_END_DECLS
