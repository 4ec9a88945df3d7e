// SipEvNotify: subscriptions (SUBSCRIBE, refresh, NOTIFY) and publications (PUBLISH with
// entity tags). Requests go out through SipUa; answers to NOTIFYs straight to SipTrLay.
#include "sipevnotify.h"

#include <cstdio>
#include <cstring>

#include "siptext.h"
#include "siptransmsgs.h"
#include "sipevnotify_fsmtab.h"
#include "sipua.h"

namespace
{

// The package name of an Event text: what comes before the first ";".
void packageOf(const char *pEvent, char *pOut, size_t size)
{
  // A space or tab ends the name as well, so "presence;id=7" and "presence ;id=7" both give
  // "presence". A name longer than the buffer is cut to size - 1.
  size_t n = strcspn(pEvent, "; \t");
  if (n >= size)
    n = size - 1;
  memcpy(pOut, pEvent, n);
  pOut[n] = '\0';
}

// Compares package names only; event parameters do not tell subscriptions apart. "presence;id=1"
// therefore finds an entry made for "presence;id=2".
bool hasEvent(const SipEvNotifySubscription &s, const char *pEvent)
{
  char a[SIPEVNOTIFY_TEXT], b[SIPEVNOTIFY_TEXT];
  packageOf(pEvent, a, sizeof a);
  for (int i = 0; i < s.eventCount && i < 2; i++) {
    packageOf(s.events[i], b, sizeof b);
    if (!strcmp(a, b))
      return true;
  }
  return false;
}

// Subscriptions to a user-agent profile take their own path on failure: a refusal is reported to
// the parent, where others are set up again by sipevnotify_recreate.
bool isUaProfile(const SipEvNotifySubscription &s)
{
  return strstr(s.events[0], "ua-profile") != nullptr;
}

// Members before lctx are wiped in one go; lctx and what follows have to be reset one by one,
// because the authentication context and the body need their own initialisers. A member added
// behind lctx must get its own line here, or a new subscription inherits the old value. The index
// is the slot's number and survives.
void freeSub(SipEvNotifySubscription &s)
{
  int32_t index = s.index;
  memset(static_cast<void *>(&s), 0, offsetof(SipEvNotifySubscription, lctx));
  SIPAUTH_lctx_init(&s.lctx);
  SIPUTILS_initBody(&s.body);
  s.routes.count = 0;
  s.bReleaseAfterResponse = 0;
  s.bReportTerminated = 0;
  s.index = index;
}

// Works as freeSub does, with the entity tag as one more member behind lctx. A tag left over would
// tie the next publication in this slot to state on the server that is not its own.
void freePub(SipEvNotifyPublication &s)
{
  int32_t index = s.index;
  memset(static_cast<void *>(&s), 0, offsetof(SipEvNotifyPublication, lctx));
  SIPAUTH_lctx_init(&s.lctx);
  SIPUTILS_initBody(&s.body);
  s.routes.count = 0;
  s.bHasEtag = 0;
  s.etag[0] = '\0';
  s.index = index;
}

// Drops everything without a word to the parent or the notifiers. Both arrays must exist already.
// The address type -1 makes addVia refuse, so no request can be built until a configuration
// arrives. The module addresses and the two counters stay as they are.
void clearAll(FsmContext *ctx, SipEvNotifyPriv *p)
{
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    freeSub(p->pSubs[i]);
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++)
    freePub(p->pPubs[i]);
  p->proxy[0] = '\0';
  NetAddr_clear(&p->selfV4);
  NetAddr_clear(&p->selfV6);
  p->bSystemAuth = 0;
  p->addressType = -1;
  memset(&p->props, 0, sizeof p->props);
  p->bTransOutstanding = p->bUnregistering = p->bUnregCnfSent = 0;
  sipua_stop_timer(ctx, &p->tickTimer);
  sipua_stop_timer(ctx, &p->cleanupTimer);
}

bool newCallId(const SipEvNotifyPriv *p, char *pOut, size_t size)
{
  const NetAddr *a = p->addressType == 1 ? &p->selfV6 : &p->selfV4;
  return SIPUTILS_makeCallId(pOut, int(size), a);
}

// Each request gets a cookie from a counter raised beforehand, and the caller stores it in the
// entry. Answers are matched by it, so a late answer to an earlier request is not taken for one to
// the request that replaced it.
int32_t sipevnotify_send_tu(FsmContext *ctx, SipEvNotifyPriv *p, const SipMsg *m,
                            int32_t profileIndex)
{
  p->requestCounter++;
  int32_t cookie = sip_tu_cookie(TU_EVNOTIFY, ctx->ind, p->requestCounter);
  sipua_send_trans_req(ctx, p->uaAddr, p->requestCounter, cookie, profileIndex, 0, m);
  return cookie;
}

// The angle brackets keep parameters such as lr inside the URI. The four spare bytes of the line
// hold the brackets and the NUL.
void addRoutes(SipMsg *m, const SipEvNotifyRoutes &r)
{
  for (int i = 0; i < r.count && i < SIPEVNOTIFY_ROUTES; i++) {
    char line[SIPEVNOTIFY_TEXT + 4];
    snprintf(line, sizeof line, "<%s>", r.route[i]);
    sipua_add_list_text(m, SIP_HDR_ROUTE, line);
  }
}

// The route set of the first response that has one (Record-Route, reversed).
void takeRoutes(SipEvNotifyRoutes &r, const SipMsg *m)
{
  // Once learned, the route set stays for the life of the entry, as the routes of a dialog are
  // fixed when it is set up.
  if (r.count)
    return;
  // A list too long for the record is not taken at all, since half a path would leave out proxies
  // that asked to stay on it.
  int n = SipMsg_count(m, SIP_HDR_RECORD_ROUTE);
  if (n > SIPEVNOTIFY_ROUTES)
    return;
  for (int k = 0; k < n; k++) {
    // Walks from the back: of three entries, k = 0 takes number 2, k = 1 number 1 and k = 2 number
    // 0.
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_RECORD_ROUTE, n - 1 - k);
    if (!h || SipUrl_encodeToBuffer(&h->u.nameAddr.url, const_cast<StrPool *>(&m->pool), r.route[k],
                                    SIPEVNOTIFY_TEXT, true) < 0) {
      // One entry that cannot be written discards those before it, for the same reason as a list
      // that is too long.
      r.count = 0;
      return;
    }
    r.count = uint16_t(k + 1);
  }
}

// Fails for an address type outside 0 to 2, and with it the whole request, so nothing goes out
// without a valid Via.
bool addVia(SipEvNotifyPriv *p, SipMsg *m)
{
  char host[64];
  if (p->addressType == -1) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F IP address type undefined");
    return false;
  }
  if (p->addressType < 0 || p->addressType > 2) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F IP address type unknown (FIX ME!)");
    return false;
  }
  return sipua_own_host(p->addressType, &p->selfV4, &p->selfV6, host, sizeof host) &&
         sipua_add_via(m, host, nullptr);
}

