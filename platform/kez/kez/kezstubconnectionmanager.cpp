/* KezStubConnectionManager: ports are numbers, a connection id is its port, and a bound
 * connection's remote port is the far end's connection id, under which the far end's media
 * session registered its receiving handler in the process-wide table. */
#include "kezstubconnectionmanager.h"

#include <map>

#include "kezassert.h"
#include "kezmediaendpoint.h"
#include "kezstubconnectionmanager.priv.h"

namespace
{

// Handlers are not referenced: their owners clear them before going away.
GMutex handlers_lock;
// Keyed by connection id, which equals the port, and guarded by handlers_lock. NULL until a
// manager is configured or a handler is set, and again after the last holder has gone.
std::map<gint, KezConnectionManagerDataHandler *> *handlers;
// Counts the managers holding the table, not the handlers in it.
guint handlers_count;

KezStubConnectionManagerPrivate *priv_of(gpointer self)
{
  return KEZ_STUB_CONNECTION_MANAGER(self)->priv;
}

void ref_data_handlers()
{
  g_mutex_lock(&handlers_lock);
  if (!handlers)
    handlers = new std::map<gint, KezConnectionManagerDataHandler *>();
  handlers_count++;
  g_mutex_unlock(&handlers_lock);
}

void _unref_data_handlers()
{
  g_mutex_lock(&handlers_lock);
  // Going from 2 to 1 keeps the table; going from 1 to 0 deletes it with the entries left in it.
  // The handlers themselves are not unreferenced, and the test for 0 keeps the unsigned count from
  // wrapping.
  if (handlers_count > 0 && --handlers_count == 0) {
    delete handlers;
    handlers = NULL;
  }
  g_mutex_unlock(&handlers_lock);
}

void stub_configure(KezConnectionManager *self)
{
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  // The flag makes a manager count once however often it is configured; a repeated call only drops
  // its connections. The table is referenced after unlocking, so the two locks are never held
  // together.
  gboolean had = priv->holds_table;
  priv->holds_table = TRUE;
  priv->connections.clear();
  g_mutex_unlock(&priv->mutex);
  if (!had)
    ref_data_handlers();
}

void stub_cleanup(KezConnectionManager *self)
{
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  // Only a manager that holds the table gives it up, so a second cleanup cannot take away another
  // manager's hold.
  gboolean had = priv->holds_table;
  priv->holds_table = FALSE;
  priv->connections.clear();
  g_mutex_unlock(&priv->mutex);
  if (had)
    _unref_data_handlers();
}

gint stub_allocate_ports(KezConnectionManager *self, gint allocation_id, KezMediaEndpoint *endpoint,
                         KezConnectionListener *listener)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_ENDPOINT(endpoint), -1);
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  gint start = 0;
  g_object_get(endpoint, "media-port-range-start", &start, NULL);
  gint n = kez_media_endpoint_get_session_descriptor_count(endpoint);
  gint first = start + 10 * allocation_id;
  // Both bounds are inclusive. With start 5000, allocation 3 and two sessions, the ports run from
  // 5030 to 5034. Allocations from the same start lie 10 apart, so they stay separate up to four
  // sessions; with five, the last port is the next allocation's first.
  gint last = first + 2 * n;

  g_mutex_lock(&priv->mutex);
  // The whole list is checked before anything is added, so a refusal leaves it unchanged.
  for (const KezStubConnection &c : priv->connections) {
    if (c.port >= first && c.port <= last) {
      g_mutex_unlock(&priv->mutex);
      // Two calls sharing a port would receive each other's media.
      g_warning("allocation %d: ports %d-%d overlap allocation %d, refused", allocation_id, first,
                last, c.allocation_id);
      return -1;
    }
  }
  for (gint port = first; port <= last; port++)
    priv->connections.push_back(KezStubConnection{allocation_id, port, port, -1});
  // Copied so that the notifications run without the lock, since a listener may call back into
  // this manager, for instance to bind a port.
  std::vector<KezStubConnection> mine;
  for (const KezStubConnection &c : priv->connections)
    if (c.allocation_id == allocation_id)
      mine.push_back(c);
  g_mutex_unlock(&priv->mutex);

  // Added before the loop, or it would miss the notifications, which are all sent before this
  // function returns. Only the last one carries the final flag as true.
  if (listener)
    kez_connection_manager_add_listener(self, allocation_id, listener);
  for (size_t i = 0; i < mine.size(); i++)
    kez_connection_manager_notify_ports_allocated(self, allocation_id, mine[i].conn_id,
                                                  mine[i].port, "", "", i + 1 == mine.size());
  return 0;
}

