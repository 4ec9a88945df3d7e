/*
 * Turns SDP attribute lines into typed records and writes such records back as text.
 * SdpAttribute_decode picks a decoder by the kind already set in the record; that decoder pulls
 * tokens from a shared Lexer through the SdpLex helpers and copies texts into a StrPool.
 * SdpAttribute_encode does the reverse into a Stream and relies on the "not given" values the
 * decoders leave, such as null or -1. Decoding is order-dependent: each token read moves the lexer
 * on, and a failure usually stores an error text and returns false. The tokenizer table ties the
 * token numbers to the scan functions.
 */
#include "sdpheaders.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "netaddr.h"
#include "smllog.h"

// The null entry ends a table for code that scans it. Sdp_tableText does not look for it and is
// told by its caller how many entries may be used.
const char *const SdpContentValues[] = {"slides", "speaker",   "sl",  "main",
                                        "alt",    "userfloor", "ext", nullptr};
const char *const SdpAnswerValues[] = {"full", nullptr};
const char *const SdpFloorCtrlValues[] = {"c-only", "s-only", "c-s", nullptr};
const char *const SdpSetupValues[] = {"active", "passive", "actpass", "holdconn", nullptr};
const char *const SdpConnectionValues[] = {"new", "existing", nullptr};

namespace
{

// The position in this table is the attribute kind: SdpAttribute_name indexes it by kind and
// SdpAttribute_lookup returns the index found. A new name must go in at the place of its SDP_ATTR_
// number, or names and decoders no longer match.
const char *const kAttrNames[SDP_ATTR_COUNT] = {
    "rtpmap",     "fmtp",      "content",   "floorctrl",
    "confid",     "userid",    "floorid",   "setup",
    "connection", "label",     "rtcp",      "rtcp-fb",
    "crypto",     "answer",    "candidate", "remote-candidates",
    "ice-lite",   "ice-ufrag", "ice-pwd",   "accept-types",
    "path"};

// The index is what SdpAttribute_isDirection hands out, so the order is part of its result:
// "inactive" is 0 and "sendrecv" is 3.
const char *const kDirections[] = {"inactive", "recvonly", "sendonly", "sendrecv", nullptr};

bool isAlnum(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isLineEnd(char c)
{
  return c == '\r' || c == '\n';
}

// The token counts only when a blank follows it on the same line. "UDP 1" gives 3, while "UDP"
// followed by a line end, or by the end of the text, gives 0. Fields that may end a line need
// fieldToEnd instead.
int scanToBlank(const char *t, int len)
{
  for (int i = 0; i < len; i++) {
    if (isLineEnd(t[i]))
      return 0;
    if (t[i] == ' ' || t[i] == '\t')
      return i;
  }
  return 0;
}

// Stops in front of the line end without taking it, so the line end is still there for the next
// read. The result is 0 when the line is already over.
int scanRest(const char *t, int len)
{
  int i = 0;
  while (i < len && !isLineEnd(t[i]))
    i++;
  return i;
}

// An address token must not run on into a host name.
bool addrBoundary(const char *t, int len, int n)
{
  // The end of the text is a boundary too. Where four dotted numbers are followed by ".example",
  // the character at n is a dot, so the match is refused and the host rule can take the whole
  // name.
  return n >= len || !(isAlnum(t[n]) || t[n] == '.' || t[n] == '-' || t[n] == '_');
}

// A refusal is reported as length 0, the same as no match, so callers can try another token at the
// same place.
int scanIPv4(const char *t, int len)
{
  int n = commontok_ipv4Address(t, len);
  return n > 0 && addrBoundary(t, len, n) ? n : 0;
}

// Collects the run of hex digits, colons and dots first and lets NetAddr_parseIPv6 judge it
// afterwards. For "::1/64" the run stops at the slash with n = 3 and two colons, and 3 is returned
// if the parser accepts "::1".
int scanIPv6(const char *t, int len)
{
  int n = 0, colons = 0;
  // The loop may reach 46 characters, one more than allowed, so that an overlong run is seen and
  // refused below instead of being cut to a valid-looking prefix.
  while (n < len && n <= 45) {
    char c = t[n];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(hex || c == ':' || c == '.'))
      break;
    colons += c == ':';
    n++;
  }
  // Needing two colons keeps plain hex-like words such as "cafe" from being taken as an address.
  // The limit of 45 also keeps the copy and its terminator inside buf.
  if (colons < 2 || n > 45 || !addrBoundary(t, len, n))
    return 0;
  // The parser gets a terminated string, and the lexer text is not terminated at n, hence the
  // copy.
  char buf[48];
  memcpy(buf, t, static_cast<size_t>(n));
  buf[n] = '\0';
  uint8_t bytes[16];
  return NetAddr_parseIPv6(buf, bytes, nullptr) ? n : 0;
}

// A length beyond the text left is treated as no match, so the lexer is not moved past its buffer.
int scanHost(const char *t, int len)
{
  int n = Tok_hostName(t, len);
  return n > 0 && n <= len ? n : 0;
}

// The text at p has a length and no terminator, so the length is compared first. That also stops a
// prefix from matching: "ack" does not find "nack", nor "sl" "slides". The comparison is
// case-sensitive, and pIdx is written only on a match.
bool tableIndex(const char *const *table, const char *p, int len, int *pIdx)
{
  for (int i = 0; table[i]; i++)
    if (static_cast<int>(strlen(table[i])) == len && strncmp(table[i], p, len) == 0) {
      *pIdx = i;
      return true;
    }
  return false;
}

// Returns false so that a decoder can store the error and leave in one statement. The text goes
// through "%s" so that a percent sign in it is not read as a format.
bool fail(Lexer *lx, const char *text)
{
  Lexer_storeError(lx, "%s", text);
  return false;
}

// ":" and the rest of the line as a text.
bool restValue(Lexer *lx, StrPool *pool, const char *missing, const char **ppOut)
{
  if (!SdpLex_char(lx, ':'))
    return fail(lx, missing);
  const char *p;
  int n;
  if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
    return fail(lx, "Invalid attribute value");
  *ppOut = SdpLex_copy(pool, p, n);
  return *ppOut != nullptr;
}

// Tells whether at least one blank was there. Decoders that demand a separator test the result;
// those that tolerate a missing one ignore it.
bool skipBlanks(Lexer *lx)
{
  return SdpLex_get(lx, SDPTOK_BLANKS, nullptr, nullptr);
}

// For ":111 opus/48000/2" this gives payload type 111, name "opus", clock rate 48000 and encoding
// parameters "2". The name must be ended by a slash, so a mapping without a clock rate fails.
bool decodeRtpMap(Lexer *lx, SdpRtpMapAttr *a, StrPool *pool)
{
  uint64_t v;
  const char *p;
  int n;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in RtpMap");
  // The limit equals the largest uint16_t, so the cast below cannot lose bits.
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid payload format");
  a->payloadType = static_cast<uint16_t>(v);
  if (!skipBlanks(lx))
    return fail(lx, "Missing whitespace in rtpmap attr");
  if (!SdpLex_get(lx, SDPTOK_TO_SLASH, &p, &n))
    return fail(lx, "Missing encoding");
  a->pEncName = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, '/') || !SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid clock rate");
  a->clockRate = static_cast<uint32_t>(v);
  // Null stands for "no parameters"; the encoder then writes no second slash.
  a->pEncParams = nullptr;
  if (SdpLex_char(lx, '/')) {
    if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
      return fail(lx, "Invalid encoding params");
    a->pEncParams = SdpLex_copy(pool, p, n);
  }
  return a->pEncName != nullptr;
}

