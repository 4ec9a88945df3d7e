// SipSession: address decoding and encoding of a call, encryption, own Contact, the INFO limit,
// and the translation between the user's SIP_ messages and the dialog's SIPUA_ messages.
#include "sipsession.h"

#include <cstdio>
#include <cstring>
#include <glib.h>

#include "sipfsmpayload.h"
#include "sipsession_fsmtab.h"
#include "sipurltext.h"
#include "siptext.h"

namespace
{

// Bit 0 of the trace flags gates the level 7 log lines; the level 4 ones are printed whatever the
// flags say.
bool trace(const FsmContext *ctx)
{
  return (ctx->traceFlags & 1) != 0;
}

// The header of any payload that starts with one; null for a shorter one.
SipApiHeader *headerOf(FsmContext *ctx)
{
  return sip_payloadOf<SipApiHeader>(ctx);
}

// The body that follows `offset` bytes when the payload carries one, else null.
const SIP_BODY *bodyAt(FsmContext *ctx, size_t offset)
{
  // The message must reach the end of the whole body, not just its start, or the cast below would
  // let a reader run past the buffer. Callers turn the null into an empty body.
  if (!ctx->pMsg || ctx->pMsg->size < offset + sizeof(SIP_BODY))
    return nullptr;
  return reinterpret_cast<const SIP_BODY *>(static_cast<const char *>(MsgBuf_getData(ctx->pMsg)) +
                                            offset);
}

void copyBody(SIP_BODY *pDst, const SIP_BODY *pSrc)
{
  // A missing source still initialises the destination, so the receiver gets a well-formed empty
  // body.
  if (pSrc)
    SIPUTILS_copyBody(pDst, pSrc);
  else
    SIPUTILS_initBody(pDst);
}

void toStack(FsmContext *ctx, SipSession *p, uint32_t msgId, MsgBuf *pBuf)
{
  // The target is FSM_SPEC_NONE until SIPSESSION_configure has stored the stack's address.
  fsm_sendMsg(ctx, msgId, p->stackAddr.specId, p->stackAddr.ind, pBuf);
}

void toUa(FsmContext *ctx, SipSession *p, uint32_t msgId, MsgBuf *pBuf)
{
  // SIPSESSION_init presets this target to instance 0 of SipUa, and a configuration replaces it.
  fsm_sendMsg(ctx, msgId, p->uaAddr.specId, p->uaAddr.ind, pBuf);
}

void copyText(char *pDst, size_t size, const char *pSrc)
{
  // Null becomes the empty string, and text that is too long is cut silently but still terminated.
  g_strlcpy(pDst, pSrc ? pSrc : "", size);
}

// The user's refusal as the dialog's: its reason and text, or no reason when it gave none.
template <size_t N, typename In>
void copyRefusal(SipRejectReason *pReason, char (&text)[N], const In *in, const char *pInText)
{
  // The input is null when the message was too short for a refusal. The caller has to work out
  // pInText with its own null check, since a member of a null message cannot be named.
  if (in) {
    *pReason = in->reason;
    copyText(text, N, pInText);
  } else {
    SIPUTILS_setRejectReason(pReason, 0, 0, "");
  }
}

void resetRecord(SipSession *p)
{
  // Clears the identity, configuration and call fields with -1 or empty text as the unset marks.
  // The stack and dialog addresses are left alone, so SIPSESSION_reset can still send its
  // confirmation afterwards.
  p->userID = p->stackID = -1;
  SipSessionConfig &c = p->cfg;
  c.outboundProxy[0] = c.ipv4Text[0] = c.ipv6Text[0] = '\0';
  NetAddr_clear(&c.ipv4);
  NetAddr_clear(&c.ipv6);
  // With -1 getNWFromHost refuses to give a host, so no Contact can be built until the session is
  // configured again.
  c.ipType = -1;
  c.defaultTransport = SIP_DEFAULT_TRNSP_UNDEF;
  c.sipPort = c.tlsPort = 0;
  p->bEncrypted = 0;
  p->dialogRef = -1;
  p->outstandingInfo = 0;
  p->localAddr[0] = '\0';
}

using Send = void (*)(FsmContext *, SipSession *, uint32_t, MsgBuf *);

// A fresh Out for the call hdr names, filled by fill and sent with msgId (to the user through
// toStack, to the dialog through toUa); nothing is sent when no buffer is left.
template <typename Out, typename Fill>
void sendNew(FsmContext *ctx, SipSession *p, Send send, uint32_t msgId, const SipApiHeader &hdr,
             Fill fill)
{
  // The fill runs synchronously and just when a buffer was obtained. Lambdas may therefore capture
  // locals by reference, and a side effect inside one, such as the count in SIPSESSION_infoReq,
  // happens only together with a send.
  MsgBuf *pBuf;
  auto *o = sip_newPayload<Out>(ctx, &pBuf);
  if (!o)
    return;
  // The header goes in before the fill, so a fill could still override it.
  o->hdr = hdr;
  fill(*o);
  send(ctx, p, msgId, pBuf);
}

// A message of the header alone.
void sendHeader(FsmContext *ctx, SipSession *p, Send send, uint32_t msgId)
{
  // A payload shorter than a header is dropped without an answer, because there is no call
  // identity to answer with.
  if (auto *h = headerOf(ctx))
    sendNew<SipApiHeaderMsg>(ctx, p, send, msgId, *h, [](SipApiHeaderMsg &) {});
}

// The user's message with a body (none when pBody is null) as the dialog's.
void bodyToDialog(FsmContext *ctx, SipSession *p, const SipApiHeader &h, uint32_t msgId,
                  const SIP_BODY *pBody, int32_t callCmd = 0)
{
  // The encryption flag comes from the session, not from the user's message. SIPSESSION_updateReq
  // is the one caller that passes a callCmd; the others leave it 0.
  sendNew<SipUaBodyMsg>(ctx, p, toUa, msgId, h, [&](SipUaBodyMsg &o) {
    o.bEncrypted = p->bEncrypted;
    copyBody(&o.body, pBody);
    o.callCmd = callCmd;
  });
}

// The dialog's message with a body (none when pBody is null) as the user's.
void bodyToUser(FsmContext *ctx, SipSession *p, const SipApiHeader &h, uint32_t msgId,
                const SIP_BODY *pBody)
{
  sendNew<SipBodyEncMsg>(ctx, p, toStack, msgId, h, [&](SipBodyEncMsg &o) {
    copyBody(&o.body, pBody);
    o.bEncrypted = p->bEncrypted;
  });
}

// The dialog's message handed to the user as it is, when it is long enough to be a T.
template <typename T> void passToUser(FsmContext *ctx, SipSession *p, uint32_t msgId)
{
  // The received buffer itself is passed on under the new message id, which works because both
  // sides use the same layout T. The check covers the length, not the contents.
  if (sip_payloadOf<T>(ctx))
    toStack(ctx, p, msgId, ctx->pMsg);
}

void releaseSelf(FsmContext *ctx)
{
  // The session asks for its own end by message instead of clearing fields here; the clearing is
  // done in SIPSESSION_release.
  fsm_sendQuickSelfMsg(ctx, SIPSession_Release, nullptr);
}

// A set-up failure: the user hears of it and the session is freed.
void failSetup(FsmContext *ctx, SipSession *p, const SipApiHeader &h, int32_t cause)
{
  // The causes used by SIPSESSION_Ready_doSIPInviteReq are 0 for no usable address of our own, 1
  // for a bad destination, 3 for a short request or no buffer, 7 for a bad From and 11 for
  // encryption over UDP or TCP. The refusal is sent before the release, and the release follows
  // even when no buffer was left for the refusal.
  sendNew<SipInviteRej>(ctx, p, toStack, SIP_Invite_Rej, h, [&](SipInviteRej &r) {
    SIPUTILS_setRejectReason(&r.reason, cause, 0, "");
    r.ext421 = 0;
    r.referringDialog = -1;
  });
  releaseSelf(ctx);
}

const char *onOff(bool b)
{
  return b ? "ACTIVE" : "INACTIVE";
}

} // namespace

