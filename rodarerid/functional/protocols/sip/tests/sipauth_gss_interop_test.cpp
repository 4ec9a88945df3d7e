// Kerberos and NTLM answers against a responder that challenges like a Microsoft SIP
// registrar and checks the tokens with gss_accept_sec_context: Kerberos through an MIT KDC
// started by the test, NTLM through gss-ntlmssp with its users in NTLM_USER_FILE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <gssapi/gssapi_ntlmssp.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kez_child_process.h"
#include "sipauth.h"
#include "sipauthpriv.h"
#include "sipmsg_testutil.h"
#include "sspi.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The KDC database, both config files and the login probe take the realm from here, while the
// challenge lines and the expected peer name spell it out as literals, so a change has to reach
// both.
const char *const kRealm = "ZUNA.TEST";

// The port field stays zero, so the kernel picks a port at bind and getsockname reads it back; the
// result is in host byte order. The socket is closed before returning, so nothing reserves the
// number, and SetUpTestSuite retries when another process takes it.
int freePort()
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A decode that does not complete is recorded as a test failure, but the message still comes back,
// so the caller runs on with whatever was decoded.
std::unique_ptr<SipMsg> parse(const std::string &text)
{
  auto m = std::make_unique<SipMsg>();
  SipMsg_init(m.get(), true);
  auto d = sipmsgtest::decode(m.get(), text, false);
  EXPECT_EQ(d.result, SIP_PARTIAL_COMPLETE) << d.error << "\n" << text;
  return m;
}

// Each header in lines must end with its own CRLF, because the Content-Length line follows
// directly. An empty string gives a response with only the fixed headers.
std::unique_ptr<SipMsg> response(int status, const std::string &lines)
{
  return parse("SIP/2.0 " + std::to_string(status) +
               " X\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK1\r\n"
               "From: <sip:alice@zuna.test>;tag=1\r\nTo: <sip:alice@zuna.test>;tag=2\r\n"
               "Call-ID: gss@127.0.0.1\r\nCSeq: 1 REGISTER\r\n" +
               lines + "Content-Length: 0\r\n\r\n");
}

// The REGISTER as the registrar receives it: the LCtx header added, written out and read
// back by the codec; the token of its gssapi-data.
Bytes tokenOnTheWire(const LCtx &ctx, std::string *scheme)
{
  auto req = sipmsgtest::newMsg();
  EXPECT_TRUE(SIPAUTH_Msg_addAuth(req.get(), &ctx.header));
  // encodeValue returns the value without the header name, so the name is put in front to make a
  // line the decoder can read.
  std::string line = "Authorization: " + sipmsgtest::encodeValue(req.get(), SIP_HDR_AUTHORIZATION);
  auto back =
      parse("REGISTER sip:zuna.test SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bK2\r\n"
            "From: <sip:alice@zuna.test>;tag=1\r\nTo: <sip:alice@zuna.test>\r\n"
            "Call-ID: gss@127.0.0.1\r\nCSeq: 2 REGISTER\r\n" +
            line + "\r\nContent-Length: 0\r\n\r\n");
  const SipHeader *h = SipMsg_constListValue(back.get(), SIP_HDR_AUTHORIZATION, 0);
  EXPECT_NE(h, nullptr);
  // EXPECT_NE records the failure but does not leave the function, so this return keeps the null
  // pointer from being read below.
  if (!h)
    return {};
  *scheme = h->u.pText ? h->u.pText : "";
  char text[SIPAUTH_TOKEN_SIZE];
  EXPECT_TRUE(
      sipauth_unquote(sipauth_challengeParam(back.get(), h, "gssapi-data"), text, sizeof text));
  Bytes raw(SIPAUTH_B64_MAX_DECODED * 4);
  // The first NTLM answer carries gssapi-data="", which comes back as no bytes. It has to leave
  // here because the codec does not count an empty text as valid base64.
  if (!text[0])
    return {};
  int n = SIPAUTH_base64Decode(text, raw.data(), static_cast<int>(raw.size()));
  if (n < 0) {
    // A Kerberos token may exceed the NTLM decode bound: decode it here.
    gsize len = 0;
    guchar *d = g_base64_decode(text, &len);
    raw.assign(d, d + len);
    g_free(d);
    return raw;
  }
  // The buffer was sized for the largest result; it is cut to the decoded length, since the
  // acceptor takes the token length from the vector.
  raw.resize(static_cast<size_t>(n));
  return raw;
}

