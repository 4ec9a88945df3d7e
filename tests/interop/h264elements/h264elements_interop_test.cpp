// The H.264 elements against GStreamer's own: gst-inspect-1.0 on the loadable module, RTP
// over loopback UDP into avdec_h264 and our decoder, x264enc and openh264enc into both
// decoders, the Vevo loop between our two elements, and FFmpeg on our stream.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gstruxh264fractal.h"
#include "kez_gst_test.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The tests that build elements by name need GStreamer initialised and the codec factories
// registered first, so both happen once for the suite, before its first test.
class H264ElementsInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    // The static flag keeps a successful registration from being repeated if the suite is set up
    // again in the same process; a failed one leaves it false and is tried again.
    static bool registered = false;
    if (!registered)
      registered = rux_h264f_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

using kez_test::bus_ok;
using kez_test::FrameLog;
using kez_test::parse_pipeline;
using kez_test::RtpRun;
using kez_test::run_to_eos;
using kez_test::ToolRun;
using kez_test::watch_sink;

// With our module, GStreamer's tools see the build's elements.
ToolRun run_tool(const std::string &command, bool with_module)
{
  // Only the gst-inspect calls ask for the module environment; ffprobe and ffmpeg run without it,
  // since they read plain files.
  return kez_test::run_shell(command,
                             with_module ? kez_test::gst_module_env("gst-registry-h264.bin") : "");
}

// Warnings on either bus count as problems here.
RtpRun run_rtp(const std::string &source, const std::string &encoder, int frames)
{
  return kez_test::run_h264_rtp(source, encoder, frames, "ruxdec_h264b", true);
}

// Looks at the module from outside the process, through a separate gst-inspect-1.0, so the
// registration done by the fixture has no part in the result.
TEST_F(H264ElementsInterop, InspectShowsTheFactoriesAtRankNone)
{
  const char *factories[] = {"ruxenc_h264b",
                             "ruxdec_h264b",
                             "ruxenc_h264bs",
                             "ruxdec_h264simulcastbin",
                             "rux_h264temporalsplitter",
                             "rux_h264temporalfunnel",
                             "ruxtsjitterbuffer",
                             "ruxpayloderbin"};
  for (const char *f : factories) {
    // A tool that hangs is ended by timeout, which then exits with a non-zero status and fails the
    // assertion below.
    const ToolRun r = run_tool(std::string("timeout 120 gst-inspect-1.0 ") + f, true);
    ASSERT_EQ(r.status, 0) << f << "\n" << r.out;
    // gst-inspect prints rank NONE as "none (0)". Elements of that rank are not picked by
    // autoplugging, so an application gets them only by naming them.
    EXPECT_NE(r.out.find("none (0)"), std::string::npos) << f << "\n" << r.out;
  }
  const ToolRun plugin = run_tool("timeout 120 gst-inspect-1.0 kez", true);
  EXPECT_NE(plugin.out.find("ruxenc_h264b"), std::string::npos) << plugin.out;
  // The factory goes by the shorter spelling in the list above. The longer spelling must neither
  // show up in the plugin's listing nor resolve as an element of its own.
  EXPECT_EQ(plugin.out.find("ruxpayloaderbin"), std::string::npos) << plugin.out;
  const ToolRun missing = run_tool("timeout 120 gst-inspect-1.0 ruxpayloaderbin", true);
  EXPECT_NE(missing.status, 0) << missing.out;
}

// Five seconds of video: the IDR and P pictures that follow it, as in a longer run (no
// periodic intra picture by default, and frame_num is far from its wrap either way).
constexpr int kRtpPictures = 150;

