// Connection handler (connhandler, one instance, the only species of process "FsmConn"):
// the media sockets. UDP ports allocated in ranges for RTP and RTCP, optionally each with a
// TURN relay, TCP and UDP connections for BFCP, binding a connection to its remote address,
// sending and receiving packets for the media pipeline, and keep-alives for connections
// without ICE. Other threads reach it through the posting functions below; received media
// goes to the media side's data callbacks on the protocol thread.
#ifndef CONNHANDLER_CONNHANDLER_H
#define CONNHANDLER_CONNHANDLER_H

#include <cstdint>
#include <deque>

#include "fsm.h"
#include "netaddr.h"
#include "socklib.h"
#include "stunclient.h"
#include "yvos_log.h"

static_assert(CONN_Allocate_Turn_Socket == 0x9000du && CONN_Port_Alloc_Complete == 0x9001fu,
              "CONN ids as the name table gives them");

#define CONN_MAX_CONNECTIONS 100
#define CONN_SOCKETS 1000
#define CONN_STUN_SESSIONS 100
#define CONN_STUN_SOFTWARE "zuna"
#define CONN_MAX_PACKET 4084
#define CONN_BUF_SIZE 5120
#define CONN_ADDR_TEXT_SIZE 100
#define CONN_TURN_USER_SIZE 80
#define CONN_TURN_PASSWORD_SIZE 80
#define CONN_MAX_PORTS 20
// Busy ports one allocation steps over before it gives up.
#define CONN_MAX_BUSY_PORTS_STEPPED 50
#define CONN_LOCAL_ID_OFFSET 42
#define CONN_TURN_TIMER_TICKS 5
#define CONN_KEEPALIVE_TICKS 2000
#define CONN_CONNECT_TIMEOUT_SECS 10
// Media sockets' kernel buffers: a key frame's burst of datagrams must fit while the
// protocol thread is busy elsewhere.
#define CONN_RECV_BUF_SIZE 1048576
#define CONN_SEND_BUF_SIZE 1048576
// Datagrams lost on a connection are logged at most this often.
#define CONN_DROP_LOG_INTERVAL_US 1000000
// Room left in front of a packet in the send buffer, so a relay can wrap it in place.
#define CONN_SEND_HEADROOM 36
#define CONN_MAX_PEERS 6

typedef struct TurnAllocResult {
  int32_t connId;
  int32_t connId2;
  char relayed[CONN_ADDR_TEXT_SIZE];   // ip:port, empty without a relay
  char reflexive[CONN_ADDR_TEXT_SIZE]; // ip:port, empty without a relay
  struct TurnAllocResult *pNext;
} TurnAllocResult;

// The list (NULL when the allocation failed) belongs to the handler; copy what is needed.
typedef void (*ConnAllocCb)(void *pUserData, const TurnAllocResult *pList);
typedef void (*ConnDataCb)(void *pUserData, int32_t dataCbId, int32_t connId, const uint8_t *pData,
                           uint32_t len);
typedef void (*ConnClearDoneCb)(int32_t dataCbId, int32_t connId);

typedef struct ConnCallbacks {
  ConnAllocCb allocCb;
  ConnDataCb dataCb;
} ConnCallbacks;

// Payloads of the CONN messages.
typedef struct CONN_CONNECTION_REQ {
  int32_t connId;
  int32_t localPort;
  NetAddr remote;
  uint8_t bTcp;
  uint8_t bServer;
} CONN_CONNECTION_REQ;

typedef struct CONN_CONNID {
  int32_t connId;
} CONN_CONNID;

typedef struct CONN_CONNECTION_IND {
  int32_t dwLocal;
  int32_t dwGlobal;
  NetAddr peer;
} CONN_CONNECTION_IND;

typedef struct CONN_CONNECTION_RES {
  int32_t localId;
  int32_t dwGlobal;
  int32_t connId;
} CONN_CONNECTION_RES;

typedef struct CONN_TERMINATE_REQ {
  int32_t allocId;
} CONN_TERMINATE_REQ;

typedef struct CONN_PACKET {
  int32_t connId;
  uint8_t data[CONN_MAX_PACKET];
  uint32_t len;
} CONN_PACKET;

typedef struct CONN_CONFIG_REQ {
  char localIp[CONN_ADDR_TEXT_SIZE];
  char turnServer[CONN_ADDR_TEXT_SIZE];
  char turnUser[CONN_TURN_USER_SIZE];
  char turnPassword[CONN_TURN_PASSWORD_SIZE];
} CONN_CONFIG_REQ;

typedef struct CONN_ALLOCATE_TURN_SOCKET {
  void *pAllocUserData;
  int32_t allocId;
  int32_t nPorts;
  int32_t rangeMin;
  int32_t rangeMax;
  ConnAllocCb allocCb;
  ConnDataCb dataCb;
} CONN_ALLOCATE_TURN_SOCKET;

