/*
 * Writes the SIP messages of a dialog and reads a few values back out of received ones. Headers
 * written here are mostly formatted as text and run through the message decoder, so a value that
 * does not parse fails the build. In-dialog requests start from the template p->tmpl, CANCEL and
 * ACK from the stored p->invite, and a response from the request it answers. The builders chain
 * their steps on one bool, and a message is fit to send only when that is true. The reading half
 * covers session-timer headers, display text and the reason of a CANCEL.
 */
#include "sipdialogmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <strings.h>

#include "serverprops.h"
#include "siptext.h"
#include "siptok.h"
#include "siputils.h"

// One header value per row, shared by every dialog. The count must not exceed
// SIPDIALOG_ALLOW_EVENTS and each row has to end in a NUL, because sipdialog_add_cap_headers walks
// the rows by the count alone.
char g_sipDialogAllowEvents[SIPDIALOG_ALLOW_EVENTS][256];
int g_sipDialogAllowEventCount = 0;

bool sipdialog_add_line(SipMsg *pMsg, const char *pFormat, ...)
{
  char line[4096];
  va_list ap;
  va_start(ap, pFormat);
  // CR, LF and NUL still have to follow the text. With a limit of 4094 the longest accepted text
  // has 4093 characters, so the three land on positions 4093 to 4095, the last ones of the array.
  // Longer text is refused, not cut.
  int n = vsnprintf(line, sizeof line - 2, pFormat, ap);
  va_end(ap);
  if (n < 0 || n >= int(sizeof line) - 2)
    return false;
  // One header line only: a line break inside a value never becomes a second header.
  if (strpbrk(line, "\r\n"))
    return false;
  line[n] = '\r';
  line[n + 1] = '\n';
  line[n + 2] = '\0';
  // Decoder errors collect in this scratch pool and go away with it; the caller learns only that
  // the line failed.
  char errBuf[256];
  StrPool errPool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  Lexer lx;
  SipTok_initLexer(&lx, line, n + 2, &errPool);
  return SipMsg_decodeHeaderLine(pMsg, &lx) == SIPMSG_HDR_STORED && SipMsg_isValid(pMsg);
}

// A URI that is too long or holds a line break is refused before decoding: cut short it would name
// another target, and a break would start a header of its own.
bool sipdialog_set_request_line(SipMsg *pMsg, const char *pMethod, const char *pUri)
{
  char line[1200];
  int n = snprintf(line, sizeof line, "%s %s SIP/2.0", pMethod, pUri);
  if (n <= 0 || n >= int(sizeof line) || strpbrk(line, "\r\n"))
    return false;
  return SipMsg_decodeStartLineText(pMsg, line, n);
}

// The tables give the names and their order, while SipMsg_isAllowed and SipMsg_isSupported decide
// which of them are listed. An empty list yields no header at all. One failed line does not stop
// the following ones, but it makes the result false.
bool sipdialog_add_cap_headers(SipMsg *pMsg)
{
  char allow[256] = "", supported[512] = "";
  for (const SipCapEntry &e : g_sipAllowTable)
    if (SipMsg_isAllowed(e.pName)) {
      if (allow[0])
        g_strlcat(allow, ", ", sizeof allow);
      g_strlcat(allow, e.pName, sizeof allow);
    }
  for (const SipCapEntry &e : g_sipSupportedTable)
    if (SipMsg_isSupported(e.pName)) {
      if (supported[0])
        g_strlcat(supported, ", ", sizeof supported);
      g_strlcat(supported, e.pName, sizeof supported);
    }
  bool ok = true;
  if (allow[0])
    ok &= sipdialog_add_line(pMsg, "Allow: %s", allow);
  if (supported[0])
    ok &= sipdialog_add_line(pMsg, "Supported: %s", supported);
  for (int i = 0; i < g_sipDialogAllowEventCount; i++)
    ok &= sipdialog_add_line(pMsg, "Allow-Events: %s", g_sipDialogAllowEvents[i]);
  return ok;
}

