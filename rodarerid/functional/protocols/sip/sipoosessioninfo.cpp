// SipOoSessionInfo (INFO outside any dialog) and SipService (SERVICE, GRUU).
#include "sipoosessioninfo.h"

#include <cstdio>
#include <cstring>

#include "siptext.h"
#include "siptransmsgs.h"
#include "sipoosessioninfo_fsmtab.h"
#include "sipservice_fsmtab.h"
#include "sipua.h"

namespace
{

// Status 0 means that no usable answer came, for example no free slot or a failed send; other
// values are the SIP status received.
void sendRej(FsmContext *ctx, SipOoSessionInfoPriv *p, int32_t requestId, int32_t status)
{
  SipOosessioninfoRej r = {requestId, status};
  sipua_send_struct(ctx, SIP_Oosessioninfo_Rej, p->parentAddr, r);
}

// Clearing the cookie and the used mark keeps a late response from matching. requestId is lost as
// well, so any answer to the user has to be sent before this call. The URIs and numbers left
// behind are overwritten at the next use.
void freeSlot(InfoTransaction &s)
{
  s.used = 0;
  s.tuCookie = 0;
  s.requestId = 0;
  s.bAuthSent = 0;
  SIPUTILS_initBody(&s.body);
}

// The cookie is built from the request id, so ids must differ among outstanding requests; with two
// alike the lower slot is returned.
InfoTransaction *slotByCookie(SipOoSessionInfoPriv *p, int32_t cookie)
{
  for (int i = 0; i < SIPOOS_SLOTS; i++)
    if (p->pSlots[i].used && p->pSlots[i].tuCookie == cookie)
      return &p->pSlots[i];
  return nullptr;
}

// Leaves the machine unable to build an INFO until it is configured again, because addressType -1
// is refused by sipoosessioninfo_build_info. The parent and UA addresses are kept, so rejections
// can still be delivered.
void resetInfo(SipOoSessionInfoPriv *p)
{
  p->addressType = -1;
  SIPUTILS_makeTag(p->fromTag, sizeof p->fromTag);
  p->cseq = 100;
  SIPAUTH_lctx_reset(&p->lctx);
  for (int i = 0; i < SIPOOS_SLOTS; i++)
    freeSlot(p->pSlots[i]);
  SipMsg_initResponse(p->pChallenge);
  // Without this mark a Kerberos request would try to answer the blank challenge just initialised.
  p->bChallenge = 0;
}

// Fills m from the slot for both the first send and the repeat after a challenge, which is why all
// the request's data has to be in the slot. It also rewrites p->callId on each build. On false, m
// may be half filled and must be thrown away.
bool sipoosessioninfo_build_info(SipOoSessionInfoPriv *p, const InfoTransaction &s, SipMsg *m)
{
  SipMsg_initRequest(m);
  if (!SipMsg_setMethodId(m, SIP_METHOD_INFO))
    return false;
  if (!sipua_set_request_uri(m, s.toUri)) {
    yv_log_print(p->pLog, 4, "F Trying to invalid to URI: \"%s\"", s.toUri);
    return false;
  }
  if (!sipua_set_nameaddr(m, SIP_HDR_FROM, s.fromUri, p->fromTag)) {
    yv_log_print(p->pLog, 4, "Sipoosessioninfo() F Trying to sendINFO with invalid URI:");
    return false;
  }
  // No To tag: the request is outside any dialog, and the tag is for the answering side to add.
  if (!sipua_set_nameaddr(m, SIP_HDR_TO, s.toUri, nullptr)) {
    yv_log_print(p->pLog, 4, "Sipoosessioninfo() F Trying to search with invalid URI: '%s'",
                 s.toUri);
    return false;
  }
  if (p->addressType == -1) {
    yv_log_print(p->pLog, 4, "Sipoosessioninfo() F IP address type undefined");
    return false;
  }
  if (p->addressType < 0 || p->addressType > 2) {
    yv_log_print(p->pLog, 4, "Sipoosessioninfo() F IP address type unknown (FIX ME!)");
    return false;
  }
  // Just type 1 takes the IPv6 address; type 2, both, uses IPv4 for the Call-ID.
  const NetAddr *own = p->addressType == 1 ? &p->selfV6 : &p->selfV4;
  char host[64];
  if (!SIPUTILS_makeCallId(p->callId, sizeof p->callId, own) ||
      !sipua_own_host(p->addressType, &p->selfV4, &p->selfV6, host, sizeof host))
    return false;
  // The chain stops at the first failure, and the validity check is last because it needs the
  // complete message.
  return sipua_set_cseq(m, uint32_t(s.cseq), SIP_METHOD_INFO) &&
         sipua_set_number(m, SIP_HDR_EXPIRES, uint32_t(s.expires)) &&
         sipua_set_number(m, SIP_HDR_MAX_FORWARDS, 70) &&
         sipua_set_text(m, SIP_HDR_CALL_ID, p->callId) && sipua_add_via(m, host, nullptr) &&
         sipua_set_body(m, &s.body) && SipMsg_isValid(m);
}

} // namespace

