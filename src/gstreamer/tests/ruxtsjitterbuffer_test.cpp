// The timestamp jitter buffer on a test clock: order, late drops, states, delay and the place
// of events among the held buffers.
#include <gst/check/gsttestclock.h>

#include <mutex>

#include "h264elements_testutil.h"

namespace
{

// Inherits the suite set-up that registers the elements, which has to happen before a harness can
// create one by name.
class JitterBuffer : public H264ElementTest
{
};

// G_MAXUINT64 asks for a buffer without a timestamp. It needs its own branch because the
// multiplication would wrap to a value that looks like a valid time. The id travels in the buffer
// offset and tells buffers with equal timestamps apart; 0 leaves it out of the trace.
GstBuffer *stamped(guint64 ms, guint64 id = 0)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, 4, nullptr);
  GST_BUFFER_PTS(b) = ms == G_MAXUINT64 ? GST_CLOCK_TIME_NONE : ms * GST_MSECOND;
  GST_BUFFER_OFFSET(b) = id;
  return b;
}

// What leaves the src pad, in order: "b<ms>" for a buffer, the event name otherwise.
struct Trace {
  // Guards items, since the probe can append from the element's streaming thread while the test
  // reads. get() hands out a copy so that comparisons run without the lock.
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<std::string> get()
  {
    std::lock_guard<std::mutex> l(mutex);
    return items;
  }
};

GstPadProbeReturn record(GstPad *, GstPadProbeInfo *info, gpointer user)
{
  Trace *t = static_cast<Trace *>(user);
  std::string item;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    item = "b" + std::to_string(GST_BUFFER_PTS(b) / GST_MSECOND) +
           (GST_BUFFER_OFFSET(b) ? "#" + std::to_string(GST_BUFFER_OFFSET(b)) : "");
  } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
    item = GST_EVENT_TYPE_NAME(GST_PAD_PROBE_INFO_EVENT(info));
  }
  // Stream set-up events are left out, so the expected lists hold only what a test is about. The
  // probe returns OK on both paths and never holds back or drops data.
  if (item.empty() || item == "stream-start" || item == "caps" || item == "segment")
    return GST_PAD_PROBE_OK;
  std::lock_guard<std::mutex> l(t->mutex);
  t->items.push_back(item);
  return GST_PAD_PROBE_OK;
}

// Owns the harness and the trace its probe writes to. The probe keeps the address of trace, so a
// Fixture must stay where it was built.
struct Fixture {
  GstHarness *h;
  Trace trace;
  explicit Fixture(guint delay = 50)
  {
    h = gst_harness_new("ruxtsjitterbuffer");
    g_object_set(h->element, "delay", delay, NULL);
    gst_harness_use_testclock(h);
    gst_harness_set_src_caps_str(h, "application/x-test");
    GstPad *src = gst_element_get_static_pad(h->element, "src");
    // Flush events are not part of the downstream data mask and have to be requested separately.
    gst_pad_add_probe(
        src, GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        record, &trace, nullptr);
    gst_object_unref(src);
  }
  // Teardown runs before the members are destroyed, so trace still exists while the element shuts
  // down.
  ~Fixture() { gst_harness_teardown(h); }
  GstTestClock *clock() { return gst_harness_get_testclock(h); }
  // Waits until the task holds a clock wait, and returns its time.
  GstClockTime pendingWait()
  {
    // The harness returns a new reference to the clock, which is why each user of clock() unrefs
    // it. The wait below blocks until a clock wait exists, so call this only when a buffer is due
    // to be held.
    GstTestClock *c = clock();
    GstClockID id = nullptr;
    gst_test_clock_wait_for_next_pending_id(c, &id);
    const GstClockTime t = gst_clock_id_get_time(id);
    gst_clock_id_unref(id);
    gst_object_unref(c);
    return t;
  }
  // Moves the clock and releases every wait that is then due.
  void advanceTo(GstClockTime t)
  {
    GstTestClock *c = clock();
    gst_test_clock_set_time(c, t);
    // After one release the task may need a moment to register its next wait, so the clock is
    // polled for up to 20 rounds of 5 ms. A wait later than t ends the loop and stays pending.
    for (int i = 0; i < 20; i++) {
      GstClockID id = nullptr;
      if (gst_test_clock_peek_next_pending_id(c, &id)) {
        const bool due = gst_clock_id_get_time(id) <= t;
        gst_clock_id_unref(id);
        if (!due)
          break;
        if (GstClockID done = gst_test_clock_process_next_clock_id(c))
          gst_clock_id_unref(done);
      }
      g_usleep(5000);
    }
    gst_object_unref(c);
  }
  // Waits until n items have left (or a second has passed).
  std::vector<std::string> waitFor(size_t n)
  {
    // On timeout the shorter list is returned, so a missing item shows up as a failed comparison
    // and not as a hang.
    for (int i = 0; i < 200 && trace.get().size() < n; i++)
      g_usleep(5000);
    return trace.get();
  }
};

