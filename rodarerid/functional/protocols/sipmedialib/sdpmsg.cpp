/*
 * Reads SDP text into one SdpMsg and writes such a message back as text, with setters to build one
 * and getters to query it. Decoding goes line by line: nextSection judges whether a header may
 * follow the last accepted one, parseLine or parseAttribute stores its value, and a refused line
 * is logged and passed over; checks after the last line decide whether the message stands. Session
 * and media descriptions share one attribute array and mark their own slots in bit sets. Presence
 * bits record which lines were set, and SdpMsg_encode consults them for lines such as i=, c= and
 * k=. The setters need a message that went through SdpMsg_init, which SdpMsg_decode calls itself.
 */
#include "sdpmsg.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "netaddr.h"
#include "smllog.h"

// The position of a name is its number, so the order must agree with the SDP_MEDIA_* constants
// that iMedia is compared with. The closing nullptr ends the search in tableIndexN.
const char *const SdpMediaNames[] = {"audio", "video",   "audio_video", "application",
                                     "data",  "message", nullptr};
// Positions are the iProto numbers and must agree with SDP_PROTO_*; "RTP/AVP" is 0, which is why
// an unset protocol is -1 and not 0.
const char *const SdpProtoNames[] = {"RTP/AVP",  "RTP/AVPF",     "TCP",      "UDP/BFCP",
                                     "TCP/BFCP", "TCP/TLS/BFCP", "RTP/SAVP", "RTP/SAVPF",
                                     "TCP/MSRP", "UDP/MSRP",     nullptr};
const char *const SdpDirectionNames[] = {"inactive", "recvonly", "sendonly", "sendrecv", nullptr};

namespace
{

// The position of a letter is its SDP_HDR_* number and also its bit in the presence words, so 't'
// at position 12 sets 1u << 12. Reordering this string without the constants would break the
// follow table and the presence tests alike.
const char kLetters[] = "vosiuepcbzkatrm";

int letterType(char c)
{
  const char *p = strchr(kLetters, c);
  // strchr also finds the terminator of kLetters, so without the test of c a NUL would come back
  // as the valid-looking type 15.
  return c && p ? static_cast<int>(p - kLetters) : -1;
}

bool setHas(const uint32_t *set, int slot)
{
  // 32 slots share a word: slot 37 is bit 5 of set[1].
  return (set[slot / 32] >> (slot % 32)) & 1u;
}

void setAdd(uint32_t *set, int slot)
{
  set[slot / 32] |= 1u << (slot % 32);
}

void setDel(uint32_t *set, int slot)
{
  set[slot / 32] &= ~(1u << (slot % 32));
}

// Exact, case-sensitive match of a token that has no terminator. Comparing the lengths first keeps
// "RTP/AVPF" from matching "RTP/AVP".
int tableIndexN(const char *const *table, const char *p, int n)
{
  for (int i = 0; table[i]; i++)
    if (static_cast<int>(strlen(table[i])) == n && strncmp(table[i], p, n) == 0)
      return i;
  return -1;
}

void resetMedia(SdpMediaDescr *md)
{
  memset(md, 0, sizeof *md);
  md->media.portCount = 1;
  // Zero is a valid protocol and media number, so the unset values have to be written after the
  // memset.
  md->media.iProto = -1;
  md->media.iFormatKind = SDP_FMT_NONE;
  md->media.iMedia = SDP_MEDIA_UNUSED;
  SdpAddr_clear(&md->conn);
}

// Section of a new line: the follow table of the decoder. -1 when the line may not come here.
int nextSection(int cur, int last, int type)
{
  // Sections are 0 for the session header, 1 for the time descriptions, 2 for zone, key and
  // session attributes, and 3 for the media descriptions. Each string lists the letters that may
  // follow the last accepted line; a combination without a string refuses the line. After o= in
  // section 0, for instance, s= is the sole letter let through.
  const char *allowed = nullptr;
  switch (cur) {
  case 0:
    switch (last) {
    case SDP_HDR_V:
      allowed = "o";
      break;
    case SDP_HDR_O:
      allowed = "s";
      break;
    case SDP_HDR_S:
      allowed = "iuepcbt";
      break;
    case SDP_HDR_I:
      allowed = "uepcbt";
      break;
    case SDP_HDR_U:
      allowed = "epcbt";
      break;
    case SDP_HDR_E:
      allowed = "pcbt";
      break;
    case SDP_HDR_P:
      allowed = "cbt";
      break;
    case SDP_HDR_C:
      allowed = "bt";
      break;
    case SDP_HDR_B:
      allowed = "t";
      break;
    }
    break;
  case 1:
    if (last == SDP_HDR_T)
      allowed = "zkarm";
    else if (last == SDP_HDR_R)
      allowed = "zkatm";
    break;
  case 2:
    if (last == SDP_HDR_Z)
      allowed = "kam";
    else if (last == SDP_HDR_K || last == SDP_HDR_A)
      allowed = "am";
    break;
  case 3:
    switch (last) {
    case SDP_HDR_M:
      allowed = "icbkam";
      break;
    case SDP_HDR_I:
      allowed = "cbkam";
      break;
    case SDP_HDR_C:
    case SDP_HDR_B:
      allowed = "bkam";
      break;
    case SDP_HDR_K:
    case SDP_HDR_A:
      allowed = "am";
      break;
    }
    break;
  }
  if (!allowed || type < 0 || !strchr(allowed, kLetters[type])) {
    if (type >= 0)
      sip_log_printf("Header '%c' not allowd in this section - skipping header\n", kLetters[type]);
    return -1;
  }
  // The remaining letters stay in their section. A t= line ends the session header, z=, k= or a=
  // end the time part, and m= opens the media part from section 1 or 2; there is no way back to a
  // lower section.
  if (cur == 0 && type == SDP_HDR_T)
    return 1;
  if (cur == 1 && (type == SDP_HDR_Z || type == SDP_HDR_K || type == SDP_HDR_A))
    return 2;
  if ((cur == 1 || cur == 2) && type == SDP_HDR_M)
    return 3;
  return cur;
}

// Returns false in every case, so a parser can store its error text and leave in one statement.
bool fail(Lexer *lx, const char *text)
{
  Lexer_storeError(lx, "%s", text);
  return false;
}

// A null copy gives false without an error text of its own; SdpMsg_decode looks at the pool itself
// after each line and reports the exhaustion there.
bool restText(Lexer *lx, StrPool *pool, const char *err, const char **ppOut)
{
  const char *p;
  int n;
  if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
    return fail(lx, err);
  *ppOut = SdpLex_copy(pool, p, n);
  return *ppOut != nullptr;
}

// For "AS:128" the modifier is "AS" and the value 128. bw is written only once the whole value has
// been read, so a syntax error leaves it unchanged.
bool parseBandwidth(Lexer *lx, StrPool *pool, SdpBandwidth *bw)
{
  const char *p;
  int n;
  uint64_t v;
  if (!SdpLex_get(lx, SDPTOK_ALNUM_DASH, &p, &n))
    return fail(lx, "Invalid bandwidth modifier");
  const char *mod = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in bandwidth");
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid bandwidth value");
  bw->pModifier = mod;
  bw->value = static_cast<uint32_t>(v);
  return mod != nullptr;
}

// The method runs up to the first colon and the key takes the rest of the line, further colons
// included. Both fields are set only after the syntax has been accepted.
bool parseKey(Lexer *lx, StrPool *pool, SdpKey *key)
{
  const char *p;
  int n;
  if (!SdpLex_get(lx, SDPTOK_TO_COLON, &p, &n))
    return fail(lx, "Invalid encryption method");
  const char *method = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in encryption");
  if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
    return fail(lx, "Missing encryption key");
  key->pMethod = method;
  key->pKey = SdpLex_copy(pool, p, n);
  return key->pMethod && key->pKey;
}

// Fields are filled as they are read, so a refused line can leave some of them set. That does no
// harm to the decode result, because the presence bit of o= is set on success alone and the decode
// fails without it.
bool parseOrigin(Lexer *lx, StrPool *pool, SdpOrigin *o)
{
  const char *p;
  int n;
  uint64_t v;
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "No username in origin");
  o->pUser = SdpLex_copy(pool, p, n);
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing blank in origin");
  if (!SdpLex_number(lx, UINT64_MAX, &v))
    return fail(lx, "No session ID in origin");
  // Session ID and version use the full 64-bit range, unlike the times and bandwidths, which stop
  // at 32 bits.
  o->sessId = v;
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing blank in origin");
  if (!SdpLex_number(lx, UINT64_MAX, &v))
    return fail(lx, "No version in origin");
  o->sessVersion = v;
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing blank in origin");
  return SdpAddr_decode(lx, &o->addr, pool, false) && o->pUser;
}

