// The temporal splitter and funnel, each between pads of the test.
#include <gst/rtp/gstrtpbuffer.h>

#include <map>
#include <mutex>

#include "h264elements_testutil.h"
#include "kez_gst_test.h"

namespace
{

class Temporal : public H264ElementTest
{
};

// Captures what reaches the test's sink pads, in order, per pad.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> log; // "src_1:b41" for a buffer, "src_1:e<name>" for an event
  std::vector<GstBuffer *> buffers;
  ~Capture()
  {
    for (GstBuffer *b : buffers)
      gst_buffer_unref(b);
  }
  void add(const std::string &s, GstBuffer *b = nullptr)
  {
    std::lock_guard<std::mutex> l(mutex);
    log.push_back(s);
    if (b)
      buffers.push_back(b);
  }
  std::vector<std::string> get()
  {
    std::lock_guard<std::mutex> l(mutex);
    return log;
  }
};

std::string hex(const Bytes &b, size_t from)
{
  std::string s;
  char tmp[4];
  for (size_t i = from; i < b.size() && i < from + 2; i++) {
    g_snprintf(tmp, sizeof tmp, "%02x", b[i]);
    s += tmp;
  }
  return s;
}

GstFlowReturn captureChain(GstPad *pad, GstObject *, GstBuffer *buf)
{
  Capture *c = static_cast<Capture *>(g_object_get_data(G_OBJECT(pad), "capture"));
  const Bytes b = fromBuffer(buf);
  const std::string peer = static_cast<const char *>(g_object_get_data(G_OBJECT(pad), "peer"));
  std::string what = peer + ":b" + hex(b, b.size() >= 6 && b[0] == 0 && b[3] == 1 ? 4 : 0);
  if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_MARKER))
    what += "m";
  c->add(what, buf);
  return GST_FLOW_OK;
}

gboolean captureEvent(GstPad *pad, GstObject *, GstEvent *event)
{
  Capture *c = static_cast<Capture *>(g_object_get_data(G_OBJECT(pad), "capture"));
  const std::string peer = static_cast<const char *>(g_object_get_data(G_OBJECT(pad), "peer"));
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM) {
    const GstStructure *s = gst_event_get_structure(event);
    std::string what = peer + ":e" + gst_structure_get_name(s);
    for (const char *f :
         {"PSCP_spatial_id", "PSCP_temporal_id", "PSCP_spatial_name", "PSCP_width", "PSCP_height"})
      if (const gchar *v = gst_structure_get_string(s, f))
        what += std::string(" ") + v;
    c->add(what);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    c->add(peer + ":eos");
  gst_event_unref(event);
  return TRUE;
}

// Links a capturing sink pad of the test to an element's src pad.
GstPad *attach(GstPad *src, Capture *capture)
{
  GstPad *sink = gst_pad_new(nullptr, GST_PAD_SINK);
  g_object_set_data_full(G_OBJECT(sink), "peer", g_strdup(GST_PAD_NAME(src)), g_free);
  g_object_set_data(G_OBJECT(sink), "capture", capture);
  gst_pad_set_chain_function(sink, captureChain);
  gst_pad_set_event_function(sink, captureEvent);
  gst_pad_set_active(sink, TRUE);
  EXPECT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
  return sink;
}

GstBuffer *unit(const Bytes &b, bool marker = false, GstClockTime pts = 0)
{
  GstBuffer *buf = b.empty() ? gst_buffer_new() : gst_buffer_new_memdup(b.data(), b.size());
  GST_BUFFER_PTS(buf) = pts;
  if (marker)
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_MARKER);
  return buf;
}

using Log = std::vector<std::string>;

struct Splitter {
  GstElement *e;
  GstPad *in;
  Capture capture;
  std::vector<GstPad *> sinks;
  explicit Splitter(std::vector<const char *> pads, bool forward = true)
  {
    e = gst_element_factory_make("rux_h264temporalsplitter", nullptr);
    g_object_set(e, "forward-stream-default", forward, "spatial-id", 2u, NULL);
    gst_element_set_state(e, GST_STATE_PLAYING);
    GstPad *sink = gst_element_get_static_pad(e, "sink");
    in = kez_test::stream_into(sink, "test", "video/x-h264,width=320,height=180");
    gst_object_unref(sink);
    for (const char *name : pads) {
      GstPad *p = gst_element_request_pad_simple(e, name);
      EXPECT_NE(p, nullptr) << name;
      sinks.push_back(attach(p, &capture));
      gst_object_unref(p);
    }
  }
  ~Splitter()
  {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    gst_object_unref(in);
    for (GstPad *p : sinks)
      gst_object_unref(p);
  }
  GstFlowReturn push(const Bytes &b, bool marker = false)
  {
    return gst_pad_push(in, unit(b, marker));
  }
  // The log without the layer announcements.
  std::vector<std::string> data()
  {
    std::vector<std::string> out;
    for (const std::string &s : capture.get())
      if (s.find(":e") == std::string::npos)
        out.push_back(s);
    return out;
  }
};

