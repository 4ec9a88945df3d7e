// ruxenc_h264 and ruxdec_h264 against GStreamer's own elements: gst-inspect-1.0 on the
// loadable module, RTP over loopback UDP into avdec_h264 and our decoder, x264enc and
// openh264enc into both decoders, picture-loss requests seen by ffprobe, packet loss.
#include "ruxh264codec.h"
#include "kez_gst_test.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

class OlvElements : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static bool registered = false;
    if (!registered)
      registered = rux_h264_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

using kez_test::bus_ok;
using kez_test::loopback_socket;
using kez_test::parse_pipeline;
using kez_test::RtpRun;
using kez_test::run_to_eos;
using kez_test::ToolRun;

ToolRun run_tool(const std::string &command, bool with_module)
{
  return kez_test::run_shell(command,
                             with_module ? kez_test::gst_module_env("gst-registry-olv.bin") : "");
}

RtpRun run_rtp(const std::string &source, const std::string &encoder, int frames)
{
  return kez_test::run_h264_rtp(source, encoder, frames, "ruxdec_h264");
}

TEST_F(OlvElements, InspectShowsBothFactoriesWithTheirProperties)
{
  const ToolRun enc = run_tool("timeout 120 gst-inspect-1.0 ruxenc_h264", true);
  ASSERT_EQ(enc.status, 0) << enc.out;
  for (const char *s :
       {"none (0)", "BRASOLIN TELECOM H.264 encoder", "bitrate", "framerate", "max-mbps",
        "max-static-mbps", "intrarate", "byte-stream", "level", "qi", "qplt", "qmin", "qmax",
        "skip-frames", "max-bytes-per-packet", "frame-skipped"})
    EXPECT_NE(enc.out.find(s), std::string::npos) << s << "\n" << enc.out;
  const ToolRun dec = run_tool("timeout 120 gst-inspect-1.0 ruxdec_h264", true);
  ASSERT_EQ(dec.status, 0) << dec.out;
  for (const char *s : {"none (0)", "BRASOLIN TELECOM H.264 decoder", "error-state", "happy"})
    EXPECT_NE(dec.out.find(s), std::string::npos) << s << "\n" << dec.out;
}

TEST_F(OlvElements, OurEncoderOverRtpDecodesIdenticallyInBothDecoders)
{
  const RtpRun run = run_rtp("videotestsrc pattern=ball is-live=false",
                             "video/x-raw,format=I420,framerate=30/1,width=640,height=360 ! "
                             "ruxenc_h264 name=enc_out bitrate=1500",
                             150);
  EXPECT_TRUE(run.problem.empty()) << run.problem;
  EXPECT_GT(run.pictures_sent, 100);
  EXPECT_EQ(run.ours.size(), size_t(run.pictures_sent));
  EXPECT_EQ(run.reference.size(), size_t(run.pictures_sent));
  EXPECT_TRUE(run.ours == run.reference);
}

TEST_F(OlvElements, OtherEncodersOverRtpDecodeLikeAvdec)
{
  const char *encoders[] = {
      "x264enc tune=zerolatency bitrate=1000 key-int-max=30 byte-stream=true ! "
      "video/x-h264,profile=constrained-baseline ! identity name=enc_out",
      "openh264enc bitrate=1000000 ! video/x-h264,profile=constrained-baseline ! "
      "identity name=enc_out",
  };
  for (const char *encoder : encoders) {
    const RtpRun run = run_rtp("videotestsrc pattern=smpte is-live=false",
                               std::string("video/x-raw,format=I420,framerate=30/1,width=640,"
                                           "height=360 ! ") +
                                   encoder,
                               90);
    EXPECT_TRUE(run.problem.empty()) << encoder << "\n" << run.problem;
    EXPECT_EQ(run.pictures_sent, 90) << encoder;
    EXPECT_EQ(run.ours.size(), size_t(run.pictures_sent)) << encoder;
    EXPECT_TRUE(run.ours == run.reference) << encoder;
  }
}

// rtph264pay with config-interval=-1 sends the parameter sets again before every IDR slice;
// a picture cut into slices still comes out once, as from avdec_h264.
TEST_F(OlvElements, ParameterSetsBeforeEveryIdrSliceGiveOnePicturePerPicture)
{
  kez_test::RtpRoad road;
  road.payloader = "rtph264pay mtu=1400 config-interval=-1 pt=96";
  road.receive = "rtpjitterbuffer latency=300 !";
  // Given whole access units in byte-stream form, FFmpeg cuts a picture at such a repeat
  // too; from single units it gives one picture per picture, as from its own avc form.
  road.reference = "h264parse ! video/x-h264,alignment=nal ! avdec_h264";
  const struct {
    const char *encoder;
    int frames;
  } rows[] = {
      {"ruxenc_h264 name=enc_out bitrate=400 max-bytes-per-packet=700", 60},
      {"openh264enc bitrate=400000 slice-mode=n-slices num-slices=2 gop-size=15 ! "
       "video/x-h264,profile=constrained-baseline ! identity name=enc_out",
       90},
  };
  for (const auto &r : rows) {
    const RtpRun run = kez_test::run_h264_rtp(
        "videotestsrc pattern=ball motion=sweep is-live=false",
        std::string("video/x-raw,format=I420,width=352,height=288,framerate=30/1 ! ") + r.encoder,
        r.frames, "ruxdec_h264", false, road);
    EXPECT_TRUE(run.problem.empty()) << r.encoder << "\n" << run.problem;
    EXPECT_EQ(run.pictures_sent, r.frames) << r.encoder;
    EXPECT_EQ(run.reference.size(), size_t(r.frames)) << r.encoder;
    EXPECT_EQ(run.ours.size(), size_t(r.frames)) << r.encoder;
    EXPECT_TRUE(run.ours == run.reference) << r.encoder;
  }
}