// Gives our own address as the host part of a SIP URI, taken from the texts that
// sipsession_configure prepared. The buffer needs at least one byte. After a false return its
// content must not be used, since it may be empty or hold a cut address.
bool getNWFromHost(const SipSession *p, char *pBuf, size_t size)
{
  pBuf[0] = '\0';
  const char *pText = nullptr;
  switch (p->cfg.ipType) {
  // Types 0 and 2 both use the IPv4 text; only type 1 selects IPv6.
  case 0:
  case 2:
    pText = p->cfg.ipv4Text;
    break;
  case 1:
    pText = p->cfg.ipv6Text;
    break;
  // This is the value resetRecord leaves, so a session that was never configured, or was reset,
  // ends here.
  case -1:
    yv_log_print(p->pLog, 4, "SipSession(ui=%d,s=%d) F IP address type undefined (getNWFromHost)",
                 p->userID, p->stackID);
    return false;
  default:
    yv_log_print(p->pLog, 4,
                 "SipSession(ui=%d,s=%d) F IP address type unknown (FIX ME!) (getNWFromHost)",
                 p->userID, p->stackID);
    return false;
  }
  // An unusable address never goes on the wire in place of ours.
  if (!pText[0])
    return false;
  // The colons of an IPv6 address would run into the port separator, so 2001:db8::1 becomes
  // [2001:db8::1]. Text that already has a bracket is copied unchanged below.
  if (p->cfg.ipType == 1 && !strchr(pText, '[')) {
    int n = snprintf(pBuf, size, "[%s]", pText);
    // snprintf returns the length it wanted to write, so a result equal to size already means that
    // the last character was lost.
    return n > 0 && size_t(n) < size;
  }
  // g_strlcpy returns the length of the source, so the same comparison detects a cut address.
  return g_strlcpy(pBuf, pText, size) < size;
}

int32_t sipsession_contact_port(const SipSession *p)
{
  // The TLS port needs crypto support plus either an encrypted call or TLS as default transport.
  // With sipPort 5060, tlsPort 5061 and UDP as default, an encrypted call gives 5061, but 5060
  // when bCryptoSupport is 0. Set bEncrypted before calling this.
  if (p->cfg.bCryptoSupport && (p->bEncrypted || p->cfg.defaultTransport == SIP_DEFAULT_TRNSP_TLS))
    return p->cfg.tlsPort;
  return p->cfg.sipPort;
}

bool sipsession_build_contact(const SipSession *p, const char *pUser, char *pBuf, size_t size)
{
  char host[110];
  if (!getNWFromHost(p, host, sizeof host))
    return false;
  int n;
  if (pUser && pUser[0])
    n = snprintf(pBuf, size, "sip:%s@%s:%d", pUser, host, sipsession_contact_port(p));
  else
    n = snprintf(pBuf, size, "sip:%s:%d", host, sipsession_contact_port(p));
  return n > 0 && size_t(n) < size;
}