// The parameters are not split up but kept as one text up to the line end, so formats unknown here
// are written back unchanged.
bool decodeFmtp(Lexer *lx, SdpFmtpAttr *a, StrPool *pool)
{
  uint64_t v;
  const char *p;
  int n;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in ftmp attribute");
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid payload format");
  a->payloadType = static_cast<uint16_t>(v);
  if (!skipBlanks(lx))
    return fail(lx, "Missing whitespace in fmtp attr");
  if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
    return fail(lx, "Invalid attribute value");
  a->pParams = SdpLex_copy(pool, p, n);
  a->paramsLen = n;
  return a->pParams != nullptr;
}

// Takes the whole rest of the line, then converts just the leading digits: "12abc" gives 12, and a
// text without a leading digit gives 0.
bool decodeNumberAttr(Lexer *lx, uint32_t *pOut, StrPool *pool, const char *missing)
{
  const char *text;
  if (!restValue(lx, pool, missing, &text))
    return false;
  uint64_t v = 0;
  for (const char *c = text; *c >= '0' && *c <= '9'; c++) {
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    // Tested after each digit: v is at most 4294967295 before the next step, so ten times that
    // plus a digit cannot wrap in 64 bits.
    if (v > 0xffffffffu)
      return fail(lx, "Number out of range");
  }
  *pOut = static_cast<uint32_t>(v);
  return true;
}

// For ":1 mstrm:10" this gives floor 1 and stream label 10. The label is read as an alphanumeric
// token of which only the leading digits count.
bool decodeFloorId(Lexer *lx, SdpFloorIdAttr *a)
{
  uint64_t v;
  const char *p;
  int n;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in floorid attribute");
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid floorID format");
  a->floorId = static_cast<uint32_t>(v);
  if (!SdpLex_char(lx, ' '))
    Lexer_storeError(lx, "Missing ' ' after attribute");
  if (!SdpLex_get(lx, SDPTOK_ALNUM, &p, &n) || n != 5 || strncmp(p, "mstrm", 5) != 0)
    return fail(lx, "Missing mstrm in floorid attribute");
  if (!SdpLex_char(lx, ':') || !SdpLex_get(lx, SDPTOK_ALNUM, &p, &n))
    return fail(lx, "Invalid mstrm ID in floorid attribute");
  v = 0;
  for (int i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    if (v > 0xffffffffu)
      return fail(lx, "Invalid mstrm ID in floorid attribute");
  }
  a->streamLabel = static_cast<uint32_t>(v);
  return true;
}

bool decodeRtcp(Lexer *lx, SdpRtcpAttr *a, StrPool *pool)
{
  uint64_t v;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in rtcp attribute");
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid portnum format");
  a->port = static_cast<uint32_t>(v);
  // The address is set to "not given" before the optional part is read. A line with just a port
  // returns early with these values, and the encoder then sees a null pAddr and writes the port
  // alone.
  a->addr.iNetType = -1;
  a->addr.iAddrType = -1;
  a->addr.bHostName = 0;
  a->addr.pAddr = nullptr;
  a->addr.iTtl = -1;
  if (SdpLex_atLineEnd(lx))
    return true;
  if (!skipBlanks(lx))
    return fail(lx, "RtcpAttr; Unexpected token after portno");
  // Blanks after the port with nothing behind them still count as a port without an address.
  if (SdpLex_atLineEnd(lx))
    return true;
  return SdpAddr_decode(lx, &a->addr, pool, true);
}

bool decodeRtcpFb(Lexer *lx, SdpRtcpFbAttr *a)
{
  uint64_t v;
  const char *p;
  int n;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing ':' in rtcp-fb attribute");
  // The record is not cleared by the caller's contract here, so all three are reset before the
  // optional parts, which may leave them untouched.
  a->bWildcard = 0;
  a->payloadType = 0;
  a->params = 0;
  if (SdpLex_char(lx, '*'))
    a->bWildcard = 1;
  else if (SdpLex_number(lx, 65535, &v))
    a->payloadType = static_cast<uint32_t>(v);
  else
    return fail(lx, "Missing * or digit in rtcp-fb attribute");
  if (!SdpLex_char(lx, ' '))
    Lexer_storeError(lx, "Missing ' ' after wildcard/idx");
  if (!SdpLex_get(lx, SDPTOK_LOWER, &p, &n))
    return fail(lx, "Missing ack/nack");
  if (n == 3 && strncmp(p, "ack", 3) == 0)
    a->type = SDP_RTCPFB_ACK;
  else if (n == 4 && strncmp(p, "nack", 4) == 0)
    a->type = SDP_RTCPFB_NACK;
  else
    return fail(lx, "Missing ack/nack");
  if (!SdpLex_char(lx, ' '))
    return fail(lx, "Missing ' ' after nack|ack");
  // The encoder writes "nack " for a feedback without a known parameter; read it back.
  if (SdpLex_atLineEnd(lx))
    return true;
  char *t;
  // Lexer_get is called directly, not through SdpLex_get, because the log needs the token number
  // that was found instead.
  int r = Lexer_get(lx, SDPTOK_LOWER, &t, &n, false);
  if (r != SDPTOK_LOWER) {
    sip_log_printf("rtcp-fb could not get parameter... found token %d\n", r);
    return fail(lx, "rtcp-fb could not get parameter");
  }
  // The index becomes the bit number in params: "pli" sets 1, "sli" 2, "rpsi" 4 and "app" 8. The
  // order must therefore fit the SDP_RTCPFB_ masks the encoder tests. An unknown word is logged
  // and accepted with no bit set.
  static const char *const kParams[] = {"pli", "sli", "rpsi", "app", nullptr};
  int idx;
  if (tableIndex(kParams, t, n, &idx))
    a->params |= 1u << idx;
  else
    sip_log_printf("Unknown parameter: %.*s\n", n < 7 ? n : 7, t);
  return true;
}

