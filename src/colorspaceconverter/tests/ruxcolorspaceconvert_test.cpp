// The element: descriptor filling, configuration from caps, sizes, buffers and properties.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ruxcolorspaceconvert.h"

namespace
{

// Debug lines of the element's category, kept for the checks of its texts.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture_log(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint,
                 GObject *, GstDebugMessage *message, gpointer)
{
  if (strcmp(gst_debug_category_get_name(category), "rux_colorspace_convert") != 0)
    return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(gst_debug_message_get(message));
}

bool logged(const std::string &text)
{
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto &line : g_log)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    // Only the element of this build, never a copy found on the plug-in path.
    g_unsetenv("GST_PLUGIN_PATH");
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(rux_colorspace_convert_plugin_init(nullptr));
    gst_debug_set_threshold_for_name("rux_colorspace_convert", GST_LEVEL_LOG);
    gst_debug_add_log_function(capture_log, nullptr, nullptr);
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Environment);

GstCaps *caps(const char *format, int w, int h)
{
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, w,
                             "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 30, 1,
                             nullptr);
}

ColorFormat filled(const char *name, int w, int h, gboolean *ok = nullptr)
{
  RuxColorspaceFormatFields f;
  EXPECT_TRUE(rux_colorspace_convert_format_fields(name, &f)) << name;
  ColorFormat d;
  memset(&d, 0, sizeof d);
  gboolean r =
      rux_colorspace_convert_fill_format(&d, w, h, f.fourcc, f.media, f.bpp, f.depth, f.endianness,
                                         f.red_mask, f.green_mask, f.blue_mask, f.alpha_mask);
  if (ok)
    *ok = r;
  return d;
}

TEST(RuxColorspaceConvertFillFormat, I420Geometry)
{
  const ColorFormat f = filled("I420", 640, 480);
  EXPECT_EQ(f.size, 640 * 480 * 3 / 2);
  EXPECT_EQ(f.stride, 640);
  EXPECT_EQ(f.planar, 1);
  EXPECT_EQ(f.channel[1].plane_offset, 307200);
  EXPECT_EQ(f.channel[1].plane_stride, 320);
  EXPECT_EQ(f.channel[2].plane_offset, 384000);
  EXPECT_EQ(f.chroma_v_factor, 2);
  EXPECT_EQ(f.chroma_h_factor, 2);
}

TEST(RuxColorspaceConvertFillFormat, EveryFormatOfTheListClassifiesToItsId)
{
  const struct {
    const char *name;
    int id, size;
  } cases[] = {
      {"HDYC", 12, 2 * 64 * 16}, {"AYUV", 18, 4 * 64 * 16}, {"YVYU", 7, 2 * 64 * 16},
      {"UYVY", 8, 2 * 64 * 16},  {"YUY2", 6, 2 * 64 * 16},  {"I420", 23, 64 * 16 * 3 / 2},
      {"RGBA", 14, 4 * 64 * 16}, {"ARGB", 15, 4 * 64 * 16}, {"BGRA", 16, 4 * 64 * 16},
      {"ABGR", 17, 4 * 64 * 16}, {"RGBx", 0, 4 * 64 * 16},  {"xRGB", 1, 4 * 64 * 16},
      {"BGRx", 2, 4 * 64 * 16},  {"xBGR", 3, 4 * 64 * 16},  {"BGR", 5, 3 * 64 * 16},
      {"RGB", 4, 3 * 64 * 16},
  };
  for (const auto &c : cases) {
    gboolean ok = FALSE;
    ColorFormat f = filled(c.name, 64, 16, &ok);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(f.size, c.size) << c.name;
    if (f.planar == 0) {
      EXPECT_EQ(color_format_resolve_masks(&f), 0) << c.name;
    }
    EXPECT_EQ(color_format_classify(f), c.id) << c.name;
  }
}