bool parseTime(Lexer *lx, SdpTimeDescr *t)
{
  uint64_t v;
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid start time");
  t->start = static_cast<uint32_t>(v);
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing space in Time");
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid stop time");
  t->stop = static_cast<uint32_t>(v);
  return true;
}

// From "audio 49170 RTP/AVP 0 8" this makes media 0, port 49170, port count 1, protocol 0 and the
// numeric formats 0 and 8. Unknown media or protocol names get number -1 but are accepted; their
// text is kept so that putMediaLine can write them back.
bool parseMediaLine(Lexer *lx, StrPool *pool, SdpMedia *m)
{
  const char *p;
  int n;
  uint64_t v;
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Invalid media type");
  m->pMedia = SdpLex_copy(pool, p, n);
  m->iMedia = tableIndexN(SdpMediaNames, p, n);
  const bool isMessage = m->iMedia == SDP_MEDIA_MESSAGE;
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing whitespace in media");
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid port number");
  // Leaves 0, 9 and 1024 to 65535 as accepted ports. Port 0 has to pass, since it marks a
  // description as inactive in SdpMsg_MD_isActive.
  if ((v >= 1 && v <= 8) || (v >= 10 && v <= 1023))
    return fail(lx, "Port number not within valid range");
  m->port = static_cast<uint16_t>(v);
  m->portCount = 1;
  // "49170/2" gives port 49170 and count 2; without the slash the count stays 1.
  if (SdpLex_char(lx, '/')) {
    if (!SdpLex_number(lx, 65535, &v))
      return fail(lx, "Invalid port count");
    m->portCount = static_cast<uint16_t>(v);
  }
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing whitespace in media");
  // The second scanner takes a protocol that is not followed by a blank.
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n) && !SdpLex_get(lx, SDPTOK_REST, &p, &n))
    return fail(lx, "Missing whitespace in media");
  m->pProto = SdpLex_copy(pool, p, n);
  m->iProto = tableIndexN(SdpProtoNames, p, n);
  // This blank is required even when no format follows it, which is why putMediaLine writes one
  // after the protocol of a line without formats.
  if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
    return fail(lx, "Missing whitespace in media");
  m->iFormatKind = SDP_FMT_NONE;
  m->formatCount = 0;
  // The star is stored as a format with its character code, and iFormatKind tells putMediaLine to
  // write it as a character instead of a number.
  if (SdpLex_char(lx, '*')) {
    m->iFormatKind = isMessage ? SDP_FMT_MSRP_STAR : SDP_FMT_BFCP_STAR;
    m->aFormats[0] = '*';
    m->formatCount = 1;
    return m->pMedia && m->pProto;
  }
  // Holds when the whole text ends right after the blank, not at a line end with further lines
  // behind it.
  if (Lexer_getPos(lx) >= lx->iBufSize) {
    if (m->iProto == SDP_PROTO_UDP_BFCP || m->iProto == SDP_PROTO_TCP_BFCP) {
      m->iFormatKind = SDP_FMT_BFCP_STAR;
      m->aFormats[0] = '*';
      m->formatCount = 1;
    } else if (m->iProto == SDP_PROTO_TCP_MSRP || m->iProto == SDP_PROTO_UDP_MSRP) {
      m->iFormatKind = SDP_FMT_MSRP_STAR;
      m->aFormats[0] = '*';
      m->formatCount = 1;
    }
    return m->pMedia && m->pProto;
  }
  // The list ends at the first thing that is not a number: "0 8 x" gives the formats 0 and 8, and
  // SdpMsg_decode passes over the rest of the line.
  while (SdpLex_get(lx, SDPTOK_DIGITS, &p, &n)) {
    if (m->formatCount >= SDP_MAX_FORMATS)
      return fail(lx, "Too many media formats");
    v = 0;
    for (int i = 0; i < n; i++) {
      v = v * 10 + static_cast<uint64_t>(p[i] - '0');
      // Testing after each digit bounds v below 655360, so even a very long run of digits cannot
      // overflow it.
      if (v > 65535)
        return fail(lx, "Invalid media format");
    }
    m->aFormats[m->formatCount++] = static_cast<uint16_t>(v);
    m->iFormatKind = SDP_FMT_NUMERIC;
    if (!SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr))
      break;
  }
  return m->pMedia && m->pProto;
}

