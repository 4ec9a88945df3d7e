/*
 * Exercises relay handling of STUN and TURN datagrams with messages built in memory. One fixture
 * calls the rtpstun and rtpturn functions directly on its own RtpTurnState: a payload comes back
 * as offset and length into the same buffer, while a binding request goes through the forward
 * callback into g_forwarded. The fixtures built on SockTest go through the socket handler instead,
 * opening a socket by request, asking for an allocation and reading the outcome from recorded
 * messages. Where a TURN server is needed, a non-blocking loopback UDP socket plays it, and
 * answers echo the transaction id of the request.
 */
#include "sock_test_client.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stunlib.h"

namespace
{

struct Forwarded {
  StunBindReqStruct req;
  int32_t global;
  NetAddr src;
};
// Filled by forward() and emptied in RtpTurnTest::SetUp, so within a test the indices start at 0
// and the size is a running total over its process calls.
std::vector<Forwarded> g_forwarded;

int forward(const StunBindReqStruct *pReq, int32_t global, const NetAddr *pSrc, const uint8_t *,
            uint32_t)
{
  // Stored by value, because the pointers are arguments of this call and the tests look at the
  // request after processing has returned.
  g_forwarded.push_back(Forwarded{*pReq, global, *pSrc});
  return 1;
}

// The address is a number with the first octet in the top byte: 0x0a000002 is 10.0.0.2.
StunAddress stunAddr(uint32_t ip, uint16_t port)
{
  StunAddress a{};
  a.familyType = STUN_ADDR_IPv4Family;
  a.addr.v4 = ip;
  a.port = port;
  return a;
}

// The buffer is cut to the length the encoder returns. A return of 0 gives an empty vector, which
// is why callers assert that the result is not empty.
std::vector<uint8_t> encode(const StunMessage &m)
{
  std::vector<uint8_t> out(1500);
  uint32_t n =
      stunlib_EncodeMessage(&m, out.data(), uint32_t(out.size()), nullptr, 0, false, false);
  out.resize(n);
  return out;
}

StunMessage bindingRequest()
{
  StunMessage m{};
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&m.msgHdr.id, 0x1234, 1);
  stunlib_addUserName(&m, "remote:local", ' ');
  m.hasPriority = true;
  m.priority = 0x6e0001ff;
  return m;
}

// The message only borrows the bytes of data through pData, so the vector has to live until
// encode() has run. Clearing bPeer or bData leaves that one attribute out, which makes an
// incomplete indication.
StunMessage dataIndication(const std::vector<uint8_t> &data, bool bPeer, bool bData)
{
  StunMessage m{};
  m.msgHdr.msgType = STUN_MSG_DataIndicationMsg;
  stunlib_createTransId(&m.msgHdr.id, 0x99, 0);
  if (bPeer) {
    m.xorPeerAddrEntries = 1;
    m.xorPeerAddress[0] = stunAddr(0x0a000002u, 5004);
  }
  if (bData) {
    m.hasData = true;
    m.data.dataLen = uint32_t(data.size());
    m.data.pData = data.data();
  }
  return m;
}

