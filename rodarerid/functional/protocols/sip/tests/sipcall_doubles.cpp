/*
 * Stands in for the neighbours of the code under test and records each message they receive. The
 * doubles' state jobs all hand their message to record, which either runs a closure sent by the
 * test or stores a CallRec and gives the confirmations a caller waits for. A test's send goes
 * through in, which runs inside a double so that the message leaves from that double's address,
 * and then drains the main context. Records are static because the state jobs are free functions
 * without access to the fixture; start must run before anything else, since it creates the context
 * and empties them.
 */
#include "sipcall_doubles.h"

#include "sipframe.h"

std::vector<CallRec> SipCallHarness::recs;
uint32_t SipCallHarness::t0 = 0;

namespace
{

constexpr uint32_t kRunMsg = SIP_Log_Cmd;

// The payload is one pointer to a std::function on the sender's stack. The size check keeps an
// ordinary message with the same id from being read as such a pointer.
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
  if (runIfAsked(ctx))
    return;
  CallRec r{ctx->msgId,
            fsm_getTimeMs() - SipCallHarness::t0,
            {ctx->specId, ctx->ind},
            {ctx->srcSpec, ctx->srcInd},
            {},
            {}};
  if (ctx->pMsg) {
    auto *d = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(d, d + ctx->pMsg->size);
    // The byte copy alone would leave the texts of a SipMsg pointing into the message buffer,
    // while the record is read long after this job ends.
    SipBlock_copyRange(d, ctx->pMsg->size, r.payload.data());
    switch (ctx->msgId) {
    case SIPUA_Trans_Req:
      r.sip = encodeSipMsg(&reinterpret_cast<const SipUaTransReq *>(d)->msg);
      break;
    case SIPTrans_Req:
    case SIPTrans_Res:
    case SIPTrans_Prov_Res:
    case SIPTrans_200_Ack_Req:
    case SIPTrans_200_Ok_Req:
      r.sip = encodeSipMsg(&reinterpret_cast<const SipTransMsg *>(d)->msg);
      break;
    default:
      break;
    }
  }
  SipCallHarness::recs.push_back(std::move(r));
  // Configuration and reset are answered as the real neighbours do.
  if (ctx->msgId == SIP_Reset_To_Idle_Req && ctx->specId != FSMSPEC_SipStack)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  if (ctx->specId == FSMSPEC_SipTrLay && ctx->msgId == SIP_Int_Config_Req)
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  if (ctx->specId == FSMSPEC_SipTrLay && ctx->msgId == SIP_Config_Notice_Req)
    fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

} // namespace

void Double_stack_Active(FsmContext *ctx)
{
  record(ctx);
}
void Double_ua_Active(FsmContext *ctx)
{
  record(ctx);
}
void Double_trlay_Active(FsmContext *ctx)
{
  record(ctx);
}
void Double_evnotify_Active(FsmContext *ctx)
{
  record(ctx);
}
void Double_user_Active(FsmContext *ctx)
{
  record(ctx);
}

void SipCallHarness::start(const FsmCfgEntry *pCfg)
{
  recs.clear();
  context_ = g_main_context_new();
  fsm_useManualClock(true);
  ASSERT_TRUE(fsm_start(pCfg, context_));
  // Bounded rounds let the start-up messages run before t0 is taken, so recorded times count from
  // a settled system.
  for (int i = 0; i < 200; i++)
    g_main_context_iteration(context_, FALSE);
  t0 = fsm_getTimeMs();
}

void SipCallHarness::TearDown()
{
  fsm_stop();
  fsm_useManualClock(false);
  if (context_)
    g_main_context_unref(context_);
}

void SipCallHarness::drain()
{
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

void SipCallHarness::in(uint32_t spec, const std::function<void(FsmContext *)> &fn)
{
  bool done = false;
  // Only the address of wrap is sent, so this frame must live until the double has run it. That is
  // why the loop below waits for done, giving up after 1000 rounds, before the rest is drained.
  std::function<void(FsmContext *)> wrap = [&](FsmContext *ctx) {
    fn(ctx);
    done = true;
  };
  auto *pw = &wrap;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{spec, 0}, sizeof pw);
  memcpy(MsgBuf_getData(pBuf), &pw, sizeof pw);
  // Source and destination are the same double, so whatever fn sends through ctx carries that
  // double's address and replies come back to it.
  ASSERT_TRUE(sys_sendFarMsg(kRunMsg, spec, 0, spec, 0, pBuf));
  for (int i = 0; i < 1000 && !done; i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_TRUE(done);
  drain();
}

void SipCallHarness::send(uint32_t fromSpec, uint32_t msgId, FsmAddr to, const void *pData,
                          size_t size)
{
  in(fromSpec, [&](FsmContext *ctx) {
    MsgBuf *pBuf = nullptr;
    if (pData) {
      pBuf = fsm_getBuf(ctx, uint32_t(size));
      memcpy(MsgBuf_getData(pBuf), pData, size);
      SipBlock_copyRange(pData, size, MsgBuf_getData(pBuf));
    }
    fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
  });
}

void SipCallHarness::advance(uint32_t ms)
{
  fsm_advanceClock(ms);
  drain();
}

uint32_t SipCallHarness::now() const
{
  return fsm_getTimeMs() - t0;
}

// The pointers refer to elements of recs, so they hold only until the next message is recorded or
// the list is cleared.
std::vector<const CallRec *> SipCallHarness::got(uint32_t msgId) const
{
  std::vector<const CallRec *> v;
  for (const CallRec &r : recs)
    if (r.msgId == msgId)
      v.push_back(&r);
  return v;
}

const CallRec *SipCallHarness::last(uint32_t msgId) const
{
  auto v = got(msgId);
  return v.empty() ? nullptr : v.back();
}

void *SipCallHarness::instData(uint32_t spec, int32_t ind) const
{
  SysGlobalData *rt = sys_getGlobalData();
  SpecDesc *d = rt ? sys_getSpecDesc(rt, spec) : nullptr;
  if (!d || !d->pInst || ind > d->highInd)
    return nullptr;
  return d->pInst[ind].pInstData;
}

std::string SipCallHarness::stateOf(uint32_t spec, int32_t ind) const
{
  SpecDesc *d = sys_getSpecDesc(sys_getGlobalData(), spec);
  return d->pOps->stateName(d->pOps->stateIdOfJob(instData(spec, ind)));
}
