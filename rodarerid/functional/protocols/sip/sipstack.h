// SipStack: the process through which the user of the SIP stack talks to it. Keeps the
// configuration, configures SipUa and the sessions, gives each call a SipSession and routes
// the call messages between the user, the sessions and SipUa.
#ifndef SIP_SIPSTACK_H
#define SIP_SIPSTACK_H

#include <cstdint>

#include "fsm.h"
#include "sipstackmsgs.h"
#include "yvos_log.h"

typedef struct SessionTableEntry {
  int32_t userID;
  int32_t stackID; // -1: free
  int32_t cookie;
} SessionTableEntry;

typedef struct SipStackPriv {
  StateJob job;
  const LogModule *pLog;
  int32_t answerCounter;
  uint8_t bPendingSIPConfigReq;
  uint8_t bConfigInProgress; // applied to SipUa and the sessions, answer awaited
  SIPConfigReq config;
  SessionTableEntry *pSessions; // SIPSTACK_SESSIONS entries
  FsmAddr evNotifyAddr;
  FsmAddr uaAddr;
  FsmAddr userAddr;
  FsmAddr eventUserAddr;
  FsmAddr presenceUserAddr;
  FsmAddr oosInfoUserAddr;
  FsmAddr oosInfoAddr;
  int32_t lastAllocated;
  uint8_t overrideOutboundProxy;
  char redirectProxy[SIPSTACK_URI_LEN];
} SipStackPriv;

// Configuration records (exposed for the tests).
// Index of the set profile, -1 when none; several set: the last counts.
int sipstack_set_profile_index(const SIPConfigReq *pCfg, const LogModule *pLog);
// True when the stored configuration now holds as many set profiles as the received one.
bool sipstack_save_config(SIPConfigReq *pStored, const SIPConfigReq *pRecv, const LogModule *pLog,
                          bool bTrace);
bool sipstack_compare_config(const SIPConfigReq *pStored, const SIPConfigReq *pRecv,
                             const LogModule *pLog);
void sipstack_build_int_config(SIPIntConfig *pOut, const SIPConfigReq *pCfg, FsmAddr stackAddr,
                               bool bOverrideProxy, const char *pRedirectProxy,
                               const LogModule *pLog);

#endif
