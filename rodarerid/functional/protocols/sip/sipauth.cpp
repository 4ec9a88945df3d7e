// SIP authentication: scheme choice, the NTLM, Digest and Kerberos machines, success
// evaluation and the stored signature.
#include "sipauth.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <openssl/rand.h>

#include "sipauthpriv.h"
#include "siplog.h"
#include "siptext.h"
#include "siptok.h"

namespace
{

// The signature counter (cnum) is process-wide; everything runs on the protocol thread.
uint32_t gSignatureCounter = 1;

const char *modeName(uint32_t mode)
{
  switch (mode) {
  case SIPAUTH_MODE_NONE:
    return "None";
  case SIPAUTH_MODE_NTLM:
    return "NTLM";
  case SIPAUTH_MODE_DIGEST:
    return "Digest";
  case SIPAUTH_MODE_KERBEROS:
    return "Kerberos";
  default:
    return "LAST!!";
  }
}

// A null header or one without a scheme text matches nothing, so the result of a list access can
// be passed in unchecked.
bool schemeIs(const SipHeader *h, const char *pScheme)
{
  return h && (h->flags & 1) && h->u.pText && g_ascii_strcasecmp(h->u.pText, pScheme) == 0;
}

// The scheme a challenge value offers, 0 when none we can answer. A Digest value whose
// algorithm we cannot compute is no candidate: answering it with MD5 would be refused.
uint32_t schemeOf(const SipMsg *pMsg, const SipHeader *h)
{
  if (schemeIs(h, "Kerberos"))
    return SIPAUTH_MODE_KERBEROS;
  if (schemeIs(h, "NTLM"))
    return SIPAUTH_MODE_NTLM;
  if (schemeIs(h, "Digest"))
    return sipauth_digestAlgorithmSupported(sipauth_challengeParam(pMsg, h, "algorithm"))
               ? SIPAUTH_MODE_DIGEST
               : 0;
  return 0;
}

uint32_t rank(uint32_t mode)
{
  switch (mode) {
  case SIPAUTH_MODE_KERBEROS:
    return 3;
  case SIPAUTH_MODE_NTLM:
    return 2;
  case SIPAUTH_MODE_DIGEST:
    return 1;
  default:
    return 0;
  }
}

// Scans the values of one challenge header; Kerberos wins over anything (the last one),
// NTLM over Digest (the first one), Digest only when nothing was taken.
uint32_t chooseIn(const SipMsg *pMsg, int id, uint32_t excluded, int *pIndex)
{
  uint32_t best = 0;
  for (int i = 0; i < SipMsg_count(pMsg, id); i++) {
    uint32_t m = schemeOf(pMsg, SipMsg_constListValue(pMsg, id, i));
    // excluded has one bit per mode number, set by SIPAUTH_lctx_401 for schemes that already
    // failed on this response.
    if (m == 0 || (excluded & (1u << m)))
      continue;
    // Digest, NTLM, NTLM gives index 1, because the second NTLM does not outrank the first;
    // Digest, Kerberos, Kerberos gives index 2 through the second condition. Without a usable
    // value *pIndex is left as it was.
    if (rank(m) > rank(best) || (m == SIPAUTH_MODE_KERBEROS && best == m)) {
      best = m;
      *pIndex = i;
    }
  }
  return best;
}

uint32_t chooseScheme(const SipMsg *pMsg, uint32_t excluded, int *pIndex)
{
  // Proxy-Authenticate is searched only when the response has no WWW-Authenticate at all, not when
  // its values are merely unusable. The index therefore belongs to whichever header is present,
  // WWW-Authenticate first, and code that reads the value back has to look in the same order.
  uint32_t m = chooseIn(pMsg, SIP_HDR_WWW_AUTHENTICATE, excluded, pIndex);
  if (m == 0 && SipMsg_count(pMsg, SIP_HDR_WWW_AUTHENTICATE) == 0)
    m = chooseIn(pMsg, SIP_HDR_PROXY_AUTHENTICATE, excluded, pIndex);
  return m;
}

// Index of the first value of the scheme (WWW-Authenticate, else Proxy-Authenticate).
int firstIndexOf(const SipMsg *pMsg, uint32_t mode)
{
  int id = SipMsg_count(pMsg, SIP_HDR_WWW_AUTHENTICATE) > 0 ? SIP_HDR_WWW_AUTHENTICATE
                                                            : SIP_HDR_PROXY_AUTHENTICATE;
  for (int i = 0; i < SipMsg_count(pMsg, id); i++)
    if (schemeOf(pMsg, SipMsg_constListValue(pMsg, id, i)) == mode)
      return i;
  return -1;
}

// Copies whole or not at all: with a size of 8, seven characters fit, and eight return false with
// pDst untouched. A null source gives an empty text.
bool copyText(char *pDst, size_t size, const char *pSrc)
{
  size_t n = pSrc ? strnlen(pSrc, size) : 0;
  if (n >= size)
    return false;
  if (n)
    memcpy(pDst, pSrc, n);
  pDst[n] = '\0';
  return true;
}

// ---- machines

bool digestMachine(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx,
                   const SipAuthRequestInfo &req)
{
  // Digest takes one round. From IDLE or ENABLED a challenge is answered and the context waits in
  // STEP1; there SIPAUTH_lctx_2xx enables it, while another challenge ends the attempt and returns
  // to IDLE, so a later one starts afresh.
  switch (pCtx->state) {
  case SIPAUTH_STATE_IDLE:
  case SIPAUTH_STATE_ENABLED:
    SIPAUTH_lctx_reset(pCtx);
    if (!SIPAUTH_digestAuthorization(pResponse, index, pUser, pCtx, req.pUri, req.pBody,
                                     req.bodyLen)) {
      SIPAUTH_lctx_reset(pCtx);
      return false;
    }
    pCtx->mode = SIPAUTH_MODE_DIGEST;
    pCtx->state = SIPAUTH_STATE_STEP1;
    return true;
  case SIPAUTH_STATE_STEP1:
    // The credentials just sent were refused.
    pCtx->state = SIPAUTH_STATE_IDLE;
    pCtx->mode = SIPAUTH_MODE_DIGEST;
    return false;
  default:
    SIP_WARNING();
    return false;
  }
}

bool ntlmStep0(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx)
{
  SIPAUTH_lctx_reset(pCtx);
  SipAuthHeader *h = &pCtx->header;
  const SipHeader *ch = SipMsg_constListValue(pResponse, SIP_HDR_WWW_AUTHENTICATE, index);
  // ok chains the steps: after the first failure && skips the remaining additions, and one test at
  // the end covers them all.
  bool ok = sipauth_startHeader(h, SIP_HDR_AUTHORIZATION, "NTLM") &&
            sipauth_addParam(h, "qop", "\"auth\"");
  for (const char *name : {"realm", "targetname", "opaque"}) {
    const char *v = ch ? sipauth_challengeParam(pResponse, ch, name) : nullptr;
    // Passed on as the challenge wrote them, quotes included; a parameter the challenge lacks is
    // left out.
    if (v)
      ok = ok && sipauth_addParam(h, name, v);
  }
  // No token exists yet in the first round. ntlmStep1 replaces this empty value with the computed
  // answer.
  ok = ok && sipauth_addParam(h, "gssapi-data", "\"\"");
  if (!ok) {
    SIPAUTH_lctx_reset(pCtx);
    return false;
  }
  (void)pUser;
  return true;
}

bool ntlmStep1(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx)
{
  const SipHeader *ch = SipMsg_constListValue(pResponse, SIP_HDR_WWW_AUTHENTICATE, index);
  if (!ch)
    return false;
  // Goes on with the header ntlmStep0 built, so qop, realm and targetname stay, and only opaque
  // and gssapi-data change. The context must not be reset between the two rounds.
  SipAuthHeader *h = &pCtx->header;
  const char *opaque = sipauth_challengeParam(pResponse, ch, "opaque");
  if (opaque) {
    SipParamList_remove(&h->hdr.params, &h->pool, "opaque", false);
    if (!sipauth_addParam(h, "opaque", opaque))
      return false;
  }
  char realm[SIPAUTH_TEXT_SIZE], target[SIPAUTH_TEXT_SIZE];
  // A challenge without realm or targetname does not fail here, because sipauth_unquote turns null
  // into an empty text; only a text that is too long does.
  if (!sipauth_unquote(sipauth_challengeParam(pResponse, ch, "realm"), realm, sizeof realm) ||
      !sipauth_unquote(sipauth_challengeParam(pResponse, ch, "targetname"), target, sizeof target))
    return false;
  SipParamList_remove(&h->hdr.params, &h->pool, "gssapi-data", false);
  const char *data = sipauth_challengeParam(pResponse, ch, "gssapi-data");
  if (!data)
    return false;
  char token[SIPAUTH_TOKEN_SIZE];
  if (!sipauth_unquote(data, token, sizeof token))
    return false;
  char answer[SIPAUTH_TOKEN_SIZE];
  int n = SIPAUTH_sspiNtlmResponse(pUser, realm, target, token, answer, sizeof answer);
  if (n < 0)
    return false;
  // Two more bytes for the quotes; the size of answer already counts the NUL.
  char quoted[SIPAUTH_TOKEN_SIZE + 2];
  snprintf(quoted, sizeof quoted, "\"%s\"", answer);
  return sipauth_addParam(h, "gssapi-data", quoted);
}

bool ntlmMachine(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx)
{
  // NTLM takes two rounds: the first challenge is answered with an empty token (STEP1), the second
  // with the computed one (STEP2). From STEP2 a 2xx can enable the context in SIPAUTH_lctx_2xx,
  // while a third challenge means refusal and leads back to IDLE.
  switch (pCtx->state) {
  case SIPAUTH_STATE_IDLE:
  case SIPAUTH_STATE_ENABLED:
    if (!ntlmStep0(pResponse, index, pUser, pCtx))
      return false;
    // Done only after the new header is built, so a failed first step leaves the stored signature
    // in place. With none established the call only logs.
    SIPAUTH_clearSignature(pUser);
    pCtx->mode = SIPAUTH_MODE_NTLM;
    pCtx->state = SIPAUTH_STATE_STEP1;
    return true;
  case SIPAUTH_STATE_STEP1:
    // The machines share the state numbers, so a STEP1 left by Digest or Kerberos would otherwise
    // be taken for NTLM's and its header extended.
    if (pCtx->mode != SIPAUTH_MODE_NTLM) {
      sip_log_printf("Authentication error:  changed NTLM algorithm in step 2 - aborting "
                     "authentication");
      SIPAUTH_lctx_reset(pCtx);
      return false;
    }
    if (!ntlmStep1(pResponse, index, pUser, pCtx))
      return false;
    pCtx->state = SIPAUTH_STATE_STEP2;
    return true;
  case SIPAUTH_STATE_STEP2:
    SIPAUTH_clearSignature(pUser);
    pCtx->state = SIPAUTH_STATE_IDLE;
    pCtx->mode = SIPAUTH_MODE_NTLM;
    return false;
  default:
    return false;
  }
}

bool kerberosToken(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx)
{
  SIPAUTH_lctx_reset(pCtx);
  const SipHeader *ch = SipMsg_constListValue(pResponse, SIP_HDR_WWW_AUTHENTICATE, index);
  // The index counts in WWW-Authenticate when the response has one, else in Proxy-Authenticate, as
  // chooseScheme searched them.
  if (!ch)
    ch = SipMsg_constListValue(pResponse, SIP_HDR_PROXY_AUTHENTICATE, index);
  if (!ch)
    return false;
  SipAuthHeader *h = &pCtx->header;
  const char *realmRaw = sipauth_challengeParam(pResponse, ch, "realm");
  const char *targetRaw = sipauth_challengeParam(pResponse, ch, "targetname");
  char realm[SIPAUTH_TEXT_SIZE], target[SIPAUTH_TEXT_SIZE];
  bool ok = sipauth_startHeader(h, SIP_HDR_AUTHORIZATION, "Kerberos");
  if (realmRaw)
    ok = ok && sipauth_addParam(h, "realm", realmRaw);
  if (targetRaw)
    ok = ok && sipauth_addParam(h, "targetname", targetRaw);
  // The header carries the raw values, quotes included, while the token is made from the unquoted
  // ones.
  ok = ok && sipauth_unquote(realmRaw, realm, sizeof realm) &&
       sipauth_unquote(targetRaw, target, sizeof target);
  char token[SIPAUTH_KERBEROS_TOKEN_SIZE + 1];
  int n = ok ? SIPAUTH_sspiKerberosToken(pUser, realm, target, token, sizeof token) : -1;
  if (n < 0) {
    SIPAUTH_lctx_reset(pCtx);
    return false;
  }
  char quoted[SIPAUTH_KERBEROS_TOKEN_SIZE + 3];
  snprintf(quoted, sizeof quoted, "\"%s\"", token);
  if (!sipauth_addParam(h, "gssapi-data", quoted)) {
    SIPAUTH_lctx_reset(pCtx);
    return false;
  }
  return true;
}

bool kerberosMachine(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx)
{
  // Kerberos takes one round, the token going out with the first answer. A challenge in STEP1
  // means it was refused, which ends the attempt with false.
  switch (pCtx->state) {
  case SIPAUTH_STATE_IDLE:
    if (!kerberosToken(pResponse, index, pUser, pCtx))
      return false;
    SIPAUTH_clearSignature(pUser);
    pCtx->mode = SIPAUTH_MODE_KERBEROS;
    pCtx->state = SIPAUTH_STATE_STEP1;
    return true;
  case SIPAUTH_STATE_STEP1:
    pCtx->state = SIPAUTH_STATE_IDLE;
    pCtx->mode = SIPAUTH_MODE_KERBEROS;
    return false;
  default:
    return false;
  }
}

bool runMachine(uint32_t mode, const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx,
                const SipAuthRequestInfo &req)
{
  switch (mode) {
  case SIPAUTH_MODE_NTLM:
    return ntlmMachine(pResponse, index, pUser, pCtx);
  case SIPAUTH_MODE_DIGEST:
    return digestMachine(pResponse, index, pUser, pCtx, req);
  case SIPAUTH_MODE_KERBEROS:
    return kerberosMachine(pResponse, index, pUser, pCtx);
  default:
    return false;
  }
}

uint32_t progressState(uint32_t mode)
{
  switch (mode) {
  case SIPAUTH_MODE_NTLM:
    return SIPAUTH_GSTATE_NTLM_PROGRESS;
  case SIPAUTH_MODE_DIGEST:
    return SIPAUTH_GSTATE_DIGEST_PROGRESS;
  default:
    return SIPAUTH_GSTATE_KERBEROS_PROGRESS;
  }
}

} // namespace

