// SipDialog: responses to our INVITE, the incoming call, requests inside the dialog by state,
// offers both ways, session timer expiry, REFER/NOTIFY/INFO and the outgoing request table.
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <memory>
#include <strings.h>

#include "serverprops.h"
#include "sipdialog.h"
#include "sipdialog_fsmtab.h"
#include "sipdialogint.h"
#include "sipdialogmsg.h"
#include "siptext.h"
#include "sipurltext.h"
#include "siputils.h"

namespace
{

int statusOf(const SipMsg *m)
{
  return SipMsg_statusCode(m);
}

// Never null: a missing phrase becomes an empty string, so callers can pass the result to a %s
// format or look at its first character, as inviteFinalFailure does.
const char *phraseOf(const SipMsg *m)
{
  const char *r = SipMsg_reasonPhrase(m);
  return r ? r : "";
}

bool is(StateJob cur, StateJob s)
{
  return cur == s;
}

StateJob current(const SipDialogPriv *p)
{
  return fsm_getStateJob(p);
}

// The remainder by 4 plus 2 gives a delay of 2 to 5: a random value of 7 leaves 3 and yields 5.
// The spread makes it less likely that refused requests come back in step.
int32_t randomRetryAfter()
{
  return 2 + int32_t(SIPUTILS_random16() % 4);
}

// Three things must hold: a length above 0, a Content-Type whose flag bit 0 is set, and a type
// recognised as SDP. A body of another type counts as no offer, so incomingOffer answers an UPDATE
// carrying one as a plain refresh.
bool hasSdp(const SipMsg *m)
{
  const SipHeader *ct = SipMsg_constHeader(m, SIP_HDR_CONTENT_TYPE);
  return m->contentLength > 0 && ct && (ct->flags & 1) && sipdialog_is_sdp_body(ct->u.pText);
}

// When the copy fails the body is reset to empty, so the caller can go by its length. A failed
// copy therefore looks the same as a message without a body, which is why the paths that carry
// offers call bodyTooLarge first.
void bodyOf(const SipMsg *m, SIP_BODY *pBody)
{
  if (!SIPUTILS_bodyFromSipMsg(pBody, m))
    SIPUTILS_initBody(pBody);
}

// A body the records cannot carry whole is refused where it arrives: passed on cut or empty, an
// offer would look like no offer at all.
bool bodyTooLarge(const SipDialogPriv *p, const SipMsg *m, const char *pWhat)
{
  // True means refused, and the caller chooses what follows: 413 for a request, ACK and BYE for a
  // 2xx to our INVITE, and an ACK is treated as if it had not come.
  if (SIPUTILS_bodyFits(m))
    return false;
  yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) %s with a body of %u bytes refused (at most %d)",
               p->hdr.userID, p->hdr.stackID, pWhat, unsigned(m->contentLength), SIP_BODY_MAX - 1);
  return true;
}

// Requests whose body travels on to the user.
bool carriesBody(int method)
{
  // A method outside this list skips the size check in dlg_dispatchRequest, so an oversized body
  // on a BYE, for instance, does not stop the BYE from being handled.
  return method == SIP_METHOD_INVITE || method == SIP_METHOD_UPDATE || method == SIP_METHOD_INFO ||
         method == SIP_METHOD_NOTIFY || method == SIP_METHOD_BENOTIFY ||
         method == SIP_METHOD_MESSAGE;
}

bool requires100rel(const SipMsg *m)
{
  // Every value is looked at, since Require may list several option tags: with "precondition,
  // 100rel" the match comes at index 1. Case does not matter.
  for (int i = 0; i < SipMsg_count(m, SIP_HDR_REQUIRE); i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_REQUIRE, i);
    if (h && (h->flags & 1) && h->u.pText && strcasecmp(h->u.pText, "100rel") == 0)
      return true;
  }
  return false;
}

// The same walk as requires100rel for any header that is a list of text values. A value must match
// as a whole, without regard to case, and values with flag bit 0 clear are passed over.
bool listHas(const SipMsg *m, int id, const char *pName)
{
  for (int i = 0; i < SipMsg_count(m, id); i++) {
    const SipHeader *h = SipMsg_constListValue(m, id, i);
    if (h && (h->flags & 1) && h->u.pText && strcasecmp(h->u.pText, pName) == 0)
      return true;
  }
  return false;
}

// Display text of a name-addr header: display name, else user, else host.
void partyText(const SipMsg *m, int id, char *pBuf, size_t size)
{
  // Set to an empty string first, so that the early return below, or a header with no name, user
  // or host, still leaves valid text.
  pBuf[0] = '\0';
  const SipHeader *h = SipMsg_constHeader(m, id);
  if (!h || !(h->flags & 1))
    return;
  const SipNameAddr &na = h->u.nameAddr;
  if (na.pDisplayName && na.iDisplayNameLen > 0) {
    // The display name comes with a length, so it is copied by count and terminated by hand. The
    // count stops at size - 1: a name of 10 characters in a buffer of 8 gives 7 characters and the
    // terminator.
    size_t n = size_t(na.iDisplayNameLen) < size - 1 ? size_t(na.iDisplayNameLen) : size - 1;
    memcpy(pBuf, na.pDisplayName, n);
    pBuf[n] = '\0';
  } else if (na.url.pUser && na.url.pUser[0]) {
    g_strlcpy(pBuf, na.url.pUser, size);
  } else if (na.url.pHost) {
    g_strlcpy(pBuf, na.url.pHost, size);
  }
}

// Takes new timer values from m and restarts the session timer with the interval that results; the
// timer then no longer counts as the INVITE guard. bUac is true when m answers a request of ours
// and false when m is the far end's request. With SESSIONTIMER_UNAWARE set nothing is touched.
void sendSessionTimerRefresh(FsmContext *ctx, SipDialogPriv *p, const SipMsg *m, bool bUac)
{
  if (serverprops_test(&p->props, SESSIONTIMER_UNAWARE))
    return;
  int32_t t = SIPDIALOG_refreshSessionTimer(p, m, bUac);
  p->bGuard = 0;
  SIPDIALOG_startSessionTimer(ctx, p, t);
}

// Reports a final response of a referred call's INVITE to the dialog that was referred.
void reportToReferrer(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  int s = statusOf(rsp);
  // Silent unless this dialog was set up by a REFER and knows which dialog took it. The listed
  // failure codes are not reported either; other final results, 2xx included, are.
  if (!p->referred || p->referringDialog < 0 || s == 413 || s == 415 || s == 421 || s == 488 ||
      s == 606)
    return;
  MsgBuf *pBuf;
  auto *f = dlg_new<SipUaSipFragReq>(ctx, &pBuf);
  f->hdr = p->hdr;
  f->dialogRef = p->referringDialog;
  // The fragment is a bare status line: 486 with "Busy Here" gives "SIP/2.0 486 Busy Here", length
  // 21. SIPDIALOG_sipFrag takes the same record and puts the fragment into a NOTIFY.
  int n = snprintf(f->fragment, sizeof f->fragment, "SIP/2.0 %d %.200s", s, phraseOf(rsp));
  f->length = n > 0 ? n : 0;
  f->status = s;
  fsm_sendMsg(ctx, SIPUA_SipFrag_Ind, FSMSPEC_SipDialog, p->referringDialog, pBuf);
}

// A PRACK for a reliable provisional response.
void sendPrack(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  // The slot is taken first because its number travels as the transaction's user value;
  // dlg_outgoingResponse uses it to recognise the PRACK. If sending fails no response will come to
  // free the slot, so it is freed here.
  int slot = SIPMSGTAB_Out_addRequest(&p->out, SIPMSGTAB_KIND_PRACK, p->pLog);
  if (slot < 0)
    return;
  const SipHeader *rseq = SipMsg_constHeader(rsp, SIP_HDR_RSEQ);
  const SipHeader *cseq = SipMsg_constHeader(rsp, SIP_HDR_CSEQ);
  // RAck repeats the RSeq and the CSeq of the response being acknowledged (RFC 3262): RSeq 17 and
  // "CSeq: 501 INVITE" give "RAck: 17 501 INVITE". Missing headers are replaced by 1, our latest
  // CSeq number and INVITE.
  uint32_t r = rseq && (rseq->flags & 1) ? rseq->u.number : 1;
  uint32_t c = cseq ? cseq->u.cseq.seq : uint32_t(p->localCSeq);
  const char *meth = cseq && cseq->u.cseq.pMethod ? cseq->u.cseq.pMethod : "INVITE";
  if (!dlg_sendInDialog(ctx, p, SIP_METHOD_PRACK, slot, nullptr, false, [&](SipMsg *m) {
        return sipdialog_add_line(m, "RAck: %u %u %s", r, c, meth);
      }))
    SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
}

// The far end of a 2xx or reliable 18x: remote tag, target and route set.
bool takeRemote(SipDialogPriv *p, const SipMsg *rsp)
{
  // The chain stops at the first step that fails, so after false the template may be partly
  // updated. A missing Contact is no failure here: the old target stays, and callers check for the
  // header themselves.
  bool ok = dlg_setParty(p, rsp, SIP_HDR_TO, SIP_HDR_TO, nullptr) && dlg_setRoutes(p, rsp, true);
  if (SipMsg_hasHeader(rsp, SIP_HDR_CONTACT))
    ok = ok && dlg_setTarget(p, rsp);
  return ok;
}

// The transaction layer's refusal, logged with the handler that took it; null for a message too
// short to be one.
const SipTransRej *loggedTransRej(FsmContext *ctx, SipDialogPriv *p, const char *pHandler)
{
  auto *r = dlg_payload<SipTransRej>(ctx);
  if (r)
    yv_log_print(p->pLog, 6, "SipDialog(ui=%d,s=%d) %s: received iTUCookie = %x", p->hdr.userID,
                 p->hdr.stackID, pHandler, unsigned(r->tuCookie));
  return r;
}

// The answer to one of the dialog's own requests. An answer to another request of the dialog's
// goes on its own way, and gives null like a message too short to be one.
const SipMsg *ownResponse(FsmContext *ctx, SipDialogPriv *p)
{
  const SipTransMsg *t = dlg_trans(ctx);
  if (!t)
    return nullptr;
  // Requests kept in the outgoing table use their slot number as user value, the dialog's own
  // INVITE, UPDATE, BYE and CANCEL use SIPDIALOG_UV_DIALOG. A slot with that same number would be
  // mistaken for one of them.
  if (dlg_userValue(t->tuCookie) != SIPDIALOG_UV_DIALOG) {
    dlg_outgoingResponse(ctx, p, t);
    return nullptr;
  }
  return &t->msg;
}

} // namespace

// ---------------------------------------------------------------- responses to our INVITE

// A request of ours resent by SipUa (with proxy credentials) has a new CSeq and branch; its
// responses carry them, and the CANCEL and ACK must match them.
static void syncInvite(SipDialogPriv *p, const SipMsg *rsp)
{
  const SipHeader *rc = SipMsg_constHeader(rsp, SIP_HDR_CSEQ);
  const SipHeader *ic = SipMsg_constHeader(&p->invite, SIP_HDR_CSEQ);
  // Only a higher number leads to a change: a response with CSeq 501 to a stored 501 leaves the
  // INVITE alone, one with 502 replaces CSeq and Via. Without a Via there is no branch to take
  // over, so nothing is changed.
  if (!rc || !ic || rc->u.cseq.seq <= ic->u.cseq.seq || !SipMsg_hasHeader(rsp, SIP_HDR_VIA))
    return;
  uint32_t seq = rc->u.cseq.seq;
  SipMsg_removeHeader(&p->invite, SIP_HDR_CSEQ);
  SipMsg_removeList(&p->invite, SIP_HDR_VIA);
  // Only the first Via is copied. It is the one our side put on the request, and its branch is
  // what a CANCEL has to repeat.
  if (!sipdialog_add_line(&p->invite, "CSeq: %u INVITE", seq) ||
      !SipMsg_copyListValue(&p->invite, rsp, SIP_HDR_VIA, 0))
    SIP_WARNING();
  // The dialog's counter follows, so that the next request gets a number above that of the resent
  // INVITE.
  if (int32_t(seq) > p->localCSeq)
    p->localCSeq = int32_t(seq);
}

static void inviteFinalFailure(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp);

// A secure dialog takes its messages over secure channels only.
static bool SIPDIALOG_verifyEnc(const SipDialogPriv *p, bool bSecureChannel)
{
  return !p->bSecure || bSecureChannel;
}

static bool redirect(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp);

void SIPDIALOG_inviteProv(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipMsg *rsp = ownResponse(ctx, p);
  if (!rsp)
    return;
  if (SipMsg_cseqMethodId(rsp) != SIP_METHOD_INVITE)
    return;
  // Done before the hang-up check, because the CANCEL sent there must match the INVITE that is
  // really open.
  syncInvite(p, rsp);
  int s = statusOf(rsp);
  // A CANCEL may go out only once a provisional response has come (RFC 3261 section 9.1), so a
  // hang-up before that waits for this point. The test stands before the one for 100, since a 100
  // is enough.
  if (p->bByeRequested) {
    dlg_sendCancel(ctx, p);
    fsm_setStateJob(ctx, SIPDIALOG_Cancel_Sent);
    return;
  }
  // A 100 only shows that the next hop has the request, so the user is not told and the state
  // stays.
  if (s == 100)
    return;
  // Not acknowledged either: a reliable one is given up by the far end.
  if (bodyTooLarge(p, rsp, "Provisional response"))
    return;
  if (requires100rel(rsp)) {
    // Only logged: takeRemote then keeps the target it has, and the PRACK is still sent.
    if (!SipMsg_hasHeader(rsp, SIP_HDR_CONTACT))
      yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Missing Contact in 1XX response",
                   p->hdr.userID, p->hdr.stackID);
    // The PRACK is a request inside the dialog and is built from the template, so the remote tag,
    // target and routes must be in place first. If they cannot be taken no PRACK goes out, but the
    // user still hears of the progress.
    if (!takeRemote(p, rsp))
      yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) unable to init record-route", p->hdr.userID,
                   p->hdr.stackID);
    else
      sendPrack(ctx, p, rsp);
    // Kept for invite2xx, which falls back on it when the 2xx has no body. A later reliable
    // response replaces it.
    bodyOf(rsp, &p->provBody);
  }
  MsgBuf *pBuf;
  auto *v = dlg_new<SipUaProvInd>(ctx, &pBuf);
  v->hdr = p->hdr;
  bodyOf(rsp, &v->body);
  v->status = s;
  partyText(rsp, SIP_HDR_TO, v->display, sizeof v->display);
  dlg_toStack(ctx, p, SIPUA_Prov_Ind, pBuf);
  // In this state dlg_dispatchRequest accepts a BYE or an UPDATE of the early dialog; other
  // requests get a 500.
  fsm_setStateJob(ctx, SIPDIALOG_Recvd_Prov);
}

