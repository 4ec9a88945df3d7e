// Received bytes through the codec into the user agent as the transaction layer hands them
// up: requests in and out of dialog, responses, challenges and failures under any cookie.
// The registration, event and out-of-session processes are the real ones; the stack, the
// transaction layer and the dialogs are stand-ins. Nothing may abort, hang or overrun.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sipevnotify.h"
#include "sipframe.h"
#include "sipua.h"
#include "sipua_route_fuzz.h"

extern const SpecOps SipUa_specOps, SipReg_specOps, SipEvNotify_specOps, SipOoSessionInfo_specOps,
    SipService_specOps, SipStack_specOps, SipTrLay_specOps, SipDialog_specOps;

// Confirmations sent to the stack end here, as nothing in the fuzzer waits for them.
void FuzzUa_SipStack_Active(FsmContext *) {}

void FuzzUa_SipTrLay_Active(FsmContext *ctx)
{
  if (ctx->msgId == SIP_Int_Config_Req)
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  else if (ctx->msgId == SIP_Config_Notice_Req)
    fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  else if (ctx->msgId == SIP_Reset_To_Idle_Req)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

// Unlike the transaction layer above, the dialogs leave a configuration notice unanswered.
void FuzzUa_SipDialog_Active(FsmContext *ctx)
{
  if (ctx->msgId == SIP_Int_Config_Req)
    fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  else if (ctx->msgId == SIP_Reset_To_Idle_Req)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

namespace
{

GMainContext *g_context = nullptr;

void drain()
{
  // The limit ends the loop even when handlers go on sending messages to each other.
  for (int i = 0; i < 100000 && g_main_context_iteration(g_context, FALSE); i++) {
  }
}

// Names from as the sender without running inside that species, and handles the message with all
// that follows from it before returning, so successive posts take effect in order.
void post(uint32_t msgId, uint32_t from, uint32_t to, const void *pData, uint32_t size)
{
  MsgBuf *pBuf = nullptr;
  if (pData) {
    pBuf = sys_getBuf(FsmAddr{from, 0}, size);
    memcpy(MsgBuf_getData(pBuf), pData, size);
  }
  sys_sendFarMsg(msgId, to, 0, from, 0, pBuf);
  drain();
}

// Brings the agent to the state in which inputs meet it: configured, then asked to register, then
// with a subscription requested. Configuration is posted first because the other two requests
// build on it.
void start()
{
  SipMsg_setDecodeWarnings(false);
  g_context = g_main_context_new();
  fsm_useManualClock(true);
  auto range = [](int32_t n) { return FsmSpecParams{-1, nullptr, nullptr, 0, 0, n}; };
  // Static, so the table remains after this function returns.
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, range(4)},
      {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipOoSessionInfo, &SipOoSessionInfo_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, range(1)},
      {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, range(11)},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  if (!fsm_start(cfg, g_context))
    abort();
  for (int i = 0; i < 1000; i++)
    g_main_context_iteration(g_context, FALSE);
  SIPIntConfig c;
  memset(static_cast<void *>(&c), 0, sizeof c);
  c.stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
  c.uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  c.trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  c.evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
  c.serviceAddr = FsmAddr{FSMSPEC_SipService, 0};
  c.profile.bSet = 1;
  c.profile.addressType = 0;
  c.profile.registrar.expires = 3600;
  snprintf(c.profile.registrar.loginName, sizeof c.profile.registrar.loginName, "alice");
  snprintf(c.profile.registrar.password, sizeof c.profile.registrar.password, "secret");
  c.profile.sipPort = 5070;
  NetAddr_initFromString(&c.profile.ifAddrV4, "192.0.2.1", 5070, NET_PROTO_TCP);
  snprintf(c.profile.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN, "192.0.2.9:5060");
  c.profile.maxRegistrations = 1;
  c.extOptions[0] = 0; // REFER allowed
  c.extOptions[1] = 1; // replaces
  c.extOptionCount = 2;
  post(SIP_Int_Config_Req, FSMSPEC_SipStack, FSMSPEC_SipUa, &c, sizeof c);
  SipRegisterReq r;
  memset(&r, 0, sizeof r);
  snprintf(r.aor, sizeof r.aor, "sip:alice@example.org");
  post(SIP_Register_Req, FSMSPEC_SipStack, FSMSPEC_SipUa, &r, sizeof r);
  // Static storage starts out zeroed, so only the fields that matter are filled in.
  static SipEvNotifySubscribeReq s;
  s.ids[0] = 1;
  snprintf(s.event, sizeof s.event, "presence");
  s.expires = 600;
  snprintf(s.addr.toUri, sizeof s.addr.toUri, "sip:bob@example.org");
  snprintf(s.addr.fromUri, sizeof s.addr.fromUri, "sip:alice@example.org");
  post(SipEvNotify_Subscribe_Req, FSMSPEC_SipStack, FSMSPEC_SipEvNotify, &s, sizeof s);
  fsm_advanceClock(300);
  drain();
}

} // namespace

// Byte 0 picks the kind of message, bytes 1 to 4 are the cookie, byte 5 gives the clock advance
// and also the transaction id and cause where those are used, and the rest is the SIP text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The initialiser runs start() once, on the first input. The agent then lives on, so what an
  // input does can depend on those before it.
  static bool started = (start(), true);
  (void)started;
  static SipMsg msg;
  static SipPartialDecoder decoder;
  static SipTransAuthChallenge challenge;
  if (size < 6 || size > 60000)
    return 0;
  const uint8_t kind = data[0] % 7;
  int32_t cookie;
  // Copied bytewise because data + 1 need not be aligned for an int32_t.
  memcpy(&cookie, data + 1, 4);
  const uint8_t advance = data[5];
  SipPartialDecoder_reset(&decoder, &msg);
  uint32_t rem = 0;
  int r = SipPartialDecoder_process(&decoder, reinterpret_cast<const char *>(data + 6),
                                    uint32_t(size - 6), false, &rem);
  // Flawed messages go on to the agent as well as complete ones; only text that yields neither is
  // dropped, whatever the kind.
  if (r != SIP_PARTIAL_COMPLETE && r != SIP_PARTIAL_FLAWED)
    return 0;
  if (kind == 5) {
    SipTransRej j;
    memset(&j, 0, sizeof j);
    // Gives -1 to 28, so that the value for no transaction occurs too. A byte of 31 makes
    // transaction 0 and, below, cause 7.
    j.transId = data[5] % 30 - 1;
    j.tuCookie = cookie;
    j.cause = data[5] % 12;
    NetAddr_clear(&j.addr);
    post(SIPTrans_Rej, FSMSPEC_SipTrLay, FSMSPEC_SipUa, &j, sizeof j);
  } else if (kind == 3) {
    challenge.transId = 3;
    challenge.tuCookie = cookie;
    NetAddr_clear(&challenge.remote);
    SipMsg_copy(&challenge.response, &msg);
    // The input holds only one message, which serves as the response. The request it answers is
    // made up from the same headers, with the method taken from CSeq, or REGISTER when CSeq gives
    // none.
    SipMsg_initRequest(&challenge.request);
    SipMsg_copyHeadersExcept(&challenge.request, &msg, nullptr);
    SipMsg_setMethodId(&challenge.request, SipMsg_cseqMethodId(&msg) >= 0
                                               ? SipMsg_cseqMethodId(&msg)
                                               : SIP_METHOD_REGISTER);
    post(SIPTrans_Auth_Challenge, FSMSPEC_SipTrLay, FSMSPEC_SipUa, &challenge, sizeof challenge);
  } else {
    // Indexed by kind. The zeros at 3 and 5 only hold the places of the challenge and the failure,
    // which the branches above have taken.
    static const uint32_t kIds[] = {
        SIPTrans_Ind,        SIPTrans_Cnf, SIPTrans_Prov_Cnf, 0, SIPTrans_200_Ok_Ind, 0,
        SIPTrans_200_Ack_Ind};
    static SipTransMsg t;
    memset(static_cast<void *>(&t), 0, sizeof t);
    t.transId = data[5] % 30 - 1;
    t.tuCookie = cookie;
    NetAddr_clear(&t.remote);
    NetAddr_clear(&t.local);
    SipMsg_copy(&t.msg, &msg);
    post(kIds[kind], FSMSPEC_SipTrLay, FSMSPEC_SipUa, &t, sizeof t);
  }
  // Moves the clock by 0 to 51000 ms, so that timers started by this input can run out before the
  // next one.
  fsm_advanceClock(uint32_t(advance) * 200);
  drain();
  return 0;
}
