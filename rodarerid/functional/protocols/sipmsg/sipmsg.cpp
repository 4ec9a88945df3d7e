/*
 * Holds one SIP message in a SipMsg and decodes it from a lexer, edits it, copies it and writes it
 * back to a stream. Texts live in the message's own string pool; header values live in one array
 * of records handed out in order, and each header id keeps either one record index or a list of
 * them. SipMsg_init resets all this and must come first; decoding a start line calls it, after
 * which header lines are fed one by one and the body is set. Failures gather in the invalid flag
 * and the pool's error state, which SipMsg_encode checks before writing. Bodies too large for the
 * pool sit in blocks found by the message's address, so they must be released before that memory
 * is reused.
 */
#include "sipmsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sipblockpriv.h"
#include "sipbodyrec.h"
#include "siptext.h"
#include "siptok.h"
#include "yvos_log.h"

namespace
{

// One row of header facts, indexed by header id. compact is the one-letter form or 0 for none;
// list tells whether values go into SipMsg::list, where several may stand, or into SipMsg::single.
struct HeaderName {
  const char *name;
  int len;
  char compact;
  bool list;
};

// The order of entries in sipheaders.def must match the header ids, since the id is the index
// here. name has to be a string literal: sizeof counts its NUL, so "Via" gives 4 - 1 = 3.
constexpr HeaderName kHeaders[SIPMSG_NUM_HEADERS] = {
#define SIP_HEADER(id, e, name, compact, list, kind, table)                                        \
  {name, static_cast<int>(sizeof(name)) - 1, compact, list != 0},
#include "sipheaders.def"
#undef SIP_HEADER
};

// The position is the method id used by SipMsg_methodName and SipMsg_methodId, so the order must
// follow the ids. An entry left out would be a null pointer that SipMsg_methodId passes to the
// comparison.
const char *const kMethods[SIPMSG_NUM_METHODS] = {
    "INVITE", "ACK",   "CANCEL",    "REGISTER", "BYE",     "OPTIONS",  "INFO",    "UPDATE", "PRACK",
    "PING",   "REFER", "SUBSCRIBE", "NOTIFY",   "SERVICE", "BENOTIFY", "PUBLISH", "MESSAGE"};

// A name with a switch. The names are fixed at build time; only the switch can be changed while
// running.
struct Capability {
  const char *name;
  bool on;
};

// Process-wide, not per message: a change through SipMsg_setAllowed or SipMsg_setSupported is seen
// by every later query.
Capability gAllowed[] = {{"INVITE", true}, {"ACK", true},     {"CANCEL", true},  {"BYE", true},
                         {"UPDATE", true}, {"INFO", true},    {"OPTIONS", true}, {"REFER", false},
                         {"NOTIFY", true}, {"MESSAGE", false}};
Capability gSupported[] = {{"replaces", false},
                           {"100rel", true},
                           {"timer", true},
                           {"gruu", false},
                           {"path", false},
                           {"outbound", false},
                           {"com.brasolin.sdp.extensions.v1", false}};

// Governs the log output of header decoding only; errors are still stored in the lexer and
// returned when it is off.
bool gDecodeWarnings = true;

const unsigned kProductNumber = 769;
char gVersion[128];
char gProduct[100];

// Gives read access to the pool of a const message, because the URL, parameter and compare
// functions take a non-const pool. Callers must use the result only for reading.
StrPool *poolOf(const SipMsg *m)
{
  return const_cast<StrPool *>(&m->pool);
}

LogModule *logModule()
{
  return yv_log_getModule("SipStack");
}

// Guards the indexing of kHeaders, single and list, and reports a bad id through SIP_WARNING. Code
// that merely probes an id should use SipMsg_isListHeader, which does not report.
bool validId(int id)
{
  if (id < 0 || id >= SIPMSG_NUM_HEADERS) {
    SIP_WARNING();
    return false;
  }
  return true;
}

// "SIP/" major "." minor.
bool decodeVersion(SipMsg *m, Lexer *l)
{
  char *t;
  int n;
  uint32_t major, minor;
  // Both numbers are limited to 0xffff so that the casts to uint16_t below lose nothing. The
  // message is written only after the whole version has parsed: "SIP/2.0" gives major 2 and minor
  // 0.
  if (Lexer_get(l, SIPTOK_SIP, nullptr, nullptr, false) != SIPTOK_SIP ||
      Lexer_get(l, '/', nullptr, nullptr, false) != '/' ||
      Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS ||
      !SipText_toU32(t, n, 0xffff, &major) || Lexer_get(l, '.', nullptr, nullptr, false) != '.' ||
      Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS ||
      !SipText_toU32(t, n, 0xffff, &minor)) {
    Lexer_storeError(l, "Bad version");
    return false;
  }
  m->major = static_cast<uint16_t>(major);
  m->minor = static_cast<uint16_t>(minor);
  return true;
}

// Tells a response from a request by looking ahead for "SIP" followed directly by '/', then
// decodes the matching form. Both forms store their texts in the pool. bRequireEol is false for
// callers whose buffer holds the line without its line end.
bool decodeStartLine(SipMsg *m, Lexer *l, bool bRequireEol)
{
  // The peek reports where the token ends, so the slash can be tested without consuming anything.
  // The test against iBufSize keeps the read inside the buffer when "SIP" is its last text.
  int pos = -1;
  bool response = Lexer_peek(l, SIPTOK_SIP, &pos, nullptr) == SIPTOK_SIP && pos < l->iBufSize &&
                  l->pBuf[pos] == '/';
  // Resets the whole message, pool and body included, before anything is stored. The start line
  // therefore has to be decoded before any header; texts obtained from the message earlier are
  // gone.
  SipMsg_init(m, !response);
  if (response) {
    if (!decodeVersion(m, l))
      return false;
    if (Lexer_get(l, ' ', nullptr, nullptr, false) != ' ') {
      Lexer_storeError(l, "Missing space in response-line");
      return false;
    }
    char *t;
    int n;
    uint32_t code;
    // The conversion refuses values above 699 and the last test those below 100, so "099" and
    // "700" both fail while "100" and "699" pass.
    if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS ||
        !SipText_toU32(t, n, 699, &code) || code < 100) {
      Lexer_storeError(l, "Bad responseline statuscode");
      return false;
    }
    m->statusCode = static_cast<uint16_t>(code);
    // The reason phrase is optional. A line that ends right after the code is accepted, and so is
    // one that ends after the following space; pReason then stays null.
    if (Lexer_peek(l, SIPTOK_EOL, nullptr, nullptr) != SIPTOK_EOL &&
        Lexer_getPos(l) < l->iBufSize) {
      if (Lexer_get(l, ' ', nullptr, nullptr, false) != ' ') {
        Lexer_storeError(l, "Missing space in response-line");
        return false;
      }
      int r = Lexer_get(l, SIPTOK_REASONCHARS, &t, &n, false);
      if (r == SIPTOK_REASONCHARS) {
        if (!SipText_store(l, &m->pool, t, n, &m->pReason))
          return false;
      } else if (r != TOK_EOF && Lexer_peek(l, SIPTOK_EOL, nullptr, nullptr) != SIPTOK_EOL) {
        Lexer_storeError(l, "Bad reason phrase");
        return false;
      }
    }
  } else {
    char *t;
    int n;
    if (Lexer_get(l, SIPTOK_METHOD, &t, &n, false) != SIPTOK_METHOD) {
      Lexer_storeError(l, "Bad method in request line");
      return false;
    }
    if (!SipText_store(l, &m->pool, t, n, &m->pMethod))
      return false;
    if (Lexer_get(l, ' ', nullptr, nullptr, false) != ' ') {
      Lexer_storeError(l, "Missing space in request-line");
      return false;
    }
    // The one required space has been taken; this tolerates further white space before the URI,
    // and its result is ignored because there is usually none. The same is done before the
    // version.
    Lexer_get(l, SIPTOK_LWS, nullptr, nullptr, false);
    if (!SipUrl_decode(&m->requestUri, l, &m->pool, SIPURL_FULL))
      return false;
    if (Lexer_get(l, ' ', nullptr, nullptr, false) != ' ') {
      Lexer_storeError(l, "Missing space in request-line");
      return false;
    }
    Lexer_get(l, SIPTOK_LWS, nullptr, nullptr, false);
    if (!decodeVersion(m, l))
      return false;
  }
  // Some pool failures show only in the pool's own state and not in a return value, so that state
  // is asked once more before the line counts as decoded.
  if (StrPool_hasError(&m->pool)) {
    Lexer_storeError(l, "Pool exhausted");
    return false;
  }
  if (bRequireEol && Lexer_get(l, SIPTOK_EOL, nullptr, nullptr, false) != SIPTOK_EOL) {
    Lexer_storeError(l, "Missing EOL at end of top line");
    return false;
  }
  return true;
}

