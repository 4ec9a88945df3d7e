// The baseline encoder and decoder elements, the plug-in's registration, the payloader bin and
// the signal marshallers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include "gstruxh264decb.h"
#include "h264elements_testutil.h"

namespace
{

constexpr int kW = 96, kH = 64;

class Baseline : public H264ElementTest
{
};

GstHarness *encoder(int w = kW, int h = kH)
{
  GstHarness *enc = gst_harness_new("ruxenc_h264b");
  gst_harness_set_src_caps_str(enc, rawCaps(w, h).c_str());
  return enc;
}

// Every buffer the encoder has pushed so far.
std::vector<GstBuffer *> pullAll(GstHarness *h)
{
  std::vector<GstBuffer *> out;
  while (GstBuffer *b = gst_harness_try_pull(h))
    out.push_back(b);
  return out;
}

void unrefAll(std::vector<GstBuffer *> &v)
{
  for (GstBuffer *b : v)
    gst_buffer_unref(b);
  v.clear();
}

// Slice types of the buffers of one frame.
std::vector<int> sliceTypes(const std::vector<GstBuffer *> &v)
{
  std::vector<int> t;
  for (GstBuffer *b : v) {
    const int type = firstNalType(fromBuffer(b));
    if (type == 1 || type == 5)
      t.push_back(type);
  }
  return t;
}

TEST_F(Baseline, PluginRegistersTheFactoriesAtRankNone)
{
  for (const char *name : {"ruxenc_h264b", "ruxdec_h264b", "ruxpayloderbin"}) {
    GstElementFactory *f = gst_element_factory_find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), 0u) << name;
    gst_object_unref(f);
  }
  EXPECT_EQ(gst_element_factory_find("ruxpayloaderbin"), nullptr);
}

TEST_F(Baseline, PayloaderBinKeepsThePayloadTypeInRange)
{
  GstElement *bin = gst_element_factory_make("ruxpayloderbin", "payloader");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(GST_IS_BIN(bin));
  guint pt = 0;
  g_object_get(bin, "pt", &pt, NULL);
  EXPECT_EQ(pt, 110u);
  for (guint v : {0u, 128u}) {
    g_object_set(bin, "pt", v, NULL);
    g_object_get(bin, "pt", &pt, NULL);
    EXPECT_EQ(pt, v);
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, 129);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(bin), "pt");
  EXPECT_TRUE(g_param_value_validate(spec, &value)); // out of range, GLib refuses it
  g_value_unset(&value);
  gst_object_unref(bin);
}

struct OutOfSyncCall {
  gpointer first = nullptr, last = nullptr;
  gint frame = 0;
  guint time = 0;
  int calls = 0;
};

void on_out_of_sync(gpointer first, gint frame, guint time, gpointer last)
{
  OutOfSyncCall *c = static_cast<OutOfSyncCall *>(
      g_object_get_data(G_OBJECT(GST_IS_ELEMENT(first) ? first : last), "call"));
  c->first = first;
  c->last = last;
  c->frame = frame;
  c->time = time;
  c->calls++;
}

TEST_F(Baseline, MarshallersPassArgumentsInOrderAlsoSwapped)
{
  for (const char *factory : {"ruxenc_h264b", "ruxdec_h264b"}) {
    for (bool swapped : {false, true}) {
      GstElement *e = gst_element_factory_make(factory, nullptr);
      OutOfSyncCall call;
      g_object_set_data(G_OBJECT(e), "call", &call);
      GObject *user = G_OBJECT(gst_element_factory_make("ruxpayloderbin", nullptr));
      g_object_set_data(user, "call", &call);
      if (swapped)
        g_signal_connect_swapped(e, "out-of-sync", G_CALLBACK(on_out_of_sync), user);
      else
        g_signal_connect(e, "out-of-sync", G_CALLBACK(on_out_of_sync), user);
      g_signal_emit_by_name(e, "out-of-sync", -7, 4000000000u);
      EXPECT_EQ(call.calls, 1) << factory;
      EXPECT_EQ(call.first, swapped ? static_cast<gpointer>(user) : e) << factory;
      EXPECT_EQ(call.last, swapped ? static_cast<gpointer>(e) : user) << factory;
      EXPECT_EQ(call.frame, -7);
      EXPECT_EQ(call.time, 4000000000u);
      gst_object_unref(user);
      gst_object_unref(e);
    }
  }
}

TEST_F(Baseline, EncoderRefusesBuffersBeforeCapsAndDropsShortOnes)
{
  GstHarness *h = gst_harness_new("ruxenc_h264b");
  gst_harness_play(h);
  EXPECT_EQ(gst_harness_push(h, frameBuffer(kW, kH, 0, 0)), GST_FLOW_NOT_NEGOTIATED);
  gst_harness_set_src_caps_str(h, rawCaps(kW, kH).c_str());
  EXPECT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_OK);
  GstBuffer *shorter = gst_buffer_new_allocate(nullptr, kW * kH * 3 / 2 - 1, nullptr);
  gst_buffer_memset(shorter, 0, 0, kW * kH * 3 / 2 - 1);
  EXPECT_EQ(gst_harness_push(h, shorter), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
  EXPECT_EQ(gst_harness_push(h, frameBuffer(kW, kH, 0, 0)), GST_FLOW_OK);
  EXPECT_GT(gst_harness_buffers_in_queue(h), 0u);
  gst_harness_teardown(h);
}

TEST_F(Baseline, EncoderCapsSetFrameRateAndReferenceFrames)
{
  GstHarness *h = gst_harness_new("ruxenc_h264b");
  g_object_set(h->element, "temporal-levels", 3u, NULL);
  gst_harness_set_src_caps_str(h, rawCaps(kW, kH, 30000, 1001).c_str());
  guint fps = 0, refs = 0;
  g_object_get(h->element, "framerate", &fps, "max-ref-frames", &refs, NULL);
  EXPECT_EQ(fps, 29u);
  EXPECT_EQ(refs, 3u);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  ASSERT_NE(caps, nullptr);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  EXPECT_TRUE(gst_structure_has_name(s, "video/x-h264"));
  EXPECT_STREQ(gst_structure_get_string(s, "stream-format"), "byte-stream");
  gint w = 0, n = 0, d = 0;
  gst_structure_get_int(s, "width", &w);
  gst_structure_get_fraction(s, "framerate", &n, &d);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(n, 30000);
  EXPECT_EQ(d, 1001);
  gst_caps_unref(caps);
  // Above 16 bits the core could not use it.
  g_object_set(h->element, "bitrate", 100000u, NULL);
  guint bitrate = 0;
  g_object_get(h->element, "bitrate", &bitrate, NULL);
  EXPECT_EQ(bitrate, 65535u);
  gst_harness_teardown(h);
}

