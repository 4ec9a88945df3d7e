/*
 * Decodes SIP URLs and header lines from text, then checks the stored fields, the error text of
 * refusals and what is written back. URL tests mostly go through UrlFixture, which keeps a URL
 * together with the message whose pool it was decoded into; later calls on that URL are given the
 * same pool. Header tests pass a whole line to SipMsg_decodeHeaderLine and look at its result,
 * then in places at the message. The last test works on bare parameter lists.
 */
#include <gtest/gtest.h>

#include "sipmsg_testutil.h"

using namespace sipmsgtest;

namespace
{

struct UrlFixture {
  // The URL is decoded into this message's pool, so the two are kept together for as long as the
  // fields are read.
  std::unique_ptr<SipMsg> m = newMsg();
  SipUrl url;
  std::string error;
  bool decode(const std::string &text, SipUrlMode mode = SIPURL_FULL)
  {
    Lex l(text);
    bool ok = SipUrl_decode(&url, &l.lx, &m->pool, mode);
    // The lexer and its error buffer end with this call, so the text is copied out here for the
    // test to read afterwards.
    error = l.error();
    return ok;
  }
  std::string encode()
  {
    char buf[1024];
    int n = SipUrl_encodeToBuffer(&url, &m->pool, buf, sizeof buf, true);
    // A negative count means the buffer was too small, and it must not reach the string's length
    // argument.
    return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<too long>";
  }
};

struct UrlCase {
  const char *text;
  const char *user;     // nullptr: absent
  const char *password; // nullptr: absent
  const char *host;
  // -1 when the text names no port; no default is filled in.
  int port;
  const char *encoded; // nullptr: refused, see error
  const char *error;
};

class UrlDecode : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(UrlDecode, Fields)
{
  const UrlCase &c = GetParam();
  UrlFixture f;
  bool ok = f.decode(c.text);
  // For a refused URL just the error text is compared, and the fields of f.url are not looked at.
  if (!c.encoded) {
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(f.error, c.error) << c.text;
    return;
  }
  // ASSERT leaves the test here on failure, so the checks below do not read a URL that was not
  // decoded.
  ASSERT_TRUE(ok) << c.text << ": " << f.error;
  EXPECT_TRUE(SipTok_equal(f.url.pUser, c.user, true)) << c.text;
  EXPECT_TRUE(SipTok_equal(f.url.pPassword, c.password, true)) << c.text;
  EXPECT_STREQ(f.url.pHost, c.host);
  EXPECT_EQ(f.url.iPort, c.port);
  EXPECT_EQ(f.encode(), c.encoded);
}

// The first plain @ separates user from host, so ";par=u%40example.net" stays in the user, still
// escaped. With no @, as in "sip:host.com;transport=tcp", the name is the host and the rest are
// parameters. An empty user before @ is stored as absent and the @ is not written back. The scheme
// is accepted in capitals but written in lower case. 99999 is above the largest port, 65535, and
// gives the same error as a port that is no number.
INSTANTIATE_TEST_SUITE_P(
    SipUrl, UrlDecode,
    ::testing::Values(
        UrlCase{"sip:example.com:5060;transport=tcp", nullptr, nullptr, "example.com", 5060,
                "sip:example.com:5060;transport=tcp", nullptr},
        UrlCase{"SIP:alice@atlanta.com", "alice", nullptr, "atlanta.com", -1,
                "sip:alice@atlanta.com", nullptr},
        UrlCase{"sip:alice:secret@10.0.0.1:5070", "alice", "secret", "10.0.0.1", 5070,
                "sip:alice:secret@10.0.0.1:5070", nullptr},
        UrlCase{"sip:user;par=u%40example.net@example.com", "user;par=u%40example.net", nullptr,
                "example.com", -1, "sip:user;par=u%40example.net@example.com", nullptr},
        UrlCase{"sip:host.com;transport=tcp", nullptr, nullptr, "host.com", -1,
                "sip:host.com;transport=tcp", nullptr},
        UrlCase{"sip:@host.com", nullptr, nullptr, "host.com", -1, "sip:host.com", nullptr},
        UrlCase{"sip:[2001:db8::1]:5061;lr", nullptr, nullptr, "[2001:db8::1]", 5061,
                "sip:[2001:db8::1]:5061;lr", nullptr},
        UrlCase{"sip:a@b.com?subject=project%20x&priority=urgent", "a", nullptr, "b.com", -1,
                "sip:a@b.com?subject=project%20x&priority=urgent", nullptr},
        UrlCase{"sip:a@b.com?empty=", "a", nullptr, "b.com", -1, "sip:a@b.com?empty=", nullptr},
        UrlCase{"sip:a@b.com?novalue", nullptr, nullptr, nullptr, 0, nullptr,
                "Illegal chars in URL header value"},
        UrlCase{"tel:+1234", nullptr, nullptr, nullptr, 0, nullptr, "Unknown SIP URL prefix"},
        UrlCase{"sip:", nullptr, nullptr, nullptr, 0, nullptr, "No valid host in URL"},
        UrlCase{"sip:a@b.com:99999", nullptr, nullptr, nullptr, 0, nullptr, "Bad port in URL"},
        UrlCase{"sip:a@b.com:x", nullptr, nullptr, nullptr, 0, nullptr, "Bad port in URL"},
        UrlCase{"sip:a@b.com;maddr=-bad", nullptr, nullptr, nullptr, 0, nullptr,
                "Parameter \"maddr\" had illegal value(-bad)"},
        UrlCase{"sip:a@b.com;ttl=abc", nullptr, nullptr, nullptr, 0, nullptr,
                "Parameter \"ttl\" had illegal value"},
        UrlCase{"sip:a@b.com;ttl", nullptr, nullptr, nullptr, 0, nullptr,
                "Parameter \"ttl\" requires value"},
        UrlCase{"sip:a@b.com;x=", nullptr, nullptr, nullptr, 0, nullptr,
                "Parameter URI value contained illegal characters"}));

TEST(SipUrl, AddrSpecLeavesParametersToTheHeader)
{
  UrlFixture f;
  // In an address without angle brackets, what follows a semicolon belongs to the header. The
  // decode succeeds with the URL ending at the host, so that a tag is not taken for a URL
  // parameter.
  ASSERT_TRUE(f.decode("sip:a@b.com;tag=1", SIPURL_ADDRSPEC));
  EXPECT_EQ(SipUrl_paramCount(&f.url), 0);
}

TEST(SipUrl, Comparison)
{
  // The host is compared without regard to case, the user with it. A transport on one side alone
  // makes the URLs differ, while a lone lr does not. An explicit port 5060 is not the same as no
  // port. Header names ignore case and their values are compared unescaped, so x=%31 equals X=1.
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"sip:alice@EXAMPLE.com", "sip:alice@example.com", true},
      {"sip:Alice@example.com", "sip:alice@example.com", false},
      {"sip:%41lice@example.com", "sip:Alice@example.com", true},
      {"sip:a%3Bb@example.com", "sip:a;b@example.com", false},
      {"sip:a@example.com;transport=tcp", "sip:a@example.com", false},
      {"sip:a@example.com;lr", "sip:a@example.com", true},
      {"sip:a@example.com;transport=TCP", "sip:a@example.com;transport=tcp", true},
      {"sip:a@example.com:5060", "sip:a@example.com", false},
      {"sip:a:pw@example.com", "sip:a@example.com", false},
      {"sip:a@example.com?x=1", "sip:a@example.com", false},
      {"sip:a@example.com?x=%31", "sip:a@example.com?X=1", true},
  };
  for (const auto &c : cases) {
    // Two fixtures give the URLs separate pools, so the comparison has to look up each side's
    // strings in its own.
    UrlFixture fa, fb;
    ASSERT_TRUE(fa.decode(c.a));
    ASSERT_TRUE(fb.decode(c.b));
    EXPECT_EQ(SipUrl_compare(&fa.url, &fa.m->pool, &fb.url, &fb.m->pool), c.equal)
        << c.a << " vs " << c.b;
    // Comparing the other way round catches a check that walks the parameters or headers of the
    // first URL and misses extras in the second.
    EXPECT_EQ(SipUrl_compare(&fb.url, &fb.m->pool, &fa.url, &fa.m->pool), c.equal)
        << c.b << " vs " << c.a;
  }
}

