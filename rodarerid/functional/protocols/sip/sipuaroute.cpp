// SipUa's traffic: which process gets each transaction message, the answers SipUa gives
// itself, challenges of the whole user agent, and the decoration of outgoing requests.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "dns.h"
#include "regctl.h"
#include "serverprops.h"
#include "sipreg.h"
#include "sipsrvname.h"
#include "siptext.h"
#include "siptrnspmsgs.h"
#include "sipua.h"
#include "sipua_fsmtab.h"
#include "sipuapriv.h"

namespace
{

// Bit 1 of flags gates the read of the union's text, here as in tokenOf. A null result makes
// matchDialog and weakMatch report no dialog, and makes recvInvite refuse the call with 400.
const char *callIdOf(const SipMsg *m)
{
  const SipHeader *c = SipMsg_constHeader(m, SIP_HDR_CALL_ID);
  return c && (c->flags & 1) ? c->u.pText : nullptr;
}

const char *tokenOf(const SipMsg *m, int id)
{
  const SipHeader *h = SipMsg_constHeader(m, id);
  return h && (h->flags & 1) ? h->u.pText : nullptr;
}

// The dialog table stores an unknown tag as an empty string, while the matchers pass an unknown
// tag as null. This turns the one into the other.
const char *orNull(const char *p)
{
  return p && *p ? p : nullptr;
}

// The sent-by port of the top Via (the transport's default when it names none), -1 without Via.
int topViaPort(const SipMsg *m)
{
  const SipHeader *v = SipMsg_constListValue(m, SIP_HDR_VIA, 0);
  if (!v)
    return -1;
  // Bit 8 marks a port written in the Via and bit 2 a readable transport. A Via that names TLS
  // without a port gives 5061; one that names UDP, TCP or nothing gives 5060.
  if (v->flags & 8)
    return int(v->u.via.port);
  const bool bTls =
      (v->flags & 2) && v->u.via.pTransport && strcasecmp(v->u.via.pTransport, "TLS") == 0;
  return bTls ? 5061 : 5060;
}

// Full match: Call-ID and both tags (equal or absent on either side).
SipDialogMapEntry *matchDialog(SipUaPriv *p, const SipMsg *m)
{
  const char *callId = callIdOf(m);
  if (!callId)
    return nullptr;
  for (int i = 0; i < p->dialogMap.numDialogs; i++) {
    SipDialogMapEntry &e = p->dialogMap.aSipDialogs[i];
    // The first used entry in table order wins. An entry that has not learned its remote tag yet
    // passes null for it, so an answer that brings the far end's first tag still finds its dialog.
    if (e.bUsed && SipMsg_matchDialog(m, e.callId, orNull(e.szLocalTag), orNull(e.szRemoteTag)))
      return &e;
  }
  return nullptr;
}

// Weaker match: Call-ID and local tag only.
SipDialogMapEntry *weakMatch(SipUaPriv *p, const SipMsg *m)
{
  const char *callId = callIdOf(m);
  if (!callId)
    return nullptr;
  for (int i = 0; i < p->dialogMap.numDialogs; i++) {
    SipDialogMapEntry &e = p->dialogMap.aSipDialogs[i];
    // Null stands in for the remote tag even when the entry has one. A 200 from another branch of
    // a forked INVITE, or an answer to CANCEL or BYE with a different To tag, can therefore still
    // be tied to its call.
    if (e.bUsed && SipMsg_matchDialog(m, e.callId, orNull(e.szLocalTag), nullptr))
      return &e;
  }
  return nullptr;
}

// Passes on the buffer being handled, not a copy, under the message id it arrived with, so the
// receiving process reads the same payload type as SipUa did.
void forwardTo(FsmContext *ctx, uint32_t spec, int32_t ind)
{
  fsm_sendMsg(ctx, ctx->msgId, spec, ind, ctx->pMsg);
}

// The response goes out under SipUa's own cookie TU_COOKIE_UA, not under t's. A retryAfter of -1
// stands for callers that name no retry time; the 503 answers pass 10.
void answer(FsmContext *ctx, SipUaPriv *p, const SipTransMsg *t, int status, const char *pReason,
            int retryAfter = -1)
{
  sipua_send_response(ctx, p->trLayAddr, t, status, pReason, TU_COOKIE_UA, retryAfter);
}

bool instanceOk(FsmContext *ctx, SipUaPriv *p, uint32_t spec, int inst)
{
  // The instance number comes out of a cookie, so it is checked against the running instances
  // before anything is sent. With four instances 0 to 3 pass, while 4 or -1 is logged and the
  // message goes no further.
  if (inst >= 0 && inst < fsm_getNumInd(spec))
    return true;
  yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Invalid wInd: %d/%s", ctx->ind, inst,
               fsm_getMsgName(ctx->msgId));
  SIP_WARNING();
  return false;
}

// The processes that own their transactions: true when the message went to one of them.
bool toOwner(FsmContext *ctx, SipUaPriv *p, int32_t cookie)
{
  // True means the message is used up, even when its instance was out of range and nothing was
  // forwarded; otherwise the caller would go on and try to match it to a dialog. Dialog, MESSAGE
  // and SipUa's own cookies fall to the default and stay with the caller.
  int inst = sip_tu_instance(cookie);
  switch (sip_tu_kind(cookie)) {
  case TU_REG:
    if (instanceOk(ctx, p, FSMSPEC_SipReg, inst))
      forwardTo(ctx, FSMSPEC_SipReg, inst);
    return true;
  case TU_SERVICE:
    if (instanceOk(ctx, p, FSMSPEC_SipService, inst))
      forwardTo(ctx, FSMSPEC_SipService, inst);
    return true;
  case TU_OOSESSIONINFO:
    if (instanceOk(ctx, p, FSMSPEC_SipOoSessionInfo, inst))
      forwardTo(ctx, FSMSPEC_SipOoSessionInfo, inst);
    return true;
  case TU_EVNOTIFY:
    forwardTo(ctx, FSMSPEC_SipEvNotify, 0);
    return true;
  default:
    return false;
  }
}

// Reports the outcome of one instant message to the parent process, which finds its request by
// requestId. Without a buffer no report is sent.
void messageResult(FsmContext *ctx, SipUaPriv *p, int32_t requestId, int status,
                   const char *pReason)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipMessageRes));
  if (!pBuf)
    return;
  auto *r = static_cast<SipMessageRes *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->word1 = -1;
  r->word2 = -1;
  r->requestId = requestId;
  r->word3 = -1;
  r->status = status;
  snprintf(r->reason, sizeof r->reason, "%s", pReason ? pReason : "");
  // The status picks the message type: 200 to 299 becomes a confirmation, anything else a
  // rejection. The local results used in this code, 0 and 42, therefore arrive as rejections too.
  // A long reason is cut to the field.
  bool ok = status >= 200 && status < 300;
  fsm_sendMsg(ctx, ok ? SIP_Message_Cnf : SIP_Message_Rej, p->parentAddr.specId, p->parentAddr.ind,
              pBuf);
}

// A failure of an outgoing request reported to its owner as the transaction layer would.
void rejectToOwner(FsmContext *ctx, int32_t requestId, int32_t cookie, int32_t cause)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransRej));
  if (!pBuf)
    return;
  auto *r = static_cast<SipTransRej *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->transId = requestId;
  r->tuCookie = cookie;
  r->cause = cause;
  NetAddr_clear(&r->addr);
  // Sent to SipUa itself with the payload SipUa_doFwdRegOrDialog reads, so the cookie picks the
  // owner in one place. The owner needs no second error path for requests that never left.
  fsm_sendQuickSelfMsg(ctx, SIPTrans_Rej, pBuf);
}

// The first Contact URI of m as the entry's remote Contact; empty when it does not fit.
void SipDialogMap_setRemoteContact(SipDialogMapEntry *e, const SipMsg *m)
{
  // A message without a readable Contact leaves the entry's old value in place; the field is
  // emptied when the URI was there but could not be encoded. The cast is needed because the
  // encoder takes a non-const pool.
  const SipHeader *c = SipMsg_constListValue(m, SIP_HDR_CONTACT, 0);
  if (c && (c->flags & 1) &&
      SipUrl_encodeToBuffer(&c->u.nameAddr.url, const_cast<StrPool *>(&m->pool), e->remoteContact,
                            sizeof e->remoteContact, true) < 0)
    e->remoteContact[0] = '\0';
}