void sipsession_configure(SipSession *p, const SIPIntConfig *c)
{
  // Copies the settings into the session and derives the address texts once, so that later calls
  // work without the configuration message.
  SipSessionConfig &s = p->cfg;
  const SIPConfigProfile &pr = c->profile;
  s.ipType = pr.addressType;
  // Of the profile's outbound proxies the session uses the first.
  copyText(s.outboundProxy, sizeof s.outboundProxy, pr.outboundProxy[0]);
  NetAddr_copy(&s.ipv4, &pr.ifAddrV4);
  NetAddr_copy(&s.ipv6, &pr.ifAddrV6);
  // An unset address is emptied even if the conversion produced some text for it. The empty text
  // is what getNWFromHost tests to refuse the address.
  if (!NetAddr_toString(&s.ipv4, s.ipv4Text, sizeof s.ipv4Text, false) ||
      s.ipv4.type == NETADDR_TYPE_UNSET)
    s.ipv4Text[0] = '\0';
  if (!NetAddr_toString(&s.ipv6, s.ipv6Text, sizeof s.ipv6Text, false) ||
      s.ipv6.type == NETADDR_TYPE_UNSET)
    s.ipv6Text[0] = '\0';
  s.sipPort = pr.sipPort;
  s.tlsPort = pr.tlsPort;
  s.defaultTransport = pr.defaultTransport;
  s.bCryptoSupport = c->bCryptoSupport;
  // SIPSESSION_infoReq later reads its limit of outstanding INFO messages from this copy.
  s.serverProps = c->serverProps;
}

void SIPSESSION_init(FsmContext *, SipSession *p)
{
  p->pLog = yv_log_getModule("SipStack");
  // SIPSESSION_reset tests for this mark to see whether a configuration has ever supplied the
  // user's address.
  p->stackAddr = FsmAddr{FSM_SPEC_NONE, -1};
  p->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  resetRecord(p);
}

void SIPSESSION_configure(FsmContext *ctx, SipSession *p, void *)
{
  auto *c = sip_payloadOf<SIPIntConfig>(ctx);
  if (!c) {
    SIP_WARNING();
    // The refusal goes to the sender of the message, since the address that the configuration
    // would have supplied cannot be read.
    fsm_sendMsg(ctx, SIP_Config_Rej, ctx->srcSpec, ctx->srcInd, nullptr);
    return;
  }
  sipsession_configure(p, c);
  // Has to be stored before the confirmation, because toStack sends to this address.
  p->stackAddr = c->stackAddr;
  p->uaAddr = c->uaAddr;
  toStack(ctx, p, SIP_Config_Cnf, nullptr);
}

void SIPSESSION_reset(FsmContext *ctx, SipSession *p, void *)
{
  resetRecord(p);
  // Without a configured stack address the confirmation goes back to whoever asked for the reset.
  if (p->stackAddr.specId == FSM_SPEC_NONE)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  else
    toStack(ctx, p, SIP_Reset_To_Idle_Cnf, nullptr);
}

void SIPSESSION_statusDump(FsmContext *ctx, SipSession *p, void *)
{
  printf("******************* SIP_SESSION ***********************\n");
  printf("State : fsm_State = %s\n", fsm_getStateName(ctx));
  printf("SIPId. userID=%d and stackID=%d\n", p->userID, p->stackID);
  printf("State : ipType = %d\n", p->cfg.ipType);
  printf("Outstanding Info Msgs=%d\n", p->outstandingInfo);
  printf("Encryption: %s\n", onOff(p->bEncrypted));
}

// ---- outgoing call

