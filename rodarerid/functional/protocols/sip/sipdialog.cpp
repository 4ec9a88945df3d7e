// SipDialog: call set-up both ways, CANCEL, BYE, the 2xx retransmission, and the dialog's
// bookkeeping (timers, request tables, end of the dialog).
#include "sipdialog.h"

#include <cstdio>
#include <cstring>
#include <glib.h>
#include <strings.h>
#include <sys/time.h>

#include "serverprops.h"
#include "sipdialog_fsmtab.h"
#include "sipdialogint.h"
#include "sipdialogmsg.h"
#include "siptext.h"
#include "sipurltext.h"

// ---------------------------------------------------------------- small helpers

bool dlg_trace(const FsmContext *ctx)
{
  // Bit 0 of the trace flags turns on the level 7 messages of this dialog; bits 1 and 2 are read
  // in SIPDIALOG_configure, where they choose the level of the log module.
  return (ctx->traceFlags & 1) != 0;
}

void dlg_toStack(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, p->stackAddr.specId, p->stackAddr.ind, pBuf);
}

void dlg_toUa(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, p->uaAddr.specId, p->uaAddr.ind, pBuf);
}

void dlg_headerOnly(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId)
{
  MsgBuf *pBuf;
  auto *h = dlg_new<SipApiHeaderMsg>(ctx, &pBuf);
  h->hdr = p->hdr;
  dlg_toStack(ctx, p, msgId, pBuf);
}

void dlg_reason(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, int32_t cause, uint32_t status,
                const char *pText)
{
  MsgBuf *pBuf;
  auto *r = dlg_new<SipReasonMsg>(ctx, &pBuf);
  r->hdr = p->hdr;
  // The text may be NULL here and is then sent as an empty string, so callers can pass on an
  // optional phrase unchecked.
  SIPUTILS_setRejectReason(&r->reason, cause, status, pText ? pText : "");
  dlg_toStack(ctx, p, msgId, pBuf);
}

void dlg_code(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, int32_t code)
{
  MsgBuf *pBuf;
  auto *r = dlg_new<SipCodeMsg>(ctx, &pBuf);
  r->hdr = p->hdr;
  r->code = code;
  dlg_toStack(ctx, p, msgId, pBuf);
}

void dlg_byeInd(FsmContext *ctx, SipDialogPriv *p, int32_t cause, uint32_t status,
                const char *pText)
{
  dlg_reason(ctx, p, SIPUA_Bye_Ind, cause, status, pText);
}

void sendInviteRejToStack(FsmContext *ctx, SipDialogPriv *p, const SipRejectReason &r,
                          const char *pErrorInfo, int32_t ext421, bool bDialogEvent)
{
  yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) sendInviteRejToStack (%d:%s)", p->hdr.userID,
               p->hdr.stackID, r.cause, r.text);
  MsgBuf *pBuf;
  auto *j = dlg_new<SipInviteRej>(ctx, &pBuf);
  j->hdr = p->hdr;
  j->reason = r;
  g_strlcpy(j->errorInfo, pErrorInfo ? pErrorInfo : "", sizeof j->errorInfo);
  j->ext421 = ext421;
  // Without a referral the field is -1, so the number of an earlier referring dialog cannot slip
  // into the rejection.
  j->referringDialog = p->referred ? p->referringDialog : -1;
  j->bDialogEvent = bDialogEvent;
  dlg_toStack(ctx, p, SIPUA_Invite_Rej, pBuf);
}

void dlg_inviteRejCause(FsmContext *ctx, SipDialogPriv *p, int32_t cause, uint32_t status,
                        const char *pText)
{
  SipRejectReason r;
  SIPUTILS_setRejectReason(&r, cause, status, pText ? pText : "");
  // This is the short form for rejections decided locally: no error info, no 421 extension and no
  // dialog event go with them.
  sendInviteRejToStack(ctx, p, r, "", 0, false);
}

void dlg_self(FsmContext *ctx, uint32_t msgId)
{
  fsm_sendQuickSelfMsg(ctx, msgId, nullptr);
}

void dlg_go(FsmContext *ctx, SipDialogPriv *p, StateJob state)
{
  // The new state is set before the self message is posted, so requests saved during the previous
  // state are handled by the rules of the new one. Changing state without this helper leaves saved
  // requests waiting.
  fsm_setStateJob(ctx, state);
  if (p->saved.bl_count > 0)
    dlg_self(ctx, SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND);
}

int32_t dlg_cookie(FsmContext *ctx, int32_t userValue)
{
  // The cookie packs the dialog type, this instance's index and the user value. The answer brings
  // it back, and dlg_userValue takes the user value out again.
  return sip_tu_cookie(TU_DIALOG, ctx->ind, userValue);
}

// ---------------------------------------------------------------- timers

void dlg_startTimer(FsmContext *ctx, SipDialogPriv *p, SipDialogTimer *t, uint32_t ticks,
                    uint32_t msgId)
{
  // A timer still running is stopped first, because the structure can hold the id of one timer
  // only and the old one could no longer be stopped.
  if (t->id)
    fsm_stopTimer(ctx, t->id);
  // The sequence is shared by the dialog's timers, so every start gets a fresh value. If a start
  // got 7 and the restart 8, an expiry with 7 that was already queued no longer matches and
  // dlg_timerCurrent refuses it.
  t->uv = ++p->timerSeq;
  t->id = fsm_startTimer(ctx, ticks, msgId, t->uv);
}

void dlg_stopTimer(FsmContext *ctx, SipDialogTimer *t)
{
  if (t->id)
    fsm_stopTimer(ctx, t->id);
  // With the id cleared, an expiry that was queued before the stop is refused by dlg_timerCurrent.
  t->id = 0;
  t->uv = 0;
}

// True when the expiry in hand is the timer's current one (and marks it run).
bool dlg_timerCurrent(FsmContext *ctx, SipDialogTimer *t)
{
  // An expiry counts only if it carries a value and the timer is still marked as running; a
  // stopped timer has id 0.
  if (!ctx->pMsg || ctx->pMsg->size < sizeof(uint32_t) || !t->id)
    return false;
  uint32_t uv;
  memcpy(&uv, MsgBuf_getData(ctx->pMsg), sizeof uv);
  if (uv != t->uv)
    return false;
  // The timer has run out, so its id is forgotten; otherwise the next start or stop would try to
  // stop a timer that no longer exists.
  t->id = 0;
  return true;
}