// Types 0 and 2 use the IPv4 address and type 1 the IPv6 one. There is no falling back from one
// family to the other: an unset address is an error, so no message leaves with an address the peer
// cannot answer to.
bool SIPDIALOG_getSelfAddr(const SipDialogPriv *p, char *pBuf, size_t size)
{
  const NetAddr *a;
  switch (p->ipType) {
  case 0:
  case 2:
    a = &p->ipv4;
    break;
  case 1:
    a = &p->ipv6;
    break;
  case -1:
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) IP address type undefined (SIPDIALOG_getSelfAddr)",
                 p->hdr.userID, p->hdr.stackID);
    return false;
  default:
    yv_log_print(p->pLog, 4,
                 "SipDialog(ui=%d,s=%d) IP address type unknown (FIX ME!) (SIPDIALOG_getSelfAddr)",
                 p->hdr.userID, p->hdr.stackID);
    return false;
  }
  if (a->type == NETADDR_TYPE_UNSET) {
    yv_log_print(p->pLog, 4, "SipDialog(ui=%d,s=%d) missing interface IP config", p->hdr.userID,
                 p->hdr.stackID);
    return false;
  }
  char ip[NETADDR_STRLEN];
  if (!NetAddr_toString(a, ip, sizeof ip, false))
    return false;
  // An IPv6 address goes in brackets, as its colons would otherwise read as the start of a port.
  int n = a->type == NETADDR_TYPE_IPV6 ? snprintf(pBuf, size, "[%s]", ip)
                                       : snprintf(pBuf, size, "%s", ip);
  return n > 0 && size_t(n) < size;
}

// Address and tag are made before the old Via list is removed, so a failure there leaves the
// message as it was. Each call makes a new branch and thereby a new transaction, which is why
// sipdialog_build_cancel does not use it.
bool sipdialog_add_via(const SipDialogPriv *p, SipMsg *pMsg, char *pBranch, size_t size)
{
  char host[NETADDR_STRLEN + 2];
  if (!SIPDIALOG_getSelfAddr(p, host, sizeof host))
    return false;
  char tag[64];
  if (!SIPUTILS_makeTag(tag, sizeof tag))
    return false;
  char branch[80];
  // z9hG4bK is the fixed start that RFC 3261 asks of a branch; it tells the peer that the branch
  // alone identifies the transaction.
  snprintf(branch, sizeof branch, "z9hG4bK%s", tag);
  const char *tr = p->defaultTransport == SIP_DEFAULT_TRNSP_TCP   ? "TCP"
                   : p->defaultTransport == SIP_DEFAULT_TRNSP_TLS ? "TLS"
                                                                  : "UDP";
  SipMsg_removeList(pMsg, SIP_HDR_VIA);
  if (!sipdialog_add_line(pMsg, "Via: SIP/2.0/%s %s;branch=%s", tr, host, branch))
    return false;
  if (pBranch)
    g_strlcpy(pBranch, branch, size);
  return true;
}

bool sipdialog_add_contact(const SipDialogPriv *p, SipMsg *pMsg)
{
  SipMsg_removeList(pMsg, SIP_HDR_CONTACT);
  if (p->gruu[0])
    return sipdialog_add_line(pMsg, "Contact: <%s>", p->gruu);
  if (!p->ownContact[0])
    return false;
  const char *tr = p->defaultTransport == SIP_DEFAULT_TRNSP_TCP   ? ";transport=tcp"
                   : p->defaultTransport == SIP_DEFAULT_TRNSP_TLS ? ";transport=tls"
                                                                  : "";
  return sipdialog_add_line(pMsg, "Contact: <%s%s>", p->ownContact, tr);
}

// Type and content change together. A body without length or without a type counts as no body and
// clears what the message had, so no Content-Type stays behind without content.
bool sipdialog_set_body(SipMsg *pMsg, const SIP_BODY *pBody)
{
  SipMsg_removeHeader(pMsg, SIP_HDR_CONTENT_TYPE);
  if (!pBody || pBody->length == 0 || !pBody->contentType[0]) {
    SipMsg_setContent(pMsg, nullptr, 0);
    return true;
  }
  if (!sipdialog_add_line(pMsg, "Content-Type: %s", pBody->contentType))
    return false;
  // SipMsg_setContent answers with the length it stored; anything but the full length is a
  // failure.
  return SipMsg_setContent(pMsg, SipBody_text(pBody), pBody->length) == int(pBody->length);
}

