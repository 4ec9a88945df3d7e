/*
 * Turns parts of a parsed SIP message into the records the SIP processes keep, and makes the
 * identifiers they put into messages. Body data passes through bodyParts and SIPUTILS_setBody,
 * which refuse what does not fit; SIPUTILS_bodyFits asks the same question without storing
 * anything. A Call-ID is built on a tag, and a tag on a YVBIGNUM filled by OpenSSL and printed as
 * hex. A route set carries its own string pool, which SIPUTILS_initRouteSet has to prepare before
 * entries are copied in.
 */
#include "siputils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "siptok.h"

namespace
{

// Copies the whole text or nothing: with a size of 256, 255 characters and their NUL fit, while
// 256 characters give false and an empty dst. A NULL src counts as an empty text. size must be at
// least 1, since dst[0] is written even on refusal.
bool copyField(char *dst, size_t size, const char *src)
{
  if (!src) {
    dst[0] = '\0';
    return true;
  }
  size_t n = strlen(src);
  if (n >= size) {
    dst[0] = '\0';
    return false;
  }
  memcpy(dst, src, n + 1);
  return true;
}

} // namespace

void SIPUTILS_initBody(SIP_BODY *pBody)
{
  if (!pBody)
    return;
  SipBody_clearText(pBody);
  pBody->contentType[0] = '\0';
  pBody->boundary[0] = '\0';
}

bool SIPUTILS_setBody(SIP_BODY *pBody, const char *pText, uint32_t length, const char *pContentType,
                      const char *pBoundary)
{
  // Runs before the NULL check because it accepts NULL itself. pContentType and pBoundary must not
  // point at pBody's own fields, which are emptied here before they are read.
  SIPUTILS_initBody(pBody);
  if (!pBody)
    return false;
  if (!pText)
    return copyField(pBody->contentType, sizeof pBody->contentType, pContentType) &&
           copyField(pBody->boundary, sizeof pBody->boundary, pBoundary);
  // A length of 0 asks for the NUL-ended text to be measured. The scan stops at SIP_BODY_MAX, a
  // length the next check refuses, so an overlong text is never read to its end.
  if (length == 0)
    length = static_cast<uint32_t>(strnlen(pText, SIP_BODY_MAX));
  if (length >= SIP_BODY_MAX ||
      !copyField(pBody->contentType, sizeof pBody->contentType, pContentType) ||
      !copyField(pBody->boundary, sizeof pBody->boundary, pBoundary)) {
    SIPUTILS_initBody(pBody);
    return false;
  }
  if (!SipBody_setText(pBody, pText, length)) {
    SIPUTILS_initBody(pBody);
    return false;
  }
  return true;
}

namespace
{

// The content type and boundary of a message's body; false when the boundary cannot be held.
bool bodyParts(const SipMsg *pMsg, const char **ppType, char (&boundary)[SIP_BODY_TYPE_MAX])
{
  boundary[0] = '\0';
  const SipHeader *ct = SipMsg_constHeader(pMsg, SIP_HDR_CONTENT_TYPE);
  *ppType = ct ? ct->u.pText : nullptr;
  if (!ct)
    return true;
  const char *b =
      SipParamList_value(&ct->params, const_cast<StrPool *>(&pMsg->pool), "boundary", false);
  if (!b)
    return true;
  size_t n = strlen(b);
  // Strips one pair of enclosing quotes, so "abc" with its quotes has n = 5 and is stored as the 3
  // characters abc. The n >= 2 test keeps a lone quote from matching as both ends.
  if (n >= 2 && b[0] == '"' && b[n - 1] == '"') {
    b++;
    n -= 2;
  }
  if (n >= sizeof boundary)
    return false;
  memcpy(boundary, b, n);
  boundary[n] = '\0';
  return true;
}

} // namespace

bool SIPUTILS_bodyFits(const SipMsg *pMsg)
{
  if (!pMsg || pMsg->contentLength == 0 || !pMsg->pBody)
    return true;
  const char *type;
  char boundary[SIP_BODY_TYPE_MAX];
  // bodyParts hands the type over as a pointer without checking its length, so that is checked
  // here.
  return pMsg->contentLength < SIP_BODY_MAX && bodyParts(pMsg, &type, boundary) &&
         (!type || strlen(type) < SIP_BODY_TYPE_MAX);
}

bool SIPUTILS_bodyFromSipMsg(SIP_BODY *pBody, const SipMsg *pMsg)
{
  SIPUTILS_initBody(pBody);
  // A message without a body is a success with an empty record; only a NULL pBody makes this
  // false.
  if (!pBody || !pMsg || pMsg->contentLength == 0 || !pMsg->pBody)
    return pBody != nullptr;
  const char *type;
  char boundary[SIP_BODY_TYPE_MAX];
  if (!bodyParts(pMsg, &type, boundary))
    return false;
  return SIPUTILS_setBody(pBody, pMsg->pBody, pMsg->contentLength, type, boundary);
}

