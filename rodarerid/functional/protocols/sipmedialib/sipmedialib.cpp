/*
 * Converts between decoded SDP messages and a table of media lines, and builds offers and answers
 * in that table. Inbound, SML_mediaLinesFromSdp fills one entry per m line and
 * SIPSDP_selectMediaLines tells the caller which line serves which purpose. Outbound,
 * SML_initMediaLines comes first, the SML_add functions claim lines, SML_createAnswerMediaLines
 * narrows an answer to what the remote side listed, and SML_sdpFromMediaLines with
 * SML_encodeSdpBody produces the text. One index addresses the same line in the lines, crypto
 * sets, ICE streams and active candidates, so entries must not be moved.
 */
#include "sipmedialib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "strutil.h"

// GLib's default handler drops debug messages unless G_MESSAGES_DEBUG names the "SIP" domain or
// "all", so silence here does not mean that nothing was refused.
void sip_log_printf(const char *pFormat, ...)
{
  va_list ap;
  va_start(ap, pFormat);
  g_logv("SIP", G_LOG_LEVEL_DEBUG, pFormat, ap);
  va_end(ap);
}

namespace
{

// Resets a line to disabled and without purpose. Callers that build a line must call this first
// and set their fields afterwards, since it wipes the whole entry, payloads and the u record
// included.
void emptyLine(SML_MEDIA_LINE *l)
{
  memset(l, 0, sizeof *l);
  l->disabled = 1;
  l->lineType = SML_LINE_UNSET;
  l->media = SDP_MEDIA_UNUSED;
  l->direction = SDP_DIR_SENDRECV;
  // -1 marks an unused slot in both lists; the memset above would leave 0 there instead.
  for (int32_t &c : l->contents)
    c = -1;
  for (int32_t &a : l->answers)
    a = -1;
  // Has to follow the memset: a zeroed address type would pass the "type >= 0" tests that
  // SML_sdpFromMediaLines uses to see whether an address is set.
  NetAddr_clear(&l->rtpAddr);
  NetAddr_clear(&l->rtcpAddr);
}

// A text into a fixed field; one that does not fit is refused (field left empty), not cut.
bool copyField(char *dst, size_t size, const char *src, const char *what)
{
  dst[0] = '\0';
  // A missing text counts as success with an empty field; false is kept for text that was present
  // but did not fit.
  if (!src)
    return true;
  // The terminator needs a byte too, so a field of 4 takes at most 3 characters.
  if (strlen(src) >= size) {
    sip_log_printf("SIPMEDIA: %s too long for its field (%zu), ignored\n", what, strlen(src));
    return false;
  }
  memcpy(dst, src, strlen(src) + 1);
  return true;
}

// Counterpart of copyField for text given by pointer and length, as the SDP attributes hold it.
// The source need not end in a zero byte, so the terminator is written here; a null pointer or a
// length of 0 or less gives an empty field and success.
bool copyFieldN(char *dst, size_t size, const char *src, int len, const char *what)
{
  dst[0] = '\0';
  if (!src || len <= 0)
    return true;
  if (static_cast<size_t>(len) >= size) {
    sip_log_printf("SIPMEDIA: %s too long for its field (%d), ignored\n", what, len);
    return false;
  }
  memcpy(dst, src, static_cast<size_t>(len));
  dst[len] = '\0';
  return true;
}

// Position of a character in the standard Base64 alphabet, or -1. '=' is not in it, so padding
// that b64Decode has not stripped from the end makes the text invalid.
int b64Value(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Strict Base64 (padding optional); the number of bytes, or -1 for bad text or no room.
int b64Decode(const char *text, uint8_t *out, int room)
{
  int len = static_cast<int>(strlen(text));
  int pad = 0;
  // At most two '=' are taken off; a third stays in the text and fails in b64Value.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    len--;
    pad++;
  }
  if (pad && (len + pad) % 4 != 0)
    return -1;
  // One character left over carries 6 bits, too few for a byte, so such a length cannot be valid.
  if (len % 4 == 1)
    return -1;
  int n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < len; i++) {
    int v = b64Value(text[i]);
    if (v < 0)
      return -1;
    // Old bits simply shift out of the top of acc. That does no harm, as no more than 12 bits are
    // pending at a time and the cast to uint8_t below drops what was already written. For "TWE="
    // three characters give 18 bits: bytes 0x4D and 0x61, with two zero bits left.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= room)
        return -1;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Leftover bits must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return -1;
  return n;
}

// Rank of a line's content values in a preference list of exactly four entries: the lowest list
// position that occurs among them, or 4 when none does. The outer loop runs over the list, so the
// first hit is already the best one, whatever order the contents are in.
int rankIn(const int32_t *list, const int32_t *contents, int count)
{
  for (int pos = 0; pos < 4; pos++)
    for (int i = 0; i < count; i++)
      if (contents[i] == list[pos])
        return pos;
  return 4;
}

// Address as bare text without a port, as SDP wants it; an address that cannot be written gives an
// empty string, which candidateAttr tests for.
void netToText(const NetAddr *a, char *buf, size_t size)
{
  if (!NetAddr_toString(a, buf, size, false)) {
    buf[0] = '\0';
    return;
  }
  // Strips the brackets of an IPv6 literal: "[::1]" has length 5, and moving 5 bytes down by one
  // carries "::1]" with its terminator, after which the ']' is cut. The ranges overlap, hence
  // memmove.
  if (buf[0] == '[') {
    size_t l = strlen(buf);
    memmove(buf, buf + 1, l);
    char *close = strchr(buf, ']');
    if (close)
      *close = '\0';
  }
}

// Index for a purpose: the remote set's, else a new one when allowed; -1 for none.
int lineIndex(SML_MEDIA_LINES *set, const SML_MEDIA_LINES *remote, int remoteIdx, bool addMissing)
{
  // An answer must keep the m line positions of the offer, so a purpose the remote set already has
  // reuses that index and leaves lineCount alone. With remote video at 1, the result is 1 even if
  // lineCount is 0; SML_createAnswerMediaLines sets the count later. Without a remote set, or when
  // missing purposes may be added, the line is appended.
  int idx = -1;
  if (remote && remoteIdx >= 0)
    idx = remoteIdx;
  else if (!remote || addMissing) {
    if (set->lineCount >= SML_MAX_MEDIA_LINES) {
      sip_log_printf("SIPMEDIA: no room for another media line\n");
      return -1;
    }
    idx = set->lineCount++;
  }
  if (idx >= SML_MAX_MEDIA_LINES)
    return -1;
  return idx;
}

// Sets number and name together, because SML_sdpFromMediaLines leaves out a line whose mediaText
// is empty. The value indexes SdpMediaNames directly and must be within that table.
void setMedia(SML_MEDIA_LINE *l, int media)
{
  l->media = media;
  StrUtil_copy(l->mediaText, sizeof l->mediaText, SdpMediaNames[media]);
}

// Keeps the protocol number and its text in step, as both are handed to the SDP writer. The value
// must be a valid index into SdpProtoNames.
void setProto(SML_MEDIA_LINE *l, int proto)
{
  l->proto = proto;
  StrUtil_copy(l->protoText, sizeof l->protoText, SdpProtoNames[proto]);
}

// Claims a line for a purpose, records its index in *slot and enables it as send-receive RTP. On
// failure *slot keeps its former value. Payloads and bandwidth are still zero afterwards and are
// for the callers to fill.
int addRtpLine(SML_MEDIA_LINES *set, int16_t *slot, const SML_MEDIA_LINES *remote, int remoteIdx,
               bool addMissing, int media, bool force)
{
  int idx = lineIndex(set, remote, remoteIdx, addMissing);
  if (idx < 0)
    return -1;
  *slot = static_cast<int16_t>(idx);
  SML_MEDIA_LINE *l = &set->lines[idx];
  emptyLine(l);
  l->disabled = 0;
  setMedia(l, media);
  l->lineType = SML_LINE_RTP;
  l->direction = SDP_DIR_SENDRECV;
  SML_setLineProtocol(l, force);
  return idx;
}

// Decides whether a local and a remote payload can be used together, by codec name and then by the
// parameters that must be equal for that codec. *narrowed is meaningful only when the result is
// true; it is the local payload, cut down where the codec allows a common subset.
bool payloadsAgree(const SdpPayload &loc, const SdpPayload &rem, SdpPayload *narrowed)
{
  if (loc.name != rem.name)
    return false;
  *narrowed = loc;
  switch (loc.name) {
  case SDP_PL_TELEPHONE_EVENT: {
    // Intersects the two event ranges: local 0 to 15 with remote 0 to 11 gives 0 to 11, while 0 to
    // 9 with 10 to 15 gives first 10 and last 9, which is no overlap and so no match.
    int32_t first =
        loc.params.tel.first > rem.params.tel.first ? loc.params.tel.first : rem.params.tel.first;
    int32_t last =
        loc.params.tel.last < rem.params.tel.last ? loc.params.tel.last : rem.params.tel.last;
    if (first > last)
      return false;
    narrowed->params.tel.first = first;
    narrowed->params.tel.last = last;
    return true;
  }
  case SDP_PL_G7221:
    return loc.clockRate == rem.clockRate && loc.params.g7221.bitrate == rem.params.g7221.bitrate;
  case SDP_PL_H264:
  case SDP_PL_H264_RCDO:
  case SDP_PL_VND_RUX_H264S:
    return loc.params.h264.packetizationMode == rem.params.h264.packetizationMode;
  case SDP_PL_MP4A_LATM:
    return loc.params.aac.object == rem.params.aac.object &&
           loc.params.aac.bitrate == rem.params.aac.bitrate &&
           loc.params.aac.cpresent == rem.params.aac.cpresent;
  default:
    return true;
  }
}

// Reduces the local payload list to what the remote line also has, keeping local order. A line
// that loses its last real payload is disabled, except opposite a remote BFCP or MSRP line, where
// the payload list does not decide.
void matchPayloads(SML_MEDIA_LINE *loc, const SML_MEDIA_LINE *rem)
{
  if (rem->disabled) {
    loc->disabled = 1;
    return;
  }
  // A remote line marked with the full answer value is not filtered, so the local payload list
  // stays complete.
  if (rem->answerCount > 0 && rem->answers[0] == SDP_ANSWER_FULL)
    return;
  uint32_t kept = 0, out = 0;
  const uint32_t count =
      loc->payloadCount < SML_MAX_PAYLOADS ? loc->payloadCount : SML_MAX_PAYLOADS;
  // Compacts the array in place. out never passes i, and pl is a copy, so writing an entry cannot
  // destroy one that is still to be read.
  for (uint32_t i = 0; i < count; i++) {
    SdpPayload pl = loc->payloads[i];
    if (!pl.inUse) {
      loc->payloads[out++] = pl; // a placeholder such as the BFCP format stays as it is
      continue;
    }
    bool keep = false;
    for (uint32_t r = 0; r < rem->payloadCount && r < SML_MAX_PAYLOADS; r++) {
      SdpPayload narrowed;
      if (!rem->payloads[r].inUse || !payloadsAgree(pl, rem->payloads[r], &narrowed))
        continue;
      // The first agreeing remote payload decides the narrowed parameters. The search still goes
      // on, because each further match may lower the bandwidth below.
      if (!keep)
        pl = narrowed;
      keep = true;
      // Takes the lower of the two audio rates. Both line types are tested first because u holds
      // other records for BFCP and MSRP lines. A remote 0 means no rate was given and must not
      // pull the local one down.
      if (loc->media == SDP_MEDIA_AUDIO && rem->lineType == SML_LINE_RTP &&
          loc->lineType == SML_LINE_RTP && rem->u.bandwidth != 0 &&
          rem->u.bandwidth < loc->u.bandwidth)
        loc->u.bandwidth = rem->u.bandwidth;
    }
    if (keep) {
      loc->payloads[out++] = pl;
      kept++;
    }
  }
  // Clears the slots freed by the compaction, so that no rejected payload stays behind
  // payloadCount.
  for (uint32_t i = out; i < SML_MAX_PAYLOADS; i++)
    memset(&loc->payloads[i], 0, sizeof loc->payloads[i]);
  loc->payloadCount = out;
  if (kept == 0 && rem->lineType != SML_LINE_BFCP && rem->lineType != SML_LINE_MSRP)
    loc->disabled = 1;
}

// Fills an SDP candidate from an ICE one. The result points into c, addr and rel instead of owning
// text, so all three must outlive its use; addr and rel need NETADDR_STRLEN bytes each.
void candidateAttr(const ICE_CANDIDATE *c, SdpCandidateAttr *a, char *addr, char *rel)
{
  memset(a, 0, sizeof *a);
  a->pFoundation = c->foundation;
  a->foundationLen = static_cast<int>(strlen(c->foundation));
  a->componentId = static_cast<uint32_t>(c->componentId);
  a->transport = 1;
  a->priority = c->priority;
  netToText(&c->addr, addr, NETADDR_STRLEN);
  a->pAddr = addr;
  a->addrLen = static_cast<int>(strlen(addr));
  int port = NetAddr_getIpPort(&c->addr);
  a->port = static_cast<uint16_t>(port < 0 ? 0 : port);
  a->type = c->type;
  // -1 stands for no related port. A related address is given only for reflexive and relayed types
  // that have a base address, since a host candidate is its own base.
  a->relPort = -1;
  if (c->type != SDP_CAND_HOST && c->type != SDP_CAND_NONE && c->baseAddr.type >= 0) {
    netToText(&c->baseAddr, rel, NETADDR_STRLEN);
    if (rel[0]) {
      a->pRelAddr = rel;
      a->relAddrLen = static_cast<int>(strlen(rel));
      int rp = NetAddr_getIpPort(&c->baseAddr);
      a->relPort = rp < 0 ? -1 : rp;
    }
  }
}

bool addIceCandidate(SdpMsg *msg, int n, const ICE_CANDIDATE *c)
{
  SdpCandidateAttr a;
  char addr[NETADDR_STRLEN], rel[NETADDR_STRLEN];
  candidateAttr(c, &a, addr, rel);
  return SdpMsg_MD_addCandidate(msg, n, &a);
}

// Writes the attributes of a live RTP line, fewer as level rises: at 19 or below everything, from
// 20 to 29 just the direction or hold address, from 30 on nothing.
void addRtpMediaAttrs(SdpMsg *msg, int n, const SML_MEDIA_LINE *l, int level, int hold)
{
  if (l->direction >= SDP_DIR_INACTIVE && l->direction <= SDP_DIR_SENDRECV && level < 30) {
    if (hold == 5 && (l->direction == SDP_DIR_SENDONLY || l->direction == SDP_DIR_INACTIVE)) {
      SdpAddr hold0;
      SdpAddr_clear(&hold0);
      hold0.iNetType = SDP_NETTYPE_IN;
      hold0.iAddrType = SDP_ADDRTYPE_IP4;
      hold0.pAddr = "0.0.0.0";
      SdpMsg_MD_setConnection(msg, n, &hold0);
    } else {
      SdpMsg_MD_addAttribute(msg, n, SdpDirectionNames[l->direction], nullptr);
    }
  }
  if (level <= 19) {
    if (l->contentCount > 0)
      SdpMsg_MD_addContents(msg, n, l->contents,
                            l->contentCount < SML_MAX_CONTENTS ? l->contentCount
                                                               : SML_MAX_CONTENTS);
    if (l->label[0])
      SdpMsg_MD_addLabel(msg, n, l->label);
    if (l->answerCount > 0)
      SdpMsg_MD_addAnswers(msg, n, l->answers,
                           l->answerCount < SML_MAX_ANSWERS ? l->answerCount : SML_MAX_ANSWERS);
    // An RTP line must have its rate by now. SML_addAudioMediaLine sets one, whereas the video and
    // presentation functions leave it at 0 for their caller.
    SML_ASSERT(l->u.bandwidth != 0);
    if (l->u.bandwidth != 0)
      SdpMsg_MD_addBandwidth(msg, n, "TIAS", l->u.bandwidth);
  }
}

} // namespace

