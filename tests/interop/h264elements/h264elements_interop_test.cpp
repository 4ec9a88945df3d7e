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

namespace
{

using Bytes = std::vector<uint8_t>;

class H264ElementsInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static bool registered = false;
    if (!registered)
      registered = rux_h264f_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

struct ToolRun {
  int status = -1;
  std::string out;
};

std::string buildDir()
{
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar *bin = exe ? g_path_get_dirname(exe) : g_strdup(".");
  std::string dir = std::string(bin) + "/..";
  g_free(bin);
  g_free(exe);
  return dir;
}

// Runs a shell command; with our module, GStreamer's tools see the build's elements.
ToolRun runTool(const std::string &command, bool with_module)
{
  std::string env;
  if (with_module) {
    const std::string plugins = buildDir() + "/gst-plugins";
    env = "GST_PLUGIN_PATH='" + plugins + "' GST_REGISTRY_1_0='" + buildDir() +
          "/gst-registry-h264.bin' GST_REGISTRY_FORK=no ";
#ifdef KEZ_SANITIZER_RUNTIME
    // A sanitized module inside an unsanitized tool needs the runtime loaded first.
    env += "LD_PRELOAD='" KEZ_SANITIZER_RUNTIME "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
  }
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  GError *error = nullptr;
  const std::string shell = env + command;
  const gchar *argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
  ToolRun r;
  if (g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                   &out, &err, &status, &error)) {
    r.status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    r.out = std::string(out ? out : "") + (err ? err : "");
  } else {
    r.out = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return r;
}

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
    const ToolRun r = runTool(std::string("timeout 120 gst-inspect-1.0 ") + f, true);
    ASSERT_EQ(r.status, 0) << f << "\n" << r.out;
    EXPECT_NE(r.out.find("none (0)"), std::string::npos) << f << "\n" << r.out;
  }
  const ToolRun plugin = runTool("timeout 120 gst-inspect-1.0 kez", true);
  EXPECT_NE(plugin.out.find("ruxenc_h264b"), std::string::npos) << plugin.out;
  EXPECT_EQ(plugin.out.find("ruxpayloaderbin"), std::string::npos) << plugin.out;
  const ToolRun missing = runTool("timeout 120 gst-inspect-1.0 ruxpayloaderbin", true);
  EXPECT_NE(missing.status, 0) << missing.out;
}

uint64_t fnv1a(const uint8_t *p, size_t n)
{
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++)
    h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Collects a hash of every frame reaching an appsink.
struct FrameLog {
  std::mutex mutex;
  std::vector<uint64_t> hashes;
  size_t size()
  {
    std::lock_guard<std::mutex> l(mutex);
    return hashes.size();
  }
};

GstFlowReturn onSample(GstAppSink *sink, gpointer user)
{
  FrameLog *log = static_cast<FrameLog *>(user);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  GstBuffer *buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  {
    std::lock_guard<std::mutex> l(log->mutex);
    log->hashes.push_back(fnv1a(map.data, map.size));
  }
  gst_buffer_unmap(buf, &map);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void watchSink(GstElement *pipeline, const char *name, FrameLog *log)
{
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  ASSERT_NE(sink, nullptr) << name;
  GstAppSinkCallbacks cb = {};
  cb.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, log, nullptr);
  gst_object_unref(sink);
}

// Pictures leaving an encoder: its marked buffers, or every buffer of a whole-picture stream.
GstPadProbeReturn countPictures(GstPad *pad, GstPadProbeInfo *info, gpointer user)
{
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
  GstCaps *caps = gst_pad_get_current_caps(pad);
  const gchar *alignment =
      caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "alignment") : nullptr;
  const bool whole = alignment && g_str_equal(alignment, "au");
  if (b && (whole || GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_MARKER)))
    ++*static_cast<std::atomic<int> *>(user);
  if (caps)
    gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

GstElement *parse(const std::string &description)
{
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
  g_clear_error(&error);
  return p;
}

// Fails on an error message on the bus; true once EOS came.
bool busOk(GstElement *pipeline, std::string *problem)
{
  GstBus *bus = gst_element_get_bus(pipeline);
  bool eos = false;
  while (GstMessage *m = gst_bus_pop_filtered(
             bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_WARNING))) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      eos = true;
    } else {
      GError *e = nullptr;
      gchar *debug = nullptr;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &e, &debug);
      else
        gst_message_parse_warning(m, &e, &debug);
      *problem += std::string(GST_OBJECT_NAME(m->src)) + ": " + e->message + " (" +
                  (debug ? debug : "") + ")\n";
      g_error_free(e);
      g_free(debug);
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return eos;
}

// A UDP socket on a free loopback port, for the receiving udpsrc.
GSocket *loopbackSocket(guint16 *port)
{
  GSocket *s =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *any = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, any, FALSE, nullptr);
  // The sender is not paced: the whole stream must fit the socket while the decoders work.
  g_socket_set_option(s, SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20, nullptr);
  GSocketAddress *bound = g_socket_get_local_address(s, nullptr);
  *port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(lo);
  return s;
}

