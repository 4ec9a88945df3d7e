// ruxenc_h263 and ruxdec_h263 in GstHarness: properties and their notifications, caps that
// are refused, encode to decode, "rtcp-pli", losses and the decoder's "happy" state.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ruxh263codec.h"

namespace
{

class H263Elements : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static const bool registered = rux_h263_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

// A moving picture in GStreamer's I420 layout.
GstBuffer *frame(int w, int h, int n)
{
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w),
                            static_cast<guint>(h));
  GstBuffer *buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame f;
  gst_video_frame_map(&f, &info, buf, GST_MAP_WRITE);
  for (int p = 0; p < 3; p++) {
    auto *d = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&f, p);
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int y = 0; y < ph; y++)
      for (int x = 0; x < pw; x++)
        d[y * stride + x] = p ? static_cast<guint8>(128 + ((x + n) & 15))
                              : static_cast<guint8>(((x + 2 * n) * 3 + y * 5) & 0xFF);
  }
  gst_video_frame_unmap(&f);
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(n) * GST_SECOND / 30;
  GST_BUFFER_DURATION(buf) = GST_SECOND / 30;
  return buf;
}

std::string raw_caps(int w, int h, int fps = 30)
{
  return "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=" + std::to_string(fps) + "/1";
}

GstHarness *encoder(int w, int h, bool plus, int fps = 30)
{
  GstHarness *e = gst_harness_new("ruxenc_h263");
  if (plus) {
    gst_element_set_state(e->element, GST_STATE_NULL);
    g_object_set(e->element, "plustype", TRUE, nullptr);
    gst_element_set_state(e->element, GST_STATE_PLAYING);
  }
  gst_harness_set_src_caps_str(e, raw_caps(w, h, fps).c_str());
  return e;
}

bool is_intra(GstBuffer *b)
{
  GstMapInfo m;
  gst_buffer_map(b, &m, GST_MAP_READ);
  // Baseline PTYPE: its ninth bit (bit 38 of the picture) is the coding type.
  const bool intra = m.size > 5 && (m.data[4] & 0x02) == 0;
  gst_buffer_unmap(b, &m);
  return intra;
}

struct Notes {
  int error_state = 0, happy = 0;
};

void on_notify(GObject *, GParamSpec *p, gpointer data)
{
  auto *n = static_cast<Notes *>(data);
  if (std::string(p->name) == "happy")
    n->happy++;
  else if (std::string(p->name) == "error-state")
    n->error_state++;
}

gboolean happy(GstElement *e)
{
  gboolean v = FALSE;
  g_object_get(e, "happy", &v, nullptr);
  return v;
}

int warnings = 0;
void count_warning(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
  warnings++;
}

TEST_F(H263Elements, EncoderPropertiesStartAtTheirInitialValuesAndReadBack)
{
  GstElement *e = gst_element_factory_make("ruxenc_h263", nullptr);
  ASSERT_NE(e, nullptr);
  struct Row {
    const char *name;
    int initial, written;
  } rows[] = {{"ratecontrol_mode", 1, 0},
              {"forced_intra_period", 132, 10},
              {"target_mpi", 1, 2},
              {"fixed_quant", 20, 7},
              {"target_buffer_level", 2, 1},
              {"min_q", 5, 3},
              {"max_q", 30, 25},
              {"gob_every", 2, 4}};
  for (const Row &r : rows) {
    gint v = -1;
    g_object_get(e, r.name, &v, nullptr);
    EXPECT_EQ(v, r.initial) << r.name;
    g_object_set(e, r.name, r.written, nullptr);
    g_object_get(e, r.name, &v, nullptr);
    EXPECT_EQ(v, r.written) << r.name;
  }
  guint rate = 0, fps = 0;
  g_object_get(e, "bitrate", &rate, "framerate", &fps, nullptr);
  EXPECT_EQ(rate, 256u);
  EXPECT_EQ(fps, 30u);
  g_object_set(e, "bitrate", 384u, nullptr);
  g_object_get(e, "bitrate", &rate, nullptr);
  EXPECT_EQ(rate, 384u);
  gboolean plus = TRUE;
  g_object_get(e, "plustype", &plus, nullptr);
  EXPECT_FALSE(plus);
  // plustype is taken in NULL only.
  gst_element_set_state(e, GST_STATE_READY);
  g_object_set(e, "plustype", TRUE, nullptr);
  g_object_get(e, "plustype", &plus, nullptr);
  EXPECT_FALSE(plus);
  gst_element_set_state(e, GST_STATE_NULL);
  g_object_set(e, "plustype", TRUE, nullptr);
  g_object_get(e, "plustype", &plus, nullptr);
  EXPECT_TRUE(plus);
  gst_object_unref(e);
}

