// Value codecs of the known headers, one per value kind.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include "sipmsg.h"
#include "siptext.h"
#include "siptok.h"

namespace
{

// What the codecs need to know of one header: how its value is laid out, and which parameter table
// goes to the parameter decoder.
struct HeaderInfo {
  SipHeaderKind kind;
  const SipParamTable *table;
};

// Indexed by header id, so the rows of sipheaders.def must stand in the order of the SIP_HDR_ ids.
// The macro picks kind and table from each row and drops the rest.
const HeaderInfo kInfo[SIPMSG_NUM_HEADERS] = {
#define SIP_HEADER(id, e, name, compact, list, kind, table) {kind, table},
#include "sipheaders.def"
#undef SIP_HEADER
};

// The encoders take a const message, but the URL and parameter functions they call want a writable
// pool pointer; this is the one place where the const is cast away.
StrPool *poolOf(const SipMsg *m)
{
  return const_cast<StrPool *>(&m->pool);
}

// Stores an error text and returns false, so that a decoder can leave with "return fail(...)". A
// null text, as tokenError and numberError give for ids they do not list, becomes a general
// message.
bool fail(Lexer *l, const char *text)
{
  if (text)
    Lexer_storeError(l, "%s", text);
  else
    Lexer_storeError(l, "Invalid value");
  return false;
}

// A token into the pool.
bool getToken(SipMsg *m, Lexer *l, int tok, const char **out, const char *err)
{
  char *t;
  int n;
  if (Lexer_get(l, tok, &t, &n, false) != tok)
    return fail(l, err);
  return SipText_store(l, &m->pool, t, n, out);
}

// Reads an unsigned decimal number of at most max. Missing digits and a value that is too large
// share the caller's error text.
bool getNumber(Lexer *l, uint32_t max, uint32_t *out, const char *err)
{
  char *t;
  int n;
  if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS || !SipText_toU32(t, n, max, out))
    return fail(l, err);
  return true;
}

// Takes the whitespace that must stand between two fields of a value.
bool getLws(Lexer *l, const char *err)
{
  if (Lexer_get(l, SIPTOK_LWS, nullptr, nullptr, false) != SIPTOK_LWS)
    return fail(l, err);
  return true;
}

// Peeks, so the lexer stays where it is.
bool atEol(Lexer *l)
{
  return Lexer_peek(l, SIPTOK_EOL, nullptr, nullptr) == SIPTOK_EOL;
}

// "a/b" read as two tokens around a slash, kept as one text without whitespace.
bool getSlashPair(SipMsg *m, Lexer *l, const char **out, const char *errBefore,
                  const char *errSlash, const char *errAfter)
{
  // Both tokens are spans in the lexer's text, held as pointer and length until they are joined in
  // the pool.
  char *a, *b;
  int na, nb;
  if (Lexer_get(l, SIPTOK_TOKEN, &a, &na, false) != SIPTOK_TOKEN)
    return fail(l, errBefore);
  if (Lexer_get(l, SIPTOK_SLASH, nullptr, nullptr, false) != SIPTOK_SLASH)
    return fail(l, errSlash);
  if (Lexer_get(l, SIPTOK_TOKEN, &b, &nb, false) != SIPTOK_TOKEN)
    return fail(l, errAfter);
  *out = StrPool_addJoined(&m->pool, a, na, '/', b, nb);
  return *out != nullptr;
}

// Reads word or word@word and stores it as one text. The parts are checked through the lexer, but
// what is stored is the span from the first byte to the position reached, so "a1b2@host" is kept
// in one piece with its '@'.
bool getCallIdText(SipMsg *m, Lexer *l, const char **out, const char *errFirst,
                   const char *errSecond)
{
  const int start = Lexer_getPos(l);
  if (Lexer_get(l, SIPTOK_WORD, nullptr, nullptr, false) != SIPTOK_WORD)
    return fail(l, errFirst);
  // The second word is asked for only after an '@' was taken; without one the identifier ends at
  // the first word.
  if (Lexer_get(l, '@', nullptr, nullptr, false) == '@' &&
      Lexer_get(l, SIPTOK_WORD, nullptr, nullptr, false) != SIPTOK_WORD)
    return fail(l, errSecond);
  return SipText_store(l, &m->pool, l->pBuf + start, Lexer_getPos(l) - start, out);
}

// Accepts a host name, an IPv4 address or a bracketed IPv6 reference. A result below
// FIRST_USER_TOK means that none of the three forms matched.
bool getHost(SipMsg *m, Lexer *l, const char **out, const char *err)
{
  static const int forms[] = {SIPTOK_HOSTNAME, SIPTOK_IPV4, SIPTOK_IPV6REF, 0};
  char *t;
  int n;
  if (Lexer_mGet(l, forms, &t, &n, false) < FIRST_USER_TOK)
    return fail(l, err);
  return SipText_store(l, &m->pool, t, n, out);
}

// Reads digits with an optional fraction: "12", "12.5" and ".5" pass, while "12." and an empty
// text are refused. The digits are gathered in a string because the conversion needs a terminated
// text, and the lexer gives spans.
bool getFloat(Lexer *l, double *out)
{
  // Read as text and converted once, correctly rounded: summing digit by digit drifts on long
  // numbers, and the value would then not survive its own encoding.
  char *t;
  int n;
  std::string text;
  if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) == SIPTOK_DIGITS)
    text.assign(t, static_cast<size_t>(n));
  if (Lexer_get(l, '.', nullptr, nullptr, false) == '.') {
    if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS)
      return false;
    text += '.';
    text.append(t, static_cast<size_t>(n));
  }
  if (text.empty())
    return false;
  char *end = nullptr;
  // g_ascii_strtod takes '.' as the decimal point in any locale; plain strtod follows the process
  // locale and could stop at the point.
  const double v = g_ascii_strtod(text.c_str(), &end);
  *out = v;
  // The conversion must have used the whole text, and a run of digits too long for a double, which
  // becomes infinite, is refused. *out is already written by then, so callers must go by the
  // result.
  return end == text.c_str() + text.size() && std::isfinite(v);
}

