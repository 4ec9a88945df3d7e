// Helpers shared by the codec's tests.
#ifndef SIPMSG_TESTS_TESTUTIL_H
#define SIPMSG_TESTS_TESTUTIL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sipframe.h"
#include "sipmsg.h"
#include "siptok.h"

namespace sipmsgtest
{

// A lexer over a private copy of a text (with the spare byte the lexer wants).
struct Lex {
  explicit Lex(const std::string &text) : buf(text.begin(), text.end())
  {
    // The NUL goes in before buf.data() is handed to the lexer, because a push_back that
    // reallocates would leave the lexer on freed memory. Lexer_init still gets text.size(), so the
    // extra byte is not counted as input. The lexer works on this object's own buffer, so a copied
    // Lex would still read the original's.
    buf.push_back('\0');
    StrPool_init(&errPool, errBuf, sizeof errBuf);
    Lexer_init(&lx, buf.data(), static_cast<int>(text.size()), SipTok_table, &errPool);
  }
  // The null check matters: building a std::string from a null pointer is undefined, so no error
  // becomes an empty string.
  std::string error() const { return Lexer_getError(&lx) ? Lexer_getError(&lx) : ""; }
  std::vector<char> buf;
  char errBuf[256];
  StrPool errPool;
  Lexer lx;
};

// The message's string pool is a member of SipMsg, so strings taken from it last no longer than
// the returned pointer.
inline std::unique_ptr<SipMsg> newMsg()
{
  auto m = std::make_unique<SipMsg>();
  SipMsg_init(m.get(), true);
  return m;
}

inline std::string encode(const SipMsg *m, bool *ok = nullptr)
{
  // The buffer holds 131072 bytes and sits on the heap because of its size.
  std::vector<char> buf(1 << 17);
  Stream s;
  Stream_initString(&s, buf.data(), static_cast<int>(buf.size()));
  bool r = SipMsg_encode(m, &s);
  if (ok)
    *ok = r;
  // Building the string from an explicit length keeps NUL bytes in a body. Failure gives an empty
  // string, so a caller that must tell the two apart passes ok.
  return r ? std::string(buf.data(), static_cast<size_t>(Stream_getLength(&s))) : std::string();
}

// One header value written alone.
inline std::string encodeValue(const SipMsg *m, int id, int n = 0)
{
  // For a header that is not a list, n is ignored and the single value is used.
  const SipHeader *h =
      SipMsg_isListHeader(id) ? SipMsg_constListValue(m, id, n) : SipMsg_constHeader(m, id);
  // The markers in angle brackets let a test tell a missing value or a failed write from a value
  // that is written as empty text.
  if (!h)
    return "<absent>";
  char buf[8192];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  if (!SipHeader_encode(m, h, id, &s))
    return "<encode failed>";
  return std::string(buf, static_cast<size_t>(Stream_getLength(&s)));
}

struct Decoded {
  int result;
  // Counted from the first byte not consumed to the end of the whole input, not just of the last
  // piece.
  uint32_t remaining;
  std::string error;
  int status = 0;     // the answer a refused request gets
  bool inStep = true; // the bytes after a refused message start the next one
};

// Feeds bytes in pieces of `step` (0: all at once) into a fresh decoder.
inline Decoded decode(SipMsg *m, const std::string &bytes, bool stream, size_t step = 0)
{
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m);
  // Starting at SIP_PARTIAL_MORE means that empty input, which skips the loop, reports that more
  // is wanted with nothing remaining.
  Decoded out{SIP_PARTIAL_MORE, 0, ""};
  size_t pos = 0;
  if (step == 0)
    step = bytes.size() ? bytes.size() : 1;
  while (pos < bytes.size()) {
    size_t n = std::min(step, bytes.size() - pos);
    uint32_t rem = 0;
    out.result = SipPartialDecoder_process(d.get(), bytes.data() + pos, static_cast<uint32_t>(n),
                                           stream, &rem);
    // The decoder may leave the tail of a piece unconsumed, and that tail is offered again at the
    // head of the next piece. With step 10 and rem 3, pos moves on by 7 and the next piece starts
    // with the same 3 bytes.
    pos += n - rem;
    // Any other result ends the feed, even with bytes left over. Status and inStep are read just
    // here; on the other way out they keep their defaults of 0 and true.
    if (out.result != SIP_PARTIAL_MORE) {
      out.remaining = static_cast<uint32_t>(bytes.size() - pos);
      out.error = SipPartialDecoder_errorText(d.get());
      out.status = SipPartialDecoder_errorStatus(d.get());
      out.inStep = SipPartialDecoder_inStep(d.get());
      return out;
    }
    // Without this the same bytes would be offered for ever, since pos has not moved.
    if (rem != 0 && rem == n)
      break; // no progress
  }
  out.remaining = static_cast<uint32_t>(bytes.size() - pos);
  out.error = SipPartialDecoder_errorText(d.get());
  return out;
}