void SIPDIALOG_startSessionTimer(FsmContext *ctx, SipDialogPriv *p, int32_t seconds)
{
  // Both early returns leave tSession as it is: nothing is started, and a timer that is already
  // running goes on.
  if (serverprops_test(&p->props, SESSIONTIMER_UNAWARE))
    return;
  if (seconds == 0) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Interval 0 not allowed!", p->hdr.userID,
                 p->hdr.stackID);
    return;
  }
  // The time actually used is worked out from the requested seconds and a random number, so it may
  // differ from the argument; the trace below shows both.
  int32_t t = sipdialog_session_timer_seconds(seconds, SIPUTILS_random16());
  if (dlg_trace(ctx))
    yv_log_print(p->pLog, 7,
                 "SipDialog(ui=%d,s=%d) SIPDIALOG_startSessionTimer iSeconds=%d iInterval=%d",
                 p->hdr.userID, p->hdr.stackID, seconds, t);
  // The result is in seconds and the timer wants ticks, 100 to the second: 90 seconds become 9000
  // ticks.
  dlg_startTimer(ctx, p, &p->tSession, uint32_t(t) * 100, SIP_Session_Timeout);
}

void SIPDIALOG_stopSessionTimer(FsmContext *ctx, SipDialogPriv *p)
{
  if (dlg_trace(ctx) && p->tSession.id)
    yv_log_print(p->pLog, 7, "SipDialog(ui=%d,s=%d) SIPDIALOG_stopSessionTimer", p->hdr.userID,
                 p->hdr.stackID);
  dlg_stopTimer(ctx, &p->tSession);
  // The guard of an outgoing call runs on the same timer as the session refresh, so stopping the
  // timer ends the guard too.
  p->bGuard = 0;
}

void dlg_start2xxTimers(FsmContext *ctx, SipDialogPriv *p)
{
  // Two timers run side by side after a 2xx is sent: one for the next retransmission, the other
  // for giving up. The count starts afresh with them, and dlg_stop2xxTimers must stop both.
  p->retransCount = 0;
  dlg_startTimer(ctx, p, &p->tRetrans, SIPDIALOG_RETRANS_FIRST_TICKS, SIP_Retrans_Timeout);
  dlg_startTimer(ctx, p, &p->tMaxRetrans, SIPDIALOG_RETRANS_GIVEUP_TICKS, SIP_Max_Retrans_Timeout);
}

void dlg_stop2xxTimers(FsmContext *ctx, SipDialogPriv *p)
{
  dlg_stopTimer(ctx, &p->tRetrans);
  dlg_stopTimer(ctx, &p->tMaxRetrans);
}

// ---------------------------------------------------------------- sending

SipUaTransReq *dlg_newRequest(FsmContext *ctx, SipDialogPriv *p, MsgBuf **ppBuf)
{
  auto *r = dlg_new<SipUaTransReq>(ctx, ppBuf);
  r->requestId = -1;
  r->profileIndex = 0;
  r->outboundIndex = 0;
  r->bSecureOnly = p->bSecure;
  // Requests inside the dialog carry the route set of the template, so it is kept by default. The
  // first INVITE and the CANCEL set this flag themselves after the call.
  r->bKeepRoute = 1;
  // The role is the one from the dialog's first INVITE and does not change with the direction of
  // later requests.
  r->bUas = p->bUac ? 0 : 1;
  r->trLayerValue = p->trLayerValue;
  return r;
}

void dlg_sendRequest(FsmContext *ctx, SipDialogPriv *p, MsgBuf *pBuf, int32_t userValue)
{
  auto *r = static_cast<SipUaTransReq *>(MsgBuf_getData(pBuf));
  // The cookie is written here, at the last step, so whoever fills the request need not set it.
  // The buffer must hold a SipUaTransReq.
  r->tuCookie = dlg_cookie(ctx, userValue);
  dlg_toUa(ctx, p, SIPUA_Trans_Req, pBuf);
}

// A new request inside the dialog, sent with the user value; false when it cannot be built.
bool dlg_sendInDialog(FsmContext *ctx, SipDialogPriv *p, int methodId, int32_t userValue,
                      const SIP_BODY *pBody, bool bContact,
                      const std::function<bool(SipMsg *)> &extra)
{
  MsgBuf *pBuf;
  auto *r = dlg_newRequest(ctx, p, &pBuf);
  // The number is raised before use: after an INVITE with CSeq 100 the next request carries 101. A
  // failed build does not give its number back, which is harmless, since CSeq has to rise but may
  // skip. The steps stop at the first failure, and the caller's additions come before the body.
  bool ok = sipdialog_build_request(p, &r->msg, methodId, ++p->localCSeq) &&
            (!bContact || sipdialog_add_contact(p, &r->msg)) && (!extra || extra(&r->msg)) &&
            sipdialog_set_body(&r->msg, pBody) && SipMsg_isValid(&r->msg);
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) unable to build %s", p->hdr.userID,
                 p->hdr.stackID, SipMsg_methodName(methodId));
    // A buffer that was not sent has to be handed back here; after a send the code does not touch
    // it again.
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  dlg_sendRequest(ctx, p, pBuf, userValue);
  return true;
}

SipTransMsg *dlg_newTransMsg(FsmContext *ctx, SipDialogPriv *p, MsgBuf **ppBuf, int32_t transId,
                             int32_t userValue)
{
  auto *t = dlg_new<SipTransMsg>(ctx, ppBuf);
  t->transId = transId;
  t->tuCookie = dlg_cookie(ctx, userValue);
  NetAddr_clear(&t->remote);
  NetAddr_clear(&t->local);
  t->bSecure = p->bSecure;
  t->profileIndex = 0;
  return t;
}

void dlg_sendResponse(FsmContext *ctx, SipDialogPriv *p, MsgBuf *pBuf, int status)
{
  // Provisional and final answers go to the transaction layer as different messages: 180 as
  // SIPTrans_Prov_Res, 200 or 486 as SIPTrans_Res.
  fsm_sendMsg(ctx, status < 200 ? SIPTrans_Prov_Res : SIPTrans_Res, p->trLayAddr.specId,
              p->trLayAddr.ind, pBuf);
}

