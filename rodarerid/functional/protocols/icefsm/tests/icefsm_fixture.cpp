/*
 * Runs two instances of the ICE process against each other, with a fake connection handler as the
 * network between them. A check sent by one instance is encoded as real STUN bytes and delivered
 * to the other; the response finds its way back through the transaction id noted when the check
 * left. Messages to the connection handler and to the requester are also recorded for the tests to
 * inspect. Tests act through inJob, which runs a function inside the requester's job and then lets
 * the resulting messages run. Time moves only when a test advances the manual clock.
 */
#include "icefsm_fixture.h"

#include <cstring>

#include "icefakeconn_fsmtab.h"
#include "icefsm_fsmtab.h"
#include "icetestreq_fsmtab.h"
#include "stunlib.h"

// Static because the process functions below are free functions without a fixture pointer; SetUp
// empties them so that no test sees another's records.
std::vector<Rec> IcefsmTest::connRecs;
std::vector<Rec> IcefsmTest::reqRecs;
bool IcefsmTest::dropChecks = false;
std::vector<std::pair<std::string, std::string>> IcefsmTest::relaySockets;

namespace
{

// Carries a std::function<void(FsmContext *)> * into the requester's job.
constexpr uint32_t kRunMsg = SIP_Config_Req;

// Remembers who sent a check and between which addresses, as the response message does not say
// which instance asked.
struct Flight {
  int fromInst;
  StunMsgId id;
  NetAddr dest;
  NetAddr src;
};
std::vector<Flight> g_flights;

// Takes its own copy of the payload, since tests read the records long after the job that received
// the message. A message without a buffer gives an empty payload.
Rec record(FsmContext *ctx)
{
  Rec r{ctx->msgId, FsmAddr{ctx->srcSpec, ctx->srcInd}, {}};
  if (ctx->pMsg) {
    const uint8_t *p = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(p, p + ctx->pMsg->size);
    SipBlock_copyRange(p, ctx->pMsg->size, r.payload.data());
  }
  return r;
}

// The text includes the port, so the first strings in relaySockets must be written as address and
// port to match.
std::string addrText(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  return a.type != NETADDR_TYPE_UNSET && NetAddr_toString(&a, buf, sizeof buf, true) ? buf : "";
}

// A check of instance `from` becomes real STUN bytes arriving at the other instance.
void carryCheck(FsmContext *ctx, int from, const CONN_SEND_STUN_BINDING_REQ *r)
{
  // Noted before the drop test, so a dropped check still has an entry here, just as it is still
  // recorded in connRecs.
  g_flights.push_back(Flight{from, r->transId, r->dest, r->src});
  if (IcefsmTest::dropChecks)
    return;
  StunMessage m{};
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  m.msgHdr.id = r->transId;
  stunlib_addUserName(&m, r->username, ' ');
  m.hasPriority = true;
  m.priority = r->priority;
  m.hasUseCandidate = r->bUseCandidate;
  if (r->bControlling) {
    m.hasControlling = true;
    m.controlling = r->tieBreaker;
  } else {
    m.hasControlled = true;
    m.controlled = r->tieBreaker;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(ICE_STUN_BINDING_REQUEST_IND));
  auto *ind = static_cast<ICE_STUN_BINDING_REQUEST_IND *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(ind), 0, sizeof *ind);
  // The password of the request keys the integrity value, so the receiver's authentication runs
  // for real and fails if the two sides' credentials differ.
  ind->rawLen = uint16_t(stunlib_EncodeMessage(&m, ind->raw, sizeof ind->raw,
                                               reinterpret_cast<const uint8_t *>(r->password),
                                               uint32_t(strlen(r->password)), false, false));
  NetAddr_copy(&ind->dst, &r->dest);
  // The destination port serves as connection id, in line with the user values the ICE process
  // gives its candidates.
  ind->connId = NetAddr_getIpPort(&r->dest);
  for (const auto &rs : IcefsmTest::relaySockets)
    if (rs.first == addrText(r->dest)) {
      // For a relayed address the check arrives on the socket paired with it in relaySockets, and
      // dst names that socket. connId keeps the port of the relayed address.
      ind->bViaRelay = 1;
      NetAddr_initFromIPv4StringWithPort(&ind->dst, rs.second.c_str(), NET_PROTO_UDP);
    }
  NetAddr_copy(&ind->src, &r->src);
  g_strlcpy(ind->username, r->username, sizeof ind->username);
  ind->priority = r->priority;
  ind->bUseCandidate = r->bUseCandidate;
  ind->bControlling = r->bControlling;
  ind->bControlled = !r->bControlling;
  ind->tieBreaker = r->tieBreaker;
  ind->transId = r->transId;
  ind->componentId = r->componentId;
  // With two instances numbered 0 and 1, 1 - from is the other one.
  fsm_sendMsg(ctx, ICE_STUN_Binding_Request_Ind, FSMSPEC_ice_fsm, 1 - from, pBuf);
}

