// SipOoSessionInfo: INFO requests outside any dialog (the phonebook search), up to ten
// outstanding; SipService: SERVICE requests and the GRUU learned from registration.
#ifndef SIP_SIPOOSESSIONINFO_H
#define SIP_SIPOOSESSIONINFO_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "sipauth.h"
#include "sipintconfig.h"
#include "sipstackmsgs.h"
#include "siputils.h"
#include "yvos_log.h"

#define SIPOOS_SLOTS 10

typedef struct InfoTransaction {
  uint8_t used;
  int32_t tuCookie;
  int32_t requestId;
  int32_t cseq;
  SIP_BODY body;
  int32_t expires;
  // The URI buffers have the same size as those in SipOosessioninfoReq, so a request's texts fit
  // here uncut. Change the sizes together.
  char fromUri[SIPSTACK_URI_LEN];
  char toUri[SIPSTACK_URI_LEN];
  uint8_t bAuthSent;
} InfoTransaction;

// SIP_Oosessioninfo_Req.
typedef struct SipOosessioninfoReq {
  // The same id field stands in SIP_Oosessioninfo_Cnf and SIP_Oosessioninfo_Rej, which lets a
  // requester with several searches outstanding match each answer to its request.
  int32_t requestId;
  int32_t word;
  SIP_BODY body;
  char toUri[SIPSTACK_URI_LEN];
  char fromUri[SIPSTACK_URI_LEN];
} SipOosessioninfoReq;

// SIP_Oosessioninfo_Cnf.
typedef struct SipOosessioninfoCnf {
  int32_t requestId;
  SIP_BODY body; // with its content type
} SipOosessioninfoCnf;

// SIP_Oosessioninfo_Rej.
typedef struct SipOosessioninfoRej {
  int32_t requestId;
  int32_t status; // 0: no SIP status
} SipOosessioninfoRej;

typedef struct SipOoSessionInfoPriv {
  StateJob job;
  const LogModule *pLog;
  FsmAddr uaAddr;
  FsmAddr parentAddr;
  FsmAddr trLayAddr;
  int32_t addressType;
  NetAddr selfV4;
  NetAddr selfV6;
  // Call-ID and From tag exist once per instance, while each InfoTransaction has a cseq of its
  // own.
  char callId[100];
  char fromTag[100];
  int32_t cseq;
  ServerProps props;
  LCtx lctx;
  // Only a pointer, with no count stored beside it, so every index has to stay below SIPOOS_SLOTS.
  InfoTransaction *pSlots; // SIPOOS_SLOTS
  SipMsg *pChallenge;
  uint8_t bChallenge;
} SipOoSessionInfoPriv;

// SIP_Service_Req.
typedef struct SipServiceReq {
  int32_t words[4];
  SIP_BODY body;
  char fromUri[SIPSTACK_URI_LEN];
  char toUri[SIPSTACK_URI_LEN];
} SipServiceReq;

// SIP_Service_Cnf.
typedef struct SipServiceCnf {
  int32_t words[3];
  uint8_t bSecure;
  int32_t status;
  SIP_BODY body;
} SipServiceCnf;

// SIP_Service_Config_Ind.
typedef struct SipServiceConfigInd {
  uint8_t reserved[13];
  // Both texts are sized like gruu and instance in SipServicePriv, so copying between message and
  // instance data cannot cut them. A change of size has to be made in both places.
  char gruu[512];
  char instance[50];
} SipServiceConfigInd;

typedef struct SipServicePriv {
  StateJob job;
  const LogModule *pLog;
  int32_t cseq;
  FsmAddr uaAddr;
  FsmAddr parentAddr;
  char callId[100];
  int32_t addressType;
  ServerProps props;
  char proxy[SIP_OUTBOUND_PROXY_LEN];
  NetAddr selfV4;
  NetAddr selfV6;
  char fromTag[100];
  char gruu[512];
  char instance[50];
} SipServicePriv;

#endif
