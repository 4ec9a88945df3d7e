// Payloads of the API between the SIP stack and its user, and of the messages SipStack
// builds for SipUa and the sessions.
#ifndef SIP_SIPSTACKMSGS_H
#define SIP_SIPSTACKMSGS_H

#include <cstdint>

#include "sipintconfig.h"
#include "siputils.h"

#define SIPSTACK_SESSIONS 10
#define SIPSTACK_URI_LEN 256
#define SIPSTACK_SIPFRAG_LEN 700

// The first words of every session-related payload.
typedef struct SipApiHeader {
  int32_t userID;  // -1 until the user names the call
  int32_t stackID; // SipSession instance, -1 for none
  int32_t cookie;
} SipApiHeader;

// Payloads that carry the header and one word (SIP_Bye_Cnf, SIP_Options_Ind, SIPUA_Bye_Res).
typedef struct SipApiHeaderMsg {
  SipApiHeader hdr;
  int32_t word;
} SipApiHeaderMsg;

typedef struct SIPConfigReq {
  int32_t serverType;
  char reserved[256];
  uint8_t bHasMac;
  uint8_t macAddr[8];
  uint8_t bTlsMutualAuth;
  uint8_t bTlsVerify;
  char tlsCertificate[129];
  char tlsCipherList[65];
  uint8_t bEncryption;
  uint8_t flag1;
  uint8_t bSystemAuth;
  char privateKeyPassword[33];
  char privateKeyFile[129];
  char trustedCaFile[257];
  char tlsCommonName[257];
  SIPConfigProfile profile[1];
  uint16_t numProfiles;
  uint8_t bOutboundEnabled;
  uint8_t flag2;
  int32_t extOptions[SIP_MAX_EXT_OPTIONS];
  int8_t extOptionCount;
  int32_t connectTimeout;
  uint8_t bConnectTimeout;
  uint8_t bCryptoSupport;
  uint8_t lastFlag;
} SIPConfigReq;

#define SIP_EXT_OPTION_GRUU 2

typedef struct SipInviteRej {
  SipApiHeader hdr;
  int32_t word;
  SipRejectReason reason;
  char errorInfo[256];
  int32_t ext421;
  int32_t referringDialog;
  uint8_t bDialogEvent;
} SipInviteRej;

// SIPUA_Invite_Dny: the answer to an incoming INVITE.
typedef struct SipUaInviteDny {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  int32_t dialogRef;
  SipRejectReason reason;
  char forward[SIPSTACK_URI_LEN];
} SipUaInviteDny;

typedef struct SipReferNotifyReq {
  SipApiHeader hdr;
  int32_t dialogRef;
  int32_t word;
  int32_t status;
  char reason[256];
} SipReferNotifyReq;

typedef struct SipUaSipFragReq {
  SipApiHeader hdr;
  int32_t word;
  int32_t dialogRef;
  char fragment[SIPSTACK_SIPFRAG_LEN];
  int32_t length;
  int32_t status;
} SipUaSipFragReq;

typedef struct SipRegisterReq {
  int32_t word1;
  int32_t word2;
  char aor[SIPSTACK_URI_LEN];
  uint8_t config_pending;
} SipRegisterReq;

typedef struct SipRegisterRedirectInd {
  int32_t profileIndex;
  int32_t regNo;
  char redirectUri[SIPSTACK_URI_LEN];
} SipRegisterRedirectInd;

typedef struct SipOptionsRes {
  SipApiHeader hdr;
  int32_t word;
  SIP_BODY body;
} SipOptionsRes;

#endif
