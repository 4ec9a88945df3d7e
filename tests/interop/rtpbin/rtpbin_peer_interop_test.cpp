// Our RTP session against a gst-launch-1.0 rtpbin on loopback UDP: its stream, CNAME and
// receiver reports reach us; what we send (read back by text2pcap and tshark) carries our CNAME,
// the mute item, a PSCP APP packet and a BYE for every SSRC of ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kezcapswrapper.h"
#include "kezpadwrapper.h"
#include "kezrtpsession.h"
#include "ruxrtp.h"

namespace
{

constexpr guint kPeerSsrc = 0x11223344;
constexpr const char *kPeerCname = "peer@interop.test";

struct Event {
  std::string kind;
  guint ssrc;
  guint pt;
  gint fraction;
  std::string text;
};

struct Listener {
  GObject parent;
  std::mutex *lock;
  std::vector<Event> *events;
  GstElement *pipeline;
};
struct ListenerClass {
  GObjectClass parent;
};

void add_event(Listener *l, Event e)
{
  std::lock_guard<std::mutex> guard(*l->lock);
  l->events->push_back(e);
}

void on_rr(KezRtcpListener *l, KezRtpRemoteReceiveStats *stats)
{
  gint ssrc = 0, fraction = 0;
  g_object_get(stats, "ssrc", &ssrc, "fraction-lost", &fraction, NULL);
  add_event(reinterpret_cast<Listener *>(l), {"rr", (guint)ssrc, 0, fraction, ""});
}

void on_sdes(KezRtcpListener *l, KezStructureWrapper *sdes, guint ssrc)
{
  const char *cname = gst_structure_get_string(kez_structure_wrapper_get_structure(sdes), "cname");
  add_event(reinterpret_cast<Listener *>(l), {"sdes", ssrc, 0, 0, cname ? cname : ""});
}

void on_app(KezRtcpListener *, KezStructureWrapper *, guint) {}
void on_bye(KezRtcpListener *l, guint ssrc, gboolean)
{
  add_event(reinterpret_cast<Listener *>(l), {"bye", ssrc, 0, 0, ""});
}

void pad_added(KezRtpListener *l, KezPadWrapper *wrapper, guint ssrc, guint pt)
{
  auto *self = reinterpret_cast<Listener *>(l);
  GstPad *pad = GST_PAD(kez_pad_wrapper_get_pad(wrapper));
  GstElement *sink = gst_element_factory_make("fakesink", NULL);
  g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add(GST_BIN(self->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  gst_object_unref(pad);
  add_event(self, {"pad", ssrc, pt, 0, ""});
}

KezCapsWrapper *request_pt_map(KezRtpListener *, guint pt)
{
  if (pt != 0)
    return NULL;
  return wrap_caps(gst_caps_from_string(
      "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"));
}

void on_pt_changed(KezRtpListener *, guint) {}

void rtcp_iface_init(KezRtcpListenerInterface *iface)
{
  iface->on_rr_received = on_rr;
  iface->on_sdes_received = on_sdes;
  iface->on_app_received = on_app;
  iface->on_bye_received = on_bye;
}

void rtp_iface_init(KezRtpListenerInterface *iface)
{
  iface->pad_added = pad_added;
  iface->request_pt_map = request_pt_map;
  iface->on_pt_type_changed = on_pt_changed;
}

GType listener_get_type();
G_DEFINE_TYPE_WITH_CODE(Listener, listener, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_rtcp_listener_get_type(), rtcp_iface_init)
                            G_IMPLEMENT_INTERFACE(kez_rtp_listener_get_type(), rtp_iface_init))

void listener_finalize(GObject *o)
{
  auto *self = reinterpret_cast<Listener *>(o);
  delete self->lock;
  delete self->events;
  G_OBJECT_CLASS(listener_parent_class)->finalize(o);
}

void listener_class_init(ListenerClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = listener_finalize;
}

void listener_init(Listener *self)
{
  self->lock = new std::mutex();
  self->events = new std::vector<Event>();
}

// A UDP port nobody uses right now.
int free_port()
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Our RTCP datagrams as they leave the UDP sink.
struct Capture {
  std::mutex lock;
  std::vector<std::vector<guint8>> datagrams;
};

GstPadProbeReturn capture_probe(GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *capture = static_cast<Capture *>(user_data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer)
    return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard<std::mutex> guard(capture->lock);
    capture->datagrams.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_PAD_PROBE_OK;
}

std::string run(const std::string &command)
{
  std::string out;
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

class RtpbinPeerInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static bool registered = rux_rtp_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }

  void TearDown() override
  {
    stop_peer();
    if (dir)
      run(std::string("rm -rf ") + dir);
    g_free(dir);
  }

  void start_peer(int our_rtp, int our_rtcp, int peer_rtp, int peer_rtcp)
  {
    std::ostringstream p;
    p << "rtpbin name=rb 'sdes=application/x-rtp-source-sdes,cname=(string)\"" << kPeerCname
      << "\"' audiotestsrc is-live=true ! mulawenc ! rtppcmupay pt=0 ssrc=" << kPeerSsrc
      << " ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" << our_rtp
      << " sync=false async=false rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" << our_rtcp
      << " sync=false async=false udpsrc address=127.0.0.1 port=" << peer_rtp
      << " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0\""
      << " ! netsim drop-probability=0.1 ! rb.recv_rtp_sink_0 udpsrc address=127.0.0.1 port="
      << peer_rtcp << " caps=application/x-rtcp ! rb.recv_rtcp_sink_0"
      << " rb. ! rtppcmudepay ! fakesink sync=false async=false";
    // gst-launch-1.0 takes the description as words, one argument each.
    const std::string command = "gst-launch-1.0 -q " + p.str();
    gchar **argv = NULL;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), NULL, &argv, NULL));
    gchar **env = g_get_environ();
    // Our plug-in folder holds sanitizer builds a plain gst-launch cannot load.
    env = g_environ_unsetenv(env, "GST_PLUGIN_PATH");
    GError *error = NULL;
    gboolean ok = g_spawn_async(
        NULL, argv, env,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
        NULL, NULL, &peer, &error);
    g_strfreev(env);
    g_strfreev(argv);
    ASSERT_TRUE(ok) << (error ? error->message : "");
  }

  void stop_peer()
  {
    if (peer <= 0)
      return;
    kill(peer, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(peer, &status, WNOHANG) == 0; i++)
      g_usleep(20000);
    if (waitpid(peer, &status, WNOHANG) == 0) {
      kill(peer, SIGKILL);
      waitpid(peer, &status, 0);
    }
    peer = 0;
  }

  bool wait_for(Listener *l, const std::function<bool(const std::vector<Event> &)> &pred,
                gint64 seconds = 20)
  {
    const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
      {
        std::lock_guard<std::mutex> guard(*l->lock);
        if (pred(*l->events))
          return true;
      }
      g_usleep(20000);
    }
    return false;
  }

  GPid peer = 0;
  gchar *dir = nullptr;
};

