#include "ruxpacketloss.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <math.h>

namespace
{

class RuxPacketLossTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(ruxpacketloss, nullptr);
  }
  void SetUp() override
  {
    h = gst_harness_new("ruxpacketloss");
    gst_harness_set_src_caps_str(
        h, "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
  }
  void TearDown() override { gst_harness_teardown(h); }

  GstBuffer *audio(GstClockTime pts, int frames, double phase0 = 0.0)
  {
    GstBuffer *b = gst_buffer_new_allocate(nullptr, 1920 * frames, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    float *s = reinterpret_cast<float *>(map.data);
    for (int i = 0; i < 480 * frames; ++i)
      s[i] = (float)(0.4 * sin(phase0 + 2 * M_PI * 220.0 * (pts / 1e9 + i / 48000.0)));
    gst_buffer_unmap(b, &map);
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = frames * 10 * GST_MSECOND;
    return b;
  }
  GstHarness *h = nullptr;
};

TEST(RuxPacketLossFrames, TheFrameCountTable)
{
  const GstClockTime ms = GST_MSECOND;
  const struct {
    GstClockTime last_duration, gap;
    gint frames;
  } cases[] = {
      {20 * ms, 20 * ms, 2}, {20 * ms, 60 * ms, 2}, {40 * ms, 60 * ms, 4},
      {60 * ms, 60 * ms, 2}, {20 * ms, 10 * ms, 1}, {20 * ms, 4 * ms, 1},
  };
  for (const auto &c : cases) {
    const GstClockTime last = 1000 * ms;
    EXPECT_EQ(rux_packetloss_frames_for_gap(last, c.last_duration, last + c.last_duration + c.gap),
              c.frames)
        << c.last_duration / ms << " ms then a gap of " << c.gap / ms << " ms";
  }
  /* A segment start earlier than expected (but after the last buffer) still gets one. */
  EXPECT_EQ(rux_packetloss_frames_for_gap(1000 * ms, 20 * ms, 1015 * ms), 1);
  /* Nothing known, or a start not after the last buffer: nothing. */
  EXPECT_EQ(rux_packetloss_frames_for_gap(GST_CLOCK_TIME_NONE, 20 * ms, 1015 * ms), 0);
  EXPECT_EQ(rux_packetloss_frames_for_gap(1000 * ms, 20 * ms, 1000 * ms), 0);
}

TEST_F(RuxPacketLossTest, GapIsConcealedAndDiscontCleared)
{
  const GstClockTime ms = GST_MSECOND;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(gst_harness_push(h, audio(i * 10 * ms, 1)), GST_FLOW_OK);
  for (int i = 0; i < 5; ++i)
    gst_buffer_unref(gst_harness_pull(h));
  /* Frame 5 lost: the depayloader says so with a GAP of 10 ms at 50 ms. */
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(50 * ms, 10 * ms)));
  GstBuffer *c = gst_harness_pull(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(c), 50 * ms);
  EXPECT_EQ(GST_BUFFER_DURATION(c), 10 * ms);
  EXPECT_EQ(gst_buffer_get_size(c), 1920u);
  GstMapInfo map;
  gst_buffer_map(c, &map, GST_MAP_READ);
  const float *s = reinterpret_cast<const float *>(map.data);
  double energy = 0;
  for (int i = 0; i < 480; ++i)
    energy += s[i] * s[i];
  gst_buffer_unmap(c, &map);
  gst_buffer_unref(c);
  EXPECT_GT(energy / 480, 0.4 * 0.4 / 2 * 0.5); /* the sine goes on */
  /* No GAP event goes further. */
  GstEvent *e;
  while ((e = gst_harness_try_pull_event(h))) {
    EXPECT_NE(GST_EVENT_TYPE(e), GST_EVENT_GAP);
    gst_event_unref(e);
  }
  GstBuffer *next = audio(60 * ms, 1);
  GST_BUFFER_FLAG_SET(next, GST_BUFFER_FLAG_DISCONT);
  ASSERT_EQ(gst_harness_push(h, next), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DISCONT));
  gst_buffer_unref(out);
}

