// Digest authentication (RFC 2617) over OpenSSL's MD5: the Authorization header and its
// response value.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sipauthpriv.h"
#include "siplog.h"
#include "siptext.h"

namespace
{

// Answers a Digest challenge with a finished header. SIPAUTH_digestAuthorization picks the
// challenge, checks its parameters and stores nonce, realm, qop and algorithm in the user record;
// SIPAUTH_digestResponse then hashes that state with the realm's credential. The hashing step also
// advances the nonce count and the cnonce in the record, so the header is put together only
// afterwards, from the same values that were hashed.
const SipAuthCredential *credentialFor(const SipAuthUser *pUser, const char *pRealm)
{
  for (const SipAuthCredential &c : pUser->credentials)
    if (c.used && strcmp(c.realm, pRealm) == 0)
      return &c;
  // Without a match entry 0 is returned, whatever its used flag says, so the result is never null.
  return &pUser->credentials[0];
}

// MD5 over the parts joined by ':' as 32 lowercase hex characters.
bool md5Hex(std::initializer_list<std::pair<const char *, size_t>> parts, char out[33])
{
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Once ok is false the && chains skip all further digest calls, which also covers a null ctx.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  bool first = true;
  for (const auto &p : parts) {
    if (!first)
      ok = ok && EVP_DigestUpdate(ctx, ":", 1) == 1;
    first = false;
    // An empty part adds no bytes but keeps its colon: "bob", "" and "pw" hash as "bob::pw".
    ok = ok && (p.second == 0 || EVP_DigestUpdate(ctx, p.first, p.second) == 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &mdLen) == 1 && mdLen == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok)
    return false;
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // out[32].
  for (unsigned i = 0; i < 16; i++)
    snprintf(out + 2 * i, 3, "%02x", md[i]);
  return true;
}

std::pair<const char *, size_t> part(const char *p)
{
  return {p ? p : "", p ? strlen(p) : 0};
}

void incrementNc(char nc[9])
{
  size_t len = strlen(nc);
  // Counts up in lowercase hex from the right: in "0000009f" the f becomes 0 and carries, then 9
  // becomes a, giving "000000a0".
  for (size_t i = len; i-- > 0;) {
    char &c = nc[i];
    if (c == 'f') {
      c = '0';
      continue; // carry
    }
    c = c == '9' ? 'a' : static_cast<char>(c + 1);
    return;
  }
  // Reached when every digit was f or the text was empty; counting starts again at 1.
  strcpy(nc, "00000001");
}

// The qop to answer with: auth-int when offered, else auth, else none. The challenge's
// value is a comma list of tokens in any order and spacing.
const char *chooseQop(const char *pOffered)
{
  bool auth = false, authInt = false;
  const char *p = pOffered ? pOffered : "";
  while (*p) {
    // The double quote counts as a separator because the value arrives as on the wire, for example
    // "auth,auth-int" with its quotes.
    while (*p == ',' || *p == ' ' || *p == '\t' || *p == '"')
      p++;
    const char *start = p;
    while (*p && *p != ',' && *p != ' ' && *p != '\t' && *p != '"')
      p++;
    // Comparing the length as well keeps "auth" from matching the start of "auth-int"; unknown
    // tokens are skipped.
    size_t n = static_cast<size_t>(p - start);
    if (n == 4 && g_ascii_strncasecmp(start, "auth", 4) == 0)
      auth = true;
    else if (n == 8 && g_ascii_strncasecmp(start, "auth-int", 8) == 0)
      authInt = true;
  }
  return authInt ? "auth-int" : auth ? "auth" : "";
}

// A text between double quotes, with quoted-pair escapes.
bool quote(const char *pText, char *pOut, size_t size)
{
  size_t o = 0;
  auto put = [&](char c) {
    // One byte stays reserved for the NUL.
    if (o + 1 >= size)
      return false;
    pOut[o++] = c;
    return true;
  };
  bool ok = put('"');
  for (const char *p = pText; ok && *p; p++) {
    // A line break would end the header line early, so the text is refused. pOut is not terminated
    // on this path and may be used only after true.
    if (*p == '\r' || *p == '\n')
      return false;
    if (*p == '"' || *p == '\\')
      ok = put('\\');
    ok = ok && put(*p);
  }
  ok = ok && put('"');
  pOut[ok ? o : 0] = '\0';
  return ok;
}

} // namespace

bool sipauth_digestAlgorithmSupported(const char *pAlgorithm)
{
  char alg[16];
  if (!sipauth_unquote(pAlgorithm, alg, sizeof alg))
    return false;
  // An empty text counts as MD5, the default of RFC 2617.
  return alg[0] == '\0' || g_ascii_strcasecmp(alg, "MD5") == 0 ||
         g_ascii_strcasecmp(alg, "MD5-sess") == 0;
}