TEST(SipUrl, TransportAndBrackets)
{
  UrlFixture f;
  ASSERT_TRUE(f.decode("sip:a@b.com;transport=TLS"));
  EXPECT_EQ(SipUrl_transport(&f.url, &f.m->pool), SIP_TRANSPORT_TLS);
  EXPECT_EQ(SipUrl_transportToNetProto(SIP_TRANSPORT_TLS), 0);
  EXPECT_EQ(SipUrl_transportToNetProto(SIP_TRANSPORT_UDP), 1);
  // An undefined transport has no protocol number, and -1 says so; 0 cannot, as it is the value
  // for TLS.
  EXPECT_EQ(SipUrl_transportToNetProto(SIP_TRANSPORT_UNDEF), -1);
  // Written without brackets, this URL's transport parameter would be read as a parameter of the
  // header.
  EXPECT_TRUE(SipUrl_needsBrackets(&f.url));
  UrlFixture g;
  ASSERT_TRUE(g.decode("sip:a@b.com"));
  EXPECT_EQ(SipUrl_transport(&g.url, &g.m->pool), SIP_TRANSPORT_UNDEF);
  EXPECT_FALSE(SipUrl_needsBrackets(&g.url));
  char small[8];
  // A negative result gives the shortfall: 12 bytes needed less 8 given is 4.
  EXPECT_EQ(SipUrl_encodeToBuffer(&g.url, &g.m->pool, small, sizeof small, true), -4)
      << "11 characters and the NUL need 4 more bytes";
  // Adding a name that is already there makes a second entry, and the removal has to take out both
  // for the count to reach 0.
  ASSERT_TRUE(SipUrl_addParam(&g.url, &g.m->pool, "method", "INVITE"));
  ASSERT_TRUE(SipUrl_addParam(&g.url, &g.m->pool, "method", "BYE"));
  SipUrl_removeMethodParam(&g.url, &g.m->pool);
  EXPECT_EQ(SipUrl_paramCount(&g.url), 0);
}

