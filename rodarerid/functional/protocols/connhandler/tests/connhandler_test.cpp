#include "conn_test_fixture.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int udpPeer(int *pPort)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *pPort = ntohs(a.sin_port);
  return fd;
}

void sendTo(int fd, int port, const void *p, size_t n)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, p, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// A free even range of `width` ports (the handler picks inside it).
int freeRange(int width)
{
  for (int base = 20000 + (getpid() % 200) * 100; base < 60000; base += 100) {
    bool ok = true;
    for (int p = base; p <= base + width && ok; p++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p));
      ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
    }
    if (ok)
      return base;
  }
  return -1;
}

// Binds a UDP port as another program would; the descriptor.
int holdUdpPort(int port)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  return fd;
}

TEST_F(ConnTest, TwoPortsAreAnEvenPairOfUdpServers)
{
  int base = freeRange(16);
  ASSERT_GT(base, 0);
  int i = allocate(1, 2, base, base + 16);
  ASSERT_GE(i, 0);
  EXPECT_EQ(allocs.size(), 1u);
  ASSERT_FALSE(allocs[i].bNull);
  ASSERT_EQ(allocs[i].results.size(), 2u);
  int first = allocs[i].results[0].connId;
  EXPECT_EQ(first % 2, 0);
  EXPECT_EQ(allocs[i].results[1].connId, first + 1);
  EXPECT_STREQ(allocs[i].results[0].relayed, "");
  EXPECT_STREQ(allocs[i].results[0].reflexive, "");

  // Both are open: datagrams to them reach the data callback once it has an id.
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 7, first, ConnTest::onData));
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 8, first + 1, ConnTest::onData));
  spin(20);
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  sendTo(peer, first, "rtp", 3);
  sendTo(peer, first + 1, "rtcp", 4);
  ASSERT_TRUE(pump([] { return packets.size() == 2; }));
  EXPECT_EQ(packets[0].connId, first);
  EXPECT_EQ(packets[0].dataCbId, 7);
  EXPECT_EQ(std::string(packets[0].data.begin(), packets[0].data.end()), "rtp");
  EXPECT_EQ(packets[1].connId, first + 1);

  // Sending back to the peer, and a packet too long to carry is refused, not cut.
  std::string dest = "127.0.0.1:" + std::to_string(peerPort);
  ASSERT_TRUE(connhandler_udp_send_to(first, dest.c_str(), (const uint8_t *)"back", 4));
  char got[8] = {};
  ASSERT_TRUE(pump([&] { return recv(peer, got, sizeof got, 0) == 4; }));
  EXPECT_STREQ(got, "back");
  std::vector<uint8_t> huge(CONN_MAX_PACKET + 1, 1);
  EXPECT_FALSE(connhandler_udp_send_to(first, dest.c_str(), huge.data(), uint32_t(huge.size())));
  EXPECT_FALSE(connhandler_tcp_packet_send(first, huge.data(), uint32_t(huge.size())));

  ASSERT_TRUE(connhandler_connection_terminate(1));
  ASSERT_TRUE(pump([&] {
    return connhandler_instance() && connhandler_instance()->sessions[0].bInUse == 0 &&
           connhandler_instance()->sessions[1].bInUse == 0;
  }));
  close(peer);
}

TEST_F(ConnTest, PortCountOutsideOneToTwentyIsRefused)
{
  ConnCallbacks cbs{ConnTest::onAlloc, ConnTest::onData};
  for (int n : {0, 21, -1})
    EXPECT_FALSE(connhandler_allocate_turn_socket(nullptr, &cbs, 1, n, 16384, 16400)) << n;
  spin(20);
  EXPECT_TRUE(allocs.empty());
}

TEST_F(ConnTest, AllocationThatCannotCompleteFailsItsCallback)
{
  // An invalid range and a range whose only pair is taken both answer with no list.
  int i = allocate(2, 2, 100, 90);
  ASSERT_GE(i, 0);
  EXPECT_TRUE(allocs[i].bNull);

  int base = freeRange(4);
  ASSERT_GT(base, 0);
  // Both even ports of the range are held by another program: no RTP port can be had.
  int blockers[] = {holdUdpPort(base), holdUdpPort(base + 2)};
  int j = allocate(3, 2, base, base + 3);
  ASSERT_GE(j, 0);
  EXPECT_TRUE(allocs[j].bNull);
  spin(50);
  // What the failed allocation opened is closed again.
  for (const ConnEntry &c : connhandler_instance()->sessions)
    EXPECT_FALSE(c.bInUse && c.allocId == 3);
  for (int fd : blockers)
    close(fd);
  // The handler takes the next allocation normally.
  int k = allocate(4, 1, base, base + 2);
  ASSERT_GE(k, 0);
  EXPECT_FALSE(allocs[k].bNull);
}