TEST_F(Baseline, EncoderReestimatesTheFrameRateFromTimestamps)
{
  struct Case {
    guint64 interval_ms;
    int frames;
    guint expected;
  } cases[] = {
      {40, 6, 30}, {40, 7, 25}, {34, 10, 30}, {35, 10, 28}, {10, 10, 60}, {1500, 10, 1},
  };
  for (const Case &c : cases) {
    GstHarness *h = encoder();
    for (int i = 0; i < c.frames; i++)
      ASSERT_EQ(gst_harness_push(h, frameBuffer(kW, kH, i, i * c.interval_ms * GST_MSECOND)),
                GST_FLOW_OK);
    guint fps = 0;
    g_object_get(h->element, "framerate", &fps, NULL);
    EXPECT_EQ(fps, c.expected) << c.interval_ms << " ms x " << c.frames;
    gst_harness_teardown(h);
  }
}

TEST_F(Baseline, RtcpPliGivesOneIdrAndIsConsumed)
{
  GstHarness *h = encoder();
  std::vector<int> first_of_frame;
  for (int i = 0; i < 8; i++) {
    if (i == 4) {
      // Two requests before one frame still give one IDR picture.
      for (int k = 0; k < 2; k++)
        EXPECT_TRUE(gst_harness_push_upstream_event(
            h,
            gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli"))));
    }
    // 200 ms apart: no request waits for the 500 ms between answers.
    ASSERT_EQ(gst_harness_push(h, frameBuffer(kW, kH, i, i * GST_SECOND / 5)), GST_FLOW_OK);
    auto out = pullAll(h);
    auto t = sliceTypes(out);
    ASSERT_FALSE(t.empty());
    first_of_frame.push_back(t.front());
    unrefAll(out);
  }
  EXPECT_EQ(first_of_frame, (std::vector<int>{5, 1, 1, 1, 5, 1, 1, 1}));
  // The PLI never went upstream; another custom event does.
  GstEvent *e;
  while ((e = gst_harness_try_pull_upstream_event(h))) {
    EXPECT_FALSE(gst_event_has_name(e, "rtcp-pli"));
    gst_event_unref(e);
  }
  gst_harness_push_upstream_event(
      h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("other")));
  bool seen = false;
  while ((e = gst_harness_try_pull_upstream_event(h))) {
    seen = seen || gst_event_has_name(e, "other");
    gst_event_unref(e);
  }
  EXPECT_TRUE(seen);
  gst_harness_teardown(h);
}

// Receivers ask again while their pictures are damaged: at most one key frame per 500 ms of
// stream time answers them, and a request that comes sooner is served by the first picture
// the interval allows, not dropped. A new picture size starts a new sequence: a receiver that
// lost its first picture shows nothing until an IDR picture of it arrives whole, so a request
// after that picture is answered at once, and the answer starts the interval.
TEST_F(Baseline, KeyFrameRequestsAreAnsweredAtMostEveryHalfSecond)
{
  struct Case {
    const char *name;
    std::vector<int> requests_before; // pictures, 30 per second
    std::vector<int> idrs;
    int new_size_at = -1; // the picture from which the frames are of another size
  } cases[] = {
      {"a request before every picture", {}, {0, 15, 30}},
      {"one request 100 ms after the first picture", {3}, {0, 15}},
      {"two requests in one interval", {3, 9}, {0, 15}},
      {"a request after the interval", {20}, {0, 20}},
      {"requests after a served one", {16, 17, 25}, {0, 16, 31}},
      {"a request before a new size", {8}, {0, 10}, 10},
      {"a request after a new size", {13}, {0, 10, 13}, 10},
      {"a request before every picture across a new size", {}, {0, 15, 20, 21}, 20},
  };
  // An RTCP PLI and a Vevo fast picture update are the same request.
  for (const bool vevo : {false, true})
    for (const Case &c : cases) {
      std::vector<int> before = c.requests_before;
      if (before.empty())
        for (int i = 1; i < 34; i++)
          before.push_back(i);
      GstHarness *h = encoder();
      std::vector<int> idrs;
      int w = kW, hh = kH;
      for (int i = 0; i < 34; i++) {
        if (i == c.new_size_at) {
          w = 2 * kW, hh = 2 * kH;
          gst_harness_set_src_caps_str(h, rawCaps(w, hh).c_str());
        }
        if (std::find(before.begin(), before.end(), i) != before.end()) {
          if (vevo)
            g_signal_emit_by_name(h->element, "fast-pic-update");
          else
            EXPECT_TRUE(gst_harness_push_upstream_event(
                h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                        gst_structure_new_empty("rtcp-pli"))));
        }
        ASSERT_EQ(gst_harness_push(h, frameBuffer(w, hh, i, i * GST_SECOND / 30)), GST_FLOW_OK);
        auto out = pullAll(h);
        auto t = sliceTypes(out);
        if (!t.empty() && t.front() == 5)
          idrs.push_back(i);
        unrefAll(out);
      }
      EXPECT_EQ(idrs, c.idrs) << c.name << (vevo ? " (fast picture update)" : " (PLI)");
      gst_harness_teardown(h);
    }
}

// With Vevo a receiver reports pictures out of sync until the repair reaches it. Without an
// acknowledged long-term reference the repair is an IDR picture, paced like a requested one;
// reports that keep coming while it travels do not each make another, and reports about the
// sequence before the last IDR picture make none while that picture may still be on its way;
// still coming 2 s after it, they say it was lost. The first picture of a new size keeps the
// pace too: only a request is answered sooner after it.
TEST_F(Baseline, VevoRecoveryWithoutAnAcknowledgedReferenceIsPacedLikeKeyFrameRequests)
{
  struct Case {
    const char *name;
    std::vector<int> reports_before; // pictures, 30 per second
    bool earlier_sequence;
    std::vector<int> idrs;
    int pictures = 34;
    int new_size_at = -1; // the picture from which the frames are of another size
  } cases[] = {
      {"a report before every picture", {}, false, {0, 15, 30}},
      {"one report 100 ms after the first picture", {3}, false, {0, 15}},
      {"one report after the interval", {20}, false, {0, 20}},
      {"reports about an earlier sequence", {}, true, {0}},
      {"reports about an earlier sequence for 3 s", {}, true, {0, 61}, 90},
      {"a report before every picture across a new size", {}, false, {0, 15, 20, 35}, 40, 20},
  };
  for (const Case &c : cases) {
    std::vector<int> before = c.reports_before;
    if (before.empty())
      for (int i = 1; i < c.pictures; i++)
        before.push_back(i);
    GstHarness *h = encoder();
    g_object_set(h->element, "enable-flux", TRUE, NULL);
    std::vector<int> idrs;
    int w = kW, hh = kH;
    for (int i = 0; i < c.pictures; i++) {
      if (i == c.new_size_at) {
        w = 2 * kW, hh = 2 * kH;
        gst_harness_set_src_caps_str(h, rawCaps(w, hh).c_str());
      }
      if (std::find(before.begin(), before.end(), i) != before.end()) {
        // A sequence is named by its IDR picture's RTP time (no base time here: 90 kHz),
        // truncated as the encoder takes it from the time stamp.
        const guint sequence = c.earlier_sequence ? 12345u
                                                  : guint(gst_util_uint64_scale(
                                                        idrs.back() * GST_SECOND / 30, 90000,
                                                        GST_SECOND));
        g_signal_emit_by_name(h->element, "out-of-sync", 0, sequence);
      }
      ASSERT_EQ(gst_harness_push(h, frameBuffer(w, hh, i, i * GST_SECOND / 30)), GST_FLOW_OK);
      auto out = pullAll(h);
      auto t = sliceTypes(out);
      if (!t.empty() && t.front() == 5)
        idrs.push_back(i);
      unrefAll(out);
    }
    EXPECT_EQ(idrs, c.idrs) << c.name;
    gst_harness_teardown(h);
  }
}

