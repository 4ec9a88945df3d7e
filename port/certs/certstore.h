// Linux stand-in for the certificate chain engine: a certificate that the TLS layer's own
// check rejected is verified again against the system CA store plus the user's certificate
// file. Callable from any thread; every call builds its own store.
#ifndef PORT_CERTS_CERTSTORE_H
#define PORT_CERTS_CERTSTORE_H

#include <openssl/x509.h>
#include <string>

// The user's certificate file: $XDG_CONFIG_HOME/BRASOLIN/usercerts.pem (XDG_CONFIG_HOME
// defaults to ~/.config). May not exist.
std::string certs_userFile(void);

// Loads the system CA store and, when it exists and parses, the user's certificate file.
// False when the system store could not be loaded and no user file added anything.
bool certs_loadTrusted(X509_STORE *pStore);

// True when pCert chains to a certificate of the system store or the user's file, using
// pUntrusted (may be NULL) as intermediates, for a TLS server (bServer) or client
// certificate. A failure gives its OpenSSL verify error in *pError when pError is given.
bool certs_verify(X509 *pCert, STACK_OF(X509) * pUntrusted, bool bServer, int *pError);

#endif