// True when nothing holds the UDP port any more.
bool portFree(int port)
{
  int fd = holdUdpPort(port);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  bool bound =
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && ntohs(a.sin_port) == port;
  close(fd);
  return bound;
}

// A port another program holds moves its whole pair on: RTP stays on an even port and RTCP on
// the one after it (where a peer that ignores a=rtcp sends its reports), the port left behind
// is closed, and the list keeps the allocation's order (RTP and RTCP of each media line, then a
// port of its own) whatever order the ports became ready in.
TEST_F(ConnTest, BusyPortMovesItsPair)
{
  struct Case {
    const char *name;
    int32_t nPorts;
    int width; // of the range; each leaves the allocation one start, the range's first port
    std::vector<int> held, want;
  };
  const Case cases[] = {
      {"RTP port held", 2, 4, {0}, {2, 3}},
      {"RTCP port held", 2, 4, {1}, {2, 3}},
      {"first line's RTCP port held, two lines and one more", 5, 7, {1}, {6, 7, 2, 3, 4}},
  };
  int32_t allocId = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    allocId++;
    int base = freeRange(c.width);
    ASSERT_GT(base, 0);
    std::vector<int> blockers;
    for (int off : c.held)
      blockers.push_back(holdUdpPort(base + off));
    int i = allocate(allocId, c.nPorts, base, base + c.width);
    ASSERT_GE(i, 0);
    ASSERT_FALSE(allocs[i].bNull);
    std::vector<int> got;
    for (const TurnAllocResult &t : allocs[i].results)
      got.push_back(t.connId - base);
    EXPECT_EQ(got, c.want);
    // Only the ports handed out stay open.
    const std::set<int> want(c.want.begin(), c.want.end());
    ASSERT_TRUE(pump([&] {
      std::set<int> open;
      for (const ConnEntry &e : connhandler_instance()->sessions)
        if (e.bInUse && e.allocId == allocId)
          open.insert(e.connId - base);
      return open == want;
    }));
    for (int fd : blockers)
      close(fd);
    for (int off = 0; off <= c.width; off++) {
      if (!want.count(off)) {
        EXPECT_TRUE(portFree(base + off)) << "port " << off;
      }
    }
    ASSERT_TRUE(connhandler_connection_terminate(allocId));
    ASSERT_TRUE(pump([&] {
      for (const ConnEntry &e : connhandler_instance()->sessions)
        if (e.bInUse && e.allocId == allocId)
          return false;
      return true;
    }));
  }
}

TEST_F(ConnTest, AllocationsWaitForEachOther)
{
  int base = freeRange(40);
  ASSERT_GT(base, 0);
  ConnCallbacks cbs{ConnTest::onAlloc, ConnTest::onData};
  ASSERT_TRUE(connhandler_allocate_turn_socket(nullptr, &cbs, 10, 4, base, base + 40));
  ASSERT_TRUE(connhandler_allocate_turn_socket(nullptr, &cbs, 11, 2, base, base + 40));
  ASSERT_TRUE(pump([] { return allocs.size() == 2; }));
  ASSERT_EQ(allocs[0].results.size(), 4u);
  ASSERT_EQ(allocs[1].results.size(), 2u);
  std::set<int> ports;
  for (const AllocRecord &r : allocs)
    for (const TurnAllocResult &t : r.results)
      ports.insert(t.connId);
  EXPECT_EQ(ports.size(), 6u);
}

TEST_F(ConnTest, SecondConnectionForAnIdInUseIsRefused)
{
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  CONN_CONNECTION_REQ req{};
  req.connId = 77;
  req.localPort = 0;
  NetAddr_initAsIPv4(&req.remote, 0x7f000001u, peerPort, NET_PROTO_UDP);
  req.bServer = 1;
  for (int n = 0; n < 2; n++) {
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof req);
      memcpy(MsgBuf_getData(pBuf), &req, sizeof req);
      fsm_sendMsg(ctx, CONN_Connection_Req, FSMSPEC_connhandler, 0, pBuf);
    });
  }
  ASSERT_GE(waitFor(CONN_Connection_Cnf), 0);
  ASSERT_GE(waitFor(CONN_Connection_Rej), 0);
  EXPECT_TRUE(
      logged("connhandler_Active_doCONNConnectionOpen could not allocate a connection: 77"));
  close(peer);
}