// Must run before the SML_add functions and SML_initCrypto: they depend on lineCount and on the
// crypto counts being zero.
void SML_initMediaLines(SML_MEDIA_LINES *s)
{
  memset(s, 0, sizeof *s);
  // 0 is a valid line index, so "no such line" has to be -1 after the memset.
  s->audioIdx = s->videoIdx = s->presentationIdx = s->bfcpIdx = s->appIdx = s->messageIdx = -1;
  NetAddr_clear(&s->sessionAddr);
  for (SML_MEDIA_LINE &l : s->lines)
    emptyLine(&l);
  s->lineCount = 0;
}

// All zero also means no media lines, which is what SML_iceMediaIsEmpty reports as empty.
void SML_clearIceMedia(ICE_MEDIA *pIce)
{
  memset(pIce, 0, sizeof *pIce);
}

bool SML_iceMediaIsEmpty(const ICE_MEDIA *pIce)
{
  return pIce->numberOfICEMediaLines < 1;
}

// The type is used as the table index, so the order of the names has to follow the numbers of the
// candidate types. Values outside 0 to 4 give "UNKNOWN".
const char *SML_iceCandidateTypeName(int type)
{
  static const char *const kNames[] = {"NONE", "HOST", "SRFLX", "RELAY", "PRFLX"};
  return type >= 0 && type <= 4 ? kNames[type] : "UNKNOWN";
}

