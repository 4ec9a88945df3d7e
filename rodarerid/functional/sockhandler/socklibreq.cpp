// Request functions through which machines build and send NET requests, and the socket
// options record.
#include "socklib.h"

#include <cstring>
#include <openssl/crypto.h>

namespace
{

// Allocates a message with room for T plus extra trailing bytes and returns its body, while ppBuf
// receives the buffer that must later go to send(). Only the T part is zeroed; the extra bytes
// keep whatever the buffer held.
template <typename T> T *newReq(FsmContext *ctx, MsgBuf **ppBuf, uint32_t extra = 0)
{
  *ppBuf = fsm_getBuf(ctx, static_cast<uint32_t>(sizeof(T)) + extra);
  T *p = NetMsg<T>(*ppBuf);
  // Builders below set only the fields they need and rely on this for the rest, such as the tails
  // of text fields and peer slots past the count.
  memset(static_cast<void *>(p), 0, sizeof(T));
  return p;
}

// A zeroed message whose header carries the two connection ids.
template <typename T> T *newReq(FsmContext *ctx, MsgBuf **ppBuf, int32_t localId, int32_t globalId)
{
  T *p = newReq<T>(ctx, ppBuf);
  p->hdr.dwLocal = localId;
  p->hdr.dwGlobal = globalId;
  return p;
}

bool send(FsmContext *ctx, uint32_t msgId, FsmAddr handler, MsgBuf *pBuf)
{
  return fsm_sendMsg(ctx, msgId, handler.specId, handler.ind, pBuf);
}

// A message that is nothing but its header.
bool sendHdr(FsmContext *ctx, uint32_t msgId, FsmAddr handler, int32_t localId, int32_t globalId)
{
  MsgBuf *pBuf;
  // NET_HDR is itself the header and has no hdr member, so the overload that takes the ids does
  // not fit and they are set by hand.
  NET_HDR *p = newReq<NET_HDR>(ctx, &pBuf);
  p->dwLocal = localId;
  p->dwGlobal = globalId;
  return send(ctx, msgId, handler, pBuf);
}

// Absent options or addresses stand for the defaults.
void setOpts(SockOpts *pDst, const SockOpts *pSrc)
{
  if (pSrc)
    SOCKLIB_copySockOpts(pDst, pSrc);
  else
    SOCKLIB_initSockOpts(pDst);
}

// A null source clears the destination, so an optional address never leaves old contents behind,
// even in a buffer that was not zeroed.
void setAddr(NetAddr *pDst, const NetAddr *pSrc)
{
  if (pSrc)
    NetAddr_copy(pDst, pSrc);
  else
    NetAddr_clear(pDst);
}

// Looks at the type alone: an IPv4 or IPv6 wildcard address or a zero port passes, a null pointer
// or any other type does not.
bool hasAddress(const NetAddr *pAddr)
{
  return pAddr && (pAddr->type == NETADDR_TYPE_IPV4 || pAddr->type == NETADDR_TYPE_IPV6);
}

// The caller's own rejection when it named no address.
bool rejectToSelf(FsmContext *ctx, int32_t localId)
{
  // The rejection goes to the calling machine's own address, in the form of a NET_Connect_Rej
  // carrying its local id. The false result therefore comes with a message: a caller that also
  // cleans up on false must expect the rejection to arrive afterwards.
  MsgBuf *pBuf;
  NET_CONNECT_REJ *p = newReq<NET_CONNECT_REJ>(ctx, &pBuf, localId, -1);
  p->cause = NET_CAUSE_NO_ADDRESS;
  fsm_sendMsg(ctx, NET_Connect_Rej, ctx->specId, ctx->ind, pBuf);
  return false;
}

// Shared by connect and listen, which use the same NET_Connect_Req and differ in bClient. For a
// client pAddr is the remote address, for a listener the local one. The global id is -1 because
// the socket does not exist yet; the caller's localId identifies the request.
bool sendConnect(FsmContext *ctx, FsmAddr handler, int32_t localId, const NetAddr *pAddr,
                 bool bClient, int32_t timeoutSecs, const SockOpts *pOpts)
{
  if (!hasAddress(pAddr))
    return rejectToSelf(ctx, localId);
  MsgBuf *pBuf;
  NET_CONNECT_REQ *p = newReq<NET_CONNECT_REQ>(ctx, &pBuf, localId, -1);
  p->bClient = bClient ? 1 : 0;
  NetAddr_copy(&p->addr, pAddr);
  p->iTimeoutSecs = bClient ? timeoutSecs : 0;
  setOpts(&p->opts, pOpts);
  return send(ctx, NET_Connect_Req, handler, pBuf);
}

// Text longer than the field is cut and still terminated: with size 8, "abcdefghij" is stored as
// "abcdefg". A null source becomes an empty string, so the receiver cannot tell the two apart. The
// size must be that of the destination array, not of a pointer.
void copyText(char *pDst, size_t size, const char *pSrc)
{
  if (pSrc)
    g_strlcpy(pDst, pSrc, size);
  else
    pDst[0] = 0;
}

} // namespace

