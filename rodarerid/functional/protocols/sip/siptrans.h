// SipTrans: one SIP transaction (RFC 3261 section 17), client or server, INVITE or not. The
// transaction layer SipTrLay owns the instances and feeds them.
#ifndef SIP_SIPTRANS_H
#define SIP_SIPTRANS_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "sipintconfig.h"
#include "sipmsg.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"
#include "yvos_log.h"

// Timer values in hundredths of a second.
#define SIPTRANS_T1 50
#define SIPTRANS_T2 400
#define SIPTRANS_TIMEOUT_64T1 3200
#define SIPTRANS_INVITE_PROCEEDING_TIMEOUT 18000
#define SIPTRANS_CANCEL_TIMEOUT 3000
#define SIPTRANS_SERVER_REGULAR_TIMEOUT 3000
#define SIPTRANS_CLIENT_COMPLETED_TIMEOUT 500
#define SIPTRANS_CONFIRMED_TIMEOUT 500
// An INVITE the user never answers is ended past the dialog's own 600-s guard.
#define SIPTRANS_SERVER_INVITE_USER_TIMEOUT 62000

typedef struct SipTransPriv {
  StateJob job;
  LogModule *pLog;
  uint8_t bReliable;
  // Client: the request (then the ACK after a non-2xx final). Server: the request until the
  // first response (bStored 0: nothing to resend), then the last response sent.
  SipMsg storedMsg;
  uint8_t bStored;
  NetAddr lastDest;
  uint32_t retransTimer;
  uint32_t transTimer;
  int32_t tuCookie;
  int32_t retransCount;
  int32_t transId;
  uint8_t bTlsSecure;
  uint8_t bTlsVerified;
  int32_t profileIndex;
  FsmAddr tuAddr;
  FsmAddr trnspAddr;
  FsmAddr trLayAddr;
  // Generation of each timer slot: an expiry already queued when its timer was stopped or
  // restarted carries an old value and is dropped.
  uint32_t retransGen;
  uint32_t transGen;
  uint8_t bInvite;
  uint8_t bServer;
  NetAddr remote; // source of the server transaction's request
  NetAddr local;
} SipTransPriv;

void SipTrans_init(FsmContext *ctx, SipTransPriv *pData);

// The ACK of a non-2xx final response (RFC 3261 section 17.1.1.3).
bool sipTransBuildAck(SipMsg *pAck, const SipMsg *pInvite, const SipMsg *pResponse);
// A response built from a request, or from another response of the same request.
bool sipTransBuildResponse(SipMsg *pOut, const SipMsg *pFrom, int status, const char *pReason);

#endif