bool SIPDIALOG_makeResponse(FsmContext *ctx, SipDialogPriv *p, const SipMsg *req, int32_t transId,
                            int status, const char *pReason, int32_t userValue, int32_t retryAfter,
                            const std::function<bool(SipMsg *)> &extra)
{
  // An ACK is never answered in SIP, and a response cannot be answered at all, so both are turned
  // away before a buffer is taken.
  if (!req->bIsRequest || SipMsg_methodIdOf(req) == SIP_METHOD_ACK)
    return false;
  MsgBuf *pBuf;
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, transId, userValue);
  // A negative retryAfter means no Retry-After header; 0 would still write one. The extra callback
  // runs last, so it can add headers to a response that is otherwise complete.
  bool ok = sipdialog_build_response(p, req, status, pReason, &t->msg) &&
            (retryAfter < 0 || sipdialog_add_line(&t->msg, "Retry-After: %d", retryAfter)) &&
            (!extra || extra(&t->msg)) && SipMsg_isValid(&t->msg);
  if (!ok) {
    yv_log_print(p->pLog, 4, "SIPDIALOG_makeResponse - failed: %d %s not sent", status,
                 pReason ? pReason : "");
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  dlg_sendResponse(ctx, p, pBuf, status);
  return true;
}

// Answers a request stored in the incoming table and frees its entry.
bool dlg_answerStored(FsmContext *ctx, SipDialogPriv *p, int32_t transId, int status,
                      const char *pReason, int32_t userValue,
                      const std::function<bool(SipMsg *)> &extra)
{
  const SipMsg *req = SIPMSGTAB_Inc_find(&p->inc, transId, nullptr);
  if (!req) {
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) Unable to find stored incoming request to match outgoing "
                 "response - throwing away",
                 p->hdr.userID, p->hdr.stackID);
    return false;
  }
  bool ok = SIPDIALOG_makeResponse(ctx, p, req, transId, status, pReason, userValue, -1, extra);
  // The entry is removed after the response is built, because req belongs to it. It goes even if
  // the build failed, so a second attempt with the same transaction id finds nothing.
  SIPMSGTAB_Inc_remove(&p->inc, transId);
  return ok;
}

void dlg_busy(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t)
{
  yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) W Ignoring transaction!", p->hdr.userID,
               p->hdr.stackID);
  // The 480 asks the other side to try again after 10 seconds. Its own user value lets the result
  // of this answer be told apart from those of the dialog's main exchange.
  SIPDIALOG_makeResponse(ctx, p, &t->msg, t->transId, 480, "Temporarily Unavailable - Busy",
                         SIPDIALOG_UV_BUSY, 10, nullptr);
}

// Keeps a request for a later answer; a full table answers 500 with Retry-After at once.
bool dlg_store(FsmContext *ctx, SipDialogPriv *p, DlgReq &r)
{
  if (!SIPMSGTAB_Inc_addRequest(&p->inc, r.t->transId, &r.t->msg, r.pBuf, p->pLog)) {
    SIPDIALOG_makeResponse(ctx, p, &r.t->msg, r.t->transId, 500, "Server Internal Error",
                           SIPDIALOG_UV_BUSY, SIPDIALOG_RETRY_AFTER, nullptr);
    return false;
  }
  // The table now refers to the message inside this buffer, so the buffer must outlive the
  // handler. It is kept only after the entry was accepted; on refusal the request has been
  // answered already.
  dlg_keep(ctx, r);
  return true;
}

void dlg_keep(FsmContext *ctx, DlgReq &r)
{
  // Only the message the state machine is handling has to be claimed from it; a buffer the dialog
  // already owns just gets marked as kept.
  if (!r.bOwned)
    fsm_keepMsgBuf(ctx);
  r.bKept = true;
}

void dlg_releaseReq(DlgReq &r)
{
  // Frees only a buffer that the dialog owns and that nobody kept. The pointer is cleared in
  // either case, so a second call frees nothing.
  if (r.bOwned && !r.bKept && r.pBuf)
    sys_freeBuf(r.pBuf);
  r.pBuf = nullptr;
}

// ---------------------------------------------------------------- dialog state

// Local party, remote party, Call-ID, remote target and route set of the template.
bool dlg_setParty(SipDialogPriv *p, const SipMsg *pSrc, int srcId, int dstId, const char *pTag)
{
  SipMsg *t = &p->tmpl;
  const SipHeader *s = SipMsg_constHeader(pSrc, srcId);
  if (!s)
    return false;
  // The source is checked before this point, so a message without the header leaves the template
  // unchanged. Separate ids for source and target let a received From become the template's To, as
  // the called side needs.
  SipMsg_removeHeader(t, dstId);
  SipHeader *d = SipMsg_addHeader(t, dstId);
  if (!d || !SipHeader_copy(t, d, pSrc, s, srcId))
    return false;
  // The tag is added only when the copied header has none; a tag that came with the message wins,
  // since it identifies the dialog.
  if (pTag && !SipParamList_has(&d->params, SipMsg_pool(t), "tag", false))
    return SipParamList_add(&d->params, SipMsg_pool(t), "tag", pTag);
  return true;
}

bool dlg_setTarget(SipDialogPriv *p, const SipMsg *pSrc)
{
  // Without a Contact the template keeps its request URI, and the caller decides on a fallback.
  if (!SipMsg_hasHeader(pSrc, SIP_HDR_CONTACT))
    return false;
  return SipMsg_setRequestUriFromContact(&p->tmpl, pSrc, 0);
}

bool dlg_setRoutes(SipDialogPriv *p, const SipMsg *pSrc, bool bReversed)
{
  // The old routes go first, even if the message has no Record-Route: an empty route set is valid
  // and counts as success. The calling side asks for reversed order, so Record-Route A, B becomes
  // Route B, A.
  SipMsg_removeList(&p->tmpl, SIP_HDR_ROUTE);
  int n = SipMsg_count(pSrc, SIP_HDR_RECORD_ROUTE);
  return n == 0 || SipMsg_copyRouteFromRecordRoute(&p->tmpl, pSrc, 0, n, bReversed);
}