TEST_F(H264ElementsInterop, OurEncoderOverRtpDecodesIdenticallyInBothDecoders)
{
  // With 150 pictures offered, 150 * 5 / 6 = 125, so at least 126 must leave the encoder in either
  // size.
  for (const char *size : {"width=1280,height=720", "width=640,height=360"}) {
    const RtpRun run = run_rtp("videotestsrc pattern=ball is-live=false",
                               std::string("video/x-raw,format=I420,framerate=30/1,") + size +
                                   " ! ruxenc_h264b name=enc_out bitrate=1500",
                               kRtpPictures);
    EXPECT_TRUE(run.problem.empty()) << size << "\n" << run.problem;
    // the encoder may skip a few for its rate
    EXPECT_GT(run.pictures_sent, kRtpPictures * 5 / 6) << size;
    // Both decoders are held to the number of pictures sent, not to 150: a picture the encoder
    // skipped is no loss, but one missing after RTP is.
    EXPECT_EQ(run.ours.size(), size_t(run.pictures_sent)) << size;
    EXPECT_EQ(run.reference.size(), size_t(run.pictures_sent)) << size;
    // EXPECT_TRUE on the comparison, where EXPECT_EQ would print both long sequences on a
    // mismatch.
    EXPECT_TRUE(run.ours == run.reference) << size;
  }
}

// Takes our encoder out of the chain, so a difference here points at our decoder. The identity
// named enc_out stands where ruxenc_h264b carries that name in the test above.
TEST_F(H264ElementsInterop, OtherEncodersOverRtpDecodeLikeAvdec)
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
    // An exact count, unlike the test of our own encoder: no skipped picture is allowed for here.
    EXPECT_EQ(run.pictures_sent, 90) << encoder;
    EXPECT_EQ(run.reference.size(), size_t(run.pictures_sent)) << encoder;
    EXPECT_EQ(run.ours.size(), size_t(run.pictures_sent)) << encoder;
    EXPECT_TRUE(run.ours == run.reference) << encoder;
  }
}

// --- simulcast: every layer of ruxenc_h264bs through FFmpeg ---

TEST_F(H264ElementsInterop, SimulcastLayersDecodeInFfmpeg)
{
  struct Case {
    int w, h;
    // Listed from the largest layer down while pads count up from the smallest, which is why the
    // lookup below is sizes[2 - i].
    const char *sizes[3]; // src_2, src_1, src_0
  } cases[] = {
      {1280, 720, {"1280,720", "640,360", "320,180"}},
      {1366, 768, {"1280,720", "640,360", "320,180"}}, // an uneven centre crop, still coded
  };
  for (const Case &c : cases) {
    std::string files[3];
    std::string description = "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,format=I420,"
                              "framerate=30/1,width=" +
                              std::to_string(c.w) + ",height=" + std::to_string(c.h) +
                              " ! ruxenc_h264bs name=enc bitrate=1500 ";
    for (int i = 0; i < 3; i++) {
      // g_mkstemp creates the file and writes the final name into path. The descriptor is closed
      // at once because filesink opens the file again by name.
      gchar *path = g_build_filename(g_get_tmp_dir(), "simulcast-XXXXXX", nullptr);
      g_close(g_mkstemp(path), nullptr);
      files[i] = path;
      g_free(path);
      // One streaming thread feeds every layer: a sink may not hold it in preroll.
      description +=
          "enc.src_" + std::to_string(i) + " ! filesink async=false location=\"" + files[i] + "\" ";
    }
    GstElement *p = parse_pipeline(description);
    std::string problem;
    EXPECT_TRUE(run_to_eos(p, &problem, 240, true)) << problem;
    // The pipeline is taken down before ffprobe and ffmpeg run, so filesink has closed the three
    // files by the time they are read.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    for (int i = 0; i < 3; i++) {
      const std::string &f = files[i];
      // With -count_frames ffprobe decodes the stream and counts what comes out, so the number is
      // not taken from a header. For src_0 the expected line is "320,180,20".
      const ToolRun probe =
          run_tool("timeout 60 ffprobe -v error -select_streams v:0 -count_frames "
                   "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
                       f + "'",
                   false);
      EXPECT_EQ(probe.out, std::string(c.sizes[2 - i]) + ",20\n")
          << c.w << "x" << c.h << " src_" << i;
      // At -v error ffmpeg prints nothing but errors, and 2>&1 brings them into the output, so an
      // empty output means that the layer decoded without complaint.
      const ToolRun decode =
          run_tool("timeout 60 ffmpeg -v error -i '" + f + "' -f null - 2>&1", false);
      EXPECT_TRUE(decode.out.empty()) << decode.out;
      g_unlink(f.c_str());
    }
  }
}

