// Two calls on one protocol thread over the real connection handler: while one call
// renegotiates (hold, resume, again and again), the other keeps receiving every packet of a
// steady stream without a gap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kezcodec.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezmediasession.h"
#include "kezmediatool.h"
#include "kezpipelinedoubles.h"
#include "kezudpconnectionmanager.h"

namespace
{

struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

const int kRate = 2000;         // packets per second to the watched call
const int kOtherRate = 500;     // and to the renegotiating one
const gint64 kMaxGapUs = 50000; // the longest a packet of the watched call may be held up
const int kMaxPackets = 60000;
const int kRenegotiations = 10; // hold and resume, each

// An audio line with PCMU and PCMA, the first one preferred.
KezMediaSessionDescriptor *descriptor(int rtp_conn_id, int rtp_port, int hold_mode,
                                      bool pcma_first = false)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
  g_object_set(d, "rtp-conn-id", rtp_conn_id, "rtcp-conn-id", rtp_conn_id + 1, "rtp-port", rtp_port,
               "rtcp-port", rtp_port + 1, "rtp-ip", "127.0.0.1", "rtcp-ip", "127.0.0.1",
               "encryption-key", "", "hold-mode", hold_mode, NULL);
  for (int i = 0; i < 2; i++) {
    bool pcma = (i == 0) == pcma_first;
    KezCodec *codec = kez_codec_new();
    g_object_set(codec, "encoding-name", pcma ? "PCMA" : "PCMU", "mime-type",
                 pcma ? "PCMA" : "PCMU", "media-type", "audio", "payload-number", pcma ? 8 : 0,
                 "clock-rate", 8000, NULL);
    kez_media_session_descriptor_add_codec(d, codec);
    g_object_unref(codec);
  }
  return d;
}

// A loopback UDP socket of the far end; what our sessions send there is never read.
int far_end(int *port)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Deliveries to the watched call's RTP source, as the protocol thread makes them: sequence
// number and time.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<guint16, gint64>> seen;
};

void note_arrival(GstElement *, gpointer buffer, gpointer data)
{
  guint8 head[4] = {};
  if (gst_buffer_extract(GST_BUFFER(buffer), 0, head, sizeof head) == sizeof head) {
    auto *arrivals = static_cast<Arrivals *>(data);
    std::lock_guard lock(arrivals->mutex);
    arrivals->seen.emplace_back(GST_READ_UINT16_BE(head + 2), g_get_monotonic_time());
  }
}