// One line's value into its section; *pOpened tells that it opened a time or media description.
bool parseLine(SdpMsg *m, Lexer *lx, int section, int type, bool *pOpened)
{
  // Presence bits are set only after a value parsed completely, so the getters and the encoder can
  // take a set bit as a sign that the field is valid.
  StrPool *pool = &m->pool;
  uint64_t v;
  *pOpened = false;
  switch (section) {
  case 0: {
    bool ok;
    switch (type) {
    case SDP_HDR_V:
      ok = SdpLex_number(lx, 0xffffffffu, &v) || fail(lx, "Bad SDP version");
      if (ok)
        m->version = static_cast<uint32_t>(v);
      break;
    case SDP_HDR_O:
      ok = parseOrigin(lx, pool, &m->origin);
      break;
    case SDP_HDR_S:
      // Peers send an empty s=; it reads as the "-" we write for no name, so that the
      // message writes back to text that reads the same.
      if (SdpLex_atLineEnd(lx)) {
        m->pSessionName = SdpLex_copy(pool, "-", 1);
        ok = m->pSessionName != nullptr;
      } else {
        ok = restText(lx, pool, "Bogus session name", &m->pSessionName);
      }
      break;
    case SDP_HDR_I:
      ok = restText(lx, pool, "Bogus session info", &m->pInfo);
      break;
    case SDP_HDR_U:
      ok = restText(lx, pool, "Bogus URI", &m->pUri);
      break;
    case SDP_HDR_E:
      ok = restText(lx, pool, "Bogus email", &m->pEmail);
      break;
    case SDP_HDR_P:
      ok = restText(lx, pool, "Bogus Phone", &m->pPhone);
      break;
    case SDP_HDR_C:
      ok = SdpAddr_decode(lx, &m->conn, pool, true);
      break;
    case SDP_HDR_B:
      ok = parseBandwidth(lx, pool, &m->bw);
      break;
    // Reached when the very first line is of a type such as t, m or a: SdpMsg_decode puts the
    // first line into section 0 without asking nextSection.
    default:
      return fail(lx, "Cannot determine current section");
    }
    if (ok)
      m->sessPresence |= 1u << type;
    return ok;
  }
  case 1:
    if (type == SDP_HDR_T) {
      // Fails before *pOpened is set, because no slot was taken and the caller must not give one
      // back.
      if (m->timeCount >= SDP_MAX_TIME_DESCRS)
        return fail(lx, "Too many time descrs in message");
      // The slot is counted before its line is parsed. *pOpened tells SdpMsg_decode to take the
      // count back if parseTime then refuses the line.
      SdpTimeDescr *t = &m->aTime[m->timeCount++];
      memset(t, 0, sizeof *t);
      *pOpened = true;
      if (!parseTime(lx, t))
        return false;
      t->presence |= 1u << SDP_HDR_T;
      return true;
    }
    if (type == SDP_HDR_R && m->timeCount > 0) {
      // A repeat line belongs to the newest time description, and SdpMsg_encode writes it directly
      // after that t= line.
      SdpTimeDescr *t = &m->aTime[m->timeCount - 1];
      if (!restText(lx, pool, "Bogus Repeat", &t->pRepeat))
        return false;
      t->presence |= 1u << SDP_HDR_R;
      return true;
    }
    return fail(lx, "Cannot determine current section");
  case 2: {
    bool ok;
    if (type == SDP_HDR_Z)
      ok = restText(lx, pool, "Bogus Timezone", &m->pZone);
    else if (type == SDP_HDR_K)
      ok = parseKey(lx, pool, &m->key);
    else if (type == SDP_HDR_A)
      ok = false; // handled by the caller
    else
      return fail(lx, "Cannot determine current section");
    if (ok)
      m->zkaPresence |= 1u << type;
    return ok;
  }
  case 3: {
    if (type == SDP_HDR_M) {
      if (m->mediaCount >= SDP_MAX_MEDIA_DESCRS)
        return fail(lx, "Too many media descrs in message");
      SdpMediaDescr *md = &m->aMedia[m->mediaCount++];
      // Clears what an earlier refused m= line may have left in this slot.
      resetMedia(md);
      *pOpened = true;
      if (!parseMediaLine(lx, pool, &md->media))
        return false;
      md->presence |= 1u << SDP_HDR_M;
      return true;
    }
    if (m->mediaCount == 0)
      return fail(lx, "Cannot determine current section");
    SdpMediaDescr *md = &m->aMedia[m->mediaCount - 1];
    bool ok;
    switch (type) {
    case SDP_HDR_I:
      ok = restText(lx, pool, "Bogus session info", &md->pInfo);
      break;
    case SDP_HDR_C:
      ok = SdpAddr_decode(lx, &md->conn, pool, true);
      break;
    case SDP_HDR_B:
      if (md->bwCount >= SDP_MAX_MD_BANDWIDTHS) {
        printf("Max Number of Bandwidth modifiers in SDP exceeded (%i)\n", SDP_MAX_MD_BANDWIDTHS);
        return fail(lx, "Too many bandwidth lines in media description");
      }
      // Parsed straight into the next free entry, which counts only on success, so a refused line
      // leaves the entry for the next one.
      ok = parseBandwidth(lx, pool, &md->aBw[md->bwCount]);
      if (ok)
        md->bwCount++;
      break;
    case SDP_HDR_K:
      ok = parseKey(lx, pool, &md->key);
      break;
    default:
      return fail(lx, "Cannot determine current section");
    }
    if (ok)
      md->presence |= 1u << type;
    return ok;
  }
  }
  return fail(lx, "Cannot determine current section");
}

// The slot is taken before the value is decoded, because SdpAttribute_decode writes directly into
// the union member chosen by kind. Any failure after that has to release the slot, or a
// half-filled attribute would be encoded and counted.
bool parseAttribute(SdpMsg *m, Lexer *lx, uint32_t *set)
{
  const char *p;
  int n;
  if (!SdpLex_get(lx, SDPTOK_ALNUM_DASH, &p, &n))
    return fail(lx, "Invalid attribute ID");
  int kind = SdpAttribute_lookup(p, n);
  SdpAttribute *a = SdpMsg_newAttr(m, set, kind);
  if (!a)
    return fail(lx, "Too many attributes");
  // Names without a number keep their text, so attributes unknown to this code survive a decode
  // and encode.
  if (kind == SDP_ATTR_OTHER) {
    a->u.other.pName = SdpLex_copy(&m->pool, p, n);
    if (!a->u.other.pName) {
      SdpMsg_releaseLastAttr(m, set);
      return false;
    }
  }
  if (!SdpAttribute_decode(lx, a, &m->pool)) {
    SdpMsg_releaseLastAttr(m, set);
    return false;
  }
  return true;
}

