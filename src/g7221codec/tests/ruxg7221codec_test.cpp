// The G.722.1 elements: framing on both sides, loss as GAP events, caps checks, and a tone
// through encoder and decoder at both bit rates.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "ruxg7221codec.h"

namespace
{

const char *kRaw = "audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1";

std::string coded(int rate)
{
  return "audio/x-adpcm,layout=g7221,rate=16000,channels=1,bitrate=" + std::to_string(rate);
}

class RuxG7221Test : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(ruxenc_g7221, nullptr);
    GST_ELEMENT_REGISTER(ruxdec_g7221, nullptr);
  }
};

GstBuffer *pcm(int samples, GstClockTime pts)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, samples * 2, nullptr);
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_WRITE);
  for (int i = 0; i < samples; i++)
    ((int16_t *)map.data)[i] = (int16_t)(8000 * sin(2 * M_PI * 1000 * i / 16000.0));
  gst_buffer_unmap(b, &map);
  GST_BUFFER_PTS(b) = pts;
  return b;
}

TEST_F(RuxG7221Test, EncoderCodesWholeFramesAndKeepsTheRest)
{
  GstHarness *h = gst_harness_new("ruxenc_g7221");
  gst_harness_set_src_caps_str(h, kRaw);
  // 1000 bytes: one 80-byte frame now, the other 360 bytes wait for more input.
  gst_harness_push(h, pcm(500, 0));
  ASSERT_EQ(gst_harness_buffers_in_queue(h), 1u);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(gst_buffer_get_size(out), 80u);
  gst_buffer_unref(out);
  gst_harness_push(h, pcm(140, 500 * GST_SECOND / 16000));
  ASSERT_EQ(gst_harness_buffers_in_queue(h), 1u);
  out = gst_harness_pull(h);
  EXPECT_EQ(GST_BUFFER_PTS(out), 20 * GST_MSECOND);
  gst_buffer_unref(out);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  int rate = 0;
  EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(caps, 0), "bitrate", &rate));
  EXPECT_EQ(rate, 32000);
  gst_caps_unref(caps);
  gst_harness_teardown(h);
}

TEST_F(RuxG7221Test, EncoderRefusesOtherBitratesAndFollowsAChange)
{
  GstHarness *h = gst_harness_new("ruxenc_g7221");
  guint rate = 0;
  g_object_set(h->element, "bitrate", 28000u, nullptr);
  g_object_get(h->element, "bitrate", &rate, nullptr);
  EXPECT_EQ(rate, 32000u);
  gst_harness_set_src_caps_str(h, kRaw);
  gst_harness_push(h, pcm(320, 0));
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(gst_buffer_get_size(out), 80u);
  gst_buffer_unref(out);
  g_object_set(h->element, "bitrate", 24000u, nullptr);
  gst_harness_push(h, pcm(320, 20 * GST_MSECOND));
  out = gst_harness_pull(h);
  EXPECT_EQ(gst_buffer_get_size(out), 60u);
  gst_buffer_unref(out);
  gst_harness_teardown(h);
}

struct DecCase {
  int bitrate;
  int bytes;
  int samples; // 0: dropped
};

TEST_F(RuxG7221Test, DecoderFramesTable)
{
  // 70 bytes at 32000 bit/s are 280 samples, no whole frame: dropped.
  const DecCase cases[] = {{24000, 120, 640}, {32000, 80, 320}, {32000, 70, 0}, {24000, 50, 0}};
  for (const DecCase &c : cases) {
    GstHarness *h = gst_harness_new("ruxdec_g7221");
    gst_harness_set_src_caps_str(h, coded(c.bitrate).c_str());
    GstBuffer *in = gst_buffer_new_allocate(nullptr, c.bytes, nullptr);
    gst_buffer_memset(in, 0, 0, c.bytes);
    GST_BUFFER_PTS(in) = 0;
    EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    if (c.samples) {
      GstBuffer *out = gst_harness_pull(h);
      EXPECT_EQ(gst_buffer_get_size(out), (gsize)c.samples * 2) << c.bytes;
      gst_buffer_unref(out);
    } else {
      EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << c.bytes;
    }
    gst_harness_teardown(h);
  }
}

TEST_F(RuxG7221Test, DecoderRefusesBitrate48000)
{
  GstHarness *h = gst_harness_new("ruxdec_g7221");
  GstCaps *caps =
      gst_caps_from_string("audio/x-adpcm,layout=g7221,rate=16000,channels=1,bitrate=48000");
  EXPECT_FALSE(gst_pad_query_accept_caps(h->srcpad->peer, caps));
  gst_caps_unref(caps);
  gst_harness_teardown(h);
}

// A gap conceals as many 20 ms frames as it covers, up to three, and only after a frame was
// decoded.
TEST_F(RuxG7221Test, GapsAreConcealed)
{
  struct Case {
    bool decoded_first;
    GstClockTime gap;
    gsize samples;
  } cases[] = {{false, 20 * GST_MSECOND, 0},
               {true, 20 * GST_MSECOND, 320},
               // One lost packet whose length the jitter buffer estimated a little long (or
               // short): one frame, not a second one over the next packet's time.
               {true, 23 * GST_MSECOND, 320},
               {true, 29 * GST_MSECOND, 320},
               {true, 17 * GST_MSECOND, 320},
               {true, 50 * GST_MSECOND, 960},
               {true, 200 * GST_MSECOND, 960}};
  for (const Case &c : cases) {
    GstHarness *h = gst_harness_new("ruxdec_g7221");
    gst_harness_set_src_caps_str(h, coded(32000).c_str());
    GstClockTime t = 0;
    if (c.decoded_first) {
      GstBuffer *in = gst_buffer_new_allocate(nullptr, 80, nullptr);
      gst_buffer_memset(in, 0, 0, 80);
      GST_BUFFER_PTS(in) = 0;
      GST_BUFFER_DURATION(in) = 20 * GST_MSECOND;
      gst_harness_push(h, in);
      gst_buffer_unref(gst_harness_pull(h));
      t = 20 * GST_MSECOND;
    }
    gst_harness_push_event(h, gst_event_new_gap(t, c.gap));
    gsize got = 0;
    while (GstBuffer *out = gst_harness_try_pull(h)) {
      got += gst_buffer_get_size(out) / 2;
      EXPECT_EQ(GST_BUFFER_PTS(out), t);
      gst_buffer_unref(out);
    }
    EXPECT_EQ(got, c.samples) << c.gap;
    gst_harness_teardown(h);
  }
}

