// Attributes of media descriptions: typed getters and adders, payload resolution and the
// media description builder.
#include <cstdio>
#include <cstring>

#include "sdpmsg.h"
#include "smllog.h"

namespace
{

// The range test appears twice so that an out-of-range index is refused whatever SML_ASSERT does
// with it. Valid indexes run from 0 to mediaCount - 1, so a description is only reachable once
// mediaCount has been raised to cover it.
bool validMd(const SdpMsg *m, int n)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  return n >= 0 && n < m->mediaCount;
}

// Exact, case-sensitive search. The table must end with a null entry, because that is what stops
// the loop. A null text and an unknown text both give -1.
int textIndex(const char *const *table, const char *text)
{
  if (!text)
    return -1;
  for (int i = 0; table[i]; i++)
    if (strcmp(table[i], text) == 0)
      return i;
  return -1;
}

// Comma-separated words of a text attribute matched against a table; -1 alone when none.
int readList(const SdpMsg *m, int n, int kind, const char *const *table, int32_t *pList,
             int capacity)
{
  // Leaving here without a usable buffer guarantees that the -1 written at the end has room.
  if (!pList || capacity <= 0)
    return 0;
  int count = 0;
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, kind, 0);
  if (a && a->u.pText) {
    const char *p = a->u.pText;
    while (*p && count < capacity) {
      const char *end = strchr(p, ',');
      size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
      // The lengths are compared as well, because strncmp over the word's length alone would let
      // the word "sl" match a longer entry such as "slides". A word found nowhere in the table is
      // skipped without leaving a gap, so three words of which the middle one is unknown give two
      // entries.
      for (int i = 0; table[i]; i++)
        if (strlen(table[i]) == len && strncmp(table[i], p, len) == 0) {
          pList[count++] = i;
          break;
        }
      if (!end)
        break;
      p = end + 1;
    }
  }
  if (count == 0)
    pList[count++] = -1;
  return count;
}

// Common start of most adders: checks the index, takes a slot from the table that all descriptions
// and the session share, and marks the description as having attribute lines. It returns null with
// nothing marked when the index is bad or the slots have run out; "exhausted" replaces the default
// log text. The caller still has to fill the union member that belongs to "kind".
SdpAttribute *newMdAttr(SdpMsg *m, int n, int kind, const char *exhausted)
{
  if (!validMd(m, n))
    return nullptr;
  SdpAttribute *a = SdpMsg_newAttr(m, m->aMedia[n].attrSet, kind);
  if (!a) {
    sip_log_printf("%s", exhausted ? exhausted : "SDP attribute space exhausted\n");
    return nullptr;
  }
  m->aMedia[n].presence |= 1u << SDP_HDR_A;
  return a;
}

// A null text is stored as an empty one, so the attribute is still added.
bool addText(SdpMsg *m, int n, int kind, const char *text)
{
  SdpAttribute *a = newMdAttr(m, n, kind, nullptr);
  if (!a)
    return false;
  a->u.pText = StrPool_add(&m->pool, text ? text : "");
  return true;
}

// Builds the comma-separated value that readList takes apart again. The whole text is finished
// before a slot is requested, so a value that does not fit leaves the message unchanged. A count
// of 0 adds an attribute with an empty text.
bool addJoined(SdpMsg *m, int n, int kind, const char *const *table, int writable,
               const int32_t *pValues, int count)
{
  char buf[256];
  size_t pos = 0;
  buf[0] = '\0';
  for (int i = 0; i < count; i++) {
    int w = snprintf(buf + pos, sizeof buf - pos, "%s%s", i ? "," : "",
                     Sdp_tableText(table, writable, pValues[i]));
    // snprintf returns the length it wanted to write, so a result equal to or above the remaining
    // space means the text was cut. With 250 characters written, 6 bytes remain: a 5-character
    // piece fits with its terminator, a 6-character one fails.
    if (w < 0 || static_cast<size_t>(w) >= sizeof buf - pos)
      return false;
    pos += static_cast<size_t>(w);
  }
  return addText(m, n, kind, buf);
}

