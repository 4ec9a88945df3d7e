// Socket library: non-blocking GIO sockets turned into NET messages for the machine that
// owns the map. A map is used only on the thread of its owner's main context.
#ifndef SOCKHANDLER_SOCKLIB_H
#define SOCKHANDLER_SOCKLIB_H

#include <cstdint>
#include <deque>
#include <gio/gio.h>
#include <openssl/ssl.h>

#include "fsm.h"
#include "netaddr.h"
#include "netmsgs.h"
#include "rtpturn.h"

// Slot status flags.
#define YVNET_SOCK_EVENT_READ 0x001
#define YVNET_SOCK_EVENT_WRITE 0x002
#define YVNET_SOCK_EVENT_ACCEPT 0x004
#define YVNET_SOCK_EVENT_CONNECT 0x008
#define YVNET_SOCK_EVENT_CONNECT_ERR 0x010
#define YVNET_SOCK_WAIT_CONNECT 0x020
#define YVNET_SOCK_WAIT_WRITE 0x040
#define YVNET_SOCK_WAIT_ACCEPT 0x080
#define YVNET_SOCK_WAIT_READ 0x100
#define YVNET_SOCK_WAIT_SSL 0x200

// Socket operation results.
#define YVRET_OK 0
#define YVRET_ERROR (-1)
#define YVRET_AGAIN (-3)
#define YVRET_CLOSED (-4)

#define SOCKLIB_MAX_RECV_BUF 1728
#define SOCKLIB_UDP_BUF_SIZE 65535
#define SOCKLIB_TICK_MS 50
#define SOCKLIB_SSL_HANDSHAKE_SECS 5
#define SOCKLIB_PEERNAME_MAX 128
// Datagram sockets with a datagram handler: datagrams read per recvmmsg call, the room for
// each (a longer one is refused whole, never cut), and the most read per readiness event so
// that the other sources of the context get their turn.
#define SOCKLIB_RECV_BATCH 32
#define SOCKLIB_RECV_BATCH_SLOT 5120
#define SOCKLIB_DRAIN_MAX 512

typedef struct ErrorCount {
  int iLastError;
  int iCount;
  int iThreshold;
} ErrorCount;
void ErrorCount_init(ErrorCount *p);
// True on the 1st, 4th, 16th, 64th ... occurrence of the same error.
bool ErrorCount_shouldPrintError(ErrorCount *p, int error);

typedef struct SockInputBuffer {
  uint8_t *pBuffer;
  uint32_t wSize;
  uint32_t wStored;
} SockInputBuffer;
void SockInputBuffer_messageDone(SockInputBuffer *p, uint32_t wBytesInMessage);
void SockInputBuffer_addStored(SockInputBuffer *p, uint32_t wBytes);

// One queued output: a NET_Write_Req or NET_Send_Req, or the unsent rest of a direct write.
typedef struct SockOutItem {
  MsgBuf *pMsg; // NULL for a direct write's rest
  uint8_t *pOwned;
  uint32_t ownedLen;
} SockOutItem;

// Called on the map's thread for every datagram of a socket, in arrival order; the bytes are
// valid for the call only. The source address is that of the datagram (after TURN screening,
// the relay's peer data).
typedef void (*SockDatagramCB)(void *pUser, int32_t globalId, const uint8_t *pData, uint32_t len,
                               const NetAddr *pSrc);