// ---------------------------------------------------------------- shared helpers

uint32_t sipauth_chooseScheme(const SipMsg *pResponse, uint32_t excluded, int *pIndex)
{
  return chooseScheme(pResponse, excluded, pIndex);
}

// The value comes as written in the header, quotes included; sipauth_unquote strips them. Null for
// a missing message or header lets the result of a list access be passed in directly.
const char *sipauth_challengeParam(const SipMsg *pMsg, const SipHeader *pHdr, const char *pName)
{
  if (!pMsg || !pHdr)
    return nullptr;
  return SipParamList_value(&pHdr->params, const_cast<StrPool *>(&pMsg->pool), pName, false);
}

// Between a pair of quotes a backslash takes the next character literally, so "a\"b" becomes a"b.
// A text without both quotes is copied as it stands, backslashes included. A null value gives an
// empty text and true; one too long gives an empty text and false.
bool sipauth_unquote(const char *pValue, char *pOut, size_t size)
{
  if (size == 0)
    return false;
  pOut[0] = '\0';
  if (!pValue)
    return true;
  size_t len = strlen(pValue);
  size_t start = 0, end = len;
  if (len >= 2 && pValue[0] == '"' && pValue[len - 1] == '"') {
    start = 1;
    end = len - 1;
  }
  size_t o = 0;
  for (size_t i = start; i < end; i++) {
    char c = pValue[i];
    if (start == 1 && c == '\\' && i + 1 < end)
      c = pValue[++i];
    if (o + 1 >= size) {
      pOut[0] = '\0';
      return false;
    }
    pOut[o++] = c;
  }
  pOut[o] = '\0';
  return true;
}

