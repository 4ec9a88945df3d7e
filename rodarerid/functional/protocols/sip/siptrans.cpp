// SIP transaction machines: retransmission and time-out timers, ACK of non-2xx finals,
// one resend over a new connection when the old one closes.
#include "siptrans.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "siptext.h"
#include "siptrans_fsmtab.h"

namespace
{

// Runs client and server SIP transactions as message handlers that work on one shared SipTransPriv
// record. Start and response handlers put a message into storedMsg, and sipTransSend sends
// whatever is there, so a handler must store before it sends. The retransmission timer is normally
// started when the transport confirms a send, not at the send itself. Expiries of the two timer
// slots carry a generation number that handlers check before acting. Normal endings go through
// sipTransTerminate, which tells the transaction layer and the transport; resetRecord clears the
// record in a separate step.
constexpr int kMaxShift = 16;

template <typename T> T *payload(void *pMsg)
{
  return static_cast<T *>(pMsg);
}

// Doubles the wait with each retransmission: n of 0, 1, 2 and 3 gives 50, 100, 200 and 400 ticks.
// For n = 4 the value is 800, or 400 when bCapped is set.
uint32_t backoff(int32_t n, bool bCapped)
{
  // The low byte alone counts here, as in sipTransSend and sipTransOnException. The shift limit
  // keeps the product within 32 bits: 65536 * 50 = 3276800.
  int shift = (n & 0xff) > kMaxShift ? kMaxShift : (n & 0xff);
  uint32_t v = (1u << shift) * SIPTRANS_T1;
  return bCapped && v > SIPTRANS_T2 ? SIPTRANS_T2 : v;
}

// The generation goes up even when no timer runs, because an expiry may already be queued; after
// the increment retransFresh rejects it.
void stopRetrans(FsmContext *ctx, SipTransPriv *p)
{
  if (p->retransTimer)
    fsm_stopTimer(ctx, p->retransTimer);
  p->retransTimer = 0;
  p->retransGen++;
}

void stopTrans(FsmContext *ctx, SipTransPriv *p)
{
  if (p->transTimer)
    fsm_stopTimer(ctx, p->transTimer);
  p->transTimer = 0;
  p->transGen++;
}

// Stopping first matters twice: one slot holds one timer, and the new timer must carry the
// generation as it stands after the increment. The slot also serves the completed and confirmed
// waits, told apart by msgId.
void startRetrans(FsmContext *ctx, SipTransPriv *p, uint32_t msgId, uint32_t ticks)
{
  stopRetrans(ctx, p);
  p->retransTimer = fsm_startTimer(ctx, ticks, msgId, p->retransGen);
}

// Same scheme as startRetrans for the overall time limit. A second call replaces the running limit
// instead of adding another.
void startTrans(FsmContext *ctx, SipTransPriv *p, uint32_t ticks)
{
  stopTrans(ctx, p);
  p->transTimer = fsm_startTimer(ctx, ticks, SIP_Transaction_Timeout, p->transGen);
}

// False for an expiry of a timer that was stopped or restarted after it fell due.
bool retransFresh(FsmContext *ctx, SipTransPriv *p, void *pMsg)
{
  (void)ctx;
  // The payload of an expiry is the generation given to fsm_startTimer. An expiry without payload
  // counts as stale.
  if (!pMsg || *static_cast<uint32_t *>(pMsg) != p->retransGen)
    return false;
  // This timer has fired, so its id is dropped; otherwise the next stopRetrans would try to stop a
  // timer that is no longer running.
  p->retransTimer = 0;
  return true;
}

bool transFresh(SipTransPriv *p, void *pMsg)
{
  if (!pMsg || *static_cast<uint32_t *>(pMsg) != p->transGen)
    return false;
  p->transTimer = 0;
  return true;
}

// Leaves the three peer addresses alone, so a configured instance can serve its next transaction.
// The generations are not set back either but move on through the two stops, which keeps late
// expiries of the previous transaction stale.
void resetRecord(FsmContext *ctx, SipTransPriv *p)
{
  stopRetrans(ctx, p);
  stopTrans(ctx, p);
  p->tuCookie = -1;
  p->transId = -1;
  p->profileIndex = -1;
  // Reliable is the starting assumption. A client replaces it in SipTrans_firstSendCnf once the
  // destination is known, a server in SipTrans_startServer from the Via.
  p->bReliable = 1;
  p->bTlsSecure = 0;
  p->bTlsVerified = 0;
  p->retransCount = 0;
  p->bStored = 0;
  p->bInvite = 0;
  p->bServer = 0;
  SipMsg_init(&p->storedMsg, true);
  NetAddr_clear(&p->lastDest);
  NetAddr_clear(&p->remote);
  NetAddr_clear(&p->local);
}

// Used for first sends, retransmissions and ACKs alike. The transId travels along so that the
// transaction layer can route the confirmation or rejection back to this instance.
void sipTransSend(FsmContext *ctx, SipTransPriv *p)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendMsgReq));
  auto *r = SipPayload<SipTrnspSendMsgReq>(pBuf);
  r->transId = p->transId;
  r->tuCookie = p->tuCookie;
  // Reduced to eight bits, so a count of 256 would be sent as 0.
  r->retransCount = uint8_t(p->retransCount);
  r->bSecureOnly = p->bTlsSecure;
  SipMsg_copy(&r->msg, &p->storedMsg);
  r->profileIndex = p->profileIndex;
  fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Req, p->trnspAddr.specId, p->trnspAddr.ind, pBuf);
}