// The buffer is emptied first and again when the text does not fit, so after false it holds an
// empty string and not half a URL. The URL has to belong to pMsg, whose pool is used to encode it.
bool sipdialog_url_text(const SipMsg *pMsg, const SipUrl *pUrl, char *pBuf, size_t size)
{
  pBuf[0] = '\0';
  if (!pUrl || !pUrl->pHost)
    return false;
  int n = SipUrl_encodeToBuffer(pUrl, const_cast<StrPool *>(&pMsg->pool), pBuf, int(size), true);
  if (n <= 0 || size_t(n) >= size) {
    pBuf[0] = '\0';
    return false;
  }
  return true;
}

// n counts only for list headers and is ignored for the others. The value is read as a name-addr
// without a look at its kind, so id must name a header of that form.
bool sipdialog_header_url_text(const SipMsg *pMsg, int id, int n, char *pBuf, size_t size)
{
  const SipHeader *h =
      SipMsg_isListHeader(id) ? SipMsg_constListValue(pMsg, id, n) : SipMsg_constHeader(pMsg, id);
  pBuf[0] = '\0';
  if (!h || !(h->flags & 1))
    return false;
  return sipdialog_url_text(pMsg, &h->u.nameAddr.url, pBuf, size);
}

namespace
{

// Replaces the target header, if there is one. Unlike copyPresent, a source without the header is
// a failure here, because the ACK cannot do without the To of the response.
bool copyHeaderAs(SipMsg *pDst, int dstId, const SipMsg *pSrc, int srcId)
{
  const SipHeader *s = SipMsg_constHeader(pSrc, srcId);
  if (!s)
    return false;
  SipMsg_removeHeader(pDst, dstId);
  SipHeader *d = SipMsg_addHeader(pDst, dstId);
  return d && SipHeader_copy(pDst, d, pSrc, s, srcId);
}

// Copies the headers the source has; an absent one is no failure.
bool copyPresent(SipMsg *pDst, const SipMsg *pSrc, const int *pIds)
{
  bool ok = true;
  for (; *pIds >= 0; pIds++)
    if (SipMsg_hasHeader(pSrc, *pIds))
      ok &= SipMsg_copyHeader(pDst, pSrc, *pIds);
  return ok;
}

// No route at all counts as loose, since there is nothing to rewrite then. The lr parameter is
// looked for in the URL and also behind it, so both <sip:example.com;lr> and <sip:example.com>;lr
// pass.
bool routeIsLoose(const SipMsg *pMsg)
{
  const SipHeader *r = SipMsg_constListValue(pMsg, SIP_HDR_ROUTE, 0);
  return !r || SipUrl_hasParam(&r->u.nameAddr.url, const_cast<StrPool *>(&pMsg->pool), "lr") ||
         SipParamList_has(&r->params, const_cast<StrPool *>(&pMsg->pool), "lr", false);
}

} // namespace

// The caller supplies the CSeq number, and p->tmpl has to hold target, tags, Call-ID and routes
// already. Contact, body and session-timer headers are not set here.
bool sipdialog_build_request(SipDialogPriv *p, SipMsg *m, int methodId, int32_t cseq)
{
  const SipMsg *t = &p->tmpl;
  SipMsg_initRequest(m);
  bool ok = SipMsg_setMethodId(m, methodId) && SipMsg_copyRequestUri(m, t);
  static const int ids[] = {SIP_HDR_FROM, SIP_HDR_TO, SIP_HDR_CALL_ID, SIP_HDR_ROUTE, -1};
  ok = ok && copyPresent(m, t, ids);
  if (ok && !t->requestUri.pHost)
    SIP_WARNING();
  if (ok && SipMsg_count(m, SIP_HDR_ROUTE) > 0 && !routeIsLoose(m)) {
    // Strict routing: the first route becomes the target, ours goes last.
    char target[1024];
    // With target T and routes A, B where A lacks lr, the request goes to A with routes B, T. T is
    // read from the template because the request URI of m is overwritten next, and A is copied
    // before its list entry is removed.
    const SipHeader *r0 = SipMsg_constListValue(m, SIP_HDR_ROUTE, 0);
    ok = sipdialog_url_text(t, &t->requestUri, target, sizeof target) &&
         SipUrl_copy(&m->requestUri, &m->pool, &r0->u.nameAddr.url, &m->pool) &&
         SipMsg_removeListValue(m, SIP_HDR_ROUTE, 0) &&
         sipdialog_add_line(m, "Route: <%s>", target);
  }
  ok = ok && sipdialog_add_line(m, "CSeq: %d %s", cseq, SipMsg_methodName(methodId)) &&
       sipdialog_add_line(m, "Max-Forwards: 70") && sipdialog_add_via(p, m, nullptr, 0) &&
       sipdialog_add_cap_headers(m);
  return ok && SipMsg_isValid(m);
}