// Only reads the subscription: the caller raises the CSeq first and passes expires on its own, so
// that a removal can send 0 while the entry keeps its interval. An empty toTag makes it the first
// request of a dialog, a learned one a refresh inside it.
bool sipevnotify_build_subscribe(SipEvNotifyPriv *p, SipEvNotifySubscription &s, SipMsg *m,
                                 int32_t expires)
{
  const SipEvNotifyAddressing &a = s.addr;
  SipMsg_initRequest(m);
  if (!SipMsg_setMethodId(m, SIP_METHOD_SUBSCRIBE))
    return false;
  const char *ruri = a.requestUri[0] ? a.requestUri : a.toUri;
  if (!sipua_set_request_uri(m, ruri)) {
    yv_log_print(p->pLog, 4, "F Trying to SUBSCRIBE with invalid req URI: \"%s\"", ruri);
    return false;
  }
  if (a.route[0]) {
    // The configured route is added first, and the routes learned from a response are appended to
    // it further down.
    if (!sipua_add_route(m, a.route))
      return false;
  } else if (!p->proxy[0]) {
    yv_log_print(p->pLog, 6,
                 "SipEvNotify() init SUBSCRIBE with no explisit target and no configured proxy");
  }
  if (!sipua_set_nameaddr(m, SIP_HDR_FROM, a.fromUri, s.fromTag)) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F Trying to SUBSCRIBE with invalid URI: \"%s\"",
                 a.fromUri);
    return false;
  }
  if (p->bSystemAuth) {
    SipHeader *f = SipMsg_header(m, SIP_HDR_FROM);
    SipParamList_add(&f->params, &m->pool, "sysauth", nullptr);
  }
  if (!sipua_set_nameaddr(m, SIP_HDR_TO, a.toUri, s.toTag)) {
    yv_log_print(p->pLog, 4, "SipEvNotify() F Trying to SUBSCRIBE with invalid URI: '%s'", a.toUri);
    return false;
  }
  bool ok = sipua_set_text(m, SIP_HDR_CALL_ID, s.callId) &&
            sipua_set_cseq(m, uint32_t(s.cseq), SIP_METHOD_SUBSCRIBE) &&
            sipua_set_text(m, SIP_HDR_EVENT, s.events[0]) &&
            sipua_set_number(m, SIP_HDR_EXPIRES, uint32_t(expires)) &&
            sipua_set_number(m, SIP_HDR_MAX_FORWARDS, 70);
  // Index 0 means that no appearance is asked for. Otherwise the line uses the host of the From
  // just set, for example <sip:example.com>;appearance-index=2.
  if (ok && a.appearanceIndex != 0) {
    const SipHeader *f = SipMsg_constHeader(m, SIP_HDR_FROM);
    char line[300];
    snprintf(line, sizeof line, "<sip:%s>;appearance-index=%d",
             f && f->u.nameAddr.url.pHost ? f->u.nameAddr.url.pHost : "", a.appearanceIndex);
    ok = sipua_add_list_text(m, SIP_HDR_CALL_INFO, line);
  }
  addRoutes(m, s.routes);
  ok = ok && addVia(p, m);
  for (int i = 0; ok && i < a.supportedCount && i < 10; i++)
    ok = sipua_add_list_text(m, SIP_HDR_SUPPORTED, a.supported[i]);
  if (ok && a.proxyRequire[0])
    ok = sipua_add_list_text(m, SIP_HDR_PROXY_REQUIRE, a.proxyRequire);
  // Without a wish of the caller, the presence document format is asked for.
  if (ok)
    ok = sipua_add_list_text(m, SIP_HDR_ACCEPT, a.accept[0] ? a.accept : "application/pidf+xml");
  return ok && sipua_set_body(m, &s.body) && SipMsg_isValid(m);
}

// Built in the same way as a SUBSCRIBE. The caller has to raise the CSeq, and an expires of 0
// turns the request into a removal.
bool SIPEVNOTIFY_initPublish(SipEvNotifyPriv *p, SipEvNotifyPublication &s, SipMsg *m,
                             int32_t expires)
{
  const SipEvNotifyAddressing &a = s.addr;
  SipMsg_initRequest(m);
  bool ok = SipMsg_setMethodId(m, SIP_METHOD_PUBLISH) &&
            sipua_set_request_uri(m, a.requestUri[0] ? a.requestUri : a.toUri) &&
            sipua_set_nameaddr(m, SIP_HDR_FROM, a.fromUri, s.fromTag) &&
            sipua_set_nameaddr(m, SIP_HDR_TO, a.toUri, s.toTag) &&
            sipua_set_text(m, SIP_HDR_CALL_ID, s.callId) &&
            sipua_set_cseq(m, uint32_t(s.cseq), SIP_METHOD_PUBLISH) &&
            sipua_set_text(m, SIP_HDR_EVENT, s.event) &&
            sipua_set_number(m, SIP_HDR_EXPIRES, uint32_t(expires)) &&
            sipua_set_number(m, SIP_HDR_MAX_FORWARDS, 70);
  if (ok && a.route[0])
    ok = sipua_add_route(m, a.route);
  addRoutes(m, s.routes);
  ok = ok && addVia(p, m);
  // The entity tag points the server at the state it already holds. Without it the same PUBLISH
  // would create a second one beside the first (RFC 3903).
  if (ok && s.bHasEtag)
    ok = sipua_set_text(m, SIP_HDR_SIP_IF_MATCH, s.etag);
  // Removing a publication carries no body (RFC 3903).
  if (ok && expires != 0)
    ok = sipua_set_body(m, &s.body);
  return ok && SipMsg_isValid(m);
}

// Only reports: the ids let the parent find its request, and the entry is neither changed nor
// freed. An empty reason becomes "Not Found".
void sendSubRej(FsmContext *ctx, SipEvNotifyPriv *p, const int32_t ids[3], int status,
                const char *pReason, const char *pTo)
{
  SipEvNotifySubscribeRej r;
  memset(&r, 0, sizeof r);
  memcpy(r.ids, ids, sizeof r.ids);
  r.status = status;
  sipua_copy_text(r.reason, sizeof r.reason, pReason && *pReason ? pReason : "Not Found");
  sipua_copy_text(r.toUri, sizeof r.toUri, pTo);
  sipua_send_struct(ctx, SipEvNotify_Subscribe_Rej, p->parentAddr, r);
}

// The report is sent first because it reads ids and URI from the entry that freeSub then wipes.
// The entry is gone on return, so a caller that still needs one of its flags must read it before.
void sipevnotify_reject(FsmContext *ctx, SipEvNotifyPriv *p, SipEvNotifySubscription &s, int status,
                        const char *pReason)
{
  sendSubRej(ctx, p, s.ids, status, pReason, s.addr.toUri);
  yv_log_print(p->pLog, 6, "rejected transmission:transid %d ", s.tuCookie);
  freeSub(s);
}

// The un-registration ends when every subscription a notifier took has its removal answered.
// One the notifier never took (its SUBSCRIBE unanswered, or refused and waiting for its
// Retry-After) has its removal sent all the same, but is not waited for: a notifier that left
// the SUBSCRIBE unanswered rarely answers the removal, and the sign-out would wait out the
// cleanup timer for nothing. A late NOTIFY of it meets 481, which ends it at the notifier.
void unregCheck(FsmContext *ctx, SipEvNotifyPriv *p)
{
  // Cheap enough to call after any change: it does nothing outside an un-registration, and the
  // second flag keeps the confirmation to a single one.
  if (!p->bUnregistering || p->bUnregCnfSent)
    return;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    if (p->pSubs[i].bUsed && p->pSubs[i].bAccepted)
      return;
  p->bUnregCnfSent = 1;
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  // With the confirmation out there is nothing left for the cleanup timer to force.
  sipua_stop_timer(ctx, &p->cleanupTimer);
}