void setError(SdpMsg *m, const char *text)
{
  snprintf(m->szError, sizeof m->szError, "%s", text);
}

// Failure of the whole decode: no SDP text and no key material goes out.
int failDecode(SdpMsg *m, const char *text)
{
  setError(m, text);
  sip_log_printf("Error: %s\n", m->szError);
  printf("sdpmsg decode Error: %s\n", m->szError);
  return 0;
}

void putLine(Stream *s, const char *prefix, const char *text)
{
  Stream_putString(s, prefix);
  Stream_putString(s, text ? text : "");
  Stream_putString(s, "\r\n");
}

void putBandwidth(Stream *s, const SdpBandwidth *bw)
{
  SML_ASSERT(bw->pModifier);
  Stream_putString(s, "b=");
  Stream_putString(s, bw->pModifier ? bw->pModifier : "");
  Stream_putChar(s, ':');
  Stream_putUInt(s, bw->value);
  Stream_putString(s, "\r\n");
}

void putKey(Stream *s, const SdpKey *k)
{
  SML_ASSERT(k->pMethod && k->pKey);
  Stream_putString(s, "k=");
  Stream_putString(s, k->pMethod ? k->pMethod : "");
  Stream_putChar(s, ':');
  Stream_putString(s, k->pKey ? k->pKey : "");
  Stream_putString(s, "\r\n");
}

// Slots are handed out in the order the attributes arrive, so walking them upwards keeps the
// attributes of one description in their original order even when the descriptions are interleaved
// in the array.
void putAttrs(const SdpMsg *m, Stream *s, const uint32_t *set)
{
  for (int i = 0; i < m->attrCount; i++) {
    if (!setHas(set, i))
      continue;
    SdpAttribute_encode(s, &m->aAttrs[i]);
    Stream_putString(s, "\r\n");
  }
}

void putMediaLine(Stream *s, const SdpMedia *m)
{
  Stream_putString(s, "m=");
  Stream_putString(s, m->pMedia ? m->pMedia : "");
  Stream_putChar(s, ' ');
  Stream_putUInt(s, m->port);
  SML_ASSERT(m->portCount != 0);
  // A count of 1 is what parseMediaLine assumes without a slash, so it is left out: port 49170
  // with count 2 becomes "49170/2".
  if (m->portCount > 1) {
    Stream_putChar(s, '/');
    Stream_putUInt(s, m->portCount);
  }
  Stream_putChar(s, ' ');
  Stream_putString(s, m->pProto ? m->pProto : "");
  if (m->iFormatKind == SDP_FMT_BFCP_STAR || m->iFormatKind == SDP_FMT_MSRP_STAR) {
    Stream_putChar(s, ' ');
    Stream_putChar(s, static_cast<char>(m->aFormats[0]));
  } else if (m->formatCount == 0) {
    // The blank keeps a line without formats readable.
    Stream_putChar(s, ' ');
  } else {
    for (int i = 0; i < m->formatCount && i < SDP_MAX_FORMATS; i++) {
      Stream_putChar(s, ' ');
      Stream_putUInt(s, m->aFormats[i]);
    }
  }
  Stream_putString(s, "\r\n");
}

// Key material of an encoded message replaced by '*', for logs.
void maskSecrets(char *text)
{
  // "inline:AbCd|2^20" becomes "inline:****|2^20": the length is kept and the parts after the
  // separator stay readable. "k=" is matched anywhere in the text and not just at line starts, so
  // other text containing it is starred too.
  static const char *const kMarks[] = {"inline:", "a=ice-pwd:", "k=", nullptr};
  for (int k = 0; kMarks[k]; k++) {
    for (char *p = strstr(text, kMarks[k]); p; p = strstr(p, kMarks[k])) {
      p += strlen(kMarks[k]);
      while (*p && *p != '\r' && *p != '\n' && *p != '|' && *p != ';' && *p != ' ')
        *p++ = '*';
    }
  }
}

} // namespace

// Gives out the next slot, cleared, and marks it in the caller's set; null when the array is full.
// Used slots therefore stay at 0 to attrCount - 1 without gaps, which SdpMsg_MD_findAttr relies on
// when it stops at the first free one.
SdpAttribute *SdpMsg_newAttr(SdpMsg *m, uint32_t *set, int kind)
{
  if (m->attrCount >= SDP_MAX_ATTRS)
    return nullptr;
  int slot = m->attrCount++;
  SdpAttribute *a = &m->aAttrs[slot];
  memset(a, 0, sizeof *a);
  a->kind = kind;
  setAdd(set, slot);
  return a;
}

// Undoes the latest SdpMsg_newAttr and must get the same set, otherwise the bit stays in the other
// one and would claim whatever attribute takes the slot next. Releasing only the last slot keeps
// the array free of gaps.
void SdpMsg_releaseLastAttr(SdpMsg *m, uint32_t *set)
{
  if (m->attrCount <= 0)
    return;
  int slot = --m->attrCount;
  setDel(set, slot);
  memset(&m->aAttrs[slot], 0, sizeof m->aAttrs[slot]);
  m->aAttrs[slot].kind = SDP_ATTR_FREE;
}

// The pool works on a buffer inside the message itself, so a plain struct copy would have text
// pointers that still lead into the source. Calling this on a filled message drops its contents,
// and texts taken from it earlier must not be used any more.
void SdpMsg_init(SdpMsg *m)
{
  memset(m, 0, sizeof *m);
  StrPool_init(&m->pool, m->aPoolBuf, sizeof m->aPoolBuf);
  // The memset leaves kind at 0, which is SDP_ATTR_RTPMAP, so free slots must be marked
  // explicitly.
  for (SdpAttribute &a : m->aAttrs)
    a.kind = SDP_ATTR_FREE;
  SdpAddr_clear(&m->origin.addr);
  SdpAddr_clear(&m->conn);
  for (SdpMediaDescr &md : m->aMedia)
    resetMedia(&md);
}

const char *SdpMsg_getError(const SdpMsg *m)
{
  return m->szError;
}