// The peer finds the INVITE to cancel by its Via branch, so Via is copied and not made anew. The
// CSeq number stays and only the method changes: an INVITE with CSeq 101 gives "101 CANCEL".
bool sipdialog_build_cancel(const SipDialogPriv *p, SipMsg *m)
{
  const SipMsg *inv = &p->invite;
  SipMsg_initRequest(m);
  static const int ids[] = {SIP_HDR_VIA,     SIP_HDR_FROM,  SIP_HDR_TO,
                            SIP_HDR_CALL_ID, SIP_HDR_ROUTE, -1};
  const SipHeader *cseq = SipMsg_constHeader(inv, SIP_HDR_CSEQ);
  bool ok = cseq && SipMsg_setMethodId(m, SIP_METHOD_CANCEL) && SipMsg_copyRequestUri(m, inv) &&
            copyPresent(m, inv, ids) &&
            sipdialog_add_line(m, "CSeq: %u CANCEL", cseq->u.cseq.seq) &&
            sipdialog_add_line(m, "Max-Forwards: 70");
  return ok && SipMsg_isValid(m);
}

// The To comes from the response because the answering end added its tag there. The CSeq number is
// that of the response, hence of the INVITE, with the method ACK.
bool sipdialog_build_ack(SipDialogPriv *p, const SipMsg *rsp, SipMsg *m)
{
  const SipMsg *inv = &p->invite;
  SipMsg_initRequest(m);
  const SipHeader *cseq = SipMsg_constHeader(rsp, SIP_HDR_CSEQ);
  static const int ids[] = {SIP_HDR_FROM, SIP_HDR_CALL_ID, -1};
  bool ok = cseq && SipMsg_setMethodId(m, SIP_METHOD_ACK) && copyPresent(m, inv, ids) &&
            copyHeaderAs(m, SIP_HDR_TO, rsp, SIP_HDR_TO);
  int rr = SipMsg_count(rsp, SIP_HDR_RECORD_ROUTE);
  if (ok && rr > 0) {
    ok = SipMsg_copyRouteFromRecordRoute(m, rsp, 0, rr, true);
    if (ok && !routeIsLoose(m)) {
      // Strict routing once more: the first route becomes the request URI and the far end's
      // Contact goes to the end of the route list.
      const SipHeader *r0 = SipMsg_constListValue(m, SIP_HDR_ROUTE, 0);
      ok = SipUrl_copy(&m->requestUri, &m->pool, &r0->u.nameAddr.url, &m->pool) &&
           SipMsg_removeListValue(m, SIP_HDR_ROUTE, 0) && SipMsg_addRouteFromContact(m, rsp, 0);
    } else if (ok) {
      // The Contact of the response is the target; without a usable one the URI of the INVITE has
      // to do.
      ok = SipMsg_setRequestUriFromContact(m, rsp, 0) || SipMsg_copyRequestUri(m, inv);
    }
  } else if (ok) {
    ok = SipMsg_setRequestUriFromContact(m, rsp, 0) || SipMsg_copyRequestUri(m, inv);
  }
  // The ACK of a 2xx is a transaction of its own (RFC 3261 17.1.1.3).
  ok = ok && sipdialog_add_line(m, "CSeq: %u ACK", cseq->u.cseq.seq) &&
       sipdialog_add_line(m, "Max-Forwards: 70") && sipdialog_add_via(p, m, nullptr, 0) &&
       sipdialog_add_cap_headers(m);
  return ok && SipMsg_isValid(m);
}

