// Real phones' offers: baresip and linphonec, started here on 127.0.0.1 with their own config
// folders and random ports, call a UDP socket of the test. The test reads the INVITE with our
// SIP codec, answers 486, stops the phone and runs the negotiation checks on the offer, which
// it keeps beside the test programs (negotiation-offers/).
#include <gtest/gtest.h>

#include "kez_child_process.h"
#include "negotiation_checks.h"
#include "sipframe.h"
#include "sipmsg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

int bind_udp(int *port)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port nobody uses right now, for the phone's own SIP socket.
int free_udp_port()
{
  int port = 0;
  int fd = bind_udp(&port);
  if (fd >= 0)
    close(fd);
  return port;
}

bool tcp_port_free(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A SIP port for baresip, which listens on UDP and TCP there and on TCP one above for TLS, and
// gives up when any of the three is taken.
int free_sip_port()
{
  for (int attempt = 0; attempt < 50; attempt++) {
    int port = free_udp_port();
    if (port > 0 && port < 65535 && tcp_port_free(port) && tcp_port_free(port + 1))
      return port;
  }
  return 0;
}

// A temporary folder removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir()
  {
    gchar *p = g_dir_make_tmp("zuna-negotiation-XXXXXX", NULL);
    path = p ? p : "";
    g_free(p);
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path.empty())
      fs::remove_all(path, ec);
  }
};

// A phone with its console. Without a display its video falls back to ":0", which may be
// another test's Xvfb; when that server ends the phone dies with it. A display nobody serves
// keeps it off X.
bool start_phone(kez_test::ChildProcess &phone, const std::vector<std::string> &argv,
                 const fs::path &home, const fs::path &log)
{
  return phone.start(argv, log.string(), {"HOME=" + home.string(), "DISPLAY=:4095"}, true);
}

std::string read_file(const fs::path &path)
{
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool send_response(int fd, const sockaddr_in &to, const SipMsg *request)
{
  auto resp = std::make_unique<SipMsg>();
  if (!SipMsg_createResponse(resp.get(), request, 486, "Busy Here"))
    return false;
  SipHeader *h = SipMsg_header(resp.get(), SIP_HDR_TO);
  if (!h || !SipParamList_add(&h->params, SipMsg_pool(resp.get()), "tag", "zuna486"))
    return false;
  std::vector<char> buf(65536);
  Stream s;
  Stream_initString(&s, buf.data(), (int)buf.size());
  if (!SipMsg_encode(resp.get(), &s))
    return false;
  return sendto(fd, buf.data(), (size_t)Stream_getLength(&s), 0,
                reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0;
}

// Waits for the phone's INVITE, answers it with 486 and gives its SDP body ("" on time-out).
std::string take_offer(int fd, int timeout_ms, const std::function<void()> &nudge)
{
  auto msg = std::make_unique<SipMsg>();
  auto decoder = std::make_unique<SipPartialDecoder>();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto next_nudge = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<char> buf(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() > next_nudge) {
      nudge();
      next_nudge += std::chrono::seconds(4);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0)
      continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0)
      continue;
    SipPartialDecoder_reset(decoder.get(), msg.get());
    uint32_t rest = 0;
    int r = SipPartialDecoder_process(decoder.get(), buf.data(), (uint32_t)n, false, &rest);
    EXPECT_EQ(r, SIP_PARTIAL_COMPLETE) << SipPartialDecoder_errorText(decoder.get()) << "\n"
                                       << std::string(buf.data(), (size_t)n);
    if (r != SIP_PARTIAL_COMPLETE || !msg->bIsRequest ||
        SipMsg_methodIdOf(msg.get()) != SIP_METHOD_INVITE)
      continue;
    EXPECT_TRUE(send_response(fd, from, msg.get()));
    if (!msg->pBody || msg->contentLength == 0)
      return "";
    return std::string(msg->pBody, msg->contentLength);
  }
  return "";
}