// The payload type P of description n resolved into pOut; false when unresolved.
bool resolvePayload(const SdpMsg *m, int n, int pt, SdpPayload *pOut)
{
  // Clearing first gives every codec parameter a zero default. It also matters to
  // SdpMsg_MD_getPayloads, which offers the same list entry again after a failed payload, possibly
  // half filled.
  memset(pOut, 0, sizeof *pOut);
  const SdpRtpMapAttr *map = nullptr;
  // Walks the rtpmap attributes until the lookup returns null; the first one with this payload
  // type wins.
  for (int i = 0;; i++) {
    const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_RTPMAP, i);
    if (!a)
      break;
    if (a->u.rtpmap.payloadType == pt) {
      map = &a->u.rtpmap;
      break;
    }
  }
  // An rtpmap takes precedence over the static assignment of the number. If its encoding name is
  // unknown the payload is dropped, with no fallback to the static table.
  if (map) {
    int name = SdpPayload_lookupName(map->pEncName);
    if (name < 0)
      return false;
    // One channel applies when the rtpmap gives no encoding parameters. For codecs that are not
    // audio the parameters are not read at all.
    uint8_t channels = 1;
    if (SdpPayload_kind(name) == SDP_PLKIND_AUDIO && map->pEncParams) {
      long ch = 0;
      // The bound on ch stops the loop soon after the value leaves the usable range, so a long
      // digit string cannot overflow: "1000000" ends at 1000 and is then rejected.
      for (const char *c = map->pEncParams; *c >= '0' && *c <= '9' && ch <= 255; c++)
        ch = ch * 10 + (*c - '0');
      if (ch > 254)
        return false; // no room for that many channels
      // 255 marks parameters that are present but give no usable count, which is why real counts
      // end at 254. "2" gives 2, while "0" or "abc" gives 255. SdpMsg_addMediaDescr leaves such a
      // count out of the rtpmap it writes.
      channels = ch < 1 ? 255 : static_cast<uint8_t>(ch);
    }
    SdpPayload_set(pOut, name, map->clockRate, channels, static_cast<uint16_t>(pt));
  } else if (!SdpPayload_setStatic(pOut, pt)) {
    return false;
  }
  const SdpFmtpAttr *fmtp = nullptr;
  for (int i = 0;; i++) {
    const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_FMTP, i);
    if (!a)
      break;
    if (a->u.fmtp.payloadType == pt) {
      fmtp = &a->u.fmtp;
      break;
    }
  }
  // Without a matching fmtp the text is null and the length 0; each codec below decides whether it
  // can do without.
  const char *text = fmtp ? fmtp->pParams : nullptr;
  const int len = fmtp ? fmtp->paramsLen : 0;
  SdpCodecParams &p = pOut->params;
  switch (pOut->name) {
  case SDP_PL_G729:
    p.g729.annexB = text && strstr(text, "annexb=yes") ? 1 : 0;
    break;
  case SDP_PL_TELEPHONE_EVENT:
    p.tel.first = 0;
    p.tel.last = 15;
    break;
  // Without an fmtp the parameters stay zero, which needsFmtp treats as nothing to write.
  case SDP_PL_H261:
  case SDP_PL_H263:
  case SDP_PL_H263_1998:
    if (text)
      SdpPayload_parseH263(&p.h263, text, len);
    break;
  // The bit rate comes from the fmtp alone, so without one the payload counts as unresolved.
  case SDP_PL_G7221:
    if (!text)
      return false;
    p.g7221.bitrate = SdpPayload_parseG7221(text, len);
    break;
  case SDP_PL_H264:
  case SDP_PL_H264_RCDO:
  case SDP_PL_VND_RUX_H264S:
    // Defaults go in before parsing, so parameters the fmtp does not mention keep them. "present"
    // tells an fmtp that was received from plain defaults.
    SdpPayload_defaultsH264(&p.h264);
    if (text) {
      p.h264.present = 1;
      SdpPayload_parseH264(&p.h264, text, len);
    }
    break;
  // Like G7221, this codec cannot be resolved without an fmtp. The defaults must precede the
  // parser, or they would overwrite what it read.
  case SDP_PL_MP4A_LATM:
    if (!text)
      return false;
    SdpPayload_defaultsAac(&p.aac);
    SdpPayload_parseAac(&p.aac, text, len);
    break;
  default:
    break;
  }
  // Set last, so only a fully resolved payload is marked as in use. SdpMsg_addMediaDescr ignores
  // entries without this mark.
  pOut->inUse = 1;
  return true;
}