// The Vevo message lengths carried by user-data SEI units in a buffer.
std::vector<uint32_t> vevoMessageLengths(const Bytes &b)
{
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i + 4 < b.size(); i++) {
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 6))
      continue;
    size_t p = i + 4;
    if (b[p++] != 5)
      continue;
    uint32_t size = 0;
    while (p < b.size() && b[p] == 0xff)
      size += 255, p++;
    size += b[p];
    lengths.push_back(size - 16);
  }
  return lengths;
}

GstBuffer *message(size_t n, uint8_t fill)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, n, nullptr);
  gst_buffer_memset(b, 0, fill, n);
  return b;
}

TEST_F(Baseline, VevoMessagesBatchWithinThePacketLimit)
{
  struct Case {
    guint max_bytes;
    std::vector<size_t> sizes;
    std::vector<uint32_t> per_frame;
  } cases[] = {
      {1344, {500, 500, 500}, {1000, 500}},
      {1344, {800, 600, 100}, {800, 700}},
      {1344, {1500, 20}, {20}}, // a message that never fits is refused, the next goes out
      {40, {30, 30}, {30, 30}}, // below 60 bytes: one message per frame
  };
  for (const Case &c : cases) {
    GstHarness *h = encoder(kW, kH);
    g_object_set(h->element, "enable-flux", TRUE, "bitrate", 4000u, "max-bytes-per-packet",
                 c.max_bytes, NULL);
    // The switch happens at the next frame; messages are taken only once it is active.
    ASSERT_EQ(gst_harness_push(h, frameBuffer(kW, kH, 0, 0)), GST_FLOW_OK);
    auto out = pullAll(h);
    unrefAll(out);
    for (size_t s : c.sizes) {
      GstBuffer *m = message(s, 0x11);
      g_signal_emit_by_name(h->element, "send-sei", m);
      gst_buffer_unref(m);
    }
    std::vector<uint32_t> got;
    for (int i = 1; i < 5; i++) {
      ASSERT_EQ(gst_harness_push(h, frameBuffer(kW, kH, i, i * GST_SECOND / 30)), GST_FLOW_OK);
      out = pullAll(h);
      for (GstBuffer *b : out)
        for (uint32_t len : vevoMessageLengths(fromBuffer(b)))
          got.push_back(len);
      unrefAll(out);
    }
    EXPECT_EQ(got, c.per_frame) << c.max_bytes;
    gst_harness_teardown(h);
  }
}

TEST_F(Baseline, SlicesAreOneBufferEachWithTheSeiBehindTheMarkedLast)
{
  GstHarness *h = encoder(320, 240);
  g_object_set(h->element, "enable-flux", TRUE, "bitrate", 3000u, "max-bytes-per-packet", 500u,
               NULL);
  ASSERT_EQ(gst_harness_push(h, frameBuffer(320, 240, 0, 0)), GST_FLOW_OK);
  auto out = pullAll(h);
  unrefAll(out);
  GstBuffer *m = message(24, 0x5a);
  g_signal_emit_by_name(h->element, "send-sei", m);
  gst_buffer_unref(m);
  // An IDR picture of this size needs several slices of 500 bytes.
  gst_harness_push_upstream_event(
      h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli")));
  ASSERT_EQ(gst_harness_push(h, frameBuffer(320, 240, 1, GST_SECOND)), GST_FLOW_OK);
  out = pullAll(h);
  std::vector<GstBuffer *> slices;
  for (GstBuffer *b : out) {
    const int t = firstNalType(fromBuffer(b));
    if (t == 1 || t == 5)
      slices.push_back(b);
  }
  ASSERT_GE(slices.size(), 2u);
  for (size_t i = 0; i < slices.size(); i++) {
    const Bytes bytes = fromBuffer(slices[i]);
    const bool last = i + 1 == slices.size();
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(slices[i], GST_BUFFER_FLAG_MARKER), last) << i;
    const auto types = nalTypes(bytes);
    if (last) {
      ASSERT_GE(types.size(), 2u);
      EXPECT_EQ(types.back(), 6);
      EXPECT_EQ(vevoMessageLengths(bytes), (std::vector<uint32_t>{24}));
    } else {
      EXPECT_EQ(types.size(), 1u);
    }
  }
  unrefAll(out);
  gst_harness_teardown(h);
}

TEST_F(Baseline, VevoAnnouncesFrameTypesOncePerChange)
{
  GstHarness *h = encoder(kW, kH);
  g_object_set(h->element, "enable-flux", TRUE, "long-term-period", 4u, NULL);
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) {
    ASSERT_EQ(gst_harness_push(h, frameBuffer(kW, kH, i, i * GST_SECOND / 30)), GST_FLOW_OK);
    auto out = pullAll(h);
    unrefAll(out);
    while (GstEvent *e = gst_harness_try_pull_event(h)) {
      if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_DOWNSTREAM)
        names.push_back(gst_structure_get_name(gst_event_get_structure(e)));
      gst_event_unref(e);
    }
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "frame-type-i");
  EXPECT_EQ(names[1], "frame-type-p");
  EXPECT_NE(std::find(names.begin(), names.end(), "frame-type-long-term"), names.end());
  for (size_t i = 1; i < names.size(); i++)
    EXPECT_NE(names[i], names[i - 1]);
  gst_harness_teardown(h);
}