// A 2xx must be acknowledged whatever becomes of the call, so each early exit sends ACK and BYE
// and waits in SIPDIALOG_Cleanup_Bye_Sent. On the good path no ACK is sent yet: the user is told
// first, and SIPDIALOG_inviteCnfAck sends it with the user's body, if any.
static void invite2xx(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  if (p->bByeRequested) {
    dlg_ackAndBye(ctx, p, rsp);
    fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
    return;
  }
  dlg_classify(p, rsp, true);
  if (!SipMsg_hasHeader(rsp, SIP_HDR_CONTACT)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Missing Contact in 200 response", p->hdr.userID,
                 p->hdr.stackID);
    dlg_ackAndBye(ctx, p, rsp);
    fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
    return;
  }
  // The response is copied because the ACK is built from p->response in a later event, when the
  // user confirms.
  if (!takeRemote(p, rsp) || !SipMsg_copy(&p->response, rsp)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Pool exhausted when storing Contact",
                 p->hdr.userID, p->hdr.stackID);
    dlg_ackAndBye(ctx, p, rsp);
    fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
    return;
  }
  if (bodyTooLarge(p, rsp, "200 response")) {
    dlg_ackAndBye(ctx, p, rsp);
    fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
    return;
  }
  const SipHeader *cseq = SipMsg_constHeader(rsp, SIP_HDR_CSEQ);
  // The ACK carries the number of the INVITE it answers, not the latest one. If the INVITE had 501
  // and a later request took 502, the ACK must still say 501.
  p->ackCSeq = cseq ? int32_t(cseq->u.cseq.seq) : p->localCSeq;
  if (!p->uaClass.flag)
    p->bIsFocus = dlg_contactIsFocus(rsp);
  dlg_readCaps(p, rsp);
  sendSessionTimerRefresh(ctx, p, rsp, true);

  MsgBuf *pBuf;
  auto *c = dlg_new<SipUaInviteCnf>(ctx, &pBuf);
  c->hdr = p->hdr;
  bodyOf(rsp, &c->body);
  // A 2xx may be empty when the answer already came in a reliable provisional response. The stored
  // body stands in only if a PRACK was answered with a 2xx; otherwise the user gets the empty
  // body.
  if (c->body.length == 0 && p->b200ToPrack && p->provBody.length > 0) {
    yv_log_print(p->pLog, 6,
                 "SipDialog(ui=%d,s=%d) Received empty 200 OK, use answer from 18X - Ringing "
                 "instead!",
                 p->hdr.userID, p->hdr.stackID);
    SIPUTILS_copyBody(&c->body, &p->provBody);
  }
  sipdialog_display_text(rsp, "called", SIP_HDR_TO, c->display, sizeof c->display);
  // Taken from our stored INVITE, so after a redirect it shows the target the call really went to.
  sipdialog_url_text(&p->invite, &p->invite.requestUri, c->requestUri, sizeof c->requestUri);
  sipdialog_header_url_text(rsp, SIP_HDR_CONTACT, 0, c->contact, sizeof c->contact);
  sipdialog_header_url_text(rsp, SIP_HDR_REPLY_TO, 0, c->replyTo, sizeof c->replyTo);
  sipdialog_header_url_text(rsp, SIP_HDR_P_ASSERTED_IDENTITY, 0, c->pai, sizeof c->pai);
  dlg_capPair(p, &c->bReferAllowed, &c->bReplaces);
  c->uaClass = dlg_classWords(p, true);
  dlg_toStack(ctx, p, SIPUA_Invite_Cnf, pBuf);
  reportToReferrer(ctx, p, rsp);
  fsm_setStateJob(ctx, SIPDIALOG_OK_Wait_Cnf_Ack);
}

// A copy of the dialog's INVITE with the next CSeq, to send again after a 422 or a redirect;
// false when it cannot be built (the buffer is still the caller's to return).
static bool resendInvite(FsmContext *ctx, SipDialogPriv *p, MsgBuf **pBuf, SipMsg **m)
{
  // The caller finishes the message: it changes its own headers, adds a new Via and stores the
  // result as p->invite. The message pointer is set even when false is returned, so the 422 path
  // may still remove headers before it tests the result.
  auto *r = dlg_newRequest(ctx, p, pBuf);
  r->bKeepRoute = 0;
  *m = &r->msg;
  bool ok = SipMsg_copy(*m, &p->invite);
  SipMsg_removeHeader(*m, SIP_HDR_CSEQ);
  // A resent INVITE is a new transaction and needs the next number, 502 after 501. The counter
  // moves only if the copy succeeded, because of the &&.
  return ok && sipdialog_add_line(*m, "CSeq: %d INVITE", ++p->localCSeq);
}

// A 422: the same INVITE again with the far end's minimum session interval (RFC 4028
// section 6); without a Min-SE the call fails.
static void SIPDIALOG_handleInviteRetransmit422Increase(FsmContext *ctx, SipDialogPriv *p,
                                                        const SipMsg *rsp)
{
  const SipHeader *mse = SipMsg_constHeader(rsp, SIP_HDR_MIN_SE);
  if (!mse || !(mse->flags & 1)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Received 422 from peer without Min-SE",
                 p->hdr.userID, p->hdr.stackID);
    dlg_inviteRejCause(ctx, p, 6, 422, phraseOf(rsp));
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  // Both values become the far end's minimum: "Min-SE: 1800" leads to an INVITE with
  // "Session-Expires: 1800" and "Min-SE: 1800". The old headers are removed first so that neither
  // appears twice.
  p->st.i422MinSE = int32_t(mse->u.number);
  p->st.iSessionInterval = int32_t(mse->u.number);
  MsgBuf *pBuf;
  SipMsg *m;
  bool ok = resendInvite(ctx, p, &pBuf, &m);
  SipMsg_removeHeader(m, SIP_HDR_SESSION_EXPIRES);
  SipMsg_removeHeader(m, SIP_HDR_MIN_SE);
  ok = ok && sipdialog_add_line(m, "Session-Expires: %d", p->st.iSessionInterval) &&
       sipdialog_add_line(m, "Min-SE: %d", p->st.i422MinSE) &&
       sipdialog_add_via(p, m, nullptr, 0) && SipMsg_copy(&p->invite, m);
  // Up to here the buffer is ours, so a failure has to return it. After dlg_sendRequest it must
  // not be touched any more.
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    dlg_inviteRejCause(ctx, p, 0, 0, "Failed to Initalize Via");
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  dlg_sendRequest(ctx, p, pBuf, SIPDIALOG_UV_DIALOG);
}

static void inviteFinal(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  int s = statusOf(rsp);
  if (s >= 200 && s < 300) {
    // A 2xx whose CSeq names PRACK answers our PRACK and not the INVITE. It is only noted, for the
    // choice of body in invite2xx.
    if (SipMsg_cseqMethodId(rsp) == SIP_METHOD_PRACK) {
      p->b200ToPrack = 1;
      return;
    }
    invite2xx(ctx, p, rsp);
    return;
  }
  if (s >= 100 && s < 200)
    return;
  // This test comes after the 2xx branch on purpose: a 2xx has set up a call that needs ACK and
  // BYE even if the user has gone, while a failure leaves nothing to end.
  if (p->bByeRequested) {
    // The user has hung up already: nothing more to tell.
    dlg_end(ctx, p);
    return;
  }
  if (s >= 300 && s < 400) {
    // 301, 302 and 305 go on to the failure below only when redirect finds no usable Contact. Any
    // other 3xx fails the call directly.
    if (s == 301 || s == 302 || s == 305) {
      yv_log_print(p->pLog, 6, "SipDialog received response %d", s);
      if (redirect(ctx, p, rsp))
        return;
    } else {
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) received response with unknown status code %d -- not "
                   "doing anything",
                   p->hdr.userID, p->hdr.stackID, s);
    }
    inviteFinalFailure(ctx, p, rsp);
    return;
  }
  if (s == 403 && SipMsg_count(rsp, SIP_HDR_ERROR_INFO) > 0) {
    if (redirect(ctx, p, rsp))
      return;
    // redirect() has failed the call when the Error-Info is no SIP URI.
    return;
  }
  if (s == 422) {
    SIPDIALOG_handleInviteRetransmit422Increase(ctx, p, rsp);
    return;
  }
  inviteFinalFailure(ctx, p, rsp);
}

static void inviteFinalFailure(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  int s = statusOf(rsp);
  SipRejectReason r;
  int32_t ext = 0;
  bool bDialogEvent = false;
  if (s == 486 || s == 600) {
    SIPUTILS_setRejectReason(&r, 9, uint32_t(s), phraseOf(rsp)[0] ? phraseOf(rsp) : "Remote Busy");
    // Tells the user whether the busy far end lists the "dialog" event package in Allow-Events. It
    // is looked up for 486 and 600 only.
    bDialogEvent = listHas(rsp, SIP_HDR_ALLOW_EVENTS, "dialog");
  } else if (s == 421 && (listHas(rsp, SIP_HDR_REQUIRE, "com.brasolin.sdp.duo.enable") ||
                          listHas(rsp, SIP_HDR_REQUIRE, "com.brasolin.sdp.bfcp.udp"))) {
    // Both tags may be present, so each is tested again and adds its own bit: 1 for the first, 2
    // for the second, 3 for both.
    if (listHas(rsp, SIP_HDR_REQUIRE, "com.brasolin.sdp.duo.enable")) {
      ext |= 1;
      yv_log_print(p->pLog, 6, "SipDialog(ui=%d,s=%d) 421 w/'..duo.enable'\n", p->hdr.userID,
                   p->hdr.stackID);
    }
    if (listHas(rsp, SIP_HDR_REQUIRE, "com.brasolin.sdp.bfcp.udp")) {
      ext |= 2;
      yv_log_print(p->pLog, 6, "SipDialog(ui=%d,s=%d) 421 w/'..bfcp.udp'\n", p->hdr.userID,
                   p->hdr.stackID);
    }
    SIPUTILS_setRejectReason(&r, 13, 421, "Retry with BRASOLIN extension enabled");
  } else {
    SIPUTILS_setRejectReason(&r, 7, uint32_t(s), phraseOf(rsp));
  }
  char errorInfo[SIPSTACK_URI_LEN];
  sipdialog_header_url_text(rsp, SIP_HDR_ERROR_INFO, 0, errorInfo, sizeof errorInfo);
  sendInviteRejToStack(ctx, p, r, errorInfo, ext, bDialogEvent);
  reportToReferrer(ctx, p, rsp);
  // Sent last, after the user and the referring dialog have been told. The state is not changed
  // here; that is left to the handling of this event.
  dlg_self(ctx, SIPUA_Terminate);
}

// 301/302/305 with Contact, 403 with Error-Info: the INVITE again to the new target. False when
// nothing was sent (the caller then fails the call).
static bool redirect(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  // True means that the response has been dealt with, either by a new INVITE or by failing the
  // call here. False is possible only for a 3xx without a usable Contact, before anything has been
  // sent.
  int s = statusOf(rsp);
  char target[SIPSTACK_URI_LEN];
  if (s < 400) {
    if (!sipdialog_header_url_text(rsp, SIP_HDR_CONTACT, 0, target, sizeof target)) {
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) no contact, but received redirect response %d",
                   p->hdr.userID, p->hdr.stackID, s);
      return false;
    }
  } else {
    const SipHeader *ei = SipMsg_constListValue(rsp, SIP_HDR_ERROR_INFO, 0);
    SipUrlText u;
    // The null and flag tests come first, so the text is read only when it exists. The scheme is
    // checked on the raw text: "sip:", "sips:" and "<sip" pass, the last covering both schemes in
    // angle brackets. Anything else fails the call here.
    if (!ei || !(ei->flags & 1) || !ei->u.pText || !u.decode(ei->u.pText) ||
        !u.encode(target, sizeof target) ||
        (strncasecmp(ei->u.pText, "sip:", 4) != 0 && strncasecmp(ei->u.pText, "sips:", 5) != 0 &&
         strncasecmp(ei->u.pText, "<sip", 4) != 0)) {
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) error-uri is not sip-scheme, so the %d response is not "
                   "handled by UAC",
                   p->hdr.userID, p->hdr.stackID, s);
      SipRejectReason r;
      SIPUTILS_setRejectReason(&r, 0, 0, "Failed resend with target from Error-Info response");
      sendInviteRejToStack(ctx, p, r, ei && ei->u.pText ? ei->u.pText : "", 0, false);
      dlg_self(ctx, SIPUA_Terminate);
      return true;
    }
  }
  MsgBuf *pBuf;
  SipMsg *m;
  bool ok = resendInvite(ctx, p, &pBuf, &m);
  // A 305 names a proxy to pass through, so the target is added as a Route and the request URI
  // stays. For 301, 302 and 403 the target replaces the request URI.
  if (ok && s == 305) {
    int n = SipMsg_count(m, SIP_HDR_ROUTE);
    if (n > 0)
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) got 305 use proxy, but we already had %d Route fields "
                   "-- appending",
                   p->hdr.userID, p->hdr.stackID, n);
    ok = sipdialog_add_line(m, "Route: <%s;lr>", target);
  } else if (ok) {
    SipUrlText u;
    ok = u.decode(target) && SipMsg_setRequestUri(m, &u.url, &u.pool);
  }
  if (ok && !sipdialog_add_via(p, m, nullptr, 0)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Failed to initialize Via", p->hdr.userID,
                 p->hdr.stackID);
    ok = false;
  }
  // The stored INVITE must equal the one sent, as a CANCEL, an ACK or a further redirect starts
  // from it. The template's request URI is the remote target and moves along.
  ok = ok && SipMsg_copy(&p->invite, m) && SipMsg_copyRequestUri(&p->tmpl, m);
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    SipRejectReason rr;
    SIPUTILS_setRejectReason(&rr, 0, 0, "Failed to Initalize Via");
    sendInviteRejToStack(ctx, p, rr, "", 0, false);
    dlg_self(ctx, SIPUA_Terminate);
    return true;
  }
  dlg_sendRequest(ctx, p, pBuf, SIPDIALOG_UV_DIALOG);
  MsgBuf *pInd;
  auto *d = dlg_new<SipInviteRedirected>(ctx, &pInd);
  d->hdr = p->hdr;
  g_strlcpy(d->target, target, sizeof d->target);
  d->status = s;
  dlg_toStack(ctx, p, SIP_Invite_Redirected, pInd);
  // The redirect itself is reported for every status handled here; the second message, with the
  // new contact, follows only for 301, 302 and 305.
  if (s < 400) {
    auto *st = dlg_new<SipReferStartInd>(ctx, &pInd);
    st->hdr = p->hdr;
    g_strlcpy(st->contact, target, sizeof st->contact);
    dlg_toStack(ctx, p, SIP_Refer_Start_Ind, pInd);
  }
  return true;
}

void SIPDIALOG_inviteCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipTransMsg *t = dlg_trans(ctx);
  if (!t)
    return;
  // Done before the responses are sorted, so that the Allow-Events of an answer to another request
  // of the dialog is seen too.
  SIPDIALOG_sendAllowedEventsIndication(ctx, p, &t->msg);
  if (dlg_userValue(t->tuCookie) != SIPDIALOG_UV_DIALOG) {
    dlg_outgoingResponse(ctx, p, t);
    return;
  }
  if (SipMsg_cseqMethodId(&t->msg) != SIP_METHOD_INVITE &&
      SipMsg_cseqMethodId(&t->msg) != SIP_METHOD_PRACK)
    return;
  // A PRACK's answer must not get here: its higher CSeq number would be written into the stored
  // INVITE.
  if (SipMsg_cseqMethodId(&t->msg) == SIP_METHOD_INVITE)
    syncInvite(p, &t->msg);
  inviteFinal(ctx, p, &t->msg);
}

