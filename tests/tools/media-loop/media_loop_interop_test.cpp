// media-loop end to end: two calls exchange PCMU and H.264 with SRTP, FEC and seeded loss;
// what was encoded arrives decoded, FEC recovers, RTCP flows both ways and both calls say BYE;
// libsrtp2 decrypts what went over loopback with the key of its direction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "media_loop_keys.h"
#include "netns.h"

namespace
{

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

ToolRun run(const std::vector<std::string> &args)
{
  const char *bin = g_getenv("KEZ_BIN_DIR");
  std::string tool = std::string(bin ? bin : ".") + "/media-loop";
  std::vector<char *> argv{const_cast<char *>(tool.c_str())};
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  ToolRun r;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &status, &error)) {
    ADD_FAILURE() << "media-loop did not start: " << error->message;
    g_error_free(error);
    return r;
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free(out);
  g_free(err);
  return r;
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

// RTP datagrams seen on the loopback interface while it is open, by flow: the UDP ports, the
// SSRC and the payload type (FEC packets share their media's SSRC). Needs a packet socket (root
// or CAP_NET_RAW).
class LoopbackTap
{
public:
  // source port, destination port, SSRC, payload type
  using Flow = std::tuple<int, int, guint32, int>;

  LoopbackTap()
  {
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0)
      return;
    int size = 32 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval wait{0, 100 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = (int)if_nametoindex("lo");
    if (bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    opened_ = true;
    thread_ = std::thread([this] { read(); });
  }
  ~LoopbackTap() { stop(); }
  bool opened() const { return opened_; }
  void stop()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  const std::map<Flow, std::vector<std::string>> &flows() const { return flows_; }

private:
  void read()
  {
    std::vector<guint8> b(65536);
    while (!stop_) {
      sockaddr_ll from{};
      socklen_t from_length = sizeof from;
      ssize_t n =
          recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
      // Loopback shows each datagram leaving and arriving; one is enough.
      if (n < 20 || from.sll_pkttype == PACKET_OUTGOING)
        continue;
      size_t ip_header = (b[0] & 0x0f) * 4u;
      if ((b[0] >> 4) != 4 || b[9] != 17 || (size_t)n < ip_header + 8 + 12)
        continue;
      const guint8 *udp = b.data() + ip_header;
      const guint8 *rtp = udp + 8;
      size_t length = (size_t)n - ip_header - 8;
      if ((rtp[0] >> 6) != 2 || (rtp[1] >= 192 && rtp[1] <= 223))
        continue; // not RTP, or RTCP
      Flow flow{udp[0] << 8 | udp[1], udp[2] << 8 | udp[3],
                guint32(rtp[8]) << 24 | guint32(rtp[9]) << 16 | guint32(rtp[10]) << 8 | rtp[11],
                rtp[1] & 0x7f};
      flows_[flow].emplace_back(reinterpret_cast<const char *>(rtp), length);
    }
  }

  int fd_ = -1;
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<Flow, std::vector<std::string>> flows_;
};

// How many of @datagrams libsrtp2 decrypts, in order, with the "SUITE|MKI:0:0|HEX" @key.
size_t libsrtp2_decrypts(const std::vector<std::string> &datagrams, const std::string &key)
{
  std::string hex = key.substr(key.rfind('|') + 1);
  std::vector<unsigned char> master(hex.size() / 2);
  for (size_t i = 0; i < master.size(); i++)
    master[i] = (unsigned char)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = 1024;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok)
    return 0;
  size_t decrypted = 0;
  for (const std::string &d : datagrams) {
    std::string copy = d;
    int length = (int)copy.size();
    if (srtp_unprotect(session, copy.data(), &length) == srtp_err_status_ok &&
        length == (int)d.size() - 10)
      decrypted++;
  }
  srtp_dealloc(session);
  return decrypted;
}

// Two calls over a loss of 5 %: what each side encoded arrives decoded, repaired by FEC.
void expect_calls_came_through(const ToolRun &r)
{
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char *direction : {"a->b", "b->a"}) {
    auto f = fields(r.out, direction);
    SCOPED_TRACE(std::string(direction) + " " + r.out);
    ASSERT_GT(f["audio-sent"], 100);
    // 10 ms blocks in, one packet each, one decoded block out; FEC rebuilds every lone loss
    // of a group, so what is left missing is the rare group that lost two.
    EXPECT_GE(f["audio-received"] * 100, f["audio-sent"] * 97);
    // A lost frame stops the picture until the next intra frame; video keeps decoding.
    EXPECT_GE(f["video-received"] * 100, f["video-sent"] * 60);
    EXPECT_GT(f["fec-recovered"], 0);
    EXPECT_GT(f["rr"], 0);
  }
  auto bye = fields(r.out, "bye");
  EXPECT_EQ(bye["a"], 1);
  EXPECT_EQ(bye["b"], 1);
  // The pipeline reached NULL (exit 0), LeakSanitizer found nothing (it would change the exit
  // code), and no thread outlives the calls.
  auto end = fields(r.out, "end");
  ASSERT_TRUE(end.count("threads-end")) << r.out;
  EXPECT_EQ(end["threads-end"], end["threads-start"]);
}

