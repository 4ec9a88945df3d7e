// GStreamer's rtpbin as the reference counter: a PCMU stream over loopback UDP with one packet in
// 20 dropped before the receiving rtpbin; every 2 s the receiver's source statistics go into our
// receive accumulator, whose loss fraction and rate must agree with the same counters.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <string>

#include "kezreceivestatsaccumulator.h"

namespace
{

// Runs a sending and a receiving pipeline over loopback and checks the accumulator against
// rtpbin's own counters. A pad probe discards packets between the receiver's udpsrc and its
// rtpbin, so the session counts true sequence gaps. The test polls remote_source for a Counters
// snapshot, as_records turns it into a record list, and the accumulator gets that list with the
// wall time. The counters are running totals, so the test keeps the previous snapshot and compares
// differences. All ports are picked before either pipeline is built, because both descriptions
// name the same three.
guint16 free_udp_port()
{
  GSocket *s =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, NULL);
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 makes the system choose a free port, which is read back from the bound address.
  GSocketAddress *any = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, any, FALSE, NULL);
  GSocketAddress *bound = g_socket_get_local_address(s, NULL);
  guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(lo);
  // Dropping the last reference closes the socket, which frees the port for a udpsrc to bind
  // later.
  g_object_unref(s);
  return port;
}

GstPadProbeReturn drop_one_in_20(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *count = static_cast<std::atomic<int> *>(data);
  // The increment comes first, so buffers 1 to 19 pass and 20, 40, 60 are dropped. The count is
  // atomic because the probe runs on the pipeline's streaming thread.
  return ++*count % 20 == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

struct Counters {
  guint ssrc = 0;
  guint64 packets = 0, octets = 0;
  // Signed, because loss is expected minus received and duplicates can push it down again.
  gint lost = 0;
  // In RTP clock units, not milliseconds; as_records converts it.
  guint jitter = 0;
  gint clock_rate = 0;
};

// The remote sender as the receiving rtpbin's session counts it.
bool remote_source(GstElement *rtpbin, Counters *out)
{
  // The signal hands over a reference that is released at the end; NULL means session 0 does not
  // exist yet.
  GObject *session = NULL;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (!session)
    return false;
  bool found = false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *sources = NULL;
  g_object_get(session, "sources", &sources, NULL);
  for (guint i = 0; sources && i < sources->n_values && !found; i++) {
    GObject *source = G_OBJECT(g_value_get_object(g_value_array_get_nth(sources, i)));
    GstStructure *stats = NULL;
    g_object_get(source, "stats", &stats, NULL);
    // These defaults make a structure that lacks either field count as internal and not sending,
    // so it is skipped.
    gboolean internal = TRUE, sender = FALSE;
    gst_structure_get_boolean(stats, "internal", &internal);
    gst_structure_get_boolean(stats, "is-sender", &sender);
    if (!internal && sender) {
      gst_structure_get_uint(stats, "ssrc", &out->ssrc);
      gst_structure_get_uint64(stats, "packets-received", &out->packets);
      gst_structure_get_uint64(stats, "octets-received", &out->octets);
      gst_structure_get_int(stats, "packets-lost", &out->lost);
      gst_structure_get_uint(stats, "jitter", &out->jitter);
      gst_structure_get_int(stats, "clock-rate", &out->clock_rate);
      // A sender with no packets counted yet is not a match, which lets the caller keep polling.
      found = out->packets > 0;
    }
    // Reading a boxed property returns a copy, so each structure is freed here, matched or not.
    gst_structure_free(stats);
  }
  if (sources)
    g_value_array_free(sources);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(session);
  return found;
}

// The per-source record as the media receiver builds it from the same structure.
KezRtpLocalReceiveStatsList *as_records(const Counters &c)
{
  KezRtpLocalReceiveStatsList *list = kez_rtp_local_receive_stats_list_new();
  KezRtpLocalReceiveStats *r = kez_rtp_local_receive_stats_new();
  // Converts clock units to milliseconds, rounded to nearest: jitter 20 at 8000 Hz is 2.5, plus
  // 0.5, giving 3. An unknown clock rate yields 0 instead of a division by zero.
  gint jitter_ms = c.clock_rate > 0 ? (gint)((double)c.jitter * 1000.0 / c.clock_rate + 0.5) : 0;
  // g_object_set reads each variadic value at the width of its property, so the casts matter: the
  // 64-bit packet count is passed as a gint, the octet count at full width.
  g_object_set(r, "ssrc", (gint)c.ssrc, "packets-received", (gint)c.packets, "bytes-received",
               c.octets, "packets-lost", c.lost, "jitter", jitter_ms, NULL);
  kez_rtp_local_receive_stats_list_append(list, r);
  g_object_unref(r);
  return list;
}

GstElement *launch(const std::string &description)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  // A parse can report an error and still return a pipeline, so both are looked at: the error
  // here, the pointer in the test. ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(error, nullptr) << (error ? error->message : "") << "\n" << description;
  g_clear_error(&error);
  return pipeline;
}