void SIPDIALOG_inviteTransRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *r = loggedTransRej(ctx, p, "InviteSent_doSIPTransRej");
  if (!r)
    return;
  if (dlg_userValue(r->tuCookie) != SIPDIALOG_UV_DIALOG) {
    SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
    if (is(current(p), SIPDIALOG_Recvd_Prov))
      fsm_setStateJob(ctx, SIPDIALOG_Cancel_Sent);
    return;
  }
  // SIPDIALOG_CancelSent_doSIPTransCnf reads a value of 0 or more as a sign that the INVITE's
  // transaction is gone and no answer to it will come.
  p->lastException = r->cause;
  if (!p->bByeRequested)
    dlg_inviteRejCause(ctx, p, sipdialog_exception_cause(r->cause), 0,
                       sipdialog_exception_name(r->cause));
  SIPDIALOG_stopSessionTimer(ctx, p);
  // The INVITE's transaction is gone: nothing left to cancel or wait for.
  dlg_end(ctx, p);
}

// ---------------------------------------------------------------- CANCEL and clean-up

void SIPDIALOG_CancelSent_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipMsg *rsp = ownResponse(ctx, p);
  if (!rsp)
    return;
  int s = statusOf(rsp);
  if (s < 200) {
    SIP_WARNING();
    return;
  }
  // The answers to INVITE and CANCEL can come in either order. If the INVITE fails first, the
  // dialog waits in Wait_Cancel_Resp for the CANCEL's answer; if the CANCEL is answered first, it
  // waits in Canceled_Wait_Inv_Resp for the INVITE's final response.
  switch (SipMsg_cseqMethodId(rsp)) {
  case SIP_METHOD_INVITE:
    if (s < 300) {
      // The 2xx crossed our CANCEL, so the call stands and has to be ended by a BYE. The flag
      // records that the CANCEL's answer is still due, which keeps the dialog alive after the BYE
      // has been answered.
      p->bCancelOutstanding = 1;
      dlg_ackAndBye(ctx, p, rsp);
      fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
    } else {
      // The client transaction acknowledges a failure itself.
      fsm_setStateJob(ctx, SIPDIALOG_Wait_Cancel_Resp);
    }
    break;
  case SIP_METHOD_CANCEL:
    // Without a live INVITE transaction no answer to it will come.
    if (p->lastException >= 0)
      dlg_end(ctx, p);
    else
      fsm_setStateJob(ctx, SIPDIALOG_Canceled_Wait_Inv_Resp);
    break;
  default:
    break;
  }
}

void SIPDIALOG_CanceledWaitInvResp_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipMsg *rsp = ownResponse(ctx, p);
  if (!rsp)
    return;
  int s = statusOf(rsp);
  if (SipMsg_cseqMethodId(rsp) != SIP_METHOD_INVITE || s < 200)
    return;
  // The far end answered before the CANCEL took effect. The CANCEL's own answer is already in, so
  // bCancelOutstanding stays as it is and the BYE's answer is what ends the dialog.
  if (s < 300) {
    dlg_ackAndBye(ctx, p, rsp);
    fsm_setStateJob(ctx, SIPDIALOG_Cleanup_Bye_Sent);
  } else {
    dlg_end(ctx, p);
  }
}

// A refusal that ends the dialog when it is of one of the dialog's own requests; one of another
// request is handled as that request's, with note logged (at level 7 only when tracing).
static void endOnOwnRej(FsmContext *ctx, SipDialogPriv *p, int level, const char *pNote)
{
  auto *r = dlg_payload<SipTransRej>(ctx);
  if (!r)
    return;
  if (dlg_userValue(r->tuCookie) == SIPDIALOG_UV_DIALOG) {
    dlg_end(ctx, p);
    return;
  }
  if (level < 7 || dlg_trace(ctx))
    yv_log_print(p->pLog, level, "SipDialog(ui=%d,s=%d) %s", p->hdr.userID, p->hdr.stackID, pNote);
  SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
}

void SIPDIALOG_endOnDialogRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  endOnOwnRej(ctx, p, 6, "Cancel handle of trans rej for non-invite request");
}

void SIPDIALOG_CleanupByeSent_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipMsg *rsp = ownResponse(ctx, p);
  if (!rsp)
    return;
  if (statusOf(rsp) < 200)
    return;
  // Any final status counts as an answer, not only a 2xx. If the CANCEL is answered first the flag
  // is cleared and the BYE's answer ends the dialog; if the BYE is answered first the dialog goes
  // on to wait for the CANCEL's.
  switch (SipMsg_cseqMethodId(rsp)) {
  case SIP_METHOD_BYE:
    if (p->bCancelOutstanding)
      fsm_setStateJob(ctx, SIPDIALOG_Wait_Cancel_Resp);
    else
      dlg_end(ctx, p);
    break;
  case SIP_METHOD_CANCEL:
    if (dlg_trace(ctx))
      yv_log_print(p->pLog, 7,
                   "SipDialog(ui=%d,s=%d) checkMissingCancel: is response and CANCEL is FINAL",
                   p->hdr.userID, p->hdr.stackID);
    p->bCancelOutstanding = 0;
    break;
  default:
    break;
  }
}

void SIPDIALOG_CleanupByeSent_doSIPTransRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  endOnOwnRej(ctx, p, 7, "Got REJ for not setup ref in sipdialog_cleanup when bye sent");
}

void SIPDIALOG_ByeSent_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  int32_t cookie;
  // One handler serves both messages, and the message ID decides how the payload is to be read. A
  // refusal of the dialog's own request ends the dialog like an answer would, since nothing more
  // will come.
  if (ctx->msgId == SIPTrans_Rej) {
    auto *r = dlg_payload<SipTransRej>(ctx);
    if (!r)
      return;
    cookie = r->tuCookie;
    if (dlg_userValue(cookie) != SIPDIALOG_UV_DIALOG) {
      SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
      return;
    }
  } else {
    const SipMsg *rsp = ownResponse(ctx, p);
    // Only the BYE's final answer ends the dialog.
    if (!rsp || SipMsg_cseqMethodId(rsp) != SIP_METHOD_BYE || statusOf(rsp) < 200)
      return;
  }
  if (!p->bByeRequested)
    dlg_headerOnly(ctx, p, SIPUA_Bye_Cnf);
  dlg_end(ctx, p);
}

// ---------------------------------------------------------------- confirmed outgoing call

void SIPDIALOG_inviteCnfAck(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The far end repeats its 2xx until the ACK comes, so the ACK is sent even when the user's
  // message is too short to hold a body. With a body it can carry the answer to an offer in the
  // 2xx.
  auto *a = dlg_payload<SipUaBodyMsg>(ctx);
  dlg_sendAck2xx(ctx, p, &p->response, a ? &a->body : nullptr);
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

// ---------------------------------------------------------------- incoming call

void SIPDIALOG_Ready_doSIPUARecvInviteReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaRecvInviteReq>(ctx);
  if (!in) {
    SIP_WARNING();
    return;
  }
  const SipMsg *inv = &in->invite;
  SIPDIALOG_stopSessionTimer(ctx, p);
  p->trLayerValue = in->trLayerValue;
  p->bSecure = in->bSecure;
  p->bUac = 0;
  p->bCaller = 0;
  p->inviteTransId = in->transId;
  // Each side numbers its own requests, so this does not depend on the caller's CSeq. The number
  // is raised before use: a first offer of ours goes out with 501.
  p->localCSeq = 500;
  const SipHeader *cseq = SipMsg_constHeader(inv, SIP_HDR_CSEQ);
  p->remoteCSeq = cseq ? int32_t(cseq->u.cseq.seq) : 0;
  g_strlcpy(p->localTag, in->localTag, sizeof p->localTag);
  // No IDs have been assigned yet, so both are -1 until SIPDIALOG_dialogAllocated puts the
  // allocated header in place.
  p->hdr = SipApiHeader{-1, -1, in->transId};
  dlg_classify(p, inv, false);
  p->bIsFocus = dlg_contactIsFocus(inv);
  // In the template From is always our side. The INVITE's To therefore becomes our From, with the
  // local tag added, and the INVITE's From becomes our To.
  bool ok = SipMsg_copy(&p->invite, inv) &&
            dlg_setParty(p, inv, SIP_HDR_TO, SIP_HDR_FROM, p->localTag) &&
            dlg_setParty(p, inv, SIP_HDR_FROM, SIP_HDR_TO, nullptr) &&
            SipMsg_copyHeader(&p->tmpl, inv, SIP_HDR_CALL_ID) && dlg_setTarget(p, inv) &&
            dlg_setRoutes(p, inv, false);
  // The far end gets its final answer before the dialog asks itself to terminate; otherwise the
  // caller would be left waiting.
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Failed to init dialog individ", p->hdr.userID,
                 p->hdr.stackID);
    SIPDIALOG_makeResponse(ctx, p, inv, in->transId, 500, "Server Internal Error",
                           SIPDIALOG_UV_DIALOG, -1, nullptr);
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  if (bodyTooLarge(p, inv, "INVITE")) {
    SIPDIALOG_makeResponse(ctx, p, inv, in->transId, 413, "Request Entity Too Large",
                           SIPDIALOG_UV_DIALOG, -1, nullptr);
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  dlg_readCaps(p, inv);
  // The timer's values now; it runs once the call is answered.
  if (!serverprops_test(&p->props, SESSIONTIMER_UNAWARE))
    SIPDIALOG_refreshSessionTimer(p, inv, false);
  p->ext421 = int32_t(p->caps.bfRemoteRequire);
  const SipHeader *ex = SipMsg_constHeader(inv, SIP_HDR_EXPIRES);
  // 0 stands for no Expires header. The value is used when SIPDIALOG_dialogAllocated works out how
  // long the call may ring.
  p->expires = ex && (ex->flags & 1) ? int32_t(ex->u.number) : 0;

  MsgBuf *pBuf;
  auto *v = dlg_new<SipUaInviteInd>(ctx, &pBuf);
  v->hdr = p->hdr;
  sipdialog_header_url_text(inv, SIP_HDR_FROM, 0, v->from, sizeof v->from);
  sipdialog_header_url_text(inv, SIP_HDR_TO, 0, v->to, sizeof v->to);
  sipdialog_header_url_text(inv, SIP_HDR_REPLY_TO, 0, v->replyTo, sizeof v->replyTo);
  sipdialog_url_text(inv, &inv->requestUri, v->requestUri, sizeof v->requestUri);
  sipdialog_header_url_text(inv, SIP_HDR_REFERRED_BY, 0, v->referredBy, sizeof v->referredBy);
  sipdialog_header_url_text(inv, SIP_HDR_P_ASSERTED_IDENTITY, 0, v->pai, sizeof v->pai);
  bodyOf(inv, &v->body);
  sipdialog_display_text(inv, "calling", SIP_HDR_FROM, v->display, sizeof v->display);
  v->secure = in->bSecure;
  dlg_capPair(p, &v->bReferAllowed, &v->bReplaces);
  v->dialogRef = ctx->ind;
  v->replaced = in->replaced;
  v->uaClass = dlg_classWords(p, true);
  v->ext421 = p->ext421;
  v->trLayerValue = in->trLayerValue;
  // -1 means that no number was given. The index is also -1 for "*", so appearancePresent is what
  // tells "appearance-index=*" from a missing parameter.
  v->appearanceIndex = -1;
  v->answerAfter = -1;
  if (const SipHeader *ci = SipMsg_constListValue(inv, SIP_HDR_CALL_INFO, 0)) {
    StrPool *pool = const_cast<StrPool *>(&inv->pool);
    if (const char *ai = SipParamList_value(&ci->params, pool, "appearance-index", false)) {
      v->appearancePresent = 1;
      v->appearanceIndex = strcmp(ai, "*") == 0 ? -1 : atoi(ai);
    }
    if (const char *aa = SipParamList_value(&ci->params, pool, "answer-after", false))
      v->answerAfter = atoi(aa);
  }
  dlg_toStack(ctx, p, SIPUA_Invite_Ind, pBuf);
  SIPDIALOG_sendAllowedEventsIndication(ctx, p, inv);
  dlg_self(ctx, SIPUA_Incoming_OK);
}

void SIPDIALOG_dialogAllocated(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (auto *a = dlg_payload<SipUaDialogAllocated>(ctx))
    p->hdr = a->hdr;
  dlg_startTimer(ctx, p, &p->tRinging, uint32_t(sipdialog_ringing_ticks(p->expires)),
                 SIP_Ringing_Timeout);
  // A CANCEL that came while the dialog was being allocated sits in the saved list. An event of
  // its own lets SIPDIALOG_processSaved take it up after this one.
  if (p->saved.bl_count > 0)
    dlg_self(ctx, SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND);
}

void SIPDIALOG_alert(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // A Contact that cannot be added stops the 180 only if we have one: while ownContact is empty
  // the 180 goes out without it.
  SIPDIALOG_makeResponse(
      ctx, p, &p->invite, p->inviteTransId, 180, "Ringing", SIPDIALOG_UV_DIALOG, -1,
      [p](SipMsg *m) { return sipdialog_add_contact(p, m) || !p->ownContact[0]; });
}

void SIPDIALOG_WaitInviteRes_doSIPUAInviteRes(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaInviteRes>(ctx);
  dlg_stopTimer(ctx, &p->tRinging);
  if (!in) {
    SIP_WARNING();
    return;
  }
  // The user's answer brings the final IDs, our contact and the GRUU. They have to be stored
  // before the Contact header is added below.
  p->hdr = in->hdr;
  p->bSecure = in->bEncrypted;
  g_strlcpy(p->ownContact, in->contact, sizeof p->ownContact);
  g_strlcpy(p->gruu, in->gruu, sizeof p->gruu);
  // Built in the dialog and not directly in a message buffer, since SIPDIALOG_retrans200 sends
  // this same response again until the ACK comes.
  SipMsg *m = &p->response;
  const SipMsg *inv = &p->invite;
  if (SipMsg_hasHeader(inv, SIP_HDR_RECORD_ROUTE) && false)
    SIP_WARNING();
  bool ok = sipdialog_build_response(p, inv, 200, "OK", m);
  // The 2xx has to repeat the whole Record-Route list of the INVITE in its order (RFC 3261 section
  // 12.1.1), from which the caller derives its route set. Any values already in the response are
  // removed first, so that none appears twice.
  if (ok && SipMsg_count(inv, SIP_HDR_RECORD_ROUTE) > 0) {
    SipMsg_removeList(m, SIP_HDR_RECORD_ROUTE);
    ok = SipMsg_copyHeader(m, inv, SIP_HDR_RECORD_ROUTE);
  }
  ok = ok && sipdialog_add_contact(p, m) && sipdialog_add_session_timer(p, m, false, true) &&
       sipdialog_set_body(m, &in->body);
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) unable to build the 200 to the INVITE",
                 p->hdr.userID, p->hdr.stackID);
    SIPDIALOG_makeResponse(ctx, p, inv, p->inviteTransId, 500, "Server Internal Error",
                           SIPDIALOG_UV_DIALOG, -1, nullptr);
    dlg_byeInd(ctx, p, 0, 500, "Server Internal Error");
    fsm_setStateJob(ctx, SIPDIALOG_Wait_Bye_Res);
    return;
  }
  MsgBuf *pBuf;
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, p->inviteTransId, SIPDIALOG_UV_DIALOG);
  SipMsg_copy(&t->msg, m);
  dlg_sendResponse(ctx, p, pBuf, 200);
  dlg_start2xxTimers(ctx, p);
  // The refresher's timer runs for half the interval, so that the refresh goes out well before the
  // session expires: 1800 gives 900. The other side waits the full interval, and for it an expiry
  // means that no refresh came.
  if (!serverprops_test(&p->props, SESSIONTIMER_UNAWARE))
    SIPDIALOG_startSessionTimer(
        ctx, p, p->st.bRefresherLocal ? p->st.iSessionInterval / 2 : p->st.iSessionInterval);
}