// Lets one SUBSCRIBE at a time onto the wire, lowest slot first. The others keep bPendingSend and
// follow when the answer, a rejection or the periodic timer clears bTransOutstanding, so each of
// those paths has to call this again. An entry whose message cannot be built is refused and freed,
// and the search goes on to the next.
void sipevnotify_send_next_subscribe(FsmContext *ctx, SipEvNotifyPriv *p)
{
  if (p->bTransOutstanding)
    return;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    SipEvNotifySubscription &s = p->pSubs[i];
    if (!s.bUsed || !s.bPendingSend)
      continue;
    s.cseq++;
    SipMsg *m = new SipMsg;
    // Both removal flags ask for expires 0; the interval in the entry itself is not touched.
    int32_t expires = s.bReleaseAfterResponse || s.bReportTerminated ? 0 : s.expires;
    if (sipevnotify_build_subscribe(p, s, m, expires)) {
      p->bTransOutstanding = 1;
      // An authentication context left from an earlier challenge is sent along, which can save
      // another round of challenge and answer.
      if (s.lctx.header.id >= 0)
        SIPAUTH_Msg_addAuth(m, &s.lctx.header);
      s.tuCookie = sipevnotify_send_tu(ctx, p, m, s.addr.profileIndex);
      s.bAwaiting = 1;
      s.bPendingSend = 0;
      // Every fresh SUBSCRIBE may be answered with one challenge again. The flag is set only once
      // credentials were sent in reply to one.
      s.bAuthSent = 0;
      s.bSent = 1;
      yv_log_print(p->pLog, 6, "SipEvNotify() Sending SubscribeReq cSeq:%d", s.cseq);
      delete m;
      return;
    }
    delete m;
    yv_log_print(p->pLog, 4, "SipEvNotify, trying to send invalid SIP message");
    sendSubRej(ctx, p, s.ids, 400, "trying to send invalid SIP message", s.addr.toUri);
    freeSub(s);
  }
}

// Carries the subscription over into a new dialog in another slot, with new Call-ID, From tag and
// CSeq, since a notifier that lost or refused the old dialog would not accept more requests in it.
// Everything is copied out of the old entry before that is freed, so the caller's reference is of
// no use afterwards.
void sipevnotify_recreate(FsmContext *ctx, SipEvNotifyPriv *p, SipEvNotifySubscription &old)
{
  yv_log_print(p->pLog, 6, "Got 481 on Subscribe, ment for %s", old.addr.toUri);
  SipEvNotifySubscription *s = nullptr;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES && !s; i++)
    if (!p->pSubs[i].bUsed && &p->pSubs[i] != &old)
      s = &p->pSubs[i];
  if (s) {
    freeSub(*s);
    s->bUsed = 1;
    s->addr = old.addr;
    s->eventCount = old.eventCount;
    memcpy(s->events, old.events, sizeof s->events);
    s->expires = old.expires;
    memcpy(s->ids, old.ids, sizeof s->ids);
    SIPUTILS_copyBody(&s->body, &old.body);
    // Each new entry starts a hundred higher: the base begins at 100, so the first one gets 200
    // and the next 300. A SUBSCRIBE raises the number once more before sending, which makes the
    // first one 201.
    p->cseqBase += 100;
    s->cseq = p->cseqBase;
    SIPUTILS_makeTag(s->fromTag, sizeof s->fromTag);
    if (!newCallId(p, s->callId, sizeof s->callId))
      s->callId[0] = '\0';
    // bPendingSend stays 0, so nothing is sent at once. The periodic timer counts this down first:
    // with an interval of 3600 the new SUBSCRIBE leaves about an hour later, and a refusing
    // notifier is not asked in a tight loop.
    s->countdown = s->expires;
  }
  freeSub(old);
  sipevnotify_send_next_subscribe(ctx, p);
}

// To, From and event package together identify a subscription. Entries already on their way out
// are found too, so the caller has to look at bReleaseAfterResponse.
SipEvNotifySubscription *findSub(SipEvNotifyPriv *p, const SipEvNotifyAddressing &a,
                                 const char *pEvent)
{
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    SipEvNotifySubscription &s = p->pSubs[i];
    if (s.bUsed && sipua_uri_equal(s.addr.toUri, a.toUri) &&
        sipua_uri_equal(s.addr.fromUri, a.fromUri) && hasEvent(s, pEvent))
      return &s;
  }
  return nullptr;
}

// Knows only the cookie of the last request sent for an entry; an answer to an earlier one finds
// nothing.
SipEvNotifySubscription *subByCookie(SipEvNotifyPriv *p, int32_t cookie)
{
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    if (p->pSubs[i].bUsed && p->pSubs[i].tuCookie == cookie)
      return &p->pSubs[i];
  return nullptr;
}

SipEvNotifyPublication *pubByCookie(SipEvNotifyPriv *p, int32_t cookie)
{
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++)
    if (p->pPubs[i].bUsed && p->pPubs[i].tuCookie == cookie)
      return &p->pPubs[i];
  return nullptr;
}

// Does not touch the CSeq: whoever sends again for the same entry has to raise it before. Unlike
// subscriptions, publications do not wait for each other.
void sendPublish(FsmContext *ctx, SipEvNotifyPriv *p, SipEvNotifyPublication &s, int32_t expires)
{
  SipMsg *m = new SipMsg;
  if (SIPEVNOTIFY_initPublish(p, s, m, expires)) {
    if (s.lctx.header.id >= 0)
      SIPAUTH_Msg_addAuth(m, &s.lctx.header);
    s.tuCookie = sipevnotify_send_tu(ctx, p, m, s.addr.profileIndex);
    s.bOutstanding = 1;
    s.bAuthSent = 0;
  } else {
    yv_log_print(p->pLog, 4, "SipEvNotify, trying to send invalid SIP message");
  }
  delete m;
}

// The two ids go into the first and third place of the record; the one between them stays 0.
void publishRej(FsmContext *ctx, SipEvNotifyPriv *p, int32_t id1, int32_t id3, int32_t status,
                const char *pText)
{
  SipEvNotifyPublishRej r;
  memset(&r, 0, sizeof r);
  r.ids[0] = id1;
  r.ids[2] = id3;
  r.status = status;
  sipua_copy_text(r.text, sizeof r.text, pText);
  sipua_send_struct(ctx, SipEvNotify_Publish_Rej, p->parentAddr, r);
}

// The text belongs to the message and is valid no longer than that. A header that is absent or has
// no decoded value gives null.
const char *headerText(const SipMsg *m, int id)
{
  const SipHeader *h = SipMsg_constHeader(m, id);
  return h && (h->flags & 1) ? h->u.pText : nullptr;
}

void sipevnotify_publish_response(FsmContext *ctx, SipEvNotifyPriv *p, const SipTransMsg *t)
{
  const SipMsg *m = &t->msg;
  SipEvNotifyPublication *s = pubByCookie(p, t->tuCookie);
  if (!s) {
    yv_log_print(p->pLog, 6, "SipEvnotify TransCnf:Not my publish ???");
    return;
  }
  int status = SipMsg_statusCode(m);
  // A provisional answer changes nothing, and the publication stays outstanding until the final
  // one.
  if (status < 200)
    return;
  s->bOutstanding = 0;
  const char *fromTag, *toTag;
  SipMsg_tags(m, &fromTag, &toTag);
  if (toTag && !s->toTag[0])
    sipua_copy_text(s->toTag, sizeof s->toTag, toTag);
  takeRoutes(s->routes, m);
  const SipHeader *minExp = SipMsg_constHeader(m, SIP_HDR_MIN_EXPIRES);
  const SipHeader *ra = SipMsg_constHeader(m, SIP_HDR_RETRY_AFTER);
  // The server does not know our entity tag any more. With the tag dropped, the next PUBLISH
  // creates the state anew instead of referring to the lost one.
  if (status == 412) {
    yv_log_print(p->pLog, 6, "Got 412 on %d\n", s->index);
    s->bHasEtag = 0;
    s->etag[0] = '\0';
    publishRej(ctx, p, 0, s->id3, status, SipMsg_reasonPhrase(m));
    return;
  }
  if (status == 423 && minExp) {
    yv_log_print(p->pLog, 6, "Got 423 on %d, with min expires, delta = %d and inited = %d",
                 s->index, int(minExp->u.number), 1);
    // The server wants a longer interval. It is taken over, and the countdown of 0 lets the next
    // tick send the PUBLISH again with it.
    s->expires = int32_t(minExp->u.number);
    s->countdown = 0;
    return;
  }
  if (status == 503 && ra) {
    yv_log_print(p->pLog, 6,
                 "Got 503 - Retry after, on %d, with min expires, delta = %d and inited = %d\n",
                 s->index, int(ra->u.number), 1);
    s->countdown = int32_t(ra->u.number);
    return;
  }
  // Without the header that says how long, nothing is reported either; the entry stays and the
  // periodic timer tries again.
  if (status == 423 || status == 503)
    return;
  if (status >= 300) {
    const SipHeader *w = SipMsg_constListValue(m, SIP_HDR_WARNING, 0);
    // The text of a Warning header says more than the general reason phrase, so it is preferred
    // where there is one.
    const char *text = w && (w->flags & 8) ? w->u.warning.pText : SipMsg_reasonPhrase(m);
    publishRej(ctx, p, 0, s->id3, status, text);
    return;
  }
  const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
  // Refreshes after three quarters of the granted time, to be done before the state expires: 3600
  // s give 2700. Without an Expires header the requested interval is used.
  s->countdown = ex ? int32_t((ex->u.number * 3) >> 2) : s->expires;
  const char *etag = headerText(m, SIP_HDR_SIP_ETAG);
  if (etag) {
    // Each 2xx may bring a new entity tag that replaces the former, so the latest one has to be
    // kept for the next PUBLISH.
    sipua_copy_text(s->etag, sizeof s->etag, etag);
    s->bHasEtag = 1;
  }
  SipEvNotifyPublishCnf c;
  memset(&c, 0, sizeof c);
  c.ids[2] = s->id3;
  sipua_send_struct(ctx, SipEvNotify_Publish_Cnf, p->parentAddr, c);
}

