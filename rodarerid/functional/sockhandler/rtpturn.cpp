// TURN and STUN glue of the UDP media sockets: the TURN client's results become NET
// messages to the allocation's requester; relayed sends wrap the payload in place.
#include "rtpturn.h"

#include <cstring>

#include "netmsgs.h"
#include "stunclient.h"
#include "stunlib.h"
#include "yvos_log.h"

#define SLOG(...) g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace
{

bool g_bInited = false;
RtpStunBindReqForward g_forward = nullptr;

// What the TURN client calls back with. It outlives the socket entry: a released allocation
// still answers after its socket is gone, so the record stays here until the instance ends.
struct TurnGlue {
  bool bUsed;
  RtpTurnState *pState; // NULL once the socket is gone
  TurnCallBackData result;
};
// Slot and socket state point at each other through pState and glueSlot, and both ends have to be
// cleared together. The client holds a slot's address as its user data, so the slots sit in a
// static array and never move.
TurnGlue g_glue[RTPTURN_MAX_INSTANCES];

// Returns -1 when every slot is taken. A released allocation keeps its slot until its final result
// arrives, so it still counts against the limit.
int takeGlue(RtpTurnState *pState)
{
  for (int i = 0; i < RTPTURN_MAX_INSTANCES; i++) {
    if (!g_glue[i].bUsed) {
      g_glue[i].bUsed = true;
      g_glue[i].pState = pState;
      memset(&g_glue[i].result, 0, sizeof g_glue[i].result);
      return i;
    }
  }
  return -1;
}

// Cuts the link but leaves bUsed set, because the client may still call back with this slot. The
// owner check matters for a zero-filled state: its glueSlot is 0, and without the check its first
// reset would detach whichever socket holds slot 0.
void detachGlue(RtpTurnState *pState)
{
  if (pState->glueSlot >= 0 && pState->glueSlot < RTPTURN_MAX_INSTANCES &&
      g_glue[pState->glueSlot].pState == pState)
    g_glue[pState->glueSlot].pState = nullptr;
  pState->glueSlot = -1;
}

// Results after which the instance no longer calls back.
bool isFinal(int status)
{
  // The listed results leave the allocation running, so its slot must stay attached: were AllocOk
  // final, turnSend would find no socket for the later refreshes. Everything else ends it, for
  // example 7 (mismatch), 15 (refresh failed), 17 (released) or a code not known here.
  switch (status) {
  case TurnResult_AllocOk:
  case TurnResult_CreatePermissionOk:
  case 5:
  case TurnResult_CreatePermissionNoAnswer:
  case TurnResult_CreatePermissionFail:
  case TurnResult_ChanBindOk:
  case TurnResult_ChanBindFail:
  case TurnResult_ChanBindFailNoanswer:
  case TurnResult_SetActiveDestOk:
  case TurnResult_SetActiveDestFail:
  case TurnResult_SetActiveDestFailNoAnswer:
    return false;
  default:
    return true;
  }
}

void turnLog(int category, const char *pText)
{
  if (category == StunInfoCategory_Error)
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "%s", pText);
}

void ipText(const NetAddr *pAddr, char *pOut, size_t size)
{
  NetAddr_ipv4ToString(NetAddr_getIPv4(pAddr), -1, pOut, size);
}

// Empty text fails without writing pOut, so a caller that goes on after a failure has to clear the
// address itself.
bool netAddrFromText(NetAddr *pOut, const char *pText)
{
  return pText && pText[0] && NetAddr_initFromIPv4StringWithPort(pOut, pText, NET_PROTO_UDP);
}

bool netAddrFromIpPort(NetAddr *pOut, const char *pIp, int port)
{
  NetAddr_clear(pOut);
  return pIp && pIp[0] && NetAddr_initFromIPv4String(pOut, pIp, port, NET_PROTO_UDP);
}

// Sends one datagram to an "a.b.c.d:port" text. Returns the bytes sent, or -1 for a missing
// socket, an empty buffer, an unusable address or a send error.
int sendToText(const uint8_t *pBuf, int len, const char *pDest, GSocket *pSocket)
{
  NetAddr dest;
  if (!pSocket || !pBuf || len <= 0 || !netAddrFromText(&dest, pDest))
    return -1;
  GInetAddress *pInet = g_inet_address_new_from_bytes(dest.addr, G_SOCKET_FAMILY_IPV4);
  GSocketAddress *pTo = g_inet_socket_address_new(pInet, uint16_t(NetAddr_getIpPort(&dest)));
  // The socket address holds its own reference to the inet address, so ours can go now.
  g_object_unref(pInet);
  gssize n = g_socket_send_to(pSocket, pTo, reinterpret_cast<const gchar *>(pBuf), size_t(len),
                              nullptr, nullptr);
  g_object_unref(pTo);
  return n < 0 ? -1 : int(n);
}

