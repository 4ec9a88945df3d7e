// Building blocks of the requests the user-agent processes send: header lines through the
// codec's own decoder (so a built message is exactly what a received one would be), Via and
// branch, answers to received requests.
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fsm.h"
#include "siptext.h"
#include "siptok.h"
#include "sipua.h"

namespace
{

// Either character alone counts, since a bare CR or LF could already end a header line. The text
// must not be null.
bool hasLineBreak(const char *p)
{
  return strchr(p, '\r') || strchr(p, '\n');
}

// Decodes one "Name: value" line into the message. Texts with a line break are refused, so
// nothing given can add a header of its own.
bool addLine(SipMsg *pMsg, const char *pLine)
{
  if (hasLineBreak(pLine))
    return false;
  char buf[2048];
  // The CRLF is what ends the header for the lexer. A cut line is refused rather than decoded in
  // part. Text coming from addLinef has at most 1899 characters, so it fits here with its CRLF.
  int n = snprintf(buf, sizeof buf, "%s\r\n", pLine);
  if (n < 0 || n >= int(sizeof buf))
    return false;
  char errBuf[256];
  StrPool errPool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  Lexer lexer;
  SipTok_initLexer(&lexer, buf, n, &errPool);
  // Success takes both: the header was stored, and the message as a whole is still valid after it.
  return SipMsg_decodeHeaderLine(pMsg, &lexer) == SIPMSG_HDR_STORED && SipMsg_isValid(pMsg);
}

// The format attribute sits on a separate declaration because GCC does not accept it after the
// declarator of a definition. It lets the compiler check the arguments against the format.
bool addLinef(SipMsg *pMsg, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
bool addLinef(SipMsg *pMsg, const char *pFormat, ...)
{
  char buf[1900];
  va_list args;
  va_start(args, pFormat);
  int n = vsnprintf(buf, sizeof buf, pFormat, args);
  va_end(args);
  if (n < 0 || n >= int(sizeof buf))
    return false;
  return addLine(pMsg, buf);
}

} // namespace

bool sipua_uri_decodes(const char *pUri, bool bSchemeRequired)
{
  // Angle brackets are refused because callers put the text between them: with "sip:a@b>;tag=x"
  // the URI would end early and the rest would be read as header parameters.
  if (!pUri || !*pUri || hasLineBreak(pUri) || strchr(pUri, '>') || strchr(pUri, '<'))
    return false;
  // One buffer per thread, started afresh on each call. Only the verdict leaves the function, so
  // nothing may keep a pointer into it.
  alignas(8) static thread_local char poolBuf[4096];
  StrPool pool;
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  if (!SipParams_reserveBlocks(&pool))
    return false;
  SipUrl url;
  SipUrl_init(&url);
  return SipUrl_decodeFromString(&url, pUri, &pool, bSchemeRequired);
}

void sipua_copy_text(char *pDst, size_t size, const char *pSrc)
{
  if (!size)
    return;
  // At most size - 1 characters are read, so a long source is cut: "abcdefg" into 5 bytes becomes
  // "abcd". For null the copy takes zero bytes from "", because memcpy must not get a null pointer
  // even for length 0.
  size_t n = pSrc ? strnlen(pSrc, size - 1) : 0;
  memcpy(pDst, pSrc ? pSrc : "", n);
  pDst[n] = '\0';
}

void sipua_stop_timer(FsmContext *ctx, uint32_t *pId)
{
  if (*pId)
    fsm_stopTimer(ctx, *pId);
  *pId = 0;
}

void sipua_restart_timer(FsmContext *ctx, uint32_t *pId, uint32_t ticks, uint32_t msgId)
{
  // The old timer goes first. Overwriting its id would leave it running with no way to stop it.
  sipua_stop_timer(ctx, pId);
  *pId = fsm_startTimer(ctx, ticks, msgId, 0);
}

bool sipua_addr_unusable(const NetAddr *pAddr)
{
  // The family is tested before the any-address check, so a record of another type already counts
  // as no address.
  if (pAddr->type != NETADDR_TYPE_IPV4 && pAddr->type != NETADDR_TYPE_IPV6)
    return true;
  return NetAddr_isAddrAny(pAddr);
}

bool sipua_uri_equal(const char *pA, const char *pB)
{
  // This also applies the line break and bracket checks, which the plain decodes below do not make
  // themselves.
  if (!sipua_uri_decodes(pA) || !sipua_uri_decodes(pB))
    return false;
  // Each URI has its own pool, as both decoded results must stay intact until the comparison.
  alignas(8) static thread_local char bufA[4096], bufB[4096];
  StrPool poolA, poolB;
  StrPool_init(&poolA, bufA, sizeof bufA);
  StrPool_init(&poolB, bufB, sizeof bufB);
  if (!SipParams_reserveBlocks(&poolA) || !SipParams_reserveBlocks(&poolB))
    return false;
  SipUrl a, b;
  SipUrl_init(&a);
  SipUrl_init(&b);
  return SipUrl_decodeFromString(&a, pA, &poolA, true) &&
         SipUrl_decodeFromString(&b, pB, &poolB, true) && SipUrl_compare(&a, &poolA, &b, &poolB);
}

bool sipua_own_host(int32_t addressType, const NetAddr *pV4, const NetAddr *pV6, char *pBuf,
                    size_t size)
{
  if (size)
    pBuf[0] = '\0';
  // Type 2 takes the IPv4 address only; there is no fallback to IPv6 when that one is unusable.
  // Type -1 selects nothing and fails.
  const NetAddr *a = addressType == 0 || addressType == 2 ? pV4 : addressType == 1 ? pV6 : nullptr;
  if (!a || sipua_addr_unusable(a) || !NetAddr_toURLString(a, pBuf, size)) {
    if (size)
      pBuf[0] = '\0';
    return false;
  }
  return pBuf[0] != '\0';
}

// The hash takes whatever identity headers the message holds at this moment and skips missing ones
// silently, so Request-URI, From, To, Call-ID and CSeq should be set before the call. The counter
// stays outside the hash: with counter 1 the text has 7 + 32 + 2 = 41 characters.
bool sipua_make_branch(const SipMsg *pMsg, int counter, char *pBuf, size_t size)
{
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md || !EVP_DigestInit_ex(md, EVP_md5(), nullptr)) {
    // EVP_MD_CTX_free accepts null, so one path serves both a failed allocation and a failed init.
    EVP_MD_CTX_free(md);
    return false;
  }
  auto put = [&](const char *p) {
    if (p)
      EVP_DigestUpdate(md, p, strlen(p));
  };
  put(SipMsg_requestUriUser(pMsg));
  put(SipMsg_requestUriHost(pMsg));
  for (int id : {int(SIP_HDR_FROM), int(SIP_HDR_TO)}) {
    const SipHeader *h = SipMsg_constHeader(pMsg, id);
    if (h && (h->flags & 1)) {
      put(h->u.nameAddr.url.pUser);
      put(h->u.nameAddr.url.pHost);
    }
  }
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CALL_ID);
  if (c && (c->flags & 1))
    put(c->u.pText);
  char num[32];
  const SipHeader *cs = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  // The CSeq number is tested with flag 2, unlike the name-address and Call-ID headers above,
  // which use flag 1.
  if (cs && (cs->flags & 2)) {
    snprintf(num, sizeof num, "%u", cs->u.cseq.seq);
    put(num);
  }
  // Microseconds divided by 1000: the time enters the hash in milliseconds.
  snprintf(num, sizeof num, "%llu", (unsigned long long)g_get_real_time() / 1000ull);
  put(num);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_DigestFinal_ex(md, digest, &len) && len == 16;
  // Freed before the result is looked at, so success and failure both release the context.
  EVP_MD_CTX_free(md);
  if (!ok)
    return false;
  char hex[33];
  SIPUTILS_hexText(digest, 16, hex, sizeof hex);
  int n = snprintf(pBuf, size, "z9hG4bK%s.%d", hex, counter);
  if (n < 0 || size_t(n) >= size) {
    SIP_WARNING();
    return false;
  }
  return true;
}