TEST(RtpbinStatsInterop, AccumulatorAgreesWithRtpbinCounters)
{
  gst_init(NULL, NULL);
  guint16 rtp = free_udp_port(), rtcp = free_udp_port(), rtcp_back = free_udp_port();
  // 160 samples at 8000 Hz last 20 ms and is-live paces them by the clock, which gives the 50
  // packets a second the last checks rely on. async=false keeps the sparse RTCP sink from holding
  // up the change to PLAYING.
  std::string send =
      "rtpbin name=rb audiotestsrc is-live=true samplesperbuffer=160 ! "
      "audio/x-raw,rate=8000,channels=1 ! mulawenc "
      "! rtppcmupay ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
      std::to_string(rtp) +
      " rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 sync=false async=false "
      "port=" +
      std::to_string(rtcp) + " udpsrc address=127.0.0.1 port=" + std::to_string(rtcp_back) +
      " ! rb.recv_rtcp_sink_0";
  // udpsrc delivers bare datagrams, so the caps must supply the clock rate and encoding that
  // rtpbin and the depayloader need.
  std::string receive =
      "rtpbin name=rb udpsrc name=rtp address=127.0.0.1 port=" + std::to_string(rtp) +
      " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0\" "
      "! rb.recv_rtp_sink_0 rb. ! rtppcmudepay ! fakesink sync=false udpsrc address=127.0.0.1 "
      "port=" +
      std::to_string(rtcp) +
      " ! rb.recv_rtcp_sink_0 rb.send_rtcp_src_0 ! udpsink "
      "host=127.0.0.1 sync=false async=false port=" +
      std::to_string(rtcp_back);
  GstElement *receiver = launch(receive);
  GstElement *sender = launch(send);
  ASSERT_TRUE(receiver && sender);
  std::atomic<int> seen{0};
  GstElement *udpsrc = gst_bin_get_by_name(GST_BIN(receiver), "rtp");
  GstPad *pad = gst_element_get_static_pad(udpsrc, "src");
  // The probe keeps a bare pointer to the counter, so the counter has to outlive the running
  // pipeline.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, drop_one_in_20, &seen, NULL);
  gst_object_unref(pad);
  gst_object_unref(udpsrc);
  GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(receiver), "rb");
  // The receiver starts first so that it is listening when the sender's first packets arrive.
  ASSERT_NE(gst_element_set_state(receiver, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_set_state(sender, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  Counters now;
  // Polls every 20 ms for up to 5 s; the assertion after the loop tells success from a timeout.
  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!remote_source(rtpbin, &now) && g_get_monotonic_time() < deadline)
    g_usleep(20000);
  ASSERT_GT(now.packets, 0u) << "no RTP reached the receiving rtpbin";

  KezReceiveStatsAccumulator *acc = kez_receive_stats_accumulator_new();
  Counters before{};
  glong before_sec = 0, before_usec = 0;
  // Tick 0 only sets the baseline in the accumulator and in the local snapshot; ticks 1 to 3 are
  // checked.
  for (int tick = 0; tick < 4; tick++) {
    if (tick > 0)
      g_usleep(2 * G_USEC_PER_SEC);
    ASSERT_TRUE(remote_source(rtpbin, &now));
    gint64 wall = g_get_real_time();
    glong sec = (glong)(wall / G_USEC_PER_SEC), usec = (glong)(wall % G_USEC_PER_SEC);
    KezRtpLocalReceiveStatsList *records = as_records(now);
    KezAccumulatedReceiveStats *r = kez_receive_stats_accumulator_update(acc, records, sec, usec);
    g_object_unref(records);
    ASSERT_NE(r, nullptr);
    gint bitrate = 0, current_received = 0, current_lost = 0;
    gfloat fraction = 0;
    g_object_get(r, "current-bitrate", &bitrate, "current-fraction-lost", &fraction,
                 "current-packets-received", &current_received, "current-packets-lost",
                 &current_lost, NULL);
    g_object_unref(r);
    if (tick > 0) {
      gint64 received = (gint64)(now.packets - before.packets);
      // Clamped because the cumulative loss can fall between two snapshots.
      gint64 lost = MAX((gint64)now.lost - before.lost, 0);
      // Uses the same timestamps the accumulator was given, so both rates cover the same interval.
      double seconds = (double)(sec - before_sec) + (double)(usec - before_usec) * 1e-6;
      EXPECT_EQ(current_received, received) << "tick " << tick;
      EXPECT_EQ(current_lost, lost) << "tick " << tick;
      // The fraction is in thousandths: 95 received and 5 lost give 5 * 1000 / 100 = 50.
      EXPECT_NEAR(fraction, lost * 1000.0 / (double)(received + lost), 0.01) << "tick " << tick;
      EXPECT_NEAR(bitrate, (double)(now.octets - before.octets) * 8.0 / seconds, 2.0)
          << "tick " << tick;
      // The stream itself: 50 packets of 160 bytes a second, one in 20 dropped.
      EXPECT_NEAR(fraction, 50.0, 20.0) << "tick " << tick;
      // 64000 * 19 / 20 is 60800 bit/s, so 52800 to 68800 passes; the slack absorbs packets
      // falling on either side of a snapshot.
      EXPECT_NEAR(bitrate, 64000.0 * 19 / 20, 8000.0) << "tick " << tick;
    }
    before = now;
    before_sec = sec;
    before_usec = usec;
  }
  g_object_unref(acc);
  // Both pipelines must reach NULL before their last reference goes, and this also ends the
  // probe's use of the counter.
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(rtpbin);
  gst_object_unref(sender);
  gst_object_unref(receiver);
}

} // namespace