// A transaction id of -1 marks a request that has no transaction to answer in, so it is logged and
// left at that.
void answer(FsmContext *ctx, SipEvNotifyPriv *p, const SipTransMsg *t, int status,
            const char *pReason, int32_t cookie)
{
  if (t->transId == -1) {
    yv_log_print(p->pLog, 4, "invalid transaction_id: '%d'", t->transId);
    return;
  }
  sipua_send_response(ctx, p->trLayAddr, t, status, pReason, cookie);
}

} // namespace

// ---- life cycle

void SIPEVNOTIFY_init(FsmContext *ctx, SipEvNotifyPriv *p)
{
  p->pLog = yv_log_getModule("sipevnotify");
  // The empty parentheses zero the entries, so every slot starts as unused.
  p->pSubs = new SipEvNotifySubscription[MAX_EVNOTIFY_ENTRIES]();
  p->pPubs = new SipEvNotifyPublication[SIPEVNOTIFY_PUBLICATIONS]();
  // The numbers have to be in place before clearAll, which preserves them when it resets the
  // slots.
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    p->pSubs[i].index = i;
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++)
    p->pPubs[i].index = i;
  p->cseqBase = 100;
  p->requestCounter = 1;
  // Instance 0 of each module is only the start value; SIPEVNOTIFY_configure puts in the real
  // addresses.
  p->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  p->parentAddr = FsmAddr{FSMSPEC_SipStack, 0};
  p->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  clearAll(ctx, p);
}

void SIPEVNOTIFY_destruct(FsmContext *, SipEvNotifyPriv *p)
{
  delete[] p->pSubs;
  delete[] p->pPubs;
  p->pSubs = nullptr;
  p->pPubs = nullptr;
}

void SIPEVNOTIFY_reset(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  // Any subscriptions are forgotten locally, and no SUBSCRIBE with expires 0 goes out for them.
  clearAll(ctx, p);
  p->cseqBase = 100;
  p->requestCounter = 1;
}

