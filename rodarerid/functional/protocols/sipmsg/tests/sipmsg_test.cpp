/*
 * Exercises the SIP message code in both directions: text is decoded into a SipMsg, and the stored
 * values are written back and compared with exact strings. Single header lines go through
 * decodeLine, while buildRequest assembles a full INVITE that the encoding, body and response
 * tests then alter or break. Refused input is judged by its result code, its error text and what
 * is left in the message. The body block count and the capability settings belong to no single
 * message, so tests touching them compare against a starting count or put the setting back.
 */
#include <gtest/gtest.h>

#include "kez_test_locale.h"
#include "sipmsg_testutil.h"
#include "siptext.h"

using namespace sipmsgtest;

namespace
{

// Supplies the line end itself, so callers pass the bare header line; a folded value may still
// carry its own CRLF inside. The error text lives in the lexer, which ends with this call, so it
// is copied out here for callers that want it.
int decodeLine(SipMsg *m, const std::string &line, std::string *error = nullptr)
{
  Lex l(line + "\r\n");
  int r = SipMsg_decodeHeaderLine(m, &l.lx);
  if (error)
    *error = l.error();
  return r;
}

// One row serves both outcomes: `result` decides whether `written` is compared with the re-encoded
// value or with the error text.
struct ValueCase {
  const char *line;    // header line without its end of line
  int id;              // header expected to hold it
  int result;          // of SipMsg_decodeHeaderLine
  const char *written; // the value written back, or the error text when refused
};

// Holds no state; every row builds its own message, so a refused row cannot affect the next.
class HeaderValues : public ::testing::TestWithParam<ValueCase>
{
};

// Decodes one line into an empty message and follows one of two paths. A stored value must come
// back in its canonical form, which may differ from the input, as when "Timestamp: 54" returns as
// "54.0".
TEST_P(HeaderValues, DecodeAndWriteBack)
{
  const ValueCase &c = GetParam();
  auto m = newMsg();
  std::string error;
  int r = decodeLine(m.get(), c.line, &error);
  ASSERT_EQ(r, c.result) << c.line << ": " << error;
  // Both refused and fatal rows end here. Besides the error text, the header must be absent: a
  // record taken before the value was parsed has to be given back, or a half-filled header would
  // be visible to later code.
  if (r != SIPMSG_HDR_STORED) {
    EXPECT_EQ(error, c.written) << c.line;
    EXPECT_FALSE(SipMsg_hasHeader(m.get(), c.id)) << "the reservation is undone";
    return;
  }
  ASSERT_TRUE(SipMsg_hasHeader(m.get(), c.id)) << c.line;
  EXPECT_EQ(encodeValue(m.get(), c.id), c.written) << c.line;
}

// Numeric limits are tested at their edges: Max-Forwards takes 255 but not 256, Expires refuses
// 4294967296 (2^32) and CSeq refuses 2147483648 (2^31). Near 2.8e17 doubles lie 32 apart, so a
// timestamp ending in 982 becomes the one ending in 976, while 944 is exact. A row with two joined
// values, such as Accept, gets only the first back, because encodeValue is called without an
// index. Test names use the row index since GoogleTest allows only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(
    SipHeaders, HeaderValues,
    ::testing::Values(
        ValueCase{"From: sip:alice@atlanta.com;tag=88sja8x", SIP_HDR_FROM, SIPMSG_HDR_STORED,
                  "<sip:alice@atlanta.com>;tag=88sja8x"},
        ValueCase{"f: \"A \\\"B\\\" C\" <sip:a@b>", SIP_HDR_FROM, SIPMSG_HDR_STORED,
                  "\"A \\\"B\\\" C\" <sip:a@b>"},
        ValueCase{"From: Alice  Liddell <sip:a@b>", SIP_HDR_FROM, SIPMSG_HDR_STORED,
                  "\"Alice  Liddell\" <sip:a@b>"},
        ValueCase{"From: Bell, Alexander <sip:a@b>", SIP_HDR_FROM, SIPMSG_HDR_FATAL,
                  "(From) Unknown SIP URL prefix"},
        ValueCase{"From: \"x\" sip:a@b", SIP_HDR_FROM, SIPMSG_HDR_FATAL,
                  "(From) Missing < after quoted-string"},
        ValueCase{"From: <sip:a@b", SIP_HDR_FROM, SIPMSG_HDR_FATAL, "(From) Missing > after URL"},
        ValueCase{"From: ;tag=1", SIP_HDR_FROM, SIPMSG_HDR_FATAL, "(From) Rubbish in Name-Addr"},
        ValueCase{"m: *", SIP_HDR_CONTACT, SIPMSG_HDR_STORED, "*"},
        ValueCase{"Max-Forwards: 255", SIP_HDR_MAX_FORWARDS, SIPMSG_HDR_STORED, "255"},
        ValueCase{"Max-Forwards: 256", SIP_HDR_MAX_FORWARDS, SIPMSG_HDR_REFUSED,
                  "(Max-Forwards) Hops value too large: 256"},
        ValueCase{"Max-Forwards: 99999999999999999999", SIP_HDR_MAX_FORWARDS, SIPMSG_HDR_REFUSED,
                  "(Max-Forwards) Hops value too large: 99999999999999999999"},
        ValueCase{"Expires: 4294967296", SIP_HDR_EXPIRES, SIPMSG_HDR_REFUSED,
                  "(Expires) No delta-seconds in expires"},
        ValueCase{"Warning: 301 isi.edu:5060 \"Incompatible \\\"x\\\"\"", SIP_HDR_WARNING,
                  SIPMSG_HDR_STORED, "301 isi.edu:5060 \"Incompatible \\\"x\\\"\""},
        ValueCase{"Warning: 1000 isi.edu \"x\"", SIP_HDR_WARNING, SIPMSG_HDR_REFUSED,
                  "(Warning) warn-code is more than 3DIGIT"},
        ValueCase{"c: application/sdp;charset=ISO-10646", SIP_HDR_CONTENT_TYPE, SIPMSG_HDR_STORED,
                  "application/sdp;charset=ISO-10646"},
        ValueCase{"Content-Type: text", SIP_HDR_CONTENT_TYPE, SIPMSG_HDR_REFUSED,
                  "(Content-Type) Missing / in content-type"},
        ValueCase{"Replaces: 98732@sip.example.com;from-tag=r33th4x0r;to-tag=ff87ff",
                  SIP_HDR_REPLACES, SIPMSG_HDR_STORED,
                  "98732@sip.example.com;from-tag=r33th4x0r;to-tag=ff87ff"},
        ValueCase{"Replaces: ,bad", SIP_HDR_REPLACES, SIPMSG_HDR_REFUSED,
                  "(Replaces) Invalid initial part of Call-ID in replaces"},
        ValueCase{"x: 1800;refresher=uac", SIP_HDR_SESSION_EXPIRES, SIPMSG_HDR_STORED,
                  "1800;refresher=uac"},
        ValueCase{"Session-Expires: 90;foo=bar", SIP_HDR_SESSION_EXPIRES, SIPMSG_HDR_STORED,
                  "90;foo=bar"},
        ValueCase{"Timestamp: 54", SIP_HDR_TIMESTAMP, SIPMSG_HDR_STORED, "54.0"},
        ValueCase{"Timestamp: 1.05 .5", SIP_HDR_TIMESTAMP, SIPMSG_HDR_STORED, "1.05 0.5"},
        // Long numbers are the nearest double, so what is written reads back the same.
        ValueCase{"Timestamp: 282982982998282982", SIP_HDR_TIMESTAMP, SIPMSG_HDR_STORED,
                  "282982982998282976.0"},
        ValueCase{"Timestamp: 282982982998282944", SIP_HDR_TIMESTAMP, SIPMSG_HDR_STORED,
                  "282982982998282944.0"},
        ValueCase{"Timestamp: x", SIP_HDR_TIMESTAMP, SIPMSG_HDR_REFUSED,
                  "(Timestamp) Failed to decode stamp"},
        ValueCase{"k:", SIP_HDR_SUPPORTED, SIPMSG_HDR_STORED, ""},
        ValueCase{"Require:", SIP_HDR_REQUIRE, SIPMSG_HDR_REFUSED,
                  "(Require) Invalid Require option"},
        ValueCase{"CSeq: 4711 INVITE", SIP_HDR_CSEQ, SIPMSG_HDR_STORED, "4711 INVITE"},
        ValueCase{"CSeq: 2147483648 INVITE", SIP_HDR_CSEQ, SIPMSG_HDR_FATAL,
                  "(CSeq) Invalid CSeq sequence number"},
        ValueCase{"CSeq: 1INVITE", SIP_HDR_CSEQ, SIPMSG_HDR_FATAL, "(CSeq) Missing LWS in CSeq"},
        ValueCase{"i: f81d4fae-7dec@foo.bar.com", SIP_HDR_CALL_ID, SIPMSG_HDR_STORED,
                  "f81d4fae-7dec@foo.bar.com"},
        ValueCase{"Call-ID: a@", SIP_HDR_CALL_ID, SIPMSG_HDR_FATAL,
                  "(Call-ID) Invalid token after @ in Call-ID"},
        ValueCase{"Via: SIP / 2.0 / TCP host:5061;branch=z9hG4bK77", SIP_HDR_VIA, SIPMSG_HDR_STORED,
                  "SIP/2.0/TCP host:5061;branch=z9hG4bK77"},
        ValueCase{"Via: SIP/2.0/TCPhost", SIP_HDR_VIA, SIPMSG_HDR_FATAL,
                  "(Via) Missing LWS between protocol and sent-by in Via"},
        ValueCase{"RAck: 776656 1 INVITE", SIP_HDR_RACK, SIPMSG_HDR_STORED, "776656 1 INVITE"},
        ValueCase{"Refer-Sub: FALSE", SIP_HDR_REFER_SUB, SIPMSG_HDR_STORED, "false"},
        ValueCase{"Refer-Sub: maybe", SIP_HDR_REFER_SUB, SIPMSG_HDR_REFUSED,
                  "(Refer-Sub) Invalid Refer-Sub"},
        ValueCase{"Date: Sun, 06 Nov 1994 08:49:37 GMT", SIP_HDR_DATE, SIPMSG_HDR_STORED,
                  "Sun, 06 Nov 1994 08:49:37 GMT"},
        ValueCase{"Date: Sun, 00 Nov 1994 08:49:37 GMT", SIP_HDR_DATE, SIPMSG_HDR_REFUSED,
                  "(Date) monthday out of range"},
        ValueCase{"Date: Sun, 06 Nov 1994 08:49:37 gmt", SIP_HDR_DATE, SIPMSG_HDR_REFUSED,
                  "(Date) Invalid GMT string"},
        ValueCase{"Date: Sun 06 Nov 1994 08:49:37 GMT", SIP_HDR_DATE, SIPMSG_HDR_REFUSED,
                  "(Date) Missing comma"},
        ValueCase{"Accept: application/sdp;level=1, text/html", SIP_HDR_ACCEPT, SIPMSG_HDR_STORED,
                  "application/sdp;level=1"},
        ValueCase{"Call-Info: <http://www.example.com/alice/photo.jpg> ;purpose=icon",
                  SIP_HDR_CALL_INFO, SIPMSG_HDR_STORED,
                  "<http://www.example.com/alice/photo.jpg>;purpose=icon"},
        ValueCase{"Error-Info: <sip:not-in-service@atlanta.com>", SIP_HDR_ERROR_INFO,
                  SIPMSG_HDR_STORED, "<sip:not-in-service@atlanta.com>"},
        ValueCase{"Subject: Need more boxes", SIP_HDR_SUBJECT, SIPMSG_HDR_STORED,
                  "Need more boxes"},
        ValueCase{"User-Agent: Softphone Beta1.5\r\n (x)", SIP_HDR_USER_AGENT, SIPMSG_HDR_STORED,
                  "Softphone Beta1.5\r\n (x)"},
        ValueCase{"Reason: SIP ;cause=200;text=\"Call completed elsewhere\"", SIP_HDR_REASON,
                  SIPMSG_HDR_STORED, "SIP ;cause=200;text=\"Call completed elsewhere\""},
        ValueCase{"Event: presence;id=1", SIP_HDR_EVENT, SIPMSG_HDR_STORED, "presence;id=1"},
        ValueCase{"Refer-To: <sip:carol@cleveland.example.org>", SIP_HDR_REFER_TO,
                  SIPMSG_HDR_STORED, "<sip:carol@cleveland.example.org>"}),
    [](const ::testing::TestParamInfo<ValueCase> &i) { return "case" + std::to_string(i.index); });

