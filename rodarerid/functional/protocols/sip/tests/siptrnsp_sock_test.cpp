// Socket events the test plays to the transport through a stand-in for the socket handler:
// per-connection queue limit, refused and stale connections, TLS refusal with fail-over, a burst
// of refused requests on an accepted connection, a failed datagram write.
#include "siptrnsp_sock_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns.h"
#include "netmsgs.h"
#include "sipframe.h"
#include "sipintconfig.h"
#include "siptrnsp_fsmtab.h"
#include "siptrnsp_test_support.h"
#include "siptrnspmsgs.h"
#include "stubdns_fsmtab.h"
#include "stubsock_fsmtab.h"
#include "stubupper_fsmtab.h"

namespace
{

struct Got {
  uint32_t msgId;
  std::vector<uint8_t> payload;
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

std::vector<Got> g_sock, g_upper;
// Scripted answers: the exact name queried, mapped to its "ip:port" strings. A name not listed is
// confirmed with no addresses rather than rejected.
std::map<std::string, std::vector<std::string>> g_dns;
constexpr uint32_t kRunMsg = SIP_Log_Cmd;

Got record(FsmContext *ctx)
{
  Got g{ctx->msgId, {}};
  if (ctx->pMsg) {
    const uint8_t *p = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    g.payload.assign(p, p + ctx->pMsg->size);
  }
  return g;
}

bool runIfAsked(FsmContext *ctx)
{
  if (ctx->msgId != kRunMsg || !ctx->pMsg || ctx->pMsg->size != sizeof(void *))
    return false;
  auto *fn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg));
  (*fn)(ctx);
  return true;
}

} // namespace

// Records requests without replying: a connection stays pending and a write unfinished until the
// test plays the socket handler's event.
void StubSock_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    g_sock.push_back(record(ctx));
}

void StubUpper_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    g_upper.push_back(record(ctx));
}

void StubDns_Active(FsmContext *ctx)
{
  if (ctx->msgId != DNS_HostByName_Req)
    return;
  auto *q = static_cast<DnsHostByNameReq *>(MsgBuf_getData(ctx->pMsg));
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameCnf));
  auto *c = static_cast<DnsHostByNameCnf *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->requester = q->requester;
  c->queryId = q->queryId;
  for (const std::string &a : g_dns[q->name])
    NetAddr_initFromStringWithPort(&c->addrs[c->hits++], a.c_str(), NET_PROTO_NONE);
  fsm_sendMsg(ctx, DNS_HostByName_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
}