// Calls the relay code without the socket handler or a running FSM. The state belongs to the
// fixture, so a test can read the outcome of a response straight from state_.
class RtpTurnTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_forwarded.clear();
    rtpturn_init();
    StunClientInit(RTPTURN_THREAD_CTX, 10, RTPTURN_TICK_MS, nullptr, false, RTPTURN_SOFTWARE);
    rtpstun_setBindingRequestForward(forward);
    rtpturn_resetSockState(&state_);
    // Set after the reset, which would otherwise be free to overwrite them. The id 12 is what
    // forward() is later expected to receive as global.
    state_.enabled = 1;
    state_.globalSockId = 12;
    NetAddr_initAsIPv4(&server_, 0x7f000001u, 3478, NET_PROTO_UDP);
  }
  void TearDown() override
  {
    // Takes back the callback and the client that SetUp installed, so neither is still registered
    // when the next test begins.
    rtpstun_setBindingRequestForward(nullptr);
    StunClientDestroy(RTPTURN_THREAD_CTX);
  }
  // True means there is a payload to deliver at *pOff with *pLen bytes; false means the datagram
  // was consumed or dropped. The last argument is the MS-TURN flag, fixed to false here, so tests
  // of that dialect call rtpstun_processIncoming themselves.
  bool process(std::vector<uint8_t> &bytes, uint32_t *pLen, uint32_t *pOff)
  {
    return rtpstun_processIncoming(&state_, &server_, bytes.data(), uint32_t(bytes.size()), pLen,
                                   pOff, false, false);
  }
  RtpTurnState state_;
  NetAddr server_;
};

// The payload is not copied out: the result has to point into the received datagram itself. The
// first media byte is 0x80, whose top two bits are not zero as they are in a STUN header, so the
// content is not mistaken for a nested STUN message.
TEST_F(RtpTurnTest, DataIndicationYieldsItsPayloadInPlace)
{
  std::vector<uint8_t> media(100);
  for (size_t i = 0; i < media.size(); i++)
    media[i] = uint8_t(0x80 + i);
  std::vector<uint8_t> bytes = encode(dataIndication(media, true, true));
  uint32_t len = 0, off = 0;
  ASSERT_TRUE(process(bytes, &len, &off));
  EXPECT_EQ(len, 100u);
  // Checked before the memcmp, which would otherwise read past the vector if the offset were
  // wrong.
  ASSERT_LE(off + len, bytes.size());
  EXPECT_EQ(0, memcmp(bytes.data() + off, media.data(), 100));
}

struct DropCase {
  const char *what;
  bool bPeer;
  bool bData;
  const char *log;
};

TEST_F(RtpTurnTest, IncompleteDataIndicationsAndGarbageAreDropped)
{
  std::vector<uint8_t> media(10, 1);
  const DropCase cases[] = {
      {"no peer address", false, true, "<RTPSTUN> Missing PeerAddress in received DataInd"},
      {"no data", true, false, "<RTPSTUN> No data in STUN packet\n"},
  };
  for (const DropCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = encode(dataIndication(media, c.bPeer, c.bData));
    ASSERT_FALSE(bytes.empty());
    // Starting from 7 shows that the call itself writes the zero length when it drops a datagram;
    // starting from 0 would prove nothing.
    uint32_t len = 7, off = 7;
    EXPECT_FALSE(process(bytes, &len, &off));
    EXPECT_EQ(len, 0u);
  }
  std::vector<uint8_t> junk(40, 0);
  // A header with the right magic cookie but a wrong length: it announces 200 bytes of attributes,
  // while only 20 of the 40 bytes follow the 20-byte header.
  junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xa4, junk[7] = 0x42, junk[3] = 200;
  uint32_t len = 0, off = 0;
  EXPECT_FALSE(process(junk, &len, &off));
  // Five bytes are less than a STUN header, so even the cookie at bytes 4 to 7 is cut off.
  std::vector<uint8_t> tiny(5, 0);
  EXPECT_FALSE(process(tiny, &len, &off));
}