void SIPDIALOG_WaitInviteRes_doSIPUAInviteDny(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaInviteDny>(ctx);
  dlg_stopTimer(ctx, &p->tRinging);
  int status = in ? int(in->reason.status) : 0;
  const char *text = in && in->reason.text[0] ? in->reason.text : nullptr;
  // Only 300 to 699 can refuse an INVITE. A status of 0 or 180 from the user becomes 480, and its
  // text is replaced along with it.
  if (status == 0 || status < 300 || status > 699) {
    status = 480;
    text = "Temporarily Unavailable";
  }
  if (status == 302) {
    char fwd[SIPSTACK_URI_LEN] = "";
    SipUrlText u;
    // Decoding and encoding again checks the forward URI before it goes into the Contact header. A
    // URI that cannot be decoded is logged, and the 302 then goes out without a Contact.
    if (!in || !u.decode(in->forward) || !u.encode(fwd, sizeof fwd))
      yv_log_print(p->pLog, 4,
                   "SIPDIALOG_WaitInviteRes_doSIPUAInviteDny - unable to decode forwardUri");
    SIPDIALOG_makeResponse(
        ctx, p, &p->invite, p->inviteTransId, 302, "Moved Temporarily", SIPDIALOG_UV_DIALOG, -1,
        [&](SipMsg *m) { return !fwd[0] || sipdialog_add_line(m, "Contact: <%s>", fwd); });
  } else {
    SIPDIALOG_makeResponse(ctx, p, &p->invite, p->inviteTransId, status, text ? text : "Declined",
                           SIPDIALOG_UV_DIALOG, -1, nullptr);
  }
  // The dialog need not stay for the ACK: the ACK to a failure response belongs to the INVITE's
  // server transaction, unlike that to a 2xx.
  dlg_end(ctx, p);
}

void SIPDIALOG_byeWhileRinging(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_stopTimer(ctx, &p->tRinging);
  dlg_byeRequested(ctx, p);
  // No 2xx has been sent, so there is no call that a BYE could end; the INVITE is refused instead.
  SIPDIALOG_makeResponse(ctx, p, &p->invite, p->inviteTransId, 480, "Temporarily Unavailable",
                         SIPDIALOG_UV_DIALOG, -1, nullptr);
  dlg_end(ctx, p);
}

void SIPDIALOG_WaitInviteRes_doSIPTransRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *r = loggedTransRej(ctx, p, "WaitInviteRes_doSIPTransRej");
  if (!r)
    return;
  if (dlg_userValue(r->tuCookie) != SIPDIALOG_UV_DIALOG) {
    yv_log_print(p->pLog, 6, "SipDialog(ui=%d,s=%d) sip trans rej for queued element",
                 p->hdr.userID, p->hdr.stackID);
    SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
    return;
  }
  dlg_stopTimer(ctx, &p->tRinging);
  // The INVITE can no longer be answered, so only the user is told. The dialog then waits for the
  // user's reply in Wait_Bye_Res.
  dlg_byeInd(ctx, p, 0, 0, "");
  fsm_setStateJob(ctx, SIPDIALOG_Wait_Bye_Res);
}

void SIPDIALOG_ringingTimeout(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // An expiry may already be queued when its timer is stopped or started again. It then carries an
  // older user value and is dropped here, as in the other timer handlers.
  if (!dlg_timerCurrent(ctx, &p->tRinging))
    return;
  SIPDIALOG_makeResponse(ctx, p, &p->invite, p->inviteTransId, 408, "Request Timout",
                         SIPDIALOG_UV_DIALOG, -1, nullptr);
  dlg_byeInd(ctx, p, 2, 408, "Request Timeout");
  SIPDIALOG_stopSessionTimer(ctx, p);
  // The far end has its 408 and the user the bye indication; the dialog stays in this state until
  // the user has replied.
  fsm_setStateJob(ctx, SIPDIALOG_Canceled_Wait_Bye_Res);
}

// The BYE the user asked for, sent now the dialog may; the dialog ends when it cannot be.
static void byeOrEnd(FsmContext *ctx, SipDialogPriv *p)
{
  // Stopped first, so that no refresh or expiry falls into a dialog that is closing.
  SIPDIALOG_stopSessionTimer(ctx, p);
  if (dlg_sendBye(ctx, p))
    fsm_setStateJob(ctx, SIPDIALOG_Bye_Sent);
  else
    dlg_end(ctx, p);
}

void SIPDIALOG_WaitOkAck_doSIPTrans200AckInd(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipTransMsg *t = dlg_trans(ctx);
  // Taken as no ACK: the 200 goes on being repeated until it is given up.
  if (t && bodyTooLarge(p, &t->msg, "ACK"))
    return;
  dlg_stop2xxTimers(ctx, p);
  // The side that was called may not send a BYE before the ACK to its 2xx has come (RFC 3261
  // section 15). A hang-up in the meantime was only noted and is carried out now.
  if (p->bByeRequested) {
    byeOrEnd(ctx, p);
    return;
  }
  MsgBuf *pBuf;
  auto *a = dlg_new<SipUaOfferMsg>(ctx, &pBuf);
  a->hdr = p->hdr;
  if (t) {
    dlg_readCaps(p, &t->msg);
    bodyOf(&t->msg, &a->body);
  }
  dlg_capPair(p, &a->bReferAllowed, &a->bReplaces);
  a->uaClass = dlg_classWords(p, true);
  dlg_toStack(ctx, p, SIPUA_Invite_Res_Ack, pBuf);
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

void SIPDIALOG_retrans200(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!dlg_timerCurrent(ctx, &p->tRetrans))
    return;
  MsgBuf *pBuf;
  // Sent without a transaction ID: the server transaction ended with the first 2xx, and repeating
  // it is the dialog's own task.
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, -1, SIPDIALOG_UV_DIALOG);
  SipMsg_copy(&t->msg, &p->response);
  fsm_sendMsg(ctx, SIPTrans_200_Ok_Req, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  // The count is raised before the next delay is worked out, so each repetition uses the delay of
  // the following step.
  p->retransCount++;
  dlg_startTimer(ctx, p, &p->tRetrans, uint32_t(sipdialog_retrans_ticks(p->retransCount)),
                 SIP_Retrans_Timeout);
}

void SIPDIALOG_WaitOkAck_giveUp(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!dlg_timerCurrent(ctx, &p->tMaxRetrans))
    return;
  // Without this the 200 would still be repeated after the wait for the ACK was given up. No BYE
  // is sent here and the state stays; the user gets the exception.
  dlg_stopTimer(ctx, &p->tRetrans);
  dlg_code(ctx, p, SIPUA_Internal_Exception, 6);
}

// ---------------------------------------------------------------- offers

// Our offer (or a refresh) as UPDATE when the far end takes it, else as re-INVITE.
static bool sendOffer(FsmContext *ctx, SipDialogPriv *p)
{
  const SIP_BODY *pBody = p->pendingOffer.length > 0 ? &p->pendingOffer : nullptr;
  // An UPDATE needs something to offer unless it is a pure refresh. When the user sends an update
  // without a body, an empty re-INVITE is used even if UPDATE is allowed, because only an INVITE
  // can ask the far end to make the offer.
  bool bUpdate = (p->caps.bfRemoteAllow & SIP_REMOTE_ALLOW_UPDATE) && (pBody || p->bRefreshOnly);
  if (bUpdate)
    yv_log_print(p->pLog, 6, "SipDialog(ui=%d,s=%d) RemoteSide allow Update", p->hdr.userID,
                 p->hdr.stackID);
  else if (!pBody)
    yv_log_print(p->pLog, 6,
                 "SipDialog(ui=%d,s=%d) No content in UpdateReq - sending empty re-invite",
                 p->hdr.userID, p->hdr.stackID);
  else
    yv_log_print(p->pLog, 6,
                 "SipDialog(ui=%d,s=%d) RemoteSide DOES NOT allow Update - using re-INVITE",
                 p->hdr.userID, p->hdr.stackID);
  // Only the flag is cleared; the body stays in pendingOffer. After a 422 or 491 it is therefore
  // enough to set the flag again to have the same offer sent once more.
  p->bHasPendingUpdate = 0;
  p->bUpdateIsInvite = !bUpdate;
  MsgBuf *pBuf;
  auto *r = dlg_newRequest(ctx, p, &pBuf);
  // The number is used up even if building fails. That does no harm, as CSeq numbers in a dialog
  // only have to rise.
  bool ok = sipdialog_build_request(p, &r->msg, bUpdate ? SIP_METHOD_UPDATE : SIP_METHOD_INVITE,
                                    ++p->localCSeq) &&
            sipdialog_add_contact(p, &r->msg) &&
            sipdialog_add_session_timer(p, &r->msg, false, false) &&
            sipdialog_set_body(&r->msg, pBody) && SipMsg_isValid(&r->msg);
  // A re-INVITE takes the place of the stored INVITE, while an UPDATE leaves it alone.
  if (ok && !bUpdate)
    ok = SipMsg_copy(&p->invite, &r->msg);
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  dlg_sendRequest(ctx, p, pBuf, SIPDIALOG_UV_DIALOG);
  return true;
}

static void offerOrFail(FsmContext *ctx, SipDialogPriv *p)
{
  if (sendOffer(ctx, p)) {
    fsm_setStateJob(ctx, SIPDIALOG_Update_Sent);
    return;
  }
  // A user who asked for the update is told that it failed. Behind a mere refresh nobody waits for
  // an answer, so only the exception is sent.
  if (!p->bRefreshOnly)
    dlg_code(ctx, p, SIPUA_Update_Rej, 3);
  dlg_code(ctx, p, SIPUA_Internal_Exception, 1);
  fsm_setStateJob(ctx, SIPDIALOG_Connected);
}

// The user's update kept until it can be sent; the user's message, null when it is too short.
static const SipUaBodyMsg *keepPendingOffer(FsmContext *ctx, SipDialogPriv *p)
{
  // Only one update is kept, and a newer one replaces it. The null result for a short message lets
  // the caller decide what becomes of the stored body; SIPDIALOG_Connected_doSIPUAUpdateReq
  // empties it.
  auto *in = dlg_payload<SipUaBodyMsg>(ctx);
  p->bHasPendingUpdate = 1;
  p->bRefreshOnly = 0;
  if (in) {
    SIPUTILS_copyBody(&p->pendingOffer, &in->body);
    p->eCallCmd = in->callCmd;
  }
  return in;
}

void SIPDIALOG_Connected_doSIPUAUpdateReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!keepPendingOffer(ctx, p))
    SIPUTILS_initBody(&p->pendingOffer);
  // An offer may be waiting here for its retry after a 422 or 491. The new update takes its place
  // and goes out at once, so the wait is called off.
  dlg_stopTimer(ctx, &p->tRetrans);
  offerOrFail(ctx, p);
}

void SIPDIALOG_storePendingOffer(FsmContext *ctx, SipDialogPriv *p, void *)
{
  keepPendingOffer(ctx, p);
}

void SIPDIALOG_sendPendingOffer(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The offer may have been dropped between the sending of the event and its arrival, for example
  // by incomingOffer when the far end's offer wins.
  if (p->bHasPendingUpdate)
    offerOrFail(ctx, p);
}

void SIPDIALOG_sessionRefreshReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // An empty body together with bRefreshOnly makes sendOffer choose an UPDATE without SDP where
  // the far end allows it, else an empty re-INVITE.
  SIPUTILS_initBody(&p->pendingOffer);
  p->bRefreshOnly = 1;
  offerOrFail(ctx, p);
}

void SIPDIALOG_backoffExpired(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // Here tRetrans is the wait before an offer refused with 422 or 491 is sent again, not the timer
  // that repeats a 200.
  if (!dlg_timerCurrent(ctx, &p->tRetrans))
    return;
  if (p->bHasPendingUpdate)
    offerOrFail(ctx, p);
}

