// The H.263 elements against GStreamer's and FFmpeg's own: gst-inspect-1.0 on the loadable
// module, our encoder over RTP on loopback UDP into avdec_h263 and our decoder side by side,
// FFmpeg's streams through the payloaders into our decoder, "rtcp-pli" and packet loss.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kez_gst_test.h"
#include "kez_psnr.h"
#include "kez_temp_files.h"
#include "alg.h"
#include "h263codec.h"
#include "h263dec.h"
#include "h263enc.h"
#include "ruxh263codec.h"

namespace
{

using Bytes = std::vector<uint8_t>;

class H263ElementsInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static const bool registered = rux_h263_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

std::string shell(const std::string &command, bool with_module, int *status)
{
  const kez_test::ToolRun r = kez_test::run_shell(
      command, with_module ? kez_test::gst_module_env("gst-registry-h263.bin") : "");
  *status = r.status;
  return r.out;
}

TEST_F(H263ElementsInterop, InspectShowsBothElementsAtRankNoneWithTheirProperties)
{
  struct Row {
    const char *name;
    std::vector<const char *> texts;
  } rows[] = {
      {"ruxenc_h263",
       {"Rank                     none (0)", "BRASOLIN TELECOM H.263 encoder", "plustype",
        "bitrate", "framerate", "forced-intra-period", "ratecontrol-mode", "target-mpi",
        "fixed-quant", "target-buffer-level", "min-q", "max-q", "gob-every", "h263p"}},
      {"ruxdec_h263",
       {"Rank                     none (0)", "BRASOLIN TELECOM H.263 decoder", "error-state",
        "happy", "video/x-h263"}},
  };
  for (const Row &r : rows) {
    int status = -1;
    const std::string out =
        shell(std::string("timeout 120 gst-inspect-1.0 ") + r.name, true, &status);
    ASSERT_EQ(status, 0) << out;
    for (const char *t : r.texts)
      EXPECT_NE(out.find(t), std::string::npos) << r.name << ": " << t << "\n" << out;
  }
}

GstElement *parse(const std::string &description)
{
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
  if (error)
    g_error_free(error);
  return p;
}

// Pictures an appsink received, as packed I420.
struct Frames {
  std::mutex lock;
  std::vector<Bytes> pictures;
  int width = 0, height = 0;
};

GstFlowReturn on_sample(GstAppSink *sink, gpointer data)
{
  auto *f = static_cast<Frames *>(data);
  GstSample *s = gst_app_sink_pull_sample(sink);
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(s));
  GstVideoFrame frame;
  if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    Bytes b;
    for (int p = 0; p < 3; p++) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      const auto *d = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      for (int y = 0; y < ph; y++)
        b.insert(b.end(), d + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p),
                 d + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) + pw);
    }
    gst_video_frame_unmap(&frame);
    std::lock_guard<std::mutex> g(f->lock);
    f->pictures.push_back(std::move(b));
    f->width = w;
    f->height = h;
  }
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

void watch(GstElement *pipeline, const char *name, Frames *f)
{
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  GstAppSinkCallbacks cb = {};
  cb.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, f, nullptr);
  gst_object_unref(sink);
}

