/* KezStubFactory: the factory of the simulated back end (stub call agent, stub connection and
 * floor managers, in-memory directory back ends, no bitrate adaption). */
#pragma once

#include "kezfactory.h"
#include "kezstubfactory.gen.h"

G_BEGIN_DECLS

/* Either may be NULL: a stub call agent carrying the default provisioning document and a stub
 * connection manager are made in their place. */
KEZ_API KezStubFactory *kez_stub_factory_new(KezCallAgent *call_agent,
                                             KezConnectionManager *conn_manager);
KEZ_API void kez_stub_factory_set_bitrate_database(KezStubFactory *factory,
                                                   KezBitrateDatabase *database);
/* Once only: marks the factory closed and stops its call agent. */
KEZ_API void kez_stub_factory_close(KezStubFactory *factory);
/* The provisioning document a factory-made call agent carries. */
KEZ_API const gchar *kez_stub_factory_default_xml(void);

G_END_DECLS