void SIPSESSION_Ready_doSIPInviteReq(FsmContext *ctx, SipSession *p, void *)
{
  // Turns the user's request into the dialog's in steps: settle encryption, take a buffer, then
  // build From, To and Contact, which are mandatory, and the optional headers last. A mandatory
  // part that fails ends the set-up through failSetup.
  auto *in = sip_payloadOf<SipInviteReq>(ctx);
  if (!in) {
    auto *h = headerOf(ctx);
    SIP_WARNING();
    // With a readable header the user can be told which call failed; without one the session can
    // just be released.
    if (h)
      failSetup(ctx, p, *h, 3);
    else
      releaseSelf(ctx);
    return;
  }
  p->userID = in->hdr.userID;
  p->stackID = in->hdr.stackID;
  // Encryption needs both the user's wish and crypto support. A secure request without support
  // goes on with bEncrypted 0, while the dialog still sees the wish in bSecure.
  p->bEncrypted = in->bSecure && p->cfg.bCryptoSupport;
  // An encrypted call cannot go over a transport fixed to TCP or UDP, so it is refused instead of
  // being sent in the clear. TLS and an undefined default pass.
  if (p->bEncrypted && (p->cfg.defaultTransport == SIP_DEFAULT_TRNSP_TCP ||
                        p->cfg.defaultTransport == SIP_DEFAULT_TRNSP_UDP)) {
    if (trace(ctx))
      yv_log_print(p->pLog, 7,
                   "SipSession(ui=%d,s=%d) SIPSESSION_Ready_doSIPInviteReq: Discarding encrypted "
                   "call since UDP/TCP has been set",
                   p->userID, p->stackID);
    // No buffer has been taken yet, so there is nothing to return here.
    failSetup(ctx, p, in->hdr, 11);
    return;
  }
  MsgBuf *pBuf;
  auto *o = sip_newPayload<SipUaInviteReq>(ctx, &pBuf);
  if (!o) {
    failSetup(ctx, p, in->hdr, 3);
    return;
  }
  o->hdr = in->hdr;
  o->bSecure = in->bSecure;
  copyText(o->displayName, sizeof o->displayName, in->displayName);
  if (trace(ctx))
    yv_log_print(p->pLog, 7,
                 "SipSession(ui=%d,s=%d SIPSESSION_Ready_doSIPInviteReq: Setting encryption to: %s",
                 p->userID, p->stackID, onOff(p->bEncrypted));

  // From: a user part alone takes the proxy's host, or ours.
  SipUrlText from;
  char fromUser[SIPSTACK_URI_LEN] = "";
  // A value of -1 means no failure so far. The steps below run only while it is negative, so the
  // first failure is the one reported: with a bad localAor the cause is 7 and the destination is
  // not examined.
  int32_t cause = -1;
  if (!from.decode(in->localAor)) {
    SIP_WARNING();
    cause = 7;
  } else if (!from.url.pHost || !from.url.pHost[0]) {
    char host[SIP_OUTBOUND_PROXY_LEN];
    // The configured proxy has priority; our own address is used just when no proxy is set. If
    // neither yields a host, the cause tells which source failed, 7 for the proxy and 0 for our
    // address.
    if (p->cfg.outboundProxy[0]) {
      if (!sipsession_host_of(p->cfg.outboundProxy, host, sizeof host))
        cause = 7;
    } else if (!getNWFromHost(p, host, sizeof host)) {
      cause = 0;
    }
    // The host buffer is filled only if no cause was set above, so the check must come before it
    // is used.
    if (cause < 0 && !from.setHost(host))
      cause = 7;
  }
  if (cause < 0 && !from.encode(o->from, sizeof o->from))
    cause = 7;
  // The user part of the From is kept for the Contact, so both name the same user.
  if (cause < 0)
    copyText(fromUser, sizeof fromUser, from.url.pUser);
  SipUrlText to;
  if (cause < 0 && (!to.decode(in->destination) || !to.encode(o->to, sizeof o->to)))
    cause = 1;
  // Uses the encryption flag settled above to pick the port.
  if (cause < 0 && !sipsession_build_contact(p, fromUser, o->contact, sizeof o->contact))
    cause = 0;
  if (cause >= 0) {
    // The unsent buffer has to go back before leaving. failSetup takes a buffer of its own for the
    // refusal.
    fsm_returnMsgBuf(ctx, pBuf);
    failSetup(ctx, p, in->hdr, cause);
    return;
  }
  // The request is addressed to the To URI in its encoded form, not to the text the user gave.
  copyText(o->requestUri, sizeof o->requestUri, o->to);
  if (in->replyTo[0]) {
    SipUrlText r;
    if (!r.decode(in->replyTo) || !r.encode(o->replyTo, sizeof o->replyTo)) {
      // Reply-To is optional, so an undecodable one is left out and the call goes ahead.
      yv_log_print(p->pLog, 4,
                   "SipSession(ui=%d,s=%d) SIPSESSION_Ready_doSIPInviteReq unable to decode "
                   "Reply-To '%s'",
                   p->userID, p->stackID, in->replyTo);
      o->replyTo[0] = '\0';
    }
  }
  o->trLayerValue = in->trLayerValue;
  SIPUTILS_copyBody(&o->body, &in->body);
  o->referred = in->referred;
  o->referringDialog = in->referringDialog;
  // Treated like Reply-To: a Referred-By that cannot be decoded is dropped without failing the
  // call.
  if (in->referredBy[0]) {
    SipUrlText r;
    if (!r.decode(in->referredBy) || !r.encode(o->referredBy, sizeof o->referredBy)) {
      yv_log_print(p->pLog, 4, "SIPSESSION_Ready_doSIPInviteReq- unable to decode referredBy");
      o->referredBy[0] = '\0';
    }
  }
  copyText(o->transferTarget, sizeof o->transferTarget, in->transferTarget);
  o->bAppearance = in->bAppearance;
  o->appearanceIndex = in->appearanceIndex;
  o->profileIndex = 0;
  // Kept for SIPSESSION_Active_doSIPReferReq, which names this address as the referrer.
  copyText(p->localAddr, sizeof p->localAddr, in->localAor);
  toUa(ctx, p, SIPUA_Invite_Req, pBuf);
}

// ---- incoming call

void SIPSESSION_Ready_doSIPUAInviteInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaInviteInd>(ctx);
  if (!in) {
    SIP_WARNING();
    // Without a readable indication there is no call identity, so neither side is answered and the
    // session just ends.
    releaseSelf(ctx);
    return;
  }
  p->userID = in->hdr.userID;
  p->stackID = in->hdr.stackID;
  // Kept because SIPSESSION_inviteDny has to name the dialog again if the user refuses the call.
  p->dialogRef = in->dialogRef;
  // The dialog is told that its call has a session before the user hears of the call, so this
  // message is sent ahead of any answer by the user.
  sendNew<SipUaDialogAllocated>(ctx, p, toUa, SIPUA_Dialog_Allocated, in->hdr,
                                [&](SipUaDialogAllocated &a) { a.dialogRef = in->dialogRef; });
  sendNew<SipInviteInd>(ctx, p, toStack, SIP_Invite_Ind, in->hdr, [&](SipInviteInd &o) {
    copyText(o.from, sizeof o.from, in->from);
    copyText(o.to, sizeof o.to, in->to);
    copyText(o.requestUri, sizeof o.requestUri, in->requestUri);
    copyText(o.replyTo, sizeof o.replyTo, in->replyTo);
    copyText(o.referredBy, sizeof o.referredBy, in->referredBy);
    copyText(o.pai, sizeof o.pai, in->pai);
    copyText(o.display, sizeof o.display, in->display);
    o.bReplaces = in->bReplaces;
    o.bReferAllowed = in->bReferAllowed;
    o.replaced = in->replaced;
    // A stackID of -1 marks that the call replaces no other one.
    o.bHasReplaces = in->replaced.stackID != -1;
    if (o.bHasReplaces && trace(ctx))
      yv_log_print(p->pLog, 7, "SipSession(ui=%d,s=%d) CallInd has Replaces!", p->userID,
                   p->stackID);
    SIPUTILS_copyBody(&o.body, &in->body);
    // Any non-zero value counts as secure, so 2 becomes 1. The session's own bEncrypted is not set
    // here but by the user's answer.
    o.bSecure = in->secure != 0;
    if (trace(ctx))
      yv_log_print(p->pLog, 7, "SipSession(ui=%d,s=%d) im->secure: %d", p->userID, p->stackID,
                   in->secure);
    o.uaClass = in->uaClass;
    o.ext421 = in->ext421;
    o.trLayerValue = in->trLayerValue;
    o.appearancePresent = in->appearancePresent;
    o.appearanceIndex = in->appearanceIndex;
    o.answerAfter = in->answerAfter;
  });
}

