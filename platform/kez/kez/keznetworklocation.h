/* KezNetworkLocation: the network the client is on, named by its default gateway's MAC. */
#pragma once

#include "keznetworklocation.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full) (nullable): a copy of the gateway MAC text. */
KEZ_API gchar *kez_network_location_get_string_representation(KezNetworkLocation *self);

G_END_DECLS