// True lets the INVITE go on. False means the caller must stop, because the request has been
// refused here with a 420 that lists each tag we do not support.
bool sipua_check_require(FsmContext *ctx, SipUaPriv *p, const SipTransMsg *t)
{
  static const char *const kAlways[] = {"com.brasolin.sdp.extensions.v1",
                                        "com.brasolin.sdp.duo.enable", "com.brasolin.sdp.bfcp.udp"};
  static const char *const kKnown[] = {
      "100rel", "timer", "replaces", "gruu", "path", "outbound", "com.brasolin.sdp.extensions.v1"};
  const SipMsg *m = &t->msg;
  const char *bad[SIPMSG_MAX_LIST_VALUES];
  int nBad = 0;
  int n = SipMsg_count(m, SIP_HDR_REQUIRE);
  for (int i = 0; i < n; i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_REQUIRE, i);
    const char *tag = h && (h->flags & 1) ? h->u.pText : nullptr;
    if (!tag)
      continue;
    // A tag passes if it is in kAlways, or if it is in kKnown and SipMsg_isSupported agrees at
    // this moment. A tag in both lists passes through kAlways whatever the second test says.
    // Letter case does not matter.
    bool ok = false;
    for (const char *a : kAlways)
      ok |= strcasecmp(a, tag) == 0;
    for (const char *k : kKnown)
      ok |= strcasecmp(k, tag) == 0 && SipMsg_isSupported(k);
    if (!ok) {
      yv_log_print(p->pLog, 6, "SipUa() Found Unsupported REQUIRE header (%d) %s", i, tag);
      // bad holds pointers into the request's own text, not copies, so the request must stay
      // untouched until the Unsupported values are added below.
      if (nBad < SIPMSG_MAX_LIST_VALUES)
        bad[nBad++] = tag;
    }
  }
  if (nBad == 0)
    return true;
  yv_log_print(p->pLog, 6, "SipUa(ind=%d) Found Require Header: send 420", ctx->ind);
  // Built by hand instead of through answer() because the Unsupported values have to be added
  // before sending. If the response cannot be created from the request, the buffer is returned and
  // a plain 420 goes out instead.
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  if (!pBuf)
    return false;
  auto *r = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->transId = t->transId;
  r->tuCookie = TU_COOKIE_UA;
  r->remote = t->remote;
  r->local = t->local;
  if (!SipMsg_createResponse(&r->msg, m, 420, "Bad Extension")) {
    fsm_returnMsgBuf(ctx, pBuf);
    answer(ctx, p, t, 420, "Bad Extension");
    return false;
  }
  for (int i = 0; i < nBad; i++)
    sipua_add_list_text(&r->msg, SIP_HDR_UNSUPPORTED, bad[i]);
  fsm_sendMsg(ctx, SIPTrans_Res, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  return false;
}

// Hands a REFER that wants no subscription to the user's side. hdr names the dialog it came in, or
// holds -1, -1, 0 when there is none. An address that cannot be encoded is passed as an empty
// string.
void sendReferInd(FsmContext *ctx, SipUaPriv *p, const SipTransMsg *t, const SipApiHeader &hdr)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaReferInd));
  if (!pBuf)
    return;
  auto *r = static_cast<SipUaReferInd *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->hdr = hdr;
  const SipHeader *to = SipMsg_constHeader(&t->msg, SIP_HDR_REFER_TO);
  StrPool *pool = const_cast<StrPool *>(&t->msg.pool);
  if (to && (to->flags & 1) &&
      SipUrl_encodeToBuffer(&to->u.nameAddr.url, pool, r->referTo, sizeof r->referTo, true) < 0)
    r->referTo[0] = '\0';
  const SipHeader *by = SipMsg_constHeader(&t->msg, SIP_HDR_REFERRED_BY);
  if (by && (by->flags & 1) &&
      SipUrl_encodeToBuffer(&by->u.nameAddr.url, pool, r->referredBy, sizeof r->referredBy, true) <
          0)
    r->referredBy[0] = '\0';
  r->dialogRef = ctx->ind;
  r->flag = 1;
  fsm_sendMsg(ctx, SIPUA_Refer_Ind, p->parentAddr.specId, p->parentAddr.ind, pBuf);
  // Nobody else can answer it: the transaction is closed here.
  answer(ctx, p, t, 202, "Accepted");
}

bool referSubFalse(const SipMsg *m)
{
  const SipHeader *h = SipMsg_constHeader(m, SIP_HDR_REFER_SUB);
  // A missing Refer-Sub header counts as true, the default in SIP: the sender then expects a
  // subscription, and the REFER is not short-cut through sendReferInd.
  return h && h->u.boolean == 0;
}

bool eventIsRefer(const SipMsg *m)
{
  const char *ev = tokenOf(m, SIP_HDR_EVENT);
  // A request without an Event header is not taken for a refer event, so the callers route it to
  // SipEvNotify.
  return ev && !strcmp(ev, "refer");
}

// Checks a new call, claims a dialog entry for it and hands the INVITE to the SipDialog instance
// of that entry. The refusals come before the entry is touched, so a refused call leaves the table
// as it was.
void recvInvite(FsmContext *ctx, SipUaPriv *p, SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  if (!sipua_check_require(ctx, p, t))
    return;
  const char *fromTag, *toTag;
  SipMsg_tags(m, &fromTag, &toTag);
  // A To tag says the sender believes a dialog exists, but matchDialog has already found none, so
  // this is answered as an unknown dialog and not treated as a new call.
  if (toTag) {
    yv_log_print(p->pLog, 6, "SipUa(ind=%d) SIPUA_handleRecvRequest 1 - dont like the to-Tag",
                 ctx->ind);
    answer(ctx, p, t, 481, "Call/Transaction Does Not Exist");
    return;
  }
  // Contact is where later requests of this dialog go. The Call-ID test also protects the code
  // below, which measures and copies callIdOf(m) without checking it for null.
  if (SipMsg_count(m, SIP_HDR_CONTACT) == 0 || !callIdOf(m)) {
    yv_log_print(p->pLog, 4, "SipUa() E Incoming INVITE is missing Contact");
    yv_log_print(p->pLog, 6, "SipUa(ind=%d) SIPUA_handleRecvRequest 2", ctx->ind);
    answer(ctx, p, t, 400, "Bad Request");
    return;
  }
  // A request that passed the proxy carries the caller's Via and the proxy's, at least two. A
  // single one means the caller came to us directly, and the 305 points it to the current proxy in
  // its Contact.
  if (p->bUseProxy && SipMsg_numVia(m) == 1) {
    yv_log_print(p->pLog, 6, "SipUa() Incoming INVITE has single Via; no use of proxy");
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
    if (!pBuf)
      return;
    auto *r = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->transId = t->transId;
    r->tuCookie = TU_COOKIE_UA;
    char uri[SIP_OUTBOUND_PROXY_LEN + 8];
    if (!sipua_proxy_uri(regctl_current_proxy(&p->regCtl, &p->active.profile), uri, sizeof uri))
      uri[0] = '\0';
    if (!SipMsg_createResponse(&r->msg, m, 305, "Use Proxy") ||
        !sipua_set_nameaddr(&r->msg, SIP_HDR_CONTACT, uri, nullptr))
      SIP_WARNING();
    fsm_sendMsg(ctx, SIPTrans_Res, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
    return;
  }
  yv_log_print(p->pLog, 7, "SipUa(ind=%d) SIPUA_handleRecvRequest 3", ctx->ind);
  SipDialogMapEntry *e = nullptr;
  for (int i = 0; i < p->dialogMap.numDialogs && !e; i++)
    if (!p->dialogMap.aSipDialogs[i].bUsed)
      e = &p->dialogMap.aSipDialogs[i];
  char tag[SIPUA_TEXT_LEN];
  // All that can fail is tested before the entry is changed: a free slot, the lengths and the new
  // tag. The comparisons use >= because the terminating zero needs a byte too: a 64-byte field
  // takes 63 characters. A cut Call-ID or tag would no longer match later requests.
  if (!e || strlen(callIdOf(m)) >= sizeof e->callId ||
      (fromTag && strlen(fromTag) >= sizeof e->szRemoteTag) ||
      !sipua_make_local_tag(p, tag, sizeof tag)) {
    yv_log_print(p->pLog, 6, "SipUa(ind=%d) SIPUA_handleRecvRequest 4", ctx->ind);
    answer(ctx, p, t, 503, "Service Unavailable", 10);
    return;
  }
  sipua_free_entry(p, e);
  e->bUsed = 1;
  // For a call we receive, the caller's From tag is the remote tag and the tag just made is the
  // local one. The same tag travels to the dialog in localTag, so that the table and the process
  // agree on it.
  snprintf(e->callId, sizeof e->callId, "%s", callIdOf(m));
  snprintf(e->szRemoteTag, sizeof e->szRemoteTag, "%s", fromTag ? fromTag : "");
  snprintf(e->szLocalTag, sizeof e->szLocalTag, "%s", tag);
  SipDialogMap_setRemoteContact(e, m);
  // These values say that no dialog is replaced. They stay when there is no Replaces header or the
  // dialog it names is not found; the INVITE then goes on as an ordinary new call.
  SipApiHeader replaced = {-1, -1, 0};
  const SipHeader *rep = SipMsg_constHeader(m, SIP_HDR_REPLACES);
  if (rep && (rep->flags & 1)) {
    StrPool *pool = const_cast<StrPool *>(&m->pool);
    // The tags in Replaces are seen from our side: to-tag is compared with our local tag and
    // from-tag with the far end's. A tag missing in the header or in the entry does not rule the
    // entry out.
    const char *rTo = SipParamList_value(&rep->params, pool, "to-tag", false);
    const char *rFrom = SipParamList_value(&rep->params, pool, "from-tag", false);
    int found = -1;
    for (int i = 0; i < p->dialogMap.numDialogs; i++) {
      SipDialogMapEntry &x = p->dialogMap.aSipDialogs[i];
      // The new call's own entry is already marked used at this point, so it has to be skipped;
      // otherwise an INVITE whose Replaces names its own Call-ID could find itself.
      if (&x == e || !x.bUsed || strcmp(x.callId, rep->u.pText))
        continue;
      if (rTo && x.szLocalTag[0] && strcmp(rTo, x.szLocalTag))
        continue;
      if (rFrom && x.szRemoteTag[0] && strcmp(rFrom, x.szRemoteTag))
        continue;
      found = i;
      break;
    }
    if (found >= 0) {
      yv_log_print(p->pLog, 7, "SipUa(ind=%d) Dialog has Replaces, found index %d in DialogMap",
                   ctx->ind, found);
      // The three ids of the found dialog travel with the new INVITE, so the receiver can tell
      // which call it is meant to take over.
      replaced = SipApiHeader{p->dialogMap.aSipDialogs[found].userID,
                              p->dialogMap.aSipDialogs[found].stackID,
                              p->dialogMap.aSipDialogs[found].cookie};
    } else {
      yv_log_print(p->pLog, 7, "SipUa(ind=%d) Dialog in Replaces not found in DialogMap", ctx->ind);
    }
  }
  e->profileIndex = 0;
  yv_log_print(p->pMilestones, 6, "%s time %llu", "INVITE_RECVD",
               (unsigned long long)g_get_real_time() / 1000ull);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaRecvInviteReq));
  if (!pBuf)
    return;
  auto *r = static_cast<SipUaRecvInviteReq *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->transId = t->transId;
  r->dialogIndex = e->index;
  r->bSecure = t->bSecure;
  r->bVerified = t->bVerified;
  // The INVITE is copied into the new buffer because the message to SipDialog is of another type
  // than the one received.
  SipMsg_copy(&r->invite, m);
  snprintf(r->localTag, sizeof r->localTag, "%s", tag);
  r->replaced = replaced;
  r->profileIndex = 0;
  // Table entries and SipDialog instances share one numbering: entry 3 belongs to instance 3. The
  // code relies on this wherever it forwards to e->index.
  fsm_sendMsg(ctx, SIPUA_Recv_Invite_Req, FSMSPEC_SipDialog, e->index, pBuf);
}

