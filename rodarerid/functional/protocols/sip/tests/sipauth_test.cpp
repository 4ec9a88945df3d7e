// Digest answers, scheme choice, success evaluation, signatures and base64.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <string>

#include "sipauth.h"
#include "sipauthpriv.h"
#include "sipmsg_testutil.h"

namespace
{

using sipmsgtest::decode;
using sipmsgtest::encodeValue;

// A decode that does not complete is recorded as a failure, yet the message is returned, so the
// test runs on with what was decoded.
std::unique_ptr<SipMsg> parse(const std::string &text)
{
  auto m = std::make_unique<SipMsg>();
  SipMsg_init(m.get(), true);
  auto d = decode(m.get(), text, false);
  EXPECT_EQ(d.result, SIP_PARTIAL_COMPLETE) << d.error << "\n" << text;
  return m;
}

// A 401 (or 407) to a REGISTER with the given challenge lines.
std::unique_ptr<SipMsg> challenge(const std::string &lines, int status = 401,
                                  const std::string &method = "REGISTER")
{
  // The method goes into CSeq, where the Digest code finds it when no request is passed: the 407
  // test gives INVITE and expects INVITE in the hash. Each line in lines must end with CRLF. The
  // reason phrase stays the same for a 200, which the tests do not depend on.
  return parse("SIP/2.0 " + std::to_string(status) +
               " Unauthorized\r\n"
               "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
               "From: <sip:alice@example.org>;tag=1\r\n"
               "To: <sip:alice@example.org>;tag=2\r\n"
               "Call-ID: abc@10.0.0.1\r\n"
               "CSeq: 1 " +
               method + "\r\n" + lines + "Content-Length: 0\r\n\r\n");
}

// The MD5 of the text as 32 lowercase hex characters, straight from OpenSSL.
std::string md5(const std::string &text)
{
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  char hex[33];
  // Each step writes two digits and a NUL that the next step overwrites. The last one starts at 30
  // and puts its NUL at 32, which fills the 33 bytes exactly.
  for (int i = 0; i < 16; i++)
    snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// Header parameters are stored with their quotes, but the Digest hash is made over the bare text,
// so a cnonce read back from a header goes through here first.
std::string unq(const char *v)
{
  char out[512];
  EXPECT_TRUE(sipauth_unquote(v, out, sizeof out));
  return out;
}

struct AuthFixture : ::testing::Test {
  void SetUp() override
  {
    user = std::make_unique<SipAuthUser>();
    ctx = std::make_unique<LCtx>();
    SIPAUTH_initUser(user.get());
    ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice@example.org", "secret", "10.0.0.1"));
    setTable({{1, "", "alice", "secret"}});
    SIPAUTH_lctx_init(ctx.get());
  }
  void setTable(std::initializer_list<SipAuthCredential> entries)
  {
    // Entries not given stay zeroed and so count as unused. The list must not be longer than
    // SIPAUTH_NUM_CREDENTIALS, because the copy below does not check.
    SipAuthCredential t[SIPAUTH_NUM_CREDENTIALS] = {};
    int i = 0;
    for (const auto &e : entries)
      t[i++] = e;
    ASSERT_TRUE(SIPAUTH_setCredentialTable(user.get(), t));
  }
  std::string param(const char *name)
  {
    const char *v = SipAuthHeader_param(&ctx->header, name);
    // Returns the value as stored, quotes included. The marker keeps a missing parameter apart
    // from one that is present but empty.
    return v ? v : "<none>";
  }
  std::unique_ptr<SipAuthUser> user;
  std::unique_ptr<LCtx> ctx;
};

// RFC 2617 section 3.5.
TEST_F(AuthFixture, DigestResponseReproducesRfc2617Example)
{
  setTable({{1, "testrealm@host.com", "Mufasa", "Circle Of Life"}});
  // The digest record is filled by hand, in place of a 401, so that the hash can be tested on its
  // own.
  strcpy(user->digest.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  strcpy(user->digest.qop, "auth");
  strcpy(user->digest.algorithm, "MD5");
  // The count is raised before it is hashed, so a start of zero gives the 00000001 that the
  // published example uses.
  strcpy(user->digest.nc, "00000000");
  // The cnonce is part of the hash; without a fixed one the response would not be reproducible.
  ASSERT_TRUE(SIPAUTH_setFixedCnonce(user.get(), "0a4f113b"));
  char out[33];
  ASSERT_TRUE(SIPAUTH_digestResponse(user.get(), "testrealm@host.com", "GET", "/dir/index.html",
                                     nullptr, 0, out, sizeof out));
  EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");
  EXPECT_STREQ(user->digest.nc, "00000001");
  // The 32 hex characters need a 33rd byte for the NUL, so a buffer of 32 is refused.
  EXPECT_FALSE(
      SIPAUTH_digestResponse(user.get(), "testrealm@host.com", "GET", "/", nullptr, 0, out, 32));
}

TEST_F(AuthFixture, DigestHeaderAnswersChallengeWithRequestUri)
{
  auto resp = challenge("WWW-Authenticate: Digest realm=\"example.org\", "
                        "nonce=\"n1\", qop=\"auth\", opaque=\"op\"\r\n");
  // Passing the request makes its Request-URI the Digest uri, with the transport parameter kept.
  // It differs from the From host, so a mix-up of the two would show.
  auto req = parse("REGISTER sip:registrar.example.org;transport=tcp SIP/2.0\r\n"
                   "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                   "From: <sip:alice@example.org>;tag=1\r\nTo: <sip:alice@example.org>\r\n"
                   "Call-ID: abc@10.0.0.1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr, req.get()));
  EXPECT_EQ(ctx->header.id, SIP_HDR_AUTHORIZATION);
  EXPECT_EQ(ctx->mode, SIPAUTH_MODE_DIGEST);
  EXPECT_EQ(ctx->state, SIPAUTH_STATE_STEP1);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_DIGEST_PROGRESS);

  const std::string uri = "sip:registrar.example.org;transport=tcp";
  // The cnonce is made by the code under test, so it is read back from the header to work out the
  // expected response.
  const std::string cnonce = unq(SipAuthHeader_param(&ctx->header, "cnonce"));
  EXPECT_EQ(cnonce.size(), 32u);
  std::string ha1 = md5("alice:example.org:secret");
  std::string ha2 = md5("REGISTER:" + uri);
  // With qop the hash covers HA1, nonce, nc, cnonce, qop and HA2 joined by colons; nc is 00000001
  // because this is the first use of n1.
  std::string expect = md5(ha1 + ":n1:00000001:" + cnonce + ":auth:" + ha2);

  // The header as it goes on the wire, parameters in their designed order.
  auto out = sipmsgtest::newMsg();
  SipMsg_init(out.get(), true);
  ASSERT_TRUE(SIPAUTH_Msg_addAuth(out.get(), &ctx->header));
  // The quoting matters as much as the order: qop, algorithm and nc go out bare, the other
  // parameters in quotes.
  EXPECT_EQ(encodeValue(out.get(), SIP_HDR_AUTHORIZATION),
            "Digest nonce=\"n1\", realm=\"example.org\", qop=auth, opaque=\"op\", "
            "username=\"alice\", uri=\"" +
                uri + "\", response=\"" + expect + "\", algorithm=MD5, nc=00000001, cnonce=\"" +
                cnonce + "\"");

  // Established by the 200; the header is kept as the signature.
  auto ok = challenge("", 200);
  EXPECT_TRUE(SIPAUTH_lctx_2xx(ok.get(), user.get(), ctx.get()));
  EXPECT_EQ(ctx->state, SIPAUTH_STATE_ENABLED);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_DIGEST_ESTABLISHED);
  EXPECT_STREQ(user->signature.hdr.u.pText, "Digest");
  // The kept signature holds the same response as the header that was just accepted; it is not
  // computed again.
  EXPECT_EQ(SipAuthHeader_param(&user->signature, "response"), "\"" + expect + "\"");
}

TEST_F(AuthFixture, DigestWithoutQopUsesShortFormAndNoCounters)
{
  // A 407 has to be answered with Proxy-Authorization, and INVITE shows that the method in the
  // hash is taken from the response.
  auto resp = challenge("Proxy-Authenticate: Digest realm=\"example.org\", nonce=\"n1\"\r\n", 407,
                        "INVITE");
  ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->header.id, SIP_HDR_PROXY_AUTHORIZATION);
  EXPECT_EQ(param("nc"), "<none>");
  EXPECT_EQ(param("cnonce"), "<none>");
  EXPECT_EQ(param("qop"), "<none>");
  // Without a request the uri is the From host.
  EXPECT_EQ(param("uri"), "\"sip:example.org\"");
  // Without qop the hash covers only HA1, nonce and HA2, so a counter or cnonce in the header
  // would have no meaning.
  std::string expect =
      md5(md5("alice:example.org:secret") + ":n1:" + md5("INVITE:sip:example.org"));
  EXPECT_EQ(param("response"), "\"" + expect + "\"");
}

TEST_F(AuthFixture, NonceCountRunsPerNonce)
{
  const char *first = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=auth\r\n";
  const char *second = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=auth\r\n";
  // The count lives in the user record together with the last nonce. A repeated n1 goes from 1 to
  // 2, a new n2 starts at 1, and coming back to n1 starts at 1 again, because only the latest
  // nonce is remembered.
  struct {
    const char *challenge;
    const char *nc;
  } const steps[] = {{first, "00000001"},
                     {first, "00000002"},
                     {second, "00000001"},
                     {second, "00000002"},
                     {first, "00000001"}};
  for (const auto &s : steps) {
    // Without the reset the context would still count as having answered, and the next 401 would
    // be taken as refused credentials. The count survives because it is not kept in the context.
    SIPAUTH_lctx_reset(ctx.get());
    ASSERT_TRUE(SIPAUTH_lctx_401(challenge(s.challenge).get(), user.get(), ctx.get(), nullptr));
    EXPECT_EQ(param("nc"), s.nc);
  }
  // The count is hexadecimal: 0000000f is followed by 00000010, where a decimal reading would go
  // wrong.
  strcpy(user->digest.nc, "0000000f");
  strcpy(user->digest.nonce, "n1");
  SIPAUTH_lctx_reset(ctx.get());
  ASSERT_TRUE(SIPAUTH_lctx_401(challenge(first).get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(param("nc"), "00000010");
  // The largest count wraps to 1 and not to 0, so 00000000 is never sent.
  strcpy(user->digest.nc, "ffffffff");
  SIPAUTH_lctx_reset(ctx.get());
  ASSERT_TRUE(SIPAUTH_lctx_401(challenge(first).get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(param("nc"), "00000001");
}

TEST_F(AuthFixture, QopChoiceAndResponseAgree)
{
  // Offering auth-int wins wherever it stands in the list. Blanks, missing quotes and upper case
  // are tolerated, and the answer is always in lower case. An offer with no known value is
  // answered without qop.
  struct {
    const char *offered;
    const char *sent; // "" for none
  } const cases[] = {
      {"\"auth\"", "auth"},
      {"\"auth,auth-int\"", "auth-int"},
      {"\"auth-int,auth\"", "auth-int"},
      {"\" auth ,  auth-int \"", "auth-int"},
      {"auth", "auth"},
      {"\"auth-conf\"", ""},
      {"\"AUTH\"", "auth"},
  };
  // The body enters the hash only for auth-int, so the same body can be passed in each case.
  const std::string body = "v=0\r\n";
  SIP_BODY b;
  SIPUTILS_initBody(&b);
  ASSERT_TRUE(SIPUTILS_setBody(&b, body.data(), body.size(), "application/sdp", ""));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offered);
    SIPAUTH_lctx_reset(ctx.get());
    auto resp = challenge(std::string("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=") +
                          c.offered + "\r\n");
    ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), &b));
    std::string ha1 = md5("alice:r:secret");
    std::string expect;
    if (!*c.sent) {
      EXPECT_EQ(param("qop"), "<none>");
      // With no usable qop the expected hash falls back to the short form, as if the challenge had
      // offered none.
      expect = md5(ha1 + ":n:" + md5("REGISTER:sip:example.org"));
    } else {
      EXPECT_EQ(param("qop"), c.sent);
      // For auth-int the MD5 of the body is appended to method and uri before HA2 is taken; for
      // auth the body is left out.
      std::string ha2 = std::string(c.sent) == "auth-int"
                            ? md5("REGISTER:sip:example.org:" + md5(body))
                            : md5("REGISTER:sip:example.org");
      expect = md5(ha1 + ":n:" + param("nc") + ":" + unq(param("cnonce").c_str()) + ":" + c.sent +
                   ":" + ha2);
    }
    EXPECT_EQ(param("response"), "\"" + expect + "\"");
  }
}

