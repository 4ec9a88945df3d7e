/*
 * Drives the socket handler through its NET requests and checks the messages it sends back, with
 * plain POSIX sockets on loopback as the far end. Requests are sent from inside a job through
 * inJob(); answers land in recs, where a test finds them with waitFor(), count() or its own scan
 * under pump(). A hook can react to a message as it arrives, which the tests use for answering
 * accept and read indications. A socket has two ids: the caller picks the local one, and the
 * handler returns the global one in its confirmation. Close requests take the local id, write
 * requests the global one.
 */
#include "sock_test_client.h"
#include "yvos_log.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Plain POSIX peer sockets for the other end.
int peerSocket(int type)
{
  // The socket is made non-blocking so that accept() and recv() can be polled inside a pump()
  // condition: with nothing to fetch they return -1 at once instead of stalling the loop. It also
  // makes connect() return before the handshake is done, so callers look for the outcome
  // elsewhere.
  int fd = socket(AF_INET, type, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

sockaddr_in sin(int port)
{
  // Port 0 makes bind() pick a free port, which boundPort() then reads back. Port and address are
  // stored in network byte order, as the socket calls expect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundPort(int fd)
{
  // Asks the kernel for the port, so the socket must have one by then. An unbound UDP socket gets
  // its port with its first sendto(); the UDP test therefore calls this on its peer only after
  // sending.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

int lineFraming(const uint8_t *p, int n)
{
  // Returns the length of the first complete message including its newline, or 0 while the line is
  // unfinished. For "one\ntwo\n" the newline is at index 3, so the result is 4; for "thr" it is 0
  // and the handler has to wait for more bytes.
  const void *nl = memchr(p, '\n', size_t(n));
  return nl ? int(static_cast<const uint8_t *>(nl) - p) + 1 : 0;
}

// Adds helpers to SockTest for opening a socket through the handler, for building a connection
// that backs up, and for draining a peer.
class SockLibTest : public SockTest
{
protected:
  // Opens a socket through the handler; returns its global id (or -1) and the local port.
  int open(bool bClient, const NetAddr &addr, int localId, int *pPort = nullptr,
           const SockOpts *pOpts = nullptr, int timeout = 0)
  {
    // Only records added after this point count as the answer; otherwise a second open() in the
    // same test would pick up the confirmation of the first.
    size_t before = recs.size();
    inJob([&](FsmContext *ctx) {
      if (bClient)
        SOCKLIB_sendConnectReq(ctx, handlerAddr_, localId, &addr, timeout, pOpts);
      else
        SOCKLIB_sendListenReq(ctx, handlerAddr_, localId, &addr, pOpts);
    });
    // Lives outside the condition so that it keeps its place between polls. When pump() succeeds
    // it is left on the answer itself, which the code below reads.
    size_t i = before;
    bool ok = pump([&] {
      for (; i < recs.size(); i++)
        if (recs[i].msgId == NET_Connect_Cnf || recs[i].msgId == NET_Connect_Rej)
          return true;
      return false;
    });
    // After a timeout i equals recs.size(), so ok has to be tested before recs[i] is touched. A
    // rejection and a missing answer both give -1.
    if (!ok || recs[i].msgId != NET_Connect_Cnf)
      return -1;
    const NET_CONNECT_CNF *c = recs[i].as<NET_CONNECT_CNF>();
    // Callers usually ask for port 0, so the port really bound is known only from the
    // confirmation.
    if (pPort)
      *pPort = NetAddr_getIpPort(&c->localAddr);
    EXPECT_EQ(c->hdr.dwLocal, localId);
    return c->hdr.dwGlobal;
  }
  // A TCP connection through the handler to a peer with a small receive window, so that
  // large writes back up; lfd is the peer's listener, cfd its accepted end.
  void connectSlowPeer(int &lfd, int &cfd, int &gid)
  {
    lfd = peerSocket(SOCK_STREAM);
    sockaddr_in any = sin(0);
    bind(lfd, (sockaddr *)&any, sizeof any);
    // A small window set before the handshake keeps the peer from taking it all at once.
    int small = 4096;
    // Accepted sockets inherit the listener's receive buffer size, so setting it on lfd limits cfd
    // as well.
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    listen(lfd, 4);
    SockOpts opts;
    SOCKLIB_initSockOpts(&opts);
    // The handler's own send buffer is kept small too. Otherwise the kernel on this side could
    // swallow much of a large write and hide the queueing under test.
    SOCKLIB_setSockOptsSendBufSize(&opts, 4096);
    gid = open(true, loopback(boundPort(lfd), NET_PROTO_TCP), 1, nullptr, &opts);
    // A failed ASSERT leaves only this helper, not the test that called it. Callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_GE(gid, 0);
    ASSERT_TRUE(pump([&] { return (cfd = accept(lfd, nullptr, nullptr)) >= 0; }));
  }
  // Appends what the peer receives on cfd to got until done() holds.
  bool readUntil(int cfd, std::vector<uint8_t> &got, const std::function<bool()> &done)
  {
    uint8_t chunk[65536];
    return pump(
        [&] {
          // On Linux an accepted socket does not take over O_NONBLOCK from its listener, so cfd
          // blocks by default and MSG_DONTWAIT is needed here. Each poll takes at most 64 KiB; a 4
          // MiB transfer needs 64 polls or more, hence the long limit of 20 seconds.
          ssize_t n = recv(cfd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
          // Checked on each poll, even when nothing was read, because done() may also wait for a
          // message from the handler.
          return done();
        },
        20000);
  }
  void autoReadRes()
  {
    // Answers a read indication as soon as it arrives. The handler announces the next message in a
    // caller's buffer after the previous one has been answered, so without this a test would see
    // no more than the first.
    hook = [this](FsmContext *ctx, MsgBuf *pMsg) {
      if (ctx->msgId == NET_Read_Ind)
        SOCKLIB_sendReadRes(ctx, handlerAddr_, NetMsg<NET_HDR>(pMsg)->dwGlobal);
    };
  }
};

TEST(SockLibUnit, ErrorCountLogsOnPowersOfFour)
{
  // With a threshold of 5 the same error is reported at its 1st, 4th, 16th and 64th occurrence.
  // Counting to 70 goes past 64 and shows that the occurrences in between stay quiet.
  ErrorCount ec;
  ErrorCount_init(&ec);
  std::vector<int> printed;
  for (int i = 1; i <= 70; i++)
    if (ErrorCount_shouldPrintError(&ec, 5))
      printed.push_back(i);
  EXPECT_EQ(printed, (std::vector<int>{1, 4, 16, 64}));
  // A new error restarts the count; the threshold stays.
  EXPECT_FALSE(ErrorCount_shouldPrintError(&ec, 6));
}

TEST(SockLibUnit, SocketResultCodes)
{
  // A positive return is a byte count and passes through unchanged. Zero means the peer closed the
  // stream. For -1 the GError decides: "would block" and "pending" both mean try again, while a
  // refused connection is a real error.
  struct Case {
    gssize ret;
    int code; // -1: no error
    int expect;
  } cases[] = {
      {17, -1, 17},
      {0, -1, YVRET_CLOSED},
      {-1, G_IO_ERROR_WOULD_BLOCK, YVRET_AGAIN},
      {-1, G_IO_ERROR_PENDING, YVRET_AGAIN},
      {-1, G_IO_ERROR_CONNECTION_REFUSED, YVRET_ERROR},
  };
  for (const Case &c : cases) {
    // -1 can stand for "no error" because GIO's error codes start at 0.
    GError *pErr = c.code >= 0 ? g_error_new_literal(G_IO_ERROR, c.code, "x") : nullptr;
    EXPECT_EQ(socklib_socketRetToYVRet(c.ret, pErr), c.expect) << c.ret << " " << c.code;
  }
}

TEST(SockLibUnit, AddressConversionRoundTrips)
{
  NetAddr a;
  ASSERT_TRUE(NetAddr_initFromStringWithPort(&a, "[2001:db8::5]:5061", NET_PROTO_TCP));
  GSocketAddress *pSa = SOCKLIB_socketAddressFromNetAddr(&a);
  ASSERT_NE(pSa, nullptr);
  // A socket address carries no transport protocol, but a NetAddr has one, so the conversion back
  // is given a TCP socket along with the address.
  GSocket *pSock =
      g_socket_new(G_SOCKET_FAMILY_IPV6, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  NetAddr b;
  ASSERT_TRUE(SOCKLIB_netAddrFromSocketAndAddress(pSock, pSa, &b));
  EXPECT_TRUE(NetAddr_alike(&a, &b));
  EXPECT_EQ(NetAddr_getIpPort(&b), 5061);
  // A cleared address has no family to convert, and the result is a null pointer rather than an
  // empty socket address.
  NetAddr unset;
  NetAddr_clear(&unset);
  EXPECT_EQ(SOCKLIB_socketAddressFromNetAddr(&unset), nullptr);
  // The converted address is a new object whose reference belongs to the caller.
  g_object_unref(pSa);
  g_object_unref(pSock);
}

TEST_F(SockLibTest, UdpDatagramsArriveWholeOrInParts)
{
  int port = 0;
  int gid = open(false, loopback(0, NET_PROTO_UDP), 7, &port);
  ASSERT_GE(gid, 0);
  ASSERT_GT(port, 0);
  int peer = peerSocket(SOCK_DGRAM);
  sockaddr_in to = sin(port);
  std::vector<uint8_t> small(300), big(3000);
  // Bytes follow i * 7 modulo 256, so a part that is shifted or swapped shows up. The second part
  // starts at byte 1672 with the value 184, while the first starts with 0.
  for (size_t i = 0; i < big.size(); i++)
    big[i] = uint8_t(i * 7);
  for (size_t i = 0; i < small.size(); i++)
    small[i] = uint8_t(i);
  ASSERT_EQ(sendto(peer, small.data(), small.size(), 0, (sockaddr *)&to, sizeof to), 300);
  int i = waitFor(NET_Recv_Ind);
  ASSERT_GE(i, 0);
  const NET_RECV_IND_PARAMS *p = recs[i].as<NET_RECV_IND_PARAMS>();
  EXPECT_EQ(p->length, 300);
  EXPECT_EQ(p->fragFlag, uint32_t(NET_FRAG_WHOLE));
  // The data follows the parameter block in the same message, 56 bytes in. The payload checks
  // below skip the same 56 bytes.
  EXPECT_EQ(p->dataOffset, 56u);
  EXPECT_EQ(p->hdr.dwLocal, 7);
  EXPECT_EQ(NetAddr_getIpPort(&p->src), boundPort(peer));
  EXPECT_EQ(0, memcmp(recs[i].payload.data() + 56, small.data(), 300));

  ASSERT_EQ(sendto(peer, big.data(), big.size(), 0, (sockaddr *)&to, sizeof to), 3000);
  // The second argument counts matching messages from 0. Number 0 is the 300-byte datagram, so the
  // two parts of the large one are 1 and 2. Finding number 2 implies that number 1 exists, so
  // checking b is enough.
  int a = waitFor(NET_Recv_Ind, 1), b = waitFor(NET_Recv_Ind, 2);
  ASSERT_GE(b, 0);
  const NET_RECV_IND_PARAMS *pa = recs[a].as<NET_RECV_IND_PARAMS>();
  const NET_RECV_IND_PARAMS *pb = recs[b].as<NET_RECV_IND_PARAMS>();
  // The 3000 bytes are split as 1672 + 1328 = 3000. The first part is filled to the limit and the
  // last carries the rest; the flags tell the receiver where the datagram starts and ends.
  EXPECT_EQ(pa->length, 1672);
  EXPECT_EQ(pa->fragFlag, uint32_t(NET_FRAG_FIRST));
  EXPECT_EQ(pb->length, 1328);
  EXPECT_EQ(pb->fragFlag, uint32_t(NET_FRAG_LAST));
  std::vector<uint8_t> joined(recs[a].payload.begin() + 56, recs[a].payload.begin() + 56 + 1672);
  joined.insert(joined.end(), recs[b].payload.begin() + 56, recs[b].payload.begin() + 56 + 1328);
  EXPECT_EQ(joined, big);

  // Echo back with a write request to the sender.
  NetAddr dest = loopback(boundPort(peer), NET_PROTO_UDP);
  static const uint8_t reply[] = "echo";
  // A UDP socket has no fixed peer, so the request names the destination. Length 4 leaves out the
  // terminating NUL of the literal; got is zeroed, so it still ends up as a proper string.
  inJob([&](FsmContext *ctx) { SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, reply, 4, &dest); });
  ASSERT_GE(waitFor(NET_Write_Cnf), 0);
  char got[16] = {};
  ASSERT_TRUE(pump([&] { return recv(peer, got, sizeof got, 0) == 4; }));
  EXPECT_STREQ(got, "echo");
  close(peer);
}

// Buffers larger than the kernel gives (as every media socket of an ordinary user's calls asks
// for on default limits): what was granted is said once, at info, never a warning per socket.
TEST_F(SockLibTest, BufferSizesGrantedAreSaidOnce)
{
  std::vector<std::string> warnings;
  // Catches warnings of this log domain in a local vector. The handler holds a pointer to that
  // vector, so it is removed again before the results are checked.
  guint warn = g_log_set_handler(
      YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
      [](const gchar *, GLogLevelFlags, const gchar *msg, gpointer p) {
        static_cast<std::vector<std::string> *>(p)->push_back(msg);
      },
      &warnings);
  // More than even a privileged process gets (the kernel stops at half of INT_MAX).
  const int32_t kHuge = 0x7fffffff;
  SockOpts opts;
  SOCKLIB_initSockOpts(&opts);
  SOCKLIB_setSockOptsRecvBufSize(&opts, kHuge);
  SOCKLIB_setSockOptsSendBufSize(&opts, kHuge);
  // Six sockets with the same request: a message logged per socket would be counted six times
  // below instead of once.
  for (int i = 0; i < 6; i++)
    ASSERT_GE(open(false, loopback(0, NET_PROTO_UDP), 20 + i, nullptr, &opts), 0) << i;
  g_log_remove_handler(YV_LOG_DOMAIN, warn);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  for (const char *what : {"receive", "send"}) {
    const std::string head =
        std::string("socklib: ") + what + " buffers of " + std::to_string(kHuge) + " bytes";
    int n = 0;
    // rfind() with position 0 tests whether the line begins with head. The rest of the line, which
    // may depend on the kernel's limits, is left open.
    for (const std::string &l : logs)
      n += l.rfind(head, 0) == 0;
    EXPECT_EQ(n, 1) << what;
  }
}

TEST_F(SockLibTest, TcpAcceptFramingAndEcho)
{
  int port = 0;
  ASSERT_GE(open(false, loopback(0, NET_PROTO_TCP), 1, &port), 0);
  int peer = peerSocket(SOCK_STREAM);
  sockaddr_in to = sin(port);
  // The connect is still in progress when this returns. The accept indication that follows is the
  // proof that it worked.
  connect(peer, (sockaddr *)&to, sizeof to);
  int ai = waitFor(NET_Accept_Ind);
  ASSERT_GE(ai, 0);
  int gid = recs[ai].as<NET_ACCEPT_IND>()->hdr.dwGlobal;
  // A new connection is announced under the listener's local id, 1. The accept answer then gives
  // it an id of its own, 2, and the closing exception at the end carries that one.
  EXPECT_EQ(recs[ai].as<NET_ACCEPT_IND>()->hdr.dwLocal, 1);
  static uint8_t buffer[64];
  SockOpts opts;
  SOCKLIB_initSockOpts(&opts);
  // With a buffer of its own the socket reports data as NET_Read_Ind, an offset and length within
  // that buffer, instead of sending the bytes in NET_Recv_Ind. The framing callback decides when a
  // message is complete.
  SOCKLIB_setSockOptsBuffer(&opts, buffer, sizeof buffer);
  SOCKLIB_setSockOptsCompleteMsgCB(&opts, lineFraming);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendAcceptRes(ctx, handlerAddr_, gid, 2, &opts); });

  // Two messages in one segment: the second is announced after the first's answer.
  std::vector<std::string> seen;
  hook = [&](FsmContext *ctx, MsgBuf *pMsg) {
    if (ctx->msgId != NET_Read_Ind)
      return;
    const NET_READ_IND *p = NetMsg<NET_READ_IND>(pMsg);
    // The text is copied out before the read is answered, since the answer lets the handler go on
    // with the buffer.
    seen.emplace_back(reinterpret_cast<char *>(buffer) + p->dataOffset, p->length);
    SOCKLIB_sendReadRes(ctx, handlerAddr_, p->hdr.dwGlobal);
  };
  // The 11 bytes are two whole lines of 4 and the start of a third, "thr". That start must stay in
  // the buffer without being announced until "ee\n" completes it to "three\n".
  ASSERT_EQ(send(peer, "one\ntwo\nthr", 11, 0), 11);
  ASSERT_TRUE(pump([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], "one\n");
  EXPECT_EQ(seen[1], "two\n");
  ASSERT_EQ(send(peer, "ee\n", 3, 0), 3);
  ASSERT_TRUE(pump([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[2], "three\n");

  static const uint8_t reply[] = "pong\n";
  // A connected stream needs no destination address, so null is passed here.
  inJob([&](FsmContext *ctx) { SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, reply, 5, nullptr); });
  ASSERT_GE(waitFor(NET_Write_Cnf), 0);
  char got[16] = {};
  ASSERT_TRUE(pump([&] { return recv(peer, got, sizeof got, 0) == 5; }));
  EXPECT_STREQ(got, "pong\n");

  // The peer closes: an exception 0 to the signal FSM.
  close(peer);
  int xi = waitFor(NET_Excpt_Ind);
  ASSERT_GE(xi, 0);
  EXPECT_EQ(recs[xi].as<NET_EXCPT_IND>()->exception, NET_EXCPT_CLOSED);
  EXPECT_EQ(recs[xi].as<NET_EXCPT_IND>()->hdr.dwLocal, 2);
}

TEST_F(SockLibTest, TcpClientConnectsAndCloses)
{
  int lfd = peerSocket(SOCK_STREAM);
  sockaddr_in any = sin(0);
  ASSERT_EQ(bind(lfd, (sockaddr *)&any, sizeof any), 0);
  listen(lfd, 4);
  // The timeout of 10 seconds is ample for loopback; a listening socket completes the handshake
  // from its backlog before accept() is called.
  int gid = open(true, loopback(boundPort(lfd), NET_PROTO_TCP), 11, nullptr, nullptr, 10);
  ASSERT_GE(gid, 0);
  int cfd = -1;
  ASSERT_TRUE(pump([&] { return (cfd = accept(lfd, nullptr, nullptr)) >= 0; }));
  // Stream data without a caller buffer arrives as NET_Recv_Ind.
  ASSERT_EQ(send(cfd, "hello", 5, 0), 5);
  int ri = waitFor(NET_Recv_Ind);
  ASSERT_GE(ri, 0);
  EXPECT_EQ(recs[ri].as<NET_RECV_IND_PARAMS>()->length, 5);
  EXPECT_EQ(std::string((const char *)recs[ri].payload.data() + 56, 5), "hello");

  // The close names the socket by local id 11, and the confirmation carries the global id, which
  // ties the two together.
  inJob([&](FsmContext *ctx) { SOCKLIB_sendCloseReq(ctx, handlerAddr_, 11); });
  int ci = waitFor(NET_Close_Cnf);
  ASSERT_GE(ci, 0);
  EXPECT_EQ(recs[ci].as<NET_HDR>()->dwGlobal, gid);
  char c;
  // A recv() result of 0 is the orderly end of the stream, so the connection was really closed and
  // not just forgotten by the handler.
  ASSERT_TRUE(pump([&] { return recv(cfd, &c, 1, 0) == 0; }));
  // A second close finds nothing and is only logged.
  inJob([&](FsmContext *ctx) { SOCKLIB_sendCloseReq(ctx, handlerAddr_, 11); });
  // Nothing is expected to arrive, so there is no message to wait for. The pause gives a wrong
  // second confirmation time to show up in the count.
  spin(50);
  EXPECT_EQ(count(NET_Close_Cnf), 1);
  EXPECT_TRUE(logged("socklib_processCloseReq: Unknown  userID 11"));
  close(cfd);
  close(lfd);
}

struct RejectCase {
  const char *what;
  int cause;
};

TEST_F(SockLibTest, ConnectRejections)
{
  // Refused: nothing listens on the port.
  int fd = peerSocket(SOCK_STREAM);
  sockaddr_in any = sin(0);
  bind(fd, (sockaddr *)&any, sizeof any);
  // Binding and closing yields a port number on which nothing listens, so the kernel refuses the
  // connection at once.
  int closedPort = boundPort(fd);
  close(fd);
  NetAddr refused = loopback(closedPort, NET_PROTO_TCP);
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendConnectReq(ctx, handlerAddr_, 3, &refused, 10, nullptr);
  });
  int i = waitFor(NET_Connect_Rej);
  ASSERT_GE(i, 0);
  EXPECT_EQ(recs[i].as<NET_CONNECT_REJ>()->cause, NET_CAUSE_FAILED);
  EXPECT_EQ(recs[i].as<NET_CONNECT_REJ>()->hdr.dwLocal, 3);

  // No address: the request function answers by itself.
  inJob(
      [&](FsmContext *ctx) { SOCKLIB_sendConnectReq(ctx, handlerAddr_, 4, nullptr, 0, nullptr); });
  inJob([&](FsmContext *ctx) { SOCKLIB_sendListenReq(ctx, handlerAddr_, 5, nullptr, nullptr); });
  // Number 0 is the refused connection above; 1 and 2 are the answers to the two requests without
  // an address, in the order they were sent.
  int a = waitFor(NET_Connect_Rej, 1), b = waitFor(NET_Connect_Rej, 2);
  ASSERT_GE(b, 0);
  EXPECT_EQ(recs[a].as<NET_CONNECT_REJ>()->cause, NET_CAUSE_NO_ADDRESS);
  // The sender of this rejection is the test's own FSM, which shows that the request never went
  // through the handler.
  EXPECT_EQ(recs[a].src.specId, uint32_t(FSMSPEC_SipTest));
  EXPECT_EQ(recs[b].as<NET_CONNECT_REJ>()->hdr.dwLocal, 5);

  // A receive offset below the parameter block is refused.
  SockOpts opts;
  SOCKLIB_initSockOpts(&opts);
  // The parameter block takes 56 bytes, so data placed at offset 40 would overwrite its last 16.
  SOCKLIB_setSockOptsRecvOffset(&opts, 40);
  EXPECT_EQ(open(false, loopback(0, NET_PROTO_UDP), 6, nullptr, &opts), -1);
}

TEST_F(SockLibTest, ConnectTimesOut)
{
  // A listener with a full backlog drops further SYNs, so the connect stays pending.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = sin(0);
  bind(lfd, (sockaddr *)&any, sizeof any);
  // Even with a backlog of 0 Linux lets one connection wait, so several fillers are needed before
  // further SYNs are dropped. None of them is ever accepted, which keeps the queue full.
  listen(lfd, 0);
  sockaddr_in to = sin(boundPort(lfd));
  int fill[3];
  for (int &f : fill) {
    f = peerSocket(SOCK_STREAM);
    connect(f, (sockaddr *)&to, sizeof to);
  }
  spin(100);
  NetAddr addr = loopback(boundPort(lfd), NET_PROTO_TCP);
  gint64 t0 = g_get_monotonic_time();
  inJob([&](FsmContext *ctx) { SOCKLIB_sendConnectReq(ctx, handlerAddr_, 9, &addr, 1, nullptr); });
  int i = waitFor(NET_Connect_Rej, 0, 5000);
  ASSERT_GE(i, 0);
  EXPECT_EQ(recs[i].as<NET_CONNECT_REJ>()->cause, NET_CAUSE_TIMEOUT);
  // The timeout is 1 second and the clock counts microseconds. The lower bound of 900 ms leaves
  // room for timer granularity, yet still tells a timeout from an immediate failure.
  EXPECT_GE(g_get_monotonic_time() - t0, 900 * 1000);
  for (int f : fill)
    close(f);
  close(lfd);
}

TEST_F(SockLibTest, SlotsRunOutWithCauseTwo)
{
  // Takes every slot; each open must succeed, so the first rejection in recs is the one for the
  // extra request with id 999.
  for (int n = 0; n < SOCKHANDLER_SOCKETS; n++)
    ASSERT_GE(open(false, loopback(0, NET_PROTO_UDP), 100 + n), 0) << n;
  inJob([&](FsmContext *ctx) {
    NetAddr a = loopback(0, NET_PROTO_UDP);
    SOCKLIB_sendListenReq(ctx, handlerAddr_, 999, &a, nullptr);
  });
  int i = waitFor(NET_Connect_Rej);
  ASSERT_GE(i, 0);
  EXPECT_EQ(recs[i].as<NET_CONNECT_REJ>()->cause, NET_CAUSE_NO_SLOT);
  // Closing one makes room again.
  inJob([&](FsmContext *ctx) { SOCKLIB_sendCloseReq(ctx, handlerAddr_, 150); });
  ASSERT_GE(waitFor(NET_Close_Cnf), 0);
  EXPECT_GE(open(false, loopback(0, NET_PROTO_UDP), 1000), 0);
}

TEST_F(SockLibTest, BadSendRequestIsDropped)
{
  int gid = open(false, loopback(0, NET_PROTO_UDP), 1);
  ASSERT_GE(gid, 0);
  NetAddr dest = loopback(9, NET_PROTO_UDP);
  inJob([&](FsmContext *ctx) {
    // The buffer has room for the parameter block and 100 bytes of data. Offset 60 plus length 50
    // reaches 110, which is 10 bytes too far. The request is dropped with a log line and gets no
    // answer.
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(NET_SEND_REQ_PARAMS) + 100);
    // 60 + 50 + 52 > 152 bytes of payload.
    SOCKLIB_sendSendToReq(ctx, handlerAddr_, gid, pBuf, 50, 60, &dest);
  });
  spin(50);
  EXPECT_TRUE(logged("NETSendReq(pMsg)->Params.dwOffset(60)"));
  EXPECT_EQ(recs.size(), 1u); // only the Connect_Cnf
  // The socket handler does not take the connection handler's option request.
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendSetSockOptsReq(ctx, handlerAddr_, 1, gid, nullptr, true);
  });
  spin(50);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_TRUE(logged("E UNEXPECTED MESSAGE!: NET_SetNetStackSockOpts_Req"));
}

