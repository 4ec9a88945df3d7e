/* KezMulticastUdpRelay: fans one media stream out to several parties over a connection
 * manager. */
#include "kezmulticastudprelay.h"

#include <algorithm>
#include <atomic>

#include "kezassert.h"
#include "kezconference.h"
#include "kezmediaendpoint.h"
#include "kezmediasessiondescriptor.h"
#include "kezmulticastudprelay.priv.h"

/* One party of the relay. */
struct KezRelayNode {
  gint node_id;                  // also the allocation id of its ports
  gboolean active;               // only active nodes get copies
  gint local_port;               // provisional, then the last reported connection id
  gint target_port;              // its connections are bound there
  gint connection;               // the last reported connection: copies leave on it
  std::vector<gint> connections; // every reported connection, bound and handled
};

namespace
{

// Process-wide, shared by every relay: provisional local ports.
std::atomic<gint> next_local_port{50000};

KezRelayNode *find_node_locked(KezMulticastUdpRelayPrivate *priv, gint node_id)
{
  for (KezRelayNode *node : priv->nodes) {
    if (node->node_id == node_id)
      return node;
  }
  return NULL;
}

KezConnectionManager *ref_manager(KezMulticastUdpRelay *self)
{
  KezConnectionManager *manager = NULL;
  g_object_get(self, "connection-manager", &manager, NULL);
  return manager;
}

// Connection manager's thread: one connection of a node's allocation.
void relay_on_port_allocated(KezConnectionListener *listener, gint allocation_id,
                             gint connection_id, gint port, const gchar *, const gchar *, gboolean)
{
  auto *self = KEZ_MULTICAST_UDP_RELAY(listener);
  KezMulticastUdpRelayPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezRelayNode *node = find_node_locked(priv, allocation_id);
  gint target_port = 0;
  // A failed allocation reports port 0: there is nothing to bind.
  const gboolean usable = node && port > 0;
  if (usable) {
    node->local_port = connection_id;
    node->connection = port;
    node->connections.push_back(connection_id);
    target_port = node->target_port;
  }
  g_mutex_unlock(&priv->mutex);
  if (!usable) {
    g_debug("relay: report of connection %d for allocation %d ignored", connection_id,
            allocation_id);
    return;
  }
  KezConnectionManager *manager = ref_manager(self);
  if (!manager)
    return;
  kez_connection_manager_bind_conn_to_remote(manager, connection_id, "", target_port);
  kez_connection_manager_set_data_handler(manager, connection_id,
                                          KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
  g_object_unref(manager);
}

// Connection manager's thread: a datagram on one of the nodes' connections.
void relay_recv_data(KezConnectionManagerDataHandler *handler, gint connection_id, gpointer data,
                     gint length)
{
  auto *self = KEZ_MULTICAST_UDP_RELAY(handler);
  KezMulticastUdpRelayPrivate *priv = self->priv;
  if (length < 0 || !data)
    return;
  std::vector<gint> targets;
  g_mutex_lock(&priv->mutex);
  for (KezRelayNode *node : priv->nodes) {
    const bool own = std::find(node->connections.begin(), node->connections.end(), connection_id) !=
                     node->connections.end();
    // Never back to the party that sent it, whichever of its connections it came on.
    if (node->active && !own && node->connection != connection_id && node->connection > 0)
      targets.push_back(node->connection);
  }
  KezConnectionManager *manager =
      priv->connection_manager ? KEZ_CONNECTION_MANAGER(g_object_ref(priv->connection_manager))
                               : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!manager)
    return;
  for (gint target : targets)
    kez_connection_manager_send_data(manager, target, data, (guint)length);
  g_object_unref(manager);
}

} // namespace

void kez_multicast_udp_relay_connection_listener_iface_init(KezConnectionListenerInterface *iface)
{
  iface->on_port_allocated = relay_on_port_allocated;
}

void kez_multicast_udp_relay_connection_manager_data_handler_iface_init(
    KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = relay_recv_data;
}

void kez_multicast_udp_relay_finalize_hook(KezMulticastUdpRelay *self)
{
  KEZ_ASSERT(self->priv->nodes.size() == 0 && "priv->nodes->len == 0");
}

gint kez_multicast_udp_relay_create_node(KezMulticastUdpRelay *self, gint target_port)
{
  g_return_val_if_fail(KEZ_IS_MULTICAST_UDP_RELAY(self), -1);
  KezMulticastUdpRelayPrivate *priv = self->priv;
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  kez_media_endpoint_clear_session_descriptors(endpoint);
  auto *node = new KezRelayNode();
  node->node_id = kez_conference_allocate_a_conference_id();
  node->active = FALSE;
  node->local_port = next_local_port.fetch_add(1);
  node->target_port = target_port;
  node->connection = 0;
  KezMediaSessionDescriptor *descriptor = kez_media_session_descriptor_new("video", "main");
  g_object_set(descriptor, "rtp-port", node->local_port, "rtcp-port", 0, NULL);
  kez_media_endpoint_add_session_descriptor(endpoint, descriptor);
  g_object_unref(descriptor);
  const gint node_id = node->node_id;

  g_mutex_lock(&priv->mutex);
  priv->nodes.push_back(node);
  g_mutex_unlock(&priv->mutex);
  // Outside the mutex: a manager that reports at once calls back into the relay.
  KezConnectionManager *manager = ref_manager(self);
  if (manager) {
    kez_connection_manager_allocate_ports(manager, node_id, endpoint,
                                          KEZ_CONNECTION_LISTENER(self));
    g_object_unref(manager);
  }
  g_object_unref(endpoint);
  return node_id;
}

gint kez_multicast_udp_relay_local_port(KezMulticastUdpRelay *self, gint node_id)
{
  g_return_val_if_fail(KEZ_IS_MULTICAST_UDP_RELAY(self), 0);
  g_mutex_lock(&self->priv->mutex);
  KezRelayNode *node = find_node_locked(self->priv, node_id);
  gint port = node ? node->local_port : 0;
  g_mutex_unlock(&self->priv->mutex);
  return port;
}

void kez_multicast_udp_relay_activate(KezMulticastUdpRelay *self, gint node_id)
{
  g_return_if_fail(KEZ_IS_MULTICAST_UDP_RELAY(self));
  g_mutex_lock(&self->priv->mutex);
  if (KezRelayNode *node = find_node_locked(self->priv, node_id))
    node->active = TRUE;
  g_mutex_unlock(&self->priv->mutex);
}

void kez_multicast_udp_relay_free_node(KezMulticastUdpRelay *self, gint node_id)
{
  g_return_if_fail(KEZ_IS_MULTICAST_UDP_RELAY(self));
  KezMulticastUdpRelayPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezRelayNode *node = find_node_locked(priv, node_id);
  if (node)
    priv->nodes.erase(std::find(priv->nodes.begin(), priv->nodes.end(), node));
  g_mutex_unlock(&priv->mutex);
  if (!node)
    return;
  KezConnectionManager *manager = ref_manager(self);
  if (manager) {
    for (gint connection : node->connections)
      kez_connection_manager_clear_data_handler(manager, connection,
                                                KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
    kez_connection_manager_free_ports(manager, node_id);
    g_object_unref(manager);
  }
  delete node;
}

void kez_multicast_udp_relay_close(KezMulticastUdpRelay *self)
{
  g_return_if_fail(KEZ_IS_MULTICAST_UDP_RELAY(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
}