TEST(RuxColorspaceConvertFillFormat, LargeRgbFramesKeepTheirSize)
{
  // Within the element's frame bound, yet bits per pixel times pixels passes 32 bits.
  const int w = 16384, h = 8192;
  const std::pair<const char *, int> cases[] = {{"RGBA", 4}, {"BGR", 3}};
  for (const auto &[name, bytes] : cases) {
    const ColorFormat f = filled(name, w, h);
    EXPECT_EQ(f.stride, bytes * w) << name;
    EXPECT_EQ(f.size, bytes * w * h) << name;
  }
}

TEST(RuxColorspaceConvertFillFormat, RefusesWhatItCannotDescribe)
{
  ColorFormat f;
  memset(&f, 0, sizeof f);
  EXPECT_FALSE(
      rux_colorspace_convert_fill_format(&f, 64, 16, 0, "video/x-raw-gray", 8, 8, 0, 0, 0, 0, 0));
  memset(&f, 0, sizeof f);
  EXPECT_FALSE(rux_colorspace_convert_fill_format(&f, 64, 16, 0, "video/x-raw-rgb", 32, 24, 1234,
                                                  (gint)0xFF000000, 0xFF0000, 0xFF00, 0));
  // An unknown YUV fourcc is left unfilled and classifies to no id.
  memset(&f, 0, sizeof f);
  EXPECT_TRUE(rux_colorspace_convert_fill_format(&f, 64, 16, GST_MAKE_FOURCC('Y', 'V', '1', '2'),
                                                 "video/x-raw-yuv", 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(color_format_classify(f), -1);
  RuxColorspaceFormatFields fields;
  EXPECT_FALSE(rux_colorspace_convert_format_fields("NV12", &fields));
  EXPECT_FALSE(rux_colorspace_convert_format_fields(nullptr, &fields));
}

// An element started (READY to PAUSED) so that its base-transform functions can be driven.
class Element : public ::testing::Test
{
protected:
  GstElement *element = nullptr;
  GstBaseTransform *trans = nullptr;
  GstBaseTransformClass *klass = nullptr;

  void SetUp() override
  {
    element = gst_element_factory_make("ruxcolorspaceconvert", nullptr);
    ASSERT_NE(element, nullptr);
    trans = GST_BASE_TRANSFORM(element);
    klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
    ASSERT_NE(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  void TearDown() override
  {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
  bool configure(GstCaps *in, GstCaps *out)
  {
    const bool r = klass->set_caps(trans, in, out);
    gst_caps_unref(in);
    gst_caps_unref(out);
    return r;
  }
};

TEST_F(Element, ConfigurationFromCaps)
{
  const struct {
    const char *in;
    int in_w, in_h;
    const char *out;
    int out_w, out_h;
    bool ok;
    const char *text;
  } cases[] = {
      {"I420", 640, 480, "RGBA", 640, 480, true, nullptr},
      {"I420", 648, 480, "RGBA", 648, 480, false, "width not divisable by 16"},
      {"I420", 640, 481, "RGBA", 640, 481, false, "height not divisable by 2"},
      {"I420", 640, 482, "RGBA", 640, 482, true, nullptr},
      {"I420", 640, 480, "RGBA", 656, 480, false, "not the same width in caps"},
      {"I420", 640, 480, "RGBA", 640, 496, false, "not the same height in caps"},
      {"NV12", 640, 480, "RGBA", 640, 480, false,
       "internal RUX colorspace converter error: could not initialise"},
      {"YUY2", 1280, 720, "I420", 1280, 720, true, nullptr},
      {"I420", 65536, 65536, "RGBA", 65536, 65536, false, "frame size out of range"},
  };
  for (const auto &c : cases) {
    g_log.clear();
    EXPECT_EQ(configure(caps(c.in, c.in_w, c.in_h), caps(c.out, c.out_w, c.out_h)), c.ok)
        << c.in << " " << c.in_w << "x" << c.in_h;
    if (c.text) {
      EXPECT_TRUE(logged(c.text)) << c.text;
    }
  }
  GstCaps *no_height = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                           G_TYPE_INT, 640, nullptr);
  EXPECT_FALSE(configure(no_height, caps("RGBA", 640, 480)));
  EXPECT_TRUE(logged("failed to get height from caps"));
}

TEST_F(Element, SizeQueryAnswersWithoutReconfiguring)
{
  GstCaps *in = caps("I420", 640, 480), *out = caps("BGRx", 640, 480);
  ASSERT_TRUE(klass->set_caps(trans, in, out));
  gsize other = 0;
  ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SINK, in, 640 * 480 * 3 / 2, out, &other));
  EXPECT_EQ(other, 640u * 480u * 4u);
  ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SRC, out, 640 * 480 * 4, in, &other));
  EXPECT_EQ(other, 640u * 480u * 3u / 2u);

  // Other caps: sized from them, and the configured conversion keeps working.
  GstCaps *other_out = caps("RGB", 320, 240);
  GstCaps *other_in = caps("I420", 320, 240);
  ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SINK, other_in, 0, other_out, &other));
  EXPECT_EQ(other, 320u * 240u * 3u);
  EXPECT_TRUE(logged("caps are not the set caps"));
  ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SINK, in, 0, out, &other));
  EXPECT_EQ(other, 640u * 480u * 4u);
  GstCaps *odd = caps("RGB", 330, 240);
  EXPECT_FALSE(klass->transform_size(trans, GST_PAD_SINK, other_in, 0, odd, &other));

  GstBuffer *inbuf = gst_buffer_new_allocate(nullptr, 640 * 480 * 3 / 2, nullptr);
  GstBuffer *outbuf = nullptr;
  gst_buffer_memset(inbuf, 0, 128, 640 * 480 * 3 / 2);
  ASSERT_EQ(klass->prepare_output_buffer(trans, inbuf, &outbuf), GST_FLOW_OK);
  EXPECT_EQ(gst_buffer_get_size(outbuf), 640u * 480u * 4u);
  EXPECT_EQ(klass->transform(trans, inbuf, outbuf), GST_FLOW_OK);
  gst_buffer_unref(outbuf);
  gst_buffer_unref(inbuf);
  for (GstCaps *c : {in, out, other_in, other_out, odd})
    gst_caps_unref(c);
}