TEST_F(ConnTest, ClearingTheDataCallbackReportsOnceAndPacketsGoToTheOwner)
{
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  int i = allocate(5, 1, base, base + 4);
  ASSERT_GE(i, 0);
  int port = allocs[i].results[0].connId;
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 3, port, ConnTest::onData));
  ASSERT_TRUE(connhandler_clear_data_cb(3, port, ConnTest::onCleared));
  ASSERT_TRUE(pump([] { return cleared.size() == 1; }));
  EXPECT_EQ(cleared[0], std::make_pair(3, port));
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  sendTo(peer, port, "late", 4);
  ASSERT_TRUE(pump([&] { return logged("data cb not set or already freed for conn"); }));
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(cleared.size(), 1u);
  close(peer);
}

struct QuietCase {
  uint32_t msgId;
  bool bUnexpected;
};

// The socket timer request is part of the handler's vocabulary and dropped quietly; an id it
// has no rule for is still reported, and the handler stays in service either way.
TEST_F(ConnTest, SocketTimerRequestIsDroppedQuietly)
{
  const QuietCase cases[] = {
      {CONN_Socket_Timer_Req, false},
      {CONN_Connection_Ind, true},
  };
  for (const QuietCase &c : cases) {
    SCOPED_TRACE(c.msgId);
    logs.clear();
    inJob([&](FsmContext *ctx) { fsm_sendMsg(ctx, c.msgId, FSMSPEC_connhandler, 0, nullptr); });
    auto unexpected = [] {
      for (const std::string &l : logs)
        if (l.find("UNEXPECTED MESSAGE") != std::string::npos)
          return true;
      return false;
    };
    if (c.bUnexpected)
      EXPECT_TRUE(pump(unexpected));
    else {
      spin(50);
      EXPECT_FALSE(unexpected());
    }
  }
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  EXPECT_GE(allocate(9, 1, base, base + 4), 0);
}

// A loopback TCP port that is free now; with `bListen` a listener on it is returned in *pFd.
int tcpPort(bool bListen, int *pFd)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (bListen) {
    listen(fd, 4);
    *pFd = fd;
  } else {
    close(fd);
  }
  return ntohs(a.sin_port);
}

class ConnTcpTest : public ConnTest
{
protected:
  template <typename T> void send(uint32_t msgId, const T &payload)
  {
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof payload);
      memcpy(MsgBuf_getData(pBuf), &payload, sizeof payload);
      fsm_sendMsg(ctx, msgId, FSMSPEC_connhandler, 0, pBuf);
    });
  }
  // The n-th packet indication to the owner, as text.
  std::string packet(int n, int32_t *pConnId)
  {
    int i = waitFor(CONN_Incoming_Packet_Ind, n);
    if (i < 0)
      return "";
    const CONN_PACKET *p = recs[i].as<CONN_PACKET>();
    *pConnId = p->connId;
    return std::string(reinterpret_cast<const char *>(p->data), p->len);
  }
};