// --- temporal layers: splitter, one payloader per layer, funnel ---

struct LayeredRun {
  // Hashes of the pictures in output order: direct from the undivided stream, layered from the
  // same stream after splitter, payloaders and funnel.
  std::vector<uint64_t> direct, layered;
  std::string problem;
};

// The top layer either reaches the funnel or is switched off by PSCP at the splitter.
LayeredRun runLayered(bool top_layer)
{
  // rtph264pay starts from a random timestamp offset unless told otherwise. Fixing it at 0 keeps
  // the three payloaders on one time line, so a picture's time means the same in each layer. The
  // mtu lies above the encoder's limit of 1000 bytes per packet.
  const std::string pay = "rtph264pay aggregate-mode=none timestamp-offset=0 mtu=1400 pt=96";
  // The tee feeds one encoding to both decoders, so differences can't come from the encoder. A
  // queue on each branch gives it a thread of its own. The fakesink needs async=false because a
  // switched-off layer may never bring it a buffer, and the pipeline would wait for its preroll.
  GstElement *p = parse_pipeline(
      "videotestsrc num-buffers=60 pattern=ball ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "ruxenc_h264b temporal-levels=3 gop-size=4 max-bytes-per-packet=1000 bitrate=1000 ! "
      "tee name=t t. ! queue ! ruxdec_h264b ! appsink name=direct sync=false "
      "t. ! queue ! rux_h264temporalsplitter name=split "
      "split.src_0 ! " +
      pay + " ! funnel.sink_0 split.src_1 ! " + pay +
      " ! funnel.sink_1 "
      "split.src_2 ! " +
      pay + " ! " + (top_layer ? "funnel.sink_2 " : "fakesink async=false ") +
      "rux_h264temporalfunnel name=funnel ! ruxdec_h264b ! appsink name=layered sync=false");
  LayeredRun run;
  FrameLog direct, layered;
  watch_sink(p, "direct", &direct);
  watch_sink(p, "layered", &layered);
  if (!top_layer) {
    // The request enters at src_2 as if it came from downstream of that pad, and is sent before
    // the pipeline runs to its end. The custom event takes over the structure and
    // gst_pad_send_event takes over the event, so only the pad and the element are released here.
    GstElement *split = gst_bin_get_by_name(GST_BIN(p), "split");
    GstPad *src2 = gst_element_get_static_pad(split, "src_2");
    GstStructure *pscp = gst_structure_new("application/x-rtp-source-app", "name", G_TYPE_STRING,
                                           "PSCP", "subtype", G_TYPE_UINT, 2u, NULL);
    EXPECT_TRUE(gst_pad_send_event(src2, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, pscp)));
    gst_object_unref(src2);
    gst_object_unref(split);
  }
  EXPECT_TRUE(run_to_eos(p, &run.problem, 240, true));
  // Going to NULL ends the streaming threads, so the two logs can be read below without another
  // thread still adding to them.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  run.direct = direct.hashes;
  run.layered = layered.hashes;
  return run;
}

TEST_F(H264ElementsInterop, TemporalLayersMergeBackToTheDirectPictures)
{
  const LayeredRun all = runLayered(true);
  EXPECT_TRUE(all.problem.empty()) << all.problem;
  EXPECT_EQ(all.direct.size(), 60u);
  EXPECT_TRUE(all.layered == all.direct) << all.layered.size() << " of " << all.direct.size();

  // Without the top layer (every second picture), the rest decodes as before.
  const LayeredRun half = runLayered(false);
  EXPECT_TRUE(half.problem.empty()) << half.problem;
  std::vector<uint64_t> even;
  // The top layer holds the odd pictures, so indexes 0, 2, up to 58 remain, 30 of the 60. They
  // must match bit for bit, which shows that no lower layer refers to the top one.
  for (size_t i = 0; i < half.direct.size(); i += 2)
    even.push_back(half.direct[i]);
  EXPECT_EQ(half.layered.size(), 30u);
  EXPECT_TRUE(half.layered == even);
}