// Wipes the header before setting the scheme, so it has to come before the sipauth_addParam calls.
bool sipauth_startHeader(SipAuthHeader *pHdr, int id, const char *pScheme)
{
  SipAuthHeader_init(pHdr);
  pHdr->id = id;
  pHdr->hdr.u.pText = StrPool_add(&pHdr->pool, pScheme);
  pHdr->hdr.flags |= 1;
  return pHdr->hdr.u.pText != nullptr;
}

bool sipauth_addParam(SipAuthHeader *pHdr, const char *pName, const char *pValue)
{
  return SipParamList_add(&pHdr->hdr.params, &pHdr->pool, pName, pValue) &&
         !StrPool_hasError(&pHdr->pool);
}

// ---------------------------------------------------------------- set-up

void SipAuthHeader_init(SipAuthHeader *pHdr)
{
  // -1 marks a header that is not there; SIPAUTH_Msg_addAuth adds nothing for it and reports
  // success.
  pHdr->id = -1;
  memset(&pHdr->hdr, 0, sizeof pHdr->hdr);
  // The pool works in the header's own poolBuf, so a header is duplicated with SipAuthHeader_copy,
  // which adds the texts anew, and not by assignment.
  StrPool_init(&pHdr->pool, pHdr->poolBuf, sizeof pHdr->poolBuf);
  SipParams_reserveBlocks(&pHdr->pool);
}