void dlg_readCaps(SipDialogPriv *p, const SipMsg *m)
{
  sipdialog_read_remote_caps(&p->caps, m, &p->props);
}

void dlg_capPair(const SipDialogPriv *p, uint8_t *pbReferAllowed, uint8_t *pbReplaces)
{
  sipdialog_cap_pair(&p->caps, &p->props, pbReferAllowed, pbReplaces);
}

void dlg_classify(SipDialogPriv *p, const SipMsg *m, bool bServerFirst)
{
  const SipHeader *h = nullptr;
  if (bServerFirst)
    h = SipMsg_constHeader(m, SIP_HDR_SERVER);
  // A Server header that is absent or has flag bit 0 clear falls back to User-Agent, even when the
  // caller prefers Server.
  if (!h || !(h->flags & 1))
    h = SipMsg_constHeader(m, SIP_HDR_USER_AGENT);
  // When neither header is usable, the class found earlier stays in force.
  if (h && (h->flags & 1) && h->u.pText)
    sipdialog_classify_user_agent(h->u.pText, &p->uaClass);
}

bool dlg_contactIsFocus(const SipMsg *m)
{
  const SipHeader *c = SipMsg_constListValue(m, SIP_HDR_CONTACT, 0);
  // The lookups want a pool that is not const, hence the cast. The mark is accepted both as a
  // parameter of the Contact header and as one inside its URI, but just the first Contact is
  // looked at.
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  return c && (SipParamList_has(&c->params, pool, "isfocus", false) ||
               SipUrl_hasParam(&c->u.nameAddr.url, pool, "isfocus"));
}

SipUaClassWords dlg_classWords(const SipDialogPriv *p, bool bWithFocus)
{
  SipUaClassWords w{p->uaClass.version, p->uaClass.kind, p->uaClass.flag};
  // The dialog's own focus mark fills in only where the user agent class left the flag at zero.
  if (bWithFocus && !w.flag)
    w.flag = p->bIsFocus;
  return w;
}

void SIPDIALOG_sendAllowedEventsIndication(FsmContext *ctx, SipDialogPriv *p, const SipMsg *m)
{
  int n = SipMsg_count(m, SIP_HDR_ALLOW_EVENTS);
  // Nothing is sent when the message names no events or when no receiver for them is set.
  if (n <= 0 || p->evNotifyAddr.specId == FSM_SPEC_NONE)
    return;
  MsgBuf *pBuf;
  auto *e = dlg_new<SipEventCapInd>(ctx, &pBuf);
  sipdialog_header_url_text(m, SIP_HDR_FROM, 0, e->from, sizeof e->from);
  size_t used = 0;
  int total = 0;
  for (int i = 0; i < n; i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_ALLOW_EVENTS, i);
    if (!h || !(h->flags & 1) || !h->u.pText)
      continue;
    // The names are packed one after the other, each with its terminating zero, so "talk" and
    // "hold" take 10 bytes; the reader needs the count to know where to stop.
    size_t len = strlen(h->u.pText) + 1;
    total += int(len);
    if (used + len > sizeof e->names) {
      yv_log_print(p->pLog, 4,
                   "SipDialog(ui=%d,s=%d) SIPDIALOG_sendAllowedEventsIndication: event overflow "
                   "(%d/%d)",
                   p->hdr.userID, p->hdr.stackID, total, int(sizeof e->names));
      // A name that does not fit is skipped whole, and a shorter one after it may still go in. The
      // total goes on counting skipped names, so the log shows the room that was needed, while the
      // count covers copied names alone.
      continue;
    }
    memcpy(e->names + used, h->u.pText, len);
    used += len;
    e->count++;
  }
  fsm_sendMsg(ctx, SipEvNotify_Event_Cap_Ind, p->evNotifyAddr.specId, p->evNotifyAddr.ind, pBuf);
}

void dlg_freeAuth(SipDialogPriv *p)
{
  for (SipDialogAuthEntry &a : p->auth) {
    // Only entries in use have a login context to reset.
    if (a.bUsed)
      SIPAUTH_lctx_reset(&a.lctx);
    a.bUsed = 0;
  }
}

// Every request still waiting for our answer gets one: nothing stays open.
void dlg_answerAllStored(FsmContext *ctx, SipDialogPriv *p)
{
  for (SipMsgTabIncEntry &e : p->inc.entries)
    if (e.bUsed && e.pMsg)
      SIPDIALOG_makeResponse(ctx, p, e.pMsg, e.transId, 481, "Call/Transaction Does Not Exist",
                             SIPDIALOG_UV_OTHER, -1, nullptr);
  // The table is emptied after the loop, since the answers are built from the requests it holds.
  SIPMSGTAB_Inc_clear(&p->inc);
  while (MsgBuf *b = blRemoveHead(&p->saved, nullptr)) {
    auto *t = static_cast<SipTransMsg *>(MsgBuf_getData(b));
    // A saved buffer too short for a transaction message cannot be answered and is just freed.
    // Taking a buffer off the list makes this loop responsible for freeing it.
    if (b->size >= sizeof(SipTransMsg))
      dlg_busy(ctx, p, t);
    sys_freeBuf(b);
  }
  p->referTransId = -1;
}

void dlg_stopAllTimers(FsmContext *ctx, SipDialogPriv *p)
{
  SIPDIALOG_stopSessionTimer(ctx, p);
  dlg_stopTimer(ctx, &p->tRinging);
  dlg_stop2xxTimers(ctx, p);
}

void dlg_end(FsmContext *ctx, SipDialogPriv *p)
{
  // The order matters: timers stop first, stored requests are answered while the dialog's data is
  // still there, and the end is reported with the header before its stack id is cleared.
  dlg_stopAllTimers(ctx, p);
  dlg_answerAllStored(ctx, p);
  MsgBuf *pBuf;
  auto *t = dlg_new<SipUaTermInd>(ctx, &pBuf);
  t->hdr = p->hdr;
  t->bReferAnswered = p->bReferAnswered;
  dlg_toUa(ctx, p, SIPUA_Term_Ind, pBuf);
  // From here on the header no longer names a call, so anything that must reach the user under the
  // old id has to be sent before dlg_end.
  p->hdr.stackID = -1;
  dlg_freeAuth(p);
  // The state is set directly and not through dlg_go, because the saved list has just been
  // emptied.
  fsm_setStateJob(ctx, SIPDIALOG_Terminated);
}

