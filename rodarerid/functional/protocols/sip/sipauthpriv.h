// Helpers shared by the authentication sources.
#ifndef SIP_SIPAUTHPRIV_H
#define SIP_SIPAUTHPRIV_H

#include <cstddef>

#include "sipauth.h"

// Room for an unquoted realm or target name, and for a base64 token of at most 1024 bytes.
#define SIPAUTH_TEXT_SIZE 257
#define SIPAUTH_TOKEN_SIZE 4096
#define SIPAUTH_URI_SIZE 1024

// What the Digest answer needs of the challenged request.
typedef struct SipAuthRequestInfo {
  const char *pUri; // NULL: "sip:" and the From host of the challenge
  const char *pBody;
  uint32_t bodyLen;
  char uriBuf[SIPAUTH_URI_SIZE];
} SipAuthRequestInfo;

// False when the request's URI cannot be written.
bool sipauth_requestInfo(const SipMsg *pRequest, const SIP_BODY *pBody, SipAuthRequestInfo *pOut);
const char *sipauth_challengeParam(const SipMsg *pMsg, const SipHeader *pHdr, const char *pName);
// One pair of surrounding double quotes and the quoted-pair backslashes removed; NULL gives
// "". False (empty output) when the text does not fit.
bool sipauth_unquote(const char *pValue, char *pOut, size_t size);
// Empties the header and sets its id and scheme.
bool sipauth_startHeader(SipAuthHeader *pHdr, int id, const char *pScheme);
bool sipauth_addParam(SipAuthHeader *pHdr, const char *pName, const char *pValue);
// The scheme (SIPAUTH_MODE_*) a challenge is answered with, and the index of its value;
// excluded holds 1 << mode for each scheme that failed already. 0 when none is left.
uint32_t sipauth_chooseScheme(const SipMsg *pResponse, uint32_t excluded, int *pIndex);
// No algorithm (MD5 by default), "MD5" or "MD5-sess", quoted or not.
bool sipauth_digestAlgorithmSupported(const char *pAlgorithm);

#endif