// Characters up to a blank or the line end (at least one): a candidate's last field may end
// the line.
bool fieldToEnd(Lexer *lx, const char **ppText, int *pLen)
{
  // Walks the buffer itself because the SDPTOK_TO_BLANK token gives nothing when the field ends
  // the line. With no character to take it returns false before anything is consumed.
  int pos = Lexer_getPos(lx);
  int end = pos;
  while (end < lx->iBufSize && lx->pBuf[end] != ' ' && lx->pBuf[end] != '\t' &&
         !isLineEnd(lx->pBuf[end]))
    end++;
  if (end == pos)
    return false;
  char *t;
  Lexer_consumeTo(lx, end, &t, pLen);
  *ppText = t;
  return true;
}

// Reads six fields in fixed order (foundation, component, transport, priority, address, port) and
// then name and value pairs in whatever order they come. Blanks between the fixed fields are
// skipped but not demanded.
bool decodeCandidate(Lexer *lx, SdpCandidateAttr *a, StrPool *pool)
{
  uint64_t v;
  const char *p;
  int n;
  memset(a, 0, sizeof *a);
  // Zero would be a usable port number, so "no rport" needs its own value; the encoder leaves the
  // field out only for -1.
  a->relPort = -1;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in candidate attribute");
  if (!SdpLex_get(lx, SDPTOK_BASE64, &p, &n))
    return fail(lx, "Invalid Candidate foundation format");
  a->pFoundation = SdpLex_copy(pool, p, n);
  a->foundationLen = n;
  skipBlanks(lx);
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid Candidate componentid format");
  a->componentId = static_cast<uint32_t>(v);
  skipBlanks(lx);
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Missing Candidate transport!");
  // Other transports make the decode return false without an error text of its own. The comparison
  // ignores case, and the encoder writes "UDP" in capitals.
  if (n != 3 || strncasecmp(p, "UDP", 3) != 0)
    return false;
  a->transport = 1;
  skipBlanks(lx);
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid Candidate priority format");
  a->priority = static_cast<uint32_t>(v);
  skipBlanks(lx);
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Missing Candidate connection address!");
  a->pAddr = SdpLex_copy(pool, p, n);
  a->addrLen = n;
  skipBlanks(lx);
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid Candidate port format");
  a->port = static_cast<uint16_t>(v);
  // Gathers the unknown pairs with one blank between them. It is a stack buffer, so the result is
  // copied to the pool once the loop is done.
  char ext[256];
  int extLen = 0;
  // Ends quietly when no blank follows or no name comes after it, so trailing blanks do no harm.
  while (skipBlanks(lx) && SdpLex_get(lx, SDPTOK_ALNUM_DASH, &p, &n)) {
    // The name is kept apart because p and n are reused for the value.
    const char *name = p;
    int nameLen = n;
    bool ok = true;
    if (!skipBlanks(lx)) {
      Lexer_storeError(lx, "Missing Candidate unknown extension value!");
      ok = false;
    } else if (nameLen == 3 && strncmp(name, "typ", 3) == 0) {
      if (!SdpLex_get(lx, SDPTOK_ALNUM, &p, &n)) {
        Lexer_storeError(lx, "Invalid Candidate type");
        ok = false;
      } else {
        static const char *const kTypes[] = {"host", "srflx", "relay", "prflx", nullptr};
        int idx;
        if (tableIndex(kTypes, p, n, &idx)) {
          // The index is raised by one to fit the encoder's kTyp table, where entry 0 is empty:
          // "host" is found at 0 and stored as 1, "prflx" at 3 and stored as 4. An unknown type
          // does not fail the candidate.
          a->type = idx + 1;
        } else {
          printf("Unknown candidate type '%.*s'\n", n, p);
          a->type = SDP_CAND_NONE;
        }
      }
    } else if (nameLen == 5 && strncmp(name, "raddr", 5) == 0) {
      if (!fieldToEnd(lx, &p, &n)) {
        Lexer_storeError(lx, "Missing Candidate rel address!");
        ok = false;
      } else {
        a->pRelAddr = SdpLex_copy(pool, p, n);
        a->relAddrLen = n;
      }
    } else if (nameLen == 5 && strncmp(name, "rport", 5) == 0) {
      if (!SdpLex_number(lx, 65535, &v)) {
        Lexer_storeError(lx, "Invalid Candidate rel port");
        ok = false;
      } else {
        a->relPort = static_cast<int32_t>(v);
      }
    } else {
      if (!fieldToEnd(lx, &p, &n)) {
        Lexer_storeError(lx, "Missing Candidate unknown extension value!");
        ok = false;
      } else {
        // Unknown extensions are kept together, so the line is written back whole.
        int w = snprintf(ext + extLen, sizeof ext - static_cast<size_t>(extLen), "%s%.*s %.*s",
                         extLen ? " " : "", nameLen, name, n, p);
        // snprintf returns the length it wanted to write, so a result that reaches the space left
        // means the pair was cut. With extLen 250 there are 6 bytes left: 5 characters fit with
        // the terminator, 6 do not and the candidate is refused.
        if (w < 0 || w >= static_cast<int>(sizeof ext) - extLen) {
          Lexer_storeError(lx, "Candidate extensions too long");
          ok = false;
        } else {
          extLen += w;
        }
      }
    }
    if (!ok) {
      printf("PARAMETER DECODE FAILED!\n");
      return false;
    }
  }
  if (extLen) {
    a->pExt = SdpLex_copy(pool, ext, extLen);
    a->extLen = extLen;
  }
  return a->pFoundation && a->pAddr;
}

// Serves both the ufrag and the password; just the error texts differ. The length is stored
// because the encoder writes the text by length.
bool decodeIceText(Lexer *lx, SdpIceTextAttr *a, StrPool *pool, const char *missing,
                   const char *invalid)
{
  const char *p;
  int n;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, missing);
  if (!SdpLex_get(lx, SDPTOK_BASE64, &p, &n))
    return fail(lx, invalid);
  a->pText = SdpLex_copy(pool, p, n);
  a->len = n;
  return a->pText != nullptr;
}

