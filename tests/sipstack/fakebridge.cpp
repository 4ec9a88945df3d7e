/*
 * Runs the SIP stack's processes on a GLib main context of its own and lets a test drive them with
 * plain calls. A request is wrapped in a closure whose address is posted to G2FSM, so the real
 * send happens inside a job that has an FsmContext. What comes back to G2FSM is appended to
 * g_recs, which the waiting and counting methods search. The rig makes progress by iterating the
 * context, so start() must come before a send and a reply is seen only after pumping. The records
 * are file globals, shared by all rigs and cleared by start().
 */
#include "fakebridge.h"

#include <algorithm>
#include <cstdlib>
#include <arpa/inet.h>
#include <cstddef>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dnspriv.h"
#include "fakebridge_fsmtab.h"
#include "kez_free_port.h"
#include "sipframe.h"
#include "yvos_log.h"
#include "sipdialog_fsmtab.h"
#include "sipevnotify_fsmtab.h"
#include "sipoosessioninfo_fsmtab.h"
#include "sipreg_fsmtab.h"
#include "sipservice_fsmtab.h"
#include "sipsession_fsmtab.h"
#include "sipstack_fsmtab.h"
#include "sipua_fsmtab.h"
#include "siptrans_fsmtab.h"
#include "siptrlay_fsmtab.h"
#ifdef RIG_FAKE_NET
#include "faketrnsp_fsmtab.h"
#else
#include "siptrnsp_fsmtab.h"
#include "sockhandler.h"
#endif

namespace
{

// Runs a function the rig hands the fake user, inside its job.
constexpr uint32_t kRunMsg = SIP_Log_Cmd;

std::vector<BridgeRec> g_recs;
std::vector<std::string> g_sent;
uint32_t g_t0 = 0;

#ifdef RIG_FAKE_NET
// Encodes into a 64 KiB scratch buffer (1 << 16 = 65536 bytes) and takes the length from the
// stream, not from a terminator. A message that cannot be encoded gives an empty string, so sent()
// still gains one entry per send request.
std::string encode(const SipMsg *pMsg)
{
  std::vector<char> buf(1 << 16);
  Stream s;
  Stream_initString(&s, buf.data(), int(buf.size()));
  return SipMsg_encode(pMsg, &s) ? std::string(buf.data(), size_t(Stream_getLength(&s))) : "";
}
#endif

} // namespace

// Tells two kinds of message apart: the rig's own closures, which are run, and the rest, which are
// recorded.
void FakeBridge_Active(FsmContext *ctx)
{
  // Sender and size are checked as well as the id, so a SIP_Log_Cmd from another species is
  // recorded, not run. The payload holds the address of a std::function, hence two dereferences:
  // one to reach the pointer, one to reach the function.
  if (ctx->msgId == kRunMsg && ctx->srcSpec == FSMSPEC_G2FSM && ctx->pMsg &&
      ctx->pMsg->size == sizeof(void *)) {
    (**static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg)))(ctx);
    return;
  }
  BridgeRec r;
  r.msgId = ctx->msgId;
  r.atMs = fsm_getTimeMs() - g_t0;
  r.from = FsmAddr{ctx->srcSpec, ctx->srcInd};
  if (ctx->pMsg) {
    auto *d = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(d, d + ctx->pMsg->size);
    // Comes after the plain byte copy and is given both the message's payload and the record's
    // copy. sendTo() does the same in the other direction.
    SipBlock_copyRange(d, ctx->pMsg->size, r.payload.data());
  }
  g_recs.push_back(std::move(r));
}