// Reads the ICE credentials and candidates of m line n into st and returns how many candidates
// were stored. That number is not written to st, so the caller has to keep it. Without pDefault
// the default address stays as it was.
int SML_getIceMediaStream(ICE_MEDIA_STREAM *st, const NetAddr *pDefault, const SdpMsg *msg, int n)
{
  if (pDefault)
    NetAddr_copy(&st->defaultAddr, pDefault);
  const SdpAttribute *uf = SdpMsg_MD_findAttr(msg, n, SDP_ATTR_ICE_UFRAG, 0);
  const SdpAttribute *pw = SdpMsg_MD_findAttr(msg, n, SDP_ATTR_ICE_PWD, 0);
  // User fragment and password are useful only as a pair; if one is missing, both fields stay as
  // the caller left them.
  if (uf && pw) {
    copyFieldN(st->ufrag, sizeof st->ufrag, uf->u.ice.pText, uf->u.ice.len, "ice-ufrag");
    copyFieldN(st->passwd, sizeof st->passwd, pw->u.ice.pText, pw->u.ice.len, "ice-pwd");
  }
  int count = 0;
  // The stream holds six candidates; any further ones are ignored.
  for (int i = 0; count < ICE_MAX_CANDIDATES; i++) {
    const SdpAttribute *a = SdpMsg_MD_findAttr(msg, n, SDP_ATTR_CANDIDATE, i);
    if (!a)
      break;
    const SdpCandidateAttr &c = a->u.candidate;
    ICE_CANDIDATE *ic = &st->candidates[count];
    memset(ic, 0, sizeof *ic);
    if (!copyFieldN(ic->foundation, sizeof ic->foundation, c.pFoundation, c.foundationLen,
                    "candidate foundation"))
      continue;
    ic->componentId = static_cast<int32_t>(c.componentId);
    ic->priority = c.priority;
    NetAddr_clear(&ic->addr);
    NetAddr_clear(&ic->baseAddr);
    // A candidate whose address cannot be parsed still takes its slot, with a cleared address, and
    // is included in the count.
    if (!c.pAddr || !NetAddr_initFromIPv4String(&ic->addr, c.pAddr, c.port, NET_PROTO_UDP))
      NetAddr_clear(&ic->addr);
    // Types outside the known range become NONE, so later code that branches on the type sees only
    // known values.
    ic->type = c.type >= SDP_CAND_NONE && c.type <= SDP_CAND_PRFLX ? c.type : SDP_CAND_NONE;
    count++;
  }
  return count;
}