// Sends the same check in three wrappings and watches g_forwarded grow: 1 after the relayed one, 2
// after the direct one, still 2 after the doubly wrapped one. None of them yields media, so
// process() returns false each time, and forwarding shows only in the vector.
TEST_F(RtpTurnTest, RelayedBindingRequestIsAConnectivityCheckFromThePeer)
{
  std::vector<uint8_t> check = encode(bindingRequest());
  ASSERT_FALSE(check.empty());
  std::vector<uint8_t> bytes = encode(dataIndication(check, true, true));
  uint32_t len = 0, off = 0;
  EXPECT_FALSE(process(bytes, &len, &off));
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_TRUE(g_forwarded[0].req.fromRelay);
  EXPECT_STREQ(g_forwarded[0].req.ufrag, "remote:local");
  EXPECT_EQ(g_forwarded[0].req.priority, 0x6e0001ffu);
  EXPECT_EQ(g_forwarded[0].global, 12);
  EXPECT_EQ(NetAddr_getIPv4(&g_forwarded[0].src), 0x0a000002u);
  EXPECT_EQ(NetAddr_getIpPort(&g_forwarded[0].src), 5004);

  // Received directly it is a check too, not from the relay.
  std::vector<uint8_t> direct = check;
  EXPECT_FALSE(process(direct, &len, &off));
  ASSERT_EQ(g_forwarded.size(), 2u);
  EXPECT_FALSE(g_forwarded[1].req.fromRelay);

  // A Data indication inside a relayed one is not unwrapped again.
  std::vector<uint8_t> inner = encode(dataIndication(check, true, true));
  std::vector<uint8_t> outer = encode(dataIndication(inner, true, true));
  EXPECT_FALSE(process(outer, &len, &off));
  EXPECT_EQ(g_forwarded.size(), 2u);
}

// Pins the values a reset leaves behind, with -1 as the mark for no TURN instance and no glue
// slot, and then checks that a send on such a state returns false.
TEST_F(RtpTurnTest, ReleaseAnswersResetTheState)
{
  RtpTurnState s;
  rtpturn_resetSockState(&s);
  EXPECT_EQ(s.turnInst, -1);
  EXPECT_EQ(s.useTurn, 0);
  EXPECT_EQ(s.glueSlot, -1);
  EXPECT_EQ(s.turnServerAddr.type, NETADDR_TYPE_UNSET);
  // Without an instance nothing is sent through a relay.
  uint8_t buf[64] = {};
  NetAddr dest;
  NetAddr_initAsIPv4(&dest, 0x7f000001u, 9, NET_PROTO_UDP);
  GSocket *pSock =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  // The payload starts at the headroom offset, so 36 + 10 = 46 bytes of the 64-byte buffer are
  // covered.
  EXPECT_FALSE(rtpturn_udpSendTo(&s, pSock, buf, 10, 36, &dest));
  g_object_unref(pSock);
}

// An allocation the server refuses with 486 is answered to the requester.
class TurnRefusalTest : public SockTest
{
};

// Walks one refusal end to end: open a socket, request an allocation, catch the Allocate request
// on the fake server, answer it with an error and wait for the reject message.
TEST_F(TurnRefusalTest, AllocationMismatchIsReported)
{
  int srv = socket(AF_INET, SOCK_DGRAM, 0);
  // The pump below polls this socket between turns of the main context. A blocking recvfrom would
  // stop the loop that has to send the request.
  fcntl(srv, F_SETFL, O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(srv, (sockaddr *)&a, sizeof a);
  socklen_t alen = sizeof a;
  // The address was bound with port 0, so the kernel chose a free port; it is read back here to
  // build the server string.
  getsockname(srv, (sockaddr *)&a, &alen);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  NetAddr any = loopback(0, NET_PROTO_UDP);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendListenReq(ctx, handlerAddr_, 3, &any, nullptr); });
  int ci = waitFor(NET_Connect_Cnf);
  ASSERT_GE(ci, 0);
  // The confirmation carries the global id of the new socket. The allocation request names the
  // socket by it, and the reject has to carry it again.
  int gid = recs[ci].as<NET_CONNECT_CNF>()->hdr.dwGlobal;
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendTurnAllocateReq(ctx, handlerAddr_, gid, server.c_str(), "u", "p", 0);
  });
  uint8_t buf[1500];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = -1;
  ASSERT_TRUE(pump([&] {
    // recvfrom uses flen as input and output, so it is set to the full size before every attempt.
    flen = sizeof from;
    n = recvfrom(srv, buf, sizeof buf, 0, (sockaddr *)&from, &flen);
    return n > 0;
  }));
  StunMessage req;
  ASSERT_TRUE(stunlib_DecodeMessage(buf, uint32_t(n), &req, nullptr, nullptr, false, false));
  ASSERT_EQ(req.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  StunMessage err{};
  err.msgHdr.msgType = STUN_MSG_AllocateErrorResponseMsg;
  // The client matches a response to its request by transaction id, so the id is copied from the
  // decoded request.
  err.msgHdr.id = req.msgHdr.id;
  err.hasErrorCode = true;
  // STUN splits an error code into hundreds and remainder: 4 * 100 + 86 = 486.
  err.errorCode.errorClass = 4;
  err.errorCode.number = 86;
  std::vector<uint8_t> bytes = encode(err);
  ASSERT_FALSE(bytes.empty());
  sendto(srv, bytes.data(), bytes.size(), 0, (sockaddr *)&from, flen);
  int ri = waitFor(NET_Turn_Allocate_Rej);
  ASSERT_GE(ri, 0);
  EXPECT_EQ(recs[ri].as<NET_HDR>()->dwGlobal, gid);
  // 3 is the local id given in the listen request, so the answer can be tied to the requester's
  // own numbering.
  EXPECT_EQ(recs[ri].as<NET_HDR>()->dwLocal, 3);
  EXPECT_EQ(count(NET_Turn_Allocate_Cnf), 0);
  close(srv);
}

} // namespace

