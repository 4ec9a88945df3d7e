// The 5 ms-frame converter: formats, channels, rates, odd lengths and size queries.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "ruxaudioconvert.h"

namespace
{

std::string caps_of(const char *format, int rate, int channels)
{
  char buf[200];
  g_snprintf(buf, sizeof buf, "audio/x-raw,format=%s,rate=%d,channels=%d,layout=interleaved",
             format, rate, channels);
  return buf;
}

class RuxAudioconvertTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(ruxaudioconvert, nullptr);
  }
  void Open(const std::string &in_caps, const std::string &out_caps)
  {
    const char *in = in_caps.c_str(), *out = out_caps.c_str();
    // A capsfilter downstream, as in a pipeline: the harness itself would accept the input
    // caps and let the converter pass through.
    gchar *launch = g_strdup_printf("ruxaudioconvert ! capsfilter caps=\"%s\"", out);
    h = gst_harness_new_parse(launch);
    g_free(launch);
    gst_harness_set_caps_str(h, in, out);
  }
  void TearDown() override
  {
    if (h)
      gst_harness_teardown(h);
  }
  template <typename T> GstBuffer *Buffer(const std::vector<T> &v)
  {
    return gst_buffer_new_memdup(v.data(), v.size() * sizeof(T));
  }
  template <typename T> std::vector<T> Pull(GstBuffer *in)
  {
    GstBuffer *o = gst_harness_push_and_pull(h, in);
    EXPECT_NE(o, nullptr);
    std::vector<T> v;
    if (!o)
      return v;
    GstMapInfo map;
    gst_buffer_map(o, &map, GST_MAP_READ);
    v.assign((T *)map.data, (T *)(map.data + map.size));
    gst_buffer_unmap(o, &map);
    gst_buffer_unref(o);
    return v;
  }
  GstHarness *h = nullptr;
};

TEST_F(RuxAudioconvertTest, Int16At16kBecomesFloatAt48k)
{
  Open(caps_of("S16LE", 16000, 1), caps_of("F32LE", 48000, 1));
  std::vector<float> out;
  for (int b = 0; b < 5; b++) {
    std::vector<gint16> in(320);
    for (int i = 0; i < 320; i++)
      in[i] = (gint16)(16000 * sin(2 * M_PI * 1000 * (b * 320 + i) / 16000.0));
    std::vector<float> o = Pull<float>(Buffer(in));
    ASSERT_EQ(o.size(), 960u);
    out.insert(out.end(), o.begin(), o.end());
  }
  float peak = 0;
  for (size_t i = 960; i < out.size(); i++)
    peak = std::max(peak, fabsf(out[i]));
  EXPECT_NEAR(peak, 16000 / 32767.0, 0.05);
}

TEST_F(RuxAudioconvertTest, StereoFloatAt48kIsAveragedAndDecimatedTo8k)
{
  Open(caps_of("F32LE", 48000, 2), caps_of("S16LE", 8000, 1));
  std::vector<gint16> o;
  for (int b = 0; b < 5; b++) {
    std::vector<float> in(960 * 2);
    for (int i = 0; i < 960; i++) {
      in[2 * i] = 0.5f;
      in[2 * i + 1] = -0.1f;
    }
    o = Pull<gint16>(Buffer(in));
    ASSERT_EQ(o.size(), 160u);
  }
  EXPECT_NEAR(o.back(), 0.2 * 32767, 200);
}

TEST_F(RuxAudioconvertTest, SameCapsPassThrough)
{
  Open(caps_of("F32LE", 48000, 1), caps_of("F32LE", 48000, 1));
  GstBuffer *in = Buffer(std::vector<float>(480, 0.25f));
  gst_buffer_ref(in);
  GstBuffer *o = gst_harness_push_and_pull(h, in);
  EXPECT_EQ(o, in);
  gst_buffer_unref(o);
  gst_buffer_unref(in);
}

TEST_F(RuxAudioconvertTest, OddLengthsGiveSilenceAndFullScaleSaturates)
{
  Open(caps_of("F32LE", 48000, 1), caps_of("S16LE", 48000, 1));
  struct Case {
    int samples;
    bool silent;
  } cases[] = {{576, true}, {96, true}, {5952, true}, {480, false}};
  for (const Case &c : cases) {
    std::vector<gint16> o = Pull<gint16>(Buffer(std::vector<float>(c.samples, 1.5f)));
    ASSERT_EQ((int)o.size(), c.samples);
    EXPECT_EQ(o[0], c.silent ? 0 : 32767) << c.samples;
  }
  std::vector<gint16> neg = Pull<gint16>(Buffer(std::vector<float>(480, -2.0f)));
  EXPECT_EQ(neg[0], -32768);
}