// The client's send hook. Once the slot is detached there is no socket left to send through, so
// the client gets -1 for each further attempt.
int turnSend(int, const uint8_t *pBuf, int len, const char *pDest, void *pUserData)
{
  TurnGlue *pGlue = static_cast<TurnGlue *>(pUserData);
  if (!pGlue || !pGlue->pState)
    return -1;
  return sendToText(pBuf, len, pDest, pGlue->pState->pSocket);
}

// Only the allocation confirmation carries addresses; every other result is a bare NET_HDR with
// the two socket ids. Nothing is posted while no requester is set, as after a reset.
void postResult(RtpTurnState *pState, uint32_t msgId)
{
  if (pState->requester.specId == FSM_SPEC_NONE)
    return;
  if (msgId == NET_Turn_Allocate_Cnf) {
    MsgBuf *pBuf = sys_getBuf(FsmAddr{0, 0}, sizeof(NET_TURN_ALLOCATE_CNF));
    NET_TURN_ALLOCATE_CNF *p = NetMsg<NET_TURN_ALLOCATE_CNF>(pBuf);
    p->hdr.dwLocal = pState->localSockId;
    p->hdr.dwGlobal = pState->globalSockId;
    const TurnCallBackData &r = pState->result;
    if (!netAddrFromText(&p->server, r.activeTurnServerAddr))
      NetAddr_clear(&p->server);
    if (!netAddrFromIpPort(&p->reflexive, r.rflxAddr, r.rflxPort))
      NetAddr_clear(&p->reflexive);
    if (!netAddrFromIpPort(&p->relayed, r.relAddr, r.relPort))
      NetAddr_clear(&p->relayed);
    sys_postMsg(nullptr, msgId, pState->requester.specId, pState->requester.ind, 0, 0, pBuf);
    return;
  }
  MsgBuf *pBuf = sys_getBuf(FsmAddr{0, 0}, sizeof(NET_HDR));
  NET_HDR *p = NetMsg<NET_HDR>(pBuf);
  p->dwLocal = pState->localSockId;
  p->dwGlobal = pState->globalSockId;
  sys_postMsg(nullptr, msgId, pState->requester.specId, pState->requester.ind, 0, 0, pBuf);
}

void turnResult(void *pUserData, TurnCallBackData *pData)
{
  TurnGlue *pGlue = static_cast<TurnGlue *>(pUserData);
  if (!pGlue || !pData)
    return;
  // Read the state before the slot is freed below, since that clears the link. Freeing comes first
  // so that a final result also gives back the slot of a socket that is already gone.
  RtpTurnState *pState = pGlue->pState;
  int status = pData->turnResult;
  if (isFinal(status)) {
    pGlue->bUsed = false;
    pGlue->pState = nullptr;
    if (pState)
      pState->glueSlot = -1;
  }
  if (!pState)
    return;
  // The copy must precede postResult, which takes the server, reflexive and relayed addresses from
  // pState and not from pData.
  pState->result = *pData;
  switch (status) {
  case TurnResult_AllocOk:
    postResult(pState, NET_Turn_Allocate_Cnf);
    break;
  case TurnResult_CreatePermissionOk:
    postResult(pState, NET_Turn_CreatePermission_Cnf);
    break;
  case 5:
  case TurnResult_CreatePermissionNoAnswer:
  case TurnResult_CreatePermissionFail:
    postResult(pState, NET_Turn_CreatePermission_Rej);
    break;
  case TurnResult_ChanBindOk:
    // From here on rtpturn_udpSendTo uses the short ChannelData header instead of a Send
    // indication.
    pState->chanBound = 1;
    postResult(pState, NET_Turn_ChannelBind_Cnf);
    break;
  case TurnResult_ChanBindFail:
  case TurnResult_ChanBindFailNoanswer:
    pState->chanBindReq = 0;
    pState->chanBound = 0;
    postResult(pState, NET_Turn_ChannelBind_Rej);
    break;
  // The MS-TURN counterpart of a channel bind gives the requester the same confirmation. It leaves
  // chanBound alone, so payloads still go out as Send requests.
  case TurnResult_SetActiveDestOk:
    pState->activeDest = 1;
    postResult(pState, NET_Turn_ChannelBind_Cnf);
    break;
  case TurnResult_SetActiveDestFail:
  case TurnResult_SetActiveDestFailNoAnswer:
    pState->activeDest = 0;
    postResult(pState, NET_Turn_ChannelBind_Rej);
    break;
  case TurnResult_RelayReleaseComplete:
    // With turnInst at -1 further relayed sends are refused, and a later release does nothing.
    pState->turnInst = -1;
    pState->useTurn = 0;
    postResult(pState, NET_Turn_Release_Cnf);
    break;
  case TurnResult_RelayReleaseFailed:
    pState->turnInst = -1;
    pState->useTurn = 0;
    postResult(pState, NET_Turn_Release_Rej);
    break;
  // Results 2, 3, 7, 15, 16 and 20 all end up here, so a failed refresh of a running allocation
  // also reaches the requester as an allocation reject.
  default:
    // A refused allocation (486 among them) is reported, so the requester never waits.
    if (status >= 0 && status <= 20)
      postResult(pState, NET_Turn_Allocate_Rej);
    break;
  }
}