namespace
{

class TrnspSockTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_sock.clear();
    g_upper.clear();
    g_dns.clear();
    context_ = g_main_context_new();
    fsm_useManualClock(true);
    ASSERT_TRUE(fsm_start(siptrnspSpecies(), context_));
    drain();
  }
  void TearDown() override
  {
    fsm_stop();
    fsm_useManualClock(false);
    g_main_context_unref(context_);
  }
  // No real sockets are involved, so this runs what is ready and does not wait on real time.
  // Twenty rounds pick up sources that become ready after a round has found nothing.
  void drain()
  {
    for (int i = 0; i < 20; i++)
      while (g_main_context_iteration(context_, FALSE)) {
      }
  }
  void in(uint32_t spec, const std::function<void(FsmContext *)> &fn)
  {
    std::function<void(FsmContext *)> f = fn;
    auto *pf = &f;
    MsgBuf *pBuf = sys_getBuf(FsmAddr{spec, 0}, sizeof pf);
    memcpy(MsgBuf_getData(pBuf), &pf, sizeof pf);
    ASSERT_TRUE(sys_sendFarMsg(kRunMsg, spec, 0, spec, 0, pBuf));
    drain();
  }
  void toTrnsp(uint32_t spec, uint32_t msgId, const void *p, size_t size)
  {
    in(spec, [&](FsmContext *ctx) {
      MsgBuf *pBuf = nullptr;
      if (p) {
        pBuf = fsm_getBuf(ctx, uint32_t(size));
        memcpy(MsgBuf_getData(pBuf), p, size);
      }
      fsm_sendMsg(ctx, msgId, FSMSPEC_SipTrnsp, 0, pBuf);
    });
  }
  // Meant to be called once in a test, as it expects exactly one confirmation in g_upper. With
  // bUdp the test also plays the socket handler for the listener and gives it global id 77, by
  // which later datagram writes can be recognised.
  void configure(int defaultTransport, bool bUdp = false)
  {
    SIPIntConfig c = siptrnspConfig("192.0.2.1", defaultTransport);
    c.bCryptoSupport = 1;
    toTrnsp(FSMSPEC_SipTrLay, SIP_Int_Config_Req, &c, sizeof c);
    ASSERT_EQ(count(g_upper, SIP_Config_Cnf), 1u);
    if (!bUdp)
      return;
    const SipTrnspListenReq l = siptrnspListen("192.0.2.1", 5060, 0);
    toTrnsp(FSMSPEC_SipTrLay, SipTrnsp_Open_Listen_Req, &l, sizeof l);
    const Got *listen = last(g_sock, NET_Connect_Req);
    ASSERT_NE(listen, nullptr);
    NET_CONNECT_CNF cnf{};
    // dwLocal is the transport's own id, echoed so that it can match the confirmation to its
    // request; dwGlobal is the socket handler's id, chosen freely here.
    cnf.hdr.dwLocal = listen->as<NET_CONNECT_REQ>()->hdr.dwLocal;
    cnf.hdr.dwGlobal = 77;
    NetAddr_initFromString(&cnf.localAddr, "192.0.2.1", 5060, NET_PROTO_UDP);
    toTrnsp(FSMSPEC_SockHandler, NET_Connect_Cnf, &cnf, sizeof cnf);
    ASSERT_EQ(count(g_upper, SipTrnsp_Open_Listen_Resp), 1u);
  }
  void send(const std::string &uri, int32_t transId)
  {
    std::string text = "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 0.0.0.0;branch=z9hG4bK" +
                       std::to_string(transId) +
                       "\r\nMax-Forwards: 70\r\nFrom: <sip:a@example.org>;tag=1\r\n"
                       "To: <sip:b@example.net>\r\nCall-ID: c" +
                       std::to_string(transId) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    auto m = std::make_unique<SipMsg>();
    auto d = std::make_unique<SipPartialDecoder>();
    SipPartialDecoder_reset(d.get(), m.get());
    uint32_t rem = 0;
    ASSERT_EQ(SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem),
              SIP_PARTIAL_COMPLETE);
    in(FSMSPEC_SipTrLay, [&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendMsgReq));
      auto *r = SipPayload<SipTrnspSendMsgReq>(pBuf);
      r->transId = transId;
      r->tuCookie = 1;
      r->retransCount = 0;
      r->bSecureOnly = 0;
      SipMsg_copy(&r->msg, m.get());
      r->profileIndex = 0;
      fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Req, FSMSPEC_SipTrnsp, 0, pBuf);
    });
  }
  static size_t count(const std::vector<Got> &v, uint32_t msgId)
  {
    size_t n = 0;
    for (const Got &g : v)
      n += g.msgId == msgId;
    return n;
  }
  // Searches from the newest backwards. The pointer leads into the vector and may dangle once
  // another message is recorded.
  static const Got *last(const std::vector<Got> &v, uint32_t msgId)
  {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (it->msgId == msgId)
        return &*it;
    return nullptr;
  }
  static std::vector<const Got *> all(const std::vector<Got> &v, uint32_t msgId)
  {
    std::vector<const Got *> out;
    for (const Got &g : v)
      if (g.msgId == msgId)
        out.push_back(&g);
    return out;
  }

  GMainContext *context_ = nullptr;
};

// Six sends wait on the pending connection and the seventh, transId 6, is refused at once for lack
// of room. Refusing the connection then answers the six that waited, which makes seven rejections.
TEST_F(TrnspSockTest, SeventhItemOnAConnectionIsRefusedAndARefusedConnectAnswersEveryItem)
{
  configure(SIP_DEFAULT_TRNSP_TCP);
  for (int i = 0; i < 7; i++)
    send("sip:b@192.0.2.7:5070;transport=tcp", i);
  EXPECT_EQ(count(g_sock, NET_Connect_Req), 1u) << "one connection for all";
  auto rej = all(g_upper, SipTrnsp_Send_Msg_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipTrnspSendRej>()->transId, 6);
  EXPECT_EQ(rej[0]->as<SipTrnspSendRej>()->cause, SIPTRNSP_CAUSE_NO_RESOURCE);
  NET_CONNECT_REJ r{};
  r.hdr.dwLocal = last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>()->hdr.dwLocal;
  r.cause = NET_CAUSE_FAILED;
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Rej, &r, sizeof r);
  rej = all(g_upper, SipTrnsp_Send_Msg_Rej);
  ASSERT_EQ(rej.size(), 7u);
  for (size_t i = 1; i < rej.size(); i++) {
    EXPECT_EQ(rej[i]->as<SipTrnspSendRej>()->cause, SIPTRNSP_CAUSE_CONNECT_FAILED);
    EXPECT_EQ(NetAddr_getIpPort(&rej[i]->as<SipTrnspSendRej>()->dest), 5070);
  }
}