TEST_F(SockLibTest, PartialWritesAreQueuedAndNeverCut)
{
  int lfd = -1, cfd = -1, gid = -1;
  ASSERT_NO_FATAL_FAILURE(connectSlowPeer(lfd, cfd, gid));

  // 4 MiB is far beyond what the two small socket buffers can hold, so most of it must wait in the
  // handler. Static storage keeps the bytes valid while the write is pending.
  static std::vector<uint8_t> big(4 << 20);
  for (size_t i = 0; i < big.size(); i++)
    big[i] = uint8_t(i * 31 + (i >> 9));
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, big.data(), uint32_t(big.size()), nullptr);
  });
  spin(50);
  EXPECT_EQ(count(NET_Write_Cnf), 0); // the peer reads nothing yet
  // A second write while the first is queued is refused.
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, big.data(), 1, nullptr);
  });
  // Until the first write is confirmed the socket takes no other write request. The refusal must
  // not disturb the queued data, which is compared in full below.
  ASSERT_GE(waitFor(NET_Write_Rej), 0);

  std::vector<uint8_t> got;
  got.reserve(big.size());
  // Both conditions are needed: the bytes show that nothing was lost, and the single confirmation
  // belongs to the first write, as the second was rejected.
  ASSERT_TRUE(
      readUntil(cfd, got, [&] { return got.size() >= big.size() && count(NET_Write_Cnf) == 1; }))
      << got.size() << " " << count(NET_Write_Cnf);
  EXPECT_TRUE(got == big);
  close(cfd);
  close(lfd);
}