void SIPSESSION_Active_doSIPInviteRes(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipInviteRes>(ctx);
  if (!in) {
    SIP_WARNING();
    return;
  }
  // The answer decides the encryption of an incoming call. It must be stored before the Contact is
  // built below, because the flag selects the port.
  p->bEncrypted = in->bSecure;
  if (trace(ctx))
    yv_log_print(
        p->pLog, 7,
        "SipSession(ui=%d,s=%d) SIPSESSION_Active_doSIPInviteRes: Setting encryption to: %s",
        p->userID, p->stackID, onOff(p->bEncrypted));
  SipUrlText local;
  // A local address that cannot be decoded does not stop the answer; the Contact is then built
  // without a user part.
  bool bDecoded = local.decode(in->localAddr);
  if (!bDecoded) {
    yv_log_print(p->pLog, 4, "SipSession(ui=%d,s=%d) Cannot decode source in callres", p->userID,
                 p->stackID);
    SIP_WARNING();
  }
  // Remembered as the referrer for a later transfer by this side.
  copyText(p->localAddr, sizeof p->localAddr, in->localAddr);
  sendNew<SipUaInviteRes>(ctx, p, toUa, SIPUA_Invite_Res, in->hdr, [&](SipUaInviteRes &o) {
    o.bEncrypted = p->bEncrypted;
    SIPUTILS_copyBody(&o.body, &in->body);
    // If no Contact can be built the field is emptied, so that no partial URI reaches the dialog.
    if (!sipsession_build_contact(p, bDecoded ? local.url.pUser : nullptr, o.contact,
                                  sizeof o.contact))
      o.contact[0] = '\0';
  });
}

void SIPSESSION_inviteDny(FsmContext *ctx, SipSession *p, void *)
{
  // The refusal and its header are read separately, so a message that has the header but no full
  // reason still refuses the call.
  auto *in = sip_payloadOf<SipInviteDny>(ctx);
  auto *h = headerOf(ctx);
  if (!h)
    return;
  sendNew<SipUaInviteDny>(ctx, p, toUa, SIPUA_Invite_Dny, *h, [&](SipUaInviteDny &o) {
    o.bEncrypted = p->bEncrypted;
    o.dialogRef = p->dialogRef;
    copyRefusal(&o.reason, o.forward, in, in ? in->forward : nullptr);
  });
}

// ---- requests of the user during the call

void SIPSESSION_byeReq(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  // The reason is optional: a shorter message still ends the call, with a freshly initialised
  // reason.
  auto *in = sip_payloadOf<SipByeMsg>(ctx);
  sendNew<SipByeMsg>(ctx, p, toUa, SIPUA_Bye_Req, *h, [&](SipByeMsg &o) {
    o.bEncrypted = p->bEncrypted;
    if (in)
      o.reason = in->reason;
    else
      SIPUTILS_initRejectReason(&o.reason);
  });
}

void SIPSESSION_alertReq(FsmContext *ctx, SipSession *p, void *)
{
  if (auto *h = headerOf(ctx))
    bodyToDialog(ctx, p, *h, SIPUA_Alert_Req, nullptr);
}

// SIP_Invite_Cnf_Ack (body after one word), SIP_Update_Res, SIP_Update_Cnf_Ack, SIP_Update_Dny
// and SIP_Info_Res (body right after the header, when any).
void SIPSESSION_bodyToUa(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  uint32_t out;
  const SIP_BODY *pBody;
  // The message id selects both the outgoing id and the place of the body. An id routed here
  // without a case of its own would go out as SIPUA_Info_Res.
  switch (ctx->msgId) {
  case SIP_Invite_Cnf_Ack:
    out = SIPUA_Invite_Cnf_Ack;
    // This body sits at the offset of SipBodyMsg, not of SipUaBodyOnly as in the update cases;
    // mixing them up would read the body from the wrong place.
    pBody = bodyAt(ctx, offsetof(SipBodyMsg, body));
    break;
  case SIP_Update_Res:
    out = SIPUA_Update_Res;
    pBody = bodyAt(ctx, offsetof(SipUaBodyOnly, body));
    break;
  case SIP_Update_Cnf_Ack:
    out = SIPUA_Update_Cnf_Ack;
    pBody = bodyAt(ctx, offsetof(SipUaBodyOnly, body));
    break;
  case SIP_Update_Dny:
    out = SIPUA_Update_Dny;
    // A null body makes bodyToDialog send an empty one, so nothing the user attached to this
    // refusal is passed on.
    pBody = nullptr;
    break;
  default:
    out = SIPUA_Info_Res;
    pBody = nullptr;
    break;
  }
  bodyToDialog(ctx, p, *h, out, pBody);
}