// --- decoder ---

struct Unit {
  Bytes bytes;
  guint start;
};

void collect(const guint8 *data, gsize size, guint start, gpointer user)
{
  static_cast<std::vector<Unit> *>(user)->push_back({Bytes(data, data + size), start});
}

TEST(DecoderSplit, StartCodesAndAccessUnits)
{
  struct Case {
    Bytes in;
    std::vector<Unit> out;
  } cases[] = {
      {{0, 0, 0, 1, 0x65, 0xaa}, {{{0x65, 0xaa}, 4}}},
      {{0, 0, 1, 0x41, 0xbb}, {{{0x41, 0xbb}, 3}}},
      {{0, 1, 0x41}, {{{0x41}, 2}}},
      {{0x41, 0x9a, 0x00}, {{{0x41, 0x9a, 0x00}, 0}}}, // no start code: the whole buffer
      {{0, 0, 0}, {{{0, 0, 0}, 0}}},
      {{0, 0, 0, 1}, {}}, // nothing after the start code
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3},
       {{{0x67, 1}, 4}, {{0x68, 2}, 4}, {{0x65, 3}, 3}}},
  };
  for (const Case &c : cases) {
    std::vector<Unit> got;
    rux_h264decb_split_nal_units(c.in.data(), c.in.size(), collect, &got);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].bytes, c.out[i].bytes) << i;
      EXPECT_EQ(got[i].start, c.out[i].start) << i;
    }
  }
}

// Encodes frames with our encoder, each NAL unit one buffer.
// @max_bytes: the largest slice, 0 for the encoder's own.
std::vector<GstBuffer *> encodeStream(int w, int h, int frames, guint max_bytes = 0)
{
  GstHarness *enc = encoder(w, h);
  g_object_set(enc->element, "bitrate", 2000u, NULL);
  if (max_bytes)
    g_object_set(enc->element, "max-bytes-per-packet", max_bytes, NULL);
  std::vector<GstBuffer *> units;
  for (int i = 0; i < frames; i++) {
    EXPECT_EQ(gst_harness_push(enc, frameBuffer(w, h, i, i * GST_SECOND / 30)), GST_FLOW_OK);
    auto out = pullAll(enc);
    units.insert(units.end(), out.begin(), out.end());
  }
  gst_harness_teardown(enc);
  return units;
}

void count_signal(gpointer, gpointer, gpointer user)
{
  ++*static_cast<int *>(user);
}
void count_notify(GObject *, GParamSpec *, gpointer user)
{
  ++*static_cast<int *>(user);
}
void count_plain_signal(GstElement *, gpointer user)
{
  ++*static_cast<int *>(user);
}
// A decoder in flux mode on the test clock, at one second, counting its fast picture updates.
GstHarness *flux_decoder(int *updates)
{
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
  g_object_set(dec->element, "enable-flux", TRUE, NULL);
  g_signal_connect(dec->element, "fast-pic-update", G_CALLBACK(count_plain_signal), updates);
  GstTestClock *clock = gst_harness_get_testclock(dec);
  gst_test_clock_set_time(clock, GST_SECOND);
  gst_object_unref(clock);
  return dec;
}