// Fills the table from a decoded SDP, entry n from m line n, and replaces lineCount. It does not
// touch the purpose indexes such as audioIdx; those come from SIPSDP_selectMediaLines. The crypto
// set is read for audio, video and application lines, and other kinds keep what the set held
// before.
void SML_mediaLinesFromSdp(SML_MEDIA_LINES *s, const SdpMsg *msg)
{
  const SdpAddr *sc = SdpMsg_getConnection(msg);
  if (sc)
    SdpAddr_getNetAddr(sc, &s->sessionAddr, -1, NET_PROTO_UDP);
  else
    NetAddr_clear(&s->sessionAddr);
  const int count = msg->mediaCount < SML_MAX_MEDIA_LINES ? msg->mediaCount : SML_MAX_MEDIA_LINES;
  for (int n = 0; n < count; n++) {
    SML_MEDIA_LINE *l = &s->lines[n];
    emptyLine(l);
    int media = SDP_MEDIA_UNUSED, port = 0, proto = 0, plCount = 0;
    SdpMsg_MD_getInfo(msg, n, &media, l->mediaText, sizeof l->mediaText, &port, nullptr, &proto,
                      l->protoText, sizeof l->protoText, l->payloads, &plCount, SML_MAX_PAYLOADS);
    l->media = media;
    l->proto = proto;
    l->payloadCount = static_cast<uint32_t>(plCount);
    // In SDP port 0 marks a refused or removed medium. Its entry stays in the table so that later
    // lines keep their index.
    l->disabled = port == 0;
    l->lineType = SML_LINE_UNSET;

    switch (media) {
    case SDP_MEDIA_AUDIO:
    case SDP_MEDIA_VIDEO:
    case SDP_MEDIA_AUDIO_VIDEO: {
      l->lineType = SML_LINE_RTP;
      copyField(l->label, sizeof l->label, SdpMsg_MD_getLabel(msg, n), "label");
      l->direction = SdpMsg_MD_getDirection(msg, n);
      const SdpMediaDescr &md = msg->aMedia[n];
      // Only the first bandwidth entry is looked at. TIAS is already in bits per second, while AS
      // is in kilobits, so AS 64 becomes 64000. An AS value above 4294967 would overflow 32 bits
      // when multiplied and leaves the rate at 0, meaning not given.
      if (md.bwCount > 0 && md.aBw[0].pModifier) {
        if (strcmp(md.aBw[0].pModifier, "TIAS") == 0)
          l->u.bandwidth = md.aBw[0].value;
        else if (strcmp(md.aBw[0].pModifier, "AS") == 0 && md.aBw[0].value <= 0xffffffffu / 1000)
          l->u.bandwidth = md.aBw[0].value * 1000;
      }
      l->contentCount =
          static_cast<uint16_t>(SdpMsg_MD_getContents(msg, n, l->contents, SML_MAX_CONTENTS));
      l->answerCount =
          static_cast<uint16_t>(SdpMsg_MD_getAnswers(msg, n, l->answers, SML_MAX_ANSWERS));
      const SdpRtcpFbAttr *fb = SdpMsg_MD_getRtcpFb(msg, n);
      if (fb) {
        if (fb->bWildcard)
          l->flags = fb->params;
        else
          printf("Found RTCP FB attribute without wildcard. Not supported!\n");
      }
      SIPMEDIA_MD_getCryptoParams(&s->crypto[n], msg, n);
      break;
    }
    case SDP_MEDIA_APPLICATION:
      SIPMEDIA_MD_getCryptoParams(&s->crypto[n], msg, n);
      if (proto == SDP_PROTO_UDP_BFCP || proto == SDP_PROTO_TCP_BFCP ||
          proto == SDP_PROTO_TCP_TLS_BFCP) {
        l->lineType = SML_LINE_BFCP;
        l->direction = -1;
        SML_BFCP_INFO &b = l->u.bfcp;
        b.floorCtrl = SdpMsg_MD_getFloorCtrl(msg, n);
        b.setup = SdpMsg_MD_getSetup(msg, n);
        b.connection = SdpMsg_MD_getConnectionAttr(msg, n);
        b.confId = SdpMsg_MD_getConfId(msg, n);
        uint32_t userId = SdpMsg_MD_getUserId(msg, n), floorId = SdpMsg_MD_getFloorId(msg, n);
        if (userId > 0xffff || floorId > 0xffff)
          sip_log_printf("SIPMEDIA: BFCP user id %u or floor id %u out of range, ignored\n", userId,
                         floorId);
        // The fields are 16 bits wide. A larger id becomes 0 instead of being truncated, as 65537
        // would otherwise turn into 1 and pass for another id.
        b.userId = userId <= 0xffff ? static_cast<uint16_t>(userId) : 0;
        b.floorId = floorId <= 0xffff ? static_cast<uint16_t>(floorId) : 0;
        b.streamLabel = SdpMsg_MD_getStreamLabel(msg, n);
      } else {
        l->lineType = SML_LINE_RTP_APP;
        l->direction = SdpMsg_MD_getDirection(msg, n);
      }
      break;
    case SDP_MEDIA_MESSAGE:
      if (proto == SDP_PROTO_TCP_MSRP || proto == SDP_PROTO_UDP_MSRP) {
        l->lineType = SML_LINE_MSRP;
        l->direction = -1;
        SML_MSRP_INFO &mi = l->u.msrp;
        const SdpAcceptTypesAttr *at = SdpMsg_MD_getAcceptTypes(msg, n);
        for (int i = 0; at && i < at->count && i < SDP_MAX_ACCEPT_TYPES; i++) {
          copyField(mi.acceptTypes[i].type, sizeof mi.acceptTypes[i].type, at->aTypes[i].pType,
                    "accept type");
          copyField(mi.acceptTypes[i].subtype, sizeof mi.acceptTypes[i].subtype,
                    at->aTypes[i].pSubtype, "accept subtype");
        }
        const SdpPathAttr *path = SdpMsg_MD_getPath(msg, n);
        if (path) {
          copyField(mi.scheme, sizeof mi.scheme, path->pScheme, "path scheme");
          copyField(mi.host, sizeof mi.host, path->pHost, "path host");
          copyField(mi.sessionId, sizeof mi.sessionId, path->pSessionId, "path session id");
          mi.port = path->port;
          copyField(mi.transport, sizeof mi.transport, path->pTransport, "path transport");
        }
      }
      break;
    case SDP_MEDIA_DATA:
      break;
    default:
      SML_ASSERT(false);
      break;
    }

    const SdpAddr *conn = SdpMsg_MD_getConnection(msg, n);
    NetAddr_clear(&l->rtpAddr);
    NetAddr_clear(&l->rtcpAddr);
    // Disabled lines and lines without a connection address keep cleared RTP and RTCP addresses.
    if (!conn || l->disabled)
      continue;
    SdpAddr_getNetAddr(conn, &l->rtpAddr, port, NET_PROTO_UDP);
    const SdpRtcpAttr *rtcp = SdpMsg_MD_getRtcp(msg, n);
    // Without an rtcp attribute RTCP uses the port after RTP, for example 5005 for 5004. Port
    // 65535 has no successor, so the address then stays cleared.
    if (!rtcp) {
      if (port < 65535)
        SdpAddr_getNetAddr(conn, &l->rtcpAddr, port + 1, NET_PROTO_UDP);
    } else if (rtcp->addr.pAddr && conn->pAddr && strcmp(rtcp->addr.pAddr, conn->pAddr) != 0) {
      if (!NetAddr_initFromString(&l->rtcpAddr, rtcp->addr.pAddr, static_cast<int>(rtcp->port),
                                  NET_PROTO_UDP)) {
        sip_log_printf("Unable to convert RTCP IP\n");
        NetAddr_clear(&l->rtcpAddr);
      }
    } else {
      // The attribute gives just a port, or repeats the media address, so the connection address
      // is combined with the attribute's port.
      SdpAddr_getNetAddr(conn, &l->rtcpAddr, static_cast<int>(rtcp->port), NET_PROTO_UDP);
    }
  }
  s->lineCount = count;
}

