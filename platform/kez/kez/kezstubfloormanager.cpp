/* KezStubFloorManager: managers find their peer in a process-wide registry by connection id;
 * the peer's connection id is the remote port given to do_connect. */
#include "kezstubfloormanager.h"

#include <map>

#include "kezassert.h"
#include "kezstubfloormanager.priv.h"

namespace
{

enum { GRANTED = 3, DENIED = 4, REVOKED = 7 };

GMutex registry_lock;
std::map<gint, KezStubFloorManager *> *registry;

gint get_int(gpointer object, const gchar *name)
{
  gint v = 0;
  g_object_get(object, name, &v, NULL);
  return v;
}

KezStubFloorManager *lookup(gint connection_id)
{
  KezStubFloorManager *found = NULL;
  g_mutex_lock(&registry_lock);
  if (registry) {
    auto it = registry->find(connection_id);
    if (it != registry->end())
      found = KEZ_STUB_FLOOR_MANAGER(g_object_ref(it->second));
  }
  g_mutex_unlock(&registry_lock);
  return found;
}

void stub_do_connect(KezFloorManager *self, gint connection_id, gint role, gint, gint,
                     gint local_port, gint, const gchar *, gint remote_port, gint, gint, gboolean)
{
  g_object_set(self, "role", role, "other-id", remote_port, NULL);
  g_object_ref(self);
  g_mutex_lock(&registry_lock);
  if (!registry)
    registry = new std::map<gint, KezStubFloorManager *>();
  KezStubFloorManager *old = NULL;
  auto it = registry->find(connection_id);
  if (it != registry->end())
    old = it->second;
  (*registry)[connection_id] = KEZ_STUB_FLOOR_MANAGER(self);
  g_mutex_unlock(&registry_lock);
  if (old)
    g_object_unref(old);
  kez_floor_manager_notify_call_connected(self, connection_id, local_port);
}

void stub_do_disconnect(KezFloorManager *, gint connection_id)
{
  KezStubFloorManager *old = NULL;
  g_mutex_lock(&registry_lock);
  if (registry) {
    auto it = registry->find(connection_id);
    if (it != registry->end()) {
      old = it->second;
      registry->erase(it);
    }
  }
  g_mutex_unlock(&registry_lock);
  if (old)
    g_object_unref(old);
}

gboolean stub_release_floor(KezFloorManager *self)
{
  gint conn = get_int(self, "conn-id");
  if (kez_floor_manager_is_connected(self))
    kez_floor_manager_notify_floor_request_status(self, conn, 1, REVOKED);
  KezStubFloorManager *peer = lookup(get_int(self, "other-id"));
  if (peer) {
    kez_floor_manager_notify_all_floor_status(KEZ_FLOOR_MANAGER(peer), conn, 1, REVOKED);
    g_object_unref(peer);
  }
  return TRUE;
}

gboolean stub_request_floor(KezFloorManager *self)
{
  if (!kez_floor_manager_is_connected(self))
    return FALSE;
  gint conn = get_int(self, "conn-id");
  gboolean allow = TRUE;
  g_object_get(self, "allow-floor-grant", &allow, NULL);
  gint status = allow ? GRANTED : DENIED;
  kez_floor_manager_notify_floor_request_status(self, conn, 1, REVOKED);
  kez_floor_manager_notify_floor_request_status(self, conn, 1, status);
  KezStubFloorManager *peer = lookup(get_int(self, "other-id"));
  // A manager connected to itself would revoke its own fresh answer; nothing to tell then.
  if (peer && peer != KEZ_STUB_FLOOR_MANAGER(self)) {
    kez_floor_manager_release_floor(KEZ_FLOOR_MANAGER(peer));
    kez_floor_manager_notify_all_floor_status(KEZ_FLOOR_MANAGER(peer), conn, 1, status);
  }
  if (peer)
    g_object_unref(peer);
  return TRUE;
}

} // namespace

void kez_stub_floor_manager_class_init_hook(KezStubFloorManagerClass *klass)
{
  KezFloorManagerClass *base = KEZ_FLOOR_MANAGER_CLASS(klass);
  base->do_connect = stub_do_connect;
  base->do_disconnect = stub_do_disconnect;
  base->request_floor = stub_request_floor;
  base->release_floor = stub_release_floor;
}