void SOCKLIB_initSockOpts(SockOpts *pOpts)
{
  // Clears the whole record, padding included; the lines after it set the defaults that are not
  // simply zero. Run this before any setter, since it discards earlier settings.
  memset(static_cast<void *>(pOpts), 0, sizeof *pOpts);
  pOpts->pCompleteMsgCB = nullptr;
  NetAddr_clear(&pOpts->localAddr);
  pOpts->signalFsm = FsmAddr{FSM_SPEC_NONE, -1};
  pOpts->inputFsm = FsmAddr{FSM_SPEC_NONE, -1};
  // The default is -1 rather than the zero left by memset, so an unset offset differs from an
  // explicit offset of 0.
  pOpts->wRecvOffset = -1;
}

void SOCKLIB_setSockOptsCompleteMsgCB(SockOpts *pOpts, SockCompleteMsgCB cb)
{
  pOpts->pCompleteMsgCB = cb;
}

void SOCKLIB_setSockOptsLocalAddr(SockOpts *pOpts, const NetAddr *pAddr)
{
  setAddr(&pOpts->localAddr, pAddr);
}

void SOCKLIB_setSockOptsReuseAddr(SockOpts *pOpts, bool bReuse)
{
  pOpts->bAllowReuse = bReuse ? 1 : 0;
}

void SOCKLIB_setSockOptsRecvBufSize(SockOpts *pOpts, int32_t size)
{
  pOpts->iRecvBufSize = size;
}

void SOCKLIB_setSockOptsSendBufSize(SockOpts *pOpts, int32_t size)
{
  pOpts->iSendBufSize = size;
}

// Stores the pointer and size without copying or taking ownership. The memory has to outlive every
// socket that receives these options.
void SOCKLIB_setSockOptsBuffer(SockOpts *pOpts, uint8_t *pBuffer, uint32_t size)
{
  pOpts->pBuffer = pBuffer;
  pOpts->wBufferSize = size;
}

void SOCKLIB_setSockOptsRecvOffset(SockOpts *pOpts, int32_t offset)
{
  pOpts->wRecvOffset = offset;
}

void SOCKLIB_setSockOptsFsms(SockOpts *pOpts, FsmAddr signalFsm, FsmAddr inputFsm)
{
  pOpts->signalFsm = signalFsm;
  pOpts->inputFsm = inputFsm;
}

// A flat copy: pBuffer and the callback are shared with the source, not duplicated. The two
// records must not overlap.
void SOCKLIB_copySockOpts(SockOpts *pDst, const SockOpts *pSrc)
{
  memcpy(static_cast<void *>(pDst), pSrc, sizeof *pDst);
}

bool SOCKLIB_sendConnectReq(FsmContext *ctx, FsmAddr handler, int32_t localId,
                            const NetAddr *pRemote, int32_t timeoutSecs, const SockOpts *pOpts)
{
  return sendConnect(ctx, handler, localId, pRemote, true, timeoutSecs, pOpts);
}

bool SOCKLIB_sendListenReq(FsmContext *ctx, FsmAddr handler, int32_t localId, const NetAddr *pLocal,
                           const SockOpts *pOpts)
{
  return sendConnect(ctx, handler, localId, pLocal, false, 0, pOpts);
}