// Chooses the m line for each purpose and reports -1 where there is none. Results are indexes into
// msg, and a caller may pass null for those it does not want.
void SIPSDP_selectMediaLines(const SdpMsg *msg, int *pAudio, int *pVideo, int *pPres, int *pBfcp,
                             int *pApp, int *pMessage)
{
  // Preference orders for rankIn, best first: kMain ranks a video line as main picture, kPres as
  // presentation.
  static const int32_t kMain[] = {SDP_CONTENT_MAIN, SDP_CONTENT_SPEAKER, -1, SDP_CONTENT_SLIDES};
  static const int32_t kPres[] = {SDP_CONTENT_SLIDES, SDP_CONTENT_SPEAKER, SDP_CONTENT_MAIN, -1};
  int audio = -1, video = -1, pres = -1, bfcp = -1, app = -1, message = -1;
  int mainRankMain = 4, mainRankPres = 4, presRank = 4;
  // The first candidate is taken whatever its rank; later ones replace it only when strictly
  // better, so the earlier line wins a tie.
  auto presCandidate = [&](int idx, int rank) {
    if (pres == -1 || rank < presRank) {
      pres = idx;
      presRank = rank;
    }
  };
  for (int i = 0; i < msg->mediaCount; i++) {
    switch (SdpMsg_MD_getMediaType(msg, i)) {
    case SDP_MEDIA_AUDIO:
      if (audio == -1)
        audio = i;
      break;
    case SDP_MEDIA_VIDEO: {
      int32_t contents[SML_MAX_CONTENTS];
      int cc = SdpMsg_MD_getContents(msg, i, contents, SML_MAX_CONTENTS);
      int rMain = rankIn(kMain, contents, cc), rPres = rankIn(kPres, contents, cc);
      if (video == -1) {
        video = i;
        mainRankMain = rMain;
        // A later video line becomes main only if it ranks strictly better and is active;
        // otherwise it competes for presentation.
        mainRankPres = rPres;
      } else if (rMain >= mainRankMain || !SdpMsg_MD_isActive(msg, i)) {
        presCandidate(i, rPres);
      } else {
        presCandidate(video, mainRankPres);
        video = i;
        mainRankMain = rMain;
        mainRankPres = rPres;
      }
      break;
    }
    case SDP_MEDIA_APPLICATION: {
      int proto = SdpMsg_MD_getProto(msg, i);
      bool isBfcp = proto == SDP_PROTO_UDP_BFCP || proto == SDP_PROTO_TCP_BFCP ||
                    proto == SDP_PROTO_TCP_TLS_BFCP;
      int &slot = isBfcp ? bfcp : app;
      if (slot != -1 && SdpMsg_MD_isActive(msg, slot)) {
        sip_log_printf(isBfcp
                           ? "SIPSDP_selectMediaLines: Recieved multiple BFCP application-lines!\n"
                           : "SIPSDP_selectMediaLines: Received multiple active none-BFCP "
                             "application-lines!\n");
      } else {
        slot = i;
      }
      break;
    }
    case SDP_MEDIA_MESSAGE:
      if (message == -1)
        message = i;
      break;
    default:
      break;
    }
  }
  if (pAudio)
    *pAudio = audio;
  if (pVideo)
    *pVideo = video;
  if (pPres)
    *pPres = pres;
  if (pBfcp)
    *pBfcp = bfcp;
  if (pApp)
    *pApp = app;
  if (pMessage)
    *pMessage = message;
}

void SML_setLineProtocol(SML_MEDIA_LINE *l, bool bEncrypted)
{
  setProto(l, bEncrypted ? SDP_PROTO_RTP_SAVP : SDP_PROTO_RTP_AVP);
}

// The returned index, or -1, also lands in audioIdx. The rate of 64000 bits per second is an upper
// value for an answer, since matchPayloads lowers it to a smaller remote rate.
int SML_addAudioMediaLine(SML_MEDIA_LINES *s, bool, bool bForce, const SML_MEDIA_LINES *r,
                          bool bAddMissing)
{
  int idx =
      addRtpLine(s, &s->audioIdx, r, r ? r->audioIdx : -1, bAddMissing, SDP_MEDIA_AUDIO, bForce);
  if (idx >= 0)
    s->lines[idx].u.bandwidth = 64000;
  return idx;
}

// Shared part of the main video and presentation lines, which differ in slot, content value and
// full-answer mark. The bandwidth stays 0 here, so the caller must set it before
// SML_sdpFromMediaLines writes the line.
static int addVideoLike(SML_MEDIA_LINES *s, int16_t *slot, bool bForce, const SML_MEDIA_LINES *r,
                        int remoteIdx, bool bAddMissing, int label, int content, bool answerFull)
{
  int idx = addRtpLine(s, slot, r, remoteIdx, bAddMissing, SDP_MEDIA_VIDEO, bForce);
  if (idx < 0)
    return -1;
  SML_MEDIA_LINE *l = &s->lines[idx];
  l->contentCount = 1;
  l->contents[0] = content;
  snprintf(l->label, sizeof l->label, "%d", label);
  if (answerFull) {
    l->answerCount = 1;
    l->answers[0] = SDP_ANSWER_FULL;
  }
  return idx;
}

int SML_addVideoMediaLine(SML_MEDIA_LINES *s, bool, bool bForce, const SML_MEDIA_LINES *r,
                          bool bAddMissing, int label)
{
  // bAddMissing is passed twice: it allows a new line and also sets the full-answer mark, which
  // makes matchPayloads skip its filtering when this table is the remote one.
  return addVideoLike(s, &s->videoIdx, bForce, r, r ? r->videoIdx : -1, bAddMissing, label,
                      SDP_CONTENT_MAIN, bAddMissing);
}

int SML_addPresentationMediaLine(SML_MEDIA_LINES *s, bool, bool bForce, const SML_MEDIA_LINES *r,
                                 bool bAddMissing, int label)
{
  return addVideoLike(s, &s->presentationIdx, bForce, r, r ? r->presentationIdx : -1, bAddMissing,
                      label, SDP_CONTENT_SLIDES, false);
}

// Claims the BFCP line and fills in the floor control role. Unlike the RTP functions it can claim
// a line that is disabled, which holds the position in the SDP without offering the medium.
int SML_addBfcpMediaLine(SML_MEDIA_LINES *s, const SML_MEDIA_LINES *r, bool bAddMissing,
                         int formatKind, bool bStar, bool bUdp, uint16_t userId, int role,
                         bool bDisabled, uint32_t confId, uint16_t floorId, uint32_t streamLabel)
{
  int idx = lineIndex(s, r, r ? r->bfcpIdx : -1, bAddMissing);
  if (idx < 0)
    return -1;
  s->bfcpIdx = static_cast<int16_t>(idx);
  SML_MEDIA_LINE *l = &s->lines[idx];
  emptyLine(l);
  l->disabled = bDisabled;
  setMedia(l, SDP_MEDIA_APPLICATION);
  l->lineType = SML_LINE_BFCP;
  setProto(l, bUdp ? SDP_PROTO_UDP_BFCP : SDP_PROTO_TCP_BFCP);
  // A disabled line goes out with port 0 and without attributes, so the BFCP record stays zero.
  if (bDisabled)
    return idx;
  l->direction = SDP_DIR_SENDRECV;
  // Only the format character is set and inUse stays 0. This is the placeholder that matchPayloads
  // passes through without comparing it.
  l->payloads[0].formatChar = bStar && formatKind != 1 && formatKind != 5 ? '*' : '0';
  l->payloadCount = 1;
  SML_BFCP_INFO &b = l->u.bfcp;
  // The role fixes both attributes together: a pure client opens the connection, while a server,
  // or an endpoint able to be both, waits for it.
  switch (role) {
  case 0:
    b.floorCtrl = SDP_FLOORCTRL_C_ONLY;
    b.setup = SDP_SETUP_ACTIVE;
    break;
  case 1:
    b.floorCtrl = SDP_FLOORCTRL_S_ONLY;
    b.setup = SDP_SETUP_PASSIVE;
    break;
  case 2:
    b.floorCtrl = SDP_FLOORCTRL_C_S;
    b.setup = SDP_SETUP_PASSIVE;
    break;
  default:
    SML_ASSERT(false);
    b.floorCtrl = -1;
    b.setup = -1;
    break;
  }
  b.connection = SDP_CONNATTR_NEW;
  b.confId = confId;
  b.userId = userId;
  b.floorId = floorId;
  b.streamLabel = streamLabel;
  return idx;
}