// GLib returns a heap string, which is copied into the result and then released with g_free.
std::string b64(const Bytes &b)
{
  gchar *t = g_base64_encode(b.data(), b.size());
  std::string s = t;
  g_free(t);
  return s;
}

// The registrar's side of one security context.
struct Acceptor {
  // The null handle tells the library to create a context on the first accept() and to continue it
  // on the next one. Both NTLM steps must therefore go through the same Acceptor.
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t peer = GSS_C_NO_NAME;
  // The handles belong to this struct. A context left half way, as after a refused token, is
  // deleted here as well.
  ~Acceptor()
  {
    OM_uint32 minor;
    if (ctx != GSS_C_NO_CONTEXT)
      gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (peer != GSS_C_NO_NAME)
      gss_release_name(&minor, &peer);
  }
  // The major status; the server's next token in *out.
  OM_uint32 accept(const Bytes &in, Bytes *out)
  {
    OM_uint32 minor = 0;
    // The GSSAPI buffer type has no const form, so the cast is needed although the input token is
    // only read.
    gss_buffer_desc inBuf = {in.size(), const_cast<uint8_t *>(in.data())};
    gss_buffer_desc outBuf = GSS_C_EMPTY_BUFFER;
    // No credential is named, so the library uses the default acceptor: the keytab from
    // KRB5_KTNAME for Kerberos, the user file for NTLM. The mechanism follows from the token
    // itself.
    OM_uint32 major =
        gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &inBuf, GSS_C_NO_CHANNEL_BINDINGS,
                               &peer, nullptr, &outBuf, nullptr, nullptr, nullptr);
    // The token is copied before the library's buffer is released. When the library returns no
    // token, the range is empty and this also clears what the caller had in *out.
    out->assign(static_cast<uint8_t *>(outBuf.value),
                static_cast<uint8_t *>(outBuf.value) + outBuf.length);
    gss_release_buffer(&minor, &outBuf);
    return major;
  }
  // An empty string stands for a peer that is not known yet or cannot be displayed, so tests can
  // compare the result directly.
  std::string peerName()
  {
    OM_uint32 minor;
    gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
    if (peer == GSS_C_NO_NAME || gss_display_name(&minor, peer, &b, nullptr) != GSS_S_COMPLETE)
      return "";
    // A GSSAPI buffer need not end in NUL, so the string is built from its length.
    std::string s(static_cast<char *>(b.value), b.length);
    gss_release_buffer(&minor, &b);
    return s;
  }
};