void carryResponse(FsmContext *ctx, const CONN_SEND_STUN_BINDING_RESP *r)
{
  for (const Flight &f : g_flights) {
    // The first flight with the same id wins; a response that matches none is dropped without a
    // message.
    if (memcmp(f.id.octet, r->transId.octet, sizeof f.id.octet) != 0)
      continue;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(ICE_STUN_BINDING_CNF));
    auto *cnf = static_cast<ICE_STUN_BINDING_CNF *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(cnf), 0, sizeof *cnf);
    // Turns the 0 that stands for success back into 200; an error such as 401 passes through.
    cnf->code = r->errorCode ? r->errorCode : 200;
    cnf->transId = r->transId;
    NetAddr_copy(&cnf->respSrc, &f.dest);
    NetAddr_copy(&cnf->reqSrc, &f.src);
    NetAddr_copy(&cnf->mapped, &r->mapped);
    fsm_sendMsg(ctx, ICE_STUN_Binding_Cnf, FSMSPEC_ice_fsm, f.fromInst, pBuf);
    return;
  }
}

} // namespace

void FakeConn_Active(FsmContext *ctx)
{
  IcefsmTest::connRecs.push_back(record(ctx));
  // Messages from any other process get -1, so a check from them is recorded but not carried.
  int from = ctx->srcSpec == FSMSPEC_ice_fsm ? ctx->srcInd : -1;
  if (ctx->msgId == CONN_Send_STUN_Binding_Req && from >= 0)
    carryCheck(ctx, from,
               static_cast<const CONN_SEND_STUN_BINDING_REQ *>(MsgBuf_getData(ctx->pMsg)));
  else if (ctx->msgId == CONN_Send_STUN_Binding_Resp && !IcefsmTest::dropChecks)
    carryResponse(ctx, static_cast<const CONN_SEND_STUN_BINDING_RESP *>(MsgBuf_getData(ctx->pMsg)));
}

// A kRunMsg buffer holds only a pointer to the function, not the function, so the sender must keep
// it alive until it has run. Everything else is recorded.
void IceReq_Active(FsmContext *ctx)
{
  if (ctx->msgId == kRunMsg) {
    auto *fn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg));
    (*fn)(ctx);
    return;
  }
  IcefsmTest::reqRecs.push_back(record(ctx));
}

void IcefsmTest::SetUp()
{
  connRecs.clear();
  reqRecs.clear();
  g_flights.clear();
  relaySockets.clear();
  dropChecks = false;
  context_ = g_main_context_new();
  // Switched on before the start, so that timers never depend on real time.
  fsm_useManualClock(true);
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_ice_fsm, &ice_fsm_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 2}},
      {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  ASSERT_TRUE(fsm_start(cfg, context_));
  // The instances exist once the start-up idle has run.
  for (int i = 0; i < 100 && !data(1); i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_NE(data(1), nullptr);
}

void IcefsmTest::TearDown()
{
  // The processes stop before the context they run on is released.
  fsm_stop();
  fsm_useManualClock(false);
  g_main_context_unref(context_);
}

// Sends a pointer to a function on this stack frame, and therefore drives the main context until
// that function has set done. The bound of 1000 turns makes a job that never runs fail the test
// instead of hanging it.
void IcefsmTest::inJob(const std::function<void(FsmContext *)> &fn)
{
  const std::function<void(FsmContext *)> *p = &fn;
  bool done = false;
  std::function<void(FsmContext *)> wrap = [&](FsmContext *ctx) {
    (*p)(ctx);
    done = true;
  };
  std::function<void(FsmContext *)> *pw = &wrap;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_SipTest, 0}, sizeof pw);
  memcpy(MsgBuf_getData(pBuf), &pw, sizeof pw);
  ASSERT_TRUE(sys_sendFarMsg(kRunMsg, FSMSPEC_SipTest, 0, FSMSPEC_SipTest, 0, pBuf));
  for (int i = 0; i < 1000 && !done; i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_TRUE(done);
  // Let everything it sent run.
  for (int i = 0; i < 50; i++)
    g_main_context_iteration(context_, FALSE);
}