// A TCP listener hands an accepted connection to its owner, who takes it; packets then cross
// both ways, and unasked-for data reaches the owner as packet indications.
TEST_F(ConnTcpTest, ListenerAcceptsAndPacketsCrossBothWays)
{
  CONN_CONNECTION_REQ req{};
  req.connId = 50;
  req.localPort = tcpPort(false, nullptr);
  req.bTcp = 1;
  req.bServer = 1;
  send(CONN_Connection_Req, req);
  int ci = waitFor(CONN_Connection_Cnf);
  ASSERT_GE(ci, 0);
  EXPECT_EQ(recs[ci].as<CONN_CONNID>()->connId, 50);

  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(req.localPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  sockaddr_in mine{};
  socklen_t mlen = sizeof mine;
  getsockname(peer, reinterpret_cast<sockaddr *>(&mine), &mlen);
  int ii = waitFor(CONN_Connection_Ind);
  ASSERT_GE(ii, 0);
  const CONN_CONNECTION_IND *ind = recs[ii].as<CONN_CONNECTION_IND>();
  EXPECT_EQ(ind->dwLocal, 50 + CONN_LOCAL_ID_OFFSET);
  EXPECT_EQ(NetAddr_getIpPort(&ind->peer), ntohs(mine.sin_port));
  CONN_CONNECTION_RES res{0, ind->dwGlobal, 51};
  send(CONN_Connection_Res, res);

  ASSERT_EQ(write(peer, "hello", 5), 5);
  int32_t connId = -1;
  EXPECT_EQ(packet(0, &connId), "hello");
  EXPECT_EQ(connId, 51);
  ASSERT_TRUE(connhandler_tcp_packet_send(51, reinterpret_cast<const uint8_t *>("world"), 5));
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  char got[16] = {};
  ASSERT_TRUE(pump([&] { return read(peer, got, sizeof got) == 5; }));
  EXPECT_STREQ(got, "world");
  // A packet for a connection that does not exist is logged and dropped.
  ASSERT_TRUE(connhandler_tcp_packet_send(99, reinterpret_cast<const uint8_t *>("x"), 1));
  EXPECT_TRUE(pump([this] {
    return logged("CONNPacketSend failed, since connection for 99 could not be found");
  }));

  // The peer's close ends the accepted connection; terminating closes the listener.
  close(peer);
  EXPECT_GE(waitFor(CONN_Connection_Terminate_Cnf), 0);
  ASSERT_TRUE(connhandler_connection_terminate(0));
  EXPECT_GE(waitFor(CONN_Connection_Terminate_Cnf, 1), 0);
  int again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(again, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  close(again);
}

TEST_F(ConnTcpTest, ConnectionToAListenerWithoutRecordIsRejected)
{
  CONN_CONNECTION_REQ req{};
  req.connId = 52;
  req.localPort = tcpPort(false, nullptr);
  req.bTcp = 1;
  req.bServer = 1;
  send(CONN_Connection_Req, req);
  ASSERT_GE(waitFor(CONN_Connection_Cnf), 0);
  // The records are dropped while the listening socket stays open.
  inJob([&](FsmContext *ctx) { fsm_sendMsg(ctx, CONN_Destruct, FSMSPEC_connhandler, 0, nullptr); });
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(req.localPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_TRUE(pump([this] {
    return logged("Connhandler - rejecting incoming connection from unknown local sock_id");
  }));
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  char c;
  EXPECT_TRUE(pump([&] { return read(peer, &c, 1) == 0; }));
  EXPECT_EQ(count(CONN_Connection_Ind), 0);
  close(peer);
}

struct TcpClientCase {
  const char *what;
  bool bListening;
  uint32_t answer;
};

TEST_F(ConnTcpTest, ClientConnectIsConfirmedOrRefusedToTheOwner)
{
  const TcpClientCase cases[] = {
      {"listening peer", true, CONN_Connection_Cnf},
      {"closed port", false, CONN_Connection_Rej},
  };
  int32_t connId = 60;
  for (const TcpClientCase &c : cases) {
    SCOPED_TRACE(c.what);
    recs.clear();
    int lfd = -1;
    CONN_CONNECTION_REQ req{};
    req.connId = connId++;
    NetAddr_initAsIPv4(&req.remote, 0x7f000001u, tcpPort(c.bListening, &lfd), NET_PROTO_TCP);
    req.bTcp = 1;
    send(CONN_Connection_Req, req);
    ASSERT_TRUE(pump([&] { return count(CONN_Connection_Cnf) + count(CONN_Connection_Rej) > 0; }));
    EXPECT_EQ(count(c.answer), 1);
    if (c.bListening) {
      int srv = accept(lfd, nullptr, nullptr);
      ASSERT_GE(srv, 0);
      ASSERT_EQ(write(srv, "bfcp", 4), 4);
      int32_t got = -1;
      EXPECT_EQ(packet(0, &got), "bfcp");
      EXPECT_EQ(got, req.connId);
      close(srv);
      close(lfd);
    }
  }
}

TEST_F(ConnTest, DatagramForNoConnectionIsAcknowledgedAndDropped)
{
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  int i = allocate(8, 1, base, base + 4);
  ASSERT_GE(i, 0);
  int port = allocs[i].results[0].connId;
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 1, port, ConnTest::onData));
  // The records are dropped while the socket stays open.
  inJob([&](FsmContext *ctx) { fsm_sendMsg(ctx, CONN_Destruct, FSMSPEC_connhandler, 0, nullptr); });
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  const std::string line =
      "connhandler_Active_doNETReadInd could not find socket owner, so throwing away packet";
  auto seen = [&] {
    int n = 0;
    for (const std::string &l : logs)
      n += l == line;
    return n;
  };
  sendTo(peer, port, "one", 3);
  ASSERT_TRUE(pump([&] { return seen() == 1; }));
  // Acknowledged: the next one is read too.
  sendTo(peer, port, "two", 3);
  ASSERT_TRUE(pump([&] { return seen() == 2; }));
  EXPECT_TRUE(packets.empty());
  close(peer);
}

// A media socket is drained straight into its data callback: a burst that arrives while the
// protocol thread is busy waits in a receive buffer of at least 1 MiB and comes out whole and in
// order; a datagram longer than a connection takes is refused, and what the kernel had to drop
// when the burst outgrew the buffer is counted and logged.
TEST_F(ConnTest, MediaBurstsAreDrainedInOrderAndLossesCounted)
{
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  int i = allocate(9, 1, base, base + 4);
  ASSERT_GE(i, 0);
  int port = allocs[i].results[0].connId;
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 4, port, ConnTest::onData));
  spin(20);
  ConnHandlerData *pData = connhandler_instance();
  ASSERT_NE(pData, nullptr);
  int32_t global = -1;
  for (const ConnEntry &c : pData->sessions)
    if (c.bInUse && c.connId == port)
      global = c.dwGlobal;
  ASSERT_GE(global, 0);
  int fd = g_socket_get_fd(pData->map.pSocketListBuf[global].pSocket);
  int rcvbuf = 0;
  socklen_t optLen = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optLen), 0);
  EXPECT_GE(rcvbuf, CONN_RECV_BUF_SIZE);

  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  auto datagram = [](uint32_t seq, size_t size) {
    std::vector<uint8_t> d(size, uint8_t(seq));
    memcpy(d.data(), &seq, sizeof seq);
    return d;
  };
  // 600 datagrams of 1200 bytes at once, nobody reading (about 1.4 MB of kernel memory).
  const uint32_t kBurst = 600;
  for (uint32_t seq = 0; seq < kBurst; seq++) {
    std::vector<uint8_t> d = datagram(seq, 1200);
    sendTo(peer, port, d.data(), d.size());
  }
  std::vector<uint8_t> tooLong = datagram(kBurst, SOCKLIB_RECV_BATCH_SLOT + 1);
  sendTo(peer, port, tooLong.data(), tooLong.size());
  std::vector<uint8_t> last = datagram(kBurst + 1, 1200);
  sendTo(peer, port, last.data(), last.size());
  ASSERT_TRUE(pump([&] { return packets.size() == kBurst + 1; }));
  for (uint32_t seq = 0; seq < kBurst + 1; seq++) {
    uint32_t got = 0;
    ASSERT_EQ(packets[seq].data.size(), 1200u) << seq;
    memcpy(&got, packets[seq].data.data(), sizeof got);
    ASSERT_EQ(got, seq < kBurst ? seq : kBurst + 1) << "position " << seq;
  }
  uint64_t sent = 9, received = 9;
  ASSERT_TRUE(connhandler_get_dropped_datagrams(port, &sent, &received));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(received, 1u); // the long one
  EXPECT_FALSE(connhandler_get_dropped_datagrams(port + 1000, &sent, &received));

  // Far more than the buffer holds: what does not arrive is what the kernel counted.
  packets.clear();
  const uint32_t kFlood = 6000;
  for (uint32_t seq = 0; seq < kFlood; seq++) {
    std::vector<uint8_t> d = datagram(seq, 1200);
    sendTo(peer, port, d.data(), d.size());
  }
  // The drop count comes with the next datagram read after the loss.
  spin(50);
  std::vector<uint8_t> marker = datagram(kFlood, 1200);
  sendTo(peer, port, marker.data(), marker.size());
  ASSERT_TRUE(pump([&] {
    connhandler_get_dropped_datagrams(port, &sent, &received);
    return !packets.empty() && packets.size() + (received - 1) == kFlood + 1;
  }));
  EXPECT_GT(received - 1, 0u);
  EXPECT_TRUE(logged("connhandler: conn " + std::to_string(port) + " lost 0 datagrams sending"));
  close(peer);
}

