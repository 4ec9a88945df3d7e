// SipEvNotify: the user's outgoing subscriptions (provisioning "ua-profile", presence, any
// named event) with their refreshes and NOTIFYs, and the user's publications.
#ifndef SIP_SIPEVNOTIFY_H
#define SIP_SIPEVNOTIFY_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "sipauth.h"
#include "sipintconfig.h"
#include "siputils.h"
#include "yvos_log.h"

#define MAX_EVNOTIFY_ENTRIES 51
#define SIPEVNOTIFY_PUBLICATIONS 5
// Texts of this size include their terminator, so a URI of 255 characters is the longest that
// fits.
#define SIPEVNOTIFY_TEXT 256
#define SIPEVNOTIFY_ROUTES 30

typedef struct SipEvNotifyAddressing {
  char requestUri[SIPEVNOTIFY_TEXT];
  char toUri[SIPEVNOTIFY_TEXT];
  char fromUri[SIPEVNOTIFY_TEXT];
  char route[SIPEVNOTIFY_TEXT];
  char supported[10][100];
  // The table above has ten rows, so a valid count lies between 0 and 10.
  int32_t supportedCount;
  char proxyRequire[100];
  char accept[100];
  int32_t profileIndex;
  int32_t appearanceIndex; // 0: none
} SipEvNotifyAddressing;

// Payloads. ids are the user's three values, copied back unchanged. The SIP_ messages of the
// user carry the same layouts.
typedef struct SipEvNotifySubscribeReq {
  // Because the user's SIP_ messages share these layouts, a field added, moved or resized here has
  // to change there in the same way.
  int32_t ids[3];
  int32_t reserved[2];
  char event[SIPEVNOTIFY_TEXT];
  int32_t expires;
  int32_t delay;
  int32_t pad;
  SipEvNotifyAddressing addr;
  SIP_BODY body;
} SipEvNotifySubscribeReq;

typedef struct SipEvNotifyUnSubscribeReq {
  int32_t ids[3];
  int32_t reserved[2];
  // The layout matches the subscribe request only up to this field. There expires and delay
  // follow, here the addressing does, so one record cannot be read as the other.
  char event[SIPEVNOTIFY_TEXT];
  SipEvNotifyAddressing addr;
} SipEvNotifyUnSubscribeReq;

typedef struct SipEvNotifyPublishReq {
  int32_t ids[3];
  int32_t reserved[2];
  char event[SIPEVNOTIFY_TEXT];
  // The body stands before the addressing here, the reverse of the subscribe request.
  SIP_BODY body;
  SipEvNotifyAddressing addr;
  int32_t expires;
} SipEvNotifyPublishReq;

typedef struct SipEvNotifySubscribeCnf {
  int32_t ids[3];
  int32_t reserved[2];
  NetAddr local;
  NetAddr remote;
  int32_t zero[2];
  uint8_t bSecure;
  char toUri[SIPEVNOTIFY_TEXT];
} SipEvNotifySubscribeCnf;

typedef struct SipEvNotifySubscribeRej {
  int32_t ids[3];
  int32_t reserved[2];
  int32_t status;
  // Shorter than the 255 bytes of text in SipEvNotifyPublishRej, so a copy must be bounded by the
  // size of its own destination.
  char reason[100];
  char toUri[SIPEVNOTIFY_TEXT];
} SipEvNotifySubscribeRej;

typedef struct SipEvNotifyEventInd {
  int32_t ids[3];
  int32_t reserved[2];
  SIP_BODY body; // its text only
  char event[SIPEVNOTIFY_TEXT];
  char subscriptionState[100];
  char callInfo[512];
  char boundary[100];
} SipEvNotifyEventInd;

typedef struct SipEvNotifyPublishCnf {
  int32_t ids[3];
} SipEvNotifyPublishCnf;

typedef struct SipEvNotifyPublishRej {
  int32_t ids[3];
  int32_t reserved[2];
  int32_t status; // or a SipTrnspCause
  char text[255];
} SipEvNotifyPublishRej;

typedef struct SipEvNotifyRoutes {
  uint16_t count;
  // The table takes 30 * 256 = 7680 bytes and is embedded in each subscription and publication.
  // For 51 subscriptions that is about 390 KB of routes alone, so avoid copying these records by
  // value.
  char route[SIPEVNOTIFY_ROUTES][SIPEVNOTIFY_TEXT];
} SipEvNotifyRoutes;

typedef struct SipEvNotifySubscription {
  int32_t index;
  int32_t ids[3];
  int32_t tuCookie;
  int32_t eventCount;
  // Two rows, so eventCount may not exceed 2.
  char events[2][SIPEVNOTIFY_TEXT];
  // The Call-ID and the two tags together identify the SIP dialog. The To tag is chosen by the
  // other side, so it is unknown until that side has answered or sent a NOTIFY.
  char callId[100];
  char fromTag[100];
  char toTag[100];
  SipEvNotifyAddressing addr;
  int32_t expires;
  int32_t countdown;
  // Must rise with each new request inside the dialog, or the other side rejects the request as
  // out of order.
  int32_t cseq;
  uint8_t bAwaiting;
  uint8_t bUsed;
  uint8_t bPendingSend;
  uint8_t bAnnounce;
  uint8_t bAuthSent;
  uint8_t bSent;     // a SUBSCRIBE of this Call-ID went out
  uint8_t bAccepted; // the notifier took it: a 2xx or a NOTIFY came
  // Kept per subscription, so that a challenge to one does not overwrite the authentication state
  // of another.
  LCtx lctx;
  SIP_BODY body;
  SipEvNotifyRoutes routes;
  uint8_t bReleaseAfterResponse;
  uint8_t bReportTerminated;
} SipEvNotifySubscription;

typedef struct SipEvNotifyPublication {
  int32_t index;
  int32_t id1;
  int32_t id3;
  int32_t tuCookie;
  char event[SIPEVNOTIFY_TEXT];
  char callId[100];
  char fromTag[100];
  char toTag[100];
  SipEvNotifyAddressing addr;
  int32_t expires;
  int32_t countdown;
  int32_t cseq;
  uint8_t bOutstanding;
  uint8_t bUsed;
  uint8_t bAuthSent;
  LCtx lctx;
  SIP_BODY body;
  SipEvNotifyRoutes routes;
  // Tells whether etag holds a value. The server's entity tag names the published state, and a
  // refresh or removal has to quote the latest one.
  uint8_t bHasEtag;
  char etag[255];
} SipEvNotifyPublication;

typedef struct SipEvNotifyPriv {
  StateJob job;
  const LogModule *pLog;
  // As long as one outboundProxy row of SIPConfigProfile, so a configured proxy fits whole.
  char proxy[SIP_OUTBOUND_PROXY_LEN];
  NetAddr selfV4;
  NetAddr selfV6;
  uint8_t bSystemAuth;
  int32_t addressType;
  ServerProps props;
  // Neither array stores its length, so loops over them have to use the two constants.
  SipEvNotifySubscription *pSubs; // MAX_EVNOTIFY_ENTRIES
  SipEvNotifyPublication *pPubs;  // SIPEVNOTIFY_PUBLICATIONS
  FsmAddr uaAddr;
  FsmAddr parentAddr;
  FsmAddr trLayAddr;
  int32_t cseqBase;
  int32_t requestCounter;
  uint8_t bTransOutstanding;
  uint8_t bUnregistering;
  uint8_t bUnregCnfSent;
  uint32_t tickTimer;
  uint32_t cleanupTimer;
} SipEvNotifyPriv;

#endif
