// Socket library: slots, watches, connect and accept, the read paths, output queues, TLS
// and the TURN screening of received datagrams.
#include "socklib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "stunlib.h"
#include "yvos_log.h"
#include "yvssl.h"

#define SLOG(...) g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace
{

FILE *g_pTrace = nullptr; // SOCKLIB_setDebug

void trace(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);
void trace(const char *pFormat, ...)
{
  if (!g_pTrace)
    return;
  va_list args;
  va_start(args, pFormat);
  vfprintf(g_pTrace, pFormat, args);
  va_end(args);
  fputc('\n', g_pTrace);
  // Flushed per line, so that the trace is complete up to the last event if the program aborts.
  fflush(g_pTrace);
}

// Failed internal checks end the program; they are never reached by input from outside.
#define SOCKLIB_assert(pMap, expr)                                                                 \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      socklibAssertFailed(pMap, __LINE__, #expr);                                                  \
  } while (0)

// Ends the program after dumping the map to stderr; pMap may be null where the caller has no map,
// as in the SockInputBuffer functions. The abort() behind GLib's own assertion message keeps the
// noreturn promise.
[[noreturn]] void socklibAssertFailed(const SockMap *pMap, int line, const char *pExpr)
{
  g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
        "SOCKLIB_assert at line %d in %s: \"%s\" = %d Dumping ctx:", line, __FILE__, pExpr, 0);
  if (pMap)
    SOCKLIB_dump(pMap, stderr);
  g_assertion_message_expr(YV_LOG_DOMAIN, __FILE__, line, "SOCKLIB_assert", pExpr);
  abort();
}

// Stands as owner of the buffers taken by newMsg and as source of the messages sent by post, so
// answers carry this address and not that of the handler machine.
const FsmAddr kSystem = {0, 0};

// An address counts as unset when either half is unset; optAddr applies the same test when it
// picks a default.
bool addrIsSet(FsmAddr a)
{
  return a.specId != FSM_SPEC_NONE && a.ind != -1;
}

bool addrEq(FsmAddr a, FsmAddr b)
{
  return a.specId == b.specId && a.ind == b.ind;
}

MsgBuf *newMsg(uint32_t size)
{
  return sys_getBuf(kSystem, size);
}

// Hands pBuf over with the message: callers neither touch nor free it afterwards.
void post(uint32_t msgId, FsmAddr dst, MsgBuf *pBuf)
{
  sys_postMsg(nullptr, msgId, dst.specId, dst.ind, kSystem.specId, kSystem.ind, pBuf);
}

// For answers that carry no more than the two socket ids. The ids are passed by value, so the call
// has to come before the entry is reset or the request that holds them is freed.
void postHdr(uint32_t msgId, FsmAddr dst, int32_t local, int32_t global)
{
  MsgBuf *pBuf = newMsg(sizeof(NET_HDR));
  NET_HDR *p = NetMsg<NET_HDR>(pBuf);
  p->dwLocal = local;
  p->dwGlobal = global;
  post(msgId, dst, pBuf);
}

FsmAddr requesterOf(const MsgBuf *pMsg)
{
  return FsmAddr{pMsg->srcSpec, pMsg->srcInd};
}

// Must pass before entryOf or listOf is used with an id taken from a message, since those two
// index the arrays unchecked.
bool validId(const SockMap *pMap, int32_t id)
{
  return id >= 0 && id < pMap->iSize;
}

SockEntry *entryOf(SockMap *pMap, int32_t id)
{
  return &pMap->pEntries[id];
}

SockListEntry *listOf(SockMap *pMap, int32_t id)
{
  return &pMap->pSocketListBuf[id];
}

bool isReliable(const SockEntry *e)
{
  return e->eProto == NET_PROTO_TCP;
}

// Brings a slot back to its empty state without releasing anything: sources, TLS objects and
// queued items must be gone already, as releaseEntry sees to. The queue object survives the memset
// because it is made once per slot in SockMap_init and deleted in socklib_destroy.
void resetEntry(SockEntry *e, int32_t id)
{
  std::deque<SockOutItem> *pQ = e->pOutQ;
  memset(static_cast<void *>(e), 0, sizeof *e);
  e->pOutQ = pQ;
  e->dwLocal = -1;
  e->dwGlobal = id;
  e->signalFsm = FsmAddr{FSM_SPEC_NONE, -1};
  e->inputFsm = FsmAddr{FSM_SPEC_NONE, -1};
  e->eProto = NET_PROTO_NONE;
  e->wRecvOffset = NET_RECV_IND_DEFAULT_OFFSET;
  ErrorCount_init(&e->sendErrors);
  ErrorCount_init(&e->recvErrors);
  rtpturn_resetSockState(&e->turn);
}

// A source is held twice, by the context and by us: destroy detaches it from the context, unref
// drops our own reference. The null pointer turns a second call into nothing.
void destroySource(GSource **pp)
{
  if (*pp) {
    g_source_destroy(*pp);
    g_source_unref(*pp);
    *pp = nullptr;
  }
}

// An item owns either a request message or a private copy of bytes; the other pointer is null. The
// item must leave the queue right after this, as its pointers are not cleared.
void freeOutItem(SockOutItem &item)
{
  sys_freeBuf(item.pMsg);
  g_free(item.pOwned);
}

// ---------------------------------------------------------------------------------
// Active list.

void linkActive(SockMap *pMap, int32_t id)
{
  SockListEntry *l = listOf(pMap, id);
  // Linking an entry twice could make it its own neighbour, so bLinked turns a repeated call into
  // nothing.
  if (l->bLinked)
    return;
  l->pPrev = nullptr;
  l->pNext = pMap->pActive;
  if (pMap->pActive)
    pMap->pActive->pPrev = l;
  pMap->pActive = l;
  l->bLinked = true;
}

void unlinkActive(SockMap *pMap, int32_t id)
{
  SockListEntry *l = listOf(pMap, id);
  // An accepted socket whose owner has not answered yet is not in the list, so a release can meet
  // an unlinked entry here.
  if (!l->bLinked)
    return;
  // Without a predecessor the entry is the head, so the list head moves on instead.
  if (l->pPrev)
    l->pPrev->pNext = l->pNext;
  else
    pMap->pActive = l->pNext;
  if (l->pNext)
    l->pNext->pPrev = l->pPrev;
  l->pNext = l->pPrev = nullptr;
  l->bLinked = false;
}

// ---------------------------------------------------------------------------------
// Slots.

int32_t SockMap_allocate(SockMap *pMap, GSocket *pSocket, int32_t localId, FsmAddr signalFsm,
                         FsmAddr inputFsm, NetProto proto, bool bClient, SockCompleteMsgCB cb,
                         int32_t recvOffset, int32_t timeoutSecs, uint8_t *pBuffer,
                         uint32_t bufSize)
{
  // The search starts behind the id given out last, so that id is the last to be tried again. With
  // iSize 100, iNextTry 98 and slots 98 and 99 in use, n = 2 gives id 0 and leaves iNextTry at 1.
  // The slot takes over the caller's reference to pSocket; on -1 the caller still holds it.
  for (int32_t n = 0; n < pMap->iSize; n++) {
    int32_t id = (pMap->iNextTry + n) % pMap->iSize;
    SockListEntry *l = listOf(pMap, id);
    // A set pSocket is what marks a slot as taken, including one whose release is deferred.
    if (l->pSocket)
      continue;
    SockEntry *e = entryOf(pMap, id);
    resetEntry(e, id);
    l->pSocket = pSocket;
    l->status = 0;
    e->dwLocal = localId;
    e->signalFsm = signalFsm;
    e->inputFsm = inputFsm;
    e->eProto = proto;
    e->bClient = bClient;
    e->pCompleteMsgCB = cb;
    e->wRecvOffset = recvOffset;
    e->iConnectTimeoutSecs = timeoutSecs;
    e->turn.localSockId = localId;
    e->turn.globalSockId = id;
    e->turn.pSocket = pSocket;
    // The buffer stays the caller's and is not freed here. Its presence puts the socket on the
    // NET_Read_Ind path in readPath, unless a datagram handler is set.
    if (pBuffer && bufSize > 0) {
      e->bHasCallerBuffer = true;
      e->input.pBuffer = pBuffer;
      e->input.wSize = bufSize;
    }
    pMap->iNextTry = (id + 1) % pMap->iSize;
    return id;
  }
  return -1;
}

// Gives up what the slot holds, whatever state it is in. Sources go first so that no callback
// meets a half-released slot; the relay and the TLS objects go while the socket they refer to is
// still open; resetEntry comes last because it overwrites the pointers used before.
void releaseEntry(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  unlinkActive(pMap, id);
  destroySource(&e->pWatch);
  destroySource(&e->pConnectTimeout);
  destroySource(&e->pSslTimeout);
  if (e->pOutQ) {
    for (SockOutItem &item : *e->pOutQ)
      freeOutItem(item);
    e->pOutQ->clear();
  }
  sys_freeBuf(e->pPendingRecv);
  e->pPendingRecv = nullptr;
  if (e->turn.turnInst >= 0)
    rtpturn_release(&e->turn);
  YVSSL_freeConnection(e->pSsl);
  YVSSL_free(e->pSslCtx);
  if (l->pSocket) {
    g_socket_close(l->pSocket, nullptr);
    g_object_unref(l->pSocket);
  }
  l->pSocket = nullptr;
  l->status = 0;
  resetEntry(e, id);
}

// Closes the socket at once; the slot itself waits while NET_Read_Res answers are due, since
// the input FSM may still be reading the announced message in its buffer.
void SockMap_free(SockMap *pMap, int32_t id)
{
  if (!validId(pMap, id)) {
    SLOG("SockMap_free: Illegal socket id: %d", id);
    return;
  }
  SockListEntry *l = listOf(pMap, id);
  SockEntry *e = entryOf(pMap, id);
  if (!l->pSocket) {
    SLOG("SockMap_free: Socket allready free: %d", id);
    return;
  }
  if (e->iReadResExpected > 0) {
    SLOG("SockMap_free(): deferred freeing socket %i; waiting %i NET_Read_Res pending", id,
         e->iReadResExpected);
    // From here on SockMap_findSockEntryByUserId treats the slot as gone, while pSocket stays set
    // so that SockMap_allocate cannot hand the slot out. The last NET_Read_Res then makes
    // socklib_processReadRes call releaseEntry.
    e->bDeferredFree = true;
    unlinkActive(pMap, id);
    destroySource(&e->pWatch);
    destroySource(&e->pConnectTimeout);
    destroySource(&e->pSslTimeout);
    g_socket_close(l->pSocket, nullptr);
    l->status = 0;
    return;
  }
  releaseEntry(pMap, id);
}

// The slot of a request: the requester must be the slot's signal or input FSM.
SockEntry *SockMap_findSockEntryByUserId(SockMap *pMap, int32_t id, FsmAddr requester)
{
  if (!validId(pMap, id) || !listOf(pMap, id)->pSocket || entryOf(pMap, id)->bDeferredFree)
    return nullptr;
  SockEntry *e = entryOf(pMap, id);
  // An unset address places no condition: a request is refused when both addresses are set and
  // neither is the requester's.
  bool bSignal = !addrIsSet(e->signalFsm) || addrEq(e->signalFsm, requester);
  bool bInput = !addrIsSet(e->inputFsm) || addrEq(e->inputFsm, requester);
  if (!bSignal && !bInput) {
    SLOG("SockMap_findSockEntryByUserId: Request FSM %s/%d differs from both signal FSM:%s/%d "
         "and input FSM:%s/%d!",
         fsm_getSpecName(requester.specId), requester.ind, fsm_getSpecName(e->signalFsm.specId),
         e->signalFsm.ind, fsm_getSpecName(e->inputFsm.specId), e->inputFsm.ind);
    return nullptr;
  }
  return e;
}

// ---------------------------------------------------------------------------------
// Addresses.

bool localAddrOf(GSocket *pSocket, NetAddr *pOut)
{
  GError *pErr = nullptr;
  GSocketAddress *pAddr = g_socket_get_local_address(pSocket, &pErr);
  if (!pAddr) {
    g_clear_error(&pErr);
    return false;
  }
  bool bOk = SOCKLIB_netAddrFromSocketAndAddress(pSocket, pAddr, pOut);
  g_object_unref(pAddr);
  return bOk;
}

// Declared ahead, since the TLS and connect code arms watches and reports failures through
// functions defined further down.
gboolean socklib_processSocketEVent(GSocket *pSocket, GIOCondition cond, gpointer pUser);
void socklib_updateWatch(SockMap *pMap, int32_t id);
void socklib_doSockException(SockMap *pMap, int32_t id, int exception);

// ---------------------------------------------------------------------------------
// TLS.

void sendSslAnswer(SockMap *pMap, int32_t id, bool bOk, bool bVerified)
{
  // bVerified tells the owner whether the peer was checked. For a client that takes a matching
  // peer name, and without an expected name it is reported as false; for a server it is what
  // YVSSL_hasVerifiedPeer says. A rejection carries the ids alone.
  SockEntry *e = entryOf(pMap, id);
  if (!bOk) {
    postHdr(NET_Ssl_Rej, e->signalFsm, e->dwLocal, e->dwGlobal);
    return;
  }
  MsgBuf *pBuf = newMsg(sizeof(NET_SSL_CNF));
  NET_SSL_CNF *p = NetMsg<NET_SSL_CNF>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  p->bVerified = bVerified ? 1 : 0;
  g_strlcpy(p->cipher, YVSSL_getCipherName(e->pSsl), sizeof p->cipher);
  post(NET_Ssl_Cnf, e->signalFsm, pBuf);
}

// Common end of a failed handshake, a mismatched peer name and a time-out. The slot stays
// allocated and the watch is brought up to date further up the call chain. With bSslFailed set,
// socklib_readInput yields YVRET_AGAIN and writeStream YVRET_ERROR.
void sslFailed(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  e->bHandshaking = false;
  e->bSslFailed = true;
  destroySource(&e->pSslTimeout);
  // Nothing more is read or written on it; the owner closes it after the rejection.
  l->status &= ~(YVNET_SOCK_WAIT_SSL | YVNET_SOCK_WAIT_READ | YVNET_SOCK_WAIT_WRITE);
  sendSslAnswer(pMap, id, false, false);
}