TEST(SipUrl, DecodeFromString)
{
  auto m = newMsg();
  SipUrl url;
  EXPECT_TRUE(SipUrl_decodeFromString(&url, "sip:bob@biloxi.com;lr", &m->pool, true));
  EXPECT_STREQ(url.pUser, "bob");
  EXPECT_FALSE(SipUrl_decodeFromString(&url, "bob@biloxi.com", &m->pool, true));
  EXPECT_TRUE(SipUrl_decodeFromString(&url, "bob@biloxi.com", &m->pool, false));
  // The whole string must be a URL; text left over after it is a failure.
  EXPECT_FALSE(SipUrl_decodeFromString(&url, "sip:bob@biloxi.com trailing", &m->pool, true));
}

struct ParamCase {
  const char *header; // a full header line
  int result;
  // nullptr means that the text is not checked, which also applies to some refused lines.
  const char *error;
};

class HeaderParams : public ::testing::TestWithParam<ParamCase>
{
};

TEST_P(HeaderParams, Validation)
{
  const ParamCase &c = GetParam();
  auto m = newMsg();
  // The table leaves out the line end, and it is added here so that the header is complete.
  Lex l(std::string(c.header) + "\r\n");
  EXPECT_EQ(SipMsg_decodeHeaderLine(m.get(), &l.lx), c.result) << c.header;
  if (c.error) {
    EXPECT_EQ(l.error(), c.error);
  }
}

