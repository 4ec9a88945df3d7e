// SipUa: the user-agent core of the SIP stack. Owns the dialog map, hands every configuration
// to the stack's processes in order, routes the transaction layer's messages by TU cookie
// and dialog, and decorates the out-of-dialog requests of the other processes.
#ifndef SIP_SIPUA_H
#define SIP_SIPUA_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fsm.h"
#include "regctl.h"
#include "sipauth.h"
#include "sipintconfig.h"
#include "sipstackmsgs.h"
#include "siptransmsgs.h"
#include "yvos_log.h"

// The fixed cookie of the answers SipUa gives itself.
#define TU_COOKIE_UA 0x40000000

// Slots for the REFER subscriptions whose dialog is gone.
static constexpr int one_off = 5;
#define SIPUA_TEXT_LEN 100
#define SIPUA_GRUU_LEN 512

// ---- payloads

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
  char szLocalTag[SIPUA_TEXT_LEN];  // empty: none
  char szRemoteTag[SIPUA_TEXT_LEN]; // empty: none
  int32_t userID;
  int32_t stackID; // -1 while no call is bound
  int32_t cookie;
  char remoteContact[SIPUA_GRUU_LEN];
  int32_t profileIndex;
} SipDialogMapEntry;

// One entry per SipDialog instance.
typedef struct DialogMap {
  int32_t numDialogs;
  SipDialogMapEntry *aSipDialogs;
} DialogMap;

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
  DialogMap dialogMap;
  OrphanedReferSub orphanedReferSubs[one_off];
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
  // A body record's text would stay with v: such payloads are built in their buffer.
  static_assert(std::is_trivially_copyable_v<T>, "copied byte for byte");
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
// The URI of a configured proxy (host[:port], or a whole URI); false when it does not decode.
bool sipua_proxy_uri(const char *pProxy, char *pOut, size_t size);
// Its host (and port when asked and given).
bool sipua_proxy_host(const char *pProxy, bool bWithPort, char *pOut, size_t size);
// Route with the URI and "lr".
bool sipua_add_route(SipMsg *pMsg, const char *pUri);
// A SIPUA_Trans_Req to SipUa.
bool sipua_send_trans_req(FsmContext *ctx, FsmAddr ua, int32_t requestId, int32_t cookie,
                          int32_t profileIndex, int32_t outboundIndex, const SipMsg *pMsg);
// A response built from a request, to the transaction layer.
void sipua_send_response(FsmContext *ctx, FsmAddr trLay, const SipTransMsg *pReq, int status,
                         const char *pReason, int32_t cookie, int retryAfter = -1);

#endif
