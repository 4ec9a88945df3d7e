// Transaction layer: slots and keys, matching of received messages, messages outside
// transactions, configuration and reset of the transactions and the transport in order.
#include "siptrlay.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "siptext.h"
#include "siptok.h"
#include "siptrans.h"
#include "siptrlay_fsmtab.h"

namespace
{

// Routes SIP messages between the user, the transport and 25 transaction instances. Each table
// slot holds a key built from a request, and its number is also the number of the instance that
// serves it. Received messages are matched by key, then given a new slot, passed to the user or
// refused; answers from the user and the transport are routed by transId instead. A slot stays
// taken until the instance reports its end. Configuration waits for an empty table, then goes
// through the instances one at a time and last to the transport.
template <typename T> T *payload(void *pMsg)
{
  return static_cast<T *>(pMsg);
}

// Parameter and URI functions need the string pool of the message. The cast is there because
// SipMsg_pool takes a non-const message.
StrPool *poolOf(const SipMsg *pMsg)
{
  return SipMsg_pool(const_cast<SipMsg *>(pMsg));
}

const SipHeader *topVia(const SipMsg *pMsg)
{
  return SipMsg_constListValue(pMsg, SIP_HDR_VIA, 0);
}

// Gives null when the Via or its branch is missing. Since equal treats null as different from
// everything, such a message matches no key that is compared by branch.
const char *branchOf(const SipMsg *pMsg)
{
  const SipHeader *v = topVia(pMsg);
  return v ? SipParamList_value(&v->params, poolOf(pMsg), "branch", false) : nullptr;
}

// The method text counts only if bit 1 of the header flags is set; otherwise the result is null,
// as for a missing CSeq.
const char *cseqMethod(const SipMsg *pMsg)
{
  const SipHeader *c = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  return c && (c->flags & 1) ? c->u.cseq.pMethod : nullptr;
}

bool isAck(const SipMsg *pMsg)
{
  return pMsg->bIsRequest && SipMsg_methodIdOf(pMsg) == SIP_METHOD_ACK;
}

// Two nulls are not equal, so a field missing on both sides does not make a match.
bool equal(const char *a, const char *b)
{
  return a && b && strcmp(a, b) == 0;
}

// Tags agree when equal or when either side has none.
bool tagsAgree(const char *a, const char *b)
{
  return !a || !b || strcmp(a, b) == 0;
}

bool encodeUri(const SipMsg *pMsg, char *pBuf, int size)
{
  return SipUrl_encodeToBuffer(&pMsg->requestUri, poolOf(pMsg), pBuf, size, true) > 0;
}

// Writes the top Via as text for comparison. A missing Via, a failed encoding and empty output all
// give false.
bool encodeVia(const SipMsg *pMsg, char *pBuf, int size)
{
  const SipHeader *v = topVia(pMsg);
  Stream s;
  // One byte is held back for the terminator that is written below.
  Stream_initString(&s, pBuf, size - 1);
  if (!v || !SipHeader_encode(pMsg, v, SIP_HDR_VIA, &s))
    return false;
  int len = Stream_getLength(&s);
  if (len <= 0 || len >= size)
    return false;
  pBuf[len] = '\0';
  return true;
}

// Fills the slot's key in one of three forms: client, server with an RFC 3261 branch, or server
// for older peers without one. A false result can leave the key half filled, so the caller must
// discard it. The method is part of every form, which gives an INVITE and its CANCEL separate
// slots even though they share a branch.
bool buildKey(SIPTRANS_ADDR *a, const SipMsg *pMsg, bool bIncoming)
{
  StrPool *pool = &a->pool;
  SIPTRANS_ID &id = a->id;
  const char *branch = branchOf(pMsg);
  const char *method = cseqMethod(pMsg);
  if (!pMsg->bIsRequest || !topVia(pMsg) || !method)
    return false;
  if (!bIncoming) {
    // Our own requests must carry the RFC 3261 branch prefix, since the client key relies on the
    // branch being unique.
    if (!branch || strncmp(branch, "z9hG4bK", 7) != 0)
      return false;
    id.eType = SIPTRANS_ID_TYPE_CLIENT;
    id.u.client.szBranch = StrPool_add(pool, branch);
    id.u.client.szMethod = StrPool_add(pool, method);
    // The pool remembers a failed add, so one check after the last string covers them all.
    return !StrPool_hasError(pool);
  }
  // With this prefix, the branch, the sent-by host and the method are enough to identify a
  // received request.
  if (branch && strncmp(branch, "z9hG4bK", 7) == 0) {
    const char *host = topVia(pMsg)->u.via.pHost;
    if (!host)
      return false;
    id.eType = SIPTRANS_ID_TYPE_NEW_SERVER;
    id.u.newServer.szBranch = StrPool_add(pool, branch);
    id.u.newServer.szSentBy = StrPool_add(pool, host);
    id.u.newServer.szMethod = StrPool_add(pool, method);
    return !StrPool_hasError(pool);
  }
  // The parameters of the Via and the URI are added together against the limit, while URI headers
  // are counted separately. A request over either limit gets no key and thus no slot.
  if (SipParamList_count(&topVia(pMsg)->params) + SipMsg_requestUriParamCount(pMsg) >
          SIPTRLAY_MAX_KEY_PARAMS ||
      SipMsg_requestUriHeaderCount(pMsg) > SIPTRLAY_MAX_KEY_PARAMS)
    return false;
  const SipHeader *callId = SipMsg_constHeader(pMsg, SIP_HDR_CALL_ID);
  const SipHeader *cseq = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
  if (!SipMsg_hasHeader(pMsg, SIP_HDR_FROM) || !SipMsg_hasHeader(pMsg, SIP_HDR_TO) || !callId ||
      !callId->u.pText)
    return false;
  char uri[SIPTRLAY_KEY_POOL], via[SIPTRLAY_KEY_POOL];
  if (!encodeUri(pMsg, uri, sizeof uri) || !encodeVia(pMsg, via, sizeof via))
    return false;
  const char *fromTag, *toTag;
  SipMsg_tags(pMsg, &fromTag, &toTag);
  SIPTRANS_ID_OLD_SERVER &o = id.u.oldServer;
  id.eType = SIPTRANS_ID_TYPE_OLD_SERVER;
  o.szRequestUri = StrPool_add(pool, uri);
  o.szFromTag = StrPool_add(pool, fromTag);
  o.szOrigToTag = StrPool_add(pool, toTag);
  // No response has been sent yet. SipTrLay_userResponse fills this in, and until then tagsAgree
  // accepts any tag in an ACK.
  o.szInvResp = nullptr;
  o.szCallId = StrPool_add(pool, callId->u.pText);
  // Needs no null check, because cseqMethod has already found this header.
  o.cseq = cseq->u.cseq.seq;
  o.szCSeqMethod = StrPool_add(pool, method);
  o.szTopVia = StrPool_add(pool, via);
  return !StrPool_hasError(pool);
}

// Compares the parts that hold for every kind of request from an older peer. URI and Via are
// encoded again and compared as text, so this must use the same encoders as buildKey. The To tag
// and CSeq are left to keyMatches, whose rules differ for ACK and CANCEL.
bool oldServerCommon(const SIPTRANS_ID_OLD_SERVER &o, const SipMsg *pMsg, const char *fromTag)
{
  char uri[SIPTRLAY_KEY_POOL], via[SIPTRLAY_KEY_POOL];
  const SipHeader *callId = SipMsg_constHeader(pMsg, SIP_HDR_CALL_ID);
  return encodeUri(pMsg, uri, sizeof uri) && equal(uri, o.szRequestUri) &&
         tagsAgree(fromTag, o.szFromTag) && callId && equal(callId->u.pText, o.szCallId) &&
         encodeVia(pMsg, via, sizeof via) && equal(via, o.szTopVia);
}

// Tells whether a message belongs to a slot. With bCancel set it looks for the transaction that a
// CANCEL refers to: if an INVITE and a CANCEL share branch z9hG4bKa1, the plain search finds the
// CANCEL slot and the bCancel search finds the INVITE slot.
bool keyMatches(const SIPTRANS_ADDR *a, const SipMsg *pMsg, bool bIncoming, bool bCancel)
{
  const SIPTRANS_ID &id = a->id;
  const char *method = cseqMethod(pMsg);
  if (id.eType == SIPTRANS_ID_TYPE_CLIENT) {
    // Responses and our own outgoing requests.
    if (bIncoming && pMsg->bIsRequest)
      return false;
    if (!equal(branchOf(pMsg), id.u.client.szBranch))
      return false;
    if (bCancel)
      return !equal(id.u.client.szMethod, "CANCEL");
    // Responses carry no method of their own, so the one in CSeq tells a 200 for the INVITE from a
    // 200 for its CANCEL.
    return equal(method, id.u.client.szMethod);
  }
  // Server keys are compared with received requests alone; the user's responses find their slot by
  // transId.
  if (!bIncoming || !pMsg->bIsRequest)
    return false;
  if (id.eType == SIPTRANS_ID_TYPE_NEW_SERVER) {
    const SipHeader *v = topVia(pMsg);
    // Branches are compared exactly, while the host is compared without regard to case.
    if (!equal(branchOf(pMsg), id.u.newServer.szBranch) || !v || !v->u.via.pHost ||
        g_ascii_strcasecmp(v->u.via.pHost, id.u.newServer.szSentBy) != 0)
      return false;
    if (bCancel)
      return !equal(id.u.newServer.szMethod, "CANCEL");
    // An ACK has its own method but belongs to the INVITE transaction whose final response it
    // acknowledges.
    if (isAck(pMsg))
      return equal(id.u.newServer.szMethod, "INVITE");
    return equal(SipMsg_requestMethod(pMsg), id.u.newServer.szMethod);
  }
  if (id.eType == SIPTRANS_ID_TYPE_OLD_SERVER) {
    const SIPTRANS_ID_OLD_SERVER &o = id.u.oldServer;
    const char *fromTag, *toTag;
    SipMsg_tags(pMsg, &fromTag, &toTag);
    if (!oldServerCommon(o, pMsg, fromTag))
      return false;
    const SipHeader *cseq = SipMsg_constHeader(pMsg, SIP_HDR_CSEQ);
    if (!cseq)
      return false;
    if (bCancel)
      return !equal(o.szCSeqMethod, "CANCEL") && cseq->u.cseq.seq == o.cseq;
    // The To tag of an ACK comes from our response, so it is compared with the tag remembered from
    // there. A repeated request below is compared with the tag it first came with.
    if (isAck(pMsg))
      return tagsAgree(toTag, o.szInvResp) && cseq->u.cseq.seq == o.cseq;
    return tagsAgree(toTag, o.szOrigToTag) && cseq->u.cseq.seq == o.cseq &&
           equal(method, o.szCSeqMethod);
  }
  return false;
}

// Walks the in-use list, which begins with the slot taken last, and returns the first match or -1.
int32_t findInUse(const SipTransAddrs *pTab, const SipMsg *pMsg, bool bIncoming, bool bCancel)
{
  for (const SIPTRANS_ADDR *a = pTab->pInUseList; a; a = a->pNext)
    if (keyMatches(a, pMsg, bIncoming, bCancel))
      return a->wInd;
  return -1;
}

// The range is tested before the array is read, so -1 and numbers from stale messages can be
// passed in.
bool slotInUse(const SipTrLayPriv *p, int32_t index)
{
  return index >= 0 && index < SIPTRANS_INSTANCES && p->aSipTransAddrs.aAddrs[index].bUsed;
}

void sendToTrans(FsmContext *ctx, uint32_t msgId, int32_t index, MsgBuf *pBuf)
{
  if (index < 0) {
    // With no receiver a buffer allocated for this send must be given back. The message being
    // handled is excepted, since it was not allocated here.
    if (pBuf && pBuf != ctx->pMsg)
      fsm_returnMsgBuf(ctx, pBuf);
    return;
  }
  fsm_sendMsg(ctx, msgId, FSMSPEC_SipTrans, index, pBuf);
}

// Tells the transport which transaction took the message received on this socket; -1 stands for
// none.
void sendRecvRes(FsmContext *ctx, SipTrLayPriv *p, int32_t transId, int32_t socketId)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspRecvMsgRes));
  auto *r = SipPayload<SipTrnspRecvMsgRes>(pBuf);
  r->transId = transId;
  r->unused = -1;
  r->localSocketId = socketId;
  fsm_sendMsg(ctx, SipTrnsp_Recv_Msg_Res, p->trnspAddr.specId, p->trnspAddr.ind, pBuf);
}