// Decides whether SdpMsg_addMediaDescr writes an fmtp beside the rtpmap. The media text must be
// exactly "video" or "audio"; anything else, null included, gets none. The listed audio codecs get
// one whatever their parameters hold, and two of them, G7221 and MP4A_LATM, would not resolve in
// resolvePayload without it.
bool needsFmtp(const char *media, const SdpPayload *pl)
{
  uint32_t first;
  // Takes the first four bytes of the parameters whatever codec they belong to; memcpy avoids
  // alignment and aliasing trouble. For the video codecs below, all four being zero means no fmtp.
  memcpy(&first, pl->params.raw, sizeof first);
  if (media && strcmp(media, "video") == 0) {
    switch (pl->name) {
    case SDP_PL_H261:
    case SDP_PL_H263:
    case SDP_PL_H263_1998:
    case SDP_PL_H264:
    case SDP_PL_H264_RCDO:
    case SDP_PL_VND_RUX_H264S:
      return first != 0;
    }
    return false;
  }
  if (media && strcmp(media, "audio") == 0)
    return pl->name == SDP_PL_G729 || pl->name == SDP_PL_TELEPHONE_EVENT ||
           pl->name == SDP_PL_G7221 || pl->name == SDP_PL_MP4A_LATM;
  return false;
}

} // namespace

const char *SdpMsg_MD_getLabel(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_LABEL, 0);
  return a ? a->u.pText : nullptr;
}

int SdpMsg_MD_getContents(const SdpMsg *m, int n, int32_t *pList, int capacity)
{
  return readList(m, n, SDP_ATTR_CONTENT, SdpContentValues, pList, capacity);
}

int SdpMsg_MD_getAnswers(const SdpMsg *m, int n, int32_t *pList, int capacity)
{
  return readList(m, n, SDP_ATTR_ANSWER, SdpAnswerValues, pList, capacity);
}

// -1 covers both a missing attribute and a value that is not in the table; callers cannot tell the
// two apart here.
int SdpMsg_MD_getSetup(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_SETUP, 0);
  return a ? textIndex(SdpSetupValues, a->u.pText) : -1;
}

int SdpMsg_MD_getConnectionAttr(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_CONNECTION, 0);
  return a ? textIndex(SdpConnectionValues, a->u.pText) : -1;
}

int SdpMsg_MD_getFloorCtrl(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_FLOORCTRL, 0);
  return a ? textIndex(SdpFloorCtrlValues, a->u.pText) : -1;
}

// 0 is returned when the attribute is missing, so a stored 0 looks the same as none. The user id,
// floor id and stream label getters behave alike.
uint32_t SdpMsg_MD_getConfId(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_CONFID, 0);
  return a ? a->u.number : 0;
}

uint32_t SdpMsg_MD_getUserId(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_USERID, 0);
  return a ? a->u.number : 0;
}

uint32_t SdpMsg_MD_getFloorId(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_FLOORID, 0);
  return a ? a->u.floorId.floorId : 0;
}

// Reads the same attribute as SdpMsg_MD_getFloorId: the floor id and its stream label share one
// slot.
uint32_t SdpMsg_MD_getStreamLabel(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_FLOORID, 0);
  return a ? a->u.floorId.streamLabel : 0;
}

// The result points into the message's own slot, not to a copy, so it must not be used after that
// slot is released or reused. The same holds for the other getters that return a structure.
const SdpAcceptTypesAttr *SdpMsg_MD_getAcceptTypes(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_ACCEPT_TYPES, 0);
  return a ? &a->u.acceptTypes : nullptr;
}

const SdpPathAttr *SdpMsg_MD_getPath(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_PATH, 0);
  return a ? &a->u.path : nullptr;
}

const SdpRtcpAttr *SdpMsg_MD_getRtcp(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_RTCP, 0);
  return a ? &a->u.rtcp : nullptr;
}

const SdpRtcpFbAttr *SdpMsg_MD_getRtcpFb(const SdpMsg *m, int n)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_RTCP_FB, 0);
  return a ? &a->u.rtcpFb : nullptr;
}

// Counts by asking for index 0, 1, 2 and so on until the lookup returns null, so the valid indexes
// for SdpMsg_MD_getCrypto are 0 to the result minus 1.
int SdpMsg_MD_getCryptoCount(const SdpMsg *m, int n)
{
  int c = 0;
  while (SdpMsg_MD_findAttr(m, n, SDP_ATTR_CRYPTO, c))
    c++;
  return c;
}

