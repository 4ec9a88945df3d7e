#include "sipua_harness.h"

#include <algorithm>
#include <cstring>

#include "sipframe.h"
#include "sipua.h"

#include "kez_test_time.h"

std::vector<UaRec> SipUaHarness::recs;

extern const SpecOps SipUa_specOps, SipReg_specOps, SipStack_specOps, SipTrLay_specOps,
    SipDialog_specOps, SipEvNotify_specOps, SipOoSessionInfo_specOps, SipService_specOps;

namespace
{

constexpr uint32_t kRunMsg = SIP_Log_Cmd;

// The payload is the address of a std::function that stays with the caller, so that object must
// live until the call has been made; in() waits for this. Returns true when the message was used
// up this way and must not be recorded.
bool runIfAsked(FsmContext *ctx)
{
  if (ctx->msgId != kRunMsg || !ctx->pMsg || ctx->pMsg->size != sizeof(void *))
    return false;
  auto *fn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg));
  (*fn)(ctx);
  return true;
}

void record(FsmContext *ctx)
{
  // The destination is the instance now running, which lets at() tell the eleven dialogs apart.
  UaRec r{ctx->msgId, FsmAddr{ctx->srcSpec, ctx->srcInd}, FsmAddr{ctx->specId, ctx->ind}, {}, {}};
  if (ctx->pMsg) {
    auto *p = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(p, p + ctx->pMsg->size);
    // Works over the same range after the byte copy, with the record's payload as target; send()
    // keeps the same order when it fills a buffer.
    SipBlock_copyRange(p, ctx->pMsg->size, r.payload.data());
    void *d = MsgBuf_getData(ctx->pMsg);
    // The SIP text is encoded from the message buffer itself while it is still at hand. A payload
    // too short for its structure is still recorded, but with an empty sip.
    switch (ctx->msgId) {
    case SIPTrans_Req:
    case SIPTrans_Res:
    case SIPTrans_Prov_Res:
    case SIPTrans_Ind:
    case SIPTrans_Cnf:
    case SIPTrans_Prov_Cnf:
      if (ctx->pMsg->size >= sizeof(SipTransMsg))
        r.sip = encodeSipMsg(&static_cast<SipTransMsg *>(d)->msg);
      break;
    case SIPUA_Trans_Req:
      if (ctx->pMsg->size >= sizeof(SipUaTransReq))
        r.sip = encodeSipMsg(&static_cast<SipUaTransReq *>(d)->msg);
      break;
    case SIPUA_Recv_Invite_Req:
      if (ctx->pMsg->size >= sizeof(SipUaRecvInviteReq))
        r.sip = encodeSipMsg(&static_cast<SipUaRecvInviteReq *>(d)->invite);
      break;
    default:
      break;
    }
  }
  SipUaHarness::recs.push_back(std::move(r));
}

// Replies go to whoever sent the request and carry no payload. With bNotice false a configuration
// notice is recorded by the caller but gets no answer.
void answerConfig(FsmContext *ctx, bool bNotice)
{
  switch (ctx->msgId) {
  case SIP_Int_Config_Req:
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SIP_Config_Notice_Req:
    if (bNotice)
      fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  case SIP_Reset_To_Idle_Req:
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
    break;
  default:
    break;
  }
}

} // namespace

void UaStandin_SipStack_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    record(ctx);
}

void UaStandin_SipTrLay_Active(FsmContext *ctx)
{
  if (runIfAsked(ctx))
    return;
  // Recording comes before answering, so the request is already in the list when its confirmation
  // is handled.
  record(ctx);
  answerConfig(ctx, true);
}

void UaStandin_SipDialog_Active(FsmContext *ctx)
{
  if (runIfAsked(ctx))
    return;
  record(ctx);
  answerConfig(ctx, false);
}

void UaStandin_SipEvNotify_Active(FsmContext *ctx)
{
  if (runIfAsked(ctx))
    return;
  record(ctx);
  if (ctx->msgId == SIP_Config_Notice_Req)
    fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  if (ctx->msgId == SIP_UnRegister_And_UnSubscribe_Req)
    fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void UaStandin_SipOoSessionInfo_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    record(ctx);
}

void UaStandin_SipService_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    record(ctx);
}