bool SipAuthHeader_copy(SipAuthHeader *pDst, const SipAuthHeader *pSrc)
{
  if (pDst == pSrc)
    return true;
  SipAuthHeader_init(pDst);
  pDst->id = pSrc->id;
  pDst->hdr.flags = pSrc->hdr.flags;
  if (pSrc->hdr.u.pText && !(pDst->hdr.u.pText = StrPool_add(&pDst->pool, pSrc->hdr.u.pText)))
    return false;
  return SipParamList_copy(&pDst->hdr.params, &pDst->pool, &pSrc->hdr.params,
                           const_cast<StrPool *>(&pSrc->pool)) >= 0;
}

const char *SipAuthHeader_param(const SipAuthHeader *pHdr, const char *pName)
{
  return SipParamList_value(&pHdr->hdr.params, const_cast<StrPool *>(&pHdr->pool), pName, false);
}

void SIPAUTH_initUser(SipAuthUser *pUser)
{
  memset(pUser, 0, sizeof *pUser);
  // Has to follow the memset, which would otherwise wipe the pool set up here.
  SipAuthHeader_init(&pUser->signature);
  pUser->gState = SIPAUTH_GSTATE_NO_CREDENTIALS;
}

bool SIPAUTH_setCredentials(SipAuthUser *pUser, const char *pUserName, const char *pPassword,
                            const char *pHost)
{
  (void)pHost;
  if (!pUser) {
    SIP_WARNING();
    return false;
  }
  const char *user = pUserName ? pUserName : "";
  const char *password = pPassword ? pPassword : "";
  const char *at = strchr(user, '@');
  // NTLM gets the name up to the first @, so 1001@pbx becomes 1001; the Kerberos and primary
  // records keep the whole text.
  size_t ntlmUserLen = at ? static_cast<size_t>(at - user) : strlen(user);
  // The lengths are tested before the first write, so a refused call leaves the old credentials in
  // place.
  if (ntlmUserLen >= sizeof pUser->ntlm.user || strlen(password) >= sizeof pUser->ntlm.password ||
      strlen(user) >= sizeof pUser->kerberos.user || strlen(user) >= sizeof pUser->primaryUser ||
      strlen(password) >= sizeof pUser->primaryPassword) {
    sip_log_printf("SIPAUTH error: user name or password too long for the credential record\n");
    return false;
  }
  memcpy(pUser->ntlm.user, user, ntlmUserLen);
  pUser->ntlm.user[ntlmUserLen] = '\0';
  copyText(pUser->ntlm.password, sizeof pUser->ntlm.password, password);
  pUser->ntlm.domain[0] = '\0';
  copyText(pUser->kerberos.user, sizeof pUser->kerberos.user, user);
  copyText(pUser->kerberos.password, sizeof pUser->kerberos.password, password);
  pUser->kerberos.domain[0] = '\0';
  copyText(pUser->primaryUser, sizeof pUser->primaryUser, user);
  copyText(pUser->primaryPassword, sizeof pUser->primaryPassword, password);
  copyText(pUser->digest.cnonce, sizeof pUser->digest.cnonce, "00000000");
  copyText(pUser->digest.nc, sizeof pUser->digest.nc, "00000000");
  // New credentials undo a fixed cnonce, so SIPAUTH_setFixedCnonce has to be called after this
  // function.
  pUser->digest.fixedCnonce = 0;
  pUser->gState = SIPAUTH_GSTATE_READY;
  return true;
}