// Everything of a call; the configuration stays.
void dlg_reinit(FsmContext *ctx, SipDialogPriv *p)
{
  dlg_stopAllTimers(ctx, p);
  // Stored and saved requests are dropped here without an answer; a caller that owes answers must
  // run dlg_answerAllStored first, as SIPDIALOG_resetToIdle does.
  SIPMSGTAB_Inc_clear(&p->inc);
  SIPMSGTAB_Out_init(&p->out);
  blClear(&p->saved);
  blInit(&p->saved, SIPDIALOG_SAVED_MAX, BL_MODE_REFUSE, true);
  dlg_freeAuth(p);
  // Both ids at -1 mark a dialog that belongs to no call.
  p->hdr = SipApiHeader{-1, -1, 0};
  p->eCallCmd = 0;
  p->bUac = p->bCaller = p->bSecure = p->bIsFocus = 0;
  p->localTag[0] = p->ownContact[0] = p->gruu[0] = '\0';
  p->localCSeq = 100;
  // No request of the other side has been seen yet, so there is no number to compare with.
  p->remoteCSeq = -1;
  p->ackCSeq = 0;
  p->inviteTransId = -1;
  memset(&p->caps, 0, sizeof p->caps);
  p->uaClass = SipUaClass{0, 0, 0};
  sipdialog_session_timer_init(&p->st);
  p->retransCount = 0;
  p->bHasPendingUpdate = p->bRefreshOnly = p->bUpdateIsInvite = p->bAckDue = 0;
  p->bByeRequested = p->bCancelOutstanding = 0;
  p->lastException = -1;
  p->bReferAnswered = 0;
  p->referTransId = -1;
  p->referred = 0;
  p->referringDialog = -1;
  p->expires = 0;
  p->trLayerValue = 0;
  p->ext421 = 0;
  p->b200ToPrack = 0;
  SIPUTILS_initBody(&p->provBody);
  SIPUTILS_initBody(&p->pendingOffer);
  p->newSdpTransId = -1;
  p->bNewSdpIsInvite = 0;
  SipMsg_initRequest(&p->tmpl);
  SipMsg_initRequest(&p->invite);
  SipMsg_initResponse(&p->response);
  SipMsg_initRequest(&p->lastAck);
}

// The user wants the call ended: confirmed at once, done when the exchange in hand allows.
void dlg_byeRequested(FsmContext *ctx, SipDialogPriv *p)
{
  // The user gets one confirmation however often the hang-up is asked for. The flag stays set
  // until dlg_reinit, so later steps of the exchange can see that the call has to end.
  if (!p->bByeRequested)
    dlg_headerOnly(ctx, p, SIPUA_Bye_Cnf);
  p->bByeRequested = 1;
}

bool dlg_sendBye(FsmContext *ctx, SipDialogPriv *p)
{
  return dlg_sendInDialog(ctx, p, SIP_METHOD_BYE, SIPDIALOG_UV_DIALOG, nullptr, false, nullptr);
}

bool dlg_sendCancel(FsmContext *ctx, SipDialogPriv *p)
{
  MsgBuf *pBuf;
  auto *r = dlg_newRequest(ctx, p, &pBuf);
  // The INVITE took SipUa's Route when it had none of its own; the CANCEL must take the same
  // one to reach the same hop (RFC 3261 section 9.1).
  r->bKeepRoute = SipMsg_count(&p->invite, SIP_HDR_ROUTE) > 0;
  if (!sipdialog_build_cancel(p, &r->msg)) {
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  dlg_sendRequest(ctx, p, pBuf, SIPDIALOG_UV_DIALOG);
  return true;
}

// ACK of a 2xx to our INVITE, kept as the last ACK.
bool dlg_sendAck2xx(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp, const SIP_BODY *pBody)
{
  MsgBuf *pBuf;
  // The ACK of a 2xx belongs to no existing transaction, hence the id -1, and it goes straight to
  // the transaction layer instead of through SipUa.
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, -1, SIPDIALOG_UV_DIALOG);
  bool ok = sipdialog_build_ack(p, rsp, &t->msg) && sipdialog_set_body(&t->msg, pBody);
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Calling construct ack in sipdialog failed",
                 p->hdr.userID, p->hdr.stackID);
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  // The copy has to be taken before the send, as the buffer is given away with it.
  SipMsg_copy(&p->lastAck, &t->msg);
  fsm_sendMsg(ctx, SIPTrans_200_Ack_Req, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  return true;
}

// ACK of a 2xx to our re-INVITE: a request inside the dialog with the response's CSeq.
bool dlg_sendAckReinvite(FsmContext *ctx, SipDialogPriv *p, const SIP_BODY *pBody)
{
  MsgBuf *pBuf;
  auto *t = dlg_newTransMsg(ctx, p, &pBuf, -1, SIPDIALOG_UV_DIALOG);
  // The ACK repeats the CSeq number of the INVITE it confirms, as SIP requires, so localCSeq is
  // not raised: a re-INVITE with 103 is confirmed by an ACK with 103.
  bool ok = sipdialog_build_request(p, &t->msg, SIP_METHOD_ACK, p->ackCSeq) &&
            sipdialog_set_body(&t->msg, pBody);
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    return false;
  }
  SipMsg_copy(&p->lastAck, &t->msg);
  // The mark is cleared only once the ACK is built; after a failure it still shows that one is
  // owed.
  p->bAckDue = 0;
  fsm_sendMsg(ctx, SIPTrans_200_Ack_Req, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  return true;
}

// A 2xx that must not lead to a call (bye requested, broken answer): ACK, then BYE.
void dlg_ackAndBye(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp)
{
  // The result is not checked: the BYE is tried even if the ACK could not be built, since the call
  // must not live on.
  dlg_sendAck2xx(ctx, p, rsp, nullptr);
  SIPDIALOG_stopSessionTimer(ctx, p);
  // The BYE goes where the ACK went.
  if (!dlg_setTarget(p, rsp))
    SipMsg_copyRequestUri(&p->tmpl, &p->invite);
  // The To of the response carries the remote tag, which the template lacks until now. Target,
  // party and routes must all be set before the BYE is built from the template.
  dlg_setParty(p, rsp, SIP_HDR_TO, SIP_HDR_TO, nullptr);
  dlg_setRoutes(p, rsp, true);
  dlg_sendBye(ctx, p);
}