// A local id holds the entry in its low 16 bits and a count above them, so 0x00010003 and
// 0x00020003 would be entry 3 in two uses. A confirmation with the older id must not start the
// write queued for the newer connection.
TEST_F(TrnspSockTest, IndicationsOfAnEarlierConnectionOnTheEntryAreRefused)
{
  configure(SIP_DEFAULT_TRNSP_TCP);
  send("sip:b@192.0.2.7:5070;transport=tcp", 1);
  int32_t first = last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>()->hdr.dwLocal;
  NET_CONNECT_REJ r{};
  r.hdr.dwLocal = first;
  r.cause = NET_CAUSE_TIMEOUT;
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Rej, &r, sizeof r);
  send("sip:b@192.0.2.7:5070;transport=tcp", 2);
  int32_t second = last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>()->hdr.dwLocal;
  ASSERT_NE(first, second);
  EXPECT_EQ(first & 0xffff, second & 0xffff) << "the same entry, a new id";
  NET_CONNECT_CNF c{};
  c.hdr.dwLocal = first;
  c.hdr.dwGlobal = 5;
  NetAddr_initFromString(&c.localAddr, "192.0.2.1", 40001, NET_PROTO_TCP);
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Cnf, &c, sizeof c);
  EXPECT_EQ(count(g_sock, NET_Write_Req), 0u);
  c.hdr.dwLocal = second;
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Cnf, &c, sizeof c);
  ASSERT_EQ(count(g_sock, NET_Write_Req), 1u);
  // The bytes are read before any NET_Write_Cnf is played, while the write is still outstanding.
  // The Via shows port 40001 from the confirmation's localAddr, so it was filled in after
  // connecting.
  auto *w = last(g_sock, NET_Write_Req)->as<NET_WRITE_REQ>();
  std::string wire(reinterpret_cast<const char *>(w->pData), w->length);
  EXPECT_NE(wire.find("Via: SIP/2.0/TCP 192.0.2.1:40001;"), std::string::npos) << wire;
}

TEST_F(TrnspSockTest, RefusedTlsMovesToTheNextAddressWithoutAnAnswer)
{
  configure(SIP_DEFAULT_TRNSP_TLS);
  g_dns["_sips._tcp.example.net"] = {"192.0.2.7:5061", "192.0.2.8:5061"};
  send("sip:b@example.net", 1);
  ASSERT_EQ(count(g_sock, NET_Connect_Req), 1u);
  auto *req = last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>();
  EXPECT_EQ(NetAddr_getIPv4(&req->addr), 0xc0000207u);
  NET_CONNECT_CNF c{};
  c.hdr.dwLocal = req->hdr.dwLocal;
  c.hdr.dwGlobal = 9;
  NetAddr_initFromString(&c.localAddr, "192.0.2.1", 40002, NET_PROTO_TCP);
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Cnf, &c, sizeof c);
  ASSERT_EQ(count(g_sock, NET_Ssl_Req), 1u);
  EXPECT_STREQ(last(g_sock, NET_Ssl_Req)->as<NET_SSL_REQ>()->peerName, "");
  // The id is taken from c because req leads into g_sock, which has grown since and may have
  // moved.
  NET_HDR h{c.hdr.dwLocal, 9};
  toTrnsp(FSMSPEC_SockHandler, NET_Ssl_Rej, &h, sizeof h);
  // A second address is left, so the upper layer hears nothing yet and the request moves on to
  // 192.0.2.8.
  EXPECT_EQ(count(g_upper, SipTrnsp_Send_Msg_Rej), 0u);
  ASSERT_EQ(count(g_sock, NET_Connect_Req), 2u);
  EXPECT_EQ(NetAddr_getIPv4(&last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>()->addr),
            0xc0000208u);
  EXPECT_EQ(count(g_sock, NET_Close_Req), 1u) << "the refused connection is closed";
}

