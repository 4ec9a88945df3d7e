// SipUa: the user-agent core of the SIP stack. Owns the dialog map, hands every configuration
// to the stack's processes in order, routes the transaction layer's messages by TU cookie
// and dialog, and decorates the out-of-dialog requests of the other processes.
#ifndef SIP_SIPUA_H
#define SIP_SIPUA_H

#include <cstdint>
#include <cstring>

#include "fsm.h"
#include "regctl.h"
#include "sipauth.h"
#include "sipintconfig.h"
#include "sipstackmsgs.h"
#include "siptransmsgs.h"
#include "yvos_log.h"

// ---- TU cookie: kind in bits 29..31, instance in 15..28, sequence in 0..14.
#define TU_DIALOG 0
#define TU_REG 1
#define TU_UA 2
#define TU_SERVICE 3
#define TU_EVNOTIFY 4
#define TU_OOSESSIONINFO 5
#define TU_MESSAGE 6
#define TU_COOKIE_UA 0x40000000

static inline int32_t sipua_tu_cookie(int kind, int instance, int seq)
{
  return int32_t((uint32_t(kind) << 29) | ((uint32_t(instance) & 0x3fffu) << 15) |
                 (uint32_t(seq) & 0x7fffu));
}
static inline int sipua_tu_kind(int32_t cookie)
{
  return int((uint32_t(cookie) >> 29) & 7u);
}
static inline int sipua_tu_instance(int32_t cookie)
{
  return int((uint32_t(cookie) >> 15) & 0x3fffu);
}
static inline int sipua_tu_seq(int32_t cookie)
{
  return int(uint32_t(cookie) & 0x7fffu);
}

#define SIPUA_ORPHANED_REFER_SUBS 5
#define SIPUA_TEXT_LEN 100
#define SIPUA_GRUU_LEN 512

// ---- payloads

// Payloads shared with the sessions and dialogs.
#define SIPUA_TARGET_LEN 512
#define SIPUA_TAG_LEN 100

// SIPUA_Trans_Req: an outgoing request of a process of the stack.
typedef struct UaTransReq {
  int32_t requestId; // -1 for dialogs
  int32_t tuCookie;
  int32_t profileIndex;
  int32_t outboundIndex;
  SipMsg msg;
  uint8_t bSecureOnly;
  uint8_t bKeepRoute; // set: Route, To and Request-URI stay as they are
  uint8_t bUas;
  int32_t trLayerValue;
} UaTransReq;

// SIP_Config_Notice_Req: the configuration with the profile and outbound index the
// registration instance serves.
typedef struct SipConfigNotice {
  SIPIntConfig cfg;
  int32_t profileIndex;
  int32_t outboundIndex;
} SipConfigNotice;

// SIPUA_Registration_Report.
typedef struct SipUaRegistrationReport {
  int32_t profileIndex;
  char uri[SIPSTACK_URI_LEN];
  RegControllerEntry entry;
} SipUaRegistrationReport;

// SIPUA_Set_Gruu.
typedef struct SipUaSetGruu {
  int32_t profileIndex;
  char gruu[SIPUA_GRUU_LEN];
} SipUaSetGruu;

// SIPUA_Set_CSeq: the new CSeq number of a request resent with proxy credentials.
typedef struct UaSetCSeq {
  int32_t cseq;
  int32_t tuCookie;
} UaSetCSeq;

// SIPUA_Term_Ind from a dialog.
typedef struct UaTermInd {
  SipApiHeader hdr;
  uint8_t bReferAnswered; // the far end still expects NOTIFYs about a REFER
} UaTermInd;

// SIPUA_Bye_Ind, SIPUA_Refer_Rej.
typedef struct UaReasonMsg {
  SipApiHeader hdr;
  SipRejectReason reason;
} UaReasonMsg;

// SIPUA_NotifyRefer_Ind.
typedef struct UaNotifyReferInd {
  SipApiHeader hdr;
  int32_t word;
  int32_t status;
  char reason[SIPUA_TEXT_LEN];
} UaNotifyReferInd;

