/*
 * Each validator tests a parsed message step by step and stops at the first failure, so the caller
 * gets one reason. A rejected request yields a status and text that can be passed to
 * sipTrnspBuildErrorResponse, while a rejected response yields only log text, since SIP never
 * answers a response. Both validators share missingHeader. No state is kept between calls: results
 * go into the caller's buffers, except that annotation rewrites the top Via inside the message
 * itself.
 */
#include "siptrnspcheck.h"

#include <cstdio>
#include <cstring>

#include "siptrnsp.h"

namespace
{

struct Required {
  int id;
  const char *name;
};
// The order decides which header is reported: a message lacking both CSeq and Via is rejected for
// CSeq.
const Required kRequired[] = {{SIP_HDR_CALL_ID, "Call-ID"},
                              {SIP_HDR_CSEQ, "CSeq"},
                              {SIP_HDR_FROM, "From"},
                              {SIP_HDR_TO, "To"},
                              {SIP_HDR_VIA, "Via"}};

bool missingHeader(const SipMsg *pMsg, char *pOut, size_t size)
{
  for (const Required &r : kRequired)
    if (!SipMsg_hasHeader(pMsg, r.id)) {
      snprintf(pOut, size, "Missing %s header", r.name);
      return true;
    }
  // Presence alone is not enough: the request check later hands pMethod to strcmp, so it must be
  // non-null once this function returns false.
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  if (!c || !(c->flags & 1) || !c->u.cseq.pMethod) {
    snprintf(pOut, size, "Missing CSeq method");
    return true;
  }
  const SipHeader *id = SipMsg_constHeader(pMsg, SIP_HDR_CALL_ID);
  if (!id || !id->u.pText || !id->u.pText[0]) {
    snprintf(pOut, size, "Missing Call-ID header");
    return true;
  }
  return false;
}

bool isIpText(const char *pHost)
{
  NetAddr a;
  return pHost && NetAddr_initFromString(&a, pHost, -1, NET_PROTO_NONE);
}

} // namespace

int sipTrnspValidateRequest(const SipMsg *pMsg, char *pReason, size_t size)
{
  // Tested before the headers, so a request of another version gets 505 even when it also lacks
  // mandatory headers.
  if (pMsg->major != 2 || pMsg->minor != 0) {
    snprintf(pReason, size, "Version Not Supported");
    return 505;
  }
  if (missingHeader(pMsg, pReason, size))
    return 400;
  // Every request but the ACK, which cannot be answered, carries Max-Forwards.
  int method = SipMsg_methodIdOf(pMsg);
  if (method != SIP_METHOD_ACK && !SipMsg_hasHeader(pMsg, SIP_HDR_MAX_FORWARDS)) {
    snprintf(pReason, size, "Missing Max-Forwards header");
    return 400;
  }
  const char *m = SipMsg_requestMethod(pMsg);
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  // The comparison is case-sensitive: INVITE against invite is a mismatch and gives 400.
  if (!m || strcmp(m, c->u.cseq.pMethod) != 0) {
    snprintf(pReason, size, "CSeq method does not match the request method");
    return 400;
  }
  const SipHeader *v = SipMsg_constListValue(pMsg, SIP_HDR_VIA, 0);
  if (!v || sipTrnspTransportOfText(v->u.via.pTransport) == SIP_TRANSPORT_UNDEF ||
      !v->u.via.pHost || !v->u.via.pHost[0]) {
    snprintf(pReason, size, "Primary request validation failed");
    return 400;
  }
  return 0;
}

bool sipTrnspValidateResponse(const SipMsg *pMsg, char *pWhy, size_t size)
{
  if (pMsg->major != 2 || pMsg->minor != 0) {
    snprintf(pWhy, size, "SipTrnsp E Response of SIP version %u.%u", pMsg->major, pMsg->minor);
    return false;
  }
  // Big enough for the longest text missingHeader writes, "Missing Call-ID header", which takes 23
  // bytes with its terminator.
  char what[64];
  if (missingHeader(pMsg, what, sizeof what)) {
    snprintf(pWhy, size, "Incoming SIP message missing mandatory header(s): %s", what);
    return false;
  }
  int status = SipMsg_statusCode(pMsg);
  if (status < 100 || status > 699) {
    snprintf(pWhy, size, "SipTrnsp E Invalid status code %d", status);
    return false;
  }
  // The Contact of a 2xx to INVITE is where the ACK and later requests of the dialog go. A 180 or
  // 486 passes without one.
  if (status >= 200 && status < 300 && SipMsg_cseqMethodId(pMsg) == SIP_METHOD_INVITE &&
      !SipMsg_hasHeader(pMsg, SIP_HDR_CONTACT)) {
    snprintf(pWhy, size, "SipTrnspE Contact header is mandatory for 2xx response to INVITE");
    return false;
  }
  const SipHeader *v = SipMsg_constListValue(pMsg, SIP_HDR_VIA, 0);
  if (!v) {
    snprintf(pWhy, size, "SipTrnsp E No Via lines in response");
    return false;
  }
  if (sipTrnspTransportOfText(v->u.via.pTransport) == SIP_TRANSPORT_UNDEF) {
    snprintf(pWhy, size, "SipTrnsp E Unknown protocol in Via header");
    return false;
  }
  // Stricter than for requests, whose top Via may name a host: here the sent-by must parse as a
  // numeric address.
  if (!isIpText(v->u.via.pHost)) {
    snprintf(pWhy, size, "SipTrnsp E Failed to get Via addr");
    return false;
  }
  return true;
}