// The payload is copied into the buffer inside the job, where a context to send from exists.
// Without a payload the message goes out with a null buffer, as for the allocate request.
void IcefsmTest::send(int inst, uint32_t msgId, const void *pPayload, size_t size)
{
  inJob([&](FsmContext *ctx) {
    MsgBuf *pBuf = nullptr;
    if (pPayload) {
      pBuf = fsm_getBuf(ctx, uint32_t(size));
      memcpy(MsgBuf_getData(pBuf), pPayload, size);
      SipBlock_copyRange(pPayload, size, MsgBuf_getData(pBuf));
    }
    fsm_sendMsg(ctx, msgId, FSMSPEC_ice_fsm, inst, pBuf);
  });
}

void IcefsmTest::allocate(int inst)
{
  send(inst, ICE_Allocate_Req);
}

void IcefsmTest::setLocal(int inst, const std::string &sdp, bool controlling, uint32_t userId)
{
  auto p = std::make_unique<ICE_SET_LOCAL_SDP>();
  memset(static_cast<void *>(p.get()), 0, sizeof *p);
  p->userId = userId;
  SipBody_setText(&p->sdp, sdp.data(), uint32_t(sdp.size()));
  p->controlling = controlling;
  send(inst, ICE_Set_Local_Sdp, p.get(), sizeof *p);
}

void IcefsmTest::setRemote(int inst, const std::string &sdp)
{
  auto p = std::make_unique<ICE_SET_REMOTE_SDP>();
  SipBody_setText(&p->sdp, sdp.data(), uint32_t(sdp.size()));
  send(inst, ICE_Set_Remote_Sdp, p.get(), sizeof *p);
}

// The condition is tested before each step of 20 ms, so one that already holds costs no time and
// returns 0. The limit is rounded up to whole steps: 50 ms without success returns 60. The turns
// after each step let the expired timers' messages run.
int IcefsmTest::advanceUntil(const std::function<bool()> &pred, int ms)
{
  int t = 0;
  while (!pred() && t < ms) {
    fsm_advanceClock(20);
    for (int i = 0; i < 20; i++)
      g_main_context_iteration(context_, FALSE);
    t += 20;
  }
  return t;
}

void IcefsmTest::advance(int ms)
{
  advanceUntil([] { return false; }, ms);
}

// Null until the processes have started and the instance exists, which is what the waiting loop in
// SetUp tests.
IceFsmData *IcefsmTest::data(int inst)
{
  SysGlobalData *rt = sys_getGlobalData();
  SpecDesc *d = rt ? sys_getSpecDesc(rt, FSMSPEC_ice_fsm) : nullptr;
  if (!d || !d->pInst || inst > d->highInd)
    return nullptr;
  return static_cast<IceFsmData *>(d->pInst[inst].pInstData);
}

// A negative fromInst matches any sender. The pointers lead into connRecs and become invalid once
// another message is recorded, so use them before driving the processes further.
std::vector<const Rec *> IcefsmTest::conn(uint32_t msgId, int fromInst) const
{
  std::vector<const Rec *> out;
  for (const Rec &r : connRecs)
    if (r.msgId == msgId && (fromInst < 0 || r.src.ind == fromInst))
      out.push_back(&r);
  return out;
}

int IcefsmTest::countConn(uint32_t msgId, int fromInst) const
{
  return int(conn(msgId, fromInst).size());
}

int IcefsmTest::countReq(uint32_t msgId) const
{
  int n = 0;
  for (const Rec &r : reqRecs)
    n += r.msgId == msgId;
  return n;
}