#ifdef RIG_FAKE_NET
// Plays the transport for the layers above: it confirms configuration and reset with empty
// messages, answers listen requests and keeps each message it is asked to send. Other messages are
// ignored.
void FakeTrnsp_Active(FsmContext *ctx)
{
  switch (ctx->msgId) {
  case SIP_Int_Config_Req:
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SIP_Reset_To_Idle_Req:
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SipTrnsp_Open_Listen_Req: {
    auto *l = static_cast<SipTrnspListenReq *>(MsgBuf_getData(ctx->pMsg));
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspListenResp));
    auto *r = SipPayload<SipTrnspListenResp>(pBuf);
    memset(static_cast<void *>(r), 0, sizeof *r);
    // Each address that is set is reported as in use, so listening succeeds without a socket.
    for (int i = 0; i < SIPTRNSP_LISTEN_ADDRS; i++)
      r->inUse[i] = l->addrs[i].type != NETADDR_TYPE_UNSET;
    // The answer goes to the address named in the request, which need not be the sender.
    fsm_sendMsg(ctx, SipTrnsp_Open_Listen_Resp, l->replyAddr.specId, l->replyAddr.ind, pBuf);
    break;
  }
  case SipTrnsp_Send_Msg_Req: {
    auto *req = static_cast<SipTrnspSendMsgReq *>(MsgBuf_getData(ctx->pMsg));
    g_sent.push_back(encode(&req->msg));
    // A negative transId gets no confirmation, but the message has already been kept in g_sent.
    if (req->transId < 0)
      break;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendResult));
    auto *c = SipPayload<SipTrnspSendResult>(pBuf);
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->transId = req->transId;
    c->unused = -1;
    // The confirmed destination is fixed, whatever the request named, and equals deliver()'s
    // default source.
    NetAddr_initFromStringWithPort(&c->dest, "192.0.2.7:5060", NET_PROTO_UDP);
    fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
    break;
  }
  default:
    break;
  }
}
#endif

// size must be at least 1, because a refusal still writes pDst[0]. The terminator needs a byte
// too: a field of 8 takes 7 characters and refuses 8.
bool rigCopy(char *pDst, size_t size, const std::string &text)
{
  if (text.size() >= size) {
    pDst[0] = '\0';
    return false;
  }
  memcpy(pDst, text.c_str(), text.size() + 1);
  return true;
}

SipStackRig::SipStackRig(Clock clock) : clock_(clock) {}

SipStackRig::~SipStackRig()
{
  stop();
}

// Iterating the context can append records and move the vector's elements, so don't hold a
// reference to one across a pump. wait() returns a copy for that reason.
std::vector<BridgeRec> &SipStackRig::recs()
{
  return g_recs;
}

std::vector<std::string> &SipStackRig::sent()
{
  return g_sent;
}

// Decodes the text here first, then has a G2FSM job build the indication, since fsm_getBuf() and
// fsm_sendMsg() need a context. True means the indication was sent on, not that the stack has
// handled it.
bool SipStackRig::deliver(const std::string &wire, const char *pSrc)
{
  // The records are large: on the heap, one decoder per message.
  auto pInd = std::make_unique<SipTrnspRecvMsgInd>();
  memset(static_cast<void *>(pInd.get()), 0, sizeof(SipTrnspRecvMsgInd));
  auto pDecoder = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(pDecoder.get(), &pInd->msg);
  uint32_t rem = 0;
  // The whole message must be in wire: one that is still incomplete is refused like a malformed
  // one.
  if (SipPartialDecoder_process(pDecoder.get(), wire.data(), uint32_t(wire.size()), false, &rem) !=
      SIP_PARTIAL_COMPLETE)
    return false;
  pInd->transId = -1;
  pInd->unused = -1;
  // Over TCP when the message's Via says so.
  NetProto proto = wire.find("SIP/2.0/TCP") != std::string::npos ? NET_PROTO_TCP : NET_PROTO_UDP;
  if (!NetAddr_initFromStringWithPort(&pInd->src, pSrc, proto))
    return false;
  NetAddr_initFromStringWithPort(&pInd->local, "127.0.0.1:5060", proto);
  pInd->localSocketId = 1;
  bool done = false;
  // The closure and what it captures live on this stack frame, so the frame must outlast the job.
  // The pump on done below waits for that.
  std::function<void(FsmContext *)> fn = [&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspRecvMsgInd));
    auto *r = SipPayload<SipTrnspRecvMsgInd>(pBuf);
    // The block copy ends where msg begins, and SipMsg_copy takes over from there. A field
    // declared after msg would need its own assignment.
    memcpy(static_cast<void *>(r), pInd.get(), offsetof(SipTrnspRecvMsgInd, msg));
    SipMsg_copy(&r->msg, &pInd->msg);
    r->localSocketId = pInd->localSocketId;
    // Goes straight to SipTrLay, past the transport process, so it works with the real and the
    // fake transport alike.
    fsm_sendMsg(ctx, SipTrnsp_Recv_Msg_Ind, FSMSPEC_SipTrLay, 0, pBuf);
    done = true;
  };
  auto *pfn = &fn;
  // Only the pointer travels in the message; its size is what FakeBridge_Active checks.
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, sizeof pfn);
  memcpy(MsgBuf_getData(pBuf), &pfn, sizeof pfn);
  if (!sys_sendFarMsg(kRunMsg, FSMSPEC_G2FSM, 0, FSMSPEC_G2FSM, 0, pBuf))
    return false;
  return pump([&] { return done; }, 5000);
}