// Returns the number of characters read, or 0 with the reason in SdpMsg_getError. Earlier contents
// of the message are discarded even when the decode fails, and a failed message may hold the lines
// accepted up to then.
int SdpMsg_decode(SdpMsg *m, const char *pText, int len)
{
  SdpMsg_init(m);
  if (!pText || len <= 0)
    return failDecode(m, "Missing mandatory field/section");
  char scratch[200];
  // Error texts get a small pool of their own, so a text with many bad lines does not use up the
  // message's pool.
  StrPool errPool;
  StrPool_init(&errPool, scratch, sizeof scratch);
  Lexer lexer;
  Lexer *lx = &lexer;
  // The lexer never terminates tokens here, so the caller's text stays untouched.
  Lexer_init(lx, const_cast<char *>(pText), len, SdpTokenizers, &errPool);

  // cur and last are the section and type of the last accepted line, and prev is the section that
  // was current before that line. first stays true until a line has been accepted.
  int cur = -1, prev = -1, last = -1;
  bool skip = false, first = true, sawMediaLine = false;
  for (;;) {
    lx->pError = nullptr;
    // Starting the error pool afresh for each line keeps old error texts from filling it.
    StrPool_init(&errPool, scratch, sizeof scratch);
    bool accepted = false;
    int type = -1, section = -1;
    const char *p;
    int n;
    int lineEnd = Lexer_getPos(lx);
    while (lineEnd < len && pText[lineEnd] != '\r' && pText[lineEnd] != '\n')
      lineEnd++;
    if (memchr(pText + Lexer_getPos(lx), '\0', static_cast<size_t>(lineEnd - Lexer_getPos(lx)))) {
      // SDP text holds no NUL; a value cut at one would not read back the same.
      Lexer_storeError(lx, "NUL character in line");
    } else if (!SdpLex_get(lx, SDPTOK_LOWER, &p, &n) || n != 1) {
      Lexer_storeError(lx, "Rubbish token at start of header");
    } else if (!SdpLex_char(lx, '=')) {
      Lexer_storeError(lx, "Missing = in header \"%c\"", p[0]);
    } else if ((type = letterType(p[0])) < 0) {
      Lexer_storeError(lx, "Unknown header \"%c\"", p[0]);
    } else if (!first && type == SDP_HDR_C && (cur == 1 || cur == 2) && !sawMediaLine &&
               !(m->sessPresence & (1u << SDP_HDR_C))) {
      // Peers put the session c line after t=: kept as the session's connection without
      // moving the section, so the lines after it follow the usual order. After an m line,
      // even a refused one, a c line is that description's.
      SdpAddr conn;
      // Decoded into a local so that a refused line leaves m->conn unset. accepted stays false
      // even on success: that is what keeps cur and last in place, and without a stored error
      // nothing is logged.
      if (SdpAddr_decode(lx, &conn, &m->pool, true)) {
        m->conn = conn;
        m->sessPresence |= 1u << SDP_HDR_C;
      }
    } else if ((section = first ? 0 : nextSection(cur, last, type)) < 0) {
      Lexer_storeError(lx, "Cannot determine current section");
    } else if (section == prev && skip) {
      accepted = true;
    } else {
      if (section != prev)
        skip = false;
      bool opened = false;
      if (type == SDP_HDR_A && (section == 2 || section == 3)) {
        // Attributes before the first m= line go to the session's set, later ones to that of the
        // newest media description.
        uint32_t *set = section == 2 ? m->sessAttrSet : nullptr;
        if (section == 3 && m->mediaCount > 0)
          set = m->aMedia[m->mediaCount - 1].attrSet;
        if (set) {
          accepted = parseAttribute(m, lx, set);
          if (accepted) {
            if (section == 2)
              m->zkaPresence |= 1u << SDP_HDR_A;
            else
              m->aMedia[m->mediaCount - 1].presence |= 1u << SDP_HDR_A;
          }
        } else {
          Lexer_storeError(lx, "Cannot determine current section");
        }
      } else {
        accepted = parseLine(m, lx, section, type, &opened);
      }
      // A description whose opening line was refused must not stay counted, since the checks after
      // the loop take timeCount and mediaCount as proof of valid t= and m= lines. It has no
      // attributes yet, so there are no slots to release.
      if (!accepted && opened) {
        if (type == SDP_HDR_T)
          m->timeCount--;
        else
          resetMedia(&m->aMedia[--m->mediaCount]);
      }
      if (!accepted && (type == SDP_HDR_T || type == SDP_HDR_M))
        skip = true;
    }
    if (type == SDP_HDR_M)
      sawMediaLine = true;
    // A refused line leaves cur and last alone, so the next line is judged as if it had not been
    // there: after s= and a bad c= line, t= is still compared with what may follow s=.
    if (accepted) {
      prev = cur;
      cur = section;
      last = type;
      first = false;
    } else if (Lexer_getError(lx)) {
      sip_log_printf("Error: %s\n", Lexer_getError(lx));
      printf("sdpmsg decode Error: %s\n", Lexer_getError(lx));
    }

    // Moves past whatever the parser left unread, for refused lines as well as for accepted ones
    // with trailing text. The next round then always starts at a line start.
    int pos = Lexer_getPos(lx);
    while (pos < lx->iBufSize && pText[pos] != '\r' && pText[pos] != '\n')
      pos++;
    Lexer_setPos(lx, pos);
    if (!SdpLex_get(lx, SDPTOK_LINE_END, nullptr, nullptr))
      break;
    if (Lexer_getPos(lx) >= lx->iBufSize || StrPool_hasError(&m->pool))
      break;
  }
  const int consumed = Lexer_getPos(lx);

  // Tested first, because a full pool makes otherwise good lines fail and would show up below as
  // missing fields.
  if (StrPool_hasError(&m->pool))
    return failDecode(m, "StringPool is exhausted");
  // s= needs no test of its own: after o= the follow table admits nothing else, so without an
  // accepted s= no t= line is ever reached and timeCount stays 0.
  if (!(m->sessPresence & (1u << SDP_HDR_V)) || !(m->sessPresence & (1u << SDP_HDR_O)) ||
      m->timeCount == 0 || m->mediaCount == 0)
    return failDecode(m, "Missing mandatory field/section");
  // Without a session connection, each media description in use needs its own; those with port 0
  // are exempt.
  if (!(m->sessPresence & (1u << SDP_HDR_C))) {
    for (int i = 0; i < m->mediaCount; i++) {
      if (m->aMedia[i].media.port != 0 && !(m->aMedia[i].presence & (1u << SDP_HDR_C))) {
        char text[64];
        snprintf(text, sizeof text, "Missing connection for media line %d", i);
        return failDecode(m, text);
      }
    }
  }
  int directions = 0;
  // Only attributes in the session's set count here. A direction attribute in a media description
  // does not add to the sum.
  for (int i = 0; i < m->attrCount; i++)
    if (setHas(m->sessAttrSet, i) && SdpAttribute_isDirection(&m->aAttrs[i], nullptr))
      directions++;
  if (directions > 1)
    return failDecode(m, "Too many media direction attrs in session descr");
  m->szError[0] = '\0';
  // 0 is reserved for failure, so success never returns less than 1.
  return consumed > 0 ? consumed : 1;
}

