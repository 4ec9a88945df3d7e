// The DTMF adder: tone events from upstream, checked by Goertzel power at the tone pair.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "ruxdtmfadd.h"

namespace
{

class RuxDtmfAddTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(ruxdtmfadd, nullptr);
  }
  void SetUp() override
  {
    h = gst_harness_new("ruxdtmfadd");
    gst_harness_set_src_caps_str(
        h, "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
  }
  void TearDown() override { gst_harness_teardown(h); }

  gboolean send(int type, int number, int volume, gboolean start)
  {
    GstStructure *s =
        gst_structure_new("dtmf-event", "type", G_TYPE_INT, type, "number", G_TYPE_INT, number,
                          "volume", G_TYPE_INT, volume, "start", G_TYPE_BOOLEAN, start, nullptr);
    return gst_harness_push_upstream_event(h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }
  std::vector<float> run(int blocks, float fill)
  {
    std::vector<float> out;
    for (int b = 0; b < blocks; b++) {
      GstBuffer *buf = gst_buffer_new_allocate(nullptr, 1920, nullptr);
      GstMapInfo map;
      gst_buffer_map(buf, &map, GST_MAP_WRITE);
      for (int i = 0; i < 480; i++)
        ((float *)map.data)[i] = fill;
      gst_buffer_unmap(buf, &map);
      GstBuffer *o = gst_harness_push_and_pull(h, buf);
      gst_buffer_map(o, &map, GST_MAP_READ);
      out.insert(out.end(), (float *)map.data, (float *)map.data + 480);
      gst_buffer_unmap(o, &map);
      gst_buffer_unref(o);
    }
    return out;
  }
  GstHarness *h;
};

// Amplitude of the component at @freq.
double goertzel(const std::vector<float> &x, double freq)
{
  double w = 2 * M_PI * freq / 48000, c = 2 * cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * sqrt(power) / x.size();
}

TEST_F(RuxDtmfAddTest, ToneFiveAtVolumeTwentyFiveReplacesTheAudio)
{
  gst_harness_play(h);
  EXPECT_TRUE(send(1, 5, 25, TRUE));
  std::vector<float> tone = run(10, 0.3f); // 100 ms
  double a = 0.1 * 0.5;
  EXPECT_NEAR(goertzel(tone, 770), a, a * 0.05);
  EXPECT_NEAR(goertzel(tone, 1336), a, a * 0.05);
  for (double other : {697.0, 852.0, 1209.0, 1477.0})
    EXPECT_LT(goertzel(tone, other), a * 0.1) << other;
  EXPECT_NEAR(tone[1], a * (sin(2 * M_PI * 770 / 48000) + sin(2 * M_PI * 1336 / 48000)), 1e-6);
  EXPECT_TRUE(send(1, 5, 25, FALSE));
  for (float v : run(1, 0.3f))
    ASSERT_EQ(v, 0.3f);
}

TEST_F(RuxDtmfAddTest, VolumeSetsTheLevelInWholeTwentyDecibelSteps)
{
  struct Case {
    int volume;
    double amplitude;
  } cases[] = {{0, 1.0}, {19, 1.0}, {20, 0.1}, {25, 0.1}, {39, 0.1}, {40, 0.01}};
  gst_harness_play(h);
  for (const Case &c : cases) {
    ASSERT_TRUE(send(1, 1, c.volume, TRUE));
    std::vector<float> tone = run(10, 0.3f);
    double a = c.amplitude * 0.5;
    EXPECT_NEAR(goertzel(tone, 697), a, a * 0.05) << "volume " << c.volume;
    EXPECT_NEAR(goertzel(tone, 1209), a, a * 0.05) << "volume " << c.volume;
    float peak = 0;
    for (float v : tone)
      peak = std::max(peak, fabsf(v));
    EXPECT_LE(peak, 2 * a + 1e-6) << "volume " << c.volume;
    EXPECT_GT(peak, 1.9 * a) << "volume " << c.volume;
  }
}

TEST_F(RuxDtmfAddTest, BadEventsAreConsumedAndRefused)
{
  gst_harness_play(h);
  struct Case {
    int type, number;
  } cases[] = {{2, 5}, {1, 16}, {1, -1}};
  for (const Case &c : cases)
    EXPECT_FALSE(send(c.type, c.number, 25, TRUE)) << c.type << " " << c.number;
  for (float v : run(1, 0.3f))
    ASSERT_EQ(v, 0.3f);
}

} // namespace