// Error text for a header holding a single token; null makes fail use its general text.
const char *tokenError(int id)
{
  switch (id) {
  case SIP_HDR_ALLOW:
    return "Invalid Allow method";
  case SIP_HDR_PROXY_REQUIRE:
    return "Invalid Proxy-Require option";
  case SIP_HDR_UNSUPPORTED:
    return "Invalid Unsupported option";
  case SIP_HDR_REQUIRE:
    return "Invalid Require option";
  case SIP_HDR_ALLOW_EVENTS:
    return "Invalid Accept content";
  case SIP_HDR_SUPPORTED:
    return "Invalid Supported option";
  default:
    return nullptr;
  }
}

// The same for headers holding a single number.
const char *numberError(int id)
{
  switch (id) {
  case SIP_HDR_CONTENT_LENGTH:
    return "Invalid Content-Length size";
  case SIP_HDR_MAX_FORWARDS:
    return "Invalid characters in Max-Forwards hops";
  case SIP_HDR_RETRY_AFTER:
    return "No delta-seconds in retry-after";
  case SIP_HDR_EXPIRES:
    return "No delta-seconds in expires";
  case SIP_HDR_MIN_EXPIRES:
    return "No delta-seconds in Min-Expires";
  case SIP_HDR_FLOW_TIMER:
    return "No delta-seconds in Flow-Timer";
  case SIP_HDR_RSEQ:
    return "Invalid RSeq size";
  case SIP_HDR_MIN_SE:
    return "No delta-seconds in Min-SE";
  default:
    return nullptr;
  }
}

// Accept values keep their media-range parameters inside the text, so that the values after
// them on the same line are not lost.
bool decodeAccept(SipMsg *m, SipHeader *h, Lexer *l)
{
  // The value is rebuilt in a local buffer piece by piece and stored once at the end. For
  // "text/html;level=1" the length grows from 9 over 15 to 17.
  char *a, *b;
  int na, nb;
  if (Lexer_get(l, SIPTOK_TOKEN, &a, &na, false) != SIPTOK_TOKEN)
    return fail(l, "Error before / in Accept");
  if (Lexer_get(l, SIPTOK_SLASH, nullptr, nullptr, false) != SIPTOK_SLASH)
    return fail(l, "Missing / in Accept");
  if (Lexer_get(l, SIPTOK_TOKEN, &b, &nb, false) != SIPTOK_TOKEN)
    return fail(l, "Error after / in Accept");
  char buf[1024];
  // snprintf returns the length the full text would have had, so a len of sizeof buf or more means
  // the text was cut. That ends the loop and is refused after it, so a shortened value is not
  // stored.
  int len = snprintf(buf, sizeof buf, "%.*s/%.*s", na, a, nb, b);
  while (len > 0 && len < static_cast<int>(sizeof buf) &&
         Lexer_get(l, SIPTOK_SEMI, nullptr, nullptr, false) == SIPTOK_SEMI) {
    char *pn, *pv = nullptr;
    int nn, nv = 0;
    if (Lexer_get(l, SIPTOK_TOKEN, &pn, &nn, false) != SIPTOK_TOKEN)
      return fail(l, "Parameter ID contained illegal characters");
    len += snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ";%.*s", nn, pn);
    if (Lexer_get(l, SIPTOK_EQUAL, nullptr, nullptr, false) == SIPTOK_EQUAL) {
      static const int forms[] = {SIPTOK_TOKEN, SIPTOK_QUOTEDSTRING, 0};
      if (Lexer_mGet(l, forms, &pv, &nv, false) < FIRST_USER_TOK)
        return fail(l, "Parameter value contained illegal characters");
      // The name just added may already have overrun the buffer. The remaining size would then
      // wrap around to a huge unsigned number, so the value is read from the line but not
      // appended.
      if (len < static_cast<int>(sizeof buf))
        len += snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "=%.*s", nv, pv);
    }
  }
  if (len <= 0 || len >= static_cast<int>(sizeof buf))
    return fail(l, "Accept value too long");
  if (!SipText_store(l, &m->pool, buf, len, &h->u.pText))
    return false;
  h->flags |= 1;
  return true;
}

// Decodes a leading text followed by parameters. The cases differ in how the text is read; most
// then share the end of the function, which marks the text as present and reads the parameters
// with the header's own table. The authentication headers return early because their parameters
// have a decoder of their own.
bool decodeTokenParams(SipMsg *m, SipHeader *h, int id, Lexer *l)
{
  const SipParamTable *table = kInfo[id].table;
  switch (id) {
  case SIP_HDR_CONTENT_TYPE:
    if (!getSlashPair(m, l, &h->u.pText, "Bad extension", "Missing / in content-type",
                      "Bad extension"))
      return false;
    break;
  case SIP_HDR_WWW_AUTHENTICATE:
  case SIP_HDR_PROXY_AUTHENTICATE:
  case SIP_HDR_AUTHORIZATION:
  case SIP_HDR_PROXY_AUTHORIZATION:
  case SIP_HDR_AUTHENTICATION_INFO: {
    // Authentication-Info carries no scheme: a token followed by '=' starts the parameters.
    int pos = -1, n = 0;
    // Two peeks, the second starting where the first token ended, tell a scheme from a parameter
    // name without taking anything. In "Digest realm=..." no '=' follows the first token, so it is
    // a scheme; in "nextnonce=..." one does, so it is a parameter.
    Lexer_peek(l, SIPTOK_TOKEN, &pos, &n);
    bool scheme = n > 0 && Lexer_peek(l, SIPTOK_EQUAL, &pos, nullptr) != SIPTOK_EQUAL;
    // The other four headers must have a scheme, so for them the token is read whatever the peek
    // found.
    if (scheme || id != SIP_HDR_AUTHENTICATION_INFO) {
      if (!getToken(m, l, SIPTOK_TOKEN, &h->u.pText,
                    "Missing challenge / auth-type in Authenticate"))
        return false;
    }
    // Without a scheme the text is still null from SipHeader_init and the bit stays clear. This is
    // why the header has to be initialised before it is decoded.
    h->flags |= h->u.pText ? 1 : 0;
    return SipAuthParams_decode(&h->params, l, &m->pool);
  }
  // The value starts with a Call-ID, so it is read by the same rules as the Call-ID header; what
  // follows are parameters.
  case SIP_HDR_REPLACES:
    if (!getCallIdText(m, l, &h->u.pText, "Invalid initial part of Call-ID in replaces",
                       "Invalid token after @ in Call-ID"))
      return false;
    break;
  case SIP_HDR_REASON: {
    // The lexer may report SIP and Q.850 as token kinds of their own, so they are listed beside
    // the general token.
    static const int forms[] = {SIPTOK_SIP, SIPTOK_Q850, SIPTOK_TOKEN, 0};
    char *t;
    int n;
    if (Lexer_mGet(l, forms, &t, &n, false) < FIRST_USER_TOK)
      return fail(l, "Invalid Reason protocol");
    if (!SipText_store(l, &m->pool, t, n, &h->u.pText))
      return false;
    break;
  }
  case SIP_HDR_EVENT:
    if (!getToken(m, l, SIPTOK_TOKEN, &h->u.pText, "Invalid Event method"))
      return false;
    break;
  default:
    if (!getToken(m, l, SIPTOK_TOKEN, &h->u.pText, nullptr))
      return false;
    break;
  }
  // Set before the parameters are read: after a failure in them the bit is on although the header
  // was refused, so the return value decides.
  h->flags |= 1;
  return SipParamList_decode(&h->params, l, &m->pool, table);
}

} // namespace