TEST_F(Baseline, DecoderOutputsTheVisibleSizeAndReportsItsHealth)
{
  auto units = encodeStream(640, 360, 5);
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
  gint width = 0;
  g_object_get(dec->element, "width", &width, NULL);
  EXPECT_EQ(width, -1);
  int rtp_time_requests = 0, happy_notifies = 0;
  g_signal_connect(dec->element, "request-current-rtp-time", G_CALLBACK(count_signal),
                   &rtp_time_requests);
  g_signal_connect(dec->element, "notify::happy", G_CALLBACK(count_notify), &happy_notifies);
  int idr_slices = 0;
  guint pictures = 0;
  for (GstBuffer *u : units) {
    if (firstNalType(fromBuffer(u)) == 5)
      idr_slices++;
    pictures += GST_BUFFER_FLAG_IS_SET(u, GST_BUFFER_FLAG_MARKER);
    EXPECT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  }
  EXPECT_EQ(gst_harness_push(dec, gst_buffer_new()), GST_FLOW_OK); // dropped unread
  EXPECT_EQ(rtp_time_requests, idr_slices);
  EXPECT_GE(happy_notifies, static_cast<int>(units.size()));
  EXPECT_GE(pictures, 4u);
  EXPECT_EQ(gst_harness_buffers_in_queue(dec), pictures);
  GstCaps *caps = gst_pad_get_current_caps(dec->sinkpad);
  ASSERT_NE(caps, nullptr);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  gint w = 0, h = 0;
  gst_structure_get_int(s, "width", &w);
  gst_structure_get_int(s, "height", &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  gst_caps_unref(caps);
  GstBuffer *frame = gst_harness_pull(dec);
  EXPECT_EQ(gst_buffer_get_size(frame), 640u * 360 * 3 / 2);
  gst_buffer_unref(frame);
  gboolean happy = FALSE;
  g_object_get(dec->element, "happy", &happy, "width", &width, NULL);
  EXPECT_TRUE(happy);
  EXPECT_EQ(width, 640);
  gst_harness_teardown(dec);
}

// A new sequence (another size) whose IDR picture lost a slice: the core conceals it and
// withholds every picture until an IDR picture completes. Nothing is shown, so the decoder
// must say it is unhappy, or nobody asks the sender for that IDR picture.
TEST_F(Baseline, DecoderWaitingForAnIdrPictureIsUnhappy)
{
  auto first = encodeStream(kW, kH, 3);
  auto second = encodeStream(2 * kW, 2 * kH, 8, 200);
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
  for (GstBuffer *u : first)
    ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  const guint shown = gst_harness_buffers_received(dec);
  EXPECT_GE(shown, 3u);
  gboolean happy = FALSE;
  g_object_get(dec->element, "happy", &happy, NULL);
  EXPECT_TRUE(happy);
  int idr_slices = 0;
  for (GstBuffer *u : second) {
    // The second slice of the IDR picture is lost.
    if (firstNalType(fromBuffer(u)) == 5 && ++idr_slices == 2) {
      gst_buffer_unref(u);
      continue;
    }
    ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  }
  ASSERT_GE(idr_slices, 2) << "the IDR picture needs several slices";
  EXPECT_EQ(gst_harness_buffers_received(dec), shown);
  g_object_get(dec->element, "happy", &happy, NULL);
  EXPECT_FALSE(happy);
  gst_harness_teardown(dec);
}

// In flux mode the happiness is not announced and an undecodable picture is neither
// acknowledged nor reported out of sync: a new sequence whose IDR picture was lost must still
// reach the sender, as a fast picture update, or the picture stays frozen for good. No repair
// from a reference can follow a lost IDR picture, so the update is asked for with the first
// slice that still completes nothing, and again at most every half second while the picture
// stays frozen. A loss the sender repairs from a reference (the pictures go on completing)
// asks for nothing.
TEST_F(Baseline, FluxDecoderAsksForAPictureWhenTheNewSequenceLostItsIdr)
{
  struct Case {
    const char *name;
    int w, h;               // of the second stream; the first is kW x kH
    guint max_bytes;        // the second stream's slice limit: 0 for one slice a picture
    int lost_idr_slice;     // 1-based; 0: every IDR slice lost, -1: none
    int lost_picture;       // 0-based picture of the second stream lost whole, or -1
    int updates;            // asked for a quarter second after the last picture shown
    int later;              // in all, two seconds after it
    bool frozen;            // nothing of the second stream shown
    bool lost_sets = false; // the second stream's parameter sets lost too
  };
  const Case cases[] = {
      {"new sequence, IDR picture lost", 2 * kW, 2 * kH, 0, 0, -1, 1, 2, true},
      {"new sequence, a slice of its IDR picture lost", 2 * kW, 2 * kH, 200, 2, -1, 1, 2, true},
      {"same sequence, a slice of an IDR picture lost", kW, kH, 200, 2, -1, 0, 0, false},
      {"same sequence, a picture lost", kW, kH, 0, -1, 3, 0, 0, false},
      // Nothing tells of a new sequence: slices that fail for longer than a repair takes (the
      // later ones decode against the old parameter sets, which share their numbers).
      {"new sequence, its parameter sets and IDR picture lost", 2 * kW, 2 * kH, 0, 0, -1, 1, 1,
       false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto first = encodeStream(kW, kH, 3);
    auto second = encodeStream(c.w, c.h, 6, c.max_bytes);
    int updates = 0, notified = 0;
    GstHarness *dec = flux_decoder(&updates);
    g_signal_connect(dec->element, "notify::happy", G_CALLBACK(count_notify), &notified);
    GstTestClock *clock = gst_harness_get_testclock(dec);
    for (GstBuffer *u : first)
      ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
    const guint shown = gst_harness_buffers_received(dec);
    EXPECT_GE(shown, 3u);
    std::vector<GstBuffer *> rest;
    int idr_slices = 0, picture = 0;
    for (GstBuffer *u : second) {
      const int type = firstNalType(fromBuffer(u));
      const bool slice = type == 1 || type == 5;
      const bool idr = type == 5 && (++idr_slices == c.lost_idr_slice || c.lost_idr_slice == 0);
      const bool sets = (type == 7 || type == 8) && c.lost_sets;
      // Pictures count from the IDR picture, each ending with its marked slice.
      const bool lost = slice && picture == c.lost_picture;
      if (slice && GST_BUFFER_FLAG_IS_SET(u, GST_BUFFER_FLAG_MARKER))
        picture++;
      if (idr || lost || sets)
        gst_buffer_unref(u);
      else
        rest.push_back(u);
    }
    ASSERT_LT(rest.size(), second.size());
    if (c.lost_idr_slice > 0) {
      ASSERT_GE(idr_slices, c.lost_idr_slice) << "the IDR picture needs several slices";
    }
    // A quarter second after the last picture, up to the first P picture whole: a loss a
    // reference repairs is the sender's.
    gst_test_clock_set_time(clock, GST_SECOND + GST_SECOND / 4);
    size_t i = 0;
    for (bool p_done = false; i < rest.size() && !p_done; i++) {
      p_done = firstNalType(fromBuffer(rest[i])) == 1 &&
               GST_BUFFER_FLAG_IS_SET(rest[i], GST_BUFFER_FLAG_MARKER);
      ASSERT_EQ(gst_harness_push(dec, rest[i]), GST_FLOW_OK);
    }
    EXPECT_EQ(updates, c.updates);
    // A second and a half later: a picture still frozen is asked for again, once.
    gst_test_clock_set_time(clock, 3 * GST_SECOND);
    for (; i < rest.size(); i++)
      ASSERT_EQ(gst_harness_push(dec, rest[i]), GST_FLOW_OK);
    EXPECT_EQ(updates, c.later);
    if (c.frozen)
      EXPECT_EQ(gst_harness_buffers_received(dec), shown);
    else
      EXPECT_GT(gst_harness_buffers_received(dec), shown);
    EXPECT_EQ(notified, 0) << "flux mode keeps its happiness to itself";
    gst_object_unref(clock);
    gst_harness_teardown(dec);
  }
}

// A key frame lost whole, parameter sets and all, in the middle of a sequence: the pictures
// after it name parameter sets the decoder never got, and nothing decodes before the next key
// frame. That is asked for with the first of them, not after a stall.
TEST_F(Baseline, FluxDecoderAsksAtOnceForAKeyFrameWhoseParameterSetsWereLost)
{
  GstHarness *enc = encoder();
  g_object_set(enc->element, "bitrate", 2000u, NULL);
  std::vector<GstBuffer *> before, lost, after;
  for (int i = 0; i < 24; i++) {
    if (i == 20)
      g_signal_emit_by_name(enc->element, "fast-pic-update");
    ASSERT_EQ(gst_harness_push(enc, frameBuffer(kW, kH, i, i * GST_SECOND / 30)), GST_FLOW_OK);
    auto out = pullAll(enc);
    auto &to = i < 20 ? before : i == 20 ? lost : after;
    to.insert(to.end(), out.begin(), out.end());
  }
  gst_harness_teardown(enc);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(firstNalType(fromBuffer(lost[0])), 7) << "the requested key frame";
  unrefAll(lost);
  int updates = 0;
  GstHarness *dec = flux_decoder(&updates);
  GstTestClock *clock = gst_harness_get_testclock(dec);
  for (GstBuffer *u : before)
    ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  const guint shown = gst_harness_buffers_received(dec);
  EXPECT_EQ(updates, 0);
  // A tenth of a second later: far sooner than a stall.
  gst_test_clock_set_time(clock, GST_SECOND + GST_SECOND / 10);
  for (GstBuffer *u : after)
    ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_received(dec), shown);
  EXPECT_EQ(updates, 1);
  gst_object_unref(clock);
  gst_harness_teardown(dec);
}

TEST_F(Baseline, DecoderDecodesAWholeAccessUnitInOneBuffer)
{
  auto units = encodeStream(kW, kH, 3);
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream,alignment=au");
  Bytes au;
  int pictures = 0;
  for (GstBuffer *u : units) {
    const Bytes b = fromBuffer(u);
    au.insert(au.end(), b.begin(), b.end());
    if (GST_BUFFER_FLAG_IS_SET(u, GST_BUFFER_FLAG_MARKER)) {
      EXPECT_EQ(gst_harness_push(dec, gst_buffer_new_memdup(au.data(), au.size())), GST_FLOW_OK);
      au.clear();
      pictures++;
    }
    gst_buffer_unref(u);
  }
  EXPECT_EQ(gst_harness_buffers_in_queue(dec), static_cast<guint>(pictures));
  gst_harness_teardown(dec);
}

TEST_F(Baseline, DecoderStopsARepeatedSegment)
{
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
  auto units = encodeStream(kW, kH, 1);
  for (GstBuffer *u : units)
    gst_harness_push(dec, u);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  int segments = 0;
  while (GstEvent *e = gst_harness_try_pull_event(dec)) {
    segments += GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT;
    gst_event_unref(e);
  }
  EXPECT_EQ(segments, 1);
  gst_harness_push_event(dec, gst_event_new_segment(&segment));
  segment.start = GST_SECOND;
  gst_harness_push_event(dec, gst_event_new_segment(&segment));
  segments = 0;
  while (GstEvent *e = gst_harness_try_pull_event(dec)) {
    segments += GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT;
    gst_event_unref(e);
  }
  EXPECT_EQ(segments, 1); // the first equals the harness's own and stays behind
  gst_harness_teardown(dec);
}

TEST_F(Baseline, DecoderRefusesPicturesAboveItsLargestSize)
{
  auto units = encodeStream(2048, 1152, 1);
  ASSERT_FALSE(units.empty());
  GstHarness *dec = gst_harness_new("ruxdec_h264b");
  gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
  for (GstBuffer *u : units)
    EXPECT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_in_queue(dec), 0u);
  gboolean error_state = FALSE;
  g_object_get(dec->element, "error-state", &error_state, NULL);
  EXPECT_TRUE(error_state);
  gst_harness_teardown(dec);
}

} // namespace

