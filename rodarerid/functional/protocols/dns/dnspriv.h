// The DNS service (DNS) and its clients (DNSC): instance records and the internal messages
// between them.
#ifndef DNS_DNSPRIV_H
#define DNS_DNSPRIV_H

#include <cstdint>

#include "dns.h"
#include "dnscodec.h"
#include "fsm.h"
#include "yvos_log.h"

#define DNS_CACHE_SIZE 200
#define DNS_NEGATIVE_TTL_SECS 300
#define DNS_RETRANS_TICKS 300 // hundredths of a second
#define DNS_MAX_ATTEMPTS 2
#define DNS_LOCAL_PORT_BASE 10000
#define DNS_MAX_SUBQUERIES 20

// Payload of DNSINT_HostByName_Req: the user's request and the server to ask.
typedef struct DnsIntHostByNameReq {
  DnsHostByNameReq req;
  NetAddr server;
  uint32_t serial; // the look-up; echoed in the answer
} DnsIntHostByNameReq;

// Payload of DNSINT_HostByName_Cnf: the answer with each address's and record's TTL.
typedef struct DnsIntHostByNameCnf {
  FsmAddr requester;
  int32_t queryId;
  NetAddr addrs[DNS_MAX_ADDRS];
  uint32_t addrTtl[DNS_MAX_ADDRS];
  int32_t hits;
  DnsNaptrBlock naptr;
  uint32_t naptrTtl[DNS_MAX_RECORDS];
  uint32_t serial;
} DnsIntHostByNameCnf;

// Payload of DNSINT_HostByName_Rej.
typedef struct DnsIntHostByNameRej {
  DnsHostByNameRej rej;
  uint32_t serial;
} DnsIntHostByNameRej;

// Payload of DNSC_Config_Req.
typedef struct DnscConfig {
  char searchDomain[DNS_NAME_SIZE];
  int32_t dscp;
  int32_t protocol;
  int32_t localPort; // 0: any
  uint32_t round;    // echoed in DNSC_Config_Cnf and _Rej
} DnscConfig;

// ---- DNS

#define DNS_SLOT_FREE 0
#define DNS_SLOT_ACTIVE 1
#define DNS_SLOT_ABANDONED 2 // answered already; the client's late answer is dropped

typedef struct DnsClientSlot {
  uint8_t state;
  uint32_t serial; // which look-up
  DnsHostByNameReq req;
} DnsClientSlot;

typedef struct DnsCacheEntry {
  uint8_t used;
  uint16_t queryType;
  char name[DNS_NAME_SIZE]; // normalised
  int32_t count;
  NetAddr addrs[DNS_MAX_ADDRS];
  uint32_t addrTtl[DNS_MAX_ADDRS];
  DnsError error;        // DNS_ERR_OK for a positive entry
  DnsNaptrBlock *pNaptr; // NULL when the answer had no records
  uint32_t naptrTtl[DNS_MAX_RECORDS];
  uint32_t storedMs;
} DnsCacheEntry;

typedef struct DnsPriv {
  StateJob job;
  LogModule *pLog;
  FsmAddr owner;
  int32_t clientCount;
  int32_t cfgAsked;
  int32_t cfgOk;
  int32_t cfgBad;
  int32_t forceIdleAnswers;
  uint32_t serial;   // of look-ups
  uint32_t cfgRound; // of configurations
  DnsClientSlot slots[DNS_NUM_CLIENTS];
  DnsConfig cfg;
  DnsCacheEntry cache[DNS_CACHE_SIZE];
} DnsPriv;

void DNS_init(FsmContext *ctx, DnsPriv *pData);
void DNS_destruct(FsmContext *ctx, DnsPriv *pData);
// The cache key of a name: a name without a dot gets "." and the search domain; lower case.
void dnsNormaliseName(const char *pName, const char *pDomain, char *pOut, size_t size);

// ---- DNSC

typedef struct DnsSubQuery {
  char name[DNS_NAME_SIZE];
  DnsSubKind kind;
  int32_t port;    // SRV port for the addresses, -1 for none
  uint32_t ttlCap; // the SRV record's TTL, or no cap
} DnsSubQuery;

typedef struct DnscPriv {
  StateJob job;
  LogModule *pLog;
  DnscConfig cfg;
  uint8_t bConfigured;
  FsmAddr owner;
  FsmAddr requester;
  DnsHostByNameReq req;
  uint32_t serial;
  NetAddr server;
  uint8_t bServerDone; // asked and failed, or timed out: skipped for this look-up
  uint16_t txId;
  int32_t attempts;
  DnsSubQuery subs[DNS_MAX_SUBQUERIES];
  int32_t subCount;
  int32_t subIndex;
  NetAddr results[DNS_MAX_ADDRS];
  uint32_t resultTtl[DNS_MAX_ADDRS];
  int32_t resultCount;
  DnsNaptrBlock naptr;
  uint32_t naptrTtl[DNS_MAX_RECORDS];
  DnsError error;
  int32_t localId;    // our id of the current socket, new for every socket
  int32_t sockGlobal; // -1: no socket
  uint8_t bSocketOpen;
  NetAddr local;
  int32_t portInUse; // the local port asked for
  uint32_t timerId;
  uint32_t timerGen;
  uint8_t query[DNS_QUERY_BUFFER_SIZE];
  int32_t queryLen;
} DnscPriv;

void DNSC_init(FsmContext *ctx, DnscPriv *pData);
void DNSC_destruct(FsmContext *ctx, DnscPriv *pData);

extern const SpecOps DNS_specOps;
extern const SpecOps DNSC_specOps;

#endif