const SdpCryptoAttribute *SdpMsg_MD_getCrypto(const SdpMsg *m, int n, int index)
{
  const SdpAttribute *a = SdpMsg_MD_findAttr(m, n, SDP_ATTR_CRYPTO, index);
  return a ? &a->u.crypto : nullptr;
}

// Resolves the formats in m-line order and leaves out those that cannot be resolved. The list may
// therefore be shorter than formatCount, and its positions need not match aFormats: for formats 0,
// 96 and 101 with 96 unresolved, entry 1 describes 101.
int SdpMsg_MD_getPayloads(const SdpMsg *m, int n, SdpPayload *pList, int capacity)
{
  if (!validMd(m, n) || !pList)
    return 0;
  const SdpMedia &md = m->aMedia[n].media;
  // With a star kind aFormats[0] holds a character, which must not be read as a payload type.
  if (md.iFormatKind != SDP_FMT_NUMERIC)
    return 0;
  int count = 0;
  for (int i = 0; i < md.formatCount && count < capacity; i++)
    if (resolvePayload(m, n, md.aFormats[i], &pList[count]))
      count++;
  return count;
}

bool SdpMsg_MD_addContents(SdpMsg *m, int n, const int32_t *pValues, int count)
{
  return addJoined(m, n, SDP_ATTR_CONTENT, SdpContentValues, 5, pValues, count);
}

bool SdpMsg_MD_addAnswers(SdpMsg *m, int n, const int32_t *pValues, int count)
{
  return addJoined(m, n, SDP_ATTR_ANSWER, SdpAnswerValues, 1, pValues, count);
}

bool SdpMsg_MD_addFloorCtrl(SdpMsg *m, int n, int index)
{
  return addText(m, n, SDP_ATTR_FLOORCTRL, Sdp_tableText(SdpFloorCtrlValues, 3, index));
}

bool SdpMsg_MD_addSetup(SdpMsg *m, int n, int index)
{
  return addText(m, n, SDP_ATTR_SETUP, Sdp_tableText(SdpSetupValues, 4, index));
}

bool SdpMsg_MD_addConnectionAttr(SdpMsg *m, int n, int index)
{
  return addText(m, n, SDP_ATTR_CONNECTION, Sdp_tableText(SdpConnectionValues, 2, index));
}

bool SdpMsg_MD_addConfId(SdpMsg *m, int n, uint32_t value)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_CONFID, nullptr);
  if (a)
    a->u.number = value;
  return a != nullptr;
}

bool SdpMsg_MD_addUserId(SdpMsg *m, int n, uint32_t value)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_USERID, nullptr);
  if (a)
    a->u.number = value;
  return a != nullptr;
}

// Both values go into one attribute, which SdpMsg_MD_getFloorId and SdpMsg_MD_getStreamLabel read
// back separately.
bool SdpMsg_MD_addFloorId(SdpMsg *m, int n, uint32_t floorId, uint32_t streamLabel)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_FLOORID, nullptr);
  if (a) {
    a->u.floorId.floorId = floorId;
    a->u.floorId.streamLabel = streamLabel;
  }
  return a != nullptr;
}

bool SdpMsg_MD_addLabel(SdpMsg *m, int n, const char *pText)
{
  return addText(m, n, SDP_ATTR_LABEL, pText);
}

bool SdpMsg_MD_addAcceptTypes(SdpMsg *m, int n, const SdpAcceptTypesAttr *pTypes)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_ACCEPT_TYPES, nullptr);
  if (!a)
    return false;
  // The count grows only after an entry's two texts are stored, and entries beyond
  // SDP_MAX_ACCEPT_TYPES are left out while the result is still true.
  a->u.acceptTypes.count = 0;
  for (int i = 0; i < pTypes->count && i < SDP_MAX_ACCEPT_TYPES; i++) {
    a->u.acceptTypes.aTypes[i].pType = StrPool_add(&m->pool, pTypes->aTypes[i].pType);
    a->u.acceptTypes.aTypes[i].pSubtype = StrPool_add(&m->pool, pTypes->aTypes[i].pSubtype);
    a->u.acceptTypes.count++;
  }
  return true;
}