// SIPUA_Refer_Ind.
typedef struct UaReferInd {
  SipApiHeader hdr;
  char pai[SIPSTACK_URI_LEN];
  char referTo[SIPUA_TARGET_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  uint8_t bIsFocus;
  int32_t dialogRef;
  int32_t flag;
} UaReferInd;

// SIPUA_Invite_Req: built by the session; SipUa fills Call-ID, local tag and GRUU.
typedef struct UaInviteReq {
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
  char transferTarget[SIPUA_TARGET_LEN];
  uint8_t bAppearance;
  int32_t appearanceIndex;
  int32_t profileIndex;
  char callId[SIPSTACK_URI_LEN];
  char localTag[SIPUA_TAG_LEN];
  char gruu[SIPUA_TARGET_LEN]; // empty: the Contact above
} UaInviteReq;

// SIPUA_Dialog_Allocated.
typedef struct UaDialogAllocated {
  SipApiHeader hdr;
  int32_t dialogRef;
} UaDialogAllocated;

// SIPUA_Invite_Res.
typedef struct UaInviteRes {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SIP_BODY body;
  char contact[SIPSTACK_URI_LEN];
  char gruu[SIPUA_TARGET_LEN]; // set by SipUa when a GRUU is in use
} UaInviteRes;

// SIPUA_Refer_Req.
typedef struct UaReferReq {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  char referTo[SIPUA_TARGET_LEN]; // SipUa may add the Replaces URI header
  char referredBy[SIPSTACK_URI_LEN];
  uint8_t flag;
  uint8_t bReplaces;
  SipApiHeader replaced;
  int32_t isFocus;
} UaReferReq;

// SIPUA_Recv_Invite_Req to a dialog.
typedef struct UaRecvInviteReq {
  int32_t transId;
  int32_t dialogIndex;
  uint8_t bSecure;
  uint8_t bVerified;
  SipMsg invite;
  char localTag[SIPUA_TAG_LEN];
  SipApiHeader replaced; // stackID -1: no Replaces, or it matched no dialog
  int32_t profileIndex;
  int32_t trLayerValue;
} UaRecvInviteReq;

// SIP_Message_Req from the user.
typedef struct SipMessageReq {
  SipApiHeader hdr; // the cookie is the request id
  char fromUri[SIPSTACK_URI_LEN];
  char toUri[SIPSTACK_URI_LEN];
  SIP_BODY body;
} SipMessageReq;

// SIP_Message_Cnf and SIP_Message_Rej.
typedef struct SipMessageRes {
  int32_t word1;
  int32_t word2;
  int32_t requestId;
  int32_t word3;
  int32_t status;
  char reason[255];
} SipMessageRes;

// ---- the instance record

typedef struct SipDialogMapEntry {
  uint8_t bUsed;
  int32_t index;
  char callId[SIPUA_TEXT_LEN];
  char localTag[SIPUA_TEXT_LEN];  // empty: none
  char remoteTag[SIPUA_TEXT_LEN]; // empty: none
  int32_t userID;
  int32_t stackID; // -1 while no call is bound
  int32_t cookie;
  char remoteContact[SIPUA_GRUU_LEN];
  int32_t profileIndex;
} SipDialogMapEntry;

typedef struct OrphanedReferSub {
  uint8_t used;
  char callId[50];
  uint8_t index;
  MsgBuf *pTermInd;
} OrphanedReferSub;

typedef struct SipUaPriv {
  StateJob job;
  const LogModule *pLog;
  const LogModule *pMilestones;
  FsmAddr parentAddr;
  FsmAddr trLayAddr;
  FsmAddr serviceAddr;
  int32_t addressType; // 0 IPv4, 1 IPv6, 2 both, -1 undefined
  int32_t numDialogs;
  SipDialogMapEntry *pDialogs;
  OrphanedReferSub orphans[SIPUA_ORPHANED_REFER_SUBS];
  SIPIntConfig active;
  SIPIntConfig pending;
  uint8_t bPendingCfg;
  int32_t iNumNoticedLeft;
  int32_t iNumConfiguredLeft;
  int32_t unregisterCounter;
  uint8_t bInstanceValid;
  char instanceId[50];
  char gruu[SIPUA_GRUU_LEN];
  uint8_t bOutboundInUse;
  uint8_t bGruuInUse;
  uint8_t bUseProxy;
  uint8_t bIceInContact;
  SipAuthUser authUser;
  uint8_t bProxyChallenge;
  LCtx proxyCtx;
  SipMsg *pStored407;
  int32_t messageCSeq;
  RegController regCtl;
} SipUaPriv;

// ---- helpers shared by the processes that send through SipUa

// The payload when the message holds at least a T, else null (the message is then dropped).
template <typename T> static inline T *sipua_payload(FsmContext *ctx)
{
  if (!ctx->pMsg || ctx->pMsg->size < sizeof(T))
    return nullptr;
  return static_cast<T *>(MsgBuf_getData(ctx->pMsg));
}
// A copy of a record as a new message.
template <typename T>
static inline void sipua_send_struct(FsmContext *ctx, uint32_t msgId, FsmAddr to, const T &v)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(T));
  if (!pBuf)
    return;
  memcpy(MsgBuf_getData(pBuf), &v, sizeof(T));
  fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
}
// Copies at most size - 1 characters and ends the text (an empty text for null).
void sipua_copy_text(char *pDst, size_t size, const char *pSrc);
// Stops a timer (0: none) and forgets it; restarts one.
void sipua_stop_timer(FsmContext *ctx, uint32_t *pId);
void sipua_restart_timer(FsmContext *ctx, uint32_t *pId, uint32_t ticks, uint32_t msgId);