// Time stamps as the jitter buffer gives them when packets arrive out of order: a packet
// stamped with its neighbour's time, one stamped back, and a real jump back in time. No media
// time is output twice, a gap is concealed once, and a jump beyond a few frames is kept.
TEST_F(RuxPacketLossTest, OutputNeverRepeatsMediaTime)
{
  const GstClockTime ms = GST_MSECOND;
  struct Step {
    GstClockTime pts; // GST_CLOCK_TIME_NONE: a GAP event for the 10 ms before the next buffer
    GstClockTime out; // the expected PTS out
  } steps[] = {
      {0, 0},
      {10 * ms, 10 * ms},
      {10 * ms, 20 * ms}, // stamped with the neighbour's time
      {26 * ms, 30 * ms}, // stamped back by 4 ms
      {GST_CLOCK_TIME_NONE, 40 * ms},
      {50 * ms, 50 * ms}, // after the concealment
      {60 * ms, 60 * ms},
      {20 * ms, 70 * ms}, // 50 ms back
      {80 * ms, 80 * ms},
      {1000 * ms, 1000 * ms}, // forward jumps keep their time
  };
  for (size_t i = 0; i < G_N_ELEMENTS(steps); ++i) {
    const Step &s = steps[i];
    if (GST_CLOCK_TIME_IS_VALID(s.pts))
      ASSERT_EQ(gst_harness_push(h, audio(s.pts, 1)), GST_FLOW_OK);
    else
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(40 * ms, 10 * ms)));
    GstBuffer *out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr) << "step " << i;
    EXPECT_EQ(GST_BUFFER_PTS(out), s.out) << "step " << i;
    gst_buffer_unref(out);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << "step " << i;
  }
  /* A real jump back in time (a new stream) keeps its time. */
  ASSERT_EQ(gst_harness_push(h, audio(500 * ms, 1)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(GST_BUFFER_PTS(out), 500 * ms);
  gst_buffer_unref(out);
}

// After a flush or a new segment the times start anew: the first buffer keeps its own time
// instead of following on from where the old stream ended, and a gap before it is not filled
// from the old stream.
TEST_F(RuxPacketLossTest, FlushAndNewSegmentForgetTheOldTimes)
{
  const GstClockTime ms = GST_MSECOND;
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "segment");
    GstHarness *g = gst_harness_new("ruxpacketloss");
    gst_harness_set_src_caps_str(
        g, "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
    for (GstClockTime t : {100 * ms, 120 * ms, 140 * ms}) {
      ASSERT_EQ(gst_harness_push(g, audio(t, 2)), GST_FLOW_OK);
      gst_buffer_unref(gst_harness_pull(g));
    }
    if (flush) {
      ASSERT_TRUE(gst_harness_push_event(g, gst_event_new_flush_start()));
      ASSERT_TRUE(gst_harness_push_event(g, gst_event_new_flush_stop(TRUE)));
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(g, gst_event_new_segment(&segment)));
    // A gap right after the new segment: nothing of the new stream to conceal from.
    ASSERT_TRUE(gst_harness_push_event(g, gst_event_new_gap(170 * ms, 20 * ms)));
    EXPECT_EQ(gst_harness_buffers_in_queue(g), 0u);
    // 60 ms before where the old stream ended: within the reach of following on.
    for (GstClockTime t : {100 * ms, 120 * ms}) {
      ASSERT_EQ(gst_harness_push(g, audio(t, 2)), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(g);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(GST_BUFFER_PTS(out), t);
      gst_buffer_unref(out);
    }
    gst_harness_teardown(g);
  }
}

TEST_F(RuxPacketLossTest, OddBuffersPassUntouched)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, 2000, nullptr);
  gst_buffer_memset(b, 0, 0x3f, 2000);
  GST_BUFFER_PTS(b) = 0;
  ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_READ);
  for (gsize i = 0; i < map.size; ++i)
    ASSERT_EQ(map.data[i], 0x3f);
  gst_buffer_unmap(out, &map);
  gst_buffer_unref(out);
  /* Nothing was learnt: a gap now has no last buffer to go by and passes on. */
  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_gap(10 * GST_MSECOND, 10 * GST_MSECOND)));
  EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
}

} // namespace
