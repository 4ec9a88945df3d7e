// Packets per second of 1,200-byte RTP along a media session's packet road, both ways in one
// process: rtpbin -> ruxsrtpencoder -> ruxrtpfecencoder -> ruxudpsink -> connection manager ->
// protocol thread -> loopback UDP -> protocol thread -> data handler -> ruxudpsrc ->
// ruxrtpfecdecoder -> ruxsrtpdecoder -> rtpbin; beside GStreamer's own road in the same run:
// rtpbin -> srtpenc -> udpsink -> loopback UDP -> udpsrc -> srtpdec -> rtpbin.
// speed_ratio is the reference's time per packet over ours: above 1, ours is faster.
// A second case sends bursts of 200 packets at 20,000 packets per second for 5 s (a key frame
// after another) and counts, by sequence number, what arrives at each road's far end; a third
// sends such bursts along our road alone at rising rates, to find the rate it holds without loss,
// and reports the socket buffers the kernel granted. PACKET_ROAD_BUFFER_BYTES=N sets our sockets'
// buffers as an unprivileged process gets them when the kernel caps them at N
// (net.core.rmem_max and wmem_max; 212992 by default), without touching the limits.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "connhandler.h"
#include "kezconnectionmanagerdatahandler.h"
#include "kezlogger.h"
#include "kezplugins.h"
#include "kezudpconnectionmanager.h"
#include "kezmediatool.h"

namespace
{

const size_t kPacket = 1200;
const int kBurst = 64;  // in flight at most: below the socket buffers of either road
const int kBursts = 16; // per iteration
const guint32 kSsrc = 0x0BE7C0DE;
const char kCaps[] = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                     "payload=96";

std::vector<guint8> key_salt()
{
  std::vector<guint8> k(30);
  for (size_t i = 0; i < k.size(); i++)
    k[i] = guint8(0x31 + 7 * i);
  return k;
}

std::string key_hex(bool upper)
{
  std::string s;
  char d[3];
  for (guint8 v : key_salt()) {
    std::snprintf(d, sizeof d, upper ? "%02X" : "%02x", v);
    s += d;
  }
  return s;
}

GstElement *make(const char *factory, const char *name = nullptr)
{
  GstElement *e = gst_element_factory_make(factory, name);
  if (!e) {
    std::fprintf(stderr, "packet_road: no element %s\n", factory);
    std::abort();
  }
  return e;
}

using Clock = std::chrono::steady_clock;

// One road: packets go in at an appsrc and are counted where rtpbin gives them out.
struct Road {
  GstElement *pipeline = nullptr;
  GstElement *appsrc = nullptr;
  GstElement *rtpbin = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  long received = 0;
  Clock::time_point last; // of the latest arrival
  guint16 seq = 0;
  // Sequence numbers seen from `base` on, extended past their wrap, while marking.
  bool marking = false;
  std::vector<bool> seen;
  guint64 base = 0, extended = 0;

  void count(guint16 s)
  {
    std::lock_guard lock(mutex);
    received++;
    last = Clock::now();
    if (marking) {
      // The extension nearest to the highest number seen so far.
      guint64 e = (extended & ~guint64(0xffff)) | s;
      if (e + 0x8000 < extended)
        e += 0x10000;
      else if (e > extended + 0x8000 && e >= 0x10000)
        e -= 0x10000;
      extended = std::max(extended, e);
      if (e >= base && e - base < seen.size())
        seen[e - base] = true;
    }
    arrived.notify_all();
  }
};

GstPadProbeReturn count_packet(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  guint8 head[4] = {};
  gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, head, sizeof head);
  static_cast<Road *>(data)->count(GST_READ_UINT16_BE(head + 2));
  return GST_PAD_PROBE_DROP;
}

void on_pad_added(GstElement *, GstPad *pad, gpointer data)
{
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_"))
    return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_packet, data, nullptr);
}

GstCaps *on_request_pt_map(GstElement *, guint, guint, gpointer)
{
  return gst_caps_from_string(kCaps);
}