bool sipua_add_via(SipMsg *pMsg, const char *pHost, const char *pBranch)
{
  // An existing Via only raises the warning; the new one is still added.
  if (SipMsg_numVia(pMsg) != 0)
    SIP_WARNING();
  if (!pHost || !*pHost)
    return false;
  char branch[100];
  if (!pBranch) {
    if (!sipua_make_branch(pMsg, 1, branch, sizeof branch))
      return false;
    pBranch = branch;
  }
  return addLinef(pMsg, "Via: SIP/2.0/TCP %s;branch=%s", pHost, pBranch);
}

bool sipua_set_nameaddr(SipMsg *pMsg, int id, const char *pUri, const char *pTag)
{
  // Checked before the removal, so a bad URI leaves the old header in place. A failure after the
  // removal, such as a tag with a line break, does not bring it back.
  if (!sipua_uri_decodes(pUri))
    return false;
  SipMsg_removeHeader(pMsg, id);
  const char *name = SipMsg_headerName(id);
  if (pTag && *pTag)
    return addLinef(pMsg, "%s: <%s>;tag=%s", name, pUri, pTag);
  return addLinef(pMsg, "%s: <%s>", name, pUri);
}

bool sipua_set_request_uri(SipMsg *pMsg, const char *pUri)
{
  if (!sipua_uri_decodes(pUri))
    return false;
  // The start line is rebuilt whole, so the method is read back from the message and must be set
  // beforehand, or OPTIONS is used. INVITE with sip:bob@host gives "INVITE sip:bob@host SIP/2.0".
  const char *method = SipMsg_requestMethod(pMsg);
  char line[1024];
  int n = snprintf(line, sizeof line, "%s %s SIP/2.0", method ? method : "OPTIONS", pUri);
  if (n < 0 || n >= int(sizeof line))
    return false;
  return SipMsg_decodeStartLineText(pMsg, line, n) && SipMsg_isValid(pMsg);
}