typedef struct CONN_BIND_CONN_TO_REMOTE {
  int32_t connId;
  char remote[CONN_ADDR_TEXT_SIZE];
} CONN_BIND_CONN_TO_REMOTE;

typedef struct CONN_SET_DATA_CB {
  void *pUserData;
  int32_t dataCbId;
  int32_t connId;
  int32_t zero;
  ConnDataCb dataCb;
} CONN_SET_DATA_CB;

typedef struct CONN_CLEAR_DATA_CB {
  int32_t dataCbId;
  int32_t connId;
  int32_t zero1;
  int32_t zero2;
  ConnClearDoneCb done;
} CONN_CLEAR_DATA_CB;

typedef struct CONN_UDP_SENDTO_REQ {
  int32_t connId;
  uint8_t data[CONN_MAX_PACKET];
  uint32_t len;
  char dest[CONN_ADDR_TEXT_SIZE];
} CONN_UDP_SENDTO_REQ;

typedef struct CONN_SET_PEER_TURN_PERMISSION_REQ {
  NetAddr peers[CONN_MAX_PEERS];
  int32_t count;
  int32_t connId;
} CONN_SET_PEER_TURN_PERMISSION_REQ;

typedef struct CONN_RELEASE_TURN_ALLOCATION_REQ {
  int32_t connId;
  NetAddr peer;
} CONN_RELEASE_TURN_ALLOCATION_REQ;

#define CONN_ICE_TEXT_SIZE 257
// Largest connectivity check forwarded to the ICE process; a larger one is dropped.
#define CONN_ICE_RAW_SIZE 1280
static_assert(ICE_STUN_Binding_Request_Ind == 0xa0006u && ICE_STUN_Binding_Cnf == 0xa0007u,
              "ICE ids as the name table gives them");

typedef struct CONN_SEND_STUN_BINDING_REQ {
  int32_t connId; // the local port, three times
  int32_t connId2;
  int32_t connId3;
  NetAddr dest;
  NetAddr src;
  int32_t componentId;
  uint8_t bUseRelay;
  char username[CONN_ICE_TEXT_SIZE];
  char password[CONN_ICE_TEXT_SIZE];
  uint32_t priority;
  uint8_t bUseCandidate;
  uint8_t bControlling;
  uint64_t tieBreaker;
  StunMsgId transId;
} CONN_SEND_STUN_BINDING_REQ;

typedef struct CONN_SEND_STUN_BINDING_RESP {
  int32_t connId;
  int32_t connId2;
  StunMsgId transId;
  char username[CONN_ICE_TEXT_SIZE];
  char password[CONN_ICE_TEXT_SIZE];
  NetAddr mapped;
  NetAddr dest;
  uint8_t bViaRelay;
  uint16_t errorCode; // 0 or 200: success response; else an error response with this code
} CONN_SEND_STUN_BINDING_RESP;

typedef struct CONN_CANCEL_STUN_BINDING_REQ {
  StunMsgId transId;
} CONN_CANCEL_STUN_BINDING_REQ;

typedef struct CONN_ICE_PASSWORD_CHANGE_REQ {
  int32_t key;
  char password[CONN_ICE_TEXT_SIZE];
} CONN_ICE_PASSWORD_CHANGE_REQ;

typedef struct ICE_STUN_BINDING_REQUEST_IND {
  int32_t connId;
  int32_t sockId;
  char username[CONN_ICE_TEXT_SIZE];
  uint32_t priority;
  uint8_t bUseCandidate;
  uint8_t bControlling;
  uint8_t bControlled;
  uint64_t tieBreaker;
  uint8_t bViaRelay;
  StunMsgId transId;
  NetAddr src;
  NetAddr dst;
  int32_t componentId;
  // The check as received, for its MESSAGE-INTEGRITY.
  uint16_t rawLen;
  uint8_t raw[CONN_ICE_RAW_SIZE];
} ICE_STUN_BINDING_REQUEST_IND;

typedef struct ICE_STUN_BINDING_CNF {
  int32_t words[3]; // conn id, STUN session, requesting ICE instance
  uint16_t code;
  StunMsgId transId;
  NetAddr respSrc;
  NetAddr reqSrc;
  NetAddr mapped;
} ICE_STUN_BINDING_CNF;

typedef struct StunSession {
  bool bInUse;
  int32_t connId;
  FsmAddr requester;
  StunMsgId transId;
  char password[256];
  int32_t slot;
  int32_t stunInst;
  StunCallBackData result;
} StunSession;