void SIPDIALOG_updateCnfAck(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaBodyMsg>(ctx);
  // An ACK is due only if the offer went as a re-INVITE. It was held back until now so that it can
  // carry the user's body.
  if (p->bAckDue)
    dlg_sendAckReinvite(ctx, p, in ? &in->body : nullptr);
  if (p->bHasPendingUpdate)
    dlg_self(ctx, SIPUA_Process_Pending_Update);
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

void SIPDIALOG_UpdateSent_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipMsg *rsp = ownResponse(ctx, p);
  if (!rsp)
    return;
  int method = SipMsg_cseqMethodId(rsp);
  int s = statusOf(rsp);
  if (method != SIP_METHOD_INVITE && method != SIP_METHOD_UPDATE) {
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) SipDialog; Unknown response method %s to Update/Reinvite",
                 p->hdr.userID, p->hdr.stackID, SipMsg_method(rsp) ? SipMsg_method(rsp) : "");
    return;
  }
  if (s < 200) {
    SIP_WARNING();
    return;
  }
  const SipHeader *cseq = SipMsg_constHeader(rsp, SIP_HDR_CSEQ);
  // Only a 2xx to a re-INVITE needs an ACK from the dialog: an UPDATE has none, and a failed
  // INVITE is acknowledged by its transaction. The CSeq is noted now, as a later request may raise
  // localCSeq.
  if (method == SIP_METHOD_INVITE && s < 300) {
    p->ackCSeq = cseq ? int32_t(cseq->u.cseq.seq) : p->localCSeq;
    p->bAckDue = 1;
    if (SipMsg_hasHeader(rsp, SIP_HDR_CONTACT))
      dlg_setTarget(p, rsp);
  }
  // The hang-up was held back while the offer was open. The 2xx to a re-INVITE is acknowledged
  // first, then the BYE goes.
  if (p->bByeRequested) {
    if (p->bAckDue)
      dlg_sendAckReinvite(ctx, p, nullptr);
    byeOrEnd(ctx, p);
    return;
  }
  if (s < 300) {
    dlg_readCaps(p, rsp);
    sendSessionTimerRefresh(ctx, p, rsp, true);
    // The user did not ask for a refresh and gets no confirmation, so the ACK, if one is due, is
    // sent here without a body.
    if (p->bRefreshOnly) {
      p->bRefreshOnly = 0;
      if (p->bAckDue)
        dlg_sendAckReinvite(ctx, p, nullptr);
      dlg_go(ctx, p, SIPDIALOG_Connected);
      if (p->bHasPendingUpdate)
        dlg_self(ctx, SIPUA_Process_Pending_Update);
      return;
    }
    // An answer that cannot be taken fails the offer.
    if (bodyTooLarge(p, rsp, "Answer")) {
      if (p->bAckDue)
        dlg_sendAckReinvite(ctx, p, nullptr);
      dlg_code(ctx, p, SIPUA_Update_Rej, 1);
      dlg_go(ctx, p, SIPDIALOG_Connected);
      if (p->bHasPendingUpdate)
        dlg_self(ctx, SIPUA_Process_Pending_Update);
      return;
    }
    MsgBuf *pBuf;
    auto *c = dlg_new<SipUaOfferMsg>(ctx, &pBuf);
    c->hdr = p->hdr;
    bodyOf(rsp, &c->body);
    dlg_capPair(p, &c->bReferAllowed, &c->bReplaces);
    c->uaClass = dlg_classWords(p, true);
    dlg_toStack(ctx, p, SIPUA_Update_Cnf, pBuf);
    // An UPDATE needs no acknowledgement: the exchange is over.
    if (method == SIP_METHOD_UPDATE) {
      if (p->bHasPendingUpdate)
        dlg_self(ctx, SIPUA_Process_Pending_Update);
      dlg_go(ctx, p, SIPDIALOG_Connected);
    }
    // After a re-INVITE the state stays Update_Sent: the user's confirmation lets
    // SIPDIALOG_updateCnfAck send the ACK and go to Connected.
    return;
  }
  // Remembered before it is cleared, because the 422 and 491 cases put it back for the retry.
  bool bRefresh = p->bRefreshOnly;
  p->bRefreshOnly = 0;
  // After 491 and 422 the offer is tried again, so the user is not told of a failure yet. A 422
  // without Min-SE cannot be retried and reports it further down.
  if (!bRefresh && s != 491 && s != 422)
    dlg_code(ctx, p, SIPUA_Update_Rej, 1);
  dlg_go(ctx, p, SIPDIALOG_Connected);
  switch (s) {
  // On these statuses the user gets an exception on top of the rejected update.
  case 408:
  case 477:
  case 481:
  case 503:
    dlg_code(ctx, p, SIPUA_Internal_Exception, 6);
    break;
  case 422: {
    const SipHeader *mse = SipMsg_constHeader(rsp, SIP_HDR_MIN_SE);
    if (!mse || !(mse->flags & 1)) {
      yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) E 422 Response with no Min-SE", p->hdr.userID,
                   p->hdr.stackID);
      if (!bRefresh)
        dlg_code(ctx, p, SIPUA_Update_Rej, 1);
      break;
    }
    // The interval is raised to the far end's minimum before the retry, so that the new offer
    // carries it. The body is still in pendingOffer; SIPDIALOG_backoffExpired sends it after 2
    // ticks.
    p->st.i422MinSE = int32_t(mse->u.number);
    p->st.iSessionInterval = int32_t(mse->u.number);
    p->bHasPendingUpdate = 1;
    p->bRefreshOnly = bRefresh;
    dlg_startTimer(ctx, p, &p->tRetrans, 2, SIP_Retrans_Timeout);
    break;
  }
  case 488:
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) SipDialog; New SDP not accepted by peer",
                 p->hdr.userID, p->hdr.stackID);
    break;
  case 491:
    p->bHasPendingUpdate = 1;
    p->bRefreshOnly = bRefresh;
    // Both ends had an offer under way. The delay depends on who placed the call and on a random
    // number, so that the two do not collide again (RFC 3261 section 14.1).
    dlg_startTimer(ctx, p, &p->tRetrans,
                   uint32_t(sipdialog_glare_ticks(p->bCaller, SIPUTILS_random16())),
                   SIP_Retrans_Timeout);
    break;
  default:
    if (s >= 400)
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) SipDialog; Unhandled response to Update/Reinvite, %d",
                   p->hdr.userID, p->hdr.stackID, s);
    break;
  }
}

void SIPDIALOG_UpdateSent_doSIPTransRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *r = dlg_payload<SipTransRej>(ctx);
  if (!r)
    return;
  if (dlg_userValue(r->tuCookie) != SIPDIALOG_UV_DIALOG) {
    SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
    return;
  }
  if (p->bByeRequested) {
    byeOrEnd(ctx, p);
    return;
  }
  // The flag has to be read before it is cleared: a failed refresh gives only the exception, a
  // failed update of the user's gives the rejection as well.
  if (!p->bRefreshOnly)
    dlg_code(ctx, p, SIPUA_Update_Rej, 3);
  p->bRefreshOnly = 0;
  dlg_code(ctx, p, SIPUA_Internal_Exception, 1);
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

// An incoming offer (re-INVITE or UPDATE with SDP); false when it was answered at once.
static bool incomingOffer(FsmContext *ctx, SipDialogPriv *p, DlgReq &r)
{
  const SipMsg *m = &r.t->msg;
  int method = SipMsg_methodIdOf(m);
  // A re-INVITE or UPDATE may move the far end's contact address; later requests of ours must go
  // to the new one.
  if (SipMsg_hasHeader(m, SIP_HDR_CONTACT))
    dlg_setTarget(p, m);
  // An UPDATE without SDP only refreshes the session and is answered without asking the user. An
  // INVITE without SDP does not take this path: it asks us for an offer, which the user has to
  // supply.
  if (method == SIP_METHOD_UPDATE && !hasSdp(m)) {
    dlg_readCaps(p, m);
    sendSessionTimerRefresh(ctx, p, m, false);
    SIPDIALOG_makeResponse(
        ctx, p, m, r.t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1, [p](SipMsg *o) {
          return sipdialog_add_contact(p, o) && sipdialog_add_session_timer(p, o, false, true);
        });
    return false;
  }
  dlg_readCaps(p, m);
  sendSessionTimerRefresh(ctx, p, m, false);
  // The answer comes later, in another event, and answerOffer builds it from this stored copy.
  // Without the copy the request cannot be passed on.
  if (!dlg_store(ctx, p, r))
    return false;
  if (p->bHasPendingUpdate && p->eCallCmd == 0) {
    // The far end's offer wins the glare: ours is dropped, and whoever waits for its answer
    // hears so before the new offer arrives, instead of waiting for an answer that cannot come.
    dlg_stopTimer(ctx, &p->tRetrans);
    p->bHasPendingUpdate = 0;
    SIPUTILS_initBody(&p->pendingOffer);
    // A pending refresh is dropped without a word: the far end's own request has just restarted
    // the session timer above.
    if (!p->bRefreshOnly)
      dlg_code(ctx, p, SIPUA_Update_Rej, 1);
    p->bRefreshOnly = 0;
  }
  MsgBuf *pBuf;
  auto *u = dlg_new<SipUaOfferMsg>(ctx, &pBuf);
  u->hdr = p->hdr;
  // The transaction ID goes to the user as the cookie and comes back with the answer, which is how
  // the stored request is found again.
  u->hdr.cookie = r.t->transId;
  bodyOf(m, &u->body);
  dlg_capPair(p, &u->bReferAllowed, &u->bReplaces);
  u->uaClass = dlg_classWords(p, true);
  dlg_toStack(ctx, p, SIPUA_Update_Ind, pBuf);
  // Noted for an answer that comes back without a usable cookie, and for a refusal, which goes by
  // this value alone.
  p->newSdpTransId = r.t->transId;
  p->bNewSdpIsInvite = method == SIP_METHOD_INVITE;
  if (method == SIP_METHOD_INVITE) {
    const SipHeader *cseq = SipMsg_constHeader(m, SIP_HDR_CSEQ);
    p->remoteCSeq = cseq ? int32_t(cseq->u.cseq.seq) : p->remoteCSeq;
  }
  return true;
}

// The 200 to the stored offer; a re-INVITE's becomes the response retransmitted until its ACK.
static bool answerOffer(FsmContext *ctx, SipDialogPriv *p, int32_t transId, const SIP_BODY *pBody)
{
  // Returns true only when a re-INVITE has been answered with a 200 and an ACK is to be awaited.
  // False covers an UPDATE, a request that is no longer stored and a response that could not be
  // built.
  const SipMsg *req = SIPMSGTAB_Inc_find(&p->inc, transId, nullptr);
  if (!req) {
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) RecvNewSdp_doSIPUAUpdateRes: unable to find matching "
                 "request to response. Throwing away",
                 p->hdr.userID, p->hdr.stackID);
    return false;
  }
  bool bInvite = SipMsg_methodIdOf(req) == SIP_METHOD_INVITE;
  MsgBuf *pBuf;
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, transId, SIPDIALOG_UV_DIALOG);
  SipMsg *m = &t->msg;
  bool ok = sipdialog_build_response(p, req, 200, "OK", m);
  if (ok && SipMsg_count(req, SIP_HDR_RECORD_ROUTE) > 0)
    ok = SipMsg_copyHeader(m, req, SIP_HDR_RECORD_ROUTE);
  ok = ok && sipdialog_add_contact(p, m) && sipdialog_add_session_timer(p, m, false, true) &&
       sipdialog_set_body(m, pBody);
  // Removed only now, because the response is built from the stored request; req must not be used
  // after this line.
  SIPMSGTAB_Inc_remove(&p->inc, transId);
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  // SIPDIALOG_retrans200 repeats p->response, so it has to hold this 200 before the timers are
  // started.
  if (bInvite)
    SipMsg_copy(&p->response, m);
  dlg_sendResponse(ctx, p, pBuf, 200);
  return bInvite;
}

static void afterOfferAnswered(FsmContext *ctx, SipDialogPriv *p, bool bInvite)
{
  if (p->bByeRequested) {
    byeOrEnd(ctx, p);
    return;
  }
  // The 200 to a re-INVITE is repeated until its ACK, so the dialog waits for that. An UPDATE is
  // finished with its 200 and passes on to the steps below.
  if (bInvite) {
    dlg_start2xxTimers(ctx, p);
    fsm_setStateJob(ctx, SIPDIALOG_RecvNewSdp_Wait_Ack);
    return;
  }
  if (p->bHasPendingUpdate) {
    dlg_self(ctx, SIPUA_Process_Pending_Update);
    dlg_self(ctx, SIPUA_XTo_Connected);
    return;
  }
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

void SIPDIALOG_RecvNewSdp_doSIPUAUpdateRes(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaBodyMsg>(ctx);
  // The cookie is used if it names a request that is still stored. Otherwise the answer goes to
  // the offer that incomingOffer noted last.
  int32_t transId = in && in->hdr.cookie >= 0 ? in->hdr.cookie : p->newSdpTransId;
  if (!SIPMSGTAB_Inc_find(&p->inc, transId, nullptr))
    transId = p->newSdpTransId;
  bool bInvite = p->bNewSdpIsInvite;
  // Looked up before answerOffer removes the request; afterwards it could no longer be told
  // whether there was one.
  bool bSent = SIPMSGTAB_Inc_find(&p->inc, transId, nullptr) != nullptr;
  answerOffer(ctx, p, transId, in ? &in->body : nullptr);
  p->newSdpTransId = -1;
  // An UPDATE has no ACK, so the user's acknowledgement is sent at once. For a re-INVITE it
  // follows when the ACK comes.
  if (bSent && !bInvite)
    dlg_headerOnly(ctx, p, SIPUA_Update_Res_Ack);
  afterOfferAnswered(ctx, p, bSent && bInvite);
}

// An answer to an offer taken in the early dialog or while waiting for an ACK.
void SIPDIALOG_updateResAny(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaBodyMsg>(ctx);
  int32_t transId = in && in->hdr.cookie >= 0 ? in->hdr.cookie : p->newSdpTransId;
  // In both of these states only an UPDATE gets as far as incomingOffer. No ACK will follow, so
  // the user is acknowledged at once, and the state stays, as the wait for the call or the ACK
  // goes on.
  if (!SIPMSGTAB_Inc_find(&p->inc, transId, nullptr))
    return;
  answerOffer(ctx, p, transId, in ? &in->body : nullptr);
  dlg_headerOnly(ctx, p, SIPUA_Update_Res_Ack);
}

void SIPDIALOG_RecvNewSdp_doSIPUAUpdateDny(FsmContext *ctx, SipDialogPriv *p, void *)
{
  int32_t transId = p->newSdpTransId;
  dlg_answerStored(ctx, p, transId, 488, "RE-INVITE Not Accepted at this time", SIPDIALOG_UV_DIALOG,
                   nullptr);
  p->newSdpTransId = -1;
  // False even for a re-INVITE: a 488 is not repeated by the dialog, and its ACK is a matter for
  // the transaction.
  afterOfferAnswered(ctx, p, false);
}

void SIPDIALOG_RecvNewSdpWaitAck_doSIPTrans200AckInd(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipTransMsg *t = dlg_trans(ctx);
  if (t && bodyTooLarge(p, &t->msg, "ACK"))
    return;
  dlg_stop2xxTimers(ctx, p);
  MsgBuf *pBuf;
  auto *a = dlg_new<SipUaBodyOnly>(ctx, &pBuf);
  a->hdr = p->hdr;
  // The ACK carries SDP when the re-INVITE came without an offer and our 200 made one. In the
  // other case the user gets an empty body.
  if (t && hasSdp(&t->msg))
    bodyOf(&t->msg, &a->body);
  else
    SIPUTILS_initBody(&a->body);
  dlg_toStack(ctx, p, SIPUA_Update_Res_Ack, pBuf);
  afterOfferAnswered(ctx, p, false);
}

void SIPDIALOG_RecvNewSdpWaitAck_giveUp(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!dlg_timerCurrent(ctx, &p->tMaxRetrans))
    return;
  dlg_stopTimer(ctx, &p->tRetrans);
  // An offer of ours that was waiting for this exchange is refused and forgotten, not sent. After
  // that a hang-up that was held back goes out as BYE; without one the user gets the exception.
  if (p->bHasPendingUpdate) {
    dlg_code(ctx, p, SIPUA_Update_Rej, 0);
    p->bHasPendingUpdate = 0;
    SIPUTILS_initBody(&p->pendingOffer);
  }
  if (p->bByeRequested) {
    byeOrEnd(ctx, p);
    return;
  }
  dlg_code(ctx, p, SIPUA_Internal_Exception, 0);
  dlg_go(ctx, p, SIPDIALOG_Connected);
}

// ---------------------------------------------------------------- session timer expiry

void SIPDIALOG_RefreshSession(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!dlg_timerCurrent(ctx, &p->tSession))
    return;
  StateJob cur = current(p);
  if (p->st.bRefresherLocal && !p->bByeRequested) {
    // The dialog refreshes by itself only if the far end both allows UPDATE and supports session
    // timers. Otherwise the user gets SIPUA_Update_Req_Ind.
    bool bUpdate = (p->caps.bfRemoteAllow & SIP_REMOTE_ALLOW_UPDATE) &&
                   (p->caps.bfRemoteSupported & SIP_REMOTE_SUPPORTED_TIMER);
    // If UPDATE could be used but the state is not Connected, nothing is sent this time. The timer
    // is started again in any case, for 900 with an interval of 1800.
    if (bUpdate && is(cur, SIPDIALOG_Connected))
      dlg_self(ctx, SIPUA_SessionRefresh_Update_Req);
    else if (!bUpdate)
      dlg_headerOnly(ctx, p, SIPUA_Update_Req_Ind);
    SIPDIALOG_startSessionTimer(ctx, p, p->st.iSessionInterval / 2);
    return;
  }
  if (dlg_trace(ctx))
    yv_log_print(p->pLog, 7,
                 "SipDialog(ui=%d,s=%d) SIPDIALOG_RefreshSession we are not refresher - BYE BYE",
                 p->hdr.userID, p->hdr.stackID);
  // Reached when the far end is the refresher and let the interval pass, or when a hang-up is
  // waiting. A hang-up in one of the three states below is now carried out without waiting for the
  // open exchange.
  SIPDIALOG_stopSessionTimer(ctx, p);
  if (p->bByeRequested && (is(cur, SIPDIALOG_Connected) || is(cur, SIPDIALOG_Update_Sent) ||
                           is(cur, SIPDIALOG_Recv_NewSdp))) {
    if (dlg_sendBye(ctx, p))
      fsm_setStateJob(ctx, SIPDIALOG_Bye_Sent);
    return;
  }
  yv_log_print(p->pLog, 4,
               "SipDialog(ui=%d,s=%d) W SessionRefresh fails we no update (%d) supported or not "
               "donedisc (%d)? !",
               p->hdr.userID, p->hdr.stackID,
               int((p->caps.bfRemoteAllow & SIP_REMOTE_ALLOW_UPDATE) != 0), int(p->bByeRequested));
  dlg_code(ctx, p, SIPUA_Internal_Exception, 0);
}