bool SIPAUTH_setCredentialTable(SipAuthUser *pUser,
                                const SipAuthCredential pEntries[SIPAUTH_NUM_CREDENTIALS])
{
  if (!pUser || !pEntries) {
    SIP_WARNING();
    return false;
  }
  // Filled completely before anything is copied over, so one entry that does not fit leaves the
  // user's whole table unchanged.
  SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS];
  for (int i = 0; i < SIPAUTH_NUM_CREDENTIALS; i++) {
    const SipAuthCredential &e = pEntries[i];
    SipAuthCredential &t = table[i];
    if (!copyText(t.realm, sizeof t.realm, e.realm) || !copyText(t.user, sizeof t.user, e.user) ||
        !copyText(t.password, sizeof t.password, e.password)) {
      sip_log_printf("SIPAUTH error: credential entry %d does not fit its record\n", i);
      return false;
    }
    t.used = e.used;
  }
  memcpy(pUser->credentials, table, sizeof table);
  return true;
}

bool SIPAUTH_setFixedCnonce(SipAuthUser *pUser, const char *pCnonce)
{
  // Null gives up the fixed cnonce by clearing the flag; its text stays in the record. A cnonce
  // that is too long returns false and changes nothing.
  if (!pCnonce) {
    pUser->digest.fixedCnonce = 0;
    return true;
  }
  if (!copyText(pUser->digest.cnonce, sizeof pUser->digest.cnonce, pCnonce))
    return false;
  pUser->digest.fixedCnonce = 1;
  return true;
}

void SIPAUTH_lctx_init(LCtx *pCtx)
{
  pCtx->mode = SIPAUTH_MODE_NONE;
  SIPAUTH_lctx_reset(pCtx);
}