namespace
{

// One sender's encoder and the far receiver's decoder in flux mode, the decoder's reference
// acknowledgements and out-of-sync reports carried back to the encoder @delay pictures later:
// the Vevo exchange without a network. @lose drops units on the way; a second decoder that gets
// every unit shows what the sender coded.
struct VevoLoop {
  struct Answer {
    int due;
    bool out_of_sync;
    gboolean ack;
    gint frame;
    guint time;
  };
  // What a unit on the way is: its picture, the picture's type as the encoder announced it,
  // and whether it is a slice or the repetition of a long-term marking.
  struct Unit {
    int picture;
    std::string type;
    bool slice, marking;
  };
  struct Shown {
    GstClockTime pts;
    Bytes samples;
    bool happy;
  };
  GstHarness *enc = nullptr, *dec = nullptr, *ref = nullptr;
  std::vector<Answer> pending;
  int picture = 0;
  guint idr_time = 0;
  long answers = 0, out_of_sync = 0;
  std::string type = "frame-type-i";
  std::function<int(int)> delay; // pictures, by the picture the answer is sent at
  std::function<bool(const Unit &)> lose;
  std::vector<Shown> shown;           // the flux decoder's pictures
  std::map<GstClockTime, Bytes> sent; // the sender's pictures, by time
  std::map<std::string, int> types;   // pictures coded, by announced type

  static void on_answer(GstElement *, gboolean ack, gint frame, guint time, gpointer user)
  {
    auto *l = static_cast<VevoLoop *>(user);
    l->pending.push_back({l->picture + l->delay(l->picture), false, ack, frame, time});
    l->answers++;
  }
  static void on_out_of_sync(GstElement *, gint frame, guint time, gpointer user)
  {
    auto *l = static_cast<VevoLoop *>(user);
    l->pending.push_back({l->picture + l->delay(l->picture), true, FALSE, frame, time});
    l->out_of_sync++;
  }
  static void on_rtp_time(GstElement *, guint *value, gpointer user)
  {
    *value = static_cast<VevoLoop *>(user)->idr_time;
  }

  VevoLoop()
  {
    enc = encoder();
    g_object_set(enc->element, "enable-flux", TRUE, "max-ref-frames", 16, "long-term-period", 4u,
                 NULL);
    dec = gst_harness_new("ruxdec_h264b");
    gst_harness_set_src_caps_str(dec, "video/x-h264,stream-format=byte-stream");
    g_object_set(dec->element, "enable-flux", TRUE, NULL);
    g_signal_connect(dec->element, "ack-nack-reference-frame", G_CALLBACK(on_answer), this);
    g_signal_connect(dec->element, "out-of-sync", G_CALLBACK(on_out_of_sync), this);
    g_signal_connect(dec->element, "request-current-rtp-time", G_CALLBACK(on_rtp_time), this);
    ref = gst_harness_new("ruxdec_h264b");
    gst_harness_set_src_caps_str(ref, "video/x-h264,stream-format=byte-stream");
  }
  ~VevoLoop()
  {
    gst_harness_teardown(enc);
    gst_harness_teardown(dec);
    gst_harness_teardown(ref);
  }

