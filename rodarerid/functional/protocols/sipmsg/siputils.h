// Small services shared by the SIP processes: message bodies, reject reasons, random tags and
// Call-IDs, route sets, refer notifications and the device's instance UUID.
#ifndef SIPMSG_SIPUTILS_H
#define SIPMSG_SIPUTILS_H

#include <cstddef>
#include <cstdint>

#include "netaddr.h"
#include "sipbodylimit.h"
#include "sipbodyrec.h"
#include "sipmsg.h"

// A body's length is below this: the largest body the stack takes and its NUL.
#define SIP_BODY_MAX (SIP_BODY_LENGTH_MAX + 1)
#define NUM_CALLID_RANDOM_CHARS 16
#define NUM_CALLID_RANDOM_BITS 64
#define YVBIGNUM_WORDS 130
#define SIP_ROUTE_SET_MAX 30
#define SIP_ROUTE_SET_POOL 8192

typedef struct SipRejectReason {
  int32_t cause; // -1: no reason set
  uint32_t status;
  char text[256];
} SipRejectReason;

typedef struct SipRouteSet {
  SipNameAddr entries[SIP_ROUTE_SET_MAX];
  SipParamList params[SIP_ROUTE_SET_MAX];
  uint16_t count;
  alignas(8) char poolBuf[SIP_ROUTE_SET_POOL];
  StrPool pool;
} SipRouteSet;

typedef struct YVBIGNUM {
  uint32_t words[YVBIGNUM_WORDS];
} YVBIGNUM;

// What a NOTIFY of a refer subscription reports: the status of the referred request.
typedef struct SipReferNotification {
  bool bHasStatus;
  uint32_t status;
  char reason[100];
} SipReferNotification;

// Bodies. A text that does not fit a field is refused (false, body left empty), never cut.
void SIPUTILS_initBody(SIP_BODY *pBody);
bool SIPUTILS_setBody(SIP_BODY *pBody, const char *pText, uint32_t length, const char *pContentType,
                      const char *pBoundary);
bool SIPUTILS_bodyFromSipMsg(SIP_BODY *pBody, const SipMsg *pMsg);
// Whether SIPUTILS_bodyFromSipMsg can hold the message's body (no body fits).
bool SIPUTILS_bodyFits(const SipMsg *pMsg);
// A source whose length is out of range is refused (false, destination left empty).
bool SIPUTILS_copyBody(SIP_BODY *pDst, const SIP_BODY *pSrc);

void SIPUTILS_initRejectReason(SipRejectReason *pReason);
bool SIPUTILS_setRejectReason(SipRejectReason *pReason, int32_t cause, uint32_t status,
                              const char *pText);
bool SIPUTILS_isRejectReasonEmpty(const SipRejectReason *pReason);
bool SIPUTILS_isRejectReasonSet(const SipRejectReason *pReason);

// Random identifiers.
bool YVBIGNUM_random(YVBIGNUM *pNum, int bits);
int YVBIGNUM_UINtoPrintable(const YVBIGNUM *pNum, uint8_t *pBuf, int size, int bits);
bool SIPUTILS_makeTag(char *pBuf, int size);
bool SIPUTILS_makeCallId(char *pBuf, int size, const NetAddr *pLocal);
uint16_t SIPUTILS_random16(void);
void SIPUTILS_hexText(const uint8_t *pBytes, int count, char *pBuf, int size);

// Route sets: request order for a received request, reversed for a response.
void SIPUTILS_initRouteSet(SipRouteSet *pSet);
bool SIPUTILS_routeSetFromRecordRoute(SipRouteSet *pSet, const SipMsg *pMsg);

// Evaluates a NOTIFY of a refer subscription: fills the notification (when the body is a
// "message/sipfrag" status line worth reporting) and returns true when the subscription ended.
bool SIPUTILS_evalSipfrag(const SipMsg *pNotify, SipReferNotification *pOut);

// Name-based version 5 UUID of a name of at most 20 characters; pOut holds 37 bytes.
bool SIPUTILS_instanceUuid(char *pOut, const char *pName);

#endif
