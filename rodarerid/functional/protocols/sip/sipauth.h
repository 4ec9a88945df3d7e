// SIP authentication: the Authorization or Proxy-Authorization header that answers a 401 or
// 407 with Digest (RFC 2617), NTLM or Kerberos, and the signature that established NTLM
// requests carry.
//
// Two levels of state: one SipAuthUser per signed-in user (credentials, gState, the
// stored signature, the Digest nonce and counters) and one LCtx per request sequence (the
// chosen scheme, its step and the header built for the next request).
//
// Everything runs on the protocol thread. Passwords never reach a log line.
#ifndef SIP_SIPAUTH_H
#define SIP_SIPAUTH_H

#include <cstdint>

#include "sipmsg.h"
#include "siputils.h"

// Texts and parameters of a SipAuthHeader live in its own pool. The design's 6000 bytes
// were sized for 32-bit parameter entries; this keeps the same room for texts (a full
// 4095-character Kerberos token included) with 64-bit ones.
#define SIPAUTH_POOL_SIZE 10000
#define SIPAUTH_NUM_CREDENTIALS 5
#define SIPAUTH_B64_MAX_DECODED 1024
#define SIPAUTH_KERBEROS_TOKEN_SIZE 4095

// LCtx modes.
#define SIPAUTH_MODE_NONE 0u
#define SIPAUTH_MODE_NTLM 1u
#define SIPAUTH_MODE_DIGEST 2u
#define SIPAUTH_MODE_KERBEROS 3u
#define SIPAUTH_MODE_LAST 4u

// LCtx states.
#define SIPAUTH_STATE_IDLE 0u
#define SIPAUTH_STATE_STEP1 1u
#define SIPAUTH_STATE_STEP2 2u
#define SIPAUTH_STATE_ENABLED 3u

// SipAuthUser gStates.
#define SIPAUTH_GSTATE_NO_CREDENTIALS 0u
#define SIPAUTH_GSTATE_READY 1u
#define SIPAUTH_GSTATE_NTLM_PROGRESS 2u
#define SIPAUTH_GSTATE_NTLM_ESTABLISHED 3u
#define SIPAUTH_GSTATE_DIGEST_PROGRESS 4u
#define SIPAUTH_GSTATE_DIGEST_ESTABLISHED 5u
#define SIPAUTH_GSTATE_KERBEROS_PROGRESS 6u
#define SIPAUTH_GSTATE_KERBEROS_ESTABLISHED 7u

// eMode of SIPAUTH_setSignature.
#define SIPAUTH_SIGNATURE_NTLM 1u
#define SIPAUTH_SIGNATURE_DIGEST 2u
#define SIPAUTH_SIGNATURE_KERBEROS 3u

// One authentication header kept between messages: id 27 WWW-Authenticate, 28
// Proxy-Authenticate, 29 Authorization, 30 Proxy-Authorization, 31 Authentication-Info, or
// -1 for none. hdr.u.pText is the scheme; hdr.params the name=value pairs, values as
// written on the wire (quotes included).
typedef struct SipAuthHeader {
  int32_t id;
  SipHeader hdr;
  alignas(8) char poolBuf[SIPAUTH_POOL_SIZE];
  StrPool pool;
} SipAuthHeader;

typedef struct LCtx {
  uint32_t mode;  // SIPAUTH_MODE_*
  uint32_t state; // SIPAUTH_STATE_*
  SipAuthHeader header;
} LCtx;

typedef struct SipAuthCredential {
  uint8_t used;
  char realm[65];
  char user[65];
  char password[65];
} SipAuthCredential;

typedef struct SipAuthUser {
  uint32_t gState; // SIPAUTH_GSTATE_*
  struct {
    char password[129];
    char user[33];   // the configured user name up to its "@"
    char domain[65]; // empty: the challenge's realm
  } ntlm;
  struct {
    char user[33];
    char password[129];
    char domain[129]; // empty: the challenge's realm
  } kerberos;
  SipAuthHeader signature;
  SipAuthCredential credentials[SIPAUTH_NUM_CREDENTIALS]; // entry 0 is the default
  char primaryUser[65];
  char primaryPassword[65];
  struct {
    char realm[64];
    char nonce[256];
    char cnonce[33];
    char nc[9];
    char qop[32];
    char algorithm[9];
    uint8_t fixedCnonce; // set: the stored cnonce is used instead of a new one
  } digest;
} SipAuthUser;

// ---- set-up and bookkeeping
void SIPAUTH_initUser(SipAuthUser *pUser);
// Credentials of the signed-in user; gState becomes 1. A value longer than its field is
// refused (false, record unchanged), never cut: a cut password would fail later unseen.
bool SIPAUTH_setCredentials(SipAuthUser *pUser, const char *pUserName, const char *pPassword,
                            const char *pHost);
