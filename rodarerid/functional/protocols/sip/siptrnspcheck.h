// Checks of received SIP messages before any transaction sees them (RFC 3261 sections 8.2
// and 18.3), the Via annotation of received requests (RFC 3581) and the texts of error answers.
#ifndef SIP_SIPTRNSPCHECK_H
#define SIP_SIPTRNSPCHECK_H

#include <cstddef>

#include "netaddr.h"
#include "sipmsg.h"

#define SIPTRNSP_REASON_MAX 128

// 0 when the request may go up; else the status to answer (400 or 505) with the reason.
int sipTrnspValidateRequest(const SipMsg *pMsg, char *pReason, size_t size);
// True when the response may go up; else the log text in pWhy.
bool sipTrnspValidateResponse(const SipMsg *pMsg, char *pWhy, size_t size);
// received= with the source IP; rport= with the source port when asked or when the sent-by host
// differs. Former received and rport parameters are dropped. False when the Via cannot hold it.
bool sipTrnspAnnotateVia(SipMsg *pMsg, const NetAddr *pSrc);
// At most 128 characters; printable ASCII kept, other bytes as %XX; "Bad Request" when empty.
void sipTrnspSanitise(const char *pIn, char *pOut, size_t size);
// A stateless error response to a request (Via annotated first); false when it cannot be built.
bool sipTrnspBuildErrorResponse(SipMsg *pOut, SipMsg *pRequest, const NetAddr *pSrc, int status,
                                const char *pReason);

#endif