// An error message on the bus, or "" when there is none; sets *eos at EOS.
std::string bus_problem(GstElement *pipeline, bool *eos)
{
  std::string problem;
  GstBus *bus = gst_element_get_bus(pipeline);
  while (GstMessage *m = gst_bus_pop_filtered(
             bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      *eos = true;
    } else {
      GError *e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      problem += std::string(GST_OBJECT_NAME(m->src)) + ": " + e->message + "\n";
      g_error_free(e);
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return problem;
}

std::string run_to_eos(GstElement *pipeline, int seconds)
{
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const gint64 deadline =
      g_get_monotonic_time() + kez_test::deadline_ms(seconds * 1000) * G_TIME_SPAN_MILLISECOND;
  bool eos = false;
  std::string problem;
  while (!eos && problem.empty() && g_get_monotonic_time() < deadline) {
    problem = bus_problem(pipeline, &eos);
    g_usleep(20000);
  }
  if (!eos && problem.empty())
    problem = "no EOS in time";
  return problem;
}

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

double worst_psnr(Frames &a, Frames &b)
{
  double worst = 99;
  const size_t n = std::min(a.pictures.size(), b.pictures.size());
  for (size_t i = 0; i < n; i++)
    worst = std::min(
        worst, kez_psnr_i420_min(a.pictures[i].data(), b.pictures[i].data(), a.width, a.height));
  return worst;
}

// Five seconds in real time: past the encoder's forced intra picture after 132, with P
// pictures on both sides of it.
constexpr int kRtpPictures = 150;

TEST_F(H263ElementsInterop, OurEncoderOverRtpDecodesAlikeInAvdecAndOurDecoder)
{
  struct Row {
    int w, h;
    bool plus;
  } rows[] = {{352, 288, false}, {640, 480, true}};
  for (const Row &r : rows) {
    const char *depay = r.plus ? "rtph263pdepay" : "rtph263depay";
    const char *pay = r.plus ? "rtph263ppay" : "rtph263pay";
    const char *name = r.plus ? "H263-1998" : "H263";
    const int pt = r.plus ? 96 : 34;
    GSocket *socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress *any = g_inet_socket_address_new(lo, 0);
    g_socket_bind(socket, any, FALSE, nullptr);
    g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20, nullptr);
    GSocketAddress *bound = g_socket_get_local_address(socket, nullptr);
    const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(lo);
    GstElement *receiver = parse(
        std::string("udpsrc name=udp caps=\"application/x-rtp,media=video,clock-rate=90000,"
                    "encoding-name=") +
        name + ",payload=" + std::to_string(pt) + "\" ! rtpjitterbuffer latency=500 ! " + depay +
        " ! tee name=t t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
        "avdec_h263 ! video/x-raw,format=I420 ! appsink name=ref sync=false "
        "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! ruxdec_h263 ! "
        "appsink name=ours sync=false");
    GstElement *udp = gst_bin_get_by_name(GST_BIN(receiver), "udp");
    g_object_set(udp, "socket", socket, "close-socket", FALSE, nullptr);
    gst_object_unref(udp);
    Frames ours, ref;
    watch(receiver, "ours", &ours);
    watch(receiver, "ref", &ref);
    gst_element_set_state(receiver, GST_STATE_PLAYING);
    GstElement *sender =
        parse("videotestsrc pattern=ball num-buffers=" + std::to_string(kRtpPictures) +
              " ! video/x-raw,format=I420,framerate=30/1,"
              "width=" +
              std::to_string(r.w) + ",height=" + std::to_string(r.h) +
              " ! ruxenc_h263 name=enc bitrate=1500 " + (r.plus ? "plustype=true" : "") + " ! " +
              pay + " pt=" + std::to_string(pt) +
              " ! udpsink host=127.0.0.1 sync=true port=" + std::to_string(port));
    std::atomic<int> sent{0};
    GstElement *enc = gst_bin_get_by_name(GST_BIN(sender), "enc");
    GstPad *pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &sent, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
    EXPECT_EQ(run_to_eos(sender, 120), "") << r.w;
    // Both decoders drain their queues after the sender's end; a loaded machine takes longer.
    const gint64 deadline =
        g_get_monotonic_time() + kez_test::deadline_ms(30000) * G_TIME_SPAN_MILLISECOND;
    while (g_get_monotonic_time() < deadline) {
      {
        std::lock_guard<std::mutex> g1(ours.lock), g2(ref.lock);
        if (ours.pictures.size() >= size_t(sent.load()) &&
            ref.pictures.size() >= size_t(sent.load()))
          break;
      }
      g_usleep(20000);
    }
    g_usleep(300000);
    bool eos = false;
    EXPECT_EQ(bus_problem(receiver, &eos), "") << r.w;
    gst_element_set_state(sender, GST_STATE_NULL);
    gst_element_set_state(receiver, GST_STATE_NULL);
    gst_object_unref(sender);
    gst_object_unref(receiver);
    g_object_unref(socket);
    EXPECT_GT(sent.load(), kRtpPictures * 5 / 6) << r.w;
    EXPECT_EQ(ours.pictures.size(), size_t(sent.load())) << r.w;
    EXPECT_EQ(ref.pictures.size(), size_t(sent.load())) << r.w;
    EXPECT_EQ(ours.width, r.w);
    const double worst = worst_psnr(ours, ref);
    EXPECT_GE(worst, 45.0) << r.w;
    std::printf("%dx%d: %d pictures sent, worst PSNR between the decoders %.2f dB\n", r.w, r.h,
                sent.load(), worst);
  }
}

TEST_F(H263ElementsInterop, FfmpegStreamsThroughThePayloadersIntoOurDecoder)
{
  KezTempDir dir("h263elements");
  struct Row {
    const char *codec, *pay, *depay, *size, *caps;
    int w, h;
  } rows[] = {
      {"h263", "rtph263pay", "rtph263depay", "352x288", "video/x-h263,variant=itu,h263version=h263",
       352, 288},
      {"h263p", "rtph263ppay", "rtph263pdepay", "640x480", "video/x-h263,variant=itu", 640, 480}};
  for (const Row &r : rows) {
    const std::string stream = (dir.path / (std::string(r.codec) + ".263")).string();
    const std::string yuv = (dir.path / (std::string(r.codec) + ".yuv")).string();
    int status = -1;
    shell(std::string("ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc2=size=") +
              r.size + ":rate=30 -frames:v 60 -g 30 -c:v " + r.codec + " -b:v 1M -f h263 " + stream,
          false, &status);
    ASSERT_EQ(status, 0) << r.codec;
    shell("ffmpeg -hide_banner -nostdin -v error -y -f h263 -i " + stream +
              " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + yuv,
          false, &status);
    ASSERT_EQ(status, 0);
    GstElement *p =
        parse("filesrc location=" + stream + " ! h263parse ! " + r.caps + " ! " + r.pay + " ! " +
              r.depay + " ! ruxdec_h263 ! appsink name=ours sync=false");
    Frames ours;
    watch(p, "ours", &ours);
    EXPECT_EQ(run_to_eos(p, 120), "") << r.codec;
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    const Bytes all = kez_read_file(yuv);
    const size_t pic = static_cast<size_t>(r.w) * r.h * 3 / 2;
    ASSERT_EQ(ours.pictures.size(), all.size() / pic) << r.codec;
    double worst = 99;
    for (size_t i = 0; i < ours.pictures.size(); i++)
      worst = std::min(worst, kez_psnr_i420_min(ours.pictures[i].data(), &all[i * pic], r.w, r.h));
    EXPECT_GE(worst, 45.0) << r.codec;
  }
}

struct LossWatch {
  GstPad *encoder_src;
  std::mutex lock;
  std::vector<bool> happy;
};

void on_happy(GObject *dec, GParamSpec *, gpointer data)
{
  auto *w = static_cast<LossWatch *>(data);
  gboolean h = TRUE;
  g_object_get(dec, "happy", &h, nullptr);
  bool ask = false;
  {
    std::lock_guard<std::mutex> g(w->lock);
    if (w->happy.empty() || w->happy.back() != bool(h)) {
      w->happy.push_back(h);
      ask = !h;
    }
  }
  // What the media pipeline does when its decoder turns unhappy.
  if (ask)
    gst_pad_send_event(w->encoder_src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                            gst_structure_new_empty("rtcp-pli")));
}

