// The DNS client's messages: the records its users (the SIP transport, the resolver
// process) exchange with the DNS species, and the error codes of its answers.
//
//   DNS_Config_Req         DnsConfig            -> DNS_Config_Cnf / DNS_Config_Rej (no payload)
//   DNS_HostByName_Req     DnsHostByNameReq     -> DNS_HostByName_Cnf  DnsHostByNameCnf
//                                                  DNS_HostByName_Rej  DnsHostByNameRej
//   DNS_Force_To_Idle_Req  (no payload)         -> DNS_Force_To_Idle_Cnf (no payload)
//
// Requests go to (FSMSPEC_DNS, 0); every answer goes to the request's sender.
#ifndef DNS_DNS_H
#define DNS_DNS_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"

static_assert(DNS_Config_Cnf == 0x30001u && DNS_Force_To_Idle_Req == 0x30009u &&
                  DNS_Force_To_Idle_Cnf == 0x3000au,
              "DNS ids as the bridge knows them");

#define DNS_MAX_SERVERS 10
#define DNS_NAME_SIZE 256 // a name of at most 255 characters and its NUL
#define DNS_MAX_ADDRS 20
#define DNS_MAX_RECORDS 20
#define DNS_NUM_CLIENTS 25

// Query types of DnsHostByNameReq; the address family of each follows the configured
// protocol (DNS_PROTO_*).
#define DNS_QTYPE_ADDR 0       // A / AAAA / A then AAAA
#define DNS_QTYPE_A 1          // refused under IPv6
#define DNS_QTYPE_AAAA 2       // refused under IPv4
#define DNS_QTYPE_SRV 3        // SRV, then the targets' addresses by protocol
#define DNS_QTYPE_SRV_A 4      // SRV, then A for the targets (refused under IPv6)
#define DNS_QTYPE_SRV_AAAA 5   // SRV, then AAAA for the targets (refused under IPv4)
#define DNS_QTYPE_NAPTR 6      // NAPTR records
#define DNS_QTYPE_NAPTR_A 7    // NAPTR (A variant)
#define DNS_QTYPE_NAPTR_AAAA 8 // NAPTR (AAAA variant)

#define DNS_PROTO_IPV4 0
#define DNS_PROTO_IPV6 1
#define DNS_PROTO_BOTH 2

typedef int32_t DnsError;
#define DNS_ERR_OK 0
#define DNS_ERR_OUT_OF_CLIENTS 1
#define DNS_ERR_INVALID_NAME 2
#define DNS_ERR_INVALID_RESPONSE 3
#define DNS_ERR_UNKNOWN 4
#define DNS_ERR_FORMAT 5
#define DNS_ERR_SERVER_FAILURE 6
#define DNS_ERR_NAME 7
#define DNS_ERR_NOT_IMPLEMENTED 8
#define DNS_ERR_REFUSED 9
#define DNS_ERR_NO_RECORDS 10
#define DNS_ERR_NO_RESPONSE 11

// "OK", "Out of clients", ... "No response"; "Undefined" for any other value.
const char *DNS_errorText(DnsError error);

// Payload of DNS_Config_Req. A server's port is the port it is asked on.
typedef struct DnsConfig {
  char searchDomain[DNS_NAME_SIZE];
  NetAddr servers[DNS_MAX_SERVERS];
  int32_t serverCount;
  int32_t dscp;     // carried and printed only
  int32_t protocol; // DNS_PROTO_*
} DnsConfig;

// Payload of DNS_HostByName_Req.
typedef struct DnsHostByNameReq {
  FsmAddr requester;
  int32_t queryId; // the requester's value, returned unchanged
  char name[DNS_NAME_SIZE];
  uint16_t queryType; // DNS_QTYPE_*
} DnsHostByNameReq;

// Sends a DNS_HostByName_Req for pName's records of queryType to dns, its answer to come to the
// caller's own instance with queryId. False when the name does not fit or nothing was sent.
bool DNS_sendHostByNameReq(FsmContext *ctx, FsmAddr dns, int32_t queryId, const char *pName,
                           uint16_t queryType);

// A character-string of a NAPTR record.
typedef struct DnsText {
  uint16_t len;
  char text[DNS_NAME_SIZE];
} DnsText;

typedef struct DnsNaptrRecord {
  uint16_t order;
  uint16_t preference;
  DnsText flags;
  DnsText service;
  DnsText regexp;
  DnsText replacement; // a domain name with its trailing dot
} DnsNaptrRecord;

typedef struct DnsNaptrBlock {
  int32_t count;
  DnsNaptrRecord records[DNS_MAX_RECORDS];
} DnsNaptrBlock;

// Payload of DNS_HostByName_Cnf. SRV look-ups give each address its target's SRV port,
// in priority and weight order; plain look-ups leave the port unset.
typedef struct DnsHostByNameCnf {
  FsmAddr requester;
  int32_t queryId;
  NetAddr addrs[DNS_MAX_ADDRS];
  int32_t hits;
  DnsNaptrBlock naptr;
} DnsHostByNameCnf;

// Payload of DNS_HostByName_Rej.
typedef struct DnsHostByNameRej {
  FsmAddr requester;
  int32_t queryId;
  DnsError error;
} DnsHostByNameRej;

#endif