// The sender as a name-addr ("Name" <uri>) when the From header names it, so that the user
// sees who wrote; the address alone when it has no name or the whole would not fit.
void senderText(const SipNameAddr *na, char *pBuf, size_t size)
{
  if (!na->pDisplayName || na->iDisplayNameLen <= 0)
    return;
  // pBuf is both input and output, so the text is built apart and copied back at the end. With
  // sip:ann@host in pBuf and the name Ann, the result is "Ann" <sip:ann@host>.
  std::string text = "\"";
  for (int i = 0; i < na->iDisplayNameLen && na->pDisplayName[i]; i++) {
    const char c = na->pDisplayName[i];
    // Quotes and backslashes inside the name are escaped, since a bare quote would end the quoted
    // string early and change what follows it.
    if (c == '"' || c == '\\')
      text += '\\';
    text += c;
  }
  text += "\" <";
  text += pBuf;
  text += '>';
  // The strict comparison leaves room for the terminating zero. If the whole is too long, pBuf
  // keeps the plain address and nothing is cut in the middle.
  if (text.size() < size)
    memcpy(pBuf, text.c_str(), text.size() + 1);
}

// An instant message outside any dialog goes to the user as SIP_Message_Ind (the layout of
// SIP_Message_Req) and is accepted; one whose addresses or body do not fit is refused.
void recvMessage(FsmContext *ctx, SipUaPriv *p, SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  const SipHeader *from = SipMsg_constHeader(m, SIP_HDR_FROM);
  const SipHeader *to = SipMsg_constHeader(m, SIP_HDR_TO);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipMessageReq));
  if (!pBuf)
    return;
  auto *r = static_cast<SipMessageReq *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  // The three -1 values stand for no dialog and no request of the user's, since this message came
  // from outside.
  r->hdr = SipApiHeader{-1, -1, -1};
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  bool ok = from && (from->flags & 1) && to && (to->flags & 1) &&
            SipUrl_encodeToBuffer(&from->u.nameAddr.url, pool, r->fromUri, sizeof r->fromUri,
                                  true) >= 0 &&
            SipUrl_encodeToBuffer(&to->u.nameAddr.url, pool, r->toUri, sizeof r->toUri, true) >= 0;
  if (!ok) {
    fsm_returnMsgBuf(ctx, pBuf);
    answer(ctx, p, t, 400, "Bad Request");
    return;
  }
  // With no content length the body stays as memset left it, and an empty message is still
  // delivered.
  if (m->contentLength > 0 && !SIPUTILS_bodyFromSipMsg(&r->body, m)) {
    fsm_returnMsgBuf(ctx, pBuf);
    answer(ctx, p, t, 413, "Request Entity Too Large");
    return;
  }
  // Done after both refusals because it overwrites the encoded address in fromUri with the longer
  // form.
  senderText(&from->u.nameAddr, r->fromUri, sizeof r->fromUri);
  fsm_sendMsg(ctx, SIP_Message_Ind, p->parentAddr.specId, p->parentAddr.ind, pBuf);
  answer(ctx, p, t, 200, "OK");
}

// Handles requests that matched no dialog; SIPUA_transInd calls it after the sender check. Each
// method is answered here or handed to the process that will answer it. The exception is ACK,
// which has no response in SIP and is just logged.
void SIPUA_handleRecvRequest(FsmContext *ctx, SipUaPriv *p, SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  switch (SipMsg_methodIdOf(m)) {
  case SIP_METHOD_INVITE:
    recvInvite(ctx, p, t);
    return;
  case SIP_METHOD_ACK:
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) E Received ACK not inside a dialog", ctx->ind);
    return;
  case SIP_METHOD_CANCEL:
  case SIP_METHOD_BYE:
  case SIP_METHOD_UPDATE:
  case SIP_METHOD_INFO:
    answer(ctx, p, t, 481, "Call/Transaction Does Not Exist");
    return;
  case SIP_METHOD_OPTIONS:
    answer(ctx, p, t, 200, "OK");
    return;
  case SIP_METHOD_REFER:
    // The test for several Refer-To headers comes before the one for none, so each fault gets its
    // own log line; both end in 400. Of the rest, a REFER with Refer-Sub false is carried out and
    // one that wants a subscription gets 501.
    if (m->badReferTo) {
      yv_log_print(p->pLog, 4, "SipUa() E Incomming REFER contains more than one Refer-To header");
      answer(ctx, p, t, 400, "Bad Request");
    } else if (!SipMsg_hasHeader(m, SIP_HDR_REFER_TO)) {
      yv_log_print(p->pLog, 4, "SipUa() E Incomming REFER contains no Refer-To header");
      answer(ctx, p, t, 400, "Bad Request");
    } else if (referSubFalse(m)) {
      sendReferInd(ctx, p, t, SipApiHeader{-1, -1, 0});
    } else {
      answer(ctx, p, t, 501, "Not yet implemented (outofdialog REFER)");
    }
    return;
  case SIP_METHOD_SUBSCRIBE:
    answer(ctx, p, t, 405, "Inbound SUBSCRIBE, not supported");
    return;
  case SIP_METHOD_NOTIFY:
  case SIP_METHOD_BENOTIFY:
    // Notifications about a REFER belong to dialogs, and none matched. sipua_orphan_notify decides
    // whether this one is still known: 200 if so, else 481. Other events go to SipEvNotify.
    if (eventIsRefer(m)) {
      if (sipua_orphan_notify(ctx, p, m))
        answer(ctx, p, t, 200, "OK");
      else
        answer(ctx, p, t, 481, "Subscription Does Not Exist");
      return;
    }
    forwardTo(ctx, FSMSPEC_SipEvNotify, 0);
    return;
  case SIP_METHOD_MESSAGE:
    recvMessage(ctx, p, t);
    return;
  default:
    yv_log_print(p->pLog, 4,
                 "SipUa(ind=%d) ###### Method Not Impl outside of dialog (%d) %s #########",
                 ctx->ind, SipMsg_methodIdOf(m), SipMsg_method(m) ? SipMsg_method(m) : "");
    answer(ctx, p, t, 501, "Not Implemented");
    return;
  }
}

