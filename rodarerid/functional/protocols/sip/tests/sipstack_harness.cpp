#include "sipstack_harness.h"

#include <cstring>

#include "harnesstrnsp_fsmtab.h"
#include "harnessua_fsmtab.h"
#include "sipbodyrec.h"
#include "sipframe.h"
#include "sipintconfig.h"
#include "siptrans_fsmtab.h"
#include "siptrlay_fsmtab.h"

std::vector<Rec> SipStackHarness::uaRecs;
std::vector<Rec> SipStackHarness::trnspRecs;
SendAnswer SipStackHarness::answer = SendAnswer::UdpCnf;
int32_t SipStackHarness::rejCause = SIPTRNSP_CAUSE_CONNECT_FAILED;
uint32_t SipStackHarness::t0 = 0;

namespace
{

// Carries a std::function<void(FsmContext *)> * into a stand-in's job.
constexpr uint32_t kRunMsg = SIP_Log_Cmd;

std::string encodeOrEmpty(const SipMsg *m)
{
  return encodeSipMsg(m);
}

// Makes a copy that outlives the message being handled: raw bytes for as(), plus encoded text
// where the message id is known to carry SIP messages.
Rec record(FsmContext *ctx)
{
  Rec r{
      ctx->msgId, fsm_getTimeMs() - SipStackHarness::t0, FsmAddr{ctx->srcSpec, ctx->srcInd}, {}, {},
      {}};
  if (!ctx->pMsg)
    return r;
  void *d = MsgBuf_getData(ctx->pMsg);
  const uint8_t *p = static_cast<const uint8_t *>(d);
  r.payload.assign(p, p + ctx->pMsg->size);
  // The vector must already have its full size, since this call gets only a bare pointer to its
  // data.
  SipBlock_copyRange(p, ctx->pMsg->size, r.payload.data());
  // The buffer is untyped, so the id chooses the cast. The text is encoded from the original
  // buffer, not from the copy, whose SipMsg fields are not usable.
  switch (ctx->msgId) {
  case SipTrnsp_Send_Msg_Req:
    r.sip = encodeOrEmpty(&static_cast<SipTrnspSendMsgReq *>(d)->msg);
    break;
  case SIPTrans_Ind:
  case SIPTrans_Prov_Cnf:
  case SIPTrans_Cnf:
  case SIPTrans_200_Ack_Ind:
  case SIPTrans_200_Ok_Ind:
    r.sip = encodeOrEmpty(&static_cast<SipTransMsg *>(d)->msg);
    break;
  case SIPTrans_Auth_Challenge:
    r.sip = encodeOrEmpty(&static_cast<SipTransAuthChallenge *>(d)->response);
    r.sip2 = encodeOrEmpty(&static_cast<SipTransAuthChallenge *>(d)->request);
    break;
  default:
    break;
  }
  return r;
}

// True means the message was a closure from runIn and must not be recorded. The size test lets a
// real message with this id through unless its payload is as long as a pointer.
bool runIfAsked(FsmContext *ctx)
{
  if (ctx->msgId != kRunMsg || !ctx->pMsg || ctx->pMsg->size != sizeof(void *))
    return false;
  // The buffer holds only a pointer to an object on runIn's stack, so runIn must still be waiting
  // when this runs.
  auto *fn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg));
  (*fn)(ctx);
  return true;
}

} // namespace

void HarnessUa_Active(FsmContext *ctx)
{
  if (runIfAsked(ctx))
    return;
  SipStackHarness::uaRecs.push_back(record(ctx));
}