bool sipua_set_text(SipMsg *pMsg, int id, const char *pText)
{
  // A list header keeps its present values and gains one more; a single header is replaced.
  if (!SipMsg_isListHeader(id))
    SipMsg_removeHeader(pMsg, id);
  return addLinef(pMsg, "%s: %s", SipMsg_headerName(id), pText);
}

bool sipua_set_number(SipMsg *pMsg, int id, uint32_t value)
{
  SipMsg_removeHeader(pMsg, id);
  return addLinef(pMsg, "%s: %u", SipMsg_headerName(id), value);
}

bool sipua_set_cseq(SipMsg *pMsg, uint32_t seq, int methodId)
{
  SipMsg_removeHeader(pMsg, SIP_HDR_CSEQ);
  return addLinef(pMsg, "CSeq: %u %s", seq, SipMsg_methodName(methodId));
}

bool sipua_add_list_text(SipMsg *pMsg, int id, const char *pText)
{
  return addLinef(pMsg, "%s: %s", SipMsg_headerName(id), pText);
}

void sipua_add_allow_supported(SipMsg *pMsg)
{
  // Each method gets its own Allow line. A failed line is passed over, and the caller is not told.
  for (int m = 0; m < SIPMSG_NUM_METHODS; m++) {
    const char *name = SipMsg_methodName(m);
    if (name && SipMsg_isAllowed(name))
      addLinef(pMsg, "Allow: %s", name);
  }
  // These are only candidates: SipMsg_isSupported decides, so a tag added here alone is not
  // announced until that function accepts it.
  static const char *const kOptions[] = {
      "100rel", "timer", "replaces", "gruu", "path", "outbound", "com.brasolin.sdp.extensions.v1"};
  for (const char *o : kOptions)
    if (SipMsg_isSupported(o))
      addLinef(pMsg, "Supported: %s", o);
}

bool sipua_set_body(SipMsg *pMsg, const SIP_BODY *pBody)
{
  // No body is a success and leaves the message untouched, without even a Content-Length.
  if (!pBody || pBody->length == 0)
    return true;
  if (pBody->length >= SIP_BODY_MAX)
    return false;
  if (pBody->contentType[0] && !sipua_set_text(pMsg, SIP_HDR_CONTENT_TYPE, pBody->contentType))
    return false;
  if (!sipua_set_number(pMsg, SIP_HDR_CONTENT_LENGTH, pBody->length))
    return false;
  // Storing fewer bytes than announced in Content-Length counts as failure.
  return SipMsg_setContent(pMsg, SipBody_text(pBody), pBody->length) == int(pBody->length);
}

bool sipua_proxy_uri(const char *pProxy, char *pOut, size_t size)
{
  if (!pProxy || !*pProxy)
    return false;
  // A configured proxy is a host[:port] or a whole URI.
  bool bScheme = !strncmp(pProxy, "sip:", 4) || !strncmp(pProxy, "sips:", 5);
  // "proxy.example:5060" becomes "sip:proxy.example:5060"; a text that starts with a scheme is
  // taken as it is.
  int n = snprintf(pOut, size, "%s%s", bScheme ? "" : "sip:", pProxy);
  return n > 0 && size_t(n) < size && sipua_uri_decodes(pOut);
}

