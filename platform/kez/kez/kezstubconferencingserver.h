/* KezStubConferencingServer: a simulated multipoint server registered under a fixed address at
 * the test proxy domain; it answers every call at once and relays audio and video between its
 * clients. */
#pragma once

#include "kezstubconferencingserver.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): a server, registered and ready to answer. */
KEZ_API KezStubConferencingServer *kez_stub_conferencing_server_new(void);
/* For test drivers: the number of calls the server holds. */
KEZ_API guint kez_stub_conferencing_server_count_clients(KezStubConferencingServer *self);

G_END_DECLS
