// The DNS resolver process's messages: configured server names become ordered address
// lists for the bridge.
//
//   DNSRESOLVER_Config_Req           (no payload)      -> DNS_Config_Cnf (no payload)
//   DNSRESOLVER_HostByName_Reg       DnsResolverReq    -> DNSRESOLVER_HostByName_Cnf
//                                                         DnsResolverAnswer, or
//                                                         DNSRESOLVER_HostByName_Rej (none)
//   DNSRESOLVER_Turn_HostByName_Reg  DnsResolverTurnReq -> DNSRESOLVER_Turn_HostByName_Cnf
//                                                         DnsResolverAnswer, or
//                                                         DNSRESOLVER_Turn_HostByName_Rej
//
// Requests go to (FSMSPEC_dnsresolver, 0).
#ifndef DNSRESOLVER_DNSRESOLVER_H
#define DNSRESOLVER_DNSRESOLVER_H

#include <cstdint>

#include "dns.h"

static_assert(DNSRESOLVER_Config_Req == 0xb0000u && DNSRESOLVER_HostByName_Reg == 0xb0001u &&
                  DNSRESOLVER_HostByName_Rej == 0xb0002u &&
                  DNSRESOLVER_HostByName_Cnf == 0xb0003u &&
                  DNSRESOLVER_Turn_HostByName_Reg == 0xb0004u &&
                  DNSRESOLVER_Turn_HostByName_Rej == 0xb0005u &&
                  DNSRESOLVER_Turn_HostByName_Cnf == 0xb0006u,
              "resolver ids as the bridge knows them");

// Types of DnsResolverReq; other values act as TCP.
#define DNSRESOLVER_TYPE_TCP 0
#define DNSRESOLVER_TYPE_TLS 2
#define DNSRESOLVER_TYPE_AUTO 3 // TLS first, then TCP

typedef struct DnsResolverReq {
  char name[DNS_NAME_SIZE];
  int32_t type; // DNSRESOLVER_TYPE_*
} DnsResolverReq;
static_assert(sizeof(DnsResolverReq) == 260, "the bridge's request record");

typedef struct DnsResolverTurnReq {
  char name[DNS_NAME_SIZE];
} DnsResolverTurnReq;

// SRV answers carry each target's port; A answers none.
typedef struct DnsResolverAnswer {
  NetAddr addrs[DNS_MAX_ADDRS];
  int32_t count;
} DnsResolverAnswer;

#endif