// One realm and one KDC serve the whole suite through the static members, because starting them is
// slow. The user and context records are made anew for each test, so no authentication state
// passes from one test to the next.
class GssAuthTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir = new kez_test::TempDir();
    // The config files must exist before the setup programs run. This port is only a first pick;
    // the loop below writes both files again if it turns out to be taken.
    writeConfig(freePort());
    std::ofstream(*dir / "kadm5.acl") << "";
    // gss-ntlmssp's users (Heimdal format: DOMAIN:USER:PASSWORD); the client names the
    // challenge's realm as its domain.
    std::ofstream(*dir / "ntlm_users") << "SIP Communications Service:alice:alicepw\n"
                                       << "ZUNA:alice:alicepw\n";
    // The setup programs, the KDC and the GSSAPI code in this process all find their files through
    // these variables, so they are set before the first run() and the first acquire().
    setenv("KRB5_CONFIG", (*dir / "krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (*dir / "kdc.conf").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + (*dir / "sip.keytab")).c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + (*dir / "ccache")).c_str(), 1);
    setenv("NTLM_USER_FILE", (*dir / "ntlm_users").c_str(), 1);

    // Gives -1 when the program cannot be started, otherwise the result of the wait; only 0 counts
    // as success below.
    auto run = [](const std::vector<std::string> &argv) {
      kez_test::ChildProcess p;
      if (!p.start(argv, *dir / "setup.log"))
        return -1;
      return p.wait(30000);
    };
    // The order matters: create the database, add the user, add the service, then export the
    // service key to the keytab. The first failure stops the chain and leaves kdcReady false,
    // which skips the KDC start and makes SetUp fail with the logs. The -s option stashes the
    // master key, so the KDC starts without asking for it.
    kdcReady =
        run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "masterpw"}) == 0 &&
        run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -pw alicepw alice"}) == 0 &&
        run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -randkey sip/localhost"}) ==
            0 &&
        run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q",
             "ktadd -k " + (*dir / "sip.keytab") + " sip/localhost"}) == 0;
    // The port was free when picked, but a parallel test may take it (UDP or TCP) before
    // the KDC binds it: the KDC then exits at once, and we try another port.
    for (int attempt = 0; kdcReady && !kdcUp && attempt < 5; attempt++) {
      // The first attempt uses the files written above. Later ones rewrite both files, so that
      // client and KDC agree on the new port.
      if (attempt > 0)
        writeConfig(freePort());
      // Drops the child of the failed attempt; on the first pass the pointer is null and delete
      // does nothing.
      delete kdc;
      kdc = new kez_test::ChildProcess();
      // With -n the KDC stays in the foreground, so running() reports on the KDC itself and not on
      // a parent that has already exited. If the program cannot be started at all, another port
      // would not help.
      if (!kdc->start({"/usr/sbin/krb5kdc", "-n", "-r", kRealm}, *dir / "kdc.out"))
        break;
      // Ready once a password login goes through; a loaded machine may take a while.
      for (int i = 0; i < 300 && kdc->running(); i++) {
        sspi::CredentialsHandle cred;
        sspi::AuthIdentity id{"alice", kRealm, "alicepw"};
        std::string error;
        if (cred.acquire("Kerberos", &id, &error)) {
          kdcUp = true;
          break;
        }
        // A tenth of a second per round: 300 rounds give a live KDC at least 30 seconds, while one
        // that has exited ends the loop at once.
        usleep(100000);
      }
    }
  }
  // krb5.conf and kdc.conf for a KDC on 127.0.0.1:port.
  static void writeConfig(int port)
  {
    std::string d = dir->path();
    // DNS lookups are off, so the listed KDC is the only one, and the host name is not
    // canonicalised, so sip/localhost keeps matching the principal in the keytab. The preference
    // limit of 1 makes clients try TCP first. The temporary stream closes at the end of the
    // statement, so the file is complete before a program reads it.
    std::ofstream(*dir / "krb5.conf")
        << "[libdefaults]\n default_realm = " << kRealm
        << "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n rdns = false\n"
           " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
           "[realms]\n "
        << kRealm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
    // The KDC listens on the same port for UDP and TCP and keeps its files in the temporary
    // directory. kdc.log is the name readLogs looks for.
    std::ofstream(*dir / "kdc.conf")
        << "[kdcdefaults]\n kdc_ports = " << port << "\n kdc_tcp_ports = " << port
        << "\n[realms]\n " << kRealm << " = {\n  database_name = " << d
        << "/principal\n  key_stash_file = " << d << "/stash\n  acl_file = " << d
        << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << d << "/kdc.log\n";
  }
  // What the setup programs and the KDC said, for a failure message.
  static std::string readLogs()
  {
    std::string text;
    for (const char *name : {"setup.log", "kdc.out", "kdc.log"}) {
      // A log that was never written gives an empty body under its heading, not an error.
      std::ifstream in(*dir / name);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      text += std::string("\n--- ") + name + (kdcReady ? "" : " (setup failed)") + "\n" + body;
    }
    return text;
  }
  static void TearDownTestSuite()
  {
    // The child goes before the directory that holds its database and log.
    delete kdc;
    delete dir;
  }
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so a KDC that did not start is
    // reported with its logs and not as a failed handshake.
    ASSERT_TRUE(kdcUp) << "KDC did not come up in " << dir->path() << ": " << readLogs();
    user = std::make_unique<SipAuthUser>();
    ctx = std::make_unique<LCtx>();
    SIPAUTH_initUser(user.get());
    SIPAUTH_lctx_init(ctx.get());
  }

  static kez_test::TempDir *dir;
  static kez_test::ChildProcess *kdc;
  // kdcReady means the four database steps succeeded; kdcUp means a password login went through as
  // well.
  static bool kdcReady;
  static bool kdcUp;
  std::unique_ptr<SipAuthUser> user;
  std::unique_ptr<LCtx> ctx;
};