// Tells the user that the transaction failed. It changes neither state nor timers, so callers that
// give up must also call sipTransTerminate.
void sendRej(FsmContext *ctx, SipTransPriv *p, int32_t cause, const NetAddr *pAddr)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransRej));
  auto *r = SipPayload<SipTransRej>(pBuf);
  r->transId = p->transId;
  r->tuCookie = p->tuCookie;
  r->cause = cause;
  if (pAddr)
    NetAddr_copy(&r->addr, pAddr);
  else
    NetAddr_clear(&r->addr);
  fsm_sendMsg(ctx, SIPTrans_Rej, p->tuAddr.specId, p->tuAddr.ind, pBuf);
}

// Both timers stop before anything is sent, so no expiry can act on an ended transaction. The
// transId must still be intact here, since the layer frees the slot by it and answers with
// SIPTrans_Term_Res.
void sipTransTerminate(FsmContext *ctx, SipTransPriv *p)
{
  stopRetrans(ctx, p);
  stopTrans(ctx, p);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransIndex));
  SipPayload<SipTransIndex>(pBuf)->transId = p->transId;
  fsm_sendMsg(ctx, SIPTrans_Term_Ind, p->trLayAddr.specId, p->trLayAddr.ind, pBuf);
  pBuf = fsm_getBuf(ctx, sizeof(SipTrnspTransTermReq));
  SipPayload<SipTrnspTransTermReq>(pBuf)->transId = p->transId;
  fsm_sendMsg(ctx, SipTrnsp_Trans_Term_Req, p->trnspAddr.specId, p->trnspAddr.ind, pBuf);
  fsm_setStateJob(ctx, SipTrans_Terminated);
}

// A message of the user built from a received one.
void sendTransMsg(FsmContext *ctx, SipTransPriv *p, uint32_t msgId, int32_t transId, int32_t cookie,
                  const SipTransInternalMsg *in)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  auto *m = SipPayload<SipTransMsg>(pBuf);
  // Passed in rather than read from the record, because SipTrans_ackFor2xx reports with -1 for
  // both values.
  m->transId = transId;
  m->tuCookie = cookie;
  NetAddr_copy(&m->remote, &in->remote);
  NetAddr_copy(&m->local, &in->local);
  SipMsg_copy(&m->msg, &in->msg);
  m->bSecure = in->bSecure;
  m->bVerified = in->bVerified;
  // Taken from the record because the layer fills in -1 for received messages.
  m->profileIndex = p->profileIndex;
  fsm_sendMsg(ctx, msgId, p->tuAddr.specId, p->tuAddr.ind, pBuf);
}

