// SipReg: registers the addresses of record through one outbound proxy (one instance per
// outbound proxy) and keeps that proxy's connection alive.
#ifndef SIP_SIPREG_H
#define SIP_SIPREG_H

#include <cstdint>

#include "fsm.h"
#include "sipauth.h"
#include "sipintconfig.h"
#include "sipstackmsgs.h"
#include "yvos_log.h"

#define SIPREG_INSTANCES 4

// The states are plain integers kept in int32_t fields, so the compiler does not catch a value
// outside 0 to 4. Inactive is 0, which is also how a zero-filled entry reads.
#define SIP_REG_STATUS_INACTIVE 0
#define SIP_REG_STATUS_REGISTERING 1
#define SIP_REG_STATUS_REGISTERED 2
#define SIP_REG_STATUS_DEREGISTER 3
#define SIP_REG_STATUS_FAILED 4

// The uri and cause texts have the same sizes here as in SipRegStatusInd, so either one can be
// copied there without being cut. Keep the sizes in step.
typedef struct SipRegEntry {
  int32_t status;
  int32_t retries;
  int32_t refresh; // seconds until the next action
  char uri[SIPSTACK_URI_LEN];
  char fromTag[100];
  uint8_t bHasNewValue;
  char cause[81];
  // Zero is not the empty value here, so a zero-filled entry still needs this set to -1.
  int32_t serverStatusCause; // SipTrnspCause, -1 for none
  uint8_t bAuthSent;         // the request in flight carries answered credentials
} SipRegEntry;

// SIP_Reg_Status_Ind.
typedef struct SipRegStatusInd {
  int32_t profileIndex;
  int32_t regNo;
  int32_t outboundIndex;
  char uri[SIPSTACK_URI_LEN];
  int32_t status;
  char cause[81];
} SipRegStatusInd;

// SIP_Server_Status_Ind.
typedef struct SipServerStatusInd {
  int32_t profileIndex;
  int32_t outboundIndex;
  char proxy[SIP_OUTBOUND_PROXY_LEN];
  int32_t serverStatus;
  int32_t authMode;
  uint8_t bSecure;
  uint8_t bVerified;
  char supported[256];
  int32_t supportedCount;
  char server[256];
} SipServerStatusInd;

// Call-ID, CSeq and the timers exist once per instance, while status, retries and the seconds
// until the next action are kept for each entry.
typedef struct SipRegPriv {
  StateJob job;
  const LogModule *pLog;
  const LogModule *pRegLog;
  char callId[100];
  int32_t cseq;
  // Held by pointer, so copying or clearing the record as a whole leaves the entries themselves
  // untouched.
  SipRegEntry *pEntries;
  int32_t iMaxSipRegs;
  int32_t profileIndex;
  int32_t outboundIndex;
  uint8_t bConfigNotice;
  uint8_t bPendingCfg;
  char proxy[SIP_OUTBOUND_PROXY_LEN];
  int32_t defaultTimeout;
  int32_t keepAliveInterval;
  uint8_t bKeepAlive;
  ServerProps props;
  int32_t eDefaultTrnsp;
  NetAddr selfV4;
  NetAddr selfV6;
  int32_t ports[3];
  LCtx lctx;
  FsmAddr parentAddr;
  FsmAddr uaAddr;
  FsmAddr evNotifyAddr;
  FsmAddr serviceAddr;
  int32_t keepAliveInUse;
  int32_t maxKeepAlive;
  uint8_t bOutboundKaStarted;
  uint8_t bOutboundEnabled;
  uint8_t bConfigured;
  uint8_t bAllowMd5;
  uint8_t bSecure;
  uint8_t bVerified;
  int32_t addressType;
  char instanceId[50];
  uint32_t refreshTimer;
  uint32_t workTimer;
  uint32_t keepAliveTimer;
  uint32_t cleanupTimer;
  uint8_t bWorkRunning;
  uint8_t bUnregistering;
} SipRegPriv;

// min(45 * min(n, 10), 180) + 0..9 seconds.
int32_t sipreg_retry_delay(int32_t attempts);

#endif