TEST_F(SockLibTest, DirectTcpWriteQueuesTheRest)
{
  int lfd = -1, cfd = -1, gid = -1;
  ASSERT_NO_FATAL_FAILURE(connectSlowPeer(lfd, cfd, gid));
  std::vector<uint8_t> big(2 << 20), second(1000, 0xab);
  for (size_t i = 0; i < big.size(); i++)
    big[i] = uint8_t(i * 13 + (i >> 11));
  // The map lives in the handler's instance; reach it from inside a job of the same process.
  inJob([&](FsmContext *) {
    SpecDesc *pDesc = sys_getSpecDesc(sys_getGlobalData(), FSMSPEC_SockHandler);
    SockHandlerData *pData = static_cast<SockHandlerData *>(pDesc->pInst[0].pInstData);
    // The direct call returns true although only part of the data can go out at once. Unlike a
    // second write request, a second direct write is taken too and must follow the first in order.
    // Id 77 belongs to no socket and gives false.
    EXPECT_TRUE(SOCKLIB_TcpWriteTo(&pData->map, gid, big.data(), uint32_t(big.size())));
    EXPECT_TRUE(SOCKLIB_TcpWriteTo(&pData->map, gid, second.data(), uint32_t(second.size())));
    EXPECT_FALSE(SOCKLIB_TcpWriteTo(&pData->map, 77, second.data(), 10));
  });
  std::vector<uint8_t> got;
  ASSERT_TRUE(readUntil(cfd, got, [&] { return got.size() >= big.size() + second.size(); }));
  // The expected stream is both writes back to back, 2097152 + 1000 bytes.
  big.insert(big.end(), second.begin(), second.end());
  EXPECT_TRUE(got == big);
  close(cfd);
  close(lfd);
}