void sendRecvDny(FsmContext *ctx, SipTrLayPriv *p)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspRecvMsgDny));
  auto *r = SipPayload<SipTrnspRecvMsgDny>(pBuf);
  r->transId = -1;
  r->unused = -1;
  fsm_sendMsg(ctx, SipTrnsp_Recv_Msg_Dny, p->trnspAddr.specId, p->trnspAddr.ind, pBuf);
}

// A response sent by the layer itself, outside every transaction.
void sendStatelessResponse(FsmContext *ctx, SipTrLayPriv *p, const SipTrnspRecvMsgInd *in,
                           int status, const char *pReason, uint32_t retryAfter)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendMsgReq));
  auto *r = SipPayload<SipTrnspSendMsgReq>(pBuf);
  bool ok = SipMsg_createResponse(&r->msg, &in->msg, status, pReason);
  SipHeader *h = ok ? SipMsg_addHeader(&r->msg, SIP_HDR_RETRY_AFTER) : nullptr;
  // A response that cannot be built, or has no room for Retry-After, is dropped, and its buffer
  // goes back.
  if (!h) {
    fsm_returnMsgBuf(ctx, pBuf);
    return;
  }
  h->u.number = retryAfter;
  h->flags |= 1;
  // With -1 the later confirmation or rejection is recognised as belonging to no transaction.
  r->transId = -1;
  r->tuCookie = -1;
  r->retransCount = 0;
  r->bSecureOnly = in->bSecure;
  r->profileIndex = -1;
  fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Req, p->trnspAddr.specId, p->trnspAddr.ind, pBuf);
}

