// The impairment's decisions, without a call: seeded, at the rates asked for, and a capped
// link that holds its rate and drops at the tail of its queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "kezimpairedcall.h"
#include "kezimpairment.h"

using kezimpair::Direction;
using kezimpair::Fate;
using kezimpair::Model;

namespace
{

struct Offered {
  long sent = 0, lost = 0, outage = 0, queue = 0, copies = 0, reordered = 0;
  double longest_burst = 0, mean_burst = 0;
  int64_t last_arrival = 0, max_delay_us = 0;
  double delivered_bytes = 0;
  std::vector<Fate> fates;
};

// @count datagrams of @bytes, one every @every_us.
Offered offer(const Direction &d, uint32_t seed, long count, int64_t every_us, size_t bytes = 200)
{
  Model model(d, seed);
  Offered r;
  std::vector<int64_t> arrivals;
  long burst = 0, bursts = 0, burst_total = 0;
  int64_t previous = -1;
  for (long i = 0; i < count; i++) {
    const int64_t now = i * every_us;
    const Fate f = model.decide(now, bytes, arrivals);
    r.fates.push_back(f);
    r.sent += f == Fate::Sent;
    r.lost += f == Fate::Lost;
    r.outage += f == Fate::Outage;
    r.queue += f == Fate::Queue;
    if (f == Fate::Lost) {
      burst++;
    } else if (burst) {
      bursts++, burst_total += burst;
      r.longest_burst = std::max<double>(r.longest_burst, burst);
      burst = 0;
    }
    r.copies += long(arrivals.size());
    if (!arrivals.empty()) {
      r.reordered += previous > arrivals[0];
      previous = std::max(previous, arrivals[0]);
      r.max_delay_us = std::max(r.max_delay_us, arrivals[0] - now);
      r.last_arrival = std::max(r.last_arrival, arrivals[0]);
      r.delivered_bytes += double(bytes);
    }
  }
  r.mean_burst = bursts ? double(burst_total) / bursts : 0;
  return r;
}

TEST(ImpairmentModel, OneSeedOneSequence)
{
  Direction d;
  d.loss_percent = 10;
  d.jitter_ms = 100;
  d.duplicate_percent = 5;
  EXPECT_EQ(offer(d, 7, 5000, 10000).fates, offer(d, 7, 5000, 10000).fates);
  EXPECT_NE(offer(d, 7, 5000, 10000).fates, offer(d, 8, 5000, 10000).fates);
}

TEST(ImpairmentModel, RandomLossJitterAndDuplicates)
{
  Direction d;
  d.loss_percent = 10;
  d.jitter_ms = 100;
  d.duplicate_percent = 5;
  const Offered r = offer(d, 1, 100000, 10000);
  EXPECT_NEAR(0.10, double(r.lost) / 100000, 0.005);
  EXPECT_NEAR(0.05, double(r.copies - r.sent) / r.sent, 0.005);
  EXPECT_GT(r.reordered, 1000); // 10 ms apart with up to 100 ms of jitter
  EXPECT_LE(r.max_delay_us, 100000);
}

TEST(ImpairmentModel, BurstsHaveTheAverageLossAndMeanLength)
{
  Direction d;
  d.burst_loss_percent = 3;
  d.burst_mean = 5;
  const Offered r = offer(d, 3, 200000, 10000);
  EXPECT_NEAR(0.03, double(r.lost) / 200000, 0.005);
  EXPECT_NEAR(5.0, r.mean_burst, 0.5);
}

TEST(ImpairmentModel, CappedLinkKeepsItsRateAndDropsAtTheTail)
{
  Direction d;
  d.rate_kbps = 512;
  d.queue_ms = 100;
  d.rate_window = {0, 10};
  // 1000 kbit/s offered for 10 s, then 2 s beyond the window.
  const Offered r = offer(d, 1, 1500, 8000, 1000);
  EXPECT_GT(r.queue, 0);
  // What was taken in the capped 10 s is 512 kbit/s plus the full queue, give or take a
  // packet.
  long in_window = 0;
  for (size_t i = 0; i < 1250; i++)
    in_window += r.fates[i] == Fate::Sent;
  EXPECT_NEAR(512000.0 * 10.1, in_window * 8000.0, 16000);
  // The queue never holds more than 100 ms, plus the packet being sent.
  EXPECT_LE(r.max_delay_us, 100000 + 16000);
  for (size_t i = 1250; i < r.fates.size(); i++)
    EXPECT_EQ(Fate::Sent, r.fates[i]) << i;
}

TEST(ImpairmentModel, OutagePassesNothing)
{
  Direction d;
  d.outages = {{1, 2}};
  const Offered r = offer(d, 1, 300, 10000);
  EXPECT_EQ(100, r.outage);
  for (size_t i = 0; i < r.fates.size(); i++)
    EXPECT_EQ(i >= 100 && i < 200 ? Fate::Outage : Fate::Sent, r.fates[i]) << i;
}

TEST(ImpairmentModel, SpecRoundTripAndRefusals)
{
  Direction d;
  d.loss_percent = 2.5;
  d.burst_loss_percent = 3;
  d.burst_mean = 5;
  d.delay_ms = 20;
  d.jitter_ms = 100;
  d.duplicate_percent = 1;
  d.rate_kbps = 512;
  d.queue_ms = 100;
  d.rate_window = {0, 30};
  d.outages = {{10, 11}, {20, 20.5}};
  Direction back;
  ASSERT_TRUE(kezimpair::from_spec(kezimpair::to_spec(d), back));
  EXPECT_EQ(kezimpair::to_spec(d), kezimpair::to_spec(back));
  for (const char *bad : {"loss", "loss=x", "loss=1x", "rate=512", "outage=1", "burst=3"})
    EXPECT_FALSE(kezimpair::from_spec(bad, back)) << bad;
  EXPECT_TRUE(kezimpair::from_spec("", back));
}

} // namespace