TEST_F(SockLibTest, ManyConnectionsOpenAndCloseCleanly)
{
  int port = 0;
  ASSERT_GE(open(false, loopback(0, NET_PROTO_TCP), 1, &port), 0);
  hook = [this](FsmContext *ctx, MsgBuf *pMsg) {
    // Accepts each connection from within the hook. All of them share local id 5000, so the
    // handler has to tell them apart by global id.
    if (ctx->msgId == NET_Accept_Ind)
      SOCKLIB_sendAcceptRes(ctx, handlerAddr_, NetMsg<NET_HDR>(pMsg)->dwGlobal, 5000, nullptr);
  };
  sockaddr_in to = sin(port);
  for (int n = 0; n < 1000; n++) {
    size_t before = recs.size();
    int fd = peerSocket(SOCK_STREAM);
    connect(fd, (sockaddr *)&to, sizeof to);
    ASSERT_TRUE(pump([&] {
      for (size_t i = before; i < recs.size(); i++)
        if (recs[i].msgId == NET_Accept_Ind)
          return true;
      return false;
    })) << n;
    // Gives the handler a moment to take the accept answer before the peer closes.
    spin(1);
    close(fd);
    ASSERT_TRUE(pump([&] {
      for (size_t i = before; i < recs.size(); i++)
        if (recs[i].msgId == NET_Excpt_Ind)
          return true;
      return false;
    })) << n;
    // Drops the records of this round, so before stays the same and the next round cannot match an
    // old message.
    recs.erase(recs.begin() + long(before), recs.end());
  }
  spin(20);
  inJob([&](FsmContext *) {
    SpecDesc *pDesc = sys_getSpecDesc(sys_getGlobalData(), FSMSPEC_SockHandler);
    SockHandlerData *pData = static_cast<SockHandlerData *>(pDesc->pInst[0].pInstData);
    // No close request was sent for the accepted sockets: the peer's close alone must free them. A
    // leak in any round would raise this count above 1.
    EXPECT_EQ(SOCKLIB_countSockets(&pData->map), 1); // the listener
  });
}