// ---- SipOoSessionInfo

void SIPOOSESSIONINFO_init(FsmContext *, SipOoSessionInfoPriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  p->pSlots = new InfoTransaction[SIPOOS_SLOTS]();
  p->pChallenge = new SipMsg;
  SIPAUTH_lctx_init(&p->lctx);
  p->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  p->parentAddr = FsmAddr{FSMSPEC_SipStack, 0};
  p->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  // Has to come last: it goes through the slots, the challenge message and the authentication
  // context set up above.
  resetInfo(p);
}

// Outstanding requests get no answer here, unlike in SIPOOSESSIONINFO_reset.
void SIPOOSESSIONINFO_destruct(FsmContext *, SipOoSessionInfoPriv *p)
{
  delete[] p->pSlots;
  delete p->pChallenge;
  p->pSlots = nullptr;
  p->pChallenge = nullptr;
}

// Without a complete payload nothing changes, so after a reset addressType stays -1 and each INFO
// is rejected.
void SIPOOSESSIONINFO_configure(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (!c)
    return;
  p->uaAddr = c->uaAddr;
  p->parentAddr = c->stackAddr;
  p->trLayAddr = c->trLayAddr;
  p->selfV4 = c->profile.ifAddrV4;
  p->selfV6 = c->profile.ifAddrV6;
  p->addressType = c->profile.addressType;
  p->props = c->serverProps;
}

void SIPOOSESSIONINFO_reset(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  // Nobody waits in vain: every outstanding search is answered.
  for (int i = 0; i < SIPOOS_SLOTS; i++)
    if (p->pSlots[i].used)
      sendRej(ctx, p, p->pSlots[i].requestId, 0);
  // Must follow the loop, since it clears the request ids that the rejections carry.
  resetInfo(p);
}

// Before configuration no INFO can go out, so the request is turned down at once instead of being
// queued.
void SIPOOSESSIONINFO_Idle_req(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  auto *r = sipua_payload<SipOosessioninfoReq>(ctx);
  if (r)
    sendRej(ctx, p, r->requestId, 0);
}