bool sipauth_requestInfo(const SipMsg *pRequest, const SIP_BODY *pBody, SipAuthRequestInfo *pOut)
{
  // pUri stays null without a request, which makes SIPAUTH_digestAuthorization fall back to the
  // From host. Otherwise it points into pOut's own uriBuf, so pOut must outlive its use.
  pOut->pUri = nullptr;
  pOut->pBody = "";
  pOut->bodyLen = 0;
  if (pRequest && pRequest->bIsRequest) {
    int n = SipUrl_encodeToBuffer(&pRequest->requestUri, const_cast<StrPool *>(&pRequest->pool),
                                  pOut->uriBuf, sizeof pOut->uriBuf, true);
    if (n <= 0)
      return false;
    pOut->pUri = pOut->uriBuf;
  }
  // An explicit pBody wins over the body of the request.
  if (pBody) {
    if (pBody->length >= SIP_BODY_MAX)
      return false;
    pOut->pBody = SipBody_text(pBody);
    pOut->bodyLen = pBody->length;
  } else if (pRequest && pRequest->pBody) {
    pOut->pBody = pRequest->pBody;
    pOut->bodyLen = pRequest->contentLength;
  }
  return true;
}

bool SIPAUTH_digestResponse(SipAuthUser *pUser, const char *pRealm, const char *pMethod,
                            const char *pUri, const char *pBody, uint32_t bodyLen, char *pOut,
                            int outSize)
{
  if (outSize < 33)
    return false;
  const SipAuthCredential *cred = credentialFor(pUser, pRealm ? pRealm : "");
  auto &d = pUser->digest;
  const bool auth = strcmp(d.qop, "auth") == 0;
  const bool authInt = strcmp(d.qop, "auth-int") == 0;
  const bool sess = g_ascii_strcasecmp(d.algorithm, "MD5-sess") == 0;

  if (!d.fixedCnonce) {
    // A guessable cnonce would weaken the answer: without random bits there is none.
    unsigned char rnd[16];
    // Failing here leaves the nonce count as it was.
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      sip_log_printf("SIPAUTH error: no random bits for the Digest cnonce\n");
      return false;
    }
    for (unsigned i = 0; i < sizeof rnd; i++)
      snprintf(d.cnonce + 2 * i, 3, "%02x", rnd[i]);
  }
  // Incremented before hashing, so the first answer to a new nonce carries 00000001.
  incrementNc(d.nc);

  char ha1[33], ha2[33], bodyHash[33];
  if (!md5Hex({part(cred->user), part(pRealm), part(cred->password)}, ha1))
    return false;
  // ha1 can be input and output at once because md5Hex writes its result only after the digest is
  // finished.
  if (sess && !md5Hex({{ha1, 32}, part(d.nonce), part(d.cnonce)}, ha1))
    return false;
  // With auth-int the body's hash becomes a third part of HA2, so the answer also covers the body.
  if (authInt) {
    if (!md5Hex({{pBody ? pBody : "", pBody ? bodyLen : 0}}, bodyHash) ||
        !md5Hex({part(pMethod), part(pUri), {bodyHash, 32}}, ha2))
      return false;
  } else if (!md5Hex({part(pMethod), part(pUri)}, ha2)) {
    return false;
  }
  // With a qop, the count, cnonce and qop enter the hash; without one only HA1, nonce and HA2 do,
  // the older RFC 2069 form.
  if (auth || authInt)
    return md5Hex({{ha1, 32}, part(d.nonce), part(d.nc), part(d.cnonce), part(d.qop), {ha2, 32}},
                  pOut);
  return md5Hex({{ha1, 32}, part(d.nonce), {ha2, 32}}, pOut);
}

