// SipTrnsp: the SIP transport. Messages of the transaction layer become bytes on TCP, TLS or
// UDP sockets of the socket handler, and received bytes become checked SIP messages. Holds
// the socket map, the per-connection queues, destination resolution and the keep-alives.
#ifndef SIP_SIPTRNSP_H
#define SIP_SIPTRNSP_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "netaddrtab.h"
#include "netmsgs.h"
#include "sipframe.h"
#include "sipintconfig.h"
#include "sipmsg.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"
#include "stunlib.h"
#include "yvos_log.h"

#define SIPTRNSP_CLIENT_ENTRIES (SIPTRANS_INSTANCES / 2)                        // 12
#define SIPTRNSP_SOCKMAP_SIZE (SIPTRNSP_CLIENT_ENTRIES + SIPTRNSP_LISTEN_ADDRS) // 18
#define MAX_SIP_MSG_QUEUE_ITEMS (SIPTRANS_INSTANCES / 2)                        // 12
#define SIPTRNSP_MAX_ENTRY_QUEUE (SIPTRANS_INSTANCES / 4)                       // 6
#define SIPTRNSP_RECV_BUF 5120
#define SIPTRNSP_ENCODE_BUF 20000
#define SIPTRNSP_FLOWS 4
#define SIPTRNSP_HOST_LEN 256
#define SIPTRNSP_DEFAULT_CONNECT_TIMEOUT 25
#define SIPTRNSP_COUNTDOWN_TICKS 3000
#define SIPTRNSP_COUNTDOWN_STEP 30
#define SIPTRNSP_IDLE_CLOSE_IN 900
#define SIPTRNSP_KEEPALIVE_CLOSE_IN 3600
#define SIPTRNSP_REUSE_IDLE_MS 12000
#define SIPTRNSP_MAX_NAPTR 20

// Listen address slots.
enum {
  SIPTRNSP_LISTEN_V4_UDP,
  SIPTRNSP_LISTEN_V4_TCP,
  SIPTRNSP_LISTEN_V4_TLS,
  SIPTRNSP_LISTEN_V6_UDP,
  SIPTRNSP_LISTEN_V6_TCP,
  SIPTRNSP_LISTEN_V6_TLS
};

typedef enum SIP_SOCK_STATE {
  SIP_SOCK_FREE = 0,
  SIP_SOCK_ALLOCATED = 1,
  SIP_SOCK_CONNECTING = 2,
  SIP_SOCK_INUSE = 3,
  SIP_SOCK_CLOSEWAIT = 4,
  SIP_SOCK_CLOSED = 5
} SIP_SOCK_STATE;

typedef enum SIP_SOCK_TYPE {
  SIP_SOCK_UNDEF = 0,
  SIP_SOCK_TCP_INCO = 1,
  SIP_SOCK_TCP_OUTG = 2,
  SIP_SOCK_TLS_INCO = 3,
  SIP_SOCK_TLS_OUTG = 4,
  SIP_SOCK_PROXY = 5,
  SIP_SOCK_SERV_UDP = 6,
  SIP_SOCK_SERV_TCP = 7,
  SIP_SOCK_SERV_TLS = 8
} SIP_SOCK_TYPE;

typedef enum SIP_QITEM_TYPE {
  SIP_QITEM_FREE = 0,
  SIP_QITEM_ADDED = 1,
  SIP_QITEM_DNS_SRV = 2,
  SIP_QITEM_DNS_A = 3,
  SIP_QITEM_DNS_NAPTR = 4,
  SIP_QITEM_CONNECT = 5,
  SIP_QITEM_READY = 6
} SIP_QITEM_TYPE;

typedef struct SipNaptrRecord {
  uint16_t order;
  uint16_t preference;
  char flags[SIPTRNSP_HOST_LEN];
  char service[SIPTRNSP_HOST_LEN];
  char replacement[SIPTRNSP_HOST_LEN];
} SipNaptrRecord;