// Takes a free slot, copies the request into it, builds the INFO, adds credentials when there are
// some, and hands it to the UA. The outcome arrives later in one of the trans handlers, which find
// the slot by its cookie.
void sipoosessioninfo_send_info(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  auto *r = sipua_payload<SipOosessioninfoReq>(ctx);
  if (!r)
    return;
  // The texts come from another process and may fill their arrays, so they are ended here before
  // being used as strings.
  r->toUri[sizeof r->toUri - 1] = '\0';
  r->fromUri[sizeof r->fromUri - 1] = '\0';
  // The number is used up even if the request is then rejected: after 100 is sent and 101 refused,
  // the next INFO gets 102.
  int32_t cseq = p->cseq++;
  InfoTransaction *s = nullptr;
  for (int i = 0; i < SIPOOS_SLOTS && !s; i++)
    if (!p->pSlots[i].used)
      s = &p->pSlots[i];
  // The id travels in the 15 sequence bits of the cookie.
  if (!s || r->requestId < 0 || r->requestId > 0x7fff) {
    sendRej(ctx, p, r->requestId, 0);
    return;
  }
  s->used = 1;
  s->requestId = r->requestId;
  s->cseq = cseq;
  // Body and URIs stay in the slot because a challenge makes it necessary to build the INFO again,
  // when this payload is no longer at hand.
  SIPUTILS_copyBody(&s->body, &r->body);
  // Sent as the Expires header, which SIP counts in seconds.
  s->expires = 10;
  sipua_copy_text(s->fromUri, sizeof s->fromUri, r->fromUri);
  sipua_copy_text(s->toUri, sizeof s->toUri, r->toUri);
  s->bAuthSent = 0;
  SipMsg *m = new SipMsg;
  bool ok = sipoosessioninfo_build_info(p, *s, m);
  if (ok) {
    // Outside Kerberos the header from an earlier challenge is reused. With Kerberos the context
    // is reset and a header is worked out from the saved challenge for this message and body. If
    // no header can be made, the INFO goes out without one and a challenge leads to the repeat.
    if (p->lctx.mode != SIPAUTH_MODE_KERBEROS) {
      if (p->lctx.header.id >= 0)
        SIPAUTH_Msg_addAuth(m, &p->lctx.header);
    } else if (p->bChallenge) {
      SIPAUTH_lctx_reset(&p->lctx);
      SipAuthUser *user = SIPAUTH_stackUser();
      if (user && SIPAUTH_lctx_401(p->pChallenge, user, &p->lctx, &s->body, m))
        SIPAUTH_Msg_addAuth(m, &p->lctx.header);
    }
    // Set before sending, since the response and the challenge are matched by it alone.
    s->tuCookie = sip_tu_cookie(TU_OOSESSIONINFO, ctx->ind, s->requestId);
    ok = sipua_send_trans_req(ctx, p->uaAddr, s->requestId, s->tuCookie, 0, 0, m);
  }
  delete m;
  if (!ok) {
    // Like a failed Via: status 0, slot free.
    sendRej(ctx, p, s->requestId, 0);
    freeSlot(*s);
  }
}

// Turns the final answer into a message for the user and frees the slot. A 200 with a typed body
// gives a Cnf, a 200 with an empty body a Rej with status 0, and a 404 a Rej with status 404.
void SIPOOSESSIONINFO_Active_doSIPTransCnf(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  const SipMsg *m = &t->msg;
  const SipHeader *cs = SipMsg_constHeader(m, SIP_HDR_CSEQ);
  if (!cs) {
    yv_log_print(p->pLog, 4,
                 "SipOosessioninfo() SIPOOSESSIONINFO_Active_doSIPTransCnf: Received response to "
                 "INFO without CSEQ!");
    return;
  }
  if (SipMsg_cseqMethodId(m) != SIP_METHOD_INFO)
    return;
  InfoTransaction *s = slotByCookie(p, t->tuCookie);
  // No slot is left when the request was already answered or the machine was reset, so there is
  // nobody to tell.
  if (!s) {
    yv_log_print(p->pLog, 4,
                 "SipOosessioninfo() SIPOOSESSIONINFO_Active_doSIPTransCnf: Could not find "
                 "transId for CSEQ %d!",
                 int(cs->u.cseq.seq));
    return;
  }
  int status = SipMsg_statusCode(m);
  const SipHeader *ct = SipMsg_constHeader(m, SIP_HDR_CONTENT_TYPE);
  // The limit itself is refused too, so at most SIP_BODY_MAX - 1 bytes pass. This test has to
  // stand before the next one, which would accept the same response.
  if (status >= 200 && status < 300 && m->pBody && m->contentLength >= SIP_BODY_MAX) {
    // An answer the record cannot hold whole fails the request rather than arriving cut.
    yv_log_print(p->pLog, 4,
                 "SipOosessioninfo() answer with a body of %u bytes refused (at most %d)",
                 unsigned(m->contentLength), SIP_BODY_MAX - 1);
    sendRej(ctx, p, s->requestId, 0);
  } else if (status >= 200 && status < 300 && ct && (ct->flags & 1) && m->contentLength > 0 &&
             m->pBody) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipOosessioninfoCnf));
    if (pBuf) {
      auto *c = static_cast<SipOosessioninfoCnf *>(MsgBuf_getData(pBuf));
      memset(static_cast<void *>(c), 0, sizeof *c);
      c->requestId = s->requestId;
      if (!SipBody_setText(&c->body, m->pBody, m->contentLength)) {
        yv_log_print(p->pLog, 4, "SipOosessioninfo() no memory for an answer of %u bytes",
                     unsigned(m->contentLength));
        // The buffer was never sent, so it is still ours to free; after fsm_sendMsg it must not be
        // touched.
        sys_freeBuf(pBuf);
        sendRej(ctx, p, s->requestId, 0);
        freeSlot(*s);
        return;
      }
      sipua_copy_text(c->body.contentType, sizeof c->body.contentType, ct->u.pText);
      fsm_sendMsg(ctx, SIP_Oosessioninfo_Cnf, p->parentAddr.specId, p->parentAddr.ind, pBuf);
    }
  } else if (status >= 200 && status < 300) {
    sendRej(ctx, p, s->requestId, 0);
  } else {
    // Redirections are not followed: the search still gets its answer.
    sendRej(ctx, p, s->requestId, status);
  }
  // Comes after the branches, because they still read requestId from the slot.
  freeSlot(*s);
}

