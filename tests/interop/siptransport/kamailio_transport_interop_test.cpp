// The transport, transactions and sip-request against kamailio: OPTIONS and REGISTER over UDP,
// TCP and TLS, and the CRLFCRLF keep-alive answered by kamailio's pong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "kamailio.h"
#include "siptrnsp_harness.h"

namespace
{

// The ports of Kamailio change from run to run but this path does not: it comes from KEZ_BIN_DIR,
// or from the working directory when that variable is not set.
std::string tool()
{
  const char *b = getenv("KEZ_BIN_DIR");
  return std::string(b ? b : ".") + "/sip-request";
}

struct ToolRun {
  int code;
  std::string out;
};

// The arguments reach the shell as they stand, so a value with a space or a shell character would
// have to come quoted. The code stays -1 when popen fails or a signal ended the tool, which
// matches none of the exit codes the tests expect.
ToolRun run(const std::string &args)
{
  FILE *p = popen((tool() + " " + args + " 2>&1").c_str(), "r");
  ToolRun r{-1, ""};
  if (!p)
    return r;
  char buf[512];
  // A line longer than 511 characters comes in pieces and is joined again here. Reading to the end
  // before pclose lets the tool write all its output first.
  while (fgets(buf, sizeof buf, p))
    r.out += buf;
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Trailing newlines are skipped before the line is cut out. For "a\nbc\n", end is 3 and the
// newline before it is at 1, so the result is the 2 characters from index 2, "bc". Output that is
// empty or holds only newlines gives "".
std::string lastLine(const std::string &out)
{
  size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos)
    return "";
  size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class KamailioInterop : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available(true))
      GTEST_SKIP() << "kamailio with its TLS module not installed";
    KamailioOptions o;
    o.fragments = {"registrar", "tls"};
    ASSERT_TRUE(kam_.start(o)) << kam_.error();
  }
  void TearDown() override
  {
    // TearDown runs before the fixture's members are destroyed, so kam_ can still hand out its log
    // here.
    if (HasFailure())
      fprintf(stderr, "%s\n", kam_.log().c_str());
  }
  struct Via {
    const char *transport;
    int port;
  };
  std::vector<std::pair<std::string, int>> transports()
  {
    return {{"udp", kam_.udpPort()}, {"tcp", kam_.tcpPort()}, {"tls", kam_.tlsPort()}};
  }
  std::string args(const std::string &t, int port, const std::string &method,
                   const std::string &user = "alice")
  {
    return "--transport " + t + (t == "tls" ? " --ca " + kam_.caFile() : "") + " --timeout 20 " +
           method + " sip:" + user + "@127.0.0.1:" + std::to_string(port);
  }
  Kamailio kam_;
};

TEST_F(KamailioInterop, OptionsAndUnauthenticatedRegisterOnEveryTransport)
{
  for (const auto &[t, port] : transports()) {
    SCOPED_TRACE(t);
    ToolRun r = run(args(t, port, "OPTIONS"));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(lastLine(r.out), "final 200 OK") << r.out;
    r = run(args(t, port, "REGISTER"));
    // Without credentials the tool cannot answer the challenge, so the 401 is its final response,
    // reported by exit code 3.
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(lastLine(r.out), "final 401 Unauthorized") << r.out;
  }
}

TEST_F(KamailioInterop, RegisterAnswersTheChallengeOnEveryTransport)
{
  for (const auto &[t, port] : transports()) {
    SCOPED_TRACE(t);
    ToolRun r = run("--user alice --password secret " + args(t, port, "REGISTER"));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(lastLine(r.out), "final 200 OK") << r.out;
    // The same user with a wrong password shows that the 200 above depended on the digest, and
    // that the tool ends on the repeated 401.
    r = run("--user alice --password wrong " + args(t, port, "REGISTER"));
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(lastLine(r.out), "final 401 Unauthorized") << r.out;
  }
}

} // namespace

