// Behaviour switches selected by the configured server type.
#ifndef SIP_SERVERPROPS_H
#define SIP_SERVERPROPS_H

#include <cstdint>

#include "sipintconfig.h"
#include "sipmsg.h"
#include "yvos_log.h"

#define MAX_OUTSTANDING_INFO 1
#define PING_KEEPALIVE 2
#define NORTEL_PROXY_REQUIRE 3
#define DISALLOW_UPDATE 4
#define ALWAYS_REINVITE 5
#define BRASOLIN_RESUME_HOLD_ABSOLUTE_URI 6
#define BRASOLIN_CONTACT_PARAMS 7
#define KEEPALIVE_TIMEOUT_NOOP 8
#define EPID 9
#define CONTACT_PROXY_REPLACES 10
#define MS_KEEPALIVE 11
#define WHITESPACE_KEEPALIVE 12
#define REPORT_PROXY_DOWN_IF_LOST_CONNECTION 13
#define MS_SERVICE_PRESENCE 14
#define MS_GRUU10 15
#define NO_REQUIRE_TIMER 17
#define ALWAYS_SUPPORTED_REPLACES 18
#define NO_NOTIFY_ON_REFERS 19
#define SESSIONTIMER_UNAWARE 20
#define USE_ICE 21

// The server type whose REGISTER redirect replaces the outbound proxy and which has no GRUU.
#define SIP_SERVER_TYPE_MS 4

void serverprops_for_type(ServerProps *pProps, int32_t serverType, const LogModule *pLog);
bool serverprops_test(const ServerProps *pProps, int prop);
// The names of the set properties, each followed by ", ", then a newline.
void serverprops_print(const ServerProps *pProps, char *pBuf, size_t size);

// Hold types of an outgoing request.
#define SIP_HOLD_NONE 0
#define SIP_HOLD_HOLD 1
#define SIP_HOLD_RESUME 2

// Header changes the server type asks of every outgoing request. False when the message
// could not take them (its pool is full).
bool sipua_apply_server_quirks(SipMsg *pMsg, const ServerProps *pProps, int holdType,
                               const uint8_t *pMac, bool bIce);

#endif