// Bindings a registration left behind (see SipTrnspPriv::stale).
#define SIPTRNSP_STALE_PORTS 8
typedef struct SipTrnspStaleBindings {
  int32_t ports[SIPTRNSP_STALE_PORTS];
  uint8_t count;
  uint8_t sent;       // the first `sent` went out in the REGISTER below
  uint32_t cseq;      // its CSeq number
  uint64_t callIdKey; // and its Call-ID's hash
} SipTrnspStaleBindings;

typedef struct SIP_QITEM {
  struct SIP_QITEM *pNext;
  int32_t eType;
  SipMsg msg;
  int32_t transId;
  int32_t tuCookie;
  int32_t transport; // SipTransport
  int32_t DstPort;
  int32_t DstPortURI;
  NetAddrTab dest;
  int32_t destIndex;
  uint8_t bSecureOnly;
  int32_t dnsQueryId;
  char host[SIPTRNSP_HOST_LEN];
  SipNaptrRecord naptr[SIPTRNSP_MAX_NAPTR];
  int32_t naptrCount;
  int32_t naptrPos;
  uint8_t bFellBack; // one TLS to TCP fall-back per item
} SIP_QITEM;

typedef struct SipQueue {
  SIP_QITEM *pHead;
  SIP_QITEM *pTail;
  int32_t count;
} SipQueue;

// dwGlobal of an entry the socket handler knows nothing of.
#define NET_GLOBAL_SOCKET_ID_UNDEF (-1)

typedef struct SipSocketId {
  int32_t dwLocal;
  int32_t dwGlobal;
} SipSocketId;

typedef struct SIP_SOCK_MAP_ENTRY {
  SipSocketId SocketId;
  int32_t state;
  NetAddr local;
  int32_t localPort;
  NetAddr remote;
  int32_t type;
  uint32_t lastPacketMs;
  int32_t closeIn;
  SipPartialDecoder decoder;
  SipMsg decodeMsg;
  uint8_t bSecure;
  uint8_t bVerified;
  char cipher[65];
  char tlsPeerName[128];
  uint8_t recvBuf[SIPTRNSP_RECV_BUF];
  char encodeBuf[SIPTRNSP_ENCODE_BUF];
  SipQueue queue;
  int32_t highWater;
  int32_t fullCount;
  SIP_QITEM *pInProgress;
  // The connection carries a registration: the registrar reaches us over it, so it is never
  // aged out, and its loss is told to SipReg instance regInstance.
  uint8_t bRegFlow;
  uint8_t regInstance;
  // Nothing more is read from it: it is closed once the answers queued on it are written.
  uint8_t bCloseWhenWritten;
  // Reading stopped while the answers queued on it filled its queue: bytes heldFrom to heldTo
  // of recvBuf are still to be read, and the socket handler gets its Read_Res only then.
  uint8_t bReadHeld;
  uint32_t heldFrom;
  uint32_t heldTo;
  NetAddr heldSrc;
} SIP_SOCK_MAP_ENTRY;

typedef struct SipSockMap {
  SIP_SOCK_MAP_ENTRY *aEntries;
  int32_t *aTransUsageMap;
  uint16_t uniquifier;
} SipSockMap;

typedef struct SIP_KEEPALIVE_FLOW {
  int32_t index;
  NetAddr proxyAddr;
  uint8_t bSecure;
  uint32_t outstanding;
  int32_t reserved;
  int32_t interval;
  uint8_t bEnabled;
  uint8_t bExpectPong;
  uint32_t pongTimer;
  uint32_t pingTimer;
  StunAddress firstMapped;
  StunMsgId transId;
} SIP_KEEPALIVE_FLOW;

typedef struct SipTrnspStats {
  uint32_t decodeErrors;
  uint32_t fatalDecodeErrors;
  uint32_t incompleteUdp;
  uint32_t decodedOk;
  uint32_t mandatoryFailures;
  uint32_t qAllocs;
  uint32_t qAllocOk;
  uint32_t qAllocFailed;
  uint32_t qFrees;
  uint32_t qLowestFree;
} SipTrnspStats;