bool stunAddrToNetAddr(const StunAddress *pA, NetAddr *pOut)
{
  NetAddr_clear(pOut);
  if (pA->familyType != STUN_ADDR_IPv4Family)
    return false;
  NetAddr_initAsIPv4(pOut, pA->addr.v4, pA->port, NET_PROTO_UDP);
  return true;
}

// Handles the message of len bytes at pData + base. Returns true only when there is payload for
// the caller, whose offset then counts from pData and not from base. False covers both messages
// consumed here and messages dropped.
bool processIncoming(RtpTurnState *pState, const NetAddr *pSrc, uint8_t *pData, uint32_t len,
                     uint32_t base, uint32_t *pOutLen, uint32_t *pOutOffset, bool bViaRelay,
                     bool bMsTurn)
{
  StunMessage msg;
  if (!stunlib_DecodeMessage(pData + base, len, &msg, nullptr, nullptr, false, bMsTurn)) {
    SLOG("<RTPSTUN> Unable to parse incomming STUN msg! Ignoring! (len: %i)\n", int(len));
    return false;
  }
  uint16_t type = msg.msgHdr.msgType;
  if (type == STUN_MSG_DataIndicationMsg || type == STUN_MSG_MS2_DataIndicationMsg) {
    if (msg.xorPeerAddrEntries == 0) {
      SLOG("<RTPSTUN> Missing PeerAddress in received DataInd");
      return false;
    }
    if (!msg.hasData || msg.data.dataLen == 0) {
      SLOG("<RTPSTUN> No data in STUN packet\n");
      return false;
    }
    // The data offset counts from the start of this message. Subtracting instead of adding avoids
    // wraparound: with len 100 and offset 36, a dataLen of 64 passes and 65 fails.
    if (msg.data.offset > len || msg.data.dataLen > len - msg.data.offset)
      return false;
    uint32_t dataOff = base + msg.data.offset;
    bool bInnerMs = false;
    if (stunlib_isStunMsg(pData + dataOff, msg.data.dataLen, &bInnerMs)) {
      // A relayed message is unwrapped once: a Data indication inside one is dropped.
      if (bViaRelay)
        return false;
      NetAddr peer;
      stunAddrToNetAddr(&msg.xorPeerAddress[0], &peer);
      // The inner message is handled as if it came straight from the peer, with the peer as source
      // and its own start as base. Passing true for bViaRelay limits the recursion to one level.
      return processIncoming(pState, &peer, pData, msg.data.dataLen, dataOff, pOutLen, pOutOffset,
                             true, bInnerMs);
    }
    *pOutLen = msg.data.dataLen;
    *pOutOffset = dataOff;
    return true;
  }
  char src[NETADDR_STRLEN];
  NetAddr_toString(pSrc, src, sizeof src, true);
  switch (type) {
  case STUN_MSG_BindResponseMsg:
  case STUN_MSG_BindErrorResponseMsg:
    // The raw bytes passed along are those of this message alone, which for a relayed one begin at
    // base, inside the outer indication.
    StunClientHandleIncRespChecked(RTPTURN_THREAD_CTX, &msg, src, pData + base, len);
    return false;
  case STUN_MSG_AllocateResponseMsg:
  case STUN_MSG_RefreshResponseMsg:
  case STUN_MSG_CreatePermissionResponseMsg:
  case STUN_MSG_ChannelBindResponseMsg:
  case STUN_MSG_AllocateErrorResponseMsg:
  case STUN_MSG_RefreshErrorResponseMsg:
  case STUN_MSG_CreatePermissionErrorResponseMsg:
  case STUN_MSG_ChannelBindErrorResponseMsg:
  // The MS-TURN answers to Set Active Destination, without which that request never completes.
  case STUN_MSG_SetActiveDestResponseMsg:
  case STUN_MSG_SetActiveDestErrorResponseMsg:
    // The test is needed because TurnClientHandleIncResp takes -1 as a request to search all
    // instances by transaction id, which could hand the answer to another socket's allocation.
    if (pState->turnInst >= 0)
      TurnClientHandleIncResp(RTPTURN_THREAD_CTX, pState->turnInst, &msg);
    return false;
  case STUN_MSG_BindRequestMsg: {
    StunBindReqStruct req;
    memset(&req, 0, sizeof req);
    if (!StunClientParseBindingRequest(RTPTURN_THREAD_CTX, &req, &msg, bViaRelay)) {
      SLOG("<RTPSTUN> Something went wrong processing incomming STUN request\n");
      return false;
    }
    // The parsed request lives on this stack, so the forward function may use it only during the
    // call. For a relayed request pSrc is the peer, not the TURN server.
    if (g_forward)
      g_forward(&req, pState->globalSockId, pSrc, pData + base, len);
    return false;
  }
  default:
    // Bit 0x0100 is set in STUN success and error responses, so unknown requests and indications
    // are dropped without a log line.
    if (type & 0x0100)
      SLOG("<RTPTURN> unknown STUN response type  %d\n", int(type));
    return false;
  }
}

} // namespace