// Takes a record for a header; -1 with the lexer error set when none is left.
int reserve(SipMsg *m, int id, Lexer *l)
{
  // Records are shared by all headers, so this total limit can be reached while the header itself
  // still has room. Their indexes are stored as int8_t with -1 for none, which limits how far
  // SIPMSG_MAX_RECORDS can be raised.
  if (m->recordsUsed >= SIPMSG_MAX_RECORDS) {
    if (l)
      Lexer_storeError(l, "All header space used");
    return -1;
  }
  // A list header appends the record's index to its own list. A full list is refused before a
  // record is taken, so the failure leaves recordsUsed unchanged.
  if (kHeaders[id].list) {
    if (m->list[id].count >= SIPMSG_MAX_LIST_VALUES) {
      if (l)
        Lexer_storeError(l, "All header space for header %s used", kHeaders[id].name);
      return -1;
    }
    int rec = static_cast<int>(m->recordsUsed++);
    m->list[id].pos[m->list[id].count++] = static_cast<int8_t>(rec);
    SipHeader_init(&m->records[rec], id);
    return rec;
  }
  // With a lexer the message is being decoded, and a second single header is an error that keeps
  // the first one. Without a lexer the new record would take the old one's place.
  if (m->single[id] >= 0 && l) {
    Lexer_storeError(l, "Single header %s appeared twice in message", kHeaders[id].name);
    return -1;
  }
  int rec = static_cast<int>(m->recordsUsed++);
  m->single[id] = static_cast<int8_t>(rec);
  SipHeader_init(&m->records[rec], id);
  return rec;
}

// Undoes the latest reserve and must be called with the same id before another record is taken,
// since it just steps recordsUsed back by one. Pool text stored in the meantime is not given back.
void unreserve(SipMsg *m, int id)
{
  m->recordsUsed--;
  if (kHeaders[id].list) {
    m->list[id].pos[--m->list[id].count] = -1;
  } else {
    m->single[id] = -1;
  }
}

// Moves the lexer over what is left of the header value after an error. The position stays as it
// is when no such text is found.
void skipRest(Lexer *l)
{
  int pos = -1;
  if (Lexer_peek(l, SIPTOK_HEADERVALUE, &pos, nullptr) == SIPTOK_HEADERVALUE)
    Lexer_setPos(l, pos);
}

// Skips what a successful header decode left unread, logging it first if enabled. Trailing text is
// thus tolerated and does not make the header fail. The credential test is a range over ids, so
// any header whose id is placed between those two is kept out of the log as well.
void logGarbage(Lexer *l, int id)
{
  int pos = -1;
  int n = 0;
  if (Lexer_peek(l, SIPTOK_HEADERVALUE, &pos, &n) != SIPTOK_HEADERVALUE || n == 0)
    return;
  if (gDecodeWarnings && yv_log_isEnabled(logModule(), 7)) {
    char line[1200];
    int k = snprintf(line, sizeof line,
                     "Lexer warning: skipping garbage or whitespace left after parsing header "
                     "%.30s:",
                     kHeaders[id].name);
    const char *p = l->pBuf + Lexer_getPos(l);
    // Whatever follows credentials stays out of the log.
    if (id >= SIP_HDR_WWW_AUTHENTICATE && id <= SIP_HDR_AUTHENTICATION_INFO)
      n = 0;
    // One character adds at most nine, as in "'.'(255) ", so stopping 16 short of the buffer's end
    // always leaves room for the next piece and the NUL. At most 200 characters are shown.
    for (int i = 0; i < n && i < 200 && k < static_cast<int>(sizeof line) - 16; i++) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      k += snprintf(line + k, sizeof line - static_cast<size_t>(k), "'%c'(%d) ",
                    c >= 32 && c <= 128 ? c : '.', c);
    }
    yv_log_print(logModule(), 7, "%s", line);
  }
  Lexer_setPos(l, pos);
}

// A Warning is written only with its code, agent and text.
bool writable(const SipMsg *m, int rec, int id)
{
  if (rec < 0 || rec >= SIPMSG_MAX_RECORDS) {
    SIP_WARNING();
    return false;
  }
  // The mask 0xB asks for bits 1, 2 and 8 together. Flags of 3 give 3 and the Warning is left out;
  // flags of 0xF give 0xB and it is written.
  return id != SIP_HDR_WARNING || (m->records[rec].flags & 0xB) == 0xB;
}

// Writes one header with all its values. A joined list becomes a single comma-separated line,
// other lists get one line per value, and an absent header writes nothing and succeeds. The
// results are gathered with &=, so writing goes on after a failure and the caller learns of it at
// the end.
bool putHeader(const SipMsg *m, int id, Stream *s)
{
  bool ok = true;
  if (kHeaders[id].list) {
    const SipMsgList &li = m->list[id];
    // True while a line has been started but not ended. It, and not the index, chooses between
    // name and comma, so a skipped first value leaves no stray comma: with the first of three
    // joined values skipped the line is "Name: b,c".
    bool lineOpen = false;
    for (uint32_t i = 0; i < li.count; i++) {
      int rec = li.pos[i];
      if (!writable(m, rec, id))
        continue;
      if (!lineOpen) {
        ok &= Stream_putString(s, kHeaders[id].name) != 0;
        ok &= Stream_putString(s, ": ") != 0;
      } else {
        ok &= Stream_putChar(s, ',') != 0;
      }
      ok &= SipHeader_encode(m, &m->records[rec], id, s);
      lineOpen = li.joined;
      if (!lineOpen)
        ok &= Stream_putString(s, "\r\n") != 0;
    }
    if (lineOpen)
      ok &= Stream_putString(s, "\r\n") != 0;
    return ok;
  }
  int rec = m->single[id];
  if (rec < 0)
    return true;
  ok &= Stream_putString(s, kHeaders[id].name) != 0;
  ok &= Stream_putString(s, ": ") != 0;
  ok &= SipHeader_encode(m, &m->records[rec], id, s);
  ok &= Stream_putString(s, "\r\n") != 0;
  return ok;
}

// The request line without its line end: method, Request-URI, version.
bool SipReqLine_encode(const SipMsg *m, Stream *s)
{
  // A method the stream cannot carry is a failure, never a crash.
  if (!m->pMethod || !*m->pMethod || !SipText_put(s, m->pMethod)) {
    yv_log_warning(logModule(), "Invalid request_line METHOD: '%s'", m->pMethod ? m->pMethod : "");
    return false;
  }
  bool ok = Stream_putChar(s, ' ') != 0;
  ok &= SipUrl_encode(&m->requestUri, poolOf(m), s, true);
  ok &= Stream_putString(s, " SIP/") != 0;
  ok &= Stream_putUInt(s, m->major) != 0;
  ok &= Stream_putChar(s, '.') != 0;
  ok &= Stream_putUInt(s, m->minor) != 0;
  return ok;
}

bool putStartLine(const SipMsg *m, Stream *s)
{
  bool ok = true;
  if (m->bIsRequest) {
    if (!SipReqLine_encode(m, s))
      return false;
  } else {
    // A status out of range is only reported and is still written as it stands. A response whose
    // status was never set has 0 here.
    if (m->statusCode < 100 || m->statusCode > 699)
      SIP_WARNING();
    ok &= Stream_putString(s, "SIP/") != 0;
    ok &= Stream_putUInt(s, m->major) != 0;
    ok &= Stream_putChar(s, '.') != 0;
    ok &= Stream_putUInt(s, m->minor) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= Stream_putUInt(s, m->statusCode) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_put(s, m->pReason);
  }
  ok &= Stream_putString(s, "\r\n") != 0;
  return ok;
}

// Builds the product text on first use; a non-empty first byte marks it as done.
void buildProduct()
{
  if (gProduct[0])
    return;
  snprintf(gVersion, sizeof gVersion, "%s %s", "QOV", "4.0.1.7438");
  // The version is cut at 80 characters. With the 14 characters in front, the closing bracket and
  // the NUL that makes at most 96, which fits the 100 of gProduct.
  snprintf(gProduct, sizeof gProduct, "BRASOLIN/%u (%.80s)", kProductNumber, gVersion);
}

// Switches an existing entry, found without regard to case. Unknown or null names return false;
// the table never grows.
bool setCapability(Capability *table, size_t n, const char *name, bool on)
{
  for (size_t i = 0; name && i < n; i++)
    if (g_ascii_strcasecmp(table[i].name, name) == 0) {
      table[i].on = on;
      return true;
    }
  return false;
}