// No address, or the any address.
bool sipua_addr_unusable(const NetAddr *pAddr);
// The own address text for the address type (IPv4 for 0 and 2, IPv6 for 1); false when the
// type is undefined or unknown or the address cannot be written.
bool sipua_own_host(int32_t addressType, const NetAddr *pV4, const NetAddr *pV6, char *pBuf,
                    size_t size);
// One Via (SIP/2.0/TCP host;branch=...). pBranch null: a new branch with counter 1.
bool sipua_add_via(SipMsg *pMsg, const char *pHost, const char *pBranch);
// "z9hG4bK" + 32 hex digits of the MD5 over the request's identity and the time, "." + n.
bool sipua_make_branch(const SipMsg *pMsg, int counter, char *pBuf, size_t size);
// A text that decodes as a SIP URI (no line break).
bool sipua_uri_decodes(const char *pUri, bool bSchemeRequired = true);
// RFC 3261 equality of two URI texts (false when either does not decode).
bool sipua_uri_equal(const char *pA, const char *pB);
// The Replaces value of a dialog, every character a URI header value may not carry escaped.
bool sipua_replaces_value(const char *pCallId, const char *pRemoteTag, const char *pLocalTag,
                          char *pOut, size_t size);
// Sets From, To or Request-URI from a text; false when it does not decode.
bool sipua_set_nameaddr(SipMsg *pMsg, int id, const char *pUri, const char *pTag);
bool sipua_set_request_uri(SipMsg *pMsg, const char *pUri);
bool sipua_set_text(SipMsg *pMsg, int id, const char *pText);
bool sipua_set_number(SipMsg *pMsg, int id, uint32_t value);
bool sipua_set_cseq(SipMsg *pMsg, uint32_t seq, int methodId);
bool sipua_add_list_text(SipMsg *pMsg, int id, const char *pText);
// Allow with every allowed method, Supported with every supported option tag.
void sipua_add_allow_supported(SipMsg *pMsg);
bool sipua_set_body(SipMsg *pMsg, const SIP_BODY *pBody);
// Route with the URI and "lr".
bool sipua_add_route(SipMsg *pMsg, const char *pUri);
// A SIPUA_Trans_Req to SipUa.
bool sipua_send_trans_req(FsmContext *ctx, FsmAddr ua, int32_t requestId, int32_t cookie,
                          int32_t profileIndex, int32_t outboundIndex, const SipMsg *pMsg);
// A response built from a request, to the transaction layer.
void sipua_send_response(FsmContext *ctx, FsmAddr trLay, const SipTransMsg *pReq, int status,
                         const char *pReason, int32_t cookie, int retryAfter = -1);

#endif