// An id outside the table counts as plain text, so callers need no range check of their own.
SipHeaderKind SipMsg_headerKind(int id)
{
  return id >= 0 && id < SIPMSG_NUM_HEADERS ? kInfo[id].kind : SIPKIND_TEXT;
}

// Puts a header record into its empty state. Decoding and copying build on it: flags start at zero
// and are only added to while decoding, and absent texts are null.
void SipHeader_init(SipHeader *pHdr, int id)
{
  // Cleared in pieces of at most 64 bytes: those compile to a few wide stores, where one
  // memset of the whole record became a string instruction slower than the rest of the init.
  static_assert(sizeof *pHdr > 64 && sizeof *pHdr <= 128);
  memset(pHdr, 0, 64);
  memset(reinterpret_cast<char *>(pHdr) + 64, 0, sizeof *pHdr - 64);
  // The record is already cleared here, so even an unknown id leaves it in a defined state.
  if (id < 0 || id >= SIPMSG_NUM_HEADERS) {
    SIP_WARNING();
    return;
  }
  // These kinds have fields whose empty value is not all zero bits, or that have their own
  // initialiser.
  switch (kInfo[id].kind) {
  case SIPKIND_NAMEADDR:
  case SIPKIND_CONTACT:
    SipUrl_init(&pHdr->u.nameAddr.url);
    break;
  case SIPKIND_WARNING:
    // -1 stands for no port, because 0 is accepted as a port by the decoder and written by the
    // encoder.
    pHdr->u.warning.port = -1;
    break;
  default:
    break;
  }
}

// Reads an address in one of its forms: a quoted name with <url>, <url> alone, a bare URL, or a
// name of plain tokens with <url>. The first two show themselves at the first token; the last two
// both start with a token and are told apart by the byte after it. A null pParams leaves anything
// after the address unread.
bool SipNameAddr_decode(SipMsg *pMsg, SipNameAddr *pNa, SipParamList *pParams, Lexer *pLexer,
                        const SipParamTable *pTable)
{
  Lexer *l = pLexer;
  char *t;
  int n;
  // Cleared first, because two of the forms have no display name and must not leave an earlier one
  // behind.
  pNa->pDisplayName = nullptr;
  pNa->iDisplayNameLen = 0;
  SipUrl_init(&pNa->url);
  if (Lexer_peek(l, SIPTOK_QUOTEDSTRING, nullptr, nullptr) == SIPTOK_QUOTEDSTRING) {
    Lexer_get(l, SIPTOK_QUOTEDSTRING, &t, &n, false);
    // The name is kept with its length, which the encoder and the copy use instead of searching
    // for its end.
    if (!SipText_storeUnquoted(l, &pMsg->pool, t, n, &pNa->pDisplayName, &pNa->iDisplayNameLen))
      return false;
    if (Lexer_get(l, SIPTOK_LAQUOT, nullptr, nullptr, false) != SIPTOK_LAQUOT)
      return fail(l, "Missing < after quoted-string");
    if (!SipUrl_decode(&pNa->url, l, &pMsg->pool, SIPURL_FULL))
      return false;
    if (Lexer_get(l, SIPTOK_RAQUOT, nullptr, nullptr, false) != SIPTOK_RAQUOT)
      return fail(l, "Missing > after URL");
  } else if (Lexer_get(l, SIPTOK_LAQUOT, nullptr, nullptr, false) == SIPTOK_LAQUOT) {
    if (!SipUrl_decode(&pNa->url, l, &pMsg->pool, SIPURL_FULL))
      return false;
    if (Lexer_get(l, SIPTOK_RAQUOT, nullptr, nullptr, false) != SIPTOK_RAQUOT)
      return fail(l, "Missing > after URL");
  } else {
    const int start = Lexer_getPos(l);
    int pos = -1, len = 0;
    if (Lexer_peek(l, SIPTOK_TOKEN, &pos, &len) != SIPTOK_TOKEN)
      return fail(l, "Rubbish in Name-Addr");
    // A space, a tab, a line break or '<' after the first token means a display name. In
    // "sip:bob@host" the byte is ':', so it is a URL; in "Bob <sip:bob@host>" it is a space. At
    // the end of the text '\0' stands in and leads to the URL branch.
    char next = pos < l->iBufSize ? l->pBuf[pos] : '\0';
    if (next != ' ' && next != '\t' && next != '<' && next != '\r' && next != '\n') {
      // A bare URL: its ';' parameters belong to the header.
      if (!SipUrl_decode(&pNa->url, l, &pMsg->pool, SIPURL_ADDRSPEC))
        return false;
      // URL headers are allowed only inside angle brackets.
      if (Lexer_peek(l, '?', nullptr, nullptr) == '?')
        return fail(l, "URL headers need angle brackets");
    } else {
      // Looks ahead over the tokens of the name until '<' follows; end stays behind the last
      // accepted token. For "Bob Lee <sip:...>" it goes from 3 to 7.
      int end = pos;
      for (;;) {
        // A peek may move the position it is given, so each try starts from a fresh copy of end.
        int p2 = end;
        if (Lexer_peek(l, SIPTOK_LAQUOT, &p2, nullptr) == SIPTOK_LAQUOT)
          break;
        p2 = end;
        Lexer_peek(l, SIPTOK_LWS, &p2, nullptr);
        // Two tokens need whitespace between them. The check also makes every further round move
        // end forward, so the loop comes to an end.
        if (p2 == end || Lexer_peek(l, SIPTOK_TOKEN, &p2, nullptr) != SIPTOK_TOKEN)
          return fail(l, "Rubbish display-name");
        end = p2;
      }
      // The display name is the tokens with the whitespace between them, folds removed.
      char buf[4096];
      // Only the CR and LF of a fold are dropped, not the space after them: "Bob\r\n Lee" becomes
      // "Bob Lee". The text is stored by length, so a name may fill the whole buffer without room
      // for a NUL.
      int k = 0;
      for (int i = start; i < end; i++) {
        char c = l->pBuf[i];
        if (c == '\r' || c == '\n')
          continue;
        if (k >= static_cast<int>(sizeof buf))
          return fail(l, "Display name too long");
        buf[k++] = c;
      }
      if (!SipText_store(l, &pMsg->pool, buf, k, &pNa->pDisplayName))
        return false;
      pNa->iDisplayNameLen = k;
      // The search above only peeked, so the lexer still stands at the start of the name and is
      // moved past it here.
      Lexer_setPos(l, end);
      if (Lexer_get(l, SIPTOK_LAQUOT, nullptr, nullptr, false) != SIPTOK_LAQUOT)
        return fail(l, "Missing <");
      if (!SipUrl_decode(&pNa->url, l, &pMsg->pool, SIPURL_FULL))
        return false;
      if (Lexer_get(l, SIPTOK_RAQUOT, nullptr, nullptr, false) != SIPTOK_RAQUOT)
        return fail(l, "Missing >");
    }
  }
  // These are the parameters after the address. Those inside the angle brackets were already taken
  // by the URL decoder.
  return pParams ? SipParamList_decode(pParams, l, &pMsg->pool, pTable) : true;
}