// The rtpbin of a road: session 0 sends, session 1 receives (apart, so that our own SSRC
// coming back is no collision), its jitter buffer holding nothing back.
GstElement *add_rtpbin(Road &road)
{
  road.rtpbin = make("rtpbin");
  g_object_set(road.rtpbin, "latency", 0u, NULL);
  g_signal_connect(road.rtpbin, "pad-added", G_CALLBACK(on_pad_added), &road);
  g_signal_connect(road.rtpbin, "request-pt-map", G_CALLBACK(on_request_pt_map), nullptr);
  road.appsrc = make("appsrc");
  GstCaps *caps = gst_caps_from_string(kCaps);
  g_object_set(road.appsrc, "caps", caps, "format", GST_FORMAT_TIME, NULL);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(road.pipeline), road.rtpbin, road.appsrc, NULL);
  gst_element_link_pads(road.appsrc, "src", road.rtpbin, "send_rtp_sink_0");
  return road.rtpbin;
}

void link_send(Road &road, GstElement *first, const char *first_sink)
{
  GstPad *src = gst_element_get_static_pad(road.rtpbin, "send_rtp_src_0");
  GstPad *sink = gst_element_get_static_pad(first, first_sink);
  if (!sink)
    sink = gst_element_request_pad_simple(first, first_sink);
  gst_pad_link(src, sink);
  gst_object_unref(src);
  gst_object_unref(sink);
}

void link_receive(Road &road, GstElement *last, const char *last_src)
{
  GstPad *src = gst_element_get_static_pad(last, last_src);
  GstPad *sink = gst_element_request_pad_simple(road.rtpbin, "recv_rtp_sink_1");
  gst_pad_link(src, sink);
  gst_object_unref(src);
  gst_object_unref(sink);
}

// ---- our road

// What the media session does with a datagram from the connection manager.
struct RoadHandler {
  GObject parent;
  GstElement *udpsrc;
  gint connection_id;
};
struct RoadHandlerClass {
  GObjectClass parent;
};

void road_recv_data(KezConnectionManagerDataHandler *h, gint connection_id, gpointer data,
                    gint length)
{
  auto *self = reinterpret_cast<RoadHandler *>(h);
  if (connection_id != self->connection_id || length <= 0 || !data)
    return;
  // As the media session does: the signal looked up once.
  static guint receive_buffer = g_signal_lookup("receive-buffer", G_OBJECT_TYPE(self->udpsrc));
  g_signal_emit(self->udpsrc, receive_buffer, 0, gst_buffer_new_memdup(data, length));
}

void road_handler_iface_init(KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = road_recv_data;
}

GType road_handler_get_type();
G_DEFINE_TYPE_WITH_CODE(RoadHandler, road_handler, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_connection_manager_data_handler_get_type(),
                                              road_handler_iface_init))
void road_handler_class_init(RoadHandlerClass *) {}
void road_handler_init(RoadHandler *) {}

// What the media session does with a packet its UDP sink gives out.
void on_send_buffer(GstElement *, guint socket_id, GstBuffer *buffer, gpointer manager)
{
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return;
  kez_connection_manager_send_data(KEZ_CONNECTION_MANAGER(manager), (gint)socket_id, map.data,
                                   (guint)map.size);
  gst_buffer_unmap(buffer, &map);
}

struct Ours : Road {
  KezToolProtocolThread protocol;
  KezConnectionManager *udp = nullptr;
  RoadHandler *handler = nullptr;
  int send_conn = 0, recv_conn = 0;

