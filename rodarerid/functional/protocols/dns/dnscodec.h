// DNS messages on the wire (RFC 1035, SRV RFC 2782, NAPTR RFC 3403): the query the client
// sends and the decoder of the answers it gets, and the RFC 2782 order of SRV records.
//
//   header (12 bytes): ID | QR opcode AA TC RD RA Z RCODE | QDCOUNT | ANCOUNT | NSCOUNT | ARCOUNT
//   question: QNAME (labels) | QTYPE | QCLASS
//   answer RR: NAME | TYPE | CLASS | TTL (32) | RDLENGTH | RDATA
#ifndef DNS_DNSCODEC_H
#define DNS_DNSCODEC_H

#include <cstdint>

#include "dns.h"

#define DNS_QUERY_BUFFER_SIZE 512
#define DNS_RR_A 1
#define DNS_RR_AAAA 28
#define DNS_RR_SRV 33
#define DNS_RR_NAPTR 35
#define DNS_CLASS_IN 1

// What one sub-query asks for.
typedef enum DnsSubKind {
  DNS_SUB_A = 1,
  DNS_SUB_AAAA = 28,
  DNS_SUB_SRV = 33,
  DNS_SUB_NAPTR = 35
} DnsSubKind;

typedef struct DnsSrvRecord {
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  uint32_t ttl;
  char target[DNS_NAME_SIZE]; // with its trailing dot
  uint32_t runningSum;        // work field of dnsSrvSort
} DnsSrvRecord;

// One decoded response: the records of the kind asked for, each with its TTL.
typedef struct DnsDecoded {
  uint16_t id;
  int32_t addrCount;
  NetAddr addrs[DNS_MAX_ADDRS]; // without port
  uint32_t addrTtl[DNS_MAX_ADDRS];
  int32_t srvCount;
  DnsSrvRecord srv[DNS_MAX_RECORDS];
  DnsNaptrBlock naptr;
  uint32_t naptrTtl[DNS_MAX_RECORDS];
} DnsDecoded;

// The wire form of a domain name; its length, or -1 (with the designed log line at level 7)
// for an empty label, a label above 63 or a name of 255 bytes or more.
int DNSC_encodeDomain(const char *pName, uint8_t *pOut, int outSize);
// A recursive query for one name and type; its length, or -1.
int DNSC_buildQuery(uint16_t id, const char *pName, uint16_t qtype, uint8_t *pOut, int outSize);
// Decodes a response to a query of that kind. DNS_ERR_OK when it decoded (the records may
// still be none); the RCODE's error; DNS_ERR_INVALID_RESPONSE for anything malformed.
// Never reads outside the datagram.
DnsError DNSC_decodeResponse(const uint8_t *pData, int len, DnsSubKind kind, DnsDecoded *pOut);

// A random value 0..32767 for dnsSrvSort; tests give a fixed sequence.
typedef uint32_t (*DnsRandomFn)(void *pUser);
// RFC 2782: priority ascending, then within each priority a weighted random order (a
// record of weight 0 is taken only when no positive weight is left). NULL: OpenSSL's RNG.
void dnsSrvSort(DnsSrvRecord *pRecords, int count, DnsRandomFn pRandom = nullptr,
                void *pUser = nullptr);

#endif