// Builds the species table, starts the runtime and returns only when the instances are up and the
// start-up messages have been handled.
void SipUaHarness::SetUp()
{
  recs.clear();
  context_ = g_main_context_new();
  // Set before fsm_start, so that start-up already runs on the test clock.
  fsm_useManualClock(true);
  auto range = [](int32_t n) { return FsmSpecParams{-1, nullptr, nullptr, 0, 0, n}; };
  // Each species' operations: a stand-in's, or the real process where the test binary
  // links no stand-in for it.
  std::vector<FsmCfgEntry> cfg = {
      {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, range(4)},
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, range(11)},
      {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipOoSessionInfo, &SipOoSessionInfo_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, range(1)},
  };
  // The test's own species go in before the closing entry, which must stay last because it ends
  // the table.
  addSpecies(cfg);
  cfg.push_back({FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}});
  // Static, so the table handed to fsm_start outlives this function; the next SetUp replaces it.
  static std::vector<FsmCfgEntry> s_cfg;
  s_cfg = cfg;
  ASSERT_TRUE(fsm_start(s_cfg.data(), context_));
  // Instances appear as the context is iterated. SipService is the last of the base entries, so
  // its data is taken as the sign that they exist.
  for (int i = 0; i < 200 && !instData(FSMSPEC_SipService, 0); i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_NE(instData(FSMSPEC_SipService, 0), nullptr);
  drain();
}

void SipUaHarness::TearDown()
{
  // The runtime is stopped before the context it was started on is released.
  fsm_stop();
  fsm_useManualClock(false);
  g_main_context_unref(context_);
}

// Returns null while the runtime, the species or its instance table does not exist yet, or when
// ind lies above the highest instance, so it can be polled during start-up.
void *SipUaHarness::instData(uint32_t spec, int32_t ind) const
{
  SysGlobalData *rt = sys_getGlobalData();
  SpecDesc *d = rt ? sys_getSpecDesc(rt, spec) : nullptr;
  if (!d || !d->pInst || ind > d->highInd)
    return nullptr;
  return d->pInst[ind].pInstData;
}

void SipUaHarness::drain()
{
  // Ends at the first iteration that finds nothing to do, without waiting for real time; the limit
  // stops it if messages keep producing messages.
  for (int i = 0; i < 10000 && g_main_context_iteration(context_, FALSE); i++) {
  }
}

void SipUaHarness::in(uint32_t spec, const std::function<void(FsmContext *)> &fn)
{
  bool done = false;
  std::function<void(FsmContext *)> wrap = [&](FsmContext *ctx) {
    fn(ctx);
    done = true;
  };
  auto *pw = &wrap;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{spec, 0}, sizeof pw);
  memcpy(MsgBuf_getData(pBuf), &pw, sizeof pw);
  ASSERT_TRUE(sys_sendFarMsg(kRunMsg, spec, 0, spec, 0, pBuf));
  for (int i = 0; i < 1000 && !done; i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_TRUE(done);
  drain();
}

void SipUaHarness::send(uint32_t fromSpec, uint32_t msgId, uint32_t toSpec, int32_t toInd,
                        const void *pData, uint32_t size)
{
  in(fromSpec, [&](FsmContext *ctx) {
    MsgBuf *pBuf = nullptr;
    // Without data the message goes out with no buffer at all, and size is ignored.
    if (pData) {
      pBuf = fsm_getBuf(ctx, size);
      memcpy(MsgBuf_getData(pBuf), pData, size);
      SipBlock_copyRange(pData, size, MsgBuf_getData(pBuf));
    }
    fsm_sendMsg(ctx, msgId, toSpec, toInd, pBuf);
  });
}

SIPIntConfig SipUaHarness::baseConfig()
{
  SIPIntConfig c;
  memset(static_cast<void *>(&c), 0, sizeof c);
  c.stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
  c.uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  c.trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  c.trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
  c.evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
  c.serviceAddr = FsmAddr{FSMSPEC_SipService, 0};
  c.profile.bSet = 1;
  c.profile.addressType = 0;
  c.profile.registrar.expires = 3600;
  snprintf(c.profile.registrar.loginName, sizeof c.profile.registrar.loginName, "alice");
  snprintf(c.profile.registrar.password, sizeof c.profile.registrar.password, "secret");
  c.profile.sipPort = 5070;
  c.profile.tlsPort = 5071;
  NetAddr_initFromString(&c.profile.ifAddrV4, "192.0.2.1", 5070, NET_PROTO_TCP);
  c.profile.defaultTransport = SIP_DEFAULT_TRNSP_TCP;
  snprintf(c.profile.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN, "192.0.2.9:5060");
  c.profile.maxRegistrations = 1;
  c.bInstanceValid = 0;
  return c;
}

