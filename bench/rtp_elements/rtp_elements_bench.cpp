// Packets per second of 1,200-byte RTP through our SRTP and FEC elements, send side
// (ruxsrtpencoder -> ruxrtpfecencoder) and receive side (ruxrtpfecdecoder -> ruxsrtpdecoder),
// beside GStreamer's srtpenc -> rtpulpfecenc and rtpstorage -> rtpulpfecdec -> srtpdec in the
// same run. speed_ratio is reference time over ours: above 1, ours is faster.
#include <benchmark/benchmark.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ruxrtp.h"

namespace
{

const uint32_t kSsrc = 0x0BE7C0DE;
const size_t kPacket = 1200;
const size_t kBatch = 400;
const char kCaps[] = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,"
                     "payload=96,ssrc=(uint)199737566";

std::vector<uint8_t> keySalt()
{
  std::vector<uint8_t> k(30);
  for (size_t i = 0; i < k.size(); i++)
    k[i] = uint8_t(0x31 + 7 * i);
  return k;
}

std::string cryptoText()
{
  std::string s = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|";
  char d[3];
  for (uint8_t v : keySalt()) {
    std::snprintf(d, sizeof d, "%02X", v);
    s += d;
  }
  return s;
}

GstBuffer *keyBuffer()
{
  const auto k = keySalt();
  return gst_buffer_new_memdup(k.data(), k.size());
}

// One element under a harness; configure runs before the caps arrive.
template <typename F>
GstHarness *stage(const char *factory, const char *sink, const char *src, const char *caps,
                  F configure)
{
  GstElement *e = gst_element_factory_make(factory, nullptr);
  if (!e)
    std::abort();
  configure(e);
  GstHarness *h = gst_harness_new_with_element(e, sink, src);
  gst_object_unref(e);
  gst_harness_set_src_caps_str(h, caps);
  return h;
}

// Each side: its send stages, then its receive stages, every packet handed on in order.
struct Side {
  std::vector<GstHarness *> send, receive;
};

Side ours()
{
  const std::string text = cryptoText();
  Side s;
  s.send.push_back(stage("ruxsrtpencoder", "sink", "src", kCaps, [&](GstElement *e) {
    g_object_set(e, "crypto-settings", text.c_str(), nullptr);
  }));
  s.send.push_back(stage("ruxrtpfecencoder", "sink", "src", kCaps,
                         [](GstElement *e) { g_object_set(e, "enabled", TRUE, nullptr); }));
  s.receive.push_back(stage("ruxrtpfecdecoder", "sink", "src", kCaps,
                            [](GstElement *e) { g_object_set(e, "enabled", TRUE, nullptr); }));
  s.receive.push_back(stage("ruxsrtpdecoder", "sink", "src", kCaps, [&](GstElement *e) {
    g_object_set(e, "crypto-settings", text.c_str(), nullptr);
  }));
  return s;
}

// GStreamer's FEC encoder renumbers the media packets, which SRTP authenticates, so its
// chain runs FEC inside SRTP: rtpulpfecenc -> srtpenc, srtpdec -> rtpulpfecdec (as rtpbin
// places them). The work per packet is the same.
Side reference()
{
  Side s;
  s.send.push_back(stage("rtpulpfecenc", "sink", "src", kCaps, [](GstElement *e) {
    g_object_set(e, "pt", 22u, "percentage", 25u, nullptr);
  }));
  s.send.push_back(stage("srtpenc", "rtp_sink_0", "rtp_src_0", kCaps, [](GstElement *e) {
    GstBuffer *key = keyBuffer();
    g_object_set(e, "key", key, nullptr);
    gst_buffer_unref(key);
    gst_util_set_object_arg(G_OBJECT(e), "rtp-cipher", "aes-128-icm");
    gst_util_set_object_arg(G_OBJECT(e), "rtp-auth", "hmac-sha1-80");
  }));
  std::string srtpCaps = kCaps;
  srtpCaps.replace(0, std::strlen("application/x-rtp"), "application/x-srtp");
  GString *hex = g_string_new(nullptr);
  for (uint8_t v : keySalt())
    g_string_append_printf(hex, "%02x", v);
  srtpCaps += std::string(",roc=(uint)0,srtp-key=(buffer)") + hex->str +
              ",srtp-cipher=aes-128-icm,srtp-auth=hmac-sha1-80,srtcp-cipher=aes-128-icm,"
              "srtcp-auth=hmac-sha1-80";
  g_string_free(hex, TRUE);
  s.receive.push_back(
      stage("srtpdec", "rtp_sink", "rtp_src", srtpCaps.c_str(), [](GstElement *) {}));
  GstHarness *fec = gst_harness_new_parse("rtpstorage ! rtpulpfecdec pt=22");
  gst_harness_set_src_caps_str(fec, kCaps);
  s.receive.push_back(fec);
  return s;
}

void teardown(Side &s)
{
  for (GstHarness *h : s.send)
    gst_harness_teardown(h);
  for (GstHarness *h : s.receive)
    gst_harness_teardown(h);
}

// Every buffer through the stages in turn; what the last stage gives out.
std::vector<GstBuffer *> through(const std::vector<GstHarness *> &stages,
                                 std::vector<GstBuffer *> buffers)
{
  for (GstHarness *h : stages) {
    std::vector<GstBuffer *> next;
    next.reserve(buffers.size() + buffers.size() / 2);
    for (GstBuffer *b : buffers) {
      gst_harness_push(h, b);
      while (GstBuffer *o = gst_harness_try_pull(h))
        next.push_back(o);
    }
    buffers.swap(next);
  }
  return buffers;
}

// One batch of fresh packets through a side; the count of packets that came out.
struct Timing {
  double send = 0, receive = 0;
  size_t out = 0;
};

void runBatch(Side &s, uint16_t *seq, uint32_t *ts, Timing *t)
{
  using clock = std::chrono::steady_clock;
  std::vector<GstBuffer *> plain;
  plain.reserve(kBatch);
  for (size_t i = 0; i < kBatch; i++) {
    GstBuffer *b = gst_buffer_new_allocate(nullptr, kPacket, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    std::memset(map.data, int(i), kPacket);
    map.data[0] = 0x80;
    map.data[1] = uint8_t(96 | ((i % 4) == 3 ? 0x80 : 0));
    GST_WRITE_UINT16_BE(map.data + 2, *seq);
    GST_WRITE_UINT32_BE(map.data + 4, *ts);
    GST_WRITE_UINT32_BE(map.data + 8, kSsrc);
    gst_buffer_unmap(b, &map);
    GST_BUFFER_PTS(b) = GstClockTime(*ts) * GST_SECOND / 90000;
    (*seq)++;
    if ((i % 4) == 3)
      *ts += 3000;
    plain.push_back(b);
  }
  auto t0 = clock::now();
  std::vector<GstBuffer *> wire = through(s.send, std::move(plain));
  auto t1 = clock::now();
  std::vector<GstBuffer *> out = through(s.receive, std::move(wire));
  auto t2 = clock::now();
  // Media packets only: GStreamer's FEC decoder passes FEC packets on.
  for (GstBuffer *b : out) {
    guint8 pt = 0;
    gst_buffer_extract(b, 1, &pt, 1);
    t->out += (pt & 0x7f) == 96;
    gst_buffer_unref(b);
  }
  t->send += std::chrono::duration<double>(t1 - t0).count();
  t->receive += std::chrono::duration<double>(t2 - t1).count();
}

void BM_RtpElements(benchmark::State &state)
{
  static bool initialised = false;
  if (!initialised) {
    gst_init(nullptr, nullptr);
    rux_rtp_plugin_init(nullptr);
    initialised = true;
  }
  Side o = ours(), r = reference();
  uint16_t seqO = 1, seqR = 1;
  uint32_t tsO = 0, tsR = 0;
  Timing to, tr;
  size_t packets = 0;
  for (auto _ : state) {
    runBatch(o, &seqO, &tsO, &to);
    runBatch(r, &seqR, &tsR, &tr);
    packets += kBatch;
  }
  teardown(o);
  teardown(r);
  // Every packet must come back on both sides, or the numbers mean nothing.
  if (to.out != packets || tr.out != packets) {
    std::fprintf(stderr, "ours %zu, gstreamer %zu of %zu packets\n", to.out, tr.out, packets);
    state.SkipWithError("packets lost on the way");
  }
  const double oursSec = to.send + to.receive, refSec = tr.send + tr.receive;
  state.counters["ours_pps"] = double(packets) / oursSec;
  state.counters["gstreamer_pps"] = double(packets) / refSec;
  state.counters["send_ratio"] = tr.send / to.send;
  state.counters["receive_ratio"] = tr.receive / to.receive;
  state.counters["speed_ratio"] = refSec / oursSec;
}

} // namespace

BENCHMARK(BM_RtpElements)
    ->Name("SrtpFec1200/ours_vs_gstreamer")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
