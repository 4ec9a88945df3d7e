#include "testpki.h"

#include <cstdlib>
#include <fstream>
#include <glib.h>

bool testpki_run(const std::string &cmd)
{
  int rc = system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool TestPki::create(std::string *pError)
{
  gchar *pDir = g_dir_make_tmp("zunapki-XXXXXX", nullptr);
  if (!pDir)
    return false;
  dir = pDir;
  g_free(pDir);
  const std::string q = " >/dev/null 2>&1";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  caCert = dir + "/ca.pem";
  caKey = dir + "/ca.key";
  otherCaCert = dir + "/other-ca.pem";
  std::string otherCaKey = dir + "/other-ca.key";
  serverCert = dir + "/server.pem";
  serverKey = dir + "/server.key";
  serverKeyEnc = dir + "/server-enc.key";
  serverDer = dir + "/server.crt";
  serverDerNoDot = dir + "/server_der";
  serverPemUpper = dir + "/server.PEM";
  clientCert = dir + "/client.pem";
  clientKey = dir + "/client.key";
  rogueCert = dir + "/rogue.pem";
  rogueKey = dir + "/rogue.key";
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n"
           "subjectAltName=DNS:Host.Zuna.Test,IP:127.0.0.1\n";
    std::ofstream cext(dir + "/client.ext");
    cext << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
  }
  const std::string caExt = "-addext basicConstraints=critical,CA:TRUE "
                            "-addext keyUsage=critical,keyCertSign,cRLSign ";
  const std::string steps[] = {
      "openssl req -x509 " + ec + "-keyout " + caKey + " -out " + caCert +
          " -days 2 -subj /CN=Zuna-Test-CA " + caExt,
      "openssl req -x509 " + ec + "-keyout " + otherCaKey + " -out " + otherCaCert +
          " -days 2 -subj /CN=Zuna-Other-CA " + caExt,
      "openssl req " + ec + "-keyout " + serverKey + " -out " + dir +
          "/server.csr -subj /CN=cn.zuna.test",
      "openssl x509 -req -in " + dir + "/server.csr -CA " + caCert + " -CAkey " + caKey +
          " -CAcreateserial -days 2 -out " + serverCert + " -extfile " + dir + "/server.ext",
      "openssl pkey -in " + serverKey + " -aes256 -passout pass:s3cret -out " + serverKeyEnc,
      "openssl x509 -in " + serverCert + " -outform DER -out " + serverDer,
      "cp " + serverDer + " " + serverDerNoDot,
      "cp " + serverCert + " " + serverPemUpper,
      "openssl req " + ec + "-keyout " + clientKey + " -out " + dir +
          "/client.csr -subj /CN=client.zuna.test",
      "openssl x509 -req -in " + dir + "/client.csr -CA " + caCert + " -CAkey " + caKey +
          " -CAcreateserial -days 2 -out " + clientCert + " -extfile " + dir + "/client.ext",
      "openssl req " + ec + "-keyout " + rogueKey + " -out " + dir +
          "/rogue.csr -subj /CN=Host.Zuna.Test",
      "openssl x509 -req -in " + dir + "/rogue.csr -CA " + otherCaCert + " -CAkey " + otherCaKey +
          " -CAcreateserial -days 2 -out " + rogueCert + " -extfile " + dir + "/server.ext",
  };
  for (const std::string &s : steps) {
    if (!testpki_run(s + q)) {
      if (pError)
        *pError = s;
      return false;
    }
  }
  return true;
}

void TestPki::remove()
{
  if (!dir.empty())
    testpki_run("rm -rf '" + dir + "'");
  dir.clear();
}
