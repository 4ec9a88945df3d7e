// SipTrLay: the transaction layer. Gives every transaction one SipTrans instance, keeps the
// keys by which later messages find it (RFC 3261 sections 17.1.3 and 17.2.3, with the RFC 2543
// fall-back) and routes what matches no transaction.
#ifndef SIP_SIPTRLAY_H
#define SIP_SIPTRLAY_H

#include <cstdint>

#include "fsm.h"
#include "sipintconfig.h"
#include "sipmsg.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"
#include "strpool.h"
#include "yvos_log.h"

#define SIPTRLAY_SESSIONS 10
#define SIPTRLAY_KEY_POOL 1024
#define SIPTRLAY_MAX_KEY_PARAMS 16
// Seconds a peer is asked to wait when no transaction slot is free.
#define SIPTRLAY_BUSY_RETRY_AFTER 5
#define SIPTRLAY_CONFIG_RETRY_AFTER 30

typedef enum SIPTRANS_ID_TYPE {
  SIPTRANS_ID_TYPE_UNDEF = -1,
  SIPTRANS_ID_TYPE_CLIENT = 0,
  SIPTRANS_ID_TYPE_OLD_SERVER = 1,
  SIPTRANS_ID_TYPE_NEW_SERVER = 2
} SIPTRANS_ID_TYPE;

typedef struct SIPTRANS_ID_CLIENT {
  const char *szBranch;
  const char *szMethod;
} SIPTRANS_ID_CLIENT;

typedef struct SIPTRANS_ID_NEW_SERVER {
  const char *szBranch;
  const char *szSentBy;
  const char *szMethod;
} SIPTRANS_ID_NEW_SERVER;

typedef struct SIPTRANS_ID_OLD_SERVER {
  const char *szRequestUri; // encoded with its parameters and headers
  const char *szFromTag;
  const char *szOrigToTag;
  const char *szInvResp; // To tag of the INVITE's response, once one was sent
  const char *szCallId;
  uint32_t cseq;
  const char *szCSeqMethod;
  const char *szTopVia; // encoded with its parameters
} SIPTRANS_ID_OLD_SERVER;

typedef struct SIPTRANS_ID {
  int32_t eType;
  union {
    SIPTRANS_ID_CLIENT client;
    SIPTRANS_ID_NEW_SERVER newServer;
    SIPTRANS_ID_OLD_SERVER oldServer;
  } u;
} SIPTRANS_ID;

typedef struct SIPTRANS_ADDR {
  uint8_t bUsed;
  int32_t wInd;
  SIPTRANS_ID id;
  char poolBuf[SIPTRLAY_KEY_POOL];
  StrPool pool;
  struct SIPTRANS_ADDR *pPrevious;
  struct SIPTRANS_ADDR *pNext;
} SIPTRANS_ADDR;

typedef struct SipTransAddrs {
  SIPTRANS_ADDR aAddrs[SIPTRANS_INSTANCES];
  SIPTRANS_ADDR *pFreeList;
  SIPTRANS_ADDR *pInUseList;
  int32_t iFreeCount;
  int32_t iInUseCount;
} SipTransAddrs;

typedef struct SipTrLayPriv {
  StateJob job;
  LogModule *pLog;
  uint8_t bConfiguring;
  uint8_t bConfigPending;
  int32_t answerCounter;
  SIPIntConfig config;
  SipTransAddrs aSipTransAddrs;
  FsmAddr trnspAddr;
  FsmAddr upperAddr;
  FsmAddr resetRequester;
} SipTrLayPriv;

void SipTrLay_init(FsmContext *ctx, SipTrLayPriv *pData);

// Table operations (also used by the tests).
void sipTrLayInitTable(SipTransAddrs *pTab);
// The slot index, or -1 when refused.
int32_t sipTrLayAlloc(SipTransAddrs *pTab, const SipMsg *pMsg, bool bIncoming);
bool sipTrLayFree(SipTransAddrs *pTab, int32_t index);
int32_t sipTrLayMatch(const SipTransAddrs *pTab, const SipMsg *pMsg, bool bIncoming);
int32_t sipTrLayFindCancelled(const SipTransAddrs *pTab, const SipMsg *pCancel, bool bIncoming);

#endif