// Builds the message for an instance from either side. The user's side passes null addresses,
// which are cleared rather than left with old buffer content.
void fillInternal(SipTransInternalMsg *m, int32_t index, int32_t cookie, const NetAddr *pRemote,
                  const NetAddr *pLocal, uint8_t bSecure, uint8_t bVerified, int32_t profile,
                  const SipMsg *pMsg, int32_t cancelTarget)
{
  m->transIndex = index;
  m->tuCookie = cookie;
  if (pRemote)
    NetAddr_copy(&m->remote, pRemote);
  else
    NetAddr_clear(&m->remote);
  if (pLocal)
    NetAddr_copy(&m->local, pLocal);
  else
    NetAddr_clear(&m->local);
  m->bSecure = bSecure;
  m->bVerified = bVerified;
  m->profileIndex = profile;
  SipMsg_copy(&m->msg, pMsg);
  m->cancelTarget = cancelTarget;
}

// Begins the round with instance 0; SipTrLay_transConfigured carries it on with each answer.
// Callers make sure that no slot is in use, so no running transaction has its addresses changed.
void startConfiguration(FsmContext *ctx, SipTrLayPriv *p)
{
  p->bConfigPending = 0;
  p->answerCounter = 0;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SIPIntConfig));
  memcpy(MsgBuf_getData(pBuf), &p->config, sizeof(SIPIntConfig));
  fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrans, 0, pBuf);
  fsm_setStateJob(ctx, SipTrLay_Wait_Trans_Cfg);
}

