// The UDP source and sink against GstHarness.
#include <gst/check/gstharness.h>

#include <thread>

#include "rtp_element_testutil.h"
#include "ruxudp.h"

namespace
{

// Drives the source and the sink through their signals instead of real sockets. For the source,
// inject() hands in buffers as a network thread would, and the harness pulls them from the
// streaming thread. The tests check order, wake-ups, flushing, the queue limit and the release of
// buffers that cannot be delivered, which watched() makes visible. For the sink, a handler records
// what it is given together with the socket id. The last test covers the function that registers a
// table of elements.
class RuxUdp : public RtpElementTest
{
};

// Runs when the buffer is finally freed, so the flag must live at least as long as the buffer.
void markFreed(gpointer flag, GstMiniObject *)
{
  *static_cast<bool *>(flag) = true;
}

// The weak reference does not keep the buffer alive. It only reports the moment when the last real
// reference is gone.
GstBuffer *watched(const Bytes &b, bool *freed)
{
  *freed = false;
  GstBuffer *buf = toBuffer(b);
  gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), markFreed, freed);
  return buf;
}

// The caller does not release the buffer afterwards: the source has to, even when it refuses it.
// The tests with watched() depend on this.
void inject(GstElement *src, GstBuffer *buf)
{
  g_signal_emit_by_name(src, "receive-buffer", buf);
}

// Takes every waiting event off the harness instead of stopping at the first EOS, so a second call
// sees only newer events.
bool sawEos(GstHarness *h)
{
  bool eos = false;
  while (GstEvent *e = gst_harness_try_pull_event(h)) {
    eos = eos || GST_EVENT_TYPE(e) == GST_EVENT_EOS;
    gst_event_unref(e);
  }
  return eos;
}

TEST_F(RuxUdp, SourcePushesInInjectionOrderWithTimestamps)
{
  GstHarness *h = gst_harness_new("ruxudpsrc");
  // A harness does not start a source by itself, so without this call nothing would be produced.
  gst_harness_play(h);
  // Size and content both follow i: 10 bytes of 0, 11 of 1, 12 of 2. A swapped or merged buffer
  // would not match.
  for (uint8_t i = 0; i < 3; i++)
    inject(h->element, toBuffer(Bytes(10 + i, i)));
  for (uint8_t i = 0; i < 3; i++) {
    GstBuffer *b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
    EXPECT_EQ(takeBytes(b), Bytes(10 + i, i));
  }
  EXPECT_FALSE(sawEos(h));
  gst_harness_teardown(h);
}

TEST_F(RuxUdp, SourceReleasesWhatArrivesBeforeStartAndAfterStop)
{
  GstHarness *h = gst_harness_new("ruxudpsrc");
  bool early = false;
  inject(h->element, watched(Bytes(4, 1), &early));
  // Checked before the source is started, so the buffer must have been released at once and not
  // kept for later.
  EXPECT_TRUE(early);

  gst_harness_play(h);
  inject(h->element, toBuffer(Bytes(4, 2)));
  EXPECT_EQ(takeBytes(gst_harness_pull(h)), Bytes(4, 2));

  gst_element_set_state(h->element, GST_STATE_NULL);
  bool late = false;
  inject(h->element, watched(Bytes(4, 3), &late));
  EXPECT_TRUE(late);
  gst_harness_teardown(h);
}

TEST_F(RuxUdp, SourceSurvivesSpuriousWakeUpsAndFlushes)
{
  GstHarness *h = gst_harness_new("ruxudpsrc");
  gst_harness_play(h);
  RuxUdpSrc *src = RUX_UDP_SRC(h->element);

  // Wake the waiting streaming thread with nothing queued.
  for (int i = 0; i < 20; i++) {
    // Uses the element's own lock and condition, so the waiting thread sees a real signal but
    // finds the queue empty. It has to go back to waiting instead of taking a buffer that is not
    // there.
    g_mutex_lock(&src->lock);
    g_cond_broadcast(&src->cond);
    g_mutex_unlock(&src->lock);
    // Gives the thread a millisecond to wake and wait again before the next broadcast.
    g_usleep(1000);
  }
  inject(h->element, toBuffer(Bytes(8, 7)));
  EXPECT_EQ(takeBytes(gst_harness_pull(h)), Bytes(8, 7));

  // A flush unlocks the source; after it the stream goes on.
  ASSERT_TRUE(gst_element_send_event(h->element, gst_event_new_flush_start()));
  bool flushed = false;
  // While flushing, the source must free a buffer right away. If it were queued, it would come out
  // ahead of the one sent after the flush.
  inject(h->element, watched(Bytes(8, 8), &flushed));
  EXPECT_TRUE(flushed);
  ASSERT_TRUE(gst_element_send_event(h->element, gst_event_new_flush_stop(TRUE)));
  inject(h->element, toBuffer(Bytes(8, 9)));
  EXPECT_EQ(takeBytes(gst_harness_pull(h)), Bytes(8, 9));
  EXPECT_FALSE(sawEos(h));
  gst_harness_teardown(h);
}

