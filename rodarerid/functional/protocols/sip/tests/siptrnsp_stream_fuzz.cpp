// A whole TCP byte stream through the transport's own read loop: a connection accepted from a
// stand-in socket handler, the stream handed over in reads as the socket gives them (into the
// connection's receive buffer), with the transport's framing, its stuck check, its 400 and 413
// answers and its closing of a connection that does not speak SIP. What it makes of a stream
// (the messages passed up, the answers written back, whether it closes) must not depend on how
// the stream is cut into reads, what it writes back is a refusal on that connection, and nothing
// may read or write outside its buffers.
//
// Input: the first byte chooses the read size of the second reading (the first reads whole
// receive buffers); the rest is the stream.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"
#include "fsm.h"
#include "netmsgs.h"
#include "sipintconfig.h"
#include "sipmsg.h"
#include "siptrnsp.h"
#include "siptrnsp_fsmtab.h"
#include "siptrnsp_sock_test.h"
#include "siptrnsp_test_support.h"
#include "siptrnspmsgs.h"
#include "stream.h"
#include "stubdns_fsmtab.h"
#include "stubsock_fsmtab.h"
#include "stubupper_fsmtab.h"
#include "yvos_log.h"

namespace
{

struct Outcome {
  std::vector<std::string> up;      // messages passed up, encoded
  std::vector<std::string> answers; // status lines written back
  bool bClosed = false;
  bool operator==(const Outcome &o) const
  {
    return up == o.up && answers == o.answers && bClosed == o.bClosed;
  }
};

GMainContext *g_context;
Outcome g_out;
int32_t g_listenLocal = -1;
// The accepted connection's local id: any value, negative too (its high half counts the
// connections, so every other 32768 have the sign bit set).
int32_t g_connLocal;
bool g_accepted;
uint8_t *g_recvBuf;
uint32_t g_recvSize;
bool g_listening;

void drain()
{
  while (g_main_context_iteration(g_context, FALSE)) {
  }
}

void sendTo(uint32_t fromSpec, uint32_t msgId, const void *p, size_t size)
{
  MsgBuf *pBuf = sys_getBuf(FsmAddr{fromSpec, 0}, uint32_t(size));
  memcpy(MsgBuf_getData(pBuf), p, size);
  if (!sys_sendFarMsg(msgId, FSMSPEC_SipTrnsp, 0, fromSpec, 0, pBuf))
    abort();
  drain();
}

std::string firstLine(const uint8_t *p, uint32_t n)
{
  uint32_t i = 0;
  while (i < n && p[i] != '\r' && p[i] != '\n')
    i++;
  return std::string(reinterpret_cast<const char *>(p), i);
}

} // namespace

void StubSock_Active(FsmContext *ctx)
{
  void *d = ctx->pMsg ? MsgBuf_getData(ctx->pMsg) : nullptr;
  switch (ctx->msgId) {
  case NET_Connect_Req: {
    // The listener: at once in use. A connection of its own would mean an answer not sent on
    // the connection its request came over.
    auto *r = static_cast<NET_CONNECT_REQ *>(d);
    if (r->bClient)
      abort();
    g_listenLocal = r->hdr.dwLocal;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(NET_CONNECT_CNF));
    auto *c = static_cast<NET_CONNECT_CNF *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->hdr.dwLocal = r->hdr.dwLocal;
    c->hdr.dwGlobal = 1;
    NetAddr_initFromString(&c->localAddr, "192.0.2.1", 5060, NET_PROTO_TCP);
    fsm_sendMsg(ctx, NET_Connect_Cnf, FSMSPEC_SipTrnsp, 0, pBuf);
    return;
  }
  case NET_Accept_Res: {
    auto *r = static_cast<NET_ACCEPT_RES *>(d);
    g_accepted = true;
    g_connLocal = r->hdr.dwLocal;
    g_recvBuf = r->opts.pBuffer;
    g_recvSize = r->opts.wBufferSize;
    return;
  }
  case NET_Write_Req: {
    auto *w = static_cast<NET_WRITE_REQ *>(d);
    if (w->pData && w->length) {
      g_out.answers.push_back(firstLine(w->pData, w->length));
      // Only refusals are written back: nothing above the transport answers here.
      if (g_out.answers.back().rfind("SIP/2.0 4", 0) != 0 &&
          g_out.answers.back().rfind("SIP/2.0 5", 0) != 0)
        abort();
    }
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(NET_HDR));
    auto *h = static_cast<NET_HDR *>(MsgBuf_getData(pBuf));
    h->dwLocal = g_connLocal;
    h->dwGlobal = w->hdr.dwGlobal;
    fsm_sendMsg(ctx, NET_Write_Cnf, FSMSPEC_SipTrnsp, 0, pBuf);
    return;
  }
  case NET_Close_Req:
    if (static_cast<NET_HDR *>(d)->dwLocal == g_connLocal)
      g_out.bClosed = true;
    return;
  default:
    return;
  }
}