bool SIPUTILS_copyBody(SIP_BODY *pDst, const SIP_BODY *pSrc)
{
  if (!pDst || !pSrc)
    return false;
  if (pDst == pSrc)
    return true;
  if (pSrc->length >= SIP_BODY_MAX) {
    SIPUTILS_initBody(pDst);
    return false;
  }
  *pDst = *pSrc;
  // Judges the assignment by its outcome: a destination that ended up with another length is
  // reported as a failed copy.
  return pDst->length == pSrc->length;
}

void SIPUTILS_initRejectReason(SipRejectReason *pReason)
{
  pReason->cause = -1;
  pReason->status = 0;
  pReason->text[0] = '\0';
}

bool SIPUTILS_setRejectReason(SipRejectReason *pReason, int32_t cause, uint32_t status,
                              const char *pText)
{
  pReason->cause = cause;
  pReason->status = status;
  return copyField(pReason->text, 255, pText);
}

bool SIPUTILS_isRejectReasonEmpty(const SipRejectReason *pReason)
{
  // The cause alone decides, so a reason stored with cause -1 still reads as empty, whatever its
  // status and text.
  return pReason->cause == -1;
}

bool SIPUTILS_isRejectReasonSet(const SipRejectReason *pReason)
{
  return pReason->cause != -1;
}

// Fills the low bits of pNum with a random value that is never zero, drawing again when all the
// kept bits are 0. One word more than whole multiples of 32 need is filled, so the largest
// accepted count is 4159 bits: 4159 / 32 + 1 = 130 words.
bool YVBIGNUM_random(YVBIGNUM *pNum, int bits)
{
  if (bits <= 0 || bits / 32 + 1 > YVBIGNUM_WORDS)
    return false;
  int words = bits / 32 + 1;
  memset(pNum, 0, sizeof *pNum);
  for (int tries = 0; tries < 1000; tries++) {
    if (RAND_bytes(reinterpret_cast<unsigned char *>(pNum->words),
                   words * static_cast<int>(sizeof(uint32_t))) != 1)
      return false;
    // top is the word holding the highest wanted bit. For 64 bits it is 1 and keep is 32, so no
    // mask is needed and word 2 is zeroed; for 40 bits keep is 8 and the mask is 0xff. A shift by
    // 32 would be undefined, hence the test.
    int top = (bits - 1) / 32;
    int keep = bits - top * 32;
    if (keep < 32)
      pNum->words[top] &= (1u << keep) - 1;
    for (int i = top + 1; i < words; i++)
      pNum->words[i] = 0;
    for (int i = 0; i <= top; i++)
      if (pNum->words[i])
        return true;
  }
  return false;
}

// Prints the number as lower-case hex, highest byte first, and returns the count of bytes, not of
// characters. 64 bits take 8 bytes, 16 digits and a NUL, so size must be at least 2 * 7 + 3 = 17.
int YVBIGNUM_UINtoPrintable(const YVBIGNUM *pNum, uint8_t *pBuf, int size, int bits)
{
  int bytes = (bits - 1) / 8 + 1;
  if (bits <= 0 || size < 2 * ((bits - 1) / 8) + 3)
    return 0;
  int k = 0;
  for (int i = bytes - 1; i >= 0; i--) {
    uint8_t b = static_cast<uint8_t>(pNum->words[i / 4] >> ((i % 4) * 8));
    snprintf(reinterpret_cast<char *>(pBuf) + k, 3, "%02x", b);
    k += 2;
  }
  pBuf[k] = 0;
  return bytes;
}

bool SIPUTILS_makeTag(char *pBuf, int size)
{
  YVBIGNUM rand;
  if (!pBuf || size <= NUM_CALLID_RANDOM_CHARS || !YVBIGNUM_random(&rand, NUM_CALLID_RANDOM_BITS))
    return false;
  return YVBIGNUM_UINtoPrintable(&rand, reinterpret_cast<uint8_t *>(pBuf), size,
                                 NUM_CALLID_RANDOM_BITS) != 0;
}

bool SIPUTILS_makeCallId(char *pBuf, int size, const NetAddr *pLocal)
{
  char addr[100];
  if (!pBuf || !pLocal || !NetAddr_toString(pLocal, addr, sizeof addr, false))
    return false;
  int addrLen = static_cast<int>(strlen(addr));
  if (size - addrLen - 1 <= NUM_CALLID_RANDOM_CHARS)
    return false;
  if (!SIPUTILS_makeTag(pBuf, size - addrLen - 1))
    return false;
  // Writes the @ over the NUL that ended the tag.
  snprintf(pBuf + NUM_CALLID_RANDOM_CHARS, static_cast<size_t>(size - NUM_CALLID_RANDOM_CHARS),
           "@%s", addr);
  return true;
}

uint16_t SIPUTILS_random16(void)
{
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v = (v << 8) | (static_cast<uint32_t>(rand()) & 0xff);
  return static_cast<uint16_t>(v);
}