// Claims the application line that runs over RTP. Payloads stay empty for the caller to fill, and
// a disabled line still takes its index.
int SML_addH224MediaLine(SML_MEDIA_LINES *s, bool, bool bForce, const SML_MEDIA_LINES *r,
                         bool bAddMissing, bool bDisabled)
{
  int idx = lineIndex(s, r, r ? r->appIdx : -1, bAddMissing);
  if (idx < 0)
    return -1;
  s->appIdx = static_cast<int16_t>(idx);
  SML_MEDIA_LINE *l = &s->lines[idx];
  emptyLine(l);
  l->disabled = bDisabled;
  setMedia(l, SDP_MEDIA_APPLICATION);
  l->lineType = SML_LINE_RTP_APP;
  l->direction = SDP_DIR_SENDRECV;
  SML_setLineProtocol(l, bForce);
  return idx;
}

// Writes the table into msg, which is initialised here, so earlier content is lost. Addresses come
// from the lines themselves, or from pActive when bUseIce or bAddrFromActive is set; pActive is
// then required, and without it no media line is written.
void SML_sdpFromMediaLines(SdpMsg *msg, const SML_MEDIA_LINES *s, uint64_t sessId,
                           uint64_t sessVersion, uint32_t sessBw, bool bBlankSep, int level,
                           bool bUseCrypto, bool bUseIce, bool bAddrFromActive, bool bRemoteCands,
                           const ICE_MEDIA *pIce, const ICE_ACTIVE_CANDIDATES *pActive,
                           const ICE_REMOTE_CANDIDATES *pRemote, int hold)
{
  SdpMsg_init(msg);
  // With active candidates each medium carries its own connection address, so the session-level
  // one is left out.
  const bool sessConn = !(bUseIce || bAddrFromActive);
  char sessText[100];
  SdpAddr sessAddr;
  SdpAddr_initFromNetAddr(&sessAddr, &s->sessionAddr, -1, sessText);
  SdpMsg_setVersion(msg, 0);
  SdpMsg_setOrigin(msg, "brasolin", sessId & 0xffffffffu, sessVersion, &sessAddr);
  SdpMsg_setSessionName(msg, "-");
  if (sessConn)
    SdpMsg_setConnection(msg, &sessAddr);
  SdpMsg_addTime(msg, 0, 0);
  // CT is expressed in kilobits per second: 384000 is written as 384.
  SdpMsg_addBandwidth(msg, "CT", sessBw / 1000);

  int lines = s->lineCount < SML_MAX_MEDIA_LINES ? s->lineCount : SML_MAX_MEDIA_LINES;
  if (bUseIce || bAddrFromActive) {
    SML_ASSERT(pActive != nullptr);
    int active = pActive ? pActive->count : 0;
    if (active > ICE_MAX_MEDIA)
      active = ICE_MAX_MEDIA;
    // entries[i] is read for each line below, so lines without an active entry are cut off.
    if (lines > active)
      lines = active;
  }
  for (int i = 0; i < lines; i++) {
    const SML_MEDIA_LINE *l = &s->lines[i];
    // A line reserved for a purpose the endpoint turned out not to have is still empty: an
    // m line without a media name would make the whole SDP unreadable, so it is left out.
    if (l->mediaText[0] == '\0')
      continue;
    int port = 0;
    char mediaText[100] = "", rtcpText[100] = "";
    SdpAddr mediaAddr, rtcpAddr;
    SdpAddr_clear(&mediaAddr);
    SdpAddr_clear(&rtcpAddr);
    int rtcpPort = 0;
    bool onlyThese = false;
    const ICE_ACTIVE_ENTRY *entry = nullptr;
    if (!bUseIce && !bAddrFromActive) {
      port = NetAddr_getIpPort(&l->rtpAddr);
    } else if (pActive) {
      entry = &pActive->entries[i];
      port = NetAddr_getIpPort(&entry->rtp.addr);
      SdpAddr_initFromNetAddr(&mediaAddr, &entry->rtp.addr, -1, mediaText);
      int rp = NetAddr_getIpPort(&entry->rtcp.addr);
      // An unusable RTCP port leaves rtcpPort at 0, which lets the line's own RTCP address be
      // considered further down.
      if (rp >= 1 && rp <= 65534) {
        SdpAddr_initFromNetAddr(&rtcpAddr, &entry->rtcp.addr, -1, rtcpText);
        rtcpPort = rp;
      }
      onlyThese = entry->onlyThese != 0;
    }
    // Falls back to the line's own port when the active candidate has none. The steps build on
    // each other: fallback, then negative to 0, then 0 for a disabled line, which therefore must
    // come last.
    if (port <= 0)
      port = NetAddr_getIpPort(&l->rtpAddr);
    if (port < 0)
      port = 0;
    if (l->disabled)
      port = 0;
    if (bUseIce && port == 9)
      SdpAddr_initFromNetAddr(&mediaAddr, &s->sessionAddr, -1, mediaText);
    if (l->lineType == SML_LINE_RTP && !l->disabled && rtcpPort == 0) {
      int rp = NetAddr_getIpPort(&l->rtcpAddr);
      bool ipDiffers = l->rtcpAddr.type >= 0 && !NetAddr_equalIp(&l->rtcpAddr, &l->rtpAddr);
      // RTCP is spelled out only when it departs from the default of the same address and the next
      // port. RTP 5004 with RTCP 5005 on one address needs nothing; RTCP 5010 or another address
      // does.
      if ((rp >= 0 && rp != port + 1) || ipDiffers) {
        SdpAddr_initFromNetAddr(&rtcpAddr, &l->rtcpAddr, -1, rtcpText);
        rtcpPort = rp > 0 ? rp : 0;
      }
    }
    const SdesCryptoSet &cs = s->crypto[i];
    // From here n is the index in msg and i the index in the table. They differ once an empty line
    // has been left out, so msg calls take n while crypto, ICE and active entries take i.
    int n = SdpMsg_addMediaDescr(
        msg, l->mediaText, l->lineType, static_cast<uint16_t>(port),
        rtcpAddr.pAddr ? &rtcpAddr : nullptr, rtcpPort, 1, l->proto, l->protoText, l->payloads,
        static_cast<int>(l->payloadCount < SML_MAX_PAYLOADS ? l->payloadCount : SML_MAX_PAYLOADS),
        cs.profiles, static_cast<int>(cs.count < MAX_SDES_PROFILES ? cs.count : MAX_SDES_PROFILES),
        bUseCrypto, (l->flags & SML_FLAG_RTCP_FB_PLI) ? SDP_RTCPFB_PLI : 0, bBlankSep, level,
        sessBw);
    if (n < 0)
      break;
    // A line with port 0 is still written to hold its place, but gets no attributes, candidates or
    // connection address.
    const bool live = !l->disabled && msg->aMedia[n].media.port != 0;
    if (!live)
      continue;
    switch (l->lineType) {
    case SML_LINE_RTP:
      addRtpMediaAttrs(msg, n, l, level, hold);
      break;
    case SML_LINE_BFCP: {
      const SML_BFCP_INFO &b = l->u.bfcp;
      SdpMsg_MD_addFloorCtrl(msg, n, b.floorCtrl);
      SdpMsg_MD_addConfId(msg, n, b.confId);
      SdpMsg_MD_addFloorId(msg, n, b.floorId, b.streamLabel);
      SdpMsg_MD_addUserId(msg, n, b.userId);
      SdpMsg_MD_addSetup(msg, n, b.setup);
      SdpMsg_MD_addConnectionAttr(msg, n, b.connection);
      break;
    }
    case SML_LINE_RTP_APP:
      if (l->direction >= SDP_DIR_INACTIVE && l->direction <= SDP_DIR_SENDRECV)
        SdpMsg_MD_addAttribute(msg, n, SdpDirectionNames[l->direction], nullptr);
      break;
    case SML_LINE_MSRP: {
      SdpAcceptTypesAttr at;
      memset(&at, 0, sizeof at);
      // The list ends at the first entry with an empty type, so entries have to be filled without
      // gaps.
      for (int k = 0; k < SDP_MAX_ACCEPT_TYPES && l->u.msrp.acceptTypes[k].type[0]; k++) {
        at.aTypes[k].pType = l->u.msrp.acceptTypes[k].type;
        at.aTypes[k].pSubtype = l->u.msrp.acceptTypes[k].subtype;
        at.count++;
      }
      SdpMsg_MD_addAcceptTypes(msg, n, &at);
      SdpPathAttr path = {l->u.msrp.host, l->u.msrp.scheme, l->u.msrp.sessionId, l->u.msrp.port,
                          l->u.msrp.transport};
      SdpMsg_MD_addPath(msg, n, &path);
      break;
    }
    default:
      SML_ASSERT(false);
      break;
    }

    if (l->lineType == SML_LINE_RTP || l->lineType == SML_LINE_BFCP ||
        l->lineType == SML_LINE_RTP_APP) {
      // Counts the candidates that were really added, as each call returns a bool. Either just the
      // active pair is sent, or every local candidate stored for the stream.
      int added = 0;
      if (onlyThese && entry) {
        added += addIceCandidate(msg, n, &entry->rtp);
        // Component 2 is RTCP in ICE. Any other value means the entry holds no RTCP candidate of
        // its own.
        if (entry->rtcp.componentId == 2)
          added += addIceCandidate(msg, n, &entry->rtcp);
        if (bRemoteCands && pRemote && i < ICE_MAX_MEDIA && pRemote->lines[i]) {
          const ICE_REMOTE_LINE *rl = pRemote->lines[i];
          SdpRemoteCandidatesAttr rc;
          memset(&rc, 0, sizeof rc);
          // rc points into these buffers, so they have to stay in scope until the attribute has
          // been added.
          char texts[ICE_MAX_REMOTE_CANDIDATES][NETADDR_STRLEN];
          for (int k = 0; k < rl->count && k < ICE_MAX_REMOTE_CANDIDATES; k++) {
            netToText(&rl->entries[k].addr, texts[k], sizeof texts[k]);
            rc.aEntries[k].componentId = static_cast<uint32_t>(rl->entries[k].componentId);
            rc.aEntries[k].pAddr = texts[k];
            rc.aEntries[k].addrLen = static_cast<int>(strlen(texts[k]));
            int rp = NetAddr_getIpPort(&rl->entries[k].addr);
            rc.aEntries[k].port = static_cast<uint16_t>(rp < 0 ? 0 : rp);
            rc.count++;
          }
          SdpMsg_MD_addRemoteCandidates(msg, n, &rc);
        }
      } else if (bUseIce && pIce && i < ICE_MAX_MEDIA) {
        const ICE_MEDIA_STREAM &st = pIce->streams[i];
        for (int k = 0; k < st.numberOfCandidates && k < ICE_MAX_CANDIDATES; k++)
          added += addIceCandidate(msg, n, &st.candidates[k]);
      }
      // Credentials belong to candidates, so a medium that got none does not announce them.
      if (added > 0 && pIce && i < ICE_MAX_MEDIA) {
        SdpMsg_MD_addIceUfrag(msg, n, pIce->streams[i].ufrag);
        SdpMsg_MD_addIcePwd(msg, n, pIce->streams[i].passwd);
      }
    }

    // With active candidates the address goes on the medium, as no session-level one exists.
    // Otherwise it is written only where it differs from the session address, which SDP applies by
    // default.
    if (bUseIce || bAddrFromActive) {
      if (mediaAddr.pAddr)
        SdpMsg_MD_setConnection(msg, n, &mediaAddr);
    } else if (l->rtpAddr.type >= 0 && !NetAddr_equalIp(&l->rtpAddr, &s->sessionAddr)) {
      char t[100];
      SdpAddr a;
      SdpAddr_initFromNetAddr(&a, &l->rtpAddr, -1, t);
      SdpMsg_MD_setConnection(msg, n, &a);
    }
  }
}

