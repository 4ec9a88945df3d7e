/* The UDP connection manager with seeded loss on the way out. */
#include "kezlossyconnectionmanager.h"

#include <mutex>
#include <random>
#include <set>

namespace
{

// Puts seeded packet loss and BYE detection in front of the UDP manager by overriding its
// send_data. Each datagram is checked under the State mutex and then either dropped or passed to
// the parent class. The same mutex guards the setter and the query, so they may run on other
// threads than the sender.
struct State {
  std::mutex mutex;
  int loss_percent = 0;
  std::mt19937 rng;
  std::set<int> bye_from; // connections whose RTCP carried a BYE
};

struct LossyManager {
  KezUdpConnectionManager parent;
  State *state;
};
struct LossyManagerClass {
  KezUdpConnectionManagerClass parent_class;
};

GType lossy_manager_get_type();
G_DEFINE_TYPE(LossyManager, lossy_manager, KEZ_TYPE_UDP_CONNECTION_MANAGER)

State *state_of(KezConnectionManager *m)
{
  return reinterpret_cast<LossyManager *>(m)->state;
}

// TRUE when the RTCP compound holds a BYE (packet type 203); a malformed one holds none.
bool has_bye(const guint8 *p, guint length)
{
  guint at = 0;
  while (at + 4 <= length) {
    if (p[at + 1] == 203)
      return true;
    // The length field counts 32-bit words less one: bytes 0 and 6 give 7 words, so the next
    // packet starts 28 bytes on. The added one also makes every pass advance, even for a zero
    // length.
    guint words = ((guint)p[at + 2] << 8 | p[at + 3]) + 1;
    at += words * 4;
  }
  return false;
}

void send_data(KezConnectionManager *m, gint connection_id, gpointer data, guint length)
{
  State *s = state_of(m);
  {
    std::lock_guard lock(s->mutex);
    if (data && connection_id % 2 == 1 && has_bye(static_cast<const guint8 *>(data), length))
      s->bye_from.insert(connection_id);
    // The generator is drawn only for even ids with loss on, so RTCP traffic never shifts the drop
    // sequence. At 5 percent, remainders 0 to 4 drop.
    if (connection_id % 2 == 0 && s->loss_percent > 0 && (int)(s->rng() % 100) < s->loss_percent) {
      return;
    }
  }
  KEZ_CONNECTION_MANAGER_CLASS(lossy_manager_parent_class)
      ->send_data(m, connection_id, data, length);
}

void lossy_manager_finalize(GObject *object)
{
  // Must precede the parent's finalize, which ends by freeing the instance that holds the pointer.
  delete reinterpret_cast<LossyManager *>(object)->state;
  G_OBJECT_CLASS(lossy_manager_parent_class)->finalize(object);
}

void lossy_manager_class_init(LossyManagerClass *klass)
{
  KEZ_CONNECTION_MANAGER_CLASS(klass)->send_data = send_data;
  G_OBJECT_CLASS(klass)->finalize = lossy_manager_finalize;
}

void lossy_manager_init(LossyManager *self)
{
  // GObject zero-fills instances without running C++ constructors, so the mutex, generator and set
  // live in a separately built object.
  self->state = new State;
}

} // namespace

KezConnectionManager *kez_test_lossy_connection_manager_new()
{
  return KEZ_CONNECTION_MANAGER(g_object_new(lossy_manager_get_type(), NULL));
}

void kez_test_lossy_set_loss(KezConnectionManager *manager, int percent, guint32 seed)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  s->loss_percent = percent;
  s->rng.seed(seed);
}

bool kez_test_lossy_bye_seen(KezConnectionManager *manager, int connection_id)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  return s->bye_from.count(connection_id) > 0;
}
