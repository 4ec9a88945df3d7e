/*
 * Wraps OpenSSL for non-blocking sockets. A context is created first, then given ciphers,
 * Diffie-Hellman parameters, keys, certificates and a verify mode. A connection made from it runs
 * its first handshake step at once and is stepped further while the result is in progress;
 * afterwards it carries data and the peer's name can be checked. OpenSSL's per-thread error queue
 * links these calls: it is emptied before each handshake step, read or write, because
 * SSL_get_error consults it, and again once the result is mapped. Names with the key-store prefix
 * are loaded through memory, others as files.
 */
#include "yvssl.h"

#include "certstore.h"
#include "keystore.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <strings.h>

namespace
{

// Shared by the whole process. It controls only the output on stdout; yvsslMsg passes its text to
// the GLib log either way.
bool g_bVerbose = true;

void yvsslMsg(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);
void yvsslMsg(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  gchar *pText = g_strdup_vprintf(pFormat, args);
  va_end(args);
  if (g_bVerbose) {
    fputs(pText, stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  // The finished text goes in as an argument, not as the format, so a percent sign in a file name
  // or error text isn't interpreted a second time.
  g_log("SIP", G_LOG_LEVEL_DEBUG, "%s", pText);
  g_free(pText);
}

// Errors of one operation never leak into the next.
void flushErrors()
{
  // Both branches empty the queue, since printing removes the errors it prints. SSL_get_error must
  // therefore be called before this function, not after it.
  if (g_bVerbose)
    ERR_print_errors_fp(stdout);
  else
    ERR_clear_error();
}

// Peeking leaves the error in the queue, so a later flushErrors can still print it. The return
// value is the caller's buffer, which lets the call stand directly in an argument list.
const char *lastErrorText(char *pBuf, size_t size)
{
  unsigned long e = ERR_peek_last_error();
  if (e == 0) {
    g_strlcpy(pBuf, "no error", size);
  } else {
    ERR_error_string_n(e, pBuf, size);
  }
  return pBuf;
}

bool isSecmod(const char *pName)
{
  return strncmp(pName, KEYSTORE_PREFIX, strlen(KEYSTORE_PREFIX)) == 0;
}

// Fetches a key-store entry; empty on failure (the message names the caller).
bool fetchSecmod(const char *pCaller, const char *pName, unsigned char **ppData, size_t *pSize)
{
  if (!KeyStore_exists(pName)) {
    yvsslMsg("%s: Failed to find key %s in security module", pCaller, pName);
    return false;
  }
  size_t size = KeyStore_getSize(pName);
  // The limit itself is allowed: 16384 bytes pass and 16385 are refused. An empty entry is refused
  // too.
  if (size == 0 || size > YVSSL_MAX_SECMOD_SIZE) {
    yvsslMsg("%s: memory allocation error: file %s bufsize %zu", pCaller, pName, size);
    return false;
  }
  unsigned char *pData = static_cast<unsigned char *>(g_malloc(size));
  if (!KeyStore_get(pName, pData, size)) {
    yvsslMsg("%s: Failed to retrieve key %s from security module", pCaller, pName);
    g_free(pData);
    return false;
  }
  *ppData = pData;
  *pSize = size;
  // From here the caller owns the buffer and must release it with freeSecret. On the failure paths
  // the outputs stay untouched and nothing is left allocated.
  return true;
}

// The bytes are wiped before the release because they may hold a private key. OPENSSL_cleanse is
// used because a plain memset just before a free may be optimized away.
void freeSecret(unsigned char *pData, size_t size)
{
  OPENSSL_cleanse(pData, size);
  g_free(pData);
}

bool hasPemExtension(const char *pName)
{
  // Only the last path component counts, so a dot in a directory name isn't taken for an
  // extension: "/a.pem/cert" has the base "cert", no dot, and gives false, while "/a/cert.PEM"
  // gives true.
  const char *pBase = strrchr(pName, '/');
  pBase = pBase ? pBase + 1 : pName;
  const char *pDot = strrchr(pBase, '.');
  return pDot && strlen(pDot + 1) == 3 && g_ascii_strcasecmp(pDot + 1, "pem") == 0;
}

// Equality of a certificate string with the expected name; a string holding a NUL is
// never equal (it would otherwise pass as its prefix).
bool asn1StringEquals(const ASN1_STRING *pStr, const char *pName)
{
  if (!pStr)
    return false;
  const unsigned char *pData = ASN1_STRING_get0_data(pStr);
  int len = ASN1_STRING_length(pStr);
  // The length comparison comes first and keeps the later reads inside the certificate's data,
  // which needn't end in a NUL. Case is ignored for ASCII letters only, and a wildcard gets no
  // special meaning.
  return len > 0 && static_cast<size_t>(len) == strlen(pName) && memchr(pData, 0, len) == nullptr &&
         g_ascii_strncasecmp(reinterpret_cast<const char *>(pData), pName, len) == 0;
}

// The length of the certificate's address selects the family: 4 bytes for IPv4, 16 for IPv6. The
// name is parsed to binary in that family, so different spellings of one IPv6 address compare
// equal. A host name fails to parse and never matches.
bool ipEquals(const ASN1_OCTET_STRING *pIp, const char *pName)
{
  unsigned char want[16];
  int len = ASN1_STRING_length(pIp);
  const unsigned char *pData = ASN1_STRING_get0_data(pIp);
  if (len == 4 && inet_pton(AF_INET, pName, want) == 1)
    return memcmp(want, pData, 4) == 0;
  if (len == 16 && inet_pton(AF_INET6, pName, want) == 1)
    return memcmp(want, pData, 16) == 0;
  return false;
}

int handshakeResult(SSL *pConn, int ret)
{
  if (ret == 1) {
    flushErrors();
    return YVSSL_HS_DONE;
  }
  // SSL_get_error looks at the error queue as well as at ret, so it has to run before the queue is
  // cleared or printed.
  int err = SSL_get_error(pConn, ret);
  // Waiting for the socket is the normal case on a non-blocking descriptor. The caller repeats the
  // step once the socket is ready.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return YVSSL_HS_IN_PROGRESS;
  }
  yvsslMsg("YVSSL_continueHandshake: Failed to establish SSL connection");
  flushErrors();
  return YVSSL_HS_FAILED;
}

// Maps one SSL_read or SSL_write result to a byte count or a YVSSL_RET code. Callers must clear
// the error queue and errno before the operation, or leftovers from earlier calls would decide the
// result.
int ioResult(SSL *pConn, int ret)
{
  if (ret > 0) {
    ERR_clear_error();
    return ret;
  }
  int err = SSL_get_error(pConn, ret);
  int result = YVSSL_RET_ERROR;
  switch (err) {
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    result = YVSSL_RET_AGAIN;
    break;
  // The peer sent a close_notify, so this is an orderly end of the TLS stream.
  case SSL_ERROR_ZERO_RETURN:
    result = YVSSL_RET_CLOSED;
    break;
  case SSL_ERROR_SYSCALL:
    // An empty queue means the failure came from the socket. End of file, a reset or a broken pipe
    // counts as a closed peer; another errno value stays YVSSL_RET_ERROR.
    if (ERR_peek_error() == 0 && (ret == 0 || errno == 0 || errno == ECONNRESET || errno == EPIPE))
      result = YVSSL_RET_CLOSED;
    break;
  case SSL_ERROR_SSL:
    // A peer that drops the connection without close_notify.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      result = YVSSL_RET_CLOSED;
    break;
  default:
    break;
  }
  flushErrors();
  return result;
}

// Once the connection is stored in *ppConn it stays there even if the first step fails, so the
// caller must pass it to YVSSL_freeConnection in that case too. On the earlier failures *ppConn is
// null.
int newConnection(SSL **ppConn, int fd, SSL_CTX *pCtx, bool bServer)
{
  *ppConn = nullptr;
  if (!pCtx || fd < 0)
    return YVSSL_HS_FAILED;
  SSL *pConn = SSL_new(pCtx);
  if (!pConn) {
    yvsslMsg("Failed to create new SSL structure");
    flushErrors();
    return YVSSL_HS_FAILED;
  }
  // BIO_NOCLOSE leaves the descriptor with the caller: freeing the connection doesn't close it.
  BIO *pRead = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO *pWrite = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!pRead || !pWrite) {
    yvsslMsg("Failed to open read/write BIOs");
    // Until SSL_set_bio succeeds in taking them over, the BIOs belong to this function. Either
    // pointer may be null here, which BIO_free accepts.
    BIO_free(pRead);
    BIO_free(pWrite);
    SSL_free(pConn);
    flushErrors();
    return YVSSL_HS_FAILED;
  }
  // The connection owns both BIOs from now on, and SSL_free releases them.
  SSL_set_bio(pConn, pRead, pWrite);
  if (bServer)
    SSL_set_accept_state(pConn);
  else
    SSL_set_connect_state(pConn);
  *ppConn = pConn;
  return YVSSL_continueHandshake(pConn, bServer);
}

} // namespace