TEST_F(Element, RefusesBuffersAfterAFailedConfiguration)
{
  ASSERT_TRUE(configure(caps("I420", 64, 16), caps("BGRA", 64, 16)));
  ASSERT_FALSE(configure(caps("I420", 72, 16), caps("BGRA", 72, 16)));
  GstBuffer *inbuf = gst_buffer_new_allocate(nullptr, 72 * 16 * 3 / 2, nullptr);
  GstBuffer *outbuf = gst_buffer_new_allocate(nullptr, 72 * 16 * 4, nullptr);
  EXPECT_NE(klass->transform(trans, inbuf, outbuf), GST_FLOW_OK);
  GstBuffer *prepared = nullptr;
  EXPECT_NE(klass->prepare_output_buffer(trans, inbuf, &prepared), GST_FLOW_OK);
  gst_buffer_unref(inbuf);
  gst_buffer_unref(outbuf);
}

TEST_F(Element, RefusesBuffersSmallerThanTheFrame)
{
  ASSERT_TRUE(configure(caps("YUY2", 64, 16), caps("I420", 64, 16)));
  GstBuffer *short_in = gst_buffer_new_allocate(nullptr, 64 * 16 * 2 - 1, nullptr);
  GstBuffer *out = gst_buffer_new_allocate(nullptr, 64 * 16 * 3 / 2, nullptr);
  EXPECT_EQ(klass->transform(trans, short_in, out), GST_FLOW_ERROR);
  GstBuffer *in = gst_buffer_new_allocate(nullptr, 64 * 16 * 2, nullptr);
  GstBuffer *short_out = gst_buffer_new_allocate(nullptr, 64 * 16, nullptr);
  EXPECT_EQ(klass->transform(trans, in, short_out), GST_FLOW_ERROR);
  for (GstBuffer *b : {short_in, out, in, short_out})
    gst_buffer_unref(b);
}