gboolean setFlag(gpointer flag)
{
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Every media packet crosses the protocol thread: handing a datagram to its data callback must
// leave nothing behind that wakes the loop for an empty round. Each round after it sleeps until
// some source is due and dispatches it.
TEST_F(ConnTest, ADatagramHandedOverLeavesTheLoopAsleep)
{
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  int i = allocate(10, 1, base, base + 4);
  ASSERT_GE(i, 0);
  int port = allocs[i].results[0].connId;
  ASSERT_TRUE(connhandler_set_data_cb(nullptr, 5, port, ConnTest::onData));
  spin(20);
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  int emptyRounds = 0;
  for (int round = 0; round < 5; round++) {
    const size_t before = packets.size();
    bool late = false;
    GSource *guard = g_timeout_source_new(3000);
    g_source_set_callback(guard, setFlag, &late, nullptr);
    g_source_attach(guard, context_);
    sendTo(peer, port, "rtp", 3);
    while (packets.size() == before && !late)
      g_main_context_iteration(context_, TRUE);
    g_source_destroy(guard);
    g_source_unref(guard);
    ASSERT_FALSE(late) << "round " << round;

    bool due = false;
    GSource *next = g_timeout_source_new(30);
    g_source_set_callback(next, setFlag, &due, nullptr);
    g_source_attach(next, context_);
    while (!due)
      if (!g_main_context_iteration(context_, TRUE))
        emptyRounds++;
    g_source_unref(next);
  }
  EXPECT_EQ(emptyRounds, 0);
  close(peer);
}

TEST_F(ConnTest, KeepAliveWithoutIceIsABindingIndication)
{
  connhandler_set_keepalive_interval(20); // 200 ms instead of 20 s
  int base = freeRange(4);
  ASSERT_GT(base, 0);
  int i = allocate(6, 1, base, base + 4);
  ASSERT_GE(i, 0);
  int port = allocs[i].results[0].connId;
  int peerPort = 0;
  int peer = udpPeer(&peerPort);
  std::string remote = "127.0.0.1:" + std::to_string(peerPort);
  gint64 t0 = g_get_monotonic_time();
  ASSERT_TRUE(connhandler_bind_conn_to_remote(port, remote.c_str()));
  std::vector<std::pair<gint64, std::vector<uint8_t>>> got;
  ASSERT_TRUE(pump(
      [&] {
        uint8_t b[64];
        ssize_t n = recv(peer, b, sizeof b, 0);
        if (n >= 0)
          got.emplace_back(g_get_monotonic_time() - t0, std::vector<uint8_t>(b, b + n));
        return got.size() >= 3;
      },
      3000));
  static const uint8_t expect[20] = {0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'K', 'e',
                                     'e',  'p',  'a',  ' ',  'R',  'T',  'P',  0,    0,   0};
  for (const auto &g : got)
    EXPECT_EQ(g.second, std::vector<uint8_t>(expect, expect + 20));
  EXPECT_LT(got[0].first, 150 * 1000); // one at once
  EXPECT_GE(got[1].first, 150 * 1000); // then one per interval
  EXPECT_GE(got[2].first - got[1].first, 150 * 1000);
  close(peer);
}

} // namespace