GstElement *make(GstElement *pipeline, const char *factory)
{
  GstElement *e = gst_element_factory_make(factory, NULL);
  gst_bin_add(GST_BIN(pipeline), e);
  return e;
}

guint add_sender(KezRtpSession *session, GstElement *pipeline, bool alaw)
{
  GstElement *src = make(pipeline, "audiotestsrc");
  g_object_set(src, "is-live", TRUE, "samplesperbuffer", 160, NULL);
  GstElement *enc = make(pipeline, alaw ? "alawenc" : "mulawenc");
  GstElement *pay = make(pipeline, alaw ? "rtppcmapay" : "rtppcmupay");
  gst_element_link_many(src, enc, pay, NULL);
  GstPad *pad = gst_element_get_static_pad(pay, "src");
  guint id = kez_rtp_session_link_rtp_send_sink(session, pad);
  gst_object_unref(pad);
  for (GstElement *e : {pay, enc, src})
    gst_element_sync_state_with_parent(e);
  return id;
}

TEST_F(RtpbinPeerInterop, StreamsSdesReportsAppMuteAndByeAgainstGstLaunchRtpbin)
{
  for (const char *tool : {"gst-launch-1.0", "text2pcap", "tshark"}) {
    g_autofree gchar *path = g_find_program_in_path(tool);
    if (!path)
      GTEST_SKIP() << tool << " missing";
  }
  dir = g_dir_make_tmp("rtpbin-interop-XXXXXX", NULL);
  ASSERT_TRUE(dir);

  GstElement *pipeline = gst_pipeline_new(NULL);
  GstElement *rtpbin = make(pipeline, "rtpbin");
  KezRtpManager *manager = kez_rtp_manager_new();
  g_object_set(manager, "main-pipeline", pipeline, NULL);
  kez_rtp_manager_attach(manager, rtpbin);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Multi-stream sessions keep a source on probation until its CNAME is known.
  KezRtpSession *session = kez_rtp_manager_create_session(manager, TRUE);
  auto *listener = reinterpret_cast<Listener *>(g_object_new(listener_get_type(), NULL));
  listener->pipeline = pipeline;
  kez_rtp_session_register_rtcp_listener(session, KEZ_RTCP_LISTENER(listener));
  kez_rtp_session_register_rtp_listener(session, KEZ_RTP_LISTENER(listener));

  const int our_rtp = free_port(), our_rtcp = free_port();
  const int peer_rtp = free_port(), peer_rtcp = free_port();
  GstElement *rtp_in = make(pipeline, "udpsrc"), *rtcp_in = make(pipeline, "udpsrc");
  g_object_set(rtp_in, "address", "127.0.0.1", "port", our_rtp, NULL);
  g_object_set(rtcp_in, "address", "127.0.0.1", "port", our_rtcp, NULL);
  GstCaps *rtp_caps = gst_caps_from_string(
      "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0");
  GstCaps *rtcp_caps = gst_caps_from_string("application/x-rtcp");
  g_object_set(rtp_in, "caps", rtp_caps, NULL);
  g_object_set(rtcp_in, "caps", rtcp_caps, NULL);
  gst_caps_unref(rtp_caps);
  gst_caps_unref(rtcp_caps);
  GstElement *rtp_out = make(pipeline, "udpsink"), *rtcp_out = make(pipeline, "udpsink");
  g_object_set(rtp_out, "host", "127.0.0.1", "port", peer_rtp, "sync", FALSE, "async", FALSE, NULL);
  g_object_set(rtcp_out, "host", "127.0.0.1", "port", peer_rtcp, "sync", FALSE, "async", FALSE,
               NULL);
  GstPad *rtp_in_src = gst_element_get_static_pad(rtp_in, "src");
  GstPad *rtcp_in_src = gst_element_get_static_pad(rtcp_in, "src");
  GstPad *rtp_out_sink = gst_element_get_static_pad(rtp_out, "sink");
  GstPad *rtcp_out_sink = gst_element_get_static_pad(rtcp_out, "sink");
  Capture capture;
  gst_pad_add_probe(rtcp_out_sink, GST_PAD_PROBE_TYPE_BUFFER, capture_probe, &capture, NULL);
  kez_rtp_session_link_rtp_recv_sink(session, rtp_in_src);
  kez_rtp_session_link_rtcp_recv_sink(session, rtcp_in_src);
  kez_rtp_session_link_rtp_send_src(session, rtp_out_sink);
  kez_rtp_session_link_rtcp_send_src(session, rtcp_out_sink);
  for (GstElement *e : {rtp_out, rtcp_out, rtp_in, rtcp_in})
    gst_element_sync_state_with_parent(e);
  const guint ssrc1 =
      kez_rtp_session_get_sender_ssrc(session, add_sender(session, pipeline, false));

  start_peer(our_rtp, our_rtcp, peer_rtp, peer_rtcp);

  // The peer's stream with its SSRC and payload type, after its CNAME (probation).
  ASSERT_TRUE(wait_for(listener, [](auto &ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event &e) {
      return e.kind == "pad" && e.ssrc == kPeerSsrc && e.pt == 0;
    });
  }));
  {
    std::lock_guard<std::mutex> guard(*listener->lock);
    auto first = [&](const char *kind) {
      return std::find_if(listener->events->begin(), listener->events->end(),
                          [&](const Event &e) { return e.kind == kind && e.ssrc == kPeerSsrc; });
    };
    ASSERT_NE(first("sdes"), listener->events->end());
    EXPECT_EQ(first("sdes")->text, kPeerCname);
    EXPECT_LT(first("sdes"), first("pad"));
  }

  // Mute item and a PSCP APP.
  kez_rtp_session_signal_media_mute(session, TRUE);
  GstStructure *app =
      gst_structure_new("application/x-rtp-source-app", "ssrc", G_TYPE_UINT, ssrc1, "name",
                        G_TYPE_STRING, "PSCP", "subtype", G_TYPE_UINT, 1u, NULL);
  KezStructureWrapper *wrapper = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(wrapper, app);
  gst_structure_free(app);
  EXPECT_TRUE(kez_rtp_session_send_app(session, wrapper));
  g_object_unref(wrapper);
  // The peer's receiver reports see the losses of its netsim.
  EXPECT_TRUE(wait_for(
      listener,
      [](auto &ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const Event &e) { return e.kind == "rr" && e.fraction > 0; });
      },
      30));

  // The peer takes one stream only: the second comes last, just before the BYE.
  const guint id2 = add_sender(session, pipeline, true);
  const guint ssrc2 = kez_rtp_session_get_sender_ssrc(session, id2);
  EXPECT_NE(ssrc2, ssrc1);
  // A source that never sent anything has no BYE to send (RFC 3550 6.3.7): let it run first.
  g_usleep(1500 * 1000);
  {
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    g_autofree gchar *want = g_strdup_printf("src_%u", ssrc2);
    bool found = false;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement *e = GST_ELEMENT(g_value_get_object(&item));
      if (g_str_has_prefix(GST_ELEMENT_NAME(e), "rtcp_recv_demux_")) {
        if (GstPad *pad = gst_element_get_static_pad(e, want)) {
          found = true;
          gst_object_unref(pad);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    EXPECT_TRUE(found) << "no demultiplexer pad " << want;
  }

  EXPECT_TRUE(kez_rtp_session_send_bye(session, TRUE));
  stop_peer();

  kez_rtp_session_unregister_rtp_listener(session, KEZ_RTP_LISTENER(listener));
  kez_rtp_session_unregister_rtcp_listener(session, KEZ_RTCP_LISTENER(listener));
  kez_rtp_session_unlink_rtp_recv_sink(session, rtp_in_src);
  kez_rtp_session_unlink_rtcp_recv_sink(session, rtcp_in_src);
  kez_rtp_session_unlink_rtp_send_src(session, rtp_out_sink);
  kez_rtp_session_unlink_rtcp_send_src(session, rtcp_out_sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  kez_rtp_session_close(session);
  g_object_unref(session);
  kez_rtp_manager_detach(manager);
  g_object_set(manager, "main-pipeline", NULL, NULL);
  g_object_unref(manager);
  for (GstPad *p : {rtp_in_src, rtcp_in_src, rtp_out_sink, rtcp_out_sink})
    gst_object_unref(p);
  gst_object_unref(pipeline);
  g_object_unref(listener);

  // Our RTCP as text2pcap turns a hex dump into a capture, read back by tshark.
  const std::string hex = std::string(dir) + "/rtcp.txt", pcap = std::string(dir) + "/rtcp.pcap";
  {
    std::ofstream out(hex);
    std::lock_guard<std::mutex> guard(capture.lock);
    ASSERT_FALSE(capture.datagrams.empty());
    for (auto &d : capture.datagrams) {
      for (size_t i = 0; i < d.size(); i++) {
        if (i % 16 == 0)
          out << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i;
        out << " " << std::hex << std::setw(2) << std::setfill('0') << int(d[i]);
      }
      out << "\n";
    }
  }
  run("text2pcap -q -u " + std::to_string(our_rtcp) + "," + std::to_string(peer_rtcp) + " " + hex +
      " " + pcap);
  const std::string fields =
      run("tshark -r " + pcap + " -d udp.port==" + std::to_string(peer_rtcp) +
          ",rtcp -T fields -E occurrence=a -E separator=/ -e rtcp.pt -e rtcp.sdes.type "
          "-e rtcp.sdes.text -e rtcp.sdes.prefix.string -e rtcp.app.name -e rtcp.app.subtype "
          "-e rtcp.ssrc.identifier");
  ASSERT_FALSE(fields.empty()) << "tshark read nothing from " << pcap;
  // One line per datagram: types, SDES types, SDES texts, PRIV prefixes, APP names, APP
  // subtypes, SSRCs; tshark writes SSRCs in hexadecimal.
  auto hex_ssrc = [](guint ssrc) {
    char text[16];
    g_snprintf(text, sizeof text, "0x%08x", ssrc);
    return std::string(text);
  };
  std::istringstream lines(fields);
  std::string line;
  bool cname = false, mute = false, pscp = false, bye1 = false, bye2 = false;
  while (std::getline(lines, line)) {
    std::vector<std::string> column;
    std::string cell;
    for (char ch : line) {
      if (ch == '/' || ch == '\\') {
        column.push_back(cell);
        cell.clear();
      } else {
        cell += ch;
      }
    }
    column.push_back(cell);
    if (column.size() < 7)
      continue;
    cname |= column[1].find('1') != std::string::npos && column[2].find('@') != std::string::npos;
    mute |=
        column[3].find("mute") != std::string::npos && column[2].find("on") != std::string::npos;
    pscp |= column[4] == "PSCP" && column[5] == "1";
    if (column[0].find("203") != std::string::npos) {
      bye1 |= column[6].find(hex_ssrc(ssrc1)) != std::string::npos;
      bye2 |= column[6].find(hex_ssrc(ssrc2)) != std::string::npos;
    }
  }
  EXPECT_TRUE(cname) << fields;
  EXPECT_TRUE(mute) << fields;
  EXPECT_TRUE(pscp) << fields;
  EXPECT_TRUE(bye1) << fields;
  EXPECT_TRUE(bye2) << fields;
}

} // namespace