// Empties the header and returns to IDLE but keeps the mode; only SIPAUTH_lctx_init sets that back
// to none.
void SIPAUTH_lctx_reset(LCtx *pCtx)
{
  SipAuthHeader_init(&pCtx->header);
  pCtx->state = SIPAUTH_STATE_IDLE;
}

void SIPAUTH_lctx_print(const LCtx *pCtx)
{
  printf("LCtx Mode: %s\n", modeName(pCtx->mode));
  static const char *const kStates[] = {"IDLE", "STEP1", "STEP2", "ENABLED"};
  printf("LCtx State: %s\n", pCtx->state < 4 ? kStates[pCtx->state] : "IDLE");
}

// ---------------------------------------------------------------- use

bool SIPAUTH_lctx_401(const SipMsg *pResponse, SipAuthUser *pUser, LCtx *pCtx,
                      const SIP_BODY *pBody, const SipMsg *pRequest)
{
  // True means pCtx->header now holds an answer for SIPAUTH_Msg_addAuth to put into the repeated
  // request; false means this response is not answered.
  if (!pResponse || !pUser || !pCtx)
    return false;
  SipAuthRequestInfo req;
  if (!sipauth_requestInfo(pRequest, pBody, &req))
    return false;

  switch (pUser->gState) {
  case SIPAUTH_GSTATE_NO_CREDENTIALS:
    pUser->gState = SIPAUTH_GSTATE_READY;
    return false;
  case SIPAUTH_GSTATE_READY: {
    // Each scheme is tried once: a failed one is excluded from the next choice.
    uint32_t excluded = 0;
    // Ends because each pass returns or excludes one more of the three modes. When Kerberos and
    // Digest are offered and the Kerberos token fails, its bit is set and the next pass picks
    // Digest.
    for (;;) {
      int index = -1;
      uint32_t mode = chooseScheme(pResponse, excluded, &index);
      if (mode == 0)
        return false;
      if (runMachine(mode, pResponse, index, pUser, pCtx, req)) {
        // While this state lasts, further challenges go to the same scheme's machine through the
        // default branch, without a new choice.
        pUser->gState = progressState(mode);
        return true;
      }
      excluded |= 1u << mode;
    }
  }
  default: {
    uint32_t mode = 0;
    switch (pUser->gState) {
    case SIPAUTH_GSTATE_NTLM_PROGRESS:
    case SIPAUTH_GSTATE_NTLM_ESTABLISHED:
      mode = SIPAUTH_MODE_NTLM;
      break;
    case SIPAUTH_GSTATE_DIGEST_PROGRESS:
    case SIPAUTH_GSTATE_DIGEST_ESTABLISHED:
      mode = SIPAUTH_MODE_DIGEST;
      break;
    case SIPAUTH_GSTATE_KERBEROS_PROGRESS:
    case SIPAUTH_GSTATE_KERBEROS_ESTABLISHED:
      mode = SIPAUTH_MODE_KERBEROS;
      break;
    default:
      break;
    }
    // An exchange under way sticks to its scheme. When the response no longer offers it, or its
    // machine gives up, the state returns to ready, so the next challenge can pick a scheme again.
    int index = mode ? firstIndexOf(pResponse, mode) : -1;
    if (index < 0 || !runMachine(mode, pResponse, index, pUser, pCtx, req)) {
      pUser->gState = SIPAUTH_GSTATE_READY;
      return false;
    }
    return true;
  }
  }
}

bool SIPAUTH_lctx_2xx(const SipMsg *pResponse, SipAuthUser *pUser, LCtx *pCtx)
{
  bool result = false;
  switch (pCtx->mode) {
  case SIPAUTH_MODE_NTLM: {
    const SipHeader *info =
        pResponse ? SipMsg_constHeader(pResponse, SIP_HDR_AUTHENTICATION_INFO) : nullptr;
    // In NTLM a 2xx alone does not complete the exchange: Authentication-Info has to carry an
    // rspauth whose raw text, with any quotes, is shorter than 36 characters. In ENABLED a further
    // 2xx simply confirms.
    if (pCtx->state == SIPAUTH_STATE_STEP2 && schemeIs(info, "NTLM")) {
      const char *rspauth = sipauth_challengeParam(pResponse, info, "rspauth");
      if (rspauth && strlen(rspauth) < 36) {
        pCtx->state = SIPAUTH_STATE_ENABLED;
        SIPAUTH_setSignature(pUser, &pCtx->header, SIPAUTH_SIGNATURE_NTLM);
        result = true;
      } else {
        sip_log_printf(rspauth ? "SIPAUTH: rspauth parameter to large"
                               : "SIPAUTH: unable to find rspath parameter");
      }
    } else {
      result = pCtx->state == SIPAUTH_STATE_ENABLED;
    }
    break;
  }
  case SIPAUTH_MODE_DIGEST:
    if (pCtx->state == SIPAUTH_STATE_STEP1) {
      pCtx->state = SIPAUTH_STATE_ENABLED;
      SIPAUTH_setSignature(pUser, &pCtx->header, SIPAUTH_SIGNATURE_DIGEST);
      result = true;
    }
    break;
  case SIPAUTH_MODE_KERBEROS:
    if (pCtx->state == SIPAUTH_STATE_STEP1) {
      pCtx->state = SIPAUTH_STATE_ENABLED;
      SIPAUTH_setSignature(pUser, &pCtx->header, SIPAUTH_SIGNATURE_KERBEROS);
      result = true;
    } else {
      result = pCtx->state == SIPAUTH_STATE_ENABLED;
    }
    break;
  default:
    break;
  }
  // Whatever did not succeed loses its header and goes back to IDLE, so the next challenge starts
  // from the beginning.
  if (!result)
    SIPAUTH_lctx_reset(pCtx);
  return result;
}