// Writes the angle brackets even when the address was read bare, so that URL parameters cannot be
// taken for header parameters. Writing goes on after a failure and the result tells of it at the
// end, so after false the stream may hold part of the value.
bool SipNameAddr_encode(const SipNameAddr *pNa, StrPool *pPool, Stream *pStream)
{
  bool ok = true;
  if (pNa->pDisplayName) {
    ok &= SipText_putQuoted(pStream, pNa->pDisplayName, pNa->iDisplayNameLen);
    ok &= Stream_putString(pStream, " <") != 0;
  } else {
    ok &= Stream_putChar(pStream, '<') != 0;
  }
  ok &= SipUrl_encode(&pNa->url, pPool, pStream, true);
  ok &= Stream_putChar(pStream, '>') != 0;
  return ok;
}

// Texts are added to the destination's pool, so that the copy does not depend on the source's.
// After false the copy may be incomplete.
bool SipNameAddr_copy(SipNameAddr *pDst, StrPool *pDstPool, const SipNameAddr *pSrc,
                      StrPool *pSrcPool)
{
  pDst->pDisplayName = nullptr;
  pDst->iDisplayNameLen = 0;
  bool ok = true;
  if (pSrc->pDisplayName) {
    // Copied by its stored length; if the pool refuses it, the name is null and the result false.
    pDst->pDisplayName = StrPool_addN(pDstPool, pSrc->pDisplayName, pSrc->iDisplayNameLen);
    pDst->iDisplayNameLen = pSrc->iDisplayNameLen;
    ok &= pDst->pDisplayName != nullptr;
  }
  ok &= SipUrl_copy(&pDst->url, pDstPool, &pSrc->url, pSrcPool);
  return ok;
}