void SIPSESSION_headerToUa(FsmContext *ctx, SipSession *p, void *)
{
  // Every id other than SIP_Refer_Res is sent as the denial.
  sendHeader(ctx, p, toUa, ctx->msgId == SIP_Refer_Res ? SIPUA_Refer_Res : SIPUA_Refer_Dny);
}

void SIPSESSION_forwardToUa(FsmContext *ctx, SipSession *p, void *)
{
  // Both the id and the buffer stay as received and no length is checked, so this fits messages
  // that the user and the dialog define alike.
  fsm_sendMsg(ctx, ctx->msgId, p->uaAddr.specId, p->uaAddr.ind, ctx->pMsg);
}

void SIPSESSION_updateReq(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  auto *in = sip_payloadOf<SipUpdateReq>(ctx);
  // A message too short for an update request still goes out, with an empty body and callCmd 0.
  bodyToDialog(ctx, p, *h, SIPUA_Update_Req, in ? &in->body : nullptr, in ? in->callCmd : 0);
}

void SIPSESSION_infoReq(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  // The limit depends on the server in use, through the properties copied at configuration.
  int32_t max = p->cfg.serverProps.flags[MAX_OUTSTANDING_INFO];
  if (trace(ctx)) {
    yv_log_print(p->pLog, 7,
                 "SipSession(ui=%d,s=%d) Max outstanding info messages in this Server mode is: %d",
                 p->userID, p->stackID, max);
    yv_log_print(p->pLog, 7,
                 "SipSession(ui=%d,s=%d) This Session has %d outstanding Info messages before "
                 "this one !",
                 p->userID, p->stackID, p->outstandingInfo);
  }
  // With a limit of 1 the first INFO raises the count from 0 to 1, and a second is refused with
  // cause 10 until a confirmation or refusal lowers the count. A limit of 0 refuses each INFO. The
  // dialog does not hear of a refused one.
  if (p->outstandingInfo >= max) {
    sendNew<SipReasonMsg>(ctx, p, toStack, SIP_Info_Rej, *h,
                          [](SipReasonMsg &r) { SIPUTILS_setRejectReason(&r.reason, 10, 0, ""); });
    return;
  }
  sendNew<SipUaBodyMsg>(ctx, p, toUa, SIPUA_Info_Req, *h, [&](SipUaBodyMsg &o) {
    // Counted inside the fill, so an INFO that found no buffer does not occupy a place that no
    // answer would free.
    p->outstandingInfo++;
    o.bEncrypted = p->bEncrypted;
    copyBody(&o.body, bodyAt(ctx, offsetof(SipUaBodyOnly, body)));
  });
}

void SIPSESSION_infoDny(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  auto *in = sip_payloadOf<SipInfoDny>(ctx);
  sendNew<SipUaInfoDny>(ctx, p, toUa, SIPUA_Info_Dny, *h, [&](SipUaInfoDny &o) {
    o.bEncrypted = p->bEncrypted;
    // The text is cut to the size of the outgoing field; a short message gives no reason.
    copyRefusal(&o.reason, o.text, in, in ? in->text : nullptr);
  });
}

void SIPSESSION_Active_doSIPReferReq(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipReferReq>(ctx);
  if (!in) {
    SIP_WARNING();
    return;
  }
  MsgBuf *pBuf;
  auto *o = sip_newPayload<SipUaReferReq>(ctx, &pBuf);
  if (!o)
    return;
  o->hdr = in->hdr;
  o->bEncrypted = p->bEncrypted;
  SipUrlText target;
  // An empty referTo is the mark of failure that is tested once both addresses have been handled
  // and traced.
  if (!target.decode(in->referTo) || !target.encode(o->referTo, sizeof o->referTo)) {
    yv_log_print(p->pLog, 4, "SipUrl_decodeFromString failed in SIPSESSION_Active_doSIPReferReq");
    o->referTo[0] = '\0';
  }
  SipUrlText by;
  bool bBy = false;
  // The address used when the call was set up is preferred. Without one the referrer is our own
  // address, IPv6 for type 1 and IPv4 for any other type.
  if (p->localAddr[0]) {
    bBy = by.decode(p->localAddr);
  } else {
    char host[110];
    const NetAddr *a = p->cfg.ipType == 1 ? &p->cfg.ipv6 : &p->cfg.ipv4;
    if (a->type == NETADDR_TYPE_UNSET || !NetAddr_toURLString(a, host, sizeof host))
      yv_log_print(p->pLog, 4, "NetAddr_toURLString failed in SIPSESSION_Active_doSIPReferReq");
    else
      bBy = by.decode(host);
  }
  // Referred-By is optional here: a failure leaves it empty and the transfer goes on.
  if (!bBy || !by.encode(o->referredBy, sizeof o->referredBy))
    o->referredBy[0] = '\0';
  o->flag = in->flag;
  o->bReplaces = in->bReplaces;
  o->replaced = in->replaced;
  o->isFocus = in->isFocus;
  if (trace(ctx))
    yv_log_print(p->pLog, 7,
                 "SipSession(ui=%d,s=%d) Executing Refer in SIPsesion: TransTO='%s', refered "
                 "By:'%s'",
                 p->userID, p->stackID, o->referTo, o->referredBy);
  // A transfer target that does not decode never reaches the wire.
  if (!o->referTo[0]) {
    // The request buffer must be returned first, because pBuf is reused for the refusal and its
    // old value would be lost.
    fsm_returnMsgBuf(ctx, pBuf);
    auto *r = sip_newPayload<SipReferRej>(ctx, &pBuf);
    if (!r)
      return;
    r->hdr = in->hdr;
    SIPUTILS_setRejectReason(&r->reason, 7, 0, "Unable to decode SIPURL");
    toStack(ctx, p, SIP_Refer_Rej, pBuf);
    return;
  }
  toUa(ctx, p, SIPUA_Refer_Req, pBuf);
}

