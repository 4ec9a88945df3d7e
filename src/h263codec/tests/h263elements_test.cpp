// ruxenc_h263 and ruxdec_h263 in GstHarness: properties and their notifications, caps that
// are refused, encode to decode, "rtcp-pli", losses and the decoder's "happy" state.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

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

std::string raw_caps(int w, int h)
{
  return "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=30/1";
}

GstHarness *encoder(int w, int h, bool plus)
{
  GstHarness *e = gst_harness_new("ruxenc_h263");
  if (plus) {
    gst_element_set_state(e->element, GST_STATE_NULL);
    g_object_set(e->element, "plustype", TRUE, nullptr);
    gst_element_set_state(e->element, GST_STATE_PLAYING);
  }
  gst_harness_set_src_caps_str(e, raw_caps(w, h).c_str());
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
