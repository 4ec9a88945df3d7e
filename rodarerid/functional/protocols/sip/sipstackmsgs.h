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

// ---- calls: between the user and the sessions (SIP_), and between the sessions, SipUa and
// the dialogs (SIPUA_). URLs travel as texts; each receiver decodes them into its own pool.

#define SIPSTACK_TARGET_LEN 512
#define SIPSTACK_DISPLAY_LEN 80
#define SIPSTACK_TAG_LEN 100
#define SIPSTACK_PHRASE_LEN 255

// The far end's user-agent class: version, kind, flag (focus).
typedef struct SipUaClassWords {
  int32_t version;
  int32_t kind;
  int32_t flag;
} SipUaClassWords;

typedef struct SipInviteReq {
  SipApiHeader hdr;
  char localAor[SIPSTACK_URI_LEN];
  char destination[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char displayName[SIPSTACK_URI_LEN];
  uint8_t bSecure;
  int32_t referred;
  SipApiHeader referringCall;
  SIP_BODY body;
  char transferTarget[SIPSTACK_TARGET_LEN]; // may carry ?Replaces=...
  char referredBy[SIPSTACK_URI_LEN];
  int32_t referringDialog;
  int32_t trLayerValue;
  uint8_t bAppearance;
  int32_t appearanceIndex;
} SipInviteReq;

typedef struct SipInviteInd {
  SipApiHeader hdr;
  char from[SIPSTACK_URI_LEN];
  char to[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  char display[SIPSTACK_URI_LEN];
  uint8_t bReplaces;
  uint8_t bReferAllowed;
  uint8_t bHasReplaces;
  SipApiHeader replaced;
  SIP_BODY body;
  uint8_t bSecure;
  uint8_t reserved;
  SipUaClassWords uaClass;
  int32_t ext421;
  int32_t trLayerValue;
  int32_t appearancePresent;
  int32_t appearanceIndex; // -1 for "*"
  int32_t answerAfter;     // -1 when absent
} SipInviteInd;

typedef struct SipInviteRes {
  SipApiHeader hdr;
  char localAddr[SIPSTACK_URI_LEN];
  uint8_t bSecure;
  SIP_BODY body;
} SipInviteRes;

typedef struct SipInviteCnf {
  SipApiHeader hdr;
  char display[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char contact[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  uint8_t reserved;
  uint8_t bReplaces;
  uint8_t bReferAllowed;
  SIP_BODY body;
  uint8_t bEncrypted;
  SipUaClassWords uaClass;
} SipInviteCnf;

// SIP_Invite_Dny (user to stack); SipStack's own refusal to SipUa is SipUaInviteDny.
typedef struct SipInviteDny {
  SipApiHeader hdr;
  int32_t word;
  SipRejectReason reason; // status 0 answers 480; 302 forwards
  char forward[SIPSTACK_URI_LEN];
} SipInviteDny;

// SIP_Invite_Cnf_Ack, SIP_Update_Res, SIP_Update_Cnf_Ack, SIP_Info_Req, SIP_Info_Ind.
typedef struct SipBodyMsg {
  SipApiHeader hdr;
  int32_t word;
  SIP_BODY body;
} SipBodyMsg;

typedef struct SipProvInd {
  SipApiHeader hdr;
  int32_t status;
  SIP_BODY body;
  uint8_t bEncrypted;
} SipProvInd;

typedef struct SipInviteResAck {
  SipApiHeader hdr;
  uint8_t bReplaces;
  uint8_t bReferAllowed;
  SIP_BODY body;
  uint8_t bEncrypted;
} SipInviteResAck;

// SIP_Bye_Req, SIP_Bye_Ind, SIP_Update_Rej, SIPUA_Bye_Req.
typedef struct SipByeMsg {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SipRejectReason reason;
} SipByeMsg;

typedef struct SipUpdateReq {
  SipApiHeader hdr;
  SIP_BODY body; // empty asks for a refresh
  int32_t callCmd;
} SipUpdateReq;

// SIP_Update_Ind and SIP_Update_Cnf.
typedef struct SipUpdateInd {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SIP_BODY body;
  uint8_t bReplaces;
  uint8_t bReferAllowed;
  SipUaClassWords uaClass;
} SipUpdateInd;

// SIP_Update_Res_Ack and SIP_Info_Cnf.
typedef struct SipBodyEncMsg {
  SipApiHeader hdr;
  SIP_BODY body;
  uint8_t bEncrypted;
} SipBodyEncMsg;

// SIP_Info_Rej, SIPUA_Info_Rej, SIPUA_Refer_Rej, SIPUA_Bye_Ind.
typedef struct SipReasonMsg {
  SipApiHeader hdr;
  SipRejectReason reason;
} SipReasonMsg;

typedef struct SipInfoDny {
  SipApiHeader hdr;
  SipRejectReason reason;
  char text[SIPSTACK_PHRASE_LEN];
} SipInfoDny;

typedef struct SipReferReq {
  SipApiHeader hdr;
  uint8_t flag;
  char referTo[SIPSTACK_URI_LEN];
  uint8_t bReplaces; // replace the call named next (attended transfer)
  SipApiHeader replaced;
  int32_t isFocus; // adds "isfocus" to Refer-To
} SipReferReq;

typedef struct SipReferRej {
  SipApiHeader hdr;
  uint8_t pad[16];
  SipRejectReason reason;
} SipReferRej;

typedef struct SipReferInd {
  SipApiHeader hdr;
  char referTo[SIPSTACK_URI_LEN];
  char referToParams[SIPSTACK_TARGET_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  uint8_t bIsFocus;
  int32_t dialogRef;
  int32_t flag;
} SipReferInd;

typedef struct SipNotifyReferInd {
  SipApiHeader hdr;
  int32_t status;
  char reason[SIPSTACK_PHRASE_LEN];
} SipNotifyReferInd;

// SIP_Internal_Exception, SIPUA_Internal_Exception, SIPUA_Update_Rej (code).
typedef struct SipCodeMsg {
  SipApiHeader hdr;
  int32_t code;
} SipCodeMsg;

typedef struct SipReferStartInd {
  SipApiHeader hdr;
  char contact[SIPSTACK_URI_LEN];
} SipReferStartInd;

typedef struct SipInviteRedirected {
  SipApiHeader hdr;
  char target[SIPSTACK_URI_LEN];
  int32_t status;
} SipInviteRedirected;

// SIPUA_Invite_Req: built by the session; SipUa fills callId, localTag, profileIndex and gruu.
typedef struct SipUaInviteReq {
  SipApiHeader hdr;
  uint8_t bSecure;
  char displayName[SIPSTACK_URI_LEN];
  char from[SIPSTACK_URI_LEN];
  char to[SIPSTACK_URI_LEN];
  char contact[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  int32_t trLayerValue;
  SIP_BODY body;
  int32_t referred;
  int32_t referringDialog;
  char referredBy[SIPSTACK_URI_LEN];
  char transferTarget[SIPSTACK_TARGET_LEN];
  uint8_t bAppearance;
  int32_t appearanceIndex;
  int32_t profileIndex;
  char callId[SIPSTACK_URI_LEN];
  char localTag[SIPSTACK_TAG_LEN];
  char gruu[SIPSTACK_TARGET_LEN]; // empty: the Contact above
} SipUaInviteReq;

// SIPUA_Invite_Ind: the dialog's incoming call; the header's cookie is the INVITE's transaction.
typedef struct SipUaInviteInd {
  SipApiHeader hdr;
  char from[SIPSTACK_URI_LEN];
  char to[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  SIP_BODY body;
  char display[SIPSTACK_DISPLAY_LEN];
  int32_t secure;
  uint8_t bReferAllowed;
  uint8_t bReplaces;
  int32_t dialogRef;
  SipApiHeader replaced; // stackID -1: no Replaces
  SipUaClassWords uaClass;
  int32_t ext421;
  int32_t trLayerValue;
  int32_t appearancePresent;
  int32_t appearanceIndex;
  int32_t answerAfter;
} SipUaInviteInd;

// SIPUA_Dialog_Allocated.
typedef struct SipUaDialogAllocated {
  SipApiHeader hdr;
  int32_t dialogRef;
} SipUaDialogAllocated;

typedef struct SipUaInviteRes {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SIP_BODY body;
  char contact[SIPSTACK_URI_LEN];
  char gruu[SIPSTACK_TARGET_LEN]; // set by SipUa when a GRUU is in use
} SipUaInviteRes;

// SIPUA_Alert_Req, SIPUA_Invite_Cnf_Ack, SIPUA_Update_Req, SIPUA_Update_Res, SIPUA_Update_Dny,
// SIPUA_Update_Cnf_Ack, SIPUA_Info_Req, SIPUA_Info_Res.
typedef struct SipUaBodyMsg {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SIP_BODY body;
  int32_t callCmd;
} SipUaBodyMsg;

typedef struct SipUaInfoDny {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SipRejectReason reason;
  char text[SIPSTACK_PHRASE_LEN];
} SipUaInfoDny;

typedef struct SipUaInviteCnf {
  SipApiHeader hdr;
  SIP_BODY body;
  char display[SIPSTACK_DISPLAY_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char contact[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  uint8_t bReferAllowed;
  uint8_t bReplaces;
  SipUaClassWords uaClass;
} SipUaInviteCnf;

// SIPUA_Invite_Res_Ack, SIPUA_Update_Ind, SIPUA_Update_Cnf (cookie: the request's transaction
// for an indication).
typedef struct SipUaOfferMsg {
  SipApiHeader hdr;
  SIP_BODY body;
  uint8_t bReferAllowed;
  uint8_t bReplaces;
  SipUaClassWords uaClass;
} SipUaOfferMsg;

typedef struct SipUaProvInd {
  SipApiHeader hdr;
  SIP_BODY body;
  char display[SIPSTACK_URI_LEN];
  int32_t status;
} SipUaProvInd;

// SIPUA_Update_Res_Ack, SIP_Info_Ind (cookie: the INFO's transaction).
typedef struct SipUaBodyOnly {
  SipApiHeader hdr;
  SIP_BODY body;
} SipUaBodyOnly;

typedef struct SipUaReferReq {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  char referTo[SIPSTACK_TARGET_LEN]; // SipUa may add the Replaces URI header
  char referredBy[SIPSTACK_URI_LEN];
  uint8_t flag;
  uint8_t bReplaces;
  SipApiHeader replaced;
  int32_t isFocus;
} SipUaReferReq;

// SIPUA_Refer_Ind (cookie: the REFER's transaction).
typedef struct SipUaReferInd {
  SipApiHeader hdr;
  char pai[SIPSTACK_URI_LEN];
  char referTo[SIPSTACK_TARGET_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  uint8_t bIsFocus;
  int32_t dialogRef;
  int32_t flag;
} SipUaReferInd;

typedef struct SipUaNotifyReferInd {
  SipApiHeader hdr;
  int32_t word;
  int32_t status;
  char reason[100];
} SipUaNotifyReferInd;

typedef struct SipUaTermInd {
  SipApiHeader hdr;
  uint8_t bReferAnswered; // the far end still expects NOTIFYs about our REFER
} SipUaTermInd;

// SIPUA_Recv_Invite_Req: SipUa hands a new incoming INVITE to a free dialog.
typedef struct SipUaRecvInviteReq {
  int32_t transId;
  int32_t dialogIndex;
  uint8_t bSecure;
  uint8_t bVerified;
  SipMsg invite;
  char localTag[SIPSTACK_TAG_LEN];
  SipApiHeader replaced; // stackID -1: no Replaces, or none found
  int32_t profileIndex;
  int32_t trLayerValue;
} SipUaRecvInviteReq;

// SIPUA_Trans_Req: a new request of a dialog or another process, through SipUa.
typedef struct SipUaTransReq {
  int32_t requestId; // -1 for dialogs
  int32_t tuCookie;
  int32_t profileIndex;
  int32_t outboundIndex;
  SipMsg msg;
  uint8_t bSecureOnly;
  uint8_t bKeepRoute;
  uint8_t bUas;
  int32_t trLayerValue;
} SipUaTransReq;

// SIPUA_Set_CSeq.
typedef struct SipUaSetCSeq {
  int32_t cseq;
  int32_t tuCookie;
} SipUaSetCSeq;

// SIPUA_Set_Allow_Event.
typedef struct SipUaAllowEvent {
  char name[SIPSTACK_URI_LEN];
} SipUaAllowEvent;

// SipEvNotify_Event_Cap_Ind.
typedef struct SipEventCapInd {
  char from[100];
  char names[256]; // NUL-ended names one after the other
  int32_t count;
} SipEventCapInd;

// TU cookie: kind in bits 29-31, instance in bits 15-28, sequence in bits 0-14.
#define TU_DIALOG 0
#define TU_REG 1
#define TU_UA 2
#define TU_SERVICE 3
#define TU_EVNOTIFY 4
#define TU_OOSESSIONINFO 5
#define TU_MESSAGE 6
static inline int32_t sip_tu_cookie(int kind, int instance, int seq)
{
  return int32_t((uint32_t(kind) << 29) | ((uint32_t(instance) & 0x3fff) << 15) |
                 (uint32_t(seq) & 0x7fff));
}
static inline int sip_tu_kind(int32_t cookie)
{
  return int((uint32_t(cookie) >> 29) & 7);
}
static inline int sip_tu_instance(int32_t cookie)
{
  return int((uint32_t(cookie) >> 15) & 0x3fff);
}
static inline int sip_tu_seq(int32_t cookie)
{
  return int(uint32_t(cookie) & 0x7fff);
}

#endif