// ---------------------------------------------------------------- requests in the dialog

namespace
{

// The request gets a 500 so that the far end's transaction comes to an end instead of running into
// its timeout. pWhere is used for the log only.
void unknownRequest(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t, const char *pWhere)
{
  const char *m = SipMsg_requestMethod(&t->msg);
  yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) %s: %s", p->hdr.userID, p->hdr.stackID, pWhere,
               m ? m : "");
  SIPDIALOG_makeResponse(ctx, p, &t->msg, t->transId, 500, "Server Internal Error",
                         SIPDIALOG_UV_BUSY, -1, nullptr);
}

// For a request that collides with an offer still open. The far end is expected to try again
// later, so nothing is stored.
void requestPending(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t)
{
  SIPDIALOG_makeResponse(ctx, p, &t->msg, t->transId, 491, "Request Pending", SIPDIALOG_UV_BUSY, -1,
                         nullptr);
}

void incomingInfo(FsmContext *ctx, SipDialogPriv *p, DlgReq &r)
{
  // No response is sent here. The request is stored and the user gets its ID as the cookie;
  // SIPDIALOG_infoRes or SIPDIALOG_infoDny brings the cookie back and answers it.
  if (!dlg_store(ctx, p, r))
    return;
  MsgBuf *pBuf;
  auto *i = dlg_new<SipUaBodyOnly>(ctx, &pBuf);
  i->hdr = p->hdr;
  i->hdr.cookie = r.t->transId;
  bodyOf(&r.t->msg, &i->body);
  dlg_toStack(ctx, p, SIP_Info_Ind, pBuf);
}

// BYE from the far end: answered, the user told, the dialog waits for the user's answer.
void incomingBye(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t, bool bStop2xx)
{
  SIPDIALOG_makeResponse(ctx, p, &t->msg, t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1, nullptr);
  SIPDIALOG_stopSessionTimer(ctx, p);
  // True in the two states that wait for an ACK, where our 200 would otherwise be repeated into a
  // call that has ended.
  if (bStop2xx)
    dlg_stop2xxTimers(ctx, p);
  dlg_byeInd(ctx, p, 8, 0, "");
  fsm_setStateJob(ctx, SIPDIALOG_Wait_Bye_Res);
}

// Progress of our REFER.
void incomingNotify(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  // A NOTIFY must carry Subscription-State, so one without it is refused before its body is looked
  // at.
  if (!SipMsg_hasHeader(m, SIP_HDR_SUBSCRIPTION_STATE)) {
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 400, "Bad Request", SIPDIALOG_UV_OTHER, -1,
                           nullptr);
    return;
  }
  SipReferNotification n;
  memset(&n, 0, sizeof n);
  bool bFinal = SIPUTILS_evalSipfrag(m, &n);
  if (n.bHasStatus) {
    MsgBuf *pBuf;
    auto *v = dlg_new<SipUaNotifyReferInd>(ctx, &pBuf);
    v->hdr = p->hdr;
    v->status = int32_t(n.status);
    g_strlcpy(v->reason, n.reason, sizeof v->reason);
    dlg_toStack(ctx, p, SIPUA_NotifyRefer_Ind, pBuf);
  }
  // The subscription is over. With the flag clear a later BYE is handled as an ordinary one, and a
  // NOTIFY after the end of the dialog gets a 481.
  if (bFinal)
    p->bReferAnswered = 0;
  SIPDIALOG_makeResponse(ctx, p, m, t->transId, 200, "OK", SIPDIALOG_UV_OTHER, -1, nullptr);
}

void incomingRefer(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  if (!SipMsg_hasHeader(m, SIP_HDR_REFER_TO)) {
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 400, "Bad Request, missing Refer-To",
                           SIPDIALOG_UV_OTHER, -1, nullptr);
    return;
  }
  char referTo[SIPSTACK_TARGET_LEN];
  if (m->badReferTo ||
      !sipdialog_header_url_text(m, SIP_HDR_REFER_TO, 0, referTo, sizeof referTo)) {
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 400, "Bad Request", SIPDIALOG_UV_OTHER, -1,
                           nullptr);
    return;
  }
  // Only one REFER can wait for the user. Another gets a 480 with a Retry-After of 10 until
  // SIPDIALOG_referAnswer sets the ID back to -1.
  if (p->referTransId != -1) {
    if (!SIPDIALOG_makeResponse(ctx, p, m, t->transId, 480, "Temporarily Unavailable",
                                SIPDIALOG_UV_OTHER, 10, nullptr))
      yv_log_print(p->pLog, 4, "SIPDIALOG_Connected_doSIPTransInd, unable to create response: 480");
    return;
  }
  p->referTransId = t->transId;
  MsgBuf *pBuf;
  auto *v = dlg_new<SipUaReferInd>(ctx, &pBuf);
  v->hdr = p->hdr;
  v->hdr.cookie = t->transId;
  sipdialog_header_url_text(m, SIP_HDR_P_ASSERTED_IDENTITY, 0, v->pai, sizeof v->pai);
  g_strlcpy(v->referTo, referTo, sizeof v->referTo);
  sipdialog_header_url_text(m, SIP_HDR_REFERRED_BY, 0, v->referredBy, sizeof v->referredBy);
  const SipHeader *rt = SipMsg_constHeader(m, SIP_HDR_REFER_TO);
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  // The mark may stand inside the URI, "<uri;isfocus>", or behind it as a header parameter,
  // "<uri>;isfocus", so both places are searched.
  v->bIsFocus = rt && (SipUrl_hasParam(&rt->u.nameAddr.url, pool, "isfocus") ||
                       SipParamList_has(&rt->params, pool, "isfocus", false));
  v->dialogRef = ctx->ind;
  v->flag = 1;
  dlg_toStack(ctx, p, SIPUA_Refer_Ind, pBuf);
  // Answered at once, so the far end never waits on the user for it.
  SIPDIALOG_makeResponse(
      ctx, p, m, t->transId, 202, "Accepted", SIPDIALOG_UV_OTHER, -1,
      [p](SipMsg *o) { return sipdialog_add_contact(p, o) || !p->ownContact[0]; });
}

void connectedRequest(FsmContext *ctx, SipDialogPriv *p, DlgReq &r, bool bChangeState)
{
  const SipTransMsg *t = r.t;
  switch (SipMsg_methodIdOf(&t->msg)) {
  case SIP_METHOD_INVITE:
  case SIP_METHOD_UPDATE:
    // False means that the request has been dealt with already, as with an UPDATE that only
    // refreshes. The state changes only while the user's answer is awaited.
    if (incomingOffer(ctx, p, r) && bChangeState)
      fsm_setStateJob(ctx, SIPDIALOG_Recv_NewSdp);
    break;
  case SIP_METHOD_BYE:
    // The far end accepted our REFER and its last NOTIFY has not come yet. The dialog ends without
    // the usual bye indication; a NOTIFY that comes later is passed to SipUa from the Terminated
    // state.
    if (p->bReferAnswered && !serverprops_test(&p->props, NO_NOTIFY_ON_REFERS)) {
      SIPDIALOG_makeResponse(ctx, p, &t->msg, t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1,
                             nullptr);
      dlg_end(ctx, p);
      break;
    }
    // Reached only with NO_NOTIFY_ON_REFERS set. No NOTIFY is waited for, so the BYE is taken as
    // success and reported with status 200 before the bye indication.
    if (p->bReferAnswered) {
      MsgBuf *pBuf;
      auto *v = dlg_new<SipUaNotifyReferInd>(ctx, &pBuf);
      v->hdr = p->hdr;
      v->status = 200;
      dlg_toStack(ctx, p, SIPUA_NotifyRefer_Ind, pBuf);
    }
    incomingBye(ctx, p, t, false);
    break;
  case SIP_METHOD_INFO:
    incomingInfo(ctx, p, r);
    break;
  case SIP_METHOD_REFER:
    incomingRefer(ctx, p, t);
    break;
  case SIP_METHOD_NOTIFY:
  case SIP_METHOD_BENOTIFY:
    incomingNotify(ctx, p, t);
    break;
  default:
    unknownRequest(ctx, p, t, "SipDialog; Unknown request");
    break;
  }
}

} // namespace

void dlg_dispatchRequest(FsmContext *ctx, SipDialogPriv *p, DlgReq &r, bool bSaved)
{
  const SipTransMsg *t = r.t;
  const SipMsg *m = &t->msg;
  if (!m->bIsRequest) {
    SIP_WARNING();
    return;
  }
  int method = SipMsg_methodIdOf(m);
  // An ACK never gets a response. The ones that confirm a 200 have handlers of their own.
  if (method == SIP_METHOD_ACK)
    return;
  // Checked before the state, so an oversized offer gets the same 413 in each state and is never
  // stored or passed on.
  if (carriesBody(method) && bodyTooLarge(p, m, SipMsg_requestMethod(m))) {
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 413, "Request Entity Too Large",
                           SIPDIALOG_UV_OTHER, -1, nullptr);
    return;
  }
  StateJob cur = current(p);
  // Ready and Idle are let through because no dialog exists there yet; the request then gets the
  // 481 further down.
  if (!SIPDIALOG_verifyEnc(p, t->bSecure) && !is(cur, SIPDIALOG_Ready) &&
      !is(cur, SIPDIALOG_Idle)) {
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) SIPDIALOG_verifyEnc: Received SIP message on an insecure "
                 "channel for a secure dialog!!!",
                 p->hdr.userID, p->hdr.stackID);
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 403, "Forbidden", SIPDIALOG_UV_OTHER, -1,
                           nullptr);
    return;
  }
  bool bOffer = method == SIP_METHOD_INVITE || method == SIP_METHOD_UPDATE;
  if (is(cur, SIPDIALOG_Connected)) {
    connectedRequest(ctx, p, r, true);
  } else if (is(cur, SIPDIALOG_Recvd_Prov)) {
    // The result of incomingOffer is not needed: our INVITE is still open, so the state stays, and
    // the user's answer comes in through SIPDIALOG_updateResAny.
    if (method == SIP_METHOD_BYE)
      incomingBye(ctx, p, t, false);
    else if (method == SIP_METHOD_UPDATE)
      incomingOffer(ctx, p, r);
    else
      unknownRequest(ctx, p, t, "F Unknown request for state");
  } else if (is(cur, SIPDIALOG_OK_Wait_Cnf_Ack) || is(cur, SIPDIALOG_Update_Sent)) {
    // Our own offer or the user's confirmation is still open, so a further offer gets a 491. A
    // REFER is put off like this only in Update_Sent; while the first ACK is due it gets a 500.
    if (bOffer || (method == SIP_METHOD_REFER && is(cur, SIPDIALOG_Update_Sent))) {
      requestPending(ctx, p, t);
    } else if (method == SIP_METHOD_BYE) {
      if (is(cur, SIPDIALOG_Update_Sent)) {
        // After a BYE no answer to our offer can come, so the user's update is failed first.
        if (!p->bRefreshOnly)
          dlg_code(ctx, p, SIPUA_Update_Rej, 1);
        // Both ends have hung up: the BYE is answered and the dialog ends at once, without waiting
        // for a user who has already asked for that.
        if (p->bByeRequested) {
          SIPDIALOG_makeResponse(ctx, p, m, t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1,
                                 nullptr);
          dlg_end(ctx, p);
          return;
        }
      }
      incomingBye(ctx, p, t, false);
    } else if (method == SIP_METHOD_INFO) {
      incomingInfo(ctx, p, r);
    } else {
      unknownRequest(ctx, p, t, "Unknown request while update");
    }
  } else if (is(cur, SIPDIALOG_Wait_Dialog_Alloc)) {
    // A caller who cancels at once: answered (487, 200) once the dialog is set up.
    if (method == SIP_METHOD_CANCEL && !bSaved && blAddTail(&p->saved, r.pBuf, nullptr))
      dlg_keep(ctx, r);
    else
      unknownRequest(ctx, p, t, "Unknown request in WaitInviteAlloc");
  } else if (is(cur, SIPDIALOG_Wait_Invite_Res)) {
    // The offer of the INVITE has not been answered yet, so an UPDATE with a body gets a 491. One
    // without a body only moves the target and is accepted.
    if (method == SIP_METHOD_UPDATE && m->contentLength > 0) {
      requestPending(ctx, p, t);
    } else if (method == SIP_METHOD_UPDATE) {
      dlg_setTarget(p, m);
      SIPDIALOG_makeResponse(ctx, p, m, t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1, nullptr);
    } else if (method == SIP_METHOD_CANCEL) {
      dlg_stopTimer(ctx, &p->tRinging);
      // Two responses are needed: the INVITE gets its 487 in its own transaction, the CANCEL a 200
      // in another. The user is then told with the reason taken from the CANCEL.
      SIPDIALOG_makeResponse(ctx, p, &p->invite, p->inviteTransId, 487, "Request Terminated",
                             SIPDIALOG_UV_DIALOG, -1, nullptr);
      SIPDIALOG_makeResponse(ctx, p, m, t->transId, 200, "OK", SIPDIALOG_UV_DIALOG, -1, nullptr);
      SipRejectReason why;
      sipdialog_cancel_reason(m, &why);
      dlg_byeInd(ctx, p, why.cause, why.status, why.text);
      SIPDIALOG_stopSessionTimer(ctx, p);
      fsm_setStateJob(ctx, SIPDIALOG_Canceled_Wait_Bye_Res);
    } else {
      unknownRequest(ctx, p, t, "F Unknown request in WaitInviteRes");
    }
  } else if (is(cur, SIPDIALOG_Wait_Ok_Ack)) {
    // Our first 200 has not been acknowledged yet, so a new INVITE is put off with a random delay
    // of 2 to 5.
    if (method == SIP_METHOD_INVITE) {
      SIPDIALOG_makeResponse(ctx, p, m, t->transId, 480, "Temporarily Unavailable",
                             SIPDIALOG_UV_BUSY, randomRetryAfter(), nullptr);
    } else if (method == SIP_METHOD_CANCEL) {
      // Too late: the INVITE has had its final response, so a CANCEL has no effect on it.
      SIPDIALOG_makeResponse(ctx, p, m, t->transId, 481, "Cancel Rejected", SIPDIALOG_UV_DIALOG, -1,
                             nullptr);
    } else if (method == SIP_METHOD_BYE) {
      incomingBye(ctx, p, t, true);
    } else if (method == SIP_METHOD_UPDATE && !bSaved) {
      // Taken up again once the call is confirmed.
      if (blAddTail(&p->saved, r.pBuf, nullptr)) {
        // The list holds the buffer now, so it must not be released along with the current event.
        dlg_keep(ctx, r);
      } else {
        yv_log_print(p->pLog, 4, "Failed to save message pending state change.");
        SIPDIALOG_makeResponse(ctx, p, m, t->transId, 500, "Server Internal Error",
                               SIPDIALOG_UV_BUSY, SIPDIALOG_RETRY_AFTER, nullptr);
      }
    } else {
      unknownRequest(ctx, p, t, "F Unknown request in WaitOkAck");
    }
  } else if (is(cur, SIPDIALOG_Recv_NewSdp)) {
    // Saved requests are taken up one after the other. If two UPDATEs with SDP were saved, the
    // first moves the dialog to this state and the second finds it busy and gets a 500 with a
    // delay of 2 to 5.
    if (bSaved && bOffer)
      SIPDIALOG_makeResponse(ctx, p, m, t->transId, 500, "Server Internal Error", SIPDIALOG_UV_BUSY,
                             randomRetryAfter(), nullptr);
    else if (bOffer || method == SIP_METHOD_REFER)
      requestPending(ctx, p, t);
    else if (method == SIP_METHOD_BYE)
      incomingBye(ctx, p, t, false);
    else if (method == SIP_METHOD_INFO)
      incomingInfo(ctx, p, r);
    else if (method == SIP_METHOD_NOTIFY)
      incomingNotify(ctx, p, t);
    else
      unknownRequest(ctx, p, t, "SipDialog; Unknown request while update");
  } else if (is(cur, SIPDIALOG_RecvNewSdp_Wait_Ack)) {
    if (method == SIP_METHOD_INVITE || method == SIP_METHOD_INFO || method == SIP_METHOD_REFER) {
      if (!SIPDIALOG_makeResponse(ctx, p, m, t->transId, 480, "Temporarily Unavailable",
                                  SIPDIALOG_UV_OTHER, 10, nullptr))
        yv_log_print(p->pLog, 4,
                     "SipDialog_RecvNewSdpWaitAck_doSIPTransInd, unable to create response");
    } else if (method == SIP_METHOD_BYE) {
      incomingBye(ctx, p, t, true);
    } else if (method == SIP_METHOD_UPDATE) {
      // The state stays, as the ACK to our 200 is still awaited; the answer to this UPDATE goes
      // through SIPDIALOG_updateResAny.
      incomingOffer(ctx, p, r);
    } else if (method == SIP_METHOD_NOTIFY) {
      incomingNotify(ctx, p, t);
    } else {
      unknownRequest(ctx, p, t, "F Unknown request");
    }
  } else if (is(cur, SIPDIALOG_Terminated) && p->bReferAnswered &&
             (method == SIP_METHOD_NOTIFY || method == SIP_METHOD_BENOTIFY) && !bSaved) {
    // The refer subscription outlives the dialog; SipUa keeps it.
    dlg_toUa(ctx, p, SIPTrans_Ind, r.pBuf);
    // The buffer has gone to SipUa. Clearing ctx->pMsg keeps it from being released with the
    // current event, and bKept records the same in the request.
    if (!r.bOwned)
      ctx->pMsg = nullptr;
    r.bKept = true;
  } else if (is(cur, SIPDIALOG_Terminated) || is(cur, SIPDIALOG_Ready) || is(cur, SIPDIALOG_Idle)) {
    SIPDIALOG_makeResponse(ctx, p, m, t->transId, 481, "Call/Transaction Does Not Exist",
                           SIPDIALOG_UV_OTHER, -1, nullptr);
  } else {
    dlg_busy(ctx, p, t);
  }
}

