/* A bad network for one direction of a call's media, deterministic from a seed: random and
 * bursty (Gilbert-Elliott) loss, delay with jitter (which reorders), duplication, a rate cap
 * with a tail-drop queue and outages. The model only decides; the connection manager below
 * puts it between the media and the UDP sockets of one party. */
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kezconnectionmanager.h"

namespace kezimpair
{

// [from, to) in seconds since the impairment began.
struct Window {
  double from = 0, to = 0;
  bool holds(double t) const { return t >= from && t < to; }
};

struct Direction {
  double loss_percent = 0;
  // Gilbert-Elliott: the average loss and the mean length of a burst, in packets.
  double burst_loss_percent = 0;
  double burst_mean = 0;
  // Each datagram waits delay_ms plus a uniform share of jitter_ms.
  double delay_ms = 0;
  double jitter_ms = 0;
  double duplicate_percent = 0;
  // A link of rate_kbps with a queue of queue_ms, while rate_window holds; 0 for none.
  int rate_kbps = 0;
  int queue_ms = 0;
  Window rate_window{0, 1e9};
  std::vector<Window> outages;
};

enum class Fate { Sent, Lost, Outage, Queue };

class Model
{
public:
  Model(const Direction &direction, uint32_t seed);
  // The fate of a datagram of @bytes handed over at @now_us (microseconds since the start) and
  // the times its copies arrive; none unless sent.
  Fate decide(int64_t now_us, size_t bytes, std::vector<int64_t> &arrivals);

private:
  double uniform();
  Direction d_;
  std::mt19937 rng_;
  bool bad_ = false;      // Gilbert-Elliott state
  int64_t link_free_ = 0; // when the capped link has sent what it holds
};

// Datagrams of one second of the impairment, by fate.
struct Counts {
  long sent = 0, lost = 0, outage = 0, queue = 0, duplicated = 0;
  long dropped() const { return lost + outage + queue; }
};

} // namespace kezimpair

// The UDP connection manager, with the impairment between the media and the sockets on the way
// out; datagrams pass untouched until kez_test_impaired_start.
KezConnectionManager *kez_test_impaired_connection_manager_new();
// From @start_us on the monotonic clock (second 0) every datagram sent goes through a model of
// @direction.
void kez_test_impaired_start(KezConnectionManager *manager, const kezimpair::Direction &direction,
                             uint32_t seed, gint64 start_us);
// The counts of each second since the start.
std::vector<kezimpair::Counts> kez_test_impaired_counts(KezConnectionManager *manager);