// Repeats the INFO with credentials under the same cookie, so the response still finds this slot.
// If that is not possible, the user gets the status of the challenge itself, such as 401.
void SIPOOSESSIONINFO_Active_doSIPTransAuthChallenge(FsmContext *ctx, SipOoSessionInfoPriv *p,
                                                     void *)
{
  auto *c = sipua_payload<SipTransAuthChallenge>(ctx);
  if (!c)
    return;
  InfoTransaction *s = slotByCookie(p, c->tuCookie);
  if (!s) {
    yv_log_print(p->pLog, 4,
                 "SIPOOSESSIONINFO_Active_doSIPTransAuthChallenge - invalid Cookie ?: %d",
                 c->tuCookie);
    return;
  }
  // A repeat needs a higher sequence number than the challenged request: 100 goes out again as
  // 101. Just the slot's number moves, not p->cseq.
  s->cseq++;
  SipMsg *m = new SipMsg;
  SipAuthUser *user = SIPAUTH_stackUser();
  // A second challenge after credentials were sent means they were refused, and repeating would
  // loop. A stale one is the exception: the nonce has merely run out and the same user can answer
  // again.
  bool bRefused = s->bAuthSent && !SIPAUTH_isStale(&c->response);
  // The message is built before SIPAUTH_lctx_401, which is given it together with the body, and
  // the header is added once the context holds it.
  bool ok = !bRefused && user && sipoosessioninfo_build_info(p, *s, m) &&
            SIPAUTH_lctx_401(&c->response, user, &p->lctx, &s->body, m) &&
            SIPAUTH_Msg_addAuth(m, &p->lctx.header);
  if (ok) {
    ok = sipua_send_trans_req(ctx, p->uaAddr, s->requestId, s->tuCookie, 0, 0, m);
    s->bAuthSent = 1;
  }
  delete m;
  if (!ok) {
    yv_log_print(p->pLog, 4, "SipOosessioninfo() SIPAUTH_lctx_401 - FAILED!");
    sendRej(ctx, p, s->requestId, SipMsg_statusCode(&c->response));
    freeSlot(*s);
  }
  // Kept so that sipoosessioninfo_send_info can put credentials on the next INFO straight away,
  // without waiting for a new challenge.
  if (p->lctx.mode == SIPAUTH_MODE_KERBEROS) {
    SipMsg_copy(p->pChallenge, &c->response);
    p->bChallenge = 1;
  }
}

// The transaction failed without a response, so there is no SIP status to pass on and the user
// gets 0.
void SIPOOSESSIONINFO_transRej(FsmContext *ctx, SipOoSessionInfoPriv *p, void *)
{
  auto *r = sipua_payload<SipTransRej>(ctx);
  InfoTransaction *s = r ? slotByCookie(p, r->tuCookie) : nullptr;
  if (!s)
    return;
  sendRej(ctx, p, s->requestId, 0);
  freeSlot(*s);
}