typedef struct SockEntry {
  int32_t dwLocal;
  int32_t dwGlobal;
  FsmAddr signalFsm;
  FsmAddr inputFsm;
  SockCompleteMsgCB pCompleteMsgCB;
  GSource *pWatch;
  GIOCondition watchCond;
  bool bHandlingInput;
  bool bWaitAcceptRes;
  NetProto eProto;
  bool bClient;
  std::deque<SockOutItem> *pOutQ;
  uint32_t wWritten;
  bool bHasCallerBuffer;
  MsgBuf *pPendingRecv;
  SockInputBuffer input;
  uint32_t wAnnouncedLen;
  uint32_t wAnnouncedConsume; // bytes the announced message takes from the buffer
  int32_t wRecvOffset;
  ErrorCount sendErrors;
  ErrorCount recvErrors;
  int32_t iPendingAtLastRead;
  int32_t iConnectTimeoutSecs;
  GSource *pConnectTimeout;
  int32_t iReadResExpected;
  bool bDeferredFree;
  SSL_CTX *pSslCtx;
  SSL *pSsl;
  bool bHandshaking;
  GSource *pSslTimeout;
  char szPeerName[SOCKLIB_PEERNAME_MAX + 1];
  RtpTurnState turn;
  FsmAddr turnRequester;
  FsmAddr turnOwner;
  NET_HDR turnIds;
  GSocket *pTurnSocket;
  // A failed handshake: input stays off until the owner closes the socket.
  bool bSslFailed;
  // Datagram handler: set, the socket is drained into it whenever it is readable.
  SockDatagramCB pDatagramCB;
  void *pDatagramUser;
  bool bRxqOvfl;      // the kernel reports its drop count with every datagram
  uint32_t rxqOvfl;   // its last report
  uint64_t recvDrops; // lost before we read them, or refused for their size
  uint64_t sendDrops; // direct sends the kernel refused for a full send buffer
} SockEntry;

typedef struct SockListEntry {
  struct SockListEntry *pNext;
  struct SockListEntry *pPrev;
  GSocket *pSocket; // NULL: the slot is free
  uint32_t status;
  int32_t index;
  bool bLinked;
  struct SockMap *pMap;
} SockListEntry;

typedef struct SockMap {
  SockEntry *pEntries;
  int32_t iSize;
  int32_t iNextTry;
  SockListEntry *pSocketListBuf;
  SockListEntry *pActive;
  GMainContext *pMainContext;
  GSource *pTick;
  FsmAddr sender; // (SYSTEM, 0)
  FsmContext *pOwnerCtx;
  uint32_t udpBufSize;
  uint8_t *udpBuf;
  uint8_t *pBatchBuf; // SOCKLIB_RECV_BATCH slots, made with the first datagram handler
  int iWatchPriority; // of the socket watches
} SockMap;

bool socklib_init(SockMap *pMap, int32_t iSize, FsmContext *pOwnerCtx);
// The slot arrays, every entry reset, and the TURN tick on the context (called by
// socklib_init).
void SockMap_init(SockMap *pMap, int32_t iSize, GMainContext *pMainContext);
void socklib_destroy(SockMap *pMap);
// Handles one request; frees it unless it stays queued (NET_Write_Req, NET_Send_Req).
void SOCKLIB_processMessage(SockMap *pMap, FsmContext *ctx, MsgBuf *pMsg);
// Direct sends from the map's thread.
bool SOCKLIB_UdpSendTo(SockMap *pMap, int32_t globalId, uint8_t *pData, uint32_t len,
                       uint32_t offset, const NetAddr *pDest);
// Sends what the socket takes now and queues the rest; true when all was sent or queued.
bool SOCKLIB_TcpWriteTo(SockMap *pMap, int32_t globalId, const uint8_t *pData, uint32_t len);
int socklib_socketRetToYVRet(gssize ret, GError *pError);

GSocketAddress *SOCKLIB_socketAddressFromNetAddr(const NetAddr *pAddr);
bool SOCKLIB_netAddrFromSocketAndAddress(GSocket *pSocket, GSocketAddress *pSockAddr,
                                         NetAddr *pOut);
// The TURN state of a socket (NULL for an unknown id).
RtpTurnState *SOCKLIB_getTurnState(SockMap *pMap, int32_t globalId);
// Hands every datagram of a UDP socket straight to @cb (NULL: back to the flow-controlled
// read into the caller buffer). A datagram announced by NET_Read_Ind before is answered
// first, so the order of the datagrams stays. False for an unknown or stream socket.
bool SOCKLIB_setDatagramHandler(SockMap *pMap, int32_t globalId, SockDatagramCB cb, void *pUser);
// GLib priority of the socket watches made from now on (and of the existing ones).
void SOCKLIB_setWatchPriority(SockMap *pMap, int priority);
// Datagrams lost to the socket's buffers so far; false for an unknown socket.
bool SOCKLIB_getDropCounts(const SockMap *pMap, int32_t globalId, uint64_t *pSendDrops,
                           uint64_t *pRecvDrops);