// An unknown or null name reads as off, so callers cannot tell it from a known one that is
// switched off.
bool getCapability(const Capability *table, size_t n, const char *name)
{
  for (size_t i = 0; name && i < n; i++)
    if (g_ascii_strcasecmp(table[i].name, name) == 0)
      return table[i].on;
  return false;
}

// A large body's block belongs to the record at its address (see sipbodyrec.h): the record's
// own fields cannot tell a block from what fresh or reused memory holds.
void releaseBody(const SipMsg *pMsg)
{
  sipblock::messages().release(pMsg);
}

// The message's body storage for length bytes and a NUL: the pool for a small body, else a
// block of that size. NULL when over the limit or when no room is left.
char *bodyStorage(SipMsg *pMsg, uint32_t length)
{
  // The old block goes first, also when the new body ends up in the pool. Nothing may still read
  // from the message's former large body once this has been called.
  releaseBody(pMsg);
  if (length > SIP_BODY_LENGTH_MAX)
    return nullptr;
  StrPool *pool = &pMsg->pool;
  // The strict comparison leaves room for the NUL: with 10 bytes free a body of 9 fits and takes
  // all 10, while one of 10 goes to a block. Pool space of an earlier small body is not reclaimed,
  // so replacing bodies repeatedly uses the pool up.
  if (length <= SIPMSG_POOL_BODY_MAX && !pool->bError &&
      static_cast<int64_t>(pool->iSize) - pool->iUsed > static_cast<int64_t>(length)) {
    char *p = pool->pBuf + pool->iUsed;
    pool->iUsed += static_cast<int>(length) + 1;
    p[length] = '\0';
    return p;
  }
  // Reached also when the pool is full or already in error, so a small body can end up in a block
  // too.
  auto *p = static_cast<char *>(sipblock::messages().alloc(pMsg, size_t(length) + 1));
  if (!p)
    return nullptr;
  p[length] = '\0';
  return p;
}

} // namespace

// ---------------------------------------------------------------- whole message

void SipMsg_init(SipMsg *pMsg, bool bIsRequest)
{
  releaseBody(pMsg);
  StrPool_init(&pMsg->pool, pMsg->poolBuf, sizeof pMsg->poolBuf);
  // Sets aside the pool's shared parameter blocks before any text is added.
  SipParams_reserveBlocks(&pMsg->pool);
  pMsg->bIsRequest = bIsRequest ? 1 : 0;
  pMsg->major = 2;
  pMsg->minor = 0;
  pMsg->statusCode = 0;
  pMsg->pReason = nullptr;
  pMsg->pMethod = nullptr;
  SipUrl_init(&pMsg->requestUri);
  // Filling the bytes with -1 makes each int8_t entry -1, the mark for an absent header.
  memset(pMsg->single, -1, sizeof pMsg->single);
  // Only the first `count` list positions and `numUnknown` unknown entries are ever read:
  // clearing the rest would cost more than the whole decode of a small message.
  for (auto &li : pMsg->list) {
    li.joined = 0;
    li.count = 0;
  }
  pMsg->recordsUsed = 0;
  pMsg->numUnknown = 0;
  pMsg->contentLength = 0;
  pMsg->pBody = nullptr;
  pMsg->bodyOverflow = 0;
  pMsg->badReferTo = 0;
  pMsg->invalid = 0;
}

// Starts a request that already carries a User-Agent header, so one record and some pool text are
// in use from the outset.
void SipMsg_initRequest(SipMsg *pMsg)
{
  SipMsg_init(pMsg, true);
  // Bit 1 of the flags is set only once the text has been stored, so a failed pool add does not
  // leave a header marked as filled.
  SipHeader *h = SipMsg_addHeader(pMsg, SIP_HDR_USER_AGENT);
  if (h && (h->u.pText = SipMsg_addText(pMsg, SipMsg_productId())))
    h->flags |= 1;
}

// The counterpart for responses, with Server in place of User-Agent. The status stays 0 until
// SipMsg_setStatusCode is called.
void SipMsg_initResponse(SipMsg *pMsg)
{
  SipMsg_init(pMsg, false);
  SipHeader *h = SipMsg_addHeader(pMsg, SIP_HDR_SERVER);
  if (h && (h->u.pText = SipMsg_addText(pMsg, SipMsg_productId())))
    h->flags |= 1;
}

// Both sources of failure count: invalid is set by the functions here when limits are hit, while
// the pool keeps its own error. Neither is cleared before the next SipMsg_init.
bool SipMsg_isValid(const SipMsg *pMsg)
{
  return !pMsg->invalid && !StrPool_hasError(&pMsg->pool);
}

// Builds a response with the headers that tie it to its request. pResponse must be another object
// than pRequest, since it is reset before the request is read. A request lacking one of the listed
// headers makes the result false, with the response partly filled.
bool SipMsg_createResponse(SipMsg *pResponse, const SipMsg *pRequest, int status,
                           const char *pReason)
{
  if (!SipMsg_isValid(pRequest) || !pRequest->bIsRequest)
    return false;
  SipMsg_initResponse(pResponse);
  SipMsg_setStatusCode(pResponse, status);
  if (pReason && !SipMsg_setReasonPhrase(pResponse, pReason))
    return false;
  // The negative entry ends the list for SipMsg_copyHeaders. The order here does not decide the
  // order on the wire, which SipMsg_encode sets.
  static const int ids[] = {SIP_HDR_VIA,  SIP_HDR_TO,      SIP_HDR_FROM,
                            SIP_HDR_CSEQ, SIP_HDR_CALL_ID, -1};
  return SipMsg_copyHeaders(pResponse, pRequest, ids) && SipMsg_isValid(pResponse);
}

bool SipMsg_decodeTopLine(SipMsg *pMsg, Lexer *pLexer)
{
  return decodeStartLine(pMsg, pLexer, true);
}