namespace
{

TEST_F(ConnTest, ThousandAllocationsOpenAndCloseCleanly)
{
  int base = freeRange(40);
  ASSERT_GT(base, 0);
  auto inUse = [] {
    int n = 0;
    for (const ConnEntry &c : connhandler_instance()->sessions)
      n += c.bInUse;
    return n;
  };
  for (int k = 1; k <= 1000; k++) {
    int i = allocate(k, 2, base, base + 40);
    ASSERT_GE(i, 0) << k;
    ASSERT_EQ(allocs[i].results.size(), 2u) << k;
    ASSERT_TRUE(connhandler_connection_terminate(k));
    ASSERT_TRUE(pump([&] { return inUse() == 0; })) << k;
    allocs.clear();
  }
  EXPECT_EQ(SOCKLIB_countSockets(&connhandler_instance()->map), 0);
}

} // namespace

#include "stunlib.h"

namespace
{

class ConnIceTest : public ConnTest
{
protected:
  const FsmCfgEntry *config() override
  {
    static const int32_t node0[] = {0};
    // The test client also stands for the ICE process.
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_ice_fsm, &SipTest_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    return cfg;
  }
};

std::vector<uint8_t> encodeStun(const StunMessage &m, const char *pKey)
{
  std::vector<uint8_t> out(1500);
  uint32_t n = stunlib_EncodeMessage(&m, out.data(), uint32_t(out.size()),
                                     reinterpret_cast<const uint8_t *>(pKey),
                                     pKey ? uint32_t(strlen(pKey)) : 0, false, false);
  out.resize(n);
  return out;
}

// Has the handler send a check from port to the UDP peer; the check as the peer got it.
struct SentCheck {
  StunMessage msg;
  sockaddr_in from;
  socklen_t fromLen;
};

class ConnIceCheckTest : public ConnIceTest
{
protected:
  void SetUp() override
  {
    ConnIceTest::SetUp();
    int base = freeRange(4);
    ASSERT_GT(base, 0);
    int i = allocate(1, 1, base, base + 4);
    ASSERT_GE(i, 0);
    port_ = allocs[i].results[0].connId;
    peer_ = udpPeer(&peerPort_);
  }
  void TearDown() override
  {
    close(peer_);
    ConnIceTest::TearDown();
  }
  bool sendCheck(uint32_t id, SentCheck *pOut)
  {
    CONN_SEND_STUN_BINDING_REQ req{};
    req.connId = req.connId2 = req.connId3 = port_;
    NetAddr_initAsIPv4(&req.dest, 0x7f000001u, peerPort_, NET_PROTO_UDP);
    NetAddr_initAsIPv4(&req.src, 0x7f000001u, port_, NET_PROTO_UDP);
    req.componentId = 1;
    g_strlcpy(req.username, "peer:me", sizeof req.username);
    g_strlcpy(req.password, "peerpass", sizeof req.password);
    req.priority = 0x6e0001ff;
    req.bControlling = 1;
    req.tieBreaker = 0x1122334455667788ull;
    stunlib_createTransId(&req.transId, id, 1);
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof req);
      memcpy(MsgBuf_getData(pBuf), &req, sizeof req);
      fsm_sendMsg(ctx, CONN_Send_STUN_Binding_Req, FSMSPEC_connhandler, 0, pBuf);
    });
    uint8_t buf[1500];
    ssize_t n = -1;
    if (!pump([&] {
          pOut->fromLen = sizeof pOut->from;
          n = recvfrom(peer_, buf, sizeof buf, 0, (sockaddr *)&pOut->from, &pOut->fromLen);
          return n > 0;
        }))
      return false;
    return stunlib_DecodeMessage(buf, uint32_t(n), &pOut->msg, nullptr, "peerpass", false, false);
  }
  void answer(const SentCheck &c, const std::vector<uint8_t> &bytes)
  {
    sendto(peer_, bytes.data(), bytes.size(), 0, (const sockaddr *)&c.from, c.fromLen);
  }
  // The next datagram the peer gets, within the time.
  std::vector<uint8_t> peerReceive()
  {
    uint8_t buf[1500];
    ssize_t n = -1;
    pump([&] {
      n = recv(peer_, buf, sizeof buf, 0);
      return n > 0;
    });
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
  }
  int port_ = 0;
  int peer_ = -1;
  int peerPort_ = 0;
};