// Lines go out in the order the follow table of nextSection expects, so moving one here would make
// SdpMsg_decode refuse it. Version, origin and session name must have been set before.
bool SdpMsg_encode(const SdpMsg *m, Stream *s)
{
  SML_ASSERT(m->sessPresence & (1u << SDP_HDR_V));
  SML_ASSERT(m->sessPresence & (1u << SDP_HDR_O));
  SML_ASSERT(m->sessPresence & (1u << SDP_HDR_S));
  Stream_putString(s, "v=");
  Stream_putUInt(s, m->version);
  Stream_putString(s, "\r\n");
  SML_ASSERT(m->origin.pUser);
  Stream_putString(s, "o=");
  Stream_putString(s, m->origin.pUser ? m->origin.pUser : "");
  Stream_putChar(s, ' ');
  Stream_putUInt64(s, m->origin.sessId);
  Stream_putChar(s, ' ');
  Stream_putUInt64(s, m->origin.sessVersion);
  Stream_putChar(s, ' ');
  SdpAddr_encode(s, &m->origin.addr);
  Stream_putString(s, "\r\n");
  SML_ASSERT(m->pSessionName);
  putLine(s, "s=", m->pSessionName);
  if (m->sessPresence & (1u << SDP_HDR_I))
    putLine(s, "i=", m->pInfo);
  if (m->sessPresence & (1u << SDP_HDR_U))
    putLine(s, "u=", m->pUri);
  if (m->sessPresence & (1u << SDP_HDR_E))
    putLine(s, "e=", m->pEmail);
  if (m->sessPresence & (1u << SDP_HDR_P))
    putLine(s, "p=", m->pPhone);
  if (m->sessPresence & (1u << SDP_HDR_C)) {
    Stream_putString(s, "c=");
    SdpAddr_encode(s, &m->conn);
    Stream_putString(s, "\r\n");
  }
  if (m->sessPresence & (1u << SDP_HDR_B))
    putBandwidth(s, &m->bw);
  for (int i = 0; i < m->timeCount && i < SDP_MAX_TIME_DESCRS; i++) {
    Stream_putString(s, "t=");
    Stream_putUInt(s, m->aTime[i].start);
    Stream_putChar(s, ' ');
    Stream_putUInt(s, m->aTime[i].stop);
    Stream_putString(s, "\r\n");
    if (m->aTime[i].presence & (1u << SDP_HDR_R))
      putLine(s, "r=", m->aTime[i].pRepeat);
  }
  if (m->zkaPresence & (1u << SDP_HDR_Z))
    putLine(s, "z=", m->pZone);
  if (m->zkaPresence & (1u << SDP_HDR_K))
    putKey(s, &m->key);
  putAttrs(m, s, m->sessAttrSet);
  for (int i = 0; i < m->mediaCount && i < SDP_MAX_MEDIA_DESCRS; i++) {
    const SdpMediaDescr *md = &m->aMedia[i];
    putMediaLine(s, &md->media);
    if (md->presence & (1u << SDP_HDR_I))
      putLine(s, "i=", md->pInfo);
    if (md->presence & (1u << SDP_HDR_C)) {
      Stream_putString(s, "c=");
      SdpAddr_encode(s, &md->conn);
      Stream_putString(s, "\r\n");
    }
    // Driven by the count instead of the presence bit, since one description can hold several
    // bandwidth lines.
    for (int b = 0; b < md->bwCount && b < SDP_MAX_MD_BANDWIDTHS; b++)
      putBandwidth(s, &md->aBw[b]);
    if (md->presence & (1u << SDP_HDR_K))
      putKey(s, &md->key);
    putAttrs(m, s, md->attrSet);
  }
  // The result speaks of the message's pool, so texts that did not fit when the message was built
  // or decoded show up here. It says nothing about the room in the stream.
  return !StrPool_hasError(&m->pool);
}

void SdpMsg_dump(const SdpMsg *m)
{
  sip_log_printf("SdpMsg_dump\n");
  if (m->mediaCount == 0) {
    sip_log_printf(" No Media Descr - SdpMsg probably not populated\n");
    return;
  }
  char buf[4001];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  SdpMsg_encode(m, &s);
  // Has to run before the logging below, because the encoded text contains the keys and passwords
  // in full.
  maskSecrets(buf);
  sip_log_printf("%s\n", buf);
}

void SdpMsg_setVersion(SdpMsg *m, uint32_t version)
{
  m->version = version;
  m->sessPresence |= 1u << SDP_HDR_V;
}

// The user name and the address text go through the message's pool, so the message does not depend
// on the lifetime of the caller's SdpAddr.
void SdpMsg_setOrigin(SdpMsg *m, const char *pUser, uint64_t sessId, uint64_t sessVersion,
                      const SdpAddr *pAddr)
{
  m->origin.pUser = StrPool_add(&m->pool, pUser);
  m->origin.sessId = sessId;
  m->origin.sessVersion = sessVersion;
  SdpAddr_copy(&m->origin.addr, pAddr, &m->pool);
  m->sessPresence |= 1u << SDP_HDR_O;
}

void SdpMsg_setSessionName(SdpMsg *m, const char *pName)
{
  m->pSessionName = StrPool_add(&m->pool, pName);
  m->sessPresence |= 1u << SDP_HDR_S;
}

void SdpMsg_setConnection(SdpMsg *m, const SdpAddr *pAddr)
{
  SdpAddr_copy(&m->conn, pAddr, &m->pool);
  m->sessPresence |= 1u << SDP_HDR_C;
}

const SdpAddr *SdpMsg_getConnection(const SdpMsg *m)
{
  return (m->sessPresence & (1u << SDP_HDR_C)) ? &m->conn : nullptr;
}