void SipUaHarness::configure(const std::function<void(SIPIntConfig &)> &edit)
{
  SIPIntConfig c = baseConfig();
  if (edit)
    edit(c);
  // Counting from the earlier confirmations lets a test configure more than once: with one already
  // recorded, the wait is for the second. The check after it fails if more than one new
  // confirmation came.
  size_t before = at(FSMSPEC_SipStack, SIP_Config_Cnf).size();
  send(FSMSPEC_SipStack, SIP_Int_Config_Req, FSMSPEC_SipUa, 0, &c, sizeof c);
  ASSERT_TRUE(pump([&] { return at(FSMSPEC_SipStack, SIP_Config_Cnf).size() > before; }));
  ASSERT_EQ(at(FSMSPEC_SipStack, SIP_Config_Cnf).size(), before + 1);
}

void SipUaHarness::fromTrLay(uint32_t msgId, const std::string &sip, int32_t cookie,
                             int32_t transId, const NetAddr *pRemote)
{
  auto m = parseSipText(sip);
  in(FSMSPEC_SipTrLay, [&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
    auto *t = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->transId = transId;
    t->tuCookie = cookie;
    if (pRemote)
      NetAddr_copy(&t->remote, pRemote);
    else
      NetAddr_clear(&t->remote);
    NetAddr_clear(&t->local);
    SipMsg_copy(&t->msg, m.get());
    fsm_sendMsg(ctx, msgId, FSMSPEC_SipUa, 0, pBuf);
  });
}

void SipUaHarness::challenge(const SipMsg *pRequest, const std::string &response, int32_t cookie)
{
  auto m = parseSipText(response);
  in(FSMSPEC_SipTrLay, [&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransAuthChallenge));
    auto *c = static_cast<SipTransAuthChallenge *>(MsgBuf_getData(pBuf));
    // The same transaction id that fromTrLay uses by default.
    c->transId = 3;
    c->tuCookie = cookie;
    NetAddr_clear(&c->remote);
    SipMsg_copy(&c->request, pRequest);
    SipMsg_copy(&c->response, m.get());
    fsm_sendMsg(ctx, SIPTrans_Auth_Challenge, FSMSPEC_SipUa, 0, pBuf);
  });
}

void SipUaHarness::transRej(int32_t cookie, int32_t cause, int32_t transId)
{
  SipTransRej r;
  memset(&r, 0, sizeof r);
  r.transId = transId;
  r.tuCookie = cookie;
  r.cause = cause;
  NetAddr_clear(&r.addr);
  send(FSMSPEC_SipTrLay, SIPTrans_Rej, FSMSPEC_SipUa, 0, &r, sizeof r);
}

// Small steps let timers that are set while handling an earlier one fall due in turn. The last
// step is shortened to fit: 1000 ms in steps of 300 gives 300, 300, 300 and 100. A step of 0 makes
// one jump.
void SipUaHarness::advance(uint32_t ms, uint32_t step)
{
  if (step == 0)
    step = ms;
  for (uint32_t t = 0; t < ms; t += step) {
    fsm_advanceClock(std::min(step, ms - t));
    drain();
  }
}

bool SipUaHarness::pump(const std::function<bool()> &pred, int timeoutMs)
{
  // The monotonic clock counts microseconds, hence the factor. It is real time, unaffected by the
  // manual clock.
  gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(timeoutMs) * 1000;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // time-out of 0.
  while (!pred()) {
    if (g_get_monotonic_time() > end)
      return false;
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(500);
  }
  return true;
}

// The pointers lead into recs in order of arrival. They stop being valid when the list is cleared
// or grows, so read them before sending anything more.
std::vector<const UaRec *> SipUaHarness::at(uint32_t spec, uint32_t msgId) const
{
  std::vector<const UaRec *> v;
  for (const UaRec &r : recs)
    if (r.dst.specId == spec && r.msgId == msgId)
      v.push_back(&r);
  return v;
}

std::vector<const UaRec *> SipUaHarness::at(uint32_t spec, int32_t ind, uint32_t msgId) const
{
  std::vector<const UaRec *> v;
  for (const UaRec &r : recs)
    if (r.dst.specId == spec && r.dst.ind == ind && r.msgId == msgId)
      v.push_back(&r);
  return v;
}