  // Codes one picture, hands it to the decoders and answers what is due; the marking
  // repetitions the picture carried.
  int step()
  {
    std::vector<Answer> due;
    for (auto it = pending.begin(); it != pending.end();)
      if (it->due <= picture) {
        due.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    for (const Answer &a : due)
      if (a.out_of_sync)
        g_signal_emit_by_name(enc->element, "out-of-sync", a.frame, a.time);
      else
        g_signal_emit_by_name(enc->element, "acked-nacked-reference-frame", a.ack, a.frame, a.time);
    const GstClockTime pts = GstClockTime(picture) * GST_SECOND / 30;
    EXPECT_EQ(gst_harness_push(enc, frameBuffer(kW, kH, picture, pts)), GST_FLOW_OK);
    while (GstEvent *e = gst_harness_try_pull_event(enc)) {
      if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_DOWNSTREAM)
        type = gst_structure_get_name(gst_event_get_structure(e));
      gst_event_unref(e);
    }
    types[type]++;
    int markings = 0;
    for (GstBuffer *b : pullAll(enc)) {
      // A picture's SEI units ride behind its last slice; the payloader sends every unit in a
      // packet of its own, and the network may lose any of them.
      const Bytes bytes = fromBuffer(b);
      std::vector<size_t> starts;
      for (size_t i = 0; i + 3 < bytes.size(); i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1)
          starts.push_back(i);
      starts.push_back(bytes.size());
      for (size_t k = 0; k + 1 < starts.size(); k++) {
        const Bytes unit(bytes.begin() + long(starts[k]), bytes.begin() + long(starts[k + 1]));
        const int nal = firstNalType(unit);
        const bool marking = nal == 6 && unit.size() > 5 && unit[5] == 7;
        markings += marking;
        GstBuffer *u = gst_buffer_new_memdup(unit.data(), unit.size());
        gst_buffer_copy_into(u, b, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
        EXPECT_EQ(gst_harness_push(ref, gst_buffer_copy_deep(u)), GST_FLOW_OK);
        while (GstBuffer *f = gst_harness_try_pull(ref)) {
          sent[GST_BUFFER_PTS(f)] = fromBuffer(f);
          gst_buffer_unref(f);
        }
        if (lose && lose({picture, type, nal == 1 || nal == 5, marking})) {
          gst_buffer_unref(u);
          continue;
        }
        // The RTP time of the picture, as the sender names its IDR pictures (base 0).
        idr_time = guint(gst_util_uint64_scale(GST_BUFFER_PTS(u), 90000, GST_SECOND));
        EXPECT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
        gboolean happy = FALSE;
        g_object_get(dec->element, "happy", &happy, NULL);
        while (GstBuffer *f = gst_harness_try_pull(dec)) {
          shown.push_back({GST_BUFFER_PTS(f), fromBuffer(f), happy != FALSE});
          gst_buffer_unref(f);
        }
      }
      gst_buffer_unref(b);
    }
    picture++;
    return markings;
  }

  // Pictures the flux decoder showed while it called itself in step with the sender, whose
  // samples are not what the sender coded.
  std::vector<int> happyButWrong() const
  {
    std::vector<int> wrong;
    for (const Shown &s : shown) {
      auto it = sent.find(s.pts);
      if (s.happy && (it == sent.end() || it->second != s.samples))
        wrong.push_back(int(gst_util_uint64_scale_round(s.pts, 30, GST_SECOND)));
    }
    return wrong;
  }
};

} // namespace

// Each P picture repeats the marking of every long-term reference not yet acknowledged, and the
// receiver answers each repetition: with a long-term picture every fifth picture and a round trip
// of R pictures, about R / 5 markings go out with a picture, each answered once. A round trip
// that was long for a while (a call's first seconds) leaves no backlog behind: once the answers
// come in time again, so few markings go out again within a round trip or two.
TEST_F(Baseline, VevoMarkingsFollowTheRoundTripOfTheAcknowledgements)
{
  struct Case {
    const char *name;
    std::function<int(int)> delay;
    int from_second;           // measured from here to the twelfth second
    double markings_a_picture; // at most, on average
  } cases[] = {
      {"a round trip of 6 pictures", [](int) { return 6; }, 1, 1.5},
      {"a round trip of 30 pictures", [](int) { return 30; }, 2, 6.5},
      {"3 s late for the first 2 s, then 6 pictures", [](int p) { return p < 60 ? 90 : 6; }, 6,
       1.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VevoLoop loop;
    loop.delay = c.delay;
    std::vector<int> per_second(12, 0);
    for (int p = 0; p < 360; p++)
      per_second[size_t(p / 30)] += loop.step();
    std::string seconds;
    int measured = 0;
    for (size_t i = 0; i < per_second.size(); i++) {
      seconds += " " + std::to_string(per_second[i]);
      if (int(i) >= c.from_second)
        measured += per_second[i];
    }
    const int pictures = (12 - c.from_second) * 30;
    EXPECT_LE(measured, c.markings_a_picture * pictures) << "markings a second:" << seconds;
    // Every marking is answered, and nothing is lost: no loss of sync.
    EXPECT_GE(loop.answers, long(std::accumulate(per_second.begin(), per_second.end(), 0)));
    EXPECT_EQ(loop.out_of_sync, 0);
  }
}

// Losses around a long-term picture, the answers a round trip of 6 pictures late. The pictures
// a long-term index names travel in the markings repeated behind the next pictures' slices: a
// decoder that lost the long-term picture decodes the next one from the older picture it holds
// under that index, and learns so from the first repeated marking that gets through. Pictures
// it shows as in step with the sender after that are the sender's, and the repair needs no
// IDR picture: a long-term picture decoded from the wrong one is reported lost, not
// acknowledged, and the sender does not predict from it.
TEST_F(Baseline, VevoPicturesCalledInStepAreTheSendersAfterLoss)
{
  using Unit = VevoLoop::Unit;
  struct Case {
    const char *name;
    std::function<bool(const Unit &, int lost_at)> lose;
    size_t wrong_at_most; // the pictures decoded before a repeated marking arrives
  } cases[] = {
      {"a short-term picture", [](const Unit &u, int at) { return u.slice && u.picture == at + 1; },
       0},
      {"a long-term picture", [](const Unit &u, int at) { return u.slice && u.picture == at; }, 1},
      {"a long-term picture and the next picture's markings",
       [](const Unit &u, int at) {
         return (u.slice && u.picture == at) || (u.marking && u.picture == at + 1);
       },
       2},
      {"a long-term picture and the markings of the next five, past the next long-term one",
       [](const Unit &u, int at) {
         return (u.slice && u.picture == at) ||
                (u.marking && u.picture > at && u.picture <= at + 5);
       },
       6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VevoLoop loop;
    loop.delay = [](int) { return 6; };
    // Past the first long-term indices, so that the lost picture's index names an older one.
    int lost_at = -1;
    loop.lose = [&](const Unit &u) {
      if (lost_at < 0 && u.picture >= 100 && u.type == "frame-type-long-term")
        lost_at = u.picture;
      return lost_at >= 0 && c.lose(u, lost_at);
    };
    for (int p = 0; p < 200; p++)
      loop.step();
    ASSERT_GE(lost_at, 100);
    const std::vector<int> wrong = loop.happyButWrong();
    EXPECT_TRUE(wrong.empty() || wrong.back() <= lost_at + int(c.wrong_at_most))
        << wrong.size() << " pictures from " << wrong.front() << " to " << wrong.back()
        << ", the picture lost " << lost_at;
    ASSERT_FALSE(loop.shown.empty());
    EXPECT_EQ(loop.shown.back().samples, loop.sent[loop.shown.back().pts]);
    EXPECT_EQ(loop.types["frame-type-i"], 1);
  }
}

// An IDR picture asked for in the middle of a call loses one of its slices: it is concealed,
// and its repeated marking is answered with a negative acknowledgement, like the picture itself.
// Acknowledged, it would be the only reference the sender may repair from, and every repair
// from it would be out of sync again.
TEST_F(Baseline, VevoDamagedIdrPictureIsNotAcknowledged)
{
  VevoLoop loop;
  loop.delay = [](int) { return 6; };
  g_object_set(loop.enc->element, "bitrate", 3000u, "max-bytes-per-packet", 200u, NULL);
  const int idr_at = 100;
  int slices = 0;
  loop.lose = [&](const VevoLoop::Unit &u) {
    return u.picture == idr_at && u.slice && ++slices == 2;
  };
  for (int p = 0; p < 200; p++) {
    if (p == idr_at)
      g_signal_emit_by_name(loop.enc->element, "fast-pic-update");
    loop.step();
  }
  ASSERT_GE(slices, 2);
  EXPECT_TRUE(loop.happyButWrong().empty());
  int unhappy = 0;
  for (const VevoLoop::Shown &s : loop.shown)
    unhappy += !s.happy;
  // Out of step for about a round trip and a key-frame pace, not to the end.
  EXPECT_LE(unhappy, 30);
  ASSERT_FALSE(loop.shown.empty());
  EXPECT_TRUE(loop.shown.back().happy);
  EXPECT_EQ(loop.shown.back().samples, loop.sent[loop.shown.back().pts]);
}

// A sender's encoder made anew for another size numbers its parameter sets from 0 again, as
// at the start of the call. When the new sets are lost and the IDR picture arrives, the
// decoder holds sets of those numbers from an earlier sequence, of another size: the picture
// decoded with them is not the sender's, whether its slice runs past the picture they describe
// or ends short of it, and is acknowledged to no one. Acknowledged, it would be the reference
// the sender repairs from, and every repair would be out of sync until the call's end.
TEST_F(Baseline, VevoIdrPictureDecodedWithAnotherSequencesSetsIsNotAcknowledged)
{
  struct Case {
    const char *name;
    int w, h;   // the first sequence's size, whose sets the decoder keeps
    int w2, h2; // the second one's, whose sets are lost
  } cases[] = {
      {"the sets kept describe a smaller picture", kW, kH, 2 * kW, 2 * kH},
      {"the sets kept describe a larger picture", 2 * kW, 2 * kH, kW, kH},
  };
  const auto flux_stream = [](int w, int h, int frames) {
    GstHarness *enc = encoder(w, h);
    g_object_set(enc->element, "enable-flux", TRUE, "max-ref-frames", 16, "long-term-period", 4u,
                 NULL);
    std::vector<GstBuffer *> units;
    for (int i = 0; i < frames; i++) {
      // A still, even picture, as a test card's: every macroblock of it parses alike wherever
      // the sets in hand place it.
      GstBuffer *b = gst_buffer_new_allocate(nullptr, size_t(w * h * 3 / 2), nullptr);
      gst_buffer_memset(b, 0, 0x70, size_t(w * h));
      gst_buffer_memset(b, size_t(w * h), 0x80, size_t(w * h / 2));
      GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
      EXPECT_EQ(gst_harness_push(enc, b), GST_FLOW_OK);
      auto out = pullAll(enc);
      units.insert(units.end(), out.begin(), out.end());
    }
    gst_harness_teardown(enc);
    return units;
  };
  struct Ack {
    gboolean ack;
    gint frame;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int updates = 0;
    GstHarness *dec = flux_decoder(&updates);
    std::vector<Ack> acks;
    g_signal_connect(dec->element, "ack-nack-reference-frame",
                     G_CALLBACK(+[](GstElement *, gboolean ack, gint frame, guint, gpointer user) {
                       static_cast<std::vector<Ack> *>(user)->push_back({ack, frame});
                     }),
                     &acks);
    for (GstBuffer *u : flux_stream(c.w, c.h, 3))
      ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
    ASSERT_FALSE(acks.empty());
    EXPECT_TRUE(acks.front().ack) << "the first sequence's IDR picture";
    acks.clear();
    int idr_slices = 0;
    for (GstBuffer *u : flux_stream(c.w2, c.h2, 3)) {
      const int type = firstNalType(fromBuffer(u));
      idr_slices += type == 5;
      if (type == 7 || type == 8) {
        gst_buffer_unref(u);
        continue;
      }
      ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
    }
    ASSERT_GE(idr_slices, 1);
    for (const Ack &a : acks)
      EXPECT_FALSE(a.ack && a.frame == 0) << "the second sequence's IDR picture acknowledged";
    gboolean happy = TRUE;
    g_object_get(dec->element, "happy", &happy, NULL);
    EXPECT_FALSE(happy);
    gst_harness_teardown(dec);
  }
}

namespace
{

struct Requests {
  GstTestClock *clock;
  std::vector<GstClockTime> at; // test-clock times of the picture requests
};

void on_request(GstElement *, Requests *r)
{
  r->at.push_back(gst_clock_get_time(GST_CLOCK(r->clock)));
}

void on_out_of_sync_request(GstElement *, gint, guint, gpointer user)
{
  on_request(nullptr, static_cast<Requests *>(user));
}

void on_fast_update_request(GstElement *, gpointer user)
{
  on_request(nullptr, static_cast<Requests *>(user));
}

} // namespace

// A picture lost: every later one completes out of sync until the sender's repair arrives, a
// round trip later. The decoder tells the sender while it lasts, but an out-of-sync report asks
// for a picture like a fast picture update, and goes out at most once per 400 ms after any.
TEST_F(Baseline, FluxDecoderPacesItsPictureRequests)
{
  auto units = encodeStream(kW, kH, 60);
  int updates = 0;
  GstHarness *dec = flux_decoder(&updates);
  Requests requests{gst_harness_get_testclock(dec), {}};
  g_signal_connect(dec->element, "out-of-sync", G_CALLBACK(on_out_of_sync_request), &requests);
  g_signal_connect(dec->element, "fast-pic-update", G_CALLBACK(on_fast_update_request), &requests);
  int picture = 0;
  for (GstBuffer *u : units) {
    const int type = firstNalType(fromBuffer(u));
    const bool slice = type == 1 || type == 5;
    const bool last = slice && GST_BUFFER_FLAG_IS_SET(u, GST_BUFFER_FLAG_MARKER);
    if (slice && picture == 3) {
      gst_buffer_unref(u);
    } else {
      ASSERT_EQ(gst_harness_push(dec, u), GST_FLOW_OK);
    }
    if (last) {
      picture++;
      gst_test_clock_advance_time(requests.clock, GST_SECOND / 30);
    }
  }
  // 56 pictures out of sync over 1.9 s: asked at once, then every 400 ms.
  EXPECT_GE(requests.at.size(), 4u);
  EXPECT_LE(requests.at.size(), 5u);
  for (size_t i = 1; i < requests.at.size(); i++)
    EXPECT_GE(requests.at[i] - requests.at[i - 1], 400 * GST_MSECOND) << i;
  gst_object_unref(requests.clock);
  gst_harness_teardown(dec);
}