void SIPSESSION_referInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaReferInd>(ctx);
  if (!in) {
    SIP_WARNING();
    return;
  }
  SipUrlText target;
  char referTo[SIPSTACK_URI_LEN];
  // Both steps run before anything is sent to the user. On failure the refusal goes back to the
  // dialog, and the user does not hear of the transfer.
  if (!target.decode(in->referTo) || !target.encodeBare(referTo, sizeof referTo)) {
    sendNew<SipReasonMsg>(ctx, p, toUa, SIPUA_Refer_Rej, in->hdr, [](SipReasonMsg &r) {
      SIPUTILS_setRejectReason(&r.reason, 7, 0, "Unable to decode SIPURL");
    });
    return;
  }
  sendNew<SipReferInd>(ctx, p, toStack, SIP_Refer_Ind, in->hdr, [&](SipReferInd &o) {
    // The target is split in two: the bare URI goes here, and its parameters and headers go to
    // referToParams. If the second part cannot be encoded it is left empty and the indication is
    // still sent.
    copyText(o.referTo, sizeof o.referTo, referTo);
    if (!target.encodeParamsAndHeaders(o.referToParams, sizeof o.referToParams))
      o.referToParams[0] = '\0';
    if (in->referredBy[0]) {
      SipUrlText by;
      if (!by.decode(in->referredBy) || !by.encode(o.referredBy, sizeof o.referredBy))
        copyText(o.referredBy, sizeof o.referredBy, by.url.pHost);
    }
    copyText(o.pai, sizeof o.pai, in->pai);
    o.bIsFocus = in->bIsFocus;
    o.dialogRef = in->dialogRef;
    o.flag = 1;
    if (trace(ctx))
      yv_log_print(p->pLog, 7,
                   "SipSession(ui=%d,s=%d) received Refer, with ReferTo:'%s' and ReferTo "
                   "params:'%s' and eventCookie=0x%x",
                   p->userID, p->stackID, o.referTo, o.referToParams, unsigned(in->hdr.cookie));
  });
}

// ---- indications of the dialog

void SIPSESSION_inviteCnf(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaInviteCnf>(ctx);
  if (!in)
    return;
  sendNew<SipInviteCnf>(ctx, p, toStack, SIP_Invite_Cnf, in->hdr, [&](SipInviteCnf &o) {
    copyText(o.display, sizeof o.display, in->display);
    copyText(o.requestUri, sizeof o.requestUri, in->requestUri);
    copyText(o.contact, sizeof o.contact, in->contact);
    copyText(o.replyTo, sizeof o.replyTo, in->replyTo);
    copyText(o.pai, sizeof o.pai, in->pai);
    o.bReplaces = in->bReplaces;
    o.bReferAllowed = in->bReferAllowed;
    SIPUTILS_copyBody(&o.body, &in->body);
    // The dialog's confirmation does not decide this; the user gets the state settled when the
    // call was requested.
    o.bEncrypted = p->bEncrypted;
    o.uaClass = in->uaClass;
  });
}

void SIPSESSION_inviteRej(FsmContext *ctx, SipSession *p, void *)
{
  // The dialog already uses the user's layout for this refusal, so nothing needs converting. The
  // session is not released here.
  passToUser<SipInviteRej>(ctx, p, SIP_Invite_Rej);
}

void SIPSESSION_inviteResAck(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaOfferMsg>(ctx);
  if (!in)
    return;
  // Reports the acknowledgement of the user's answer along with any body it brought, adding the
  // session's encryption state.
  sendNew<SipInviteResAck>(ctx, p, toStack, SIP_Invite_Res_Ack, in->hdr, [&](SipInviteResAck &o) {
    o.bReplaces = in->bReplaces;
    o.bReferAllowed = in->bReferAllowed;
    SIPUTILS_copyBody(&o.body, &in->body);
    o.bEncrypted = p->bEncrypted;
  });
}

void SIPSESSION_provInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaProvInd>(ctx);
  if (!in)
    return;
  // The provisional status is passed on unchanged, and no session state is altered.
  sendNew<SipProvInd>(ctx, p, toStack, SIP_Prov_Ind, in->hdr, [&](SipProvInd &o) {
    o.status = in->status;
    SIPUTILS_copyBody(&o.body, &in->body);
    o.bEncrypted = p->bEncrypted;
  });
}

void SIPSESSION_byeCnf(FsmContext *ctx, SipSession *p, void *)
{
  // Just confirms the end of the call. Freeing the session is left to SIPSESSION_termInd.
  sendHeader(ctx, p, toStack, SIP_Bye_Cnf);
}

void SIPSESSION_byeInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipReasonMsg>(ctx);
  if (!in)
    return;
  // The dialog's message has a reason, and the encryption flag is added from the session.
  sendNew<SipByeMsg>(ctx, p, toStack, SIP_Bye_Ind, in->hdr, [&](SipByeMsg &o) {
    o.bEncrypted = p->bEncrypted;
    o.reason = in->reason;
  });
}