bool sipdialog_build_response(const SipDialogPriv *p, const SipMsg *req, int status,
                              const char *pReason, SipMsg *m)
{
  if (status < 100 || status > 699 || !pReason) {
    SIP_WARNING();
    return false;
  }
  if (!SipMsg_createResponse(m, req, status, pReason))
    return false;
  const char *fromTag, *toTag;
  SipMsg_tags(m, &fromTag, &toTag);
  // Only the called side adds its tag, and only where the To has none: a request inside the dialog
  // already carries it. A 100 goes out without a tag, as it sets up no dialog.
  if (!p->bUac && !toTag && p->localTag[0] && status > 100) {
    SipHeader *to = SipMsg_header(m, SIP_HDR_TO);
    if (!to || !SipParamList_add(&to->params, SipMsg_pool(m), "tag", p->localTag))
      return false;
  }
  return sipdialog_add_cap_headers(m) && SipMsg_isValid(m);
}

// Old values are removed first, so calling it twice does not double the headers. With bInitial
// only the interval is offered and the choice of refresher is left open; bResponse has no effect
// then.
bool sipdialog_add_session_timer(const SipDialogPriv *p, SipMsg *m, bool bInitial, bool bResponse)
{
  if (serverprops_test(&p->props, SESSIONTIMER_UNAWARE))
    return true;
  SipMsg_removeHeader(m, SIP_HDR_SESSION_EXPIRES);
  SipMsg_removeHeader(m, SIP_HDR_MIN_SE);
  if (bInitial)
    return sipdialog_add_line(m, "Session-Expires: %d", p->st.iSessionInterval);
  // Who refreshes, seen from the side that sends the request or the answer.
  const char *refresher;
  // uac and uas refer to this one transaction, not to who placed the call. When we refresh, our
  // own re-INVITE says "uac", while our answer to the peer's re-INVITE says "uas".
  if (bResponse)
    refresher = p->st.bRefresherLocal ? "uas" : "uac";
  else
    refresher = p->st.bRefresherLocal ? "uac" : "uas";
  bool ok = sipdialog_add_line(m, "Session-Expires: %d;refresher=%s", p->st.iSessionInterval,
                               refresher) &&
            sipdialog_add_line(m, "Min-SE: %d", p->st.i422MinSE);
  // A peer without the timer extension would have to refuse a message that requires it, so Require
  // goes only to one that listed the extension.
  if (ok && !serverprops_test(&p->props, NO_REQUIRE_TIMER) &&
      (p->caps.bfRemoteSupported & SIP_REMOTE_SUPPORTED_TIMER))
    ok = sipdialog_add_line(m, "Require: timer");
  return ok;
}

// Turns the headers into plain numbers, with -1 for an absent one, and lets
// sipdialog_refresh_session_timer decide. The far end's capabilities must have been read from the
// message before, as they enter the decision. The timer is not started here: the caller gets the
// interval to run it for.
int32_t SIPDIALOG_refreshSessionTimer(SipDialogPriv *p, const SipMsg *m, bool bUac)
{
  const SipHeader *mse = SipMsg_constHeader(m, SIP_HDR_MIN_SE);
  const SipHeader *se = SipMsg_constHeader(m, SIP_HDR_SESSION_EXPIRES);
  int32_t minSE = mse && (mse->flags & 1) ? int32_t(mse->u.number) : -1;
  int32_t expires = se && (se->flags & 1) ? int32_t(se->u.sessionExpires.delta) : -1;
  const char *refresher = se && (se->flags & 2) ? se->u.sessionExpires.pRefresher : nullptr;
  bool bTimer = (p->caps.bfRemoteSupported & SIP_REMOTE_SUPPORTED_TIMER) != 0;
  int32_t t = sipdialog_refresh_session_timer(&p->st, minSE, expires, refresher, bTimer, bUac);
  yv_log_print(p->pLog, 7,
               "SipDialog(ui=%d,s=%d) SIPDIALOG_refreshSessionTimer Remote support=%s, "
               "Interval=%d, Min-SE=%d, Refresher=%s",
               p->hdr.userID, p->hdr.stackID, bTimer ? "yes" : "no", p->st.iSessionInterval,
               p->st.i422MinSE, p->st.bRefresherLocal ? "local" : "remote");
  return t;
}