// The same kind of mistake weighs differently by header: a bad parameter in Via or To is fatal,
// while in Contact, Replaces or Record-Route just the header is refused. A q value goes up to 1
// with at most three decimals, so 1.000 passes and both 1.5 and 0.1234 fail. A quoted expiry date
// must end in GMT. An IPv6 address may stand without brackets in received.
INSTANTIATE_TEST_SUITE_P(
    SipParams, HeaderParams,
    ::testing::Values(
        ParamCase{"Contact: <sip:a@b>;q=0.5;expires=3600", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Contact: <sip:a@b>;q=1.000", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Contact: <sip:a@b>;q=1.5", SIPMSG_HDR_REFUSED,
                  "(Contact) Parameter \"q\" had illegal value(1.5)"},
        ParamCase{"Contact: <sip:a@b>;q=0.1234", SIPMSG_HDR_REFUSED, nullptr},
        ParamCase{"Contact: <sip:a@b>;expires=\"Sun, 06 Nov 1994 08:49:37 GMT\"", SIPMSG_HDR_STORED,
                  nullptr},
        ParamCase{"Contact: <sip:a@b>;expires=\"Sun, 06 Nov 1994 08:49:37 EST\"",
                  SIPMSG_HDR_REFUSED, nullptr},
        ParamCase{"Contact: <sip:a@b>;maddr=[::1]", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Contact: <sip:a@b>;pub-gruu=\"sip:x@y;gr=1\"", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Contact: <sip:a@b>;pub-gruu=token", SIPMSG_HDR_REFUSED, nullptr},
        ParamCase{"Via: SIP/2.0/UDP h;hidden=1", SIPMSG_HDR_FATAL,
                  "(Via) Parameter \"hidden\" should have no value"},
        ParamCase{"Via: SIP/2.0/UDP h;hidden;received=2001:db8::1;branch=z9hG4bK1",
                  SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Via: SIP/2.0/UDP h;received=-x", SIPMSG_HDR_FATAL,
                  "(Via) Parameter \"received\" had illegal value(-x)"},
        ParamCase{"Replaces: abc@host;to-tag=1;from-tag=2;early-only", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Replaces: @host;to-tag=1", SIPMSG_HDR_REFUSED,
                  "(Replaces) Invalid initial part of Call-ID in replaces"},
        ParamCase{"Subscription-State: terminated;reason=deactivated;retry-after=5",
                  SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Subscription-State: active;expires=soon", SIPMSG_HDR_REFUSED, nullptr},
        ParamCase{"Reason: Q.850;cause=16;text=\"Normal\"", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Reason: SIP;cause=x", SIPMSG_HDR_REFUSED, nullptr},
        ParamCase{"Event: refer;id=93809824", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"To: <sip:a@b>;tag=a;b", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"To: <sip:a@b>;tag", SIPMSG_HDR_FATAL, "(To) Parameter \"tag\" requires value"},
        ParamCase{"Route: <sip:p@q;lr>;dummy=12", SIPMSG_HDR_STORED, nullptr},
        ParamCase{"Record-Route: <sip:p@q;lr>;dummy=x", SIPMSG_HDR_REFUSED, nullptr}));

TEST(SipParams, TooManyParametersInOneMessage)
{
  auto m = newMsg();
  // The names p0 to p119 are all different, and none of them has a value.
  std::string line = "Contact: <sip:a@b>";
  for (int i = 0; i < 120; i++)
    line += ";p" + std::to_string(i);
  {
    // This lexer ends with the block, but m goes on to the next line with its 120 parameters still
    // stored.
    Lex l(line + "\r\n");
    ASSERT_EQ(SipMsg_decodeHeaderLine(m.get(), &l.lx), SIPMSG_HDR_STORED) << l.error();
  }
  // One more parameter is refused although it belongs to another header, which shows that the room
  // is shared by the whole message.
  Lex l("Route: <sip:a@b>;one\r\n");
  EXPECT_EQ(SipMsg_decodeHeaderLine(m.get(), &l.lx), SIPMSG_HDR_REFUSED);
  // The newline is part of the error text and has to match.
  EXPECT_EQ(l.error(), "(Route) Too many params\n");
}

TEST(SipParams, AuthenticationParametersKeepQuotes)
{
  auto m = newMsg();
  Lex l("WWW-Authenticate: Digest realm=\"atlanta.com\", nonce=\"84a4\",algorithm=MD5\r\n");
  ASSERT_EQ(SipMsg_decodeHeaderLine(m.get(), &l.lx), SIPMSG_HDR_STORED) << l.error();
  const SipHeader *h = SipMsg_constHeader(m.get(), SIP_HDR_WWW_AUTHENTICATE);
  // The scheme word is stored apart from the parameters.
  EXPECT_STREQ(h->u.pText, "Digest");
  // The name is looked up without regard to case, and the value comes back with its quotes, so it
  // can be written out again unchanged.
  EXPECT_STREQ(SipParamList_value(&h->params, &m->pool, "REALM", false), "\"atlanta.com\"");
  // The writer puts a comma and a space between parameters, even where the input had a comma
  // alone.
  EXPECT_EQ(encodeValue(m.get(), SIP_HDR_WWW_AUTHENTICATE),
            "Digest realm=\"atlanta.com\", nonce=\"84a4\", algorithm=MD5");
  // This header has no scheme word, so its parameters start right after the colon.
  Lex info("Authentication-Info: nextnonce=\"47364c23432d2e131a5fb210812c\"\r\n");
  ASSERT_EQ(SipMsg_decodeHeaderLine(m.get(), &info.lx), SIPMSG_HDR_STORED) << info.error();
  EXPECT_EQ(encodeValue(m.get(), SIP_HDR_AUTHENTICATION_INFO),
            "nextnonce=\"47364c23432d2e131a5fb210812c\"");
  // Authentication parameters need a value, unlike a flag such as lr on a URL.
  Lex bad("Authorization: Digest realm\r\n");
  EXPECT_EQ(SipMsg_decodeHeaderLine(m.get(), &bad.lx), SIPMSG_HDR_REFUSED);
  EXPECT_EQ(bad.error(), "(Authorization) Missing = after auth param name in auth params");
}

TEST(SipParams, ListOperations)
{
  auto m = newMsg();
  SipParamList a, b;
  // A local list starts with undefined contents and must be cleared before the first add.
  SipParamList_clear(&a);
  SipParamList_clear(&b);
  ASSERT_TRUE(SipParamList_add(&a, &m->pool, "tag", "x"));
  ASSERT_TRUE(SipParamList_add(&a, &m->pool, "lr", nullptr));
  EXPECT_EQ(SipParamList_count(&a), 2);
  // Source and target each come with their own pool argument, here the same one; the result is the
  // number of parameters copied.
  EXPECT_EQ(SipParamList_copy(&b, &m->pool, &a, &m->pool), 2);
  EXPECT_STREQ(SipParamList_value(&b, &m->pool, "TAG", false), "x");
  EXPECT_TRUE(SipParamList_has(&b, &m->pool, "lr", false));
  // A parameter without a value gives null, so a null value alone does not show that the name is
  // missing; SipParamList_has tells the two apart.
  EXPECT_EQ(SipParamList_value(&b, &m->pool, "lr", false), nullptr);
  SipParamList c;
  SipParamList_clear(&c);
  EXPECT_TRUE(SipParamList_copyEntry(&c, &m->pool, &a, &m->pool, "Tag", false));
  // A name that is not in the source adds nothing, so the count below stays at 1.
  EXPECT_FALSE(SipParamList_copyEntry(&c, &m->pool, &a, &m->pool, "nope", false));
  EXPECT_EQ(SipParamList_count(&c), 1);
  SipParamList_remove(&b, &m->pool, "tag", false);
  EXPECT_EQ(SipParamList_count(&b), 1);
  EXPECT_FALSE(SipParamList_has(&b, &m->pool, "tag", false));
}

} // namespace
