// Received SIP messages fed into a dialog in each phase of a call: an outgoing call waiting
// for its answer, an incoming call ringing, a confirmed call. The first byte picks the phase
// and how the message arrives; the rest is decoded as a SIP message. Then time runs on and
// the dialog is reset. Nothing may abort, leak or touch memory outside its buffers.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "double_evnotify_fsmtab.h"
#include "double_stack_fsmtab.h"
#include "double_trlay_fsmtab.h"
#include "double_ua_fsmtab.h"
#include "sipdialog.h"
#include "sipcall_doublejobs.h"
#include "sipdialog_fsmtab.h"
#include "sipframe.h"

namespace
{

constexpr uint32_t kRunMsg = SIP_Log_Cmd;
const FsmAddr kDlg{FSMSPEC_SipDialog, 0};
GMainContext *g_context = nullptr;

// Records nothing: it runs closures for the fuzzer and confirms resets, which is all the
// neighbours do by themselves.
void doubleJob(FsmContext *ctx)
{
  if (ctx->msgId == kRunMsg && ctx->pMsg && ctx->pMsg->size == sizeof(void *)) {
    (**static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg)))(ctx);
    return;
  }
  if (ctx->msgId == SIP_Reset_To_Idle_Req && ctx->specId != FSMSPEC_SipStack)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void drain()
{
  while (g_main_context_iteration(g_context, FALSE)) {
  }
}

// The message carries the address of f, a local copy. Draining before the return gives the double
// its chance to run it while f still exists.
void inUa(const std::function<void(FsmContext *)> &fn)
{
  std::function<void(FsmContext *)> f = fn;
  auto *pf = &f;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_SipUa, 0}, sizeof pf);
  memcpy(MsgBuf_getData(pBuf), &pf, sizeof pf);
  sys_sendFarMsg(kRunMsg, FSMSPEC_SipUa, 0, FSMSPEC_SipUa, 0, pBuf);
  drain();
}

// Fills the payload in its final buffer, so texts that point into a SipMsg's own pool stay valid.
// Zeroing first gives defined values to the fields that fill leaves alone; an empty fill sends the
// zeroed record.
template <typename T> void send(uint32_t msgId, const std::function<void(T *)> &fill)
{
  inUa([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, uint32_t(sizeof(T)));
    T *p = static_cast<T *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(p), 0, sizeof(T));
    if (fill)
      fill(p);
    fsm_sendMsg(ctx, msgId, kDlg.specId, kDlg.ind, pBuf);
  });
}

void sendEmpty(uint32_t msgId)
{
  inUa([&](FsmContext *ctx) { fsm_sendMsg(ctx, msgId, kDlg.specId, kDlg.ind, nullptr); });
}

// A flawed message counts as decoded too, so that malformed input still reaches the dialog instead
// of being dropped here.
bool parse(const char *text, size_t len, SipMsg *m)
{
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m);
  uint32_t rem = 0;
  int r = SipPartialDecoder_process(d.get(), text, uint32_t(len), false, &rem);
  return r == SIP_PARTIAL_COMPLETE || r == SIP_PARTIAL_FLAWED;
}

// Runs once per process. The state machines then live on across inputs, which is why each input
// ends by resetting the dialog.
void start()
{
  SipMsg_setDecodeWarnings(false);
  g_context = g_main_context_new();
  fsm_useManualClock(true);
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  if (!fsm_start(cfg, g_context))
    abort();
  for (int i = 0; i < 200; i++)
    g_main_context_iteration(g_context, FALSE);
  // The machines are stopped before the context they were started on is released.
  atexit([] {
    fsm_stop();
    fsm_useManualClock(false);
    g_main_context_unref(g_context);
  });
}

// Sent before each input's call is set up. The addresses make the doubles the dialog's neighbours,
// so whatever it sends ends in doubleJob.
void configure()
{
  send<SIPIntConfig>(SIP_Int_Config_Req, [](SIPIntConfig *c) {
    c->stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
    c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
    c->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
    c->evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
    c->profile.addressType = 0;
    c->profile.sipPort = 5060;
    c->profile.tlsPort = 5061;
    NetAddr_initFromStringWithPort(&c->profile.ifAddrV4, "192.0.2.10:0", NET_PROTO_UDP);
    c->profile.defaultTransport = SIP_DEFAULT_TRNSP_TCP;
  });
}

// Opens the incoming call and also serves as the request inside the authentication challenge.
// Callers pass sizeof minus one to leave out the closing null byte.
const char kInvite[] = "INVITE sip:alice@192.0.2.10 SIP/2.0\r\n"
                       "Via: SIP/2.0/TCP 192.0.2.20;branch=z9hG4bKf1\r\n"
                       "From: <sip:bob@example.com>;tag=bobtag\r\n"
                       "To: <sip:alice@example.com>\r\n"
                       "Call-ID: fuzz@192.0.2.20\r\nCSeq: 1 INVITE\r\n"
                       "Contact: <sip:bob@192.0.2.20>\r\nContent-Length: 0\r\n\r\n";

// Leaves the dialog with an INVITE sent and no answer, so the fuzzed message arrives while it
// waits.
void callOut()
{
  send<SipUaInviteReq>(SIPUA_Invite_Req, [](SipUaInviteReq *r) {
    r->hdr = SipApiHeader{1, 0, 1};
    strcpy(r->from, "sip:alice@example.com");
    strcpy(r->to, "sip:bob@example.com");
    strcpy(r->requestUri, "sip:bob@example.com");
    strcpy(r->contact, "sip:alice@192.0.2.10:5060");
    strcpy(r->callId, "fuzz@192.0.2.20");
    strcpy(r->localTag, "alicetag");
    r->referringDialog = -1;
  });
}