// Field-by-field comparison, each header value compared through its own encoder.
inline std::string fieldDifference(const SipMsg *a, const SipMsg *b)
{
  // The result names the first difference found, or is empty when there is none. Comparing the
  // kind first lets the branch on a->bIsRequest below stand for both messages.
  if (a->bIsRequest != b->bIsRequest || a->major != b->major || a->minor != b->minor)
    return "start line kind or version";
  if (a->bIsRequest) {
    if (!SipTok_equal(a->pMethod, b->pMethod, true))
      return "method";
    char ua[4096], ub[4096];
    // The encoder takes a pool that is not const, hence the casts on these const messages.
    SipUrl_encodeToBuffer(&a->requestUri, const_cast<StrPool *>(&a->pool), ua, sizeof ua, true);
    SipUrl_encodeToBuffer(&b->requestUri, const_cast<StrPool *>(&b->pool), ub, sizeof ub, true);
    if (strcmp(ua, ub) != 0)
      return "request URI";
  } else if (a->statusCode != b->statusCode || !SipTok_equal(a->pReason, b->pReason, true)) {
    return "status line";
  }
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++) {
    // Content-Length is always written and Content-Type only with a body: the body fields
    // below stand for them.
    if (id == SIP_HDR_CONTENT_LENGTH || (id == SIP_HDR_CONTENT_TYPE && a->contentLength == 0))
      continue;
    // Equal counts must be settled first: the loop uses a's count to index both messages and reads
    // ha and hb without a null check.
    if (SipMsg_count(a, id) != SipMsg_count(b, id))
      return std::string("count of ") + SipMsg_headerName(id);
    for (int i = 0; i < SipMsg_count(a, id); i++) {
      const SipHeader *ha =
          SipMsg_isListHeader(id) ? SipMsg_constListValue(a, id, i) : SipMsg_constHeader(a, id);
      const SipHeader *hb =
          SipMsg_isListHeader(id) ? SipMsg_constListValue(b, id, i) : SipMsg_constHeader(b, id);
      if (ha->flags != hb->flags || encodeValue(a, id, i) != encodeValue(b, id, i))
        return std::string("value of ") + SipMsg_headerName(id);
      SipHeaderKind k = SipMsg_headerKind(id);
      // nameAddr is read for these two kinds alone, since u also holds other forms such as pText.
      // Lengths are compared before memcmp, so it stays inside both names.
      if ((k == SIPKIND_NAMEADDR || k == SIPKIND_CONTACT) &&
          (ha->u.nameAddr.iDisplayNameLen != hb->u.nameAddr.iDisplayNameLen ||
           (ha->u.nameAddr.pDisplayName &&
            memcmp(ha->u.nameAddr.pDisplayName, hb->u.nameAddr.pDisplayName,
                   static_cast<size_t>(ha->u.nameAddr.iDisplayNameLen)) != 0)))
        return std::string("display name of ") + SipMsg_headerName(id);
    }
  }
  if (a->numUnknown != b->numUnknown)
    return "unknown header count";
  // Unknown headers are matched by position, so the same headers in another order count as a
  // difference.
  for (uint32_t i = 0; i < a->numUnknown; i++)
    if (strcmp(a->unknown[i].pName, b->unknown[i].pName) != 0 ||
        strcmp(a->unknown[i].pValue, b->unknown[i].pValue) != 0)
      return "unknown header";
  // The length test before memcmp keeps pBody from being read when there is no body.
  if (a->contentLength != b->contentLength ||
      (a->contentLength && memcmp(a->pBody, b->pBody, a->contentLength) != 0))
    return "body";
  return "";
}

} // namespace sipmsgtest

#endif