gboolean socklib_sslHandshakeTimedOut(gpointer pUser)
{
  SockListEntry *l = static_cast<SockListEntry *>(pUser);
  SockMap *pMap = l->pMap;
  SockEntry *e = entryOf(pMap, l->index);
  // Returning G_SOURCE_REMOVE makes GLib detach the source, so just our own reference is dropped
  // here. The null pointer keeps destroySource in sslFailed from dropping it twice.
  g_source_unref(e->pSslTimeout);
  e->pSslTimeout = nullptr;
  SLOG("socklib_sslHandshakeTimedOut: socket %d", l->index);
  sslFailed(pMap, l->index);
  socklib_updateWatch(pMap, l->index);
  return G_SOURCE_REMOVE;
}

// One handshake step; true when the handshake is over (done or failed).
bool socklib_sslHandshake(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  int r;
  // The first call creates the connection and starts the handshake, later calls resume it. The TLS
  // role follows bClient.
  if (!e->pSsl) {
    int fd = g_socket_get_fd(l->pSocket);
    r = e->bClient ? YVSSL_connect(&e->pSsl, fd, e->pSslCtx)
                   : YVSSL_accept(&e->pSsl, fd, e->pSslCtx);
  } else {
    r = YVSSL_continueHandshake(e->pSsl, !e->bClient);
  }
  if (r == YVSSL_HS_IN_PROGRESS) {
    e->bHandshaking = true;
    l->status |= YVNET_SOCK_WAIT_SSL;
    // One time-out for the whole handshake, so that a peer trickling bytes cannot hold it.
    if (!e->pSslTimeout) {
      e->pSslTimeout = g_timeout_source_new(SOCKLIB_SSL_HANDSHAKE_SECS * 1000);
      g_source_set_callback(e->pSslTimeout, socklib_sslHandshakeTimedOut, l, nullptr);
      g_source_attach(e->pSslTimeout, pMap->pMainContext);
    }
    return false;
  }
  if (r != YVSSL_HS_DONE) {
    sslFailed(pMap, id);
    return true;
  }
  e->bHandshaking = false;
  l->status &= ~YVNET_SOCK_WAIT_SSL;
  destroySource(&e->pSslTimeout);
  // For a client with an expected peer name a finished handshake is not yet a success: a
  // certificate that does not match ends in sslFailed. The return value true must therefore be
  // read together with bSslFailed.
  if (!e->bClient) {
    sendSslAnswer(pMap, id, true, YVSSL_hasVerifiedPeer(e->pSsl));
  } else if (!e->szPeerName[0]) {
    sendSslAnswer(pMap, id, true, false);
  } else if (YVSSL_checkPeerName(e->pSsl, e->szPeerName)) {
    sendSslAnswer(pMap, id, true, true);
  } else {
    SLOG("socklib_sslHandshake: peer of socket %d does not match %s", id, e->szPeerName);
    sslFailed(pMap, id);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Reading.

int socklib_readInput(SockMap *pMap, int32_t id, uint8_t *pBuf, uint32_t len, NetAddr *pSrc)
{
  // One read for the caller-buffer and stream paths, plain or TLS, with one result scale: above
  // zero a byte count, YVRET_AGAIN for nothing now, YVRET_CLOSED for the end of the stream,
  // YVRET_ERROR for a failure. Callers map a plain 0 to closed as well. pSrc is filled for
  // datagrams and otherwise comes back cleared.
  SockEntry *e = entryOf(pMap, id);
  GSocket *pSocket = listOf(pMap, id)->pSocket;
  if (pSrc)
    NetAddr_clear(pSrc);
  // A receive of zero bytes would return 0 and look like the end of the stream.
  if (len == 0)
    return YVRET_ERROR;
  if (e->pSslCtx) {
    // TLS has been asked for but there is no usable connection: reading the raw socket here would
    // take handshake or cipher bytes for data.
    if (e->bSslFailed || !e->pSsl)
      return YVRET_AGAIN;
    if (e->bHandshaking) {
      // Bytes that arrive during the handshake belong to it, so it is moved on first. If this step
      // completes it, application data may be read in the same call.
      socklib_sslHandshake(pMap, id);
      if (e->bHandshaking || e->bSslFailed)
        return YVRET_AGAIN;
    }
    return YVSSL_read(e->pSsl, pBuf, static_cast<int>(len > G_MAXINT ? G_MAXINT : len));
  }
  GError *pErr = nullptr;
  gssize n;
  if (isReliable(e)) {
    n = g_socket_receive(pSocket, reinterpret_cast<gchar *>(pBuf), len, nullptr, &pErr);
  } else {
    GSocketAddress *pFrom = nullptr;
    n = g_socket_receive_from(pSocket, &pFrom, reinterpret_cast<gchar *>(pBuf), len, nullptr,
                              &pErr);
    if (pFrom) {
      if (pSrc)
        SOCKLIB_netAddrFromSocketAndAddress(pSocket, pFrom, pSrc);
      g_object_unref(pFrom);
    }
    if (n < 0 && !g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
      SLOG("socklib_readInput: YVNET_recvfrom() failed");
    // An empty datagram is not an end of stream.
    if (n == 0)
      return YVRET_AGAIN;
  }
  return socklib_socketRetToYVRet(n, pErr);
}

// TURN screening of one received datagram in place; false when nothing is to be delivered.
bool screenTurn(SockMap *pMap, SockEntry *e, const NetAddr *pSrc, uint8_t *pData, uint32_t len,
                uint32_t *pOutLen, uint32_t *pOutOffset, bool bCallerPath)
{
  *pOutLen = len;
  *pOutOffset = 0;
  // With TURN off the datagram passes unchanged, even one that looks like STUN.
  if (!e->turn.enabled)
    return true;
  bool bMsTurn = false;
  if (stunlib_isStunMsg(pData, len, &bMsTurn)) {
    // The STUN message is dealt with there. True comes back for a Data indication, with the offset
    // leading past the headers to the payload.
    return rtpstun_processIncoming(&e->turn, pSrc, pData, len, pOutLen, pOutOffset, false, bMsTurn);
  }
  if (stunlib_isTurnChannelData(pData)) {
    // Channel data is accepted from the moment the bind is asked for, since relayed packets can
    // overtake the answer to the bind. Without a request it is dropped.
    if (!e->turn.chanBindReq && !e->turn.chanBound)
      return false;
    uint16_t channel = 0, chanLen = 0;
    if (len < RTPTURN_CHANNEL_HDR_SIZE)
      return false;
    stunlib_decodeChannelDataHdr(&channel, &chanLen, pData);
    if (channel != e->turn.channel) {
      if (bCallerPath)
        SLOG("<socklib_doReadIndForUnReliable> mismatch channelid expected %d, got %d",
             e->turn.channel, channel);
      else
        SLOG("<socklib_doRecvIndForUnReliable> mismatch channelid expected %d, got %d",
             e->turn.channel, channel);
      return false;
    }
    // The length field may be smaller than the datagram, which allows for padding, but not larger.
    // A datagram of 176 bytes with chanLen 172 passes (172 <= 176 - 4) and delivers 172 bytes from
    // offset 4; chanLen 173 is dropped.
    if (chanLen > len - RTPTURN_CHANNEL_HDR_SIZE) {
      SLOG("<socklib> ChannelData length %u beyond the datagram (%u bytes)", chanLen, len);
      return false;
    }
    *pOutLen = chanLen;
    *pOutOffset = RTPTURN_CHANNEL_HDR_SIZE;
    return true;
  }
  (void)pMap;
  return true;
}

// Tells the input FSM where a message lies in its own buffer; no bytes are copied. Until
// NET_Read_Res comes back, bHandlingInput and the cleared YVNET_SOCK_WAIT_READ hold off further
// reads, so the buffer does not change under the reader. msgLen is what the reader sees, consume
// what leaves the buffer afterwards: a 176-byte ChannelData datagram at the buffer's start is
// announced with length 172 and offset 4 but consumes 176.
void announce(SockMap *pMap, int32_t id, uint32_t msgLen, uint32_t consume, const NetAddr *pSrc,
              uint32_t dataOffset)
{
  SockEntry *e = entryOf(pMap, id);
  MsgBuf *pBuf = newMsg(sizeof(NET_READ_IND));
  NET_READ_IND *p = NetMsg<NET_READ_IND>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  p->length = msgLen;
  if (pSrc)
    NetAddr_copy(&p->src, pSrc);
  else
    NetAddr_clear(&p->src);
  p->dataOffset = dataOffset;
  e->wAnnouncedLen = msgLen;
  e->wAnnouncedConsume = consume;
  e->bHandlingInput = true;
  // Counted apart from bHandlingInput because SockMap_free uses it to decide whether the slot must
  // wait for an answer.
  e->iReadResExpected++;
  listOf(pMap, id)->status &= ~YVNET_SOCK_WAIT_READ;
  post(NET_Read_Ind, e->inputFsm, pBuf);
}

// Length of the first complete message, 0 when none, -1 when the callback broke its contract.
int completeLength(SockMap *pMap, SockEntry *e)
{
  // Without a framing callback whatever has been stored counts as one message.
  if (!e->pCompleteMsgCB)
    return static_cast<int>(e->input.wStored);
  int iDataLeft = static_cast<int>(e->input.wStored);
  int iCompleteMsgLen = e->pCompleteMsgCB(e->input.pBuffer, iDataLeft);
  // A length beyond the stored bytes would make announce promise data that is not there, and
  // SockInputBuffer_messageDone would later fail its check.
  if (iCompleteMsgLen < 0 || iDataLeft < iCompleteMsgLen) {
    SLOG("socklib: framing callback gave %d of %d bytes (iDataLeft >= iCompleteMsgLen)",
         iCompleteMsgLen, iDataLeft);
    return -1;
  }
  (void)pMap;
  return iCompleteMsgLen;
}

// Flow-controlled path into the caller's buffer.
int socklib_doReadInd(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  GSocket *pSocket = listOf(pMap, id)->pSocket;
  // One message is out at a time: while the reader still works on it, nothing may be appended or
  // moved.
  if (e->bHandlingInput)
    return YVRET_AGAIN;
  for (;;) {
    uint32_t free = e->input.wSize - e->input.wStored;
    // The buffer is full without a complete message, and no further read could finish it. The
    // error closes the socket by way of handleReadResult.
    if (free == 0) {
      SLOG("socklib_doReadInd: Exceeded buffer limit for user sock id %d.", e->dwLocal);
      return YVRET_ERROR;
    }
    if (!isReliable(e)) {
      // A datagram that does not fit is refused whole: a receive would cut it.
      gssize avail = g_socket_get_available_bytes(pSocket);
      // GLib gives the size of the next datagram here, or -1 on failure, which falls through to
      // the ordinary read. The refused datagram still has to be received, into udpBuf, as it would
      // otherwise stay at the head of the kernel's queue and hold up those behind it.
      if (avail > static_cast<gssize>(free)) {
        GError *pErr = nullptr;
        gssize n = g_socket_receive(pSocket, reinterpret_cast<gchar *>(pMap->udpBuf),
                                    pMap->udpBufSize, nullptr, &pErr);
        g_clear_error(&pErr);
        SLOG("socklib_doReadInd: datagram of %ld bytes refused, %u bytes of buffer free on "
             "sock id %d",
             long(n), free, e->dwLocal);
        continue;
      }
    }
    NetAddr src;
    uint8_t *pDst = e->input.pBuffer + e->input.wStored;
    int n = socklib_readInput(pMap, id, pDst, free, &src);
    // YVRET_AGAIN leaves here too; a partial stream message stays in the buffer and is completed
    // at a later event.
    if (n <= 0)
      return n == 0 ? YVRET_CLOSED : n;
    SockInputBuffer_addStored(&e->input, static_cast<uint32_t>(n));
    if (!isReliable(e)) {
      uint32_t len = 0, off = 0;
      if (!screenTurn(pMap, e, &src, pDst, static_cast<uint32_t>(n), &len, &off, true)) {
        // Takes the screened-out datagram back out of the count, so the next one overwrites it.
        e->input.wStored -= static_cast<uint32_t>(n);
        continue;
      }
      announce(pMap, id, len, e->input.wStored, &src,
               static_cast<uint32_t>(pDst - e->input.pBuffer) + off);
      return n;
    }
    int msgLen = completeLength(pMap, e);
    if (msgLen < 0)
      return YVRET_ERROR;
    if (msgLen > 0) {
      // Further messages behind this one stay stored; socklib_processReadRes announces them
      // without another read.
      announce(pMap, id, static_cast<uint32_t>(msgLen), static_cast<uint32_t>(msgLen), nullptr, 0);
      return msgLen;
    }
  }
}

// The subtraction is signed, so a result below 512, even a negative one, ends at the floor instead
// of wrapping to a huge capacity.
uint32_t reliableCapacity(const SockEntry *e)
{
  int32_t cap = SOCKLIB_MAX_RECV_BUF - 2 * e->wRecvOffset;
  return static_cast<uint32_t>(cap < 512 ? 512 : cap);
}

// Lays out a NET_Recv_Ind: the parameter record at the front, the data from wRecvOffset on, with
// room for dataLen bytes. offsetUsable keeps the two from overlapping. The length is left for the
// caller to set, as some callers know it only after the read.
MsgBuf *newRecvInd(const SockEntry *e, uint32_t dataLen)
{
  MsgBuf *pBuf = newMsg(static_cast<uint32_t>(e->wRecvOffset) + dataLen);
  NET_RECV_IND_PARAMS *p = NetMsg<NET_RECV_IND_PARAMS>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  NetAddr_clear(&p->src);
  p->dataOffset = static_cast<uint32_t>(e->wRecvOffset);
  return pBuf;
}

// Stream without caller buffer: framed messages or whole reads, one NET_Recv_Ind each.
int socklib_doRecvIndForReliable(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  uint32_t cap = reliableCapacity(e);
  for (;;) {
    // The pending buffer outlives the call: a message of which only a part has arrived waits in it
    // until the next event, with the length field as fill count.
    if (!e->pPendingRecv) {
      e->pPendingRecv = newRecvInd(e, cap);
      NetMsg<NET_RECV_IND_PARAMS>(e->pPendingRecv)->length = 0;
    }
    NET_RECV_IND_PARAMS *pp = NetMsg<NET_RECV_IND_PARAMS>(e->pPendingRecv);
    uint8_t *pData = SOCKLIB_getRecvData(e->pPendingRecv);
    uint32_t stored = pp->length;
    // The buffer is full and the framing callback still sees no whole message, so the connection
    // is given up.
    if (stored >= cap) {
      SLOG("socklib_doRecvIndForReliable: Exceeded buffer limit for user sock id %d.", e->dwLocal);
      return YVRET_ERROR;
    }
    int n = socklib_readInput(pMap, id, pData + stored, cap - stored, nullptr);
    if (n <= 0) {
      if (n == 0)
        n = YVRET_CLOSED;
      if (n != YVRET_AGAIN && n != YVRET_CLOSED)
        SLOG("!OK sock ret: (%d)", n);
      return n;
    }
    stored += static_cast<uint32_t>(n);
    pp->length = static_cast<uint16_t>(stored);
    if (!e->pCompleteMsgCB) {
      // Once posted, the buffer belongs to the receiver. The null pointer makes the next round
      // take a fresh one and keeps releaseEntry from freeing this one.
      post(NET_Recv_Ind, e->inputFsm, e->pPendingRecv);
      e->pPendingRecv = nullptr;
      continue;
    }
    // One read can bring several messages. With 700 bytes stored and messages of 300 and 250, the
    // first two rounds post copies of 300 and 250 bytes and shift the rest down, leaving 400 and
    // then 150. If the callback returns 0 for those 150, they wait in the pending buffer.
    while (stored > 0) {
      int iCompleteMsgLen = e->pCompleteMsgCB(pData, static_cast<int>(stored));
      if (iCompleteMsgLen < 0 || static_cast<int>(stored) < iCompleteMsgLen) {
        SLOG("socklib: framing callback gave %d of %u bytes (iDataLeft >= iCompleteMsgLen)",
             iCompleteMsgLen, stored);
        return YVRET_ERROR;
      }
      if (iCompleteMsgLen == 0)
        break;
      MsgBuf *pInd = newRecvInd(e, static_cast<uint32_t>(iCompleteMsgLen));
      NetMsg<NET_RECV_IND_PARAMS>(pInd)->length = static_cast<uint16_t>(iCompleteMsgLen);
      memcpy(SOCKLIB_getRecvData(pInd), pData, static_cast<size_t>(iCompleteMsgLen));
      post(NET_Recv_Ind, e->inputFsm, pInd);
      stored -= static_cast<uint32_t>(iCompleteMsgLen);
      memmove(pData, pData + iCompleteMsgLen, stored);
    }
    pp->length = static_cast<uint16_t>(stored);
  }
}

// pErr stays the caller's to free. The lines are thinned out because a dead peer can cause the
// same error again and again.
void logRecvError(SockMap *pMap, int32_t id, bool bMulti, GError *pErr)
{
  SockEntry *e = entryOf(pMap, id);
  int code = pErr ? pErr->code : 0;
  if (ErrorCount_shouldPrintError(&e->recvErrors, code))
    SLOG("socklib_doRecvIndForUnReliable: (%s) RecvFrom error on sock %d/%d/%d : %d, occurred %d "
         "times",
         bMulti ? "multi" : "single", e->dwLocal, e->dwGlobal,
         g_socket_get_fd(listOf(pMap, id)->pSocket), code, e->recvErrors.iCount);
}

// Datagram socket without caller buffer: one NET_Recv_Ind per datagram, long ones in parts.
int socklib_doRecvIndForUnReliable(SockMap *pMap, int32_t id)
{
  // Empties the socket in one call. A datagram that fits behind wRecvOffset is read straight into
  // its message; a longer one goes through udpBuf and is split. Errors end the loop, but the
  // result is YVRET_AGAIN all the same, so a receive error on a datagram socket is logged and does
  // not close it.
  SockEntry *e = entryOf(pMap, id);
  GSocket *pSocket = listOf(pMap, id)->pSocket;
  const uint32_t maxDirect = static_cast<uint32_t>(SOCKLIB_MAX_RECV_BUF - e->wRecvOffset);
  while (g_socket_condition_check(pSocket, G_IO_IN) & G_IO_IN) {
    gssize avail = g_socket_get_available_bytes(pSocket);
    GError *pErr = nullptr;
    GSocketAddress *pFrom = nullptr;
    NetAddr src;
    NetAddr_clear(&src);
    // The signed test comes first so that -1 from a failed size query does not turn into a huge
    // unsigned number; such a datagram takes the udpBuf path.
    if (avail >= 0 && static_cast<uint32_t>(avail) <= maxDirect) {
      MsgBuf *pInd = newRecvInd(e, maxDirect);
      uint8_t *pData = SOCKLIB_getRecvData(pInd);
      gssize n = g_socket_receive_from(pSocket, &pFrom, reinterpret_cast<gchar *>(pData), maxDirect,
                                       nullptr, &pErr);
      if (pFrom) {
        SOCKLIB_netAddrFromSocketAndAddress(pSocket, pFrom, &src);
        g_object_unref(pFrom);
      }
      if (n < 0) {
        sys_freeBuf(pInd);
        bool bWouldBlock = g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!bWouldBlock)
          logRecvError(pMap, id, false, pErr);
        g_clear_error(&pErr);
        break;
      }
      if (n != avail)
        SLOG("socklib_doRecvIndForUnReliable: %ld bytes pending but %ld received", long(avail),
             long(n));
      if (n == 0) {
        sys_freeBuf(pInd);
        continue;
      }
      uint32_t len = 0, off = 0;
      if (!screenTurn(pMap, e, &src, pData, static_cast<uint32_t>(n), &len, &off, false)) {
        sys_freeBuf(pInd);
        continue;
      }
      // Receivers find the data at wRecvOffset, so the payload is moved over the stripped header.
      if (off > 0)
        memmove(pData, pData + off, len);
      NET_RECV_IND_PARAMS *p = NetMsg<NET_RECV_IND_PARAMS>(pInd);
      NetAddr_copy(&p->src, &src);
      p->length = static_cast<uint16_t>(len);
      p->fragFlag = NET_FRAG_WHOLE;
      // The buffer was taken for the largest direct datagram; its size is brought down to what is
      // filled.
      pInd->size = static_cast<uint32_t>(e->wRecvOffset) + len;
      post(NET_Recv_Ind, e->inputFsm, pInd);
      continue;
    }
    gssize n = g_socket_receive_from(pSocket, &pFrom, reinterpret_cast<gchar *>(pMap->udpBuf),
                                     pMap->udpBufSize, nullptr, &pErr);
    if (pFrom) {
      SOCKLIB_netAddrFromSocketAndAddress(pSocket, pFrom, &src);
      g_object_unref(pFrom);
    }
    if (n < 0) {
      if (!g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        logRecvError(pMap, id, true, pErr);
      g_clear_error(&pErr);
      break;
    }
    uint32_t total = static_cast<uint32_t>(n);
    // If maxDirect were 4000, a datagram of 9000 bytes would leave as parts of 4000 (FIRST), 4000
    // (MIDDLE) and 1000 (LAST) with the same source. They must be posted in this order, as no
    // index goes with them.
    for (uint32_t done = 0; done < total;) {
      uint32_t part = MIN(maxDirect, total - done);
      MsgBuf *pInd = newRecvInd(e, part);
      NET_RECV_IND_PARAMS *p = NetMsg<NET_RECV_IND_PARAMS>(pInd);
      NetAddr_copy(&p->src, &src);
      p->length = static_cast<uint16_t>(part);
      // WHOLE is possible on this path as well, when the size query failed and the datagram turned
      // out short.
      if (total <= maxDirect)
        p->fragFlag = NET_FRAG_WHOLE;
      else if (done == 0)
        p->fragFlag = NET_FRAG_FIRST;
      else if (done + part == total)
        p->fragFlag = NET_FRAG_LAST;
      else
        p->fragFlag = NET_FRAG_MIDDLE;
      memcpy(SOCKLIB_getRecvData(pInd), pMap->udpBuf + done, part);
      post(NET_Recv_Ind, e->inputFsm, pInd);
      done += part;
    }
  }
  return YVRET_AGAIN;
}

// A datagram's source from the kernel's address record, without any objects.
void netAddrFromSockaddr(const sockaddr_storage *pFrom, socklen_t len, NetAddr *pOut)
{
  NetAddr_clear(pOut);
  if (pFrom->ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const sockaddr_in *p4 = reinterpret_cast<const sockaddr_in *>(pFrom);
    NetAddr_initAsIPv4(pOut, ntohl(p4->sin_addr.s_addr), ntohs(p4->sin_port), NET_PROTO_UDP);
  } else if (pFrom->ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const sockaddr_in6 *p6 = reinterpret_cast<const sockaddr_in6 *>(pFrom);
    NetAddr_initAsIPv6(pOut, p6->sin6_addr.s6_addr, ntohs(p6->sin6_port), NET_PROTO_UDP);
  }
}

// The kernel's count of datagrams the socket dropped, carried by every datagram read.
void noteKernelDrops(SockEntry *e, msghdr *pHdr)
{
  // The kernel's figure is a running total, so the difference to the last one seen is added: with
  // rxqOvfl at 5 and 8 reported, recvDrops grows by 3.
  for (cmsghdr *c = CMSG_FIRSTHDR(pHdr); c; c = CMSG_NXTHDR(pHdr, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL ||
        c->cmsg_len < CMSG_LEN(sizeof(uint32_t)))
      continue;
    uint32_t count;
    // CMSG_DATA need not be aligned for a uint32_t, hence the copy.
    memcpy(&count, CMSG_DATA(c), sizeof count);
    e->recvDrops += count - e->rxqOvfl; // wraps as the kernel's counter does
    e->rxqOvfl = count;
  }
}

// Datagram socket with a datagram handler: read in batches until the socket is empty (or the
// bound of one event is reached) and hand each datagram over at once, in order.
int socklib_drainDatagrams(SockMap *pMap, int32_t id)
{
  // One system call fills up to SOCKLIB_RECV_BATCH slots of pBatchBuf and the handler gets a
  // pointer into them, so it must use or copy the data before it returns; the next batch
  // overwrites it. pBatchBuf belongs to the map, not to the socket, and is allocated by
  // SOCKLIB_setDatagramHandler when the first handler is set.
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  // A datagram announced before the handler came is answered first.
  if (e->bHandlingInput)
    return YVRET_AGAIN;
  GSocket *pSocket = l->pSocket;
  const int fd = g_socket_get_fd(pSocket);
  SockDatagramCB cb = e->pDatagramCB;
  void *pUser = e->pDatagramUser;
  mmsghdr msgs[SOCKLIB_RECV_BATCH];
  iovec iov[SOCKLIB_RECV_BATCH];
  sockaddr_storage from[SOCKLIB_RECV_BATCH];
  union {
    cmsghdr align;
    uint8_t bytes[CMSG_SPACE(sizeof(uint32_t))];
  } control[SOCKLIB_RECV_BATCH];
  // The bound gives the other sources of the main loop their turn. Datagrams left over keep the
  // socket readable, so the watch fires again.
  for (int read = 0; read < SOCKLIB_DRAIN_MAX;) {
    // recvmmsg writes back the name length, the control length and the flags, so the headers are
    // set up afresh before each call.
    for (int i = 0; i < SOCKLIB_RECV_BATCH; i++) {
      iov[i].iov_base = pMap->pBatchBuf + size_t(i) * SOCKLIB_RECV_BATCH_SLOT;
      iov[i].iov_len = SOCKLIB_RECV_BATCH_SLOT;
      msghdr &h = msgs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = e->bRxqOvfl ? control[i].bytes : nullptr;
      h.msg_controllen = e->bRxqOvfl ? sizeof control[i].bytes : 0;
      h.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
    int n = recvmmsg(fd, msgs, SOCKLIB_RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Other errors are logged but end the event as an empty socket does, so the socket stays
      // open.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        GError *pErr = g_error_new_literal(G_IO_ERROR, g_io_error_from_errno(errno), "recvmmsg");
        logRecvError(pMap, id, true, pErr);
        g_error_free(pErr);
      }
      break;
    }
    for (int i = 0; i < n; i++) {
      msghdr &h = msgs[i].msg_hdr;
      if (e->bRxqOvfl)
        noteKernelDrops(e, &h);
      uint32_t len = msgs[i].msg_len;
      // MSG_TRUNC means that the slot was too small and the tail is gone; a cut packet is counted
      // as a drop instead of being passed on.
      if (h.msg_flags & MSG_TRUNC) {
        e->recvDrops++;
        SLOG("socklib_drainDatagrams: datagram longer than %d bytes refused on sock id %d",
             SOCKLIB_RECV_BATCH_SLOT, e->dwLocal);
        continue;
      }
      if (len == 0)
        continue;
      NetAddr src;
      netAddrFromSockaddr(&from[i], h.msg_namelen, &src);
      uint8_t *pData = static_cast<uint8_t *>(iov[i].iov_base);
      uint32_t outLen = 0, off = 0;
      if (!screenTurn(pMap, e, &src, pData, len, &outLen, &off, false))
        continue;
      cb(pUser, id, pData + off, outLen, &src);
      // The handler may have closed the socket; what is left of the batch goes with it.
      if (l->pSocket != pSocket || e->bDeferredFree)
        return YVRET_AGAIN;
    }
    read += n;
    // A batch that is not full means the queue has just run empty, so a further call merely to be
    // told so is saved.
    if (n < SOCKLIB_RECV_BATCH)
      break;
  }
  return YVRET_AGAIN;
}

// The order of the tests is the order of precedence: a datagram handler goes before a caller's
// buffer, and that before NET_Recv_Ind messages. The paths report on one YVRET scale, which
// handleReadResult evaluates.
int readPath(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  if (e->pDatagramCB && !isReliable(e))
    return socklib_drainDatagrams(pMap, id);
  if (e->bHasCallerBuffer)
    return socklib_doReadInd(pMap, id);
  if (isReliable(e))
    return socklib_doRecvIndForReliable(pMap, id);
  return socklib_doRecvIndForUnReliable(pMap, id);
}

// Returns true when the socket is gone.
bool handleReadResult(SockMap *pMap, int32_t id, int r, const char *pWho)
{
  SockEntry *e = entryOf(pMap, id);
  // Closed and error both end in socklib_doSockException, which frees the slot or defers that, so
  // after true the caller has to leave the id alone. Positive counts and YVRET_AGAIN mean carry
  // on.
  if (r == YVRET_CLOSED) {
    if (!isReliable(e))
      SLOG("%s: Got EOF on non-reliable socket (%d/%p) ?!?!", pWho, id,
           static_cast<void *>(listOf(pMap, id)->pSocket));
    socklib_doSockException(pMap, id, NET_EXCPT_CLOSED);
    return true;
  }
  if (r == YVRET_ERROR) {
    socklib_doSockException(pMap, id, NET_EXCPT_ERROR);
    return true;
  }
  if (r < 0 && r != YVRET_AGAIN)
    SLOG("Unkown socket RecvInd error code: %d", r);
  return false;
}

// ---------------------------------------------------------------------------------
// Writing.

void logSendError(SockMap *pMap, int32_t id, GError *pErr)
{
  SockEntry *e = entryOf(pMap, id);
  int code = pErr ? pErr->code : 0;
  if (ErrorCount_shouldPrintError(&e->sendErrors, code))
    SLOG("socklib_processSendReq: SendTo error on sock %s/%d/%d/%p : %d, occured %d times",
         fsm_getSpecName(e->signalFsm.specId), e->signalFsm.ind, id,
         static_cast<void *>(listOf(pMap, id)->pSocket), code, e->sendErrors.iCount);
}

int writeStream(SockMap *pMap, int32_t id, const uint8_t *pData, uint32_t len)
{
  // Sends as much as the socket or the TLS layer takes in one go, so the result may be smaller
  // than len and the caller has to keep the rest. While a handshake runs, the call moves that on
  // and reports YVRET_AGAIN even if this step finished it; the data goes out on a later call.
  SockEntry *e = entryOf(pMap, id);
  if (e->pSslCtx) {
    if (e->bSslFailed || !e->pSsl)
      return YVRET_ERROR;
    if (e->bHandshaking) {
      socklib_sslHandshake(pMap, id);
      return e->bSslFailed ? YVRET_ERROR : YVRET_AGAIN;
    }
    return YVSSL_write(e->pSsl, pData, static_cast<int>(MIN(len, uint32_t(G_MAXINT))));
  }
  GError *pErr = nullptr;
  gssize n = g_socket_send(listOf(pMap, id)->pSocket, reinterpret_cast<const gchar *>(pData), len,
                           nullptr, &pErr);
  return socklib_socketRetToYVRet(n, pErr);
}

// Writes what the queue holds; returns false when the socket failed (and is gone).
bool drainOutput(SockMap *pMap, int32_t id)
{
  // Works from the front of the queue until it is empty or the socket takes no more. wWritten
  // counts the bytes of the front item already sent on a stream: an item of 1000 bytes of which
  // 600 went out stays in front with wWritten 600 and resumes there.
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  bool bFailed = false;
  while (!e->pOutQ->empty()) {
    SockOutItem &item = e->pOutQ->front();
    const uint8_t *pData;
    uint32_t len;
    const NetAddr *pDest = nullptr;
    // There are three kinds of item. A write request points to the requester's memory, which has
    // to last until NET_Write_Cnf; a send request carries its bytes within the message; an item
    // without a message is the copy made by SOCKLIB_TcpWriteTo.
    if (item.pMsg && item.pMsg->msgId == NET_Write_Req) {
      NET_WRITE_REQ *p = NetMsg<NET_WRITE_REQ>(item.pMsg);
      pData = p->pData;
      len = p->length;
      pDest = &p->dest;
    } else if (item.pMsg) {
      NET_SEND_REQ_PARAMS *p = NetMsg<NET_SEND_REQ_PARAMS>(item.pMsg);
      pData = SOCKLIB_getSendData(item.pMsg) + p->dwOffset;
      len = p->length;
      pDest = &p->dest;
    } else {
      pData = item.pOwned;
      len = item.ownedLen;
    }
    if (isReliable(e)) {
      // An item of zero bytes skips the write and counts as done at once.
      if (e->wWritten < len) {
        int n = writeStream(pMap, id, pData + e->wWritten, len - e->wWritten);
        if (n > 0) {
          e->wWritten += static_cast<uint32_t>(n);
          if (e->wWritten < len)
            break;
        } else if (n == YVRET_AGAIN) {
          break;
        } else {
          SLOG("write failed: owner: %s/%d, %s/%d", fsm_getSpecName(e->signalFsm.specId),
               e->signalFsm.ind, fsm_getSpecName(e->inputFsm.specId), e->inputFsm.ind);
          // Just noted for now: socklib_doSockException can clear the queue, which would destroy
          // the item still referred to here.
          bFailed = true;
          break;
        }
      }
    } else {
      // A null address makes GLib send to the connected peer.
      GSocketAddress *pTo = pDest ? SOCKLIB_socketAddressFromNetAddr(pDest) : nullptr;
      GError *pErr = nullptr;
      gssize n = g_socket_send_to(l->pSocket, pTo, reinterpret_cast<const gchar *>(pData), len,
                                  nullptr, &pErr);
      if (pTo)
        g_object_unref(pTo);
      if (n < 0 && g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_clear_error(&pErr);
        break;
      }
      // A datagram that failed for another reason is logged and dropped, as keeping it would stall
      // those behind it; the socket stays open.
      if (n < 0)
        logSendError(pMap, id, pErr);
      g_clear_error(&pErr);
    }
    // msgId has to be read before freeOutItem gives the message back.
    if (item.pMsg && item.pMsg->msgId == NET_Write_Req)
      postHdr(NET_Write_Cnf, e->signalFsm, e->dwLocal, e->dwGlobal);
    freeOutItem(item);
    e->pOutQ->pop_front();
    e->wWritten = 0;
  }
  // The wait bit follows the queue; it takes effect when the caller goes on to
  // socklib_updateWatch.
  if (e->pOutQ->empty())
    l->status &= ~YVNET_SOCK_WAIT_WRITE;
  else
    l->status |= YVNET_SOCK_WAIT_WRITE;
  if (bFailed) {
    socklib_doSockException(pMap, id, NET_EXCPT_ERROR);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Events.

void socklib_doPendingConnect(SockMap *pMap, int32_t id, bool bOk)
{
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  // The timer goes first, so that it cannot send a second answer after the one given here.
  destroySource(&e->pConnectTimeout);
  l->status &= ~YVNET_SOCK_WAIT_CONNECT;
  GError *pErr = nullptr;
  // A refused connect also raises OUT on Linux: the socket's own result decides.
  if (bOk && !g_socket_check_connect_result(l->pSocket, &pErr)) {
    SLOG("socklib_doPendingConnect: connect failed: %s", pErr ? pErr->message : "?");
    bOk = false;
  }
  g_clear_error(&pErr);
  NetAddr local;
  if (bOk && !localAddrOf(l->pSocket, &local)) {
    SLOG("socklib_doPendingConnect: Failed to get local addr: %s", "no address");
    bOk = false;
  }
  // A failed connect and a missing local address both end in NET_Connect_Rej and a freed slot; the
  // event handler sees the cleared pSocket and stops.
  if (!bOk) {
    MsgBuf *pBuf = newMsg(sizeof(NET_CONNECT_REJ));
    NET_CONNECT_REJ *p = NetMsg<NET_CONNECT_REJ>(pBuf);
    p->hdr.dwLocal = e->dwLocal;
    p->hdr.dwGlobal = e->dwGlobal;
    p->cause = NET_CAUSE_FAILED;
    post(NET_Connect_Rej, e->signalFsm, pBuf);
    SockMap_free(pMap, id);
    return;
  }
  MsgBuf *pBuf = newMsg(sizeof(NET_CONNECT_CNF));
  NET_CONNECT_CNF *p = NetMsg<NET_CONNECT_CNF>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  NetAddr_copy(&p->localAddr, &local);
  post(NET_Connect_Cnf, e->signalFsm, pBuf);
  // Reading is switched on after the confirmation is posted, so NET_Connect_Cnf goes out ahead of
  // the first data.
  l->status |= YVNET_SOCK_WAIT_READ;
}

void socklib_doPendingAccept(SockMap *pMap, int32_t id)
{
  // Takes one connection per event; others still waiting keep the listener readable. The new slot
  // inherits the listener's FSMs, framing callback and receive offset, but no caller buffer and no
  // local id. It has no watch and no wait bits until NET_Accept_Res, so data of the new connection
  // stays in the kernel until then.
  SockEntry *e = entryOf(pMap, id);
  GError *pErr = nullptr;
  GSocket *pNew = g_socket_accept(listOf(pMap, id)->pSocket, nullptr, &pErr);
  if (!pNew) {
    if (!g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
      SLOG("socklib_doPendingAccept: accept failed: %s", pErr ? pErr->message : "?");
    g_clear_error(&pErr);
    return;
  }
  int32_t nid = SockMap_allocate(pMap, pNew, -1, e->signalFsm, e->inputFsm, e->eProto, false,
                                 e->pCompleteMsgCB, e->wRecvOffset, 0, nullptr, 0);
  if (nid < 0) {
    SLOG("socklib_doPendingAccept: Unable to allocate sockentry");
    SOCKLIB_dump(pMap, stderr);
    // No slot took over the new socket, so it is closed and its reference dropped here.
    g_socket_close(pNew, nullptr);
    g_object_unref(pNew);
    return;
  }
  g_socket_set_blocking(pNew, FALSE);
  SockEntry *ne = entryOf(pMap, nid);
  ne->bWaitAcceptRes = true;
  MsgBuf *pBuf = newMsg(sizeof(NET_ACCEPT_IND));
  NET_ACCEPT_IND *p = NetMsg<NET_ACCEPT_IND>(pBuf);
  // dwLocal is the listener's, so that the owner knows where the connection came in; dwGlobal is
  // the new slot, which the answer has to name.
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = nid;
  NetAddr_clear(&p->peer);
  GSocketAddress *pPeer = g_socket_get_remote_address(pNew, nullptr);
  if (pPeer) {
    SOCKLIB_netAddrFromSocketAndAddress(pNew, pPeer, &p->peer);
    g_object_unref(pPeer);
  }
  post(NET_Accept_Ind, e->signalFsm, pBuf);
}

// Callback of a socket's watch. Poll conditions are matched with the wait bits to give events,
// which are worked off in the order connect, TLS handshake, read, write, accept. A step can free
// the slot, hence the checks in between and before the final socklib_updateWatch.
gboolean socklib_processSocketEVent(GSocket *pSocket, GIOCondition cond, gpointer pUser)
{
  SockListEntry *l = static_cast<SockListEntry *>(pUser);
  SockMap *pMap = l->pMap;
  int32_t id = l->index;
  // The slot may have been freed or reused since this source was made; the socket pointer tells
  // whose event it is.
  if (l->pSocket != pSocket) {
    SLOG("socklib_processSocketEVent: Could not find sockentry for sock %p",
         static_cast<void *>(pSocket));
    return G_SOURCE_REMOVE;
  }
  SockEntry *e = entryOf(pMap, id);
  // Errors and hang-ups count as readable: the read that follows fetches the actual error or the
  // end of the stream.
  const GIOCondition anyIn = GIOCondition(G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
  uint32_t events = 0;
  if ((l->status & YVNET_SOCK_WAIT_ACCEPT) && (cond & anyIn))
    events |= YVNET_SOCK_EVENT_ACCEPT;
  if ((l->status & YVNET_SOCK_WAIT_READ) && (cond & anyIn))
    events |= YVNET_SOCK_EVENT_READ;
  // A connecting socket that reports neither OUT nor PRI, for instance ERR or HUP alone, has
  // failed.
  if (l->status & YVNET_SOCK_WAIT_CONNECT)
    events |=
        (cond & (G_IO_OUT | G_IO_PRI)) ? YVNET_SOCK_EVENT_CONNECT : YVNET_SOCK_EVENT_CONNECT_ERR;
  if ((l->status & YVNET_SOCK_WAIT_WRITE) &&
      (cond & (G_IO_PRI | G_IO_OUT | G_IO_ERR | G_IO_HUP | G_IO_NVAL)))
    events |= YVNET_SOCK_EVENT_WRITE;
  trace("socklib event sock %d cond 0x%x status 0x%x events 0x%x", id, unsigned(cond), l->status,
        events);

  if (events & (YVNET_SOCK_EVENT_CONNECT | YVNET_SOCK_EVENT_CONNECT_ERR)) {
    socklib_doPendingConnect(pMap, id, (events & YVNET_SOCK_EVENT_CONNECT) != 0);
    if (!l->pSocket)
      return G_SOURCE_REMOVE;
  }
  // A handshake in progress takes the socket's readiness first.
  if ((l->status & YVNET_SOCK_WAIT_SSL) && !e->bSslFailed) {
    socklib_sslHandshake(pMap, id);
    if (e->bHandshaking || e->bSslFailed) {
      socklib_updateWatch(pMap, id);
      return G_SOURCE_CONTINUE;
    }
    // Application data can arrive together with the last handshake bytes and sit in the TLS layer,
    // where poll does not see it. Read and write are therefore tried without waiting for another
    // event.
    events |= (l->status & YVNET_SOCK_WAIT_READ) ? YVNET_SOCK_EVENT_READ : 0;
    events |= (l->status & YVNET_SOCK_WAIT_WRITE) ? YVNET_SOCK_EVENT_WRITE : 0;
  }
  if ((events & YVNET_SOCK_EVENT_READ) && (l->status & YVNET_SOCK_WAIT_READ)) {
    int r = readPath(pMap, id);
    if (handleReadResult(pMap, id, r, "socklib_processSocketEvent (I)"))
      return G_SOURCE_REMOVE;
  }
  if (events & YVNET_SOCK_EVENT_WRITE) {
    if (!drainOutput(pMap, id))
      return G_SOURCE_REMOVE;
  }
  if (events & YVNET_SOCK_EVENT_ACCEPT)
    socklib_doPendingAccept(pMap, id);
  // A free slot has no socket to watch, and one with a deferred release had its watch taken down
  // on purpose.
  if (l->pSocket && !e->bDeferredFree)
    socklib_updateWatch(pMap, id);
  return G_SOURCE_CONTINUE;
}

// Derives the watch from the wait bits, so a change of status takes effect with the next call
// here. The condition of a socket source is fixed when it is made: a different one means a new
// source, an unchanged one keeps the old.
void socklib_updateWatch(SockMap *pMap, int32_t id)
{
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  int cond = 0;
  if (l->status & (YVNET_SOCK_WAIT_ACCEPT | YVNET_SOCK_WAIT_READ))
    cond |= G_IO_IN;
  if (l->status & (YVNET_SOCK_WAIT_CONNECT | YVNET_SOCK_WAIT_WRITE))
    cond |= G_IO_OUT;
  if ((l->status & YVNET_SOCK_WAIT_SSL) && e->pSsl) {
    cond |= G_IO_IN;
    // A handshake can wait for room to send as well as for input; polling for IN alone would stall
    // it while the send buffer is full.
    if (SSL_want_write(e->pSsl))
      cond |= G_IO_OUT;
  }
  if (e->pWatch && GIOCondition(cond) == e->watchCond)
    return;
  destroySource(&e->pWatch);
  e->watchCond = GIOCondition(cond);
  // With nothing to wait for there is no watch at all, not even for errors. This is how reading
  // pauses between NET_Read_Ind and NET_Read_Res.
  if (cond == 0 || !l->pSocket)
    return;
  e->pWatch = g_socket_create_source(
      l->pSocket, GIOCondition(cond | G_IO_PRI | G_IO_ERR | G_IO_HUP | G_IO_NVAL), nullptr);
  g_source_set_callback(e->pWatch, G_SOURCE_FUNC(socklib_processSocketEVent), l, nullptr);
  g_source_set_priority(e->pWatch, pMap->iWatchPriority);
  // GLib takes a source's descriptors out of the poll set around each dispatch unless it may
  // recurse, and each change wakes the context: two wake-ups and an empty round of the loop for
  // every media packet. No handler runs the context from within its callback.
  g_source_set_can_recurse(e->pWatch, TRUE);
  g_source_attach(e->pWatch, pMap->pMainContext);
}

// The indication is built before SockMap_free, which may reset the ids it carries. Callers have to
// treat the slot as gone afterwards.
void socklib_doSockException(SockMap *pMap, int32_t id, int exception)
{
  SockEntry *e = entryOf(pMap, id);
  MsgBuf *pBuf = newMsg(sizeof(NET_EXCPT_IND));
  NET_EXCPT_IND *p = NetMsg<NET_EXCPT_IND>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  p->exception = exception;
  post(NET_Excpt_Ind, e->signalFsm, pBuf);
  SockMap_free(pMap, id);
}

// Runs when the connect has neither succeeded nor failed in time. As in
// socklib_sslHandshakeTimedOut, GLib detaches the source on return, so just our reference is
// dropped.
gboolean socklib_connectTimedOut(gpointer pUser)
{
  SockListEntry *l = static_cast<SockListEntry *>(pUser);
  SockMap *pMap = l->pMap;
  SockEntry *e = entryOf(pMap, l->index);
  g_source_unref(e->pConnectTimeout);
  e->pConnectTimeout = nullptr;
  MsgBuf *pBuf = newMsg(sizeof(NET_CONNECT_REJ));
  NET_CONNECT_REJ *p = NetMsg<NET_CONNECT_REJ>(pBuf);
  p->hdr.dwLocal = e->dwLocal;
  p->hdr.dwGlobal = e->dwGlobal;
  p->cause = NET_CAUSE_TIMEOUT;
  post(NET_Connect_Rej, e->signalFsm, pBuf);
  SockMap_free(pMap, l->index);
  return G_SOURCE_REMOVE;
}

// Attached to the same main context as the socket watches, so the timing of the TURN client and
// its incoming packets are handled on one thread.
gboolean onTick(gpointer)
{
  rtpturn_tick();
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------------
// Requests.

void rejectConnect(const MsgBuf *pMsg, int32_t local, int32_t cause)
{
  // There is no slot, so the global id is -1 and the answer goes to the sender of the request.
  MsgBuf *pBuf = newMsg(sizeof(NET_CONNECT_REJ));
  NET_CONNECT_REJ *p = NetMsg<NET_CONNECT_REJ>(pBuf);
  p->hdr.dwLocal = local;
  p->hdr.dwGlobal = -1;
  p->cause = cause;
  post(NET_Connect_Rej, requesterOf(pMsg), pBuf);
}

// Lets a request leave an address out: an incomplete one is replaced by dflt as a whole.
FsmAddr optAddr(FsmAddr a, FsmAddr dflt)
{
  return (a.specId == FSM_SPEC_NONE || a.ind == -1) ? dflt : a;
}

// The lower bound keeps the data behind the NET_RECV_IND_PARAMS record that newRecvInd puts at the
// start of the buffer.
bool offsetUsable(int32_t off)
{
  // A larger offset must still leave room for data in a receive buffer.
  return off >= static_cast<int32_t>(sizeof(NET_RECV_IND_PARAMS)) && off <= 1024;
}

// A socket buffer of @size bytes (0: the system's default). The kernel may cap what it gives
// (net.core.rmem_max and wmem_max) unless we may force it. Every media socket of every call asks
// the same, so what was granted is said once per process for each size asked and answer.
void setBufferSize(GSocket *pSocket, int option, int forceOption, int32_t size, const char *pWhat)
{
  if (size <= 0)
    return;
  int fd = g_socket_get_fd(pSocket);
  // The FORCE options go beyond the system's limit but need the CAP_NET_ADMIN privilege. When they
  // are refused, the plain option is used and the kernel caps the size without an error.
  if (setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
  // The granted size is read back instead of assumed. Asked for 262144 with a limit of 212992,
  // Linux reports 425984; half of that is below 262144, so the line that names the cap is logged.
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, option, &granted, &len) != 0)
    return;
  static std::mutex mutex;
  static std::set<std::tuple<int, int32_t, int>> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // emplace gives false for a triple that is already in the set. The set is shared by the whole
    // process and not tied to one map, hence the mutex.
    if (!said.emplace(option, size, granted).second)
      return;
  }
  // Linux reports twice the size asked for: the other half is its own bookkeeping.
  if (granted / 2 < size)
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO,
          "socklib: %s buffers of %d bytes asked for, the kernel grants %d (of which half for "
          "data; net.core.%s caps it)",
          pWhat, int(size), granted, option == SO_RCVBUF ? "rmem_max" : "wmem_max");
  else
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO,
          "socklib: %s buffers of %d bytes asked for, the kernel grants %d", pWhat, int(size),
          granted);
}

// Creates the socket, then gives it a slot. Until SockMap_allocate succeeds, a failure has to
// close the socket here; from then on the slot owns it. The request is answered by a rejection, by
// an immediate NET_Connect_Cnf or, for a TCP connect still under way, later by
// socklib_doPendingConnect or the time-out. SOCKLIB_processMessage frees the message.
void socklib_processConnectReq(SockMap *pMap, MsgBuf *pMsg)
{
  NET_CONNECT_REQ *r = NetMsg<NET_CONNECT_REQ>(pMsg);
  FsmAddr requester = requesterOf(pMsg);
  int32_t offset = r->opts.wRecvOffset == -1 ? NET_RECV_IND_DEFAULT_OFFSET : r->opts.wRecvOffset;
  if (!offsetUsable(offset)) {
    SLOG("socklib_processConnectReq: receive offset %d refused (wRecvOffset >= sizeof "
         "(NET_RECV_IND_PARAMS))",
         offset);
    rejectConnect(pMsg, r->hdr.dwLocal, NET_CAUSE_FAILED);
    return;
  }
  GSocketFamily family = r->addr.type == NETADDR_TYPE_IPV4   ? G_SOCKET_FAMILY_IPV4
                         : r->addr.type == NETADDR_TYPE_IPV6 ? G_SOCKET_FAMILY_IPV6
                                                             : G_SOCKET_FAMILY_INVALID;
  NetProto proto = r->addr.proto;
  if (family == G_SOCKET_FAMILY_INVALID || (proto != NET_PROTO_TCP && proto != NET_PROTO_UDP)) {
    rejectConnect(pMsg, r->hdr.dwLocal, NET_CAUSE_FAILED);
    return;
  }
  bool bClient = r->bClient != 0;
  GError *pErr = nullptr;
  GSocket *pSocket =
      g_socket_new(family, proto == NET_PROTO_TCP ? G_SOCKET_TYPE_STREAM : G_SOCKET_TYPE_DATAGRAM,
                   proto == NET_PROTO_TCP ? G_SOCKET_PROTOCOL_TCP : G_SOCKET_PROTOCOL_UDP, &pErr);
  bool bOk = pSocket != nullptr;
  if (bOk) {
    // GSocket blocks by default, which would hold up the whole thread in connect or receive.
    g_socket_set_blocking(pSocket, FALSE);
    // Set before connect and listen, because TCP settles its window scaling while the connection
    // is set up.
    setBufferSize(pSocket, SO_RCVBUF, SO_RCVBUFFORCE, r->opts.iRecvBufSize, "receive");
    setBufferSize(pSocket, SO_SNDBUF, SO_SNDBUFFORCE, r->opts.iSendBufSize, "send");
  }
  bool bPending = false;
  if (bOk && bClient) {
    // A client may leave out the local address; the kernel then picks one.
    if (r->opts.localAddr.type == NETADDR_TYPE_IPV4 ||
        r->opts.localAddr.type == NETADDR_TYPE_IPV6) {
      GSocketAddress *pLocal = SOCKLIB_socketAddressFromNetAddr(&r->opts.localAddr);
      bOk = pLocal && g_socket_bind(pSocket, pLocal, r->opts.bAllowReuse != 0, &pErr);
      if (pLocal)
        g_object_unref(pLocal);
    }
    GSocketAddress *pRemote = bOk ? SOCKLIB_socketAddressFromNetAddr(&r->addr) : nullptr;
    if (bOk && pRemote && !g_socket_connect(pSocket, pRemote, nullptr, &pErr)) {
      // On a non-blocking socket PENDING means that the connect is under way, not that it failed.
      if (g_error_matches(pErr, G_IO_ERROR, G_IO_ERROR_PENDING)) {
        bPending = true;
        g_clear_error(&pErr);
      } else {
        bOk = false;
      }
    }
    if (!pRemote)
      bOk = false;
    if (pRemote)
      g_object_unref(pRemote);
  } else if (bOk) {
    // The any-address without a port leaves nothing to bind to; the choice of port is then the
    // kernel's.
    if (r->addr.port != NETADDR_PORT_UNSET || !NetAddr_isAddrAny(&r->addr)) {
      GSocketAddress *pLocal = SOCKLIB_socketAddressFromNetAddr(&r->addr);
      bOk = pLocal && g_socket_bind(pSocket, pLocal, r->opts.bAllowReuse != 0, &pErr);
      if (pLocal)
        g_object_unref(pLocal);
    }
    if (bOk && proto == NET_PROTO_TCP)
      bOk = g_socket_listen(pSocket, &pErr);
  }
  if (!bOk) {
    SLOG("socklib_processConnectReq: %s", pErr ? pErr->message : "socket failed");
    g_clear_error(&pErr);
    if (pSocket) {
      g_socket_close(pSocket, nullptr);
      g_object_unref(pSocket);
    }
    rejectConnect(pMsg, r->hdr.dwLocal, NET_CAUSE_FAILED);
    return;
  }
  // Data goes to the requester unless the options name another input FSM; the signal FSM is the
  // requester in either case.
  FsmAddr input = optAddr(r->opts.inputFsm, requester);
  int32_t id = SockMap_allocate(pMap, pSocket, r->hdr.dwLocal, requester, input, proto, bClient,
                                r->opts.pCompleteMsgCB, offset, bClient ? r->iTimeoutSecs : 0,
                                r->opts.pBuffer, r->opts.wBufferSize);
  if (id < 0) {
    SOCKLIB_dump(pMap, stderr);
    g_socket_close(pSocket, nullptr);
    g_object_unref(pSocket);
    rejectConnect(pMsg, r->hdr.dwLocal, NET_CAUSE_NO_SLOT);
    return;
  }
  SockListEntry *l = listOf(pMap, id);
  SockEntry *e = entryOf(pMap, id);
  linkActive(pMap, id);
  if (bClient && proto == NET_PROTO_TCP && bPending) {
    l->status |= YVNET_SOCK_WAIT_CONNECT;
    if (r->iTimeoutSecs > 0) {
      e->pConnectTimeout = g_timeout_source_new(static_cast<guint>(r->iTimeoutSecs) * 1000u);
      g_source_set_callback(e->pConnectTimeout, socklib_connectTimedOut, l, nullptr);
      g_source_attach(e->pConnectTimeout, pMap->pMainContext);
    }
  } else {
    // A listener, a UDP socket and a TCP connect that completed at once are ready now: the
    // listener waits for connections, the others for data, and the confirmation goes out without
    // waiting for an event.
    l->status |=
        (proto == NET_PROTO_TCP && !bClient) ? YVNET_SOCK_WAIT_ACCEPT : YVNET_SOCK_WAIT_READ;
    MsgBuf *pBuf = newMsg(sizeof(NET_CONNECT_CNF));
    NET_CONNECT_CNF *p = NetMsg<NET_CONNECT_CNF>(pBuf);
    p->hdr.dwLocal = e->dwLocal;
    p->hdr.dwGlobal = id;
    if (!localAddrOf(pSocket, &p->localAddr))
      NetAddr_clear(&p->localAddr);
    post(NET_Connect_Cnf, e->signalFsm, pBuf);
  }
  socklib_updateWatch(pMap, id);
}

// Looks the socket up by the owner's own id, not by the global one, so that a connect still under
// way can be closed before its owner has learnt the slot number. The first match is closed;
// without a match there is a log line but no NET_Close_Cnf.
void processCloseReq(SockMap *pMap, MsgBuf *pMsg)
{
  NET_HDR *r = NetMsg<NET_HDR>(pMsg);
  FsmAddr requester = requesterOf(pMsg);
  for (int32_t id = 0; id < pMap->iSize; id++) {
    SockEntry *e = entryOf(pMap, id);
    if (!listOf(pMap, id)->pSocket || e->bDeferredFree || e->dwLocal != r->dwLocal ||
        !addrEq(e->signalFsm, requester))
      continue;
    postHdr(NET_Close_Cnf, requester, e->dwLocal, id);
    // The closing owner gives up its unanswered NET_Read_Ind: with the count at zero, SockMap_free
    // releases the slot at once instead of deferring it.
    e->iReadResExpected = 0;
    SockMap_free(pMap, id);
    return;
  }
  SLOG("socklib_processCloseReq: Unknown  userID %d", r->dwLocal);
}

// Queues a write or send request; false when it was refused (and answered or dropped).
bool processOutputReq(SockMap *pMap, MsgBuf *pMsg)
{
  // Ownership of pMsg goes one of two ways: a refusal frees it, after the answer has taken its
  // ids, otherwise it moves into the queue and is freed with its item. A refused write gets
  // NET_Write_Rej; a refused send is dropped without an answer.
  FsmAddr requester = requesterOf(pMsg);
  NET_HDR *h = NetMsg<NET_HDR>(pMsg);
  bool bWrite = pMsg->msgId == NET_Write_Req;
  if (!bWrite) {
    if (pMsg->size < sizeof(NET_SEND_REQ_PARAMS)) {
      sys_freeBuf(pMsg);
      return false;
    }
    NET_SEND_REQ_PARAMS *p = NetMsg<NET_SEND_REQ_PARAMS>(pMsg);
    // The sum is taken in 64 bits so that large values cannot wrap around. With 100 bytes behind
    // the parameter record, offset 40 and length 60 fit, while length 61 is refused.
    if (uint64_t(p->dwOffset) + p->length + sizeof(NET_SEND_REQ_PARAMS) > pMsg->size) {
      SLOG("NETSendReq(pMsg)->Params.dwOffset(%d) + length(%d) beyond the buffer (%d)",
           int(p->dwOffset), int(p->length), int(pMsg->size));
      sys_freeBuf(pMsg);
      return false;
    }
  }
  if (!validId(pMap, h->dwGlobal) || !listOf(pMap, h->dwGlobal)->pSocket ||
      entryOf(pMap, h->dwGlobal)->bDeferredFree) {
    if (bWrite) {
      postHdr(NET_Write_Rej, requester, h->dwLocal, h->dwGlobal);
    } else {
      SLOG("socklib_processSendReq: Unable to find GSocket for socketid %d (sender: %s-%d)",
           h->dwGlobal, fsm_getSpecName(requester.specId), requester.ind);
    }
    sys_freeBuf(pMsg);
    return false;
  }
  int32_t id = h->dwGlobal;
  SockEntry *e = SockMap_findSockEntryByUserId(pMap, id, requester);
  if (!e) {
    if (bWrite)
      postHdr(NET_Write_Rej, requester, h->dwLocal, h->dwGlobal);
    else
      SLOG("socklib_processSendReq: %s-%i no longer owns GSocket %p",
           fsm_getSpecName(requester.specId), requester.ind,
           static_cast<void *>(listOf(pMap, id)->pSocket));
    sys_freeBuf(pMsg);
    return false;
  }
  if (bWrite) {
    // One write request at a time per socket: NET_Write_Cnf carries just the socket ids, so two
    // pending writes could not be told apart. Other kinds of item in the queue do not count.
    for (const SockOutItem &item : *e->pOutQ) {
      if (item.pMsg && item.pMsg->msgId == NET_Write_Req) {
        SLOG("Already pending for socket written to from %s-%d", fsm_getSpecName(requester.specId),
             requester.ind);
        postHdr(NET_Write_Rej, requester, h->dwLocal, h->dwGlobal);
        sys_freeBuf(pMsg);
        return false;
      }
    }
  }
  e->pOutQ->push_back(SockOutItem{pMsg, nullptr, 0});
  // Sending is tried at once; the watch is needed for what remains. On false the socket has failed
  // and its watch is gone already.
  if (drainOutput(pMap, id))
    socklib_updateWatch(pMap, id);
  return true;
}

// The reader is done with the announced message. It is taken out of the buffer first; then a
// deferred release is finished, or a further complete message already stored is announced, or else
// the socket is read again.
void socklib_processReadRes(SockMap *pMap, MsgBuf *pMsg)
{
  int32_t id = NetMsg<NET_HDR>(pMsg)->dwGlobal;
  sys_freeBuf(pMsg);
  // bHandlingInput shows that an answer is due. A late or duplicate one must stop here, as it
  // would remove bytes that were not announced.
  if (!validId(pMap, id) || !listOf(pMap, id)->pSocket || !entryOf(pMap, id)->bHandlingInput) {
    SLOG("processReadRes: ignoring ReadRes for socket %i", id);
    return;
  }
  SockEntry *e = entryOf(pMap, id);
  SockListEntry *l = listOf(pMap, id);
  if (e->iReadResExpected > 0)
    e->iReadResExpected--;
  SockInputBuffer_messageDone(&e->input, e->wAnnouncedConsume);
  if (e->bDeferredFree) {
    if (e->iReadResExpected == 0)
      releaseEntry(pMap, id);
    return;
  }
  // With 500 bytes stored and 300 consumed, 200 are left. If the callback finds a whole message in
  // them, it is announced straight from the buffer; reading first would wait for bytes that may
  // not come.
  if (e->input.wStored > 0 && e->pCompleteMsgCB && isReliable(e)) {
    int len = completeLength(pMap, e);
    if (len > 0) {
      announce(pMap, id, static_cast<uint32_t>(len), static_cast<uint32_t>(len), nullptr, 0);
      socklib_updateWatch(pMap, id);
      return;
    }
  }
  e->bHandlingInput = false;
  if (e->bSslFailed) {
    socklib_updateWatch(pMap, id);
    return;
  }
  l->status |= YVNET_SOCK_WAIT_READ;
  // Read directly instead of waiting for the watch: the TLS layer may hold decrypted bytes that do
  // not make the socket readable.
  int r = readPath(pMap, id);
  if (handleReadResult(pMap, id, r, "processReadRes"))
    return;
  socklib_updateWatch(pMap, id);
}

// Second half of an accept, for a slot made by socklib_doPendingAccept; a refusal frees it. Ids,
// buffer, FSMs and framing are put in place before YVNET_SOCK_WAIT_READ is set, so the first bytes
// are already handled as the owner chose.
void processAcceptRes(SockMap *pMap, MsgBuf *pMsg, bool bAccept)
{
  NET_ACCEPT_RES *r = NetMsg<NET_ACCEPT_RES>(pMsg);
  int32_t id = r->hdr.dwGlobal;
  FsmAddr requester = requesterOf(pMsg);
  SockEntry *e = SockMap_findSockEntryByUserId(pMap, id, requester);
  // The flag is cleared by the first answer, so a second one for the same socket ends here.
  if (!e || !e->bWaitAcceptRes) {
    SLOG("socklib_processAcceptRes: socket %d is not waiting for an accept answer", id);
    sys_freeBuf(pMsg);
    return;
  }
  if (!bAccept) {
    e->bWaitAcceptRes = false;
    SockMap_free(pMap, id);
    sys_freeBuf(pMsg);
    return;
  }
  int32_t offset = r->opts.wRecvOffset == -1 ? e->wRecvOffset : r->opts.wRecvOffset;
  if (!offsetUsable(offset)) {
    SLOG("socklib_processAcceptRes: receive offset %d refused", offset);
    e->bWaitAcceptRes = false;
    SockMap_free(pMap, id);
    sys_freeBuf(pMsg);
    return;
  }
  e->dwLocal = r->hdr.dwLocal;
  e->turn.localSockId = e->dwLocal;
  e->wRecvOffset = offset;
  if (r->opts.pBuffer && r->opts.wBufferSize > 0) {
    e->bHasCallerBuffer = true;
    e->input.pBuffer = r->opts.pBuffer;
    e->input.wSize = r->opts.wBufferSize;
    e->input.wStored = 0;
  }
  e->inputFsm = optAddr(r->opts.inputFsm, e->inputFsm);
  e->signalFsm = optAddr(r->opts.signalFsm, e->signalFsm);
  if (r->opts.pCompleteMsgCB)
    e->pCompleteMsgCB = r->opts.pCompleteMsgCB;
  e->bWaitAcceptRes = false;
  listOf(pMap, id)->status |= YVNET_SOCK_WAIT_READ;
  linkActive(pMap, id);
  socklib_updateWatch(pMap, id);
  sys_freeBuf(pMsg);
}

// Checks come before changes: the buffer swap is the last step that can refuse, so a refused
// request leaves the socket as it was. bNetStack limits the request to the receive offset.
// Confirmation or rejection goes to the requester with the ids it used.
void processSetSockOptsReq(SockMap *pMap, MsgBuf *pMsg, bool bNetStack)
{
  NET_SETSOCKOPTS_REQ *r = NetMsg<NET_SETSOCKOPTS_REQ>(pMsg);
  FsmAddr requester = requesterOf(pMsg);
  int32_t id = r->hdr.dwGlobal;
  SockEntry *e = SockMap_findSockEntryByUserId(pMap, id, requester);
  bool bOk = e != nullptr;
  if (!e)
    SLOG("socklib_processSetSockOptsReq: Invalid socket id %d", id);
  int32_t offset =
      bOk && r->opts.wRecvOffset != -1 ? r->opts.wRecvOffset : (e ? e->wRecvOffset : 0);
  if (bOk && !offsetUsable(offset))
    bOk = false;
  if (bOk && !bNetStack && r->opts.pBuffer && r->opts.pBuffer != e->input.pBuffer) {
    // The new buffer takes over what the old one holds; it must not be smaller.
    if (r->opts.wBufferSize < e->input.wSize || r->opts.wBufferSize < e->input.wStored) {
      SLOG("socklib_processSetSockOptsReq: new buffer of %u bytes is smaller than %u",
           r->opts.wBufferSize, e->input.wSize);
      bOk = false;
    } else {
      if (e->input.wStored)
        memmove(r->opts.pBuffer, e->input.pBuffer, e->input.wStored);
      e->input.pBuffer = r->opts.pBuffer;
      e->input.wSize = r->opts.wBufferSize;
      e->bHasCallerBuffer = true;
    }
  }
  if (bOk) {
    e->wRecvOffset = offset;
    if (!bNetStack) {
      // A local id of -1, an incomplete address and a null callback each mean that the present
      // value is kept.
      if (r->hdr.dwLocal != -1)
        e->dwLocal = r->hdr.dwLocal;
      e->signalFsm = optAddr(r->opts.signalFsm, e->signalFsm);
      e->inputFsm = optAddr(r->opts.inputFsm, e->inputFsm);
      if (r->opts.pCompleteMsgCB)
        e->pCompleteMsgCB = r->opts.pCompleteMsgCB;
    }
  }
  postHdr(bOk ? NET_SetSockOpts_Cnf : NET_SetSockOpts_Rej, requester, r->hdr.dwLocal, id);
  sys_freeBuf(pMsg);
}

// Wants a regular file, so an empty field or a directory counts as absent.
bool fileExists(const char *pName)
{
  return pName[0] && g_file_test(pName, G_FILE_TEST_IS_REGULAR);
}

// Puts TLS on a stream socket. The context is set up step by step, with bOk carrying a failure
// past the remaining steps, and the handshake starts at the end. Once e->pSslCtx is set, reads and
// writes go through the TLS layer, so a failure has to clear it again.
void processSslReq(SockMap *pMap, MsgBuf *pMsg)
{
  NET_SSL_REQ *r = NetMsg<NET_SSL_REQ>(pMsg);
  FsmAddr requester = requesterOf(pMsg);
  int32_t id = r->hdr.dwGlobal;
  // Texts from the request are cut to their fields whatever the sender wrote.
  r->caFile[sizeof r->caFile - 1] = 0;
  r->keyPassword[sizeof r->keyPassword - 1] = 0;
  r->keyFile[sizeof r->keyFile - 1] = 0;
  r->certFile[sizeof r->certFile - 1] = 0;
  r->cipherList[sizeof r->cipherList - 1] = 0;
  r->peerName[sizeof r->peerName - 1] = 0;
  SockEntry *e = validId(pMap, id) ? SockMap_findSockEntryByUserId(pMap, id, requester) : nullptr;
  // TLS needs a stream and is set up once: a socket that already has a context is refused. The
  // answer goes to the requester, who need not be the owner.
  if (!e || !isReliable(e) || e->pSslCtx) {
    if (!validId(pMap, id))
      SLOG("socklib_processSslReq: Invalid socket id %d", id);
    else
      SLOG("socklib_processSslReq: Invalid sys id %d", id);
    postHdr(NET_Ssl_Rej, requester, r->hdr.dwLocal, id);
    // The password is wiped before the buffer goes back, here and on the normal path.
    OPENSSL_cleanse(r->keyPassword, sizeof r->keyPassword);
    sys_freeBuf(pMsg);
    return;
  }
  bool bClient = e->bClient;
  bool bOk = YVSSL_init(
      YVSSL_getMethod(bClient ? YVSSL_METHOD_TLS1_CLIENT : YVSSL_METHOD_SSL23_SERVER), &e->pSslCtx);
  if (!bOk)
    SLOG("socklib_processSslReq: Failed to initialise TLS context (%s)",
         bClient ? "client" : "!client");
  if (bOk && r->cipherList[0] && !YVSSL_setCipherList(e->pSslCtx, r->cipherList)) {
    SLOG("socklib_processSslReq: YVSSL_setCipherList failure %s", r->cipherList);
    bOk = false;
  }
  // Kept in the entry because the name is compared later, when socklib_sslHandshake has the peer's
  // certificate.
  g_strlcpy(e->szPeerName, r->peerName, sizeof e->szPeerName);
  if (bOk && !YVSSL_setAutoDHParams(e->pSslCtx)) {
    SLOG("socklib_processSslReq: YVSSL_setTmpDHParams failure");
    bOk = false;
  }
  if (bOk && fileExists(r->caFile))
    YVSSL_loadVerifyLocations(e->pSslCtx, r->caFile);
  if (bOk) {
    if (bClient) {
      // A peer name to check means the chain is checked too.
      YVSSL_setVerifyClientMode(e->pSslCtx, r->bVerify || e->szPeerName[0]);
      if (!e->szPeerName[0])
        g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "socklib_processSslReq: TLS client socket %d has no expected peer name; the "
              "server's name is not checked",
              id);
    } else {
      YVSSL_setVerifyServerMode(e->pSslCtx, r->bVerify, r->bVerify, false);
    }
  }
  if (bOk &&
      (r->keyFile[0] && (fileExists(r->keyFile) || g_str_has_prefix(r->keyFile, "secmod://")))) {
    if (!YVSSL_loadPrivateKeys(e->pSslCtx, r->keyFile,
                               r->keyPassword[0] ? r->keyPassword : nullptr)) {
      SLOG("socklib_processSslReq: YVSSL_loadPrivateKeys failure");
      bOk = false;
    }
  }
  OPENSSL_cleanse(r->keyPassword, sizeof r->keyPassword);
  if (bOk &&
      (r->certFile[0] && (fileExists(r->certFile) || g_str_has_prefix(r->certFile, "secmod://")))) {
    if (!YVSSL_loadServerCertificate(e->pSslCtx, r->certFile)) {
      SLOG("socklib_processSslReq: YVSSL_loadServerCertificate failure");
      bOk = false;
    }
  }
  sys_freeBuf(pMsg);
  if (!bOk) {
    // Back to a plain socket; with pSslCtx null the owner may send another NET_Ssl_Req.
    YVSSL_free(e->pSslCtx);
    e->pSslCtx = nullptr;
    postHdr(NET_Ssl_Rej, e->signalFsm, e->dwLocal, id);
    return;
  }
  // The first step is taken without waiting for an event, as a client has to speak first. If it
  // cannot finish, YVNET_SOCK_WAIT_SSL has to reach the watch, hence the update.
  socklib_sslHandshake(pMap, id);
  if (listOf(pMap, id)->pSocket)
    socklib_updateWatch(pMap, id);
}

// The TURN requests are served on datagram sockets, so a stream socket is treated like an unknown
// one.
SockEntry *turnEntry(SockMap *pMap, MsgBuf *pMsg, const char *pWhat)
{
  int32_t id = NetMsg<NET_HDR>(pMsg)->dwGlobal;
  SockEntry *e = SockMap_findSockEntryByUserId(pMap, id, requesterOf(pMsg));
  if (!e || isReliable(e)) {
    SLOG("socklib %s: Unknown globalSockId %d", pWhat, id);
    return nullptr;
  }
  return e;
}

// A successful call sends nothing from here: results reach the requester later as NET messages.
// The message is freed at the end, so r and h stay valid throughout the switch.
void processTurnReq(SockMap *pMap, MsgBuf *pMsg)
{
  FsmAddr requester = requesterOf(pMsg);
  NET_HDR *h = NetMsg<NET_HDR>(pMsg);
  switch (pMsg->msgId) {
  case NET_Turn_Allocate_Req: {
    NET_TURN_ALLOCATE_REQ *r = NetMsg<NET_TURN_ALLOCATE_REQ>(pMsg);
    // Ends the texts inside their fields even if the sender filled them completely.
    r->server[sizeof r->server - 1] = 0;
    r->user[sizeof r->user - 1] = 0;
    r->password[sizeof r->password - 1] = 0;
    SockEntry *e = turnEntry(pMap, pMsg, "NET_Turn_Allocate_Req");
    bool bOk = false;
    if (e) {
      e->turnRequester = requester;
      e->turnOwner = requester;
      e->turnIds = *h;
      // No reference is taken for this pointer; releaseEntry gives up the relay before it drops
      // the socket.
      e->pTurnSocket = listOf(pMap, e->dwGlobal)->pSocket;
      e->turn.localSockId = e->dwLocal;
      e->turn.globalSockId = e->dwGlobal;
      e->turn.pSocket = e->pTurnSocket;
      bOk = rtpturn_allocate(&e->turn, requester, 0, r->server, r->user, r->password, false);
    }
    OPENSSL_cleanse(r->password, sizeof r->password);
    if (!bOk) {
      // Every allocation gets its answer, a refused one too.
      postHdr(NET_Turn_Allocate_Rej, requester, h->dwLocal, h->dwGlobal);
    }
    break;
  }
  case NET_Turn_CreatePermission_Req: {
    NET_TURN_CREATEPERMISSION_REQ *r = NetMsg<NET_TURN_CREATEPERMISSION_REQ>(pMsg);
    SockEntry *e = turnEntry(pMap, pMsg, "NET_Turn_CreatePermission_Req");
    // count comes from the message and must stay within the peers array.
    if (e && r->count > 0 && r->count <= NET_TURN_MAX_PEERS)
      rtpturn_createPermission(&e->turn, r->count, r->peers);
    break;
  }
  case NET_Turn_ChannelBind_Req: {
    SockEntry *e = turnEntry(pMap, pMsg, "NET_Turn_ChannelBind_Req");
    if (e)
      rtpturn_channelBind(&e->turn, &NetMsg<NET_TURN_CHANNELBIND_REQ>(pMsg)->peer);
    break;
  }
  case NET_Turn_Enable: {
    SockEntry *e = turnEntry(pMap, pMsg, "NET_Turn_Enable");
    // With the flag set and an allocation present, SOCKLIB_UdpSendTo sends through the relay.
    if (e)
      rtpturn_setUseTurn(&e->turn, NetMsg<NET_TURN_ENABLE>(pMsg)->flag != 0);
    break;
  }
  case NET_Turn_Release_Req: {
    SockEntry *e = turnEntry(pMap, pMsg, "NET_Turn_Release_Req");
    if (e)
      rtpturn_release(&e->turn);
    break;
  }
  default:
    break;
  }
  sys_freeBuf(pMsg);
}

// Switches the trace lines to pTrace (NULL: off).
void SOCKLIB_setDebug(FILE *pTrace, const char *pName)
{
  g_pTrace = pTrace;
  printf("SOCKLIB_setDebug to %s\n", pName);
}

void processDebugCmd(MsgBuf *pMsg)
{
  // An argument count, then NUL-separated arguments within the payload. The arguments are
  // joined with blanks, so "debug stdout" may come as one argument or as two.
  uint32_t size = pMsg->size;
  const char *p = static_cast<const char *>(MsgBuf_getData(pMsg));
  std::string line;
  // A count of 2 followed by "debug", NUL, "stdout", NUL gives the line "debug stdout", with pos
  // going from 4 to 10 to 17. strnlen and the test on pos keep the scan inside the message even if
  // a NUL is missing or the count is too high.
  if (size > 4) {
    uint32_t argc = 0;
    memcpy(&argc, p, sizeof argc);
    uint32_t pos = 4;
    for (uint32_t i = 0; i < argc && pos < size; i++) {
      const char *s = p + pos;
      size_t n = strnlen(s, size - pos);
      if (!line.empty())
        line += ' ';
      line.append(s, n);
      pos += static_cast<uint32_t>(n) + 1;
    }
  }
  if (line == "debug stdout") {
    SOCKLIB_setDebug(stdout, "stdout");
  } else if (line == "debug stderr") {
    SOCKLIB_setDebug(stderr, "stderr");
  } else if (line == "debug off") {
    SOCKLIB_setDebug(nullptr, "off");
  } else if (line == "kill" || line.rfind("kill ", 0) == 0) {
    printf("kill not supported\n");
  } else {
    printf("Usage: debug [stdout|stderr|off]\n");
    printf("Usage: kill [sockid]\n");
  }
  fflush(stdout);
}

} // namespace

// ---------------------------------------------------------------------------------
// Small records.

void ErrorCount_init(ErrorCount *p)
{
  p->iLastError = 0;
  p->iCount = 0;
  p->iThreshold = 1;
}

// Thins out repeated errors: each report multiplies the threshold by four, so for a code that
// keeps coming the 1st, 4th, 16th and 64th occurrence are reported.
bool ErrorCount_shouldPrintError(ErrorCount *p, int error)
{
  if (error != p->iLastError) {
    p->iLastError = error;
    p->iCount = 0;
  }
  p->iCount++;
  if (p->iCount >= p->iThreshold) {
    if (p->iThreshold < G_MAXINT / 4)
      p->iThreshold *= 4;
    return true;
  }
  return false;
}

// Removes the handled message from the front and moves what is behind it to the start, because
// completeLength expects the next message at pBuffer. Taking out more than is stored breaks the
// invariant and ends the program.
void SockInputBuffer_messageDone(SockInputBuffer *p, uint32_t wBytesInMessage)
{
  SOCKLIB_assert(nullptr, wBytesInMessage <= p->wStored);
  p->wStored -= wBytesInMessage;
  if (p->wStored)
    memmove(p->pBuffer, p->pBuffer + wBytesInMessage, p->wStored);
}

// Called after the bytes have been read in behind wStored; the check guards the invariant wStored
// <= wSize.
void SockInputBuffer_addStored(SockInputBuffer *p, uint32_t wBytes)
{
  SOCKLIB_assert(nullptr, wBytes + p->wStored <= p->wSize);
  p->wStored += wBytes;
}

// Takes over pError and frees it, whichever result comes out. A count of 0 means the end of a
// stream, so empty datagrams have to be sorted out before. A negative count without an error
// object is an error.
int socklib_socketRetToYVRet(gssize ret, GError *pError)
{
  int r;
  if (ret > 0)
    r = static_cast<int>(MIN(ret, gssize(G_MAXINT)));
  else if (ret == 0)
    r = YVRET_CLOSED;
  else if (pError && (g_error_matches(pError, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
                      g_error_matches(pError, G_IO_ERROR, G_IO_ERROR_PENDING)))
    r = YVRET_AGAIN;
  else
    r = YVRET_ERROR;
  if (pError)
    g_error_free(pError);
  return r;
}

// ---------------------------------------------------------------------------------
// Map.

bool socklib_init(SockMap *pMap, int32_t iSize, FsmContext *pOwnerCtx)
{
  SOCKLIB_assert(nullptr, pMap != nullptr && iSize > 0);
  // GSocket's class set-up ignores SIGPIPE, which the TLS layer's socket writes rely on.
  g_type_ensure(G_TYPE_SOCKET);
  rtpturn_init();
  // The map may be raw memory on entry. It is cleared before the fields are set and before
  // SockMap_init attaches the timer.
  memset(static_cast<void *>(pMap), 0, sizeof *pMap);
  pMap->udpBufSize = SOCKLIB_UDP_BUF_SIZE;
  pMap->udpBuf = static_cast<uint8_t *>(g_malloc0(pMap->udpBufSize));
  SOCKLIB_assert(pMap, pMap->udpBuf != NULL);
  pMap->pOwnerCtx = pOwnerCtx;
  pMap->sender = kSystem;
  pMap->iWatchPriority = G_PRIORITY_DEFAULT;
  // Without an owner the context is null, which GLib takes as the default main context.
  SockMap_init(pMap, iSize, pOwnerCtx ? fsm_getMainContext(pOwnerCtx) : nullptr);
  return true;
}

// Both arrays keep their address for the life of the map, so a list entry can serve as user data
// of a source; its index and pMap lead the callback back to the slot.
void SockMap_init(SockMap *pMap, int32_t iSize, GMainContext *pMainContext)
{
  pMap->pMainContext = pMainContext;
  pMap->iSize = iSize;
  pMap->pEntries = static_cast<SockEntry *>(g_malloc0_n(iSize, sizeof(SockEntry)));
  pMap->pSocketListBuf = static_cast<SockListEntry *>(g_malloc0_n(iSize, sizeof(SockListEntry)));
  SOCKLIB_assert(pMap, pMap->pSocketListBuf != NULL);
  for (int32_t i = 0; i < iSize; i++) {
    SockEntry *e = entryOf(pMap, i);
    // The entries come from g_malloc0_n and no constructors run, so the queue is a separate object
    // made with new.
    e->pOutQ = new std::deque<SockOutItem>();
    resetEntry(e, i);
    SockListEntry *l = listOf(pMap, i);
    l->index = i;
    l->pMap = pMap;
  }
  pMap->pTick = g_timeout_source_new(SOCKLIB_TICK_MS);
  g_source_set_callback(pMap->pTick, onTick, pMap, nullptr);
  g_source_attach(pMap->pTick, pMap->pMainContext);
}

// Uses releaseEntry directly, so unanswered NET_Read_Ind messages do not hold a slot back. The
// queues are deleted after that, since the release still empties them. A second call finds
// pEntries null and returns.
void socklib_destroy(SockMap *pMap)
{
  if (!pMap || !pMap->pEntries)
    return;
  destroySource(&pMap->pTick);
  for (int32_t i = 0; i < pMap->iSize; i++) {
    if (listOf(pMap, i)->pSocket)
      releaseEntry(pMap, i);
    delete entryOf(pMap, i)->pOutQ;
  }
  g_free(pMap->pEntries);
  g_free(pMap->pSocketListBuf);
  g_free(pMap->udpBuf);
  g_free(pMap->pBatchBuf);
  memset(static_cast<void *>(pMap), 0, sizeof *pMap);
}

// The message is consumed here in one of two ways: connect, close, dump, debug and unknown
// messages are freed in this switch, while the other handlers free or keep theirs themselves. A
// new case must follow one of the two, or the buffer leaks or is freed twice.
void SOCKLIB_processMessage(SockMap *pMap, FsmContext *ctx, MsgBuf *pMsg)
{
  (void)ctx;
  switch (pMsg->msgId) {
  case NET_Connect_Req:
    socklib_processConnectReq(pMap, pMsg);
    sys_freeBuf(pMsg);
    break;
  case NET_Close_Req:
    processCloseReq(pMap, pMsg);
    sys_freeBuf(pMsg);
    break;
  case NET_Write_Req:
  case NET_Send_Req:
    processOutputReq(pMap, pMsg);
    break;
  case NET_Read_Res:
    socklib_processReadRes(pMap, pMsg);
    break;
  case NET_Accept_Res:
    processAcceptRes(pMap, pMsg, true);
    break;
  case NET_Accept_Rej:
    processAcceptRes(pMap, pMsg, false);
    break;
  case NET_SetSockOpts_Req:
    processSetSockOptsReq(pMap, pMsg, false);
    break;
  case NET_SetNetStackSockOpts_Req:
    processSetSockOptsReq(pMap, pMsg, true);
    break;
  case NET_Ssl_Req:
    processSslReq(pMap, pMsg);
    break;
  case NET_Turn_Allocate_Req:
  case NET_Turn_CreatePermission_Req:
  case NET_Turn_ChannelBind_Req:
  case NET_Turn_Enable:
  case NET_Turn_Release_Req:
    processTurnReq(pMap, pMsg);
    break;
  case FSM_STATUS_DUMP_MSG:
    SOCKLIB_dump(pMap, stdout);
    sys_freeBuf(pMsg);
    break;
  case FSM_DEBUG_CMD_MSG:
    processDebugCmd(pMsg);
    sys_freeBuf(pMsg);
    break;
  default:
    SLOG("socklib_processMessage: Unexpected signal: %d", int(pMsg->msgId));
    sys_freeBuf(pMsg);
    break;
  }
}

bool SOCKLIB_UdpSendTo(SockMap *pMap, int32_t globalId, uint8_t *pData, uint32_t len,
                       uint32_t offset, const NetAddr *pDest)
{
  if (!validId(pMap, globalId) || !listOf(pMap, globalId)->pSocket ||
      entryOf(pMap, globalId)->bDeferredFree || !pData || !pDest) {
    SLOG("SOCKLIB_UdpSendTo: Unknown globalSockId %d", globalId);
    return false;
  }
  SockEntry *e = entryOf(pMap, globalId);
  GSocket *pSocket = listOf(pMap, globalId)->pSocket;
  // A relayed send needs both the flag from NET_Turn_Enable and an allocation. The offset bytes in
  // front of the payload serve as room for the relay's headers.
  if (e->turn.useTurn && e->turn.turnInst >= 0)
    return rtpturn_udpSendTo(&e->turn, pSocket, pData, len, offset, pDest);
  // The media path: the address goes straight into a sockaddr on the stack, no objects.
  sockaddr_storage to;
  socklen_t toLen;
  memset(&to, 0, sizeof to);
  if (pDest->port == NETADDR_PORT_UNSET) {
    return false;
  } else if (pDest->type == NETADDR_TYPE_IPV4) {
    sockaddr_in *p4 = reinterpret_cast<sockaddr_in *>(&to);
    p4->sin_family = AF_INET;
    // Port and address are copied as they stand, so NetAddr has to hold them in network order.
    p4->sin_port = pDest->port;
    memcpy(&p4->sin_addr, pDest->addr, 4);
    toLen = sizeof *p4;
  } else if (pDest->type == NETADDR_TYPE_IPV6) {
    sockaddr_in6 *p6 = reinterpret_cast<sockaddr_in6 *>(&to);
    p6->sin6_family = AF_INET6;
    p6->sin6_port = pDest->port;
    memcpy(&p6->sin6_addr, pDest->addr, 16);
    p6->sin6_scope_id = pDest->scopeId;
    toLen = sizeof *p6;
  } else {
    return false;
  }
  // MSG_DONTWAIT keeps a full send buffer from holding up the caller, MSG_NOSIGNAL suppresses
  // SIGPIPE.
  ssize_t n = sendto(g_socket_get_fd(pSocket), pData + offset, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&to), toLen);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    e->sendDrops++; // the send buffer is full: the datagram is lost, as on the wire
  } else if (n < 0) {
    GError *pErr = g_error_new_literal(G_IO_ERROR, g_io_error_from_errno(errno), "sendto");
    logSendError(pMap, globalId, pErr);
    g_error_free(pErr);
  }
  // True means that the kernel took the datagram; an empty one returns 0 and counts as sent.
  return n > 0 || (n == 0 && len == 0);
}

// True means accepted, not delivered. If the socket takes 600 of 1000 bytes, the other 400 are
// copied and queued, so the caller may reuse pData at once.
bool SOCKLIB_TcpWriteTo(SockMap *pMap, int32_t globalId, const uint8_t *pData, uint32_t len)
{
  if (!validId(pMap, globalId) || !listOf(pMap, globalId)->pSocket ||
      entryOf(pMap, globalId)->bDeferredFree || !isReliable(entryOf(pMap, globalId)) ||
      (!pData && len)) {
    SLOG("SOCKLIB_TcpWriteTo: Unknown globalSockId %d", globalId);
    return false;
  }
  SockEntry *e = entryOf(pMap, globalId);
  uint32_t sent = 0;
  // With older bytes still queued nothing is written directly, as that would overtake them in the
  // stream.
  if (e->pOutQ->empty()) {
    while (sent < len) {
      int n = writeStream(pMap, globalId, pData + sent, len - sent);
      if (n > 0) {
        sent += static_cast<uint32_t>(n);
      } else if (n == YVRET_AGAIN) {
        break;
      } else {
        SLOG("SOCKLIB_TcpWriteTo: write failed on %d", globalId);
        // Posts NET_Excpt_Ind and gives up the slot, so the id must not be used after this result.
        socklib_doSockException(pMap, globalId, NET_EXCPT_ERROR);
        return false;
      }
    }
  }
  if (sent < len) {
    // The rest goes out when the socket can take it, so the stream stays whole.
    SockOutItem item{nullptr, static_cast<uint8_t *>(g_memdup2(pData + sent, len - sent)),
                     len - sent};
    e->pOutQ->push_back(item);
    listOf(pMap, globalId)->status |= YVNET_SOCK_WAIT_WRITE;
    socklib_updateWatch(pMap, globalId);
  }
  return true;
}

// Returns a new object that the caller has to unreference, or null for a missing address or one
// that is neither IPv4 nor IPv6. A negative result of NetAddr_getIpPort becomes port 0.
GSocketAddress *SOCKLIB_socketAddressFromNetAddr(const NetAddr *pAddr)
{
  if (!pAddr)
    return nullptr;
  GInetAddress *pInet;
  if (pAddr->type == NETADDR_TYPE_IPV4)
    pInet = g_inet_address_new_from_bytes(pAddr->addr, G_SOCKET_FAMILY_IPV4);
  else if (pAddr->type == NETADDR_TYPE_IPV6)
    pInet = g_inet_address_new_from_bytes(pAddr->addr, G_SOCKET_FAMILY_IPV6);
  else
    return nullptr;
  int port = NetAddr_getIpPort(pAddr);
  GSocketAddress *pSock =
      g_inet_socket_address_new(pInet, port < 0 ? 0 : static_cast<guint16>(port));
  g_object_unref(pInet);
  return pSock;
}

// pSocket is asked just for the protocol to enter in pOut. pOut is cleared first, so on false it
// holds an unset address.
bool SOCKLIB_netAddrFromSocketAndAddress(GSocket *pSocket, GSocketAddress *pSockAddr, NetAddr *pOut)
{
  NetAddr_clear(pOut);
  if (!G_IS_INET_SOCKET_ADDRESS(pSockAddr))
    return false;
  GInetSocketAddress *pIsa = G_INET_SOCKET_ADDRESS(pSockAddr);
  GInetAddress *pInet = g_inet_socket_address_get_address(pIsa);
  NetProto proto =
      g_socket_get_protocol(pSocket) == G_SOCKET_PROTOCOL_UDP ? NET_PROTO_UDP : NET_PROTO_TCP;
  int port = g_inet_socket_address_get_port(pIsa);
  const guint8 *pBytes = g_inet_address_to_bytes(pInet);
  if (g_inet_address_get_family(pInet) == G_SOCKET_FAMILY_IPV4) {
    uint32_t v = (uint32_t(pBytes[0]) << 24) | (uint32_t(pBytes[1]) << 16) |
                 (uint32_t(pBytes[2]) << 8) | pBytes[3];
    NetAddr_initAsIPv4(pOut, v, port, proto);
  } else {
    NetAddr_initAsIPv6(pOut, pBytes, port, proto);
  }
  return true;
}

// Hands out a pointer into the slot. It is good until the slot is released; after that the same
// memory serves the next socket.
RtpTurnState *SOCKLIB_getTurnState(SockMap *pMap, int32_t globalId)
{
  if (!validId(pMap, globalId) || !listOf(pMap, globalId)->pSocket)
    return nullptr;
  return &entryOf(pMap, globalId)->turn;
}

// Puts the socket on the batch path of readPath; a null cb takes it off again. Refused for streams
// and for slots that are free or waiting for their release.
bool SOCKLIB_setDatagramHandler(SockMap *pMap, int32_t globalId, SockDatagramCB cb, void *pUser)
{
  if (!validId(pMap, globalId) || !listOf(pMap, globalId)->pSocket ||
      entryOf(pMap, globalId)->bDeferredFree || isReliable(entryOf(pMap, globalId)))
    return false;
  SockEntry *e = entryOf(pMap, globalId);
  // Allocated with the first handler, shared by the map's sockets and kept until socklib_destroy.
  if (cb && !pMap->pBatchBuf)
    pMap->pBatchBuf =
        static_cast<uint8_t *>(g_malloc(size_t(SOCKLIB_RECV_BATCH) * SOCKLIB_RECV_BATCH_SLOT));
  if (cb && !e->bRxqOvfl) {
    int one = 1;
    // If the kernel refuses the option, bRxqOvfl stays false and socklib_drainDatagrams passes no
    // control buffer; recvDrops then counts truncated datagrams alone.
    e->bRxqOvfl = setsockopt(g_socket_get_fd(listOf(pMap, globalId)->pSocket), SOL_SOCKET,
                             SO_RXQ_OVFL, &one, sizeof one) == 0;
  }
  e->pDatagramCB = cb;
  e->pDatagramUser = cb ? pUser : nullptr;
  // Datagrams already waiting wake the (level-triggered) watch again.
  return true;
}

// Applied to the watches that exist and stored for later ones, as socklib_updateWatch makes a new
// source when the condition changes.
void SOCKLIB_setWatchPriority(SockMap *pMap, int priority)
{
  pMap->iWatchPriority = priority;
  for (int32_t i = 0; i < pMap->iSize; i++)
    if (GSource *pWatch = entryOf(pMap, i)->pWatch)
      g_source_set_priority(pWatch, priority);
}

// The counts start at zero with each new socket in the slot, as resetEntry clears them. Either
// pointer may be null.
bool SOCKLIB_getDropCounts(const SockMap *pMap, int32_t globalId, uint64_t *pSendDrops,
                           uint64_t *pRecvDrops)
{
  if (globalId < 0 || globalId >= pMap->iSize || !pMap->pSocketListBuf[globalId].pSocket)
    return false;
  const SockEntry *e = &pMap->pEntries[globalId];
  if (pSendDrops)
    *pSendDrops = e->sendDrops;
  if (pRecvDrops)
    *pRecvDrops = e->recvDrops;
  return true;
}

// Counts taken slots, including listeners, connections awaiting NET_Accept_Res and slots whose
// release is deferred.
int32_t SOCKLIB_countSockets(const SockMap *pMap)
{
  int32_t n = 0;
  for (int32_t i = 0; i < pMap->iSize; i++)
    if (pMap->pSocketListBuf[i].pSocket)
      n++;
  return n;
}

// Also runs when an internal check fails or the slots run out, so it just reads the map and
// flushes at the end, before a possible abort.
void SOCKLIB_dump(const SockMap *pMap, FILE *pOut)
{
  fprintf(pOut, "socklib - dump start\n");
  for (int32_t i = 0; i < pMap->iSize; i++) {
    const SockListEntry *l = &pMap->pSocketListBuf[i];
    if (!l->pSocket)
      continue;
    const SockEntry *e = &pMap->pEntries[i];
    fprintf(
        pOut, "  sock %d: local %d %s signal %s/%d input %s/%d status 0x%03x queued %zu%s%s%s\n", i,
        e->dwLocal, e->eProto == NET_PROTO_TCP ? "TCP" : "UDP",
        fsm_getSpecName(e->signalFsm.specId), e->signalFsm.ind, fsm_getSpecName(e->inputFsm.specId),
        e->inputFsm.ind, l->status, e->pOutQ->size(), e->bClient ? " client" : "",
        e->pSslCtx ? " tls" : "", e->bWaitAcceptRes ? " waiting-accept" : "");
  }
  fprintf(pOut, "socklib - dump end\n");
  fflush(pOut);
}