TEST_F(Temporal, SplitterRoutesByTemporalId)
{
  struct Case {
    Bytes in;
    std::string to;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 1}, "src_0:b6701"}, // nal_ref_idc 3: temporal id 0
      {{0, 0, 0, 1, 0x06, 1}, "src_1:b0601"}, // nal_ref_idc 0: id 3, the highest pad
      {{0x41, 0x9a}, "src_1:b419a"},          // no start code: the first byte is the header
      {{0, 1, 0x41, 0}, "src_1:b0001"},       // a two-byte start code
      {{0, 0, 0, 0, 0x41}, "src_1:b0000"},    // four zeros: no start code, header 0x00
  };
  for (const Case &c : cases) {
    Splitter s({"src_0", "src_1"});
    EXPECT_EQ(s.push(c.in), GST_FLOW_OK);
    EXPECT_EQ(s.data(), std::vector<std::string>{c.to});
  }
}

TEST_F(Temporal, SplitterRefusesUnitsItCannotRoute)
{
  Splitter s({"src_1"});
  EXPECT_EQ(s.push({0, 0, 0, 1, 0x65, 1}), GST_FLOW_ERROR); // temporal id 0, no pad for it
  for (const Bytes &b : {Bytes{}, Bytes{0, 0, 0, 1}, Bytes{0, 0, 1, 0xe5}})
    EXPECT_EQ(s.push(b), GST_FLOW_OK);
  EXPECT_TRUE(s.data().empty());
}

TEST_F(Temporal, SplitterAnnouncesAndSendsPlaceholders)
{
  Splitter s({"src_0", "src_1"});
  EXPECT_EQ(s.push({0, 0, 0, 1, 0x41, 7}, true), GST_FLOW_OK);
  const auto log = s.capture.get();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "src_1:eapplication/x-rtp-source-sdes 2 1 2 320 180");
  EXPECT_EQ(log[1], "src_0:b7f08m"); // the placeholder, marked like the unit
  EXPECT_EQ(log[2], "src_1:b4107m");
  // Unmarked: no placeholder.
  EXPECT_EQ(s.push({0, 0, 0, 1, 0x41, 8}), GST_FLOW_OK);
  EXPECT_EQ(s.capture.get().back(), "src_1:b4108");
}

TEST_F(Temporal, SplitterAnnouncesAPadThatDoesNotForward)
{
  Splitter s({"src_0"}, false);
  EXPECT_EQ(s.push({0, 0, 0, 1, 0x65, 1}), GST_FLOW_OK); // not forwarding: dropped
  EXPECT_EQ(s.push({0, 0, 0, 1, 0x65, 2}), GST_FLOW_OK);
  EXPECT_EQ(s.capture.get(), (Log{"src_0:eapplication/x-rtp-source-sdes 2 0 2 320 180"}));
}

gboolean upstream(GstPad *pad, const char *name, guint subtype = 0, bool with_subtype = false)
{
  GstStructure *s = gst_structure_new_empty(name);
  if (g_str_equal(name, "application/x-rtp-source-app")) {
    gst_structure_set(s, "name", G_TYPE_STRING, "PSCP", NULL);
    if (with_subtype)
      gst_structure_set(s, "subtype", G_TYPE_UINT, subtype, NULL);
  }
  return gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

GstPadProbeReturn countUpstream(GstPad *, GstPadProbeInfo *info, gpointer user)
{
  GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info);
  if (e && GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_UPSTREAM)
    ++*static_cast<int *>(user);
  return GST_PAD_PROBE_OK;
}

TEST_F(Temporal, SplitterPliOnlyFromTheBaseLayerAndPscpSwitches)
{
  Splitter s({"src_0", "src_1"});
  int reached = 0;
  gst_pad_add_probe(s.in, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, countUpstream, &reached, nullptr);
  EXPECT_TRUE(upstream(s.sinks[1], "rtcp-pli"));
  EXPECT_EQ(reached, 0);
  upstream(s.sinks[0], "rtcp-pli");
  EXPECT_EQ(reached, 1);
  const Bytes top = {0, 0, 0, 1, 0x21, 5};
  struct Step {
    guint subtype;
    bool with;
    bool forwards;
  } steps[] = {
      {2, true, false}, {3, true, false}, {0, false, true}, {2, true, false}, {1, true, true}};
  for (const Step &st : steps) {
    EXPECT_TRUE(upstream(s.sinks[1], "application/x-rtp-source-app", st.subtype, st.with));
    const size_t before = s.data().size();
    s.push(top);
    EXPECT_EQ(s.data().size(), before + (st.forwards ? 1 : 0)) << st.subtype;
  }
  EXPECT_EQ(reached, 1);
}