void SIPDIALOG_transInd(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *t = dlg_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  // The buffer belongs to the event being handled, so bOwned is false. SIPDIALOG_processSaved sets
  // it to true for the buffers it takes off its list.
  DlgReq r{ctx->pMsg, t, false, false};
  dlg_dispatchRequest(ctx, p, r, false);
}

void SIPDIALOG_busyInd(FsmContext *ctx, SipDialogPriv *p, void *)
{
  SIPDIALOG_transInd(ctx, p, nullptr);
}

void SIPDIALOG_processSaved(FsmContext *ctx, SipDialogPriv *p, void *)
{
  StateJob cur = current(p);
  // Only a confirmed call takes them up; elsewhere they wait or are refused below.
  if (is(cur, SIPDIALOG_Wait_Ok_Ack))
    return;
  // The count is taken once, so a round covers just the entries present at its start. The state is
  // read anew for each of them in dlg_dispatchRequest, since one request may change it for the
  // next.
  int n = p->saved.bl_count;
  while (n-- > 0) {
    MsgBuf *b = blRemoveHead(&p->saved, p->pLog);
    if (!b)
      break;
    // The cast below takes for granted that a whole SipTransMsg is there, so a shorter buffer is
    // freed unread.
    if (b->size < sizeof(SipTransMsg)) {
      sys_freeBuf(b);
      continue;
    }
    DlgReq r{b, static_cast<SipTransMsg *>(MsgBuf_getData(b)), true, false};
    dlg_dispatchRequest(ctx, p, r, true);
    dlg_releaseReq(r);
  }
}

void SIPDIALOG_Terminated_doSIPTransInd(FsmContext *ctx, SipDialogPriv *p, void *)
{
  SIPDIALOG_transInd(ctx, p, nullptr);
}

void SIPDIALOG_resendAck(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // Until an ACK has been stored there is nothing to repeat. A 2xx that comes again means that our
  // ACK was lost, and the same one is sent once more.
  if (!p->lastAck.bIsRequest || !SipMsg_hasHeader(&p->lastAck, SIP_HDR_CSEQ))
    return;
  MsgBuf *pBuf;
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, -1, SIPDIALOG_UV_DIALOG);
  SipMsg_copy(&t->msg, &p->lastAck);
  fsm_sendMsg(ctx, SIPTrans_200_Ack_Req, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
}

// A further 2xx of a forked INVITE: acknowledged and ended at once.
void SIPDIALOG_multiple200(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipTransMsg *t = dlg_trans(ctx);
  // Without a stored INVITE of ours there is no request this 2xx could belong to.
  if (!t || !p->invite.bIsRequest)
    return;
  MsgBuf *pAckBuf;
  auto *a = dlg_newTransMsg(ctx, p, &pAckBuf, -1, SIPDIALOG_UV_DIALOG);
  if (!sipdialog_build_ack(p, &t->msg, &a->msg)) {
    fsm_returnMsgBuf(ctx, pAckBuf);
    return;
  }
  MsgBuf *pByeBuf;
  auto *r = dlg_newRequest(ctx, p, &pByeBuf);
  SipMsg *bye = &r->msg;
  const SipHeader *cseq = SipMsg_constHeader(&a->msg, SIP_HDR_CSEQ);
  // The BYE is made from the ACK, not from the template: the ACK was built for the far end that
  // sent this 2xx, while the template describes the one the call is held with.
  bool ok = SipMsg_copy(bye, &a->msg) && SipMsg_setMethodId(bye, SIP_METHOD_BYE);
  SipMsg_removeHeader(bye, SIP_HDR_CSEQ);
  SipMsg_setContent(bye, nullptr, 0);
  // An ACK with 501 gives a BYE with 502. The CSeq is read through a pointer into the ACK, so this
  // must be done before the ACK's buffer is handed over below.
  ok = ok && cseq && sipdialog_add_line(bye, "CSeq: %u BYE", cseq->u.cseq.seq + 1) &&
       sipdialog_add_via(p, bye, nullptr, 0);
  // Sent even when the BYE could not be built, since it is the ACK that stops the far end from
  // repeating its 2xx.
  fsm_sendMsg(ctx, SIPTrans_200_Ack_Req, p->trLayAddr.specId, p->trLayAddr.ind, pAckBuf);
  // With a user value other than SIPDIALOG_UV_DIALOG the answer to this BYE is not taken for one
  // to the dialog's own, and the call in use goes on.
  if (ok)
    dlg_sendRequest(ctx, p, pByeBuf, SIPDIALOG_UV_OTHER);
  else
    fsm_returnMsgBuf(ctx, pByeBuf);
}

// ---------------------------------------------------------------- INFO, REFER, NOTIFY

void SIPDIALOG_infoReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaBodyMsg>(ctx);
  int slot = SIPMSGTAB_Out_addRequest(&p->out, SIPMSGTAB_KIND_INFO, p->pLog);
  // Both failures, no free slot and a request that cannot be sent, give the user the same
  // rejection. A slot is given back only if one was taken.
  if (slot < 0 ||
      !dlg_sendInDialog(ctx, p, SIP_METHOD_INFO, slot, in ? &in->body : nullptr, true, nullptr)) {
    if (slot >= 0)
      SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
    dlg_reason(ctx, p, SIPUA_Info_Rej, 3, 0, "");
  }
}

void SIPDIALOG_infoRes(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *h = dlg_payload<SipApiHeader>(ctx);
  if (h)
    dlg_answerStored(ctx, p, h->cookie, 200, "OK", SIPDIALOG_UV_OTHER, nullptr);
}

void SIPDIALOG_infoDny(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaInfoDny>(ctx);
  if (!in || !SIPMSGTAB_Inc_find(&p->inc, in->hdr.cookie, nullptr)) {
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) trying to send Info dny response without matching "
                 "request. Throwing away",
                 p->hdr.userID, p->hdr.stackID);
    return;
  }
  int status = int(in->reason.status);
  // Only 300 to 699 can refuse the request; a 0 or a 200 from the user becomes 500.
  if (status < 300 || status > 699)
    status = 500;
  const char *phrase = in->reason.text[0] ? in->reason.text : "Not Accepted";
  char accept[SIPSTACK_PHRASE_LEN];
  g_strlcpy(accept, in->text, sizeof accept);
  // The Accept header goes only with a 415, where it tells the far end which body types would be
  // taken. For any other status the callback adds nothing and reports success.
  dlg_answerStored(ctx, p, in->hdr.cookie, status, phrase, SIPDIALOG_UV_OTHER, [&](SipMsg *m) {
    return status != 415 || !accept[0] || sipdialog_add_line(m, "Accept: %s", accept);
  });
}

void SIPDIALOG_referReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaReferReq>(ctx);
  if (!in)
    return;
  SipUrlText target;
  // Decoded only as a check. The header below is written from the user's own text, not from the
  // decoded form.
  if (!target.decode(in->referTo)) {
    dlg_reason(ctx, p, SIPUA_Refer_Rej, 7, 0, "Unable to decode SIPURL");
    return;
  }
  int slot = SIPMSGTAB_Out_addRequest(&p->out, SIPMSGTAB_KIND_REFER, p->pLog);
  if (slot < 0) {
    // No free slot: the user hears it, nothing is left waiting.
    dlg_reason(ctx, p, SIPUA_Refer_Rej, 3, 0, "");
    return;
  }
  char referTo[SIPSTACK_TARGET_LEN + 16];
  if (in->isFocus) {
    // "isfocus" goes among the URL parameters, before any URI header.
    const char *q = strchr(in->referTo, '?');
    // The length up to the first question mark is the part before any URI header. "uri?Replaces=x"
    // becomes "uri;isfocus?Replaces=x"; without a question mark the parameter goes to the end.
    size_t n = q ? size_t(q - in->referTo) : strlen(in->referTo);
    snprintf(referTo, sizeof referTo, "%.*s;isfocus%s", int(n), in->referTo, q ? q : "");
  } else {
    g_strlcpy(referTo, in->referTo, sizeof referTo);
  }
  bool ok = dlg_sendInDialog(ctx, p, SIP_METHOD_REFER, slot, nullptr, true, [&](SipMsg *m) {
    return sipdialog_add_line(m, "Refer-To: <%s>", referTo) &&
           (!in->referredBy[0] || sipdialog_add_line(m, "Referred-By: <%s>", in->referredBy));
  });
  if (!ok) {
    // No response will come for a request that was not sent, so its slot has to be freed here.
    SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
    dlg_reason(ctx, p, SIPUA_Refer_Rej, 7, 0, "Unable to decode SIPURL");
  }
}

void SIPDIALOG_referAnswer(FsmContext *, SipDialogPriv *p, void *)
{
  // The REFER was accepted when it came; the user's answer only frees the slot for the next.
  p->referTransId = -1;
}

void SIPDIALOG_sipFrag(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaSipFragReq>(ctx);
  if (!in)
    return;
  int slot = SIPMSGTAB_Out_addRequest(&p->out, SIPMSGTAB_KIND_NOTIFY, p->pLog);
  if (slot < 0) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Cannot send outgoing notify msg", p->hdr.userID,
                 p->hdr.stackID);
    return;
  }
  // A body record is too large for the protocol thread's stack.
  auto body = std::make_unique<SIP_BODY>();
  // A length that is not positive or does not fit the buffer is replaced by the measured one.
  // strnlen stops at the end of the buffer even if the text has no terminator.
  size_t len = in->length > 0 && size_t(in->length) < sizeof in->fragment
                   ? size_t(in->length)
                   : strnlen(in->fragment, sizeof in->fragment);
  if (!SIPUTILS_setBody(body.get(), in->fragment, uint32_t(len), "message/sipfrag", ""))
    SIPUTILS_initBody(body.get());
  // A status below 200 is progress and keeps the subscription open, one from 200 on ends it: 180
  // goes out as active, 486 as terminated.
  bool bActive = in->status < 200;
  bool ok = dlg_sendInDialog(ctx, p, SIP_METHOD_NOTIFY, slot, body.get(), true, [&](SipMsg *m) {
    return sipdialog_add_line(m, "Event: refer") &&
           (bActive ? sipdialog_add_line(m, "Subscription-State: active;expires=60")
                    : sipdialog_add_line(m, "Subscription-State: terminated;reason=noresource"));
  });
  if (!ok) {
    SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Cannot send outgoing notify msg", p->hdr.userID,
                 p->hdr.stackID);
  }
}

void SIPDIALOG_notifyReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The user's own NOTIFY inside a call: no event package of ours uses it.
  yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) SIP_Notify_Req not sent", p->hdr.userID,
               p->hdr.stackID);
  (void)ctx;
}

void dlg_outgoingResponse(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t)
{
  int slot = dlg_userValue(t->tuCookie);
  int s = statusOf(&t->msg);
  // A provisional response leaves the slot taken, because the final one still has to find it.
  if (s < 200)
    return;
  int32_t kind = SIPMSGTAB_Out_kind(&p->out, slot);
  switch (kind) {
  // 0 means that the slot holds no request, as when a second final response comes after the slot
  // was freed.
  case 0:
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) Unable to find request in queue from response (%x)",
                 p->hdr.userID, p->hdr.stackID, unsigned(t->tuCookie));
    return;
  case SIPMSGTAB_KIND_NOTIFY:
  case SIPMSGTAB_KIND_PRACK:
    if (kind == SIPMSGTAB_KIND_PRACK && s < 300)
      p->b200ToPrack = 1;
    break;
  case SIPMSGTAB_KIND_REFER:
    if (s >= 400) {
      dlg_reason(ctx, p, SIPUA_Refer_Rej, 6, uint32_t(s), phraseOf(&t->msg));
    } else {
      // Stays set until the last NOTIFY. It decides how a BYE is handled in the meantime and
      // whether a NOTIFY after the end of the dialog is passed to SipUa.
      p->bReferAnswered = 1;
      dlg_headerOnly(ctx, p, SIPUA_Refer_Cnf);
    }
    break;
  case SIPMSGTAB_KIND_INFO:
    if (s >= 400) {
      dlg_reason(ctx, p, SIPUA_Info_Rej, 6, uint32_t(s), phraseOf(&t->msg));
    } else {
      if (s >= 300)
        SIP_WARNING();
      dlg_headerOnly(ctx, p, SIPUA_Info_Cnf);
    }
    break;
  default:
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Received response for msg = %d", p->hdr.userID,
                 p->hdr.stackID, kind);
    break;
  }
  // A final response completes the request of whatever kind, so its slot is free for the next one.
  SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
}