// Goes through the array and not the in-use list, so the entries shown do not depend on the links.
// Long keys are cut to fit the line buffer.
void dumpTable(const SipTrLayPriv *p, bool bToLog)
{
  const SipTransAddrs &t = p->aSipTransAddrs;
  for (const SIPTRANS_ADDR &a : t.aAddrs) {
    if (!a.bUsed)
      continue;
    char line[600];
    const SIPTRANS_ID &id = a.id;
    if (id.eType == SIPTRANS_ID_TYPE_CLIENT)
      snprintf(line, sizeof line, "  client branch=%s method=%s", id.u.client.szBranch,
               id.u.client.szMethod);
    else if (id.eType == SIPTRANS_ID_TYPE_NEW_SERVER)
      snprintf(line, sizeof line, "  server branch=%s sent-by=%s method=%s",
               id.u.newServer.szBranch, id.u.newServer.szSentBy, id.u.newServer.szMethod);
    else
      snprintf(line, sizeof line, "  old server uri=%s call-id=%s cseq=%u %s",
               id.u.oldServer.szRequestUri, id.u.oldServer.szCallId, id.u.oldServer.cseq,
               id.u.oldServer.szCSeqMethod);
    if (bToLog) {
      yv_log_print(p->pLog, 4, "SipTransmap entry %d: Used", a.wInd);
      yv_log_print(p->pLog, 4, "%s", line);
    } else {
      printf("SipTransmap entry %d: Used\n%s\n", a.wInd, line);
    }
  }
  // An empty list is shown as -1.
  if (bToLog)
    yv_log_print(p->pLog, 4, "pFreeList=%d pInUseList=%d iFreeCount=%d iInUseCount=%d",
                 t.pFreeList ? t.pFreeList->wInd : -1, t.pInUseList ? t.pInUseList->wInd : -1,
                 t.iFreeCount, t.iInUseCount);
  else
    printf("pFreeList=%d pInUseList=%d iFreeCount=%d iInUseCount=%d\n",
           t.pFreeList ? t.pFreeList->wInd : -1, t.pInUseList ? t.pInUseList->wInd : -1,
           t.iFreeCount, t.iInUseCount);
}

bool trace7(FsmContext *ctx)
{
  return (ctx->traceFlags & 1) != 0;
}

} // namespace

// Each slot is pushed to the front, so the free list runs from 24 down to 0 and slot 24 is handed
// out first.
void sipTrLayInitTable(SipTransAddrs *pTab)
{
  pTab->pFreeList = nullptr;
  pTab->pInUseList = nullptr;
  for (int i = 0; i < SIPTRANS_INSTANCES; i++) {
    SIPTRANS_ADDR &a = pTab->aAddrs[i];
    a.bUsed = 0;
    a.wInd = i;
    a.id.eType = SIPTRANS_ID_TYPE_UNDEF;
    StrPool_init(&a.pool, a.poolBuf, sizeof a.poolBuf);
    a.pPrevious = nullptr;
    a.pNext = pTab->pFreeList;
    pTab->pFreeList = &a;
  }
  pTab->iFreeCount = SIPTRANS_INSTANCES;
  pTab->iInUseCount = 0;
}

// Takes a slot and builds its key, or returns -1 if the table is full, the reserve applies or no
// key can be made.
int32_t sipTrLayAlloc(SipTransAddrs *pTab, const SipMsg *pMsg, bool bIncoming)
{
  int method = SipMsg_methodIdOf(pMsg);
  bool bCallControl =
      method == SIP_METHOD_INVITE || method == SIP_METHOD_BYE || method == SIP_METHOD_UPDATE;
  // Keep slots for call control when other traffic is heavy.
  if (!bCallControl && pTab->iInUseCount > SIPTRANS_INSTANCES - SIPTRLAY_SESSIONS)
    return -1;
  SIPTRANS_ADDR *a = pTab->pFreeList;
  if (!a)
    return -1;
  // The pool still holds the strings of the slot's previous use, so it is emptied before the new
  // key is written.
  StrPool_init(&a->pool, a->poolBuf, sizeof a->poolBuf);
  memset(&a->id, 0, sizeof a->id);
  // The slot is unlinked only after its key is complete, so a failure here leaves both lists and
  // both counters unchanged.
  if (!buildKey(a, pMsg, bIncoming)) {
    a->id.eType = SIPTRANS_ID_TYPE_UNDEF;
    return -1;
  }
  a->bUsed = 1;
  pTab->pFreeList = a->pNext;
  // Only the in-use list is linked both ways, which lets sipTrLayFree remove a slot from the
  // middle without a search.
  a->pPrevious = nullptr;
  a->pNext = pTab->pInUseList;
  if (pTab->pInUseList)
    pTab->pInUseList->pPrevious = a;
  pTab->pInUseList = a;
  pTab->iInUseCount++;
  pTab->iFreeCount--;
  return a->wInd;
}