TEST_F(Temporal, SplitterNamesPadsAndRemovesThemAtReady)
{
  GstElement *e = gst_element_factory_make("rux_h264temporalsplitter", nullptr);
  GstPad *p1 = gst_element_request_pad_simple(e, "src_1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(gst_element_request_pad_simple(e, "src_1"), nullptr);
  GstPad *p3 = gst_element_request_pad_simple(e, "src_3");
  GstPad *next = gst_element_request_pad_simple(e, "src_%u");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(GST_PAD_NAME(next), "src_4");
  gst_element_set_state(e, GST_STATE_PAUSED);
  gst_element_set_state(e, GST_STATE_READY);
  EXPECT_EQ(e->numsrcpads, 0);
  GstPad *again = gst_element_request_pad_simple(e, "src_%u");
  EXPECT_STREQ(GST_PAD_NAME(again), "src_5");
  for (GstPad *p : {p1, p3, next, again})
    gst_object_unref(p);
  gst_element_set_state(e, GST_STATE_NULL);
  gst_object_unref(e);
}

// --- funnel ---

GstBuffer *rtpPacket(guint32 ts, guint8 first, bool marker = false, GstClockTime pts = 0)
{
  GstBuffer *b = gst_rtp_buffer_new_allocate(2, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_timestamp(&rtp, ts);
  gst_rtp_buffer_set_marker(&rtp, marker);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  guint8 *p = static_cast<guint8 *>(gst_rtp_buffer_get_payload(&rtp));
  p[0] = first;
  p[1] = static_cast<guint8>(ts & 0xff);
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_PTS(b) = pts;
  return b;
}

struct Funnel {
  GstElement *e;
  Capture capture;
  GstPad *out;
  std::vector<GstPad *> ins, requested;
  explicit Funnel(int pads)
  {
    e = gst_element_factory_make("rux_h264temporalfunnel", nullptr);
    GstPad *src = gst_element_get_static_pad(e, "src");
    out = attach(src, &capture);
    gst_object_unref(src);
    for (int i = 0; i < pads; i++) {
      GstPad *p = gst_element_request_pad_simple(e, "sink_%u");
      requested.push_back(p);
    }
    gst_element_set_state(e, GST_STATE_PLAYING);
    for (GstPad *p : requested)
      ins.push_back(
          kez_test::stream_into(p, "test",
                                "application/x-rtp,media=video,payload=96,clock-rate=90000,"
                                "encoding-name=H264"));
  }
  ~Funnel()
  {
    gst_element_set_state(e, GST_STATE_NULL);
    for (GstPad *p : requested)
      gst_object_unref(p);
    gst_object_unref(e);
    gst_object_unref(out);
    for (GstPad *p : ins)
      gst_object_unref(p);
  }
  std::vector<std::string> waitFor(size_t n)
  {
    for (int i = 0; i < 200 && capture.get().size() < n; i++)
      g_usleep(5000);
    g_usleep(10000);
    return capture.get();
  }
};

TEST_F(Temporal, FunnelSynchronisesOnACommonTimestamp)
{
  Funnel f(2); // ins[1] was requested last
  EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(100, 0x41)), GST_FLOW_OK);
  EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(200, 0x41, true)), GST_FLOW_OK);
  EXPECT_EQ(gst_pad_push(f.ins[1], rtpPacket(200, 0x7f, true)), GST_FLOW_OK); // a placeholder
  EXPECT_EQ(f.waitFor(1), (Log{"src:b41c8m"}));
  // Older than what went out: dropped, the stream goes on.
  EXPECT_EQ(gst_pad_push(f.ins[1], rtpPacket(150, 0x21)), GST_FLOW_OK);
  EXPECT_EQ(gst_pad_push(f.ins[1], rtpPacket(300, 0x21)), GST_FLOW_OK);
  EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(300, 0x41)), GST_FLOW_OK);
  EXPECT_EQ(f.waitFor(3), (Log{"src:b41c8m", "src:b212c", "src:b412c"}));
}

TEST_F(Temporal, FunnelKeepsGoingAcrossTheTimestampWrap)
{
  Funnel f(1);
  for (guint32 ts : {0xfffffe00u, 0xffffff00u, 0x00000100u, 0x00000200u})
    EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(ts, 0x41)), GST_FLOW_OK);
  EXPECT_EQ(f.waitFor(4), (Log{"src:b4100", "src:b4100", "src:b4100", "src:b4100"}));
}

TEST_F(Temporal, FunnelSendsQueuedBuffersBeforeEos)
{
  Funnel f(2);
  EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(100, 0x41)), GST_FLOW_OK);
  gst_pad_push_event(f.ins[0], gst_event_new_eos());
  gst_pad_push_event(f.ins[1], gst_event_new_eos());
  EXPECT_EQ(f.waitFor(2), (Log{"src:b4164", "src:eos"}));
  EXPECT_EQ(gst_pad_push(f.ins[0], rtpPacket(200, 0x41)), GST_FLOW_EOS);
}

TEST_F(Temporal, FunnelRefusesWhatItCannotTime)
{
  Funnel f(1);
  GstBuffer *untimed = rtpPacket(100, 0x41);
  GST_BUFFER_PTS(untimed) = GST_CLOCK_TIME_NONE;
  EXPECT_EQ(gst_pad_push(f.ins[0], untimed), GST_FLOW_ERROR);
}

} // namespace