// A burst of requests the transport refuses, read at once on an accepted connection: every one
// is answered on it. Once its queue is full, reading waits (no Read_Res) for the writes.
TEST_F(TrnspSockTest, EveryRefusalOfABurstIsAnsweredReadingWaitsForTheWrites)
{
  configure(SIP_DEFAULT_TRNSP_TCP);
  const SipTrnspListenReq l = siptrnspListen("192.0.2.1", 0, 5060);
  toTrnsp(FSMSPEC_SipTrLay, SipTrnsp_Open_Listen_Req, &l, sizeof l);
  NET_CONNECT_CNF cnf{};
  cnf.hdr.dwLocal = last(g_sock, NET_Connect_Req)->as<NET_CONNECT_REQ>()->hdr.dwLocal;
  cnf.hdr.dwGlobal = 50;
  NetAddr_initFromString(&cnf.localAddr, "192.0.2.1", 5060, NET_PROTO_TCP);
  toTrnsp(FSMSPEC_SockHandler, NET_Connect_Cnf, &cnf, sizeof cnf);
  NET_ACCEPT_IND a{};
  // The indication names the listener by its local id and the new connection by global id 51; the
  // transport's Accept_Res brings the connection's own local id and receive buffer.
  a.hdr.dwLocal = cnf.hdr.dwLocal;
  a.hdr.dwGlobal = 51;
  NetAddr_initFromString(&a.peer, "198.51.100.7", 40001, NET_PROTO_TCP);
  toTrnsp(FSMSPEC_SockHandler, NET_Accept_Ind, &a, sizeof a);
  ASSERT_EQ(count(g_sock, NET_Accept_Res), 1u);
  // Copied by value, as the buffer and id are still needed after g_sock has grown.
  const NET_ACCEPT_RES accepted = *last(g_sock, NET_Accept_Res)->as<NET_ACCEPT_RES>();

  // Ten OPTIONS whose CSeq names another method: 400 each.
  constexpr int kRequests = 10;
  std::string burst;
  for (int i = 0; i < kRequests; i++)
    burst +=
        "OPTIONS sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/TCP 198.51.100.7:5097;branch=z9hG4bK" +
        std::to_string(i) +
        "\r\nFrom: <sip:m@example.org>;tag=1\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: b" +
        std::to_string(i) + "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  ASSERT_LE(burst.size(), size_t(accepted.opts.wBufferSize));
  // The socket handler's part of a read: the bytes go straight into the transport's buffer and the
  // indication carries just their length, so the burst has to fit in one buffer.
  memcpy(accepted.opts.pBuffer, burst.data(), burst.size());
  NET_READ_IND r{};
  r.hdr.dwLocal = accepted.hdr.dwLocal;
  r.hdr.dwGlobal = 51;
  r.length = uint32_t(burst.size());
  NetAddr_copy(&r.src, &a.peer);
  toTrnsp(FSMSPEC_SockHandler, NET_Read_Ind, &r, sizeof r);
  EXPECT_EQ(count(g_sock, NET_Read_Res), 0u) << "read on while the answers cannot be queued";
  std::vector<std::string> written;
  // A confirmed write may let the transport issue the next, so the count is taken anew in each
  // round, and written.size() is the index of the next write to look at. The limit of 30 rounds
  // ends the loop if writes keep coming.
  for (int i = 0; i < 3 * kRequests && written.size() < size_t(count(g_sock, NET_Write_Req)); i++) {
    auto *w = all(g_sock, NET_Write_Req)[written.size()]->as<NET_WRITE_REQ>();
    written.emplace_back(reinterpret_cast<const char *>(w->pData), w->length);
    EXPECT_EQ(w->hdr.dwGlobal, 51) << "on the connection the request came over";
    NET_HDR done{accepted.hdr.dwLocal, 51};
    toTrnsp(FSMSPEC_SockHandler, NET_Write_Cnf, &done, sizeof done);
  }
  ASSERT_EQ(written.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; i++)
    EXPECT_NE(written[size_t(i)].find("SIP/2.0 400 "), std::string::npos) << written[size_t(i)];
  // Ten answers ending with b9, the last request, show that none was dropped while the queue was
  // full; by then reading has resumed with a single Read_Res.
  EXPECT_NE(written.back().find("Call-ID: b9"), std::string::npos) << written.back();
  EXPECT_EQ(count(g_sock, NET_Read_Res), 1u);
  EXPECT_EQ(count(g_sock, NET_Close_Req), 0u);
  EXPECT_EQ(count(g_upper, SipTrnsp_Recv_Msg_Ind), 0u);
}

TEST_F(TrnspSockTest, FailedDatagramWriteIsAnswered)
{
  configure(SIP_DEFAULT_TRNSP_UDP, true);
  send("sip:b@192.0.2.7:5070", 3);
  ASSERT_EQ(count(g_sock, NET_Write_Req), 1u);
  EXPECT_EQ(last(g_sock, NET_Write_Req)->as<NET_WRITE_REQ>()->hdr.dwGlobal, 77);
  // The rejection carries the listener's global id 77 and -1 as local id, with no transaction id,
  // yet the upper layer still has to learn which request failed: transId 3.
  NET_HDR h{-1, 77};
  toTrnsp(FSMSPEC_SockHandler, NET_Write_Rej, &h, sizeof h);
  auto rej = all(g_upper, SipTrnsp_Send_Msg_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipTrnspSendRej>()->transId, 3);
  // The listener stays: the next request goes out.
  send("sip:b@192.0.2.7:5070", 4);
  EXPECT_EQ(count(g_sock, NET_Write_Req), 2u);
}

} // namespace