TEST_F(Element, TransformCapsOffersEveryFormatAtTheGivenSize)
{
  GstCaps *given = caps("I420", 320, 240);
  GstCaps *answer = klass->transform_caps(trans, GST_PAD_SINK, given, nullptr);
  for (const char *f : {"HDYC", "AYUV", "YVYU", "UYVY", "YUY2", "I420", "RGBA", "ARGB", "BGRA",
                        "ABGR", "RGBx", "xRGB", "BGRx", "xBGR", "BGR", "RGB"}) {
    GstCaps *one = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, f, "width",
                                       G_TYPE_INT, 320, "height", G_TYPE_INT, 240, nullptr);
    EXPECT_TRUE(gst_caps_can_intersect(answer, one)) << f;
    gst_caps_unref(one);
  }
  GstCaps *other_size = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, 640, nullptr);
  EXPECT_FALSE(gst_caps_can_intersect(answer, other_size));
  gst_caps_unref(other_size);
  for (guint i = 0; i < gst_caps_get_size(answer); i++)
    EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(answer, i), "pixel-aspect-ratio"));
  // The order of preference survives: the first choice is the first format of the list.
  GstCaps *first = gst_caps_fixate(gst_caps_copy(answer));
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(first, 0), "format"), "HDYC");
  gst_caps_unref(first);
  gst_caps_unref(answer);

  gst_caps_set_simple(given, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  answer = klass->transform_caps(trans, GST_PAD_SRC, given, nullptr);
  for (guint i = 0; i < gst_caps_get_size(answer); i++)
    EXPECT_TRUE(gst_structure_has_field(gst_caps_get_structure(answer, i), "pixel-aspect-ratio"));
  gst_caps_unref(answer);

  GstCaps *any = gst_caps_new_any();
  answer = klass->transform_caps(trans, GST_PAD_SINK, any, nullptr);
  GstCaps *big = caps("RGB", 4096, 2160);
  EXPECT_TRUE(gst_caps_can_intersect(answer, big));
  gst_caps_unref(big);
  gst_caps_unref(answer);
  gst_caps_unref(any);

  GstCaps *filter = gst_caps_from_string("video/x-raw,format=BGRA");
  answer = klass->transform_caps(trans, GST_PAD_SINK, given, filter);
  EXPECT_EQ(gst_caps_get_size(answer), 1u);
  gst_caps_unref(answer);
  gst_caps_unref(filter);
  gst_caps_unref(given);
}

GstBuffer *uniform_i420(int w, int h, guint8 y, guint8 u, guint8 v)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, w * h * 3 / 2, nullptr);
  gst_buffer_memset(b, 0, y, w * h);
  gst_buffer_memset(b, w * h, u, w * h / 4);
  gst_buffer_memset(b, w * h + w * h / 4, v, w * h / 4);
  return b;
}