TEST_F(H263Elements, DecoderStateIsReadOnlyAndStartsHappy)
{
  GstElement *d = gst_element_factory_make("ruxdec_h263", nullptr);
  ASSERT_NE(d, nullptr);
  gboolean err = TRUE;
  g_object_get(d, "error-state", &err, nullptr);
  EXPECT_FALSE(err);
  EXPECT_TRUE(happy(d));
  warnings = 0;
  const guint id = g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, count_warning, nullptr);
  g_object_set(d, "happy", FALSE, nullptr);
  g_log_remove_handler("GLib-GObject", id);
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(happy(d));
  gst_object_unref(d);
}

TEST_F(H263Elements, EncoderRefusesSizesItCannotCode)
{
  struct Row {
    int w, h;
    bool plus, accepted;
  } rows[] = {{352, 288, false, true}, {640, 480, false, false}, {640, 480, true, true},
              {642, 480, true, false}, {1280, 720, true, true},  {1408, 1152, false, false},
              {176, 144, true, true}};
  for (const Row &r : rows) {
    GstHarness *e = encoder(r.w, r.h, r.plus);
    const GstFlowReturn f = gst_harness_push(e, frame(r.w, r.h, 0));
    if (r.accepted) {
      EXPECT_EQ(f, GST_FLOW_OK) << r.w << "x" << r.h;
      GstBuffer *out = gst_harness_try_pull(e);
      ASSERT_NE(out, nullptr) << r.w << "x" << r.h;
      gst_buffer_unref(out);
      GstCaps *caps = gst_pad_get_current_caps(e->sinkpad);
      ASSERT_NE(caps, nullptr);
      EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "h263version"),
                   r.plus ? "h263p" : "h263");
      gst_caps_unref(caps);
    } else {
      EXPECT_EQ(f, GST_FLOW_NOT_NEGOTIATED) << r.w << "x" << r.h;
    }
    gst_harness_teardown(e);
  }
}

guint framerate_of(GstHarness *e)
{
  guint fps = 0;
  g_object_get(e->element, "framerate", &fps, nullptr);
  return fps;
}

// Pushes one picture stamped at ms (GST_CLOCK_TIME_NONE for none) and drops what comes out.
void push_at(GstHarness *e, int w, int h, int n, GstClockTime ms)
{
  GstBuffer *b = frame(w, h, n);
  GST_BUFFER_PTS(b) = GST_CLOCK_TIME_IS_VALID(ms) ? ms * GST_MSECOND : GST_CLOCK_TIME_NONE;
  ASSERT_EQ(gst_harness_push(e, b), GST_FLOW_OK);
  while (GstBuffer *out = gst_harness_try_pull(e))
    gst_buffer_unref(out);
}

TEST_F(H263Elements, FrameRateIsReestimatedFromTheLastFourTimestamps)
{
  constexpr GstClockTime none = GST_CLOCK_TIME_NONE;
  struct Row {
    const char *what;
    int caps_fps;
    std::vector<GstClockTime> ms;
    guint expected;
  } rows[] = {
      {"100 ms apart", 30, {0, 100, 200, 300}, 10},
      {"three stamps are not enough", 30, {0, 100, 200}, 30},
      {"33 ms apart is 30 within the margin", 30, {0, 33, 66, 99, 132}, 30},
      {"60 ms apart (16.7) is below 0.7 x 30", 30, {0, 60, 120, 180}, 16},
      {"40 ms apart (25) is within the margin", 30, {0, 40, 80, 120}, 30},
      {"equal stamps are clamped to 30", 10, {500, 500, 500, 500}, 30},
      {"a second apart is clamped to 2", 30, {0, 1000, 2000, 3000}, 2},
      {"a missing stamp suspends it for four pictures", 30, {0, 100, 200, none, 400, 500, 600}, 30},
      {"and then it resumes", 30, {0, 100, 200, none, 400, 500, 600, 700}, 10},
      // A source above 30 fps is bounded by its caps' rate, not by 30.
      {"60 fps caps, 60 fps stamps", 60, {0, 17, 33, 50, 67}, 60},
      {"60 fps after a stall", 60, {0, 100, 200, 300, 317, 333, 350}, 60},
  };
  for (const Row &r : rows) {
    GstHarness *e = encoder(176, 144, false, r.caps_fps);
    int n = 0;
    for (const GstClockTime ms : r.ms)
      push_at(e, 176, 144, n++, ms);
    EXPECT_EQ(framerate_of(e), r.expected) << r.what;
    gst_harness_teardown(e);
  }
}

