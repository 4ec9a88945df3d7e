// TURN client (RFC 5766, and the MS-TURN dialect): one relay allocation per instance,
// long-term authentication, refreshes, permissions, channel bindings, Send indications and
// release. Like the STUN client it is ticked and fed by its owner.
#ifndef TURNCLIENT_H
#define TURNCLIENT_H

#include <cstdint>

#include "stunclient.h"
#include "stunlib.h"

#define TURNCLIENT_MAX_THREAD_CTXS 4
#define TURNCLIENT_MAX_RETRANSMITS 9
#define TURNCLIENT_ADDR_TEXT_SIZE 22 // "255.255.255.255:65535" and the NUL
#define TURNCLIENT_IP_TEXT_SIZE 16
#define TURNCLIENT_MAX_USERNAME 81
#define TURNCLIENT_MAX_PASSWORD 61
#define TURNCLIENT_MAX_PEERS 10
#define TURNCLIENT_DEFAULT_PORT 3478
#define TURNCLIENT_REQ_BUF_SIZE 512

// Timers, in ms.
#define TURNCLIENT_PERMISSION_REFRESH_MS 240000
#define TURNCLIENT_CHANNEL_REFRESH_MS 180000
#define TURNCLIENT_KEEPALIVE_MS 15000
#define TURNCLIENT_RELEASE_RETRANS_MS 150
#define TURNCLIENT_RELEASE_RESENDS 2

// Room before the data of a Send indication: header, XOR-PEER-ADDRESS, DATA header.
#define TURN_SEND_IND_HDR_SIZE 36

enum TurnResult {
  TurnResult_AllocOk = 0,
  TurnResult_AllocFailNoAnswer = 2,
  TurnResult_AllocUnauthorised = 3,
  TurnResult_CreatePermissionOk = 4,
  TurnResult_CreatePermissionNoAnswer = 6,
  TurnResult_AllocFailAllocationMismatch = 7, // 486
  TurnResult_CreatePermissionFail = 8,
  TurnResult_ChanBindOk = 9,
  TurnResult_ChanBindFail = 10,
  TurnResult_ChanBindFailNoanswer = 11,
  TurnResult_SetActiveDestOk = 12,
  TurnResult_SetActiveDestFail = 13,
  TurnResult_SetActiveDestFailNoAnswer = 14,
  TurnResult_RefreshFail = 15,
  TurnResult_RefreshFailNoAnswer = 16,
  TurnResult_RelayReleaseComplete = 17,
  TurnResult_RelayReleaseFailed = 18,
  TurnResult_MalformedRespWaitAlloc = 20,
};

// The owner's result record, filled before the result callback runs.
typedef struct TurnCallBackData {
  int turnResult; // TurnResult
  char activeTurnServerAddr[TURNCLIENT_ADDR_TEXT_SIZE];
  char rflxAddr[TURNCLIENT_IP_TEXT_SIZE];
  int rflxPort;
  char relAddr[TURNCLIENT_IP_TEXT_SIZE];
  int relPort;
} TurnCallBackData;

typedef void (*TurnCbFunc)(void *pUserData, TurnCallBackData *pData);

bool TurnClientInit(int threadCtx, int maxInstances, int tickPeriodMs, StunInfoFunc logFunc,
                    bool threadSafe, const char *pSoftware);

// Frees the context's instances (the runtime's tear-down); the context can be set up again.
void TurnClientDestroy(int threadCtx);

// Starts an allocation on the server ("a.b.c.d:port"; without a port, or with port 0, 3478).
// Returns the instance or -1. pRetransTable: ms ended by 0, at most 9, NULL for the default.
int TurnClientStartAllocateTransaction(int threadCtx, void *pUserData, const char *pServerAddr,
                                       const char *pUserName, const char *pPassword,
                                       int connectionId, StunSendFunc sendFunc,
                                       const int *pRetransTable, TurnCbFunc resultCb,
                                       TurnCallBackData *pResult, bool msTurn);

// Installs permissions for 1 to 10 peers ("a.b.c.d:port"); false when refused.
bool TurnClientCreatePermission(int threadCtx, int inst, int numPeers, const char *const *pPeers);

// Binds a channel (0x4000-0x7FFF) to a peer ("a.b.c.d:port"); false when refused.
bool TurnClientChannelBind(int threadCtx, int inst, uint16_t channelNumber, const char *pPeer);

// Releases the allocation (Refresh with LIFETIME 0).
bool TurnClientDeAllocate(int threadCtx, int inst);

// Runs the timers of every instance by one tick period.
void TurnClientHandleTick(int threadCtx);

// Hands a decoded response to the instance (or, with -1, the instance whose last request
// has the message's transaction id); returns the instance or -1.
int TurnClientHandleIncResp(int threadCtx, int inst, const StunMessage *pMsg);

// The server address text ("a.b.c.d:port") into pOut (TURNCLIENT_ADDR_TEXT_SIZE bytes).
bool TurnClientGetActiveTurnServerAddr(int threadCtx, int inst, char *pOut);

// Wraps data for the peer ("a.b.c.d", port separate) in a Send indication, or in MS-TURN
// mode a Send request. With pData NULL the data already stands in pBuf after the headers.
// Returns the encoded length, 0 on failure.
uint32_t TurnClientEncodeSendInd(uint8_t *pBuf, const uint8_t *pData, uint32_t bufLen,
                                 uint32_t dataLen, const char *pPeerAddr, uint16_t peerPort,
                                 bool msTurn, int threadCtx, int inst);

// Room an MS-TURN Send request needs before its data.
int TurnClientGetSendReqHdrSize(int threadCtx, int inst);

#endif