// The message carries only the pointer to the data, not the bytes. As a write request can stay
// queued in the socket library, pData must remain valid and unchanged after this call returns. A
// null pDest leaves the destination cleared.
bool SOCKLIB_sendWriteReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, const uint8_t *pData,
                          uint32_t len, const NetAddr *pDest)
{
  MsgBuf *pBuf;
  NET_WRITE_REQ *p = newReq<NET_WRITE_REQ>(ctx, &pBuf, -1, globalId);
  p->pData = pData;
  p->length = len;
  setAddr(&p->dest, pDest);
  return send(ctx, NET_Write_Req, handler, pBuf);
}

// Unlike the write request, the data travels inside pBuf itself, so the caller fills the buffer
// first and this function adds the parameter block in front. A null pBuf returns false and sends
// nothing.
bool SOCKLIB_sendSendToReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, MsgBuf *pBuf,
                           uint32_t len, uint32_t offset, const NetAddr *pDest)
{
  if (!pBuf)
    return false;
  // The block is not zeroed here because the buffer comes from the caller; each field the request
  // needs is assigned explicitly.
  NET_SEND_REQ_PARAMS *p = NetMsg<NET_SEND_REQ_PARAMS>(pBuf);
  p->hdr.dwLocal = -1;
  p->hdr.dwGlobal = globalId;
  p->length = len;
  p->dwOffset = offset;
  setAddr(&p->dest, pDest);
  return send(ctx, NET_Send_Req, handler, pBuf);
}

bool SOCKLIB_sendReadRes(FsmContext *ctx, FsmAddr handler, int32_t globalId)
{
  return sendHdr(ctx, NET_Read_Res, handler, -1, globalId);
}

// Closing names the socket by the caller's local id and leaves the global id at -1, the reverse of
// the read, write and TURN requests.
bool SOCKLIB_sendCloseReq(FsmContext *ctx, FsmAddr handler, int32_t localId)
{
  return sendHdr(ctx, NET_Close_Req, handler, localId, -1);
}

// Joins the two ids: globalId names the connection being accepted, newLocalId is the caller's own
// id for it from now on.
bool SOCKLIB_sendAcceptRes(FsmContext *ctx, FsmAddr handler, int32_t globalId, int32_t newLocalId,
                           const SockOpts *pOpts)
{
  MsgBuf *pBuf;
  NET_ACCEPT_RES *p = newReq<NET_ACCEPT_RES>(ctx, &pBuf, newLocalId, globalId);
  setOpts(&p->opts, pOpts);
  return send(ctx, NET_Accept_Res, handler, pBuf);
}

bool SOCKLIB_sendAcceptRej(FsmContext *ctx, FsmAddr handler, int32_t globalId)
{
  return sendHdr(ctx, NET_Accept_Rej, handler, -1, globalId);
}

bool SOCKLIB_sendSetSockOptsReq(FsmContext *ctx, FsmAddr handler, int32_t localId, int32_t globalId,
                                const SockOpts *pOpts, bool bNetStack)
{
  MsgBuf *pBuf;
  NET_SETSOCKOPTS_REQ *p = newReq<NET_SETSOCKOPTS_REQ>(ctx, &pBuf, localId, globalId);
  setOpts(&p->opts, pOpts);
  // The flag changes only the message id; the body is identical in both cases.
  return send(ctx, bNetStack ? NET_SetNetStackSockOpts_Req : NET_SetSockOpts_Req, handler, pBuf);
}