TEST(RuxColorspaceConvertHarness, ConvertsIntoAlignedBuffersAndPassesEqualCapsThrough)
{
  GstHarness *h = gst_harness_new("ruxcolorspaceconvert");
  gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=64,height=16,framerate=30/1");
  gst_harness_set_sink_caps_str(h, "video/x-raw,format=BGRA,width=64,height=16,framerate=30/1");
  GstBuffer *in = uniform_i420(64, 16, 235, 128, 128);
  GST_BUFFER_PTS(in) = 40 * GST_MSECOND;
  GstBuffer *out = gst_harness_push_and_pull(h, in);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(out), 40 * GST_MSECOND);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(out, &map, GST_MAP_READ));
  EXPECT_EQ(map.size, 64u * 16u * 4u);
  EXPECT_EQ((guintptr)map.data % 64, 0u);
  // The fast arithmetic: luma 235 with neutral chroma is white, alpha 255.
  for (gsize i = 0; i < map.size; i++)
    ASSERT_EQ(map.data[i], 255) << i;
  gst_buffer_unmap(out, &map);
  gst_buffer_unref(out);

  // Turning the interpolator on moves I420 onto the other path at the next frame.
  g_object_set(h->element, "adaptive-chroma-interpolator", TRUE, nullptr);
  out = gst_harness_push_and_pull(h, uniform_i420(64, 16, 235, 128, 128));
  ASSERT_TRUE(gst_buffer_map(out, &map, GST_MAP_READ));
  EXPECT_EQ(map.data[0], 253);
  gst_buffer_unmap(out, &map);
  gst_buffer_unref(out);
  gst_harness_teardown(h);

  h = gst_harness_new("ruxcolorspaceconvert");
  gst_harness_set_src_caps_str(h, "video/x-raw,format=YUY2,width=64,height=16,framerate=30/1");
  gst_harness_set_sink_caps_str(h, "video/x-raw,format=YUY2,width=64,height=16,framerate=30/1");
  in = gst_buffer_new_allocate(nullptr, 64 * 16 * 2, nullptr);
  out = gst_harness_push_and_pull(h, gst_buffer_ref(in));
  EXPECT_EQ(out, in);
  gst_buffer_unref(out);
  gst_buffer_unref(in);
  gst_harness_teardown(h);
}

TEST(RuxColorspaceConvertHarness, RepacksPaddedInputLines)
{
  const int w = 64, hgt = 16, ys = 80, cs = 48;
  GstHarness *h = gst_harness_new("ruxcolorspaceconvert");
  gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=64,height=16,framerate=30/1");
  gst_harness_set_sink_caps_str(h, "video/x-raw,format=YUY2,width=64,height=16,framerate=30/1");
  const gsize size = ys * hgt + 2 * cs * hgt / 2;
  GstBuffer *in = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(in, &map, GST_MAP_WRITE);
  memset(map.data, 0xEE, size); // padding that must not reach the output
  for (int r = 0; r < hgt; r++)
    memset(map.data + r * ys, 16 + r, w);
  for (int r = 0; r < hgt / 2; r++) {
    memset(map.data + ys * hgt + r * cs, 100, w / 2);
    memset(map.data + ys * hgt + cs * hgt / 2 + r * cs, 200, w / 2);
  }
  gst_buffer_unmap(in, &map);
  gsize offsets[4] = {0, (gsize)ys * hgt, (gsize)ys * hgt + cs * hgt / 2, 0};
  gint strides[4] = {ys, cs, cs, 0};
  gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, w, hgt, 3,
                                 offsets, strides);
  GstBuffer *out = gst_harness_push_and_pull(h, in);
  ASSERT_NE(out, nullptr);
  gst_buffer_map(out, &map, GST_MAP_READ);
  for (int r = 0; r < hgt; r++)
    for (int x = 0; x < w; x += 2) {
      const guint8 *g = map.data + r * 2 * w + 2 * x;
      ASSERT_EQ(g[0], 16 + r);
      ASSERT_EQ(g[1], 100);
      ASSERT_EQ(g[2], 16 + r);
      ASSERT_EQ(g[3], 200);
    }
  gst_buffer_unmap(out, &map);
  gst_buffer_unref(out);

  // A meta pointing past the buffer is refused, never read.
  in = gst_buffer_new_allocate(nullptr, size, nullptr);
  gint bad_strides[4] = {ys * 4, cs, cs, 0};
  gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, w, hgt, 3,
                                 offsets, bad_strides);
  EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_ERROR);
  gst_harness_teardown(h);
}