  bool build()
  {
    if (protocol.started.load() != 1)
      return false;
    udp = KEZ_CONNECTION_MANAGER(kez_udp_connection_manager_new());
    std::vector<int> ports = kez_tool_allocate_ports(udp, 1, 20000, 40000);
    if (ports.size() < 2)
      return false;
    send_conn = ports[0];
    recv_conn = ports[1];
    kez_connection_manager_bind_conn_to_remote(udp, send_conn, "127.0.0.1", recv_conn);

    pipeline = gst_pipeline_new("ours");
    add_rtpbin(*this);
    const std::string crypto = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|" + key_hex(true);
    GstElement *srtp_encoder = make("ruxsrtpencoder");
    GstElement *fec_encoder = make("ruxrtpfecencoder");
    GstElement *udpsink = make("ruxudpsink");
    g_object_set(srtp_encoder, "crypto-settings", crypto.c_str(), NULL);
    g_object_set(fec_encoder, "max-interval", 4u, "enabled", TRUE, NULL);
    g_object_set(udpsink, "socket-id", (guint)send_conn, NULL);
    g_signal_connect(udpsink, "send-buffer", G_CALLBACK(on_send_buffer), udp);
    GstElement *udpsrc = make("ruxudpsrc");
    GstElement *fec_decoder = make("ruxrtpfecdecoder");
    GstElement *srtp_decoder = make("ruxsrtpdecoder");
    g_object_set(fec_decoder, "enabled", TRUE, NULL);
    g_object_set(srtp_decoder, "crypto-settings", crypto.c_str(), NULL);
    gst_bin_add_many(GST_BIN(pipeline), srtp_encoder, fec_encoder, udpsink, udpsrc, fec_decoder,
                     srtp_decoder, NULL);
    gst_element_link_many(srtp_encoder, fec_encoder, udpsink, NULL);
    gst_element_link_many(udpsrc, fec_decoder, srtp_decoder, NULL);
    link_send(*this, srtp_encoder, "sink");
    link_receive(*this, srtp_decoder, "src");

    handler = static_cast<RoadHandler *>(g_object_new(road_handler_get_type(), NULL));
    handler->udpsrc = udpsrc;
    handler->connection_id = recv_conn;
    kez_connection_manager_set_data_handler(udp, recv_conn,
                                            KEZ_CONNECTION_MANAGER_DATA_HANDLER(handler));
    if (const char *cap = g_getenv("PACKET_ROAD_BUFFER_BYTES")) {
      // What SO_RCVBUF and SO_SNDBUF give without privileges when the limits are this.
      int bytes = std::atoi(cap);
      for (int conn : {send_conn, recv_conn}) {
        int fd = socket_fd(conn);
        if (bytes <= 0 || fd < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
          return false;
      }
    }
    return true;
  }

  // The descriptor of a connection's socket (read-only use from this thread), or -1.
  int socket_fd(int conn)
  {
    ConnHandlerData *data = connhandler_instance();
    if (!data)
      return -1;
    for (const ConnEntry &c : data->sessions)
      if (c.bInUse && c.connId == conn && c.dwGlobal >= 0 && data->map.pSocketListBuf &&
          data->map.pSocketListBuf[c.dwGlobal].pSocket)
        return g_socket_get_fd(data->map.pSocketListBuf[c.dwGlobal].pSocket);
    return -1;
  }

  int granted(int conn, int option)
  {
    int fd = socket_fd(conn), bytes = -1;
    socklen_t len = sizeof bytes;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, option, &bytes, &len) != 0)
      return -1;
    return bytes;
  }

  ~Ours()
  {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (udp) {
      if (handler)
        kez_connection_manager_clear_data_handler(udp, recv_conn,
                                                  KEZ_CONNECTION_MANAGER_DATA_HANDLER(handler));
      kez_connection_manager_free_ports(udp, 1);
      g_usleep(G_USEC_PER_SEC / 5); // the protocol thread lets go of the handler
      g_object_unref(udp);
    }
    if (handler)
      g_object_unref(handler);
  }
};

// ---- GStreamer's road

struct Reference : Road {
  bool build()
  {
    pipeline = gst_pipeline_new("gstreamer");
    add_rtpbin(*this);
    GstElement *srtpenc = make("srtpenc");
    GstBuffer *key = gst_buffer_new_memdup(key_salt().data(), key_salt().size());
    g_object_set(srtpenc, "key", key, NULL);
    gst_buffer_unref(key);
    gst_util_set_object_arg(G_OBJECT(srtpenc), "rtp-cipher", "aes-128-icm");
    gst_util_set_object_arg(G_OBJECT(srtpenc), "rtp-auth", "hmac-sha1-80");
    GstElement *udpsink = make("udpsink");
    GstElement *udpsrc = make("udpsrc");
    g_object_set(udpsrc, "address", "127.0.0.1", "port", 0, NULL);
    std::string caps = std::string(kCaps) + ",ssrc=(uint)" + std::to_string(kSsrc);
    caps.replace(0, std::strlen("application/x-rtp"), "application/x-srtp");
    caps += ",roc=(uint)0,srtp-key=(buffer)" + key_hex(false) +
            ",srtp-cipher=aes-128-icm,srtp-auth=hmac-sha1-80,srtcp-cipher=aes-128-icm,"
            "srtcp-auth=hmac-sha1-80";
    GstCaps *c = gst_caps_from_string(caps.c_str());
    g_object_set(udpsrc, "caps", c, NULL);
    gst_caps_unref(c);
    GstElement *srtpdec = make("srtpdec");
    gst_bin_add_many(GST_BIN(pipeline), srtpenc, udpsink, udpsrc, srtpdec, NULL);
    link_send(*this, srtpenc, "rtp_sink_0");
    gst_element_link_pads(srtpenc, "rtp_src_0", udpsink, "sink");
    gst_element_link_pads(udpsrc, "src", srtpdec, "rtp_sink");
    link_receive(*this, srtpdec, "rtp_src");
    // The source binds when it starts; the sink is pointed at the port it got.
    gst_element_set_state(udpsrc, GST_STATE_READY);
    gint port = 0;
    g_object_get(udpsrc, "port", &port, NULL);
    if (port <= 0)
      return false;
    g_object_set(udpsink, "host", "127.0.0.1", "port", port, "sync", FALSE, "async", FALSE, NULL);
    return true;
  }