void rtpstun_setBindingRequestForward(RtpStunBindReqForward fn)
{
  g_forward = fn;
}

bool rtpturn_init(void)
{
  if (g_bInited)
    return true;
  // The client is set up without thread safety, and g_glue has no lock either, so the tick and all
  // other calls must come from one thread. A failed set-up leaves g_bInited false and is tried
  // again on the next call.
  g_bInited = TurnClientInit(RTPTURN_THREAD_CTX, RTPTURN_MAX_INSTANCES, RTPTURN_TICK_MS, turnLog,
                             false, RTPTURN_SOFTWARE);
  return g_bInited;
}

// Each call advances the client's timers by RTPTURN_TICK_MS whatever time has really passed, so it
// has to be called at that period.
void rtpturn_tick(void)
{
  if (g_bInited)
    TurnClientHandleTick(RTPTURN_THREAD_CTX);
}

void rtpturn_resetSockState(RtpTurnState *pState)
{
  // Must run before the memset, which would wipe the glueSlot it needs.
  detachGlue(pState);
  memset(static_cast<void *>(pState), 0, sizeof *pState);
  // Zero is a valid instance and slot index, so "none" has to be written as -1 after the memset.
  pState->turnInst = -1;
  pState->glueSlot = -1;
  pState->requester = FsmAddr{FSM_SPEC_NONE, -1};
  pState->localSockId = -1;
  pState->globalSockId = -1;
  NetAddr_clear(&pState->turnServerAddr);
}