TEST_F(ConnIceCheckTest, ConnectivityCheckIsAnsweredToTheIceProcess)
{
  int port = port_, peerPort = peerPort_, peer = peer_;
  SentCheck sent;
  ASSERT_TRUE(sendCheck(0x4242, &sent));
  const StunMessage &check = sent.msg;
  EXPECT_EQ(check.msgHdr.msgType, STUN_MSG_BindRequestMsg);
  EXPECT_EQ(std::string(check.username.value, check.username.length), "peer:me");
  EXPECT_EQ(check.priority, 0x6e0001ffu);
  EXPECT_EQ(ntohs(sent.from.sin_port), port);

  StunMessage resp{};
  resp.msgHdr.msgType = STUN_MSG_BindResponseMsg;
  resp.msgHdr.id = check.msgHdr.id;
  resp.hasXorMappedAddress = true;
  resp.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
  resp.xorMappedAddress.addr.v4 = 0x0a010203u;
  resp.xorMappedAddress.port = 4000;
  std::vector<uint8_t> bytes = encodeStun(resp, "peerpass");
  ASSERT_FALSE(bytes.empty());
  answer(sent, bytes);
  int ci = waitFor(ICE_STUN_Binding_Cnf);
  ASSERT_GE(ci, 0);
  const ICE_STUN_BINDING_CNF *cnf = recs[ci].as<ICE_STUN_BINDING_CNF>();
  EXPECT_EQ(cnf->code, 200);
  EXPECT_EQ(NetAddr_getIPv4(&cnf->mapped), 0x0a010203u);
  EXPECT_EQ(NetAddr_getIpPort(&cnf->mapped), 4000);
  EXPECT_EQ(NetAddr_getIpPort(&cnf->respSrc), peerPort);
  EXPECT_TRUE(packets.empty()); // STUN is never handed to the media side

  // A check from the peer reaches the ICE process with the connection's component.
  StunMessage in{};
  in.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&in.msgHdr.id, 0x77, 1);
  stunlib_addUserName(&in, "me:peer", ' ');
  in.hasPriority = true;
  in.priority = 1234;
  in.hasUseCandidate = true;
  bytes = encodeStun(in, nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(peer, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to);
  int ii = waitFor(ICE_STUN_Binding_Request_Ind);
  ASSERT_GE(ii, 0);
  const ICE_STUN_BINDING_REQUEST_IND *ind = recs[ii].as<ICE_STUN_BINDING_REQUEST_IND>();
  EXPECT_EQ(ind->connId, port);
  EXPECT_STREQ(ind->username, "me:peer");
  EXPECT_EQ(ind->priority, 1234u);
  EXPECT_TRUE(ind->bUseCandidate);
  EXPECT_EQ(ind->componentId, port % 2 == 0 ? 1 : 2);
  EXPECT_EQ(NetAddr_getIpPort(&ind->src), peerPort);
  // The check as received goes along, for the ICE process to verify.
  ASSERT_EQ(ind->rawLen, bytes.size());
  EXPECT_EQ(memcmp(ind->raw, bytes.data(), bytes.size()), 0);
}