// Handles requests that matched dialog entry e. Most go on unchanged to the SipDialog instance,
// which then owes the answer; SipUa itself answers the cases it does not pass on.
void recvInDialog(FsmContext *ctx, SipUaPriv *p, SipTransMsg *t, SipDialogMapEntry *e)
{
  const SipMsg *m = &t->msg;
  switch (SipMsg_methodIdOf(m)) {
  case SIP_METHOD_INVITE: {
    const char *fromTag, *toTag;
    SipMsg_tags(m, &fromTag, &toTag);
    // matchDialog also accepts a message that lacks a tag, so an INVITE without a To tag can land
    // here when its Call-ID and From tag belong to an existing call. It is the same call arriving
    // a second time by another path, not a re-INVITE, hence 482.
    if (!toTag) {
      answer(ctx, p, t, 482, "Loop Detected");
      return;
    }
    forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    return;
  }
  case SIP_METHOD_ACK:
  case SIP_METHOD_CANCEL:
  case SIP_METHOD_BYE:
  case SIP_METHOD_INFO:
  case SIP_METHOD_UPDATE:
    forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    return;
  case SIP_METHOD_PRACK:
    yv_log_print(p->pLog, 6, "SipUa(ind=%d) received a PRACK", ctx->ind);
    [[fallthrough]];
  case SIP_METHOD_NOTIFY:
  case SIP_METHOD_BENOTIFY:
    if (eventIsRefer(m))
      forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    else
      forwardTo(ctx, FSMSPEC_SipEvNotify, 0);
    return;
  case SIP_METHOD_REFER:
    // Without a subscription no progress reports are owed, so the user's side gets the REFER
    // straight away, together with the ids of the dialog it arrived in. Otherwise the dialog runs
    // it.
    if (referSubFalse(m))
      sendReferInd(ctx, p, t, SipApiHeader{e->userID, e->stackID, e->cookie});
    else
      forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    return;
  default:
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) ######### Not imp in dialog ##########", ctx->ind);
    answer(ctx, p, t, 501, "Not Implemented");
    return;
  }
}

// Builds a complete MESSAGE in m, except for Contact and Route, which SIPUA_Ready_doSIPTransReq
// adds when it is sent. On false m may be half filled and must be thrown away.
bool sipua_build_message(SipUaPriv *p, SipMsg *m, const char *pCallId, const char *pFrom,
                         const char *pTo, const SIP_BODY *pBody)
{
  SipMsg_initRequest(m);
  // Each call makes a fresh From tag. A MESSAGE rebuilt after a 401 keeps its Call-ID but gets a
  // new tag and a new CSeq.
  char tag[SIPUA_TEXT_LEN];
  if (!SIPUTILS_makeTag(tag, sizeof tag))
    return false;
  if (!SipMsg_setMethodId(m, SIP_METHOD_MESSAGE) || !sipua_set_request_uri(m, pTo)) {
    yv_log_print(p->pLog, 4, "F Trying to create MESSAGE with invalid req URI: \"%s\"", pTo);
    return false;
  }
  if (!sipua_set_nameaddr(m, SIP_HDR_FROM, pFrom, tag)) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F Trying to create MESSAGE with invalid URI: \"%s\"",
                 pFrom);
    return false;
  }
  if (!sipua_set_nameaddr(m, SIP_HDR_TO, pTo, nullptr)) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F Trying to chreate MESSAGE with invalid URI: '%s'",
                 pTo);
    return false;
  }
  // Zero is the unused state of the counter, so the first MESSAGE gets 1. The counter is shared by
  // all messages: if the first one is challenged, its rebuilt copy goes out with 2, unless another
  // message took that number meanwhile.
  if (p->messageCSeq == 0)
    p->messageCSeq = 1;
  bool ok = sipua_set_cseq(m, uint32_t(p->messageCSeq++), SIP_METHOD_MESSAGE) &&
            sipua_set_number(m, SIP_HDR_MAX_FORWARDS, 70) &&
            sipua_set_text(m, SIP_HDR_CALL_ID, pCallId);
  char host[64];
  const SIPConfigProfile &pr = p->active.profile;
  // The Via needs our own host, so without a usable address of the configured type no message is
  // built.
  if (!ok || !sipua_own_host(p->addressType, &pr.ifAddrV4, &pr.ifAddrV6, host, sizeof host)) {
    yv_log_print(p->pLog, 4, "SipUa() F IP address type unknown (FIX ME!)");
    return false;
  }
  return sipua_add_via(m, host, nullptr) && sipua_set_body(m, pBody) && SipMsg_isValid(m);
}

bool ownAddr(const SipUaPriv *p, NetAddr *pOut)
{
  const SIPConfigProfile &pr = p->active.profile;
  // Address types 0 and 2 use the IPv4 address and 1 the IPv6 address; any other value means the
  // type is not known. pOut is written on success alone.
  const NetAddr *a = p->addressType == 0 || p->addressType == 2 ? &pr.ifAddrV4
                     : p->addressType == 1                      ? &pr.ifAddrV6
                                                                : nullptr;
  if (!a || sipua_addr_unusable(a))
    return false;
  *pOut = *a;
  return true;
}

// A new Call-ID over the own address.
bool SIPUA_getCallId(const SipUaPriv *p, char *pOut, size_t size)
{
  NetAddr own;
  if (ownAddr(p, &own) && SIPUTILS_makeCallId(pOut, size, &own))
    return true;
  yv_log_print(p->pLog, 4, "SIPUA_getCallId address type unknown (FIX ME!)");
  return false;
}

// The Contact of an outgoing request; false when no usable own address exists. pToken: the
// registration's token for the Contact URI of a REGISTER, null for none.
bool SIPUA_addContactToMsg(SipUaPriv *p, SipMsg *m, int outboundIndex, bool bRegForm,
                           const char *pToken)
{
  // Outside the register form a GRUU, once we have one, is the Contact. If it cannot be set, the
  // code falls through and builds the Contact from the own address.
  if (!bRegForm && p->gruu[0]) {
    if (sipua_set_nameaddr(m, SIP_HDR_CONTACT, p->gruu, nullptr)) {
      yv_log_print(p->pLog, 7, "SipUa GRUU added OK");
      return true;
    }
    yv_log_print(p->pLog, 4, "SipUa F SIPUA_addContactToMsg: invalid GRUU URI: '%s'", p->gruu);
  }
  const SIPConfigProfile &pr = p->active.profile;
  char host[64];
  if (!sipua_own_host(p->addressType, &pr.ifAddrV4, &pr.ifAddrV6, host, sizeof host)) {
    yv_log_print(p->pLog, 4,
                 p->addressType == -1
                     ? "SipUa() F IP address type undefined (sendRegister)"
                     : "SipUa() F IP address type unknown (FIX ME!)(sendRegister)");
    return false;
  }
  const SipHeader *from = SipMsg_constHeader(m, SIP_HDR_FROM);
  const char *user = from && (from->flags & 1) ? from->u.nameAddr.url.pUser : nullptr;
  int port = 0;
  const char *transport = "";
  bool v6 = p->addressType == 1;
  // v6Ports holds the UDP, TCP and TLS port in that order. The default branch uses the TCP port
  // but names no transport, leaving that choice to the far end.
  switch (pr.defaultTransport) {
  case SIP_DEFAULT_TRNSP_UDP:
    port = v6 ? pr.v6Ports[0] : pr.thirdPort;
    break;
  case SIP_DEFAULT_TRNSP_TLS:
    port = v6 ? pr.v6Ports[2] : pr.tlsPort;
    transport = ";transport=tls";
    break;
  case SIP_DEFAULT_TRNSP_TCP:
    port = v6 ? pr.v6Ports[1] : pr.sipPort;
    transport = ";transport=tcp";
    break;
  default:
    port = v6 ? pr.v6Ports[1] : pr.sipPort;
    break;
  }
  char uri[400];
  char portText[16] = "";
  if (port > 0)
    snprintf(portText, sizeof portText, ":%d", port);
  // For user ann, host H and TLS on port 5061 this gives sip:ann@H:5061;transport=tls, followed by
  // the token parameter if there is a token. The token sits inside the URI so that it comes back
  // in the Request-URI of requests sent to this Contact, where SIPUA_transInd reads it.
  snprintf(uri, sizeof uri, "sip:%s%s%s%s%s%s%s", user ? user : "", user ? "@" : "", host, portText,
           transport, pToken && pToken[0] ? ";" REGCTL_TOKEN_PARAM "=" : "",
           pToken && pToken[0] ? pToken : "");
  char params[400] = "";
  if (bRegForm) {
    size_t n = 0;
    // reg-id counts from 1, so outbound index 0 becomes reg-id=1.
    if (SipMsg_isSupported("outbound") && p->bOutboundInUse)
      n += size_t(snprintf(params + n, sizeof params - n, ";reg-id=%d", outboundIndex + 1));
    // snprintf returns the length it wanted, not what it wrote, so n can pass the buffer's size.
    // Without the test on n the unsigned difference below would wrap to a huge size.
    if (p->bInstanceValid && n < sizeof params)
      n += size_t(snprintf(params + n, sizeof params - n, ";+sip.instance=%s", p->instanceId));
    if (serverprops_test(&p->active.serverProps, BRASOLIN_CONTACT_PARAMS) && n < sizeof params)
      snprintf(params + n, sizeof params - n,
               ";audio=TRUE;video=TRUE;mobility=\"fixed\";duplex=\"full\";"
               "description=\"BRASOLIN-SIP\"");
  }
  // Old values go first so that the message ends up with exactly this Contact.
  SipMsg_removeList(m, SIP_HDR_CONTACT);
  // The line is large enough for the worst case: 399 characters of URI, 399 of parameters, two
  // brackets and the terminating zero make 801. The parameters stand after the brackets, which
  // makes them parameters of the header and not of the URI.
  char line[900];
  snprintf(line, sizeof line, "<%s>%s", uri, params);
  return sipua_add_list_text(m, SIP_HDR_CONTACT, line);
}