bool sipTrnspAnnotateVia(SipMsg *pMsg, const NetAddr *pSrc)
{
  SipHeader *v = SipMsg_listValue(pMsg, SIP_HDR_VIA, 0);
  if (!v || !pSrc || pSrc->type == NETADDR_TYPE_UNSET)
    return false;
  StrPool *pool = SipMsg_pool(pMsg);
  char ip[NETADDR_STRLEN];
  if (!NetAddr_toString(pSrc, ip, sizeof ip, false))
    return false;
  // Must be read before the removal below, which erases the sign that the sender asked for rport.
  bool bHadRport = SipParamList_has(&v->params, pool, "rport", false);
  SipParamList_remove(&v->params, pool, "rport", false);
  SipParamList_remove(&v->params, pool, "received", false);
  const char *host = v->u.via.pHost;
  char bare[NETADDR_STRLEN];
  // An IPv6 sent-by is written in brackets.
  if (host && host[0] == '[') {
    g_strlcpy(bare, host + 1, sizeof bare);
    char *end = strchr(bare, ']');
    if (end)
      *end = '\0';
    host = bare;
  }
  if (!SipParamList_add(&v->params, pool, "received", ip))
    return false;
  // Hosts are compared as text, so a host name always counts as different. A request from port
  // 5062 with such a sent-by gets rport=5062 even if it did not ask.
  if (bHadRport || !host || g_ascii_strcasecmp(host, ip) != 0) {
    char port[8];
    snprintf(port, sizeof port, "%d", NetAddr_getIpPort(pSrc));
    if (!SipParamList_add(&v->params, pool, "rport", port))
      return false;
  }
  return SipMsg_isValid(pMsg);
}

void sipTrnspSanitise(const char *pIn, char *pOut, size_t size)
{
  // Leaves room for the terminator, so size must be at least 1.
  size_t limit = size - 1 < SIPTRNSP_REASON_MAX ? size - 1 : SIPTRNSP_REASON_MAX;
  size_t n = 0;
  // Unsigned bytes matter: a negative char would be sign-extended by %02X and lose its real value
  // when cut to two digits.
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(pIn ? pIn : ""); *s; s++) {
    if (*s >= 0x20 && *s <= 0x7e) {
      if (n + 1 > limit)
        break;
      pOut[n++] = char(*s);
    } else {
      // An escape is written whole or not at all. With a limit of 128 and n at 126 it would end at
      // 129, so the text stops there. CR LF becomes %0D%0A, which keeps a reason from breaking the
      // status line.
      if (n + 3 > limit)
        break;
      snprintf(pOut + n, 4, "%%%02X", *s);
      n += 3;
    }
  }
  pOut[n] = '\0';
  if (n == 0)
    g_strlcpy(pOut, "Bad Request", size);
}

bool sipTrnspBuildErrorResponse(SipMsg *pOut, SipMsg *pRequest, const NetAddr *pSrc, int status,
                                const char *pReason)
{
  if (!pRequest->bIsRequest || !SipMsg_hasHeader(pRequest, SIP_HDR_VIA))
    return false;
  // Must precede the header copy below, since the answer takes its Via, with received and rport,
  // from the request.
  sipTrnspAnnotateVia(pRequest, pSrc);
  char reason[SIPTRNSP_REASON_MAX + 1];
  sipTrnspSanitise(pReason, reason, sizeof reason);
  // The codec builds responses from complete requests only: copy what is there.
  SipMsg_initResponse(pOut);
  SipMsg_setStatusCode(pOut, status);
  if (!SipMsg_setReasonPhrase(pOut, reason))
    return false;
  static const int ids[] = {SIP_HDR_VIA, SIP_HDR_TO, SIP_HDR_FROM, SIP_HDR_CSEQ, SIP_HDR_CALL_ID};
  // Absent headers are skipped, so a request rejected for a missing Call-ID can still be answered;
  // a failed copy of a present one gives up.
  for (int id : ids)
    if (SipMsg_hasHeader(pRequest, id) && !SipMsg_copyHeader(pOut, pRequest, id))
      return false;
  return SipMsg_isValid(pOut);
}