bool SdpMsg_MD_addPath(SdpMsg *m, int n, const SdpPathAttr *pPath)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_PATH, nullptr);
  if (!a)
    return false;
  a->u.path.pHost = StrPool_add(&m->pool, pPath->pHost);
  a->u.path.pScheme = StrPool_add(&m->pool, pPath->pScheme);
  a->u.path.pSessionId = StrPool_add(&m->pool, pPath->pSessionId);
  a->u.path.port = pPath->port;
  a->u.path.pTransport = StrPool_add(&m->pool, pPath->pTransport);
  return true;
}

// Also used by SdpMsg_addMediaDescr. The text is produced before a slot is taken, so a payload
// that yields no fmtp text returns false without using up a slot.
bool SdpMsg_MD_addFmtp(SdpMsg *m, int n, const SdpPayload *pPayload, bool bBlankSeparator,
                       int restrictionLevel, uint32_t sessionBandwidth)
{
  char text[256];
  if (!SdpPayload_fmtpText(pPayload, bBlankSeparator, restrictionLevel, sessionBandwidth, text,
                           sizeof text))
    return false;
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_FMTP, nullptr);
  if (!a)
    return false;
  a->u.fmtp.payloadType = pPayload->payloadType;
  a->u.fmtp.pParams = StrPool_add(&m->pool, text);
  a->u.fmtp.paramsLen = static_cast<int>(strlen(text));
  return true;
}

bool SdpMsg_MD_addIceUfrag(SdpMsg *m, int n, const char *pText)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_ICE_UFRAG, nullptr);
  if (!a)
    return false;
  a->u.ice.pText = StrPool_add(&m->pool, pText ? pText : "");
  // The length is measured on the pooled text, so it describes what the message holds; a null pool
  // result gives 0.
  a->u.ice.len = a->u.ice.pText ? static_cast<int>(strlen(a->u.ice.pText)) : 0;
  return true;
}

bool SdpMsg_MD_addIcePwd(SdpMsg *m, int n, const char *pText)
{
  if (!validMd(m, n))
    return false;
  SdpAttribute *a = SdpMsg_newAttr(m, m->aMedia[n].attrSet, SDP_ATTR_ICE_PWD);
  if (!a) {
    fprintf(stderr, "SDP attribute space exhausted\n");
    return false;
  }
  // The slot was taken without newMdAttr, so the presence bit has to be set here.
  m->aMedia[n].presence |= 1u << SDP_HDR_A;
  a->u.ice.pText = StrPool_add(&m->pool, pText ? pText : "");
  a->u.ice.len = a->u.ice.pText ? static_cast<int>(strlen(a->u.ice.pText)) : 0;
  return true;
}

// The foundation and address are stored as empty texts when missing, whereas the related address
// and the extension stay null, so their absence remains visible.
bool SdpMsg_MD_addCandidate(SdpMsg *m, int n, const SdpCandidateAttr *pC)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_CANDIDATE, nullptr);
  if (!a)
    return false;
  SdpCandidateAttr &c = a->u.candidate;
  // The structure copy brings over the plain values but also the caller's pointers. It must come
  // first, because the lines below replace those pointers with pooled texts.
  c = *pC;
  c.pFoundation = StrPool_addN(&m->pool, pC->pFoundation ? pC->pFoundation : "",
                               pC->pFoundation ? pC->foundationLen : 0);
  c.pAddr = StrPool_addN(&m->pool, pC->pAddr ? pC->pAddr : "", pC->pAddr ? pC->addrLen : 0);
  c.pRelAddr = pC->pRelAddr ? StrPool_addN(&m->pool, pC->pRelAddr, pC->relAddrLen) : nullptr;
  c.pExt = pC->pExt ? StrPool_addN(&m->pool, pC->pExt, pC->extLen) : nullptr;
  return true;
}