TEST_F(AuthFixture, MissingNonceOrRealmOrUnknownAlgorithmGivesNoHeader)
{
  // In turn these lack the nonce, lack the realm, name an algorithm that is not supported, and
  // offer only a scheme that is not known.
  const char *const challenges[] = {
      "WWW-Authenticate: Digest realm=\"r\"\r\n",
      "WWW-Authenticate: Digest nonce=\"n\"\r\n",
      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n",
      "WWW-Authenticate: Basic realm=\"r\"\r\n",
  };
  for (const char *c : challenges) {
    SCOPED_TRACE(c);
    // Context and state are set back for each case, so a failure cannot come from the challenge
    // before it.
    SIPAUTH_lctx_init(ctx.get());
    user->gState = SIPAUTH_GSTATE_READY;
    EXPECT_FALSE(SIPAUTH_lctx_401(challenge(c).get(), user.get(), ctx.get(), nullptr));
    // An id of -1 marks an empty header, and the user stays ready, so a later usable challenge can
    // still be answered.
    EXPECT_EQ(ctx->header.id, -1);
    EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
  }
}

TEST_F(AuthFixture, RealmSelectsCredentialEntry)
{
  // The order counts: zero and empty both have an empty realm, and the first of them is the
  // catch-all. The entry for other has its first field at 0, so that realm falls through to zero
  // as well.
  setTable({{1, "", "zero", "p0"},
            {1, "sip.example", "one", "p1"},
            {0, "other", "off", "p2"},
            {1, "default", "dflt", "p3"},
            {1, "", "empty", "p4"}});
  // The realm in the header is echoed as received, while the hash uses lookupRealm. For x the
  // header says x, but HA1 is the MD5 of dflt:default:p3.
  struct {
    const char *realm;
    const char *user;
    const char *lookupRealm;
  } const cases[] = {
      {"\"sip.example\"", "one", "sip.example"},
      {"\"other\"", "zero", "other"}, // an unused entry is not taken
      {"x", "dflt", "default"},       // shorter than two characters
      {"\"\"", "zero", ""},           // the first used entry with an empty realm
      {"\"unknown\"", "zero", "unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.realm);
    SIPAUTH_lctx_reset(ctx.get());
    auto resp =
        challenge(std::string("WWW-Authenticate: Digest realm=") + c.realm + ", nonce=\"n\"\r\n");
    ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
    EXPECT_EQ(param("username"), std::string("\"") + c.user + "\"");
    EXPECT_EQ(param("realm"), c.realm);
    // The expected password is looked up by user name, which works because the names in the table
    // differ from one another.
    const SipAuthCredential *e = nullptr;
    for (const auto &cr : user->credentials)
      if (strcmp(cr.user, c.user) == 0)
        e = &cr;
    // This has to be fatal, since the next statement reads the password through the pointer.
    ASSERT_NE(e, nullptr);
    std::string expect = md5(md5(std::string(c.user) + ":" + c.lookupRealm + ":" + e->password) +
                             ":n:" + md5("REGISTER:sip:example.org"));
    EXPECT_EQ(param("response"), "\"" + expect + "\"");
  }
}

TEST(SipAuthScheme, ChoiceTable)
{
  // The excluded mask has one bit per mode, and index is the position among the challenge headers
  // of the same name. Kerberos goes before NTLM and NTLM before Digest. Among equals the last
  // Kerberos wins, index 2 in the third row, but the first NTLM and the first usable Digest; a
  // Digest with SHA-256 is passed over.
  struct {
    const char *lines;
    uint32_t excluded;
    uint32_t mode;
    int index;
  } const cases[] = {
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n"
       "WWW-Authenticate: NTLM realm=\"b\"\r\n",
       0, SIPAUTH_MODE_NTLM, 1},
      {"WWW-Authenticate: NTLM realm=\"b\"\r\n"
       "WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n",
       1u << SIPAUTH_MODE_NTLM, SIPAUTH_MODE_DIGEST, 1},
      {"WWW-Authenticate: Kerberos realm=\"k\"\r\nWWW-Authenticate: NTLM realm=\"b\"\r\n"
       "WWW-Authenticate: kerberos realm=\"k2\"\r\n",
       0, SIPAUTH_MODE_KERBEROS, 2},
      {"WWW-Authenticate: NTLM realm=\"b\"\r\nWWW-Authenticate: ntlm realm=\"c\"\r\n", 0,
       SIPAUTH_MODE_NTLM, 0},
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n"
       "WWW-Authenticate: Digest realm=\"b\", nonce=\"2\"\r\n",
       0, SIPAUTH_MODE_DIGEST, 0},
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\", algorithm=SHA-256\r\n"
       "WWW-Authenticate: Digest realm=\"a\", nonce=\"1\", algorithm=MD5\r\n",
       0, SIPAUTH_MODE_DIGEST, 1},
      {"WWW-Authenticate: Kerberos realm=\"k\"\r\nWWW-Authenticate: Digest realm=\"a\", "
       "nonce=\"1\"\r\n",
       1u << SIPAUTH_MODE_KERBEROS, SIPAUTH_MODE_DIGEST, 1},
      // Proxy challenges only count when there is no WWW-Authenticate at all.
      {"Proxy-Authenticate: NTLM realm=\"p\"\r\n", 0, SIPAUTH_MODE_NTLM, 0},
      {"WWW-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM realm=\"p\"\r\n", 0, 0, -1},
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n", 1u << SIPAUTH_MODE_DIGEST, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    // Starting at -1 lets the rows without a result pass even if the call leaves the index
    // untouched.
    int index = -1;
    EXPECT_EQ(sipauth_chooseScheme(challenge(c.lines).get(), c.excluded, &index), c.mode);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(AuthFixture, NtlmIsPreferredAndItsFirstStepCarriesTheChallengeParameters)
{
  auto resp = challenge("WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n"
                        "WWW-Authenticate: NTLM realm=\"SIP Communications Service\", "
                        "targetname=\"sip/proxy.example\", opaque=\"0011\", version=3\r\n");
  // NTLM wins although Digest is listed first.
  ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->mode, SIPAUTH_MODE_NTLM);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_NTLM_PROGRESS);
  auto out = sipmsgtest::newMsg();
  ASSERT_TRUE(SIPAUTH_Msg_addAuth(out.get(), &ctx->header));
  // Realm, targetname and opaque are copied from the challenge, version is not, and the empty
  // gssapi-data says that no token has been made yet.
  EXPECT_EQ(encodeValue(out.get(), SIP_HDR_AUTHORIZATION),
            "NTLM qop=\"auth\", realm=\"SIP Communications Service\", "
            "targetname=\"sip/proxy.example\", opaque=\"0011\", gssapi-data=\"\"");
}