TEST_F(H263ElementsInterop, LossMakesTheDecoderUnhappyAndAnRtcpPliRefreshesIt)
{
  GstElement *p = parse(
      "videotestsrc is-live=true pattern=ball num-buffers=150 ! "
      "video/x-raw,format=I420,width=352,height=288,framerate=30/1 ! "
      "ruxenc_h263 name=enc bitrate=1000 ! rtph263pay pt=34 ! identity drop-probability=0.03 ! "
      "rtpjitterbuffer latency=100 do-lost=true ! rtph263depay ! ruxdec_h263 name=dec ! "
      "fakesink sync=false");
  LossWatch w;
  GstElement *enc = gst_bin_get_by_name(GST_BIN(p), "enc");
  w.encoder_src = gst_element_get_static_pad(enc, "src");
  GstElement *dec = gst_bin_get_by_name(GST_BIN(p), "dec");
  g_signal_connect(dec, "notify::happy", G_CALLBACK(on_happy), &w);
  EXPECT_EQ(run_to_eos(p, 60), "");
  gst_element_set_state(p, GST_STATE_NULL);
  std::vector<bool> seen;
  {
    std::lock_guard<std::mutex> g(w.lock);
    seen = w.happy;
  }
  bool unhappy_then_happy = false;
  for (size_t i = 0; i + 1 < seen.size(); i++)
    if (!seen[i] && seen[i + 1])
      unhappy_then_happy = true;
  EXPECT_TRUE(unhappy_then_happy) << "transitions seen: " << seen.size();
  gst_object_unref(w.encoder_src);
  gst_object_unref(enc);
  gst_object_unref(dec);
  gst_object_unref(p);
}

} // namespace

namespace
{

std::vector<Bytes> *packets_out;
uint8_t packet_space[2][1500];
void take_packet(void *, uint8_t *packet, int length, uint8_t **next)
{
  packets_out->emplace_back(packet, packet + length);
  *next = packet == packet_space[0] ? packet_space[1] : packet_space[0];
}

} // namespace