TEST(MediaLoop, SrtpFecAndLossBothWays)
{
  expect_calls_came_through(run({"--seconds", "6", "--srtp", "AES_CM_128_HMAC_SHA1_80", "--fec",
                                 "4", "--loss", "5", "--seed", "7"}));
}

// The same calls with the loss made by the kernel: netem drops 5 % of every datagram on the
// loopback of a private network namespace, RTCP and FEC included. Its own ctest entry exits
// 77 (skipped) where no namespace or no netem can be had.
TEST(MediaLoopNetem, KernelLossInAPrivateNamespace)
{
  constexpr int kNoNetem = 78;
  gchar *dir = g_dir_make_tmp("media-loop-netem-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string saved = std::string(dir) + "/run";
  int rc = netns::run_in_private_netns(
      [&] {
        if (!netns::run("ip link set lo up"))
          return netns::kUnavailable;
        if (!netns::run("tc qdisc add dev lo root netem loss 5%"))
          return kNoNetem;
        ToolRun r = run({"--seconds", "6", "--srtp", "AES_CM_128_HMAC_SHA1_80", "--fec", "4",
                         "--loss", "0", "--seed", "7"});
        std::string text = std::to_string(r.exit_code) + "\n" + r.out + "\x1f" + r.err;
        return g_file_set_contents(saved.c_str(), text.c_str(), (gssize)text.size(), nullptr) ? 0
                                                                                              : 1;
      },
      180);
  gchar *text = nullptr;
  gsize length = 0;
  bool read = rc == 0 && g_file_get_contents(saved.c_str(), &text, &length, nullptr);
  g_remove(saved.c_str());
  g_rmdir(dir);
  g_free(dir);
  if (rc == netns::kUnavailable || rc == kNoNetem) {
    fprintf(stderr, "SKIP: %s\n",
            rc == kNoNetem ? "the kernel has no netem queueing discipline (sch_netem)"
                           : "cannot create a private network namespace here");
    fflush(stderr);
    std::_Exit(77);
  }
  ASSERT_TRUE(read) << "the child in the namespace ended with " << rc;
  std::string all(text, length);
  g_free(text);
  ToolRun r;
  size_t line = all.find('\n'), split = all.find('\x1f');
  ASSERT_TRUE(line != std::string::npos && split != std::string::npos);
  r.exit_code = std::stoi(all.substr(0, line));
  r.out = all.substr(line + 1, split - line - 1);
  r.err = all.substr(split + 1);
  expect_calls_came_through(r);
}

// Each direction of each medium is one flow that decrypts whole with the key of its own
// direction, and not with the other direction's; other traffic on lo decrypts with neither.
// With FEC on, the FEC packets follow the SRTP encoder: they ride beside their media flow in
// the clear, under the media's SSRC with payload type 22.
void expect_libsrtp2_decrypts(const std::string &fec)
{
  // libsrtp2 refuses a second initialisation in one process.
  static const srtp_err_status_t initialised = srtp_init();
  ASSERT_EQ(initialised, srtp_err_status_ok);
  LoopbackTap tap;
  // The keys follow from the seed: a seed of its own keeps the flows of other runs on this
  // machine's loopback from decrypting with them.
  const guint32 seed = (guint32)g_random_int_range(1000, 1 << 30);
  SCOPED_TRACE("seed " + std::to_string(seed));
  ToolRun r = run({"--seconds", "4", "--srtp", "AES_CM_128_HMAC_SHA1_80", "--fec", fec, "--loss",
                   "5", "--seed", std::to_string(seed)});
  tap.stop();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  if (!tap.opened())
    GTEST_SKIP() << "no packet socket on lo (needs CAP_NET_RAW): SRTP on the wire not checked";
  const auto keys = media_loop_keys(seed, "AES_CM_128_HMAC_SHA1_80");
  const char *names[4] = {"audio a->b", "audio b->a", "video a->b", "video b->a"};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(names[k]);
    const std::string &other = keys[k ^ 1];
    size_t best = 0, captured = 0, with_other = 0;
    LoopbackTap::Flow best_flow{};
    for (const auto &[flow, datagrams] : tap.flows()) {
      if (std::get<3>(flow) != (k < 2 ? 0 : 96))
        continue;
      size_t n = libsrtp2_decrypts(datagrams, keys[k]);
      if (n > best) {
        best = n;
        best_flow = flow;
        captured = datagrams.size();
        with_other = libsrtp2_decrypts(datagrams, other);
      }
    }
    EXPECT_GT(best, k < 2 ? 100u : 20u);
    EXPECT_EQ(best, captured);
    EXPECT_EQ(with_other, 0u);
    std::get<3>(best_flow) = 22;
    const auto fec_flow = tap.flows().find(best_flow);
    if (fec == "0")
      EXPECT_EQ(fec_flow, tap.flows().end());
    else
      EXPECT_TRUE(fec_flow != tap.flows().end() && !fec_flow->second.empty());
  }
}

