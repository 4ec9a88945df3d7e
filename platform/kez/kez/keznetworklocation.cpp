/* KezNetworkLocation: the network the client is on, named by its default gateway's MAC. */
#include "keznetworklocation.h"

#include "kezassert.h"

gchar *kez_network_location_get_string_representation(KezNetworkLocation *self)
{
  KEZ_ASSERT(self);
  gchar *mac = NULL;
  g_object_get(self, "gateway-mac", &mac, NULL);
  return mac;
}