struct PliAt {
  GstElement *encoder;
  int count = 0;
};

// Sends the request just before the twentieth picture reaches the encoder, more than the
// encoder's 500 ms between answered requests after the first picture.
GstPadProbeReturn pli_at_twenty(GstPad *, GstPadProbeInfo *, gpointer user)
{
  auto *p = static_cast<PliAt *>(user);
  if (++p->count == 20)
    gst_element_send_event(p->encoder, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                            gst_structure_new_empty("rtcp-pli")));
  return GST_PAD_PROBE_OK;
}

TEST_F(OlvElements, PictureLossRequestGivesAnIdrThatFfprobeSees)
{
  char tmpl[] = "/tmp/olvelements-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path out = dir / "pli.264";
  GstElement *p =
      parse_pipeline("videotestsrc num-buffers=30 pattern=ball ! "
                     "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
                     "ruxenc_h264 name=enc skip-frames=false bitrate=800 ! filesink location=" +
                     out.string());
  PliAt pli;
  pli.encoder = gst_bin_get_by_name(GST_BIN(p), "enc");
  GstPad *sink = gst_element_get_static_pad(pli.encoder, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, pli_at_twenty, &pli, nullptr);
  gst_object_unref(sink);
  std::string problem;
  EXPECT_TRUE(run_to_eos(p, &problem, 60)) << problem;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(pli.encoder);
  gst_object_unref(p);
  const ToolRun probe =
      run_tool("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + out.string(), false);
  fs::remove_all(dir);
  ASSERT_EQ(probe.status, 0) << probe.out;
  std::vector<int> keys;
  for (char c : probe.out)
    if (c == '0' || c == '1')
      keys.push_back(c - '0');
  ASSERT_EQ(keys.size(), 30u) << probe.out;
  EXPECT_EQ(keys[0], 1);
  EXPECT_EQ(keys[19], 1) << "the picture after the request, " << probe.out;
  int total = 0;
  for (int k : keys)
    total += k;
  EXPECT_EQ(total, 2) << probe.out;
}

void count_skip(GstElement *, GstBuffer *, GstPad *, gpointer user)
{
  ++*static_cast<std::atomic<int> *>(user);
}

TEST_F(OlvElements, FrameSkippedFiresAtTwentyFourKbits)
{
  GstElement *p = parse_pipeline("videotestsrc num-buffers=60 pattern=snow ! "
                                 "video/x-raw,format=I420,width=352,height=288,framerate=30/1 ! "
                                 "ruxenc_h264 name=enc bitrate=24 ! fakesink");
  std::atomic<int> skipped{0};
  GstElement *enc = gst_bin_get_by_name(GST_BIN(p), "enc");
  g_signal_connect(enc, "frame-skipped", G_CALLBACK(count_skip), &skipped);
  gst_object_unref(enc);
  std::string problem;
  EXPECT_TRUE(run_to_eos(p, &problem, 60)) << problem;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  EXPECT_GT(skipped.load(), 0);
}

struct StateLog {
  std::atomic<int> notifies{0}, raised{0}, cleared{0};
  std::atomic<bool> last{false};
};

void on_state(GObject *o, GParamSpec *, gpointer user)
{
  auto *l = static_cast<StateLog *>(user);
  gboolean e = FALSE;
  g_object_get(o, "error-state", &e, nullptr);
  l->notifies++;
  if (e && !l->last)
    l->raised++;
  if (!e && l->last)
    l->cleared++;
  l->last = e;
}

TEST_F(OlvElements, PacketLossSetsErrorStateAndACleanIdrClearsIt)
{
  guint16 port = 0;
  GSocket *socket = loopback_socket(&port);
  GstElement *receiver = parse_pipeline(
      "udpsrc name=udp caps=\"application/x-rtp,media=video,clock-rate=90000,"
      "encoding-name=H264,payload=96\" ! identity drop-probability=0.05 ! "
      "rtpjitterbuffer do-lost=true latency=100 ! rtph264depay ! ruxdec_h264 name=dec ! "
      "fakesink sync=false");
  GstElement *udp = gst_bin_get_by_name(GST_BIN(receiver), "udp");
  g_object_set(udp, "socket", socket, "close-socket", FALSE, NULL);
  gst_object_unref(udp);
  StateLog log;
  GstElement *dec = gst_bin_get_by_name(GST_BIN(receiver), "dec");
  g_signal_connect(dec, "notify::error-state", G_CALLBACK(on_state), &log);
  gst_element_set_state(receiver, GST_STATE_PLAYING);
  // A live sender with an intra picture every 30: losses raise the state, the next clean
  // intra picture clears it.
  GstElement *sender =
      parse_pipeline("videotestsrc num-buffers=240 is-live=true pattern=ball ! "
                     "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
                     "ruxenc_h264 intrarate=30 bitrate=600 ! rtph264pay pt=96 mtu=600 ! "
                     "udpsink host=127.0.0.1 port=" +
                     std::to_string(port));
  std::string problem;
  run_to_eos(sender, &problem, 60);
  g_usleep(500000);
  bus_ok(receiver, &problem);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(dec);
  gst_object_unref(receiver);
  g_object_unref(socket);
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_GT(log.notifies.load(), 100) << "notified at least once per buffer";
  EXPECT_GT(log.raised.load(), 0);
  EXPECT_GT(log.cleared.load(), 0);
}

} // namespace