int32_t SOCKLIB_countSockets(const SockMap *pMap);
void SOCKLIB_dump(const SockMap *pMap, FILE *pOut);

// Socket options.
void SOCKLIB_initSockOpts(SockOpts *pOpts);
void SOCKLIB_setSockOptsCompleteMsgCB(SockOpts *pOpts, SockCompleteMsgCB cb);
void SOCKLIB_setSockOptsLocalAddr(SockOpts *pOpts, const NetAddr *pAddr);
void SOCKLIB_setSockOptsReuseAddr(SockOpts *pOpts, bool bReuse);
void SOCKLIB_setSockOptsRecvBufSize(SockOpts *pOpts, int32_t size);
void SOCKLIB_setSockOptsSendBufSize(SockOpts *pOpts, int32_t size);
void SOCKLIB_setSockOptsBuffer(SockOpts *pOpts, uint8_t *pBuffer, uint32_t size);
void SOCKLIB_setSockOptsRecvOffset(SockOpts *pOpts, int32_t offset);
void SOCKLIB_setSockOptsFsms(SockOpts *pOpts, FsmAddr signalFsm, FsmAddr inputFsm);
void SOCKLIB_copySockOpts(SockOpts *pDst, const SockOpts *pSrc);

// Request functions (inside a job).
bool SOCKLIB_sendConnectReq(FsmContext *ctx, FsmAddr handler, int32_t localId,
                            const NetAddr *pRemote, int32_t timeoutSecs, const SockOpts *pOpts);
bool SOCKLIB_sendListenReq(FsmContext *ctx, FsmAddr handler, int32_t localId, const NetAddr *pLocal,
                           const SockOpts *pOpts);
bool SOCKLIB_sendWriteReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, const uint8_t *pData,
                          uint32_t len, const NetAddr *pDest);
// pBuf from fsm_getBuf with room for the 52-byte block, the offset and the data.
bool SOCKLIB_sendSendToReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, MsgBuf *pBuf,
                           uint32_t len, uint32_t offset, const NetAddr *pDest);
bool SOCKLIB_sendReadRes(FsmContext *ctx, FsmAddr handler, int32_t globalId);
bool SOCKLIB_sendCloseReq(FsmContext *ctx, FsmAddr handler, int32_t localId);
bool SOCKLIB_sendAcceptRes(FsmContext *ctx, FsmAddr handler, int32_t globalId, int32_t newLocalId,
                           const SockOpts *pOpts);
bool SOCKLIB_sendAcceptRej(FsmContext *ctx, FsmAddr handler, int32_t globalId);
bool SOCKLIB_sendSetSockOptsReq(FsmContext *ctx, FsmAddr handler, int32_t localId, int32_t globalId,
                                const SockOpts *pOpts, bool bNetStack);
bool SOCKLIB_sendSslReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, bool bVerify,
                        const char *pCaFile, const char *pKeyPassword, const char *pKeyFile,
                        const char *pCertFile, const char *pCipherList, const char *pPeerName);
bool SOCKLIB_sendTurnAllocateReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                 const char *pServer, const char *pUser, const char *pPassword,
                                 int32_t flag);
bool SOCKLIB_sendTurnCreatePermissionReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                         int32_t count, const NetAddr *pPeers);
bool SOCKLIB_sendTurnChannelBindReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                    const NetAddr *pPeer);
bool SOCKLIB_sendTurnEnable(FsmContext *ctx, FsmAddr handler, int32_t globalId, int32_t flag);
bool SOCKLIB_sendTurnReleaseReq(FsmContext *ctx, FsmAddr handler, int32_t globalId);
uint8_t *SOCKLIB_getRecvData(MsgBuf *pMsg);
uint8_t *SOCKLIB_getSendData(MsgBuf *pMsg);

#endif