// Replies go to the sender named in the context, so the instance that asked gets the answer.
void HarnessTrnsp_Active(FsmContext *ctx)
{
  if (runIfAsked(ctx))
    return;
  SipStackHarness::trnspRecs.push_back(record(ctx));
  switch (ctx->msgId) {
  case SIP_Int_Config_Req:
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SIP_Reset_To_Idle_Req:
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SipTrnsp_Send_Msg_Req: {
    auto *req = static_cast<SipTrnspSendMsgReq *>(MsgBuf_getData(ctx->pMsg));
    // Both confirmations differ only in the protocol of dest. With None neither branch runs and
    // the send stays recorded but unanswered.
    if (SipStackHarness::answer == SendAnswer::UdpCnf ||
        SipStackHarness::answer == SendAnswer::TcpCnf) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendResult));
      auto *c = SipPayload<SipTrnspSendResult>(pBuf);
      memset(static_cast<void *>(c), 0, sizeof *c);
      // Echoed so that the answer names the transaction that asked.
      c->transId = req->transId;
      c->unused = -1;
      NetAddr_initFromStringWithPort(&c->dest, "192.0.2.7:5060",
                                     SipStackHarness::answer == SendAnswer::UdpCnf ? NET_PROTO_UDP
                                                                                   : NET_PROTO_TCP);
      fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
    } else if (SipStackHarness::answer == SendAnswer::Rej) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendRej));
      auto *r = SipPayload<SipTrnspSendRej>(pBuf);
      memset(static_cast<void *>(r), 0, sizeof *r);
      r->transId = req->transId;
      r->unused = -1;
      r->cause = SipStackHarness::rejCause;
      NetAddr_clear(&r->dest);
      fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Rej, ctx->srcSpec, ctx->srcInd, pBuf);
    }
    break;
  }
  default:
    break;
  }
}

// The static members outlive each fixture object, so they are reset for every test. The manual
// clock is on before fsm_start, so start-up already runs on it.
void SipStackHarness::SetUp()
{
  uaRecs.clear();
  trnspRecs.clear();
  answer = SendAnswer::UdpCnf;
  rejCause = SIPTRNSP_CAUSE_CONNECT_FAILED;
  context_ = g_main_context_new();
  fsm_useManualClock(true);
  // The last number of a row is the instance count; the FSM_SPEC_NONE row ends the table.
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SipTrans, &SipTrans_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 25}},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  ASSERT_TRUE(fsm_start(cfg, context_));
  // Index 24 is the last of the 25 instances. The bound of 200 turns a start that never completes
  // into a failed assertion, not a hang.
  for (int i = 0; i < 200 && !transData(24); i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_NE(transData(24), nullptr);
  // Taken after start-up, so recorded times count from the moment the instances are ready.
  t0 = fsm_getTimeMs();
}

void SipStackHarness::TearDown()
{
  fsm_stop();
  fsm_useManualClock(false);
  g_main_context_unref(context_);
}

// Null while the runtime, its table or the instance is not there, which lets SetUp use it as a
// readiness probe. The index must not be negative.
void *SipStackHarness::transData(int32_t index) const
{
  SysGlobalData *rt = sys_getGlobalData();
  SpecDesc *d = rt ? sys_getSpecDesc(rt, FSMSPEC_SipTrans) : nullptr;
  if (!d || !d->pInst || index > d->highInd)
    return nullptr;
  return d->pInst[index].pInstData;
}

// Sends the species a message from itself that carries fn, waits until it has run, then drains the
// loop so that replies are recorded before the caller asserts.
static void runIn(GMainContext *context, uint32_t spec, const std::function<void(FsmContext *)> &fn)
{
  bool done = false;
  std::function<void(FsmContext *)> wrap = [&](FsmContext *ctx) {
    fn(ctx);
    done = true;
  };
  // Only this pointer travels, and its size is what runIfAsked looks for.
  std::function<void(FsmContext *)> *pw = &wrap;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{spec, 0}, sizeof pw);
  memcpy(MsgBuf_getData(pBuf), &pw, sizeof pw);
  ASSERT_TRUE(sys_sendFarMsg(kRunMsg, spec, 0, spec, 0, pBuf));
  for (int i = 0; i < 1000 && !done; i++)
    g_main_context_iteration(context, FALSE);
  ASSERT_TRUE(done);
  while (g_main_context_iteration(context, FALSE)) {
  }
}

void SipStackHarness::inUa(const std::function<void(FsmContext *)> &fn)
{
  runIn(context_, FSMSPEC_SipUa, fn);
}

void SipStackHarness::inTrnsp(const std::function<void(FsmContext *)> &fn)
{
  runIn(context_, FSMSPEC_SipTrnsp, fn);
}