void SIPAUTH_lctx_403(LCtx *pCtx)
{
  // Only a Digest context is reset; for other modes the call logs and leaves the context alone.
  if (pCtx->mode == SIPAUTH_MODE_DIGEST)
    SIPAUTH_lctx_reset(pCtx);
  else
    sip_log_printf("SIPAUTH : unknown mode in 403 DIGEST reset: %d\n", pCtx->mode);
}

bool SIPAUTH_Msg_addAuth(SipMsg *pMsg, const SipAuthHeader *pHdr)
{
  SipHeader *h = nullptr;
  switch (pHdr->id) {
  case -1:
    return true;
  case SIP_HDR_WWW_AUTHENTICATE:
  case SIP_HDR_PROXY_AUTHENTICATE:
  case SIP_HDR_AUTHORIZATION:
  case SIP_HDR_PROXY_AUTHORIZATION: {
    // These headers are lists, so the value joins those already in the message;
    // Authentication-Info below is single and replaces the old one.
    int pos = SipMsg_addListValue(pMsg, pHdr->id);
    h = pos < 0 ? nullptr : SipMsg_listValue(pMsg, pHdr->id, pos);
    break;
  }
  case SIP_HDR_AUTHENTICATION_INFO:
    SipMsg_removeHeader(pMsg, SIP_HDR_AUTHENTICATION_INFO);
    h = SipMsg_addHeader(pMsg, SIP_HDR_AUTHENTICATION_INFO);
    break;
  default:
    sip_log_printf("Unknown auth in SIPAUTH_Msg_addAuth: eType=%d", pHdr->id);
    return false;
  }
  if (!h)
    return false;
  if (pHdr->hdr.u.pText) {
    h->u.pText = SipMsg_addText(pMsg, pHdr->hdr.u.pText);
    if (!h->u.pText)
      return false;
    h->flags |= 1;
  }
  if (SipParamList_copy(&h->params, SipMsg_pool(pMsg), &pHdr->hdr.params,
                        const_cast<StrPool *>(&pHdr->pool)) < 0) {
    // The header already stands in the message without its full parameters, so the message as a
    // whole is marked invalid.
    pMsg->invalid = 1;
    return false;
  }
  return true;
}

bool SIPAUTH_isStale(const SipMsg *pResponse)
{
  int id;
  switch (SipMsg_statusCode(pResponse)) {
  case 407:
    id = SIP_HDR_PROXY_AUTHENTICATE;
    break;
  case 401:
    id = SIP_HDR_WWW_AUTHENTICATE;
    break;
  default:
    return false;
  }
  const char *v =
      sipauth_challengeParam(pResponse, SipMsg_constListValue(pResponse, id, 0), "stale");
  if (!v || strlen(v) < 2)
    return false;
  // Room for seven characters, enough for true and false; a longer text fails to unquote and
  // counts as not stale.
  char text[8];
  if (!sipauth_unquote(v, text, sizeof text))
    return false;
  return g_ascii_strcasecmp(text, "TRUE") == 0;
}

// ---------------------------------------------------------------- signature