void SIPEVNOTIFY_noticeCnf(FsmContext *ctx, SipEvNotifyPriv *, void *)
{
  // Goes back to the sender of the message in hand, not to a stored address, so it also works
  // before the first configuration.
  fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void SIPEVNOTIFY_Idle_unregister(FsmContext *ctx, SipEvNotifyPriv *, void *)
{
  // Nothing subscribed: answered at once, so SipUa's count of answers holds.
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void SIPEVNOTIFY_Idle_transInd(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  // With no subscription there is nothing a NOTIFY could belong to. A BENOTIFY is by definition
  // not answered, so it is dropped in silence.
  if (t && t->msg.bIsRequest && SipMsg_methodIdOf(&t->msg) != SIP_METHOD_BENOTIFY)
    answer(ctx, p, t, 481, "Subscription does not exist", 0);
}

void SIPEVNOTIFY_configure(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (!c)
    return;
  // Bit 4 is tested first and wins when both trace bits are set.
  yv_log_setLevel(const_cast<LogModule *>(p->pLog), (ctx->traceFlags & 4)   ? 7
                                                    : (ctx->traceFlags & 2) ? 6
                                                                            : 4);
  p->uaAddr = c->uaAddr;
  p->parentAddr = c->stackAddr;
  p->trLayAddr = c->trLayAddr;
  p->selfV4 = c->profile.ifAddrV4;
  p->selfV6 = c->profile.ifAddrV6;
  p->bSystemAuth = c->bSystemAuth;
  p->addressType = c->profile.addressType;
  p->props = c->serverProps;
  sipua_copy_text(p->proxy, sizeof p->proxy, c->profile.outboundProxy[0]);
  // 1000 ticks of 1/100 s are the 10 s that sipevnotify_tick counts down by; changing one means
  // changing the other.
  sipua_restart_timer(ctx, &p->tickTimer, 1000, SipEvNotify_Timeout);
  yv_log_print(p->pLog, 7, "SipEvNotify- refreshing all active subscrriptions:\n");
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    SipEvNotifySubscription &s = p->pSubs[i];
    if (!s.bUsed)
      continue;
    // Address and proxy may be new, so each subscription has to tell its notifier where to reach
    // us. They are only marked here; the periodic timer started above sets the queue going, one
    // SUBSCRIBE after the other.
    s.countdown = 0;
    s.bPendingSend = 1;
    yv_log_print(p->pLog, 7, "%d (Cseq:%d) is active, to: '%s', putting in tx queue", i, s.cseq,
                 s.addr.toUri);
  }
}

void SIPEVNOTIFY_goInactive(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  // Sent before the reset; SipUa has to stop announcing event packages that nobody here takes any
  // more.
  fsm_sendMsg(ctx, SIPUA_Reset_Allow_Event, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  clearAll(ctx, p);
}

// ---- subscriptions

void SIPEVNOTIFY_subscribe(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *r = sipua_payload<SipEvNotifySubscribeReq>(ctx);
  if (!r)
    return;
  // The texts arrive in a message buffer, so they are closed by force before any string function
  // reads them.
  r->event[sizeof r->event - 1] = '\0';
  r->addr.toUri[sizeof r->addr.toUri - 1] = '\0';
  r->addr.fromUri[sizeof r->addr.fromUri - 1] = '\0';
  // An entry that is being removed is not revived: the answer to its removal would free it along
  // with the new wish. Such a request gets a slot of its own.
  SipEvNotifySubscription *s = findSub(p, r->addr, r->event);
  if (!s || s->bReleaseAfterResponse) {
    s = nullptr;
    for (int i = 0; i < MAX_EVNOTIFY_ENTRIES && !s; i++)
      if (!p->pSubs[i].bUsed)
        s = &p->pSubs[i];
    if (!s) {
      yv_log_print(p->pLog, 4, "Could not allocate more subscriptions. Max %d allowed\n",
                   MAX_EVNOTIFY_ENTRIES);
      sendSubRej(ctx, p, r->ids, 487, "maximum 50 presence subscribes", r->addr.toUri);
      return;
    }
    freeSub(*s);
    p->cseqBase += 100;
    s->cseq = p->cseqBase;
    s->bUsed = 1;
    s->addr = r->addr;
    sipua_copy_text(s->events[0], sizeof s->events[0], r->event);
    char pkg[SIPEVNOTIFY_TEXT];
    packageOf(r->event, pkg, sizeof pkg);
    s->eventCount = 1;
    // The bare package is kept as a second text only when the event has parameters:
    // "presence;id=7" stores both forms, "presence" just the one.
    if (strcmp(pkg, r->event)) {
      sipua_copy_text(s->events[1], sizeof s->events[1], pkg);
      s->eventCount = 2;
    }
    s->expires = r->expires;
    memcpy(s->ids, r->ids, sizeof s->ids);
    // Three quarters of the delay, so that the coarse tick still sends in time: a delay of 60
    // gives 45, which the ticks take to 35, 25, 15 and 5, and below 10 it is sent.
    s->countdown = (r->delay * 3) >> 2;
    SIPAUTH_lctx_reset(&s->lctx);
    if (!SIPUTILS_copyBody(&s->body, &r->body)) {
      sendSubRej(ctx, p, r->ids, 400, "invalid body", r->addr.toUri);
      freeSub(*s);
      return;
    }
    SIPUTILS_makeTag(s->fromTag, sizeof s->fromTag);
    if (!newCallId(p, s->callId, sizeof s->callId)) {
      sendSubRej(ctx, p, r->ids, 400, "trying to send invalid SIP message", r->addr.toUri);
      freeSub(*s);
      return;
    }
    // A new subscription with expires 0 is a one-time fetch of the state: it is sent once and its
    // entry freed with the answer.
    if (r->expires == 0)
      s->bReleaseAfterResponse = 1;
    // bPendingSend stays 0 for a delayed one, so another entry's turn cannot send it early. Since
    // bSent is also 0, an unsubscribe during the delay frees it without a message.
    if (r->delay != 0) {
      yv_log_print(p->pLog, 7, "Subscribe registered, will be sent within %d seconds", r->delay);
      return;
    }
    s->bPendingSend = 1;
  } else {
    if (r->expires != 0)
      s->expires = r->expires;
    // The subscription exists already, so a changed interval goes out with the next tick, and
    // reports carry the ids of the latest request from here on.
    s->countdown = 0;
    memcpy(s->ids, r->ids, sizeof s->ids);
    // The tick passes over entries that await an answer; cleared, this one is picked up again.
    s->bAwaiting = 0;
    if (r->expires == 0) {
      // The entry is kept for now, as the notifier still owes a last NOTIFY. That one is handed up
      // with the state "terminated", whatever its header says.
      s->bReportTerminated = 1;
      s->bPendingSend = 1;
    }
  }
  sipevnotify_send_next_subscribe(ctx, p);
}

namespace
{

// Sends the subscription once more with expires 0 and frees it after the answer. One that never
// went out under its Call-ID (held back by its delay, or made anew after a refusal and waiting
// for its interval) exists at no notifier: it is freed, since a SUBSCRIBE with expires 0 in a
// new dialog would ask the notifier for a one-time fetch of the state instead.
void sipevnotify_unsubscribe(FsmContext *ctx, SipEvNotifyPriv *p, SipEvNotifySubscription &s)
{
  if (!s.bSent) {
    freeSub(s);
    return;
  }
  s.bPendingSend = 1;
  // This flag does two things: it makes the next SUBSCRIBE carry expires 0, and it makes the
  // answer to it free the entry, whatever the status.
  s.bReleaseAfterResponse = 1;
  sipevnotify_send_next_subscribe(ctx, p);
}

} // namespace

void SIPEVNOTIFY_unsubscribe(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *r = sipua_payload<SipEvNotifyUnSubscribeReq>(ctx);
  if (!r)
    return;
  r->event[sizeof r->event - 1] = '\0';
  SipEvNotifySubscription *s = findSub(p, r->addr, r->event);
  if (s) {
    yv_log_print(p->pLog, 6, "SipEvNotify - Unsubsribing to %s", s->addr.toUri);
    sipevnotify_unsubscribe(ctx, p, *s);
  } else {
    yv_log_print(p->pLog, 6, "Could not find subscription and therefore not release it (%s/%s)",
                 r->event, r->addr.toUri);
  }
  // The parent gets its confirmation whether or not a subscription was found, and without waiting
  // for the notifier.
  int32_t zero = 0;
  sipua_send_struct(ctx, SipEvNotify_Un_Subscribe_Cnf, p->parentAddr, zero);
}

void SIPEVNOTIFY_Active_doSipEvNotifySubscribeRes(FsmContext *, SipEvNotifyPriv *p, void *)
{
  yv_log_print(p->pLog, 7, "SipEvNotify_Active_doSipEvNotifySubscribeRes - unknown subscription");
}

// Uses only the cookie from the message. The entry it belongs to has its CSeq raised by one, so
// that its next request does not repeat a number already used on the wire.
void SIPEVNOTIFY_setCSeq(FsmContext *, SipEvNotifyPriv *p, void *pMsg)
{
  if (!pMsg)
    return;
  SipUaSetCSeq s;
  memcpy(&s, pMsg, sizeof s);
  if (SipEvNotifySubscription *sub = subByCookie(p, s.tuCookie)) {
    sub->cseq++;
    yv_log_print(p->pLog, 7, "SipEvNotify - Cseq has been incremented for subscribe, -> %d",
                 sub->cseq);
  } else if (SipEvNotifyPublication *pub = pubByCookie(p, s.tuCookie)) {
    pub->cseq++;
    yv_log_print(p->pLog, 7, "SipEvNotify - Cseq has been incremented for publish, -> %d",
                 pub->cseq);
  }
}

void SIPEVNOTIFY_Active_doSIPTransCnf(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  const SipMsg *m = &t->msg;
  if (!SipMsg_hasHeader(m, SIP_HDR_CSEQ)) {
    yv_log_print(p->pLog, 4,
                 "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransCnf: Received sipMsg without CSEQ!");
    return;
  }
  // A response has no method of its own; the CSeq header tells what it answers.
  int method = SipMsg_cseqMethodId(m);
  if (method == SIP_METHOD_PUBLISH) {
    sipevnotify_publish_response(ctx, p, t);
    return;
  }
  if (method != SIP_METHOD_SUBSCRIBE)
    return;
  // Cleared before the owner is looked up: even an answer that belongs to no entry any more has
  // ended the one transaction, and the queue must move on.
  p->bTransOutstanding = 0;
  SipEvNotifySubscription *s = subByCookie(p, t->tuCookie);
  if (!s) {
    unregCheck(ctx, p);
    sipevnotify_send_next_subscribe(ctx, p);
    return;
  }
  int status = SipMsg_statusCode(m);
  // Whatever the answer to a removal, the user has dropped it: never re-created.
  if (s->bReleaseAfterResponse) {
    // Freed before unregCheck, which would otherwise still count this entry as one to wait for.
    freeSub(*s);
    unregCheck(ctx, p);
    sipevnotify_send_next_subscribe(ctx, p);
    return;
  }
  // From here on the notifier holds the subscription, so an un-registration has to wait for its
  // removal to be answered.
  if (status >= 200 && status < 300)
    s->bAccepted = 1;
  unregCheck(ctx, p);
  takeRoutes(s->routes, m);
  // Lets the parent be told once per SUBSCRIBE sent. The cleared flag also makes the tick count
  // this entry down again.
  if (s->bAwaiting) {
    s->bAwaiting = 0;
    if (status >= 200 && status < 300) {
      const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
      // Refreshed after three quarters of the granted time, so 600 s give 450; without an Expires
      // header after the full requested interval.
      s->countdown = ex ? int32_t((ex->u.number * 3) >> 2) : s->expires;
      SipEvNotifySubscribeCnf c;
      memset(&c, 0, sizeof c);
      memcpy(c.ids, s->ids, sizeof c.ids);
      c.local = t->local;
      c.remote = t->remote;
      c.bSecure = t->bSecure;
      sipua_copy_text(c.toUri, sizeof c.toUri, s->addr.toUri);
      sipua_send_struct(ctx, SipEvNotify_Subscribe_Cnf, p->parentAddr, c);
    }
  }
  const char *fromTag, *toTag;
  SipMsg_tags(m, &fromTag, &toTag);
  // The notifier's tag completes the dialog: later requests carry it, and NOTIFYs are checked
  // against it.
  if (toTag)
    sipua_copy_text(s->toTag, sizeof s->toTag, toTag);
  s->bPendingSend = 0;
  const SipHeader *ra = SipMsg_constHeader(m, SIP_HDR_RETRY_AFTER);
  const SipHeader *minExp = SipMsg_constHeader(m, SIP_HDR_MIN_EXPIRES);
  if (status == 403) {
    yv_log_print(p->pLog, 6, "Got 403 forbidden on Subscribe");
    // A 403 is final. A new try would meet the same answer, so the parent is told and the entry
    // freed.
    sipevnotify_reject(ctx, p, *s, status, SipMsg_reasonPhrase(m));
  } else if (status == 423 && minExp) {
    // The longer interval the notifier asks for is taken over, and the next tick sends the
    // SUBSCRIBE with it.
    s->expires = int32_t(minExp->u.number);
    s->countdown = 0;
  } else if (status == 480 || status == 500 || status == 503) {
    // With a Retry-After the entry stays and waits that long; without one the notifier gives no
    // hope of a later try, and the parent is told.
    if (ra)
      s->countdown = int32_t(ra->u.number);
    else
      sipevnotify_reject(ctx, p, *s, status, SipMsg_reasonPhrase(m));
  } else if (status >= 300) {
    // Any other refusal, 481 among them, ends the dialog but not the wish of the user, so it goes
    // on in a new one. For a profile the parent has to know, as the sign-in may depend on it.
    if (isUaProfile(*s))
      sipevnotify_reject(ctx, p, *s, status, SipMsg_reasonPhrase(m));
    else
      sipevnotify_recreate(ctx, p, *s);
  }
  // The entry may be freed by now, so nothing below the branches may use it. After
  // sipevnotify_recreate this call finds the queue already served and does no harm.
  sipevnotify_send_next_subscribe(ctx, p);
}

void SIPEVNOTIFY_Active_doSIPTransAuthChallenge(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *c = sipua_payload<SipTransAuthChallenge>(ctx);
  if (!c)
    return;
  const SipMsg *resp = &c->response;
  if (!SipMsg_hasHeader(resp, SIP_HDR_CSEQ)) {
    yv_log_print(p->pLog, 4,
                 "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Received sipMsg "
                 "without CSEQ!");
    return;
  }
  int method = SipMsg_cseqMethodId(resp);
  SipAuthUser *user = SIPAUTH_stackUser();
  bool bStale = SIPAUTH_isStale(resp);
  if (method == SIP_METHOD_SUBSCRIBE) {
    // The challenge ended the transaction. It is set again below only if the request is really
    // repeated.
    p->bTransOutstanding = 0;
    SipEvNotifySubscription *s = subByCookie(p, c->tuCookie);
    if (!s) {
      const SipHeader *cs = SipMsg_constHeader(resp, SIP_HDR_CSEQ);
      yv_log_print(p->pLog, 4,
                   "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Could not find "
                   "subscriber for CSEQ %d!",
                   cs ? int(cs->u.cseq.seq) : -1);
      sipevnotify_send_next_subscribe(ctx, p);
      return;
    }
    // No SUBSCRIBE of this entry is waiting for an answer, so none is repeated; the challenge is
    // passed up as a refusal and the entry stays.
    if (!s->bAwaiting) {
      sendSubRej(ctx, p, s->ids, SipMsg_statusCode(resp), SipMsg_reasonPhrase(resp), s->addr.toUri);
      sipevnotify_send_next_subscribe(ctx, p);
      return;
    }
    // A repeat with credentials is a new request and needs a higher CSeq.
    s->cseq++;
    SipMsg *m = new SipMsg;
    int32_t expires = s->bReleaseAfterResponse || s->bReportTerminated ? 0 : s->expires;
    // A second challenge after credentials were sent means they are wrong, and repeating them
    // would go round for ever. A stale one only asks for a new nonce and may be answered again.
    // The message is built before the credentials, which are worked out for it.
    bool ok = !(s->bAuthSent && !bStale) && user &&
              sipevnotify_build_subscribe(p, *s, m, expires) &&
              SIPAUTH_lctx_401(resp, user, &s->lctx, nullptr, m) &&
              SIPAUTH_Msg_addAuth(m, &s->lctx.header);
    if (ok) {
      p->bTransOutstanding = 1;
      s->tuCookie = sipevnotify_send_tu(ctx, p, m, s->addr.profileIndex);
      s->bAuthSent = 1;
    } else {
      yv_log_print(p->pLog, 4, "SipEvNotify() SIPAUTH_lctx_401 (SUBSCRIBE)- FAILED!");
      // Read before sipevnotify_reject, which wipes the entry.
      bool bDrop = s->bReleaseAfterResponse;
      sipevnotify_reject(ctx, p, *s, SipMsg_statusCode(resp), SipMsg_reasonPhrase(resp));
      // The dropped entry may have been the last one the un-registration was waiting for.
      if (bDrop)
        unregCheck(ctx, p);
      sipevnotify_send_next_subscribe(ctx, p);
    }
    delete m;
    return;
  }
  if (method == SIP_METHOD_PUBLISH) {
    SipEvNotifyPublication *s = pubByCookie(p, c->tuCookie);
    if (!s) {
      yv_log_print(p->pLog, 6, "SipEvnotify AuthChallenge:Not my publish ?");
      return;
    }
    s->cseq++;
    SipMsg *m = new SipMsg;
    // The same rule as for a SUBSCRIBE: one answer per PUBLISH unless the nonce was stale. The
    // body is handed to the authentication too.
    bool ok = !(s->bAuthSent && !bStale) && user && SIPEVNOTIFY_initPublish(p, *s, m, s->expires) &&
              SIPAUTH_lctx_401(resp, user, &s->lctx, &s->body, m) &&
              SIPAUTH_Msg_addAuth(m, &s->lctx.header);
    if (ok) {
      s->tuCookie = sipevnotify_send_tu(ctx, p, m, s->addr.profileIndex);
      s->bAuthSent = 1;
    } else {
      yv_log_print(p->pLog, 4, "SipEvNotify() SIPAUTH_lctx_401/407 (PUBLISH) - FAILED!");
      // The publication stays in use. No longer outstanding, it can be sent again by the tick, and
      // sendPublish then clears bAuthSent for a new attempt.
      s->bOutstanding = 0;
      publishRej(ctx, p, 0, s->id3, SipMsg_statusCode(resp), SipMsg_reasonPhrase(resp));
    }
    delete m;
    return;
  }
  yv_log_print(p->pLog, 4,
               "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Received challenge for "
               "unknown METHOD %d",
               method);
}

// Called when a request got no answer from the far side at all, so there is a cause but no
// response to read.
void SIPEVNOTIFY_transRej(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *r = sipua_payload<SipTransRej>(ctx);
  if (!r)
    return;
  p->bTransOutstanding = 0;
  unregCheck(ctx, p);
  if (SipEvNotifySubscription *s = subByCookie(p, r->tuCookie)) {
    s->bPendingSend = 0;
    yv_log_print(p->pLog, 6, "rejected transmission:transid %d ", r->transId);
    // A removal that failed is simply forgotten, and a failed profile subscription is reported.
    // Other entries are set up anew and wait a full interval before their next try.
    if (isUaProfile(*s) || s->bReleaseAfterResponse) {
      bool bDrop = s->bReleaseAfterResponse;
      if (bDrop)
        freeSub(*s);
      else
        sipevnotify_reject(ctx, p, *s, r->cause, "unable to connect");
      // Checked once more because an entry has just been freed, which may complete the
      // un-registration.
      unregCheck(ctx, p);
    } else {
      sipevnotify_recreate(ctx, p, *s);
    }
    sipevnotify_send_next_subscribe(ctx, p);
    return;
  }
  if (SipEvNotifyPublication *s = pubByCookie(p, r->tuCookie)) {
    yv_log_print(p->pLog, 6, "rejected Publish transmission:transid %d ", s->id3);
    // The report comes before freePub since it takes both ids from the entry. Freed, the
    // publication is no longer refreshed; the parent has to publish again.
    publishRej(ctx, p, s->id1, s->id3, r->cause, "no reponse from server");
    freePub(*s);
    return;
  }
  yv_log_print(p->pLog, 6, "SipEvNotify TransRej: Unknown message is rejected. Ignoring");
}

namespace
{

// Hands a NOTIFY's content to the parent; an empty one of a user-agent profile is a refusal.
void sipevnotify_deliver_notify(FsmContext *ctx, SipEvNotifyPriv *p, SipEvNotifySubscription &s,
                                const SipMsg *m, const char *event, const SipHeader *ss)
{
  if (m->pBody && m->contentLength >= SIP_BODY_MAX) {
    yv_log_print(p->pLog, 4, "SipEvNotify() NOTIFY body of %u bytes not delivered",
                 unsigned(m->contentLength));
  } else if ((m->contentLength == 0 || !m->pBody) && isUaProfile(s)) {
    // The parent sees the same kind of report as for a refused SUBSCRIBE, with a hint at the login
    // data. The entry itself is not freed by it.
    sendSubRej(ctx, p, s.ids, 403, "Check username / password", s.addr.toUri);
  } else {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipEvNotifyEventInd));
    if (pBuf) {
      auto *e = static_cast<SipEvNotifyEventInd *>(MsgBuf_getData(pBuf));
      memset(static_cast<void *>(e), 0, sizeof *e);
      memcpy(e->ids, s.ids, sizeof e->ids);
      sipua_copy_text(e->event, sizeof e->event, event);
      if (!SipBody_setText(&e->body, m->pBody, m->pBody ? m->contentLength : 0)) {
        yv_log_print(p->pLog, 4, "SipEvNotify() no memory for a NOTIFY body of %u bytes",
                     unsigned(m->contentLength));
        // The record was not sent, so the buffer is still ours and has to be given back.
        sys_freeBuf(pBuf);
        return;
      }
      if (s.bReportTerminated) {
        // The user ended this subscription, so the parent reads "terminated" even if the notifier
        // wrote something else. The flag is used up by it, and a further NOTIFY would show its own
        // state again.
        sipua_copy_text(e->subscriptionState, sizeof e->subscriptionState, "terminated");
        s.bReportTerminated = 0;
      } else if (ss && (ss->flags & 1)) {
        sipua_copy_text(e->subscriptionState, sizeof e->subscriptionState, ss->u.pText);
      }
      int nci = SipMsg_count(m, SIP_HDR_CALL_INFO);
      // Of several Call-Info entries the last one counts; its raw text is preferred to the bare
      // URI.
      const SipHeader *ci = nci ? SipMsg_constListValue(m, SIP_HDR_CALL_INFO, nci - 1) : nullptr;
      if (ci && (ci->flags & 2))
        sipua_copy_text(e->callInfo, sizeof e->callInfo, ci->u.callInfo.pRaw);
      else if (ci && (ci->flags & 1))
        sipua_copy_text(e->callInfo, sizeof e->callInfo, ci->u.callInfo.pUri);
      const SipHeader *ct = SipMsg_constHeader(m, SIP_HDR_CONTENT_TYPE);
      // A multipart body cannot be taken apart without this parameter, and the Content-Type header
      // itself is not handed up.
      const char *b =
          ct ? SipParamList_value(&ct->params, const_cast<StrPool *>(&m->pool), "boundary", false)
             : nullptr;
      sipua_copy_text(e->boundary, sizeof e->boundary, b);
      fsm_sendMsg(ctx, SipEvNotify_Event_Ind, p->parentAddr.specId, p->parentAddr.ind, pBuf);
    }
  }
}

} // namespace