const SipTransMsg *dlg_trans(FsmContext *ctx)
{
  return dlg_payload<SipTransMsg>(ctx);
}

int32_t dlg_userValue(int32_t cookie)
{
  return sip_tu_seq(cookie);
}

// ---------------------------------------------------------------- configuration, reset

void SIPDIALOG_init(FsmContext *ctx, SipDialogPriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  p->pMilestones = yv_log_getModule("Milestones");
  // These addresses are the defaults, each with instance 0; a configuration message may replace
  // them one by one.
  p->stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
  p->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  p->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  p->evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
  p->ipType = -1;
  p->defaultTransport = SIP_DEFAULT_TRNSP_UNDEF;
  // The list has to be set up before dlg_reinit, which clears it before setting it up again.
  blInit(&p->saved, SIPDIALOG_SAVED_MAX, BL_MODE_REFUSE, true);
  dlg_reinit(ctx, p);
  // The counter is shared by all dialogs, so only the first instance resets it; otherwise each
  // further start would wipe it.
  if (ctx->ind == 0)
    g_sipDialogAllowEventCount = 0;
}

void SIPDIALOG_destruct(FsmContext *, SipDialogPriv *p)
{
  // Tearing down sends nothing: requests still held are released without an answer.
  SIPMSGTAB_Inc_clear(&p->inc);
  blClear(&p->saved);
}

void SIPDIALOG_configure(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *c = dlg_payload<SIPIntConfig>(ctx);
  if (!c) {
    SIP_WARNING();
    // Without a payload the old settings stay and the refusal goes to the sender, whereas the
    // confirmation at the end goes to SipUa's address.
    fsm_sendMsg(ctx, SIP_Config_Rej, ctx->srcSpec, ctx->srcInd, nullptr);
    return;
  }
  // FSM_SPEC_NONE means that the sender leaves this address alone, so the present one stays; the
  // same holds for the three that follow.
  if (c->stackAddr.specId != FSM_SPEC_NONE)
    p->stackAddr = c->stackAddr;
  if (c->uaAddr.specId != FSM_SPEC_NONE)
    p->uaAddr = c->uaAddr;
  if (c->trLayAddr.specId != FSM_SPEC_NONE)
    p->trLayAddr = c->trLayAddr;
  if (c->evNotifyAddr.specId != FSM_SPEC_NONE)
    p->evNotifyAddr = c->evNotifyAddr;
  p->ipType = c->profile.addressType;
  NetAddr_copy(&p->ipv4, &c->profile.ifAddrV4);
  NetAddr_copy(&p->ipv6, &c->profile.ifAddrV6);
  p->defaultTransport = c->profile.defaultTransport;
  p->sipPort = c->profile.sipPort;
  p->tlsPort = c->profile.tlsPort;
  p->bCryptoSupport = c->bCryptoSupport;
  p->props = c->serverProps;
  memcpy(p->mac, c->macAddr, sizeof p->mac);
  LogModule *m = yv_log_getModule("SipStack");
  // Bit 2 is tested first and wins over bit 1: flags 6 give level 7, flags 2 give level 6, and
  // neither bit gives level 4. The level belongs to the log module, not to this one dialog.
  yv_log_setLevel(m, (ctx->traceFlags & 4) ? 7 : (ctx->traceFlags & 2) ? 6 : 4);
  fsm_sendMsg(ctx, SIP_Config_Cnf, p->uaAddr.specId, p->uaAddr.ind, nullptr);
}

void SIPDIALOG_resetToIdle(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The answers must come before the reset, which would drop the waiting requests unanswered.
  dlg_answerAllStored(ctx, p);
  dlg_reinit(ctx, p);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void SIPDIALOG_reinit(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_reinit(ctx, p);
}

void SIPDIALOG_noop(FsmContext *, SipDialogPriv *, void *) {}

void SIPDIALOG_drop(FsmContext *ctx, SipDialogPriv *p, void *)
{
  if (dlg_trace(ctx))
    yv_log_print(p->pLog, 7, "SipDialog(ui=%d,s=%d) dropped %s in %s", p->hdr.userID,
                 p->hdr.stackID, fsm_getMsgName(ctx->msgId), fsm_getStateName(ctx));
}

void SIPDIALOG_end(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_end(ctx, p);
}

void SIPDIALOG_setCSeq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The value is the last number used, not the next one: dlg_sendInDialog raises it first, so
  // after 200 the next request carries 201.
  if (auto *s = dlg_payload<SipUaSetCSeq>(ctx))
    p->localCSeq = s->cseq;
}

void SIPDIALOG_byeCnfOnly(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // A hang-up for a call that is gone or ending: the user still hears it is done.
  auto *h = dlg_payload<SipApiHeader>(ctx);
  MsgBuf *pBuf;
  auto *c = dlg_new<SipApiHeaderMsg>(ctx, &pBuf);
  // The header comes from the request where there is one, because the dialog's own may have been
  // cleared or belong to another call by now.
  c->hdr = h ? *h : p->hdr;
  dlg_toStack(ctx, p, SIPUA_Bye_Cnf, pBuf);
}

void SIPDIALOG_byeRequested(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_byeRequested(ctx, p);
}

void SIPDIALOG_byeNow(FsmContext *ctx, SipDialogPriv *p, void *)
{
  SIPDIALOG_stopSessionTimer(ctx, p);
  dlg_byeRequested(ctx, p);
  // When the BYE cannot be built, no answer to it will arrive to finish the dialog, so it is ended
  // here.
  if (!dlg_sendBye(ctx, p))
    dlg_end(ctx, p);
}

void SIPDIALOG_updateTooEarly(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_code(ctx, p, SIPUA_Update_Rej, 2);
}

