// The RFC 4475 torture messages: which are taken, which are refused, and that every message
// taken re-encodes to one that decodes to the same fields.
#include <gtest/gtest.h>

#include "kez_testdata.h"
#include "sipmsg_testutil.h"

using namespace sipmsgtest;

namespace
{

// One row of the table: a file under sip-torture, whether the decoder takes it, and for a refused
// one the exact error text, so a changed wording fails the test too. For accepted rows refusal is
// null and is not read.
struct Torture {
  const char *file;
  bool accepted;
  const char *refusal; // error text of a refused message
};

// Valid (RFC 4475 3.1.1 and 3.4) and well-formed (3.2, 3.3) messages are taken, except those
// whose URIs use a scheme other than sip (this stack speaks only sip:) and those with repeated
// single headers. Invalid ones (3.1.2) are refused, or taken where RFC 4475 lets a tolerant
// element do so (extra whitespace in the request line, an unknown version, URI headers in the
// Request-URI).
const Torture kTorture[] = {
    {"wsinv.dat", true, nullptr},
    {"intmeth.dat", true, nullptr},
    {"esc01.dat", true, nullptr},
    {"escnull.dat", true, nullptr},
    {"esc02.dat", true, nullptr},
    {"lwsdisp.dat", true, nullptr},
    {"longreq.dat", true, nullptr},
    {"dblreq.dat", true, nullptr},
    {"semiuri.dat", true, nullptr},
    {"transports.dat", true, nullptr},
    {"mpart01.dat", true, nullptr},
    {"unreason.dat", true, nullptr},
    {"noreason.dat", true, nullptr},
    {"badinv01.dat", false, "(Via) Parameter ID contained illegal characters"},
    {"clerr.dat", false, "Message truncated due to unreliable transport"},
    {"ncl.dat", false, "(Content-Length) Invalid Content-Length size"},
    {"scalar02.dat", false, "(CSeq) Invalid CSeq sequence number"},
    {"scalarlg.dat", false, "(CSeq) Invalid CSeq sequence number"},
    {"quotbal.dat", false, "(To) Rubbish in Name-Addr"},
    {"ltgtruri.dat", false, "Unknown SIP URL prefix"},
    {"lwsruri.dat", false, "Parameter ID contained illegal characters"},
    {"lwsstart.dat", true, nullptr},
    {"trws.dat", false, "Missing EOL at end of top line"},
    {"escruri.dat", true, nullptr},
    {"baddate.dat", false, "(Date) Invalid GMT string"},
    {"regbadct.dat", false, "(Contact) URL headers need angle brackets"},
    {"badaspec.dat", false, "(To) Unknown SIP URL prefix"},
    {"baddn.dat", false, "(To) Unknown SIP URL prefix"},
    {"badvers.dat", true, nullptr},
    {"mismatch01.dat", true, nullptr},
    {"mismatch02.dat", true, nullptr},
    {"bigcode.dat", false, "Bad responseline statuscode"},
    {"badbranch.dat", true, nullptr},
    {"insuf.dat", true, nullptr},
    {"unkscm.dat", false, "Unknown SIP URL prefix"},
    {"novelsc.dat", false, "Unknown SIP URL prefix"},
    {"unksm2.dat", false, "(From) Unknown SIP URL prefix"},
    {"bext01.dat", true, nullptr},
    {"invut.dat", true, nullptr},
    {"regaut01.dat", true, nullptr},
    {"multi01.dat", false, "(CSeq) Single header CSeq appeared twice in message"},
    {"mcl01.dat", false, "(Content-Length) Single header Content-Length appeared twice in message"},
    {"bcast.dat", true, nullptr},
    {"zeromf.dat", true, nullptr},
    {"cparam01.dat", true, nullptr},
    {"cparam02.dat", true, nullptr},
    {"regescrt.dat", true, nullptr},
    {"sdp01.dat", true, nullptr},
    {"inv2543.dat", true, nullptr},
};

// Empty, but TEST_P needs a fixture class that carries the parameter type for GetParam.
class TortureTest : public ::testing::TestWithParam<Torture>
{
};

// Refused rows end after the check of their error text. Accepted ones go through encode and a
// second decode, and through SipMsg_copy, and each result is compared with the first message field
// by field.
TEST_P(TortureTest, DecodesAsClassifiedAndRoundTrips)
{
  const Torture &t = GetParam();
  std::string bytes = kezReadTestdata(std::string("sip-torture/") + t.file);
  // An empty result would mean a missing data file, which must not pass for a refused message.
  ASSERT_FALSE(bytes.empty()) << t.file;
  auto m = newMsg();
  // The last argument false has the bytes read as a datagram. That is why clerr.dat, whose body is
  // cut short, is refused with an error instead of waiting for more bytes.
  Decoded d = decode(m.get(), bytes, false);
  if (!t.accepted) {
    EXPECT_NE(d.result, SIP_PARTIAL_COMPLETE);
    // Waiting for more is not a refusal, so both results have to be ruled out.
    EXPECT_NE(d.result, SIP_PARTIAL_MORE);
    EXPECT_EQ(d.error, t.refusal);
    return;
  }
  ASSERT_EQ(d.result, SIP_PARTIAL_COMPLETE) << d.error;
  bool ok;
  std::string again = encode(m.get(), &ok);
  ASSERT_TRUE(ok);
  auto m2 = newMsg();
  Decoded d2 = decode(m2.get(), again, true);
  ASSERT_EQ(d2.result, SIP_PARTIAL_COMPLETE) << d2.error << "\n" << again;
  // Nothing left over shows that the encoder's Content-Length covers the whole body: a smaller one
  // would leave bytes behind, a larger one would have the decoder wait for more.
  EXPECT_EQ(d2.remaining, 0u);
  // An empty string means that no field differs.
  EXPECT_EQ(fieldDifference(m.get(), m2.get()), "");
  // A full copy keeps every field as well.
  auto m3 = newMsg();
  ASSERT_TRUE(SipMsg_copy(m3.get(), m.get()));
  EXPECT_EQ(fieldDifference(m.get(), m3.get()), "");
}

INSTANTIATE_TEST_SUITE_P(Rfc4475, TortureTest, ::testing::ValuesIn(kTorture),
                         [](const ::testing::TestParamInfo<Torture> &i) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so the name is cut at the dot: "wsinv.dat" becomes "wsinv". The
                           // part before the dot must therefore be unique in the table.
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

// A failed decode is reported, but the message is returned all the same, so the checks that follow
// run on whatever was decoded.
std::unique_ptr<SipMsg> load(const char *file)
{
  auto m = newMsg();
  Decoded d = decode(m.get(), kezReadTestdata(std::string("sip-torture/") + file), false);
  EXPECT_EQ(d.result, SIP_PARTIAL_COMPLETE) << file << ": " << d.error;
  return m;
}

TEST(Torture, FieldsOfTheValidMessages)
{
  auto ws = load("wsinv.dat");
  const SipHeader *from = SipMsg_constHeader(ws.get(), SIP_HDR_FROM);
  ASSERT_NE(from, nullptr);
  // "J Rosenberg " is 12 characters, and the backslash and the quote make 14: the escape stays in
  // the stored name and is counted.
  EXPECT_EQ(from->u.nameAddr.iDisplayNameLen, 14);
  EXPECT_STREQ(from->u.nameAddr.pDisplayName, "J Rosenberg \\\"");
  EXPECT_EQ(SipMsg_numVia(ws.get()), 3);
  EXPECT_EQ(SipMsg_constHeader(ws.get(), SIP_HDR_MAX_FORWARDS)->u.number, 68u);
  EXPECT_EQ(SipMsg_constHeader(ws.get(), SIP_HDR_CSEQ)->u.cseq.seq, 9u);
  EXPECT_EQ(ws->contentLength, 150u);
  // A folded header value keeps its line break and the space after it; the lines are not joined
  // into one.
  EXPECT_STREQ(ws->unknown[0].pValue, "newfangled value\r\n continued newfangled value");

  auto im = load("intmeth.dat");
  const SipHeader *to = SipMsg_constHeader(im.get(), SIP_HDR_TO);
  // The name holds a NUL as its 11th character, so it is compared by its length of 17; a C string
  // comparison would stop after "NUL:".
  ASSERT_EQ(to->u.nameAddr.iDisplayNameLen, 17);
  EXPECT_EQ(std::string(to->u.nameAddr.pDisplayName, 17),
            std::string("BEL:\x07 NUL:\0 DEL:\x7f", 17));
  EXPECT_STREQ(SipMsg_fromDisplayName(im.get()), "token1~` token2'+_ token3*%!.-");
  EXPECT_STREQ(im->requestUri.pPassword, "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");

  auto e2 = load("esc02.dat");
  EXPECT_EQ(SipMsg_methodIdOf(e2.get()), -1) << "RE%47IST%45R is not REGISTER";
  EXPECT_EQ(SipMsg_count(e2.get(), SIP_HDR_CONTACT), 2);

  auto en = load("escnull.dat");
  // The escape is not decoded. A decoded %00 would end the C string after "null-".
  EXPECT_STREQ(SipMsg_constHeader(en.get(), SIP_HDR_TO)->u.nameAddr.url.pUser, "null-%00-null");

  auto semi = load("semiuri.dat");
  // The semicolon belongs to the user part here, so it starts no URL parameter and the parameter
  // count is 0.
  EXPECT_STREQ(semi->requestUri.pUser, "user;par=u%40example.net");
  EXPECT_EQ(SipUrl_paramCount(&semi->requestUri), 0);
  EXPECT_EQ(SipMsg_count(semi.get(), SIP_HDR_ACCEPT), 6);

  auto tr = load("transports.dat");
  // One value for each Via in order. A transport without a value of its own gives
  // SIP_TRANSPORT_UNDEF and does not make the message fail.
  const int expected[] = {SIP_TRANSPORT_UDP, SIP_TRANSPORT_UNDEF, SIP_TRANSPORT_TLS,
                          SIP_TRANSPORT_UNDEF, SIP_TRANSPORT_TCP};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(SipMsg_viaTransport(tr.get(), i), expected[i]) << i;

  auto nr = load("noreason.dat");
  EXPECT_EQ(nr->statusCode, 100);
  // A missing reason is a null pointer, not an empty string, so readers of pReason must check it
  // first.
  EXPECT_EQ(nr->pReason, nullptr);

  auto ur = load("unreason.dat");
  // Only the first 14 characters, all plain ASCII, are compared.
  EXPECT_EQ(std::string(ur->pReason).substr(0, 14), "= 2**3 * 5**2 ");

  auto ld = load("lwsdisp.dat");
  EXPECT_STREQ(SipMsg_fromDisplayName(ld.get()), "caller");

  // The two messages differ in where the Contact parameter belongs: in cparam01 it is a parameter
  // of the header and the URL has none, in cparam02 it is inside the URL and the header has none.
  // Mixing them up would change the address that is called.
  auto c1 = load("cparam01.dat");
  const SipHeader *ct1 = SipMsg_constListValue(c1.get(), SIP_HDR_CONTACT, 0);
  EXPECT_TRUE(SipParamList_has(&ct1->params, &c1->pool, "unknownparam", false));
  EXPECT_EQ(SipUrl_paramCount(&ct1->u.nameAddr.url), 0);
  auto c2 = load("cparam02.dat");
  const SipHeader *ct2 = SipMsg_constListValue(c2.get(), SIP_HDR_CONTACT, 0);
  EXPECT_TRUE(SipUrl_hasParam(&ct2->u.nameAddr.url, &c2->pool, "unknownparam"));
  EXPECT_TRUE(SipParamList_isEmpty(&ct2->params));

  auto mp = load("mpart01.dat");
  EXPECT_EQ(mp->contentLength, 553u);
  // Searched by length, since the body has a NUL in it and string functions would see only its
  // beginning.
  EXPECT_NE(memchr(mp->pBody, '\0', mp->contentLength), nullptr) << "binary body kept whole";
}

// The decoder stops at the end of the first message and reports how many bytes it did not use.
// Counted back from the end of the input, they start with the blank line and the second request.
TEST(Torture, ExtraOctetsOfADatagramAreLeftOver)
{
  std::string bytes = kezReadTestdata("sip-torture/dblreq.dat");
  auto m = newMsg();
  Decoded d = decode(m.get(), bytes, false);
  ASSERT_EQ(d.result, SIP_PARTIAL_COMPLETE);
  EXPECT_STREQ(m->pMethod, "REGISTER");
  ASSERT_GT(d.remaining, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - d.remaining, 8), "\r\nINVITE");
}

TEST(Torture, RoundTripToolPrintsOrRefuses)
{
  // The tool is found through the environment, so the test is skipped where it is not set.
  const char *bin = getenv("KEZ_BIN_DIR");
  if (!bin)
    GTEST_SKIP() << "KEZ_BIN_DIR not set";
  std::string tool = std::string(bin) + "/sipmsg-roundtrip";
  std::string ok = tool + " " + kezTestdata("sip-torture/wsinv.dat") + " >/dev/null 2>&1";
  std::string bad = tool + " " + kezTestdata("sip-torture/quotbal.dat") + " >/dev/null 2>&1";
  // system returns a wait status, from which WEXITSTATUS takes the exit code: 0 for a message
  // taken, 2 for a refused one and for a file that cannot be read.
  EXPECT_EQ(WEXITSTATUS(system(ok.c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(system(bad.c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(system((tool + " /nonexistent 2>/dev/null").c_str())), 2);
}

} // namespace