void keep(const std::string &name, const std::string &sdp)
{
  const char *bin = getenv("KEZ_BIN_DIR");
  fs::path dir = fs::path(bin ? bin : ".") / ".." / "negotiation-offers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream(dir / (name + ".sdp")) << sdp;
}

bool installed(const char *program)
{
  gchar *path = g_find_program_in_path(program);
  bool found = path != NULL;
  g_free(path);
  return found;
}

TEST(NegotiationOffers, Baresip)
{
  ASSERT_TRUE(installed("baresip")) << "baresip is missing: scripts/setup.sh installs it";
  ASSERT_TRUE(fs::exists("/usr/lib/baresip/modules/avcodec.so"))
      << "baresip-ffmpeg is missing: scripts/setup.sh installs it";
  int port = 0;
  int fd = bind_udp(&port);
  ASSERT_GE(fd, 0);
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const int sip_port = free_sip_port();
  ASSERT_GT(sip_port, 0) << "no free SIP port for baresip";
  std::ofstream(dir.path / "config")
      << "poll_method poll\n"
      << "sip_listen 127.0.0.1:" << sip_port << "\n"
      << "module_path /usr/lib/baresip/modules\n"
      << "module g711.so\nmodule g722.so\nmodule l16.so\nmodule avcodec.so\n"
      << "module ausine.so\nmodule aufile.so\nmodule fakevideo.so\n"
      << "module_app account.so\nmodule_app menu.so\n"
      << "audio_player aufile,/dev/null\naudio_source ausine,440\naudio_alert aufile,/dev/null\n"
      << "video_source fakevideo,nil\nvideo_display fakevideo,nil\n";
  std::ofstream(dir.path / "accounts") << "<sip:zuna@127.0.0.1>;regint=0\n";
  std::ofstream(dir.path / "contacts") << "";
  kez_test::ChildProcess phone;
  std::string target = "sip:test@127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(start_phone(phone, {"baresip", "-f", dir.path.string(), "-e", "/dial " + target},
                          dir.path, dir.path / "baresip.log"));
  std::string sdp = take_offer(fd, 20000, [] {});
  phone.stop();
  close(fd);
  ASSERT_FALSE(sdp.empty()) << "no INVITE from baresip:\n" << read_file(dir.path / "baresip.log");
  keep("baresip", sdp);
  negotiation::check_offer("baresip", sdp);
}

TEST(NegotiationOffers, Linphonec)
{
  ASSERT_TRUE(installed("linphonec")) << "linphonec is missing: scripts/setup.sh installs it "
                                         "(linphone-cli)";
  int port = 0;
  int fd = bind_udp(&port);
  ASSERT_GE(fd, 0);
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  int rtp = free_udp_port() & ~1;
  std::ofstream(dir.path / "linphonerc")
      << "[sip]\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=-1\n"
      << "[rtp]\naudio_rtp_port=" << rtp << "\nvideo_rtp_port=" << rtp + 2 << "\n"
      << "[net]\ndownload_bw=512\nupload_bw=512\n"
      << "[video]\nenabled=1\ncapture=1\ndisplay=0\ndevice=StaticImage: Static picture\n";
  kez_test::ChildProcess phone;
  ASSERT_TRUE(start_phone(phone, {"linphonec", "-c", (dir.path / "linphonerc").string(), "-V"},
                          dir.path, dir.path / "linphonec.log"));
  // Its SIP socket exists only once a port is set from the console.
  std::string target = "sip:test@127.0.0.1:" + std::to_string(port);
  auto dial = [&] {
    phone.say("ipv6 disable");
    phone.say("ports sip " + std::to_string(free_udp_port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    phone.say("call " + target);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  dial();
  std::string sdp = take_offer(fd, 30000, dial);
  phone.say("quit");
  phone.stop();
  close(fd);
  ASSERT_FALSE(sdp.empty()) << "no INVITE from linphonec:\n"
                            << read_file(dir.path / "linphonec.log");
  keep("linphonec", sdp);
  negotiation::check_offer("linphonec", sdp);
}

} // namespace