void SipStackHarness::configure()
{
  inUa([](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SIPIntConfig));
    auto *c = SipPayload<SIPIntConfig>(pBuf);
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
    c->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
    c->trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrLay, 0, pBuf);
  });
  ASSERT_EQ(ua(SIP_Config_Cnf).size(), 1u);
  // Cleared so that a test's counts do not include the configuration traffic.
  uaRecs.clear();
  trnspRecs.clear();
}

void SipStackHarness::request(const std::string &text, int32_t cookie)
{
  auto m = parseSipText(text);
  inUa([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
    auto *t = SipPayload<SipTransMsg>(pBuf);
    memset(static_cast<void *>(t), 0, sizeof *t);
    // A new request has no transaction yet, so the id is -1; the cookie is the caller's own mark.
    t->transId = -1;
    t->tuCookie = cookie;
    NetAddr_clear(&t->remote);
    NetAddr_clear(&t->local);
    SipMsg_copy(&t->msg, m.get());
    t->bSecure = 0;
    t->bVerified = 0;
    t->profileIndex = 0;
    fsm_sendMsg(ctx, SIPTrans_Req, FSMSPEC_SipTrLay, 0, pBuf);
  });
}

void SipStackHarness::receive(const std::string &text, const char *pSrc, int32_t socketId)
{
  auto m = parseSipText(text);
  inTrnsp([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspRecvMsgInd));
    auto *r = SipPayload<SipTrnspRecvMsgInd>(pBuf);
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->transId = -1;
    r->unused = -1;
    // Both addresses are marked UDP, whatever transport the message text names.
    NetAddr_initFromStringWithPort(&r->src, pSrc, NET_PROTO_UDP);
    NetAddr_initFromStringWithPort(&r->local, "192.0.2.1:5060", NET_PROTO_UDP);
    SipMsg_copy(&r->msg, m.get());
    r->localSocketId = socketId;
    fsm_sendMsg(ctx, SipTrnsp_Recv_Msg_Ind, FSMSPEC_SipTrLay, 0, pBuf);
  });
}

void SipStackHarness::respond(int32_t transId, const std::string &text, bool bProvisional)
{
  auto m = parseSipText(text);
  inUa([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
    auto *t = SipPayload<SipTransMsg>(pBuf);
    memset(static_cast<void *>(t), 0, sizeof *t);
    // Must be the id of the server transaction being answered. bProvisional changes only the
    // message id below, not the payload.
    t->transId = transId;
    t->tuCookie = 11;
    SipMsg_copy(&t->msg, m.get());
    t->bSecure = 0;
    t->bVerified = 0;
    t->profileIndex = 0;
    fsm_sendMsg(ctx, bProvisional ? SIPTrans_Prov_Res : SIPTrans_Res, FSMSPEC_SipTrLay, 0, pBuf);
  });
}

// Moves the clock, then handles everything that is ready, so the records are complete on return.
void SipStackHarness::advance(uint32_t ms)
{
  fsm_advanceClock(ms);
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

uint32_t SipStackHarness::now() const
{
  return fsm_getTimeMs() - t0;
}

// The pointers lead into uaRecs and go stale when a further message is recorded or the list is
// cleared, so query again after each step.
std::vector<const Rec *> SipStackHarness::ua(uint32_t msgId) const
{
  std::vector<const Rec *> v;
  for (const Rec &r : uaRecs)
    if (r.msgId == msgId)
      v.push_back(&r);
  return v;
}

std::vector<const Rec *> SipStackHarness::trnsp(uint32_t msgId) const
{
  std::vector<const Rec *> v;
  for (const Rec &r : trnspRecs)
    if (r.msgId == msgId)
      v.push_back(&r);
  return v;
}

std::vector<uint32_t> SipStackHarness::sendTimes(const std::string &startLine) const
{
  std::vector<uint32_t> v;
  // rfind at position 0 matches only the beginning, so "INVITE" finds the request but not a
  // response that names INVITE in a later header.
  for (const Rec &r : trnspRecs)
    if (r.msgId == SipTrnsp_Send_Msg_Req && r.sip.rfind(startLine, 0) == 0)
      v.push_back(r.atMs);
  return v;
}