kez_test::TempDir *GssAuthTest::dir = nullptr;
kez_test::ChildProcess *GssAuthTest::kdc = nullptr;
bool GssAuthTest::kdcReady = false;
bool GssAuthTest::kdcUp = false;

// Both schemes are offered, with Digest first, so picking Kerberos shows that preference and not
// order decides. The targetname is the principal whose key was exported to the keytab.
const std::string kKerberosChallenge =
    "WWW-Authenticate: Digest realm=\"zuna.test\", nonce=\"1\"\r\n"
    "WWW-Authenticate: Kerberos realm=\"ZUNA.TEST\", targetname=\"sip/localhost\", version=3\r\n";

TEST_F(GssAuthTest, KerberosTokenIsAcceptedByTheRegistrar)
{
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice", "alicepw", ""));
  auto challenge = response(401, kKerberosChallenge);
  ASSERT_TRUE(SIPAUTH_lctx_401(challenge.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->mode, SIPAUTH_MODE_KERBEROS);
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_KERBEROS_PROGRESS);
  std::string scheme;
  Bytes token = tokenOnTheWire(*ctx, &scheme);
  EXPECT_EQ(scheme, "Kerberos");
  ASSERT_FALSE(token.empty());
  Acceptor registrar;
  Bytes out;
  // Kerberos needs a single token: the first accept() already completes, unlike NTLM, where it
  // asks for a second one.
  EXPECT_EQ(registrar.accept(token, &out), static_cast<OM_uint32>(GSS_S_COMPLETE));
  EXPECT_EQ(registrar.peerName(), "alice@ZUNA.TEST");

  // For Kerberos a 200 without Authentication-Info is enough to move the user from progress to
  // established.
  auto ok = response(200, "");
  EXPECT_TRUE(SIPAUTH_lctx_2xx(ok.get(), user.get(), ctx.get()));
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_KERBEROS_ESTABLISHED);
}