// Decodes one header value into a record prepared by SipHeader_init. The bits in flags are set as
// the fields are filled, and their meaning depends on the kind, so a refused header may have some
// of them set. Most failures leave a text in the lexer for the caller to report. The kind selects
// the layout, and the id matters where headers of one kind differ.
bool SipHeader_decode(SipMsg *pMsg, SipHeader *pHdr, int id, Lexer *pLexer)
{
  SipMsg *m = pMsg;
  SipHeader *h = pHdr;
  Lexer *l = pLexer;
  if (id < 0 || id >= SIPMSG_NUM_HEADERS) {
    SIP_WARNING();
    return false;
  }
  const SipParamTable *table = kInfo[id].table;
  switch (kInfo[id].kind) {
  case SIPKIND_CSEQ:
    // Sequence numbers stay below 2**31.
    if (!getNumber(l, 0x7fffffffu, &h->u.cseq.seq, "Invalid CSeq sequence number"))
      return false;
    // Bit 2 is the number and bit 1 the method, although the number comes first on the line.
    h->flags |= 2;
    if (!getLws(l, "Missing LWS in CSeq") ||
        !getToken(m, l, SIPTOK_TOKEN, &h->u.cseq.pMethod, "Invalid CSeq method"))
      return false;
    h->flags |= 1;
    return true;
  case SIPKIND_CALLID:
    if (!getCallIdText(m, l, &h->u.pText, "Invalid initial part of Call-ID",
                       "Invalid token after @ in Call-ID"))
      return false;
    h->flags |= 1;
    return true;
  // For "SIP/2.0/UDP host:5060;branch=x" the protocol is "SIP/2.0" as one text, the transport
  // "UDP", the host "host" and the port 5060. The bits 1, 2, 4 and 8 follow in that order.
  case SIPKIND_VIA: {
    char *a, *b;
    int na, nb;
    if (Lexer_get(l, SIPTOK_TOKEN, &a, &na, false) != SIPTOK_TOKEN)
      return fail(l, "Invalid protocol-name in Via");
    if (Lexer_get(l, SIPTOK_SLASH, nullptr, nullptr, false) != SIPTOK_SLASH)
      return fail(l, "Missing / in Via protocol");
    if (Lexer_get(l, SIPTOK_TOKEN, &b, &nb, false) != SIPTOK_TOKEN)
      return fail(l, "Invalid protocol version in Via");
    if (!(h->u.via.pProtocol = StrPool_addJoined(&m->pool, a, na, '/', b, nb)))
      return false;
    h->flags |= 1;
    if (Lexer_get(l, SIPTOK_SLASH, nullptr, nullptr, false) != SIPTOK_SLASH)
      return fail(l, "Missing / in Via protocol");
    if (!getToken(m, l, SIPTOK_TOKEN, &h->u.via.pTransport, "Invalid transport in Via protocol"))
      return false;
    h->flags |= 2;
    if (!getLws(l, "Missing LWS between protocol and sent-by in Via") ||
        !getHost(m, l, &h->u.via.pHost, "Invalid sent-by host in Via"))
      return false;
    h->flags |= 4;
    // Without a port, bit 8 stays clear and no default is filled in. Encoding and comparison
    // therefore still see the difference between "host" and "host:5060".
    if (Lexer_get(l, SIPTOK_COLON, nullptr, nullptr, false) == SIPTOK_COLON) {
      if (!getNumber(l, 65535, &h->u.via.port, "Invalid Via port"))
        return false;
      h->flags |= 8;
    }
    return SipParamList_decode(&h->params, l, &m->pool, table);
  }
  case SIPKIND_NAMEADDR:
    if (!SipNameAddr_decode(m, &h->u.nameAddr, &h->params, l, table))
      return false;
    h->flags |= 1;
    return true;
  case SIPKIND_CONTACT:
    // "*" stands in place of an address and sets bit 2 instead of bit 1, so code that needs an
    // address can test bit 1. No parameters are read after it.
    if (Lexer_get(l, SIPTOK_STAR, nullptr, nullptr, false) == SIPTOK_STAR) {
      h->wildcard = 1;
      h->flags |= 2;
      return true;
    }
    if (!SipNameAddr_decode(m, &h->u.nameAddr, &h->params, l, table))
      return false;
    h->flags |= 1;
    return true;
  case SIPKIND_BOOL: {
    char *t;
    int n;
    if (Lexer_get(l, SIPTOK_ALPHA, &t, &n, false) != SIPTOK_ALPHA)
      return fail(l, "Invalid Refer-Sub");
    // The lexer gives a span, so the length is compared as well as the letters: "trueish" is
    // refused. Case does not matter.
    if (n == 4 && g_ascii_strncasecmp(t, "true", 4) == 0)
      h->u.boolean = 1;
    else if (n == 5 && g_ascii_strncasecmp(t, "false", 5) == 0)
      h->u.boolean = 0;
    else
      return fail(l, "Invalid Refer-Sub");
    h->flags |= 1;
    return true;
  }
  case SIPKIND_TOKEN:
    if (id == SIP_HDR_ACCEPT)
      return decodeAccept(m, h, l);
    // An empty Supported is valid. It succeeds with a null text and bit 1 clear, which tells it
    // apart from one that names an option.
    if (id == SIP_HDR_SUPPORTED && atEol(l))
      return true;
    if (!getToken(m, l, SIPTOK_TOKEN, &h->u.pText, tokenError(id)))
      return false;
    h->flags |= 1;
    return true;
  case SIPKIND_TOKENPARAMS:
    return decodeTokenParams(m, h, id, l);
  case SIPKIND_TEXT: {
    char *t;
    int n;
    // For these two headers, finding no text means an empty value, which is accepted with bit 1
    // clear.
    if (id == SIP_HDR_SERVER || id == SIP_HDR_USER_AGENT) {
      int r = Lexer_get(l, SIPTOK_HEADERVALUE, &t, &n, false);
      if (r != SIPTOK_HEADERVALUE)
        return true; // empty
    } else {
      if (atEol(l))
        return true;
      // Used only in the error texts below.
      const char *name = id == SIP_HDR_SUBJECT ? "Subject" : "Assent-Server";
      int r = Lexer_get(l, SIPTOK_TEXTUTF8, &t, &n, false);
      if (r == TOK_EOF) {
        Lexer_storeError(l, "Premature end of text in %s", name);
        return false;
      }
      // The text has to reach the end of the line; a byte that the text token does not cover makes
      // the whole value invalid.
      if (r != SIPTOK_TEXTUTF8 || !atEol(l)) {
        Lexer_storeError(l, "Invalid text in %s", name);
        return false;
      }
    }
    if (!SipText_store(l, &m->pool, t, n, &h->u.pText))
      return false;
    h->flags |= 1;
    return true;
  }
  case SIPKIND_NUMBER: {
    char *t;
    int n;
    if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS)
      return fail(l, numberError(id));
    uint32_t v;
    // A number beyond 32 bits is refused rather than wrapped, so a huge Content-Length cannot turn
    // into a small one.
    if (!SipText_toU32(t, n, 0xffffffffu, &v)) {
      if (id == SIP_HDR_MAX_FORWARDS) {
        // At most 20 digits are quoted, which keeps the error text short however long the number
        // is.
        Lexer_storeError(l, "Hops value too large: %.*s", n > 20 ? 20 : n, t);
        return false;
      }
      return fail(l, numberError(id));
    }
    // The hop count has a limit of its own, far below what the field could hold: 255 passes and
    // 256 is refused.
    if (id == SIP_HDR_MAX_FORWARDS && v > 255) {
      Lexer_storeError(l, "Hops value too large: %d", static_cast<int>(v));
      return false;
    }
    h->u.number = v;
    h->flags |= 1;
    return true;
  }
  case SIPKIND_TIMESTAMP:
    if (!getFloat(l, &h->u.timestamp.stamp))
      return fail(l, "Failed to decode stamp");
    h->flags |= 1;
    {
      // The delay is optional. The lexer moves past the whitespace only when a digit or a point
      // follows, so "54.2 0.5" gives both numbers, while whitespace after a lone stamp stays
      // unread.
      int pos = -1;
      if (Lexer_peek(l, SIPTOK_LWS, &pos, nullptr) == SIPTOK_LWS) {
        char c = pos < l->iBufSize ? l->pBuf[pos] : '\0';
        if ((c >= '0' && c <= '9') || c == '.') {
          Lexer_setPos(l, pos);
          if (!getFloat(l, &h->u.timestamp.delay))
            return fail(l, "Failed to decode delay");
          h->flags |= 2;
        }
      }
    }
    return true;
  case SIPKIND_DATE:
    if (!SipDate_decode(&h->u.date, l))
      return false;
    h->flags |= 1;
    return true;
  // Both kinds hold a URI in angle brackets that is kept as written and not taken apart. They
  // differ in the field that receives it and in the table used for the parameters.
  case SIPKIND_URI:
  case SIPKIND_CALLINFO: {
    if (Lexer_get(l, SIPTOK_LAQUOT, nullptr, nullptr, false) != SIPTOK_LAQUOT)
      return fail(l, "Missing <");
    const int start = Lexer_getPos(l);
    int end = start;
    while (end < l->iBufSize) {
      // Stops at whitespace, control characters, brackets, quotes and bytes outside printable
      // ASCII.
      unsigned char c = static_cast<unsigned char>(l->pBuf[end]);
      if (c <= ' ' || c == '<' || c == '>' || c == '"' || c >= 0x7f)
        break;
      end++;
    }
    // The scan must have stopped exactly at '>' after at least one byte, so "<>", "<a b>" and an
    // unclosed "<abc" are refused.
    if (end == start || end >= l->iBufSize || l->pBuf[end] != '>')
      return fail(l, "Missing >");
    const char **out = kInfo[id].kind == SIPKIND_URI ? &h->u.pText : &h->u.callInfo.pUri;
    if (!SipText_store(l, &m->pool, l->pBuf + start, end - start, out))
      return false;
    h->flags |= 1;
    // The scan worked on the buffer directly, so the lexer is brought up to the '>' before it
    // takes it as a token.
    Lexer_setPos(l, end);
    Lexer_get(l, SIPTOK_RAQUOT, nullptr, nullptr, false);
    if (kInfo[id].kind == SIPKIND_URI)
      return SipParamList_decode(&h->params, l, &m->pool, nullptr);
    return SipParamList_decode(&h->params, l, &m->pool, table);
  }
  // For "776656 1 INVITE" the fields are the response number, the CSeq number and the method, with
  // bits 1, 2 and 4. Both numbers may use the full 32 bits, unlike the number in CSeq itself.
  case SIPKIND_RACK:
    if (!getNumber(l, 0xffffffffu, &h->u.rack.response, "Invalid RAck -1st number\n"))
      return false;
    h->flags |= 1;
    if (!getLws(l, "Missing LWS in Rack") ||
        !getNumber(l, 0xffffffffu, &h->u.rack.cseq, "Invalid RAck 2nd number\n"))
      return false;
    h->flags |= 2;
    if (!getLws(l, "Missing LWS in Rack") ||
        !getToken(m, l, SIPTOK_TOKEN, &h->u.rack.pMethod, "Invalid RAck method"))
      return false;
    h->flags |= 4;
    return true;
  case SIPKIND_SESSIONEXPIRES: {
    if (!getNumber(l, 0xffffffffu, &h->u.sessionExpires.delta,
                   "No delta-seconds in Session-Expires"))
      return false;
    h->flags |= 1;
    // The refresher is one parameter among any others; the others are kept too.
    if (!SipParamList_decode(&h->params, l, &m->pool, nullptr))
      return false;
    int idx = SipParamList_find(&h->params, &m->pool, "refresher", false);
    if (idx >= 0) {
      // A refresher without a value, or with characters that a token may not have, makes the whole
      // header invalid.
      const char *v = SipParams_block(&m->pool)[idx].pValue;
      if (!v || !SipTok_allHaveClass(v, SIPCC_TOKEN))
        return fail(l, "Invalid Session-Expires refresher");
      h->u.sessionExpires.pRefresher = v;
      h->flags |= 2;
      // The refresher now lives in its own field, so its bit in the parameter set is cleared;
      // otherwise the encoder would write it twice. Parameter 37, for example, is bit 5 of word 1.
      h->params.bits[idx / 32] &= ~(1u << (idx % 32));
    }
    return true;
  }
  case SIPKIND_WARNING: {
    uint32_t code;
    if (!getNumber(l, 0xffffffffu, &code, "Invalid warn-code"))
      return false;
    // Checked apart from the number itself, so that a code that is too long gets its own error
    // text.
    if (code >= 1000)
      return fail(l, "warn-code is more than 3DIGIT");
    h->u.warning.code = code;
    h->flags |= 1;
    if (!getLws(l, "Missing LWS between warn-code and warn-agent in Warning") ||
        !getHost(m, l, &h->u.warning.pAgent, "Invalid warn-agent in Warning"))
      return false;
    h->flags |= 2;
    if (Lexer_get(l, ':', nullptr, nullptr, false) == ':') {
      uint32_t port;
      if (!getNumber(l, 65535, &port, "Invalid warn-agent port"))
        return false;
      // An absent port keeps the -1 set by SipHeader_init.
      h->u.warning.port = static_cast<int32_t>(port);
      h->flags |= 4;
    }
    if (!getLws(l, "Missing LWS between warn-agent and warn-text in Warning"))
      return false;
    // The text is mandatory and must be quoted. It is stored unquoted with its length, and the
    // encoder quotes it again.
    char *t;
    int n;
    if (Lexer_get(l, SIPTOK_QUOTEDSTRING, &t, &n, false) != SIPTOK_QUOTEDSTRING)
      return fail(l, "Invalid quoted-string for warn-text in Warning");
    if (!SipText_storeUnquoted(l, &m->pool, t, n, &h->u.warning.pText, &h->u.warning.iTextLen))
      return false;
    h->flags |= 8;
    return true;
  }
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return false;
}