// The encoder core's own packets (command 12) through GStreamer's depayloaders decode in
// FFmpeg to the encoder's reconstruction.
TEST_F(H263ElementsInterop, CorePacketsDepayloadAndDecodeInFfmpegToTheReconstruction)
{
  using namespace kez_h263;
  KezTempDir dir("h263packets");
  for (const bool rfc2429 : {false, true}) {
    const int w = rfc2429 ? 640 : 352, h = rfc2429 ? 480 : 288;
    h263enc_create_params cp = {
        0,      rfc2429 ? 1280 : 704, rfc2429 ? 768 : 576, 2, 0, rfc2429 ? 1 : 0, 1024,
        147456, rfc2429 ? 1 : 0};
    const alg_handle enc = ALG_create(&H263ENC_FXNS, 0, &cp);
    ASSERT_NE(enc, 0u);
    h263enc_dynamic_params p = h263enc_initial_params();
    p.bits_per_picture = 30000;
    ALG_activate(enc);
    ALG_control(enc, H263_CMD_RESET, nullptr);
    ALG_control(enc, H263_CMD_SET_PARAMS, &p);
    ALG_deactivate(enc);
    std::vector<Bytes> packets;
    packets_out = &packets;
    Bytes recon;
    const size_t pic = static_cast<size_t>(w) * h * 3 / 2;
    Bytes frame(pic);
    for (int n = 0; n < 30; n++) {
      for (size_t i = 0; i < pic; i++)
        frame[i] = static_cast<uint8_t>(((i % w) * 2 + (i / w) + 3 * n + ((i * 7919) % 13)) & 0xFF);
      surface s{};
      s.width = static_cast<int16_t>(w);
      s.height = static_cast<int16_t>(h);
      s.luma_stride = static_cast<int16_t>(w);
      s.chroma_stride = static_cast<int16_t>(w / 2);
      s.y = frame.data();
      s.u = s.y + w * h;
      s.v = s.u + (w / 2) * (h / 2);
      h263enc_input_picture in = {0, &s};
      h263enc_output out{};
      h263enc_packetise_args a = {1400, nullptr, packet_space[0], take_packet};
      ALG_activate(enc);
      ALG_control(enc, H263_CMD_SET_INPUT_PICTURE, &in);
      ASSERT_EQ(ALG_control(enc, H263_CMD_PROCESS, nullptr), 0);
      ALG_control(enc, H263_CMD_GET_OUTPUT, &out);
      if (out.bits > 0) {
        EXPECT_EQ(ALG_control(enc, H263_CMD_PACKETISE, &a), 0);
        h263dec_status st{};
        ASSERT_EQ(ALG_control(enc, H263_CMD_GET_RECON, &st), 0);
        for (int p2 = 0; p2 < 3; p2++) {
          const uint8_t *src = p2 == 0 ? st.y : (p2 == 1 ? st.u : st.v);
          const int stride = p2 ? st.chroma_stride : st.luma_stride;
          const int pw = p2 ? w / 2 : w, ph = p2 ? h / 2 : h;
          for (int y = 0; y < ph; y++)
            recon.insert(recon.end(), src + y * stride, src + y * stride + pw);
        }
      }
      ALG_deactivate(enc);
    }
    ALG_delete(enc);
    ASSERT_FALSE(packets.empty());
    const std::string stream = (dir.path / "core.263").string();
    GstElement *pl =
        parse(std::string("appsrc name=src format=time caps=\"application/x-rtp,media=video,"
                          "clock-rate=90000,encoding-name=") +
              (rfc2429 ? "H263-1998,payload=96" : "H263,payload=34") + "\" ! " +
              (rfc2429 ? "rtph263pdepay" : "rtph263depay") + " ! filesink location=" + stream);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pl), "src");
    gst_element_set_state(pl, GST_STATE_PLAYING);
    for (const Bytes &pk : packets) {
      GstBuffer *b = gst_buffer_new_memdup(pk.data(), pk.size());
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
    EXPECT_EQ(run_to_eos(pl, 60), "");
    gst_element_set_state(pl, GST_STATE_NULL);
    gst_object_unref(pl);
    const std::string yuv = (dir.path / "core.yuv").string();
    int status = -1;
    const std::string err = shell("ffmpeg -hide_banner -nostdin -v error -y -f h263 -i " + stream +
                                      " -fps_mode passthrough -f rawvideo -pix_fmt "
                                      "yuv420p " +
                                      yuv,
                                  false, &status);
    EXPECT_EQ(status, 0) << err;
    const Bytes dec = kez_read_file(yuv);
    ASSERT_EQ(dec.size(), recon.size()) << (rfc2429 ? "RFC 2429" : "RFC 2190");
    double worst = 99;
    for (size_t i = 0; i + pic <= dec.size(); i += pic)
      worst = std::min(worst, kez_psnr_i420_min(&dec[i], &recon[i], w, h));
    EXPECT_GE(worst, 45.0);
    std::printf("%s: %zu packets, worst PSNR %.2f dB\n", rfc2429 ? "RFC 2429" : "RFC 2190",
                packets.size(), worst);
  }
}