TEST_F(SockLibTest, CallerBufferRefusesOversizedDatagram)
{
  static uint8_t buffer[128];
  SockOpts opts;
  SOCKLIB_initSockOpts(&opts);
  SOCKLIB_setSockOptsBuffer(&opts, buffer, sizeof buffer);
  int port = 0;
  ASSERT_GE(open(false, loopback(0, NET_PROTO_UDP), 1, &port, &opts), 0);
  autoReadRes();
  int peer = peerSocket(SOCK_DGRAM);
  sockaddr_in to = sin(port);
  std::vector<uint8_t> big(500, 1), ok(100, 2);
  // 500 bytes do not fit the 128-byte buffer. The datagram is refused as a whole, not cut, and the
  // socket must go on to deliver the next one, which does fit.
  sendto(peer, big.data(), big.size(), 0, (sockaddr *)&to, sizeof to);
  sendto(peer, ok.data(), ok.size(), 0, (sockaddr *)&to, sizeof to);
  int i = waitFor(NET_Read_Ind);
  ASSERT_GE(i, 0);
  EXPECT_EQ(recs[i].as<NET_READ_IND>()->length, 100u);
  EXPECT_EQ(count(NET_Read_Ind), 1);
  EXPECT_TRUE(logged("socklib_doReadInd: datagram of 500 bytes refused"));
  close(peer);
}

