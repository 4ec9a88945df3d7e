// TLS through the socket handler's NET requests against the openssl command's own client
// and server, on loopback with a test CA made here.
#include "sock_test_client.h"
#include "testpki.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int freePort()
{
  // Binds to port 0, notes the number the kernel chose and closes the socket, so that a server
  // process can bind the same port itself.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool canConnect(int port)
{
  // Tells whether a server is up by making a real TCP connection and dropping it at once. The
  // server sees this as a client that leaves before the TLS handshake.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Shares one test PKI among the tests of a suite and tracks the child processes of each single
// test, so that none outlives it.
class TlsInteropTest : public SockTest
{
protected:
  static void SetUpTestSuite()
  {
    std::string err;
    ASSERT_TRUE(pki.create(&err)) << err;
  }
  static void TearDownTestSuite() { pki.remove(); }
  void SetUp() override
  {
    SockTest::SetUp();
    // Points the XDG configuration lookup into the test directory, so that settings of the user
    // running the tests have no influence.
    setenv("XDG_CONFIG_HOME", (pki.dir + "/noconfig").c_str(), 1);
  }
  void TearDown() override
  {
    // Each process is killed, then waited for so that it is reaped, and only then released.
    // Processes that have already exited pass through the same steps.
    for (GSubprocess *p : procs_) {
      g_subprocess_force_exit(p);
      g_subprocess_wait(p, nullptr, nullptr);
      g_object_unref(p);
    }
    procs_.clear();
    SockTest::TearDown();
  }
  // Starts a process and keeps its reference in procs_, where TearDown() releases it; callers must
  // not unref the result. The argument array only points into argv and needs the closing null
  // pointer.
  GSubprocess *spawn(const std::vector<std::string> &argv, GSubprocessFlags flags)
  {
    std::vector<const char *> args;
    for (const std::string &a : argv)
      args.push_back(a.c_str());
    args.push_back(nullptr);
    GError *pErr = nullptr;
    GSubprocessLauncher *pLauncher = g_subprocess_launcher_new(flags);
    // A test that is killed takes its peers with it.
    g_subprocess_launcher_set_child_setup(
        pLauncher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    GSubprocess *p = g_subprocess_launcher_spawnv(pLauncher, args.data(), &pErr);
    g_object_unref(pLauncher);
    EXPECT_NE(p, nullptr) << (pErr ? pErr->message : "");
    g_clear_error(&pErr);
    if (p)
      procs_.push_back(p);
    return p;
  }
  // openssl s_server echoing every line reversed.
  int startServer()
  {
    int port = freePort();
    spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
           pki.serverCert, "-key", pki.serverKey, "-rev", "-quiet"},
          GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                           G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // The process needs time to load and listen, so the port is polled for up to 5 seconds before
    // a test connects.
    EXPECT_TRUE(pump([&] { return canConnect(port); }, 5000));
    return port;
  }
  int connectTcp(int port, int localId)
  {
    NetAddr addr = loopback(port, NET_PROTO_TCP);
    inJob([&](FsmContext *ctx) {
      SOCKLIB_sendConnectReq(ctx, handlerAddr_, localId, &addr, 5, nullptr);
    });
    // Takes the first confirmation in recs, so a test that connects more than once must clear recs
    // beforehand.
    int i = waitFor(NET_Connect_Cnf);
    return i < 0 ? -1 : recs[i].as<NET_CONNECT_CNF>()->hdr.dwGlobal;
  }
  // The Ssl answer: 1 confirmed and verified, 0 confirmed, -1 rejected, -2 none.
  int sslAnswer(int timeoutMs = 7000)
  {
    // Waits for either answer, so a rejection ends the wait at once. The default of 7 seconds is
    // longer than the handler's 5-second handshake limit, so a stalled handshake still yields -1
    // and not -2.
    bool ok = pump([&] { return count(NET_Ssl_Cnf) + count(NET_Ssl_Rej) > 0; }, timeoutMs);
    if (!ok)
      return -2;
    if (count(NET_Ssl_Rej))
      return -1;
    return recs[waitFor(NET_Ssl_Cnf)].as<NET_SSL_CNF>()->bVerified ? 1 : 0;
  }

  static TestPki pki;
  std::vector<GSubprocess *> procs_;
};
TestPki TlsInteropTest::pki;

struct ClientCase {
  const char *what;
  // Names which CA path to take from the PKI; it is resolved in the loop with pki.*(c.ca), after
  // the suite setup has filled the paths.
  std::string TestPki::*ca;
  const char *peerName;
  int expect; // sslAnswer
};

// One server serves all cases, each over a new connection. Host names must match regardless of
// letter case, and an IP address matches its own certificate entry. A wrong name fails although
// the CA is right, and an unknown CA fails although the name is right.
TEST_F(TlsInteropTest, ClientAgainstOpensslServer)
{
  const ClientCase cases[] = {
      {"right CA and name", &TestPki::caCert, "host.zuna.test", 1},
      {"name in another letter case", &TestPki::caCert, "HOST.zuna.TEST", 1},
      {"IP address entry", &TestPki::caCert, "127.0.0.1", 1},
      {"wrong host name", &TestPki::caCert, "other.zuna.test", -1},
      {"unknown CA", &TestPki::otherCaCert, "host.zuna.test", -1},
  };
  int port = startServer();
  int localId = 20;
  for (const ClientCase &c : cases) {
    SCOPED_TRACE(c.what);
    recs.clear();
    int gid = connectTcp(port, ++localId);
    ASSERT_GE(gid, 0);
    std::string ca = pki.*(c.ca);
    inJob([&](FsmContext *ctx) {
      SOCKLIB_sendSslReq(ctx, handlerAddr_, gid, true, ca.c_str(), "", "", "", "", c.peerName);
    });
    ASSERT_EQ(sslAnswer(), c.expect);
    if (c.expect == 1) {
      const NET_SSL_CNF *p = recs[waitFor(NET_Ssl_Cnf)].as<NET_SSL_CNF>();
      EXPECT_STRNE(p->cipher, "");
      // Data crosses both ways: the server answers each line reversed.
      static const uint8_t line[] = "hello zuna\n";
      inJob([&](FsmContext *ctx) {
        SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, line, 11, nullptr);
      });
      ASSERT_GE(waitFor(NET_Write_Cnf), 0);
      std::string got;
      // The reply may be spread over several indications, so the text is rebuilt from all records
      // on each poll until the 11 bytes are there.
      ASSERT_TRUE(pump([&] {
        got.clear();
        for (const SockRec &r : recs)
          if (r.msgId == NET_Recv_Ind)
            got.append(reinterpret_cast<const char *>(r.payload.data()) + 56,
                       r.as<NET_RECV_IND_PARAMS>()->length);
        return got.size() >= 11;
      }));
      EXPECT_EQ(got, "anuz olleh\n");
    }
    // Also runs after a rejected handshake: the rejection leaves the socket open under its local
    // id, and it takes a close request to free it.
    inJob([&](FsmContext *ctx) { SOCKLIB_sendCloseReq(ctx, handlerAddr_, localId); });
    ASSERT_GE(waitFor(NET_Close_Cnf), 0);
  }
}

TEST_F(TlsInteropTest, ClientWithoutPeerNameIsWarnedAndUnverified)
{
  int port = startServer();
  int gid = connectTcp(port, 1);
  ASSERT_GE(gid, 0);
  inJob([&](FsmContext *ctx) {
    // With verification off and neither CA nor peer name, the handshake is confirmed but bVerified
    // stays false, so the caller can tell the difference.
    SOCKLIB_sendSslReq(ctx, handlerAddr_, gid, false, "", "", "", "", "", "");
  });
  EXPECT_EQ(sslAnswer(), 0);
  EXPECT_TRUE(logged("socklib_processSslReq: TLS client socket"));
}

TEST_F(TlsInteropTest, BadCipherListIsRejected)
{
  int port = startServer();
  int gid = connectTcp(port, 1);
  ASSERT_GE(gid, 0);
  inJob([&](FsmContext *ctx) {
    // CA and peer name are the right ones, which leaves the cipher list as the only reason for the
    // rejection.
    SOCKLIB_sendSslReq(ctx, handlerAddr_, gid, true, pki.caCert.c_str(), "", "", "", "NOPE-NOTHING",
                       "host.zuna.test");
  });
  EXPECT_EQ(sslAnswer(), -1);
  EXPECT_TRUE(logged("socklib_processSslReq: YVSSL_setCipherList failure NOPE-NOTHING"));
}

TEST_F(TlsInteropTest, StalledHandshakeIsRejectedAfterFiveSeconds)
{
  // A plain listener that accepts and never speaks.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  // The kernel completes TCP connections from the backlog without an accept() call. The connect
  // therefore succeeds, while the TLS client hello gets no reply.
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  int gid = connectTcp(ntohs(a.sin_port), 1);
  ASSERT_GE(gid, 0);
  gint64 t0 = g_get_monotonic_time();
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendSslReq(ctx, handlerAddr_, gid, true, pki.caCert.c_str(), "", "", "", "",
                       "host.zuna.test");
  });
  // The wait of 8 seconds lies above the upper bound of 7 checked below, so a late rejection fails
  // on its time and not as a missing answer.
  EXPECT_EQ(sslAnswer(8000), -1);
  gint64 took = g_get_monotonic_time() - t0;
  EXPECT_GE(took, 4500 * 1000);
  EXPECT_LE(took, 7000 * 1000);
  close(lfd);
}

