#include "kezimpairment.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "kezudpconnectionmanager.h"

namespace kezimpair
{

Model::Model(const Direction &direction, uint32_t seed) : d_(direction), rng_(seed) {}

double Model::uniform()
{
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

Fate Model::decide(int64_t now_us, size_t bytes, std::vector<int64_t> &arrivals)
{
  arrivals.clear();
  const double t = now_us / 1e6;
  // Every draw is made for every datagram, so one seed gives one sequence of decisions
  // whatever the settings in between.
  const double loss_draw = uniform(), burst_draw = uniform(), jitter_draw = uniform(),
               duplicate_draw = uniform(), duplicate_jitter_draw = uniform();
  for (const Window &w : d_.outages)
    if (w.holds(t))
      return Fate::Outage;
  if (d_.burst_loss_percent > 0 && d_.burst_mean >= 1) {
    // Loss in the bad state only: the stay there is geometric with the burst mean, and the
    // way in is chosen so that the bad state's share is the average loss.
    const double leave = 1.0 / d_.burst_mean;
    const double share = std::min(d_.burst_loss_percent / 100.0, 0.99);
    const double enter = leave * share / (1.0 - share);
    bad_ = bad_ ? burst_draw >= leave : burst_draw < enter;
    if (bad_)
      return Fate::Lost;
  }
  if (loss_draw * 100.0 < d_.loss_percent)
    return Fate::Lost;
  int64_t leaves = now_us;
  if (d_.rate_kbps > 0 && d_.rate_window.holds(t)) {
    const int64_t start = std::max(now_us, link_free_);
    if (start - now_us > int64_t(d_.queue_ms) * 1000)
      return Fate::Queue;
    link_free_ = start + int64_t(bytes * 8 * 1000.0 / d_.rate_kbps);
    leaves = link_free_;
  }
  const auto delay = [&](double draw) {
    return leaves + int64_t((d_.delay_ms + draw * d_.jitter_ms) * 1000.0);
  };
  arrivals.push_back(delay(jitter_draw));
  if (duplicate_draw * 100.0 < d_.duplicate_percent)
    arrivals.push_back(delay(duplicate_jitter_draw));
  return Fate::Sent;
}

} // namespace kezimpair

namespace
{

using kezimpair::Counts;
using kezimpair::Fate;

struct Pending {
  int64_t due_us;
  uint64_t order; // equal times leave in the order they were handed over
  gint connection_id;
  std::shared_ptr<std::vector<guint8>> data;
  bool operator>(const Pending &o) const
  {
    return due_us != o.due_us ? due_us > o.due_us : order > o.order;
  }
};

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_ptr<kezimpair::Model> model;
  gint64 start_us = 0;
  std::vector<Counts> counts;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
  uint64_t order = 0;
  bool stopping = false;
  std::thread sender;
};

struct ImpairedManager {
  KezUdpConnectionManager parent;
  State *state;
};
struct ImpairedManagerClass {
  KezUdpConnectionManagerClass parent_class;
};

GType impaired_manager_get_type();
G_DEFINE_TYPE(ImpairedManager, impaired_manager, KEZ_TYPE_UDP_CONNECTION_MANAGER)

State *state_of(KezConnectionManager *m)
{
  return reinterpret_cast<ImpairedManager *>(m)->state;
}

void pass_on(KezConnectionManager *m, gint connection_id, gpointer data, guint length)
{
  KEZ_CONNECTION_MANAGER_CLASS(impaired_manager_parent_class)
      ->send_data(m, connection_id, data, length);
}

// Sends the delayed datagrams when they are due.
void run_sender(KezConnectionManager *m)
{
  State *s = state_of(m);
  std::unique_lock lock(s->mutex);
  while (!s->stopping) {
    if (s->queue.empty()) {
      s->wake.wait(lock);
      continue;
    }
    const gint64 now = g_get_monotonic_time() - s->start_us;
    const Pending next = s->queue.top();
    if (next.due_us > now) {
      s->wake.wait_for(lock, std::chrono::microseconds(next.due_us - now));
      continue;
    }
    s->queue.pop();
    lock.unlock();
    pass_on(m, next.connection_id, next.data->data(), next.data->size());
    lock.lock();
  }
}

void send_data(KezConnectionManager *m, gint connection_id, gpointer data, guint length)
{
  State *s = state_of(m);
  if (!data)
    return;
  std::vector<int64_t> arrivals;
  {
    std::lock_guard lock(s->mutex);
    if (s->model) {
      const gint64 now = std::max<gint64>(g_get_monotonic_time() - s->start_us, 0);
      const Fate fate = s->model->decide(now, length, arrivals);
      const size_t second = size_t(now / G_USEC_PER_SEC);
      if (s->counts.size() <= second)
        s->counts.resize(second + 1);
      Counts &c = s->counts[second];
      c.sent += fate == Fate::Sent;
      c.lost += fate == Fate::Lost;
      c.outage += fate == Fate::Outage;
      c.queue += fate == Fate::Queue;
      c.duplicated += arrivals.size() > 1;
      auto copy = std::make_shared<std::vector<guint8>>(static_cast<guint8 *>(data),
                                                        static_cast<guint8 *>(data) + length);
      for (int64_t due : arrivals)
        s->queue.push(Pending{due, s->order++, connection_id, copy});
      if (!arrivals.empty())
        s->wake.notify_all();
      return;
    }
  }
  pass_on(m, connection_id, data, length);
}

void impaired_manager_finalize(GObject *object)
{
  State *s = reinterpret_cast<ImpairedManager *>(object)->state;
  {
    std::lock_guard lock(s->mutex);
    s->stopping = true;
  }
  s->wake.notify_all();
  if (s->sender.joinable())
    s->sender.join();
  delete s;
  G_OBJECT_CLASS(impaired_manager_parent_class)->finalize(object);
}

void impaired_manager_class_init(ImpairedManagerClass *klass)
{
  KEZ_CONNECTION_MANAGER_CLASS(klass)->send_data = send_data;
  G_OBJECT_CLASS(klass)->finalize = impaired_manager_finalize;
}

void impaired_manager_init(ImpairedManager *self)
{
  self->state = new State;
}

} // namespace

KezConnectionManager *kez_test_impaired_connection_manager_new()
{
  return KEZ_CONNECTION_MANAGER(g_object_new(impaired_manager_get_type(), NULL));
}

void kez_test_impaired_start(KezConnectionManager *manager, const kezimpair::Direction &direction,
                             uint32_t seed, gint64 start_us)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  s->model = std::make_unique<kezimpair::Model>(direction, seed);
  s->start_us = start_us;
  s->counts.clear();
  if (!s->sender.joinable())
    s->sender = std::thread(run_sender, manager);
}

std::vector<kezimpair::Counts> kez_test_impaired_counts(KezConnectionManager *manager)
{
  State *s = state_of(manager);
  std::lock_guard lock(s->mutex);
  return s->counts;
}
