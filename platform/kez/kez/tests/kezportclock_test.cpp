// Port-range allocator, system clock and thread names.
#include <gtest/gtest.h>

#include "kezcircularportallocator.h"
#include "kezsystemclock.h"
#include "kezutil.h"

#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

gint allocate(KezCircularPortAllocator *a, gint n)
{
  return kez_port_range_allocator_allocate_range(KEZ_PORT_RANGE_ALLOCATOR(a), n);
}

TEST(CircularPortAllocator, BlocksCycleThroughTheRange)
{
  struct Case {
    const char *name;
    gint min, max, count;
    bool release_each; // give every block back before the next request
    std::vector<gint> firsts;
  } cases[] = {
      {"wraps when the next block would reach range-max", 5000, 5011, 6, true, {5000, 5000, 5000}},
      {"two blocks then wrap", 5000, 5012, 6, true, {5000, 5006, 5000, 5006}},
      {"the whole range covers range-max", 5000, 5011, 12, true, {5000, 5000}},
      {"blocks in use are skipped", 5000, 5030, 6, false, {5000, 5006, 5012, 5018, 5024, -1}},
      {"full range in use refuses", 5000, 5011, 12, false, {5000, -1}},
      {"larger than the range fails", 5000, 5011, 13, true, {-1, -1}},
      {"nothing to allocate fails", 5000, 5011, 0, true, {-1}},
  };
  for (const auto &c : cases) {
    KezCircularPortAllocator *a = kez_circular_port_allocator_new(c.min, c.max);
    for (size_t i = 0; i < c.firsts.size(); i++) {
      gint first = allocate(a, c.count);
      EXPECT_EQ(first, c.firsts[i]) << c.name << " #" << i;
      if (c.release_each && first >= 0)
        kez_circular_port_allocator_release_range(a, first);
    }
    g_object_unref(a);
  }
}

TEST(CircularPortAllocator, NeverHandsOutALiveBlockTwice)
{
  KezCircularPortAllocator *a = kez_circular_port_allocator_new(5000, 5100);
  std::vector<std::pair<gint, gint>> live;
  for (int i = 0; i < 500; i++) {
    gint n = 2 + (i * 7) % 9;
    gint first = allocate(a, n);
    if (first >= 0) {
      for (auto [f, m] : live)
        ASSERT_TRUE(first + n <= f || f + m <= first) << first << " meets " << f;
      ASSERT_GE(first, 5000);
      ASSERT_LE(first + n, 5100);
      live.push_back({first, n});
    }
    if (i % 3 == 0 && !live.empty()) {
      kez_circular_port_allocator_release_range(a, live.front().first);
      live.erase(live.begin());
    }
  }
  g_object_unref(a);
}

TEST(SystemClock, CountsNanosecondsFromCreation)
{
  gst_init(NULL, NULL);
  KezSystemClock *clock = kez_system_clock_new();
  GstClockTime t0 = gst_clock_get_internal_time(GST_CLOCK(clock));
  EXPECT_LT(t0, 50 * GST_MSECOND);
  g_usleep(200000);
  GstClockTime t1 = gst_clock_get_internal_time(GST_CLOCK(clock));
  EXPECT_GE(t1 - t0, 190 * GST_MSECOND);
  EXPECT_LT(t1 - t0, 2 * GST_SECOND);
  gst_object_unref(clock);
}

std::string current_thread_name()
{
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadName, LongNamesAreCutNotRefused)
{
  struct Case {
    const char *name;
    std::string expected;
  } cases[] = {
      {"KezDispatcherThread", "KezDispatcherTh"},
      {"KezDefaultMainLoopRunner", "KezDefaultMainL"},
      {"short", "short"},
      {"exactly15chars_", "exactly15chars_"},
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"}, // no half character
  };
  for (const auto &c : cases) {
    std::string got;
    std::thread([&] {
      kez_util_set_current_thread_name(c.name);
      got = current_thread_name();
    }).join();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  kez_util_set_current_thread_name(NULL);
}

} // namespace
