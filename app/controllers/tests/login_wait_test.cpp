// The retry wait: its delays, one worker at a time, and cancellation that does not wait out the
// delay.
#include "login_wait.h"
#include "signin_support.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace Rux;
using namespace SigninTest;

TEST(LoginWait, DelaysGrowToFourMinutesAndResetStartsOver)
{
  FakeClock clock;
  SimpleLoginWait wait(&clock);
  std::atomic<int> runs{0};
  for (int i = 0; i < 8; ++i)
    wait.start([&] { ++runs; });
  EXPECT_EQ(wait.last_delay(), 240);
  wait.reset();
  EXPECT_EQ(wait.last_delay(), 0);
  wait.start([&] { ++runs; });
  wait.cancel();
  EXPECT_EQ(clock.delays(), (std::vector<int>{5, 10, 20, 40, 60, 120, 240, 240, 5}));
  EXPECT_EQ(wait.last_delay(), 0) << "cancel starts the series again";
}

TEST(LoginWait, CancelWakesTheRealClockAtOnce)
{
  SimpleLoginWait wait;
  std::atomic<int> runs{0};
  wait.start([&] { ++runs; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = std::chrono::steady_clock::now();
  wait.cancel();
  // The delay is 5 s; cancelling must not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(runs, 0);
}

TEST(LoginWait, StartStopsThePreviousWaitAndDestructionJoins)
{
  FakeClock holding(true);
  std::atomic<int> first{0}, second{0};
  {
    SimpleLoginWait wait(&holding);
    wait.start([&] { ++first; });
    wait.start([&] { ++second; }); // the first wait ends without its callback
    EXPECT_EQ(wait.last_delay(), 10);
  } // destruction cancels and joins the second
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(holding.delays(), (std::vector<int>{5, 10}));
}

TEST(LoginWait, ACallbackThatThrowsDoesNotEndTheProgram)
{
  FakeClock clock;
  SimpleLoginWait wait(&clock);
  std::atomic<bool> ran{false};
  wait.start([&] {
    ran = true;
    throw std::runtime_error("refused");
  });
  wait.cancel(); // joins: the callback has run or been stopped
  wait.start([&] { ran = true; });
  ASSERT_TRUE(pump_until([&] { return ran.load(); }, 10));
}