bool SdpMsg_MD_addRemoteCandidates(SdpMsg *m, int n, const SdpRemoteCandidatesAttr *pList)
{
  if (!validMd(m, n))
    return false;
  SdpAttribute *a = SdpMsg_newAttr(m, m->aMedia[n].attrSet, SDP_ATTR_REMOTE_CANDIDATES);
  if (!a) {
    fprintf(stderr, "SDP attribute space exhausted\n");
    return false;
  }
  // As in SdpMsg_MD_addIcePwd, this adder does without newMdAttr and marks the attribute lines
  // itself.
  m->aMedia[n].presence |= 1u << SDP_HDR_A;
  SdpRemoteCandidatesAttr &r = a->u.remoteCandidates;
  r.count = 0;
  for (int i = 0; i < pList->count && i < SDP_MAX_REMOTE_CANDIDATES; i++) {
    // Copies the entry's plain fields; the address pointer that comes with them is replaced
    // straight afterwards by a pooled text. Entries beyond SDP_MAX_REMOTE_CANDIDATES are left out.
    r.aEntries[i] = pList->aEntries[i];
    r.aEntries[i].pAddr =
        StrPool_addN(&m->pool, pList->aEntries[i].pAddr ? pList->aEntries[i].pAddr : "",
                     pList->aEntries[i].pAddr ? pList->aEntries[i].addrLen : 0);
    r.count++;
  }
  return true;
}

bool SdpMsg_MD_addRtcp(SdpMsg *m, int n, uint32_t port, const SdpAddr *pAddr)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_RTCP, "SDPRTCP attribute space exhausted\n");
  if (!a)
    return false;
  a->u.rtcp.port = port;
  // The address is optional: a null pointer and an address without text both leave the port alone
  // in the attribute.
  if (pAddr && pAddr->pAddr)
    SdpAddr_copy(&a->u.rtcp.addr, pAddr, &m->pool);
  else
    SdpAddr_clear(&a->u.rtcp.addr);
  return true;
}

bool SdpMsg_MD_addRtcpFb(SdpMsg *m, int n, uint32_t params)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_RTCP_FB, "SDPRTCPFB attribute space exhausted\n");
  if (!a)
    return false;
  // The feedback entry is written for the wildcard rather than one payload type, and its type is
  // fixed to NACK; only params comes from the caller.
  a->u.rtcpFb.bWildcard = 1;
  a->u.rtcpFb.type = SDP_RTCPFB_NACK;
  a->u.rtcpFb.params = params;
  return true;
}

bool SdpMsg_MD_addCrypto(SdpMsg *m, int n, const SdesProfile *pProfile)
{
  SdpAttribute *a = newMdAttr(m, n, SDP_ATTR_CRYPTO, "SDPCRYPTO attribute space exhausted\n");
  if (!a)
    return false;
  SdpCryptoAttribute_set(&a->u.crypto, pProfile, &m->pool);
  return true;
}