void SIPDIALOG_infoTooEarly(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *h = dlg_payload<SipApiHeader>(ctx);
  MsgBuf *pBuf;
  auto *r = dlg_new<SipReasonMsg>(ctx, &pBuf);
  // The rejection carries the header of the request, so the user can match it; the dialog's header
  // stands in when there is no payload.
  r->hdr = h ? *h : p->hdr;
  SIPUTILS_setRejectReason(&r->reason, 13, 0, "Too early");
  dlg_toStack(ctx, p, SIPUA_Info_Rej, pBuf);
}

void SIPDIALOG_referTooEarly(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *h = dlg_payload<SipApiHeader>(ctx);
  MsgBuf *pBuf;
  auto *r = dlg_new<SipReasonMsg>(ctx, &pBuf);
  r->hdr = h ? *h : p->hdr;
  SIPUTILS_setRejectReason(&r->reason, 3, 0, "");
  dlg_toStack(ctx, p, SIPUA_Refer_Rej, pBuf);
}

// ---------------------------------------------------------------- outgoing call

void SIPDIALOG_inviteRejNotReady(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipApiHeader>(ctx);
  if (!in)
    return;
  // The rejection is addressed with the dialog's header, so the header of the request is borrowed
  // for one message and then reset, leaving the dialog assigned to no call.
  p->hdr = *in;
  dlg_inviteRejCause(ctx, p, 3, 0, "");
  p->hdr = SipApiHeader{-1, -1, 0};
}

void SIPDIALOG_recvInviteNotReady(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaRecvInviteReq>(ctx);
  if (in)
    SIPDIALOG_makeResponse(ctx, p, &in->invite, in->transId, 500, "Server Internal Error",
                           SIPDIALOG_UV_DIALOG, SIPDIALOG_RETRY_AFTER, nullptr);
}

namespace
{

// "\"name\" " with the characters a quoted string may not carry left out.
void quotedName(const char *pName, char *pBuf, size_t size)
{
  pBuf[0] = '\0';
  if (!pName || !pName[0])
    return;
  size_t o = 0;
  pBuf[o++] = '"';
  // Each round needs room for up to five bytes: an escaped pair, the closing quote, the blank and
  // the terminator. With size 10 the last round may start at o = 5 and fill bytes 5 to 9. A longer
  // name is cut, but not in the middle of an escape.
  for (const char *c = pName; *c && o + 4 < size; c++) {
    // A line break would end the header line early, so it is dropped, while quotes and backslashes
    // are kept with a backslash before them.
    if (*c == '\r' || *c == '\n')
      continue;
    if (*c == '"' || *c == '\\')
      pBuf[o++] = '\\';
    pBuf[o++] = *c;
  }
  pBuf[o++] = '"';
  pBuf[o++] = ' ';
  pBuf[o] = '\0';
}

int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // The terminator gives -1 too, which keeps the unescaping in replacesOf from reading beyond the
  // end of the string.
  return -1;
}

// The "Replaces" URI header of a transfer target, unescaped; false when there is none.
bool replacesOf(const char *pTarget, char *pBuf, size_t size)
{
  SipUrlText u;
  if (!u.decode(pTarget))
    return false;
  int i = SipUrlHeaderList_find(&u.url.headers, &u.pool, "Replaces");
  if (i < 0)
    return false;
  const SipParamEntry *e = SipParams_urlHeaderBlock(&u.pool) + i;
  if (!e->pValue)
    return false;
  size_t o = 0;
  for (const char *c = e->pValue; *c; c++) {
    char ch = *c;
    if (ch == '%' && hexValue(c[1]) >= 0 && hexValue(c[2]) >= 0) {
      // For "%3B" this gives 3 * 16 + 11 = 59, a semicolon. An incomplete escape such as "%4" at
      // the end is copied as it stands.
      ch = char(hexValue(c[1]) * 16 + hexValue(c[2]));
      c += 2;
    }
    // The test comes after unescaping, so "%0D%0A" cannot start a new header line in the INVITE. A
    // value that does not fit is refused and not cut, because a shortened Replaces would name a
    // different dialog.
    if (ch == '\r' || ch == '\n' || ch == '\0' || o + 1 >= size)
      return false;
    pBuf[o++] = ch;
  }
  pBuf[o] = '\0';
  return o > 0;
}

uint64_t milestoneMicros()
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Only the low 32 bits of the microseconds are kept and then sign-extended, so the number
  // repeats after about 71.6 minutes and its upper half prints as a very large value. It serves to
  // compare milestones close together, not to tell the time of day.
  return uint64_t(int64_t(int32_t(uint32_t(tv.tv_sec * 1000000 + tv.tv_usec))));
}

} // namespace

// Builds the dialog's INVITE from the session's request; the reject cause when it cannot.
static int32_t buildInvite(SipDialogPriv *p, const SipUaInviteReq *in, SipMsg *m)
{
  SipMsg_initRequest(m);
  char name[SIPSTACK_URI_LEN + 8];
  quotedName(in->displayName, name, sizeof name);
  // A missing tag or Call-ID is only reported here; the request is still built.
  if (!in->localTag[0] || !in->callId[0])
    SIP_WARNING();
  bool ok = sipdialog_set_request_line(m, "INVITE", in->requestUri) &&
            sipdialog_add_line(m, "From: %s<%s>;tag=%s", name, in->from, in->localTag) &&
            sipdialog_add_line(m, "To: <%s>", in->to) &&
            (!in->replyTo[0] || sipdialog_add_line(m, "Reply-To: <%s>", in->replyTo)) &&
            sipdialog_add_line(m, "Call-ID: %s", in->callId) && sipdialog_add_contact(p, m) &&
            sipdialog_add_line(m, "CSeq: %d INVITE", p->localCSeq) &&
            sipdialog_add_cap_headers(m) && sipdialog_add_line(m, "Max-Forwards: 70") &&
            sipdialog_add_session_timer(p, m, true, false);
  // Success is -1 because 0 and above are reject causes.
  if (!ok)
    return 7;
  if (in->referred) {
    char replaces[SIPSTACK_TARGET_LEN];
    // The log line below can print the value because it is reached only after replacesOf has
    // filled it. Replaces, Referred-By and Call-Info are extras: failing to add one is logged, and
    // the call goes on unless the final check finds the message itself invalid.
    if (in->transferTarget[0] && replacesOf(in->transferTarget, replaces, sizeof replaces) &&
        !sipdialog_add_line(m, "Replaces: %s", replaces))
      yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) unusable Replaces '%s'", p->hdr.userID,
                   p->hdr.stackID, replaces);
    if (in->referredBy[0] && !sipdialog_add_line(m, "Referred-By: <%s>", in->referredBy))
      SIP_WARNING();
  }
  if (in->bAppearance &&
      !sipdialog_add_line(m, "Call-Info: <%s>;appearance-index=%d", in->from, in->appearanceIndex))
    SIP_WARNING();
  if (!sipdialog_set_body(m, &in->body))
    return 3;
  if (!SipMsg_isValid(m)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Dialog pool exhausted", p->hdr.userID,
                 p->hdr.stackID);
    return 3;
  }
  return -1;
}