TEST_F(ConnIceCheckTest, ErrorResponsesReachTheIceProcessAndForgedOnesDoNot)
{
  SentCheck sent;
  ASSERT_TRUE(sendCheck(0x5001, &sent));
  StunMessage err{};
  err.msgHdr.msgType = STUN_MSG_BindErrorResponseMsg;
  err.msgHdr.id = sent.msg.msgHdr.id;
  err.hasErrorCode = true;
  err.errorCode.errorClass = 4;
  err.errorCode.number = 87;
  answer(sent, encodeStun(err, "peerpass"));
  int ci = waitFor(ICE_STUN_Binding_Cnf);
  ASSERT_GE(ci, 0);
  EXPECT_EQ(recs[ci].as<ICE_STUN_BINDING_CNF>()->code, 487);

  // A success whose integrity fails with the peer's password is not taken.
  ASSERT_TRUE(sendCheck(0x5002, &sent));
  StunMessage ok{};
  ok.msgHdr.msgType = STUN_MSG_BindResponseMsg;
  ok.msgHdr.id = sent.msg.msgHdr.id;
  ok.hasXorMappedAddress = true;
  ok.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
  ok.xorMappedAddress.addr.v4 = 0x7f000001u;
  ok.xorMappedAddress.port = uint16_t(port_);
  answer(sent, encodeStun(ok, "forged"));
  EXPECT_LT(waitFor(ICE_STUN_Binding_Cnf, 1, 300), 0);
  answer(sent, encodeStun(ok, "peerpass"));
  ci = waitFor(ICE_STUN_Binding_Cnf, 1);
  ASSERT_GE(ci, 0);
  EXPECT_EQ(recs[ci].as<ICE_STUN_BINDING_CNF>()->code, 200);
}

TEST_F(ConnIceCheckTest, UnansweredCheckFailsWith408)
{
  SentCheck sent;
  ASSERT_TRUE(sendCheck(0x5101, &sent));
  fsm_useManualClock(true);
  fsm_advanceClock(9000); // past the whole retransmission schedule
  fsm_useManualClock(false);
  int ci = waitFor(ICE_STUN_Binding_Cnf);
  ASSERT_GE(ci, 0);
  const ICE_STUN_BINDING_CNF *cnf = recs[ci].as<ICE_STUN_BINDING_CNF>();
  EXPECT_EQ(cnf->code, 408);
  EXPECT_EQ(memcmp(cnf->transId.octet, sent.msg.msgHdr.id.octet, 12), 0);
}

TEST_F(ConnIceCheckTest, ErrorAnswersToChecks)
{
  struct {
    uint16_t code;
    bool integrity;
  } const cases[] = {{487, true}, {401, false}};
  for (const auto &c : cases) {
    CONN_SEND_STUN_BINDING_RESP r{};
    r.connId = r.connId2 = port_;
    stunlib_createTransId(&r.transId, 0x6000u + c.code, 0);
    g_strlcpy(r.username, "me:peer", sizeof r.username);
    g_strlcpy(r.password, "mypass", sizeof r.password);
    NetAddr_initAsIPv4(&r.mapped, 0x7f000001u, peerPort_, NET_PROTO_UDP);
    NetAddr_initAsIPv4(&r.dest, 0x7f000001u, peerPort_, NET_PROTO_UDP);
    r.errorCode = c.code;
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof r);
      memcpy(MsgBuf_getData(pBuf), &r, sizeof r);
      fsm_sendMsg(ctx, CONN_Send_STUN_Binding_Resp, FSMSPEC_connhandler, 0, pBuf);
    });
    std::vector<uint8_t> got = peerReceive();
    ASSERT_FALSE(got.empty()) << c.code;
    StunMessage m;
    ASSERT_TRUE(stunlib_DecodeMessage(got.data(), uint32_t(got.size()), &m, nullptr,
                                      c.integrity ? "mypass" : nullptr, false, false));
    EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindErrorResponseMsg);
    EXPECT_EQ(m.errorCode.errorClass * 100 + m.errorCode.number, c.code);
    EXPECT_EQ(m.hasMessageIntegrity, c.integrity);
    EXPECT_EQ(memcmp(m.msgHdr.id.octet, r.transId.octet, 12), 0);
  }
}

} // namespace
