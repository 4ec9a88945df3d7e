// Buffer counting, its rate, property monitors and silence detection, tick by tick.
#include "kezbuffercounter.h"
#include "kezdefaulttimer.h"
#include "kezmediaexpector.h"
#include "kezmediatest.h"
#include "kezmediatestdoubles.h"
#include "kezpadprober.h"
#include "kezpropertymonitor.h"

#include <gst/check/gstharness.h>

namespace
{

::testing::Environment *const gst_env = ::testing::AddGlobalTestEnvironment(new KezGstEnvironment);

// A main context nobody runs: the tests tick the listeners themselves.
struct Ticks : ::testing::Test {
  // Members are initialised in the order they are declared, so both objects exist when the
  // constructor body ties the wrapper to the context.
  GMainContext *context = g_main_context_new();
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  Ticks() { kez_main_context_wrapper_set_main_context(wrapper, context); }
  ~Ticks() override
  {
    g_object_unref(wrapper);
    g_main_context_unref(context);
  }
};

// Moves the counter without any pad or buffer. The read and the write are two steps, so a count
// made by another thread in between would be lost.
void add_buffers(KezBufferCounter *counter, int n)
{
  gint count;
  g_object_get(counter, "buffer-count", &count, NULL);
  g_object_set(counter, "buffer-count", count + n, NULL);
}

TEST_F(Ticks, RateIsZeroAtFirstThenThirtyAtThirtyPerSecond)
{
  KezBufferCounter *counter = kez_buffer_counter_new(wrapper);
  EXPECT_EQ(kez_buffer_counter_buffer_rate(counter), 0.0f); // not enabled
  kez_buffer_counter_enable_buffer_rate_monitoring(counter, 1, 3);
  // One entry per tick. At the first tick no second lies behind the newest one yet, so the rate is
  // 0.
  const float expected[] = {0, 30, 30, 30};
  for (float rate : expected) {
    add_buffers(counter, 30);
    kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(counter));
    EXPECT_EQ(kez_buffer_counter_buffer_rate(counter), rate);
  }
  // The newest second is left out: a burst shows one tick later.
  add_buffers(counter, 90);
  kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(counter));
  EXPECT_EQ(kez_buffer_counter_buffer_rate(counter), 30.0f);
  // Nothing is added before this tick, so the burst now lies in the second before the newest. The
  // rate is 60 and not 90 because it is averaged with the second before: (30 + 90) / 2.
  kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(counter));
  EXPECT_EQ(kez_buffer_counter_buffer_rate(counter), 60.0f);
  g_object_unref(counter);
}

TEST_F(Ticks, CountsBuffersThroughAProberAndLetsThemPass)
{
  KezBufferCounter *counter = kez_buffer_counter_new(wrapper);
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(counter));
  GstHarness *h = gst_harness_new("identity");
  gst_harness_set_src_caps_str(h, "application/x-test");
  // The probe has to be in place before the first push, or the count would fall short of 5. It
  // sits on the sink pad while the harness receives from the source pad, so the two checks differ
  // if the probe swallows buffers.
  ASSERT_TRUE(kez_pad_prober_inject_on_element(prober, h->element, "sink"));
  for (int i = 0; i < 5; i++)
    gst_harness_push(h, gst_buffer_new_allocate(NULL, 1, NULL));
  gint count = 0;
  g_object_get(counter, "buffer-count", &count, NULL);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(gst_harness_buffers_received(h), 5u);
  gst_harness_teardown(h);
  g_object_unref(prober);
  g_object_unref(counter);
}

TEST_F(Ticks, PropertyMonitorReadsTheCountAndZeroOnceTheObjectIsGone)
{
  KezBufferCounter *counter = kez_buffer_counter_new(wrapper);
  KezPropertyMonitor *monitor = kez_property_monitor_new(G_OBJECT(counter), "buffer-count");
  add_buffers(counter, 7);
  EXPECT_EQ(kez_counter_get_value(KEZ_COUNTER(monitor)), 7);
  // This drops the test's only reference. Reading 0 afterwards instead of 7 requires that the
  // monitor does not keep the counter alive.
  g_object_unref(counter);
  EXPECT_EQ(kez_counter_get_value(KEZ_COUNTER(monitor)), 0);
  g_object_unref(monitor);
}