bool SIPAUTH_digestAuthorization(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx,
                                 const char *pUri, const char *pBody, uint32_t bodyLen)
{
  const SipHeader *cseq = SipMsg_constHeader(pResponse, SIP_HDR_CSEQ);
  if (!cseq || !(cseq->flags & 1) || !cseq->u.cseq.pMethod) {
    SIP_WARNING();
    return false;
  }
  // The response repeats the CSeq of its request, so this is the method the server will hash too.
  const char *method = cseq->u.cseq.pMethod;
  int id = SIP_HDR_AUTHORIZATION;
  const SipHeader *ch = nullptr;
  // index counts within one header type: the proxy challenges are looked at only when there is no
  // WWW-Authenticate at all.
  if (SipMsg_count(pResponse, SIP_HDR_WWW_AUTHENTICATE) > 0) {
    ch = SipMsg_constListValue(pResponse, SIP_HDR_WWW_AUTHENTICATE, index);
  } else {
    id = SIP_HDR_PROXY_AUTHORIZATION;
    ch = SipMsg_constListValue(pResponse, SIP_HDR_PROXY_AUTHENTICATE, index);
  }
  if (!ch)
    return false;

  const char *nonceRaw = sipauth_challengeParam(pResponse, ch, "nonce");
  const char *realmRaw = sipauth_challengeParam(pResponse, ch, "realm");
  // Without nonce or realm no answer can succeed: no header, so the next scheme is tried.
  if (!nonceRaw) {
    sip_log_printf("SIPAUTH warning: did not find nonce for Digest authentication");
    return false;
  }
  if (!realmRaw) {
    sip_log_printf("SIPAUTH error: did not find realm for Digest authentication");
    return false;
  }
  char lookupRealm[65], nonce[sizeof pUser->digest.nonce], realm[sizeof pUser->digest.realm];
  // A raw value under two characters cannot hold a pair of quotes, so the credential is looked up
  // as "default".
  if (strlen(realmRaw) < 2)
    strcpy(lookupRealm, "default");
  else if (!sipauth_unquote(realmRaw, lookupRealm, sizeof lookupRealm))
    return false;
  // The local buffers have the sizes of the record's fields, so the strcpy calls below fit.
  if (!sipauth_unquote(nonceRaw, nonce, sizeof nonce) ||
      !sipauth_unquote(realmRaw, realm, sizeof realm)) {
    sip_log_printf("SIPAUTH error: Digest nonce or realm too long\n");
    return false;
  }
  char algorithm[16];
  if (!sipauth_digestAlgorithmSupported(sipauth_challengeParam(pResponse, ch, "algorithm")) ||
      !sipauth_unquote(sipauth_challengeParam(pResponse, ch, "algorithm"), algorithm,
                       sizeof algorithm))
    return false;
  if (!algorithm[0])
    strcpy(algorithm, "MD5");

  // The record is unchanged up to here, so a challenge refused above does not disturb the stored
  // nonce and count.
  auto &d = pUser->digest;
  // The count belongs to one nonce: a repeated nonce goes on from 00000001 to 00000002, a new one
  // starts over. The comparison must come before the new nonce is stored.
  if (strcmp(nonce, d.nonce) != 0)
    strcpy(d.nc, "00000000");
  strcpy(d.nonce, nonce);
  strcpy(d.realm, realm);
  strcpy(d.qop, chooseQop(sipauth_challengeParam(pResponse, ch, "qop")));
  // Only MD5 and MD5-sess get this far; the longer needs 8 characters and the NUL, exactly the
  // field's 9 bytes.
  strcpy(d.algorithm, algorithm);

  char uriBuf[SIPAUTH_URI_SIZE];
  const char *uri = pUri;
  if (!uri) {
    const SipHeader *from = SipMsg_constHeader(pResponse, SIP_HDR_FROM);
    const char *host = from && (from->flags & 1) ? from->u.nameAddr.url.pHost : nullptr;
    // A result of the buffer size or more means the text was cut, and a cut uri is refused.
    if (snprintf(uriBuf, sizeof uriBuf, "sip:%s", host ? host : "") >=
        static_cast<int>(sizeof uriBuf))
      return false;
    uri = uriBuf;
  }

  char response[33];
  if (!SIPAUTH_digestResponse(pUser, lookupRealm, method, uri, pBody, bodyLen, response,
                              sizeof response))
    return false;

  SipAuthHeader *h = &pCtx->header;
  // Room for every character escaped, two quotes and the NUL.
  char username[2 * sizeof pUser->credentials[0].user + 3];
  char quotedUri[2 * SIPAUTH_URI_SIZE + 3], text[40];
  // nonce and realm go back in their wire form, quotes included, so they need no new quoting.
  bool ok = sipauth_startHeader(h, id, "Digest") && sipauth_addParam(h, "nonce", nonceRaw) &&
            sipauth_addParam(h, "realm", realmRaw);
  if (d.qop[0])
    ok = ok && sipauth_addParam(h, "qop", d.qop);
  const char *opaque = sipauth_challengeParam(pResponse, ch, "opaque");
  if (opaque)
    ok = ok && sipauth_addParam(h, "opaque", opaque);
  ok = ok && quote(credentialFor(pUser, lookupRealm)->user, username, sizeof username) &&
       sipauth_addParam(h, "username", username) && quote(uri, quotedUri, sizeof quotedUri) &&
       sipauth_addParam(h, "uri", quotedUri);
  snprintf(text, sizeof text, "\"%s\"", response);
  ok = ok && sipauth_addParam(h, "response", text) && sipauth_addParam(h, "algorithm", algorithm);
  // nc and cnonce are sent only with a qop, matching the two hash forms in SIPAUTH_digestResponse.
  if (d.qop[0]) {
    snprintf(text, sizeof text, "\"%s\"", d.cnonce);
    ok = ok && sipauth_addParam(h, "nc", d.nc) && sipauth_addParam(h, "cnonce", text);
  }
  // A half-built header is emptied so that it cannot be sent.
  if (!ok)
    SipAuthHeader_init(h);
  return ok;
}