// Whether the handler demands a client certificate, whether the client brings one, and the answer
// that must follow.
struct ServerCase {
  const char *what;
  bool bVerify;
  bool bClientCert;
  int expect; // sslAnswer
};

class TlsServerTest : public TlsInteropTest, public ::testing::WithParamInterface<ServerCase>
{
};

TEST_P(TlsServerTest, ServerAcceptsOpensslClient)
{
  const ServerCase &c = GetParam();
  int port = 0;
  NetAddr any = loopback(0, NET_PROTO_TCP);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendListenReq(ctx, handlerAddr_, 1, &any, nullptr); });
  int ci = waitFor(NET_Connect_Cnf);
  ASSERT_GE(ci, 0);
  port = NetAddr_getIpPort(&recs[ci].as<NET_CONNECT_CNF>()->localAddr);

  int gid = -1;
  // Accepts the connection and asks for TLS in the same step, in this order, because the TLS
  // request refers to a socket that has been accepted. Here the handler is the server, so it is
  // given a key and certificate but no peer name.
  hook = [&](FsmContext *ctx, MsgBuf *pMsg) {
    if (ctx->msgId == NET_Accept_Ind) {
      gid = NetMsg<NET_HDR>(pMsg)->dwGlobal;
      SOCKLIB_sendAcceptRes(ctx, handlerAddr_, gid, 2, nullptr);
      SOCKLIB_sendSslReq(ctx, handlerAddr_, gid, c.bVerify, pki.caCert.c_str(), "s3cret",
                         pki.serverKeyEnc.c_str(), pki.serverCert.c_str(), "", "");
    }
  };
  std::string out = pki.dir + "/s_client.out";
  GSubprocess *pClient =
      spawn({"sh", "-c",
             "printf 'ping\\n' | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -CAfile " + pki.caCert +
                 " -verify_return_error -verify_hostname host.zuna.test -quiet" +
                 (c.bClientCert ? " -cert " + pki.clientCert + " -key " + pki.clientKey : "") +
                 " > " + out + " 2>/dev/null"},
            G_SUBPROCESS_FLAGS_NONE);
  ASSERT_NE(pClient, nullptr);
  ASSERT_EQ(sslAnswer(), c.expect);
  // A rejected client gets no data, so the case ends here; TearDown() clears away the process.
  if (c.expect < 0)
    return;
  std::string got;
  ASSERT_TRUE(pump([&] {
    got.clear();
    for (const SockRec &r : recs)
      if (r.msgId == NET_Recv_Ind)
        got.append(reinterpret_cast<const char *>(r.payload.data()) + 56,
                   r.as<NET_RECV_IND_PARAMS>()->length);
    return got == "ping\n";
  }));
  static const uint8_t reply[] = "pong\n";
  inJob([&](FsmContext *ctx) { SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, reply, 5, nullptr); });
  ASSERT_GE(waitFor(NET_Write_Cnf), 0);
  // Leaves the client time to read the reply before the connection is closed.
  spin(100);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendCloseReq(ctx, handlerAddr_, 2); });
  ASSERT_GE(waitFor(NET_Close_Cnf), 0);
  // The identifier becomes null once the process has exited. The output file is read only after
  // that, when it is complete.
  ASSERT_TRUE(pump([&] { return g_subprocess_get_identifier(pClient) == nullptr; }, 5000));
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "pong\n");
}

// Without a client check the connection is confirmed but unverified, hence 0; a demanded
// certificate gives 1 when present and -1 when missing.
INSTANTIATE_TEST_SUITE_P(Clients, TlsServerTest,
                         ::testing::Values(ServerCase{"no client check", false, false, 0},
                                           ServerCase{"verified client certificate", true, true, 1},
                                           ServerCase{"required certificate missing", true, false,
                                                      -1}),
                         [](const ::testing::TestParamInfo<ServerCase> &i) {
                           // Test names may hold only letters, digits and underscores, so "no
                           // client check" becomes "no_client_check".
                           std::string n = i.param.what;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

} // namespace
