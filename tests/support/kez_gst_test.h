// Test helpers for pipelines against GStreamer's own elements and tools: the build's
// loadable module for gst-inspect-1.0/gst-launch-1.0, frame hashes at appsinks, bus checks,
// and an RTP run over loopback UDP into a reference decoder and ours side by side.
#ifndef KEZ_GST_TEST_H
#define KEZ_GST_TEST_H

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kez_stream_hash.h"
#include "kez_test_time.h"

namespace kez_test
{

struct ToolRun {
  int status = -1;
  std::string out; // stdout, then stderr
};

// The build tree: the parent of the bin/ folder the test runs from.
inline std::string build_dir()
{
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar *bin = exe ? g_path_get_dirname(exe) : g_strdup(".");
  std::string dir = std::string(bin) + "/..";
  g_free(bin);
  g_free(exe);
  return dir;
}

// Environment that lets GStreamer's tools load the build's module. Each test binary names
// its own registry file so parallel tests never rewrite one another's.
inline std::string gst_module_env(const std::string &registry_file)
{
  std::string env = "GST_PLUGIN_PATH='" + build_dir() + "/gst-plugins' GST_REGISTRY_1_0='" +
                    build_dir() + "/" + registry_file + "' GST_REGISTRY_FORK=no ";
#ifdef KEZ_SANITIZER_RUNTIME
  // A sanitized module inside an unsanitized tool needs the runtime loaded first.
  env += "LD_PRELOAD='" KEZ_SANITIZER_RUNTIME "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
  return env;
}

// Runs a shell command line (env prefixed); status 0 only for a clean exit 0.
inline ToolRun run_shell(const std::string &command, const std::string &env = {})
{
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

inline uint64_t fnv1a(const uint8_t *p, size_t n)
{
  Fnv hash;
  hash.add(p, n);
  return hash.h;
}

// A hash of every frame reaching an appsink, in arrival order.
struct FrameLog {
  std::mutex mutex;
  std::vector<uint64_t> hashes;
  size_t size()
  {
    std::lock_guard<std::mutex> l(mutex);
    return hashes.size();
  }
};

inline GstFlowReturn frame_log_sample(GstAppSink *sink, gpointer user)
{
  auto *log = static_cast<FrameLog *>(user);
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

inline void watch_sink(GstElement *pipeline, const char *name, FrameLog *log)
{
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  ASSERT_NE(sink, nullptr) << name;
  GstAppSinkCallbacks cb = {};
  cb.new_sample = frame_log_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, log, nullptr);
  gst_object_unref(sink);
}

// Pad probe counting the pictures leaving an encoder (user: std::atomic<int>): its marked
// buffers, or every buffer of a whole-picture stream.
inline GstPadProbeReturn count_pictures(GstPad *pad, GstPadProbeInfo *info, gpointer user)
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

// A source pad of the test's own linked to @sink, its stream started with @caps and a TIME
// segment, for pushing buffers by hand; nullptr (and a failure) when it cannot link.
inline GstPad *stream_into(GstPad *sink, const char *stream_id, const char *caps)
{
  GstPad *src = gst_pad_new(nullptr, GST_PAD_SRC);
  gst_pad_set_active(src, TRUE);
  if (gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
    ADD_FAILURE() << "cannot link a source to " << (sink ? GST_PAD_NAME(sink) : "no pad");
    gst_object_unref(src);
    return nullptr;
  }
  gst_pad_push_event(src, gst_event_new_stream_start(stream_id));
  GstCaps *c = gst_caps_from_string(caps);
  gst_pad_push_event(src, gst_event_new_caps(c));
  gst_caps_unref(c);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  return src;
}

inline GstElement *parse_pipeline(const std::string &description)
{
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
  g_clear_error(&error);
  return p;
}

// Drains the bus: errors (and warnings when asked) are appended to *problem; true once EOS
// came.
inline bool bus_ok(GstElement *pipeline, std::string *problem, bool warnings_too = false)
{
  GstBus *bus = gst_element_get_bus(pipeline);
  bool eos = false;
  const auto types = GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS |
                                    (warnings_too ? GST_MESSAGE_WARNING : 0));
  while (GstMessage *m = gst_bus_pop_filtered(bus, types)) {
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

// Runs a pipeline to its end; false on an error or time-out.
inline bool run_to_eos(GstElement *pipeline, std::string *problem, gint64 seconds,
                       bool warnings_too = false)
{
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const gint64 deadline = g_get_monotonic_time() + kez_test::deadline_ms(seconds * 1000) * 1000;
  bool eos = false;
  while (!(eos = bus_ok(pipeline, problem, warnings_too)) && problem->empty() &&
         g_get_monotonic_time() < deadline)
    g_usleep(20000);
  return eos;
}

// A UDP socket on a free loopback port, for a receiving udpsrc.
inline GSocket *loopback_socket(guint16 *port)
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

// sender: "<source> num-buffers=N ! <encoder chain>", the chain ending in an element named
// "enc_out" whose src pad carries the H.264 stream; avdec_h264 and our_decoder decode the RTP
// stream received over loopback UDP side by side.
// The RTP road: the payloader the sender uses, what the receiver puts between udpsrc and
// the depayloader, and the reference decoder's chain.
struct RtpRoad {
  std::string payloader = "rtph264pay pt=96 mtu=1400";
  std::string receive = "";
  std::string reference = "avdec_h264";
};

inline RtpRun run_h264_rtp(const std::string &source, const std::string &encoder, int frames,
                           const std::string &our_decoder, bool warnings_too = false,
                           const RtpRoad &road = RtpRoad())
{
  RtpRun run;
  guint16 port = 0;
  GSocket *socket = loopback_socket(&port);
  GstElement *receiver =
      parse_pipeline("udpsrc name=udp caps=\"application/x-rtp,media=video,clock-rate=90000,"
                     "encoding-name=H264,payload=96\" ! " +
                     road.receive +
                     " rtph264depay ! tee name=t "
                     "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! " +
                     road.reference +
                     " ! video/x-raw,format=I420 ! appsink name=ref sync=false "
                     "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! " +
                     our_decoder + " ! appsink name=ours sync=false");
  GstElement *udp = gst_bin_get_by_name(GST_BIN(receiver), "udp");
  g_object_set(udp, "socket", socket, "close-socket", FALSE, NULL);
  gst_object_unref(udp);
  FrameLog ours, reference;
  watch_sink(receiver, "ours", &ours);
  watch_sink(receiver, "ref", &reference);
  gst_element_set_state(receiver, GST_STATE_PLAYING);

  GstElement *sender = parse_pipeline(
      source + " num-buffers=" + std::to_string(frames) + " ! " + encoder + " ! " + road.payloader +
      " ! udpsink host=127.0.0.1 sync=false port=" + std::to_string(port));
  std::atomic<int> markers{0};
  GstElement *enc_out = gst_bin_get_by_name(GST_BIN(sender), "enc_out");
  GstPad *pad = gst_element_get_static_pad(enc_out, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_pictures, &markers, nullptr);
  gst_object_unref(pad);
  gst_object_unref(enc_out);
  run_to_eos(sender, &run.problem, 240, warnings_too);
  run.pictures_sent = markers.load();
  // The receiver gets no EOS over UDP: wait until both decoders have every picture.
  const gint64 deadline = g_get_monotonic_time() + kez_test::deadline_ms(120000) * 1000;
  while (g_get_monotonic_time() < deadline &&
         (ours.size() < size_t(run.pictures_sent) || reference.size() < size_t(run.pictures_sent)))
    g_usleep(20000);
  g_usleep(300000);
  bus_ok(receiver, &run.problem, warnings_too);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  g_object_unref(socket);
  run.ours = ours.hashes;
  run.reference = reference.hashes;
  return run;
}

} // namespace kez_test

#endif
