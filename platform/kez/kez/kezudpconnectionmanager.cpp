/* KezUdpConnectionManager: media ports of the connection handler, reached by posted requests. */
#include "kezudpconnectionmanager.h"

#include <map>
#include <string.h>

#include "connhandler.h"
#include "kezassert.h"
#include "kezmediaendpoint.h"
#include "kezudpconnectionmanager.priv.h"

namespace
{

/*
 * The connection handler keeps one plain id per data callback. We give it ids of this table
 * instead of object pointers: a datagram still in flight for a handler that was replaced or
 * cleared finds no entry and is dropped, and a handler is referenced while it is called, so
 * clearing it on another thread never frees it under the protocol thread.
 */
struct DataBinding {
  gint32 connection_id;
  KezConnectionManagerDataHandler *handler; // a reference
};

GMutex bindings_lock;
// LOCK: bindings_lock. Callback id -> binding; one live binding per connection.
std::map<gint32, DataBinding> &bindings()
{
  static auto *table = new std::map<gint32, DataBinding>();
  return *table;
}
// LOCK: bindings_lock. Clear request id -> the handler it keeps alive until processed.
std::map<gint32, KezConnectionManagerDataHandler *> &pending_clears()
{
  static auto *table = new std::map<gint32, KezConnectionManagerDataHandler *>();
  return *table;
}
gint32 next_binding_id = 1; // LOCK: bindings_lock; never 0, which the handler ignores

gint32 take_binding_id_locked()
{
  gint32 id = next_binding_id;
  next_binding_id = next_binding_id == G_MAXINT32 ? 1 : next_binding_id + 1;
  return id;
}

// Removes the binding of @connection_id, if any; returns its handler reference.
KezConnectionManagerDataHandler *unbind_connection_locked(gint32 connection_id)
{
  for (auto it = bindings().begin(); it != bindings().end(); ++it) {
    if (it->second.connection_id == connection_id) {
      KezConnectionManagerDataHandler *handler = it->second.handler;
      bindings().erase(it);
      return handler;
    }
  }
  return NULL;
}

// Protocol thread: one datagram of a connection.
void on_data(void *, int32_t data_cb_id, int32_t connection_id, const uint8_t *data, uint32_t len)
{
  KezConnectionManagerDataHandler *handler = NULL;
  g_mutex_lock(&bindings_lock);
  auto it = bindings().find(data_cb_id);
  if (it != bindings().end() && it->second.connection_id == connection_id)
    handler = KEZ_CONNECTION_MANAGER_DATA_HANDLER(g_object_ref(it->second.handler));
  g_mutex_unlock(&bindings_lock);
  if (!handler) {
    g_debug("datagram of %u bytes on conn %d has no data handler", len, connection_id);
    return;
  }
  if (len <= G_MAXINT)
    kez_connection_manager_data_handler_recv_data(handler, connection_id, (gpointer)data,
                                                  (gint)len);
  g_object_unref(handler);
}

// Protocol thread: the connection handler has forgotten the callback of a connection.
void on_clear_done(int32_t data_cb_id, int32_t)
{
  KezConnectionManagerDataHandler *handler = NULL;
  g_mutex_lock(&bindings_lock);
  auto it = pending_clears().find(data_cb_id);
  if (it != pending_clears().end()) {
    handler = it->second;
    pending_clears().erase(it);
  }
  g_mutex_unlock(&bindings_lock);
  if (handler)
    g_object_unref(handler);
}

// One allocation on its way through the protocol thread.
struct AllocRequest {
  KezConnectionManager *manager; // a reference, dropped after the report
  gint allocation_id;
};

// Protocol thread: every connection of an allocation, or NULL when it failed.
void on_ports_allocated(void *user_data, const TurnAllocResult *list)
{
  auto *request = static_cast<AllocRequest *>(user_data);
  if (!list) {
    // A failed allocation still ends with a last report, so no caller waits for ever.
    g_warning("port allocation %d failed", request->allocation_id);
    kez_connection_manager_notify_ports_allocated(request->manager, request->allocation_id, 0, 0,
                                                  "", "", TRUE);
  } else {
    gint count = 0;
    for (const TurnAllocResult *r = list; r; r = r->pNext)
      count++;
    gint number = 0;
    for (const TurnAllocResult *r = list; r; r = r->pNext) {
      number++;
      kez_connection_manager_notify_ports_allocated(request->manager, request->allocation_id,
                                                    r->connId, r->connId2, r->relayed, r->reflexive,
                                                    number == count);
    }
  }
  g_object_unref(request->manager);
  g_free(request);
}

gint udp_allocate_ports(KezConnectionManager *self, gint allocation_id, KezMediaEndpoint *endpoint,
                        KezConnectionListener *listener)
{
  g_return_val_if_fail(endpoint && listener, -1);
  gint lines = kez_media_endpoint_get_session_descriptor_count(endpoint);
  if (lines < 0 || lines > KEZ_UDP_CONNECTION_MANAGER_MAX_MEDIA_LINES) {
    g_warning("port allocation %d refused: %d media lines, at most %d", allocation_id, lines,
              KEZ_UDP_CONNECTION_MANAGER_MAX_MEDIA_LINES);
    return -1;
  }
  gint range_start = 0, range_end = 0;
  g_object_get(endpoint, "media-port-range-start", &range_start, "media-port-range-end", &range_end,
               NULL);
  kez_connection_manager_add_listener(self, allocation_id, listener);
  auto *request = g_new0(AllocRequest, 1);
  request->manager = KEZ_CONNECTION_MANAGER(g_object_ref(self));
  request->allocation_id = allocation_id;
  ConnCallbacks callbacks = {on_ports_allocated, on_data};
  if (!connhandler_allocate_turn_socket(request, &callbacks, allocation_id, 2 * lines + 1,
                                        range_start, range_end)) {
    g_warning("port allocation %d could not be posted to the connection handler", allocation_id);
    kez_connection_manager_remove_listener(self, allocation_id);
    g_object_unref(request->manager);
    g_free(request);
    return -1;
  }
  return allocation_id;
}

void udp_set_data_handler(KezConnectionManager *, gint connection_id,
                          KezConnectionManagerDataHandler *handler)
{
  g_return_if_fail(handler);
  g_object_ref(handler);
  g_mutex_lock(&bindings_lock);
  KezConnectionManagerDataHandler *old = unbind_connection_locked(connection_id);
  gint32 id = take_binding_id_locked();
  bindings()[id] = DataBinding{connection_id, handler};
  g_mutex_unlock(&bindings_lock);
  if (old)
    g_object_unref(old);
  if (!connhandler_set_data_cb(NULL, id, connection_id, on_data)) {
    g_warning("data handler of conn %d could not be posted to the connection handler",
              connection_id);
    g_mutex_lock(&bindings_lock);
    KezConnectionManagerDataHandler *mine = NULL;
    auto it = bindings().find(id);
    if (it != bindings().end()) {
      mine = it->second.handler;
      bindings().erase(it);
    }
    g_mutex_unlock(&bindings_lock);
    if (mine)
      g_object_unref(mine);
  }
}

void udp_clear_data_handler(KezConnectionManager *, gint connection_id,
                            KezConnectionManagerDataHandler *handler)
{
  g_return_if_fail(handler);
  g_mutex_lock(&bindings_lock);
  // Datagrams still queued for the connection are dropped from now on.
  KezConnectionManagerDataHandler *old = unbind_connection_locked(connection_id);
  gint32 id = take_binding_id_locked();
  pending_clears()[id] = KEZ_CONNECTION_MANAGER_DATA_HANDLER(g_object_ref(handler));
  g_mutex_unlock(&bindings_lock);
  if (old)
    g_object_unref(old);
  if (!connhandler_clear_data_cb(id, connection_id, on_clear_done))
    on_clear_done(id, connection_id);
}

// "[addr]:port" for IPv6, so the port stays apart from the address.
gchar *format_remote(const gchar *address, gint port)
{
  if (!address)
    address = "";
  if (strchr(address, ':') && address[0] != '[')
    return g_strdup_printf("[%s]:%d", address, port);
  return g_strdup_printf("%s:%d", address, port);
}

void udp_bind_conn_to_remote(KezConnectionManager *, gint connection_id, const gchar *address,
                             gint port)
{
  g_autofree gchar *remote = format_remote(address, port);
  if (!connhandler_bind_conn_to_remote(connection_id, remote))
    g_warning("binding conn %d to %s could not be posted", connection_id, remote);
}

void udp_send_data(KezConnectionManager *self, gint connection_id, gpointer data, guint length)
{
  if (!data)
    return;
  if (length > KEZ_UDP_CONNECTION_MANAGER_MAX_DATAGRAM) {
    guint refused = ++KEZ_UDP_CONNECTION_MANAGER(self)->priv->refused_datagrams;
    g_debug("datagram of %u bytes on conn %d refused (at most %d), %u so far", length,
            connection_id, KEZ_UDP_CONNECTION_MANAGER_MAX_DATAGRAM, refused);
    return;
  }
  if (!connhandler_udp_send_to(connection_id, NULL, static_cast<const uint8_t *>(data), length))
    g_debug("datagram on conn %d could not be posted", connection_id);
}

void udp_free_ports(KezConnectionManager *, gint allocation_id)
{
  if (allocation_id >= 0)
    connhandler_connection_terminate(allocation_id);
}

} // namespace

