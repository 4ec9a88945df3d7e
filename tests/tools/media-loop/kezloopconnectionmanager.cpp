/* An in-process connection manager joining the media sessions of one process. */
#include "kezloopconnectionmanager.h"

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "kezconnectionmanagerdatahandler.h"

namespace
{

struct State {
  std::mutex mutex;
  std::map<int, GObject *> handlers; // connection id -> handler (a reference)
  std::map<int, int> bound;          // connection id -> the connection it sends to
  GMainContext *delivery = nullptr;
  int loss_percent = 0;
  std::mt19937 rng;
  int delivered = 0, dropped = 0;
  std::set<int> bye_from; // connections whose RTCP carried a BYE
};

struct LoopManager {
  KezConnectionManager parent;
  State *state;
};
struct LoopManagerClass {
  KezConnectionManagerClass parent_class;
};

GType loop_manager_get_type();
G_DEFINE_TYPE(LoopManager, loop_manager, KEZ_TYPE_CONNECTION_MANAGER)

State *state_of(KezConnectionManager *m)
{
  return reinterpret_cast<LoopManager *>(m)->state;
}

void set_data_handler(KezConnectionManager *m, gint connection_id,
                      KezConnectionManagerDataHandler *handler)
{
  State *s = state_of(m);
  std::lock_guard lock(s->mutex);
  auto it = s->handlers.find(connection_id);
  if (it != s->handlers.end())
    g_object_unref(it->second);
  s->handlers[connection_id] = G_OBJECT(g_object_ref(handler));
}

void clear_data_handler(KezConnectionManager *m, gint connection_id,
                        KezConnectionManagerDataHandler *handler)
{
  State *s = state_of(m);
  std::lock_guard lock(s->mutex);
  auto it = s->handlers.find(connection_id);
  if (it != s->handlers.end() && it->second == G_OBJECT(handler)) {
    g_object_unref(it->second);
    s->handlers.erase(it);
  }
}

void bind_conn_to_remote(KezConnectionManager *m, gint connection_id, const gchar *, gint port)
{
  State *s = state_of(m);
  std::lock_guard lock(s->mutex);
  s->bound[connection_id] = port;
}

struct Datagram {
  KezConnectionManager *manager;
  int connection_id;
  std::string data;
};

gboolean deliver(gpointer p)
{
  auto *d = static_cast<Datagram *>(p);
  State *s = state_of(d->manager);
  GObject *handler = nullptr;
  {
    std::lock_guard lock(s->mutex);
    auto it = s->handlers.find(d->connection_id);
    if (it != s->handlers.end())
      handler = G_OBJECT(g_object_ref(it->second));
  }
  if (handler) {
    kez_connection_manager_data_handler_recv_data(KEZ_CONNECTION_MANAGER_DATA_HANDLER(handler),
                                                  d->connection_id, d->data.data(),
                                                  (gint)d->data.size());
    g_object_unref(handler);
  }
  return G_SOURCE_REMOVE;
}

void free_datagram(gpointer p)
{
  auto *d = static_cast<Datagram *>(p);
  g_object_unref(d->manager);
  delete d;
}

// TRUE when the RTCP compound holds a BYE (packet type 203); a malformed one holds none.
bool has_bye(const guint8 *p, guint length)
{
  guint at = 0;
  while (at + 4 <= length) {
    if (p[at + 1] == 203)
      return true;
    guint words = ((guint)p[at + 2] << 8 | p[at + 3]) + 1;
    at += words * 4;
  }
  return false;
}

void send_data(KezConnectionManager *m, gint connection_id, gpointer data, guint length)
{
  State *s = state_of(m);
  int to;
  {
    std::lock_guard lock(s->mutex);
    auto it = s->bound.find(connection_id);
    if (it == s->bound.end())
      return;
    to = it->second;
    if (connection_id % 2 == 1 && has_bye(static_cast<const guint8 *>(data), length))
      s->bye_from.insert(connection_id);
    if (connection_id % 2 == 0 && s->loss_percent > 0 && (int)(s->rng() % 100) < s->loss_percent) {
      s->dropped++;
      return;
    }
    s->delivered++;
  }
  auto *d = new Datagram{KEZ_CONNECTION_MANAGER(g_object_ref(m)), to,
                         std::string(static_cast<const char *>(data), length)};
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, deliver, d, free_datagram);
  g_source_attach(source, s->delivery);
  g_source_unref(source);
}

void loop_manager_finalize(GObject *object)
{
  State *s = reinterpret_cast<LoopManager *>(object)->state;
  for (auto &[id, h] : s->handlers)
    g_object_unref(h);
  if (s->delivery)
    g_main_context_unref(s->delivery);
  delete s;
  G_OBJECT_CLASS(loop_manager_parent_class)->finalize(object);
}

void loop_manager_class_init(LoopManagerClass *klass)
{
  KezConnectionManagerClass *c = KEZ_CONNECTION_MANAGER_CLASS(klass);
  c->set_data_handler = set_data_handler;
  c->clear_data_handler = clear_data_handler;
  c->bind_conn_to_remote = bind_conn_to_remote;
  c->send_data = send_data;
  G_OBJECT_CLASS(klass)->finalize = loop_manager_finalize;
}

void loop_manager_init(LoopManager *self)
{
  self->state = new State;
}

} // namespace

KezConnectionManager *kez_test_loop_connection_manager_new(GMainContext *delivery)
{
  auto *m = static_cast<LoopManager *>(g_object_new(loop_manager_get_type(), NULL));
  m->state->delivery = g_main_context_ref(delivery);
  return KEZ_CONNECTION_MANAGER(m);
}

void kez_test_loop_set_loss(KezConnectionManager *manager, int percent, guint32 seed)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  s->loss_percent = percent;
  s->rng.seed(seed);
}

int kez_test_loop_delivered(KezConnectionManager *manager)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  return s->delivered;
}

int kez_test_loop_dropped(KezConnectionManager *manager)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  return s->dropped;
}

bool kez_test_loop_bye_seen(KezConnectionManager *manager, int connection_id)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  return s->bye_from.count(connection_id) > 0;
}