void SIPEVNOTIFY_Active_doSIPTransInd(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t || !t->msg.bIsRequest)
    return;
  const SipMsg *m = &t->msg;
  int method = SipMsg_methodIdOf(m);
  if (method != SIP_METHOD_NOTIFY && method != SIP_METHOD_BENOTIFY) {
    yv_log_print(p->pLog, 6,
                 "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransInd: Received MSG \"%s\", expected "
                 "\"NOTIFY\" or \"BENOTIFY\"",
                 SipMsg_method(m) ? SipMsg_method(m) : "");
    answer(ctx, p, t, 405, "Method not allowed", 0);
    return;
  }
  // A BENOTIFY is a NOTIFY that wants no response, so each answer from here on depends on this
  // flag.
  bool bBenotify = method == SIP_METHOD_BENOTIFY;
  const char *event = headerText(m, SIP_HDR_EVENT);
  const char *callId = headerText(m, SIP_HDR_CALL_ID);
  if (!event) {
    yv_log_print(p->pLog, 7,
                 "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransInd: Received NOTIFY without Event!");
    if (!bBenotify)
      answer(ctx, p, t, 500, "Missing event", 0);
    return;
  }
  if (!callId) {
    yv_log_print(p->pLog, 7,
                 "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransInd: Received NOTIFY without CallId!");
    if (!bBenotify)
      answer(ctx, p, t, 500, "Missing CallId", 0);
    return;
  }
  // Exact Call-ID and tags: our From tag is the NOTIFY's To tag; the notifier's tag, once
  // learned, must be its From tag.
  const char *fromTag, *toTag;
  // The sides are swapped compared with our SUBSCRIBE: the notifier sends, so its tag is in From
  // and ours in To.
  SipMsg_tags(m, &fromTag, &toTag);
  SipEvNotifySubscription *s = nullptr;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES && !s; i++) {
    SipEvNotifySubscription &x = p->pSubs[i];
    if (!x.bUsed || strcmp(x.callId, callId) || !hasEvent(x, event))
      continue;
    if (!toTag || strcmp(toTag, x.fromTag))
      continue;
    // The first NOTIFY may overtake the answer to the SUBSCRIBE. The notifier's tag is unknown
    // then and is not compared; it is learned from this request further down.
    if (x.toTag[0] && (!fromTag || strcmp(fromTag, x.toTag)))
      continue;
    s = &x;
  }
  if (!s) {
    yv_log_print(p->pLog, 6, "SipEvNotify() Could not find user for Event: %s", event);
    if (!bBenotify)
      answer(ctx, p, t, 481, "Subscription does not exist", 0);
    return;
  }
  const SipHeader *ss = SipMsg_constHeader(m, SIP_HDR_SUBSCRIPTION_STATE);
  if (!bBenotify && !ss) {
    answer(ctx, p, t, 400, "Missing Subscription-State", 0);
    return;
  }
  // A body the event record cannot hold whole is refused, not passed on cut.
  if (m->pBody && m->contentLength >= SIP_BODY_MAX) {
    yv_log_print(p->pLog, 4, "SipEvNotify() NOTIFY with a body of %u bytes refused (at most %d)",
                 unsigned(m->contentLength), SIP_BODY_MAX - 1);
    if (!bBenotify)
      answer(ctx, p, t, 413, "Request Entity Too Large", 0);
    return;
  }
  if (!s->toTag[0] && fromTag)
    sipua_copy_text(s->toTag, sizeof s->toTag, fromTag);
  // A NOTIFY proves that the notifier took the subscription, even when the answer to the SUBSCRIBE
  // has not come yet.
  s->bAccepted = 1;
  sipevnotify_deliver_notify(ctx, p, *s, m, event, ss);
  if (bBenotify)
    return;
  // The cookie carries the slot number, so this must come before the entry is freed below.
  answer(ctx, p, t, 200, "OK", sip_tu_cookie(TU_EVNOTIFY, ctx->ind, s->index));
  // The notifier has ended the subscription, so no SUBSCRIBE with expires 0 is needed and the slot
  // is free at once.
  if (ss && (ss->flags & 1) && !strcmp(ss->u.pText, "terminated")) {
    freeSub(*s);
    unregCheck(ctx, p);
  }
}