const SSL_METHOD *YVSSL_getMethod(int method)
{
  switch (method) {
  case YVSSL_METHOD_SSL2_SERVER:
  case YVSSL_METHOD_SSL23_SERVER:
  case YVSSL_METHOD_SSL3_SERVER:
  case YVSSL_METHOD_TLS1_SERVER:
    return TLS_server_method();
  case YVSSL_METHOD_SSL2_CLIENT:
  case YVSSL_METHOD_SSL23_CLIENT:
  case YVSSL_METHOD_SSL3_CLIENT:
  case YVSSL_METHOD_TLS1_CLIENT:
    return TLS_client_method();
  default:
    return nullptr;
  }
}

void YVSSL_setVerbose(bool bVerbose)
{
  g_bVerbose = bVerbose;
}

bool YVSSL_init(const SSL_METHOD *pMethod, SSL_CTX **ppCtx)
{
  // The output is cleared before anything can fail, so a caller that passed a valid ppCtx finds
  // either a finished context or null.
  if (ppCtx)
    *ppCtx = nullptr;
  if (!pMethod || !ppCtx) {
    yvsslMsg("YVSSL_init: No protocol provided!");
    return false;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  flushErrors();
  SSL_CTX *pCtx = SSL_CTX_new(pMethod);
  if (!pCtx) {
    flushErrors();
    return false;
  }
  // If either setting fails the half-configured context is freed, so no context leaves this
  // function without the TLS 1.2 minimum. The cipher list governs TLS 1.2 and below; OpenSSL
  // configures the TLS 1.3 suites separately.
  if (SSL_CTX_set_cipher_list(pCtx, YVSSL_DEFAULT_CIPHERS) != 1 ||
      SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(pCtx);
    flushErrors();
    return false;
  }
  SSL_CTX_set_options(pCtx, SSL_OP_ALL | SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE);
  flushErrors();
  *ppCtx = pCtx;
  return true;
}

void YVSSL_free(SSL_CTX *pCtx)
{
  // This drops one reference. Connections made from the context hold their own, so the memory
  // stays until the last of them is freed.
  SSL_CTX_free(pCtx);
}

bool YVSSL_setCipherList(SSL_CTX *pCtx, const char *pCipherList)
{
  if (!pCtx) {
    yvsslMsg("YVSSL_setCipherList: Supplied SSL context is NULL");
    return false;
  }
  if (!pCipherList) {
    yvsslMsg("YVSSL_setCipherList: Supplied cipherList is NULL");
    return false;
  }
  if (SSL_CTX_set_cipher_list(pCtx, pCipherList) != 1) {
    char text[256];
    yvsslMsg("YVSSL_setCipherList: Failed to set cipher list (%s): %s", pCipherList,
             lastErrorText(text, sizeof text));
    flushErrors();
    return false;
  }
  flushErrors();
  return true;
}

bool YVSSL_setAutoDHParams(SSL_CTX *pCtx)
{
  if (!pCtx)
    return false;
  bool bOk = SSL_CTX_set_dh_auto(pCtx, 1) == 1;
  flushErrors();
  return bOk;
}

bool YVSSL_setTmpDHParams(SSL_CTX *pCtx, const unsigned char *pPrime, size_t primeLen,
                          const unsigned char *pGen, size_t genLen)
{
  if (!pCtx || !pPrime || !pGen || primeLen == 0 || genLen == 0)
    return false;
  // The bytes are read as one big-endian number, and the size check counts its significant bits:
  // 256 bytes starting with 0x80 give 2048 bits and pass, while 256 bytes starting with 0x7f give
  // 2047 and are refused.
  BIGNUM *p = BN_bin2bn(pPrime, static_cast<int>(primeLen), nullptr);
  BIGNUM *g = BN_bin2bn(pGen, static_cast<int>(genLen), nullptr);
  OSSL_PARAM_BLD *pBld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *pParams = nullptr;
  EVP_PKEY_CTX *pKeyCtx = nullptr;
  EVP_PKEY *pKey = nullptr;
  bool bOk = false;
  // Groups weaker than 2048 bits are broken in practice.
  if (p && g && pBld && BN_num_bits(p) >= 2048 &&
      OSSL_PARAM_BLD_push_BN(pBld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
      OSSL_PARAM_BLD_push_BN(pBld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
      (pParams = OSSL_PARAM_BLD_to_param(pBld)) != nullptr &&
      (pKeyCtx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(pKeyCtx) == 1 &&
      EVP_PKEY_fromdata(pKeyCtx, &pKey, EVP_PKEY_KEY_PARAMETERS, pParams) == 1) {
    // On success the context takes over the key without adding a reference, hence the reset to
    // null below. On failure the key is still owned here and is freed at the end.
    if (SSL_CTX_set0_tmp_dh_pkey(pCtx, pKey) == 1) {
      pKey = nullptr; // owned by the context now
      bOk = true;
    }
  }
  // Success and failure share this cleanup. Objects that were never created are null, which these
  // functions accept.
  EVP_PKEY_free(pKey);
  EVP_PKEY_CTX_free(pKeyCtx);
  OSSL_PARAM_free(pParams);
  OSSL_PARAM_BLD_free(pBld);
  BN_free(p);
  BN_free(g);
  flushErrors();
  return bOk;
}

bool YVSSL_loadVerifyLocations(SSL_CTX *pCtx, const char *pCaFile)
{
  if (!pCtx || !pCaFile)
    return false;
  bool bOk = SSL_CTX_load_verify_locations(pCtx, pCaFile, nullptr) == 1;
  flushErrors();
  return bOk;
}

void YVSSL_setVerifyClientMode(SSL_CTX *pCtx, bool bVerify)
{
  if (!pCtx)
    return;
  if (bVerify)
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, YVSSL_verifyCallback);
  else
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr);
}

void YVSSL_setVerifyServerMode(SSL_CTX *pCtx, bool bVerify, bool bFailIfNoPeerCert,
                               bool bClientOnce)
{
  if (!pCtx)
    return;
  int mode = SSL_VERIFY_NONE;
  if (bVerify) {
    // The two extra flags have meaning only together with SSL_VERIFY_PEER, so they are ignored
    // when bVerify is false. With (true, true, false) the mode requires a client certificate and
    // asks again on renegotiation.
    mode = SSL_VERIFY_PEER;
    if (bFailIfNoPeerCert)
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (bClientOnce)
      mode |= SSL_VERIFY_CLIENT_ONCE;
  }
  // No callback is installed, so OpenSSL's own verdict stands and the second chance of
  // YVSSL_verifyCallback doesn't apply to client certificates.
  SSL_CTX_set_verify(pCtx, mode, nullptr);
}

int YVSSL_verifyCallback(int ok, X509_STORE_CTX *pStoreCtx)
{
  if (ok)
    return 1;
  // Second chance: the system CA store and the user's certificate file.
  X509 *pCert = X509_STORE_CTX_get_current_cert(pStoreCtx);
  if (!pCert)
    return 0;
  if (certs_verify(pCert, X509_STORE_CTX_get0_untrusted(pStoreCtx), true, nullptr)) {
    // The stored error has to be cleared as well, because YVSSL_hasVerifiedPeer reads it later
    // through SSL_get_verify_result. Returning 1 alone would let the handshake finish with the old
    // error still recorded.
    X509_STORE_CTX_set_error(pStoreCtx, X509_V_OK);
    return 1;
  }
  return 0;
}

int YVSSL_passwordCallback(char *pBuf, int size, int rwflag, void *pUserData)
{
  (void)rwflag;
  if (!pBuf || size <= 0 || !pUserData)
    return 0;
  size_t len = strlen(static_cast<const char *>(pUserData));
  if (len > static_cast<size_t>(size))
    len = static_cast<size_t>(size);
  memcpy(pBuf, pUserData, len);
  // OpenSSL takes the password by its length, so no terminating NUL is copied or counted.
  return static_cast<int>(len);
}

bool YVSSL_loadPrivateKeysMem(SSL_CTX *pCtx, const void *pData, size_t size, const char *pPassword)
{
  if (!pCtx || !pData || size == 0 || size > YVSSL_MAX_SECMOD_SIZE)
    return false;
  BIO *pBio = BIO_new_mem_buf(pData, static_cast<int>(size));
  if (!pBio) {
    yvsslMsg("Failed to allocate space for BIO");
    flushErrors();
    return false;
  }
  gchar *pPass = g_strdup(pPassword ? pPassword : "");
  EVP_PKEY *pKey = PEM_read_bio_PrivateKey(pBio, nullptr, YVSSL_passwordCallback, pPass);
  // The private copy is wiped as soon as the key has been parsed, whether or not that succeeded.
  OPENSSL_cleanse(pPass, strlen(pPass));
  g_free(pPass);
  BIO_free(pBio);
  bool bOk = false;
  if (!pKey) {
    yvsslMsg("Failed to decrypt private key");
  } else if (SSL_CTX_use_PrivateKey(pCtx, pKey) != 1) {
    yvsslMsg("Private key failed to load");
  } else {
    bOk = true;
  }
  // SSL_CTX_use_PrivateKey adds its own reference, so this one is released on success as well.
  EVP_PKEY_free(pKey);
  flushErrors();
  return bOk;
}

bool YVSSL_loadPrivateKeys(SSL_CTX *pCtx, const char *pName, const char *pPassword)
{
  if (!pCtx || !pName)
    return false;
  if (isSecmod(pName)) {
    unsigned char *pData = nullptr;
    size_t size = 0;
    if (!fetchSecmod("YVSSL_loadPrivateKeys", pName, &pData, &size))
      return false;
    bool bOk = YVSSL_loadPrivateKeysMem(pCtx, pData, size, pPassword);
    freeSecret(pData, size);
    if (!bOk)
      yvsslMsg("YVSSL_loadPrivateKeys: YVSSL_loadPrivateKeysMem failed for %s", pName);
    return bOk;
  }
  // The password lives in the context only while the key loads. The callback is set even
  // without one, so that OpenSSL never asks on the terminal.
  gchar *pPass = g_strdup(pPassword ? pPassword : "");
  SSL_CTX_set_default_passwd_cb(pCtx, YVSSL_passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(pCtx, pPass);
  bool bOk = SSL_CTX_use_PrivateKey_file(pCtx, pName, SSL_FILETYPE_PEM) == 1;
  // The context stored the pointer itself, not a copy, so it must be detached before the password
  // is wiped and freed. Otherwise a later load could read freed memory.
  SSL_CTX_set_default_passwd_cb(pCtx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(pCtx, nullptr);
  OPENSSL_cleanse(pPass, strlen(pPass));
  g_free(pPass);
  if (!bOk)
    yvsslMsg("Private key %s failed to load", pName);
  flushErrors();
  return bOk;
}

bool YVSSL_loadServerCertificateMem(SSL_CTX *pCtx, const void *pData, size_t size)
{
  if (!pCtx || !pData || size == 0 || size > YVSSL_MAX_SECMOD_SIZE)
    return false;
  BIO *pBio = BIO_new_mem_buf(pData, static_cast<int>(size));
  if (!pBio) {
    yvsslMsg("Failed to allocate %zu bytes of memory for BIO", size);
    flushErrors();
    return false;
  }
  // Reads the first certificate in the buffer. Unlike the chain-file path, nothing after it is
  // loaded.
  X509 *pCert = PEM_read_bio_X509(pBio, nullptr, YVSSL_passwordCallback, const_cast<char *>(""));
  BIO_free(pBio);
  bool bOk = false;
  if (!pCert) {
    yvsslMsg("Failed to read X.509 certificate from memory buffer.");
  } else if (SSL_CTX_use_certificate(pCtx, pCert) != 1) {
    yvsslMsg("Failed to use certificate.");
  } else {
    bOk = true;
  }
  X509_free(pCert);
  flushErrors();
  return bOk;
}

bool YVSSL_loadServerCertificate(SSL_CTX *pCtx, const char *pName)
{
  if (!pCtx) {
    yvsslMsg("YVSSL_loadServerCertificate: No SSL context provided");
    return false;
  }
  if (!pName) {
    yvsslMsg("YVSSL_loadServerCertificate: No filename provided");
    return false;
  }
  // The prefix is tested before the extension, so a key-store name is never opened as a file. Its
  // data is read as PEM however the name ends.
  if (isSecmod(pName)) {
    unsigned char *pData = nullptr;
    size_t size = 0;
    if (!fetchSecmod("YVSSL_loadServerCertificate", pName, &pData, &size))
      return false;
    bool bOk = YVSSL_loadServerCertificateMem(pCtx, pData, size);
    freeSecret(pData, size);
    if (!bOk)
      yvsslMsg("YVSSL_loadServerCertificate: YVSSL_loadServerCertificateMem failed for %s", pName);
    return bOk;
  }
  bool bOk;
  if (hasPemExtension(pName)) {
    // A PEM file may carry the intermediates after the certificate.
    bOk = SSL_CTX_use_certificate_chain_file(pCtx, pName) == 1;
  } else {
    bOk = SSL_CTX_use_certificate_file(pCtx, pName, SSL_FILETYPE_ASN1) == 1;
  }
  flushErrors();
  return bOk;
}

int YVSSL_connect(SSL **ppConn, int fd, SSL_CTX *pCtx)
{
  return newConnection(ppConn, fd, pCtx, false);
}

int YVSSL_accept(SSL **ppConn, int fd, SSL_CTX *pCtx)
{
  return newConnection(ppConn, fd, pCtx, true);
}

int YVSSL_continueHandshake(SSL *pConn, bool bServer)
{
  if (!pConn)
    return YVSSL_HS_FAILED;
  // An old error left in the queue could make SSL_get_error report a failure for a step that is
  // merely waiting.
  ERR_clear_error();
  // bServer must be the role the connection was created with; YVSSL_connectStep and
  // YVSSL_acceptStep fix it for their callers.
  int ret = bServer ? SSL_accept(pConn) : SSL_connect(pConn);
  return handshakeResult(pConn, ret);
}

int YVSSL_connectStep(SSL *pConn)
{
  return YVSSL_continueHandshake(pConn, false);
}

int YVSSL_acceptStep(SSL *pConn)
{
  return YVSSL_continueHandshake(pConn, true);
}

int YVSSL_read(SSL *pConn, void *pBuf, int len)
{
  if (!pConn || !pBuf || len <= 0)
    return YVSSL_RET_ERROR;
  ERR_clear_error();
  errno = 0;
  return ioResult(pConn, SSL_read(pConn, pBuf, len));
}

int YVSSL_write(SSL *pConn, const void *pBuf, int len)
{
  if (!pConn || !pBuf || len <= 0)
    return YVSSL_RET_ERROR;
  ERR_clear_error();
  // ioResult reads errno when the socket fails, so a value from an earlier call must not survive.
  // After YVSSL_RET_AGAIN, OpenSSL by default expects the write to be repeated with the same
  // buffer and length.
  errno = 0;
  return ioResult(pConn, SSL_write(pConn, pBuf, len));
}

bool YVSSL_hasVerifiedPeer(SSL *pConn)
{
  // Both tests are needed: SSL_get_verify_result also returns X509_V_OK when the peer presented no
  // certificate at all.
  return pConn && SSL_get0_peer_certificate(pConn) && SSL_get_verify_result(pConn) == X509_V_OK;
}

bool YVSSL_checkPeerName(SSL *pConn, const char *pName)
{
  if (!pName || !pName[0] || !YVSSL_hasVerifiedPeer(pConn))
    return false;
  // This pointer is borrowed from the connection and must not be freed here.
  X509 *pCert = SSL_get0_peer_certificate(pConn);
  bool bMatch = false;
  GENERAL_NAMES *pAlt =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
  // pAlt is null when the certificate has no such extension, and the loop is then skipped. Entries
  // other than DNS names and IP addresses are passed over.
  for (int i = 0; pAlt && !bMatch && i < sk_GENERAL_NAME_num(pAlt); i++) {
    const GENERAL_NAME *pGen = sk_GENERAL_NAME_value(pAlt, i);
    if (pGen->type == GEN_DNS)
      bMatch = asn1StringEquals(pGen->d.dNSName, pName);
    else if (pGen->type == GEN_IPADD)
      bMatch = ipEquals(pGen->d.iPAddress, pName);
  }
  GENERAL_NAMES_free(pAlt);
  X509_NAME *pSubject = X509_get_subject_name(pCert);
  // The search resumes after index i, so -1 begins at the first entry and each round moves on to
  // the next commonName. A negative result means there are no more.
  for (int i = -1; !bMatch && pSubject;) {
    i = X509_NAME_get_index_by_NID(pSubject, NID_commonName, i);
    if (i < 0)
      break;
    bMatch = asn1StringEquals(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pSubject, i)), pName);
  }
  ERR_clear_error();
  return bMatch;
}

const char *YVSSL_getCipherName(SSL *pConn)
{
  const char *pName = pConn ? SSL_get_cipher_name(pConn) : nullptr;
  // OpenSSL reports "(NONE)" while no cipher has been agreed. Callers get an empty string for that
  // and for a null connection, never a null pointer.
  return pName && strcmp(pName, "(NONE)") != 0 ? pName : "";
}

void YVSSL_freeConnection(SSL *pConn)
{
  if (!pConn)
    return;
  ERR_clear_error();
  // SSL_shutdown is an error during an unfinished handshake, so it is called only afterwards. The
  // single call sends the close_notify and doesn't wait for the peer's answer.
  if (SSL_is_init_finished(pConn))
    SSL_shutdown(pConn);
  SSL_free(pConn);
  ERR_clear_error();
}
