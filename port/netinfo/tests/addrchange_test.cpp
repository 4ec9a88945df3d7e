/*
 * Tests the counting of address messages in raw netlink bytes, and how AddrChangeNotifier waits,
 * pauses, stops and recovers. The counting cases build their buffers in memory and need no socket,
 * while the notifier tests run against real time, with a second thread where a stop must arrive
 * during a wait. The recovery test runs in a forked child because it lowers the descriptor limit
 * of its whole process.
 */
#include "addrchange.h"

#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <thread>
#include <vector>

#include "childproc.h"

namespace
{

using namespace std::chrono_literals;
using Event = netinfo::AddrChangeNotifier::Event;

// The declared length is separate from the payload size so that a header can claim more or less
// than is there. The buffer follows the payload alone, rounded up to netlink alignment so that
// messages can be joined, and the bytes after the header stay zero.
std::vector<uint8_t> message(uint16_t type, uint32_t declared_len, size_t payload)
{
  std::vector<uint8_t> bytes(NLMSG_ALIGN(sizeof(nlmsghdr) + payload));
  nlmsghdr header{};
  header.nlmsg_len = declared_len;
  header.nlmsg_type = type;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> all;
  for (const auto &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(CountAddressEvents, CountsOnlyWellFormedAddressMessages)
{
  // NLMSG_LENGTH adds the header: 16 + 8 = 24 bytes for an address message.
  const uint32_t len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    size_t expected;
  } cases[] = {
      {"empty", {}, 0},
      {"one new", message(RTM_NEWADDR, len, sizeof(ifaddrmsg)), 1},
      {"new and del",
       cat({message(RTM_NEWADDR, len, sizeof(ifaddrmsg)),
            message(RTM_DELADDR, len, sizeof(ifaddrmsg))}),
       2},
      {"link change is not an address change", message(RTM_NEWLINK, len, sizeof(ifaddrmsg)), 0},
      {"length past the end", message(RTM_NEWADDR, 4096, sizeof(ifaddrmsg)), 0},
      {"length below a header", message(RTM_NEWADDR, 3, sizeof(ifaddrmsg)), 0},
      {"stops at done",
       cat({message(NLMSG_DONE, NLMSG_LENGTH(4), 4), message(RTM_NEWADDR, len, sizeof(ifaddrmsg))}),
       0},
      {"truncated second header",
       [&] {
         auto b = cat({message(RTM_NEWADDR, len, sizeof(ifaddrmsg)),
                       message(RTM_NEWADDR, len, sizeof(ifaddrmsg))});
         // Two messages of 24 bytes make 48. Cutting to 24 + 5 = 29 leaves the second with 5 of
         // its 16 header bytes, so only the first counts.
         b.resize(b.size() / 2 + 5);
         return b;
       }(),
       1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(netinfo::count_address_events(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
  // A null buffer must count as empty whatever size comes with it.
  EXPECT_EQ(netinfo::count_address_events(nullptr, 100), 0u);
}

TEST(AddrChangeNotifier, StopWakesABlockedWait)
{
  netinfo::AddrChangeNotifier notifier;
  std::string error;
  ASSERT_TRUE(notifier.subscribe(&error)) << error;
  // std::launch::async forces a thread of its own. A deferred call would not start until get, and
  // wait_for would report it as deferred instead of timing out.
  auto waited = std::async(std::launch::async, [&] { return notifier.wait(nullptr); });
  ASSERT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  notifier.stop();
  ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waited.get(), Event::kStopped);
  // Stopping is for good.
  EXPECT_EQ(notifier.wait(nullptr), Event::kStopped);
}

TEST(AddrChangeNotifier, StopBeforeWaitReturnsAtOnce)
{
  netinfo::AddrChangeNotifier notifier;
  // There is no subscribe before this, so the stop alone has to decide what wait and pause return.
  notifier.stop();
  EXPECT_TRUE(notifier.stop_requested());
  EXPECT_EQ(notifier.wait(nullptr), Event::kStopped);
  EXPECT_FALSE(notifier.pause(10s));
}

TEST(AddrChangeNotifier, PauseEndsEarlyOnStop)
{
  netinfo::AddrChangeNotifier notifier;
  // True means the full time passed, false that a stop cut it short.
  EXPECT_TRUE(notifier.pause(1ms));
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    notifier.stop();
  });
  EXPECT_FALSE(notifier.pause(10s));
  stopper.join();
  // Five seconds lies far above the 50 ms before the stop and well below the 10 s pause, so a slow
  // machine passes and a pause that runs its course fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace

namespace
{

// Out of file descriptors, then back: the wait fails, and the first one that subscribes again
// reports a change, because one may have been missed meanwhile.
TEST(AddrChangeNotifier, RecoversFromFailureWithAChangeReport)
{
  int rc = childproc::run_in_child(
      [] {
        // The limit must drop before the notifier is constructed, or it could still obtain a
        // descriptor of its own.
        rlimit old = childproc::exhaust_descriptors();
        netinfo::AddrChangeNotifier notifier; // no wake-up descriptor either
        std::string error;
        if (notifier.wait(&error) != Event::kFailed || error.empty())
          return 1;
        childproc::restore_descriptors(old);
        if (notifier.wait(nullptr) != Event::kChanged)
          return 2;
        // Without a wake-up descriptor a stop is still seen.
        std::thread stopper([&] {
          std::this_thread::sleep_for(50ms);
          notifier.stop();
        });
        Event last = notifier.wait(nullptr);
        stopper.join();
        return last == Event::kStopped ? 0 : 3;
      },
      10);
  // A child that hangs is killed by its alarm after 10 seconds and gives -1, so it fails here
  // instead of blocking the runner.
  ASSERT_GE(rc, 0) << "the child did not exit";
  EXPECT_EQ(rc, 0) << "1 no failure, 2 no change after recovery, 3 no stop";
}

} // namespace