bool rtpturn_allocate(RtpTurnState *pState, FsmAddr requester, int connectionId,
                      const char *pServer, const char *pUser, const char *pPassword, bool msTurn)
{
  // The socket and its two ids belong to the socket entry and not to the allocation, so they are
  // carried across the reset below.
  GSocket *pSocket = pState->pSocket;
  int32_t local = pState->localSockId, global = pState->globalSockId;
  // The old allocation is released before the reset, which forgets turnInst and detaches the slot;
  // after that turnSend refuses to send for it.
  if (pState->turnInst >= 0)
    TurnClientDeAllocate(RTPTURN_THREAD_CTX, pState->turnInst);
  rtpturn_resetSockState(pState);
  pState->pSocket = pSocket;
  pState->localSockId = local;
  pState->globalSockId = global;
  pState->requester = requester;
  pState->msTurn = msTurn ? 1 : 0;
  pState->enabled = 1;
  if (!rtpturn_init())
    return false;
  int slot = takeGlue(pState);
  if (slot < 0)
    return false;
  pState->glueSlot = slot;
  pState->turnInst = TurnClientStartAllocateTransaction(
      RTPTURN_THREAD_CTX, &g_glue[slot], pServer, pUser, pPassword, connectionId, turnSend, nullptr,
      turnResult, &g_glue[slot].result, msTurn);
  if (pState->turnInst < 0) {
    // No instance exists to deliver a final result, so the slot is freed by hand. detachGlue alone
    // would leave it in use for good.
    g_glue[slot].bUsed = false;
    detachGlue(pState);
    return false;
  }
  return true;
}

bool rtpturn_createPermission(RtpTurnState *pState, int count, const NetAddr *pPeers)
{
  if (pState->turnInst < 0 || count <= 0 || count > TURNCLIENT_MAX_PEERS || !pPeers)
    return false;
  char texts[TURNCLIENT_MAX_PEERS][NETADDR_STRLEN];
  const char *ptrs[TURNCLIENT_MAX_PEERS];
  for (int i = 0; i < count; i++) {
    NetAddr_toString(&pPeers[i], texts[i], sizeof texts[i], true);
    ptrs[i] = texts[i];
  }
  return TurnClientCreatePermission(RTPTURN_THREAD_CTX, pState->turnInst, count, ptrs);
}

// Clears chanBound before asking, so payloads go out with the full Send header until the server
// accepts the new channel. The outcome arrives later through turnResult; the return value only
// tells whether the client took the request.
bool rtpturn_channelBind(RtpTurnState *pState, const NetAddr *pPeer)
{
  if (pState->turnInst < 0 || !pPeer)
    return false;
  pState->chanBindReq = 1;
  pState->chanBound = 0;
  pState->chanFlag3 = 0;
  pState->channel = stunlib_newChannelNumber();
  char text[NETADDR_STRLEN];
  NetAddr_toString(pPeer, text, sizeof text, true);
  return TurnClientChannelBind(RTPTURN_THREAD_CTX, pState->turnInst, pState->channel, text);
}

// Only records the choice: rtpturn_udpSendTo does not look at this flag, just at turnInst.
void rtpturn_setUseTurn(RtpTurnState *pState, bool bUse)
{
  pState->useTurn = bUse ? 1 : 0;
}

// turnInst and the glue slot stay as they are, because the release request and its repeats still
// go out through turnSend. turnResult clears turnInst when the release completes or fails.
void rtpturn_release(RtpTurnState *pState)
{
  pState->useTurn = 0;
  if (pState->turnInst >= 0)
    TurnClientDeAllocate(RTPTURN_THREAD_CTX, pState->turnInst);
}