typedef struct SipTrnspPriv {
  StateJob job;
  LogModule *pLog;
  FsmAddr sockHandlerAddr;
  FsmAddr upperAddr;
  FsmAddr dnsAddr;
  FsmAddr regAddr;
  int32_t clientEntries;
  int32_t sockMapSize;
  int32_t dnsQueryCounter;
  SipSockMap SockMap;
  uint8_t bOutboundEnabled;
  char outboundProxy[SIP_MAX_OUTBOUND_PROXIES][SIP_OUTBOUND_PROXY_LEN];
  NetAddr listenAddrs[SIPTRNSP_LISTEN_ADDRS];
  SIP_SOCK_MAP_ENTRY *pUdpServerV4;
  SIP_SOCK_MAP_ENTRY *pUdpServerV6;
  int32_t defaultTransport;
  uint8_t bTlsMutualAuth;
  uint8_t bTlsVerifyOut;
  char tlsCertificate[129];
  char tlsCipherList[65];
  int32_t pendingListens;
  FsmAddr listenReplyAddr;
  ServerProps serverProps;
  int32_t addressType;
  uint32_t countDownTimer;
  char privateKeyPassword[33];
  char privateKeyFile[129];
  char trustedCaFile[257];
  char tlsCommonName[257];
  SipTrnspStats stats;
  SipQueue dnsQueue;
  SipQueue freeQueue;
  SIP_QITEM *freeQueueElements;
  SIP_KEEPALIVE_FLOW flows[SIPTRNSP_FLOWS];
  int32_t connectTimeout;
  uint8_t bCryptoSupport;
  int32_t sentByPort;
  // Per SipReg instance: the Contact port of the binding last registered, and those left
  // behind when REGISTERs went out over new connections. Each REGISTER removes them all with
  // expires=0; the ones it carried are forgotten once the registrar answers it with a 2xx.
  int32_t regContactPort[SIP_MAX_OUTBOUND_PROXIES];
  SipTrnspStaleBindings stale[SIP_MAX_OUTBOUND_PROXIES];
} SipTrnspPriv;

void SipTrnsp_init(FsmContext *ctx, SipTrnspPriv *p);
void SipTrnsp_destruct(FsmContext *ctx, SipTrnspPriv *p);

// ---- shared between the transport's files
int sipTrnspDefaultPort(int transport);
int sipTrnspTransportOfConfig(const SipTrnspPriv *p);
int sipTrnspTransportOfText(const char *pText);
NetProto sipTrnspProtoOf(int transport);
const char *sipTrnspTransportName(int transport);
void sipTrnspSendRej(FsmContext *ctx, SipTrnspPriv *p, int32_t transId, int32_t cause,
                     const NetAddr *pAddr);
void sipTrnspFreeItem(SipTrnspPriv *p, SIP_QITEM *pItem);
SIP_QITEM *sipTrnspAllocItem(SipTrnspPriv *p);
void sipTrnspQueuePush(SipQueue *q, SIP_QITEM *pItem);
SIP_QITEM *sipTrnspQueuePop(SipQueue *q);
bool sipTrnspQueueRemove(SipQueue *q, SIP_QITEM *pItem);
const NetAddr *sipTrnspListenAddr(const SipTrnspPriv *p, int family, int transport);
// Routes an item: resolves its destination when it has none, else fetches its socket. The
// item is answered and freed when routing fails.
void sipTrnspRoute(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *pItem);
// Moves an item to its next destination or transport; false when none is left.
bool SIPTRNSP_updateDestAddrOrTrnsp(SipTrnspPriv *p, SIP_QITEM *pItem);

