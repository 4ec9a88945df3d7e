#include "addrchange.h"
#include "bestroute.h"
#include "netns.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using Event = netinfo::AddrChangeNotifier::Event;

TEST(AddrChangeNetns, NewAddressIsReportedWithinTwoSeconds)
{
  int rc = netns::run_in_private_netns([] {
    std::string interface = netns::prepare_test_interface();
    if (interface.empty())
      return 10;
    netinfo::AddrChangeNotifier notifier;
    if (!notifier.subscribe(nullptr))
      return 11;
    // The stopper bounds the wait: a missed report ends as kStopped.
    std::thread stopper([&] {
      notifier.pause(2s);
      notifier.stop();
    });
    if (!netns::add_test_address(interface, "10.77.0.1/24")) {
      notifier.stop();
      stopper.join();
      return 12;
    }
    Event event = notifier.wait(nullptr);
    auto source = netinfo::best_source_address("10.77.0.9");
    notifier.stop();
    stopper.join();
    if (event != Event::kChanged)
      return 13;
    return source == "10.77.0.1" ? 0 : 14;
  });
  if (rc == netns::kUnavailable)
    GTEST_SKIP() << "cannot create a private network namespace here";
  EXPECT_EQ(rc, 0) << "10 no interface, 11 no subscription, 12 no address, 13 no report, "
                      "14 wrong source address";
}

} // namespace