// Writes the value alone, without the header's name or a line end. A missing mandatory field
// raises a warning in several kinds but does not stop the writing; the result is false when a
// write fails. As every step runs regardless, the stream may then hold an incomplete value.
bool SipHeader_encode(const SipMsg *pMsg, const SipHeader *pHdr, int id, Stream *pStream)
{
  const SipHeader *h = pHdr;
  Stream *s = pStream;
  StrPool *pool = poolOf(pMsg);
  if (id < 0 || id >= SIPMSG_NUM_HEADERS) {
    SIP_WARNING();
    return false;
  }
  bool ok = true;
  switch (kInfo[id].kind) {
  case SIPKIND_CSEQ:
    ok &= Stream_putUInt(s, h->u.cseq.seq) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_put(s, h->u.cseq.pMethod);
    break;
  case SIPKIND_CALLID:
  case SIPKIND_TOKEN:
  case SIPKIND_TEXT:
    if (!(h->flags & 1) && kInfo[id].kind == SIPKIND_CALLID)
      SIP_WARNING();
    ok &= SipText_put(s, h->u.pText);
    break;
  case SIPKIND_VIA:
    ok &= SipText_put(s, h->u.via.pProtocol);
    ok &= Stream_putChar(s, '/') != 0;
    ok &= SipText_put(s, h->u.via.pTransport);
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_put(s, h->u.via.pHost);
    // Goes by the bit and not by the number, so a header built in code must set bit 8 for its port
    // to be written.
    if (h->flags & 8) {
      ok &= Stream_putChar(s, ':') != 0;
      ok &= Stream_putUInt(s, h->u.via.port) != 0;
    }
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  case SIPKIND_CONTACT:
    // Leaves before the address and the parameters, which a wildcard does not have.
    if (h->wildcard) {
      ok &= Stream_putChar(s, '*') != 0;
      break;
    }
    if (!(h->flags & 1))
      SIP_WARNING();
    [[fallthrough]];
  case SIPKIND_NAMEADDR:
    ok &= SipNameAddr_encode(&h->u.nameAddr, pool, s);
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  case SIPKIND_BOOL:
    ok &= Stream_putString(s, h->u.boolean ? "true" : "false") != 0;
    break;
  case SIPKIND_TOKENPARAMS:
    // Relies on the five authentication headers having neighbouring ids. Another header of this
    // kind placed between them in sipheaders.def would be written in the authentication style.
    if (id >= SIP_HDR_WWW_AUTHENTICATE && id <= SIP_HDR_AUTHENTICATION_INFO) {
      ok &= SipText_put(s, h->u.pText);
      // The space separates scheme and parameters, so it is left out when either is missing, as in
      // an Authentication-Info that starts with its parameters.
      if (h->u.pText && !SipParamList_isEmpty(&h->params))
        ok &= Stream_putChar(s, ' ') != 0;
      ok &= SipAuthParams_encode(&h->params, pool, s);
      break;
    }
    ok &= SipText_put(s, h->u.pText);
    if (id == SIP_HDR_REASON && !SipParamList_isEmpty(&h->params))
      ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  case SIPKIND_NUMBER:
    if (!(h->flags & 1) || (id == SIP_HDR_MAX_FORWARDS && h->u.number > 255))
      SIP_WARNING();
    ok &= Stream_putUInt(s, h->u.number) != 0;
    break;
  case SIPKIND_TIMESTAMP:
    if (!(h->flags & 1))
      SIP_WARNING();
    ok &= Stream_putFloat(s, h->u.timestamp.stamp) != 0;
    // Bit 2 says that a delay was given; a delay of 0 is therefore written too.
    if (h->flags & 2) {
      ok &= Stream_putChar(s, ' ') != 0;
      ok &= Stream_putFloat(s, h->u.timestamp.delay) != 0;
    }
    break;
  case SIPKIND_DATE:
    if (!(h->flags & 1))
      SIP_WARNING();
    ok &= SipDate_encode(&h->u.date, s);
    break;
  case SIPKIND_URI:
    ok &= Stream_putChar(s, '<') != 0;
    ok &= SipText_put(s, h->u.pText);
    ok &= Stream_putChar(s, '>') != 0;
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  case SIPKIND_CALLINFO: {
    const char *uri = h->u.callInfo.pUri ? h->u.callInfo.pUri : "";
    ok &= Stream_putChar(s, '<') != 0;
    // A URI without any scheme is a SIP one.
    if (!strchr(uri, ':'))
      ok &= Stream_putString(s, "sip:") != 0;
    ok &= SipText_put(s, uri);
    ok &= Stream_putChar(s, '>') != 0;
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  }
  case SIPKIND_RACK:
    ok &= Stream_putUInt(s, h->u.rack.response) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= Stream_putUInt(s, h->u.rack.cseq) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_put(s, h->u.rack.pMethod);
    break;
  case SIPKIND_SESSIONEXPIRES:
    if (!(h->flags & 1))
      SIP_WARNING();
    ok &= Stream_putUInt(s, h->u.sessionExpires.delta) != 0;
    // Written from its own field, since the decoder took it out of the parameter list; the
    // remaining parameters follow.
    if (h->u.sessionExpires.pRefresher) {
      ok &= Stream_putString(s, ";refresher=") != 0;
      ok &= SipText_put(s, h->u.sessionExpires.pRefresher);
    }
    ok &= SipParamList_encode(&h->params, pool, s);
    break;
  case SIPKIND_WARNING:
    // Keeps the code to three digits. Decoded codes are below 1000 already, so this changes only a
    // larger one set by code: 1370 would be written as 370.
    ok &= Stream_putUInt(s, h->u.warning.code % 1000) != 0;
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_put(s, h->u.warning.pAgent);
    // Tests the number and not bit 4: -1 means no port, while port 0 is written.
    if (h->u.warning.port >= 0) {
      ok &= Stream_putChar(s, ':') != 0;
      ok &= Stream_putUInt(s, static_cast<unsigned>(h->u.warning.port)) != 0;
    }
    ok &= Stream_putChar(s, ' ') != 0;
    ok &= SipText_putQuoted(s, h->u.warning.pText, h->u.warning.iTextLen);
    break;
  }
  return ok;
}

