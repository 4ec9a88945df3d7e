// What a stranger sends costs nothing: the whole stack (driven by the fake user) registered
// at kamailio over TCP, and sipp calling it through kamailio, which relays every call over
// the registration's connection. A call whose offer is large (40 KB: a long ICE candidate and
// codec list) reaches the stack's user whole; one whose body is over the stack's limit is read
// whole and answered 413 without reaching the user. Either way a plain call sent a second after
// it reaches the user: the connection keeps being read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "dnsmasq_peer.h"
#include "fakebridge.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "sipbodylimit.h"

namespace
{

std::string readFile(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An offer of about `size` bytes: the media line first, then host candidates.
std::string offer(size_t size)
{
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio 41000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  for (int i = 0; sdp.size() + 80 < size; i++)
    sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 127.0.0.1 " +
           std::to_string(41000 + i % 20000) + " typ host\r\n";
  return sdp;
}

// A sipp caller over TCP: one INVITE with the offer to alice through the proxy. It waits for
// nothing and ends after a while, or, given a status, waits for that final answer and
// acknowledges it (sipp then exits 0).
class SippCaller
{
public:
  bool start(int proxyPort, const std::string &sdp, int expectStatus = 0)
  {
    const std::string scenario = dir_ / "call.xml";
    std::ofstream out(scenario);
    out << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"offer\">\n"
           "<send><![CDATA[\n"
           "INVITE sip:alice@127.0.0.1:[remote_port];transport=tcp SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:bob@127.0.0.1>;tag=[pid]SIPpTag[call_number]\n"
           "To: <sip:alice@127.0.0.1>\n"
           "Call-ID: [call_id]\n"
           "CSeq: 1 INVITE\n"
           "Contact: <sip:bob@[local_ip]:[local_port];transport=tcp>\n"
           "Max-Forwards: 70\n"
           "Content-Type: application/sdp\n"
           "Content-Length: [len]\n\n"
        << sdp << "]]></send>\n";
    if (expectStatus)
      out << "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"" << expectStatus
          << "\"/>\n<send><![CDATA[\n"
             "ACK sip:alice@127.0.0.1:[remote_port];transport=tcp SIP/2.0\n"
             "[last_Via:]\n"
             "From: <sip:bob@127.0.0.1>;tag=[pid]SIPpTag[call_number]\n"
             "To: <sip:alice@127.0.0.1>[peer_tag_param]\n"
             "Call-ID: [call_id]\n"
             "CSeq: 1 ACK\n"
             "Max-Forwards: 70\n"
             "Content-Length: 0\n\n"
             "]]></send>\n";
    else
      out << "<pause milliseconds=\"3000\"/>\n";
    out << "</scenario>\n";
    out.close();
    return proc_.start({"sh",
                        "-c",
                        "cd \"$0\" && exec \"$@\"",
                        dir_.path(),
                        "sipp",
                        "-sf",
                        scenario,
                        "-i",
                        "127.0.0.1",
                        "-p",
                        std::to_string(kez_test::free_port(SOCK_STREAM)),
                        "-t",
                        "t1",
                        "-m",
                        "1",
                        "-nostdin",
                        "-trace_err",
                        "-timeout",
                        "30s",
                        "127.0.0.1:" + std::to_string(proxyPort)},
                       dir_ / "sipp.log");
  }
  int wait(int timeoutMs) { return proc_.wait(timeoutMs); }
  bool running() { return proc_.running(); }
  std::string log() const { return readFile(dir_ / "sipp.log"); }

private:
  kez_test::TempDir dir_;
  kez_test::ChildProcess proc_;
};

class StrangerThroughKamailio : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || access("/usr/bin/sipp", X_OK) != 0)
      GTEST_SKIP() << "kamailio or sipp not installed";
    KamailioOptions ko;
    ko.fragments = {"largemessages", "registrar", "proxy"};
    ko.users = {{"alice", "wonder"}};
    ASSERT_TRUE(kam_.start(ko)) << kam_.error();
    registrar_ = "127.0.0.1:" + std::to_string(kam_.tcpPort());
    ASSERT_TRUE(rig_.start());
    rc.user = "alice";
    rc.password = "wonder";
    rc.transport = "tcp";
    rc.registrar = registrar_;
    ASSERT_TRUE(rig_.configure(SipStackRig::config(rc))) << SipStackRig::names();
    rig_.registerAor("sip:alice@" + registrar_);
    int status = 0;
    std::string cause;
    while (status != SipStackRig::kRegistered) {
      auto ind = rig_.wait(SIP_Reg_Status_Ind, 10000);
      ASSERT_TRUE(ind) << SipStackRig::names() << kam_.log();
      ASSERT_TRUE(SipStackRig::regStatus(*ind, &status, &cause));
      ASSERT_NE(status, SipStackRig::kRegFailed) << cause << kam_.log();
    }
  }

  Kamailio kam_;
  std::string registrar_;
  RigConfig rc;
  SipStackRig rig_{SipStackRig::Clock::Real};
};