TEST_F(SockLibTest, Ipv6DatagramsBothWays)
{
  NetAddr any6;
  ASSERT_TRUE(NetAddr_initFromIPv6String(&any6, "::1", 0, NET_PROTO_UDP));
  int port = 0;
  int gid = open(false, any6, 4, &port);
  // A machine without IPv6 cannot bind ::1, so the test is skipped instead of failing.
  if (gid < 0)
    GTEST_SKIP() << "no IPv6 loopback";
  int peer = socket(AF_INET6, SOCK_DGRAM, 0);
  fcntl(peer, F_SETFL, O_NONBLOCK);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(uint16_t(port));
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(sendto(peer, "six", 3, 0, (sockaddr *)&to, sizeof to), 3);
  int i = waitFor(NET_Recv_Ind);
  ASSERT_GE(i, 0);
  const NET_RECV_IND_PARAMS *p = recs[i].as<NET_RECV_IND_PARAMS>();
  EXPECT_EQ(p->length, 3);
  EXPECT_EQ(p->src.type, NETADDR_TYPE_IPV6);
  // The sender's address from the indication is used unchanged as the destination, which checks
  // that address, port and family survive the way in and out.
  NetAddr back = p->src;
  static const uint8_t reply[] = "xis";
  inJob([&](FsmContext *ctx) { SOCKLIB_sendWriteReq(ctx, handlerAddr_, gid, reply, 3, &back); });
  ASSERT_GE(waitFor(NET_Write_Cnf), 0);
  char got[8] = {};
  ASSERT_TRUE(pump([&] { return recv(peer, got, sizeof got, 0) == 3; }));
  EXPECT_STREQ(got, "xis");
  close(peer);
}

} // namespace

