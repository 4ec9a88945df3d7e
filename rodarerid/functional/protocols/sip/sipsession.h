// SipSession: one call between the stack's user and the SIP machinery. Turns the user's call
// requests into SIPUA_ requests for SipUa (and so the call's dialog), and the dialog's
// indications back into the user's SIP_ messages.
#ifndef SIP_SIPSESSION_H
#define SIP_SIPSESSION_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "serverprops.h"
#include "sipstackmsgs.h"
#include "yvos_log.h"

typedef struct SipSessionConfig {
  char outboundProxy[SIP_OUTBOUND_PROXY_LEN];
  char ipv4Text[100];
  char ipv6Text[100];
  NetAddr ipv4;
  NetAddr ipv6;
  int32_t defaultTransport; // 0 TCP, 1 UDP, 2 TLS, 3 Auto
  int32_t sipPort;
  int32_t tlsPort;
  ServerProps serverProps;
  int32_t ipType; // 0 IPv4, 1 IPv6, 2 both, -1 undefined
  uint8_t bCryptoSupport;
} SipSessionConfig;

typedef struct SipSession {
  StateJob job;
  const LogModule *pLog;
  FsmAddr stackAddr;
  FsmAddr uaAddr;
  int32_t userID;
  int32_t stackID;
  SipSessionConfig cfg;
  uint8_t bEncrypted;
  int32_t dialogRef;
  int32_t outstandingInfo;
  char localAddr[SIPSTACK_URI_LEN];
} SipSession;

// Own address text for the configured address type; false (and an empty text) when the type
// gives no usable address.
bool getNWFromHost(const SipSession *p, char *pBuf, size_t size);
int32_t sipsession_contact_port(const SipSession *p);
// "sip:[user@]host:port"; false when there is no usable own address or it does not fit.
bool sipsession_build_contact(const SipSession *p, const char *pUser, char *pBuf, size_t size);
void sipsession_configure(SipSession *p, const SIPIntConfig *pCfg);

// The user's reason for a refused update, from the dialog's code.
typedef struct SipSessionUpdateRejMap {
  int32_t code;
  int32_t cause;
  uint32_t status;
  const char *pText;
} SipSessionUpdateRejMap;
const SipSessionUpdateRejMap *sipsession_update_rej_map(int32_t code);

#endif
