// The DNS resolver process's instance record.
#ifndef DNSRESOLVER_DNSRESOLVERPRIV_H
#define DNSRESOLVER_DNSRESOLVERPRIV_H

#include "dnsresolver.h"
#include "fsm.h"
#include "msgring.h"
#include "yvos_log.h"

#define DNSRESOLVER_TRANSPORT_TCP 0
#define DNSRESOLVER_TRANSPORT_TURN 1
#define DNSRESOLVER_TRANSPORT_TLS 2

// Query ids of the DNS requests.
#define DNSRESOLVER_QID_TLS_SRV 1
#define DNSRESOLVER_QID_TCP_SRV 2
#define DNSRESOLVER_QID_OTHER 3 // TURN SRV and A

// What waits in the ring: a look-up, a TURN look-up or a configuration.
#define DNSRESOLVER_WAIT_LOOKUP 0
#define DNSRESOLVER_WAIT_TURN 1
#define DNSRESOLVER_WAIT_CONFIG 2

typedef struct DnsResolverWaiting {
  int32_t kind;
  FsmAddr sender;
  DnsResolverReq req;       // look-ups
  DnsResolverConfig config; // configurations
  uint8_t bHasConfig;
} DnsResolverWaiting;

typedef struct DnsResolverPriv {
  StateJob job;
  LogModule *pLog;
  FsmAddr requester;
  FsmAddr dnsAddr;
  char name[DNS_NAME_SIZE];
  int32_t transport; // DNSRESOLVER_TRANSPORT_*, -1 at creation
  uint8_t bFallback;
  uint8_t bTurn;
  int32_t queryId; // of the DNS request under way
  msgring queue;
  DnsResolverConfig config;
} DnsResolverPriv;

void dnsresolver_init(FsmContext *ctx, DnsResolverPriv *pData);
void dnsresolver_destruct(FsmContext *ctx, DnsResolverPriv *pData);
extern const SpecOps dnsresolver_specOps;

#endif