namespace
{

// A runtime debug command: an argument count, then NUL-terminated arguments.
MsgBuf *debugCmd(FsmContext *ctx, const std::vector<std::string> &args)
{
  // The first 4 bytes hold the count in host byte order. {"debug", "off"} gives 4 + 6 + 4 = 14
  // bytes with a count of 2; an empty list gives just the 4 zero bytes.
  std::string body(4, '\0');
  uint32_t argc = uint32_t(args.size());
  memcpy(&body[0], &argc, 4);
  for (const std::string &a : args)
    body.append(a).push_back('\0');
  MsgBuf *pBuf = fsm_getBuf(ctx, uint32_t(body.size()));
  memcpy(MsgBuf_getData(pBuf), body.data(), body.size());
  return pBuf;
}

// One command and the complete text it must print.
struct DebugCase {
  std::vector<std::string> args;
  const char *out;
};

TEST_F(SockLibTest, DebugCommandsAnswerOnStandardOutput)
{
  const char *usage = "Usage: debug [stdout|stderr|off]\nUsage: kill [sockid]\n";
  // The command word and its argument may come as two arguments or as one with a space between
  // them. Joined without a space, or with an unknown mode, they bring the usage text, as does an
  // empty command.
  const DebugCase cases[] = {
      {{"debug", "stderr"}, "SOCKLIB_setDebug to stderr\n"},
      {{"debug stderr"}, "SOCKLIB_setDebug to stderr\n"},
      {{"debug", "off"}, "SOCKLIB_setDebug to off\n"},
      {{"kill"}, "kill not supported\n"},
      {{"kill", "3"}, "kill not supported\n"},
      {{"debug"}, usage},
      {{"debug", "loud"}, usage},
      {{"debugstdout"}, usage},
      {{}, usage},
  };
  for (const DebugCase &c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    // Capturing starts before the command is sent and ends after the pause, so the comparison
    // covers all that the handler printed in between.
    testing::internal::CaptureStdout();
    inJob([&](FsmContext *ctx) {
      fsm_sendMsg(ctx, FSM_DEBUG_CMD_MSG, handlerAddr_.specId, handlerAddr_.ind,
                  debugCmd(ctx, c.args));
    });
    spin(50);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }

  // Switched to standard output, the library traces its socket events there; off stops it.
  int port = 0;
  int gid = open(false, loopback(0, NET_PROTO_UDP), 5, &port);
  ASSERT_GE(gid, 0);
  int peer = peerSocket(SOCK_DGRAM);
  sockaddr_in to = sin(port);
  // The order matters: tracing must first be on for "off" to show that it stops.
  for (const char *mode : {"stdout", "off"}) {
    SCOPED_TRACE(mode);
    testing::internal::CaptureStdout();
    inJob([&](FsmContext *ctx) {
      fsm_sendMsg(ctx, FSM_DEBUG_CMD_MSG, handlerAddr_.specId, handlerAddr_.ind,
                  debugCmd(ctx, {"debug", mode}));
    });
    spin(20);
    // The number of indications so far is also the index of the next one, so the wait below cannot
    // be satisfied by the datagram of the previous round.
    size_t before = size_t(count(NET_Recv_Ind));
    ASSERT_EQ(sendto(peer, "x", 1, 0, (sockaddr *)&to, sizeof to), 1);
    ASSERT_GE(waitFor(NET_Recv_Ind, int(before)), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(std::string("SOCKLIB_setDebug to ") + mode + "\n", 0), 0u) << out;
    // Compares two truth values: the trace must be present for "stdout" and absent for "off".
    EXPECT_EQ(out.find("socklib event sock") != std::string::npos, std::string(mode) == "stdout")
        << out;
  }
  close(peer);
}

TEST_F(SockLibTest, StatusDumpListsTheOpenSockets)
{
  int gid = open(false, loopback(0, NET_PROTO_UDP), 77);
  ASSERT_GE(gid, 0);
  testing::internal::CaptureStdout();
  inJob([&](FsmContext *ctx) {
    fsm_sendMsg(ctx, FSM_STATUS_DUMP_MSG, handlerAddr_.specId, handlerAddr_.ind,
                fsm_getBuf(ctx, 0));
  });
  spin(50);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("socklib - dump start\n", 0), 0u) << out;
  // The end marker is 19 characters long. Without this check a shorter output would make the
  // subtraction wrap around and substr() throw.
  ASSERT_GE(out.size(), 19u);
  EXPECT_EQ(out.substr(out.size() - 19), "socklib - dump end\n") << out;
  EXPECT_NE(out.find("sock " + std::to_string(gid) + ": local 77 UDP"), std::string::npos) << out;
}

} // namespace