// The session has room for one bandwidth, so a second call replaces the first;
// SdpMsg_MD_addBandwidth appends instead.
void SdpMsg_addBandwidth(SdpMsg *m, const char *pModifier, uint32_t value)
{
  m->bw.pModifier = StrPool_add(&m->pool, pModifier);
  m->bw.value = value;
  m->sessPresence |= 1u << SDP_HDR_B;
}

// Returns the index of the new time description, or -1 when the array is full.
int SdpMsg_addTime(SdpMsg *m, uint32_t start, uint32_t stop)
{
  SML_ASSERT(m->timeCount < SDP_MAX_TIME_DESCRS);
  if (m->timeCount >= SDP_MAX_TIME_DESCRS)
    return -1;
  SdpTimeDescr *t = &m->aTime[m->timeCount];
  memset(t, 0, sizeof *t);
  t->start = start;
  t->stop = stop;
  t->presence = 1u << SDP_HDR_T;
  return m->timeCount++;
}

int SdpMsg_getMediaCount(const SdpMsg *m)
{
  return m->mediaCount;
}

namespace
{

// Stores the attribute as SDP_ATTR_OTHER whatever its name is. An "rtpmap" added this way is
// therefore not found by SdpMsg_MD_findAttr with SDP_ATTR_RTPMAP; that works after the encoded
// text has been decoded again. The state of the pool is not tested here but returned by
// SdpMsg_encode.
bool addOther(SdpMsg *m, uint32_t *set, const char *pName, const char *pValue)
{
  SdpAttribute *a = SdpMsg_newAttr(m, set, SDP_ATTR_OTHER);
  if (!a) {
    sip_log_printf("SDP attribute space exhausted\n");
    return false;
  }
  a->u.other.pName = StrPool_add(&m->pool, pName);
  a->u.other.pValue = pValue ? StrPool_add(&m->pool, pValue) : nullptr;
  return true;
}

} // namespace

bool SdpMsg_addAttribute(SdpMsg *m, const char *pName, const char *pValue)
{
  if (!addOther(m, m->sessAttrSet, pName, pValue))
    return false;
  m->zkaPresence |= 1u << SDP_HDR_A;
  return true;
}

bool SdpMsg_MD_addAttribute(SdpMsg *m, int n, const char *pName, const char *pValue)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  if (n < 0 || n >= m->mediaCount)
    return false;
  if (!addOther(m, m->aMedia[n].attrSet, pName, pValue))
    return false;
  m->aMedia[n].presence |= 1u << SDP_HDR_A;
  return true;
}

void SdpMsg_MD_setConnection(SdpMsg *m, int n, const SdpAddr *pAddr)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  if (n < 0 || n >= m->mediaCount)
    return;
  SdpAddr_copy(&m->aMedia[n].conn, pAddr, &m->pool);
  m->aMedia[n].presence |= 1u << SDP_HDR_C;
}

void SdpMsg_MD_addBandwidth(SdpMsg *m, int n, const char *pModifier, uint32_t value)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  if (n < 0 || n >= m->mediaCount)
    return;
  SdpMediaDescr *md = &m->aMedia[n];
  // Entries beyond the array are left out, and the return type gives the caller no sign of it.
  if (md->bwCount >= SDP_MAX_MD_BANDWIDTHS)
    return;
  md->aBw[md->bwCount].pModifier = StrPool_add(&m->pool, pModifier);
  md->aBw[md->bwCount].value = value;
  md->bwCount++;
  md->presence |= 1u << SDP_HDR_B;
}

// The connection of the media description takes precedence over the one of the session. Null when
// neither was set; a bad index also falls back to the session's.
const SdpAddr *SdpMsg_MD_getConnection(const SdpMsg *m, int n)
{
  if (n >= 0 && n < m->mediaCount && (m->aMedia[n].presence & (1u << SDP_HDR_C)))
    return &m->aMedia[n].conn;
  if (m->sessPresence & (1u << SDP_HDR_C))
    return &m->conn;
  sip_log_printf("SdpMsg_MD_getConnection: No connection in message\n");
  return nullptr;
}

int SdpMsg_MD_getPort(const SdpMsg *m, int n)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  // A bad index reads as port 0, so SdpMsg_MD_isActive reports it as inactive.
  return n >= 0 && n < m->mediaCount ? m->aMedia[n].media.port : 0;
}

bool SdpMsg_MD_isActive(const SdpMsg *m, int n)
{
  return SdpMsg_MD_getPort(m, n) != 0;
}

int SdpMsg_MD_getMediaType(const SdpMsg *m, int n)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  // Callers can tell three cases apart: a table index, -1 for a media name outside the table, and
  // SDP_MEDIA_UNUSED for a bad index.
  return n >= 0 && n < m->mediaCount ? m->aMedia[n].media.iMedia : SDP_MEDIA_UNUSED;
}

int SdpMsg_MD_getProto(const SdpMsg *m, int n)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  return n >= 0 && n < m->mediaCount ? m->aMedia[n].media.iProto : -1;
}

// Null output pointers are skipped, so callers ask just for what they need. A bad index writes
// nothing at all, and the outputs keep the values the caller gave them.
void SdpMsg_MD_getInfo(const SdpMsg *m, int n, int *pMedia, char *pMediaText, int mediaTextSize,
                       int *pPort, int *pPortCount, int *pProto, char *pProtoText,
                       int protoTextSize, SdpPayload *pPayloads, int *pPayloadCount,
                       int payloadCapacity)
{
  SML_ASSERT(n >= 0 && n < m->mediaCount);
  if (n < 0 || n >= m->mediaCount)
    return;
  const SdpMedia &md = m->aMedia[n].media;
  if (pMedia)
    *pMedia = md.iMedia;
  if (pMediaText && mediaTextSize > 0)
    snprintf(pMediaText, static_cast<size_t>(mediaTextSize), "%s", md.pMedia ? md.pMedia : "");
  if (pPort)
    *pPort = md.port;
  if (pPortCount)
    *pPortCount = md.portCount;
  // *pProto is also an input: the caller must initialise it, and a value of -1 leaves it
  // unchanged.
  if (pProto && *pProto != -1)
    *pProto = md.iProto;
  if (pProtoText && protoTextSize > 0)
    snprintf(pProtoText, static_cast<size_t>(protoTextSize), "%s", md.pProto ? md.pProto : "");
  if (pPayloads && pPayloadCount)
    *pPayloadCount = SdpMsg_MD_getPayloads(m, n, pPayloads, payloadCapacity);
}