// The payload is the len bytes at pBuf + headroom. With enough headroom the header is written
// right in front of it, which overwrites the end of the headroom; otherwise the message is built
// in a stack buffer.
bool rtpturn_udpSendTo(RtpTurnState *pState, GSocket *pSocket, uint8_t *pBuf, uint32_t len,
                       uint32_t headroom, const NetAddr *pDest)
{
  if (!pState || !pSocket || !pBuf || !pDest || pState->turnInst < 0)
    return false;
  uint8_t work[RTPTURN_WORK_BUF_SIZE];
  uint8_t *pPayload = pBuf + headroom;
  uint8_t *pOut;
  uint32_t outLen;
  if (pState->chanBound) {
    // The ChannelData length field has 16 bits; a length of 65536 would be cast to 0.
    if (len > 0xffff)
      return false;
    if (headroom >= RTPTURN_CHANNEL_HDR_SIZE) {
      pOut = pPayload - RTPTURN_CHANNEL_HDR_SIZE;
    } else {
      if (len > sizeof work - RTPTURN_CHANNEL_HDR_SIZE) {
        SLOG("<RTPTURN> payload of %u bytes refused: larger than the relay work buffer", len);
        return false;
      }
      pOut = work;
      memcpy(work + RTPTURN_CHANNEL_HDR_SIZE, pPayload, len);
    }
    stunlib_encodeChannelDataHdr(pState->channel, uint16_t(len), pOut);
    outLen = len + RTPTURN_CHANNEL_HDR_SIZE;
  } else if (pState->msTurn) {
    // The length of an MS-TURN Send request's header depends on the instance (user name,
    // sequence number) and is not known exactly in advance: the encoder places the data.
    char ip[NETADDR_STRLEN];
    ipText(pDest, ip, sizeof ip);
    pOut = work;
    outLen = TurnClientEncodeSendInd(work, pPayload, RTPTURN_MAX_ENCODED, len, ip,
                                     uint16_t(NetAddr_getIpPort(pDest)), true, RTPTURN_THREAD_CTX,
                                     pState->turnInst);
    if (outLen == 0) {
      SLOG("<RTPTURN> payload of %u bytes refused: an MS-TURN Send request cannot carry it", len);
      return false;
    }
  } else {
    const uint32_t hdr = TURN_SEND_IND_HDR_SIZE;
    // STUN attributes are padded to a multiple of 4: 100 bytes stay 100, while 101 become 104. In
    // the second case the 3 padding bytes would land behind the caller's payload, so that message
    // is built in work.
    uint32_t padded = (len + 3u) & ~3u;
    if (hdr + padded > RTPTURN_MAX_ENCODED + 64 || hdr + padded > sizeof work) {
      SLOG("<RTPTURN> payload of %u bytes refused: a Send indication cannot carry it", len);
      return false;
    }
    // In place only when the padding needs no room past the caller's payload.
    if (headroom >= hdr && padded == len) {
      pOut = pPayload - hdr;
    } else {
      pOut = work;
      memcpy(work + hdr, pPayload, len);
      memset(work + hdr + len, 0, padded - len);
    }
    char ip[NETADDR_STRLEN];
    ipText(pDest, ip, sizeof ip);
    // The null data pointer tells the encoder that the payload already stands behind the 36 header
    // bytes. It gets the unpadded len, so the receiver sees the true size, and the padded size
    // only as buffer length: for 101 bytes, 101 and 140.
    outLen = TurnClientEncodeSendInd(pOut, nullptr, hdr + padded, len, ip,
                                     uint16_t(NetAddr_getIpPort(pDest)), false, RTPTURN_THREAD_CTX,
                                     pState->turnInst);
    if (outLen == 0)
      return false;
  }
  // The server address is looked up on the first send and then kept until rtpturn_resetSockState
  // clears it, which each new allocation does.
  if (pState->turnServerAddr.type == NETADDR_TYPE_UNSET) {
    char server[TURNCLIENT_ADDR_TEXT_SIZE] = "";
    if (!TurnClientGetActiveTurnServerAddr(RTPTURN_THREAD_CTX, pState->turnInst, server) ||
        !netAddrFromText(&pState->turnServerAddr, server))
      return false;
  }
  char server[NETADDR_STRLEN];
  NetAddr_toString(&pState->turnServerAddr, server, sizeof server, true);
  return sendToText(pOut, int(outLen), server, pSocket) > 0;
}

bool rtpstun_processIncoming(RtpTurnState *pState, const NetAddr *pSrc, uint8_t *pData,
                             uint32_t len, uint32_t *pOutLen, uint32_t *pOutOffset, bool bViaRelay,
                             bool bMsTurn)
{
  *pOutLen = 0;
  *pOutOffset = 0;
  // Both outputs are already zero at this point, so a caller sees length 0 after any refusal. They
  // must be valid pointers even when pState or pData is null.
  if (!pState || !pData || len < STUN_HEADER_SIZE)
    return false;
  return processIncoming(pState, pSrc, pData, len, 0, pOutLen, pOutOffset, bViaRelay, bMsTurn);
}

void rtpturn_dumpSockState(const RtpTurnState *pState)
{
  auto yn = [](uint8_t b) { return b ? 'Y' : 'N'; };
  // A Y followed by N for the two channel flags means a bind without a ChanBindOk so far; a failed
  // bind turns both to N.
  g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
        "GlobSockId: %d TurnInst: %d iceEnabled: %c useTurn: %c ChanBindReqSent: %c "
        "ChanBindRespRec: %c TurnChannel: %d\n",
        pState->globalSockId, pState->turnInst, yn(pState->enabled), yn(pState->useTurn),
        yn(pState->chanBindReq), yn(pState->chanBound), int(pState->channel));
}