bool sipua_proxy_host(const char *pProxy, bool bWithPort, char *pOut, size_t size)
{
  // The 8 extra bytes leave room for the added "sip:" and the terminator.
  char uri[SIP_OUTBOUND_PROXY_LEN + 8];
  if (size)
    pOut[0] = '\0';
  if (!sipua_proxy_uri(pProxy, uri, sizeof uri))
    return false;
  alignas(8) static thread_local char poolBuf[4096];
  StrPool pool;
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  SipUrl url;
  SipUrl_init(&url);
  if (!SipParams_reserveBlocks(&pool) || !SipUrl_decodeFromString(&url, uri, &pool, true) ||
      !url.pHost)
    return false;
  int n = bWithPort && url.iPort > 0 ? snprintf(pOut, size, "%s:%d", url.pHost, url.iPort)
                                     : snprintf(pOut, size, "%s", url.pHost);
  return n > 0 && size_t(n) < size;
}

bool sipua_add_route(SipMsg *pMsg, const char *pUri)
{
  char uri[SIP_OUTBOUND_PROXY_LEN + 8];
  if (!sipua_proxy_uri(pUri, uri, sizeof uri))
    return false;
  // "lr" once, whether the configured URI has it or not.
  bool bLr = strstr(uri, ";lr") != nullptr;
  // "proxy.example" becomes "Route: <sip:proxy.example;lr>", with the parameter inside the
  // brackets so that it belongs to the URI.
  return addLinef(pMsg, "Route: <%s%s>", uri, bLr ? "" : ";lr");
}

bool sipua_send_trans_req(FsmContext *ctx, FsmAddr ua, int32_t requestId, int32_t cookie,
                          int32_t profileIndex, int32_t outboundIndex, const SipMsg *pMsg)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaTransReq));
  if (!pBuf)
    return false;
  auto *r = static_cast<SipUaTransReq *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->requestId = requestId;
  r->tuCookie = cookie;
  r->profileIndex = profileIndex;
  r->outboundIndex = outboundIndex;
  SipMsg_copy(&r->msg, pMsg);
  r->bSecureOnly = 0;
  r->bKeepRoute = 0;
  return fsm_sendMsg(ctx, SIPUA_Trans_Req, ua.specId, ua.ind, pBuf);
}

void sipua_send_response(FsmContext *ctx, FsmAddr trLay, const SipTransMsg *pReq, int status,
                         const char *pReason, int32_t cookie, int retryAfter)
{
  if (!pReq->msg.bIsRequest || status < 100 || status > 699 || !pReason) {
    SIP_WARNING();
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  if (!pBuf)
    return;
  auto *r = static_cast<SipTransMsg *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  // Transaction id, addresses and security flag are taken from the request, which ties the answer
  // to the transaction it came from.
  r->transId = pReq->transId;
  r->tuCookie = cookie;
  r->remote = pReq->remote;
  r->local = pReq->local;
  r->bSecure = pReq->bSecure;
  r->profileIndex = pReq->profileIndex;
  if (!SipMsg_createResponse(&r->msg, &pReq->msg, status, pReason)) {
    // Still answer, or the transaction stays open: a bare response with the status.
    SipMsg_initResponse(&r->msg);
    SipMsg_setStatusCode(&r->msg, status);
    SipMsg_setReasonPhrase(&r->msg, pReason);
    static const int ids[] = {SIP_HDR_VIA,  SIP_HDR_TO,      SIP_HDR_FROM,
                              SIP_HDR_CSEQ, SIP_HDR_CALL_ID, -1};
    SipMsg_copyHeaders(&r->msg, &pReq->msg, ids);
  }
  // Negative, the default, means no Retry-After, while 0 is written as a value. If the header
  // cannot be added, the answer still goes out.
  if (retryAfter >= 0)
    sipua_set_number(&r->msg, SIP_HDR_RETRY_AFTER, uint32_t(retryAfter));
  SipMsg_setStatusCode(&r->msg, status);
  // A 180 goes out as SIPTrans_Prov_Res; 200 and above, such as 486, as SIPTrans_Res.
  fsm_sendMsg(ctx, status < 200 ? SIPTrans_Prov_Res : SIPTrans_Res, trLay.specId, trLay.ind, pBuf);
}