// The first direction attribute of the media description decides, then the address test, then the
// session's attribute; without any of them the answer is sendrecv. A bad index skips the media
// part and gets the session's answer.
int SdpMsg_MD_getDirection(const SdpMsg *m, int n)
{
  int dir = -1;
  if (n >= 0 && n < m->mediaCount) {
    for (int i = 0; i < m->attrCount; i++)
      if (setHas(m->aMedia[n].attrSet, i) && SdpAttribute_isDirection(&m->aAttrs[i], &dir))
        break;
  }
  if (dir == SDP_DIR_RECVONLY || dir == SDP_DIR_SENDRECV || dir == -1) {
    const SdpAddr *c = nullptr;
    if (n >= 0 && n < m->mediaCount && (m->aMedia[n].presence & (1u << SDP_HDR_C)))
      c = &m->aMedia[n].conn;
    else if (m->sessPresence & (1u << SDP_HDR_C))
      c = &m->conn;
    if (c && c->pAddr && strcmp(c->pAddr, "0.0.0.0") == 0)
      return SDP_DIR_SENDONLY;
  }
  if (dir != -1)
    return dir;
  for (int i = 0; i < m->attrCount; i++)
    if (setHas(m->sessAttrSet, i) && SdpAttribute_isDirection(&m->aAttrs[i], &dir))
      return dir;
  return SDP_DIR_SENDRECV;
}

bool SdpMsg_allMediaHaveCandidates(const SdpMsg *m)
{
  for (int n = 0; n < m->mediaCount; n++) {
    const SdpMediaDescr &md = m->aMedia[n];
    // 0 to 2 are audio, video and audio_video in SdpMediaNames. Other media and those with port 0
    // are not asked for candidates, so a message without any such media gives true.
    if (md.media.iMedia < 0 || md.media.iMedia > 2 || md.media.port == 0)
      continue;
    if (!SdpMsg_MD_findAttr(m, n, SDP_ATTR_CANDIDATE, 0))
      return false;
  }
  return true;
}

int SdpMsg_MD_attrCount(const SdpMsg *m, int n)
{
  int c = 0;
  if (n >= 0 && n < m->mediaCount)
    for (int i = 0; i < m->attrCount; i++)
      c += setHas(m->aMedia[n].attrSet, i);
  return c;
}

// index counts the matches from 0, so callers can raise it until null comes back to visit all
// attributes of one kind. It is lowered only on a match, as the last operand: with index 1 the
// first match makes it 0 and the second one is returned.
const SdpAttribute *SdpMsg_MD_findAttr(const SdpMsg *m, int n, int kind, int index)
{
  if (n < 0 || n >= m->mediaCount)
    return nullptr;
  for (int i = 0; i < m->attrCount; i++) {
    if (m->aAttrs[i].kind == SDP_ATTR_FREE)
      break;
    if (setHas(m->aMedia[n].attrSet, i) && m->aAttrs[i].kind == kind && index-- == 0)
      return &m->aAttrs[i];
  }
  return nullptr;
}

// 0 would mean network type IN and address type IP4, so unset is written as -1. The same goes for
// the TTL, where -1 means that none was given.
void SdpAddr_clear(SdpAddr *a)
{
  a->iNetType = -1;
  a->iAddrType = -1;
  a->bHostName = 0;
  a->pAddr = nullptr;
  a->iTtl = -1;
}

void SdpAddr_copy(SdpAddr *pDst, const SdpAddr *pSrc, StrPool *pPool)
{
  *pDst = *pSrc;
  // Without this step the copy would keep pointing at the source's text, which may belong to
  // another message or to a caller's buffer.
  pDst->pAddr = pSrc->pAddr ? StrPool_add(pPool, pSrc->pAddr) : nullptr;
}

const char *SdpAddr_getAddrString(const SdpAddr *a)
{
  return a->pAddr;
}

// pNet is cleared first and there is no return value, so a caller recognises an address that could
// not be converted by pNet still being clear.
void SdpAddr_getNetAddr(const SdpAddr *a, NetAddr *pNet, int port, int transport)
{
  NetAddr_clear(pNet);
  if (!a->pAddr)
    return;
  if (a->iNetType != SDP_NETTYPE_IN) {
    sip_log_printf("SdpAddr_getNetAddr: Unknown network type: %d\n", a->iNetType);
    return;
  }
  if (a->iAddrType == SDP_ADDRTYPE_IP4) {
    if (a->bHostName) {
      sip_log_printf("SdpAddr_getNetAddr: does not support host names\n");
      return;
    }
    if (!NetAddr_initFromIPv4String(pNet, a->pAddr, port, transport)) {
      sip_log_printf("SdpAddr_getNetAddr: could not decode '%s'\n", a->pAddr);
      SML_ASSERT(false);
    }
  } else if (a->iAddrType == SDP_ADDRTYPE_IP6) {
    bool ok = NetAddr_initFromIPv6String(pNet, a->pAddr, port, transport);
    SML_ASSERT(ok);
  } else {
    sip_log_printf("SdpAddr_getNetAddr: Unknown addrtype: %d\n", a->iAddrType);
  }
}

// The result points into pBuf100, which must hold at least 100 characters and outlive the address
// or be taken over through SdpAddr_copy. On failure pAddr stays null.
void SdpAddr_initFromNetAddr(SdpAddr *a, const NetAddr *pNet, int ttl, char *pBuf100)
{
  SdpAddr_clear(a);
  a->iTtl = static_cast<int16_t>(ttl);
  if (pNet->type == NETADDR_TYPE_IPV4)
    a->iAddrType = SDP_ADDRTYPE_IP4;
  else if (pNet->type == NETADDR_TYPE_IPV6)
    a->iAddrType = SDP_ADDRTYPE_IP6;
  else {
    sip_log_printf("SdpAddr_initFromNetAddr: Unknown address type\n");
    return;
  }
  a->iNetType = SDP_NETTYPE_IN;
  if (!NetAddr_toString(pNet, pBuf100, 100, false))
    return;
  // The text form of an IPv6 address is bracketed; SDP wants it bare.
  if (pBuf100[0] == '[') {
    size_t l = strlen(pBuf100);
    // Moving l characters takes the terminator along: for "[::1]" l is 5 and "::1]" with its end
    // moves down, after which the text is cut at the bracket to "::1".
    memmove(pBuf100, pBuf100 + 1, l);
    char *close = strchr(pBuf100, ']');
    if (close)
      *close = '\0';
  }
  a->pAddr = pBuf100;
}
