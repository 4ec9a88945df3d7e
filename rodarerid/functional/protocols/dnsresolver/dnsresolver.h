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

#include <cstddef>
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

// Optional payload of DNSRESOLVER_Config_Req (the bridge sends none): where the machine's
// DNS servers are listed, and the port to ask them on.
typedef struct DnsResolverConfig {
  char resolvConfPath[DNS_NAME_SIZE]; // empty: /etc/resolv.conf
  int32_t dnsPort;                    // 0: 53
} DnsResolverConfig;

// SRV answers carry each target's port; A answers none.
typedef struct DnsResolverAnswer {
  NetAddr addrs[DNS_MAX_ADDRS];
  int32_t count;
} DnsResolverAnswer;

// An SRV list file: lines of host (an IP address), port, priority and weight separated by
// blanks, commas or tabs, missing numbers 0; lines of more than 127 characters and lines
// whose host is not an IP address are skipped. At most 20 records, in the order the DNS
// client gives SRV records; the addresses are TCP. Returns the number of lines read (0 for
// an empty text), the addresses in pOut.
int dnsResolverParseSrvList(const char *pText, size_t len, DnsResolverAnswer *pOut);
// Reads and parses the file; -1 when it cannot be read (or is larger than 64 KiB).
int dnsResolverReadSrvList(const char *pPath, DnsResolverAnswer *pOut);

#endif