TEST_F(AuthFixture, FailedKerberosFallsBackToDigest)
{
  // No credential cache, no KDC: the Kerberos step fails and Digest answers.
  setenv("KRB5_CONFIG", "/nonexistent/krb5.conf", 1);
  setenv("KRB5CCNAME", "FILE:/nonexistent/cc", 1);
  // Kerberos is the preferred scheme, so it is tried first and has to fail before Digest gets its
  // turn; Digest on its own would not show the fallback.
  auto resp = challenge("WWW-Authenticate: Kerberos realm=\"ZUNA.TEST\", "
                        "targetname=\"sip/localhost\"\r\n"
                        "WWW-Authenticate: Digest realm=\"a\", nonce=\"1\"\r\n");
  ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->mode, SIPAUTH_MODE_DIGEST);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_DIGEST_PROGRESS);
}

TEST_F(AuthFixture, RepeatedChallengeAfterCredentialsFailsAndResets)
{
  auto resp = challenge("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
  ASSERT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  // The same LCtx challenged again: the credentials were refused.
  EXPECT_FALSE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  // A refusal puts both records back, the context to idle and the user to ready, so the user can
  // still answer a new sequence.
  EXPECT_EQ(ctx->state, SIPAUTH_STATE_IDLE);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
  // A new request sequence starts over.
  SIPAUTH_lctx_init(ctx.get());
  EXPECT_TRUE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));

  // Without credentials the first challenge only readies the record.
  SIPAUTH_initUser(user.get());
  SIPAUTH_lctx_init(ctx.get());
  // The user has no credentials after initUser, so there is no answer, but the state still moves
  // on to ready.
  EXPECT_FALSE(SIPAUTH_lctx_401(resp.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
}

TEST_F(AuthFixture, SuccessEvaluationAndSignatures)
{
  // A 2xx without any scheme in progress establishes nothing.
  auto ok = challenge("", 200);
  EXPECT_FALSE(SIPAUTH_lctx_2xx(ok.get(), user.get(), ctx.get()));

  // NTLM in STEP2: Authentication-Info decides.
  ctx->mode = SIPAUTH_MODE_NTLM;
  // Mode, state and header are set by hand to look like a finished NTLM exchange, which saves
  // running a real one.
  ctx->state = SIPAUTH_STATE_STEP2;
  user->gState = SIPAUTH_GSTATE_NTLM_PROGRESS;
  // The header has to be there because the signature takes its realm and opaque from it, as the
  // prefix check further down shows.
  ASSERT_TRUE(sipauth_startHeader(&ctx->header, SIP_HDR_AUTHORIZATION, "NTLM"));
  ASSERT_TRUE(sipauth_addParam(&ctx->header, "realm", "\"SIP Communications Service\""));
  ASSERT_TRUE(sipauth_addParam(&ctx->header, "opaque", "\"0011\""));
  // An rspauth of 40 characters is over the accepted length, so the 200 does not establish the
  // scheme and the context goes back to idle.
  auto tooLong =
      challenge("Authentication-Info: NTLM rspauth=\"" + std::string(40, 'a') + "\"\r\n", 200);
  EXPECT_FALSE(SIPAUTH_lctx_2xx(tooLong.get(), user.get(), ctx.get()));
  EXPECT_EQ(ctx->state, SIPAUTH_STATE_IDLE);

  // The refused 200 ended the attempt, so the state and the header are built again before the next
  // one.
  ctx->state = SIPAUTH_STATE_STEP2;
  ASSERT_TRUE(sipauth_startHeader(&ctx->header, SIP_HDR_AUTHORIZATION, "NTLM"));
  ASSERT_TRUE(sipauth_addParam(&ctx->header, "realm", "\"SIP Communications Service\""));
  ASSERT_TRUE(sipauth_addParam(&ctx->header, "opaque", "\"0011\""));
  auto info = challenge("Authentication-Info: NTLM rspauth=\"0100\", srand=\"1\"\r\n", 200);
  EXPECT_TRUE(SIPAUTH_lctx_2xx(info.get(), user.get(), ctx.get()));
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_NTLM_ESTABLISHED);

  // Every later request carries the signature with a growing cnum.
  auto req = sipmsgtest::newMsg();
  SIPAUTH_addSignature(req.get(), user.get());
  std::string first = encodeValue(req.get(), SIP_HDR_AUTHORIZATION);
  // Signing the same request again replaces the header and does not add a second one, which the
  // count of 1 confirms.
  SIPAUTH_addSignature(req.get(), user.get());
  ASSERT_EQ(SipMsg_count(req.get(), SIP_HDR_AUTHORIZATION), 1);
  std::string second = encodeValue(req.get(), SIP_HDR_AUTHORIZATION);
  // Only the text before crand is fixed, so the check is for a prefix: a backward search from
  // position 0 must give 0.
  EXPECT_EQ(first.rfind("NTLM realm=\"SIP Communications Service\", opaque=\"0011\", crand=\"", 0),
            0u)
      << first;
  const SipHeader *h = SipMsg_constListValue(req.get(), SIP_HDR_AUTHORIZATION, 0);
  const char *cnum = sipauth_challengeParam(req.get(), h, "cnum");
  ASSERT_NE(cnum, nullptr);
  // The two headers must differ, or a repeated request would carry the same signature values.
  EXPECT_NE(first, second);
  EXPECT_NE(second.find("response=\"\""), std::string::npos);

  // A mode that does not match the state changes nothing.
  SIPAUTH_setSignature(user.get(), &ctx->header, SIPAUTH_SIGNATURE_DIGEST);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_NTLM_ESTABLISHED);
  SIPAUTH_clearSignature(user.get());
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
  // Clearing twice is harmless: with no signature left the user stays ready.
  SIPAUTH_clearSignature(user.get());
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
  auto plain = sipmsgtest::newMsg();
  SIPAUTH_addSignature(plain.get(), user.get());
  // Once the signature is cleared, addSignature leaves the request without an Authorization
  // header.
  EXPECT_EQ(SipMsg_count(plain.get(), SIP_HDR_AUTHORIZATION), 0);
}