// SIPUA_Update_Ind and SIPUA_Update_Cnf.
void SIPSESSION_updateInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaOfferMsg>(ctx);
  if (!in)
    return;
  // Both messages share one layout in and out, so only the id differs. Anything other than
  // SIPUA_Update_Ind is reported as a confirmation.
  const uint32_t out = ctx->msgId == SIPUA_Update_Ind ? SIP_Update_Ind : SIP_Update_Cnf;
  sendNew<SipUpdateInd>(ctx, p, toStack, out, in->hdr, [&](SipUpdateInd &o) {
    o.bEncrypted = p->bEncrypted;
    SIPUTILS_copyBody(&o.body, &in->body);
    o.bReplaces = in->bReplaces;
    o.bReferAllowed = in->bReferAllowed;
    o.uaClass = in->uaClass;
  });
}

void SIPSESSION_updateResAck(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaBodyOnly>(ctx);
  // The header alone is enough to report the acknowledgement; a missing body becomes an empty one.
  if (auto *h = headerOf(ctx))
    bodyToUser(ctx, p, *h, SIP_Update_Res_Ack, in ? &in->body : nullptr);
}

void SIPSESSION_headerToUser(FsmContext *ctx, SipSession *p, void *)
{
  sendHeader(ctx, p, toStack, ctx->msgId == SIPUA_Refer_Cnf ? SIP_Refer_Cnf : SIP_Update_Req_Ind);
}

// The dialog's code of an update refusal, as the user's reason.
const SipSessionUpdateRejMap *sipsession_update_rej_map(int32_t code)
{
  // Code 2 gives cause 0 with status 500, while codes 0 and 3 give cause 6 without a status and
  // differ in their text. Code 1 has no row and falls through to kOther. The tables are static, so
  // the returned pointer stays valid.
  static const SipSessionUpdateRejMap kMap[] = {
      {0, 6, 0, "Response timed-out"},
      {2, 0, 500, "Too Early, need to finish Invite first"},
      {3, 6, 0, "Remotedly Rejected"},
  };
  // Its code of -1 is not compared with anything; this row is simply what is returned when the
  // loop finds no match.
  static const SipSessionUpdateRejMap kOther = {-1, 6, 0, ""};
  for (const auto &e : kMap)
    if (e.code == code)
      return &e;
  return &kOther;
}

void SIPSESSION_updateRej(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipCodeMsg>(ctx);
  if (!in)
    return;
  // The result needs no null check, because unknown codes get the fallback row.
  const SipSessionUpdateRejMap *m = sipsession_update_rej_map(in->code);
  sendNew<SipByeMsg>(ctx, p, toStack, SIP_Update_Rej, in->hdr, [&](SipByeMsg &o) {
    o.bEncrypted = p->bEncrypted;
    SIPUTILS_setRejectReason(&o.reason, m->cause, m->status, m->pText);
  });
}

void SIPSESSION_infoCnf(FsmContext *ctx, SipSession *p, void *)
{
  auto *h = headerOf(ctx);
  if (!h)
    return;
  // The guard keeps the count from going negative when an answer arrives after SIPSESSION_release
  // or a reset has set it to 0. A negative count would let more INFO messages out than the limit
  // allows.
  if (p->outstandingInfo > 0)
    p->outstandingInfo--;
  bodyToUser(ctx, p, *h, SIP_Info_Cnf, bodyAt(ctx, offsetof(SipUaBodyOnly, body)));
}

void SIPSESSION_infoRej(FsmContext *ctx, SipSession *p, void *)
{
  // The place is freed before the payload is checked, so a refusal too short to pass on still
  // lowers the count.
  if (p->outstandingInfo > 0)
    p->outstandingInfo--;
  passToUser<SipReasonMsg>(ctx, p, SIP_Info_Rej);
}

void SIPSESSION_referRej(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipReasonMsg>(ctx);
  if (!in)
    return;
  // Copies the reason into the user's own refusal type, the same one
  // SIPSESSION_Active_doSIPReferReq uses for a bad target.
  sendNew<SipReferRej>(ctx, p, toStack, SIP_Refer_Rej, in->hdr,
                       [&](SipReferRej &o) { o.reason = in->reason; });
}

void SIPSESSION_notifyReferInd(FsmContext *ctx, SipSession *p, void *)
{
  auto *in = sip_payloadOf<SipUaNotifyReferInd>(ctx);
  if (!in)
    return;
  // Reports the progress of a transfer; the reason text may be cut to the size of the user's
  // field.
  sendNew<SipNotifyReferInd>(ctx, p, toStack, SIP_NotifyRefer_Ind, in->hdr,
                             [&](SipNotifyReferInd &o) {
                               o.status = in->status;
                               copyText(o.reason, sizeof o.reason, in->reason);
                             });
}

void SIPSESSION_exception(FsmContext *ctx, SipSession *p, void *)
{
  passToUser<SipCodeMsg>(ctx, p, SIP_Internal_Exception);
}

void SIPSESSION_termInd(FsmContext *ctx, SipSession *, void *)
{
  // The payload is not looked at, so the session ends whatever the dialog sent along.
  releaseSelf(ctx);
}

void SIPSESSION_release(FsmContext *ctx, SipSession *p, void *)
{
  // Clears what belongs to one call but keeps the configuration and both addresses, so the session
  // can take another call without being configured again. resetRecord clears the configuration
  // fields too.
  p->userID = p->stackID = -1;
  p->outstandingInfo = 0;
  p->bEncrypted = 0;
  p->dialogRef = -1;
  p->localAddr[0] = '\0';
  // Sent last, once the call fields are clear, and without a payload, so the user learns of the
  // release but gets no call identity with it.
  toStack(ctx, p, SIPSession_Release, nullptr);
}