// Decodes one header line into the message. It returns SIPMSG_HDR_END for the empty line, STORED
// for a header taken, REFUSED for one left out while decoding may go on, and FATAL when a header
// the message cannot do without is lost. The message must have been initialised, normally by its
// start line.
int SipMsg_decodeHeaderLine(SipMsg *pMsg, Lexer *pLexer)
{
  SipMsg *m = pMsg;
  Lexer *l = pLexer;
  // Every header line starts with its name's token characters, which no line end holds:
  // the name is scanned first and the empty line looked for only when there is none.
  const int start = Lexer_getPos(l);
  const int tokenLen = start < l->iBufSize
                           ? Tok_spanCharClass(l->pBuf + start, l->iBufSize - start, SIPCC_TOKEN)
                           : 0;
  if (tokenLen == 0 && Lexer_get(l, SIPTOK_EOL, nullptr, nullptr, false) == SIPTOK_EOL)
    return SIPMSG_HDR_END;
  char *name;
  int nameLen;
  if (tokenLen == 0 || !Lexer_consumeTo(l, start + tokenLen, &name, &nameLen)) {
    Lexer_storeError(l, "(Unknown) %s", "Sip header id contains illegal chars");
    skipRest(l);
    return SIPMSG_HDR_REFUSED;
  }
  if (Lexer_get(l, SIPTOK_HCOLON, nullptr, nullptr, false) != SIPTOK_HCOLON) {
    Lexer_storeError(l, "(Unknown) %s", "No colon after sipheader");
    skipRest(l);
    return SIPMSG_HDR_REFUSED;
  }
  // The full name is tried first. A single letter that is no full name is then looked up as a
  // compact form, so "v" finds the header whose compact letter is v.
  int id = SipMsg_headerId(name, nameLen);
  if (id < 0 && nameLen == 1)
    id = SipMsg_compactHeaderId(name[0]);
  // Headers without an id are kept as name and value text so that they can be written out again. A
  // refused one leaves no entry behind.
  if (id < 0) {
    const char *err = nullptr;
    if (m->numUnknown >= SIPMSG_MAX_UNKNOWN) {
      err = "Max number of unknown headers exceeded";
    } else {
      char *val = nullptr;
      int valLen = 0;
      int r = Lexer_get(l, SIPTOK_HEADERVALUE, &val, &valLen, false);
      // The line end must also be the end of the lexer's buffer, so the caller has to supply a
      // buffer that stops with this header line.
      int end = -1;
      if (r == TOK_EOF) {
        err = "No EOL of unknown header";
      } else if (Lexer_peek(l, SIPTOK_EOL, &end, nullptr) != SIPTOK_EOL || end != l->iBufSize) {
        // A lone CR or LF inside the value would cut it short.
        err = "Line end inside unknown header";
      } else {
        SipParamEntry e = {nullptr, nullptr};
        if (!SipText_store(l, &m->pool, name, nameLen, &e.pName) ||
            !SipText_store(l, &m->pool, val ? val : "", valLen, &e.pValue)) {
          err = StrPool_hasError(&m->pool) ? "Pool exhausted" : Lexer_getError(l);
        } else {
          // The entry is counted only when both texts are stored; a name whose value failed merely
          // leaves unused text in the pool.
          m->unknown[m->numUnknown++] = e;
          return SIPMSG_HDR_STORED;
        }
      }
    }
    Lexer_storeError(l, "(Unknown) %s", err ? err : "");
    skipRest(l);
    return SIPMSG_HDR_REFUSED;
  }
  bool ok = true;
  // Takes one record per value and goes round again for each comma of a list header. "a, b" uses
  // two records, kept in order. If a later value fails, those before it stay in the message
  // although the line as a whole is reported as an error.
  for (bool first = true;; first = false) {
    if (!first) {
      // Set as soon as a second value follows a comma. The flag belongs to the header and not to
      // the line, so values from separate lines are then written joined as well.
      m->list[id].joined = 1;
      Lexer_get(l, SIPTOK_LWS, nullptr, nullptr, false);
    }
    int rec = reserve(m, id, l);
    if (rec < 0) {
      ok = false;
      break;
    }
    // Decoding can seem to succeed while the pool has run out, so both are checked before the
    // record is kept.
    if (!SipHeader_decode(m, &m->records[rec], id, l) || StrPool_hasError(&m->pool)) {
      unreserve(m, id);
      ok = false;
      break;
    }
    if (!kHeaders[id].list || Lexer_get(l, SIPTOK_COMMA, nullptr, nullptr, false) != SIPTOK_COMMA)
      break;
  }
  if (ok) {
    logGarbage(l, id);
    return SIPMSG_HDR_STORED;
  }
  if (StrPool_hasError(&m->pool)) {
    if (gDecodeWarnings)
      yv_log_warning(logModule(), "Pool (sipmsg) exhausted (%d/%d/%d) when lexer at %d!!!",
                     m->pool.iSize, m->pool.iUsed, m->pool.iReservedEnd, Lexer_getPos(l));
    Lexer_storeError(l, "Pool exhausted");
  }
  // The earlier error is copied, cut to 255 characters, and then stored again with the header's
  // name in front, so the caller sees which header it came from.
  const char *prev = Lexer_getError(l) ? Lexer_getError(l) : "";
  char prevCopy[256];
  snprintf(prevCopy, sizeof prevCopy, "%s", prev);
  Lexer_storeError(l, "(%s) %s", kHeaders[id].name, prevCopy);
  skipRest(l);
  switch (id) {
  case SIP_HDR_FROM:
  case SIP_HDR_TO:
  case SIP_HDR_CSEQ:
  case SIP_HDR_CALL_ID:
  case SIP_HDR_VIA:
    if (gDecodeWarnings)
      yv_log_print(logModule(), 4, "Lexer error on mandatory header %s (%d), %s", kHeaders[id].name,
                   id, Lexer_getError(l));
    // A broken Via is always fatal. The other four are fatal only when the message has no such
    // header at all: a second From is refused and the first still serves, whereas a sole From that
    // cannot be decoded ends the message.
    return id == SIP_HDR_VIA || !SipMsg_hasHeader(m, id) ? SIPMSG_HDR_FATAL : SIPMSG_HDR_REFUSED;
  default:
    if (gDecodeWarnings)
      yv_log_print(logModule(), 4, "Lexer error on non-mandatory header %s (%d), %s",
                   kHeaders[id].name, id, Lexer_getError(l));
    // Remembered apart from the result, so a bad Refer-To can later be told from a missing one.
    // SipMsg_copy carries the mark along.
    if (id == SIP_HDR_REFER_TO)
      m->badReferTo = 1;
    return SIPMSG_HDR_REFUSED;
  }
}

// Copies a body into the message and returns the length stored, 0 for none or -1 when there is no
// room. pText must not point into this message's own large body, which is released before the
// copy.
int SipMsg_setContent(SipMsg *pMsg, const char *pText, uint32_t length)
{
  const SipHeader *cl = SipMsg_constHeader(pMsg, SIP_HDR_CONTENT_LENGTH);
  // A Content-Length that was decoded can shorten the body but not lengthen it: with a header of
  // 10 and 15 bytes at hand 10 are kept; with a header of 20 all 15 are.
  if (cl && (cl->flags & 1) && cl->u.number < length)
    length = cl->u.number;
  if (!pText)
    length = 0;
  if (length == 0) {
    releaseBody(pMsg);
    pMsg->pBody = nullptr;
    pMsg->contentLength = 0;
    return 0;
  }
  char *p = SipMsg_reserveContent(pMsg, length);
  if (!p)
    return -1;
  memcpy(p, pText, length);
  return static_cast<int>(length);
}

// Provides room for length bytes, already followed by a NUL, for the caller to fill. The length
// counts from this moment, so all the bytes must be written before the message is encoded or
// copied.
char *SipMsg_reserveContent(SipMsg *pMsg, uint32_t length)
{
  pMsg->pBody = nullptr;
  pMsg->contentLength = 0;
  char *p = bodyStorage(pMsg, length);
  if (!p) {
    // A body that does not fit is never cut: the message cannot be used.
    pMsg->bodyOverflow = 1;
    pMsg->invalid = 1;
    return nullptr;
  }
  pMsg->pBody = p;
  pMsg->contentLength = length;
  return p;
}

// For memory that may hold messages and is about to go away: releases the body blocks of all
// messages within the range. It takes a plain address because the blocks are filed by address.
void SipMsg_releaseRange(const void *p, size_t size)
{
  sipblock::messages().releaseRange(p, size);
}

// Number of message body blocks now held, over all messages.
size_t SipMsg_bodyBlocks(void)
{
  return sipblock::messages().count();
}

void *SipMsg::operator new(size_t size)
{
  return ::operator new(size);
}

// The blocks are released while the address still belongs to this message. After the free another
// message could already live there, and its block would be hit instead.
void SipMsg::operator delete(void *p) noexcept
{
  SipMsg_releaseRange(p, sizeof(SipMsg));
  ::operator delete(p);
}

// Decodes only a start line, from text that need not be NUL-terminated. Null or empty input
// returns false with the message untouched; otherwise the message is reset even if decoding fails.
// The reason for a failure is lost, as the lexer and its error pool are local.
bool SipMsg_decodeStartLineText(SipMsg *pMsg, const char *pText, int length)
{
  if (!pText || length <= 0)
    return false;
  char buf[1024];
  // One byte is kept for the NUL, so a line beyond 1023 characters is cut there before it is
  // decoded.
  if (length >= static_cast<int>(sizeof buf))
    length = static_cast<int>(sizeof buf) - 1;
  // Only the first line counts.
  int n = 0;
  while (n < length && pText[n] != '\r' && pText[n] != '\n')
    n++;
  memcpy(buf, pText, static_cast<size_t>(n));
  buf[n] = '\0';
  char errBuf[200];
  StrPool errPool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  Lexer lexer;
  SipTok_initLexer(&lexer, buf, n, &errPool);
  return decodeStartLine(pMsg, &lexer, false);
}

// Writes the whole message. Via, Call-ID and CSeq come first, then the remaining known headers in
// id order, the unknown ones, and the content headers with the body. An invalid message writes
// nothing; a failure later on can leave part of the message in the stream, so its contents count
// only when the result is true.
bool SipMsg_encode(const SipMsg *pMsg, Stream *pStream)
{
  const SipMsg *m = pMsg;
  Stream *s = pStream;
  if (!SipMsg_isValid(m)) {
    yv_log_warning(logModule(), "SipMsg_encode(): SIPMSG is not valid");
    return false;
  }
  if (m->contentLength != 0 && !m->pBody) {
    yv_log_warning(logModule(), "SipMsg_encode(): Content-Length %u without body",
                   m->contentLength);
    return false;
  }
  bool ok = putStartLine(m, s);
  if (!ok)
    return false;
  ok &= putHeader(m, SIP_HDR_VIA, s);
  ok &= putHeader(m, SIP_HDR_CALL_ID, s);
  ok &= putHeader(m, SIP_HDR_CSEQ, s);
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++) {
    // The first three have been written already. The two content headers come last, because they
    // depend on the body.
    if (id == SIP_HDR_VIA || id == SIP_HDR_CALL_ID || id == SIP_HDR_CSEQ ||
        id == SIP_HDR_CONTENT_LENGTH || id == SIP_HDR_CONTENT_TYPE)
      continue;
    ok &= putHeader(m, id, s);
  }
  for (uint32_t i = 0; i < m->numUnknown; i++) {
    ok &= SipText_put(s, m->unknown[i].pName);
    ok &= Stream_putString(s, ": ") != 0;
    ok &= SipText_put(s, m->unknown[i].pValue);
    ok &= Stream_putString(s, "\r\n") != 0;
  }
  // Content-Type is left out when there is no body, even if the header is present.
  if (m->contentLength != 0)
    ok &= putHeader(m, SIP_HDR_CONTENT_TYPE, s);
  // The length comes from contentLength and never from a Content-Length record, so it matches the
  // bytes that follow. An empty body still gives "Content-Length: 0" and the blank line.
  ok &= Stream_putString(s, "Content-Length: ") != 0;
  ok &= Stream_putUInt(s, m->contentLength) != 0;
  ok &= Stream_putString(s, "\r\n\r\n") != 0;
  if (m->contentLength != 0 && m->pBody)
    ok &= Stream_putBytes(s, m->pBody, static_cast<int>(m->contentLength)) != 0;
  return ok && Stream_getOverflow(s) == 0;
}