// Lists taken and untaken records alike, separated by spaces; an id without a name appears as its
// number.
std::string SipStackRig::names()
{
  std::string out;
  for (const BridgeRec &r : g_recs) {
    const char *n = fsm_getMsgName(r.msgId);
    out += std::string(out.empty() ? "" : " ") + (n ? n : std::to_string(r.msgId));
  }
  return out;
}

bool SipStackRig::start()
{
  g_recs.clear();
  g_sent.clear();
  context_ = g_main_context_new();
  // The clock mode is not tied to this context, so both the failure path below and stop() set it
  // back for the next rig.
  fsm_useManualClock(clock_ == Clock::Manual);
  // The FSM_SPEC_NONE entry ends the table. With the fake network, SipTrnsp_specOps comes from the
  // other table header, and the socket and DNS processes are left out.
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_G2FSM, &G2FSM_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipSession, &SipSession_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
      {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
      {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 4}},
      {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipOoSessionInfo,
       &SipOoSessionInfo_specOps,
       FSM_PROC_MAIN,
       {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrans, &SipTrans_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 25}},
      {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
#ifndef RIG_FAKE_NET
      {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_DNS, &DNS_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_DNSC, &DNSC_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
#endif
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  // Undoes the steps above. With context_ null again, a later stop() or the destructor does
  // nothing.
  if (!fsm_start(cfg, context_)) {
    fsm_useManualClock(false);
    g_main_context_unref(context_);
    context_ = nullptr;
    return false;
  }
  bStarted_ = true;
  // KEZ_SIP_TRACE=1 logs everything of the stack (GLib domain "SIP", G_MESSAGES_DEBUG=all),
  // for a failing test.
  if (const char *t = getenv("KEZ_SIP_TRACE"); t && *t == '1') {
    for (const char *name :
         {"SipStack", "SipSession", "SipUa", "SipDialog", "SipReg", "SipEvNotify",
          "SipOoSessionInfo", "SipService", "SipTrLay", "SipTrans", "SipTrnsp"})
      fsm_setSpecTrace(name, 6);
    for (const char *name : {"SipStack", "SipTrnsp", "dns", "dnsc", "Milestones"})
      yv_log_setLevel(yv_log_getModule(name), 7);
  }
  // Gives the processes 20 ms of real time for their startup work before the time origin is taken,
  // so atMs counts from a settled stack.
  settle(20);
  g_t0 = fsm_getTimeMs();
  return true;
}

// Stops the processes before releasing the context they run on. Calling it twice is harmless, and
// the records stay readable until the next start().
void SipStackRig::stop()
{
  if (!context_)
    return;
  if (bStarted_)
    fsm_stop();
  bStarted_ = false;
  fsm_useManualClock(false);
  g_main_context_unref(context_);
  context_ = nullptr;
}

// c is not const because the chosen port is written back: the caller can read it, and a second
// call with the same c keeps it.
SIPConfigReq SipStackRig::config(RigConfig &c)
{
  SIPConfigReq r = zeroed<SIPConfigReq>();
  if (c.sipPort == 0)
    c.sipPort = kez_test::free_sip_port();
  r.serverType = 0;
  rigCopy(r.tlsCipherList, "ALL:@STRENGTH");
  rigCopy(r.trustedCaFile, c.caFile);
  r.bHasMac = 1;
  const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  memcpy(r.macAddr, mac, sizeof mac);
  r.numProfiles = 1;
  SIPConfigProfile &p = r.profile[0];
  p.bSet = 1;
  p.addressType = 0;
  p.registrar.expires = c.expires;
  rigCopy(p.registrar.loginName, c.user);
  rigCopy(p.registrar.password, c.password);
  p.registrar.flag = 1;
  p.sipPort = c.sipPort;
  // TLS takes the next port, so 5060 gives 5061.
  p.tlsPort = c.sipPort > 0 ? c.sipPort + 1 : 0;
  NetAddr_initFromString(&p.ifAddrV4, "127.0.0.1", -1, NET_PROTO_NONE);
  NetAddr_clear(&p.ifAddrV6);
  // Any text other than "tls" or "tcp" means UDP.
  p.defaultTransport = c.transport == "tls"   ? SIP_DEFAULT_TRNSP_TLS
                       : c.transport == "tcp" ? SIP_DEFAULT_TRNSP_TCP
                                              : SIP_DEFAULT_TRNSP_UDP;
  // For example, registrar HOST:5070 over tcp becomes "sip:HOST:5070;transport=tcp;lr". Without a
  // registrar the proxy field stays zeroed.
  if (!c.registrar.empty())
    rigCopy(p.outboundProxy[0], "sip:" + c.registrar + ";transport=" + c.transport + ";lr");
  p.maxRegistrations = 1;
  r.extOptions[0] = 0;
  r.extOptions[1] = 1;
  r.extOptionCount = 2;
  r.connectTimeout = c.registrar.empty() ? 10 : 20;
  r.bConnectTimeout = 1;
  r.bCryptoSupport = c.transport != "tcp";
  return r;
}

bool SipStackRig::configure(const SIPConfigReq &cfg, int timeoutMs)
{
  send(SIP_Config_Req, cfg);
  bool ok = false;
  // Looks for either answer at once, which wait() cannot do, so a rejection ends the wait early.
  // On a timeout ok stays false.
  pump(
      [&] {
        for (BridgeRec &r : g_recs)
          if (!r.bTaken && (r.msgId == SIP_Config_Cnf || r.msgId == SIP_Config_Rej)) {
            r.bTaken = true;
            ok = r.msgId == SIP_Config_Cnf;
            return true;
          }
        return false;
      },
      timeoutMs);
#ifndef RIG_FAKE_NET
  // The transport listens on UDP only when asked, as the stack's user never does.
  const SIPConfigProfile &p = cfg.profile[0];
  // Each step has the full timeoutMs, so the two together can take twice that long.
  if (ok && p.defaultTransport == SIP_DEFAULT_TRNSP_UDP)
    ok = listen(p.sipPort, p.sipPort, p.tlsPort, timeoutMs);
#endif
  return ok;
}

bool SipStackRig::listenUdp(int port, int timeoutMs)
{
  return listen(port, 0, 0, timeoutMs);
}

// Sends one request for up to three listeners; a TCP or TLS port of 0 leaves its slot cleared.
bool SipStackRig::listen(int udpPort, int tcpPort, int tlsPort, int timeoutMs)
{
#ifdef RIG_FAKE_NET
  (void)udpPort;
  (void)tcpPort;
  (void)tlsPort;
  (void)timeoutMs;
  return false;
#else
  auto l = zeroed<SipTrnspListenReq>();
  for (auto &a : l.addrs)
    NetAddr_clear(&a);
  NetAddr_initFromString(&l.addrs[SIPTRNSP_LISTEN_V4_UDP], "127.0.0.1", udpPort, NET_PROTO_UDP);
  if (tcpPort > 0)
    NetAddr_initFromString(&l.addrs[SIPTRNSP_LISTEN_V4_TCP], "127.0.0.1", tcpPort, NET_PROTO_TCP);
  if (tlsPort > 0)
    NetAddr_initFromString(&l.addrs[SIPTRNSP_LISTEN_V4_TLS], "127.0.0.1", tlsPort, NET_PROTO_TCP);
  // Makes the answer arrive at G2FSM, where it is recorded and wait() finds it.
  l.replyAddr = FsmAddr{FSMSPEC_G2FSM, 0};
  sendTo(FSMSPEC_SipTrnsp, SipTrnsp_Open_Listen_Req, &l, sizeof l);
  auto resp = wait(SipTrnsp_Open_Listen_Resp, timeoutMs);
  // Only the UDP slot decides the result; a failed TCP or TLS listener does not show here.
  return resp && resp->as<SipTrnspListenResp>() &&
         resp->as<SipTrnspListenResp>()->inUse[SIPTRNSP_LISTEN_V4_UDP];
#endif
}

bool SipStackRig::configureDns(const NetAddr &server, int timeoutMs)
{
#ifdef RIG_FAKE_NET
  (void)server;
  (void)timeoutMs;
  return false;
#else
  auto c = zeroed<DnsConfig>();
  NetAddr_copy(&c.servers[0], &server);
  c.serverCount = 1;
  c.protocol = DNS_PROTO_IPV4;
  sendTo(FSMSPEC_DNS, DNS_Config_Req, &c, sizeof c);
  bool ok = false;
  // Same scheme as in configure(): the first untaken answer of either kind ends the wait.
  pump(
      [&] {
        for (BridgeRec &r : g_recs)
          if (!r.bTaken && (r.msgId == DNS_Config_Cnf || r.msgId == DNS_Config_Rej)) {
            r.bTaken = true;
            ok = r.msgId == DNS_Config_Cnf;
            return true;
          }
        return false;
      },
      timeoutMs);
  return ok;
#endif
}

void SipStackRig::send(uint32_t msgId, const void *pPayload, size_t size)
{
  sendTo(FSMSPEC_SipStack, msgId, pPayload, size);
}

// Copies the payload inside the job, so the caller's record need only live until this returns. It
// returns once the message is sent; the receiver's reaction needs further pumping.
void SipStackRig::sendTo(uint32_t specId, uint32_t msgId, const void *pPayload, size_t size)
{
  bool done = false;
  std::function<void(FsmContext *)> fn = [&](FsmContext *ctx) {
    MsgBuf *pBuf = nullptr;
    // Without a payload the message goes out with a null buffer, whatever size says.
    if (pPayload) {
      pBuf = fsm_getBuf(ctx, uint32_t(size));
      memcpy(MsgBuf_getData(pBuf), pPayload, size);
      SipBlock_copyRange(pPayload, size, MsgBuf_getData(pBuf));
    }
    fsm_sendMsg(ctx, msgId, specId, 0, pBuf);
    done = true;
  };
  auto *pfn = &fn;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, sizeof pfn);
  memcpy(MsgBuf_getData(pBuf), &pfn, sizeof pfn);
  if (!sys_sendFarMsg(kRunMsg, FSMSPEC_G2FSM, 0, FSMSPEC_G2FSM, 0, pBuf))
    return;
  pump([&] { return done; }, 5000);
}

// Taking a record lets a second wait for the same id find the next one. One that has already
// arrived is returned without iterating the context.
std::optional<BridgeRec> SipStackRig::wait(uint32_t msgId, int timeoutMs)
{
  std::optional<BridgeRec> found;
  pump(
      [&] {
        for (BridgeRec &r : g_recs)
          if (!r.bTaken && r.msgId == msgId) {
            r.bTaken = true;
            found = r;
            return true;
          }
        return false;
      },
      timeoutMs);
  return found;
}

size_t SipStackRig::count(uint32_t msgId) const
{
  size_t n = 0;
  for (const BridgeRec &r : g_recs)
    n += r.msgId == msgId;
  return n;
}

// The limit is real time even on the manual clock. pred is tested before the first iteration and
// again after each one.
bool SipStackRig::pump(const std::function<bool()> &pred, int timeoutMs)
{
  // Widened before multiplying, as an int product in microseconds would overflow beyond about 2147
  // seconds.
  gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  while (!pred()) {
    if (g_get_monotonic_time() > end)
      return false;
    // Iterates without blocking and sleeps half a millisecond when idle, so the deadline is still
    // checked when no event comes.
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(500);
  }
  return true;
}

// Uses up the whole time even when nothing is ready, unlike drain().
void SipStackRig::settle(int ms)
{
  gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < end)
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(500);
}

void SipStackRig::drain()
{
  // The bound ends the loop even if some source is always ready.
  for (int i = 0; i < 100000 && g_main_context_iteration(context_, FALSE); i++) {
  }
}

// step must be above 0, or done would never grow. The last step is cut to fit: 1200 ms in steps of
// 500 runs as 500, 500 and 200. Work set off by one step gets a chance to run before the clock
// moves again.
void SipStackRig::advance(uint32_t ms, uint32_t step)
{
  for (uint32_t done = 0; done < ms;) {
    uint32_t s = std::min(step, ms - done);
    fsm_advanceClock(s);
    done += s;
#ifdef RIG_FAKE_NET
    drain();
#else
    settle(2); // sockets need real time to carry what the timers sent
#endif
  }
}
