/* KezConnectionManager: a sign-in's media ports, allocated per call; the base keeps the table
 * of listeners waiting for their allocations. */
#include "kezconnectionmanager.h"

#include "kezassert.h"
#include "kezconnectionmanager.priv.h"

namespace
{

// The base allocates nothing: -1 says so to a caller that looks.
gint base_allocate_ports(KezConnectionManager *, gint, KezMediaEndpoint *, KezConnectionListener *)
{
  return -1;
}

} // namespace

void kez_connection_manager_class_init_hook(KezConnectionManagerClass *klass)
{
  klass->allocate_ports = base_allocate_ports;
}

void kez_connection_manager_constructed_hook(KezConnectionManager *self)
{
  kez_connection_manager_configure(self);
}

// A manager dropped without cleanup is cleaned up here, while a subclass's fields still stand
// (its own finalize has run by the time the base's does).
void kez_connection_manager_dispose_hook(KezConnectionManager *self)
{
  kez_connection_manager_cleanup(self);
}

void kez_connection_manager_finalize_hook(KezConnectionManager *self)
{
  KezConnectionManagerPrivate *priv = self->priv;
  for (auto &entry : priv->listeners)
    g_object_unref(entry.second);
  priv->listeners.clear();
}

void kez_connection_manager_add_listener(KezConnectionManager *self, gint allocation_id,
                                         KezConnectionListener *listener)
{
  KEZ_ASSERT(self && listener);
  KezConnectionManagerPrivate *priv = self->priv;
  g_object_ref(listener);
  g_mutex_lock(&priv->mutex);
  KezConnectionListener *old = NULL;
  auto it = priv->listeners.find(allocation_id);
  if (it != priv->listeners.end()) {
    old = it->second;
    it->second = listener;
  } else {
    priv->listeners.emplace(allocation_id, listener);
  }
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_connection_manager_remove_listener(KezConnectionManager *self, gint allocation_id)
{
  KEZ_ASSERT(self);
  KezConnectionManagerPrivate *priv = self->priv;
  KezConnectionListener *old = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->listeners.find(allocation_id);
  if (it != priv->listeners.end()) {
    old = it->second;
    priv->listeners.erase(it);
  }
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_connection_manager_cancel_allocation(KezConnectionManager *self, gint allocation_id)
{
  kez_connection_manager_remove_listener(self, allocation_id);
}

void kez_connection_manager_notify_ports_allocated(KezConnectionManager *self, gint allocation_id,
                                                   gint connection_id, gint port,
                                                   const gchar *relay_address,
                                                   const gchar *reflexive_address, gboolean last)
{
  KEZ_ASSERT(self);
  KezConnectionManagerPrivate *priv = self->priv;
  KezConnectionListener *done = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->listeners.find(allocation_id);
  if (it != priv->listeners.end()) {
    kez_connection_listener_on_port_allocated(it->second, allocation_id, connection_id, port,
                                              relay_address, reflexive_address, last);
    if (last) {
      done = it->second;
      priv->listeners.erase(it);
    }
  }
  g_mutex_unlock(&priv->mutex);
  // Released outside the lock: the last reference may run the listener's own clean-up.
  if (done)
    g_object_unref(done);
}