using Items = std::vector<std::string>;

TEST_F(JitterBuffer, ReleasesInTimestampOrderAfterTheDelay)
{
  Fixture f;
  for (guint64 ms : {30, 10, 20})
    ASSERT_EQ(gst_harness_push(f.h, stamped(ms)), GST_FLOW_OK);
  // Equal timestamps keep their arrival order.
  ASSERT_EQ(gst_harness_push(f.h, stamped(20, 1)), GST_FLOW_OK);
  // The wait ends at arrival time plus delay, 0 + 50 ms, whatever the timestamps of the buffers
  // are.
  EXPECT_EQ(f.pendingWait(), 50 * GST_MSECOND);
  // Real time passes here while the test clock stands still, so nothing may leave.
  g_usleep(20000);
  EXPECT_TRUE(f.trace.get().empty());
  f.advanceTo(50 * GST_MSECOND);
  EXPECT_EQ(f.waitFor(4), (Items{"b10", "b20", "b20#1", "b30"}));
  // Below the last one pushed: dropped, and the stream goes on.
  EXPECT_EQ(gst_harness_push(f.h, stamped(25)), GST_FLOW_OK);
  // This buffer arrives with the clock at 50 ms, so its wait ends at 50 + 50 = 100 ms.
  EXPECT_EQ(gst_harness_push(f.h, stamped(40)), GST_FLOW_OK);
  EXPECT_EQ(f.pendingWait(), 100 * GST_MSECOND);
  f.advanceTo(100 * GST_MSECOND);
  EXPECT_EQ(f.waitFor(5), (Items{"b10", "b20", "b20#1", "b30", "b40"}));
}

TEST_F(JitterBuffer, HoldsFiveSecondsWithoutOverflow)
{
  // 5000 ms is 5,000,000,000 ns, more than 32 bits can hold. Added to the arrival at 10 s it must
  // give a wait until 15 s.
  Fixture f(5000);
  f.advanceTo(10 * GST_SECOND);
  ASSERT_EQ(gst_harness_push(f.h, stamped(1)), GST_FLOW_OK);
  EXPECT_EQ(f.pendingWait(), 15 * GST_SECOND);
  f.advanceTo(15 * GST_SECOND);
  EXPECT_EQ(f.waitFor(1), (Items{"b1"}));
}

