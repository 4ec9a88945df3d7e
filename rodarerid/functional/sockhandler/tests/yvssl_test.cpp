/*
 * Exercises the TLS layer with OpenSSL contexts, using certificates and keys prepared once and
 * shared by the whole suite. Connection tests build a server and a client context, join them
 * through a local socket pair and step both ends in turn on one thread until they finish, fail or
 * reach a step limit. The others call the setters and loaders directly and check what is accepted
 * and what is refused. The key store and XDG_CONFIG_HOME outlive a single test, so the fixture
 * resets them between tests.
 */
#include "keystore.h"
#include "testpki.h"
#include "yvssl.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// A file that can't be opened yields an empty string, because the stream iterator is at its end
// from the start.
std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class YvsslTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Writing to a socket whose other end is closed raises SIGPIPE, which would kill the test
    // process instead of letting OpenSSL return an error.
    signal(SIGPIPE, SIG_IGN);
    YVSSL_setVerbose(false);
    std::string err;
    ASSERT_TRUE(pki.create(&err)) << err;
  }
  static void TearDownTestSuite() { pki.remove(); }
  void SetUp() override
  {
    // No second chance from a user file unless a test writes one.
    setenv("XDG_CONFIG_HOME", (pki.dir + "/noconfig").c_str(), 1);
  }
  void TearDown() override
  {
    // Entries added under a secmod name would otherwise still be found by the next test.
    KeyStore_clear();
    unsetenv("XDG_CONFIG_HOME");
  }

  // The caller owns the context and must pass it to YVSSL_free. The checks are EXPECT, not ASSERT,
  // because a fatal assertion returns without a value and so compiles only in a void function.
  static SSL_CTX *serverCtx()
  {
    SSL_CTX *pCtx = nullptr;
    EXPECT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL23_SERVER), &pCtx));
    EXPECT_TRUE(YVSSL_setAutoDHParams(pCtx));
    EXPECT_TRUE(YVSSL_loadPrivateKeys(pCtx, pki.serverKey.c_str(), nullptr));
    EXPECT_TRUE(YVSSL_loadServerCertificate(pCtx, pki.serverCert.c_str()));
    return pCtx;
  }
  static SSL_CTX *clientCtx(const std::string &caFile)
  {
    SSL_CTX *pCtx = nullptr;
    EXPECT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_TLS1_CLIENT), &pCtx));
    if (!caFile.empty()) {
      EXPECT_TRUE(YVSSL_loadVerifyLocations(pCtx, caFile.c_str()));
    }
    // With verification on, a handshake succeeds only if the server's chain is accepted, by the CA
    // file given here or by the callback's second chance.
    YVSSL_setVerifyClientMode(pCtx, true);
    return pCtx;
  }

  // Runs both handshakes over a non-blocking socket pair. Results in rc/rs.
  struct Pair {
    int fds[2] = {-1, -1};
    SSL *pClient = nullptr;
    SSL *pServer = nullptr;
    // -1 is none of the handshake results 0, 1 and 2, so a pair whose handshake never ran can't
    // pass for one that did.
    int rc = -1, rs = -1;
    ~Pair()
    {
      // The connections go before the descriptors: freeing one whose handshake finished sends a
      // close_notify, which needs its socket still open.
      YVSSL_freeConnection(pClient);
      YVSSL_freeConnection(pServer);
      for (int fd : fds)
        if (fd >= 0)
          close(fd);
    }
  };
  static void handshake(Pair &p, SSL_CTX *pClientCtx, SSL_CTX *pServerCtx)
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.fds), 0);
    // Both ends run on this one thread, so a blocking read on either would wait forever for data
    // the other never gets to send.
    for (int fd : p.fds)
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The client goes first and leaves its hello in the socket buffer, so the server's first step
    // already has input.
    p.rc = YVSSL_connect(&p.pClient, p.fds[0], pClientCtx);
    p.rs = YVSSL_accept(&p.pServer, p.fds[1], pServerCtx);
    // An end that is done or has failed isn't stepped again while the other continues. The limit
    // of 50 rounds turns a stall into an in-progress result for the caller's check to catch, not
    // an endless loop.
    for (int i = 0; i < 50 && (p.rc == YVSSL_HS_IN_PROGRESS || p.rs == YVSSL_HS_IN_PROGRESS); i++) {
      if (p.rc == YVSSL_HS_IN_PROGRESS)
        p.rc = YVSSL_connectStep(p.pClient);
      if (p.rs == YVSSL_HS_IN_PROGRESS)
        p.rs = YVSSL_acceptStep(p.pServer);
    }
  }
  static TestPki pki;
};
TestPki YvsslTest::pki;