// Every string is copied into a fixed field of the message, so the caller may release its strings
// on return. Overlong paths, passwords or names are shortened without an error.
bool SOCKLIB_sendSslReq(FsmContext *ctx, FsmAddr handler, int32_t globalId, bool bVerify,
                        const char *pCaFile, const char *pKeyPassword, const char *pKeyFile,
                        const char *pCertFile, const char *pCipherList, const char *pPeerName)
{
  MsgBuf *pBuf;
  NET_SSL_REQ *p = newReq<NET_SSL_REQ>(ctx, &pBuf, -1, globalId);
  p->bVerify = bVerify ? 1 : 0;
  copyText(p->caFile, sizeof p->caFile, pCaFile);
  copyText(p->keyPassword, sizeof p->keyPassword, pKeyPassword);
  copyText(p->keyFile, sizeof p->keyFile, pKeyFile);
  copyText(p->certFile, sizeof p->certFile, pCertFile);
  copyText(p->cipherList, sizeof p->cipherList, pCipherList);
  copyText(p->peerName, sizeof p->peerName, pPeerName);
  return send(ctx, NET_Ssl_Req, handler, pBuf);
}

bool SOCKLIB_sendTurnAllocateReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                 const char *pServer, const char *pUser, const char *pPassword,
                                 int32_t flag)
{
  MsgBuf *pBuf;
  NET_TURN_ALLOCATE_REQ *p = newReq<NET_TURN_ALLOCATE_REQ>(ctx, &pBuf, -1, globalId);
  copyText(p->server, sizeof p->server, pServer);
  copyText(p->user, sizeof p->user, pUser);
  copyText(p->password, sizeof p->password, pPassword);
  p->flag = flag;
  return send(ctx, NET_Turn_Allocate_Req, handler, pBuf);
}

bool SOCKLIB_sendTurnCreatePermissionReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                         int32_t count, const NetAddr *pPeers)
{
  MsgBuf *pBuf;
  NET_TURN_CREATEPERMISSION_REQ *p =
      newReq<NET_TURN_CREATEPERMISSION_REQ>(ctx, &pBuf, -1, globalId);
  // The count is clamped before the copy because peers is a fixed array. A negative count becomes
  // 0, and peers beyond NET_TURN_MAX_PEERS are dropped without changing the return value.
  if (count < 0)
    count = 0;
  if (count > NET_TURN_MAX_PEERS)
    count = NET_TURN_MAX_PEERS;
  p->count = count;
  for (int32_t i = 0; i < count && pPeers; i++)
    NetAddr_copy(&p->peers[i], &pPeers[i]);
  return send(ctx, NET_Turn_CreatePermission_Req, handler, pBuf);
}

bool SOCKLIB_sendTurnChannelBindReq(FsmContext *ctx, FsmAddr handler, int32_t globalId,
                                    const NetAddr *pPeer)
{
  MsgBuf *pBuf;
  NET_TURN_CHANNELBIND_REQ *p = newReq<NET_TURN_CHANNELBIND_REQ>(ctx, &pBuf, -1, globalId);
  setAddr(&p->peer, pPeer);
  return send(ctx, NET_Turn_ChannelBind_Req, handler, pBuf);
}

bool SOCKLIB_sendTurnEnable(FsmContext *ctx, FsmAddr handler, int32_t globalId, int32_t flag)
{
  MsgBuf *pBuf;
  NET_TURN_ENABLE *p = newReq<NET_TURN_ENABLE>(ctx, &pBuf, -1, globalId);
  p->flag = flag;
  return send(ctx, NET_Turn_Enable, handler, pBuf);
}

bool SOCKLIB_sendTurnReleaseReq(FsmContext *ctx, FsmAddr handler, int32_t globalId)
{
  return sendHdr(ctx, NET_Turn_Release_Req, handler, -1, globalId);
}

// dataOffset counts from the start of the message data, not from the end of the parameter block:
// an offset of 60 yields byte 60 of the message.
uint8_t *SOCKLIB_getRecvData(MsgBuf *pMsg)
{
  NET_RECV_IND_PARAMS *p = NetMsg<NET_RECV_IND_PARAMS>(pMsg);
  return static_cast<uint8_t *>(MsgBuf_getData(pMsg)) + p->dataOffset;
}

// Returns the first byte after the parameter block, which is byte 52. The request's dwOffset is
// not added, so a caller using a non-zero offset must add it when placing its data.
uint8_t *SOCKLIB_getSendData(MsgBuf *pMsg)
{
  return static_cast<uint8_t *>(MsgBuf_getData(pMsg)) + sizeof(NET_SEND_REQ_PARAMS);
}