TEST_F(RuxAudioconvertTest, TransformSizeAnswersBothDirections)
{
  GstElement *e = gst_element_factory_make("ruxaudioconvert", nullptr);
  auto *klass = GST_BASE_TRANSFORM_GET_CLASS(e);
  GstCaps *s16k = gst_caps_from_string(caps_of("S16LE", 16000, 1).c_str());
  GstCaps *f48k = gst_caps_from_string(caps_of("F32LE", 48000, 2).c_str());
  gsize other = 0;
  ASSERT_TRUE(klass->transform_size(GST_BASE_TRANSFORM(e), GST_PAD_SINK, s16k, 640, f48k, &other));
  EXPECT_EQ(other, 960u * 4 * 2);
  ASSERT_TRUE(
      klass->transform_size(GST_BASE_TRANSFORM(e), GST_PAD_SRC, f48k, 960 * 8, s16k, &other));
  EXPECT_EQ(other, 640u);
  gst_caps_unref(s16k);
  gst_caps_unref(f48k);
  gst_object_unref(e);
}

// Sizes asked with the caps set last are answered from their stored formats; a renegotiation
// replaces them, and caps that were never set are still parsed.
TEST_F(RuxAudioconvertTest, TransformSizeFollowsTheCapsSetLast)
{
  GstElement *e = gst_element_factory_make("ruxaudioconvert", nullptr);
  auto *bt = GST_BASE_TRANSFORM(e);
  auto *klass = GST_BASE_TRANSFORM_GET_CLASS(e);
  ASSERT_TRUE(klass->start(bt));
  struct Case {
    const char *in_format;
    int in_rate, in_channels;
    const char *out_format;
    int out_rate, out_channels;
    gsize in_size, out_size;
  } cases[] = {
      {"S16LE", 16000, 1, "F32LE", 48000, 2, 640, 7680}, // 20 ms
      {"F32LE", 48000, 1, "S16LE", 8000, 2, 1920, 320},  // 10 ms
      {"F32LE", 32000, 2, "S16LE", 48000, 1, 1280, 480}, // 5 ms
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in_rate);
    GstCaps *in = gst_caps_from_string(caps_of(c.in_format, c.in_rate, c.in_channels).c_str());
    GstCaps *out = gst_caps_from_string(caps_of(c.out_format, c.out_rate, c.out_channels).c_str());
    ASSERT_TRUE(klass->set_caps(bt, in, out));
    gsize other = 0;
    ASSERT_TRUE(klass->transform_size(bt, GST_PAD_SINK, in, c.in_size, out, &other));
    EXPECT_EQ(other, c.out_size);
    ASSERT_TRUE(klass->transform_size(bt, GST_PAD_SRC, out, c.out_size, in, &other));
    EXPECT_EQ(other, c.in_size);
    // Equal caps in other objects, and a pair that was not set.
    GstCaps *in_copy = gst_caps_copy(in);
    ASSERT_TRUE(klass->transform_size(bt, GST_PAD_SINK, in_copy, c.in_size, out, &other));
    EXPECT_EQ(other, c.out_size);
    ASSERT_TRUE(klass->transform_size(bt, GST_PAD_SINK, in, c.in_size, in_copy, &other));
    EXPECT_EQ(other, c.in_size);
    gst_caps_unref(in_copy);
    gst_caps_unref(in);
    gst_caps_unref(out);
  }
  ASSERT_TRUE(klass->stop(bt));
  gst_object_unref(e);
}

TEST_F(RuxAudioconvertTest, RatesOutsideTheCapsAreRefused)
{
  GstElement *e = gst_element_factory_make("ruxaudioconvert", nullptr);
  GstPad *sink = gst_element_get_static_pad(e, "sink");
  GstCaps *c441 = gst_caps_from_string(caps_of("S16LE", 44100, 1).c_str());
  EXPECT_FALSE(gst_pad_query_accept_caps(sink, c441));
  gst_caps_unref(c441);
  gst_object_unref(sink);
  gst_object_unref(e);
}

} // namespace