namespace
{

// An MS-TURN Data indication as a server sends it: MS magic cookie first, the peer 10.0.0.2:5004
// as a plain address, the data unpadded, no fingerprint.
std::vector<uint8_t> msDataIndication(const std::vector<uint8_t> &data)
{
  // Appends 16 bits in network order: 100 becomes 0x00 0x64.
  auto u16 = [](std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
  };
  std::vector<uint8_t> attrs = {0x00, 0x0f, 0x00, 0x04, 0x72, 0xc6, 0x4b, 0xc6, 0x00, 0x12, 0x00,
                                0x08, 0x00, 0x01, 0x13, 0x8c, 0x0a, 0x00, 0x00, 0x02, 0x00, 0x13};
  // The table above stops after the type of the data attribute; this length and the bytes after it
  // complete that attribute.
  u16(attrs, uint32_t(data.size()));
  attrs.insert(attrs.end(), data.begin(), data.end());
  std::vector<uint8_t> out;
  u16(out, STUN_MSG_MS2_DataIndicationMsg);
  // The length field leaves out the 20-byte header. For 60 bytes of data it is 22 + 2 + 60 = 84,
  // and the whole datagram has 104 bytes.
  u16(out, uint32_t(attrs.size()));
  const uint8_t cookieAndId[16] = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  out.insert(out.end(), cookieAndId, cookieAndId + 16);
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

TEST_F(RtpTurnTest, MsTurnDataIndicationYieldsItsPayload)
{
  std::vector<uint8_t> media(60);
  for (size_t i = 0; i < media.size(); i++)
    media[i] = uint8_t(0x40 + i);
  std::vector<uint8_t> bytes = msDataIndication(media);
  ASSERT_FALSE(bytes.empty());
  bool bMs = false;
  // The dialect is detected from the bytes, and bMs starts as false so that a true result must
  // come from the call.
  ASSERT_TRUE(stunlib_isStunMsg(bytes.data(), uint32_t(bytes.size()), &bMs));
  ASSERT_TRUE(bMs);
  uint32_t len = 0, off = 0;
  ASSERT_TRUE(rtpstun_processIncoming(&state_, &server_, bytes.data(), uint32_t(bytes.size()), &len,
                                      &off, false, true));
  ASSERT_EQ(len, 60u);
  ASSERT_LE(off + len, bytes.size());
  EXPECT_EQ(0, memcmp(bytes.data() + off, media.data(), 60));

  // An MS-TURN Data indication carrying a check is a check from the peer through the relay.
  std::vector<uint8_t> check = encode(bindingRequest());
  std::vector<uint8_t> wrapped = msDataIndication(check);
  EXPECT_FALSE(rtpstun_processIncoming(&state_, &server_, wrapped.data(), uint32_t(wrapped.size()),
                                       &len, &off, false, true));
  // One entry in total: the media indication before it was delivered as payload and forwarded
  // nothing.
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_TRUE(g_forwarded[0].req.fromRelay);
  EXPECT_EQ(NetAddr_getIpPort(&g_forwarded[0].src), 5004);
}

// A loopback UDP socket standing for a TURN server.
struct FakeTurnServer {
  int fd = -1;
  std::string text;
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  FakeTurnServer()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t alen = sizeof a;
    getsockname(fd, (sockaddr *)&a, &alen);
    // Read back from the kernel-chosen port, in the address:port form that the allocation calls
    // take.
    text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~FakeTurnServer() { close(fd); }
  ssize_t receive(uint8_t *buf, size_t size)
  {
    flen = sizeof from;
    return recvfrom(fd, buf, size, 0, (sockaddr *)&from, &flen);
  }
  // Goes to the sender of the last datagram that receive() got, so a successful receive() has to
  // come first.
  void reply(const std::vector<uint8_t> &bytes)
  {
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&from, flen);
  }
};

// An MS-TURN answer to `req`: same transaction, the MS magic cookie first, then `attrs`.
std::vector<uint8_t> msAnswer(uint16_t type, const uint8_t *req, const std::vector<uint8_t> &attrs)
{
  std::vector<uint8_t> body = {0x00, 0x0f, 0x00, 0x04, 0x72, 0xc6, 0x4b, 0xc6};
  body.insert(body.end(), attrs.begin(), attrs.end());
  // The length counts the cookie attribute too: with empty attrs it is 8.
  std::vector<uint8_t> out = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 8),
                              uint8_t(body.size())};
  // Bytes 4 to 19 of the request are the magic cookie and the 12-byte transaction id. Echoing them
  // lets the client match the answer, so req must point at a complete STUN header.
  out.insert(out.end(), req + 4, req + 20);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Against a fake MS-TURN server: the allocation, the active destination (the MS-TURN form of a
// channel) and a relayed send all travel in the MS-TURN dialect.
TEST_F(RtpTurnTest, MsTurnAllocationActiveDestinationAndSend)
{
  FakeTurnServer srv;
  GSocket *pSock =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  ASSERT_NE(pSock, nullptr);
  state_.pSocket = pSock;
  NetAddr srvAddr;
  ASSERT_TRUE(NetAddr_initFromIPv4StringWithPort(&srvAddr, srv.text.c_str(), NET_PROTO_UDP));
  uint8_t buf[1500];
  // Waits up to 200 * 5 ms = 1 s for a request. The raw bytes stay in the shared buf, where
  // msAnswer() and the payload comparison read them, so they must be used before the next call.
  // EXPECT is used because ASSERT cannot return from a lambda that has a result.
  auto receive = [&](StunMessage *pMsg) -> ssize_t {
    ssize_t n = -1;
    for (int i = 0; i < 200 && n <= 0; i++) {
      n = srv.receive(buf, sizeof buf);
      if (n <= 0)
        g_usleep(5000);
    }
    bool bMs = false;
    EXPECT_TRUE(n > 0 && stunlib_isStunMsg(buf, uint32_t(n), &bMs) && bMs);
    EXPECT_TRUE(n > 0 &&
                stunlib_DecodeMessage(buf, uint32_t(n), pMsg, nullptr, nullptr, false, true));
    return n;
  };
  // Feeds a server answer to the state as if it came from the socket. Responses are consumed, so
  // the result is false and the effect is seen in state_.
  auto deliver = [&](std::vector<uint8_t> bytes) {
    bool bMs = false;
    ASSERT_TRUE(stunlib_isStunMsg(bytes.data(), uint32_t(bytes.size()), &bMs));
    ASSERT_TRUE(bMs);
    uint32_t len = 0, off = 0;
    EXPECT_FALSE(rtpstun_processIncoming(&state_, &srvAddr, bytes.data(), uint32_t(bytes.size()),
                                         &len, &off, false, bMs));
  };

  ASSERT_TRUE(
      rtpturn_allocate(&state_, FsmAddr{FSM_SPEC_NONE, -1}, 0, srv.text.c_str(), "u", "p", true));
  EXPECT_EQ(state_.msTurn, 1);
  StunMessage req;
  ASSERT_GT(receive(&req), 0);
  EXPECT_EQ(req.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  // Relayed 192.0.2.1:32853 as an XORed MAPPED-ADDRESS, reflexive 203.0.113.5:40000, 600 s.
  deliver(msAnswer(STUN_MSG_AllocateResponseMsg, buf,
                   {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6,
                    0x43, 0x80, 0x20, 0x00, 0x08, 0x00, 0x01, 0xbd, 0x52, 0xea, 0x12,
                    0xd5, 0x47, 0x00, 0x0d, 0x00, 0x04, 0x00, 0x00, 0x02, 0x58}));
  ASSERT_EQ(state_.result.turnResult, TurnResult_AllocOk);
  EXPECT_STREQ(state_.result.relAddr, "192.0.2.1");
  // The port is XORed with the top half of the magic cookie: 0xa147 ^ 0x2112 = 0x8055, which is
  // 32853.
  EXPECT_EQ(state_.result.relPort, 32853);
  EXPECT_STREQ(state_.result.rflxAddr, "203.0.113.5");
  EXPECT_EQ(state_.result.rflxPort, 40000);

  NetAddr peer;
  NetAddr_initAsIPv4(&peer, 0x0a000002u, 5004, NET_PROTO_UDP);
  // On an MS-TURN allocation a channel bind goes out as a Set Active Destination request;
  // activeDest is expected to be 1 once the response has been delivered.
  ASSERT_TRUE(rtpturn_channelBind(&state_, &peer));
  ASSERT_GT(receive(&req), 0);
  EXPECT_EQ(req.msgHdr.msgType, STUN_MSG_SetActiveDestReqMsg);
  ASSERT_EQ(req.xorPeerAddrEntries, 1u);
  EXPECT_EQ(req.xorPeerAddress[0].port, 5004);
  deliver(msAnswer(STUN_MSG_SetActiveDestResponseMsg, buf, {}));
  EXPECT_EQ(state_.result.turnResult, TurnResult_SetActiveDestOk);
  EXPECT_EQ(state_.activeDest, 1);

  // A relayed send is an MS-TURN Send request to the peer carrying the payload unchanged.
  rtpturn_setUseTurn(&state_, 1);
  std::vector<uint8_t> media(100);
  for (size_t i = 0; i < media.size(); i++)
    media[i] = uint8_t(0xa0 + i);
  // Headroom is the free space in front of the payload. With 0 there is none, with 200 the payload
  // sits at offset 200 of a 300-byte buffer; both must produce an equivalent request.
  for (uint32_t headroom : {0u, 200u}) {
    SCOPED_TRACE(headroom);
    std::vector<uint8_t> out(headroom + media.size());
    memcpy(out.data() + headroom, media.data(), media.size());
    ASSERT_TRUE(
        rtpturn_udpSendTo(&state_, pSock, out.data(), uint32_t(media.size()), headroom, &peer));
    ssize_t n = receive(&req);
    ASSERT_GT(n, 0);
    // The MS-TURN Send request has the same type value as the standard Refresh request, hence this
    // constant.
    EXPECT_EQ(req.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
    ASSERT_TRUE(req.hasData);
    ASSERT_EQ(req.data.dataLen, 100u);
    // data.offset counts from the start of the datagram, so the payload is compared in the raw
    // buf.
    EXPECT_EQ(0, memcmp(buf + req.data.offset, media.data(), 100));
    ASSERT_EQ(req.xorPeerAddrEntries, 1u);
    EXPECT_EQ(req.xorPeerAddress[0].port, 5004);
  }
  // A payload the request cannot carry is refused, never cut.
  std::vector<uint8_t> big(RTPTURN_MAX_ENCODED, 1);
  EXPECT_FALSE(rtpturn_udpSendTo(&state_, pSock, big.data(), uint32_t(big.size()), 0, &peer));
  // Comes before the reset, which sets turnInst to -1 and would lose the instance to release. The
  // socket is released last, after the state that points to it has been cleared.
  TurnClientDeAllocate(RTPTURN_THREAD_CTX, state_.turnInst);
  rtpturn_resetSockState(&state_);
  g_object_unref(pSock);
}

// The socket library's allocations are standard TURN (MS-TURN flag 0), but while one is in
// force a Data indication in either dialect delivers only its payload.
class TurnScreeningTest : public SockTest
{
};

TEST_F(TurnScreeningTest, StandardAllocationUnwrapsBothDialects)
{
  FakeTurnServer srv;
  NetAddr any = loopback(0, NET_PROTO_UDP);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendListenReq(ctx, handlerAddr_, 4, &any, nullptr); });
  int ci = waitFor(NET_Connect_Cnf);
  ASSERT_GE(ci, 0);
  int gid = recs[ci].as<NET_CONNECT_CNF>()->hdr.dwGlobal;
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendTurnAllocateReq(ctx, handlerAddr_, gid, srv.text.c_str(), "u", "p", 0);
  });
  uint8_t buf[1500];
  ssize_t n = -1;
  // This receive also records the client's address for reply(). The Allocate request is never
  // answered, so the datagrams below arrive while the allocation is still pending.
  ASSERT_TRUE(pump([&] { return (n = srv.receive(buf, sizeof buf)) > 0; }));
  // Starts as true so that the expected false has to be written by the call.
  bool bMs = true;
  ASSERT_TRUE(stunlib_isStunMsg(buf, uint32_t(n), &bMs));
  EXPECT_FALSE(bMs);

  std::vector<uint8_t> media(100);
  for (size_t i = 0; i < media.size(); i++)
    media[i] = uint8_t(i * 3);
  // Four datagrams go out and three must come through: the MS-TURN indication, the standard one
  // and the plain media. The indication without a peer is dropped.
  srv.reply(msDataIndication(media));
  srv.reply(encode(dataIndication(media, true, true)));
  std::vector<uint8_t> noPeer = encode(dataIndication(media, false, true));
  srv.reply(noPeer);
  srv.reply(media); // plain media passes unchanged
  int last = waitFor(NET_Recv_Ind, 2);
  ASSERT_GE(last, 0);
  // Keeps the loop running a little longer, so that a wrongly delivered fourth datagram would show
  // up in the exact count.
  spin(50);
  ASSERT_EQ(count(NET_Recv_Ind), 3);
  for (int k = 0; k < 3; k++) {
    const SockRec &r = recs[waitFor(NET_Recv_Ind, k)];
    const NET_RECV_IND_PARAMS *p = r.as<NET_RECV_IND_PARAMS>();
    SCOPED_TRACE(k);
    ASSERT_EQ(p->length, 100);
    // dataOffset is relative to the start of the message parameters, and all three deliveries must
    // hold the same 100 bytes whatever wrapping they had.
    EXPECT_EQ(0, memcmp(r.payload.data() + p->dataOffset, media.data(), 100));
  }
  EXPECT_TRUE(logged("<RTPSTUN> Missing PeerAddress in received DataInd"));
}

} // namespace