void SIPAUTH_setSignature(SipAuthUser *pUser, const SipAuthHeader *pHdr, uint32_t eMode)
{
  if (!pUser) {
    sip_log_printf("SIPAUTH error: unable to set signature");
    return;
  }
  // The signature's scheme must be the one the user's exchange is in: Digest progress with an NTLM
  // eMode leaves next at 0, and state and stored signature stay as they were. An established state
  // accepts a new signature of the same scheme.
  uint32_t next = 0;
  switch (pUser->gState) {
  case SIPAUTH_GSTATE_NTLM_PROGRESS:
  case SIPAUTH_GSTATE_NTLM_ESTABLISHED:
    next = eMode == SIPAUTH_SIGNATURE_NTLM ? SIPAUTH_GSTATE_NTLM_ESTABLISHED : 0;
    break;
  case SIPAUTH_GSTATE_DIGEST_PROGRESS:
  case SIPAUTH_GSTATE_DIGEST_ESTABLISHED:
    next = eMode == SIPAUTH_SIGNATURE_DIGEST ? SIPAUTH_GSTATE_DIGEST_ESTABLISHED : 0;
    break;
  case SIPAUTH_GSTATE_KERBEROS_PROGRESS:
  case SIPAUTH_GSTATE_KERBEROS_ESTABLISHED:
    next = eMode == SIPAUTH_SIGNATURE_KERBEROS ? SIPAUTH_GSTATE_KERBEROS_ESTABLISHED : 0;
    break;
  default:
    break;
  }
  if (next == 0) {
    sip_log_printf("SIPAUTH error: unable to set signature (gState=%d, eMode=%d)\n", pUser->gState,
                   eMode);
    return;
  }
  pUser->gState = next;
  if (!SipAuthHeader_copy(&pUser->signature, pHdr))
    SIP_WARNING();
}

void SIPAUTH_clearSignature(SipAuthUser *pUser)
{
  // Only an established state has a signature to drop, and dropping it goes back to ready. In
  // other states the call just logs, so an exchange in progress is not disturbed.
  switch (pUser->gState) {
  case SIPAUTH_GSTATE_NTLM_ESTABLISHED:
  case SIPAUTH_GSTATE_DIGEST_ESTABLISHED:
  case SIPAUTH_GSTATE_KERBEROS_ESTABLISHED:
    SipAuthHeader_init(&pUser->signature);
    pUser->gState = SIPAUTH_GSTATE_READY;
    return;
  default:
    sip_log_printf("SIPAUTH error: unable to clear signature (gState=%d)\n", pUser->gState);
  }
}

void SIPAUTH_addNTLMSignature(SipMsg *pRequest, SipAuthUser *pUser)
{
  if (SipMsg_count(pRequest, SIP_HDR_AUTHORIZATION) > 0) {
    sip_log_printf("Warning: SIPAUTH_addNTLMSignature: changing existing signature / clearing "
                   "parameters");
    SipMsg_removeList(pRequest, SIP_HDR_AUTHORIZATION);
  }
  SipAuthHeader h;
  bool ok = sipauth_startHeader(&h, SIP_HDR_AUTHORIZATION, "NTLM");
  for (const char *name : {"qop", "realm", "targetname", "opaque"}) {
    const char *v = SipAuthHeader_param(&pUser->signature, name);
    if (v)
      ok = ok && sipauth_addParam(&h, name, v);
  }
  uint32_t crand = 0;
  // By now earlier Authorization values are gone, so without random bits the request is left with
  // none.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&crand), sizeof crand) != 1) {
    sip_log_printf("SIPAUTH error: no random bits for crand\n");
    return;
  }
  char text[16];
  snprintf(text, sizeof text, "\"%08x\"", crand);
  ok = ok && sipauth_addParam(&h, "crand", text);
  // The counter moves on even when building the header has failed, so a number is not used twice
  // until it wraps.
  snprintf(text, sizeof text, "\"%u\"", gSignatureCounter++);
  ok = ok && sipauth_addParam(&h, "cnum", text) && sipauth_addParam(&h, "response", "\"\"");
  if (!ok || !SIPAUTH_Msg_addAuth(pRequest, &h))
    SIP_WARNING();
}

void SIPAUTH_addSignature(SipMsg *pRequest, SipAuthUser *pUser)
{
  if (!pUser) {
    sip_log_printf("SIPAUTH error: unable to add signature");
    return;
  }
  // In the Digest and Kerberos states the request is left as it is.
  if (pUser->gState == SIPAUTH_GSTATE_NTLM_ESTABLISHED)
    SIPAUTH_addNTLMSignature(pRequest, pUser);
}

namespace
{
// Borrowed, not owned: null until SIPAUTH_setStackUser is called, and the user has to live as long
// as it can still be fetched here.
SipAuthUser *s_pStackUser = nullptr;
}

void SIPAUTH_setStackUser(SipAuthUser *pUser)
{
  s_pStackUser = pUser;
}

SipAuthUser *SIPAUTH_stackUser(void)
{
  return s_pStackUser;
}