// Number formatting in the C library follows the locale, and under a German one 1.5 would come out
// as "1,5". Both directions run while the comma locale is in force, so neither reading nor writing
// may depend on it.
TEST(SipMsgHeaders, TimestampIsWrittenWithAPointUnderAnyLocale)
{
  CommaDecimalLocale comma;
  // Without the locale the remaining checks would pass while proving nothing, so its absence fails
  // the test instead of being skipped over.
  ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale (scripts/setup.sh installs it)";
  auto m = newMsg();
  ASSERT_EQ(decodeLine(m.get(), "Timestamp: 54 1.5"), SIPMSG_HDR_STORED);
  EXPECT_EQ(encodeValue(m.get(), SIP_HDR_TIMESTAMP), "54.0 1.5");
}

// Covers lookup by full name, compact letter and id. Ids without a name give a null pointer, so
// callers must check before printing one.
TEST(SipMsgHeaders, NamesAreMatchedWithoutCase)
{
  for (const char *name : {"From", "from", "FROM", "f", "F"}) {
    auto m = newMsg();
    ASSERT_EQ(decodeLine(m.get(), std::string(name) + ": <sip:a@b>"), SIPMSG_HDR_STORED);
    EXPECT_TRUE(SipMsg_hasHeader(m.get(), SIP_HDR_FROM)) << name;
  }
  auto m = newMsg();
  // A single letter that is no known compact form is kept as an unknown header under the name it
  // came with, not dropped.
  ASSERT_EQ(decodeLine(m.get(), "u: something"), SIPMSG_HDR_STORED);
  EXPECT_EQ(m->numUnknown, 1u);
  EXPECT_STREQ(m->unknown[0].pName, "u");
  std::string error;
  // A lone CR inside the value is refused, since writing it back could split the line. The count
  // staying at 1 shows that the refused header left no entry behind.
  EXPECT_EQ(decodeLine(m.get(), "X-Cut: abc\rdef", &error), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(error, "(Unknown) Line end inside unknown header");
  EXPECT_EQ(m->numUnknown, 1u);
  EXPECT_EQ(SipMsg_headerId("contact", 7), SIP_HDR_CONTACT);
  EXPECT_EQ(SipMsg_compactHeaderId('X'), SIP_HDR_SESSION_EXPIRES);
  EXPECT_EQ(SipMsg_headerName(57), nullptr);
  EXPECT_EQ(SipMsg_methodId("bye"), SIP_METHOD_BYE);
  EXPECT_EQ(SipMsg_methodName(17), nullptr);
}

// Runs through the whole name table, so a newly added header is covered without touching this
// test. The lookup has to compare every character and the length, whatever shortcut it takes to
// find a candidate. The CR case matters because CR (0x0D) and the dash (0x2D) differ only in bit
// 0x20, the same bit that separates upper from lower case in ASCII; folding case by setting that
// bit blindly would make them equal.
TEST(SipMsgHeaders, EveryKnownNameIsFoundInAnyCaseAndNothingNear)
{
  for (int id = 0; id < SIPMSG_NUM_HEADERS; id++) {
    std::string name = SipMsg_headerName(id);
    std::string upper = name, lower = name;
    for (char &c : upper)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (char &c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string &n : {name, upper, lower})
      EXPECT_EQ(SipMsg_headerId(n.data(), static_cast<int>(n.size())), id) << n;
    std::string longer = name + "x";
    EXPECT_EQ(SipMsg_headerId(longer.data(), static_cast<int>(longer.size())), -1) << longer;
    // Passes the same buffer with a length one shorter, so the lookup must go by the given length
    // and not read on to the terminator. It also requires that no known name is another one
    // without its last letter.
    EXPECT_EQ(SipMsg_headerId(name.data(), static_cast<int>(name.size()) - 1), -1) << name;
    std::string last = name;
    // The replacement letter must differ from the original, hence the switch to 'r' for a name
    // that already ends in 'q'.
    last.back() = last.back() == 'q' ? 'r' : 'q';
    EXPECT_EQ(SipMsg_headerId(last.data(), static_cast<int>(last.size())), -1) << last;
  }
  // A line end where a name has a dash is no match.
  EXPECT_EQ(SipMsg_headerId("Call\rID", 7), -1);
  EXPECT_EQ(SipMsg_headerId("", 0), -1);
  EXPECT_EQ(SipMsg_headerId(nullptr, 3), -1);
  // A length of 300 does not fit in one byte; cut to eight bits it would become 44, so the lookup
  // has to reject it at full width.
  std::string huge(300, 'a');
  EXPECT_EQ(SipMsg_headerId(huge.data(), static_cast<int>(huge.size())), -1);
}

// Two Via values on one line are stored as two list entries but remembered as joined, so the
// encoder puts them back on one line with a bare comma and drops the spaces around it.
TEST(SipMsgHeaders, JoinedViaIsWrittenOnOneLine)
{
  auto m = newMsg();
  ASSERT_EQ(decodeLine(m.get(), "Via: SIP/2.0/TCP a;branch=z9hG4bK1 , SIP/2.0/UDP b"),
            SIPMSG_HDR_STORED);
  EXPECT_EQ(SipMsg_numVia(m.get()), 2);
  EXPECT_EQ(m->list[SIP_HDR_VIA].joined, 1);
  char buf[256];
  // The id list ends with -1. SipMsg_encodeLines writes the start line ahead of the chosen
  // headers, which is why a method and a request host are filled in first.
  const int ids[] = {SIP_HDR_VIA, -1};
  m->pMethod = SipMsg_addText(m.get(), "OPTIONS");
  m->requestUri.pHost = SipMsg_addText(m.get(), "x");
  int n = SipMsg_encodeLines(m.get(), ids, buf, sizeof buf);
  // The returned count gives the length of the text, so the comparison does not rely on a
  // terminator in the buffer.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/TCP a;branch=z9hG4bK1,SIP/2.0/UDP b\r\n");
}

// A second From is only refused, whereas a malformed one is fatal: the first value is still there
// and usable, so the message can go on.
TEST(SipMsgHeaders, RepeatedSingleHeaderKeepsTheFirst)
{
  auto m = newMsg();
  ASSERT_EQ(decodeLine(m.get(), "From: <sip:first@b>"), SIPMSG_HDR_STORED);
  std::string error;
  EXPECT_EQ(decodeLine(m.get(), "From: <sip:second@b>", &error), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(error, "(From) Single header From appeared twice in message");
  EXPECT_STREQ(SipMsg_constHeader(m.get(), SIP_HDR_FROM)->u.nameAddr.url.pUser, "first");
  // The header itself is not stored, so badReferTo is the one trace that lets later code tell a
  // broken Refer-To from a missing one.
  EXPECT_EQ(decodeLine(m.get(), "Refer-To: nonsense<"), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(m->badReferTo, 1);
}

// Three separate limits: the number of unknown headers, the number of values in one list, and the
// number of records shared by all known headers.
TEST(SipMsgHeaders, Limits)
{
  auto m = newMsg();
  for (int i = 0; i < SIPMSG_MAX_UNKNOWN; i++)
    ASSERT_EQ(decodeLine(m.get(), "X-H" + std::to_string(i) + ": v"), SIPMSG_HDR_STORED);
  std::string error;
  EXPECT_EQ(decodeLine(m.get(), "X-Last: v", &error), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(error, "(Unknown) Max number of unknown headers exceeded");

  // A fresh message is needed because records are counted per message. The refused 65th Route must
  // take no record, or the exact count in the next loop would fall short.
  auto r = newMsg();
  for (int i = 0; i < SIPMSG_MAX_LIST_VALUES; i++)
    ASSERT_EQ(decodeLine(r.get(), "Route: <sip:p" + std::to_string(i) + "@q>"), SIPMSG_HDR_STORED);
  EXPECT_EQ(decodeLine(r.get(), "Route: <sip:last@q>", &error), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(error, "(Route) All header space for header Route used");
  EXPECT_EQ(SipMsg_count(r.get(), SIP_HDR_ROUTE), 64);
  // Route already holds 64 records, so Record-Route fills up the rest. The list limit applies to
  // each header separately, which lets the second list grow while the first is full. After that
  // even a well-formed CSeq finds no record, and for CSeq that is fatal.
  for (int i = 0; i < SIPMSG_MAX_RECORDS - 64; i++)
    ASSERT_EQ(decodeLine(r.get(), "Record-Route: <sip:x@y>"), SIPMSG_HDR_STORED) << i;
  EXPECT_EQ(decodeLine(r.get(), "CSeq: 1 INVITE", &error), SIPMSG_HDR_FATAL);
  EXPECT_EQ(error, "(CSeq) All header space used");
}

// A NUL byte anywhere in a text refuses it, and nothing of it stays in the pool; the pool
// still takes texts exactly up to its size.
TEST(SipText, StoreRefusesNulAndKeepsPoolIntact)
{
  // The lengths lie on and beside multiples of eight, and `at` visits every position, so a scan
  // taking several bytes at a time is tested in its whole blocks and in its tail. The value -1
  // stands for a text without a NUL.
  for (int len : {1, 7, 8, 9, 16, 23, 40}) {
    for (int at = -1; at < len; at++) {
      std::string text(len, 'a');
      if (at >= 0)
        text[at] = '\0';
      Lex l("");
      char buf[64];
      StrPool pool;
      StrPool_init(&pool, buf, sizeof buf);
      const char *out = nullptr;
      bool ok = SipText_store(&l.lx, &pool, text.data(), len, &out);
      EXPECT_EQ(ok, at < 0) << len << " " << at;
      if (at >= 0) {
        EXPECT_EQ(l.error(), "NUL character in text");
        // Nothing used and no pool error: a refused text is a fault of the input, so the pool must
        // remain good for the texts that follow.
        EXPECT_EQ(pool.iUsed, 0);
        EXPECT_FALSE(StrPool_hasError(&pool));
      } else {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), text);
        // One byte more than the text, for the terminator the pool adds.
        EXPECT_EQ(pool.iUsed, len + 1);
      }
    }
  }
  Lex l("");
  char buf[16];
  StrPool pool;
  StrPool_init(&pool, buf, sizeof buf);
  const char *out = nullptr;
  // Fifteen characters and their terminator fill the 16 bytes exactly. The next text finds no room
  // and, unlike a NUL, that does set the pool's error flag.
  EXPECT_TRUE(SipText_store(&l.lx, &pool, "0123456789abcde", 15, &out));
  EXPECT_FALSE(SipText_store(&l.lx, &pool, "x", 1, &out));
  EXPECT_TRUE(StrPool_hasError(&pool));
}

struct StartLineCase {
  const char *line;
  bool ok;
  const char *error;
};

// Shows how strict the start line is. Status codes run from 100 to 699, and the reason may be
// absent together with its space. Repeated spaces are accepted between the parts of a request
// line, but a tab is no substitute for a space in a response line, and a request line may not have
// a space before its line end.
TEST(SipMsgStartLine, Cases)
{
  const StartLineCase cases[] = {
      {"SIP/2.0 180\r\n", true, nullptr},
      {"SIP/2.0 200 OK\r\n", true, nullptr},
      {"SIP/2.0 99 Too low\r\n", false, "Bad responseline statuscode"},
      {"SIP/2.0 700 Too high\r\n", false, "Bad responseline statuscode"},
      {"SIP/2.0\t200 OK\r\n", false, "Missing space in response-line"},
      {"SIP/2.x 200 OK\r\n", false, "Bad version"},
      {"SIP/2.0 200\tOK\r\n", false, "Missing space in response-line"},
      {"INVITE sip:a@b SIP/2.0\r\n", true, nullptr},
      {"INVITE  sip:a@b  SIP/2.0\r\n", true, nullptr},
      {"INVITE sip:a@b SIP/2.0 \r\n", false, "Missing EOL at end of top line"},
      {"INVITE sip:a@b\r\n", false, "Missing space in request-line"},
      {"INVITE sip:a@b SIP/2.0", false, "Missing EOL at end of top line"},
      {"@ sip:a@b SIP/2.0\r\n", false, "Bad method in request line"},
      // The scheme and the protocol name are matched without case.
      {"sip/2.0 200 OK\r\n", true, nullptr},
      {"INVITE SIP:a@b Sip/2.0\r\n", true, nullptr},
      {"INVITE sIp:a@b SIP/2.0\r\n", true, nullptr},
  };
  for (const auto &c : cases) {
    auto m = newMsg();
    Lex l(c.line);
    EXPECT_EQ(SipMsg_decodeTopLine(m.get(), &l.lx), c.ok) << c.line;
    // Accepted rows have a null error text, so it may only be compared when decoding failed.
    if (!c.ok) {
      EXPECT_EQ(l.error(), c.error) << c.line;
    }
  }
  // Decodes the shortest response line again to look at the stored fields: a missing reason is a
  // null pointer, not an empty string.
  auto m = newMsg();
  Lex l("SIP/2.0 180\r\n");
  ASSERT_TRUE(SipMsg_decodeTopLine(m.get(), &l.lx));
  EXPECT_FALSE(m->bIsRequest);
  EXPECT_EQ(SipMsg_statusCode(m.get()), 180);
  EXPECT_EQ(SipMsg_reasonPhrase(m.get()), nullptr);
}

// A request built in code, with headers added out of order.
std::unique_ptr<SipMsg> buildRequest()
{
  // Only EXPECT checks are used in this helper, because GoogleTest's ASSERT macros return without
  // a value and so need a void function.
  auto m = newMsg();
  SipMsg_initRequest(m.get());
  EXPECT_TRUE(SipMsg_setMethodId(m.get(), SIP_METHOD_INVITE));
  EXPECT_TRUE(
      SipUrl_decodeFromString(SipMsg_requestUri(m.get()), "sip:bob@biloxi.com", &m->pool, true));
  for (const char *line :
       {"To: Bob <sip:bob@biloxi.com>", "From: Alice <sip:alice@atlanta.com>;tag=1928301774",
        "Content-Type: application/sdp", "CSeq: 314159 INVITE",
        "Call-ID: a84b4c76e66710@pc33.atlanta.com",
        "Via: SIP/2.0/TCP pc33.atlanta.com;branch=z9hG4bK776asdhds"})
    EXPECT_EQ(decodeLine(m.get(), line), SIPMSG_HDR_STORED) << line;
  return m;
}

// The encoder sets the order itself: Via comes out first although it was added last. Without a
// body the stored Content-Type is left out and Content-Length is 0; setting five bytes of content
// brings the type back and updates the length.
TEST(SipMsgEncode, HeaderOrderAndContentLength)
{
  auto m = buildRequest();
  EXPECT_EQ(encode(m.get()), "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
                             "Via: SIP/2.0/TCP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
                             "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
                             "CSeq: 314159 INVITE\r\n"
                             "From: \"Alice\" <sip:alice@atlanta.com>;tag=1928301774\r\n"
                             "To: \"Bob\" <sip:bob@biloxi.com>\r\n"
                             "User-Agent: BRASOLIN/769 (QOV 4.0.1.7438)\r\n"
                             "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(SipMsg_setContent(m.get(), "v=0\r\n", 5), 5);
  std::string withBody = encode(m.get());
  EXPECT_NE(withBody.find("Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n"),
            std::string::npos);
  SipMsg_removeHeader(m.get(), SIP_HDR_CONTENT_TYPE);
  EXPECT_EQ(encode(m.get()).find("Content-Type"), std::string::npos);
}

// Each block spoils a fresh request in one way and expects the encoder to report failure, so that
// no caller sends a partial message.
TEST(SipMsgEncode, FailuresAreReportedNotTruncated)
{
  auto m = buildRequest();
  // The request line alone takes 35 of the 64 bytes, and the Via line no longer fits in the
  // remaining 29.
  char small[64];
  Stream s;
  Stream_initString(&s, small, sizeof small);
  EXPECT_FALSE(SipMsg_encode(m.get(), &s)) << "a full stream is a failure";

  auto bad = buildRequest();
  bad->contentLength = 10; // a length without a body
  bool ok = true;
  encode(bad.get(), &ok);
  EXPECT_FALSE(ok);

  auto noMethod = buildRequest();
  noMethod->pMethod = nullptr;
  encode(noMethod.get(), &ok);
  EXPECT_FALSE(ok);

  auto full = buildRequest();
  // One byte over the limit. The refusal also marks the message itself as overflowed, so a caller
  // that ignores the -1 still cannot send it without its body.
  std::string big(SIP_BODY_LENGTH_MAX + 1, 'x');
  EXPECT_EQ(SipMsg_setContent(full.get(), big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_EQ(full->bodyOverflow, 1);
  EXPECT_FALSE(SipMsg_isValid(full.get()));
  encode(full.get(), &ok);
  EXPECT_FALSE(ok) << "an overflowed message is never written";

  auto pool = buildRequest();
  // Adds texts until the pool refuses one. None of them belongs to a header, yet the message can
  // no longer be written: once a text has been lost, the encoder cannot know whether it mattered.
  while (SipMsg_addText(pool.get(), "0123456789012345678901234567890123456789"))
    ;
  encode(pool.get(), &ok);
  EXPECT_FALSE(ok);
}

// A body is sized to its content: a small one shares the record's pool, a larger one up to the
// limit gets a block of its own that goes with the record; the record itself stays small.
TEST(SipMsgBody, SizedToContentUpToTheLimit)
{
  // The record is as small as when bodies were limited to what its pool holds.
  static_assert(sizeof(SipMsg) < 40 * 1024, "no room for a large body in the record itself");
  // The count covers all messages of the process, so every check below uses the difference from
  // this start.
  const size_t before = SipMsg_bodyBlocks();
  struct Case {
    size_t size;
    int blocks; // own blocks after it is stored
    bool taken;
  } cases[] = {{0, 0, true},
               {5, 0, true},
               {SIPMSG_POOL_BODY_MAX, 0, true},
               {SIPMSG_POOL_BODY_MAX + 1, 1, true},
               {40000, 1, true},
               {SIP_BODY_LENGTH_MAX, 1, true},
               {SIP_BODY_LENGTH_MAX + 1, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    auto m = buildRequest();
    std::string body(c.size, '\0');
    // A running alphabet instead of one repeated letter, so that shifted or misplaced bytes would
    // show in the comparison.
    for (size_t i = 0; i < c.size; i++)
      body[i] = char('a' + i % 26);
    int r = SipMsg_setContent(m.get(), body.data(), uint32_t(c.size));
    // Checked before the outcome is looked at: a refused body must not leave a block behind
    // either.
    EXPECT_EQ(SipMsg_bodyBlocks() - before, size_t(c.blocks));
    if (!c.taken) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(m->bodyOverflow, 1);
      EXPECT_FALSE(SipMsg_isValid(m.get()));
      continue;
    }
    ASSERT_EQ(r, int(c.size));
    if (c.size) {
      // A terminator follows the body but is not counted in its length, so storage has to hold one
      // byte more than the content. An empty body is skipped because pBody may then be null.
      EXPECT_EQ(m->pBody[c.size], '\0');
    }
    std::string wire = encode(m.get());
    EXPECT_EQ(wire.substr(wire.size() - c.size), body);
    // A copy owns its own body: the first one going leaves it whole.
    auto copy = std::make_unique<SipMsg>();
    ASSERT_TRUE(SipMsg_copy(copy.get(), m.get()));
    EXPECT_EQ(SipMsg_bodyBlocks() - before, size_t(2 * c.blocks));
    // Initialising a used message gives up its body block. For a large body the count drops from
    // two to one, and the copy must still read correctly afterwards.
    SipMsg_initRequest(m.get());
    EXPECT_EQ(SipMsg_bodyBlocks() - before, size_t(c.blocks));
    EXPECT_EQ(std::string(copy->pBody ? copy->pBody : "", copy->contentLength), body);
    // A body replaced by a small one, then by none, leaves no block behind.
    ASSERT_EQ(SipMsg_setContent(copy.get(), "v=0\r\n", 5), 5);
    EXPECT_EQ(SipMsg_bodyBlocks(), before);
    ASSERT_EQ(SipMsg_setContent(copy.get(), body.data(), uint32_t(c.size)), int(c.size));
    // The large body is stored once more just before this, so that destroying the record has a
    // block to free.
    copy.reset(); // deleted with its block
    EXPECT_EQ(SipMsg_bodyBlocks(), before);
  }
}

// Memory that held records is about to be freed: their blocks go, a neighbour's stay.
TEST(SipMsgBody, ReleasedWithTheMemoryThatHoldsTheRecord)
{
  const size_t before = SipMsg_bodyBlocks();
  struct Two {
    SipMsg a;
    SipMsg b;
  };
  auto two = std::make_unique<Two>();
  auto other = std::make_unique<SipMsg>();
  std::string body(30000, 'o');
  // At 30000 bytes each body gets its own block, which makes three blocks for the three records.
  for (SipMsg *m : {&two->a, &two->b, other.get()}) {
    SipMsg_initRequest(m);
    ASSERT_EQ(SipMsg_setContent(m, body.data(), uint32_t(body.size())), int(body.size()));
  }
  EXPECT_EQ(SipMsg_bodyBlocks() - before, 3u);
  // The range is given as plain memory and a size, and the records inside it are found from that:
  // the count falls from 3 to 1 while the separate record keeps its body. Both records in the pair
  // are still destroyed later, so releasing must leave them fit for that.
  SipMsg_releaseRange(two.get(), sizeof(Two));
  EXPECT_EQ(SipMsg_bodyBlocks() - before, 1u);
  EXPECT_EQ(std::string(other->pBody, other->contentLength), body);
  other.reset();
  EXPECT_EQ(SipMsg_bodyBlocks(), before);
}

// Quotes and backslashes must be escaped on the way out and restored on the way in, while control
// and UTF-8 bytes have to survive unchanged.
TEST(SipMsgEncode, QuotedTextsRoundTrip)
{
  const std::string names[] = {std::string("plain"),
                               std::string("with \"quotes\""),
                               std::string("back\\slash"),
                               std::string("nul\0inside", 10),
                               std::string("bell\x07 del\x7f tab\t"),
                               std::string("caf\xc3\xa9")};
  for (const auto &name : names) {
    auto m = buildRequest();
    SipHeader *from = SipMsg_header(m.get(), SIP_HDR_FROM);
    // Text and length are set together because a name may contain a NUL. "nul\0inside" is 10 bytes
    // long, but a plain C string would end after 3, so the comparison after decoding goes by the
    // length too.
    from->u.nameAddr.pDisplayName =
        StrPool_addN(&m->pool, name.data(), static_cast<int>(name.size()));
    from->u.nameAddr.iDisplayNameLen = static_cast<int32_t>(name.size());
    bool ok;
    std::string wire = encode(m.get(), &ok);
    ASSERT_TRUE(ok);
    auto back = newMsg();
    ASSERT_EQ(decode(back.get(), wire, true).result, SIP_PARTIAL_COMPLETE) << wire;
    const SipHeader *f = SipMsg_constHeader(back.get(), SIP_HDR_FROM);
    EXPECT_EQ(
        std::string(f->u.nameAddr.pDisplayName, static_cast<size_t>(f->u.nameAddr.iDisplayNameLen)),
        name);
  }
  auto m = buildRequest();
  SipHeader *from = SipMsg_header(m.get(), SIP_HDR_FROM);
  // "line\r\nbreak" is 4 + 2 + 5 = 11 bytes. Setting the field directly goes round the decoder,
  // leaving the encoder to refuse it.
  from->u.nameAddr.pDisplayName = SipMsg_addText(m.get(), "line\r\nbreak");
  from->u.nameAddr.iDisplayNameLen = 11;
  bool ok;
  encode(m.get(), &ok);
  EXPECT_FALSE(ok) << "a line break cannot be carried in a quoted string";
}

// A Warning consists of a code, an agent and a quoted text. Only the first two are filled in here,
// and the encoder must leave the header out instead of writing a line that a receiver could not
// parse.
TEST(SipMsgEncode, IncompleteWarningIsNotWritten)
{
  auto m = buildRequest();
  SipHeader *w = SipMsg_addHeader(m.get(), SIP_HDR_WARNING);
  w->u.warning.code = 399;
  w->u.warning.pAgent = SipMsg_addText(m.get(), "host");
  w->flags = 3;
  EXPECT_EQ(encode(m.get()).find("Warning"), std::string::npos);
}

// Via, Call-ID, CSeq, From and To are taken over from the request, but its Content-Type is not,
// and the product text appears as Server instead of User-Agent. The response still answers with a
// method, though its start line has none.
TEST(SipMsgOps, CreateResponseCopiesTheTransactionHeaders)
{
  auto req = buildRequest();
  auto resp = newMsg();
  ASSERT_TRUE(SipMsg_createResponse(resp.get(), req.get(), 180, "Ringing"));
  std::string wire = encode(resp.get());
  EXPECT_EQ(wire, "SIP/2.0 180 Ringing\r\n"
                  "Via: SIP/2.0/TCP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
                  "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
                  "CSeq: 314159 INVITE\r\n"
                  "From: \"Alice\" <sip:alice@atlanta.com>;tag=1928301774\r\n"
                  "To: \"Bob\" <sip:bob@biloxi.com>\r\n"
                  "Server: BRASOLIN/769 (QOV 4.0.1.7438)\r\n"
                  "Content-Length: 0\r\n\r\n");
  EXPECT_STREQ(SipMsg_method(resp.get()), "INVITE");
  EXPECT_EQ(SipMsg_cseqMethodId(resp.get()), SIP_METHOD_INVITE);
  auto noVia = buildRequest();
  // A response is routed back by its Via headers, so a request without one cannot be answered and
  // creation fails.
  SipMsg_removeList(noVia.get(), SIP_HDR_VIA);
  EXPECT_FALSE(SipMsg_createResponse(resp.get(), noVia.get(), 200, "OK"));
}

// Covers which tag counts as local and which as remote, then matching a message to a dialog, then
// comparing and changing Via values.
TEST(SipMsgOps, TagsDialogsAndComparisons)
{
  auto req = buildRequest();
  auto resp = newMsg();
  ASSERT_TRUE(SipMsg_createResponse(resp.get(), req.get(), 200, "OK"));
  SipHeader *to = SipMsg_header(resp.get(), SIP_HDR_TO);
  ASSERT_TRUE(SipParamList_add(&to->params, &resp->pool, "tag", "a6c85cf"));
  const char *local, *remote;
  SipMsg_localRemoteTags(resp.get(), true, &local, &remote);
  EXPECT_STREQ(local, "1928301774");
  EXPECT_STREQ(remote, "a6c85cf");
  // The same flag gives the opposite roles for a request: its From tag is the remote one. The
  // local tag would come from To, which has none yet, so the pointer is set to null and not left
  // as it was.
  SipMsg_localRemoteTags(req.get(), true, &local, &remote);
  EXPECT_EQ(local, nullptr);
  EXPECT_STREQ(remote, "1928301774");
  EXPECT_TRUE(
      SipMsg_matchDialog(resp.get(), "a84b4c76e66710@pc33.atlanta.com", "1928301774", "a6c85cf"));
  EXPECT_FALSE(
      SipMsg_matchDialog(resp.get(), "a84b4c76e66710@pc33.atlanta.com", "1928301774", "other"));

  // A call to oneself: two dialogs on one Call-ID, each with the other's tags. A message
  // reaches only the dialog its kind names: a request's To tag is local, a response's
  // From tag.
  const char *callId = "a84b4c76e66710@pc33.atlanta.com";
  const char *caller = "1928301774", *callee = "a6c85cf";
  auto inDialog = buildRequest();
  SipHeader *reqTo = SipMsg_header(inDialog.get(), SIP_HDR_TO);
  ASSERT_TRUE(SipParamList_add(&reqTo->params, &inDialog->pool, "tag", callee));
  EXPECT_TRUE(SipMsg_matchDialog(inDialog.get(), callId, callee, caller));
  EXPECT_FALSE(SipMsg_matchDialog(inDialog.get(), callId, caller, callee));
  EXPECT_TRUE(SipMsg_matchDialog(resp.get(), callId, caller, callee));
  EXPECT_FALSE(SipMsg_matchDialog(resp.get(), callId, callee, caller));
  // An absent tag matches either way; another Call-ID never does.
  EXPECT_TRUE(SipMsg_matchDialog(req.get(), callId, callee, caller));
  EXPECT_TRUE(SipMsg_matchDialog(req.get(), callId, nullptr, caller));
  EXPECT_FALSE(SipMsg_matchDialog(req.get(), callId, callee, "other"));
  EXPECT_FALSE(SipMsg_matchDialog(inDialog.get(), "x@y", callee, caller));
  EXPECT_TRUE(SipMsg_compareCSeq(resp.get(), SipMsg_constHeader(req.get(), SIP_HDR_CSEQ)));
  // Each Via is compared along with the pool of the message it came from, so the value and the
  // pool argument must belong together.
  EXPECT_TRUE(SipMsg_compareVia(resp.get(), 0, SipMsg_constListValue(req.get(), SIP_HDR_VIA, 0),
                                &req->pool));
  auto other = newMsg();
  ASSERT_EQ(decodeLine(other.get(), "Via: SIP/2.0/TCP PC33.atlanta.com;branch=Z9HG4BK776ASDHDS"),
            SIPMSG_HDR_STORED);
  EXPECT_TRUE(SipMsg_compareVia(resp.get(), 0, SipMsg_constListValue(other.get(), SIP_HDR_VIA, 0),
                                &other->pool))
      << "host and branch compare without case";
  // This adds a second Via to `other`, which is why it is read at index 1. An explicit port 5060
  // is not equal to a missing one, even though 5060 is the default for SIP over TCP.
  ASSERT_EQ(
      decodeLine(other.get(), "Via: SIP/2.0/TCP pc33.atlanta.com:5060;branch=z9hG4bK776asdhds"),
      SIPMSG_HDR_STORED);
  EXPECT_FALSE(SipMsg_compareVia(resp.get(), 0, SipMsg_constListValue(other.get(), SIP_HDR_VIA, 1),
                                 &other->pool));
  EXPECT_EQ(SipMsg_viaTransport(req.get(), 0), SIP_TRANSPORT_TCP);
  EXPECT_TRUE(SipMsg_setViaTransport(req.get(), 0, SIP_TRANSPORT_TLS));
  EXPECT_EQ(SipMsg_viaTransport(req.get(), 0), SIP_TRANSPORT_TLS);
  // The request has a single Via, so index 3 is refused and nothing is added to make it exist.
  EXPECT_FALSE(SipMsg_setViaTransport(req.get(), 3, SIP_TRANSPORT_TLS));
}

// The last argument of the copy reverses the order: p1, p2, p3 become the routes p3, p2, p1, as a
// caller needs them from a response.
TEST(SipMsgOps, ListOperationsAndRoutes)
{
  auto resp = newMsg();
  SipMsg_init(resp.get(), false);
  for (const char *rr : {"Record-Route: <sip:p1@a;lr>", "Record-Route: <sip:p2@b;lr>",
                         "Record-Route: <sip:p3@c;lr>"})
    ASSERT_EQ(decodeLine(resp.get(), rr), SIPMSG_HDR_STORED);
  auto req = newMsg();
  SipMsg_init(req.get(), true);
  ASSERT_TRUE(SipMsg_copyRouteFromRecordRoute(req.get(), resp.get(), 0, 3, true));
  EXPECT_EQ(encodeValue(req.get(), SIP_HDR_ROUTE, 0), "<sip:p3@c;lr>");
  EXPECT_EQ(encodeValue(req.get(), SIP_HDR_ROUTE, 2), "<sip:p1@a;lr>");
  // Removal closes the gap, so p2 moves to index 0 and two values remain, which is the count
  // removeList then returns.
  ASSERT_TRUE(SipMsg_removeListValue(req.get(), SIP_HDR_ROUTE, 0));
  EXPECT_EQ(encodeValue(req.get(), SIP_HDR_ROUTE, 0), "<sip:p2@b;lr>");
  EXPECT_EQ(SipMsg_removeList(req.get(), SIP_HDR_ROUTE), 2);
  EXPECT_FALSE(SipMsg_hasHeader(req.get(), SIP_HDR_ROUTE));
  ASSERT_TRUE(SipMsg_setRequestUriFromRecordRoute(req.get(), resp.get(), 1));
  EXPECT_STREQ(req->requestUri.pUser, "p2");
  // Four values are asked for and only three exist; the copy is refused instead of being cut
  // short.
  EXPECT_FALSE(SipMsg_copyRouteFromRecordRoute(req.get(), resp.get(), 0, 4, false));
}

// These settings are shared by the whole process, so REFER is switched off again for the tests
// that follow. Method names are matched without case, and names that are not known cannot be
// switched on.
TEST(SipMsgOps, Capabilities)
{
  EXPECT_TRUE(SipMsg_isAllowed("INVITE"));
  EXPECT_FALSE(SipMsg_isAllowed("REFER"));
  EXPECT_TRUE(SipMsg_setAllowed("refer", true));
  EXPECT_TRUE(SipMsg_isAllowed("REFER"));
  EXPECT_TRUE(SipMsg_setAllowed("REFER", false));
  EXPECT_FALSE(SipMsg_setAllowed("FLY", true));
  EXPECT_TRUE(SipMsg_isSupported("100rel"));
  EXPECT_FALSE(SipMsg_isSupported("gruu"));
  EXPECT_FALSE(SipMsg_setSupported("unknown-option", true));
  EXPECT_STREQ(SipMsg_productId(), "BRASOLIN/769 (QOV 4.0.1.7438)");
}

TEST(SipMsgOps, SipfragStartLine)
{
  auto m = newMsg();
  // The 24 bytes are 18 of start line, 2 of line end and 4 of a following header. Decoding stops
  // at the line end, so the reason is just "Trying" and the rest is no error.
  EXPECT_TRUE(SipMsg_decodeStartLineText(m.get(), "SIP/2.0 100 Trying\r\nX: y", 24));
  EXPECT_EQ(m->statusCode, 100);
  EXPECT_STREQ(m->pReason, "Trying");
  EXPECT_FALSE(SipMsg_decodeStartLineText(m.get(), "garbage", 7));
  // A null text is refused even with a non-zero length, before any byte is read.
  EXPECT_FALSE(SipMsg_decodeStartLineText(m.get(), nullptr, 7));
}

} // namespace