TEST_F(YvsslTest, MethodNumbers)
{
  for (int n = 1; n <= 4; n++)
    EXPECT_EQ(YVSSL_getMethod(n), TLS_server_method()) << n;
  for (int n = 5; n <= 8; n++)
    EXPECT_EQ(YVSSL_getMethod(n), TLS_client_method()) << n;
  EXPECT_EQ(YVSSL_getMethod(0), nullptr);
  EXPECT_EQ(YVSSL_getMethod(9), nullptr);
  // The non-null start value shows that YVSSL_init itself writes null on failure. The pointer is
  // never dereferenced.
  SSL_CTX *pCtx = reinterpret_cast<SSL_CTX *>(1);
  EXPECT_FALSE(YVSSL_init(nullptr, &pCtx));
  EXPECT_EQ(pCtx, nullptr);
}

TEST_F(YvsslTest, ContextFloorsAtTls12AndRejectsBadCipherList)
{
  SSL_CTX *pCtx = nullptr;
  ASSERT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL3_CLIENT), &pCtx));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(pCtx), TLS1_2_VERSION);
  EXPECT_TRUE(YVSSL_setCipherList(pCtx, "ALL:@STRENGTH"));
  EXPECT_FALSE(YVSSL_setCipherList(pCtx, "NO-SUCH-CIPHER"));
  EXPECT_FALSE(YVSSL_setCipherList(pCtx, nullptr));
  EXPECT_FALSE(YVSSL_setCipherList(nullptr, "ALL"));
  // A 1024-bit group is refused; auto groups are fine.
  std::vector<unsigned char> prime(128, 0xff), gen{2};
  // 128 bytes of 0xff make 128 * 8 = 1024 bits, below the 2048 minimum. The length check refuses
  // the group before it is built, so it doesn't matter that the number isn't a real prime.
  EXPECT_FALSE(YVSSL_setTmpDHParams(pCtx, prime.data(), prime.size(), gen.data(), gen.size()));
  EXPECT_TRUE(YVSSL_setAutoDHParams(pCtx));
  YVSSL_free(pCtx);
}

struct CertFileCase {
  const char *what;
  std::string TestPki::*file;
  bool bExpect;
};

TEST_F(YvsslTest, CertificateFormatFollowsExtension)
{
  // A PEM file named .crt is read as DER and fails: the extension alone decides.
  testpki_run("cp " + pki.serverCert + " " + pki.dir + "/pem-as.crt");
  const CertFileCase cases[] = {
      {"pem lower case", &TestPki::serverCert, true},
      {"PEM capitals", &TestPki::serverPemUpper, true},
      {"crt is DER", &TestPki::serverDer, true},
      {"no dot is DER", &TestPki::serverDerNoDot, true},
  };
  for (const CertFileCase &c : cases) {
    SCOPED_TRACE(c.what);
    SSL_CTX *pCtx = nullptr;
    // Each case gets a fresh context, so a certificate loaded by an earlier case can't influence
    // the result.
    ASSERT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL23_SERVER), &pCtx));
    EXPECT_EQ(YVSSL_loadServerCertificate(pCtx, (pki.*(c.file)).c_str()), c.bExpect);
    YVSSL_free(pCtx);
  }
  SSL_CTX *pCtx = nullptr;
  ASSERT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL23_SERVER), &pCtx));
  EXPECT_FALSE(YVSSL_loadServerCertificate(pCtx, (pki.dir + "/pem-as.crt").c_str()));
  EXPECT_FALSE(YVSSL_loadServerCertificate(pCtx, (pki.dir + "/missing.pem").c_str()));
  EXPECT_FALSE(YVSSL_loadServerCertificate(pCtx, nullptr));
  EXPECT_FALSE(YVSSL_loadServerCertificate(nullptr, pki.serverCert.c_str()));
  YVSSL_free(pCtx);
}

struct KeyCase {
  const char *what;
  bool bEncrypted;
  const char *pPassword;
  bool bExpect;
};

TEST_F(YvsslTest, PrivateKeyPasswords)
{
  const KeyCase cases[] = {
      {"plain", false, nullptr, true},
      {"encrypted, right password", true, "s3cret", true},
      {"encrypted, wrong password", true, "wrong", false},
      {"encrypted, no password", true, nullptr, false},
  };
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.what);
    SSL_CTX *pCtx = nullptr;
    ASSERT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL23_SERVER), &pCtx));
    const std::string &key = c.bEncrypted ? pki.serverKeyEnc : pki.serverKey;
    EXPECT_EQ(YVSSL_loadPrivateKeys(pCtx, key.c_str(), c.pPassword), c.bExpect);
    YVSSL_free(pCtx);
  }
}