// Writes the start line and the chosen headers in the order of pIds, which ends with a negative id
// and may be null for the start line alone. Unlike SipMsg_encode it neither asks whether the
// message is valid nor adds a blank line. The length returned covers what was written, also after
// stopping early.
int SipMsg_encodeLines(const SipMsg *pMsg, const int *pIds, char *pBuf, int size)
{
  Stream s;
  Stream_initString(&s, pBuf, size);
  bool ok = putStartLine(pMsg, &s);
  for (; ok && pIds && *pIds >= 0; pIds++)
    if (validId(*pIds))
      ok &= putHeader(pMsg, *pIds, &s);
  return Stream_getLength(&s);
}

// ---------------------------------------------------------------- copies

bool SipMsg_copy(SipMsg *pDst, const SipMsg *pSrc)
{
  SipMsg_init(pDst, pSrc->bIsRequest != 0);
  bool ok = SipMsg_copyStartLineAndBody(pDst, pSrc);
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++) {
    int rec = pSrc->single[id];
    if (rec >= 0) {
      if (rec >= SIPMSG_MAX_RECORDS) {
        SIP_WARNING();
        continue;
      }
      // Records keep their index, so the lists can be taken over as they are. Records no longer
      // referenced stay counted as used in the copy too.
      pDst->single[id] = static_cast<int8_t>(rec);
      ok &= SipHeader_copy(pDst, &pDst->records[rec], pSrc, &pSrc->records[rec], id);
    }
    const SipMsgList &li = pSrc->list[id];
    pDst->list[id].count = li.count;
    pDst->list[id].joined = li.joined;
    for (uint32_t i = 0; i < li.count && i < SIPMSG_MAX_LIST_VALUES; i++) {
      int r = li.pos[i];
      pDst->list[id].pos[i] = static_cast<int8_t>(r);
      if (r < 0 || r >= SIPMSG_MAX_RECORDS) {
        SIP_WARNING();
        continue;
      }
      ok &= SipHeader_copy(pDst, &pDst->records[r], pSrc, &pSrc->records[r], id);
    }
  }
  // Set by hand, since the records above were filled without going through reserve. Headers added
  // later would otherwise overwrite them.
  pDst->recordsUsed = pSrc->recordsUsed;
  for (uint32_t i = 0; i < pSrc->numUnknown; i++)
    ok &= SipMsg_addUnknownHeader(pDst, pSrc->unknown[i].pName, pSrc->unknown[i].pValue);
  pDst->badReferTo = pSrc->badReferTo;
  pDst->invalid = !SipMsg_isValid(pSrc) || !ok || StrPool_hasError(&pDst->pool);
  return !pDst->invalid;
}

// Copies all but the headers and does not reset the destination, whose headers and pool contents
// stay. On failure the destination is marked invalid.
bool SipMsg_copyStartLineAndBody(SipMsg *pDst, const SipMsg *pSrc)
{
  StrPool *sp = poolOf(pSrc);
  bool ok = true;
  pDst->bIsRequest = pSrc->bIsRequest;
  pDst->major = pSrc->major;
  pDst->minor = pSrc->minor;
  pDst->statusCode = pSrc->statusCode;
  pDst->pReason = pSrc->pReason ? StrPool_add(&pDst->pool, pSrc->pReason) : nullptr;
  pDst->pMethod = pSrc->pMethod ? StrPool_add(&pDst->pool, pSrc->pMethod) : nullptr;
  if (pSrc->bIsRequest)
    ok &= SipUrl_copy(&pDst->requestUri, &pDst->pool, &pSrc->requestUri, sp);
  pDst->pBody = nullptr;
  pDst->contentLength = 0;
  if (pSrc->pBody && pSrc->contentLength) {
    // With both the same, bodyStorage would release the block that is about to be read, so a
    // message with a body copied onto itself is treated as a failure.
    char *body = pDst == pSrc ? nullptr : bodyStorage(pDst, pSrc->contentLength);
    if (body) {
      memcpy(body, pSrc->pBody, pSrc->contentLength);
      pDst->pBody = body;
      pDst->contentLength = pSrc->contentLength;
    } else {
      pDst->pool.bError = true;
    }
  } else {
    releaseBody(pDst);
  }
  pDst->bodyOverflow = pSrc->bodyOverflow;
  if (StrPool_hasError(&pDst->pool))
    pDst->invalid = 1;
  return ok && !StrPool_hasError(&pDst->pool);
}

// Replaces a single header but appends to a list header, so a list that must be replaced needs
// SipMsg_removeList first. A header absent from the source gives false and leaves the destination
// alone.
bool SipMsg_copyHeader(SipMsg *pDst, const SipMsg *pSrc, int id)
{
  if (!validId(id))
    return false;
  if (!kHeaders[id].list) {
    const SipHeader *src = SipMsg_constHeader(pSrc, id);
    if (!src)
      return false;
    // Removing first avoids the warning SipMsg_addHeader gives for a header that is still set. The
    // old record is not reused, so each replacement costs one more record.
    SipMsg_removeHeader(pDst, id);
    SipHeader *dst = SipMsg_addHeader(pDst, id);
    return dst && SipHeader_copy(pDst, dst, pSrc, src, id);
  }
  int n = SipMsg_count(pSrc, id);
  if (n == 0)
    return false;
  bool ok = true;
  for (int i = 0; i < n; i++)
    ok &= SipMsg_copyListValue(pDst, pSrc, id, i);
  if (pSrc->list[id].joined)
    pDst->list[id].joined = 1;
  return ok;
}

// pIds ends with a negative id. A missing or failed header turns the result false, but those after
// it are still copied.
bool SipMsg_copyHeaders(SipMsg *pDst, const SipMsg *pSrc, const int *pIds)
{
  bool ok = true;
  for (; pIds && *pIds >= 0; pIds++)
    ok &= SipMsg_copyHeader(pDst, pSrc, *pIds);
  return ok;
}

// pExclude has one byte per header id, non-zero to leave that header out; null leaves out none.
// Absent headers are passed over and do not count as failures.
bool SipMsg_copyHeadersExcept(SipMsg *pDst, const SipMsg *pSrc, const uint8_t *pExclude)
{
  bool ok = true;
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++)
    if (!(pExclude && pExclude[id]) && SipMsg_hasHeader(pSrc, id))
      ok &= SipMsg_copyHeader(pDst, pSrc, id);
  return ok;
}

// Appends value n of the source to the destination's list. If the list or the records are full,
// the destination also becomes invalid through SipMsg_addListValue.
bool SipMsg_copyListValue(SipMsg *pDst, const SipMsg *pSrc, int id, int n)
{
  const SipHeader *src = SipMsg_constListValue(pSrc, id, n);
  if (!src)
    return false;
  int pos = SipMsg_addListValue(pDst, id);
  if (pos < 0) {
    yv_log_warning(logModule(),
                   "SipMSg, could not copy MultiHeader, because it could no be added: %d", id);
    return false;
  }
  return SipHeader_copy(pDst, SipMsg_listValue(pDst, id, pos), pSrc, src, id);
}

// Appends Route values from the Record-Route values first up to but not including end. An empty
// range succeeds and adds nothing.
bool SipMsg_copyRouteFromRecordRoute(SipMsg *pDst, const SipMsg *pSrc, int first, int end,
                                     bool bReversed)
{
  int count = SipMsg_count(pSrc, SIP_HDR_RECORD_ROUTE);
  if (first < 0 || end > count || first > end)
    return false;
  bool ok = true;
  for (int k = 0; k < end - first; k++) {
    // Reversed, the range is walked from its end: for first 0 and end 3 the values 2, 1, 0 are
    // taken in that order.
    int i = bReversed ? end - 1 - k : first + k;
    const SipHeader *rr = SipMsg_constListValue(pSrc, SIP_HDR_RECORD_ROUTE, i);
    int pos = SipMsg_addListValue(pDst, SIP_HDR_ROUTE);
    if (!rr || pos < 0)
      return false;
    // The copy runs under the Record-Route id although the target is a Route record, so both
    // headers must keep their value in the same form.
    ok &= SipHeader_copy(pDst, SipMsg_listValue(pDst, SIP_HDR_ROUTE, pos), pSrc, rr,
                         SIP_HDR_RECORD_ROUTE);
  }
  return ok;
}