// Makes a copy whose texts are added to the destination message's pool. It carries on when the
// pool refuses a text, leaving that field null, and reports the failure at the end; after false
// the copy must not be taken as complete.
bool SipHeader_copy(SipMsg *pDst, SipHeader *pDstHdr, const SipMsg *pSrc, const SipHeader *pSrcHdr,
                    int id)
{
  StrPool *dp = &pDst->pool;
  StrPool *sp = poolOf(pSrc);
  const SipHeader *s = pSrcHdr;
  SipHeader *d = pDstHdr;
  if (id < 0 || id >= SIPMSG_NUM_HEADERS) {
    SIP_WARNING();
    return false;
  }
  // Clears what the destination held, so fields that are not copied below have their empty values.
  SipHeader_init(d, id);
  d->flags = s->flags;
  d->wildcard = s->wildcard;
  bool ok = true;
  // A null text stays null and is no failure; ok turns false only when an existing text could not
  // be added.
  auto cp = [&](const char *t) -> const char * {
    if (!t)
      return nullptr;
    const char *r = StrPool_add(dp, t);
    ok &= r != nullptr;
    return r;
  };
  switch (kInfo[id].kind) {
  case SIPKIND_CSEQ:
    d->u.cseq.seq = s->u.cseq.seq;
    d->u.cseq.pMethod = cp(s->u.cseq.pMethod);
    break;
  // These kinds keep their main text in the same field, so one case serves them all.
  case SIPKIND_CALLID:
  case SIPKIND_TOKEN:
  case SIPKIND_TEXT:
  case SIPKIND_URI:
  case SIPKIND_TOKENPARAMS:
    d->u.pText = cp(s->u.pText);
    break;
  case SIPKIND_VIA:
    d->u.via.pProtocol = cp(s->u.via.pProtocol);
    d->u.via.pTransport = cp(s->u.via.pTransport);
    d->u.via.pHost = cp(s->u.via.pHost);
    d->u.via.port = s->u.via.port;
    break;
  case SIPKIND_NAMEADDR:
  case SIPKIND_CONTACT:
    ok &= SipNameAddr_copy(&d->u.nameAddr, dp, &s->u.nameAddr, sp);
    break;
  case SIPKIND_BOOL:
    d->u.boolean = s->u.boolean;
    break;
  case SIPKIND_NUMBER:
    d->u.number = s->u.number;
    break;
  case SIPKIND_TIMESTAMP:
    // Plain numbers without pointers, so assigning the whole struct is enough.
    d->u.timestamp = s->u.timestamp;
    break;
  case SIPKIND_DATE:
    d->u.date = s->u.date;
    break;
  case SIPKIND_CALLINFO:
    d->u.callInfo.pUri = cp(s->u.callInfo.pUri);
    d->u.callInfo.pRaw = cp(s->u.callInfo.pRaw);
    break;
  case SIPKIND_RACK:
    d->u.rack.response = s->u.rack.response;
    d->u.rack.cseq = s->u.rack.cseq;
    d->u.rack.pMethod = cp(s->u.rack.pMethod);
    break;
  case SIPKIND_SESSIONEXPIRES:
    d->u.sessionExpires.delta = s->u.sessionExpires.delta;
    d->u.sessionExpires.pRefresher = cp(s->u.sessionExpires.pRefresher);
    break;
  case SIPKIND_WARNING:
    d->u.warning.code = s->u.warning.code;
    d->u.warning.pAgent = cp(s->u.warning.pAgent);
    d->u.warning.port = s->u.warning.port;
    // Copied by length like a display name. Without a text the length stays 0 from the
    // initialisation.
    if (s->u.warning.pText) {
      d->u.warning.pText = StrPool_addN(dp, s->u.warning.pText, s->u.warning.iTextLen);
      d->u.warning.iTextLen = s->u.warning.iTextLen;
      ok &= d->u.warning.pText != nullptr;
    }
    break;
  }
  // Done for every kind, so the cases above need not say which of them have parameters. A negative
  // result means failure.
  ok &= SipParamList_copy(&d->params, dp, &s->params, sp) >= 0;
  return ok;
}