// A DNS query of a server's name.
struct HostQuery {
  char name[DNS_NAME_SIZE];
  uint16_t type;
};

// Adds the steps that find the hosts behind a server's URI: an IP address is one at once; a
// name with a port is asked for its addresses; one without for its SRV targets of the
// transport (both stream transports when the transport is chosen at run time) and for its own
// addresses, which take either default port. False when they do not fit.
bool addServerSteps(const SipUaPriv *p, const SipUrl *u, StrPool *pool, RegctlQuery *pSteps,
                    HostQuery *pQueries, int *pStepCount, int *pQueryCount)
{
  const char *host = u->pHost;
  // A URI without a host adds nothing and is no failure, so the other server can still be looked
  // up.
  if (!host || !host[0])
    return true;
  char bare[DNS_NAME_SIZE];
  // An IPv6 address in a URI stands in square brackets, which neither the address parser nor a DNS
  // name takes.
  g_strlcpy(bare, host[0] == '[' ? host + 1 : host, sizeof bare);
  if (char *end = strchr(bare, ']'))
    *end = '\0';
  // Takes the next step and returns null when REGCTL_MAX_QUERIES are in use. The counts run on
  // over both calls from lookUpServerHosts, so proxy and registrar share this limit.
  auto step = [&](bool bKnown, int32_t port) -> RegctlQuery * {
    if (*pStepCount >= REGCTL_MAX_QUERIES)
      return nullptr;
    RegctlQuery *q = &pSteps[(*pStepCount)++];
    memset(static_cast<void *>(q), 0, sizeof *q);
    q->bKnown = bKnown;
    q->port = port;
    return q;
  };
  auto ask = [&](const char *prefix, uint16_t type, int32_t port) {
    RegctlQuery *q = step(false, port);
    if (!q)
      return false;
    // This needs no limit of its own: every query has taken a step just before, so there are never
    // more queries than steps and both arrays have the same size. A name that would be cut makes
    // ask return false.
    HostQuery &h = pQueries[(*pQueryCount)++];
    h.type = type;
    return snprintf(h.name, sizeof h.name, "%s%s", prefix, bare) < int(sizeof h.name);
  };
  NetAddr ip;
  if (NetAddr_initFromString(&ip, bare, u->iPort >= 0 ? u->iPort : -1, NET_PROTO_NONE)) {
    RegctlQuery *q = step(true, u->iPort >= 0 ? u->iPort : -1);
    if (!q)
      return false;
    NetAddr_copy(&q->known, &ip);
    return true;
  }
  if (u->iPort >= 0)
    return ask("", DNS_QTYPE_ADDR, u->iPort);
  // The transport in the URI wins; the configured one counts when the URI names none. With neither
  // a port nor a transport and the automatic setting, a name takes three steps: SRV for TLS, SRV
  // for TCP and its own addresses. SRV steps carry port 0, since an SRV record brings its own
  // port.
  int transport = SipUrl_transport(u, pool);
  const int configured = p->active.profile.defaultTransport;
  bool ok = true;
  if (transport == SIP_TRANSPORT_UDP ||
      (transport == SIP_TRANSPORT_UNDEF && configured == SIP_DEFAULT_TRNSP_UDP))
    ok = ok && ask(sipSrvPrefix(SIP_TRANSPORT_UDP), DNS_QTYPE_SRV, 0);
  if (transport == SIP_TRANSPORT_TLS ||
      (transport == SIP_TRANSPORT_UNDEF &&
       (configured == SIP_DEFAULT_TRNSP_TLS || configured == SIP_DEFAULT_TRNSP_AUTO)))
    ok = ok && ask(sipSrvPrefix(SIP_TRANSPORT_TLS), DNS_QTYPE_SRV, 0);
  if (transport == SIP_TRANSPORT_TCP ||
      (transport == SIP_TRANSPORT_UNDEF &&
       (configured == SIP_DEFAULT_TRNSP_TCP || configured == SIP_DEFAULT_TRNSP_AUTO)))
    ok = ok && ask(sipSrvPrefix(SIP_TRANSPORT_TCP), DNS_QTYPE_SRV, 0);
  return ok && ask("", DNS_QTYPE_ADDR, -1);
}

// Calls may come from any host of the provider: the hosts behind the REGISTER's outbound proxy
// and registrar are looked up again with every REGISTER that keeps the binding. The answers come
// as messages; nothing waits for them.
void lookUpServerHosts(FsmContext *ctx, SipUaPriv *p, int reg, SipMsg *m)
{
  // Without a running DNS process the look-up is left out; the REGISTER itself has already been
  // sent by then.
  const FsmAddr dns = p->active.dnsAddr;
  if (dns.specId == FSM_SPEC_NONE || fsm_getNumInd(dns.specId) <= dns.ind)
    return;
  StrPool *pool = SipMsg_pool(m);
  RegctlQuery steps[REGCTL_MAX_QUERIES];
  HostQuery queries[REGCTL_MAX_QUERIES];
  int n = 0, nq = 0;
  const SipHeader *r = SipMsg_constListValue(m, SIP_HDR_ROUTE, 0);
  const SipUrl *ru = SipMsg_requestUri(m);
  bool ok = true;
  if (r)
    ok = addServerSteps(p, &r->u.nameAddr.url, pool, steps, queries, &n, &nq);
  // The registrar, unless the Route names the same host.
  if (ok && ru &&
      !(r && r->u.nameAddr.url.pHost && ru->pHost &&
        strcasecmp(r->u.nameAddr.url.pHost, ru->pHost) == 0 &&
        r->u.nameAddr.url.iPort == ru->iPort))
    ok = addServerSteps(p, ru, pool, steps, queries, &n, &nq);
  // Given up before regctl_lookup_start, so a list that does not fit starts no look-up for this
  // registration.
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipUa() E The server's names do not fit a look-up of its hosts");
    return;
  }
  int32_t firstId = 0;
  int count = 0;
  if (n == 0 || !regctl_lookup_start(&p->regCtl, reg, steps, n, &firstId, &count))
    return;
  // Query number k carries the id firstId + k, and SIPUA_dnsAnswer hands that id back to regctl.
  // This holds because queries was filled in the order of the steps that need one; known addresses
  // have no query.
  for (int k = 0; k < count; k++)
    if (!DNS_sendHostByNameReq(ctx, dns, firstId + k, queries[k].name, queries[k].type))
      regctl_lookup_answer(&p->regCtl, firstId + k, nullptr, 0);
}

} // namespace

// ---- the provider's hosts

void SIPUA_dnsAnswer(FsmContext *ctx, SipUaPriv *p, void *)
{
  int reg;
  if (ctx->msgId == DNS_HostByName_Cnf) {
    auto *c = sipua_payload<DnsHostByNameCnf>(ctx);
    if (!c)
      return;
    // The hit count comes from a message, so it is brought into 0 to DNS_MAX_ADDRS before it
    // bounds the read of addrs.
    int n = c->hits < 0 ? 0 : c->hits > DNS_MAX_ADDRS ? DNS_MAX_ADDRS : c->hits;
    reg = regctl_lookup_answer(&p->regCtl, c->queryId, c->addrs, n);
  } else {
    auto *r = sipua_payload<DnsHostByNameRej>(ctx);
    if (!r)
      return;
    yv_log_print(p->pLog, 6, "SipUa() DNS query %d of the server's hosts failed: %s", r->queryId,
                 DNS_errorText(r->error));
    // A failed query counts as an answer without addresses, so the look-up can still finish on its
    // other answers.
    reg = regctl_lookup_answer(&p->regCtl, r->queryId, nullptr, 0);
  }
  // reg is tested for being negative first because it then serves as an index. With answers still
  // outstanding nothing is logged; the list of hosts is written once, after the last one.
  if (reg < 0 || p->regCtl.lookups[reg].left > 0 || !yv_log_isEnabled(p->pLog, 6))
    return;
  const RegctlHosts *h = regctl_hosts(&p->regCtl, reg);
  std::string list;
  for (int k = 0; k < h->count; k++) {
    char a[NETADDR_STRLEN];
    NetAddr_toString(&h->addrs[k], a, sizeof a, NetAddr_getIpPort(&h->addrs[k]) >= 0);
    list += std::string(" ") + a;
  }
  yv_log_print(p->pLog, 6, "SipUa() Registration %d: the server's hosts are%s", reg, list.c_str());
}

// ---- incoming requests

void SIPUA_notReadyInd(FsmContext *ctx, SipUaPriv *p, void *)
{
  // Between configurations or during a reset: answered, so no transaction stays open.
  auto *t = sipua_payload<SipTransMsg>(ctx);
  // An ACK is left out because SIP has no response to it. The 10 asks the sender to try again
  // later instead of at once.
  if (t && t->msg.bIsRequest && SipMsg_methodIdOf(&t->msg) != SIP_METHOD_ACK)
    answer(ctx, p, t, 503, "Service Unavailable", 10);
}