TEST_F(StrangerThroughKamailio, LargeOfferReachesTheStackWholeAndSoDoesTheCallAfterIt)
{
  const std::string sdp = offer(40000);
  SippCaller large;
  ASSERT_TRUE(large.start(kam_.tcpPort(), sdp));
  auto ind = rig_.wait(SIP_Invite_Ind, 8000);
  ASSERT_TRUE(ind) << "the large offer did not reach the stack\n"
                   << SipStackRig::names() << large.log() << kam_.log();
  EXPECT_EQ(SipStackRig::body(*ind), sdp);
  rig_.settle(1000);
  SippCaller plain;
  ASSERT_TRUE(plain.start(kam_.tcpPort(), offer(300)));
  EXPECT_TRUE(rig_.pump([&] { return rig_.count(SIP_Invite_Ind) >= 2; }, 3000))
      << "the call after the large one did not reach the stack\n"
      << SipStackRig::names() << plain.log() << kam_.log();
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 2u) << SipStackRig::names();
  large.wait(10000);
  plain.wait(10000);
}

// A stranger's INVITE written on a TCP connection to the proxy (sipp takes no message over
// 64 KiB); the text of what comes back within a few seconds.
std::string rawInvite(int proxyPort, const std::string &sdp)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(proxyPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
    const std::string local = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    const std::string msg = "INVITE sip:alice@127.0.0.1;transport=tcp SIP/2.0\r\n"
                            "Via: SIP/2.0/TCP " +
                            local +
                            ";branch=z9hG4bK-over\r\n"
                            "From: <sip:mallory@127.0.0.1>;tag=over\r\n"
                            "To: <sip:alice@127.0.0.1>\r\n"
                            "Call-ID: over-the-limit\r\n"
                            "CSeq: 1 INVITE\r\n"
                            "Contact: <sip:mallory@" +
                            local +
                            ";transport=tcp>\r\n"
                            "Max-Forwards: 70\r\n"
                            "Content-Type: application/sdp\r\n"
                            "Content-Length: " +
                            std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    for (size_t at = 0; at < msg.size();) {
      ssize_t n = write(fd, msg.data() + at, msg.size() - at);
      if (n <= 0)
        break;
      at += size_t(n);
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // Up to the first final answer.
    while (got.find("\r\nCSeq: 1 INVITE") == std::string::npos || got.find("SIP/2.0 1") == 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, size_t(n));
      size_t final = got.find("SIP/2.0 4");
      if (final != std::string::npos || got.find("SIP/2.0 5") != std::string::npos)
        break;
    }
  }
  close(fd);
  return got;
}

TEST_F(StrangerThroughKamailio, OfferOverTheLimitIsRefusedAndTheCallAfterItReachesTheStack)
{
  std::string answer;
  std::thread stranger(
      [&] { answer = rawInvite(kam_.tcpPort(), offer(SIP_BODY_LENGTH_MAX + 500)); });
  // Read whole and refused: the stranger gets its 413, the stack's user hears of no call.
  rig_.pump([&] { return !answer.empty(); }, 8000);
  stranger.join();
  EXPECT_NE(answer.find("SIP/2.0 413 "), std::string::npos)
      << "the offer over the limit was not answered 413\n"
      << answer.substr(0, 400) << SipStackRig::names() << kam_.log();
  // Ours, relayed: the proxy took the request whole.
  const std::string refusal = answer.substr(std::min(answer.find("SIP/2.0 413 "), answer.size()));
  EXPECT_EQ(refusal.find("Server: kamailio"), std::string::npos) << refusal;
  rig_.settle(1000);
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 0u) << SipStackRig::names();
  SippCaller plain;
  ASSERT_TRUE(plain.start(kam_.tcpPort(), offer(300)));
  EXPECT_TRUE(rig_.pump([&] { return rig_.count(SIP_Invite_Ind) >= 1; }, 3000))
      << "the call after the refused one did not reach the stack\n"
      << SipStackRig::names() << plain.log() << kam_.log();
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 1u) << SipStackRig::names();
  plain.wait(10000);
}