// Two CSeq values match when both number and method agree; the number alone is not enough, as an
// ACK or CANCEL carries the number of its INVITE.
bool SipHeader_compareCSeq(const SipHeader *pA, const SipHeader *pB)
{
  // Warns when neither field of a header was filled, but the comparison is still made.
  if (!(pA->flags & 3) || !(pB->flags & 3))
    SIP_WARNING();
  return pA->u.cseq.seq == pB->u.cseq.seq &&
         SipTok_equal(pA->u.cseq.pMethod, pB->u.cseq.pMethod, true);
}

namespace
{

// Decides for SipHeader_compareVia whether one parameter agrees. With bFound false the answer is
// no, without a look at the values. The branch is compared in the mode that is also used for
// protocol and host, the others in the opposite one.
bool viaParamAgree(const char *pName, const char *pA, const char *pB, bool bFound)
{
  if (!bFound)
    return false;
  return SipTok_equal(pA, pB, g_ascii_strcasecmp(pName, "branch") != 0);
}

} // namespace

// Compares protocol, host, port and parameters, with the parameter lists last, so that they are
// walked only when the simple fields agree. Whether a port was given must match before its number
// counts: "host" and "host:5060" differ. Two headers without a port agree whatever their port
// fields hold.
bool SipHeader_compareVia(const SipHeader *pA, StrPool *pPoolA, const SipHeader *pB,
                          StrPool *pPoolB)
{
  return SipTok_equal(pA->u.via.pProtocol, pB->u.via.pProtocol, false) &&
         SipTok_equal(pA->u.via.pHost, pB->u.via.pHost, false) &&
         (pA->flags & 8) == (pB->flags & 8) &&
         (!(pA->flags & 8) || pA->u.via.port == pB->u.via.port) &&
         SipParamList_compare(&pA->params, pPoolA, &pB->params, pPoolB, viaParamAgree, false);
}