// Entry for requests from the transaction layer. A dialog match is tried first, and requests
// without one must pass the sender check before any method is handled, so the order of the two
// steps must stay.
void SIPUA_transInd(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t || !t->msg.bIsRequest) {
    SIP_WARNING();
    return;
  }
  SipDialogMapEntry *e = matchDialog(p, &t->msg);
  if (e) {
    // Its Call-ID and tags are known only to the parties of the dialog, and a server that
    // does not record-route lets the far end send them straight to us.
    recvInDialog(ctx, p, t, e);
    return;
  }
  // The sender is judged by its address, the port in its top Via and the token that our REGISTER
  // put into the Contact URI. ACK skips the check because it could not be answered with 403
  // anyway; the next step merely logs it.
  if (SipMsg_methodIdOf(&t->msg) != SIP_METHOD_ACK &&
      !regctl_from_server(&p->regCtl, &t->remote, topViaPort(&t->msg),
                          SipParamList_value(&t->msg.requestUri.params, SipMsg_pool(&t->msg),
                                             REGCTL_TOKEN_PARAM, false))) {
    // Registered, our calls and notifications come by the server; someone who found the
    // listening port gets no ringing, no missed call and no message out of it.
    char from[NETADDR_STRLEN];
    NetAddr_toString(&t->remote, from, sizeof from, true);
    yv_log_print(p->pLog, 6,
                 "SipUa(ind=%d) Refused %s from %s: not the server we are registered at", ctx->ind,
                 SipMsg_method(&t->msg) ? SipMsg_method(&t->msg) : "", from);
    answer(ctx, p, t, 403, "Forbidden");
    return;
  }
  SIPUA_handleRecvRequest(ctx, p, t);
}

// ---- incoming responses

void SIPUA_transResponse(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t || t->msg.bIsRequest) {
    SIP_WARNING();
    return;
  }
  SipMsg *m = &t->msg;
  int status = SipMsg_statusCode(m);
  // Has to come before toOwner, which returns true for registrations and ends the handling. The
  // address a successful REGISTER was answered from is handed to regctl, which SIPUA_transInd
  // later asks about senders.
  if (sip_tu_kind(t->tuCookie) == TU_REG && SipMsg_cseqMethodId(m) == SIP_METHOD_REGISTER &&
      status >= 200 && status < 300)
    regctl_note_server(&p->regCtl, sip_tu_instance(t->tuCookie), &t->remote);
  if (toOwner(ctx, p, t->tuCookie))
    return;
  int method = SipMsg_cseqMethodId(m);
  // By the time a response reaches its sender the proxies have removed their own Vias, so one must
  // be left. The test covers just the responses toOwner did not take.
  if (SipMsg_numVia(m) != 1) {
    yv_log_print(p->pLog, 4, "SipUa() E Irregular number of Vias in response");
    return;
  }
  const char *fromTag, *toTag;
  SipMsg_tags(m, &fromTag, &toTag);
  // A tagged response from 101 up to 299 to an INVITE creates a dialog, which cannot be followed
  // without the To tag. 100 is exempt, as it may come without one, and so are failures.
  if (method == SIP_METHOD_INVITE && status >= 101 && status <= 299 && !toTag) {
    yv_log_print(p->pLog, 4, "SipUa() E Missing tag in response To field");
    return;
  }
  SipDialogMapEntry *e = matchDialog(p, m);
  if (e) {
    if (method == SIP_METHOD_INVITE && status >= 200 && status < 300) {
      // The first 2xx fixes the far end's tag for this call; a tag already stored is not replaced.
      // One that is too long is logged and left out, since a cut tag would match nothing, and the
      // response is still forwarded.
      if (!e->szRemoteTag[0] && toTag) {
        if (strlen(toTag) >= sizeof e->szRemoteTag)
          yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Cold not update remote tag, pool exhausted",
                       ctx->ind);
        else
          snprintf(e->szRemoteTag, sizeof e->szRemoteTag, "%s", toTag);
      }
      // The Contact of an earlier message is kept; the 2xx fills it in when there is none yet.
      if (!e->remoteContact[0])
        SipDialogMap_setRemoteContact(e, m);
    }
    forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    return;
  }
  switch (method) {
  case SIP_METHOD_INVITE:
    if (status >= 200 && status < 300) {
      yv_log_print(p->pLog, 7,
                   "SipUa(ind=%d) Got 2XX OK response from non-existing DIALOG, ignoring it!",
                   ctx->ind);
      SIP_WARNING();
      return;
    }
    // Failures and provisional answers to an INVITE leave the switch and reach the cookie fallback
    // below, so the dialog that sent the request still hears of them.
    break;
  case SIP_METHOD_CANCEL:
  case SIP_METHOD_BYE:
    // The To tag in these answers can differ from the one stored, so Call-ID and our own tag are
    // enough here.
    if ((e = weakMatch(p, m)) != nullptr) {
      forwardTo(ctx, FSMSPEC_SipDialog, e->index);
      return;
    }
    break;
  case SIP_METHOD_NOTIFY:
    forwardTo(ctx, FSMSPEC_SipEvNotify, 0);
    return;
  case SIP_METHOD_MESSAGE:
    // A provisional answer is no outcome.
    if (status >= 200)
      messageResult(ctx, p, sip_tu_seq(t->tuCookie), status, SipMsg_reasonPhrase(m));
    return;
  default:
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) E Got unknown method '%s', with no matching dialog",
                 ctx->ind, SipMsg_method(m) ? SipMsg_method(m) : "");
    break;
  }
  int inst = sip_tu_instance(t->tuCookie);
  yv_log_print(p->pLog, 4,
               "SipUa(ind=%d) E Got response %d (%s) for unknown dialog, using cookie as fallback",
               ctx->ind, status, SipMsg_reasonPhrase(m) ? SipMsg_reasonPhrase(m) : "");
  // Used when the tags did not lead to an entry: the cookie was set by the dialog itself and still
  // names its instance.
  if (sip_tu_kind(t->tuCookie) == TU_DIALOG && inst < p->dialogMap.numDialogs)
    forwardTo(ctx, FSMSPEC_SipDialog, inst);
}

void SIPUA_trans200OkInd(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  if (SipMsg_cseqMethodId(&t->msg) != SIP_METHOD_INVITE)
    SIP_WARNING();
  // A full match is the 200 of the call we know. When just Call-ID and our tag fit, a second far
  // end has answered the same forked INVITE. The dialog then gets the same buffer under
  // SIPUA_Multiple200_Ind, so it can tell the two apart.
  SipDialogMapEntry *e = matchDialog(p, &t->msg);
  if (e) {
    forwardTo(ctx, FSMSPEC_SipDialog, e->index);
    return;
  }
  e = weakMatch(p, &t->msg);
  if (e) {
    fsm_sendMsg(ctx, SIPUA_Multiple200_Ind, FSMSPEC_SipDialog, e->index, ctx->pMsg);
    return;
  }
  yv_log_print(p->pLog, 4, "SipUa() Trans200OKInd did not find a dialog, something is fishy!");
}

// Brings a failed send back to whoever made the request, going by the cookie alone, since a
// rejection carries no SIP message to match.
void SipUa_doFwdRegOrDialog(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipTransRej>(ctx);
  if (!r)
    return;
  int kind = sip_tu_kind(r->tuCookie);
  int inst = sip_tu_instance(r->tuCookie);
  switch (kind) {
  case TU_DIALOG:
    if (instanceOk(ctx, p, FSMSPEC_SipDialog, inst))
      forwardTo(ctx, FSMSPEC_SipDialog, inst);
    return;
  case TU_UA:
    yv_log_print(p->pLog, 4, "SipUa_doFwdRegOrDialog, but not expecting TU_UA cookie?");
    return;
  case TU_MESSAGE:
    // The status given here is outside 200 to 299, so messageResult reports it as a rejection. The
    // request id comes from the cookie's sequence bits.
    messageResult(ctx, p, sip_tu_seq(r->tuCookie), 42, "unknown reason");
    return;
  case 7:
    yv_log_print(p->pLog, 4, "SipUa() F Received message with unexpected cookie %u, throwing it ",
                 uint32_t(r->tuCookie));
    return;
  default:
    toOwner(ctx, p, r->tuCookie);
    return;
  }
}

// ---- challenges