typedef struct ConnEntry {
  uint8_t bInUse;
  int32_t connId;
  int32_t allocId;
  int32_t dwLocal;
  int32_t dwGlobal;
  NetAddr local;
  NetAddr remote;
  NetProto proto;
  uint8_t bServer;
  int32_t iceOwner; // 1 + the ICE instance that checks on this connection; 0 unknown (instance 0)
  uint8_t recvBuf[CONN_BUF_SIZE];
  uint8_t sendBuf[CONN_BUF_SIZE];
  uint32_t lastSendLen;
  uint8_t bTurn;
  RtpTurnState *pTurnState;
  uint8_t bChannelBound;
  uint8_t bRelayEnabled;
  ConnAllocCb allocCb;
  ConnDataCb dataCb;
  FsmAddr owner;
  void *pDataUserData;
  void *pAllocUserData;
  int32_t dataCbId;
  int32_t rangeMin;
  int32_t rangeMax;
  uint8_t bReopening;
  // Place of the port in its allocation: slots 2k and 2k + 1 are the RTP and RTCP ports of a
  // pair, a last odd slot a port of its own.
  int32_t allocSlot;
  // Left its allocation (its pair moved on): closed once open, reported to nobody.
  uint8_t bLeaving;
  // Datagrams lost to the socket's buffers as last logged, and when.
  uint64_t loggedSendDrops;
  uint64_t loggedRecvDrops;
  int64_t lastDropLogUs;
} ConnEntry;

typedef struct ConnHandlerData {
  StateJob job;
  SockMap map;
  FsmContext *pCtx;
  LogModule *pLog;
  FsmAddr self;
  uint32_t turnTimer;
  uint32_t keepAliveTimer;
  ConnEntry sessions[CONN_MAX_CONNECTIONS];
  bool bSessionsFreed;
  StunSession stunSessions[CONN_STUN_SESSIONS];
  // The allocation in progress: each slot's result once its port is ready, and the list handed
  // to the allocation callback, in slot order.
  TurnAllocResult slotResults[CONN_MAX_PORTS];
  bool slotRecorded[CONN_MAX_PORTS];
  TurnAllocResult *pResults;
  int32_t allocId;
  int32_t portsRequested;
  int32_t portsOutstanding;
  void *pAllocUserData;
  ConnAllocCb allocCb;
  bool bAllocFailed;
  int32_t busyPortsStepped; // busy ports the allocation stepped over (a pair counts once)
  // Allocation requests that came while one was in progress.
  std::deque<MsgBuf *> *pDeferred;
  bool bIceTurnEnabled;
  char turnServer[CONN_ADDR_TEXT_SIZE];
  char turnUser[CONN_TURN_USER_SIZE];
  char turnPassword[CONN_TURN_PASSWORD_SIZE];
  char localIp[CONN_ADDR_TEXT_SIZE];
} ConnHandlerData;

// The machine.
void connhandler_init(FsmContext *ctx, ConnHandlerData *pData);
void connhandler_destruct(FsmContext *ctx, ConnHandlerData *pData);
void connhandler_Active(FsmContext *ctx);
void connhandler_Portalloc(FsmContext *ctx);

// Posting functions: any thread; false when the request was refused or could not be posted.
bool connhandler_allocate_turn_socket(void *pAllocUserData, const ConnCallbacks *pCallbacks,
                                      int32_t allocId, int32_t nPorts, int32_t rangeMin,
                                      int32_t rangeMax);
bool connhandler_bind_conn_to_remote(int32_t connId, const char *pRemote);
bool connhandler_set_data_cb(void *pUserData, int32_t dataCbId, int32_t connId, ConnDataCb cb);
bool connhandler_clear_data_cb(int32_t dataCbId, int32_t connId, ConnClearDoneCb done);
bool connhandler_connection_terminate(int32_t allocId);
// A packet longer than CONN_MAX_PACKET is refused, never cut.
bool connhandler_tcp_packet_send(int32_t connId, const uint8_t *pData, uint32_t len);
bool connhandler_udp_send_to(int32_t connId, const char *pDest, const uint8_t *pData, uint32_t len);
bool connhandler_set_peer_turn_permission(const NetAddr *pPeers, int32_t count, int32_t connId);
bool connhandler_enable_turn(int32_t connId);
bool connhandler_config(const char *pLocalIp, const char *pTurnServer, const char *pUser,
                        const char *pPassword);
// From machines, inside a job.
bool connhandler_channel_bind(FsmContext *ctx, int32_t connId);
bool connhandler_channel_release(FsmContext *ctx, int32_t connId);
bool connhandler_release_turn_allocation(int32_t connId);
bool connhandler_send_stun_keep_alive(int32_t connId);

// A connectivity check received on a media socket, for the ICE process; 0 when the socket
// belongs to no connection.
int connhandler_forward_stun_binding_request(const StunBindReqStruct *pReq, int32_t globalSockId,
                                             const NetAddr *pSrc, const uint8_t *pRaw,
                                             uint32_t rawLen);

// The period of the keep-alive of connections without ICE, in hundredths of a second.
void connhandler_set_keepalive_interval(uint32_t ticks);
// Datagrams of the connection lost to its socket's buffers so far, sending (a full send
// buffer) and receiving (a full receive buffer, or too long); any thread. False when the
// connection is unknown.
bool connhandler_get_dropped_datagrams(int32_t connId, uint64_t *pSent, uint64_t *pReceived);
// The running instance (protocol thread), NULL when none.
ConnHandlerData *connhandler_instance(void);

#endif