// Returns false for a number out of range or a slot already free. The second test matters because
// linking a slot into the free list twice would corrupt the list.
bool sipTrLayFree(SipTransAddrs *pTab, int32_t index)
{
  if (index < 0 || index >= SIPTRANS_INSTANCES || !pTab->aAddrs[index].bUsed)
    return false;
  SIPTRANS_ADDR *a = &pTab->aAddrs[index];
  // Without a predecessor the slot is the head of the list, so the head has to move on.
  if (a->pPrevious)
    a->pPrevious->pNext = a->pNext;
  else
    pTab->pInUseList = a->pNext;
  if (a->pNext)
    a->pNext->pPrevious = a->pPrevious;
  a->bUsed = 0;
  a->pPrevious = nullptr;
  a->pNext = pTab->pFreeList;
  // The freed slot goes to the front and is the next one to be handed out.
  pTab->pFreeList = a;
  a->id.eType = SIPTRANS_ID_TYPE_UNDEF;
  pTab->iInUseCount--;
  pTab->iFreeCount++;
  return true;
}

// Finds the transaction a message belongs to. Pass true for bIncoming with messages from the
// network and false for the user's own requests.
int32_t sipTrLayMatch(const SipTransAddrs *pTab, const SipMsg *pMsg, bool bIncoming)
{
  return findInUse(pTab, pMsg, bIncoming, false);
}

// Finds the transaction to be cancelled. The CANCEL's own slot is not returned, even if it already
// exists, since slots with that method are excluded.
int32_t sipTrLayFindCancelled(const SipTransAddrs *pTab, const SipMsg *pCancel, bool bIncoming)
{
  return findInUse(pTab, pCancel, bIncoming, true);
}

// Serves at start and again at the end of a reset. It empties the table and forgets all addresses,
// so a new configuration is needed afterwards.
void SipTrLay_init(FsmContext *, SipTrLayPriv *pData)
{
  pData->pLog = yv_log_getModule("SipStack");
  pData->bConfiguring = 0;
  pData->bConfigPending = 0;
  pData->answerCounter = 0;
  memset(&pData->config, 0, sizeof pData->config);
  sipTrLayInitTable(&pData->aSipTransAddrs);
  pData->trnspAddr = pData->upperAddr = pData->resetRequester = FsmAddr{FSM_SPEC_NONE, -1};
}

// Stores the configuration and applies it to the instances at once if no transaction runs.
// Otherwise SipTrLay_termInd applies it when the last slot is freed, and a newer one arriving
// meanwhile replaces it.
void SipTrLay_takeConfig(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *cfg = payload<SIPIntConfig>(pMsg);
  if (cfg->trLayAddr.specId != ctx->specId)
    SIP_WARNING();
  if (cfg->trLayAddr.ind != ctx->ind)
    SIP_WARNING();
  memcpy(&pData->config, cfg, sizeof pData->config);
  // These two addresses take effect at once in the layer, even while the instances still wait for
  // theirs.
  pData->trnspAddr = cfg->trnspAddr;
  pData->upperAddr = cfg->uaAddr;
  if (pData->aSipTransAddrs.iInUseCount == 0)
    startConfiguration(ctx, pData);
  else
    pData->bConfigPending = 1;
}

void SipTrLay_transConfigured(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  // The count of answers is also the number of the next instance: after instance 0 answers it is
  // 1, and after instance 24 it is 25, so the transport is next.
  pData->answerCounter++;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SIPIntConfig));
  memcpy(MsgBuf_getData(pBuf), &pData->config, sizeof(SIPIntConfig));
  if (pData->answerCounter < SIPTRANS_INSTANCES) {
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrans, pData->answerCounter, pBuf);
    return;
  }
  fsm_sendMsg(ctx, SIP_Int_Config_Req, pData->trnspAddr.specId, pData->trnspAddr.ind, pBuf);
  fsm_setStateJob(ctx, SipTrLay_Wait_Trnsp_Cfg);
}

void SipTrLay_configRej(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  fsm_sendMsg(ctx, SIP_Config_Rej, pData->upperAddr.specId, pData->upperAddr.ind, ctx->pMsg);
}

void SipTrLay_trnspConfigured(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  // From here on new requests are accepted again instead of being answered with 480.
  pData->bConfiguring = 0;
  fsm_sendMsg(ctx, SIP_Config_Cnf, pData->upperAddr.specId, pData->upperAddr.ind, ctx->pMsg);
}

// Unlike configuration, the reset goes to all 25 instances at once, and SipTrLay_transIdle counts
// the answers. The requester is remembered in case no user address is known.
void SipTrLay_reset(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  pData->resetRequester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  pData->answerCounter = 0;
  for (int i = 0; i < SIPTRANS_INSTANCES; i++)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipTrans, i, nullptr);
}

void SipTrLay_transIdle(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  // Nothing further happens until the 25th answer, so the transport is not reset while an instance
  // is still working.
  if (++pData->answerCounter < SIPTRANS_INSTANCES)
    return;
  if (pData->trnspAddr.specId == FSM_SPEC_NONE) {
    // Never configured: the transport has nothing to reset.
    SipTrLay_trnspIdle(ctx, pData, nullptr);
    fsm_setStateJob(ctx, SipTrLay_Idle);
    return;
  }
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, pData->trnspAddr.specId, pData->trnspAddr.ind, nullptr);
  fsm_setStateJob(ctx, SipTrLay_Wait_Transp_Idle);
}

