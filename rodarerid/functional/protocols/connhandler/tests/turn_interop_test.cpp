// Media ports relayed through coturn on loopback. A small UDP proxy between the handler and
// the server records what the handler puts on the wire.
#include "conn_test_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Binds a non-blocking UDP socket to loopback. Port 0 lets the kernel choose, and the chosen port
// comes back through pPort, which may be null. Returns -1 if the bind fails; otherwise the caller
// must close the descriptor.
int udpSocket(int port, int *pPort)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  // After a bind to port 0 the address still holds 0, so the real port has to be read back from
  // the socket.
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (pPort)
    *pPort = ntohs(a.sin_port);
  return fd;
}

sockaddr_in loop(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Fixture that puts proxy_ between the handler and a real turnserver process. Tests configure the
// handler with proxyPort_, not serverPort_, so every datagram crosses relay(), which moves traffic
// only while pumpRelay() runs.
class TurnInteropTest : public ConnTest
{
protected:
  void SetUp() override
  {
    ConnTest::SetUp();
    gchar *pDir = g_dir_make_tmp("zunaturn-XXXXXX", nullptr);
    dir_ = pDir;
    g_free(pDir);
    // The probed port may be taken by another test before coturn binds it: try a few.
    bool up = false;
    // Each attempt probes a new port. A failed one stops its server first, so server_ is null
    // again before startServer() overwrites it.
    for (int attempt = 0; attempt < 4 && !up; attempt++) {
      up = startServer() && serverAnswers();
      if (!up)
        stopServer();
    }
    ASSERT_TRUE(up) << "turnserver did not answer on port " << serverPort_;
    proxy_ = udpSocket(0, &proxyPort_);
    ASSERT_GE(proxy_, 0);
  }
  // Finds a free port by binding and closing a probe socket, then launches turnserver on it. True
  // means only that the process was spawned; serverAnswers() decides whether it is usable.
  bool startServer()
  {
    int probe = udpSocket(0, &serverPort_);
    if (probe < 0)
      return false;
    close(probe);
    // Spreads relay ranges by process id so parallel test processes seldom collide. Pid 12345
    // gives 41000 + 45 * 50 = 43250, hence ports 43250 to 43290; the step of 50 keeps neighbouring
    // ranges of 41 ports apart.
    relayMin_ = 41000 + (getpid() % 100) * 50;
    std::string port = std::to_string(serverPort_);
    // The array holds bare pointers, so the composed strings are assigned to members inside the
    // initializer. Temporaries would be gone by the time the launcher reads them.
    const char *argv[] = {"turnserver",
                          "-n",
                          "--no-cli",
                          "--no-tls",
                          "--no-dtls",
                          "-L",
                          "127.0.0.1",
                          "-E",
                          "127.0.0.1",
                          "-p",
                          port.c_str(),
                          "--alt-listening-port",
                          "0",
                          "--min-port",
                          (minText_ = std::to_string(relayMin_)).c_str(),
                          "--max-port",
                          (maxText_ = std::to_string(relayMin_ + 40)).c_str(),
                          "-a",
                          "-u",
                          "zuna:s3cret",
                          "-r",
                          "zuna.test",
                          "--allow-loopback-peers",
                          "--no-stdout-log",
                          "--log-file",
                          (log_ = dir_ + "/turn.log").c_str(),
                          "--pidfile",
                          (pid_ = dir_ + "/turn.pid").c_str(),
                          "--userdb",
                          (db_ = dir_ + "/turndb").c_str(),
                          nullptr};
    GError *pErr = nullptr;
    GSubprocessLauncher *pLauncher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // A test that is killed takes the server with it.
    g_subprocess_launcher_set_child_setup(
        pLauncher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    server_ = g_subprocess_launcher_spawnv(pLauncher, argv, &pErr);
    g_object_unref(pLauncher);
    if (!server_) {
      // Records a failure without leaving the function, so a spawn error fails the test even if a
      // later attempt succeeds.
      ADD_FAILURE() << (pErr ? pErr->message : "turnserver did not start");
      g_clear_error(&pErr);
      return false;
    }
    return true;
  }
  // Ready when a bare Binding request gets an answer.
  bool serverAnswers()
  {
    int fd = udpSocket(0, nullptr);
    if (fd < 0)
      return false;
    // A STUN header alone: type 0x0001, length 0, the magic cookie 0x2112a442 and a twelve-byte
    // transaction id. No attributes or credentials are needed.
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                       3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    sockaddr_in to = loop(serverPort_);
    gint64 nextSend = 0;
    bool answered = pump(
        [&] {
          uint8_t buf[512];
          if (recv(fd, buf, sizeof buf, 0) > 0)
            return true;
          // A request sent before the server has bound its port is lost, so it is repeated every
          // 100 ms (the clock counts microseconds). Starting nextSend at 0 sends the first one at
          // once.
          if (g_get_monotonic_time() >= nextSend) {
            sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            nextSend = g_get_monotonic_time() + 100000;
          }
          return false;
        },
        5000);
    close(fd);
    return answered;
  }
  void stopServer()
  {
    // Does nothing without a server and clears the pointer afterwards, so both the retry loop and
    // TearDown() can call it. Waiting after SIGTERM reaps the process before its files are
    // deleted.
    if (server_) {
      g_subprocess_send_signal(server_, SIGTERM);
      g_subprocess_wait(server_, nullptr, nullptr);
      g_object_unref(server_);
      server_ = nullptr;
    }
  }
  void TearDown() override
  {
    ConnTest::TearDown();
    stopServer();
    // proxy_ is still -1 when SetUp() gave up before opening it; TearDown() runs in that case too.
    if (proxy_ >= 0)
      close(proxy_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << cmd;
  }
  // Forwards between the handler and the server; called while pumping.
  void relay()
  {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    // Drains everything queued; on the non-blocking socket recvfrom returns -1 once nothing is
    // left, which ends the loop.
    while ((n = recvfrom(proxy_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) >
           0) {
      // The source port alone gives the direction: serverPort_ means an answer for the handler,
      // anything else is taken as coming from the handler.
      if (ntohs(from.sin_port) == serverPort_) {
        sockaddr_in to = loop(clientPort_);
        sendto(proxy_, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      } else {
        // The handler's port is learned from its latest datagram, and answers go there. Only this
        // direction is recorded in toServer_.
        clientPort_ = ntohs(from.sin_port);
        toServer_.push_back(std::vector<uint8_t>(buf, buf + n));
        sockaddr_in to = loop(serverPort_);
        sendto(proxy_, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      }
      // recvfrom overwrites len with the address size it stored, so it is restored before the next
      // call.
      len = sizeof from;
    }
  }
  // Forwards pending datagrams before each check of pred, so a condition sees what has just
  // arrived. A pred that is always false simply keeps the proxy running for a while.
  bool pumpRelay(const std::function<bool()> &pred, int timeoutMs = 5000)
  {
    return pump(
        [&] {
          relay();
          return pred();
        },
        timeoutMs);
  }
  // Compares the first two bytes as a big-endian word, so 0x00 0x16 matches 0x0016. The size is
  // tested first.
  bool sawToServer(size_t size, uint16_t firstWord)
  {
    for (const auto &d : toServer_)
      if (d.size() == size && ((d[0] << 8) | d[1]) == firstWord)
        return true;
    return false;
  }

  std::string dir_, log_, pid_, db_, minText_, maxText_;
  GSubprocess *server_ = nullptr;
  int serverPort_ = 0, relayMin_ = 0;
  int proxy_ = -1, proxyPort_ = 0, clientPort_ = 0;
  // Never cleared during a test, so a search also finds datagrams from earlier steps.
  std::vector<std::vector<uint8_t>> toServer_;
};

// Walks one connection through allocation, permission, Send and Data indications, then a channel,
// checking both ends and the wire format. The order matters: each step relies on the state left by
// the one before.
TEST_F(TurnInteropTest, RelayedMediaThroughCoturn)
{
  std::string server = "127.0.0.1:" + std::to_string(proxyPort_);
  ASSERT_TRUE(connhandler_config("127.0.0.1", server.c_str(), "zuna", "s3cret"));
  ConnCallbacks cbs{ConnTest::onAlloc, ConnTest::onData};
  ASSERT_TRUE(connhandler_allocate_turn_socket(nullptr, &cbs, 1, 1, 30000, 30100));
  ASSERT_TRUE(pumpRelay([] { return !allocs.empty(); }, 10000)) << "no allocation answer";
  ASSERT_FALSE(allocs[0].bNull);
  ASSERT_EQ(allocs[0].results.size(), 1u);
  const TurnAllocResult &r = allocs[0].results[0];
  int conn = r.connId;
  // The relay lies in coturn's range; the reflexive address is what the server saw (the proxy).
  NetAddr relayed, reflexive;
  ASSERT_TRUE(NetAddr_initFromIPv4StringWithPort(&relayed, r.relayed, NET_PROTO_UDP)) << r.relayed;
  ASSERT_TRUE(NetAddr_initFromIPv4StringWithPort(&reflexive, r.reflexive, NET_PROTO_UDP))
      << r.reflexive;
  EXPECT_GE(NetAddr_getIpPort(&relayed), relayMin_);
  EXPECT_LE(NetAddr_getIpPort(&relayed), relayMin_ + 40);
  EXPECT_EQ(NetAddr_getIpPort(&reflexive), proxyPort_);

  int peerPort = 0;
  int peer = udpSocket(0, &peerPort);
  NetAddr peerAddr;
  NetAddr_initAsIPv4(&peerAddr, 0x7f000001u, peerPort, NET_PROTO_UDP);
  ASSERT_TRUE(connhandler_set_peer_turn_permission(&peerAddr, 1, conn));
  ASSERT_TRUE(connhandler_enable_turn(conn));
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 9, conn, ConnTest::onData));
  // The permission is installed before data goes out.
  ASSERT_TRUE(pumpRelay([&] {
    // 0x0008 is a CreatePermission request. Seeing it proves only that it left the handler, so the
    // extra pumping afterwards gives the server's answer time to come back.
    for (const auto &d : toServer_)
      if (((d[0] << 8) | d[1]) == 0x0008)
        return true;
    return false;
  }));
  pumpRelay([] { return false; }, 200);

  // A Send indication: 20 header + 12 XOR-PEER-ADDRESS + 4 DATA header + 100 data.
  std::string peerText = "127.0.0.1:" + std::to_string(peerPort);
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = uint8_t(i + 1);
  ASSERT_TRUE(connhandler_udp_send_to(conn, peerText.c_str(), payload.data(), 100));
  uint8_t buf[2048];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = -1;
  ASSERT_TRUE(pumpRelay([&] {
    flen = sizeof from;
    n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    return n >= 0;
  }));
  EXPECT_EQ(n, 100);
  EXPECT_EQ(0, memcmp(buf, payload.data(), 100));
  // The peer must see the relayed port as the source, which shows that the data did not reach it
  // directly.
  EXPECT_EQ(ntohs(from.sin_port), NetAddr_getIpPort(&relayed));
  // The 100 data bytes are a multiple of four, so no padding is added and the total is exactly
  // 136.
  EXPECT_TRUE(sawToServer(136, 0x0016));

  // The peer answers through the relay: a Data indication, unwrapped for the media side.
  sockaddr_in rel = loop(NetAddr_getIpPort(&relayed));
  sendto(peer, "from the peer", 13, 0, reinterpret_cast<sockaddr *>(&rel), sizeof rel);
  ASSERT_TRUE(pumpRelay([] { return !packets.empty(); }));
  EXPECT_EQ(std::string(packets[0].data.begin(), packets[0].data.end()), "from the peer");
  EXPECT_EQ(packets[0].connId, conn);

  // A channel to the peer: ChannelData frames of 4 + 100 bytes.
  ASSERT_TRUE(connhandler_bind_conn_to_remote(conn, peerText.c_str()));
  spin(20);
  inJob([&](FsmContext *ctx) { connhandler_channel_bind(ctx, conn); });
  ASSERT_TRUE(pumpRelay([&] {
    // Waits on the handler's own session state rather than the wire, since a bind request seen by
    // the proxy would not show that the channel is established.
    for (const ConnEntry &c : connhandler_instance()->sessions)
      if (c.bInUse && c.connId == conn && c.pTurnState && c.pTurnState->chanBound)
        return true;
    return false;
  }));
  // No destination is given this time; the connection was bound to the peer above.
  ASSERT_TRUE(connhandler_udp_send_to(conn, nullptr, payload.data(), 100));
  n = -1;
  ASSERT_TRUE(pumpRelay([&] {
    n = recv(peer, buf, sizeof buf, 0);
    return n >= 0;
  }));
  EXPECT_EQ(n, 100);
  EXPECT_EQ(0, memcmp(buf, payload.data(), 100));
  bool sawChannelData = false;
  // The first byte of a channel number lies in 0x40 to 0x7f, whereas STUN messages start with two
  // zero bits. Bytes 2 and 3 hold the payload length, here 0 and 100.
  for (const auto &d : toServer_)
    sawChannelData |= d.size() == 104 && d[0] >= 0x40 && d[0] <= 0x7f && d[2] == 0 && d[3] == 100;
  EXPECT_TRUE(sawChannelData);

  // And back over the channel.
  sendto(peer, "channel back", 12, 0, reinterpret_cast<sockaddr *>(&rel), sizeof rel);
  // The packet from the Data indication is still in the list, so the channel's packet is the
  // second.
  ASSERT_TRUE(pumpRelay([] { return packets.size() >= 2; }));
  EXPECT_EQ(std::string(packets.back().data.begin(), packets.back().data.end()), "channel back");

  ASSERT_TRUE(connhandler_connection_terminate(1));
  // Keeps the proxy forwarding after the terminate call, so that closing traffic can still pass
  // before teardown.
  pumpRelay([] { return false; }, 300);
  close(peer);
}

// A refused login still reaches the allocation callback as a non-null answer with one entry per
// requested port, and the empty address strings mark the failure. Asserting the count first keeps
// the loop from passing on an empty list.
TEST_F(TurnInteropTest, WrongPasswordGivesAResultWithoutAddresses)
{
  std::string server = "127.0.0.1:" + std::to_string(proxyPort_);
  ASSERT_TRUE(connhandler_config("127.0.0.1", server.c_str(), "zuna", "wrong"));
  ConnCallbacks cbs{ConnTest::onAlloc, ConnTest::onData};
  ASSERT_TRUE(connhandler_allocate_turn_socket(nullptr, &cbs, 2, 2, 30200, 30300));
  ASSERT_TRUE(pumpRelay([] { return !allocs.empty(); }, 15000));
  ASSERT_FALSE(allocs[0].bNull);
  ASSERT_EQ(allocs[0].results.size(), 2u);
  for (const TurnAllocResult &t : allocs[0].results) {
    EXPECT_STREQ(t.relayed, "");
    EXPECT_STREQ(t.reflexive, "");
  }
}

} // namespace