// Time stamps as the jitter buffer gives them when packets arrive out of order: a packet with
// its neighbour's time and one stamped back; then a lost packet. No media time is output twice
// and the gap is concealed once; a real jump back in time keeps its time.
TEST_F(RuxG7221Test, OutputNeverRepeatsMediaTime)
{
  const GstClockTime ms = GST_MSECOND;
  GstHarness *h = gst_harness_new("ruxdec_g7221");
  gst_harness_set_src_caps_str(h, coded(32000).c_str());
  struct Step {
    GstClockTime pts; // GST_CLOCK_TIME_NONE: a GAP event for 20 ms at 60 ms
    GstClockTime out;
  } steps[] = {{0, 0},
               {20 * ms, 20 * ms},
               {20 * ms, 40 * ms},
               {52 * ms, 60 * ms},
               {GST_CLOCK_TIME_NONE, 80 * ms},
               {100 * ms, 100 * ms},
               {1000 * ms, 1000 * ms},
               {500 * ms, 500 * ms}};
  for (size_t i = 0; i < G_N_ELEMENTS(steps); i++) {
    const Step &s = steps[i];
    if (GST_CLOCK_TIME_IS_VALID(s.pts)) {
      GstBuffer *in = gst_buffer_new_allocate(nullptr, 80, nullptr);
      gst_buffer_memset(in, 0, 0, 80);
      GST_BUFFER_PTS(in) = s.pts;
      GST_BUFFER_DURATION(in) = 20 * ms;
      ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    } else {
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(60 * ms, 20 * ms)));
    }
    GstBuffer *out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr) << "step " << i;
    EXPECT_EQ(GST_BUFFER_PTS(out), s.out) << "step " << i;
    EXPECT_EQ(gst_buffer_get_size(out), 640u) << "step " << i;
    gst_buffer_unref(out);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << "step " << i;
  }
  gst_harness_teardown(h);
}

// After a flush or a new segment the times start anew: the first buffer keeps its own time
// instead of following on from where the old stream ended.
TEST_F(RuxG7221Test, FlushAndNewSegmentForgetTheOldTimes)
{
  const GstClockTime ms = GST_MSECOND;
  const auto frame = [&](GstClockTime pts) {
    GstBuffer *in = gst_buffer_new_allocate(nullptr, 80, nullptr);
    gst_buffer_memset(in, 0, 0, 80);
    GST_BUFFER_PTS(in) = pts;
    GST_BUFFER_DURATION(in) = 20 * ms;
    return in;
  };
  for (bool flush : {true, false}) {
    GstHarness *h = gst_harness_new("ruxdec_g7221");
    gst_harness_set_src_caps_str(h, coded(32000).c_str());
    for (GstClockTime t : {100 * ms, 120 * ms, 140 * ms}) {
      ASSERT_EQ(gst_harness_push(h, frame(t)), GST_FLOW_OK);
      gst_buffer_unref(gst_harness_pull(h));
    }
    if (flush) {
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    // 60 ms before where the old stream ended: within the reach of following on.
    for (GstClockTime t : {100 * ms, 120 * ms}) {
      ASSERT_EQ(gst_harness_push(h, frame(t)), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(h);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(GST_BUFFER_PTS(out), t) << (flush ? "flush" : "segment");
      gst_buffer_unref(out);
    }
    gst_harness_teardown(h);
  }
}

// A 1 kHz tone through encoder and decoder keeps its frequency and level.
TEST_F(RuxG7221Test, ToneRoundTripAtBothBitrates)
{
  for (int rate : {24000, 32000}) {
    std::string desc = "audiotestsrc wave=sine freq=1000 volume=0.25 num-buffers=100 "
                       "samplesperbuffer=320 ! " +
                       std::string(kRaw) + " ! ruxenc_g7221 bitrate=" + std::to_string(rate) +
                       " ! ruxdec_g7221 ! appsink name=out sync=false";
    GstElement *p = gst_parse_launch(desc.c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<int16_t> x;
    while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      GstMapInfo map;
      GstBuffer *b = gst_sample_get_buffer(s);
      gst_buffer_map(b, &map, GST_MAP_READ);
      x.insert(x.end(), (int16_t *)map.data, (int16_t *)(map.data + map.size));
      gst_buffer_unmap(b, &map);
      gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
    ASSERT_GE(x.size(), (size_t)16000) << rate;
    // Skip the codec's first frames; Goertzel at 1 kHz against the whole energy.
    double energy = 0, c = 2 * cos(2 * M_PI * 1000 / 16000.0), s1 = 0, s2 = 0;
    size_t n = 0;
    for (size_t i = 1600; i < x.size(); i++, n++) {
      double v = x[i] / 32768.0;
      double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
      energy += v * v;
    }
    double share = 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * energy);
    double rms = sqrt(energy / n);
    EXPECT_GT(share, 0.95) << rate;
    EXPECT_NEAR(20 * log10(rms / (0.25 / sqrt(2.0))), 0.0, 1.5) << rate;
  }
}

} // namespace