// The order is that of a real call: INVITE received, user's ids allotted, then the answer and the
// far end's ACK. Stopping after the second step leaves the call ringing.
void callIn(bool answer)
{
  send<SipUaRecvInviteReq>(SIPUA_Recv_Invite_Req, [](SipUaRecvInviteReq *r) {
    r->transId = 5;
    parse(kInvite, sizeof kInvite - 1, &r->invite);
    strcpy(r->localTag, "alicetag");
    r->replaced = SipApiHeader{-1, -1, 0};
  });
  send<SipUaDialogAllocated>(SIPUA_Dialog_Allocated, [](SipUaDialogAllocated *a) {
    a->hdr = SipApiHeader{2, 1, 5};
  });
  if (!answer)
    return;
  send<SipUaInviteRes>(SIPUA_Invite_Res, [](SipUaInviteRes *a) {
    a->hdr = SipApiHeader{2, 1, 5};
    strcpy(a->contact, "sip:alice@192.0.2.10:5060");
  });
  // The To tag repeats localTag, and the Call-ID and CSeq number repeat those of kInvite. With
  // other values the ACK would not belong to this call.
  send<SipTransMsg>(SIPTrans_200_Ack_Ind, [](SipTransMsg *t) {
    static const char ack[] =
        "ACK sip:alice@192.0.2.10 SIP/2.0\r\n"
        "Via: SIP/2.0/TCP 192.0.2.20;branch=z9hG4bKf2\r\n"
        "From: <sip:bob@example.com>;tag=bobtag\r\n"
        "To: <sip:alice@example.com>;tag=alicetag\r\n"
        "Call-ID: fuzz@192.0.2.20\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    t->transId = -1;
    parse(ack, sizeof ack - 1, &t->msg);
  });
}

} // namespace

void Double_stack_Active(FsmContext *ctx)
{
  doubleJob(ctx);
}
void Double_ua_Active(FsmContext *ctx)
{
  doubleJob(ctx);
}
void Double_trlay_Active(FsmContext *ctx)
{
  doubleJob(ctx);
}
void Double_evnotify_Active(FsmContext *ctx)
{
  doubleJob(ctx);
}
void Double_user_Active(FsmContext *ctx)
{
  doubleJob(ctx);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The comma expression lets a static initialiser call start exactly once, on the first input.
  static bool started = (start(), true);
  (void)started;
  // One byte is the mode, so at least one more is needed for a message.
  if (size < 2 || size > 60000)
    return 0;
  const uint8_t mode = data[0];
  configure();
  // The two low bits pick the phase; 2 and 3 both give the confirmed call.
  switch (mode & 3) {
  case 0:
    callOut();
    break;
  case 1:
    callIn(false);
    break;
  default:
    callIn(true);
    break;
  }
  auto msg = std::make_unique<SipMsg>();
  // Input that does not decode skips the injection, yet the timers and the reset below still run
  // on the prepared call.
  if (parse(reinterpret_cast<const char *>(data + 1), size - 1, msg.get())) {
    // For a request only the method decides. For a response bit 4 wins over bit 8: a mode of 12
    // has both and arrives as SIPTrans_Prov_Cnf.
    uint32_t id =
        msg->bIsRequest
            ? (SipMsg_methodIdOf(msg.get()) == SIP_METHOD_ACK ? SIPTrans_200_Ack_Ind : SIPTrans_Ind)
        : (mode & 4) ? SIPTrans_Prov_Cnf
        : (mode & 8) ? SIPTrans_200_Ok_Ind
                     : SIPTrans_Cnf;
    // The user value names the dialog's own exchange or a slot of its outgoing table.
    int32_t cookie = (mode & 16) ? int32_t((mode >> 5) & 7) : SIPDIALOG_UV_DIALOG;
    send<SipTransMsg>(id, [&](SipTransMsg *t) {
      // The same 9 comes back as the cookie in the user's answers below, just as callIn uses 5 for
      // both the transaction id and the header cookie.
      t->transId = 9;
      t->tuCookie = cookie;
      // Bit 128 is also the top bit of the slot number. Mode 80 gives slot 2 and not secure; mode
      // 144 gives slot 4 and secure.
      t->bSecure = (mode & 128) != 0;
      SipMsg_copy(&t->msg, msg.get());
    });
    // A response to the dialog's own exchange is delivered a second time, now as a challenge, to
    // reach the authentication path with the same fuzzed headers.
    if (!msg->bIsRequest && (mode & 16) == 0) {
      send<SipTransAuthChallenge>(SIPTrans_Auth_Challenge, [&](SipTransAuthChallenge *c) {
        c->tuCookie = cookie;
        parse(kInvite, sizeof kInvite - 1, &c->request);
        SipMsg_copy(&c->response, msg.get());
      });
    }
  }
  // The user's answers to whatever the dialog reported, then time runs out.
  send<SipUaBodyMsg>(SIPUA_Update_Res, [](SipUaBodyMsg *b) { b->hdr.cookie = 9; });
  send<SipUaBodyMsg>(SIPUA_Info_Res, [](SipUaBodyMsg *b) { b->hdr.cookie = 9; });
  // Moves the manual clock by 200 seconds without waiting, so that timers due in that span fire
  // while the call is still in place.
  fsm_advanceClock(200000);
  drain();
  // Ends the call, so the next input does not inherit it in the same dialog instance.
  sendEmpty(SIP_Reset_To_Idle_Req);
  return 0;
}