bool SipMsg_addRouteFromContact(SipMsg *pDst, const SipMsg *pSrc, int n)
{
  const SipHeader *c = SipMsg_constListValue(pSrc, SIP_HDR_CONTACT, n);
  if (!c || !(c->flags & 1))
    return false;
  int pos = SipMsg_addListValue(pDst, SIP_HDR_ROUTE);
  if (pos < 0)
    return false;
  SipHeader *r = SipMsg_listValue(pDst, SIP_HDR_ROUTE, pos);
  // Only the address is taken over, so the flags are set afresh and not copied; the Contact's
  // header parameters stay behind.
  r->flags = 1;
  return SipNameAddr_copy(&r->u.nameAddr, &pDst->pool, &c->u.nameAddr, poolOf(pSrc));
}

namespace
{

// Shared by the two functions below. The destination must be a request, and bit 1 of the value's
// flags must be set before its address is read.
bool requestUriFrom(SipMsg *pDst, const SipMsg *pSrc, int id, int n)
{
  const SipHeader *h = SipMsg_constListValue(pSrc, id, n);
  if (!pDst->bIsRequest || !h || !(h->flags & 1))
    return false;
  return SipUrl_copy(&pDst->requestUri, &pDst->pool, &h->u.nameAddr.url, poolOf(pSrc));
}

} // namespace

bool SipMsg_setRequestUriFromContact(SipMsg *pDst, const SipMsg *pSrc, int n)
{
  return requestUriFrom(pDst, pSrc, SIP_HDR_CONTACT, n);
}

bool SipMsg_setRequestUriFromRecordRoute(SipMsg *pDst, const SipMsg *pSrc, int n)
{
  return requestUriFrom(pDst, pSrc, SIP_HDR_RECORD_ROUTE, n);
}

void SipMsg_dump(const SipMsg *pMsg)
{
  // Static to keep 20000 bytes off the stack; calls share it and must not overlap.
  static char buf[20000];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  SipMsg_encode(pMsg, &s);
  fprintf(stderr, "%s\n", buf);
}

namespace
{

void dumpValue(const SipMsg *pMsg, const SipHeader *h, int id)
{
  char buf[4000];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  if (h)
    SipHeader_encode(pMsg, h, id, &s);
  fprintf(stderr, "%s\n", buf);
}

} // namespace

void SipMsg_dumpVia(const SipMsg *pMsg, int n)
{
  dumpValue(pMsg, SipMsg_constListValue(pMsg, SIP_HDR_VIA, n), SIP_HDR_VIA);
}

void SipMsg_dumpCSeq(const SipMsg *pMsg)
{
  dumpValue(pMsg, SipMsg_constHeader(pMsg, SIP_HDR_CSEQ), SIP_HDR_CSEQ);
}

// Prints the parameters and URL headers of a pool, then the pool itself. Entries of both blocks
// count as used when their name is set.
void Sip_dumpPool(StrPool *pPool)
{
  printf("----- Sip_dumpPool -----\n");
  int len = 0;
  SipParamEntry *p = SipParams_block(pPool);
  StrPool_findReserved(pPool, SIP_PARAM_BLOCK_KEY, &len);
  size_t used = 0;
  for (int i = 0; p && i < SIP_MAX_PARAMS; i++)
    used += p[i].pName != nullptr;
  printf("Param blocksize: %d, count %zu\n", len, used);
  for (int i = 0; p && i < SIP_MAX_PARAMS; i++)
    if (p[i].pName)
      printf("Param %s=%s\n", p[i].pName, p[i].pValue ? p[i].pValue : "NULL");
  SipParamEntry *h = SipParams_urlHeaderBlock(pPool);
  StrPool_findReserved(pPool, SIP_URL_HEADER_BLOCK_KEY, &len);
  used = 0;
  for (int i = 0; h && i < SIP_MAX_URL_HEADERS; i++)
    used += h[i].pName != nullptr;
  printf("Header blocksize: %d, count %zu\n", len, used);
  StrPool_dump(pPool);
}

// ---------------------------------------------------------------- header storage

SipHeader *SipMsg_addHeader(SipMsg *pMsg, int id)
{
  if (!validId(id))
    return nullptr;
  if (kHeaders[id].list) {
    int pos = SipMsg_addListValue(pMsg, id);
    return pos < 0 ? nullptr : SipMsg_listValue(pMsg, id, pos);
  }
  // A header that is already set is reported and then replaced; its old record stays used up.
  if (pMsg->single[id] >= 0) {
    yv_log_warning(logModule(), "unInited eHdrType: %d", id);
    SIP_WARNING();
  }
  if (pMsg->recordsUsed >= SIPMSG_MAX_RECORDS) {
    pMsg->invalid = 1;
    return nullptr;
  }
  int rec = static_cast<int>(pMsg->recordsUsed++);
  pMsg->single[id] = static_cast<int8_t>(rec);
  SipHeader_init(&pMsg->records[rec], id);
  return &pMsg->records[rec];
}

// Returns the position within the list, not the record index, for use with SipMsg_listValue. A
// wrong id gives -1 without harm to the message, while a full list or record array also marks it
// invalid.
int SipMsg_addListValue(SipMsg *pMsg, int id)
{
  if (!validId(id) || !kHeaders[id].list)
    return -1;
  if (pMsg->list[id].count >= SIPMSG_MAX_LIST_VALUES || pMsg->recordsUsed >= SIPMSG_MAX_RECORDS) {
    pMsg->invalid = 1;
    return -1;
  }
  // Both limits were checked just above, so reserve cannot fail here and its result is not needed.
  reserve(pMsg, id, nullptr);
  return static_cast<int>(pMsg->list[id].count) - 1;
}

SipHeader *SipMsg_header(SipMsg *pMsg, int id)
{
  return const_cast<SipHeader *>(SipMsg_constHeader(pMsg, id));
}

// For a list header this is the first value. Null means the header is absent, so callers have to
// test the result.
const SipHeader *SipMsg_constHeader(const SipMsg *pMsg, int id)
{
  if (!validId(id))
    return nullptr;
  if (kHeaders[id].list)
    return SipMsg_constListValue(pMsg, id, 0);
  int rec = pMsg->single[id];
  return rec >= 0 && rec < SIPMSG_MAX_RECORDS ? &pMsg->records[rec] : nullptr;
}

SipHeader *SipMsg_listValue(SipMsg *pMsg, int id, int n)
{
  return const_cast<SipHeader *>(SipMsg_constListValue(pMsg, id, n));
}

const SipHeader *SipMsg_constListValue(const SipMsg *pMsg, int id, int n)
{
  if (!validId(id) || !kHeaders[id].list || n < 0 ||
      static_cast<uint32_t>(n) >= pMsg->list[id].count)
    return nullptr;
  int rec = pMsg->list[id].pos[n];
  return rec >= 0 && rec < SIPMSG_MAX_RECORDS ? &pMsg->records[rec] : nullptr;
}

int SipMsg_count(const SipMsg *pMsg, int id)
{
  if (!validId(id))
    return 0;
  return kHeaders[id].list ? static_cast<int>(pMsg->list[id].count) : pMsg->single[id] >= 0;
}

bool SipMsg_hasHeader(const SipMsg *pMsg, int id)
{
  return SipMsg_count(pMsg, id) > 0;
}

// Closes the gap: removing position 0 from the records 4, 7, 9 leaves 7, 9 and -1. Later values
// move down by one, so a loop that removes several should run from the end. The record itself is
// not freed for reuse.
bool SipMsg_removeListValue(SipMsg *pMsg, int id, int n)
{
  if (!validId(id) || !kHeaders[id].list || n < 0 ||
      static_cast<uint32_t>(n) >= pMsg->list[id].count)
    return false;
  SipMsgList &li = pMsg->list[id];
  for (uint32_t i = static_cast<uint32_t>(n); i + 1 < li.count; i++)
    li.pos[i] = li.pos[i + 1];
  li.pos[--li.count] = -1;
  return true;
}

