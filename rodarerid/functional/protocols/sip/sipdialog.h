// SipDialog: the state machine of one INVITE dialog, from the INVITE to the end of the BYE:
// re-INVITE and UPDATE both ways, reliable provisional responses, session timers, CANCEL,
// redirection, 422/491 retries, REFER/NOTIFY and INFO inside the dialog.
#ifndef SIP_SIPDIALOG_H
#define SIP_SIPDIALOG_H

#include <cstdint>

#include "fsm.h"
#include "sipauth.h"
#include "sipdialogfunc.h"
#include "sipintconfig.h"
#include "sipmsg.h"
#include "sipmsgtab.h"
#include "sipstackmsgs.h"
#include "siptransmsgs.h"
#include "yvos_log.h"

#define SIPDIALOG_INSTANCES 11
#define SIPDIALOG_TAG_LEN 100
#define SIPDIALOG_AUTH_ENTRIES 5
#define SIPDIALOG_ALLOW_EVENTS 10

// User values of the transactions a dialog opens (low 15 bits of the TU cookie).
#define SIPDIALOG_UV_DIALOG 11
#define SIPDIALOG_UV_BUSY 12
#define SIPDIALOG_UV_OTHER 0

typedef struct SipDialogAuthEntry {
  uint8_t bUsed;
  int32_t method;
  int32_t cseq;
  LCtx lctx;
} SipDialogAuthEntry;

typedef struct SipDialogTimer {
  uint32_t id; // 0: not running
  uint32_t uv;
} SipDialogTimer;

typedef struct SipDialogPriv {
  StateJob job;
  const LogModule *pLog;
  const LogModule *pMilestones;
  FsmAddr stackAddr;
  FsmAddr uaAddr;
  FsmAddr trLayAddr;
  FsmAddr evNotifyAddr;

  SipApiHeader hdr; // stackID -1 while free
  int32_t eCallCmd;
  uint8_t bUac;
  uint8_t bCaller;
  uint8_t bSecure;
  uint8_t bIsFocus;
  char localTag[SIPDIALOG_TAG_LEN];
  char ownContact[SIPSTACK_URI_LEN];
  char gruu[SIPSTACK_TARGET_LEN];
  int32_t localCSeq;
  int32_t remoteCSeq;
  int32_t ackCSeq;       // CSeq of the INVITE whose 2xx the next ACK answers
  int32_t inviteTransId; // server transaction of the INVITE being answered

  SipRemoteCaps caps;
  SipUaClass uaClass;
  SipSessionTimer st;
  uint32_t timerSeq; // each start gets a new user value; an expiry with an older one is stale
  SipDialogTimer tSession;
  SipDialogTimer tRinging;
  SipDialogTimer tRetrans;
  SipDialogTimer tMaxRetrans;
  int32_t retransCount;
  uint8_t bGuard; // the session timer runs as the INVITE guard

  uint8_t bHasPendingUpdate;
  uint8_t bRefreshOnly;
  uint8_t bUpdateIsInvite; // the offer in flight went as re-INVITE
  uint8_t bAckDue;
  uint8_t bByeRequested;
  uint8_t bCancelOutstanding;
  int32_t lastException;
  uint8_t bReferAnswered;
  int32_t referTransId; // incoming REFER waiting for the user, -1 when none
  int32_t referred;
  int32_t referringDialog;
  int32_t expires; // of an incoming INVITE, 0 when absent
  int32_t trLayerValue;
  int32_t ext421;
  uint8_t b200ToPrack;
  SIP_BODY provBody; // of the last reliable 18x
  SIP_BODY pendingOffer;
  int32_t newSdpTransId; // incoming offer being answered
  uint8_t bNewSdpIsInvite;

  SipDialogAuthEntry auth[SIPDIALOG_AUTH_ENTRIES];

  SipMsgTabInc inc;
  SipMsgTabOut out;
  BufferList saved;

  // From the configuration.
  ServerProps props;
  int32_t ipType;
  NetAddr ipv4;
  NetAddr ipv6;
  int32_t defaultTransport;
  int32_t sipPort;
  int32_t tlsPort;
  uint8_t bCryptoSupport;
  uint8_t mac[6];

  // Dialog state as a request template: request URI = remote target, From = local party,
  // To = remote party, Call-ID, Route = route set in request order; Contact = our own.
  SipMsg tmpl;
  SipMsg invite;   // the INVITE (ours as sent, or the far end's)
  SipMsg response; // the 2xx we retransmit until its ACK
  SipMsg lastAck;
} SipDialogPriv;

// The shared Allow-Events list of every dialog.
extern char g_sipDialogAllowEvents[SIPDIALOG_ALLOW_EVENTS][256];
extern int g_sipDialogAllowEventCount;

#endif