// Turns the local table into an answer to R. The purpose lines must already have been added with R
// as remote set, so that they sit at R's indexes; each index is then compared with the same one in
// R. L ends up with as many lines as R, since an answer has to repeat every m line of the offer.
void SML_createAnswerMediaLines(const SML_MEDIA_LINES *R, SML_MEDIA_LINES *L)
{
  const int rCount = R->lineCount < SML_MAX_MEDIA_LINES ? R->lineCount : SML_MAX_MEDIA_LINES;
  for (int idx = L->lineCount; idx < rCount; idx++) {
    if (idx < 0)
      continue;
    const bool purpose = idx == L->audioIdx || idx == L->videoIdx || idx == L->presentationIdx ||
                         idx == L->bfcpIdx || idx == L->appIdx;
    SML_MEDIA_LINE *l = &L->lines[idx];
    if (!purpose)
      emptyLine(l);
    l->lineType = R->lines[idx].lineType;
    l->media = R->lines[idx].media;
    memcpy(l->mediaText, R->lines[idx].mediaText, sizeof l->mediaText);
  }
  L->lineCount = R->lineCount < SML_MAX_MEDIA_LINES ? R->lineCount : SML_MAX_MEDIA_LINES;
  for (int i = 0; i < L->lineCount; i++) {
    SML_MEDIA_LINE *l = &L->lines[i];
    const SML_MEDIA_LINE *r = &R->lines[i];
    // A refused line repeats the remote protocol text, as an empty one would not make a valid m
    // line.
    if (l->disabled) {
      memcpy(l->protoText, r->protoText, sizeof l->protoText);
      continue;
    }
    matchPayloads(l, r);
    if (!l->disabled) {
      // Picture loss feedback is used only if both sides have it; without the remote flag the
      // local flags are dropped.
      if (r->disabled)
        l->disabled = 1;
      else if (!(r->flags & SML_FLAG_RTCP_FB_PLI))
        l->flags = 0;
    }
    // A local set is kept only opposite a remote one; SML_selectCrypto then settles the choice
    // between the two.
    if (L->crypto[i].count > 0) {
      if (R->crypto[i].count == 0)
        memset(&L->crypto[i], 0, sizeof L->crypto[i]);
      else
        SML_selectCrypto(&R->crypto[i], &L->crypto[i]);
    }
    if (l->lineType == SML_LINE_BFCP && r->lineType == SML_LINE_BFCP) {
      l->proto = r->proto;
      memcpy(l->protoText, r->protoText, sizeof l->protoText);
      SML_BFCP_INFO &b = l->u.bfcp;
      b.connection = r->u.bfcp.connection;
      // Takes the opposite role: a remote client makes this side the server, and a remote server,
      // or one able to be both, makes it the client.
      switch (r->u.bfcp.floorCtrl) {
      case SDP_FLOORCTRL_C_ONLY:
        b.floorCtrl = SDP_FLOORCTRL_S_ONLY;
        break;
      case SDP_FLOORCTRL_S_ONLY:
      case SDP_FLOORCTRL_C_S:
        b.floorCtrl = SDP_FLOORCTRL_C_ONLY;
        break;
      default:
        b.floorCtrl = -1;
        break;
      }
      // The server side waits for the connection whatever the remote setup says; a client mirrors
      // it. A remote C_S with actpass gives C_ONLY and active here, so exactly one side connects.
      if (b.floorCtrl == SDP_FLOORCTRL_S_ONLY) {
        b.setup = SDP_SETUP_PASSIVE;
      } else {
        switch (r->u.bfcp.setup) {
        case SDP_SETUP_ACTIVE:
          b.setup = SDP_SETUP_PASSIVE;
          break;
        case SDP_SETUP_PASSIVE:
        case SDP_SETUP_ACTPASS:
          b.setup = SDP_SETUP_ACTIVE;
          break;
        case SDP_SETUP_HOLDCONN:
          b.setup = SDP_SETUP_HOLDCONN;
          break;
        default:
          b.setup = -1;
          break;
        }
      }
    }
  }
}