// The streaming thread is woken only when it waits, once for a burst: every buffer still comes
// out, in order, whether it arrives alone, in a burst, or while the thread is busy pushing.
TEST_F(RuxUdp, SourceLosesNoBufferToWakeUpsSavedOnBursts)
{
  GstHarness *h = gst_harness_new("ruxudpsrc");
  gst_harness_play(h);
  constexpr int kBuffers = 3000;
  std::thread producer([&] {
    // The fixed seed repeats the same bursts of 1 to 11 buffers and the same pauses, though the
    // interleaving of the threads still varies between runs.
    GRand *rand = g_rand_new_with_seed(95);
    for (int i = 0; i < kBuffers;) {
      const int burst = g_rand_int_range(rand, 1, 12);
      // The number is written in two bytes, so buffer 300 holds 01 2C. One byte could not tell
      // buffer 0 from buffer 256.
      for (int j = 0; j < burst && i < kBuffers; j++, i++)
        inject(h->element, toBuffer(Bytes{uint8_t(i >> 8), uint8_t(i)}));
      if (g_rand_int_range(rand, 0, 4) == 0)
        g_usleep(g_rand_int_range(rand, 0, 300));
    }
    g_rand_free(rand);
  });
  // Checked after the producer is joined: a failed assertion must not leave it running.
  int next = 0;
  // Leaves the loop at the first missing or wrong buffer, so next then holds its number and the
  // check after the join reports it.
  for (; next < kBuffers; next++) {
    GstBuffer *b = gst_harness_pull(h);
    if (!b || takeBytes(b) != Bytes{uint8_t(next >> 8), uint8_t(next)})
      break;
  }
  producer.join();
  EXPECT_EQ(next, kBuffers);
  gst_harness_teardown(h);
}

TEST_F(RuxUdp, SourceQueueDropsTheOldestWhenFull)
{
  GstHarness *h = gst_harness_new("ruxudpsrc");
  // Started but not streaming: a live source produces only in PLAYING.
  ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
  RuxUdpSrc *src = RUX_UDP_SRC(h->element);
  bool first = false;
  inject(h->element, watched(Bytes(2, 0), &first));
  // Buffer 0 plus RUX_UDP_SRC_MAX_QUEUED more is exactly one too many, so one drop is expected and
  // the queue stays full.
  for (int i = 1; i <= RUX_UDP_SRC_MAX_QUEUED; i++)
    inject(h->element, toBuffer(Bytes{uint8_t(i >> 8), uint8_t(i)}));
  EXPECT_TRUE(first);
  EXPECT_EQ(src->dropped, 1u);
  EXPECT_EQ(g_queue_get_length(&src->queue), guint(RUX_UDP_SRC_MAX_QUEUED));

  gst_harness_play(h);
  // Number 0 was dropped, so the stream starts with number 1.
  EXPECT_EQ(takeBytes(gst_harness_pull(h)), (Bytes{0, 1}));
  gst_harness_teardown(h);
}

struct Sent {
  std::vector<guint> ids;
  std::vector<Bytes> packets;
};

// Stores the id and a copy of the bytes in step, so entry i of both lists describes the same call.
void onSend(GstElement *, guint id, GstBuffer *buf, gpointer user)
{
  auto *sent = static_cast<Sent *>(user);
  sent->ids.push_back(id);
  sent->packets.push_back(fromBuffer(buf));
}

TEST_F(RuxUdp, SinkHandsEachBufferWithTheCurrentSocketId)
{
  GstHarness *h = gst_harness_new("ruxudpsink");
  gst_harness_set_src_caps_str(h, "application/x-rtp");
  gst_harness_play(h);
  // Without a handler buffers are consumed.
  EXPECT_EQ(gst_harness_push(h, toBuffer(Bytes(3, 0))), GST_FLOW_OK);

  Sent sent;
  g_signal_connect(h->element, "send-buffer", G_CALLBACK(onSend), &sent);
  g_object_set(h->element, "socket-id", 5u, nullptr);
  EXPECT_EQ(gst_harness_push(h, toBuffer(Bytes(3, 1))), GST_FLOW_OK);
  // Lies above 2147483647, the largest signed 32-bit value, so an id handled as signed would come
  // out wrong.
  g_object_set(h->element, "socket-id", 4000000000u, nullptr);
  EXPECT_EQ(gst_harness_push(h, toBuffer(Bytes(3, 2))), GST_FLOW_OK);
  EXPECT_EQ(sent.ids, (std::vector<guint>{5u, 4000000000u}));
  EXPECT_EQ(sent.packets, (std::vector<Bytes>{Bytes(3, 1), Bytes(3, 2)}));
  gst_harness_teardown(h);
}

TEST_F(RuxUdp, PluginRegistrationStopsAtTheFirstFailure)
{
  static int calls;
  // The table entries are plain function pointers and cannot capture a local variable, so the
  // counter is static. It is set back here in case the test is run more than once in a process.
  calls = 0;
  const RuxRtpElementRegister table[] = {
      [](GstPlugin *) -> gboolean { return ++calls > 0; },
      [](GstPlugin *) -> gboolean {
        ++calls;
        return FALSE;
      },
      [](GstPlugin *) -> gboolean { return ++calls > 0; },
  };
  EXPECT_FALSE(rux_rtp_register_elements(nullptr, table, 3));
  // The second entry fails, so the third must not run. Had it run, the count would be 3.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(rux_rtp_register_elements(nullptr, table, 1));
}

} // namespace