bool decodeAcceptTypes(Lexer *lx, SdpAcceptTypesAttr *a, StrPool *pool)
{
  a->count = 0;
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in accept-types");
  // Items "type/subtype" separated by blanks; "*" or anything else ends the list.
  for (;;) {
    skipBlanks(lx);
    const char *p;
    int n;
    if (!fieldToEnd(lx, &p, &n))
      break;
    // The item has no terminator, so the search is bounded by its length. An item with nothing
    // before or after the slash is not a pair and ends the list like "*".
    const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(n)));
    if (!slash || slash == p || slash == p + n - 1)
      break; // not a pair: the rest of the line is not read

    // The record holds five types; further ones are read past and dropped.
    if (a->count < SDP_MAX_ACCEPT_TYPES) {
      // For "text/plain" n is 10 and typeLen is 4, which leaves 10 - 4 - 1 = 5 characters for the
      // subtype.
      const int typeLen = static_cast<int>(slash - p);
      a->aTypes[a->count].pType = SdpLex_copy(pool, p, typeLen);
      a->aTypes[a->count].pSubtype = SdpLex_copy(pool, slash + 1, n - typeLen - 1);
      a->count++;
    }
  }
  return true;
}

bool decodePath(Lexer *lx, SdpPathAttr *a, StrPool *pool)
{
  const char *p;
  int n;
  uint64_t v;
  memset(a, 0, sizeof *a);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in path attribute");
  if (!SdpLex_get(lx, SDPTOK_TO_COLON, &p, &n))
    return fail(lx, "missing 'msrp:' in path attribute");
  a->pScheme = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "missing ':'in path attribute");
  if (!SdpLex_char(lx, '/') || !SdpLex_char(lx, '/'))
    return fail(lx, "missing '/'in path attribute");
  // The numeric form is tried first. scanIPv4 refuses a token that runs on into a name, so such a
  // host falls through to the host rule with the lexer still at its start.
  if (!SdpLex_get(lx, SDPTOK_IPV4, &p, &n) && !SdpLex_get(lx, SDPTOK_HOST, &p, &n))
    return fail(lx, "could not get remote addr in path attribute");
  a->pHost = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "missing ':' in path attribute");
  if (!SdpLex_number(lx, 65535, &v))
    return fail(lx, "Invalid msrp port in path attribute");
  a->port = static_cast<uint32_t>(v);
  if (!SdpLex_char(lx, '/'))
    return fail(lx, "missing '/' in path attribute");
  if (!SdpLex_get(lx, SDPTOK_ALNUM, &p, &n))
    return fail(lx, "Invalid session id in path attribute");
  a->pSessionId = SdpLex_copy(pool, p, n);
  if (!SdpLex_char(lx, ';'))
    return fail(lx, "missing ';' before transport in path attribute");
  if (!SdpLex_get(lx, SDPTOK_ALNUM, &p, &n))
    return fail(lx, "Invalid transport method in path attribute");
  a->pTransport = SdpLex_copy(pool, p, n);
  // The copies are not tested one by one above; a null from the pool is caught here for all four
  // together.
  return a->pScheme && a->pHost && a->pSessionId && a->pTransport;
}

// Fills in the value only; the attribute's name is not touched here and has to be in the record
// already. A null value means "a=name" without a colon, and the encoder keeps that difference.
bool decodeOther(Lexer *lx, SdpOtherAttr *a, StrPool *pool)
{
  a->pValue = nullptr;
  if (SdpLex_char(lx, ':')) {
    const char *p;
    int n;
    if (!SdpLex_get(lx, SDPTOK_REST, &p, &n))
      return fail(lx, "Invalid attribute value");
    a->pValue = SdpLex_copy(pool, p, n);
    return a->pValue != nullptr;
  }
  // A value-less attribute needs its line end; at the very end of the text there is none.
  if (Lexer_peek(lx, SDPTOK_LINE_END, nullptr, nullptr) == SDPTOK_LINE_END)
    return true;
  return fail(lx, "Invalid attribute syntax.");
}

void putNum(Stream *s, uint64_t v)
{
  Stream_putUInt64(s, v);
}

} // namespace

// Pairs a token number with the function that measures the token; the function returns its length,
// or 0 for no match. The entry with the null function ends the table.
const LexerTokenizer SdpTokenizers[] = {{SDPTOK_LOWER, Tok_lower},
                                        {SDPTOK_DIGITS, Tok_digits},
                                        {SDPTOK_BLANKS, Tok_blanks},
                                        {SDPTOK_ALNUM, Tok_alnum},
                                        {SDPTOK_ALNUM_DASH, Tok_alnumDash},
                                        {SDPTOK_ALNUM_UNDERSCORE, Tok_alnumUnderscore},
                                        {SDPTOK_BASE64_PADDED, Tok_base64Padded},
                                        {SDPTOK_BASE64, Tok_base64},
                                        {SDPTOK_TO_BLANK, scanToBlank},
                                        {SDPTOK_LINE_END, Tok_lineEnd},
                                        {SDPTOK_LINE_END_LAST, Tok_lineEndOnly},
                                        {SDPTOK_IPV4, scanIPv4},
                                        {SDPTOK_IPV6, scanIPv6},
                                        {SDPTOK_HOST, scanHost},
                                        {SDPTOK_REST, scanRest},
                                        {SDPTOK_TO_SLASH, Tok_toSlash},
                                        {SDPTOK_TO_COLON, Tok_toColon},
                                        {SDPTOK_TO_SEMICOLON, Tok_toSemicolon},
                                        {SDPTOK_TO_EQUALS, Tok_toEquals},
                                        {0, nullptr}};

// The outputs are written only when the wanted token is there. The text comes with a length and
// should not be taken as terminated, which is why callers compare with strncmp and print with
// "%.*s".
bool SdpLex_get(Lexer *pLexer, int token, const char **ppText, int *pLen)
{
  char *t;
  int n;
  if (Lexer_get(pLexer, token, &t, &n, false) != token)
    return false;
  if (ppText)
    *ppText = t;
  if (pLen)
    *pLen = n;
  return true;
}

// A single character is its own token number. The cast to unsigned char keeps characters above 127
// from turning into negative numbers.
bool SdpLex_char(Lexer *pLexer, char c)
{
  return SdpLex_get(pLexer, static_cast<unsigned char>(c), nullptr, nullptr);
}