namespace
{

bool beginsWith(const char *pText, const char *pPrefix)
{
  return pText && strncmp(pText, pPrefix, strlen(pPrefix)) == 0;
}

// The display name comes with a length, so it is copied by count and cut to size - 1: a name of 80
// bytes in a buffer of 64 keeps 63. Without a name the user part is taken, then the host.
void nameAddrText(const SipMsg *m, const SipNameAddr *na, char *pBuf, size_t size)
{
  if (na->pDisplayName && na->iDisplayNameLen > 0) {
    size_t n = size_t(na->iDisplayNameLen) < size - 1 ? size_t(na->iDisplayNameLen) : size - 1;
    memcpy(pBuf, na->pDisplayName, n);
    pBuf[n] = '\0';
    // A NUL inside the name ends the text.
    return;
  }
  if (na->url.pUser && na->url.pUser[0]) {
    g_strlcpy(pBuf, na->url.pUser, size);
    return;
  }
  g_strlcpy(pBuf, na->url.pHost ? na->url.pHost : "", size);
  (void)m;
}

} // namespace

void sipdialog_display_text(const SipMsg *m, const char *pParty, int fallbackId, char *pBuf,
                            size_t size)
{
  pBuf[0] = '\0';
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  for (int i = 0; i < SipMsg_count(m, SIP_HDR_REMOTE_PARTY_ID); i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_REMOTE_PARTY_ID, i);
    if (!h || !(h->flags & 1))
      continue;
    const char *party = SipParamList_value(&h->params, pool, "party", false);
    const char *screen = SipParamList_value(&h->params, pool, "screen", false);
    const char *privacy = SipParamList_value(&h->params, pool, "privacy", false);
    // A parameter that is absent does not count against the entry; one that is present has to
    // begin with the wanted word.
    if ((party && !beginsWith(party, pParty)) || (screen && !beginsWith(screen, "yes")) ||
        (privacy && !beginsWith(privacy, "off")))
      continue;
    if (h->u.nameAddr.pDisplayName && h->u.nameAddr.iDisplayNameLen > 0) {
      nameAddrText(m, &h->u.nameAddr, pBuf, size);
      return;
    }
    // The first entry that fits decides. When it has no display name, later ones are not tried and
    // P-Asserted-Identity is next.
    break;
  }
  const SipHeader *pai = SipMsg_constHeader(m, SIP_HDR_P_ASSERTED_IDENTITY);
  if (pai && (pai->flags & 1)) {
    if (pai->u.nameAddr.pDisplayName && pai->u.nameAddr.iDisplayNameLen > 0)
      nameAddrText(m, &pai->u.nameAddr, pBuf, size);
    else
      sipdialog_url_text(m, &pai->u.nameAddr.url, pBuf, size);
    if (pBuf[0])
      return;
  }
  const SipHeader *h = SipMsg_constHeader(m, fallbackId);
  if (h && (h->flags & 1))
    nameAddrText(m, &h->u.nameAddr, pBuf, size);
}

// Takes the first Reason entry that begins with "sip" in any case. Without one the result is that
// of a plain cancel, 487.
void sipdialog_cancel_reason(const SipMsg *m, SipRejectReason *pOut)
{
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  for (int i = 0; i < SipMsg_count(m, SIP_HDR_REASON); i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_REASON, i);
    if (!h || !(h->flags & 1) || !h->u.pText || g_ascii_strncasecmp(h->u.pText, "sip", 3) != 0)
      continue;
    const char *cause = SipParamList_value(&h->params, pool, "cause", false);
    const char *text = SipParamList_value(&h->params, pool, "text", false);
    int c = cause ? atoi(cause) : 0;
    char t[256] = "";
    if (text) {
      // The quotes of a quoted text are not part of it.
      g_strlcpy(t, text[0] == '"' ? text + 1 : text, sizeof t);
      size_t n = strlen(t);
      if (n > 0 && t[n - 1] == '"')
        t[n - 1] = '\0';
    }
    // Cause 200 says the call was answered elsewhere, so it is told apart from a caller who gave
    // up: SIP;cause=200;text="Call completed elsewhere" gives 8, 200 and the text without quotes.
    // A missing or non-numeric cause becomes 0, and a negative one is raised to 0 before it turns
    // unsigned.
    SIPUTILS_setRejectReason(pOut, c == 200 ? 8 : 7, uint32_t(c < 0 ? 0 : c), t);
    return;
  }
  SIPUTILS_setRejectReason(pOut, 7, 487, "Request Terminated");
}