struct RtpRun {
  int pictures_sent = 0;
  std::vector<uint64_t> ours, reference;
  std::string problem;
};

// Runs a pipeline to its end; false on an error or time-out.
bool runToEos(GstElement *pipeline, std::string *problem, gint64 seconds)
{
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const gint64 deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
  bool eos = false;
  while (!(eos = busOk(pipeline, problem)) && problem->empty() && g_get_monotonic_time() < deadline)
    g_usleep(20000);
  return eos;
}

// sender: "... ! <encoder chain>" ending in an element named "enc_out" whose src pad carries
// the H.264 stream; avdec_h264 and our decoder decode the RTP stream received over loopback
// UDP side by side.
RtpRun runRtp(const std::string &source, const std::string &encoder, int frames)
{
  RtpRun run;
  guint16 port = 0;
  GSocket *socket = loopbackSocket(&port);
  GstElement *receiver =
      parse("udpsrc name=udp caps=\"application/x-rtp,media=video,clock-rate=90000,"
            "encoding-name=H264,payload=96\" ! rtph264depay ! tee name=t "
            "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! avdec_h264 ! "
            "video/x-raw,format=I420 ! appsink name=ref sync=false "
            "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! ruxdec_h264b ! "
            "appsink name=ours sync=false");
  GstElement *udp = gst_bin_get_by_name(GST_BIN(receiver), "udp");
  g_object_set(udp, "socket", socket, "close-socket", FALSE, NULL);
  gst_object_unref(udp);
  FrameLog ours, reference;
  watchSink(receiver, "ours", &ours);
  watchSink(receiver, "ref", &reference);
  gst_element_set_state(receiver, GST_STATE_PLAYING);

  // Parameter sets travel in-band: re-sent ones in front of every IDR slice would cut
  // avdec_h264's pictures apart.
  GstElement *sender = parse(source + " num-buffers=" + std::to_string(frames) + " ! " + encoder +
                             " ! rtph264pay pt=96 mtu=1400 ! "
                             "udpsink host=127.0.0.1 sync=false port=" +
                             std::to_string(port));
  std::atomic<int> markers{0};
  GstElement *enc_out = gst_bin_get_by_name(GST_BIN(sender), "enc_out");
  GstPad *pad = gst_element_get_static_pad(enc_out, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countPictures, &markers, nullptr);
  gst_object_unref(pad);
  gst_object_unref(enc_out);
  runToEos(sender, &run.problem, 240);
  run.pictures_sent = markers.load();
  // The receiver gets no EOS over UDP: wait until both decoders have every picture.
  const gint64 deadline = g_get_monotonic_time() + 120 * G_TIME_SPAN_SECOND;
  while (g_get_monotonic_time() < deadline &&
         (ours.size() < size_t(run.pictures_sent) || reference.size() < size_t(run.pictures_sent)))
    g_usleep(20000);
  g_usleep(300000);
  busOk(receiver, &run.problem);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  g_object_unref(socket);
  run.ours = ours.hashes;
  run.reference = reference.hashes;
  return run;
}

TEST_F(H264ElementsInterop, OurEncoderOverRtpDecodesIdenticallyInBothDecoders)
{
  for (const char *size : {"width=1280,height=720", "width=640,height=360"}) {
    const RtpRun run = runRtp("videotestsrc pattern=ball is-live=false",
                              std::string("video/x-raw,format=I420,framerate=30/1,") + size +
                                  " ! ruxenc_h264b name=enc_out bitrate=1500",
                              300);
    EXPECT_TRUE(run.problem.empty()) << size << "\n" << run.problem;
    EXPECT_GT(run.pictures_sent, 250) << size; // the encoder may skip a few for its rate
    EXPECT_EQ(run.ours.size(), size_t(run.pictures_sent)) << size;
    EXPECT_EQ(run.reference.size(), size_t(run.pictures_sent)) << size;
    EXPECT_TRUE(run.ours == run.reference) << size;
  }
}