TEST_F(YvsslTest, SecmodNamesComeFromTheKeyStore)
{
  SSL_CTX *pCtx = nullptr;
  ASSERT_TRUE(YVSSL_init(YVSSL_getMethod(YVSSL_METHOD_SSL23_SERVER), &pCtx));
  // Nothing has been added yet, so both loads stop at the existence check and never try the name
  // as a file.
  EXPECT_FALSE(YVSSL_loadPrivateKeys(pCtx, "secmod://zuna/key", nullptr));
  EXPECT_FALSE(YVSSL_loadServerCertificate(pCtx, "secmod://zuna/cert"));

  std::string key = slurp(pki.serverKeyEnc), cert = slurp(pki.serverCert);
  ASSERT_TRUE(KeyStore_add("secmod://zuna/key", key.data(), key.size()));
  ASSERT_TRUE(KeyStore_add("secmod://zuna/cert", cert.data(), cert.size()));
  EXPECT_EQ(KeyStore_getSize("secmod://zuna/key"), key.size());
  EXPECT_FALSE(KeyStore_exists("secmod://ZUNA/key"));
  char small[8];
  // The buffer holds 8 bytes and the entry a whole PEM key, so the call must refuse, not deliver a
  // part.
  EXPECT_FALSE(KeyStore_get("secmod://zuna/key", small, sizeof small));

  EXPECT_TRUE(YVSSL_loadServerCertificate(pCtx, "secmod://zuna/cert"));
  EXPECT_FALSE(YVSSL_loadPrivateKeys(pCtx, "secmod://zuna/key", "wrong"));
  // The failed attempt with the wrong password must leave the context usable. The key also has to
  // match the certificate loaded above, since OpenSSL rejects one that doesn't.
  EXPECT_TRUE(YVSSL_loadPrivateKeys(pCtx, "secmod://zuna/key", "s3cret"));
  // Garbage and oversized entries fail cleanly.
  std::string junk(YVSSL_MAX_SECMOD_SIZE + 1, 'x');
  // At 16385 bytes the entry is one over the limit. The store accepts it, and the loader refuses
  // it before allocating a buffer.
  ASSERT_TRUE(KeyStore_add("secmod://junk", junk.data(), junk.size()));
  EXPECT_FALSE(YVSSL_loadPrivateKeys(pCtx, "secmod://junk", nullptr));
  ASSERT_TRUE(KeyStore_add("secmod://junk", junk.data(), 100));
  EXPECT_FALSE(YVSSL_loadServerCertificate(pCtx, "secmod://junk"));
  YVSSL_free(pCtx);
}

TEST_F(YvsslTest, HandshakeWithoutPeerDataIsInProgress)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  SSL_CTX *pCtx = clientCtx(pki.caCert);
  SSL *pConn = nullptr;
  // The hello goes into the socket buffer and no answer comes, so OpenSSL wants to read and the
  // step reports progress, not failure.
  EXPECT_EQ(YVSSL_connect(&pConn, fds[0], pCtx), YVSSL_HS_IN_PROGRESS);
  EXPECT_EQ(YVSSL_connectStep(pConn), YVSSL_HS_IN_PROGRESS);
  char buf[16];
  // A read before the handshake is complete continues the handshake inside OpenSSL, and so also
  // ends in a wait for the peer.
  EXPECT_EQ(YVSSL_read(pConn, buf, sizeof buf), YVSSL_RET_AGAIN);
  // The peer goes away mid-handshake: a failure, not a hang.
  close(fds[1]);
  EXPECT_EQ(YVSSL_connectStep(pConn), YVSSL_HS_FAILED);
  YVSSL_freeConnection(pConn);
  YVSSL_free(pCtx);
  close(fds[0]);
}

struct PeerNameCase {
  const char *name;
  bool bExpect;
};