void SipTrLay_trnspIdle(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  // The address must be picked and used before SipTrLay_init clears both candidates. The user's
  // address takes precedence over that of the requester.
  FsmAddr to = pData->upperAddr.specId != FSM_SPEC_NONE ? pData->upperAddr : pData->resetRequester;
  if (to.specId != FSM_SPEC_NONE)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, to.specId, to.ind, nullptr);
  SipTrLay_init(ctx, pData);
}

// Opens the period in which new requests from the network are refused. It lasts until
// SipTrLay_trnspConfigured or the end of a reset.
void SipTrLay_configNotice(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  pData->bConfiguring = 1;
  fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

// Gives the user's request a slot and hands it to that instance. The first two checks just warn;
// it is the allocation that decides whether the request goes on.
void SipTrLay_clientRequest(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransMsg>(pMsg);
  const SipMsg *m = &in->msg;
  SipTransAddrs *tab = &pData->aSipTransAddrs;
  if (sipTrLayMatch(tab, m, false) >= 0)
    SIP_WARNING();
  if (!m->bIsRequest || isAck(m) || SipMsg_methodIdOf(m) > SIP_METHOD_MESSAGE)
    SIP_WARNING();
  // Responses and ACKs get no slot, because neither starts a transaction, and end in the rejection
  // below.
  int32_t index = m->bIsRequest && !isAck(m) ? sipTrLayAlloc(tab, m, false) : -1;
  if (index < 0) {
    yv_log_print(pData->pLog, 4, "SipTrLay() F Could not allocate transaction");
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransRej));
    auto *r = SipPayload<SipTransRej>(pBuf);
    r->transId = -1;
    // No transId exists yet, so the cookie is what lets the user recognise the rejected request.
    r->tuCookie = in->tuCookie;
    r->cause = SIPTRNSP_CAUSE_NO_TRANSACTION;
    NetAddr_clear(&r->addr);
    fsm_sendMsg(ctx, SIPTrans_Rej, pData->upperAddr.specId, pData->upperAddr.ind, pBuf);
    return;
  }
  int method = SipMsg_methodIdOf(m);
  if (method == SIP_METHOD_CANCEL) {
    // Found before the CANCEL's own slot would match: that slot is a CANCEL key.
    int32_t target = -1;
    for (const SIPTRANS_ADDR *a = tab->pInUseList; a; a = a->pNext)
      if (a->wInd != index && keyMatches(a, m, false, true)) {
        target = a->wInd;
        break;
      }
    // Without a matching transaction the target is -1 and sendToTrans does nothing, but the CANCEL
    // itself is still sent.
    sendToTrans(ctx, SIPTrans_Canceled_Req, target, nullptr);
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransInternalMsg));
  // The addresses stay empty, since the destination of a request is learnt from the transport's
  // confirmation.
  fillInternal(SipPayload<SipTransInternalMsg>(pBuf), index, in->tuCookie, nullptr, nullptr,
               in->bSecure, in->bVerified, in->profileIndex, m, -1);
  sendToTrans(ctx,
              method == SIP_METHOD_INVITE ? SIPTrans_Send_Invite_Request
                                          : SIPTrans_Send_Regular_Request,
              index, pBuf);
}

// Passes the user's response to the transaction named by transId. If that slot has ended
// meanwhile, the response is dropped and the table is logged.
void SipTrLay_userResponse(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransMsg>(pMsg);
  if (!slotInUse(pData, in->transId)) {
    yv_log_print(pData->pLog, 4,
                 "SipTrLay() F Trying to send response for a non-existing transaction ID, %d",
                 in->transId);
    dumpTable(pData, true);
    return;
  }
  const SipMsg *m = &in->msg;
  if (m->bIsRequest)
    SIP_WARNING();
  // A response has no request method, so CSeq tells which kind of transaction it answers.
  bool bInvite = SipMsg_cseqMethodId(m) == SIP_METHOD_INVITE;
  if (SipMsg_cseqMethodId(m) == SIP_METHOD_ACK)
    SIP_WARNING();
  SIPTRANS_ADDR &a = pData->aSipTransAddrs.aAddrs[in->transId];
  // The first To tag sent is kept, and later responses do not change it.
  if (bInvite && a.id.eType == SIPTRANS_ID_TYPE_OLD_SERVER && !a.id.u.oldServer.szInvResp) {
    // The ACK of an RFC 2543 peer carries this tag; remember it to match that ACK.
    const char *toTag;
    SipMsg_tags(m, nullptr, &toTag);
    if (toTag)
      a.id.u.oldServer.szInvResp = StrPool_add(&a.pool, toTag);
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransInternalMsg));
  fillInternal(SipPayload<SipTransInternalMsg>(pBuf), in->transId, in->tuCookie, nullptr, nullptr,
               in->bSecure, in->bVerified, in->profileIndex, m, -1);
  sendToTrans(ctx, bInvite ? SIPTrans_Send_Invite_Response : SIPTrans_Send_Regular_Response,
              in->transId, pBuf);
}