// What a raw TCP client reads on its own connection to the stack after writing `msg`: until a
// final answer, the peer closing, or 5 seconds. closed: the stack closed the connection.
struct RawAnswer {
  std::string text;
  bool closed = false;
};

RawAnswer rawExchange(int port, const std::string &msgTemplate)
{
  RawAnswer r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  // A Via port nobody listens on: the answer must come on this connection.
  std::string msg = msgTemplate;
  const std::string mark = "VIAPORT";
  for (size_t at; (at = msg.find(mark)) != std::string::npos;)
    msg.replace(at, mark.size(), std::to_string(kez_test::free_port(SOCK_STREAM)));
  for (size_t at = 0; at < msg.size();) {
    ssize_t n = send(fd, msg.data() + at, msg.size() - at, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    at += size_t(n);
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      r.closed = true;
      break;
    }
    if (n < 0)
      break;
    r.text.append(buf, size_t(n));
    if (r.text.find("\r\n\r\n") != std::string::npos && r.text.rfind("SIP/2.0 1", 0) != 0)
      break;
  }
  close(fd);
  return r;
}

std::string request(const std::string &method, const std::string &cseq, const std::string &extra)
{
  return method +
         " sip:alice@127.0.0.1;transport=tcp SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 127.0.0.1:VIAPORT;branch=z9hG4bK-raw" +
         std::to_string(rand()) +
         "\r\n"
         "From: <sip:mallory@127.0.0.1>;tag=raw\r\n"
         "To: <sip:alice@127.0.0.1>\r\n"
         "Call-ID: raw-" +
         std::to_string(rand()) +
         "\r\n"
         "CSeq: " +
         cseq + "\r\n" + extra +
         "Max-Forwards: 70\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST_F(StrangerThroughKamailio, RawTcpClientIsAnsweredOnItsConnectionOrClosed)
{
  const std::string garbage =
      std::string("\x16\x03\x01 no SIP here at all\r\n\r\n") + std::string(300, 'z');
  const std::string big = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string block;
  while (block.size() < 262 * 1024)
    block += big;
  struct Case {
    const char *name;
    std::string msg;
    std::string status; // the answer's start; empty: no answer, the connection closed
  } cases[] = {
      {"Via port differs", request("OPTIONS", "1 OPTIONS", ""), "SIP/2.0 403 "},
      {"CSeq method differs", request("OPTIONS", "1 INVITE", ""), "SIP/2.0 400 "},
      {"CSeq of 10^23", request("OPTIONS", "100000000000000000000000 OPTIONS", ""), "SIP/2.0 400 "},
      {"262 KB header block", request("OPTIONS", "1 OPTIONS", block), "SIP/2.0 400 "},
      {"garbage", garbage, ""},
      // Closed for the garbage read with it: the refusal before it still goes out first.
      {"refused, garbage in the same write", request("OPTIONS", "1 INVITE", "") + garbage,
       "SIP/2.0 400 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer got;
    std::atomic<bool> done{false};
    std::thread client([&] {
      got = rawExchange(rc.sipPort, c.msg);
      done = true;
    });
    rig_.pump([&] { return done.load(); }, 8000);
    client.join();
    if (c.status.empty()) {
      EXPECT_TRUE(got.text.empty()) << got.text.substr(0, 300);
      EXPECT_TRUE(got.closed) << "the connection was left open";
    } else {
      EXPECT_EQ(got.text.rfind(c.status, 0), 0u) << got.text.substr(0, 300);
    }
  }
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 0u) << SipStackRig::names();
}

// A provider with two hosts: the stack registers over UDP through 127.0.0.1, and the proxy relays
// new calls from 127.0.0.2. They reach the stack by the token in its registered Contact, or,
// when a host on the way rewrites the Request-URI, because the provider's name resolves to
// 127.0.0.2 as well; a stranger's INVITE from 127.0.0.3 straight to the stack is still refused.
class SecondHostOfTheProvider : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
  }

  // kamailio with the relaying fragment, the stack registered at domain (empty: kamailio's own
  // address; @PORT@: its UDP port) through 127.0.0.1; with a zone (kamailio's UDP port in,
  // dnsmasq's arguments out), the stack's DNS client asks dnsmasq serving it.
  void signIn(const std::string &relay, const std::string &domain = "",
              const std::function<std::vector<std::string>(int)> &zone = nullptr)
  {
    KamailioOptions ko;
    ko.fragments = {"registrar", relay, "proxy"};
    ko.users = {{"alice", "wonder"}};
    ASSERT_TRUE(kam_.start(ko)) << kam_.error();
    ASSERT_TRUE(rig_.start());
    if (zone) {
      ASSERT_TRUE(dnsmasq_.start(dir_, zone(kam_.udpPort()))) << dnsmasq_.log();
      ASSERT_TRUE(rig_.configureDns(dnsmasq_.addr())) << SipStackRig::names();
    }
    rc.user = "alice";
    rc.password = "wonder";
    rc.transport = "udp";
    rc.registrar = "127.0.0.1:" + std::to_string(kam_.udpPort());
    ASSERT_TRUE(rig_.configure(SipStackRig::config(rc))) << SipStackRig::names();
    std::string aor = domain.empty() ? rc.registrar : domain;
    for (size_t at; (at = aor.find("@PORT@")) != std::string::npos;)
      aor.replace(at, 6, std::to_string(kam_.udpPort()));
    rig_.registerAor("sip:alice@" + aor);
    int status = 0;
    std::string cause;
    while (status != SipStackRig::kRegistered) {
      auto ind = rig_.wait(SIP_Reg_Status_Ind, 10000);
      ASSERT_TRUE(ind) << SipStackRig::names() << kam_.log();
      ASSERT_TRUE(SipStackRig::regStatus(*ind, &status, &cause));
      ASSERT_NE(status, SipStackRig::kRegFailed) << cause << kam_.log();
    }
  }

  // An INVITE over UDP from fromIp to port; the first final answer's text, or "" after 5 s.
  std::string udpInvite(const std::string &fromIp, int port, const std::string &ruri)
  {
    std::string got;
    std::atomic<bool> done{false};
    std::thread t([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      inet_pton(AF_INET, fromIp.c_str(), &me.sin_addr);
      socklen_t len = sizeof me;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
        const std::string local = fromIp + ":" + std::to_string(ntohs(me.sin_port));
        const std::string msg = "INVITE " + ruri +
                                " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP " +
                                local + ";rport;branch=z9hG4bK-" + std::to_string(rand()) +
                                "\r\n"
                                "From: <sip:bob@127.0.0.1>;tag=b\r\n"
                                "To: <sip:alice@127.0.0.1>\r\n"
                                "Call-ID: host-" +
                                std::to_string(rand()) +
                                "\r\n"
                                "CSeq: 1 INVITE\r\n"
                                "Contact: <sip:bob@" +
                                local +
                                ">\r\n"
                                "Max-Forwards: 70\r\n"
                                "Content-Type: application/sdp\r\n"
                                "Content-Length: " +
                                std::to_string(offer(300).size()) + "\r\n\r\n" + offer(300);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0)
            break;
          std::string one(buf, size_t(n));
          if (one.rfind("SIP/2.0 1", 0) != 0) {
            got = one;
            break;
          }
        }
      }
      if (fd >= 0)
        close(fd);
      done = true;
    });
    rig_.pump([&] { return done.load() || rig_.count(SIP_Invite_Ind) > calls_; }, 8000);
    t.detach();
    // The thread ends within its receive time-out; wait for it before its locals go.
    while (!done)
      rig_.settle(100);
    calls_ = rig_.count(SIP_Invite_Ind);
    return got;
  }

  kez_test::TempDir dir_;
  dnstest::Dnsmasq dnsmasq_;
  Kamailio kam_;
  RigConfig rc;
  SipStackRig rig_{SipStackRig::Clock::Real};
  size_t calls_ = 0;
};