// Fails without writing pValue when there are no digits or the value exceeds max. The digits have
// already been consumed in the second case, so a caller cannot read them again as something else.
bool SdpLex_number(Lexer *pLexer, uint64_t max, uint64_t *pValue)
{
  const char *p;
  int n;
  if (!SdpLex_get(pLexer, SDPTOK_DIGITS, &p, &n))
    return false;
  uint64_t v = 0;
  for (int i = 0; i < n; i++) {
    const uint64_t d = static_cast<uint64_t>(p[i] - '0');
    // Tests before multiplying, so v never passes max or wraps. With max 65535 and v = 6553, a
    // next digit 5 gives (65535 - 5) / 10 = 6553 and passes, while 6 gives 6552 and fails. It
    // needs max to be at least 9.
    if (v > (max - d) / 10)
      return false;
    v = v * 10 + d;
  }
  *pValue = v;
  return true;
}

// Looks at the buffer without consuming anything. The end of the text counts as a line end, so a
// last line without one is handled too.
bool SdpLex_atLineEnd(Lexer *pLexer)
{
  int pos = Lexer_getPos(pLexer);
  return pos >= pLexer->iBufSize || isLineEnd(pLexer->pBuf[pos]);
}

const char *SdpLex_copy(StrPool *pPool, const char *pText, int len)
{
  return StrPool_addN(pPool, pText, len);
}

// An index outside 0 to writable - 1 gives "UNDEF" instead of reading past the table. The caller's
// count must not include the closing null entry.
const char *Sdp_tableText(const char *const *ppTable, int writable, int index)
{
  return index >= 0 && index < writable ? ppTable[index] : "UNDEF";
}

const char *SdpAttribute_name(int kind)
{
  return kind >= 0 && kind < SDP_ATTR_COUNT ? kAttrNames[kind] : nullptr;
}

// Both length and characters must agree, so "rtcp" is not mistaken for "rtcp-fb". The match is
// case-sensitive, and a name not in the table becomes SDP_ATTR_OTHER.
int SdpAttribute_lookup(const char *pName, int len)
{
  for (int i = 0; i < SDP_ATTR_COUNT; i++)
    if (static_cast<int>(strlen(kAttrNames[i])) == len && strncmp(kAttrNames[i], pName, len) == 0)
      return i;
  return SDP_ATTR_OTHER;
}

// Direction names are not in kAttrNames, so they arrive as SDP_ATTR_OTHER with just a name. Case
// is ignored here, unlike in SdpAttribute_lookup. pDir may be null when only the yes or no
// matters.
bool SdpAttribute_isDirection(const SdpAttribute *pAttr, int *pDir)
{
  if (pAttr->kind != SDP_ATTR_OTHER || !pAttr->u.other.pName)
    return false;
  for (int i = 0; kDirections[i]; i++)
    if (strcasecmp(pAttr->u.other.pName, kDirections[i]) == 0) {
      if (pDir)
        *pDir = i;
      return true;
    }
  return false;
}

// The caller sets the kind, and for SDP_ATTR_OTHER the name too, and leaves the lexer directly
// behind the attribute name, since the decoders start with the colon. The kind also decides which
// union member is valid afterwards.
bool SdpAttribute_decode(Lexer *lx, SdpAttribute *a, StrPool *pool)
{
  switch (a->kind) {
  case SDP_ATTR_RTPMAP:
    return decodeRtpMap(lx, &a->u.rtpmap, pool);
  case SDP_ATTR_FMTP:
    return decodeFmtp(lx, &a->u.fmtp, pool);
  case SDP_ATTR_CONTENT:
    return restValue(lx, pool, "Missing : in content attribute", &a->u.pText);
  case SDP_ATTR_FLOORCTRL:
    return restValue(lx, pool, "Missing : in Floorctrl attribute", &a->u.pText);
  case SDP_ATTR_SETUP:
    return restValue(lx, pool, "Missing : in setup attribute", &a->u.pText);
  case SDP_ATTR_CONNECTION:
    return restValue(lx, pool, "Missing : in connection attribute", &a->u.pText);
  case SDP_ATTR_ANSWER:
    return restValue(lx, pool, "Missing : in answer attribute", &a->u.pText);
  case SDP_ATTR_LABEL:
    return restValue(lx, pool, "Missing : in label attribute", &a->u.pText);
  case SDP_ATTR_CONFID:
    return decodeNumberAttr(lx, &a->u.number, pool, "Missing : in confid attribute");
  case SDP_ATTR_USERID:
    return decodeNumberAttr(lx, &a->u.number, pool, "Missing : in userid attribute");
  case SDP_ATTR_FLOORID:
    return decodeFloorId(lx, &a->u.floorId);
  case SDP_ATTR_RTCP:
    return decodeRtcp(lx, &a->u.rtcp, pool);
  case SDP_ATTR_RTCP_FB:
    return decodeRtcpFb(lx, &a->u.rtcpFb);
  case SDP_ATTR_CRYPTO:
    return SdpCryptoAttribute_decode(lx, &a->u.crypto, pool);
  case SDP_ATTR_CANDIDATE:
    return decodeCandidate(lx, &a->u.candidate, pool);
  case SDP_ATTR_REMOTE_CANDIDATES:
    a->u.remoteCandidates.count = 0;
    return true;
  case SDP_ATTR_ICE_LITE:
    return true;
  case SDP_ATTR_ICE_UFRAG:
    return decodeIceText(lx, &a->u.ice, pool, "Missing : in ufrag attribute",
                         "Invalid ufrag format");
  case SDP_ATTR_ICE_PWD:
    return decodeIceText(lx, &a->u.ice, pool, "Missing : in ice-pwd attribute",
                         "Invalid ice-pwd format");
  case SDP_ATTR_ACCEPT_TYPES:
    return decodeAcceptTypes(lx, &a->u.acceptTypes, pool);
  case SDP_ATTR_PATH:
    return decodePath(lx, &a->u.path, pool);
  default:
    return decodeOther(lx, &a->u.other, pool);
  }
}