// A change restarts the run of quiet ticks, and every fourth quiet tick in a row reports silence.
// In the last case the counter moves at ticks 4 and 8, each time after three quiet ticks, so
// silence first comes at tick 12.
TEST_F(Ticks, SilenceAtTicksFourEightTwelveAndBrokenOnEveryChange)
{
  struct Case {
    const char *name;
    const char *changes; // one character per tick: '+' the counter moved, '.' it did not
    const char *reports; // one character per tick: 's' silence, 'b' broken, '.' nothing
  } cases[] = {
      {"never changes", "............", "...s...s...s"},
      {"changes every tick", "++++++", "bbbbbb"},
      {"one quiet tick resets", "...+...+....", "...b...b...s"},
  };
  for (const Case &c : cases) {
    KezBufferCounter *counter = kez_buffer_counter_new(wrapper);
    KezPropertyMonitor *monitor = kez_property_monitor_new(G_OBJECT(counter), "buffer-count");
    KezDefaultTimer *timer = kez_default_timer_new(wrapper);
    KezTestRecorder *listener = kez_test_recorder_new();
    KezMediaExpector *expector = kez_media_expector_new(
        KEZ_MEDIA_FLOW_LISTENER(listener), KEZ_TIMER(timer), KEZ_COUNTER(monitor), "audio", "main");
    // The count is already 3 at the start, yet a quiet first tick must report nothing: the start
    // has to take the current value as its baseline, not 0.
    add_buffers(counter, 3);
    kez_media_expector_start(expector);
    std::string seen;
    for (const char *tick = c.changes; *tick; tick++) {
      if (*tick == '+')
        add_buffers(counter, 1);
      // A tick that leaves the list at this size reported nothing. Otherwise the last entry alone
      // decides the character.
      size_t before = listener->record->flow.size();
      kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(expector));
      if (listener->record->flow.size() == before)
        seen += '.';
      else
        seen += listener->record->flow.back() == "silence audio/main" ? 's' : 'b';
    }
    EXPECT_EQ(seen, c.reports) << c.name;
    g_object_unref(expector);
    g_object_unref(listener);
    kez_timer_cancel_close(KEZ_TIMER(timer));
    g_object_unref(timer);
    g_object_unref(monitor);
    g_object_unref(counter);
  }
}

// No listener is called by hand here, so a report can arrive only if the start sets the timer
// going on the context being pumped.
TEST(KezMediaExpector, RunsOnItsTimersContext)
{
  GMainContext *context = g_main_context_new();
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  kez_main_context_wrapper_set_main_context(wrapper, context);
  KezBufferCounter *counter = kez_buffer_counter_new(wrapper);
  KezPropertyMonitor *monitor = kez_property_monitor_new(G_OBJECT(counter), "buffer-count");
  KezDefaultTimer *timer = kez_default_timer_new(wrapper);
  KezTestRecorder *listener = kez_test_recorder_new();
  KezMediaExpector *expector = kez_media_expector_new(
      KEZ_MEDIA_FLOW_LISTENER(listener), KEZ_TIMER(timer), KEZ_COUNTER(monitor), "video", "main");
  kez_media_expector_start(expector);
  // Added after the start, so the first timeout sees 1 against a baseline of 0. Added before it,
  // the buffer would be part of the baseline and nothing would count as broken.
  add_buffers(counter, 1);
  EXPECT_TRUE(kez_test_pump_until(
      context, [&] { return !listener->record->flow.empty(); }, 3000));
  EXPECT_EQ(listener->record->flow.front(), "broken video/main");
  kez_timer_cancel_close(KEZ_TIMER(timer));
  g_object_unref(expector);
  g_object_unref(listener);
  g_object_unref(timer);
  g_object_unref(monitor);
  g_object_unref(counter);
  g_object_unref(wrapper);
  g_main_context_unref(context);
}

} // namespace