// Empties a list and returns how many values it had. The joined flag stays, and so do the used
// records.
int SipMsg_removeList(SipMsg *pMsg, int id)
{
  if (!validId(id) || !kHeaders[id].list)
    return 0;
  int old = static_cast<int>(pMsg->list[id].count);
  memset(pMsg->list[id].pos, -1, sizeof pMsg->list[id].pos);
  pMsg->list[id].count = 0;
  return old;
}

// Does nothing for list headers, which need SipMsg_removeList.
void SipMsg_removeHeader(SipMsg *pMsg, int id)
{
  if (validId(id) && !kHeaders[id].list)
    pMsg->single[id] = -1;
}

void SipMsg_setJoined(SipMsg *pMsg, int id, bool bJoined)
{
  if (validId(id) && kHeaders[id].list)
    pMsg->list[id].joined = bJoined ? 1 : 0;
}

int SipMsg_numVia(const SipMsg *pMsg)
{
  return SipMsg_count(pMsg, SIP_HDR_VIA);
}

// Checks the same five headers whose loss SipMsg_decodeHeaderLine can report as fatal.
bool SipMsg_hasMandatoryHeaders(const SipMsg *pMsg)
{
  return SipMsg_hasHeader(pMsg, SIP_HDR_FROM) && SipMsg_hasHeader(pMsg, SIP_HDR_TO) &&
         SipMsg_hasHeader(pMsg, SIP_HDR_CSEQ) && SipMsg_hasHeader(pMsg, SIP_HDR_CALL_ID) &&
         SipMsg_hasHeader(pMsg, SIP_HDR_VIA);
}

StrPool *SipMsg_pool(SipMsg *pMsg)
{
  return &pMsg->pool;
}

const char *SipMsg_addText(SipMsg *pMsg, const char *pText)
{
  if (!pText)
    return nullptr;
  return StrPool_add(&pMsg->pool, pText);
}

// Stores copies of both texts; a null value becomes an empty one. Too many entries or a null name
// mark the message invalid.
bool SipMsg_addUnknownHeader(SipMsg *pMsg, const char *pName, const char *pValue)
{
  if (pMsg->numUnknown >= SIPMSG_MAX_UNKNOWN || !pName) {
    pMsg->invalid = 1;
    return false;
  }
  SipParamEntry e = {StrPool_add(&pMsg->pool, pName),
                     StrPool_add(&pMsg->pool, pValue ? pValue : "")};
  if (!e.pName || !e.pValue)
    return false;
  pMsg->unknown[pMsg->numUnknown++] = e;
  return true;
}

// ---------------------------------------------------------------- accessors

int SipMsg_statusCode(const SipMsg *pMsg)
{
  if (pMsg->bIsRequest)
    SIP_WARNING();
  return pMsg->statusCode;
}

const char *SipMsg_reasonPhrase(const SipMsg *pMsg)
{
  if (pMsg->bIsRequest)
    SIP_WARNING();
  return pMsg->pReason;
}

// Takes any number without checking it; putStartLine reports values outside 100 to 699 when the
// message is written.
void SipMsg_setStatusCode(SipMsg *pMsg, int status)
{
  if (pMsg->bIsRequest)
    SIP_WARNING();
  pMsg->statusCode = static_cast<uint16_t>(status);
}

// A null reason clears the phrase and counts as success; false means that the text could not be
// stored.
bool SipMsg_setReasonPhrase(SipMsg *pMsg, const char *pReason)
{
  if (pMsg->bIsRequest)
    SIP_WARNING();
  pMsg->pReason = SipMsg_addText(pMsg, pReason);
  return !pReason || pMsg->pReason;
}

const char *SipMsg_requestMethod(const SipMsg *pMsg)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  return pMsg->pMethod;
}

// Unlike the reason phrase a method is required, so null clears it and returns false.
bool SipMsg_setMethod(SipMsg *pMsg, const char *pMethod)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  pMsg->pMethod = SipMsg_addText(pMsg, pMethod);
  return pMsg->pMethod != nullptr;
}

bool SipMsg_setMethodId(SipMsg *pMsg, int methodId)
{
  const char *name = SipMsg_methodName(methodId);
  return name && SipMsg_setMethod(pMsg, name);
}

SipUrl *SipMsg_requestUri(SipMsg *pMsg)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  return &pMsg->requestUri;
}

// This and the three functions after it answer null or 0 for a response without a warning, so they
// can be asked of either kind.
const char *SipMsg_requestUriUser(const SipMsg *pMsg)
{
  return pMsg->bIsRequest ? pMsg->requestUri.pUser : nullptr;
}

const char *SipMsg_requestUriHost(const SipMsg *pMsg)
{
  return pMsg->bIsRequest ? pMsg->requestUri.pHost : nullptr;
}

int SipMsg_requestUriParamCount(const SipMsg *pMsg)
{
  return pMsg->bIsRequest ? SipUrl_paramCount(&pMsg->requestUri) : 0;
}

int SipMsg_requestUriHeaderCount(const SipMsg *pMsg)
{
  return pMsg->bIsRequest ? SipUrl_headerCount(&pMsg->requestUri) : 0;
}

void SipMsg_removeRequestUriMethodParam(SipMsg *pMsg)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  SipUrl_removeMethodParam(&pMsg->requestUri, &pMsg->pool);
}

bool SipMsg_copyRequestUri(SipMsg *pDst, const SipMsg *pSrc)
{
  if (!pDst->bIsRequest || !pSrc->bIsRequest) {
    SIP_WARNING();
    return false;
  }
  return SipUrl_copy(&pDst->requestUri, &pDst->pool, &pSrc->requestUri, poolOf(pSrc));
}

// pUrlPool must be the pool that holds the texts and parameters of pUrl, since the copy is made
// from there into the message's pool.
bool SipMsg_setRequestUri(SipMsg *pMsg, const SipUrl *pUrl, StrPool *pUrlPool)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  return SipUrl_copy(&pMsg->requestUri, &pMsg->pool, pUrl, pUrlPool);
}

bool SipMsg_getRequestUri(const SipMsg *pMsg, SipUrl *pUrl, StrPool *pUrlPool)
{
  if (!pMsg->bIsRequest)
    SIP_WARNING();
  return SipUrl_copy(pUrl, pUrlPool, &pMsg->requestUri, poolOf(pMsg));
}

bool SipMsg_compareRequestUri(const SipMsg *pMsg, const SipUrl *pUrl, StrPool *pUrlPool)
{
  return SipUrl_compare(&pMsg->requestUri, poolOf(pMsg), pUrl, pUrlPool);
}

// A response has no method of its own, so the one in its CSeq is used; null when that header is
// missing.
const char *SipMsg_method(const SipMsg *pMsg)
{
  if (pMsg->bIsRequest)
    return pMsg->pMethod;
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  return c ? c->u.cseq.pMethod : nullptr;
}

int SipMsg_methodIdOf(const SipMsg *pMsg)
{
  return SipMsg_methodId(SipMsg_method(pMsg));
}

// Reads the CSeq even for a request, so the result can be compared with that of SipMsg_methodIdOf.
// A missing header and an unknown method both give -1.
int SipMsg_cseqMethodId(const SipMsg *pMsg)
{
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  return c ? SipMsg_methodId(c->u.cseq.pMethod) : -1;
}

// Changes only the method of a CSeq that must already exist; its number stays.
bool SipMsg_setCSeqMethodId(SipMsg *pMsg, int methodId)
{
  SipHeader *c = SipMsg_header(pMsg, SIP_HDR_CSEQ);
  const char *name = SipMsg_methodName(methodId);
  if (!c || !name)
    return false;
  c->u.cseq.pMethod = SipMsg_addText(pMsg, name);
  c->flags |= 1;
  return c->u.cseq.pMethod != nullptr;
}

const char *SipMsg_fromDisplayName(const SipMsg *pMsg)
{
  const SipHeader *f = SipMsg_constHeader(pMsg, SIP_HDR_FROM);
  return f ? f->u.nameAddr.pDisplayName : nullptr;
}

bool SipMsg_compareCSeq(const SipMsg *pMsg, const SipHeader *pCSeq)
{
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  return c && pCSeq && SipHeader_compareCSeq(c, pCSeq);
}

bool SipMsg_compareVia(const SipMsg *pMsg, int n, const SipHeader *pVia, StrPool *pViaPool)
{
  const SipHeader *v = SipMsg_constListValue(pMsg, SIP_HDR_VIA, n);
  return v && pVia && SipHeader_compareVia(v, poolOf(pMsg), pVia, pViaPool);
}