// Maps a response to one of three user messages: 1xx is provisional, 401 and 407 are challenges,
// and the rest is final. Callers check the status range beforehand.
void reportResponse(FsmContext *ctx, SipTransPriv *p, const SipTransInternalMsg *in)
{
  int status = SipMsg_statusCode(&in->msg);
  if (status >= 100 && status < 200) {
    sendTransMsg(ctx, p, SIPTrans_Prov_Cnf, p->transId, p->tuCookie, in);
  } else if (status == 401 || status == 407) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransAuthChallenge));
    auto *a = SipPayload<SipTransAuthChallenge>(pBuf);
    a->transId = p->transId;
    a->tuCookie = p->tuCookie;
    NetAddr_copy(&a->remote, &in->remote);
    // The user gets the request together with the challenge. This must therefore run before
    // SipTrans_inviteResponse overwrites storedMsg with the ACK.
    SipMsg_copy(&a->request, &p->storedMsg);
    SipMsg_copy(&a->response, &in->msg);
    fsm_sendMsg(ctx, SIPTrans_Auth_Challenge, p->tuAddr.specId, p->tuAddr.ind, pBuf);
  } else {
    sendTransMsg(ctx, p, SIPTrans_Cnf, p->transId, p->tuCookie, in);
  }
}

} // namespace

// Joins parts of two messages: the To header comes from the response, because that one carries the
// peer's tag, and the rest from the INVITE. Any failing step makes the result false, and pAck is
// then not fit to send.
bool sipTransBuildAck(SipMsg *pAck, const SipMsg *pInvite, const SipMsg *pResponse)
{
  SipMsg_initRequest(pAck);
  bool ok = SipMsg_copyRequestUri(pAck, pInvite) && SipMsg_setMethodId(pAck, SIP_METHOD_ACK);
  ok = ok && SipMsg_copyHeader(pAck, pInvite, SIP_HDR_FROM) &&
       SipMsg_copyHeader(pAck, pInvite, SIP_HDR_CALL_ID);
  // Copies the Route values one by one in their order, so the ACK takes the same path as the
  // INVITE.
  for (int i = 0; ok && i < SipMsg_count(pInvite, SIP_HDR_ROUTE); i++)
    ok = SipMsg_copyListValue(pAck, pInvite, SIP_HDR_ROUTE, i);
  ok = ok && SipMsg_copyHeader(pAck, pResponse, SIP_HDR_TO);
  // Just the top Via is copied. Its branch is what ties the ACK to the INVITE transaction at the
  // next hop.
  ok = ok && SipMsg_copyListValue(pAck, pInvite, SIP_HDR_VIA, 0);
  const SipHeader *inv = SipMsg_constHeader(pInvite, SIP_HDR_CSEQ);
  SipHeader *c = ok && inv ? SipMsg_addHeader(pAck, SIP_HDR_CSEQ) : nullptr;
  if (!c)
    return false;
  // The ACK repeats the number of the INVITE and changes only the method: CSeq "7 INVITE" is
  // acknowledged with "7 ACK".
  c->u.cseq.seq = inv->u.cseq.seq;
  c->u.cseq.pMethod = SipMsg_addText(pAck, "ACK");
  c->flags |= 3;
  // Every request carries Max-Forwards (RFC 3261 section 8.1.1.6).
  SipHeader *mf = SipMsg_addHeader(pAck, SIP_HDR_MAX_FORWARDS);
  if (!mf)
    return false;
  mf->u.number = 70;
  mf->flags |= 1;
  return c->u.cseq.pMethod && SipMsg_isValid(pAck);
}

// A final response built from the request or from a response already sent on it.
bool sipTransBuildResponse(SipMsg *pOut, const SipMsg *pFrom, int status, const char *pReason)
{
  // SipTrans_userSilent can meet either kind: the request if the user sent nothing, or the last
  // 1xx if it sent one.
  if (pFrom->bIsRequest)
    return SipMsg_createResponse(pOut, pFrom, status, pReason);
  SipMsg_initResponse(pOut);
  SipMsg_setStatusCode(pOut, status);
  // The headers that let the peer match the response to its request; -1 ends the list.
  static const int ids[] = {SIP_HDR_VIA,  SIP_HDR_TO,      SIP_HDR_FROM,
                            SIP_HDR_CSEQ, SIP_HDR_CALL_ID, -1};
  return SipMsg_setReasonPhrase(pOut, pReason) && SipMsg_copyHeaders(pOut, pFrom, ids) &&
         SipMsg_isValid(pOut);
}

void SipTrans_init(FsmContext *ctx, SipTransPriv *pData)
{
  pData->pLog = yv_log_getModule("SipStack");
  pData->tuAddr = pData->trnspAddr = pData->trLayAddr = FsmAddr{FSM_SPEC_NONE, -1};
  resetRecord(ctx, pData);
}

// Answers the sender directly. The layer waits for this answer before it configures the next
// instance.
void SipTrans_configure(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *cfg = payload<SIPIntConfig>(pMsg);
  pData->tuAddr = cfg->uaAddr;
  pData->trnspAddr = cfg->trnspAddr;
  pData->trLayAddr = cfg->trLayAddr;
  fsm_sendMsg(ctx, SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

// The confirmation can still use trLayAddr because resetRecord does not clear it.
// SipTrLay_transIdle counts these confirmations.
void SipTrans_reset(FsmContext *ctx, SipTransPriv *pData, void *)
{
  resetRecord(ctx, pData);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, pData->trLayAddr.specId, pData->trLayAddr.ind, nullptr);
}

void SipTrans_termRes(FsmContext *ctx, SipTransPriv *pData, void *)
{
  resetRecord(ctx, pData);
}

void SipTrans_nothing(FsmContext *, SipTransPriv *, void *) {}

void SipTrans_startClient(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransInternalMsg>(pMsg);
  pData->transId = in->transIndex;
  pData->tuCookie = in->tuCookie;
  pData->bTlsSecure = in->bSecure;
  pData->bTlsVerified = in->bVerified;
  pData->profileIndex = in->profileIndex;
  pData->retransCount = 0;
  // The two kinds of request share this handler, so the message id decides which one it is.
  pData->bInvite = ctx->msgId == SIPTrans_Send_Invite_Request;
  pData->bServer = 0;
  SipMsg_copy(&pData->storedMsg, &in->msg);
  pData->bStored = 1;
  // Limits the whole wait to 64 * 50 = 3200 ticks, or 32 s. No retransmission timer is started
  // yet, because whether one is needed depends on the destination the transport reports.
  startTrans(ctx, pData, SIPTRANS_TIMEOUT_64T1);
  sipTransSend(ctx, pData);
}

void SipTrans_startServer(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransInternalMsg>(pMsg);
  int t = SipMsg_viaTransport(&in->msg, 0);
  // A server knows its transport from the top Via of the request, before it sends anything.
  pData->bReliable = t == SIP_TRANSPORT_TCP || t == SIP_TRANSPORT_TLS;
  pData->transId = in->transIndex;
  pData->bTlsSecure = in->bSecure;
  pData->bTlsVerified = in->bVerified;
  // The user has no cookie for this transaction yet; SipTrans_userResponse stores the one that
  // comes with the response.
  pData->tuCookie = -1;
  pData->retransCount = 0;
  pData->bServer = 1;
  pData->bInvite = ctx->msgId == SIPTrans_Recv_Invite_Request;
  NetAddr_copy(&pData->remote, &in->remote);
  NetAddr_copy(&pData->local, &in->local);
  // Kept to answer 500 should the user never answer; nothing to resend yet.
  SipMsg_copy(&pData->storedMsg, &in->msg);
  pData->bStored = 0;
  sendTransMsg(ctx, pData, SIPTrans_Ind, pData->transId, pData->tuCookie, in);
  // Time allowed for the user to answer: 620 s for an INVITE, 30 s for other requests.
  startTrans(ctx, pData,
             pData->bInvite ? SIPTRANS_SERVER_INVITE_USER_TIMEOUT
                            : SIPTRANS_SERVER_REGULAR_TIMEOUT);
}

// Handles the confirmation of the first send. The reported destination settles bReliable for the
// client, and over an unreliable transport the first retransmission falls due after 50 ticks.
void SipTrans_firstSendCnf(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *c = payload<SipTrnspSendResult>(pMsg);
  NetAddr_copy(&pData->lastDest, &c->dest);
  pData->bReliable = NetAddr_isReliable(&c->dest);
  if (pData->bReliable)
    stopRetrans(ctx, pData);
  else
    startRetrans(ctx, pData, SIP_Retrans_Timeout, SIPTRANS_T1);
}

// Waits without a cap. Ignoring transport delay, resends fall at 50, 150, 350, 750, 1550 and 3150
// ticks, so six fit before the 3200-tick limit.
void SipTrans_inviteSendCnf(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  NetAddr_copy(&pData->lastDest, &payload<SipTrnspSendResult>(pMsg)->dest);
  if (!pData->bReliable)
    startRetrans(ctx, pData, SIP_Retrans_Timeout, backoff(pData->retransCount, false));
}

// Waits capped at 400 ticks. Resends fall at 50, 150, 350, 750 and then every 400 ticks up to
// 3150, ten in all before the limit.
void SipTrans_regularSendCnf(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  NetAddr_copy(&pData->lastDest, &payload<SipTrnspSendResult>(pMsg)->dest);
  if (!pData->bReliable)
    startRetrans(ctx, pData, SIP_Retrans_Timeout, backoff(pData->retransCount, true));
}

// Uses a fixed 400 ticks whatever the count, since a provisional response has shown that the peer
// has the request.
void SipTrans_proceedingSendCnf(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  NetAddr_copy(&pData->lastDest, &payload<SipTrnspSendResult>(pMsg)->dest);
  if (!pData->bReliable)
    startRetrans(ctx, pData, SIP_Retrans_Timeout, SIPTRANS_T2);
}

void SipTrans_completedSendCnf(FsmContext *ctx, SipTransPriv *pData, void *)
{
  if (!pData->bReliable)
    startRetrans(ctx, pData, SIP_Retrans_Timeout, backoff(pData->retransCount, true));
}

// The wait for the ACK is counted from the confirmed send, not from the moment the user answered.
// It runs on reliable transports too, where just the resending is left out.
void SipTrans_finalSendCnf(FsmContext *ctx, SipTransPriv *pData, void *)
{
  if (!pData->bReliable)
    startRetrans(ctx, pData, SIP_Retrans_Timeout, SIPTRANS_T1);
  startTrans(ctx, pData, SIPTRANS_TIMEOUT_64T1);
}

void SipTrans_regularFinalSendCnf(FsmContext *ctx, SipTransPriv *pData, void *)
{
  if (pData->bReliable) {
    sipTransTerminate(ctx, pData);
    return;
  }
  // Over an unreliable transport the slot stays taken for another 32 s, so a repeated request
  // still finds this transaction instead of opening a new one.
  startRetrans(ctx, pData, SIP_Completed_Timeout, SIPTRANS_TIMEOUT_64T1);
  fsm_setStateJob(ctx, SipTrans_Server_Regular_Completed);
}

void SipTrans_retransmit(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  if (!retransFresh(ctx, pData, pMsg))
    return;
  // Counted before the send, so the first resend reports 1 and the confirmation that follows picks
  // backoff(1), which is 100 ticks.
  pData->retransCount++;
  sipTransSend(ctx, pData);
}

// Resends without raising the count, since the cause is a repeated message and not a timer. Before
// a server has sent its first response bStored is 0 and nothing goes out.
void SipTrans_resendStored(FsmContext *ctx, SipTransPriv *pData, void *)
{
  if (pData->bStored)
    sipTransSend(ctx, pData);
}

void SipTrans_stopRetransTimer(FsmContext *ctx, SipTransPriv *pData, void *)
{
  stopRetrans(ctx, pData);
}

// Replaces the remaining time limit with 30 s for the final response to the cancelled request.
void SipTrans_cancelledInProceeding(FsmContext *ctx, SipTransPriv *pData, void *)
{
  startTrans(ctx, pData, SIPTRANS_CANCEL_TIMEOUT);
}

// Handles a response to an INVITE by status class. A 1xx keeps the transaction going, a 2xx ends
// it at once, and 300 to 699 needs an ACK from here. Other values are logged without a change of
// state.
void SipTrans_inviteResponse(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransInternalMsg>(pMsg);
  int status = SipMsg_statusCode(&in->msg);
  if (status >= 100 && status < 200) {
    reportResponse(ctx, pData, in);
    fsm_setStateJob(ctx, SipTrans_Client_Invite_Proceeding);
  } else if (status >= 200 && status < 300) {
    reportResponse(ctx, pData, in);
    // No ACK is sent for a 2xx here. With the slot freed, a repeated 2xx matches nothing, and the
    // layer passes it on as SIPTrans_200_Ok_Ind.
    sipTransTerminate(ctx, pData);
  } else if (status >= 300 && status < 700) {
    stopRetrans(ctx, pData);
    stopTrans(ctx, pData);
    reportResponse(ctx, pData, in);
    // Built in a separate message because the INVITE in storedMsg is still being read as the
    // source.
    auto ack = std::make_unique<SipMsg>();
    if (!sipTransBuildAck(ack.get(), &pData->storedMsg, &in->msg)) {
      yv_log_print(pData->pLog, 4, "SipTrans E Could not build the ACK for %d", status);
      sipTransTerminate(ctx, pData);
      return;
    }
    // From here on storedMsg is the ACK, so SipTrans_resendStored repeats the ACK and not the
    // INVITE.
    SipMsg_copy(&pData->storedMsg, ack.get());
    pData->bStored = 1;
    sipTransSend(ctx, pData);
    if (pData->bReliable) {
      sipTransTerminate(ctx, pData);
      return;
    }
    // Keeps the transaction for 5 s over an unreliable transport, where the final response may
    // arrive again.
    startRetrans(ctx, pData, SIP_Completed_Timeout, SIPTRANS_CLIENT_COMPLETED_TIMEOUT);
    fsm_setStateJob(ctx, SipTrans_Client_Invite_Completed);
  } else {
    yv_log_print(pData->pLog, 4, "SipTrans E Illegal status: %d", status);
  }
}

void SipTrans_callingInviteResponse(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  stopRetrans(ctx, pData);
  // Must come before SipTrans_inviteResponse, which stops the timer again for a valid final
  // response. After a 1xx the 180-s limit stays in force.
  startTrans(ctx, pData, SIPTRANS_INVITE_PROCEEDING_TIMEOUT);
  SipTrans_inviteResponse(ctx, pData, pMsg);
}

void SipTrans_regularResponse(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransInternalMsg>(pMsg);
  int status = SipMsg_statusCode(&in->msg);
  // Both timers keep running after a 1xx, so the original 32-s limit still holds for requests
  // other than INVITE.
  if (status >= 100 && status < 200) {
    reportResponse(ctx, pData, in);
    fsm_setStateJob(ctx, SipTrans_Client_Regular_Proceeding);
  } else if (status >= 200 && status < 700) {
    reportResponse(ctx, pData, in);
    stopRetrans(ctx, pData);
    stopTrans(ctx, pData);
    if (pData->bReliable) {
      sipTransTerminate(ctx, pData);
      return;
    }
    startRetrans(ctx, pData, SIP_Completed_Timeout, SIPTRANS_CLIENT_COMPLETED_TIMEOUT);
    fsm_setStateJob(ctx, SipTrans_Client_Regular_Completed);
  } else {
    yv_log_print(pData->pLog, 4, "SipTrans E Received sip message with invalid status code %d",
                 status);
    // Unlike the INVITE case, an invalid status ends the transaction, and the user is told where
    // the response came from.
    sendRej(ctx, pData, SIPTRNSP_CAUSE_NO_TRANSACTION, &in->remote);
    sipTransTerminate(ctx, pData);
  }
}

void SipTrans_userResponse(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransInternalMsg>(pMsg);
  if (in->tuCookie == -1)
    SIP_WARNING();
  pData->tuCookie = in->tuCookie;
  pData->profileIndex = in->profileIndex;
  int status = SipMsg_statusCode(&in->msg);
  bool bInvite = ctx->msgId == SIPTrans_Send_Invite_Response;
  // Checked before storedMsg is touched, so an invalid status leaves the request or the previous
  // response in place.
  if (status < 100 || status >= 700) {
    yv_log_print(pData->pLog, 4,
                 bInvite ? "SipTrans F Invalid status code %d"
                         : "SipTrans F Invialid status code: %d",
                 status);
    return;
  }
  SipMsg_copy(&pData->storedMsg, &in->msg);
  pData->bStored = 1;
  // Any response ends the time limit of a regular request, while that of an INVITE runs on through
  // 1xx responses, so SipTrans_userSilent can still fire after a 180.
  if (!bInvite)
    stopTrans(ctx, pData);
  sipTransSend(ctx, pData);
  if (bInvite) {
    if (status >= 200 && status < 300) {
      // Replaces the long user limit with 32 s for the time after the 2xx.
      startTrans(ctx, pData, SIPTRANS_TIMEOUT_64T1);
      fsm_setStateJob(ctx, SipTrans_Server_Invite_Trnsp2xx);
    } else if (status >= 300) {
      // No limit runs until the transport confirms the send; SipTrans_finalSendCnf then starts the
      // wait for the ACK.
      stopTrans(ctx, pData);
      fsm_setStateJob(ctx, SipTrans_Server_Invite_Trnsp3456);
    }
  } else {
    fsm_setStateJob(ctx, status < 200 ? SipTrans_Server_Regular_Trnsp1xx
                                      : SipTrans_Server_Regular_Trnsp23456);
  }
}

// Answers 500 in the user's place and goes on as if the user had sent it. If the response cannot
// be built, the transaction ends without an answer.
void SipTrans_userSilent(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  if (!transFresh(pData, pMsg))
    return;
  auto resp = std::make_unique<SipMsg>();
  if (!sipTransBuildResponse(resp.get(), &pData->storedMsg, 500, "Server Internal Error")) {
    sipTransTerminate(ctx, pData);
    return;
  }
  yv_log_print(pData->pLog, 4, "SipTrans(%d) INVITE not answered by the user, sending 500",
               pData->transId);
  SipMsg_copy(&pData->storedMsg, resp.get());
  pData->bStored = 1;
  sipTransSend(ctx, pData);
  fsm_setStateJob(ctx, SipTrans_Server_Invite_Trnsp3456);
}

void SipTrans_ackFor2xx(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  // Reported with -1 for both ids, the same form the layer uses for an ACK that matches no
  // transaction.
  sendTransMsg(ctx, pData, SIPTrans_200_Ack_Ind, -1, -1, payload<SipTransInternalMsg>(pMsg));
}

// The ACK ends the resending of the final response. An unreliable transport gets a further 5 s in
// which repeated ACKs are absorbed.
void SipTrans_ackForFinal(FsmContext *ctx, SipTransPriv *pData, void *)
{
  stopRetrans(ctx, pData);
  stopTrans(ctx, pData);
  if (pData->bReliable) {
    sipTransTerminate(ctx, pData);
    return;
  }
  startRetrans(ctx, pData, SIP_Confirmed_Timeout, SIPTRANS_CONFIRMED_TIMEOUT);
  fsm_setStateJob(ctx, SipTrans_Server_Invite_Confirmed);
}

void SipTrans_completedTimeout(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  // The completed and confirmed waits run in the retransmission slot, so it is that slot's
  // generation that is compared.
  if (!retransFresh(ctx, pData, pMsg))
    return;
  sipTransTerminate(ctx, pData);
}

void SipTrans_terminate(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  // The message id tells which slot's generation to test. Messages other than these two expiries
  // end the transaction without a test.
  if ((ctx->msgId == SIP_Transaction_Timeout && !transFresh(pData, pMsg)) ||
      (ctx->msgId == SIP_Retrans_Timeout && !retransFresh(ctx, pData, pMsg)))
    return;
  sipTransTerminate(ctx, pData);
}

void SipTrans_clientTimeout(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  if (!transFresh(pData, pMsg))
    return;
  stopRetrans(ctx, pData);
  // The lastDest address is the one from the latest recorded confirmation, and it is empty if no
  // send was confirmed.
  sendRej(ctx, pData, SIPTRNSP_CAUSE_TIMEOUT, &pData->lastDest);
  sipTransTerminate(ctx, pData);
}

void SipTrans_clientSendRej(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *r = payload<SipTrnspSendRej>(pMsg);
  stopRetrans(ctx, pData);
  if (r->cause == SIPTRNSP_CAUSE_DNS_NO_CLIENT) {
    yv_log_print(pData->pLog, 4,
                 "SipTrans Got an Trans Reject with exception DNS out of clients, retransmitting");
    // No confirmation will follow a rejected send, so the timer for the next try must be started
    // here, even when bReliable is set. The overall limit is left running and bounds these tries.
    startRetrans(ctx, pData, SIP_Retrans_Timeout, backoff(pData->retransCount, false));
    return;
  }
  stopTrans(ctx, pData);
  sendRej(ctx, pData, r->cause, &r->dest);
  sipTransTerminate(ctx, pData);
}

void SipTrans_serverSendRej(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *r = payload<SipTrnspSendRej>(pMsg);
  sendRej(ctx, pData, r->cause, &r->dest);
  sipTransTerminate(ctx, pData);
}

// Reacts to a transport failure after sending. A closed connection allows one resend of storedMsg;
// other causes are reported and end the transaction.
void sipTransOnException(FsmContext *ctx, SipTransPriv *pData, void *pMsg)
{
  auto *e = payload<SipTrnspMsgExcpt>(pMsg);
  if (e->cause != SIPTRNSP_CAUSE_CLOSED || !e->bConnectionGone) {
    sendRej(ctx, pData, e->cause, &e->peer);
    sipTransTerminate(ctx, pData);
    return;
  }
  // A server still waiting for its user has nothing to repeat, so the transaction stays as it is.
  if (!pData->bStored)
    return;
  if ((pData->retransCount & 0xff) != 0) {
    yv_log_print(pData->pLog, 4,
                 "SipTrans Got EOF, but have retransmitted already %d times, ignoring",
                 pData->retransCount & 0xff);
    return;
  }
  // Marks the single resend in the low byte and keeps the higher bits. The count goes from 0 to 1,
  // so a second close finds 1 and is ignored.
  pData->retransCount = (pData->retransCount & ~0xff) | 1;
  sipTransSend(ctx, pData);
}

void SipTrans_statusDump(FsmContext *ctx, SipTransPriv *pData, void *)
{
  char addr[NETADDR_STRLEN];
  printf("%s\n", fsm_getStateName(ctx));
  printf("%s transport\n", pData->bReliable ? "Reliable" : "Unreliable");
  printf("TLS secure: %s\n", pData->bTlsSecure ? "true" : "false");
  printf("TLS x.509 verified: %s\n", pData->bTlsVerified ? "true" : "false");
  printf("Transaction Id: %d\n", pData->transId);
  printf("TU Cookie:      %d\n", pData->tuCookie);
  printf("Num Retransmit: %d\n", pData->retransCount);
  printf("Profile Index:  %d\n", pData->profileIndex);
  printf("Last stored message:\n");
  // With bStored 0 a server's storedMsg holds the request and not something sent, so it is not
  // printed.
  if (pData->bStored)
    SipMsg_dump(&pData->storedMsg);
  NetAddr_toString(&pData->lastDest, addr, sizeof addr, true);
  printf("Last send destination address: %s\n", addr);
}