TEST_F(H264ElementsInterop, OtherEncodersOverRtpDecodeLikeAvdec)
{
  const char *encoders[] = {
      "x264enc tune=zerolatency bitrate=1000 key-int-max=30 byte-stream=true ! "
      "video/x-h264,profile=constrained-baseline ! identity name=enc_out",
      "openh264enc bitrate=1000000 ! video/x-h264,profile=constrained-baseline ! "
      "identity name=enc_out",
  };
  for (const char *encoder : encoders) {
    const RtpRun run = runRtp("videotestsrc pattern=smpte is-live=false",
                              std::string("video/x-raw,format=I420,framerate=30/1,width=640,"
                                          "height=360 ! ") +
                                  encoder,
                              90);
    EXPECT_TRUE(run.problem.empty()) << encoder << "\n" << run.problem;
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
      gchar *path = g_build_filename(g_get_tmp_dir(), "simulcast-XXXXXX", nullptr);
      g_close(g_mkstemp(path), nullptr);
      files[i] = path;
      g_free(path);
      // One streaming thread feeds every layer: a sink may not hold it in preroll.
      description +=
          "enc.src_" + std::to_string(i) + " ! filesink async=false location=\"" + files[i] + "\" ";
    }
    GstElement *p = parse(description);
    std::string problem;
    EXPECT_TRUE(runToEos(p, &problem, 240)) << problem;
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    for (int i = 0; i < 3; i++) {
      const std::string &f = files[i];
      const ToolRun probe =
          runTool("timeout 60 ffprobe -v error -select_streams v:0 -count_frames "
                  "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
                      f + "'",
                  false);
      EXPECT_EQ(probe.out, std::string(c.sizes[2 - i]) + ",20\n")
          << c.w << "x" << c.h << " src_" << i;
      const ToolRun decode =
          runTool("timeout 60 ffmpeg -v error -i '" + f + "' -f null - 2>&1", false);
      EXPECT_TRUE(decode.out.empty()) << decode.out;
      g_unlink(f.c_str());
    }
  }
}

// --- temporal layers: splitter, one payloader per layer, funnel ---

struct LayeredRun {
  std::vector<uint64_t> direct, layered;
  std::string problem;
};

// The top layer either reaches the funnel or is switched off by PSCP at the splitter.
LayeredRun runLayered(bool top_layer)
{
  const std::string pay = "rtph264pay aggregate-mode=none timestamp-offset=0 mtu=1400 pt=96";
  GstElement *p =
      parse("videotestsrc num-buffers=60 pattern=ball ! "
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
  watchSink(p, "direct", &direct);
  watchSink(p, "layered", &layered);
  if (!top_layer) {
    GstElement *split = gst_bin_get_by_name(GST_BIN(p), "split");
    GstPad *src2 = gst_element_get_static_pad(split, "src_2");
    GstStructure *pscp = gst_structure_new("application/x-rtp-source-app", "name", G_TYPE_STRING,
                                           "PSCP", "subtype", G_TYPE_UINT, 2u, NULL);
    EXPECT_TRUE(gst_pad_send_event(src2, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, pscp)));
    gst_object_unref(src2);
    gst_object_unref(split);
  }
  EXPECT_TRUE(runToEos(p, &run.problem, 240));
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
  for (size_t i = 0; i < half.direct.size(); i += 2)
    even.push_back(half.direct[i]);
  EXPECT_EQ(half.layered.size(), 30u);
  EXPECT_TRUE(half.layered == even);
}

// --- the Vevo loop: our encoder and decoder, signals relayed directly ---

struct VevoLoop {
  GstHarness *enc = nullptr, *dec = nullptr;
  guint32 current_rtp = 0;
  int acks = 0, nacks = 0, out_of_sync = 0;
};

guint32 rtpTime(GstClockTime pts)
{
  return static_cast<guint32>(pts * 90000 / GST_SECOND);
}

void onRequestBase(GstElement *, guint32 *base, gpointer)
{
  *base = 0;
}
void onRequestCurrent(GstElement *, guint32 *time, gpointer user)
{
  *time = static_cast<VevoLoop *>(user)->current_rtp;
}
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
    while (GstEvent *e = gst_harness_try_pull_event(loop.enc)) {
      if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_DOWNSTREAM && lost &&
          gst_event_has_name(e, "frame-type-super-p"))
        super_p_after_loss++;
      gst_event_unref(e);
    }
    while (GstBuffer *unit = gst_harness_try_pull(loop.enc)) {
      GstMapInfo map;
      gst_buffer_map(unit, &map, GST_MAP_READ);
      fwrite(map.data, 1, map.size, stream);
      const int type = map.size > 4 ? map.data[4] & 0x1f : -1;
      gst_buffer_unmap(unit, &map);
      if (lost && type == 5)
        idr_after_loss++;
      if (i == kLost && (type == 1 || type == 5)) {
        lost = true; // the network loses this picture's slices
        gst_buffer_unref(unit);
        continue;
      }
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
  EXPECT_GT(loop.out_of_sync + loop.nacks, 0);
  EXPECT_GE(super_p_after_loss, 1);
  EXPECT_EQ(idr_after_loss, 0);
  EXPECT_GT(shown_after_loss, kFrames - kLost - 5);
  gboolean happy = FALSE;
  g_object_get(loop.dec->element, "happy", &happy, NULL);
  EXPECT_TRUE(happy);
  gst_harness_teardown(loop.enc);
  gst_harness_teardown(loop.dec);

  // FFmpeg takes the whole sender stream, the long-term and super-P pictures included.
  const ToolRun ff =
      runTool(std::string("timeout 120 ffmpeg -v error -i '") + path + "' -f null - 2>&1", false);
  EXPECT_EQ(ff.status, 0) << ff.out;
  EXPECT_TRUE(ff.out.empty()) << ff.out;
  g_unlink(path);
  g_free(path);
}

} // namespace