// Socket map.
void sipTrnspSockMapInit(SipTrnspPriv *p);
SIP_SOCK_MAP_ENTRY *sipTrnspFindByLocalId(SipTrnspPriv *p, int32_t localId);
SIP_SOCK_MAP_ENTRY *sipTrnspFindByGlobalId(SipTrnspPriv *p, int32_t globalId);
SIP_SOCK_MAP_ENTRY *sipTrnspFindByRemote(SipTrnspPriv *p, const NetAddr *pDst, bool bTls);
void sipTrnspFreeEntry(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *pEntry);
// Frees every client entry on purpose (reset, reconfiguration, closing the listeners): no
// registration is told its connection was lost. With bUnusedOnly, entries a transaction uses
// stay.
void sipTrnspFreeClients(FsmContext *ctx, SipTrnspPriv *p, bool bUnusedOnly);
void sipTrnspFetchSocket(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *pItem);
void sipTrnspWriteNext(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *pEntry);
void sipTrnspMapTrans(SipTrnspPriv *p, int32_t transId, int32_t localId);
void sipTrnspUnmapTrans(SipTrnspPriv *p, int32_t transId);
bool sipTrnspEntryUsed(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *pEntry);
int32_t sipTrnspEntryIndex(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *pEntry);
void sipTrnspSockOpts(SIP_SOCK_MAP_ENTRY *pEntry, SockOpts *pOpts);
bool sipTrnspFixVia(SipTrnspPriv *p, SIP_QITEM *pItem, const NetAddr *pDst);
void sipTrnspFixContact(SipTrnspPriv *p, SipMsg *pMsg, int transport, const NetAddr *pDst);
void sipTrnspSocketEvent(FsmContext *ctx, SipTrnspPriv *p);
void sipTrnspCountDown(FsmContext *ctx, SipTrnspPriv *p);
void sipTrnspDialogsTerm(SipTrnspPriv *p);
void sipTrnspDumpSockMap(SipTrnspPriv *p);

// Receiving.
void sipTrnspReadInd(FsmContext *ctx, SipTrnspPriv *p, const NET_READ_IND *pInd);
// Reads on from where a held read stopped (a write on the connection completed).
void sipTrnspResumeRead(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e);
// Checks one decoded message (the upper layer gets it, or it is answered or dropped). False for
// a request that could be neither passed up nor answered (no Via to answer by).
bool sipTrnspCheckAndPassUp(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *pEntry,
                            SipMsg *pMsg, const NetAddr *pSrc);

// DNS answers.
void sipTrnspDnsCnf(FsmContext *ctx, SipTrnspPriv *p, void *pMsg);
void sipTrnspDnsRej(FsmContext *ctx, SipTrnspPriv *p, void *pMsg);

// Keep-alives.
void sipTrnspFlowsInit(SipTrnspPriv *p);
void sipTrnspConfigurePings(FsmContext *ctx, SipTrnspPriv *p,
                            const SipTrnspConfigureKeepAlivePings *c);
void sipTrnspPingTimeout(FsmContext *ctx, SipTrnspPriv *p, uint32_t flow);
void sipTrnspPongTimeout(FsmContext *ctx, SipTrnspPriv *p, uint32_t flow);
void sipTrnspWhiteSpaceAll(FsmContext *ctx, SipTrnspPriv *p);
void sipTrnspSendWhiteSpace(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *pEntry,
                            const char *pText);
void sipTrnspStunReceived(FsmContext *ctx, SipTrnspPriv *p, const NetAddr *pSrc,
                          const uint8_t *pData, uint32_t len);
void sipTrnspDataOnProxy(FsmContext *ctx, SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *pEntry);
void sipTrnspFlowEntryFreed(FsmContext *ctx, SipTrnspPriv *p, const NetAddr *pRemote);
// The Call-ID key the bindings left behind are matched by.
uint64_t sipTrnspTextKey(const char *pText);
// A 2xx to a REGISTER: the bindings left behind that it removed are forgotten.
void sipTrnspStaleRemoved(SipTrnspPriv *p, const SipMsg *pResponse);
int32_t sipTrnspFlowOfAddr(const SipTrnspPriv *p, const NetAddr *pAddr);
void sipTrnspConnectionLost(FsmContext *ctx, SipTrnspPriv *p, int32_t flow);

#endif