TEST_F(GssAuthTest, KerberosWithAWrongPasswordFallsBackOrFails)
{
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice", "wrong", ""));
  // Digest takes its user and password from this table and not from setCredentials, so without the
  // entry there would be nothing to fall back on. The empty realm lets it answer a realm that has
  // no entry of its own.
  SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS] = {{1, "", "alice", "wrong"}};
  ASSERT_TRUE(SIPAUTH_setCredentialTable(user.get(), table));
  // The KDC refuses the password: Digest, offered too, answers instead.
  auto both = response(401, kKerberosChallenge);
  ASSERT_TRUE(SIPAUTH_lctx_401(both.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->mode, SIPAUTH_MODE_DIGEST);

  // Both records start over; otherwise the next 401 would meet a context that has already answered
  // one.
  SIPAUTH_initUser(user.get());
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice", "wrong", ""));
  SIPAUTH_lctx_init(ctx.get());
  auto only = response(401, "WWW-Authenticate: Kerberos realm=\"ZUNA.TEST\", "
                            "targetname=\"sip/localhost\", version=3\r\n");
  // With Kerberos alone on offer there is no fallback: the call fails and the header id of -1
  // marks that nothing is to be sent.
  EXPECT_FALSE(SIPAUTH_lctx_401(only.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->header.id, -1);
}

// The registrar's first NTLM step: the challenge message answering a negotiate message
// made like the client makes its own (the SIP client does not send it).
Bytes ntlmChallenge(Acceptor *registrar)
{
  sspi::CredentialsHandle cred;
  // The password plays no part, because this client context ends after its negotiate message; the
  // authenticate message comes from the code under test.
  sspi::AuthIdentity id{"alice", "SIP Communications Service", "unused"};
  std::string error;
  EXPECT_TRUE(cred.acquire("NTLM", &id, &error)) << error;
  sspi::SecurityContext client;
  Bytes negotiate, challenge;
  EXPECT_EQ(client.initialize(cred, "sip/localhost", {}, &negotiate, &error),
            sspi::SecStatus::ContinueNeeded)
      << error;
  // The acceptor now holds the state behind this challenge, so the authenticate message must go to
  // the same object.
  EXPECT_EQ(registrar->accept(negotiate, &challenge),
            static_cast<OM_uint32>(GSS_S_CONTINUE_NEEDED));
  return challenge;
}

// An empty argument leaves the gssapi-data parameter out altogether, as in the first 401; it is
// not sent as an empty value.
std::string ntlmLine(const std::string &gssapiData)
{
  return "WWW-Authenticate: NTLM realm=\"SIP Communications Service\", "
         "targetname=\"sip/localhost\", opaque=\"A1B2C3D4\"" +
         (gssapiData.empty() ? std::string() : ", gssapi-data=\"" + gssapiData + "\"") +
         ", version=3\r\n";
}

TEST_F(GssAuthTest, NtlmHandshakeCompletesAndSignsLaterRequests)
{
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice@zuna.test", "alicepw", ""));
  auto first = response(401, ntlmLine(""));
  ASSERT_TRUE(SIPAUTH_lctx_401(first.get(), user.get(), ctx.get(), nullptr));
  std::string scheme;
  EXPECT_TRUE(tokenOnTheWire(*ctx, &scheme).empty()); // gssapi-data=""
  EXPECT_EQ(scheme, "NTLM");

  Acceptor registrar;
  Bytes challenge = ntlmChallenge(&registrar);
  ASSERT_FALSE(challenge.empty());
  auto second = response(401, ntlmLine(b64(challenge)));
  // This second 401 is not taken as a refusal, because it carries the registrar's challenge: the
  // context moves to STEP2 and answers with the authenticate message.
  ASSERT_TRUE(SIPAUTH_lctx_401(second.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(ctx->state, SIPAUTH_STATE_STEP2);
  Bytes authenticate = tokenOnTheWire(*ctx, &scheme);
  ASSERT_FALSE(authenticate.empty());
  Bytes out;
  EXPECT_EQ(registrar.accept(authenticate, &out), static_cast<OM_uint32>(GSS_S_COMPLETE));
  // Only the user name is looked for, since the displayed name may carry a domain around it.
  EXPECT_NE(registrar.peerName().find("alice"), std::string::npos) << registrar.peerName();

  auto ok = response(200, "Authentication-Info: NTLM rspauth=\"01000000000000005CD422F0C750C7C6\", "
                          "srand=\"0B9A5A6E\", snum=\"1\", opaque=\"A1B2C3D4\", qop=\"auth\", "
                          "targetname=\"sip/localhost\", realm=\"SIP Communications Service\"\r\n");
  EXPECT_TRUE(SIPAUTH_lctx_2xx(ok.get(), user.get(), ctx.get()));
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_NTLM_ESTABLISHED);
  auto later = sipmsgtest::newMsg();
  SIPAUTH_addSignature(later.get(), user.get());
  std::string sig = sipmsgtest::encodeValue(later.get(), SIP_HDR_AUTHORIZATION);
  // Searching backwards from position 0 and getting 0 is a prefix test. The comparison stops at
  // crand because the text from there on is not fixed.
  EXPECT_EQ(sig.rfind("NTLM qop=\"auth\", realm=\"SIP Communications Service\", "
                      "targetname=\"sip/localhost\", opaque=\"A1B2C3D4\", crand=\"",
                      0),
            0u)
      << sig;
}

TEST_F(GssAuthTest, NtlmWithAWrongPasswordIsRefusedByTheRegistrar)
{
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice", "wrong", ""));
  auto first = response(401, ntlmLine(""));
  ASSERT_TRUE(SIPAUTH_lctx_401(first.get(), user.get(), ctx.get(), nullptr));
  Acceptor registrar;
  Bytes challenge = ntlmChallenge(&registrar);
  auto second = response(401, ntlmLine(b64(challenge)));
  // The client cannot tell that the password is wrong, so it still produces an authenticate
  // message; only the acceptor finds out.
  ASSERT_TRUE(SIPAUTH_lctx_401(second.get(), user.get(), ctx.get(), nullptr));
  std::string scheme;
  Bytes authenticate = tokenOnTheWire(*ctx, &scheme);
  ASSERT_FALSE(authenticate.empty());
  Bytes out;
  // GSS_ERROR looks at the error bits alone, so a mere request for another token would not pass as
  // a refusal.
  EXPECT_TRUE(GSS_ERROR(registrar.accept(authenticate, &out)));
  // The registrar says so with one more 401: the attempt ends.
  EXPECT_FALSE(SIPAUTH_lctx_401(second.get(), user.get(), ctx.get(), nullptr));
  EXPECT_EQ(user->gState, SIPAUTH_GSTATE_READY);
}

} // namespace