void kez_udp_connection_manager_class_init_hook(KezUdpConnectionManagerClass *klass)
{
  KezConnectionManagerClass *base = KEZ_CONNECTION_MANAGER_CLASS(klass);
  base->allocate_ports = udp_allocate_ports;
  base->set_data_handler = udp_set_data_handler;
  base->clear_data_handler = udp_clear_data_handler;
  base->bind_conn_to_remote = udp_bind_conn_to_remote;
  base->send_data = udp_send_data;
  base->free_ports = udp_free_ports;
}

gboolean kez_udp_connection_manager_get_dropped_datagrams(KezUdpConnectionManager *self,
                                                          gint connection_id, guint64 *sent,
                                                          guint64 *received)
{
  g_return_val_if_fail(KEZ_IS_UDP_CONNECTION_MANAGER(self), FALSE);
  uint64_t s = 0, r = 0;
  if (!connhandler_get_dropped_datagrams(connection_id, &s, &r))
    return FALSE;
  if (sent)
    *sent = s;
  if (received)
    *received = r;
  return TRUE;
}

guint kez_udp_connection_manager_get_refused_datagrams(KezUdpConnectionManager *self)
{
  g_return_val_if_fail(KEZ_IS_UDP_CONNECTION_MANAGER(self), 0);
  return self->priv->refused_datagrams.load();
}