namespace
{

// The dialog of a request we sent: its cookie names it; else Call-ID, our From tag and the
// far end's To tag (a request we sent has the tags the other way round from a received one).
SipDialogMapEntry *ownRequestDialog(SipUaPriv *p, const SipMsg *req, int32_t cookie)
{
  if (sip_tu_kind(cookie) == TU_DIALOG) {
    SipDialogMapEntry *e = sipua_entry_of_index(p, sip_tu_instance(cookie));
    if (e)
      return e;
  }
  const char *callId = callIdOf(req);
  const char *fromTag, *toTag;
  SipMsg_tags(req, &fromTag, &toTag);
  // The null Call-ID is tested in the loop condition, so a request without one finds nothing. Tags
  // are compared when both sides have them; a request sent before the far end's tag was known
  // still finds its entry.
  for (int i = 0; callId && i < p->dialogMap.numDialogs; i++) {
    SipDialogMapEntry &e = p->dialogMap.aSipDialogs[i];
    if (!e.bUsed || strcmp(e.callId, callId))
      continue;
    if (fromTag && e.szLocalTag[0] && strcmp(fromTag, e.szLocalTag))
      continue;
    if (toTag && e.szRemoteTag[0] && strcmp(toTag, e.szRemoteTag))
      continue;
    return &e;
  }
  return nullptr;
}

// Sends the challenged request again as a new one. It does not compute credentials itself: it
// stores the 407 and sends the request through SIPUA_Ready_doSIPTransReq, which adds them.
void resendWithProxyAuth(FsmContext *ctx, SipUaPriv *p, SipTransAuthChallenge *c)
{
  SipMsg *req = &c->request;
  // The old credentials must go, because SIPUA_Ready_doSIPTransReq computes new ones just for
  // requests that have no Proxy-Authorization.
  SipMsg_removeList(req, SIP_HDR_PROXY_AUTHORIZATION);
  SipMsg_removeList(req, SIP_HDR_WWW_AUTHENTICATE);
  // The challenge is kept beyond this request. While bProxyChallenge is set, later requests get
  // proxy credentials from it before they are first sent.
  SipMsg_copy(p->pStored407, &c->response);
  p->bProxyChallenge = 1;
  const SipHeader *cs = SipMsg_constHeader(req, SIP_HDR_CSEQ);
  // A repeated request needs a higher number: 7 becomes 8. If the old number cannot be read, it
  // starts at 1.
  uint32_t seq = cs && (cs->flags & 2) ? cs->u.cseq.seq + 1 : 1;
  int method = SipMsg_methodIdOf(req);
  sipua_set_cseq(req, seq, method);
  SipDialogMapEntry *weak = ownRequestDialog(p, req, c->tuCookie);
  char branch[100];
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaTransReq));
  if (!pBuf)
    return;
  auto *r = static_cast<SipUaTransReq *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->requestId = c->transId;
  r->tuCookie = c->tuCookie;
  r->profileIndex = weak ? weak->profileIndex : 0;
  SipMsg_copy(&r->msg, req);
  // The resent request takes the proxy's Route and the configured transport again.
  r->bSecureOnly = 0;
  r->bKeepRoute = 0;
  SipHeader *via = SipMsg_listValue(&r->msg, SIP_HDR_VIA, 0);
  // The resent request is a new transaction and so needs a new branch. With the old one it would
  // look like a retransmission of the request just refused.
  if (via && sipua_make_branch(&r->msg, 1, branch, sizeof branch)) {
    SipParamList_remove(&via->params, &r->msg.pool, "branch", false);
    SipParamList_add(&via->params, &r->msg.pool, "branch", SipMsg_addText(&r->msg, branch));
  }
  fsm_sendMsg(ctx, SIPUA_Trans_Req, ctx->specId, ctx->ind, pBuf);
  // The number was raised behind the owner's back, so the owner is told. Otherwise its next
  // request would use the same number again. Subscriptions and publications are owned by
  // SipEvNotify, other requests by the dialog found above.
  SipUaSetCSeq s = {int32_t(seq), c->tuCookie};
  if (method == SIP_METHOD_SUBSCRIBE || method == SIP_METHOD_PUBLISH) {
    MsgBuf *b = fsm_getBuf(ctx, sizeof s);
    if (b) {
      memcpy(MsgBuf_getData(b), &s, sizeof s);
      fsm_sendMsg(ctx, SIPUA_Set_CSeq, FSMSPEC_SipEvNotify, 0, b);
    }
  } else if (SipDialogMapEntry *e = weak) {
    MsgBuf *b = fsm_getBuf(ctx, sizeof s);
    if (b) {
      memcpy(MsgBuf_getData(b), &s, sizeof s);
      fsm_sendMsg(ctx, SIPUA_Set_CSeq, FSMSPEC_SipDialog, e->index, b);
    }
  }
}

// Answers a 401 to an instant message. The MESSAGE is built again from the addresses, Call-ID and
// body of the refused one, and the credentials are added to the new message. If any part fails,
// the user gets the original challenge as the result.
void messageChallenge(FsmContext *ctx, SipUaPriv *p, SipTransAuthChallenge *c)
{
  const SipMsg *req = &c->request;
  const SipHeader *cs = SipMsg_constHeader(req, SIP_HDR_CSEQ);
  if (!cs) {
    yv_log_print(p->pLog, 4,
                 "SipUA() SIPUA_handleSIPTransAuthChallenge: Received sipMsg without CSEQ!");
    return;
  }
  yv_log_print(p->pLog, 6, "SipUa resending MESSAGE request due to a 401 challenge (cSeq %d)",
               int(cs->u.cseq.seq));
  const SipHeader *to = SipMsg_constHeader(req, SIP_HDR_TO);
  const SipHeader *from = SipMsg_constHeader(req, SIP_HDR_FROM);
  const char *callId = callIdOf(req);
  if (!to || !from || !callId) {
    SIP_WARNING();
    messageResult(ctx, p, sip_tu_seq(c->tuCookie), SipMsg_statusCode(&c->response),
                  SipMsg_reasonPhrase(&c->response));
    return;
  }
  char fromUri[SIPSTACK_URI_LEN], toUri[SIPSTACK_URI_LEN];
  StrPool *pool = const_cast<StrPool *>(&req->pool);
  SIP_BODY *body = new SIP_BODY;
  SIPUTILS_initBody(body);
  SIPUTILS_bodyFromSipMsg(body, req);
  // A body that came without a type is sent as plain text.
  if (!body->contentType[0])
    snprintf(body->contentType, sizeof body->contentType, "text/plain");
  LCtx *lctx = new LCtx;
  SIPAUTH_lctx_init(lctx);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaTransReq));
  auto *r = pBuf ? static_cast<SipUaTransReq *>(MsgBuf_getData(pBuf)) : nullptr;
  bool ok =
      r && SipUrl_encodeToBuffer(&from->u.nameAddr.url, pool, fromUri, sizeof fromUri, true) >= 0 &&
      SipUrl_encodeToBuffer(&to->u.nameAddr.url, pool, toUri, sizeof toUri, true) >= 0;
  if (ok) {
    memset(static_cast<void *>(r), 0, sizeof *r);
    // The order matters: the credentials are computed for the finished message, with its new CSeq
    // and its Request-URI, and added last.
    ok = sipua_build_message(p, &r->msg, callId, fromUri, toUri, body) &&
         SIPAUTH_lctx_401(&c->response, &p->authUser, lctx, body, &r->msg) &&
         SIPAUTH_Msg_addAuth(&r->msg, &lctx->header);
  }
  delete lctx;
  delete body;
  // pBuf is null when the buffer could not be had, and r is then null too, so ok is false and
  // nothing is returned to the pool.
  if (!ok) {
    if (pBuf)
      fsm_returnMsgBuf(ctx, pBuf);
    messageResult(ctx, p, sip_tu_seq(c->tuCookie), SipMsg_statusCode(&c->response),
                  SipMsg_reasonPhrase(&c->response));
    return;
  }
  // The request id travels in the cookie: the transaction layer's id is its own.
  r->requestId = sip_tu_seq(c->tuCookie);
  r->tuCookie = c->tuCookie;
  r->bSecureOnly = 0;
  r->bKeepRoute = 0;
  fsm_sendMsg(ctx, SIPUA_Trans_Req, ctx->specId, ctx->ind, pBuf);
}

// The challenge reaches its owner as a final answer.
void challengeAsFailure(FsmContext *ctx, SipUaPriv *p, SipTransAuthChallenge *c)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  if (!pBuf)
    return;
  auto *t = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(t), 0, sizeof *t);
  t->transId = c->transId;
  t->tuCookie = c->tuCookie;
  t->remote = c->remote;
  SipMsg_copy(&t->msg, &c->response);
  // A MESSAGE has no owner process to forward to, so its result goes to the user directly and the
  // prepared buffer is given back. For other kinds the response is sent to SipUa itself and sorted
  // like one from the transaction layer.
  if (sip_tu_kind(c->tuCookie) == TU_MESSAGE) {
    messageResult(ctx, p, sip_tu_seq(c->tuCookie), SipMsg_statusCode(&c->response),
                  SipMsg_reasonPhrase(&c->response));
    fsm_returnMsgBuf(ctx, pBuf);
    return;
  }
  fsm_sendQuickSelfMsg(ctx, SIPTrans_Cnf, pBuf);
}

} // namespace

