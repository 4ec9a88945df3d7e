#include "certstore.h"
#include "testpki.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace
{

X509 *readPem(const std::string &path)
{
  FILE *f = fopen(path.c_str(), "r");
  if (!f)
    return nullptr;
  X509 *p = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return p;
}

class CertStoreTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    std::string err;
    ASSERT_TRUE(pki.create(&err)) << err;
  }
  static void TearDownTestSuite() { pki.remove(); }
  void SetUp() override
  {
    config = pki.dir + "/config";
    testpki_run("mkdir -p '" + config + "/BRASOLIN'");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override
  {
    std::remove(certs_userFile().c_str());
    unsetenv("XDG_CONFIG_HOME");
  }
  void writeUserFile(const std::string &text)
  {
    std::ofstream f(certs_userFile());
    f << text;
  }
  static std::string slurp(const std::string &path)
  {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static TestPki pki;
  std::string config;
};
TestPki CertStoreTest::pki;

TEST_F(CertStoreTest, UserFileFollowsXdgConfigHome)
{
  EXPECT_EQ(certs_userFile(), config + "/BRASOLIN/usercerts.pem");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(certs_userFile(), "/home/someone/.config/BRASOLIN/usercerts.pem");
}

struct VerifyCase {
  const char *name;
  bool bUserFileHasCa;
  bool bRogue;
  bool bExpect;
};

TEST_F(CertStoreTest, VerifyAgainstSystemAndUserFile)
{
  const VerifyCase cases[] = {
      {"unknown CA without user file", false, false, false},
      {"CA in user file", true, false, true},
      {"other CA's certificate with user file", true, true, false},
  };
  for (const VerifyCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(certs_userFile().c_str());
    if (c.bUserFileHasCa)
      writeUserFile(slurp(pki.caCert));
    X509 *pCert = readPem(c.bRogue ? pki.rogueCert : pki.serverCert);
    ASSERT_NE(pCert, nullptr);
    int err = 0;
    EXPECT_EQ(certs_verify(pCert, nullptr, true, &err), c.bExpect);
    if (!c.bExpect) {
      EXPECT_NE(err, X509_V_OK);
    }
    X509_free(pCert);
  }
}

TEST_F(CertStoreTest, ClientPurposeIsChecked)
{
  writeUserFile(slurp(pki.caCert));
  X509 *pClient = readPem(pki.clientCert);
  ASSERT_NE(pClient, nullptr);
  EXPECT_TRUE(certs_verify(pClient, nullptr, false, nullptr));
  // The client certificate carries clientAuth only: it cannot pass as a server.
  EXPECT_FALSE(certs_verify(pClient, nullptr, true, nullptr));
  X509_free(pClient);
}

TEST_F(CertStoreTest, BrokenUserFileTrustsNothingExtra)
{
  writeUserFile("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  X509 *pCert = readPem(pki.serverCert);
  ASSERT_NE(pCert, nullptr);
  EXPECT_FALSE(certs_verify(pCert, nullptr, true, nullptr));
  EXPECT_FALSE(certs_verify(nullptr, nullptr, true, nullptr));
  X509_free(pCert);
}

} // namespace