TEST(RuxColorspaceConvertProperties, DefaultsAndFlags)
{
  GstElement *e = gst_element_factory_make("ruxcolorspaceconvert", nullptr);
  gboolean demo = TRUE, adaptive = TRUE;
  g_object_get(e, "demo-mode", &demo, "adaptive-chroma-interpolator", &adaptive, nullptr);
  EXPECT_FALSE(demo);
  EXPECT_FALSE(adaptive);
  g_object_set(e, "adaptive-chroma-interpolator", TRUE, "demo-mode", FALSE, nullptr);
  g_object_get(e, "demo-mode", &demo, "adaptive-chroma-interpolator", &adaptive, nullptr);
  EXPECT_FALSE(demo);
  EXPECT_TRUE(adaptive);
  gst_object_unref(e);
}

} // namespace

namespace
{

// The matrix of an I420 input comes from its colorimetry, or from GStreamer's default for its
// size; the output caps name the colorimetry produced.
TEST(RuxColorspaceConvertHarness, ColorimetryChoosesTheMatrix)
{
  const struct {
    int w, h;
    const char *colorimetry; // nullptr: none in the caps
    int green;               // G of (Y 128, U 0, V 0)
  } cases[] = {
      {1280, 720, nullptr, 226},  // HD defaults to BT.709
      {1280, 720, "bt709", 226},  //
      {1280, 720, "bt601", 255},  // labelled BT.601: the fast BT.601 arithmetic
      {320, 240, nullptr, 255},   // SD defaults to BT.601
      {320, 240, "bt709", 226},   //
      {1920, 1080, nullptr, 226}, //
  };
  for (const auto &c : cases) {
    GstHarness *h = gst_harness_new("ruxcolorspaceconvert");
    std::string in = "video/x-raw,format=I420,width=" + std::to_string(c.w) +
                     ",height=" + std::to_string(c.h) + ",framerate=30/1";
    if (c.colorimetry)
      in += std::string(",colorimetry=") + c.colorimetry;
    gst_harness_set_src_caps_str(h, in.c_str());
    const std::string out = "video/x-raw,format=BGRA,width=" + std::to_string(c.w) +
                            ",height=" + std::to_string(c.h) + ",framerate=30/1";
    gst_harness_set_sink_caps_str(h, out.c_str());
    GstBuffer *b = gst_harness_push_and_pull(h, uniform_i420(c.w, c.h, 128, 0, 0));
    ASSERT_NE(b, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    EXPECT_EQ(map.data[1], c.green)
        << c.w << "x" << c.h << " " << (c.colorimetry ? c.colorimetry : "-");
    gst_buffer_unmap(b, &map);
    gst_buffer_unref(b);
    GstCaps *produced = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_NE(produced, nullptr);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(produced, 0), "colorimetry"),
                 "sRGB");
    gst_caps_unref(produced);
    gst_harness_teardown(h);
  }
}

TEST(RuxColorspaceConvertHarness, YuvOutputCarriesTheMatrixItWasWrittenIn)
{
  const struct {
    const char *in;
    const char *out;
    int w, h;
    const char *want;
  } cases[] = {
      {"YUY2", "I420", 1280, 720, "bt709"}, {"YUY2", "I420", 640, 480, "bt601"},
      {"HDYC", "I420", 640, 480, "bt709"},  {"BGRx", "I420", 1920, 1080, "bt709"},
      {"BGRx", "I420", 320, 240, "bt601"},  {"I420", "AYUV", 1280, 720, "bt601"},
  };
  for (const auto &c : cases) {
    GstHarness *h = gst_harness_new("ruxcolorspaceconvert");
    const std::string size =
        ",width=" + std::to_string(c.w) + ",height=" + std::to_string(c.h) + ",framerate=30/1";
    gst_harness_set_src_caps_str(h, (std::string("video/x-raw,format=") + c.in + size).c_str());
    gst_harness_set_sink_caps_str(h, (std::string("video/x-raw,format=") + c.out + size).c_str());
    GstCaps *in_caps = gst_pad_get_current_caps(h->srcpad);
    GstVideoInfo info;
    gsize bytes = 0;
    if (gst_video_info_from_caps(&info, in_caps))
      bytes = info.size;
    else
      bytes = (gsize)c.w * c.h * 2; // HDYC: 16 bits per pixel
    gst_caps_unref(in_caps);
    GstBuffer *b = gst_harness_push_and_pull(h, gst_buffer_new_allocate(nullptr, bytes, nullptr));
    ASSERT_NE(b, nullptr) << c.in << ">" << c.out;
    gst_buffer_unref(b);
    GstCaps *produced = gst_pad_get_current_caps(h->sinkpad);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(produced, 0), "colorimetry"),
                 c.want)
        << c.in << ">" << c.out << " " << c.w << "x" << c.h;
    gst_caps_unref(produced);
    gst_harness_teardown(h);
  }
}

} // namespace