// The keep-alive flow to kamailio as outbound proxy: its CRLF answers keep the flow.
class KamailioKeepAlive : public SipTrnspTest
{
public:
  // Static because GLib calls onLog as a plain function with no fixture at hand. They outlive a
  // test, so SetUp sets them back to 0.
  static int pings, pongs;

protected:
  // A message counts only if it starts with the given text, as rfind from position 0 can match
  // nowhere else. The exact counts at the end therefore depend on the wording of these log lines
  // and on nothing but keep-alive traffic causing them.
  static void onLog(const gchar *, GLogLevelFlags, const gchar *pMessage, gpointer)
  {
    std::string m = pMessage;
    if (m.rfind("Have sent white-space (0d0a0d0a)", 0) == 0)
      pings++;
    if (m.rfind("Noted incoming data on socket", 0) == 0)
      pongs++;
  }
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
    pings = pongs = 0;
    handler_ = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), onLog, nullptr);
    SipTrnspTest::SetUp();
    KamailioOptions o;
    o.fragments = {"registrar"};
    ASSERT_TRUE(kam_.start(o)) << kam_.error();
  }
  void TearDown() override
  {
    // The handler goes last, so what the stack logs while it is torn down still reaches onLog.
    SipTrnspTest::TearDown();
    g_log_remove_handler("SIP", handler_);
  }
  Kamailio kam_;
  guint handler_ = 0;
};
int KamailioKeepAlive::pings = 0;
int KamailioKeepAlive::pongs = 0;

TEST_F(KamailioKeepAlive, CrlfPingsAreAnsweredByPongs)
{
  SIPIntConfig cfg = config();
  cfg.bOutboundEnabled = 1;
  snprintf(cfg.profile.outboundProxy[0], sizeof cfg.profile.outboundProxy[0], "127.0.0.1:%d",
           kam_.tcpPort());
  configure(cfg);
  std::string text = "OPTIONS sip:127.0.0.1:" + std::to_string(kam_.tcpPort()) +
                     ";transport=tcp SIP/2.0\n"
                     "Via: SIP/2.0/TCP 0.0.0.0;branch=z9hG4bKka1\n"
                     "Route: <sip:127.0.0.1:" +
                     std::to_string(kam_.tcpPort()) +
                     ";lr>\n"
                     "Max-Forwards: 70\n"
                     "From: <sip:alice@127.0.0.1>;tag=a1\n"
                     "To: <sip:127.0.0.1>\n"
                     "Call-ID: ka1@127.0.0.1\n"
                     "CSeq: 1 OPTIONS\n"
                     "Content-Length: 0\n\n";
  // This request sets up the TCP flow through the proxy, and its 200 proves the flow works before
  // any ping is configured.
  send(text);
  ASSERT_TRUE(pump([&] { return !up(SipTrnsp_Recv_Msg_Ind).empty(); }));
  EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind)[0]->sip.rfind("SIP/2.0 200 OK", 0), 0u);
  SipTrnspConfigureKeepAlivePings ka{0, 0, 1, 1, 120};
  toTrnsp(SipTrnsp_Configure_KeepAlive_Pings, &ka, sizeof ka);
  // Three ping rounds, each answered: the flow is never lost and the connection stays.
  for (int i = 0; i < 3 * 130; i++) {
    // The clock moves in 390 small steps, not one jump, so the loop can stop after a ping. With
    // pings at 1 and pongs at 0, the pump below holds the test clock until the pong is counted or
    // its wait runs out.
    advance(1000);
    settle(3);
    // The pong comes over a real socket: wait for it in real time, not on the test clock.
    if (pings > pongs)
      pump([&] { return pongs >= pings; }, 5000);
  }
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(pongs, 3);
  EXPECT_TRUE(reg.empty()) << "kamailio's pongs keep the flow";
  EXPECT_TRUE(up(SipTrnsp_Msg_Excpt).empty());
}