// Writes "a=", the name and the value in the form the decoders read, but no line end; that is left
// to the caller. Which union member is read depends on the kind, so the kind must fit the data.
void SdpAttribute_encode(Stream *s, const SdpAttribute *a)
{
  Stream_putString(s, "a=");
  const char *name = a->kind == SDP_ATTR_OTHER ? a->u.other.pName : SdpAttribute_name(a->kind);
  Stream_putString(s, name ? name : "");
  switch (a->kind) {
  case SDP_ATTR_RTPMAP:
    Stream_putChar(s, ':');
    putNum(s, a->u.rtpmap.payloadType);
    Stream_putChar(s, ' ');
    Stream_putString(s, a->u.rtpmap.pEncName ? a->u.rtpmap.pEncName : "");
    Stream_putChar(s, '/');
    putNum(s, a->u.rtpmap.clockRate);
    if (a->u.rtpmap.pEncParams) {
      Stream_putChar(s, '/');
      Stream_putString(s, a->u.rtpmap.pEncParams);
    }
    break;
  case SDP_ATTR_FMTP:
    Stream_putChar(s, ':');
    putNum(s, a->u.fmtp.payloadType);
    Stream_putChar(s, ' ');
    Stream_putString(s, a->u.fmtp.pParams ? a->u.fmtp.pParams : "");
    break;
  case SDP_ATTR_CONTENT:
  case SDP_ATTR_FLOORCTRL:
  case SDP_ATTR_SETUP:
  case SDP_ATTR_CONNECTION:
  case SDP_ATTR_ANSWER:
  case SDP_ATTR_LABEL:
    Stream_putChar(s, ':');
    Stream_putString(s, a->u.pText ? a->u.pText : "");
    break;
  case SDP_ATTR_CONFID:
  case SDP_ATTR_USERID:
    Stream_putChar(s, ':');
    putNum(s, a->u.number);
    break;
  case SDP_ATTR_FLOORID:
    Stream_putChar(s, ':');
    putNum(s, a->u.floorId.floorId);
    Stream_putString(s, " mstrm:");
    putNum(s, a->u.floorId.streamLabel);
    break;
  case SDP_ATTR_RTCP:
    Stream_putChar(s, ':');
    putNum(s, a->u.rtcp.port);
    if (a->u.rtcp.addr.pAddr) {
      Stream_putChar(s, ' ');
      SdpAddr_encode(s, &a->u.rtcp.addr);
    }
    break;
  case SDP_ATTR_RTCP_FB:
    Stream_putChar(s, ':');
    if (a->u.rtcpFb.bWildcard)
      Stream_putChar(s, '*');
    else
      putNum(s, a->u.rtcpFb.payloadType);
    Stream_putChar(s, ' ');
    if (a->u.rtcpFb.type == SDP_RTCPFB_ACK)
      Stream_putString(s, "ack ");
    else if (a->u.rtcpFb.type == SDP_RTCPFB_NACK)
      Stream_putString(s, "nack ");
    else
      sip_log_printf("SdpRtcpFbAttribute_encode: Unknown type: %d!", a->u.rtcpFb.type);
    if (a->u.rtcpFb.params & SDP_RTCPFB_PLI)
      Stream_putString(s, "pli");
    break;
  case SDP_ATTR_CRYPTO:
    SdpCryptoAttribute_encode(s, &a->u.crypto);
    break;
  case SDP_ATTR_CANDIDATE: {
    const SdpCandidateAttr &c = a->u.candidate;
    Stream_putChar(s, ':');
    // Foundation, addresses and extensions are written by their stored lengths, so pointer and
    // length must be kept in step when a record is filled by hand.
    Stream_putBytes(s, c.pFoundation, c.foundationLen);
    Stream_putChar(s, ' ');
    putNum(s, c.componentId);
    Stream_putString(s, c.transport == 1 ? " UDP " : " none ");
    putNum(s, c.priority);
    Stream_putChar(s, ' ');
    Stream_putBytes(s, c.pAddr, c.addrLen);
    Stream_putChar(s, ' ');
    putNum(s, c.port);
    // Indexed by the type the decoder stores, with the leading blank included so that type 0 adds
    // nothing at all.
    static const char *const kTyp[] = {"", " typ host", " typ srflx", " typ relay", " typ prflx"};
    if (c.type >= 0 && c.type <= 4)
      Stream_putString(s, kTyp[c.type]);
    if (c.pRelAddr) {
      Stream_putString(s, " raddr ");
      Stream_putBytes(s, c.pRelAddr, c.relAddrLen);
    }
    if (c.relPort != -1) {
      Stream_putString(s, " rport ");
      putNum(s, static_cast<uint32_t>(c.relPort));
    }
    if (c.pExt) {
      Stream_putChar(s, ' ');
      Stream_putBytes(s, c.pExt, c.extLen);
    }
    break;
  }
  case SDP_ATTR_REMOTE_CANDIDATES: {
    const SdpRemoteCandidatesAttr &r = a->u.remoteCandidates;
    Stream_putChar(s, ':');
    // The second limit keeps the loop inside the array even if count was set too high by whoever
    // filled the record.
    for (int i = 0; i < r.count && i < SDP_MAX_REMOTE_CANDIDATES; i++) {
      if (i)
        Stream_putChar(s, ' ');
      putNum(s, r.aEntries[i].componentId);
      Stream_putChar(s, ' ');
      Stream_putBytes(s, r.aEntries[i].pAddr, r.aEntries[i].addrLen);
      Stream_putChar(s, ' ');
      putNum(s, r.aEntries[i].port);
    }
    break;
  }
  case SDP_ATTR_ICE_LITE:
    break;
  case SDP_ATTR_ICE_UFRAG:
  case SDP_ATTR_ICE_PWD:
    Stream_putChar(s, ':');
    Stream_putBytes(s, a->u.ice.pText, a->u.ice.len);
    break;
  case SDP_ATTR_ACCEPT_TYPES:
    Stream_putChar(s, ':');
    // Every item is followed by a blank, the last one too. decodeAcceptTypes skips it and then
    // finds the end of the list.
    for (int i = 0; i < a->u.acceptTypes.count && i < SDP_MAX_ACCEPT_TYPES; i++) {
      Stream_putString(s, a->u.acceptTypes.aTypes[i].pType);
      Stream_putChar(s, '/');
      Stream_putString(s, a->u.acceptTypes.aTypes[i].pSubtype);
      Stream_putChar(s, ' ');
    }
    break;
  case SDP_ATTR_PATH: {
    const SdpPathAttr &p = a->u.path;
    Stream_putChar(s, ':');
    Stream_putString(s, p.pScheme ? p.pScheme : "");
    Stream_putString(s, "://");
    Stream_putString(s, p.pHost ? p.pHost : "");
    Stream_putChar(s, ':');
    putNum(s, p.port);
    Stream_putChar(s, '/');
    Stream_putString(s, p.pSessionId ? p.pSessionId : "");
    Stream_putChar(s, ';');
    Stream_putString(s, p.pTransport ? p.pTransport : "");
    break;
  }
  default:
    if (a->u.other.pValue) {
      Stream_putChar(s, ':');
      Stream_putString(s, a->u.other.pValue);
    }
    break;
  }
}