// ---- publications

void SIPEVNOTIFY_publish(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  auto *r = sipua_payload<SipEvNotifyPublishReq>(ctx);
  if (!r)
    return;
  r->event[sizeof r->event - 1] = '\0';
  r->addr.toUri[sizeof r->addr.toUri - 1] = '\0';
  // The target URI alone identifies a publication; the event is not compared.
  SipEvNotifyPublication *s = nullptr;
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS && !s; i++)
    if (p->pPubs[i].bUsed && sipua_uri_equal(p->pPubs[i].addr.toUri, r->addr.toUri))
      s = &p->pPubs[i];
  if (r->expires == 0) {
    // The removal is sent, so the server drops the state now, not at its expiry.
    if (s) {
      s->cseq++;
      // The entry is freed right behind the request. Its answer then matches no cookie and is only
      // logged.
      sendPublish(ctx, p, *s, 0);
      freePub(*s);
    }
    return;
  }
  // The text has to be exactly as long as the length says: a NUL inside, or a length at or above
  // the limit, is refused instead of being sent cut.
  if (r->body.length >= SIP_BODY_MAX ||
      strnlen(SipBody_text(&r->body), SIP_BODY_MAX) != r->body.length) {
    publishRej(ctx, p, 0, r->ids[2], 400, "invalid body");
    return;
  }
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS && !s; i++)
    if (!p->pPubs[i].bUsed)
      s = &p->pPubs[i];
  if (!s) {
    yv_log_print(p->pLog, 4, "SipEvNotify(), unable to allocate a publication\n");
    publishRej(ctx, p, 0, r->ids[2], 0, "unable to allocate a publication");
    return;
  }
  // An entry that is used again gets a new Call-ID, From tag and CSeq as well. Its entity tag is
  // kept on purpose of the protocol: it names the state on the server, not the dialog, so the new
  // PUBLISH replaces that state.
  p->cseqBase += 100;
  s->cseq = p->cseqBase;
  s->bUsed = 1;
  s->addr = r->addr;
  sipua_copy_text(s->event, sizeof s->event, r->event);
  s->expires = r->expires;
  s->countdown = r->expires;
  s->id1 = r->ids[0];
  s->id3 = r->ids[2];
  s->bOutstanding = 0;
  SIPAUTH_lctx_reset(&s->lctx);
  SIPUTILS_copyBody(&s->body, &r->body);
  SIPUTILS_makeTag(s->fromTag, sizeof s->fromTag);
  s->toTag[0] = '\0';
  if (!newCallId(p, s->callId, sizeof s->callId)) {
    publishRej(ctx, p, 0, r->ids[2], 400, "trying to send invalid SIP message");
    freePub(*s);
    return;
  }
  sendPublish(ctx, p, *s, s->expires);
}

