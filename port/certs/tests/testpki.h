// A throw-away PKI made by the openssl command for tests: a test CA, a server and a client
// certificate signed by it, and a second CA that signs nothing the tests trust.
#ifndef PORT_CERTS_TESTPKI_H
#define PORT_CERTS_TESTPKI_H

#include <string>

struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string otherCaCert;
  // CN "cn.zuna.test", subjectAltName DNS "Host.Zuna.Test" and IP 127.0.0.1.
  std::string serverCert, serverKey;
  // The server key encrypted with password "s3cret".
  std::string serverKeyEnc;
  // The server certificate in DER under the names server.crt and server_der (no dot), and
  // in PEM under server.PEM.
  std::string serverDer, serverDerNoDot, serverPemUpper;
  // CN "client.zuna.test".
  std::string clientCert, clientKey;
  // Signed by the other CA, CN and SAN "Host.Zuna.Test".
  std::string rogueCert, rogueKey;

  // Builds everything in a new temporary folder; false (with the command in *pError) when
  // a step failed.
  bool create(std::string *pError);
  void remove();
};

// Runs a shell command, true on exit status 0.
bool testpki_run(const std::string &cmd);

#endif