void send_rtp(int fd, int port, guint16 seq, guint32 ssrc)
{
  guint8 packet[12 + 160];
  memset(packet, 0xff, sizeof packet);
  packet[0] = 0x80;
  packet[1] = 0; // PCMU
  GST_WRITE_UINT16_BE(packet + 2, seq);
  GST_WRITE_UINT32_BE(packet + 4, guint32(seq) * 160);
  GST_WRITE_UINT32_BE(packet + 8, ssrc);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(guint16(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

struct Call {
  KezMediaSession *session = NULL;
  int far_fd = -1, far_port = 0;
  int rtp_port = 0;
};

TEST(ReceiveRoad, OneCallsRenegotiationsDoNotHoldUpAnotherCallsPackets)
{
  KezToolProtocolThread protocol;
  ASSERT_EQ(protocol.started.load(), 1);
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_TRUE(pipeline);
  KezConnectionManager *udp = KEZ_CONNECTION_MANAGER(kez_udp_connection_manager_new());
  std::vector<int> ports[2] = {kez_tool_allocate_ports(udp, 1, 20000, 40000),
                               kez_tool_allocate_ports(udp, 2, 20000, 40000)};
  ASSERT_FALSE(ports[0].empty());
  ASSERT_FALSE(ports[1].empty());

  Call calls[2];
  for (int c = 0; c < 2; c++) {
    Call &call = calls[c];
    call.rtp_port = ports[c][0];
    call.far_fd = far_end(&call.far_port);
    KezMediaSessionDescriptor *local = descriptor(call.rtp_port, call.rtp_port, 3);
    call.session =
        kez_media_session_new(FALSE, protocol.wrapper, NULL, udp, pipeline, local, c + 1, NULL);
    ASSERT_TRUE(call.session);
    KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(1, NULL, 100);
    g_object_set(call.session, "grabber-descriptor", grabber, NULL);
    g_object_unref(grabber);
    KezMediaSessionDescriptor *remote = descriptor(call.rtp_port, call.far_port, 3);
    kez_media_session_update_local_session_descriptor(call.session, local);
    kez_media_session_update_remote_session_descriptor(call.session, remote);
    kez_media_session_update_srtp_elements(call.session);
    g_object_unref(remote);
    g_object_unref(local);
  }

  // The second call's packets are watched where the protocol thread hands them to its pipeline.
  Arrivals arrivals;
  GstElement *source = kez_media_session_get_single_element_by_name(calls[1].session, "rtp_udpsrc");
  ASSERT_TRUE(source);
  gulong watch = g_signal_connect(source, "receive-buffer", G_CALLBACK(note_arrival), &arrivals);

  // Both calls receive: the first at a lower rate, so that the protocol thread delivers to it
  // while it renegotiates.
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::vector<gint64> sent_at(kMaxPackets, 0);
  std::thread sender([&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto next = std::chrono::steady_clock::now();
    guint16 other_seq = 0;
    for (int n = 0; sending && n < kMaxPackets; n++) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 / kRate);
      sent_at[size_t(n)] = g_get_monotonic_time();
      send_rtp(fd, calls[1].rtp_port, guint16(n), 0x2222);
      sent = n + 1;
      if (n % (kRate / kOtherRate) == 0)
        send_rtp(fd, calls[0].rtp_port, other_seq++, 0x1111);
    }
    close(fd);
  });

  g_usleep(G_USEC_PER_SEC / 2);
  const gint64 renegotiation_start = g_get_monotonic_time();
  for (int i = 0; i < kRenegotiations; i++) {
    // The far end holds, then resumes with the other codec first: the sender switches.
    for (int mode : {1, 3}) {
      KezMediaSessionDescriptor *remote =
          descriptor(calls[0].rtp_port, calls[0].far_port, mode, (i % 2 == 0) == (mode == 3));
      kez_media_session_update_remote_session_descriptor(calls[0].session, remote);
      kez_media_session_update_srtp_elements(calls[0].session);
      g_object_unref(remote);
    }
  }
  const gint64 renegotiation_end = g_get_monotonic_time();
  g_usleep(G_USEC_PER_SEC / 2);
  sending = false;
  sender.join();
  // What is on its way arrives.
  for (int wait = 0; wait < 200; wait++) {
    {
      std::lock_guard lock(arrivals.mutex);
      if ((int)arrivals.seen.size() >= sent.load())
        break;
    }
    g_usleep(10000);
  }
  g_signal_handler_disconnect(source, watch);
  gst_object_unref(source);

  {
    std::lock_guard lock(arrivals.mutex);
    const int total = sent.load();
    std::vector<bool> got(size_t(total), false);
    int distinct = 0;
    for (auto &[seq, at] : arrivals.seen)
      if (seq < total && !got[seq]) {
        got[seq] = true;
        distinct++;
      }
    EXPECT_EQ(distinct, total) << "packets lost of " << total;
    // While the other call renegotiates (and a little after): how long a packet waited between
    // its sending and its delivery, and the longest gap between deliveries. The delay is what
    // the assertion holds, since a loaded machine may hold up the sender too.
    const gint64 window_end = renegotiation_end + 200000;
    gint64 worst_delay = 0, worst_gap = 0, previous = 0, quiet_delay = 0;
    int in_window = 0;
    for (auto &[seq, at] : arrivals.seen) {
      if (seq >= total)
        continue;
      gint64 sent_time = sent_at[seq];
      // Before the renegotiations, for comparison: what the machine's load alone does.
      if (sent_time < renegotiation_start - 100000 && sent_time > sent_at[0] + 100000)
        quiet_delay = std::max(quiet_delay, at - sent_time);
      if (sent_time >= renegotiation_start && sent_time <= window_end) {
        in_window++;
        worst_delay = std::max(worst_delay, at - sent_time);
        if (previous)
          worst_gap = std::max(worst_gap, at - previous);
        previous = at;
      }
    }
    EXPECT_GT(in_window, 0);
    EXPECT_LE(worst_delay, kMaxGapUs) << "longest wait of a packet, in microseconds";
    printf("packets %d (%d while renegotiating), longest wait %" G_GINT64_FORMAT
           " us (%" G_GINT64_FORMAT " us before), longest gap %" G_GINT64_FORMAT
           " us, %d renegotiations in %" G_GINT64_FORMAT " ms\n",
           total, in_window, worst_delay, quiet_delay, worst_gap, 2 * kRenegotiations,
           (renegotiation_end - renegotiation_start) / 1000);
  }

  // Nothing was lost to the sockets' buffers either way, as the session reports it.
  for (Call &call : calls) {
    EXPECT_EQ(kez_tool_int_property(call.session, "datagrams-dropped-receiving"), 0);
    EXPECT_EQ(kez_tool_int_property(call.session, "datagrams-dropped-sending"), 0);
  }
  for (Call &call : calls)
    kez_media_session_close(call.session);
  kez_main_pipeline_close(pipeline);
  for (Call &call : calls) {
    g_object_unref(call.session);
    close(call.far_fd);
  }
  g_object_unref(pipeline);
  kez_connection_manager_free_ports(udp, 1);
  kez_connection_manager_free_ports(udp, 2);
  // The handler closes the sockets and lets go of the data handlers on the protocol thread.
  g_usleep(G_USEC_PER_SEC / 5);
  g_object_unref(udp);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace
