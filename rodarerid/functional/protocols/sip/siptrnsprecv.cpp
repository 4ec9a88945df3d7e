// The transport's receive path: framing of the read bytes, checks, answers to broken requests
// and the hand-over to the transaction layer.
#include <cstdio>
#include <cstring>
#include <memory>

#include "siptext.h"
#include "siptrnsp.h"
#include "siptrnspcheck.h"
#include "siptrnsp_fsmtab.h"
#include "socklib.h"

namespace
{

bool isClientEntry(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e)
{
  return sipTrnspEntryIndex(p, e) < SIPTRNSP_CLIENT_ENTRIES;
}

bool onlyLineEnds(const uint8_t *pData, uint32_t len)
{
  for (uint32_t i = 0; i < len; i++)
    if (pData[i] != '\r' && pData[i] != '\n')
      return false;
  return true;
}

// A stateless answer, queued at once: over a stream on the connection the request came over,
// before anything read after it can close that connection. False when none was queued.
bool sipTrnspErrorResponse(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, SipMsg *pReq,
                           const NetAddr *pSrc, int status, const char *pReason)
{
  if (!pReq->bIsRequest) {
    yv_log_print(p->pLog, 4, "Receive Response Decode Error: %s", pReason ? pReason : "");
    return false;
  }
  if (SipMsg_methodIdOf(pReq) == SIP_METHOD_ACK)
    return false;
  SIP_QITEM *it = sipTrnspAllocItem(p);
  if (!it) {
    yv_log_print(p->pLog, 4, "SipTrnsp() No Q entry free for an error response (%d)", status);
    return false;
  }
  if (!sipTrnspBuildErrorResponse(&it->msg, pReq, pSrc, status, pReason)) {
    sipTrnspFreeItem(p, it);
    return false;
  }
  it->bSecureOnly = e->bSecure;
  if (e->type != SIP_SOCK_SERV_UDP && isClientEntry(p, e) && e->remote.type != NETADDR_TYPE_UNSET) {
    it->transport = e->bSecure ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    NetAddrTab_add(&it->dest, &e->remote);
  }
  sipTrnspRoute(ctx, p, it);
  return true;
}

// A message the decoder refused (result 1) or could not decode (result 3): a request whose
// start line and Via were read is answered. False when nothing could be answered: on a stream
// the peer is then not speaking SIP, and *pWhy says so.
bool answerRefused(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, const NetAddr *pSrc,
                   int status, const char **pWhy)
{
  SipPartialDecoder *d = &e->decoder;
  SipMsg *m = &e->decodeMsg;
  if (!SipPartialDecoder_startLineRead(d)) {
    *pWhy = "no SIP start line";
    return false;
  }
  if (!m->bIsRequest) {
    // A broken response is nobody's to answer; the stream keeps its place.
    yv_log_print(p->pLog, 4, "Receive Response Decode Error: %s", SipPartialDecoder_errorText(d));
    return true;
  }
  if (!SipMsg_hasHeader(m, SIP_HDR_VIA)) {
    *pWhy = "a request without a readable Via";
    return false;
  }
  sipTrnspErrorResponse(ctx, p, e, m, pSrc, status, SipPartialDecoder_errorText(d));
  return true;
}

void closeUnanswerable(SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e, const NetAddr *pSrc,
                       const char *pWhy, const char *pDetail)
{
  char from[NETADDR_STRLEN + 8];
  if (!NetAddr_toString(pSrc, from, sizeof from, true))
    g_strlcpy(from, "?", sizeof from);
  yv_log_print(p->pLog, 4, "SipTrnsp() E Closing connection 0x%0x from %s: %s (%s)",
               unsigned(e->SocketId.dwLocal), from, pWhy, pDetail);
}

// The connection's queue holds as many answers as it takes: what is read next waits.
bool answersFull(const SIP_SOCK_MAP_ENTRY *e)
{
  return e->queue.count >= SIPTRNSP_MAX_ENTRY_QUEUE;
}

// False when the bytes could not be processed. *pClose: the peer does not speak SIP and the
// connection is to be closed at once. *pHeld (streams): how many bytes were read before the
// connection's queue filled with answers; len when all were.
bool sipTrnspProcessData(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e,
                         const uint8_t *pData, uint32_t len, const NetAddr *pSrc,
                         bool *pClose = nullptr, uint32_t *pHeld = nullptr)
{
  if (pHeld)
    *pHeld = len;
  if (yv_log_isEnabled(p->pLog, 7))
    yv_log_print(p->pLog, 7,
                 "Incoming SIP message: ---------------------------------------------\n%.*s\n\n",
                 int(len), reinterpret_cast<const char *>(pData));
  bool bMsStun = false;
  if (stunlib_isStunMsg(pData, len, &bMsStun)) {
    yv_log_print(p->pLog, 7, "Got STUN packet.");
    sipTrnspStunReceived(ctx, p, pSrc, pData, len);
    return true;
  }
  bool bStream = e->type != SIP_SOCK_SERV_UDP;
  uint32_t off = 0;
  bool ok = true;
  bool bWaiting = false;
  int idle = 0;
  while (off < len) {
    // Every refusal is answered: rather than drop one, the peer waits (TCP's own flow control)
    // until the answers before it are written.
    if (bStream && pHeld && answersFull(e)) {
      *pHeld = off;
      bWaiting = true;
      break;
    }
    uint32_t rem = 0;
    int r = SipPartialDecoder_process(&e->decoder, reinterpret_cast<const char *>(pData) + off,
                                      len - off, bStream, &rem);
    uint32_t used = (len - off) - rem;
    if (rem > len - off)
      used = 0;
    off += used;
    // A line's end shows only with the byte after it: a message may end before the first byte
    // of this read. That happens once after a reset, never twice in a row.
    bool bStuck = used == 0 && r != SIP_PARTIAL_MORE && idle++ > 0;
    if (used > 0)
      idle = 0;
    if (r == SIP_PARTIAL_COMPLETE) {
      bool bTaken = sipTrnspCheckAndPassUp(ctx, p, e, &e->decodeMsg, pSrc);
      p->stats.decodedOk++;
      SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
      if (!bTaken && bStream) {
        closeUnanswerable(p, e, pSrc, "a request without a readable Via", "no answer possible");
        if (pClose)
          *pClose = true;
        ok = false;
        break;
      }
      if (!bStream || bStuck)
        break;
      continue;
    }
    if (r == SIP_PARTIAL_FLAWED || r == SIP_PARTIAL_FATAL) {
      const char *why = nullptr;
      bool bAnswered;
      if (r == SIP_PARTIAL_FLAWED) {
        yv_log_print(p->pLog, 4, "Failed to decode SIP message - may send an error response");
        p->stats.decodeErrors++;
        bAnswered =
            answerRefused(ctx, p, e, pSrc, SipPartialDecoder_errorStatus(&e->decoder), &why);
      } else {
        yv_log_print(p->pLog, 4, "Fatal decode error detected: %s",
                     SipPartialDecoder_errorText(&e->decoder));
        p->stats.fatalDecodeErrors++;
        bAnswered = answerRefused(ctx, p, e, pSrc, 400, &why);
      }
      // A refused message read to its end costs the connection nothing: whoever sent it (a
      // stranger whose request the proxy relays), the next message is read at once.
      bool bInStep = bStream && !bStuck && SipPartialDecoder_inStep(&e->decoder);
      if (bStream && !bAnswered) {
        closeUnanswerable(p, e, pSrc, why, SipPartialDecoder_errorText(&e->decoder));
        if (pClose)
          *pClose = true;
        bInStep = false;
      }
      SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
      if (bInStep)
        continue;
      ok = false;
      break;
    }
    if (r == SIP_PARTIAL_MORE) {
      if (bStream) {
        bWaiting = true;
        if (used == 0)
          break;
        continue;
      }
      if (onlyLineEnds(pData, len)) {
        yv_log_print(p->pLog, 1, "SipTrnsp: Keepalive packet received on socket 0x%0x length %d",
                     unsigned(e->SocketId.dwLocal), int(len));
      } else {
        yv_log_print(p->pLog, 4,
                     "Failed to decode SIP message from unreliable transport - dropping message");
        p->stats.incompleteUdp++;
        ok = false;
      }
      SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
      off = len;
      break;
    }
    SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
    ok = false;
    break;
  }
  if (off < len && !bWaiting)
    yv_log_print(p->pLog, 4, "Skipping bytes at end of recv SIP data (iDecodedLen %u, wLength %u)",
                 off, len);
  if (e->type == SIP_SOCK_PROXY)
    sipTrnspDataOnProxy(ctx, p, e);
  return ok;
}

// A received request: refused with an error answer, else its top Via annotated.
bool sipTrnspCheckRequest(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, SipMsg *pMsg,
                          const NetAddr *pSrc, bool *pUnanswerable)
{
  char reason[SIPTRNSP_REASON_MAX + 1];
  int status = sipTrnspValidateRequest(pMsg, reason, sizeof reason);
  if (status != 0) {
    yv_log_print(p->pLog, 4, "SipTrnsp() E Request refused (%d %s)", status, reason);
    p->stats.mandatoryFailures++;
    if (!sipTrnspErrorResponse(ctx, p, e, pMsg, pSrc, status, reason) &&
        !SipMsg_hasHeader(pMsg, SIP_HDR_VIA))
      *pUnanswerable = true;
    return false;
  }
  char ip[NETADDR_STRLEN];
  if (!NetAddr_toString(pSrc, ip, sizeof ip, false)) {
    yv_log_print(p->pLog, 4, "SipTrnsp() E Failed encode RecvAddr into string");
    sipTrnspErrorResponse(ctx, p, e, pMsg, pSrc, 400, "Primary request validation failed");
    return false;
  }
  if (!sipTrnspAnnotateVia(pMsg, pSrc)) {
    yv_log_print(p->pLog, 4, "SipTrnsp() E Could not annotate the top Via");
    return false;
  }
  return true;
}

// A received response: dropped when it cannot belong to us.
bool sipTrnspCheckResponse(SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, const SipMsg *pMsg,
                           const NetAddr *pSrc)
{
  char why[160];
  if (!sipTrnspValidateResponse(pMsg, why, sizeof why)) {
    p->stats.mandatoryFailures++;
    yv_log_print(p->pLog, 4, "%s", why);
    return false;
  }
  // The registrar took a REGISTER that removed bindings left behind, over whichever transport.
  if (SipMsg_cseqMethodId(pMsg) == SIP_METHOD_REGISTER && SipMsg_statusCode(pMsg) >= 200 &&
      SipMsg_statusCode(pMsg) < 300)
    sipTrnspStaleRemoved(p, pMsg);
  const SipHeader *v = SipMsg_constListValue(pMsg, SIP_HDR_VIA, 0);
  int t = sipTrnspTransportOfText(v->u.via.pTransport);
  if (!sipTrnspListenAddr(p, pSrc->type == NETADDR_TYPE_UNSET ? e->remote.type : pSrc->type, t)) {
    yv_log_print(p->pLog, 4, "SipTrnsp E Failed to get sentByAddr");
    return false;
  }
  return true;
}

} // namespace

bool sipTrnspCheckAndPassUp(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, SipMsg *pMsg,
                            const NetAddr *pSrc)
{
  bool bUnanswerable = false;
  if (pMsg->bIsRequest ? !sipTrnspCheckRequest(ctx, p, e, pMsg, pSrc, &bUnanswerable)
                       : !sipTrnspCheckResponse(p, e, pMsg, pSrc))
    return !bUnanswerable;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspRecvMsgInd));
  auto *r = SipPayload<SipTrnspRecvMsgInd>(pBuf);
  r->transId = -1;
  r->unused = -1;
  NetAddr_copy(&r->src, pSrc);
  NetAddr_copy(&r->local, &e->local);
  r->bSecure = e->bSecure;
  r->bVerified = e->bVerified;
  if (!SipMsg_copy(&r->msg, pMsg)) {
    fsm_returnMsgBuf(ctx, pBuf);
    return true;
  }
  r->localSocketId = e->SocketId.dwLocal;
  fsm_sendMsg(ctx, SipTrnsp_Recv_Msg_Ind, p->upperAddr.specId, p->upperAddr.ind, pBuf);
  return true;
}

namespace
{

// Reads bytes from to to of the connection's receive buffer, unless its answers hold it up.
void readFrom(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, uint32_t from, uint32_t to,
              const NetAddr *pSrc)
{
  bool bClient = isClientEntry(p, e);
  bool bClose = false;
  uint32_t held = to - from;
  bool ok = sipTrnspProcessData(ctx, p, e, e->recvBuf + from, to - from, pSrc, &bClose, &held);
  if (ok && !bClose && held < to - from) {
    e->bReadHeld = 1;
    e->heldFrom = from + held;
    e->heldTo = to;
    NetAddr_copy(&e->heldSrc, pSrc);
    return;
  }
  e->bReadHeld = 0;
  SOCKLIB_sendReadRes(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal);
  if (bClose && bClient) {
    // Nothing more on it can be answered: waiting would only hold the peer's connection open.
    // What was answered before goes out first, however the reads fell.
    if (e->pInProgress || e->queue.count > 0) {
      e->state = SIP_SOCK_CLOSEWAIT;
      e->closeIn = SIPTRNSP_COUNTDOWN_STEP;
      e->bCloseWhenWritten = 1;
      return;
    }
    sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  if (!ok && bClient) {
    e->state = SIP_SOCK_CLOSEWAIT;
    e->closeIn = 30;
  }
}

} // namespace

void sipTrnspReadInd(FsmContext *ctx, SipTrnspPriv *p, const NET_READ_IND *pInd)
{
  SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, pInd->hdr.dwLocal);
  if (!e) {
    yv_log_print(p->pLog, 0, "SipTrnsp() E Unknown LocalId 0x%0x", unsigned(pInd->hdr.dwLocal));
    SOCKLIB_sendReadRes(ctx, p->sockHandlerAddr, pInd->hdr.dwGlobal);
    return;
  }
  if (e->state != SIP_SOCK_INUSE || e->bReadHeld) {
    yv_log_print(
        p->pLog, 7,
        "SipTrnsp() E Discarding data for socket that is not in use LocalId 0x%0x length %d",
        unsigned(pInd->hdr.dwLocal), int(pInd->length));
    SOCKLIB_sendReadRes(ctx, p->sockHandlerAddr, pInd->hdr.dwGlobal);
    return;
  }
  e->lastPacketMs = fsm_getTimeMs();
  e->closeIn = SIPTRNSP_IDLE_CLOSE_IN;
  NetAddr src;
  NetAddr_copy(&src, isClientEntry(p, e) ? &e->remote : &pInd->src);
  if (uint64_t(pInd->dataOffset) + pInd->length > SIPTRNSP_RECV_BUF) {
    yv_log_print(p->pLog, 0, "SipTrnsp() E Read of %u bytes at %u beyond the buffer", pInd->length,
                 pInd->dataOffset);
    SOCKLIB_sendReadRes(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal);
    if (isClientEntry(p, e)) {
      e->state = SIP_SOCK_CLOSEWAIT;
      e->closeIn = 30;
    }
    return;
  }
  readFrom(ctx, p, e, pInd->dataOffset, pInd->dataOffset + pInd->length, &src);
}

void sipTrnspResumeRead(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e)
{
  if (!e->bReadHeld || e->state != SIP_SOCK_INUSE)
    return;
  NetAddr src;
  NetAddr_copy(&src, &e->heldSrc);
  readFrom(ctx, p, e, e->heldFrom, e->heldTo, &src);
}