// Reads "IN", the address type and the address, with an optional "/" and TTL. All fields start as
// "not given", so after a failure the record shows how far the decode got.
bool SdpAddr_decode(Lexer *lx, SdpAddr *a, StrPool *pool, bool bTtlAllowed)
{
  const char *p;
  int n;
  a->iNetType = -1;
  a->iAddrType = -1;
  a->bHostName = 0;
  a->pAddr = nullptr;
  a->iTtl = -1;
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Missing network type");
  if (n != 2 || strncmp(p, "IN", 2) != 0)
    return fail(lx, "Unknown network type. Only IN supported");
  a->iNetType = SDP_NETTYPE_IN;
  if (!skipBlanks(lx))
    return fail(lx, "Missing blank");
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Missing address type");
  if (n == 3 && strncmp(p, "IP4", 3) == 0)
    a->iAddrType = SDP_ADDRTYPE_IP4;
  else if (n == 3 && strncmp(p, "IP6", 3) == 0)
    a->iAddrType = SDP_ADDRTYPE_IP6;
  else
    return fail(lx, "Unknown address type");
  if (!skipBlanks(lx))
    return fail(lx, "Missing blank");
  // The written form must agree with the declared type: an IPv4 address after "IP6" is refused,
  // and the reverse as well.
  if (SdpLex_get(lx, SDPTOK_IPV4, &p, &n)) {
    if (a->iAddrType != SDP_ADDRTYPE_IP4)
      return fail(lx, "Address type mismatch");
  } else if (SdpLex_get(lx, SDPTOK_IPV6, &p, &n)) {
    if (a->iAddrType != SDP_ADDRTYPE_IP6)
      return fail(lx, "Address type mismtach");
  } else if (SdpLex_get(lx, SDPTOK_HOST, &p, &n)) {
    // The flag is set before the decode fails, so a caller can tell a host name from a malformed
    // address. pAddr stays null in this case.
    a->bHostName = 1;
    return fail(lx, "SDP addr is hostname");
  } else {
    return fail(lx, "Invalid address");
  }
  a->pAddr = SdpLex_copy(pool, p, n);
  if (SdpLex_char(lx, '/')) {
    uint64_t v;
    const char *d;
    int dn;
    if (!SdpLex_get(lx, SDPTOK_DIGITS, &d, &dn))
      return fail(lx, "Invalid TTL value");
    v = 0;
    // Stops adding digits once the value is above 255, so a digit string of any length cannot
    // overflow: "99999" ends at 999 and is refused.
    for (int i = 0; i < dn && v <= 255; i++)
      v = v * 10 + static_cast<uint64_t>(d[i] - '0');
    if (v > 255)
      return fail(lx, "TTL out of range");
    if (!bTtlAllowed)
      return fail(lx, "TTL not allowed in origin");
    a->iTtl = static_cast<int16_t>(v);
  }
  return a->pAddr != nullptr;
}

void SdpAddr_encode(Stream *s, const SdpAddr *a)
{
  Stream_putString(s, a->iNetType == SDP_NETTYPE_IN ? "IN" : "");
  Stream_putChar(s, ' ');
  Stream_putString(s, a->iAddrType == SDP_ADDRTYPE_IP4   ? "IP4"
                      : a->iAddrType == SDP_ADDRTYPE_IP6 ? "IP6"
                                                         : "");
  Stream_putChar(s, ' ');
  Stream_putString(s, a->pAddr ? a->pAddr : "");
  // A TTL of 0 is a real value and is written; only -1 means that none was given.
  if (a->iTtl != -1) {
    SML_ASSERT(a->iTtl >= 0 && a->iTtl <= 255);
    Stream_putChar(s, '/');
    putNum(s, static_cast<uint64_t>(a->iTtl));
  }
}