namespace
{

// A frame the interpolator refines everywhere: luma ramps with contrast inside each block,
// chroma following the luma of its block.
GstBuffer *ramp_i420(int w, int h)
{
  std::vector<guint8> f(w * h * 3 / 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      f[y * w + x] = static_cast<guint8>((13 * x + 17 * y) % 256);
  for (int i = 0; i < h / 2; i++)
    for (int j = 0; j < w / 2; j++) {
      const int m = f[2 * i * w + 2 * j];
      f[w * h + i * w / 2 + j] = static_cast<guint8>(64 + m / 2);
      f[w * h * 5 / 4 + i * w / 2 + j] = static_cast<guint8>(200 - m / 3);
    }
  return gst_buffer_new_memdup(f.data(), f.size());
}

std::vector<guint8> pull_bytes(GstHarness *h, GstBuffer *in)
{
  GstBuffer *out = gst_harness_push_and_pull(h, in);
  std::vector<guint8> bytes;
  GstMapInfo map;
  if (out && gst_buffer_map(out, &map, GST_MAP_READ)) {
    bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(out, &map);
  }
  if (out)
    gst_buffer_unref(out);
  return bytes;
}

// Toggling the properties between frames changes the next frame and no other: demo mode keeps
// the right half of the picture plain.
TEST(RuxColorspaceConvertProperties, DemoModeToggledMidStream)
{
  const int w = 64, h = 16;
  GstHarness *hs = gst_harness_new("ruxcolorspaceconvert");
  gst_harness_set_src_caps_str(hs, "video/x-raw,format=I420,width=64,height=16,framerate=30/1");
  gst_harness_set_sink_caps_str(hs, "video/x-raw,format=RGBA,width=64,height=16,framerate=30/1");
  g_object_set(hs->element, "adaptive-chroma-interpolator", TRUE, nullptr);
  const auto refined = pull_bytes(hs, ramp_i420(w, h));
  g_object_set(hs->element, "demo-mode", TRUE, nullptr);
  const auto demo = pull_bytes(hs, ramp_i420(w, h));
  g_object_set(hs->element, "demo-mode", FALSE, nullptr);
  const auto again = pull_bytes(hs, ramp_i420(w, h));
  gst_harness_teardown(hs);
  ASSERT_EQ(refined.size(), (size_t)w * h * 4);
  EXPECT_EQ(again, refined);
  int left_refined = 0, right_differs = 0;
  for (int y = 2; y < h - 2; y++)
    for (int x = 2; x < w - 2; x++)
      for (int k = 0; k < 3; k++) {
        const size_t at = (y * w + x) * 4 + k;
        if (x < w / 2)
          left_refined += demo[at] != refined[at];
        else
          right_differs += demo[at] != refined[at];
      }
  EXPECT_EQ(left_refined, 0);  // the left half is refined as before
  EXPECT_GT(right_differs, 0); // the right half went back to the plain chroma
}

} // namespace