void SIPUTILS_hexText(const uint8_t *pBytes, int count, char *pBuf, int size)
{
  if (!pBuf || size <= 0)
    return;
  int k = 0;
  // Stops before a pair that would leave no room for the NUL: a size of 6 takes two bytes as 4
  // digits.
  for (int i = 0; i < count && k + 2 < size; i++, k += 2)
    snprintf(pBuf + k, 3, "%02x", pBytes[i]);
  pBuf[k] = '\0';
}

void SIPUTILS_initRouteSet(SipRouteSet *pSet)
{
  memset(pSet->entries, 0, sizeof pSet->entries);
  memset(pSet->params, 0, sizeof pSet->params);
  pSet->count = 0;
  // The blocks can only be reserved in an empty pool, so this order is fixed; the parameter copies
  // rely on them.
  StrPool_init(&pSet->pool, pSet->poolBuf, sizeof pSet->poolBuf);
  SipParams_reserveBlocks(&pSet->pool);
}

bool SIPUTILS_routeSetFromRecordRoute(SipRouteSet *pSet, const SipMsg *pMsg)
{
  SIPUTILS_initRouteSet(pSet);
  int n = SipMsg_count(pMsg, SIP_HDR_RECORD_ROUTE);
  if (n > SIP_ROUTE_SET_MAX)
    return false;
  StrPool *src = const_cast<StrPool *>(&pMsg->pool);
  for (int k = 0; k < n; k++) {
    // With three Record-Route values, a response fills entries 0, 1, 2 from values 2, 1, 0, as the
    // caller's route runs the other way.
    int i = pMsg->bIsRequest ? k : n - 1 - k;
    const SipHeader *rr = SipMsg_constListValue(pMsg, SIP_HDR_RECORD_ROUTE, i);
    if (!rr || !SipNameAddr_copy(&pSet->entries[k], &pSet->pool, &rr->u.nameAddr, src) ||
        SipParamList_copy(&pSet->params[k], &pSet->pool, &rr->params, src) < 0 ||
        StrPool_hasError(&pSet->pool)) {
      // A partly copied route would lead requests astray, so any failure empties the set.
      SIPUTILS_initRouteSet(pSet);
      return false;
    }
    pSet->count = static_cast<uint16_t>(k + 1);
  }
  return true;
}

bool SIPUTILS_evalSipfrag(const SipMsg *pNotify, SipReferNotification *pOut)
{
  pOut->bHasStatus = false;
  pOut->status = 0;
  pOut->reason[0] = '\0';
  const SipHeader *ct = SipMsg_constHeader(pNotify, SIP_HDR_CONTENT_TYPE);
  if (ct && ct->u.pText && strcmp(ct->u.pText, "message/sipfrag") == 0 && pNotify->pBody &&
      pNotify->contentLength > 0) {
    // One scratch record: like the rest of the stack this runs on the protocol thread only.
    static SipMsg scratch;
    if (SipMsg_decodeStartLineText(&scratch, pNotify->pBody,
                                   static_cast<int>(pNotify->contentLength)) &&
        !scratch.bIsRequest) {
      uint32_t code = scratch.statusCode;
      // These codes are left unreported, and bHasStatus stays false, so they do not end the
      // subscription below.
      if (code != 413 && code != 415 && code != 421 && code != 488 && code != 606) {
        pOut->bHasStatus = true;
        pOut->status = code;
        snprintf(pOut->reason, sizeof pOut->reason, "%s", scratch.pReason ? scratch.pReason : "");
      }
    }
  }
  const SipHeader *ss = SipMsg_constHeader(pNotify, SIP_HDR_SUBSCRIPTION_STATE);
  bool terminated = ss && ss->u.pText && g_ascii_strcasecmp(ss->u.pText, "terminated") == 0;
  // A provisional status such as 100 is reported but keeps the subscription going; 200 and above
  // end it.
  return terminated || (pOut->bHasStatus && pOut->status >= 200);
}

bool SIPUTILS_instanceUuid(char *pOut, const char *pName)
{
  if (!pOut || !pName || strlen(pName) > 20)
    return false;
  static const uint8_t kNamespace[16] = {0x03, 0xFB, 0xAC, 0xFC, 0x73, 0x8A, 0xEF, 0x46,
                                         0x91, 0xB1, 0xE5, 0xEB, 0xEE, 0xAB, 0xA4, 0xFE};
  uint8_t data[16 + 20];
  size_t n = strlen(pName);
  memcpy(data, kNamespace, 16);
  memcpy(data + 16, pName, n);
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(data, 16 + n, d, &dlen, EVP_sha1(), nullptr) != 1 || dlen < 16)
    return false;
  // The version goes into d[7] because timeHi takes that byte as its upper half; d[8] gets the
  // variant bits.
  d[7] = static_cast<uint8_t>((d[7] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  // The first three groups are read low byte first, so d[3] prints first. Changing this order
  // would give every name a different UUID.
  uint32_t timeLow = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
  unsigned timeMid = d[4] | (d[5] << 8);
  unsigned timeHi = d[6] | (d[7] << 8);
  snprintf(pOut, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", timeLow, timeMid, timeHi,
           d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return true;
}