// Maps the transport name without regard to case, so "tls" gives SIP_TRANSPORT_TLS. A missing Via
// or name is logged, whereas any other name gives SIP_TRANSPORT_UNDEF silently.
int SipMsg_viaTransport(const SipMsg *pMsg, int n)
{
  const SipHeader *v = SipMsg_constListValue(pMsg, SIP_HDR_VIA, n);
  if (!v) {
    yv_log_warning(logModule(), "Not enough Via lines in SipMsg for Via header %d", n);
    return SIP_TRANSPORT_UNDEF;
  }
  const char *t = v->u.via.pTransport;
  if (!t) {
    yv_log_warning(logModule(), "Protocol for SipMsg via header %d is NULL", n);
    return SIP_TRANSPORT_UNDEF;
  }
  if (g_ascii_strcasecmp(t, "TCP") == 0)
    return SIP_TRANSPORT_TCP;
  if (g_ascii_strcasecmp(t, "TLS") == 0)
    return SIP_TRANSPORT_TLS;
  if (g_ascii_strcasecmp(t, "UDP") == 0)
    return SIP_TRANSPORT_UDP;
  return SIP_TRANSPORT_UNDEF;
}

bool SipMsg_setViaTransport(SipMsg *pMsg, int n, int transport)
{
  SipHeader *v = SipMsg_listValue(pMsg, SIP_HDR_VIA, n);
  const char *name = transport == SIP_TRANSPORT_TCP   ? "TCP"
                     : transport == SIP_TRANSPORT_TLS ? "TLS"
                     : transport == SIP_TRANSPORT_UDP ? "UDP"
                                                      : nullptr;
  if (!v) {
    yv_log_warning(logModule(), "Not enough Via lines in SipMsg for Via header %d", n);
    return false;
  }
  // The order matters: for an unknown transport the test ends at the missing name and the old text
  // stays, while a failed pool add leaves pTransport null.
  if (!name || !(v->u.via.pTransport = SipMsg_addText(pMsg, name))) {
    yv_log_warning(logModule(), "Unable to set via header %d to proto %d", n, transport);
    return false;
  }
  v->flags |= 2;
  return true;
}

// Either output pointer may be null if not wanted. A missing header gives a null tag.
void SipMsg_tags(const SipMsg *pMsg, const char **ppFromTag, const char **ppToTag)
{
  const SipHeader *f = SipMsg_constHeader(pMsg, SIP_HDR_FROM);
  const SipHeader *t = SipMsg_constHeader(pMsg, SIP_HDR_TO);
  if (ppFromTag)
    *ppFromTag = f ? SipParamList_value(&f->params, poolOf(pMsg), "tag", false) : nullptr;
  if (ppToTag)
    *ppToTag = t ? SipParamList_value(&t->params, poolOf(pMsg), "tag", false) : nullptr;
}

void SipMsg_localRemoteTags(const SipMsg *pMsg, bool bReceived, const char **ppLocal,
                            const char **ppRemote)
{
  const char *from, *to;
  SipMsg_tags(pMsg, &from, &to);
  // Our own From tag is local on requests we send and on responses we receive.
  bool fromIsLocal = pMsg->bIsRequest ? !bReceived : bReceived;
  // For a received request fromIsLocal is false, so local gets the To tag and remote the From tag;
  // for a received response it is the other way round.
  if (ppLocal)
    *ppLocal = fromIsLocal ? from : to;
  if (ppRemote)
    *ppRemote = fromIsLocal ? to : from;
}

bool SipMsg_matchDialog(const SipMsg *pMsg, const char *pCallId, const char *pLocalTag,
                        const char *pRemoteTag)
{
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CALL_ID);
  if (!c || !SipTok_equal(c->u.pText, pCallId, true))
    return false;
  // The message is a received one: which tag is ours follows from its kind. Either way
  // round would let a request of a call to oneself reach the other end's dialog.
  const char *local, *remote;
  SipMsg_localRemoteTags(pMsg, true, &local, &remote);
  // A tag missing on either side matches, so a first request without a To tag can still be matched
  // by Call-ID and the remote tag. Tags that are both present must agree exactly, case included.
  auto tagOk = [](const char *a, const char *b) { return !a || !b || strcmp(a, b) == 0; };
  return tagOk(local, pLocalTag) && tagOk(remote, pRemoteTag);
}

// ---------------------------------------------------------------- name tables

const char *SipMsg_headerName(int id)
{
  return validId(id) ? kHeaders[id].name : nullptr;
}

namespace
{

constexpr unsigned char lowerAscii(unsigned char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Known names chained by length and first letter, each chain in id order; built at compile
// time, so a lookup compares one or two names at most.
constexpr int kMaxNameLen = 32;
// head gives the first id for a name length and letter, next the following id in the same chain;
// -1 ends a chain. Ids are held as int8_t.
struct NameIndex {
  int8_t head[kMaxNameLen][32];
  int8_t next[SIPMSG_NUM_HEADERS];
};

constexpr NameIndex kNameIndex = [] {
  NameIndex x{};
  for (auto &row : x.head)
    for (auto &h : row)
      h = -1;
  // Each id is put at the front of its chain, so counting down leaves the lowest id first. A name
  // like "Via" lands in head[3][22], as 'v' is 118 and 118 & 31 is 22.
  for (int id = SIPMSG_NUM_HEADERS - 1; id >= 0; id--) {
    int8_t &h = x.head[kHeaders[id].len][lowerAscii(kHeaders[id].name[0]) & 31];
    x.next[id] = h;
    h = static_cast<int8_t>(id);
  }
  return x;
}();

// SipMsg_headerId refuses lengths from 32 on before it looks anything up, so a longer name in the
// table could never be found.
static_assert([] {
  for (const auto &h : kHeaders)
    if (h.len >= kMaxNameLen)
      return false;
  return true;
}());

} // namespace

// Finds a header by its full name without regard to case; pText needs no NUL. Compact forms are
// not handled here.
int SipMsg_headerId(const char *pText, int len)
{
  if (!pText || len <= 0 || len >= kMaxNameLen)
    return -1;
  const unsigned char first = lowerAscii(static_cast<unsigned char>(pText[0]));
  for (int id = kNameIndex.head[len][first & 31]; id >= 0; id = kNameIndex.next[id]) {
    const char *name = kHeaders[id].name;
    // The masked letter is not unique: '!' (33) and 'a' (97) both give 1. The loop below starts at
    // the second character, so this test alone settles the first.
    if (lowerAscii(static_cast<unsigned char>(name[0])) != first)
      continue;
    int i = 1;
    while (i < len && lowerAscii(static_cast<unsigned char>(name[i])) ==
                          lowerAscii(static_cast<unsigned char>(pText[i])))
      i++;
    if (i == len)
      return id;
  }
  return -1;
}

// The table must hold its compact letters in lower case, since only the letter asked for is
// lowered. The test for a non-zero entry keeps a NUL letter from matching headers that have no
// compact form.
int SipMsg_compactHeaderId(char letter)
{
  char c = g_ascii_tolower(letter);
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++)
    if (kHeaders[id].compact && kHeaders[id].compact == c)
      return id;
  return -1;
}

bool SipMsg_isListHeader(int id)
{
  return id >= 0 && id < SIPMSG_NUM_HEADERS && kHeaders[id].list;
}

const char *SipMsg_methodName(int id)
{
  return id >= 0 && id < SIPMSG_NUM_METHODS ? kMethods[id] : nullptr;
}

// Ignores case, so "invite" gives 0. A null name gives -1, which lets callers pass on a method
// that may be missing.
int SipMsg_methodId(const char *pName)
{
  for (int i = 0; pName && i < SIPMSG_NUM_METHODS; i++)
    if (g_ascii_strcasecmp(kMethods[i], pName) == 0)
      return i;
  return -1;
}

void SipMsg_setDecodeWarnings(bool bOn)
{
  gDecodeWarnings = bOn;
}

bool SipMsg_setAllowed(const char *pMethod, bool bOn)
{
  return setCapability(gAllowed, G_N_ELEMENTS(gAllowed), pMethod, bOn);
}

bool SipMsg_isAllowed(const char *pMethod)
{
  return getCapability(gAllowed, G_N_ELEMENTS(gAllowed), pMethod);
}

bool SipMsg_setSupported(const char *pOption, bool bOn)
{
  return setCapability(gSupported, G_N_ELEMENTS(gSupported), pOption, bOn);
}

bool SipMsg_isSupported(const char *pOption)
{
  return getCapability(gSupported, G_N_ELEMENTS(gSupported), pOption);
}

// The text is static: it stays valid for the life of the process and is not to be freed.
const char *SipMsg_productId(void)
{
  buildProduct();
  return gProduct;
}

// The message buffers and process records of the SIP machines hold SipMsg and body records.
extern "C" void fsm_releasingMemory(void *p, size_t size)
{
  // Has to run while the range still belongs to its old owner, because the blocks are found by
  // address.
  SipBlock_releaseRange(p, size);
}