// ---- timers and un-registration

namespace
{

// Every 10 s: refreshes the subscriptions and publications that are about to expire.
void sipevnotify_tick(FsmContext *ctx, SipEvNotifyPriv *p)
{
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    SipEvNotifySubscription &s = p->pSubs[i];
    if (!s.bUsed || s.bAwaiting)
      continue;
    // Stops at 0 instead of going negative: 25 becomes 15, then 5, and from 10 or less it is 0.
    s.countdown = s.countdown > 10 ? s.countdown - 10 : 0;
    if (s.countdown < 10) {
      s.bPendingSend = 1;
      // Only the first call of the round gets through while a SUBSCRIBE is under way; the others
      // stay marked and follow one by one.
      sipevnotify_send_next_subscribe(ctx, p);
    }
  }
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++) {
    SipEvNotifyPublication &s = p->pPubs[i];
    if (!s.bUsed)
      continue;
    if (s.expires == 0) {
      freePub(s);
      continue;
    }
    s.countdown = s.countdown > 10 ? s.countdown - 10 : 0;
    // One PUBLISH per entry at a time: a second one sent before the answer would still carry the
    // old entity tag.
    if (s.countdown <= 10 && !s.bOutstanding) {
      s.cseq++;
      sendPublish(ctx, p, s, s.expires);
    }
  }
}

} // namespace

void SIPEVNOTIFY_timeout(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  p->tickTimer = 0;
  // Keeps a lost answer from blocking the queue for good: after one tick at most the next
  // SUBSCRIBE may go out.
  p->bTransOutstanding = 0;
  // The timer is not started again during an un-registration, so no refresh can revive what is
  // being removed.
  if (p->bUnregistering)
    return;
  sipevnotify_tick(ctx, p);
  sipua_restart_timer(ctx, &p->tickTimer, 1000, SipEvNotify_Timeout);
}

void SIPEVNOTIFY_cleanupTimeout(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  p->cleanupTimer = 0;
  p->bTransOutstanding = 0;
  // The wait is over although removals are still unanswered. SipUa gets its confirmation here
  // unless unregCheck has already sent it.
  if (p->bUnregistering && !p->bUnregCnfSent) {
    p->bUnregCnfSent = 1;
    fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  }
}

void SIPEVNOTIFY_unregister(FsmContext *ctx, SipEvNotifyPriv *p, void *)
{
  yv_log_print(p->pLog, 7, "SIPEVNOTIFY_Active_doSIPUnRegisterAndUnSubscribeReq");
  p->bUnregCnfSent = 0;
  // The first removal goes out from within the loop; the rest are marked and follow as answers
  // come in.
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    SipEvNotifySubscription &s = p->pSubs[i];
    if (s.bUsed)
      sipevnotify_unsubscribe(ctx, p, s);
  }
  for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++) {
    SipEvNotifyPublication &s = p->pPubs[i];
    if (!s.bUsed)
      continue;
    s.cseq++;
    // Publications are withdrawn without waiting: the entry is freed at once and unregCheck does
    // not look at them.
    sendPublish(ctx, p, s, 0);
    freePub(s);
  }
  // 3 s for the notifiers to answer. It has to be started before unregCheck below, which stops it
  // again when there is nothing to wait for.
  sipua_restart_timer(ctx, &p->cleanupTimer, 300, SipEvNotify_Cleanup_Timeout);
  p->bUnregistering = 1;
  sipevnotify_send_next_subscribe(ctx, p);
  unregCheck(ctx, p);
}

void SIPEVNOTIFY_dump(FsmContext *, SipEvNotifyPriv *p, void *)
{
  printf("***SIPEVENTNOTIFY ListData***\n");
  printf("MAX_EVNOTIFY_ENTRIES = %d\n\n", MAX_EVNOTIFY_ENTRIES);
  printf("Active entries:\n--------------\n");
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++) {
    const SipEvNotifySubscription &s = p->pSubs[i];
    if (!s.bUsed)
      continue;
    for (int k = 0; k < s.eventCount && k < 2; k++)
      printf("[%d] event:\"%s\" timeout: %d announce: %s\n", i, s.events[k], s.countdown,
             s.bAnnounce ? "YES" : "NO");
  }
}