TEST(MediaLoop, Libsrtp2DecryptsWhatGoesOverLoopback)
{
  expect_libsrtp2_decrypts("0");
}

TEST(MediaLoop, Libsrtp2DecryptsWhatGoesOverLoopbackWithFec)
{
  expect_libsrtp2_decrypts("4");
}

TEST(MediaLoop, BadArgumentsExitTwo)
{
  const std::vector<std::vector<std::string>> bad = {
      {"--seconds", "0"},   {"--srtp", "F8_128_HMAC_SHA1_80"},
      {"--fec", "17"},      {"--loss", "101"},
      {"--seed", "x"},      {"--seconds"},
      {"--colour", "blue"},
  };
  for (const auto &args : bad) {
    ToolRun r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
  }
}

// Renderers given back and asked for again 50 times while both calls stream: every round
// completes, no frame reaches a renderer torn, and the tool ends clean under LeakSanitizer.
TEST(MediaLoop, RendererRelinksWhileStreaming)
{
  ToolRun r = run({"--seconds", "6", "--relinks", "50", "--srtp", "AES_CM_128_HMAC_SHA1_80"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto renderers = fields(r.out, "renderers");
  SCOPED_TRACE(r.out);
  // Four receivers: a renderer each at the start, and a new one in every round.
  EXPECT_EQ(renderers["linked"], 4 + 4 * 50);
  EXPECT_EQ(renderers["partial-frames"], 0);
  for (const char *direction : {"a->b", "b->a"}) {
    auto f = fields(r.out, direction);
    // Media keeps flowing through the relinks; a loaded machine decodes fewer frames.
    EXPECT_GT(f["audio-received"], 200) << direction;
    EXPECT_GT(f["video-received"], 10) << direction;
  }
}

// Mid-call, both far ends take PCMA first: the senders switch and the receivers decode the
// new payload type on without a gap worth a second.
TEST(MediaLoop, MidCallCodecSwitch)
{
  ToolRun r = run({"--seconds", "6", "--audio-switch", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SCOPED_TRACE(r.out);
  EXPECT_NE(r.out.find("audio-codec a=PCMA b=PCMA"), std::string::npos);
  for (const char *direction : {"a->b", "b->a"}) {
    auto f = fields(r.out, direction);
    ASSERT_GT(f["audio-sent"], 400) << direction;
    EXPECT_GE(f["audio-received"] * 100, (f["audio-sent"] - 100) * 100) << direction;
  }
}

TEST(MediaLoop, RelinksAndSwitchRefuseBadValues)
{
  const std::vector<std::vector<std::string>> bad = {
      {"--relinks", "-1"}, {"--relinks", "1001"}, {"--audio-switch", "0"}, {"--audio-switch", "x"}};
  for (const auto &args : bad)
    EXPECT_EQ(run(args).exit_code, 2) << args[0] << " " << args[1];
}

} // namespace