void SIPDIALOG_handleOutgoingTransRej(FsmContext *ctx, SipDialogPriv *p, const SipTransRej *r)
{
  int slot = dlg_userValue(r->tuCookie);
  int32_t kind = SIPMSGTAB_Out_kind(&p->out, slot);
  if (kind == 0)
    return;
  // The counterpart of dlg_outgoingResponse for a request that got no answer. REFER and INFO have
  // a user waiting and give a rejection; for the other kinds a log entry is enough.
  if (kind == SIPMSGTAB_KIND_REFER)
    dlg_reason(ctx, p, SIPUA_Refer_Rej, 4, 0, "");
  else if (kind == SIPMSGTAB_KIND_INFO)
    dlg_reason(ctx, p, SIPUA_Info_Rej, 3, 0, "");
  else
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) Unhandled rej in SIPDIALOG_handleOutgoingTransRej: %d",
                 p->hdr.userID, p->hdr.stackID, kind);
  SIPMSGTAB_Out_free(&p->out, slot, p->pLog);
}

void SIPDIALOG_outgoingCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  const SipTransMsg *t = dlg_trans(ctx);
  if (!t)
    return;
  if (dlg_userValue(t->tuCookie) == SIPDIALOG_UV_DIALOG)
    return;
  dlg_outgoingResponse(ctx, p, t);
}

void SIPDIALOG_Connected_doSIPTransCnf(FsmContext *ctx, SipDialogPriv *p, void *)
{
  SIPDIALOG_outgoingCnf(ctx, p, nullptr);
}

void SIPDIALOG_outgoingRej(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *r = dlg_payload<SipTransRej>(ctx);
  if (r && dlg_userValue(r->tuCookie) != SIPDIALOG_UV_DIALOG)
    SIPDIALOG_handleOutgoingTransRej(ctx, p, r);
}

// ---------------------------------------------------------------- challenges

namespace
{

// The entry of a request (method and CSeq), else a free one, else none.
SipDialogAuthEntry *authEntry(SipDialogPriv *p, int method, int32_t cseq, bool *pbFound)
{
  *pbFound = false;
  // An entry is stored under the CSeq of the request that carried our credentials. If 501 was
  // challenged and 502 sent with an answer, a challenge to 502 finds the entry, which shows that
  // these credentials were refused.
  for (SipDialogAuthEntry &a : p->auth)
    if (a.bUsed && a.method == method && a.cseq == cseq) {
      *pbFound = true;
      return &a;
    }
  // The free entry is prepared but not marked as used; answerChallenge does that only once the new
  // request has been built.
  for (SipDialogAuthEntry &a : p->auth)
    if (!a.bUsed) {
      SIPAUTH_lctx_init(&a.lctx);
      return &a;
    }
  return nullptr;
}

// The challenged request again with credentials, CSeq + 1 and a new branch; false when no
// answer can be given (no user, credentials already refused, nothing to answer with).
bool answerChallenge(FsmContext *ctx, SipDialogPriv *p, const SipTransAuthChallenge *c)
{
  const SipMsg *req = &c->request;
  int method = SipMsg_methodIdOf(req);
  const SipHeader *cs = SipMsg_constHeader(req, SIP_HDR_CSEQ);
  SipAuthUser *user = SIPAUTH_stackUser();
  if (!cs || !user)
    return false;
  bool bFound;
  SipDialogAuthEntry tmp;
  SipDialogAuthEntry *e = authEntry(p, method, int32_t(cs->u.cseq.seq), &bFound);
  if (!e) {
    // All five in use: a temporary one for this answer.
    memset(&tmp, 0, sizeof tmp);
    SIPAUTH_lctx_init(&tmp.lctx);
    e = &tmp;
  }
  // Our credentials for this request were refused already: no second try (no loop).
  if (bFound && !SIPAUTH_isStale(&c->response))
    return false;
  if (!SIPAUTH_lctx_401(&c->response, user, &e->lctx, nullptr, req))
    return false;
  MsgBuf *pBuf;
  auto *r = dlg_newRequest(ctx, p, &pBuf);
  // The challenged request went out decorated already.
  r->bKeepRoute = 1;
  SipMsg *m = &r->msg;
  int32_t seq = int32_t(cs->u.cseq.seq) + 1;
  bool ok = SipMsg_copy(m, req);
  SipMsg_removeHeader(m, SIP_HDR_CSEQ);
  // Credentials of an earlier try are taken out of the copy, so that the new request carries only
  // those made for this challenge.
  SipMsg_removeList(m, SIP_HDR_AUTHORIZATION);
  SipMsg_removeList(m, SIP_HDR_PROXY_AUTHORIZATION);
  ok = ok && sipdialog_add_line(m, "CSeq: %d %s", seq, SipMsg_methodName(method)) &&
       SIPAUTH_Msg_addAuth(m, &e->lctx.header) && sipdialog_add_via(p, m, nullptr, 0);
  // A CANCEL or ACK must match the INVITE as sent last, with its new CSeq and branch.
  if (ok && method == SIP_METHOD_INVITE)
    ok = SipMsg_copy(&p->invite, m);
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  if (seq > p->localCSeq)
    p->localCSeq = seq;
  // The temporary entry is gone after this call and is never marked as used. A table entry is kept
  // under the new CSeq, so that a further challenge to this request is recognised.
  e->bUsed = e != &tmp;
  e->method = method;
  e->cseq = seq;
  // The user value of the challenged request is kept, so the answer still finds its slot in the
  // outgoing table or the dialog's own handlers.
  dlg_sendRequest(ctx, p, pBuf, dlg_userValue(c->tuCookie));
  return true;
}

} // namespace

void SIPDIALOG_authChallenge(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *c = dlg_payload<SipTransAuthChallenge>(ctx);
  if (!c)
    return;
  if (answerChallenge(ctx, p, c))
    return;
  int status = statusOf(&c->response);
  int method = SipMsg_methodIdOf(&c->request);
  yv_log_print(p->pLog, 4,
               "SipDialog(ui=%d,s=%d) Failed to authenticate call - SIPAUTH_lctx_401/407 failed",
               p->hdr.userID, p->hdr.stackID);
  const SipHeader *cs = SipMsg_constHeader(&c->request, SIP_HDR_CSEQ);
  // The entry of the refused request has done its work. It is cleared so that the few entries do
  // not fill up with finished requests.
  for (SipDialogAuthEntry &a : p->auth)
    if (a.bUsed && cs && a.method == method && a.cseq == int32_t(cs->u.cseq.seq)) {
      SIPAUTH_lctx_reset(&a.lctx);
      a.bUsed = 0;
    }
  StateJob cur = current(p);
  if (method == SIP_METHOD_INVITE &&
      (is(cur, SIPDIALOG_Invite_Sent) || is(cur, SIPDIALOG_Recvd_Prov))) {
    // The challenged INVITE's transaction is complete: the call fails with the challenge.
    dlg_inviteRejCause(ctx, p, 7, uint32_t(status), phraseOf(&c->response));
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  if (method == SIP_METHOD_REFER) {
    dlg_reason(ctx, p, SIPUA_Refer_Rej, -1, uint32_t(status), phraseOf(&c->response));
    // The challenge was the request's last response, and dlg_outgoingResponse will not see it, so
    // the slot is freed here.
    SIPMSGTAB_Out_free(&p->out, dlg_userValue(c->tuCookie), p->pLog);
    return;
  }
  if (method == SIP_METHOD_INFO) {
    dlg_reason(ctx, p, SIPUA_Info_Rej, 7, uint32_t(status), phraseOf(&c->response));
    SIPMSGTAB_Out_free(&p->out, dlg_userValue(c->tuCookie), p->pLog);
    return;
  }
  // A BYE that cannot be authenticated still ends the dialog on our side; there is nothing else
  // left to try.
  if (method == SIP_METHOD_BYE || is(cur, SIPDIALOG_Bye_Sent)) {
    if (!p->bByeRequested)
      dlg_headerOnly(ctx, p, SIPUA_Bye_Cnf);
    dlg_end(ctx, p);
    return;
  }
  // What remains are requests such as a re-INVITE or UPDATE that the far end will not accept from
  // us. The call is ended: an update still open is rejected, the user is told with the challenge's
  // status, and a BYE is sent.
  if (is(cur, SIPDIALOG_Connected) || is(cur, SIPDIALOG_Update_Sent)) {
    if (is(cur, SIPDIALOG_Update_Sent) && !p->bRefreshOnly)
      dlg_code(ctx, p, SIPUA_Update_Rej, 1);
    SIPDIALOG_stopSessionTimer(ctx, p);
    dlg_byeInd(ctx, p, 7, uint32_t(status), phraseOf(&c->response));
    if (dlg_sendBye(ctx, p)) {
      // Set so that SIPDIALOG_ByeSent_doSIPTransCnf sends no SIPUA_Bye_Cnf: the user did not ask
      // for this BYE and has already had the bye indication.
      p->bByeRequested = 1;
      fsm_setStateJob(ctx, SIPDIALOG_Bye_Sent);
    } else {
      dlg_end(ctx, p);
    }
  }
}

// ---------------------------------------------------------------- shared Allow-Events

void SIPDIALOG_setAllowEvent(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaAllowEvent>(ctx);
  if (!in || !in->name[0])
    return;
  char name[256];
  g_strlcpy(name, in->name, sizeof name);
  // The name was cut to 255 characters above, so it is compared in the form in which it would be
  // stored. One that is already listed is not added again.
  for (int i = 0; i < g_sipDialogAllowEventCount; i++)
    if (strcmp(g_sipDialogAllowEvents[i], name) == 0)
      return;
  // The table has room for 10 names, shared by all dialogs; a further one is logged and dropped.
  if (g_sipDialogAllowEventCount >= SIPDIALOG_ALLOW_EVENTS) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Maximum number of supported headers exceeded!",
                 p->hdr.userID, p->hdr.stackID);
    return;
  }
  g_strlcpy(g_sipDialogAllowEvents[g_sipDialogAllowEventCount++], name, 256);
}

void SIPDIALOG_resetAllowEvent(FsmContext *, SipDialogPriv *, void *)
{
  // Only the count is reset, and for every dialog at once. The old names stay in the table but are
  // no longer read, since the loops stop at the count.
  g_sipDialogAllowEventCount = 0;
}

void SIPDIALOG_statusDump(FsmContext *ctx, SipDialogPriv *p, void *)
{
  printf("stackID:           %d\n", p->hdr.stackID);
  printf("eCallCmd:          %d\n", p->eCallCmd);
  printf("bHasPendingUpdate: %d\n", p->bHasPendingUpdate);
  printf("bSecure:           %s\n", p->bSecure ? "YES" : "NO");
  printf("EpidId: %02X%02X%02X%02X%02X%02X\n", p->mac[0], p->mac[1], p->mac[2], p->mac[3],
         p->mac[4], p->mac[5]);
  char props[512];
  serverprops_print(&p->props, props, sizeof props);
  printf("Interfaces config:\n");
  printf("PropertyList: %s", props);
  printf("\nbfRemoteAllow: %d\n", int(p->caps.bfRemoteAllow));
  printf("bfRemoteSupported: %d\n", int(p->caps.bfRemoteSupported));
  printf("bfRemoteRequire: %d\n", int(p->caps.bfRemoteRequire));
  printf("\ni422MinSE: %d\n", p->st.i422MinSE);
  printf("iSessionInterval: %d\n", p->st.iSessionInterval);
  printf("Incoming requests:\n");
  SIPMSGTAB_Inc_dump(&p->inc, p->pLog);
  printf("\nOutgoing requests:\n");
  SIPMSGTAB_Out_dump(&p->out, p->pLog);
  printf("\nRegistered Allow-Events:\n");
  // This list is the shared one, not something that belongs to the dialog being printed.
  for (int i = 0; i < g_sipDialogAllowEventCount; i++)
    printf("[%d]: %s\n", i, g_sipDialogAllowEvents[i]);
  printf("State: %s\n", fsm_getStateName(ctx));
}

// Debug commands: session timer and the Allow flags of UPDATE and REFER.
void SIPDIALOG_command(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (!ctx->pMsg || ctx->pMsg->size < sizeof(int32_t))
    return;
  const char *data = static_cast<const char *>(MsgBuf_getData(ctx->pMsg));
  int32_t argc;
  // The message is a 32-bit count followed by zero-terminated strings. With a count of 2,
  // "sessiontimer" starts at offset 4 and "stop" at 4 + 13 = 17, and the size is 22.
  memcpy(&argc, data, sizeof argc);
  const char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t off = sizeof argc, size = ctx->pMsg->size;
  for (int i = 0; i < argc && i < 4 && off < size; i++) {
    const char *a = data + off;
    size_t n = strnlen(a, size - off);
    // No terminator before the end of the message: this argument is left out and reading stops. At
    // most four arguments are taken, whatever the count says.
    if (off + n >= size)
      break;
    argv[i] = a;
    off += n + 1;
  }
  // Arguments that were not given are null and match nothing, so the commands below need no check
  // of their own.
  auto eq = [](const char *a, const char *b) { return a && strcmp(a, b) == 0; };
  if (eq(argv[0], "sessiontimer")) {
    if (eq(argv[1], "start")) {
      printf("Start session timer, interval %d\n", p->st.iSessionInterval);
      SIPDIALOG_startSessionTimer(ctx, p, p->st.iSessionInterval);
    } else if (eq(argv[1], "stop")) {
      printf("Stop session timer\n");
      SIPDIALOG_stopSessionTimer(ctx, p);
    } else if (eq(argv[1], "refresher") && (eq(argv[2], "true") || eq(argv[2], "false"))) {
      p->st.bRefresherLocal = eq(argv[2], "true");
      printf("Session timer refresher now %s\n", argv[2]);
    } else if (eq(argv[1], "interval") && argv[2]) {
      // A running timer is not started again here; the new interval counts from the next start.
      p->st.iSessionInterval = atoi(argv[2]);
      printf("Session timer interval now %d\n", p->st.iSessionInterval);
    } else if (eq(argv[1], "min-se") && argv[2]) {
      p->st.i422MinSE = atoi(argv[2]);
      printf("Session timer min-SE now %d\n", p->st.i422MinSE);
    } else {
      printf("sessiontimer < start | stop >\n");
      printf("sessiontimer < refresher <true|false> | interval <#> | min-se <#> >\n");
    }
    return;
  }
  if (eq(argv[0], "allow") || eq(argv[0], "disallow")) {
    bool on = eq(argv[0], "allow");
    const char *m = eq(argv[1], "update") ? "UPDATE" : eq(argv[1], "refer") ? "REFER" : nullptr;
    if (!m) {
      printf(on ? "allow < update | refer >\n" : "disallow < update, refer >\n");
      return;
    }
    // This is not a setting of the one dialog: the allow table changed here is global.
    SipMsg_setAllowed(m, on);
    for (SipCapEntry &e : g_sipAllowTable)
      if (strcmp(e.pName, m) == 0)
        e.bOn = on;
  }
}