TEST(SipAuthStale, RecognisesTrueInAnyCase)
{
  // The status decides which header is read: WWW-Authenticate for 401 and Proxy-Authenticate for
  // 407, so a 407 with the wrong header is not stale. A 403 is not stale whatever it carries.
  // Parameter name and value are matched without regard to case, and the value may be quoted.
  struct {
    int status;
    const char *lines;
    bool stale;
  } const cases[] = {
      {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=TRUE\r\n", true},
      {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=true\r\n", true},
      {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=\"true\"\r\n", true},
      {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=false\r\n", false},
      {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", false},
      {407, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", STALE=True\r\n", true},
      {407, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=true\r\n", false},
      {403, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=true\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(SIPAUTH_isStale(challenge(c.lines, c.status).get()), c.stale);
  }
}

TEST(SipAuthBase64, ValidityAndBounds)
{
  // A valid text is not empty, has a length that is a multiple of four, and has at most two
  // padding signs, at the end only. TlRMTQ fails with six characters, TlR=TVNT for padding in the
  // middle, and a blank is not skipped.
  struct {
    const char *text;
    bool valid;
  } const cases[] = {
      {"", false},
      {"TlRMTQ", false},
      {"TlR=TVNT", false},
      {"TlRMTVNTUAA=", true},
      {"TlRMTVNTUA==", true},
      {"TlRMT===", false},
      {"TlRM TVNT", false},
      {"+/+/", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SIPAUTH_base64IsValid(c.text), c.valid) << c.text;

  const uint8_t raw[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0xff};
  char text[64];
  // Ten bytes make four groups of three, the last one padded, so the text has 16 characters. The
  // return value leaves out the NUL, which is why a buffer of 16 is too small and 17 is the least
  // that works.
  int n = SIPAUTH_base64Encode(raw, sizeof raw, text, sizeof text);
  EXPECT_STREQ(text, "TlRMTVNTUAAB/w==");
  EXPECT_EQ(n, 16);
  char small[16];
  EXPECT_EQ(SIPAUTH_base64Encode(raw, sizeof raw, small, sizeof small), -1); // no room for NUL
  uint8_t back[16];
  ASSERT_EQ(SIPAUTH_base64Decode(text, back, sizeof back), static_cast<int>(sizeof raw));
  EXPECT_EQ(memcmp(back, raw, sizeof raw), 0);
  // The text decodes to ten bytes, one more than the size given.
  EXPECT_EQ(SIPAUTH_base64Decode(text, back, 9), -1); // refused, not cut

  // 1024 decoded bytes pass; 1025 are refused whole.
  std::vector<uint8_t> big(1025, 0x5a);
  // Both sizes encode to 1368 characters and differ only in padding, so the limit has to be
  // counted in decoded bytes. Buffers of 2000 make sure that the refusal comes from that limit and
  // not from lack of room.
  std::vector<char> enc(2000);
  ASSERT_GT(SIPAUTH_base64Encode(big.data(), 1024, enc.data(), enc.size()), 0);
  std::vector<uint8_t> dec(2000);
  EXPECT_EQ(SIPAUTH_base64Decode(enc.data(), dec.data(), dec.size()), 1024);
  ASSERT_GT(SIPAUTH_base64Encode(big.data(), 1025, enc.data(), enc.size()), 0);
  EXPECT_EQ(SIPAUTH_base64Decode(enc.data(), dec.data(), dec.size()), -1);
}

TEST(SipAuthCredentials, TooLongTextsAreRefusedNotCut)
{
  auto user = std::make_unique<SipAuthUser>();
  SIPAUTH_initUser(user.get());
  std::string longPassword(70, 'p');
  EXPECT_FALSE(SIPAUTH_setCredentials(user.get(), "alice", longPassword.c_str(), ""));
  // A refused call leaves the user as it was, here still without credentials.
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_NO_CREDENTIALS);
  EXPECT_TRUE(SIPAUTH_setCredentials(user.get(), "alice@example.org", "pw", ""));
  // NTLM takes the part before the @, while Kerberos keeps the name whole.
  EXPECT_STREQ(user->ntlm.user, "alice");
  EXPECT_STREQ(user->kerberos.user, "alice@example.org");
  EXPECT_STREQ(user->digest.nc, "00000000");

  SipAuthCredential t[SIPAUTH_NUM_CREDENTIALS] = {};
  // The field is filled to its last byte, so it has no NUL and cannot be read as a string. The
  // entry is not marked as used and is not the first, which shows that the check covers such
  // entries too.
  memset(t[1].password, 'x', sizeof t[1].password); // not terminated
  EXPECT_FALSE(SIPAUTH_setCredentialTable(user.get(), t));
}

} // namespace
