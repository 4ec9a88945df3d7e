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
std::vector<Forwarded> g_forwarded;

int forward(const StunBindReqStruct *pReq, int32_t global, const NetAddr *pSrc)
{
  g_forwarded.push_back(Forwarded{*pReq, global, *pSrc});
  return 1;
}

StunAddress stunAddr(uint32_t ip, uint16_t port)
{
  StunAddress a{};
  a.familyType = STUN_ADDR_IPv4Family;
  a.addr.v4 = ip;
  a.port = port;
  return a;
}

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
    state_.enabled = 1;
    state_.globalSockId = 12;
    NetAddr_initAsIPv4(&server_, 0x7f000001u, 3478, NET_PROTO_UDP);
  }
  void TearDown() override
  {
    rtpstun_setBindingRequestForward(nullptr);
    StunClientDestroy(RTPTURN_THREAD_CTX);
  }
  bool process(std::vector<uint8_t> &bytes, uint32_t *pLen, uint32_t *pOff)
  {
    return rtpstun_processIncoming(&state_, &server_, bytes.data(), uint32_t(bytes.size()), pLen,
                                   pOff, false, false);
  }
  RtpTurnState state_;
  NetAddr server_;
};

TEST_F(RtpTurnTest, DataIndicationYieldsItsPayloadInPlace)
{
  std::vector<uint8_t> media(100);
  for (size_t i = 0; i < media.size(); i++)
    media[i] = uint8_t(0x80 + i);
  std::vector<uint8_t> bytes = encode(dataIndication(media, true, true));
  uint32_t len = 0, off = 0;
  ASSERT_TRUE(process(bytes, &len, &off));
  EXPECT_EQ(len, 100u);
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
    uint32_t len = 7, off = 7;
    EXPECT_FALSE(process(bytes, &len, &off));
    EXPECT_EQ(len, 0u);
  }
  std::vector<uint8_t> junk(40, 0);
  junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xa4, junk[7] = 0x42, junk[3] = 200;
  uint32_t len = 0, off = 0;
  EXPECT_FALSE(process(junk, &len, &off));
  std::vector<uint8_t> tiny(5, 0);
  EXPECT_FALSE(process(tiny, &len, &off));
}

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
  EXPECT_FALSE(rtpturn_udpSendTo(&s, pSock, buf, 10, 36, &dest));
  g_object_unref(pSock);
}

// An allocation the server refuses with 486 is answered to the requester.
class TurnRefusalTest : public SockTest
{
};

TEST_F(TurnRefusalTest, AllocationMismatchIsReported)
{
  int srv = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(srv, F_SETFL, O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(srv, (sockaddr *)&a, sizeof a);
  socklen_t alen = sizeof a;
  getsockname(srv, (sockaddr *)&a, &alen);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  NetAddr any = loopback(0, NET_PROTO_UDP);
  inJob([&](FsmContext *ctx) { SOCKLIB_sendListenReq(ctx, handlerAddr_, 3, &any, nullptr); });
  int ci = waitFor(NET_Connect_Cnf);
  ASSERT_GE(ci, 0);
  int gid = recs[ci].as<NET_CONNECT_CNF>()->hdr.dwGlobal;
  inJob([&](FsmContext *ctx) {
    SOCKLIB_sendTurnAllocateReq(ctx, handlerAddr_, gid, server.c_str(), "u", "p", 0);
  });
  uint8_t buf[1500];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = -1;
  ASSERT_TRUE(pump([&] {
    flen = sizeof from;
    n = recvfrom(srv, buf, sizeof buf, 0, (sockaddr *)&from, &flen);
    return n > 0;
  }));
  StunMessage req;
  ASSERT_TRUE(stunlib_DecodeMessage(buf, uint32_t(n), &req, nullptr, nullptr, false, false));
  ASSERT_EQ(req.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  StunMessage err{};
  err.msgHdr.msgType = STUN_MSG_AllocateErrorResponseMsg;
  err.msgHdr.id = req.msgHdr.id;
  err.hasErrorCode = true;
  err.errorCode.errorClass = 4;
  err.errorCode.number = 86;
  std::vector<uint8_t> bytes = encode(err);
  ASSERT_FALSE(bytes.empty());
  sendto(srv, bytes.data(), bytes.size(), 0, (sockaddr *)&from, flen);
  int ri = waitFor(NET_Turn_Allocate_Rej);
  ASSERT_GE(ri, 0);
  EXPECT_EQ(recs[ri].as<NET_HDR>()->dwGlobal, gid);
  EXPECT_EQ(recs[ri].as<NET_HDR>()->dwLocal, 3);
  EXPECT_EQ(count(NET_Turn_Allocate_Cnf), 0);
  close(srv);
}

} // namespace
