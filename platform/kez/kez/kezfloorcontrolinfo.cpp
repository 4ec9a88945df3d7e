/* KezFloorControlInfo: the BFCP parameters of one side of a call. */
#include "kezfloorcontrolinfo.h"

#include "kezassert.h"

void kez_floor_control_info_maybe_override_ip(KezFloorControlInfo *info, const gchar *ip)
{
  KEZ_ASSERT(info);
  gchar *current = NULL;
  g_object_get(info, "ip", &current, NULL);
  if (current == NULL || current[0] == '\0')
    g_object_set(info, "ip", ip, NULL);
  g_free(current);
}