// --- the Vevo loop: our encoder and decoder, signals relayed directly ---

struct VevoLoop {
  // The state the signal handlers share. The harness for the encoder has to be set before a
  // decoder signal arrives, because the handlers pass the feedback on to it.
  GstHarness *enc = nullptr, *dec = nullptr;
  guint32 current_rtp = 0;
  int acks = 0, nacks = 0, out_of_sync = 0;
};

// Converts nanoseconds to the 90 kHz RTP clock, rounding down: picture 1 at 33333333 ns gives
// 2999. Multiplying first keeps the precision, and the product fits 64 bits for times up to about
// 56 hours.
guint32 rtpTime(GstClockTime pts)
{
  return static_cast<guint32>(pts * 90000 / GST_SECOND);
}

// A base of 0 gives the encoder the same origin as rtpTime, the clock that onRequestCurrent
// reports to the decoder.
void onRequestBase(GstElement *, guint32 *base, gpointer)
{
  *base = 0;
}
void onRequestCurrent(GstElement *, guint32 *time, gpointer user)
{
  *time = static_cast<VevoLoop *>(user)->current_rtp;
}
// Counts the report and hands it to the encoder with frame and time unchanged, standing in for the
// feedback channel of a real call.
void onAckNack(GstElement *, gboolean ack, gint frame, guint time, gpointer user)
{
  VevoLoop *loop = static_cast<VevoLoop *>(user);
  (ack ? loop->acks : loop->nacks)++;
  g_signal_emit_by_name(loop->enc->element, "acked-nacked-reference-frame", ack, frame, time);
}
void onOutOfSync(GstElement *, gint frame, guint time, gpointer user)
{
  VevoLoop *loop = static_cast<VevoLoop *>(user);
  loop->out_of_sync++;
  g_signal_emit_by_name(loop->enc->element, "out-of-sync", frame, time);
}

// Luma is an XOR texture that moves two samples left and one up per picture, so P pictures have
// real motion to follow; chroma stays at 128. At x = 5, y = 3 the value is 5 ^ 3 = 6 in picture 0
// and 7 ^ 4 = 3 in picture 1.
Bytes frame(int w, int h, int n)
{
  Bytes f(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + n * 2) ^ (y + n));
  return f;
}