TEST_F(SecondHostOfTheProvider, CallRelayedFromTheOtherHostReachesTheStackAndAStrangerIsRefused)
{
  signIn("secondhost");
  // Through the proxy: relayed from 127.0.0.2 to the registered Contact.
  udpInvite("127.0.0.1", kam_.udpPort(), "sip:alice@127.0.0.1");
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 1u)
      << "the call relayed from the provider's other host did not reach the stack\n"
      << SipStackRig::names() << kam_.log();
  // Straight to the stack from a third address, with the registered user's URI.
  std::string answer =
      udpInvite("127.0.0.3", rc.sipPort, "sip:alice@127.0.0.1:" + std::to_string(rc.sipPort));
  EXPECT_EQ(answer.rfind("SIP/2.0 403 ", 0), 0u) << answer.substr(0, 300);
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 1u) << SipStackRig::names();
}

// The provider's name (the domain registered at) resolves to both hosts: by several A records, or
// by SRV records naming a target on each. A call relayed from 127.0.0.2 without the token reaches
// the stack once the registration has looked the name up; when the name resolves to 127.0.0.1
// alone, the same call is refused.
struct NameCase {
  const char *name;
  const char *domain; // @PORT@: kamailio's UDP port
  std::vector<std::string> zone;
  const char *lastAnswer; // in dnsmasq's log
  bool bReaches;
};
void PrintTo(const NameCase &c, std::ostream *os)
{
  *os << c.name;
}