// Encodes msg into pBody and sets the content type. On failure the body text is cleared and the
// content type is left as it was, so the result must be checked before sending.
bool SML_encodeSdpBody(SIP_BODY *pBody, const SdpMsg *msg)
{
  // Encoded at the largest size a body may have, then kept at its own.
  std::vector<char> text(SIP_BODY_LENGTH_MAX + 1);
  Stream s;
  Stream_initString(&s, text.data(), int(text.size()));
  bool ok = SdpMsg_encode(msg, &s);
  // The order matters: the text is stored only after encoding succeeded without overflow, so a
  // truncated SDP never reaches the body.
  if (!ok || Stream_getOverflow(&s) > 0 ||
      !SipBody_setText(pBody, text.data(), static_cast<uint32_t>(Stream_getLength(&s)))) {
    // A body that does not fit is a failure, never an empty success.
    if (Stream_getOverflow(&s) > 0)
      sip_log_printf("SIPMEDIA: sdp bigger than max content\n");
    SipBody_clearText(pBody);
    return false;
  }
  StrUtil_copy(pBody->contentType, sizeof pBody->contentType, "application/sdp");
  return true;
}

// Prepares local crypto profiles for each table entry, used or not, so lines added later have
// theirs ready. The table must have been initialised before, because the count of each set is
// read.
void SML_initCrypto(SML_MEDIA_LINES *s, bool bWith256, bool bWithMki)
{
  for (int i = 0; i < SML_MAX_MEDIA_LINES; i++) {
    SdesCryptoSet &cs = s->crypto[i];
    // A set that already has profiles keeps its keys; replacing them would break streams that
    // already use them.
    if (cs.count > 0) {
      printf("SML_initCrypto: profile %d already initialized!\n", i);
      continue;
    }
    memset(&cs, 0, sizeof cs);
    SdesProfile *p = &cs.profiles[0];
    p->suite = SDES_SUITE_AES_CM_128_HMAC_SHA1_80;
    p->sessParams = SDES_PARAM_UNENCRYPTED_SRTCP;
    SML_setCryptoKey(p, 0, 16, 14, 0, bWithMki ? 1 : 0, 1, 48);
    p->localKeyCount = 1;
    // Tags number the profiles within one m line. The answer names its choice by tag, so the
    // second profile must have a different one.
    p->tag = 1;
    cs.count = 1;
    if (bWith256) {
      p = &cs.profiles[1];
      p->suite = SDES_SUITE_AES_CM_256_HMAC_SHA1_80;
      p->sessParams = SDES_PARAM_UNENCRYPTED_SRTCP;
      SML_setCryptoKey(p, 0, 32, 14, 0, bWithMki ? 1 : 0, 1, 48);
      p->localKeyCount = 1;
      p->tag = 2;
      cs.count = 2;
    }
  }
}

// Reads the crypto attributes of m line n into set, whose former content is discarded. The keys go
// to remoteKeys, because they are what the other side encrypts with; local keys are not touched
// beyond being zeroed.
void SIPMEDIA_MD_getCryptoParams(SdesCryptoSet *set, const SdpMsg *msg, int n)
{
  memset(set, 0, sizeof *set);
  int count = SdpMsg_MD_getCryptoCount(msg, n);
  // Four profiles fit; any further crypto lines are ignored.
  if (count > MAX_SDES_PROFILES)
    count = MAX_SDES_PROFILES;
  static const struct {
    const char *name;
    uint32_t suite;
  } kByPrefix[] = {{"AES_CM_128_HMAC_SHA1_80", SDES_SUITE_AES_CM_128_HMAC_SHA1_80},
                   {"AES_CM_128_HMAC_SHA1_32", SDES_SUITE_AES_CM_128_HMAC_SHA1_32},
                   {"F8_128_HMAC_SHA1_80", SDES_SUITE_F8_128_HMAC_SHA1_80},
                   {"AES_CM_256_HMAC_SHA1_80", SDES_SUITE_AES_CM_256_HMAC_SHA1_80}};
  for (int i = 0; i < count; i++) {
    const SdpCryptoAttribute *a = SdpMsg_MD_getCrypto(msg, n, i);
    SdesProfile *p = &set->profiles[i];
    memset(p, 0, sizeof *p);
    p->suite = 0;
    // Compares just the length of the known name, so extra text after it does not prevent a match.
    for (const auto &s : kByPrefix)
      if (a->pSuite && strncmp(a->pSuite, s.name, strlen(s.name)) == 0) {
        p->suite = s.suite;
        break;
      }
    if (p->suite == 0) {
      sip_log_printf("SIPMEDIA_MD_getCryptoParams: Unknown crypto profile \"%s\", defaulting to "
                     "AES_CM_128_HMAC_SHA1_80\n",
                     a->pSuite ? a->pSuite : "");
      p->suite = SDES_SUITE_AES_CM_128_HMAC_SHA1_80;
    }
    p->wsh = a->wsh;
    p->tag = a->tag;
    p->kdr = a->kdr;
    p->sessParams = a->sessParams;
    // The Base64 text carries key and salt joined together: 32 + 14 = 46 bytes for the 256-bit
    // suite, 16 + 14 = 30 for the others.
    const uint32_t kl = p->suite == SDES_SUITE_AES_CM_256_HMAC_SHA1_80 ? 32 : 16;
    const uint32_t sl = 14;
    uint32_t valid = 0;
    for (int k = 0; k < a->keyCnt && k < MAX_SDES_KEYS; k++) {
      uint8_t raw[70];
      int len = a->aKeys[k].pKey ? b64Decode(a->aKeys[k].pKey, raw, sizeof raw) : -1;
      // Key and salt must be exactly there: a short or long key is refused, not padded or cut.
      if (len != static_cast<int>(kl + sl)) {
        sip_log_printf("SIPMEDIA_MD_getCryptoParams: invalid key %d of crypto line %d\n", k, i);
        continue;
      }
      // valid moves only for accepted keys, so remoteKeys has no gaps: if key 0 is refused and key
      // 1 is good, key 1 is stored in slot 0 and remoteKeyCount is 1.
      SdesKey &key = p->remoteKeys[valid++];
      memcpy(key.key, raw, kl);
      memcpy(key.salt, raw + kl, sl);
      key.keyLen = kl;
      key.saltLen = sl;
      key.word = a->aKeys[k].word;
      key.mkiValue = a->aKeys[k].mkiValue;
      key.mkiLength = a->aKeys[k].mkiLength;
    }
    p->remoteKeyCount = valid;
  }
  // Counts the crypto lines taken over, including one whose keys were all refused; that profile is
  // recognised by a remoteKeyCount of 0.
  set->count = static_cast<uint32_t>(count);
}
