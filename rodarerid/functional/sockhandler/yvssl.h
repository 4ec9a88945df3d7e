// Thin TLS layer over OpenSSL for the socket library: one context per socket, the
// non-blocking handshake steps, reads and writes with the socket library's result codes,
// and the peer checks after the handshake. Contexts and connections are used on one thread;
// the key store is shared.
#ifndef SOCKHANDLER_YVSSL_H
#define SOCKHANDLER_YVSSL_H

#include <cstddef>
#include <openssl/ssl.h>

// Method numbers of YVSSL_getMethod. Every server number gives the version-flexible server
// method and every client number the version-flexible client method; YVSSL_init keeps
// TLS 1.2 as the lowest version whatever the number.
#define YVSSL_METHOD_SSL2_SERVER 1
#define YVSSL_METHOD_SSL23_SERVER 2
#define YVSSL_METHOD_SSL3_SERVER 3
#define YVSSL_METHOD_TLS1_SERVER 4
#define YVSSL_METHOD_SSL2_CLIENT 5
#define YVSSL_METHOD_SSL23_CLIENT 6
#define YVSSL_METHOD_SSL3_CLIENT 7
#define YVSSL_METHOD_TLS1_CLIENT 8

// Results of the handshake steps.
#define YVSSL_HS_DONE 0
#define YVSSL_HS_FAILED 1
#define YVSSL_HS_IN_PROGRESS 2

// Results of YVSSL_read and YVSSL_write besides a byte count.
#define YVSSL_RET_ERROR (-1)
#define YVSSL_RET_AGAIN (-3)
#define YVSSL_RET_CLOSED (-4)

#define YVSSL_DEFAULT_CIPHERS "ALL:!EXP:!ADH:!LOW:!MD5:@STRENGTH"
#define YVSSL_MAX_SECMOD_SIZE 16384

const SSL_METHOD *YVSSL_getMethod(int method);
void YVSSL_setVerbose(bool bVerbose);

bool YVSSL_init(const SSL_METHOD *pMethod, SSL_CTX **ppCtx);
void YVSSL_free(SSL_CTX *pCtx);
bool YVSSL_setCipherList(SSL_CTX *pCtx, const char *pCipherList);
// Diffie-Hellman groups chosen by OpenSSL to match the key strength.
bool YVSSL_setAutoDHParams(SSL_CTX *pCtx);
// A fixed group from big-endian bytes; primes below 2048 bits are refused.
bool YVSSL_setTmpDHParams(SSL_CTX *pCtx, const unsigned char *pPrime, size_t primeLen,
                          const unsigned char *pGen, size_t genLen);
bool YVSSL_loadVerifyLocations(SSL_CTX *pCtx, const char *pCaFile);
// Client side: verify the server with YVSSL_verifyCallback, or not at all.
void YVSSL_setVerifyClientMode(SSL_CTX *pCtx, bool bVerify);
void YVSSL_setVerifyServerMode(SSL_CTX *pCtx, bool bVerify, bool bFailIfNoPeerCert,
                               bool bClientOnce);
int YVSSL_verifyCallback(int ok, X509_STORE_CTX *pStoreCtx);
int YVSSL_passwordCallback(char *pBuf, int size, int rwflag, void *pUserData);
// A PEM file or a "secmod://" name; pPassword may be NULL.
bool YVSSL_loadPrivateKeys(SSL_CTX *pCtx, const char *pName, const char *pPassword);
bool YVSSL_loadPrivateKeysMem(SSL_CTX *pCtx, const void *pData, size_t size, const char *pPassword);
// A file ending in ".pem" (any case) is PEM, any other DER; or a "secmod://" name (PEM).
bool YVSSL_loadServerCertificate(SSL_CTX *pCtx, const char *pName);
bool YVSSL_loadServerCertificateMem(SSL_CTX *pCtx, const void *pData, size_t size);

// Create the connection on the descriptor (which stays open) and run the first step.
int YVSSL_connect(SSL **ppConn, int fd, SSL_CTX *pCtx);
int YVSSL_accept(SSL **ppConn, int fd, SSL_CTX *pCtx);
int YVSSL_continueHandshake(SSL *pConn, bool bServer);
int YVSSL_connectStep(SSL *pConn);
int YVSSL_acceptStep(SSL *pConn);
int YVSSL_read(SSL *pConn, void *pBuf, int len);
int YVSSL_write(SSL *pConn, const void *pBuf, int len);
// True when the peer certificate verified and its commonName or a DNS or IP
// subjectAltName equals pName without regard to case.
bool YVSSL_checkPeerName(SSL *pConn, const char *pName);
bool YVSSL_hasVerifiedPeer(SSL *pConn);
// Name of the negotiated cipher, "" before the handshake.
const char *YVSSL_getCipherName(SSL *pConn);
void YVSSL_freeConnection(SSL *pConn);

#endif