// Copies the five configured entries; false (table unchanged) when a text does not fit.
bool SIPAUTH_setCredentialTable(SipAuthUser *pUser,
                                const SipAuthCredential pEntries[SIPAUTH_NUM_CREDENTIALS]);
// Test aid: Digest answers use this cnonce instead of drawing one (NULL turns it off).
bool SIPAUTH_setFixedCnonce(SipAuthUser *pUser, const char *pCnonce);

void SIPAUTH_lctx_init(LCtx *pCtx);
// Empties the header and returns to IDLE; the mode stays.
void SIPAUTH_lctx_reset(LCtx *pCtx);
void SIPAUTH_lctx_print(const LCtx *pCtx);

void SipAuthHeader_init(SipAuthHeader *pHdr);
bool SipAuthHeader_copy(SipAuthHeader *pDst, const SipAuthHeader *pSrc);
// The value of a parameter (as on the wire), or NULL.
const char *SipAuthHeader_param(const SipAuthHeader *pHdr, const char *pName);

// ---- use by the user-agent processes

// Builds the LCtx header that answers a 401 or 407; true when one was built. pBody is the
// challenged request's body (NULL: empty). pRequest, when given, is the challenged
// request: its Request-URI is the Digest uri, and its body is used when pBody is NULL.
// Without it the uri is "sip:" and the From host of the response.
bool SIPAUTH_lctx_401(const SipMsg *pResponse, SipAuthUser *pUser, LCtx *pCtx,
                      const SIP_BODY *pBody, const SipMsg *pRequest = nullptr);
bool SIPAUTH_lctx_2xx(const SipMsg *pResponse, SipAuthUser *pUser, LCtx *pCtx);
void SIPAUTH_lctx_403(LCtx *pCtx);
// Adds the header to the message (its texts copied into the message pool).
bool SIPAUTH_Msg_addAuth(SipMsg *pMsg, const SipAuthHeader *pHdr);
bool SIPAUTH_isStale(const SipMsg *pResponse);
void SIPAUTH_addSignature(SipMsg *pRequest, SipAuthUser *pUser);
void SIPAUTH_setSignature(SipAuthUser *pUser, const SipAuthHeader *pHdr, uint32_t eMode);
void SIPAUTH_clearSignature(SipAuthUser *pUser);
void SIPAUTH_addNTLMSignature(SipMsg *pRequest, SipAuthUser *pUser);
// The stack's one user record (the user agent's): the user agent's processes answer
// challenges with it and the transport signs every outgoing request with it. Null while no
// user agent runs.
void SIPAUTH_setStackUser(SipAuthUser *pUser);
SipAuthUser *SIPAUTH_stackUser(void);

// ---- Digest (RFC 2617)

// Builds the Digest header into pCtx->header from the challenge value at index of
// WWW-Authenticate (else Proxy-Authenticate). pUri NULL: "sip:" and the From host.
bool SIPAUTH_digestAuthorization(const SipMsg *pResponse, int index, SipAuthUser *pUser, LCtx *pCtx,
                                 const char *pUri, const char *pBody, uint32_t bodyLen);
// The 32-character response from the user record's Digest state (nonce, qop, algorithm,
// nc, cnonce), which it advances (nc, and cnonce unless fixed). False when no random cnonce
// could be drawn or the buffer cannot hold 33 bytes.
bool SIPAUTH_digestResponse(SipAuthUser *pUser, const char *pRealm, const char *pMethod,
                            const char *pUri, const char *pBody, uint32_t bodyLen, char *pOut,
                            int outSize);

// ---- NTLM and Kerberos tokens (port/sspi underneath)

// The base64 NTLM answer to a base64 server token into pOut; its length, or -1 when the
// token or an argument is unusable. An empty text (0) when a security call failed.
int SIPAUTH_sspiNtlmResponse(const SipAuthUser *pUser, const char *pRealm, const char *pTargetName,
                             const char *pServerToken, char *pOut, int outSize);
// The base64 Kerberos token for the target; its length, or -1 on failure.
int SIPAUTH_sspiKerberosToken(const SipAuthUser *pUser, const char *pRealm, const char *pTargetName,
                              char *pOut, int outSize);

// ---- base64 without line breaks

// Encodes into pOut (cleared first); the text length, or -1 when it does not fit.
int SIPAUTH_base64Encode(const uint8_t *pData, int len, char *pOut, int outSize);
// Decodes a valid text; the byte count, or -1 when the text is invalid or decodes to more
// than min(outSize, 1024) bytes (refused whole, never cut).
int SIPAUTH_base64Decode(const char *pText, uint8_t *pOut, int outSize);
// Non-empty, length a multiple of 4, base64 alphabet, at most two "=" at the end.
bool SIPAUTH_base64IsValid(const char *pText);

#endif