TEST_F(JitterBuffer, PausedHoldsEverythingUntilPlaying)
{
  Fixture f;
  // NO_PREROLL is the answer of a live element, which does not produce data while paused.
  EXPECT_EQ(gst_element_set_state(f.h->element, GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
  ASSERT_EQ(gst_harness_push(f.h, stamped(20)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(f.h, stamped(10)), GST_FLOW_OK);
  // The clock moves far beyond the 50 ms delay, so only the paused state can be keeping the
  // buffers back.
  f.advanceTo(GST_SECOND);
  g_usleep(50000);
  EXPECT_TRUE(f.trace.get().empty());
  EXPECT_EQ(gst_element_set_state(f.h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  f.advanceTo(GST_SECOND); // both are due at once
  EXPECT_EQ(f.waitFor(2), (Items{"b10", "b20"}));
}

TEST_F(JitterBuffer, EventsKeepTheirPlaceBehindHeldBuffers)
{
  Fixture f;
  ASSERT_EQ(gst_harness_push(f.h, stamped(10)), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(
      f.h, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("mark"))));
  // Arrived after the event: it may not overtake it, whatever its timestamp.
  ASSERT_EQ(gst_harness_push(f.h, stamped(5)), GST_FLOW_OK);
  // End of stream is queued like the other event: the push succeeds at once, but it may leave only
  // after b5. That b5 comes out although b10 went before it shows that the late check does not
  // reach across the event.
  ASSERT_TRUE(gst_harness_push_event(f.h, gst_event_new_eos()));
  g_usleep(20000);
  EXPECT_TRUE(f.trace.get().empty());
  f.advanceTo(GST_SECOND);
  EXPECT_EQ(f.waitFor(4), (Items{"b10", "custom-downstream", "b5", "eos"}));
}

TEST_F(JitterBuffer, FlushOvertakesAndEmptiesTheQueue)
{
  Fixture f;
  ASSERT_EQ(gst_harness_push(f.h, stamped(10)), GST_FLOW_OK);
  // Makes sure the task is already waiting on the clock for b10, so the flush has to interrupt a
  // wait in progress.
  f.pendingWait();
  ASSERT_TRUE(gst_harness_push_event(f.h, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(f.h, gst_event_new_flush_stop(TRUE)));
  EXPECT_EQ(f.waitFor(2), (Items{"flush-start", "flush-stop"}));
  // Working again after the flush.
  ASSERT_EQ(gst_harness_push(f.h, stamped(30)), GST_FLOW_OK);
  // The clock is now past the time of b10 as well, so its absence from the list shows that the
  // flush discarded it.
  f.advanceTo(GST_SECOND);
  EXPECT_EQ(f.waitFor(3), (Items{"flush-start", "flush-stop", "b30"}));
}

TEST_F(JitterBuffer, WithoutAClockABufferWithoutTimestampGoesOutAtOnce)
{
  // Fixture is not used because it would install a test clock. A pull blocks until a buffer
  // arrives and gives null on timeout, hence the null checks before the buffers are read.
  GstHarness *h = gst_harness_new("ruxtsjitterbuffer");
  gst_harness_set_src_caps_str(h, "application/x-test");
  gst_element_set_clock(h->element, nullptr);
  ASSERT_EQ(gst_harness_push(h, stamped(G_MAXUINT64)), GST_FLOW_OK);
  GstBuffer *a = gst_harness_pull(h);
  ASSERT_EQ(gst_harness_push(h, stamped(20)), GST_FLOW_OK);
  GstBuffer *b = gst_harness_pull(h);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(a));
  EXPECT_EQ(GST_BUFFER_PTS(b), 20 * GST_MSECOND);
  gst_buffer_unref(a);
  gst_buffer_unref(b);
  gst_harness_teardown(h);
}

TEST_F(JitterBuffer, AfterReadyTheQueueIsEmptyAndLateBuffersStillDrop)
{
  Fixture f;
  ASSERT_EQ(gst_harness_push(f.h, stamped(100)), GST_FLOW_OK);
  f.advanceTo(GST_SECOND);
  EXPECT_EQ(f.waitFor(1), (Items{"b100"}));
  // Still held when the element goes to READY, so it must not appear in the final list.
  ASSERT_EQ(gst_harness_push(f.h, stamped(200)), GST_FLOW_OK);
  gst_element_set_state(f.h->element, GST_STATE_READY);
  EXPECT_EQ(gst_harness_push(f.h, stamped(300)), GST_FLOW_FLUSHING);
  gst_element_set_state(f.h->element, GST_STATE_PLAYING);
  // Going to READY deactivates the pads and clears their sticky events, so the caps are sent
  // again.
  gst_harness_set_src_caps_str(f.h, "application/x-test");
  // The timestamp of the last buffer pushed, 100 ms, outlives the change to READY even though the
  // queue does not.
  EXPECT_EQ(gst_harness_push(f.h, stamped(50)), GST_FLOW_OK); // below 100: dropped
  EXPECT_EQ(gst_harness_push(f.h, stamped(400)), GST_FLOW_OK);
  f.advanceTo(2 * GST_SECOND);
  EXPECT_EQ(f.waitFor(2), (Items{"b100", "b400"}));
}

} // namespace