// SipUa answers proxy challenges itself for every kind of request, because the proxy stands in
// front of all of them. Other challenges go to the owner, which knows its own credentials, apart
// from those to a MESSAGE, which are answered here.
void SIPUA_handleSIPTransAuthChallenge(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *c = sipua_payload<SipTransAuthChallenge>(ctx);
  if (!c)
    return;
  int status = SipMsg_statusCode(&c->response);
  if (status == 407) {
    // A second non-stale proxy challenge is not answered again: no loop, the request fails.
    if (p->bProxyChallenge && !SIPAUTH_isStale(&c->response) &&
        SipMsg_hasHeader(&c->request, SIP_HDR_PROXY_AUTHORIZATION)) {
      challengeAsFailure(ctx, p, c);
      return;
    }
    resendWithProxyAuth(ctx, p, c);
    return;
  }
  switch (sip_tu_kind(c->tuCookie)) {
  case TU_REG:
  case TU_EVNOTIFY:
  case TU_SERVICE:
  case TU_OOSESSIONINFO:
    toOwner(ctx, p, c->tuCookie);
    return;
  case TU_MESSAGE:
    // The same rule as for the proxy: a MESSAGE that already carried credentials is not repeated,
    // unless the challenge says they were merely stale.
    if (SipMsg_hasHeader(&c->request, SIP_HDR_AUTHORIZATION) && !SIPAUTH_isStale(&c->response))
      challengeAsFailure(ctx, p, c);
    else
      messageChallenge(ctx, p, c);
    return;
  default:
    break;
  }
  if (SipMsg_methodIdOf(&c->request) == SIP_METHOD_OPTIONS)
    return;
  SipDialogMapEntry *e = ownRequestDialog(p, &c->request, c->tuCookie);
  if (e)
    forwardTo(ctx, FSMSPEC_SipDialog, e->index);
}

// ---- outgoing requests

void SIPUA_Ready_doSIPTransReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaTransReq>(ctx);
  if (!r)
    return;
  if (r->profileIndex != 0)
    SIP_WARNING();
  SipMsg *m = &r->msg;
  if (!m->bIsRequest) {
    yv_log_print(p->pLog, 4,
                 "SipUa SIPUA_Ready_doSIPTransReq: Received request to send non-request message!");
    return;
  }
  int kind = sip_tu_kind(r->tuCookie);
  const char *token = nullptr;
  int keepingReg = -1; // a REGISTER that keeps the binding of this registration
  if (kind == TU_REG && SipMsg_methodIdOf(m) == SIP_METHOD_REGISTER) {
    const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
    int reg = sip_tu_instance(r->tuCookie);
    // An Expires of 0 takes the binding away. Such a REGISTER is reported to regctl as a removal
    // and starts no look-up of the server's hosts.
    const bool bRemoving = ex && (ex->flags & 1) && ex->u.number == 0;
    regctl_note_register(&p->regCtl, reg, bRemoving);
    token = regctl_token(&p->regCtl, reg);
    if (!bRemoving)
      keepingReg = reg;
  }
  if (SipMsg_count(m, SIP_HDR_CONTACT) == 0) {
    // The longer form with reg-id and instance is used for registrations when GRUU or outbound is
    // in use; the token is passed for a REGISTER in either form.
    bool bRegForm = kind == TU_REG && (p->bGruuInUse || p->bOutboundInUse);
    if (!SIPUA_addContactToMsg(p, m, r->outboundIndex, bRegForm, token)) {
      // Never a made-up own address on the wire: the owner sees a failed send.
      rejectToOwner(ctx, r->requestId, r->tuCookie, SIPTRNSP_CAUSE_NO_VIA);
      return;
    }
  }
  if (!sipua_apply_server_quirks(m, &p->active.serverProps, SIP_HOLD_NONE, p->active.macAddr,
                                 false))
    SIP_WARNING();
  if (p->bProxyChallenge && !SipMsg_hasHeader(m, SIP_HDR_PROXY_AUTHORIZATION)) {
    // The stored 407 answered an earlier request. A copy of it gets this request's CSeq number and
    // method before the credentials are computed, and the stored one stays as it is for the next
    // request.
    SipMsg *challenge = new SipMsg;
    SipMsg_copy(challenge, p->pStored407);
    const SipHeader *cs = SipMsg_constHeader(m, SIP_HDR_CSEQ);
    if (cs && (cs->flags & 2))
      sipua_set_cseq(challenge, cs->u.cseq.seq, SipMsg_methodIdOf(m));
    if (p->proxyCtx.mode == SIPAUTH_MODE_DIGEST)
      SIPAUTH_lctx_reset(&p->proxyCtx);
    SIP_BODY *body = new SIP_BODY;
    SIPUTILS_initBody(body);
    SIPUTILS_bodyFromSipMsg(body, m);
    // If no credentials can be made, the request still goes out without them, and a new 407 then
    // leads to a resend.
    if (SIPAUTH_lctx_401(challenge, &p->authUser, &p->proxyCtx, body, m))
      SIPAUTH_Msg_addAuth(m, &p->proxyCtx.header);
    delete body;
    delete challenge;
  }
  // A request that brings its own route and hosts sets bKeepRoute and skips this whole block. For
  // others the proxy is added just when there is no Route yet.
  if (!r->bKeepRoute) {
    const char *proxy = regctl_current_proxy(&p->regCtl, &p->active.profile);
    if (SipMsg_count(m, SIP_HDR_ROUTE) == 0 && proxy && *proxy)
      sipua_add_route(m, proxy);
    char host[SIP_OUTBOUND_PROXY_LEN];
    if (!sipua_proxy_host(proxy, false, host, sizeof host))
      host[0] = '\0';
    SipHeader *to = SipMsg_header(m, SIP_HDR_TO);
    // To must be completed before the Request-URI, which takes its host from it. With proxy host
    // P, a To of sip:100 becomes sip:100@P, and a Request-URI without a host gets P as well.
    if (to && (to->flags & 1) && (!to->u.nameAddr.url.pHost || !*to->u.nameAddr.url.pHost) &&
        host[0])
      to->u.nameAddr.url.pHost = SipMsg_addText(m, host);
    SipUrl *ru = SipMsg_requestUri(m);
    if (ru && (!ru->pHost || !*ru->pHost) && to && to->u.nameAddr.url.pHost)
      ru->pHost = SipMsg_addText(m, to->u.nameAddr.url.pHost);
    // The ob parameter asks that later requests come back over the same connection. A Contact with
    // an instance id is left out, as is one that already has ob.
    if (p->bOutboundInUse && SipMsg_count(m, SIP_HDR_ROUTE) > 0) {
      int n = SipMsg_count(m, SIP_HDR_CONTACT);
      for (int i = 0; i < n; i++) {
        SipHeader *c = SipMsg_listValue(m, SIP_HDR_CONTACT, i);
        if (c && !SipParamList_has(&c->params, &m->pool, "+sip.instance", false) &&
            !SipUrl_hasParam(&c->u.nameAddr.url, &m->pool, "ob"))
          SipUrl_addParam(&c->u.nameAddr.url, &m->pool, "ob", nullptr);
      }
    }
  }
  // Checked after the last change, so what is tested is what would be sent.
  if (!SipMsg_isValid(m)) {
    rejectToOwner(ctx, r->requestId, r->tuCookie, SIPTRNSP_CAUSE_ENCODE);
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  if (!pBuf)
    return;
  auto *t = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(t), 0, sizeof *t);
  t->transId = r->requestId;
  t->tuCookie = r->tuCookie;
  NetAddr_clear(&t->remote);
  NetAddr_clear(&t->local);
  SipMsg_copy(&t->msg, m);
  t->bSecure = r->bSecureOnly;
  t->profileIndex = r->profileIndex;
  fsm_sendMsg(ctx, SIPTrans_Req, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  // Done after the send because m now holds the Route that the REGISTER really used. The range
  // test keeps a wrong cookie from starting a look-up for a registration that does not exist.
  if (keepingReg >= 0 && keepingReg < SIP_MAX_OUTBOUND_PROXIES)
    lookUpServerHosts(ctx, p, keepingReg, m);
}

// ---- MESSAGE

void SIPUA_messageReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *q = sipua_payload<SipMessageReq>(ctx);
  if (!q)
    return;
  // The strings come from another process, so they are ended by force before they are used as
  // text.
  q->fromUri[sizeof q->fromUri - 1] = '\0';
  q->toUri[sizeof q->toUri - 1] = '\0';
  int32_t requestId = q->hdr.cookie;
  // The outcome is matched by the id in the cookie's 15 sequence bits.
  if (requestId < 0 || requestId > 0x7fff) {
    messageResult(ctx, p, requestId, 0, "request id out of range");
    return;
  }
  char callId[SIPUA_TEXT_LEN];
  if (!SIPUA_getCallId(p, callId, sizeof callId)) {
    messageResult(ctx, p, requestId, 0, "no usable own address");
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaTransReq));
  if (!pBuf)
    return;
  auto *r = static_cast<SipUaTransReq *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  if (!sipua_build_message(p, &r->msg, callId, q->fromUri, q->toUri, &q->body)) {
    fsm_returnMsgBuf(ctx, pBuf);
    messageResult(ctx, p, requestId, 400, "trying to send invalid SIP message");
    return;
  }
  r->requestId = requestId;
  // The id is packed into the cookie because that is what comes back with the response, a
  // challenge or a rejection; sip_tu_seq takes it out again in each of these paths.
  r->tuCookie = sip_tu_cookie(TU_MESSAGE, ctx->ind, requestId);
  r->profileIndex = 0;
  // Through the outbound proxy over the configured transport, like every other request.
  r->bSecureOnly = 0;
  r->bKeepRoute = 0;
  fsm_sendMsg(ctx, SIPUA_Trans_Req, ctx->specId, ctx->ind, pBuf);
}
