// The simulcast encoder with its pads, and the simulcast decoder bin with its containers.
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "h264elements_testutil.h"
#include "kez_gst_test.h"

namespace
{

class Simulcast : public H264ElementTest
{
};

// What each pad of the test received.
struct Sink {
  std::mutex mutex;
  std::map<std::string, std::vector<Bytes>> units;
  std::vector<GstPad *> pads;
  ~Sink()
  {
    for (GstPad *p : pads)
      gst_object_unref(p);
  }
  size_t count(const std::string &pad)
  {
    std::lock_guard<std::mutex> l(mutex);
    return units[pad].size();
  }
};

GstFlowReturn sinkChain(GstPad *pad, GstObject *, GstBuffer *buf)
{
  Sink *s = static_cast<Sink *>(g_object_get_data(G_OBJECT(pad), "sink"));
  std::lock_guard<std::mutex> l(s->mutex);
  s->units[GST_PAD_NAME(pad)].push_back(fromBuffer(buf));
  gst_buffer_unref(buf);
  return GST_FLOW_OK;
}

void attachSink(GstPad *src, Sink *s)
{
  GstPad *pad = gst_pad_new(GST_PAD_NAME(src), GST_PAD_SINK);
  g_object_set_data(G_OBJECT(pad), "sink", s);
  gst_pad_set_chain_function(pad, sinkChain);
  gst_pad_set_active(pad, TRUE);
  ASSERT_EQ(gst_pad_link(src, pad), GST_PAD_LINK_OK);
  s->pads.push_back(pad);
}

std::string padSize(GstElement *e, const char *name)
{
  GstPad *pad = gst_element_get_static_pad(e, name);
  if (!pad)
    return "no pad";
  GstCaps *caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  if (!caps)
    return "-";
  gint w = 0, h = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
  gst_caps_unref(caps);
  return std::to_string(w) + "x" + std::to_string(h);
}

struct Encoder {
  GstElement *e;
  GstPad *in;
  Sink sink;
  explicit Encoder(int pads)
  {
    e = gst_element_factory_make("ruxenc_h264bs", nullptr);
    for (int i = 0; i < pads; i++) {
      GstPad *p = gst_element_request_pad_simple(e, "src_%u");
      attachSink(p, &sink);
      gst_object_unref(p);
    }
    gst_element_set_state(e, GST_STATE_PLAYING);
    in = gst_pad_new("in", GST_PAD_SRC);
    gst_pad_set_active(in, TRUE);
    GstPad *sinkpad = gst_element_get_static_pad(e, "sink");
    gst_pad_link(in, sinkpad);
    gst_object_unref(sinkpad);
    gst_pad_push_event(in, gst_event_new_stream_start("test"));
  }
  ~Encoder()
  {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    gst_object_unref(in);
  }
  void caps(int w, int h)
  {
    GstCaps *c = gst_caps_from_string(rawCaps(w, h).c_str());
    gst_pad_push_event(in, gst_event_new_caps(c));
    gst_caps_unref(c);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(in, gst_event_new_segment(&segment));
  }
  GstFlowReturn frame(int w, int h, int n)
  {
    return gst_pad_push(in, frameBuffer(w, h, n, n * GST_SECOND / 30));
  }
};

TEST_F(Simulcast, EncoderPadsTakeTheTableSizes)
{
  struct Case {
    int w, h;
    std::vector<std::string> sizes; // src_2, src_1, src_0
  } cases[] = {
      {1280, 720, {"1280x720", "640x360", "320x180"}},
      {640, 480, {"640x480", "512x384", "320x240"}},
      {1366, 768, {"1280x720", "640x360", "320x180"}}, // coded, with an uneven crop
  };
  for (const Case &c : cases) {
    Encoder enc(3);
    enc.caps(c.w, c.h);
    EXPECT_EQ((std::vector<std::string>{padSize(enc.e, "src_2"), padSize(enc.e, "src_1"),
                                        padSize(enc.e, "src_0")}),
              c.sizes)
        << c.w << "x" << c.h;
    ASSERT_EQ(enc.frame(c.w, c.h, 0), GST_FLOW_OK);
    for (const char *pad : {"src_0", "src_1", "src_2"}) {
      ASSERT_GT(enc.sink.count(pad), 0u) << pad;
      EXPECT_EQ(firstNalType(enc.sink.units[pad][0]), 7) << pad;
    }
  }
}

TEST_F(Simulcast, PliAndReleaseConcernOnePad)
{
  Encoder enc(3); // 640x360 in: src_2 640x360, src_1 320x180, src_0 out of use
  enc.caps(640, 360);
  ASSERT_EQ(padSize(enc.e, "src_1"), "320x180");
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(enc.frame(640, 360, i), GST_FLOW_OK);
  EXPECT_EQ(enc.sink.count("src_0"), 0u);
  GstPad *src1 = gst_element_get_static_pad(enc.e, "src_1");
  GstPad *peer = gst_pad_get_peer(src1);
  EXPECT_TRUE(gst_pad_push_event(
      peer, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli"))));
  gst_object_unref(peer);
  const size_t before1 = enc.sink.count("src_1"), before2 = enc.sink.count("src_2");
  ASSERT_EQ(enc.frame(640, 360, 3), GST_FLOW_OK);
  auto types_since = [&](const char *pad, size_t from) {
    std::vector<int> t;
    for (size_t i = from; i < enc.sink.count(pad); i++)
      t.push_back(firstNalType(enc.sink.units[pad][i]));
    return t;
  };
  const auto t1 = types_since("src_1", before1), t2 = types_since("src_2", before2);
  EXPECT_NE(std::find(t1.begin(), t1.end(), 5), t1.end());
  EXPECT_EQ(std::find(t2.begin(), t2.end(), 5), t2.end());
  // Released: never encoded for again, the others go on.
  gst_element_release_request_pad(enc.e, src1);
  gst_object_unref(src1);
  const size_t after2 = enc.sink.count("src_2"), after1 = enc.sink.count("src_1");
  ASSERT_EQ(enc.frame(640, 360, 4), GST_FLOW_OK);
  EXPECT_GT(enc.sink.count("src_2"), after2);
  EXPECT_EQ(enc.sink.count("src_1"), after1);
}

TEST_F(Simulcast, EncoderPadsAreChildrenWithTheirProperties)
{
  GstElement *e = gst_element_factory_make("ruxenc_h264bs", nullptr);
  GstPad *p5 = gst_element_request_pad_simple(e, "src_5");
  GstPad *next = gst_element_request_pad_simple(e, "src_%u");
  EXPECT_STREQ(GST_PAD_NAME(next), "src_6");
  EXPECT_EQ(gst_child_proxy_get_children_count(GST_CHILD_PROXY(e)), 2u);
  gst_child_proxy_set(GST_CHILD_PROXY(e), "src_5::temporal-levels", 2u, "src_5::gop-size", 30u,
                      NULL);
  guint levels = 0, gop = 0, bitrate = 0;
  g_object_set(p5, "bitrate", 5000u, NULL);
  g_object_get(p5, "temporal-levels", &levels, "gop-size", &gop, "bitrate", &bitrate, NULL);
  EXPECT_EQ(levels, 2u);
  EXPECT_EQ(gop, 30u);
  EXPECT_EQ(bitrate, 768u); // the split decides
  gst_object_unref(p5);
  gst_object_unref(next);
  gst_object_unref(e);
}

// --- decoder bin ---

struct Announcements {
  std::vector<std::string> log;
  std::vector<GObject *> containers;
};

void onAdded(GstElement *, guint group, GObject *c, gpointer user)
{
  auto *a = static_cast<Announcements *>(user);
  a->log.push_back("added " + std::to_string(group));
  a->containers.push_back(c);
}
void onLink(GstElement *, guint sink, guint group, GObject *, gpointer user)
{
  static_cast<Announcements *>(user)->log.push_back("link " + std::to_string(sink) + "->" +
                                                    std::to_string(group));
}
void onRemoved(GstElement *, GObject *, gpointer user)
{
  static_cast<Announcements *>(user)->log.push_back("removed");
}

GstElement *decoderBin(Announcements *a, bool use_map)
{
  GstElement *bin = gst_element_factory_make("ruxdec_h264simulcastbin", nullptr);
  g_object_set(bin, "use-sink-pad-map", use_map, NULL);
  g_signal_connect(bin, "on-spatial-decoder-added", G_CALLBACK(onAdded), a);
  g_signal_connect(bin, "on-temporal-to-spatial-link", G_CALLBACK(onLink), a);
  g_signal_connect(bin, "on-spatial-decoder-removed", G_CALLBACK(onRemoved), a);
  return bin;
}

gboolean isActive(GObject *c)
{
  gboolean active = FALSE;
  g_object_get(c, "active", &active, NULL);
  return active;
}

TEST_F(Simulcast, DecoderBinAnnouncesItsContainers)
{
  Announcements a;
  GstElement *bin = decoderBin(&a, false);
  GstPad *s1 = gst_element_request_pad_simple(bin, "sink_1");
  GstPad *s2 = gst_element_request_pad_simple(bin, "sink_2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(a.log, (std::vector<std::string>{"added 1", "link 1->1", "added 2", "link 2->2"}));
  ASSERT_EQ(a.containers.size(), 2u);
  EXPECT_TRUE(isActive(a.containers[0]));
  EXPECT_FALSE(isActive(a.containers[1]));
  GstPad *unnamed = gst_element_request_pad_simple(bin, "sink_%u");
  EXPECT_STREQ(GST_PAD_NAME(unnamed), "sink_3");

  // Removing the active container: the bin names none, and another can be shown.
  GObject *second = G_OBJECT(g_object_ref(a.containers[1]));
  a.log.clear();
  gst_element_release_request_pad(bin, s1);
  gst_element_release_request_pad(bin, s1);
  EXPECT_EQ(a.log, (std::vector<std::string>{"removed"}));
  g_signal_emit_by_name(bin, "request-decoder", second);
  EXPECT_TRUE(isActive(second));
  g_signal_emit_by_name(bin, "request-decoder", second); // already active: nothing
  EXPECT_TRUE(isActive(second));
  g_object_unref(second);
  for (GstPad *p : {s1, s2, unnamed})
    gst_object_unref(p);
  gst_object_unref(bin);
}

TEST_F(Simulcast, DecoderBinWaitsForTheGroupWithTheMap)
{
  Announcements a;
  GstElement *bin = decoderBin(&a, true);
  g_signal_emit_by_name(bin, "set-sink-pad-group", 4u, 7u); // no pad yet: only stored
  EXPECT_TRUE(a.log.empty());
  GstPad *s3 = gst_element_request_pad_simple(bin, "sink_3");
  EXPECT_TRUE(a.log.empty());
  g_signal_emit_by_name(bin, "set-sink-pad-group", 3u, 0u);
  EXPECT_EQ(a.log, (std::vector<std::string>{"added 0", "link 3->0"}));
  g_signal_emit_by_name(bin, "set-sink-pad-group", 3u, 0u);
  EXPECT_EQ(a.log.size(), 2u);
  GstPad *s4 = gst_element_request_pad_simple(bin, "sink_4");
  EXPECT_EQ(a.log.back(), "link 4->7");
  // Moving a stream leaves the old group's container in the bin.
  g_signal_emit_by_name(bin, "set-sink-pad-group", 3u, 7u);
  EXPECT_EQ(a.log.back(), "link 3->7");
  gst_object_unref(s3);
  gst_object_unref(s4);
  gst_object_unref(bin);
}

// RTP packets of one NAL unit each, from our encoder.
std::vector<GstBuffer *> rtpStream(int w, int h, int frames, guint32 ssrc)
{
  GstHarness *enc = gst_harness_new("ruxenc_h264b");
  g_object_set(enc->element, "max-bytes-per-packet", 1200u, "bitrate", 1500u, NULL);
  gst_harness_set_src_caps_str(enc, rawCaps(w, h).c_str());
  std::vector<GstBuffer *> packets;
  guint16 seq = 0;
  for (int i = 0; i < frames; i++) {
    gst_harness_push(enc, frameBuffer(w, h, i, i * GST_SECOND / 30));
    while (GstBuffer *u = gst_harness_try_pull(enc)) {
      const Bytes nal = fromBuffer(u);
      GstBuffer *p = gst_rtp_buffer_new_allocate(nal.size() - 4, 0, 0);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map(p, GST_MAP_WRITE, &rtp);
      gst_rtp_buffer_set_ssrc(&rtp, ssrc);
      gst_rtp_buffer_set_seq(&rtp, seq++);
      gst_rtp_buffer_set_payload_type(&rtp, 96);
      gst_rtp_buffer_set_timestamp(&rtp, 3000u * i);
      gst_rtp_buffer_set_marker(&rtp, GST_BUFFER_FLAG_IS_SET(u, GST_BUFFER_FLAG_MARKER));
      memcpy(gst_rtp_buffer_get_payload(&rtp), nal.data() + 4, nal.size() - 4);
      gst_rtp_buffer_unmap(&rtp);
      GST_BUFFER_PTS(p) = GST_BUFFER_PTS(u);
      packets.push_back(p);
      gst_buffer_unref(u);
    }
  }
  gst_harness_teardown(enc);
  return packets;
}

struct Shown {
  std::mutex mutex;
  std::vector<std::string> sizes;
};

GstPadProbeReturn recordSize(GstPad *pad, GstPadProbeInfo *info, gpointer user)
{
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
    return GST_PAD_PROBE_OK;
  auto *s = static_cast<Shown *>(user);
  GstCaps *caps = gst_pad_get_current_caps(pad);
  gint w = 0;
  if (caps) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
    gst_caps_unref(caps);
  }
  std::lock_guard<std::mutex> l(s->mutex);
  s->sizes.push_back(std::to_string(w));
  return GST_PAD_PROBE_OK;
}

TEST_F(Simulcast, DecoderBinShowsTheRequestedResolution)
{
  Announcements a;
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *bin = decoderBin(&a, false);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add_many(GST_BIN(pipeline), bin, sink, NULL);
  ASSERT_TRUE(gst_element_link(bin, sink));
  GstPad *s1 = gst_element_request_pad_simple(bin, "sink_1");
  GstPad *s2 = gst_element_request_pad_simple(bin, "sink_2");
  Shown shown;
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, recordSize, &shown, nullptr);
  gst_object_unref(sinkpad);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const char *caps = "application/x-rtp,media=video,payload=96,clock-rate=90000,encoding-name=H264";
  GstPad *in1 = kez_test::stream_into(s1, GST_PAD_NAME(s1), caps);
  GstPad *in2 = kez_test::stream_into(s2, GST_PAD_NAME(s2), caps);
  auto small = rtpStream(160, 96, 20, 1), large = rtpStream(320, 192, 20, 2);
  auto push_frames = [&](size_t from, size_t to) {
    for (auto *stream : {&small, &large}) {
      GstPad *in = stream == &small ? in1 : in2;
      for (GstBuffer *p : *stream) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(p, GST_MAP_READ, &rtp);
        const guint32 frame = gst_rtp_buffer_get_timestamp(&rtp) / 3000;
        gst_rtp_buffer_unmap(&rtp);
        if (frame >= from && frame < to)
          gst_pad_push(in, gst_buffer_ref(p));
      }
    }
  };
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 400; i++) {
      {
        std::lock_guard<std::mutex> l(shown.mutex);
        if (shown.sizes.size() >= n)
          return;
      }
      g_usleep(5000);
    }
  };
  push_frames(0, 10);
  wait_for(10);
  ASSERT_EQ(a.containers.size(), 2u);
  g_signal_emit_by_name(bin, "request-decoder", a.containers[1]);
  push_frames(10, 20);
  wait_for(20);
  {
    std::lock_guard<std::mutex> l(shown.mutex);
    ASSERT_GE(shown.sizes.size(), 20u);
    EXPECT_EQ(shown.sizes.front(), "160");
    EXPECT_EQ(shown.sizes.back(), "320");
  }
  // The shown stream goes away cleanly.
  gst_element_release_request_pad(bin, s2);
  push_frames(20, 20);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstBuffer *p : small)
    gst_buffer_unref(p);
  for (GstBuffer *p : large)
    gst_buffer_unref(p);
  for (GstPad *p : {s1, s2, in1, in2})
    gst_object_unref(p);
  gst_object_unref(pipeline);
}

} // namespace