TEST_F(H264ElementsInterop, VevoRecoversFromLossWithASuperPFrame)
{
  const int w = 320, h = 240;
  VevoLoop loop;
  loop.enc = gst_harness_new("ruxenc_h264b");
  loop.dec = gst_harness_new("ruxdec_h264b");
  // Flux is enabled on both elements. The u suffixes matter: g_object_set reads its values as
  // varargs, so their types must fit the properties.
  g_object_set(loop.enc->element, "enable-flux", TRUE, "max-ref-frames", 4u, "long-term-period", 4u,
               "bitrate", 2000u, NULL);
  g_object_set(loop.dec->element, "enable-flux", TRUE, NULL);
  g_signal_connect(loop.enc->element, "request-rtp-base-time", G_CALLBACK(onRequestBase), &loop);
  g_signal_connect(loop.dec->element, "request-current-rtp-time", G_CALLBACK(onRequestCurrent),
                   &loop);
  g_signal_connect(loop.dec->element, "ack-nack-reference-frame", G_CALLBACK(onAckNack), &loop);
  g_signal_connect(loop.dec->element, "out-of-sync", G_CALLBACK(onOutOfSync), &loop);
  const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(w) +
                           ",height=" + std::to_string(h) + ",framerate=30/1";
  gst_harness_set_src_caps_str(loop.enc, caps.c_str());
  gst_harness_set_src_caps_str(loop.dec, "video/x-h264,stream-format=byte-stream");

  gchar *path = g_build_filename(g_get_tmp_dir(), "vevo-XXXXXX.h264", nullptr);
  // g_mkstemp accepts the XXXXXX in the middle of the name, so the file can keep its suffix. After
  // fdopen the stream owns the descriptor, and fclose closes both.
  const int fd = g_mkstemp(path);
  FILE *stream = fdopen(fd, "wb");
  const int kLost = 14, kFrames = 40;
  int idr_after_loss = 0, super_p_after_loss = 0, shown_after_loss = 0;
  bool lost = false;
  for (int i = 0; i < kFrames; i++) {
    Bytes f = frame(w, h, i);
    GstBuffer *in = gst_buffer_new_memdup(f.data(), f.size());
    GST_BUFFER_PTS(in) = i * GST_SECOND / 30;
    ASSERT_EQ(gst_harness_push(loop.enc, in), GST_FLOW_OK);
    // Events are drained before the units of the same picture. Those of picture 14 are therefore
    // read while lost is still false, and only a super-P announced for a later picture counts.
    while (GstEvent *e = gst_harness_try_pull_event(loop.enc)) {
      if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_DOWNSTREAM && lost &&
          gst_event_has_name(e, "frame-type-super-p"))
        super_p_after_loss++;
      gst_event_unref(e);
    }
    while (GstBuffer *unit = gst_harness_try_pull(loop.enc)) {
      GstMapInfo map;
      gst_buffer_map(unit, &map, GST_MAP_READ);
      // Written before the loss is played out, so the file keeps the picture that the decoder
      // never gets.
      fwrite(map.data, 1, map.size, stream);
      // The NAL header follows a four-byte start code, and its low five bits are the type: 0x65
      // gives 5, an IDR slice, and 0x41 gives 1. Units too short for a header count as -1.
      const int type = map.size > 4 ? map.data[4] & 0x1f : -1;
      gst_buffer_unmap(unit, &map);
      if (lost && type == 5)
        idr_after_loss++;
      // Only slices are dropped; other units of picture 14, such as parameter sets, still reach
      // the decoder. From here on lost stays true to the end of the run.
      if (i == kLost && (type == 1 || type == 5)) {
        lost = true; // the network loses this picture's slices
        gst_buffer_unref(unit);
        continue;
      }
      // Set before the push, because the decoder may ask for the current time while it handles the
      // unit.
      loop.current_rtp = rtpTime(GST_BUFFER_PTS(unit));
      ASSERT_EQ(gst_harness_push(loop.dec, unit), GST_FLOW_OK);
    }
    while (GstBuffer *pic = gst_harness_try_pull(loop.dec)) {
      shown_after_loss += lost;
      gst_buffer_unref(pic);
    }
  }
  fclose(stream);
  EXPECT_GT(loop.acks, 0);
  // Either form of report will do, a nack or an out-of-sync signal, as long as the decoder noticed
  // the loss.
  EXPECT_GT(loop.out_of_sync + loop.nacks, 0);
  EXPECT_GE(super_p_after_loss, 1);
  // Recovery has to come from the super-P picture, so an IDR after the loss would mean that the
  // encoder fell back to a full restart.
  EXPECT_EQ(idr_after_loss, 0);
  // 40 - 14 - 5 = 21, so at least 22 pictures must appear from picture 14 on, out of the 26 pushed
  // in that span.
  EXPECT_GT(shown_after_loss, kFrames - kLost - 5);
  gboolean happy = FALSE;
  g_object_get(loop.dec->element, "happy", &happy, NULL);
  EXPECT_TRUE(happy);
  gst_harness_teardown(loop.enc);
  gst_harness_teardown(loop.dec);

  // FFmpeg takes the whole sender stream, the long-term and super-P pictures included.
  const ToolRun ff =
      run_tool(std::string("timeout 120 ffmpeg -v error -i '") + path + "' -f null - 2>&1", false);
  EXPECT_EQ(ff.status, 0) << ff.out;
  EXPECT_TRUE(ff.out.empty()) << ff.out;
  g_unlink(path);
  g_free(path);
}

} // namespace