void _set_data_handler_for_conn(KezConnectionManager *, gint connection_id,
                                KezConnectionManagerDataHandler *handler)
{
  // Keeps -1, the mark of an unbound connection, out of the table, so that data sent before
  // binding finds no handler.
  if (connection_id <= 0)
    return;
  g_mutex_lock(&handlers_lock);
  if (!handlers)
    handlers = new std::map<gint, KezConnectionManagerDataHandler *>();
  auto it = handlers->find(connection_id);
  // The first handler keeps the connection; setting the same one again changes nothing.
  if (it != handlers->end() && it->second != handler)
    g_warning("connection %d already has a data handler, second one refused", connection_id);
  else
    (*handlers)[connection_id] = handler;
  g_mutex_unlock(&handlers_lock);
}

void _clear_data_handler_for_conn(KezConnectionManager *, gint connection_id,
                                  KezConnectionManagerDataHandler *)
{
  g_mutex_lock(&handlers_lock);
  if (handlers)
    handlers->erase(connection_id);
  g_mutex_unlock(&handlers_lock);
}

void stub_bind_conn_to_remote(KezConnectionManager *self, gint connection_id, const gchar *,
                              gint port)
{
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  for (auto it = priv->connections.begin(); it != priv->connections.end(); ++it) {
    if (it->conn_id == connection_id) {
      // Changed as a copy and moved to the end of the list. The order may change because lookups
      // go by id, but the loop has to stop, as the erase invalidates its iterator.
      KezStubConnection c = *it;
      c.remote_conn_id = port;
      priv->connections.erase(it);
      priv->connections.push_back(c);
      break;
    }
  }
  g_mutex_unlock(&priv->mutex);
}

// Delivers on the caller's thread, in two lookups with one lock each: the own connection gives the
// remote id, and the table gives that id's handler. If 5030 is bound to 6030, the handler
// registered under 6030 receives the data, with 6030 as its connection id.
void stub_send_data(KezConnectionManager *self, gint connection_id, gpointer data, guint length)
{
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  gboolean found = FALSE;
  gint remote = -1;
  g_mutex_lock(&priv->mutex);
  for (const KezStubConnection &c : priv->connections) {
    if (c.conn_id == connection_id) {
      found = TRUE;
      remote = c.remote_conn_id;
      break;
    }
  }
  g_mutex_unlock(&priv->mutex);
  if (!found)
    return;
  KezConnectionManagerDataHandler *handler = NULL;
  g_mutex_lock(&handlers_lock);
  if (handlers) {
    auto it = handlers->find(remote);
    // The table holds no reference, so one is taken while the lock still keeps the owner from
    // clearing the entry; it lasts until the data has been delivered.
    if (it != handlers->end() && it->second)
      handler = KEZ_CONNECTION_MANAGER_DATA_HANDLER(g_object_ref(it->second));
  }
  g_mutex_unlock(&handlers_lock);
  if (!handler) {
    g_debug("receiving data on %d, but data_handler is unknown", remote);
    return;
  }
  // Outside the table lock: the handler may register or clear handlers itself.
  kez_connection_manager_data_handler_recv_data(handler, remote, data, (gint)length);
  g_object_unref(handler);
}

// Makes the ports available to later allocations. Handlers registered for them stay in the table
// until their owners clear them.
void stub_free_ports(KezConnectionManager *self, gint allocation_id)
{
  KezStubConnectionManagerPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  std::vector<KezStubConnection> kept;
  for (const KezStubConnection &c : priv->connections)
    if (c.allocation_id != allocation_id)
      kept.push_back(c);
  priv->connections.swap(kept);
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_stub_connection_manager_class_init_hook(KezStubConnectionManagerClass *klass)
{
  KezConnectionManagerClass *base = KEZ_CONNECTION_MANAGER_CLASS(klass);
  base->configure = stub_configure;
  base->cleanup = stub_cleanup;
  base->allocate_ports = stub_allocate_ports;
  base->set_data_handler = _set_data_handler_for_conn;
  base->clear_data_handler = _clear_data_handler_for_conn;
  base->bind_conn_to_remote = stub_bind_conn_to_remote;
  base->send_data = stub_send_data;
  base->free_ports = stub_free_ports;
}