void StubUpper_Active(FsmContext *ctx)
{
  if (ctx->msgId == SipTrnsp_Open_Listen_Resp)
    g_listening = true;
  if (ctx->msgId != SipTrnsp_Recv_Msg_Ind || !ctx->pMsg)
    return;
  auto *r = static_cast<SipTrnspRecvMsgInd *>(MsgBuf_getData(ctx->pMsg));
  static char buf[SIP_BODY_LENGTH_MAX + 32768];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  if (!SipMsg_encode(&r->msg, &s))
    abort(); // what is passed up can always be sent on
  g_out.up.emplace_back(buf, size_t(Stream_getLength(&s)));
}

void StubDns_Active(FsmContext *) {}

namespace
{

bool setUp()
{
  if (!getenv("SIPTRNSP_FUZZ_LOG"))
    g_log_set_handler(
        YV_LOG_DOMAIN, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  SipMsg_setDecodeWarnings(false);
  g_context = g_main_context_new();
  fsm_useManualClock(true);
  if (!fsm_start(siptrnspSpecies(), g_context))
    abort();
  drain();
  const SIPIntConfig c = siptrnspConfig("192.0.2.1", SIP_DEFAULT_TRNSP_TCP);
  sendTo(FSMSPEC_SipTrLay, SIP_Int_Config_Req, &c, sizeof c);
  const SipTrnspListenReq l = siptrnspListen("192.0.2.1", 0, 5060);
  sendTo(FSMSPEC_SipTrLay, SipTrnsp_Open_Listen_Req, &l, sizeof l);
  if (!g_listening || g_listenLocal < 0)
    abort();
  return true;
}

// One connection accepted, the stream read in pieces of `piece` bytes, then the connection
// gone.
Outcome readStream(const uint8_t *data, size_t size, size_t piece)
{
  static int32_t global = 100;
  g_out = Outcome();
  g_accepted = false;
  g_recvBuf = nullptr;
  NET_ACCEPT_IND a;
  memset(static_cast<void *>(&a), 0, sizeof a);
  a.hdr.dwLocal = g_listenLocal;
  a.hdr.dwGlobal = ++global;
  NetAddr_initFromString(&a.peer, "198.51.100.7", 40001, NET_PROTO_TCP);
  sendTo(FSMSPEC_SockHandler, NET_Accept_Ind, &a, sizeof a);
  // Every connection of the inputs before is gone, so an entry is free: a refusal here is an
  // entry the transport kept (it would refuse connections in a long-running program), and no
  // input may go untested.
  if (!g_accepted || !g_recvBuf || g_recvSize == 0) {
    fprintf(stderr, "the connection was not accepted: no entry free\n");
    abort();
  }
  if (piece > g_recvSize)
    piece = g_recvSize;
  for (size_t pos = 0; pos < size && !g_out.bClosed;) {
    uint32_t n = uint32_t(size - pos < piece ? size - pos : piece);
    memcpy(g_recvBuf, data + pos, n);
    NET_READ_IND r;
    memset(static_cast<void *>(&r), 0, sizeof r);
    r.hdr.dwLocal = g_connLocal;
    r.hdr.dwGlobal = global;
    r.length = n;
    r.dataOffset = 0;
    NetAddr_copy(&r.src, &a.peer);
    sendTo(FSMSPEC_SockHandler, NET_Read_Ind, &r, sizeof r);
    pos += n;
  }
  if (!g_out.bClosed) {
    NET_EXCPT_IND x;
    memset(static_cast<void *>(&x), 0, sizeof x);
    x.hdr.dwLocal = g_connLocal;
    x.hdr.dwGlobal = global;
    sendTo(FSMSPEC_SockHandler, NET_Excpt_Ind, &x, sizeof x);
  }
  return g_out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = setUp();
  (void)ready;
  if (size < 1 || size > 300000)
    return 0;
  const size_t piece = 1 + data[0] * 37u % SIPTRNSP_RECV_BUF;
  Outcome a = readStream(data + 1, size - 1, SIPTRNSP_RECV_BUF);
  Outcome b = readStream(data + 1, size - 1, piece);
  // A stream cut differently is still the same stream.
  if (!(a == b)) {
    for (const Outcome *o : {&a, &b}) {
      fprintf(stderr, "--- closed %d, %zu up, answers:", o->bClosed, o->up.size());
      for (const std::string &x : o->answers)
        fprintf(stderr, " [%s]", x.c_str());
      fprintf(stderr, "\n");
      for (const std::string &x : o->up)
        fprintf(stderr, "%.*s\n", int(x.size() < 300 ? x.size() : 300), x.c_str());
    }
    abort();
  }
  // Nothing is left over from the connection.
  if (SipMsg_bodyBlocks() != 0)
    abort();
  return 0;
}
