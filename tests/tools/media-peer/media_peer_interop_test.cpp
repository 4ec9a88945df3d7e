// media-peer against stock far ends: GStreamer's own RTP, SRTP and codec elements both ways,
// FFmpeg decoding from the SDP the tool writes, and what went over the wire read back by
// text2pcap and tshark: one SSRC with sequence numbers and timestamps going on across a
// PCMU -> PCMA switch, RFC 4733 events for a DTMF digit, and packets within the MTU budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kez_free_port.h"
#include "kez_child_process.h"

namespace
{

const char *kKeyHex = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D";

std::string key_text()
{
  return std::string("AES_CM_128_HMAC_SHA1_80|MKI:0:0|") + kKeyHex;
}

std::string tool()
{
  const char *bin = g_getenv("KEZ_BIN_DIR");
  return std::string(bin ? bin : ".") + "/media-peer";
}

// A scratch folder of the test's own, removed with its files.
struct TempDir {
  std::string path;
  TempDir()
  {
    gchar *p = g_dir_make_tmp("media-peer-XXXXXX", nullptr);
    path = p ? p : "/tmp";
    g_free(p);
  }
  ~TempDir()
  {
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    while (const gchar *name = dir ? g_dir_read_name(dir) : nullptr)
      g_remove((path + "/" + name).c_str());
    if (dir)
      g_dir_close(dir);
    g_rmdir(path.c_str());
  }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string slurp(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key=value pairs of the line that begins with @head.
std::map<std::string, long> fields(const std::string &out, const std::string &head)
{
  std::map<std::string, long> f;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(head + " ", 0) != 0)
      continue;
    std::istringstream words(line.substr(head.size()));
    std::string word;
    while (words >> word) {
      auto eq = word.find('=');
      if (eq != std::string::npos)
        f[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
    }
  }
  return f;
}

// Even base ports for us (L) and the far end (R = L + 10), each with the four above it free now.
// Drawn below the kernel's ephemeral range and the media loop's 20000 up: ports other tests
// take with bind(0) land in 32768-60999, and one of them in our run fails the call.
std::pair<int, int> ports()
{
  for (int attempt = 0; attempt < 200; attempt++) {
    int local = g_random_int_range(10000, 19980) & ~1;
    bool free = true;
    for (int p = 0; p < 15 && free; p++)
      free = kez_test::port_bindable(SOCK_DGRAM, local + p);
    if (free)
      return {local, local + 10};
  }
  ADD_FAILURE() << "no run of 15 free UDP ports between 10000 and 20000";
  return {10000, 10010};
}

struct PeerRun {
  int exit_code = -1;
  std::string out;
};

PeerRun run_peer(const TempDir &dir, const std::vector<std::string> &args, int timeout_ms = 60000)
{
  std::vector<std::string> argv{tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  kez_test::ChildProcess peer;
  PeerRun r;
  std::string log = dir.file("peer.log");
  if (!peer.start(argv, log)) {
    ADD_FAILURE() << "media-peer did not start";
    return r;
  }
  r.exit_code = peer.wait(timeout_ms);
  r.out = slurp(log);
  return r;
}

// Datagrams arriving on a UDP port while it is open.
class UdpTap
{
public:
  explicit UdpTap(int port)
  {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{0, 100 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0)
      thread_ = std::thread([this] { read(); });
  }
  ~UdpTap() { stop(); }
  bool opened() const { return thread_.joinable(); }
  void stop()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> datagrams()
  {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

private:
  void read()
  {
    std::vector<char> b(65536);
    while (!stop_) {
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(b.data(), (size_t)n);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
};

struct RtpRow {
  guint32 ssrc = 0, timestamp = 0;
  int seq = 0, pt = 0, udp_length = 0;
};

// The datagrams as text2pcap reads them, to @port, and what tshark decodes of them as RTP.
std::vector<RtpRow> tshark_rows(const TempDir &dir, const std::string &name,
                                const std::vector<std::string> &datagrams, int port)
{
  std::string text = dir.file(name + ".txt"), pcap = dir.file(name + ".pcap");
  {
    std::ofstream out(text);
    for (const std::string &d : datagrams) {
      for (size_t i = 0; i < d.size(); i++) {
        if (i % 16 == 0)
          out << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i;
        out << " " << std::hex << std::setw(2) << std::setfill('0') << (int)(guint8)d[i];
      }
      out << "\n";
    }
  }
  std::string ports = "40000," + std::to_string(port);
  kez_test::ChildProcess convert;
  EXPECT_TRUE(
      convert.start({"text2pcap", "-q", "-u", ports, "-4", "127.0.0.1,127.0.0.1", text, pcap},
                    dir.file(name + ".text2pcap.log")));
  EXPECT_EQ(convert.wait(30000), 0) << slurp(dir.file(name + ".text2pcap.log"));
  kez_test::ChildProcess read;
  std::string fields_log = dir.file(name + ".tshark");
  EXPECT_TRUE(read.start({"tshark", "-n",
                          "-r",     pcap,
                          "-d",     "udp.port==" + std::to_string(port) + ",rtp",
                          "-T",     "fields",
                          "-E",     "separator=,",
                          "-e",     "rtp.ssrc",
                          "-e",     "rtp.seq",
                          "-e",     "rtp.timestamp",
                          "-e",     "rtp.p_type",
                          "-e",     "udp.length"},
                         fields_log));
  EXPECT_EQ(read.wait(60000), 0) << slurp(fields_log);
  std::vector<RtpRow> rows;
  std::istringstream lines(slurp(fields_log));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ','))
      f.push_back(cell);
    if (f.size() != 5 || f[0].empty())
      continue; // a note of tshark's, not a packet
    RtpRow r;
    r.ssrc = (guint32)std::stoul(f[0], nullptr, 0);
    r.seq = std::stoi(f[1]);
    r.timestamp = (guint32)std::stoul(f[2]);
    r.pt = std::stoi(f[3]);
    r.udp_length = std::stoi(f[4]);
    rows.push_back(r);
  }
  return rows;
}

class GstEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
::testing::Environment *const gst_env = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

TEST(MediaPeer, BadArgumentsExitTwo)
{
  TempDir dir;
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--local-port", "30001", "--remote-port", "30010"}, // RTP needs an even port
      {"--local-port", "30000", "--remote-port", "30010", "--audio", "G729"},
      {"--local-port", "30000", "--remote-port", "30010", "--video", "VP8"},
      {"--local-port", "30000", "--remote-port", "30010", "--srtp-send", "inline:abc"},
      {"--local-port", "30000", "--remote-port", "30010", "--fec", "17"},
      {"--local-port", "30000", "--remote-port", "30010", "--seconds", "0"},
      {"--local-port", "30000", "--remote-port", "30010", "--remote-host", "example.org"},
      {"--local-port", "30000", "--remote-port", "30010", "--audio", "none", "--dtmf", "1"},
      {"--local-port", "30000", "--remote-port"},
  };
  for (const auto &args : bad) {
    PeerRun r = run_peer(dir, args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args.back());
  }
}

// GStreamer's encoders and payloaders through srtpenc into us: we decode both media.
TEST(MediaPeer, FarEndSendsThroughSrtpenc)
{
  TempDir dir;
  auto [local, remote] = ports();
  std::string launch =
      "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 ! "
      "openh264enc ! rtph264pay pt=96 config-interval=-1 ! e.rtp_sink_0 "
      "audiotestsrc is-live=true samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! "
      "mulawenc ! rtppcmupay ! e.rtp_sink_1 srtpenc name=e key=" +
      std::string(kKeyHex) +
      " e.rtp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(local + 2) +
      " e.rtp_src_1 ! udpsink host=127.0.0.1 port=" + std::to_string(local);
  std::vector<std::string> argv{"gst-launch-1.0", "-q"};
  std::istringstream words(launch);
  for (std::string w; words >> w;)
    argv.push_back(w);
  // The far end starts first: SRTP that arrives before our keys are set must be dropped, not
  // passed undecrypted into the H.264 decoder.
  kez_test::ChildProcess peer, far;
  ASSERT_TRUE(far.start(argv, dir.file("far.log")));
  g_usleep(500 * 1000);
  ASSERT_TRUE(peer.start({tool(), "--local-port", std::to_string(local), "--remote-port",
                          std::to_string(remote), "--srtp-recv", key_text(), "--seconds", "6"},
                         dir.file("peer.log")));
  PeerRun r;
  r.exit_code = peer.wait(60000);
  r.out = slurp(dir.file("peer.log"));
  EXPECT_TRUE(far.running()) << slurp(dir.file("far.log"));
  far.stop();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto received = fields(r.out, "received");
  SCOPED_TRACE(r.out);
  EXPECT_GT(received["audio"], 150); // 20 ms packets for about 4 s
  EXPECT_GT(received["video"], 5);   // decoding under ASan on a loaded machine is slow
}

// The key for whichever SSRC srtpdec meets.
GstCaps *on_request_key(GstElement *, guint, gpointer)
{
  std::vector<guint8> key;
  for (size_t i = 0; kKeyHex[i]; i += 2)
    key.push_back((guint8)std::stoi(std::string(kKeyHex + i, 2), nullptr, 16));
  GstBuffer *buffer = gst_buffer_new_memdup(key.data(), key.size());
  GstCaps *caps = gst_caps_new_simple(
      "application/x-srtp", "srtp-key", GST_TYPE_BUFFER, buffer, "srtp-cipher", G_TYPE_STRING,
      "aes-128-icm", "srtp-auth", G_TYPE_STRING, "hmac-sha1-80", "srtcp-cipher", G_TYPE_STRING,
      "aes-128-icm", "srtcp-auth", G_TYPE_STRING, "hmac-sha1-80", NULL);
  gst_buffer_unref(buffer);
  return caps;
}

// A far-end receive pipeline; frames out of its decoder are counted.
struct FarReceiver {
  GstElement *pipeline = nullptr;
  std::atomic<int> frames{0};
  explicit FarReceiver(const std::string &description)
  {
    GError *error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
      ADD_FAILURE() << description << ": " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    if (dec) {
      g_signal_connect(dec, "request-key", G_CALLBACK(on_request_key), nullptr);
      gst_object_unref(dec);
    }
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_object_set(out, "signal-handoffs", TRUE, "sync", FALSE, NULL);
    g_signal_connect(out, "handoff",
                     G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                       static_cast<FarReceiver *>(data)->frames++;
                     }),
                     this);
    gst_object_unref(out);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~FarReceiver()
  {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

// Ours through srtpdec into GStreamer's depayloaders and decoders.
TEST(MediaPeer, SrtpdecReadsWhatWeSend)
{
  TempDir dir;
  auto [local, remote] = ports();
  const std::string srtp = "application/x-srtp,clock-rate=(int)";
  FarReceiver video("udpsrc port=" + std::to_string(remote + 2) + " caps=\"" + srtp +
                    "90000,media=(string)video,encoding-name=(string)H264,payload=(int)96\" ! "
                    "srtpdec name=dec ! rtph264depay ! h264parse ! avdec_h264 ! fakesink name=out");
  FarReceiver audio("udpsrc port=" + std::to_string(remote) + " caps=\"" + srtp +
                    "8000,media=(string)audio,encoding-name=(string)PCMU,payload=(int)0\" ! "
                    "srtpdec name=dec ! rtppcmudepay ! mulawdec ! fakesink name=out");
  PeerRun r = run_peer(dir, {"--local-port", std::to_string(local), "--remote-port",
                             std::to_string(remote), "--srtp-send", key_text(), "--seconds", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto sent = fields(r.out, "sent");
  SCOPED_TRACE(r.out);
  EXPECT_GT(sent["audio"], 300);
  EXPECT_GT(sent["video"], 30);
  EXPECT_GT(audio.frames.load(), 150);
  EXPECT_GT(video.frames.load(), 5);
}

// FFmpeg decodes what we send from the SDP we write, in the clear and with a=crypto.
TEST(MediaPeer, FfmpegDecodesFromOurSdp)
{
  for (bool srtp : {false, true}) {
    SCOPED_TRACE(srtp ? "SRTP" : "RTP");
    TempDir dir;
    auto [local, remote] = ports();
    std::vector<std::string> args{"--local-port",  std::to_string(local),
                                  "--remote-port", std::to_string(remote),
                                  "--sdp-out",     dir.file("peer.sdp")};
    if (srtp) {
      args.push_back("--srtp-send");
      args.push_back(key_text());
    }
    // A one-second call writes the SDP FFmpeg then listens by.
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--seconds", "1"});
    ASSERT_EQ(run_peer(dir, first).exit_code, 0);
    std::string sdp = slurp(dir.file("peer.sdp"));
    EXPECT_EQ(sdp.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") != std::string::npos, srtp)
        << sdp;
    kez_test::ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                              "-protocol_whitelist", "file,udp,rtp,srtp,crypto", "-i",
                              dir.file("peer.sdp"), "-f", "framecrc", "-"},
                             dir.file("ffmpeg.log")));
    g_usleep(1500 * 1000); // FFmpeg binds its ports
    args.insert(args.end(), {"--seconds", "5"});
    PeerRun r = run_peer(dir, args);
    g_usleep(500 * 1000);
    ffmpeg.stop();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // framecrc lines: output stream index, then the frame's fields; FFmpeg puts video first.
    std::map<int, int> frames;
    std::istringstream lines(slurp(dir.file("ffmpeg.log")));
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 2 && line[1] == ',' && g_ascii_isdigit(line[0]))
        frames[line[0] - '0']++;
    EXPECT_GT(frames[0], 5) << slurp(dir.file("ffmpeg.log")).substr(0, 2000);
    EXPECT_GT(frames[1], 150);
  }
}

// One SSRC across PCMU -> PCMA with sequence numbers and timestamps going on, RFC 4733 events
// that GStreamer's depayloader reads as the digit, and video packets within the MTU budget.
TEST(MediaPeer, WireShowsContinuousStreamDtmfAndMtu)
{
  TempDir dir;
  auto [local, remote] = ports();
  UdpTap audio(remote), video(remote + 2);
  ASSERT_TRUE(audio.opened() && video.opened());
  PeerRun r =
      run_peer(dir, {"--local-port", std::to_string(local), "--remote-port", std::to_string(remote),
                     "--audio", "PCMU", "--audio-switch", "2", "--dtmf", "5", "--seconds", "5"});
  audio.stop();
  video.stop();
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto rows = tshark_rows(dir, "audio", audio.datagrams(), remote);
  ASSERT_GT(rows.size(), 200u);
  // In sequence order: the DTMF source sends from a thread of its own, so an event packet may
  // overtake an audio packet on the way out.
  const int first_seq = rows[0].seq;
  auto unwrapped = [&](const RtpRow &r) { return (r.seq - first_seq + 65536 + 32768) % 65536; };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const RtpRow &a, const RtpRow &b) { return unwrapped(a) < unwrapped(b); });
  size_t pcmu = 0, pcma = 0, events = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const RtpRow &p = rows[i];
    pcmu += p.pt == 0;
    pcma += p.pt == 8;
    events += p.pt == 101;
    EXPECT_EQ(p.ssrc, rows[0].ssrc) << i;
    if (i == 0)
      continue;
    const RtpRow &before = rows[i - 1];
    EXPECT_EQ(unwrapped(p) - unwrapped(before), 1) << i;
    // Audio timestamps go on packet by packet, across the codec switch too; the muxer holds
    // the audio back while an event plays, so the time of an event is skipped.
    if (p.pt != 101 && before.pt != 101) {
      guint32 step = p.timestamp - before.timestamp;
      EXPECT_GE(step, 1u) << i;
      EXPECT_LE(step, 800u) << i << " pt " << before.pt << " -> " << p.pt;
    }
  }
  EXPECT_GT(pcmu, 50u);
  EXPECT_GT(pcma, 50u);
  EXPECT_GT(events, 0u);
  // PCMU first, then PCMA only.
  size_t last_pcmu = 0, first_pcma = rows.size();
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].pt == 0)
      last_pcmu = i;
    if (rows[i].pt == 8 && first_pcma == rows.size())
      first_pcma = i;
  }
  EXPECT_LT(last_pcmu, first_pcma);

  // The events through rtpdtmfdepay, which posts the digit.
  GstElement *pipeline = gst_parse_launch(
      "appsrc name=in format=time caps=\"application/x-rtp,media=(string)audio,"
      "clock-rate=(int)8000,encoding-name=(string)TELEPHONE-EVENT,payload=(int)101\" ! "
      "rtpdtmfdepay ! fakesink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const std::string &d : audio.datagrams())
    if (d.size() > 12 && (d[1] & 0x7f) == 101)
      gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(d.data(), d.size()));
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  GstBus *bus = gst_element_get_bus(pipeline);
  int digit = -1;
  while (GstMessage *m = gst_bus_timed_pop_filtered(
             bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS))) {
    bool eos = GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    const GstStructure *s = gst_message_get_structure(m);
    if (s && gst_structure_has_name(s, "dtmf-event"))
      gst_structure_get_int(s, "number", &digit);
    gst_message_unref(m);
    if (eos)
      break;
  }
  EXPECT_EQ(digit, 5);
  gst_object_unref(bus);
  gst_object_unref(in);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  // MTU 1300: no RTP packet over 1,208 bytes.
  auto video_rows = tshark_rows(dir, "video", video.datagrams(), remote + 2);
  ASSERT_GT(video_rows.size(), 60u);
  int largest = 0;
  for (const RtpRow &p : video_rows)
    largest = std::max(largest, p.udp_length - 8);
  EXPECT_LE(largest, 1208);
  EXPECT_GT(largest, 1000) << "key frames fill their packets";
}

} // namespace