  ~Reference()
  {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

GstBuffer *rtp_packet(Road &road, int fill)
{
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, kPacket, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::memset(map.data, fill, kPacket);
  map.data[0] = 0x80;
  map.data[1] = 96;
  GST_WRITE_UINT16_BE(map.data + 2, road.seq++);
  GST_WRITE_UINT32_BE(map.data + 4, 90000u);
  GST_WRITE_UINT32_BE(map.data + 8, kSsrc);
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

void push(Road &road, GstBuffer *buffer)
{
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(road.appsrc, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
}

bool start(Road &road)
{
  if (gst_element_set_state(road.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return false;
  return gst_element_get_state(road.pipeline, nullptr, nullptr, 5 * GST_SECOND) !=
         GST_STATE_CHANGE_FAILURE;
}

// Bursts of packets, each waited for until it is in or nothing arrived for 20 ms (UDP may
// lose); the time runs from the first packet sent to the last one received.
struct Run {
  double seconds = 0;
  long sent = 0, received = 0;
};

void drive(Road &road, Run *run)
{
  const auto t0 = Clock::now();
  long start;
  {
    std::lock_guard lock(road.mutex);
    start = road.received;
    road.last = t0;
  }
  long sent = 0;
  for (int b = 0; b < kBursts; b++) {
    for (int i = 0; i < kBurst; i++)
      push(road, rtp_packet(road, i));
    sent += kBurst;
    const auto pushed = Clock::now();
    std::unique_lock lock(road.mutex);
    while (road.received - start < sent &&
           Clock::now() - std::max(road.last, pushed) < std::chrono::milliseconds(20))
      road.arrived.wait_for(lock, std::chrono::milliseconds(5));
  }
  std::lock_guard lock(road.mutex);
  run->sent += sent;
  run->received += std::min(road.received - start, sent);
  run->seconds += std::chrono::duration<double>(road.last - t0).count();
}

void initialise()
{
  static bool initialised = false;
  if (!initialised) {
    gst_init(nullptr, nullptr);
    kez_logger_initialize();
    kez_register_elements();
    initialised = true;
  }
}

void BM_PacketRoad(benchmark::State &state)
{
  initialise();
  Ours ours;
  Reference reference;
  if (!ours.build() || !reference.build() || !start(ours) || !start(reference)) {
    state.SkipWithError("a road could not be built");
    return;
  }
  Run o, r;
  // The first packets make rtpbin's receive side: not counted.
  drive(ours, &o);
  drive(reference, &r);
  o = Run{};
  r = Run{};
  for (auto _ : state) {
    drive(ours, &o);
    drive(reference, &r);
  }
  if (o.received == 0 || r.received == 0) {
    state.SkipWithError("nothing came through a road");
    return;
  }
  // Packets per second of what arrived; what did not is a figure of its own.
  const double ours_pps = o.received / o.seconds, reference_pps = r.received / r.seconds;
  state.counters["ours_pps"] = ours_pps;
  state.counters["gstreamer_pps"] = reference_pps;
  state.counters["ours_lost_percent"] = 100.0 * (o.sent - o.received) / o.sent;
  state.counters["gstreamer_lost_percent"] = 100.0 * (r.sent - r.received) / r.sent;
  state.counters["speed_ratio"] = ours_pps / reference_pps;
}

} // namespace

BENCHMARK(BM_PacketRoad)
    ->Name("PacketRoad1200/ours_vs_gstreamer")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

namespace
{

const int kStormBurst = 200;
const int kStormRate = 20000; // packets per second
const int kStormSeconds = 5;

// Bursts of kStormBurst at rate packets per second for kStormSeconds; returns the packets that
// never arrived.
long storm(Road &road, int rate = kStormRate)
{
  const long total = long(rate) * kStormSeconds;
  {
    // Numbers go on from the warm-up: SRTP's replay check refuses a number seen before.
    std::lock_guard lock(road.mutex);
    road.seen.assign(size_t(total), false);
    road.base = road.extended = 0x10000u + road.seq;
    road.marking = true;
  }
  const auto period = std::chrono::microseconds(1000000LL * kStormBurst / rate);
  auto next = Clock::now();
  for (long sent = 0; sent < total; sent += kStormBurst) {
    std::this_thread::sleep_until(next);
    next += period;
    for (int i = 0; i < kStormBurst; i++)
      push(road, rtp_packet(road, i));
  }
  // What is on its way arrives; then nothing for a second (a loaded machine may hold a
  // streaming thread up for a good while) ends the wait.
  std::unique_lock lock(road.mutex);
  road.last = Clock::now();
  while (Clock::now() - road.last < std::chrono::seconds(1))
    road.arrived.wait_for(lock, std::chrono::milliseconds(20));
  road.marking = false;
  long lost = 0;
  for (bool b : road.seen)
    lost += b ? 0 : 1;
  return lost;
}

// The kernel's count of UDP datagrams dropped for full receive buffers, all sockets.
long rcvbuf_errors()
{
  FILE *f = std::fopen("/proc/net/snmp", "r");
  if (!f)
    return -1;
  char header[1024], values[1024];
  long result = -1;
  while (std::fgets(header, sizeof header, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(header, "Udp:", 4) != 0)
      continue;
    // The column named RcvbufErrors in the header line gives its place in the values line.
    int column = 0, wanted = -1;
    for (char *t = std::strtok(header, " \n"); t; t = std::strtok(nullptr, " \n"), column++)
      if (std::strcmp(t, "RcvbufErrors") == 0)
        wanted = column;
    column = 0;
    for (char *t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n"), column++)
      if (column == wanted)
        result = std::atol(t);
    break;
  }
  std::fclose(f);
  return result;
}

void BM_PacketRoadStorm(benchmark::State &state)
{
  initialise();
  Ours ours;
  Reference reference;
  if (!ours.build() || !reference.build() || !start(ours) || !start(reference)) {
    state.SkipWithError("a road could not be built");
    return;
  }
  // rtpbin's receive side is made by the first packets.
  Run warm;
  drive(ours, &warm);
  drive(reference, &warm);
  long ours_lost = 0, reference_lost = 0, drops = 0;
  for (auto _ : state) {
    long before = rcvbuf_errors();
    ours_lost = storm(ours);
    long after = rcvbuf_errors();
    reference_lost = storm(reference);
    drops = before >= 0 && after >= 0 ? after - before : -1;
  }
  state.counters["sent"] = double(kStormRate) * kStormSeconds;
  state.counters["ours_lost"] = double(ours_lost);
  state.counters["gstreamer_lost"] = double(reference_lost);
  state.counters["rcvbuf_errors_during_ours"] = double(drops);
}

} // namespace

BENCHMARK(BM_PacketRoadStorm)
    ->Name("PacketRoad1200/bursts_of_200_at_20000_per_second_for_5_s")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

namespace
{

// Our road alone at one rate: what was lost, and the buffers our sockets were granted.
void BM_PacketRoadStormRate(benchmark::State &state)
{
  initialise();
  Ours ours;
  if (!ours.build() || !start(ours)) {
    state.SkipWithError("the road could not be built");
    return;
  }
  Run warm;
  drive(ours, &warm);
  const int rate = int(state.range(0));
  long lost = 0, drops = 0;
  for (auto _ : state) {
    long before = rcvbuf_errors();
    lost = storm(ours, rate);
    long after = rcvbuf_errors();
    drops = before >= 0 && after >= 0 ? after - before : -1;
  }
  state.counters["sent"] = double(rate) * kStormSeconds;
  state.counters["ours_lost"] = double(lost);
  state.counters["rcvbuf_errors"] = double(drops);
  state.counters["rcvbuf_bytes"] = ours.granted(ours.recv_conn, SO_RCVBUF);
  state.counters["sndbuf_bytes"] = ours.granted(ours.send_conn, SO_SNDBUF);
}

} // namespace

BENCHMARK(BM_PacketRoadStormRate)
    ->Name("PacketRoad1200/ours_bursts_of_200_for_5_s")
    ->ArgName("per_second")
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(15000)
    ->Arg(20000)
    ->Arg(30000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