// Fills the m line first and adds attributes afterwards. lineType selects the shape: 0 and 2 get
// an rtpmap for each payload in use, 1 and 3 fall back to a star format, and 1 gets no crypto. -1
// is returned only when all SDP_MAX_MEDIA_DESCRS places are taken; running out of attribute slots
// still yields an index.
int SdpMsg_addMediaDescr(SdpMsg *m, const char *pMediaText, int lineType, uint16_t port,
                         const SdpAddr *pRtcpAddr, int rtcpPort, uint16_t portCount, int proto,
                         const char *pProtoText, const SdpPayload *pPayloads, int payloadCount,
                         const SdesProfile *pProfiles, int profileCount, bool bUseCrypto,
                         uint32_t rtcpFbBits, bool bBlankSeparator, int restrictionLevel,
                         uint32_t sessionBandwidth)
{
  SML_ASSERT(m->mediaCount < SDP_MAX_MEDIA_DESCRS);
  if (m->mediaCount >= SDP_MAX_MEDIA_DESCRS)
    return -1;
  // The count is raised before anything is filled in, because the SdpMsg_MD_ adders called below
  // accept only indexes below mediaCount.
  const int n = m->mediaCount++;
  SdpMediaDescr *md = &m->aMedia[n];
  // Also resets formatCount and the attribute set, on which the code below builds.
  memset(md, 0, sizeof *md);
  SdpAddr_clear(&md->conn);
  SdpMedia &ml = md->media;
  ml.pMedia = StrPool_add(&m->pool, pMediaText ? pMediaText : "");
  // Set explicitly, since the zero left by memset would mean audio. An unlisted media name keeps
  // this value and survives as text in pMedia.
  ml.iMedia = SDP_MEDIA_UNKNOWN;
  for (int i = 0; pMediaText && SdpMediaNames[i]; i++)
    if (strcmp(SdpMediaNames[i], pMediaText) == 0)
      ml.iMedia = i;
  ml.port = port;
  ml.portCount = portCount;
  ml.iProto = proto;
  ml.pProto = StrPool_add(&m->pool, pProtoText ? pProtoText : "");
  // Zero would mean numeric formats, so the kind starts as none until a format is added.
  ml.iFormatKind = SDP_FMT_NONE;
  for (int i = 0; i < payloadCount && ml.formatCount < SDP_MAX_FORMATS; i++) {
    if (!pPayloads[i].inUse)
      continue;
    ml.aFormats[ml.formatCount++] = pPayloads[i].payloadType;
    ml.iFormatKind = SDP_FMT_NUMERIC;
  }
  // An m line needs at least one format, so an empty list is filled here: lines of type 1 and 3
  // take the first payload's formatChar, or '*' if there is none, and other types take payload
  // number 0.
  if (ml.formatCount == 0) {
    if (lineType == 1 || lineType == 3) {
      ml.iFormatKind = lineType == 1 ? SDP_FMT_BFCP_STAR : SDP_FMT_MSRP_STAR;
      char c = payloadCount > 0 && pPayloads[0].formatChar
                   ? static_cast<char>(pPayloads[0].formatChar)
                   : '*';
      ml.aFormats[0] = static_cast<uint16_t>(c);
      ml.formatCount = 1;
    } else {
      ml.aFormats[0] = 0;
      ml.formatCount = 1;
      ml.iFormatKind = SDP_FMT_NUMERIC;
    }
  }
  md->presence = 1u << SDP_HDR_M;
  // Port 0 marks a rejected or disabled stream. The line still counts, so the descriptions keep
  // their positions, but it gets no attributes.
  if (port == 0)
    return n;

  // Used slots are contiguous, so this count marks where the rtpmap and fmtp attributes of this
  // line begin.
  const int firstSlot = m->attrCount;
  if (lineType == 0 || lineType == 2) {
    for (int i = 0; i < payloadCount; i++) {
      const SdpPayload &pl = pPayloads[i];
      if (!pl.inUse)
        continue;
      SdpAttribute *a = SdpMsg_newAttr(m, md->attrSet, SDP_ATTR_RTPMAP);
      if (!a) {
        // No room for the line's codecs: reject it (port 0) so the m-line count stays.
        sip_log_printf("SDP attribute space exhausted\n");
        // Takes back this line's slots from the end, fmtp ones included. If the table stood at 80
        // and four codecs with an fmtp each filled it to 88, a fifth brings it back to 80 and
        // leaves earlier attributes untouched.
        while (m->attrCount > firstSlot)
          SdpMsg_releaseLastAttr(m, md->attrSet);
        ml.port = 0;
        return n;
      }
      md->presence |= 1u << SDP_HDR_A;
      a->u.rtpmap.payloadType = pl.payloadType;
      a->u.rtpmap.pEncName = StrPool_add(&m->pool, SdpPayload_payloadString(pl.name));
      a->u.rtpmap.clockRate = pl.clockRate;
      a->u.rtpmap.pEncParams = nullptr;
      // The channel count is written only for audio with two or more channels: 2 gives "2", while
      // mono is left out and read back as 1 by resolvePayload. 255 is its mark for an unusable
      // count, not a number to send.
      if (SdpPayload_kind(pl.name) == SDP_PLKIND_AUDIO && pl.channels >= 2 && pl.channels != 255)
        a->u.rtpmap.pEncParams = StrPool_printf(&m->pool, "%u", pl.channels);
      if (needsFmtp(pMediaText, &pl))
        SdpMsg_MD_addFmtp(m, n, &pl, bBlankSeparator, restrictionLevel, sessionBandwidth);
    }
  }
  // From here on the attributes depend on the arguments rather than on the codecs, so feedback and
  // rtcp can also be added to the star-format line types.
  if (rtcpFbBits)
    SdpMsg_MD_addRtcpFb(m, n, rtcpFbBits);
  if (rtcpPort > 0)
    SdpMsg_MD_addRtcp(m, n, static_cast<uint32_t>(rtcpPort), pRtcpAddr);
  if (bUseCrypto && lineType != 1) {
    for (int i = 0; i < profileCount && pProfiles; i++) {
      if (!SdpMsg_MD_addCrypto(m, n, &pProfiles[i]))
        printf("addCryptoOAttr[%d] failed!\n", i);
    }
  }
  return n;
}