void SIPOOSESSIONINFO_transInd(FsmContext *, SipOoSessionInfoPriv *, void *)
{
  SIP_WARNING();
}

// ---- SipService

void SIPSERVICE_init(FsmContext *, SipServicePriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  // Starting at a random number makes it unlikely that requests after a restart repeat earlier
  // ones.
  p->cseq = SIPUTILS_random16();
  p->uaAddr = FsmAddr{FSM_SPEC_NONE, -1};
  p->parentAddr = FsmAddr{FSM_SPEC_NONE, -1};
  p->addressType = -1;
  // Made once here, so the SERVICE requests of this machine all carry the same From tag.
  SIPUTILS_makeTag(p->fromTag, sizeof p->fromTag);
}

void SIPSERVICE_configure(FsmContext *ctx, SipServicePriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (!c)
    return;
  p->uaAddr = c->uaAddr;
  p->parentAddr = c->stackAddr;
  p->addressType = c->profile.addressType;
  p->props = c->serverProps;
  // Of the configured proxies just the first is used, to complete a From URI that has no host.
  sipua_copy_text(p->proxy, sizeof p->proxy, c->profile.outboundProxy[0]);
  p->selfV4 = c->profile.ifAddrV4;
  p->selfV6 = c->profile.ifAddrV6;
  sipua_copy_text(p->instance, sizeof p->instance, c->instance);
  // Emptied first, so that a bad address type or a failed build leaves no Call-ID, and
  // SipService_Active_doSIPServiceReq then refuses to send. Otherwise the one made here serves all
  // requests until the next configuration.
  p->callId[0] = '\0';
  // Type 2 is logged but still gets a Call-ID, made from the IPv4 address.
  if (p->addressType == 2)
    yv_log_print(p->pLog, 4, "SipService F Dual stack not supported with SIP");
  if (p->addressType == -1)
    yv_log_print(p->pLog, 4, "SipService F IP address type undefined)");
  else if (p->addressType < 0 || p->addressType > 2)
    yv_log_print(p->pLog, 4, "SipService F IP address type unknown (FIX ME!)");
  else if (!SIPUTILS_makeCallId(p->callId, sizeof p->callId,
                                p->addressType == 1 ? &p->selfV6 : &p->selfV4))
    p->callId[0] = '\0';
}

// Builds a SERVICE from the user's payload and passes it to the UA. Each step runs only while ok
// holds, so a failure skips the rest and the message is deleted without being sent.
void SipService_Active_doSIPServiceReq(FsmContext *ctx, SipServicePriv *p, void *)
{
  auto *r = sipua_payload<SipServiceReq>(ctx);
  if (!r)
    return;
  r->fromUri[sizeof r->fromUri - 1] = '\0';
  r->toUri[sizeof r->toUri - 1] = '\0';
  if (ctx->traceFlags & 1)
    yv_log_print(p->pLog, 7, "=== SipService_Active_doSIPServiceReq contentType=%s\n",
                 r->body.contentType);
  // Large enough for the user's URI with the proxy host appended.
  char from[SIPSTACK_URI_LEN + SIP_OUTBOUND_PROXY_LEN];
  sipua_copy_text(from, sizeof from, r->fromUri);
  // The strchr test also proves that the text is not empty, so strlen - 1 cannot wrap. With host
  // "h", the URI "sip:x@" becomes "sip:x@h".
  if (strchr(from, '@') && from[strlen(from) - 1] == '@') {
    char host[SIP_OUTBOUND_PROXY_LEN];
    if (sipua_proxy_host(p->proxy, true, host, sizeof host))
      snprintf(from, sizeof from, "%s%s", r->fromUri, host);
  }
  SipMsg *m = new SipMsg;
  SipMsg_initRequest(m);
  char host[64];
  bool ok = SipMsg_setMethodId(m, SIP_METHOD_SERVICE);
  if (ok && (!sipua_set_nameaddr(m, SIP_HDR_FROM, from, p->fromTag) ||
             !sipua_set_nameaddr(m, SIP_HDR_TO, r->toUri, nullptr) ||
             !sipua_set_request_uri(m, r->toUri))) {
    yv_log_print(p->pLog, 4, "SipService F Trying to send SERVICE with invalid URI: '%s'",
                 r->fromUri);
    ok = false;
  }
  // The sequence number comes last in the chain, so a request that fails earlier does not use one
  // up.
  ok = ok && p->callId[0] && sipua_set_text(m, SIP_HDR_CALL_ID, p->callId) &&
       sipua_set_cseq(m, uint32_t(p->cseq++), SIP_METHOD_SERVICE);
  if (ok)
    sipua_add_allow_supported(m);
  if (ok && !sipua_own_host(p->addressType, &p->selfV4, &p->selfV6, host, sizeof host)) {
    yv_log_print(p->pLog, 4,
                 p->addressType == -1 ? "SipService F IP address type undefined"
                                      : "SipService F IP address type unknown (FIX ME!)");
    ok = false;
  }
  if (ok && !sipua_add_via(m, host, nullptr)) {
    SIP_WARNING();
    ok = false;
  }
  // A SERVICE without a body is allowed, so an empty one is skipped rather than treated as a
  // failure.
  if (ok && r->body.length > 0)
    ok = sipua_set_body(m, &r->body);
  // The sequence part of the cookie is the constant 1, so answers to several SERVICE requests
  // cannot be told apart by it.
  if (ok)
    sipua_send_trans_req(ctx, p->uaAddr, -1, sip_tu_cookie(TU_SERVICE, ctx->ind, 1), 0, 0, m);
  delete m;
}