// Hands the user's rejection on to the instance in the same buffer, provided the slot is still in
// use.
void SipTrLay_userRej(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  int32_t id = payload<SipTransRej>(pMsg)->transId;
  if (!slotInUse(pData, id)) {
    yv_log_print(pData->pLog, 4, "SipTrLay() F Failed to find transaction");
    return;
  }
  sendToTrans(ctx, SIPTrans_Rej, id, ctx->pMsg);
}

// Sends a message that needs no answer tracking, such as the ACK for a 2xx. No slot is taken and
// nothing is kept for a resend.
void SipTrLay_outsideTransaction(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *in = payload<SipTransMsg>(pMsg);
  if (in->transId != -1)
    SIP_WARNING();
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendMsgReq));
  auto *r = SipPayload<SipTrnspSendMsgReq>(pBuf);
  r->transId = -1;
  r->tuCookie = in->tuCookie;
  r->retransCount = 0;
  r->bSecureOnly = in->bSecure;
  SipMsg_copy(&r->msg, &in->msg);
  r->profileIndex = in->profileIndex;
  fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Req, pData->trnspAddr.specId, pData->trnspAddr.ind, pBuf);
}

// Frees the slot and answers the instance, even when freeing failed, so that the instance is not
// left waiting.
void SipTrLay_termInd(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  int32_t id = payload<SipTransIndex>(pMsg)->transId;
  if (!sipTrLayFree(&pData->aSipTransAddrs, id))
    yv_log_print(pData->pLog, 4, "SipTrLay() F Failed freeing transaction");
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransIndex));
  SipPayload<SipTransIndex>(pBuf)->transId = id;
  fsm_sendMsg(ctx, SIPTrans_Term_Res, ctx->srcSpec, ctx->srcInd, pBuf);
  // Has to follow the freeing, because the count reaches 0 only with the last slot. At that point
  // a postponed configuration can start.
  if (pData->bConfigPending && pData->aSipTransAddrs.iInUseCount == 0)
    startConfiguration(ctx, pData);
}

// Sorts a received message in a fixed order: refusal during configuration, search for its
// transaction, the two kinds passed to the user without one, and last a new slot. The transport
// gets either a result or a denial on every path.
void SipTrLay_recvMsg(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *in = payload<SipTrnspRecvMsgInd>(pMsg);
  const SipMsg *m = &in->msg;
  int32_t ti = in->localSocketId;
  SipTransAddrs *tab = &pData->aSipTransAddrs;
  // Only requests are refused; responses go on, so that client transactions already running can
  // finish.
  if (pData->bConfiguring && m->bIsRequest) {
    // An ACK is dropped without an answer, because SIP has no response to an ACK.
    if (!isAck(m))
      sendStatelessResponse(ctx, pData, in, 480, "Configuration in Progess",
                            SIPTRLAY_CONFIG_RETRY_AFTER);
    sendRecvRes(ctx, pData, -1, ti);
    return;
  }
  int32_t index = sipTrLayMatch(tab, m, true);
  if (index < 0 && !m->bIsRequest) {
    int status = SipMsg_statusCode(m);
    // A client transaction ends with its first 2xx, so a repeated one or one from another branch
    // of a forked call arrives here and is left to the user.
    if (status >= 200 && status < 300 && SipMsg_cseqMethodId(m) == SIP_METHOD_INVITE) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
      auto *o = SipPayload<SipTransMsg>(pBuf);
      o->transId = -1;
      o->tuCookie = -1;
      NetAddr_copy(&o->remote, &in->src);
      NetAddr_copy(&o->local, &in->local);
      SipMsg_copy(&o->msg, m);
      o->bSecure = in->bSecure;
      o->bVerified = in->bVerified;
      o->profileIndex = -1;
      fsm_sendMsg(ctx, SIPTrans_200_Ok_Ind, pData->upperAddr.specId, pData->upperAddr.ind, pBuf);
      sendRecvRes(ctx, pData, -1, ti);
      return;
    }
    if (trace7(ctx))
      yv_log_print(pData->pLog, 7,
                   "SipTrLay(ti=%d) Discarding response (%d %s), as we have no matching request",
                   ti, status, SipMsg_reasonPhrase(m) ? SipMsg_reasonPhrase(m) : "");
    sendRecvDny(ctx, pData);
    return;
  }
  // The ACK for a 2xx has a branch of its own and so matches no slot under RFC 3261. The user gets
  // it without a transaction.
  if (index < 0 && isAck(m)) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
    auto *o = SipPayload<SipTransMsg>(pBuf);
    o->transId = -1;
    o->tuCookie = -1;
    NetAddr_copy(&o->remote, &in->src);
    NetAddr_copy(&o->local, &in->local);
    SipMsg_copy(&o->msg, m);
    o->bSecure = in->bSecure;
    o->bVerified = in->bVerified;
    o->profileIndex = -1;
    fsm_sendMsg(ctx, SIPTrans_200_Ack_Ind, pData->upperAddr.specId, pData->upperAddr.ind, pBuf);
    sendRecvRes(ctx, pData, -1, ti);
    return;
  }
  int32_t cancelTarget = -1;
  // A repeated request has found its slot by now, so just a new one gets this far, and an
  // unmatched ACK or response has already returned.
  if (index < 0) {
    if (SipMsg_methodIdOf(m) == SIP_METHOD_CANCEL)
      cancelTarget = sipTrLayFindCancelled(tab, m, true);
    index = sipTrLayAlloc(tab, m, true);
    if (index < 0) {
      yv_log_print(pData->pLog, 4, "SipTrLay(ti=%d) F Could not allocate transaction", ti);
      // Besides a full table, this also covers a request from which no key could be built.
      sendStatelessResponse(ctx, pData, in, 503, "Service Unavailable", SIPTRLAY_BUSY_RETRY_AFTER);
      sendRecvDny(ctx, pData);
      return;
    }
  } else if (SipMsg_methodIdOf(m) == SIP_METHOD_CANCEL) {
    cancelTarget = sipTrLayFindCancelled(tab, m, true);
  }
  uint32_t msgId;
  // For a response the CSeq method decides, since the message itself names no method.
  bool bInvite = m->bIsRequest ? SipMsg_methodIdOf(m) == SIP_METHOD_INVITE
                               : SipMsg_cseqMethodId(m) == SIP_METHOD_INVITE;
  if (isAck(m))
    msgId = SIPTrans_Recv_Ack;
  else if (m->bIsRequest)
    msgId = bInvite ? SIPTrans_Recv_Invite_Request : SIPTrans_Recv_Regular_Request;
  else
    msgId = bInvite ? SIPTrans_Recv_Invite_Response : SIPTrans_Recv_Regular_Response;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransInternalMsg));
  // The cookie and profile are -1 because the network side knows neither; the instance uses the
  // values in its own record when it reports to the user.
  fillInternal(SipPayload<SipTransInternalMsg>(pBuf), index, -1, &in->src, &in->local, in->bSecure,
               in->bVerified, -1, m, cancelTarget);
  sendToTrans(ctx, msgId, index, pBuf);
  // Gives the transport the transaction number for this socket, which it had no way to know when
  // it delivered the message.
  sendRecvRes(ctx, pData, index, ti);
}

