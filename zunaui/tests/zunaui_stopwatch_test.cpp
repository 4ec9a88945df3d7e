// The stopwatch: hours, minutes and seconds of the time since start, hours unbounded, updated
// while running and frozen once stopped.

#include <gtest/gtest.h>

#include <string>

#include "zunaui-stopwatch.h"
#include "zunaui_test_fixture.h"

namespace {

class ZunauiStopwatchTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    watch = g_object_ref_sink(zunaui_stopwatch_new());
  }
  void TearDown() override {
    clutter_actor_destroy(watch);
    g_object_unref(watch);
    ZunauiFixture::TearDown();
  }
  std::string text() { return clutter_text_get_text(CLUTTER_TEXT(watch)); }

  ClutterActor *watch = nullptr;
};

TEST_F(ZunauiStopwatchTest, ShowsHoursMinutesSeconds) {
  EXPECT_EQ(text(), "00:00:00");
  struct Case {
    gint64 seconds;
    const char *text;
  } cases[] = {
      {0, "00:00:00"},     {59, "00:00:59"},        {60, "00:01:00"},
      {3725, "01:02:05"},  {86399, "23:59:59"},     {86400, "24:00:00"},
      {360000, "100:00:00"}, {3600 * 1000 + 61, "1000:01:01"},
  };
  for (const Case &c : cases) {
    // Fractions of a second are dropped.
    zunaui_stopwatch_start_since(ZUNAUI_STOPWATCH(watch), c.seconds * G_USEC_PER_SEC + 400000);
    EXPECT_EQ(text(), c.text) << c.seconds;
  }
}

TEST_F(ZunauiStopwatchTest, RunsUntilStopped) {
  zunaui_stopwatch_start_since(ZUNAUI_STOPWATCH(watch), gint64{3725} * G_USEC_PER_SEC);
  EXPECT_EQ(text(), "01:02:05");
  spin(1700);
  std::string running = text();
  EXPECT_TRUE(running == "01:02:06" || running == "01:02:07") << running;
  zunaui_stopwatch_stop(ZUNAUI_STOPWATCH(watch));
  spin(1100);
  EXPECT_EQ(text(), running);
  // Stopping again changes nothing; starting restarts from zero.
  zunaui_stopwatch_stop(ZUNAUI_STOPWATCH(watch));
  EXPECT_EQ(text(), running);
  zunaui_stopwatch_start(ZUNAUI_STOPWATCH(watch));
  EXPECT_EQ(text(), "00:00:00");
}

}  // namespace