// Passes the response on whatever its status; success and failure both arrive as a Cnf, and the
// user has to look at status.
void SIPSERVICE_Active_doSIPTransCnf(FsmContext *ctx, SipServicePriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipServiceCnf));
  if (!pBuf)
    return;
  auto *c = static_cast<SipServiceCnf *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->bSecure = t->bSecure;
  c->status = SipMsg_statusCode(&t->msg);
  if (ctx->traceFlags & 1)
    yv_log_print(p->pLog, 7, "=== SIPSERVICE_Active_doSIPTransCnf status=%d secure=%d\n", c->status,
                 c->bSecure);
  SIPUTILS_bodyFromSipMsg(&c->body, &t->msg);
  fsm_sendMsg(ctx, SIP_Service_Cnf, p->parentAddr.specId, p->parentAddr.ind, pBuf);
}

void SIPSERVICE_failure(FsmContext *, SipServicePriv *p, void *)
{
  yv_log_print(p->pLog, 6, "SipService: SERVICE not answered");
}

// Stores the GRUU and reports it to the parent along with the instance. The instance comes from
// SIPSERVICE_configure, so that has to run first for it to be filled.
void SipService_Active_doSIPUASetGruu(FsmContext *ctx, SipServicePriv *p, void *)
{
  auto *g = sipua_payload<SipUaSetGruu>(ctx);
  if (!g)
    return;
  g->gruu[sizeof g->gruu - 1] = '\0';
  if (ctx->traceFlags & 1)
    yv_log_print(p->pLog, 7, "=== SipService_Active_doSIPUASetGruu gruu=%s\n", g->gruu);
  sipua_copy_text(p->gruu, sizeof p->gruu, g->gruu);
  SipServiceConfigInd c;
  // The whole structure is sent, so bytes behind the short texts are zeroed first.
  memset(&c, 0, sizeof c);
  sipua_copy_text(c.gruu, sizeof c.gruu, p->gruu);
  sipua_copy_text(c.instance, sizeof c.instance, p->instance);
  sipua_send_struct(ctx, SIP_Service_Config_Ind, p->parentAddr, c);
}

void SIPSERVICE_dump(FsmContext *, SipServicePriv *p, void *)
{
  char a[64] = "";
  NetAddr_toString(&p->selfV4, a, sizeof a, false);
  printf("IPv4 address: %s\n", a);
  // Emptied again so that a failed conversion prints nothing instead of repeating the IPv4
  // address.
  a[0] = '\0';
  NetAddr_toString(&p->selfV6, a, sizeof a, false);
  printf("IPv6 address: %s\n", a);
}