TEST_F(H263Elements, ForcedIntraPeriodRestartsAfterThatManyPushedPictures)
{
  struct Row {
    int period;
    std::vector<int> intra; // indices of the intra pictures among the first 12
  } rows[] = {{3, {0, 4, 8}}, {5, {0, 6}}, {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
  for (const Row &r : rows) {
    GstHarness *e = encoder(176, 144, false);
    // A fixed quantiser: no picture is skipped, so every input gives one output.
    g_object_set(e->element, "ratecontrol_mode", 0, "forced_intra_period", r.period, nullptr);
    std::vector<int> intra;
    for (int n = 0; n < 12; n++) {
      ASSERT_EQ(gst_harness_push(e, frame(176, 144, n)), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(e);
      ASSERT_NE(out, nullptr);
      if (is_intra(out))
        intra.push_back(n);
      gst_buffer_unref(out);
    }
    EXPECT_EQ(intra, r.intra) << "period " << r.period;
    gst_harness_teardown(e);
  }
}

// A moving pattern with noise that no quantiser codes in a few bits: the rate control, not
// the content, decides the rate.
GstBuffer *busy_frame(int w, int h, int n, int fps)
{
  GstBuffer *b = frame(w, h, n);
  GstMapInfo m;
  gst_buffer_map(b, &m, GST_MAP_WRITE);
  guint32 x = 2463534242u + static_cast<guint32>(n) * 7919u;
  for (gsize i = 0; i < static_cast<gsize>(w) * h; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    m.data[i] = static_cast<guint8>((m.data[i] >> 1) + 64 + (x & 31));
  }
  gst_buffer_unmap(b, &m);
  GST_BUFFER_PTS(b) = static_cast<GstClockTime>(n) * GST_SECOND / fps;
  GST_BUFFER_DURATION(b) = GST_SECOND / fps;
  return b;
}

TEST_F(H263Elements, BitsPerPictureAreTheBitrateOverTheFrameRate)
{
  // Two seconds at 384 kbit/s: 96000 bytes at 30 fps and at 60 fps alike (the budget of a
  // picture halves when twice as many come). Tolerance 15 %.
  for (const int fps : {30, 60}) {
    GstHarness *e = encoder(352, 288, false, fps);
    g_object_set(e->element, "bitrate", 384u, nullptr);
    gsize bytes = 0;
    for (int n = 0; n < 2 * fps; n++) {
      ASSERT_EQ(gst_harness_push(e, busy_frame(352, 288, n, fps)), GST_FLOW_OK);
      while (GstBuffer *out = gst_harness_try_pull(e)) {
        bytes += gst_buffer_get_size(out);
        gst_buffer_unref(out);
      }
    }
    EXPECT_EQ(framerate_of(e), static_cast<guint>(fps));
    const double kbps = static_cast<double>(bytes) * 8 / 2 / 1000;
    std::printf("%d fps: %.1f kbit/s for 384\n", fps, kbps);
    EXPECT_NEAR(kbps, 384, 0.15 * 384) << fps << " fps";
    gst_harness_teardown(e);
  }
}

// Timestamps that stand still re-estimate 30 fps again and again: the parameters are applied
// once, not with every picture, which would restart the rate control's budget each time.
TEST_F(H263Elements, AnUnchangedReestimateLeavesTheRateControlRunning)
{
  GstHarness *e = encoder(352, 288, false);
  g_object_set(e->element, "bitrate", 384u, nullptr);
  gsize bytes = 0;
  for (int n = 0; n < 60; n++) {
    GstBuffer *b = busy_frame(352, 288, n, 30);
    GST_BUFFER_PTS(b) = GST_SECOND;
    ASSERT_EQ(gst_harness_push(e, b), GST_FLOW_OK);
    while (GstBuffer *out = gst_harness_try_pull(e)) {
      bytes += gst_buffer_get_size(out);
      gst_buffer_unref(out);
    }
  }
  EXPECT_EQ(framerate_of(e), 30u);
  const double kbps = static_cast<double>(bytes) * 8 / 2 / 1000;
  std::printf("standing timestamps: %.1f kbit/s for 384\n", kbps);
  EXPECT_NEAR(kbps, 384, 0.15 * 384);
  gst_harness_teardown(e);
}

TEST_F(H263Elements, ShortBufferIsDroppedAndTheElementGoesOn)
{
  GstHarness *e = encoder(176, 144, false);
  EXPECT_EQ(gst_harness_push(e, gst_buffer_new_allocate(nullptr, 100, nullptr)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_try_pull(e), nullptr);
  EXPECT_EQ(gst_harness_push(e, frame(176, 144, 1)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_try_pull(e);
  ASSERT_NE(out, nullptr);
  gst_buffer_unref(out);
  gst_harness_teardown(e);
}

TEST_F(H263Elements, EncodeDecodeAndAnRtcpPliForcesAnIntraPicture)
{
  for (const bool plus : {false, true}) {
    const int w = plus ? 640 : 352, h = plus ? 480 : 288;
    GstHarness *e = encoder(w, h, plus);
    g_object_set(e->element, "bitrate", 2000u, nullptr);
    GstHarness *d = gst_harness_new("ruxdec_h263");
    gst_harness_set_src_caps_str(d, "video/x-h263,variant=itu");
    int pulled = 0, decoded = 0;
    std::vector<bool> intra;
    for (int n = 0; n < 20; n++) {
      if (n == 12) {
        EXPECT_TRUE(gst_harness_push_upstream_event(
            e,
            gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli"))));
      }
      ASSERT_EQ(gst_harness_push(e, frame(w, h, n)), GST_FLOW_OK);
      while (GstBuffer *out = gst_harness_try_pull(e)) {
        pulled++;
        if (!plus)
          intra.push_back(is_intra(out));
        EXPECT_EQ(gst_harness_push(d, out), GST_FLOW_OK);
        while (GstBuffer *pic = gst_harness_try_pull(d)) {
          EXPECT_EQ(gst_buffer_get_size(pic), static_cast<gsize>(w) * h * 3 / 2);
          decoded++;
          gst_buffer_unref(pic);
        }
      }
    }
    EXPECT_GT(pulled, 10);
    EXPECT_EQ(decoded, pulled);
    EXPECT_TRUE(happy(d->element));
    if (!plus) {
      ASSERT_FALSE(intra.empty());
      EXPECT_TRUE(intra.front());
      int intra_count = 0;
      for (const bool b : intra)
        intra_count += b;
      EXPECT_EQ(intra_count, 2) << "the first picture and the one after the request";
    }
    GstCaps *caps = gst_pad_get_current_caps(d->sinkpad);
    ASSERT_NE(caps, nullptr);
    gint pn = 0, pd = 0;
    gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio", &pn, &pd);
    if (plus) {
      EXPECT_EQ(pn, pd) << "custom sizes are square-pixel";
    }
    gst_caps_unref(caps);
    gst_harness_teardown(e);
    gst_harness_teardown(d);
  }
}

TEST_F(H263Elements, LossMakesTheDecoderUnhappyUntilARefreshedPicture)
{
  GstHarness *e = encoder(176, 144, false);
  GstHarness *d = gst_harness_new("ruxdec_h263");
  gst_harness_set_src_caps_str(d, "video/x-h263,variant=itu");
  Notes notes;
  g_signal_connect(d->element, "notify", G_CALLBACK(on_notify), &notes);
  // A gap before any buffer is swallowed without a change.
  EXPECT_TRUE(gst_harness_push_event(d, gst_event_new_gap(0, GST_SECOND / 30)));
  EXPECT_TRUE(happy(d->element));
  EXPECT_EQ(notes.happy, 0);
  std::vector<GstBuffer *> coded;
  for (int n = 0; n < 6; n++) {
    if (n == 4)
      gst_harness_push_upstream_event(
          e, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli")));
    gst_harness_push(e, frame(176, 144, n));
    while (GstBuffer *b = gst_harness_try_pull(e))
      coded.push_back(b);
  }
  ASSERT_GE(coded.size(), 5u);
  for (size_t i = 0; i < coded.size(); i++) {
    if (i == 2) {
      const Notes before = notes;
      EXPECT_TRUE(gst_harness_push_event(d, gst_event_new_gap(0, GST_SECOND / 30)));
      EXPECT_FALSE(happy(d->element));
      EXPECT_EQ(notes.happy, before.happy + 1);
      EXPECT_EQ(notes.error_state, before.error_state + 1);
    }
    gst_harness_push(d, coded[i]);
    while (GstBuffer *pic = gst_harness_try_pull(d))
      gst_buffer_unref(pic);
    if (i == 2 || i == 3) {
      EXPECT_FALSE(happy(d->element)) << i;
    }
  }
  EXPECT_TRUE(happy(d->element)) << "the intra picture after the request refreshes";
  gst_harness_teardown(e);
  gst_harness_teardown(d);
}

// A call's first intra picture lost on the way (the depayloader reports no loss before the
// first buffer): predicted pictures with nothing to predict from either show or leave the
// decoder unhappy, telling again with every picture, so that the intra picture is asked for.
TEST_F(H263Elements, PredictedPicturesWithoutTheirIntraPictureAskForOne)
{
  GstHarness *e = encoder(176, 144, false);
  std::vector<GstBuffer *> coded;
  for (int n = 0; n < 8; n++) {
    gst_harness_push(e, frame(176, 144, n));
    while (GstBuffer *b = gst_harness_try_pull(e))
      coded.push_back(b);
  }
  gst_harness_teardown(e);
  ASSERT_GE(coded.size(), 6u);
  ASSERT_TRUE(is_intra(coded[0]));
  GstHarness *d = gst_harness_new("ruxdec_h263");
  gst_harness_set_src_caps_str(d, "video/x-h263,variant=itu");
  Notes notes;
  g_signal_connect(d->element, "notify", G_CALLBACK(on_notify), &notes);
  gst_buffer_unref(coded[0]);
  int shown = 0, unhappy_notes = 0;
  for (size_t i = 1; i < coded.size(); i++) {
    ASSERT_FALSE(is_intra(coded[i])) << i;
    const int before = notes.happy;
    gst_harness_push(d, coded[i]);
    while (GstBuffer *pic = gst_harness_try_pull(d)) {
      gst_buffer_unref(pic);
      shown++;
    }
    unhappy_notes += notes.happy > before && !happy(d->element);
  }
  EXPECT_FALSE(happy(d->element)) << "pictures predicted from nothing";
  if (shown == 0) {
    EXPECT_EQ(size_t(unhappy_notes), coded.size() - 1) << "one request per picture held back";
  }
  gst_harness_teardown(d);
}

TEST_F(H263Elements, DecoderRenegotiatesWhenThePictureSizeChanges)
{
  GstHarness *d = gst_harness_new("ruxdec_h263");
  gst_harness_set_src_caps_str(d, "video/x-h263,variant=itu,width=352,height=288");
  for (const int w : {352, 176}) {
    const int h = w == 352 ? 288 : 144;
    GstHarness *e = encoder(w, h, false);
    gst_harness_push(e, frame(w, h, 0));
    GstBuffer *b = gst_harness_pull(e);
    EXPECT_EQ(gst_harness_push(d, b), GST_FLOW_OK);
    GstBuffer *pic = gst_harness_pull(d);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(gst_buffer_get_size(pic), static_cast<gsize>(w) * h * 3 / 2);
    gst_buffer_unref(pic);
    gst_harness_teardown(e);
  }
  gst_harness_teardown(d);
}

} // namespace