// Reads the tag, the suite name, one or more keys split by ";", then session parameters split by
// blanks. The suite is kept as text and is not checked against known names here. Clearing the
// record first makes 0 mean "not given" for lifetime, MKI length, KDR and WSH.
bool SdpCryptoAttribute_decode(Lexer *lx, SdpCryptoAttribute *a, StrPool *pool)
{
  const char *p;
  int n;
  uint64_t v;
  memset(a, 0, sizeof *a);
  if (!SdpLex_char(lx, ':'))
    return fail(lx, "Missing : in crypto SDES attribute");
  if (!SdpLex_number(lx, 0xffffffffu, &v))
    return fail(lx, "Invalid SDES profile index format");
  a->tag = static_cast<uint32_t>(v);
  skipBlanks(lx);
  if (!SdpLex_get(lx, SDPTOK_TO_BLANK, &p, &n))
    return fail(lx, "Missing crypto profile!");
  a->pSuite = SdpLex_copy(pool, p, n);
  skipBlanks(lx);

  // One key parameter: "inline:" key ["|" lifetime] ["|" mki ":" length].
  auto keyParam = [&](SdpCryptoKeyParam *k) -> bool {
    if (!SdpLex_get(lx, SDPTOK_ALNUM, &p, &n)) {
      printf("Could not find key desc\n");
      return false;
    }
    if (n != 6 || strncmp(p, "inline", 6) != 0) {
      printf("Unsupported key desc sceme[%d]: %.*s\n", n, n < 10 ? n : 10, p);
      return false;
    }
    if (!SdpLex_char(lx, ':')) {
      printf("could not find \":\"\n");
      return false;
    }
    // The key stays in its base64 text form; nothing here decodes it or checks its length against
    // the suite.
    if (!SdpLex_get(lx, SDPTOK_BASE64_PADDED, &p, &n)) {
      printf("Could not find key\n");
      return false;
    }
    k->pKey = SdpLex_copy(pool, p, n);
    if (!k->pKey)
      return false;
    // The character after the first number tells the parts apart, so either may be absent and
    // their order does not matter: "2^20" stores lifetime 20, and "1:4" stores MKI value 1 with
    // length 4. Only the exponent is kept, as the encoder writes the base 2 itself.
    while (SdpLex_char(lx, '|')) {
      uint64_t first, second;
      if (!SdpLex_number(lx, 0xffffffffu, &first)) {
        Lexer_storeError(lx, "Invalid SDES key param format");
        return false;
      }
      if (SdpLex_char(lx, '^')) {
        if (!SdpLex_number(lx, 0xffffffffu, &second)) {
          Lexer_storeError(lx, "Invalid SDES key param format");
          return false;
        }
        k->lifetime = static_cast<uint32_t>(second);
      } else if (SdpLex_char(lx, ':')) {
        if (!SdpLex_number(lx, 0xffffffffu, &second)) {
          Lexer_storeError(lx, "Invalid SDES key param format 2");
          return false;
        }
        k->mkiValue = static_cast<uint32_t>(first);
        k->mkiLength = static_cast<uint32_t>(second);
      }
    }
    return true;
  };

  SdpCryptoKeyParam scratch;
  memset(&scratch, 0, sizeof scratch);
  // The first key is mandatory: without it the whole attribute fails.
  if (!keyParam(&a->aKeys[0])) {
    printf("KEY DECODE FAILED!\n");
    return false;
  }
  a->keyCnt = 1;
  while (SdpLex_char(lx, ';')) {
    // The record holds four keys; further ones are read and dropped.
    SdpCryptoKeyParam *k = a->keyCnt < SDP_MAX_CRYPTO_KEYS ? &a->aKeys[a->keyCnt] : &scratch;
    // The scratch entry may be used for several surplus keys, so it is cleared for each of them.
    memset(k, 0, sizeof *k);
    // A bad later key does not undo the earlier ones. Its slot is cleared, keyCnt is not raised
    // and reading goes on with the session parameters.
    if (!keyParam(k)) {
      memset(k, 0, sizeof *k);
      break;
    }
    if (a->keyCnt < SDP_MAX_CRYPTO_KEYS)
      a->keyCnt++;
  }

  while (skipBlanks(lx) && SdpLex_get(lx, SDPTOK_ALNUM_UNDERSCORE, &p, &n)) {
    // Captures p and n by reference, so it compares the token read last. The length test keeps
    // "UNENCRYPTED_SRTP" from matching "UNENCRYPTED_SRTCP".
    auto is = [&](const char *s) {
      return static_cast<int>(strlen(s)) == n && strncmp(p, s, n) == 0;
    };
    if (is("UNENCRYPTED_SRTP")) {
      a->sessParams |= SDES_PARAM_UNENCRYPTED_SRTP;
    } else if (is("UNENCRYPTED_SRTCP")) {
      a->sessParams |= SDES_PARAM_UNENCRYPTED_SRTCP;
    } else if (is("UNAUTHENTICATED_SRTP")) {
      a->sessParams |= SDES_PARAM_UNAUTHENTICATED_SRTP;
    } else if (is("WSH") || is("KDR")) {
      const bool wsh = is("WSH");
      // A name without "=" is accepted and leaves the field as it was, but "=" without a valid
      // number fails the attribute.
      if (SdpLex_char(lx, '=')) {
        if (!SdpLex_number(lx, 0xffffffffu, &v)) {
          printf(wsh ? "SdpCryptoAttribute_decodeParam: Missing value in WSH param\n"
                     : "SdpCryptoAttribute_decodeParam: Missing value in KDR param\n");
          printf("PARAMETER DECODE FAILED!\n");
          return false;
        }
        (wsh ? a->wsh : a->kdr) = static_cast<uint32_t>(v);
      }
    } else {
      // The form of an unknown parameter's value is not known, so the rest of the line is skipped,
      // including parameters that would have been recognised. The position is left at the line end
      // for the caller.
      int end = Lexer_getPos(lx);
      printf("SdpCryptoAttribute_decodeParam: unknown parameter: %.*s...\n", n < 15 ? n : 15, p);
      while (end < lx->iBufSize && !isLineEnd(lx->pBuf[end]))
        end++;
      printf("Skipping %d chars\n", end - Lexer_getPos(lx));
      Lexer_setPos(lx, end);
      break;
    }
  }
  return a->pSuite != nullptr;
}

// Writes everything after the name "crypto", which SdpAttribute_encode has already put out. The
// suite pointer tells whether the record was filled.
void SdpCryptoAttribute_encode(Stream *s, const SdpCryptoAttribute *a)
{
  if (!a->pSuite) {
    sip_log_printf("SdpCryptoAttribute_encode: Keys not initialized - creating empty SDP\n");
    return;
  }
  Stream_putChar(s, ':');
  putNum(s, a->tag);
  Stream_putChar(s, ' ');
  Stream_putString(s, a->pSuite);
  Stream_putChar(s, ' ');
  for (int i = 0; i < a->keyCnt && i < SDP_MAX_CRYPTO_KEYS; i++) {
    const SdpCryptoKeyParam &k = a->aKeys[i];
    // The separator goes in front of each key but the first, so there is none after the last.
    if (i)
      Stream_putChar(s, ';');
    Stream_putString(s, "inline:");
    Stream_putString(s, k.pKey ? k.pKey : "");
    // No lifetime read means none given: "2^0" would end the key after one packet.
    if (k.lifetime != 0) {
      Stream_putString(s, "|2^");
      putNum(s, k.lifetime);
    }
    // The length decides, not the value: MKI value 0 with length 4 is written as "|0:4", while
    // length 0 means there is no MKI.
    if (k.mkiLength != 0) {
      Stream_putChar(s, '|');
      putNum(s, k.mkiValue);
      Stream_putChar(s, ':');
      putNum(s, k.mkiLength);
    }
  }
  if (a->kdr != 0) {
    Stream_putString(s, " KDR=");
    putNum(s, a->kdr);
  }
  // Smaller values, and 0 for "not given", are left out: 63 writes nothing and 128 writes "
  // WSH=128". A small value that was read is therefore not written back.
  if (a->wsh >= 64) {
    Stream_putString(s, " WSH=");
    putNum(s, a->wsh);
  }
  // The flags are independent bits. Each text brings its own leading blank, which the decoder
  // needs to go on to the next parameter.
  if (a->sessParams & SDES_PARAM_UNENCRYPTED_SRTCP)
    Stream_putString(s, " UNENCRYPTED_SRTCP");
  if (a->sessParams & SDES_PARAM_UNENCRYPTED_SRTP)
    Stream_putString(s, " UNENCRYPTED_SRTP");
  if (a->sessParams & SDES_PARAM_UNAUTHENTICATED_SRTP)
    Stream_putString(s, " UNAUTHENTICATED_SRTP");
}