void SIPDIALOG_Ready_doSIPUAInviteReq(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *in = dlg_payload<SipUaInviteReq>(ctx);
  if (!in) {
    SIP_WARNING();
    return;
  }
  // The header is taken over before anything can fail, since a rejection is addressed with it.
  p->hdr = in->hdr;
  p->remoteCSeq = -1;
  // The number must be set before buildInvite, which writes it into the CSeq line; the INVITE
  // therefore carries 100.
  p->localCSeq = 100;
  p->bSecure = in->bSecure;
  p->trLayerValue = in->trLayerValue;
  p->bUac = 1;
  p->bCaller = 1;
  g_strlcpy(p->localTag, in->localTag, sizeof p->localTag);
  g_strlcpy(p->ownContact, in->contact, sizeof p->ownContact);
  g_strlcpy(p->gruu, in->gruu, sizeof p->gruu);
  p->referred = in->referred;
  p->referringDialog = in->referred ? in->referringDialog : -1;

  MsgBuf *pBuf;
  auto *r = dlg_newRequest(ctx, p, &pBuf);
  // The first INVITE has no route set learned from a peer yet, so SipUa may supply the Route.
  r->bKeepRoute = 0;
  int32_t cause = buildInvite(p, in, &r->msg);
  char branch[80];
  if (cause < 0 && !sipdialog_add_via(p, &r->msg, branch, sizeof branch)) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Failed to initialize Via", p->hdr.userID,
                 p->hdr.stackID);
    cause = 0;
  }
  // The template: local and remote party, Call-ID, the request URI until a Contact arrives.
  if (cause < 0 &&
      !(dlg_setParty(p, &r->msg, SIP_HDR_FROM, SIP_HDR_FROM, nullptr) &&
        dlg_setParty(p, &r->msg, SIP_HDR_TO, SIP_HDR_TO, nullptr) &&
        SipMsg_copyHeader(&p->tmpl, &r->msg, SIP_HDR_CALL_ID) &&
        SipMsg_copyRequestUri(&p->tmpl, &r->msg) && SipMsg_copy(&p->invite, &r->msg))) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) Dialog pool exhausted", p->hdr.userID,
                 p->hdr.stackID);
    cause = 3;
  }
  // Cause 0 is a real cause, the missing Via, so the test has to include it.
  if (cause >= 0) {
    fsm_returnMsgBuf(ctx, pBuf);
    dlg_inviteRejCause(ctx, p, cause, 0, cause == 0 ? "Failed to Initalize Via" : "");
    // The dialog is not ended here but through a message to itself, after the rejection has gone
    // out with the header still intact.
    dlg_self(ctx, SIPUA_Terminate);
    return;
  }
  // By now p->invite holds a copy of the request, which a later CANCEL depends on; the buffer
  // itself is given away here.
  dlg_sendRequest(ctx, p, pBuf, SIPDIALOG_UV_DIALOG);
  yv_log_print(p->pMilestones, 6, "%s time %llu", "INVITE_SENT",
               (unsigned long long)milestoneMicros());
  dlg_self(ctx, SIPUA_Outgoing_OK);
}

void SIPDIALOG_startGuard(FsmContext *ctx, SipDialogPriv *p, void *)
{
  SIPDIALOG_startSessionTimer(ctx, p, SIPDIALOG_GUARD_SECONDS);
  // The start may be declined, for instance when the server properties switch session timers off,
  // so the mark follows the timer id and is not simply set.
  p->bGuard = p->tSession.id != 0;
}

void SIPDIALOG_guardExpired(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // An expiry that was overtaken by a stop or a restart must not cancel the call.
  if (!dlg_timerCurrent(ctx, &p->tSession))
    return;
  dlg_inviteRejCause(ctx, p, 2, 0, "");
  p->bGuard = 0;
  // The state changes before the CANCEL is tried, so that if it cannot be built, the Terminated
  // state set by dlg_end is the one that remains.
  fsm_setStateJob(ctx, SIPDIALOG_Cancel_Sent);
  if (!dlg_sendCancel(ctx, p))
    dlg_end(ctx, p);
}

void SIPDIALOG_provToStack(FsmContext *ctx, SipDialogPriv *p, void *)
{
  dlg_toStack(ctx, p, SIPUA_Prov_Ind, ctx->pMsg);
}

void SIPDIALOG_byeWhileCalling(FsmContext *ctx, SipDialogPriv *p, void *)
{
  // The guard has to stop first; if it ran out later, the user would get a rejection after the
  // hang-up and a second CANCEL would be sent.
  SIPDIALOG_stopSessionTimer(ctx, p);
  dlg_byeRequested(ctx, p);
  // The dialog stays alive after the CANCEL to see the INVITE's final answer; it ends at once only
  // if no CANCEL could be built.
  if (!dlg_sendCancel(ctx, p))
    dlg_end(ctx, p);
}

void SIPDIALOG_proxyAuthFatal(FsmContext *ctx, SipDialogPriv *p, void *)
{
  auto *r = dlg_payload<SipTransRej>(ctx);
  // Without a payload the exception is -1, the same value dlg_reinit gives it.
  p->lastException = r ? r->cause : -1;
  // The rejection must precede dlg_end, which clears the stack id that the user needs to recognise
  // the call.
  dlg_inviteRejCause(ctx, p, sipdialog_exception_cause(p->lastException), 0,
                     sipdialog_exception_name(p->lastException));
  dlg_end(ctx, p);
}