class ProviderName : public SecondHostOfTheProvider, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(ProviderName, CallFromAnAddressOfTheNameReachesTheStackAndAStrangerIsRefused)
{
  const NameCase &c = GetParam();
  signIn("rewritinghost", c.domain, [&](int port) {
    std::vector<std::string> zone = c.zone;
    for (std::string &z : zone)
      for (size_t at; (at = z.find("@PORT@")) != std::string::npos;)
        z.replace(at, 6, std::to_string(port));
    return zone;
  });
  // Every REGISTER looks the names up again: the first look-up is done once dnsmasq has given
  // its last answer.
  ASSERT_TRUE(
      rig_.pump([&] { return dnsmasq_.log().find(c.lastAnswer) != std::string::npos; }, 5000))
      << dnsmasq_.log();
  rig_.settle(200);

  std::string answer = udpInvite("127.0.0.1", kam_.udpPort(), "sip:alice@127.0.0.1");
  if (c.bReaches) {
    EXPECT_EQ(rig_.count(SIP_Invite_Ind), 1u)
        << "the call relayed from the provider's other host did not reach the stack\n"
        << SipStackRig::names() << dnsmasq_.log() << kam_.log();
  } else {
    EXPECT_EQ(answer.rfind("SIP/2.0 403 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(rig_.count(SIP_Invite_Ind), 0u) << SipStackRig::names();
  }
  answer = udpInvite("127.0.0.3", rc.sipPort, "sip:alice@127.0.0.1:" + std::to_string(rc.sipPort));
  EXPECT_EQ(answer.rfind("SIP/2.0 403 ", 0), 0u) << answer.substr(0, 300);
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), c.bReaches ? 1u : 0u) << SipStackRig::names();
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ProviderName,
    ::testing::Values(
        NameCase{"TwoARecords",
                 "zuna.test:@PORT@",
                 {"--host-record=zuna.test,127.0.0.1", "--host-record=zuna.test,127.0.0.2"},
                 "config zuna.test is 127.0.0.2",
                 true},
        NameCase{"SrvTargetOnEachHost",
                 "zuna.test",
                 {"--srv-host=_sip._udp.zuna.test,a.zuna.test,@PORT@,0,1",
                  "--srv-host=_sip._udp.zuna.test,b.zuna.test,@PORT@,0,2",
                  "--host-record=a.zuna.test,127.0.0.1", "--host-record=b.zuna.test,127.0.0.2"},
                 "config b.zuna.test is 127.0.0.2",
                 true},
        NameCase{"OnlyTheFirstHost",
                 "zuna.test:@PORT@",
                 {"--host-record=zuna.test,127.0.0.1"},
                 "config zuna.test is 127.0.0.1",
                 false}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.name); });

} // namespace