// Passes the confirmation to the instance that sent the message. An id of -1 belongs to a message
// sent outside transactions, and another unknown id to a transaction that has ended since.
void SipTrLay_sendCnf(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  int32_t id = payload<SipTrnspSendResult>(pMsg)->transId;
  if (slotInUse(pData, id)) {
    sendToTrans(ctx, SipTrnsp_Send_Msg_Cnf, id, ctx->pMsg);
  } else if (id == -1) {
    if (trace7(ctx))
      yv_log_print(pData->pLog, 7,
                   "SipTrLay() Got SIPSendMsgCnf for undefined transaction - probably an ACK");
  } else {
    yv_log_print(pData->pLog, 7, "SipTrLay() E Failed to find transaction %d. Must have gone idle!",
                 id);
  }
}

// Same routing as for confirmations, but a rejection without a transaction can be worth a higher
// log level.
void SipTrLay_sendRej(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *r = payload<SipTrnspSendRej>(pMsg);
  if (slotInUse(pData, r->transId)) {
    sendToTrans(ctx, SipTrnsp_Send_Msg_Rej, r->transId, ctx->pMsg);
  } else if (r->transId == -1) {
    if (trace7(ctx))
      yv_log_print(pData->pLog, 7,
                   "SipTrLay() Got SIPSendMsgRej for undefined transaction - probably an ACK");
  } else if (!(NetAddr_isReliable(&r->dest) && r->dest.type != NETADDR_TYPE_UNSET)) {
    // Reached for an unreliable or unset destination. A rejection from a reliable one for an ended
    // transaction is passed over in silence.
    yv_log_print(pData->pLog, 4, "SipTrLay() E Failed to find transaction: %d", r->transId);
  }
}

// Hands a transport failure to the transaction it concerns, where sipTransOnException decides
// about a resend.
void SipTrLay_msgExcpt(FsmContext *ctx, SipTrLayPriv *pData, void *pMsg)
{
  auto *e = payload<SipTrnspMsgExcpt>(pMsg);
  if (slotInUse(pData, e->transId)) {
    sendToTrans(ctx, SipTrnsp_Msg_Excpt, e->transId, ctx->pMsg);
  } else if (e->cause == SIPTRNSP_CAUSE_CLOSED) {
    // A connection may well be closed when its transactions are done, so this is logged at level 7
    // and other causes at level 4.
    yv_log_print(pData->pLog, 7, "SipTrLay() TCP connection with no trans closed by remote side.");
  } else {
    yv_log_print(pData->pLog, 4,
                 "SipTrLay() F Failed to find transaction for unknown exception: %d", e->cause);
  }
}

// Forwards the message under its own id and in the same buffer, so one handler can serve several
// message types.
void SipTrLay_toTransport(FsmContext *ctx, SipTrLayPriv *pData, void *)
{
  fsm_sendMsg(ctx, ctx->msgId, pData->trnspAddr.specId, pData->trnspAddr.ind, ctx->pMsg);
}

// Prints the table to standard output, while SipTrLay_userResponse sends the same listing to the
// log.
void SipTrLay_statusDump(FsmContext *, SipTrLayPriv *pData, void *)
{
  dumpTable(pData, false);
}