TEST_F(YvsslTest, PeerNameChecks)
{
  SSL_CTX *pServer = serverCtx();
  SSL_CTX *pClient = clientCtx(pki.caCert);
  Pair p;
  handshake(p, pClient, pServer);
  ASSERT_EQ(p.rc, YVSSL_HS_DONE);
  ASSERT_EQ(p.rs, YVSSL_HS_DONE);
  EXPECT_TRUE(YVSSL_hasVerifiedPeer(p.pClient));
  // The server never asked for a certificate, and OpenSSL's verify result is X509_V_OK in that
  // case. Only the test for a certificate's presence makes this false.
  EXPECT_FALSE(YVSSL_hasVerifiedPeer(p.pServer)); // no client certificate
  EXPECT_STRNE(YVSSL_getCipherName(p.pClient), "");
  const PeerNameCase cases[] = {
      {"Host.Zuna.Test", true},   {"host.zuna.test", true},
      {"cn.zuna.test", true},     {"127.0.0.1", true},
      {"127.0.0.2", false},       {"zuna.test", false},
      {"host.zuna.test.", false}, {"", false},
  };
  for (const PeerNameCase &c : cases)
    EXPECT_EQ(YVSSL_checkPeerName(p.pClient, c.name), c.bExpect) << c.name;
  EXPECT_FALSE(YVSSL_checkPeerName(p.pClient, nullptr));

  // Data crosses both ways; a closed peer reads as -4.
  EXPECT_EQ(YVSSL_write(p.pClient, "ping", 4), 4);
  char buf[16] = {};
  EXPECT_EQ(YVSSL_read(p.pServer, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(YVSSL_write(p.pServer, "pong", 4), 4);
  EXPECT_EQ(YVSSL_read(p.pClient, buf, sizeof buf), 4);
  // This sends a close_notify while the socket stays open, so the client sees an orderly TLS
  // close, not an end of file.
  SSL_shutdown(p.pServer);
  EXPECT_EQ(YVSSL_read(p.pClient, buf, sizeof buf), YVSSL_RET_CLOSED);
  // The contexts may be freed before the pair is destroyed, because each SSL object holds its own
  // reference to its context.
  YVSSL_free(pServer);
  YVSSL_free(pClient);
}

TEST_F(YvsslTest, UnknownCaFailsUnlessTheUserFileTrustsIt)
{
  SSL_CTX *pServer = serverCtx();
  {
    SSL_CTX *pClient = clientCtx(pki.otherCaCert);
    Pair p;
    handshake(p, pClient, pServer);
    EXPECT_EQ(p.rc, YVSSL_HS_FAILED);
    YVSSL_free(pClient);
  }
  {
    std::string config = pki.dir + "/config";
    testpki_run("mkdir -p " + config + "/BRASOLIN && cp " + pki.caCert + " " + config +
                "/BRASOLIN/usercerts.pem");
    // The variable has to be set before the handshake, since the verify callback consults the
    // user's file while the handshake runs.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    SSL_CTX *pClient = clientCtx(pki.otherCaCert);
    Pair p;
    handshake(p, pClient, pServer);
    EXPECT_EQ(p.rc, YVSSL_HS_DONE);
    // The callback resets the stored error after its second chance succeeds; without that the
    // handshake would finish but this check would be false.
    EXPECT_TRUE(YVSSL_hasVerifiedPeer(p.pClient));
    EXPECT_TRUE(YVSSL_checkPeerName(p.pClient, "host.zuna.test"));
    EXPECT_FALSE(YVSSL_checkPeerName(p.pClient, "other.zuna.test"));
    YVSSL_free(pClient);
    testpki_run("rm -rf " + config);
  }
  YVSSL_free(pServer);
}

TEST_F(YvsslTest, ServerVerifiesClientCertificate)
{
  SSL_CTX *pServer = serverCtx();
  ASSERT_TRUE(YVSSL_loadVerifyLocations(pServer, pki.caCert.c_str()));
  YVSSL_setVerifyServerMode(pServer, true, true, false);
  {
    SSL_CTX *pClient = clientCtx(pki.caCert);
    ASSERT_TRUE(YVSSL_loadPrivateKeys(pClient, pki.clientKey.c_str(), nullptr));
    ASSERT_TRUE(YVSSL_loadServerCertificate(pClient, pki.clientCert.c_str()));
    Pair p;
    handshake(p, pClient, pServer);
    EXPECT_EQ(p.rs, YVSSL_HS_DONE);
    EXPECT_TRUE(YVSSL_hasVerifiedPeer(p.pServer));
    YVSSL_free(pClient);
  }
  {
    // Required but missing.
    SSL_CTX *pClient = clientCtx(pki.caCert);
    Pair p;
    handshake(p, pClient, pServer);
    // Only the server's result is checked: in TLS 1.3 the client can complete its side before the
    // server has judged the client's certificate.
    EXPECT_EQ(p.rs, YVSSL_HS_FAILED);
    YVSSL_free(pClient);
  }
  YVSSL_free(pServer);
}

} // namespace
