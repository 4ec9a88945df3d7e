// ICE process: the state actions and the agent's callbacks, which become messages to the
// connection handler.
#include <cstring>
#include <vector>

#include "icefsm.h"
#include "icefsm_fsmtab.h"

#define ILOG(...) g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace
{

// The type is not checked: T must be the structure that belongs to the message id.
template <typename T> T *payload(MsgBuf *pBuf)
{
  return static_cast<T *>(MsgBuf_getData(pBuf));
}

// The buffer is zeroed, so fields a caller leaves alone go out as 0 or empty text. The caller must
// then either send it or free it.
template <typename T> MsgBuf *newMsg(IceFsmData *d, T **ppOut)
{
  MsgBuf *pBuf = fsm_getBuf(d->pOwner, sizeof(T));
  *ppOut = payload<T>(pBuf);
  memset(static_cast<void *>(*ppOut), 0, sizeof(T));
  return pBuf;
}

void toConn(IceFsmData *d, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(d->pOwner, msgId, d->conn.specId, d->conn.ind, pBuf);
}

void sendConnId(IceFsmData *d, uint32_t msgId, uint32_t connId)
{
  CONN_CONNID *p;
  MsgBuf *pBuf = newMsg(d, &p);
  p->connId = int32_t(connId);
  toConn(d, msgId, pBuf);
}

// A text that does not fit the message is refused, never cut.
bool copyText(char *pDst, size_t size, const char *pSrc)
{
  // g_strlcpy returns the length of the source, so a smaller value than size means it fitted with
  // its NUL: a field of 8 takes 7 characters. Null is stored as an empty text.
  return g_strlcpy(pDst, pSrc ? pSrc : "", size) < size;
}

void copyTransId(StunMsgId *pDst, const IcelibTransactionId &src)
{
  memcpy(pDst->octet, src.octet, sizeof pDst->octet);
}

// User value 1 (the socket port) of the local stream's first and second candidate.
uint32_t rtpPortOf(const ICE_MEDIA_STREAM *s)
{
  return s->numberOfCandidates > 0 ? s->candidates[0].userValue : 0;
}

// With a single candidate RTCP shares the RTP socket, so callers that send one message per port
// address the same connection twice.
uint32_t rtcpPortOf(const ICE_MEDIA_STREAM *s)
{
  return s->numberOfCandidates > 1 ? s->candidates[1].userValue : rtpPortOf(s);
}

// ---------------------------------------------------------------------------------
// The agent's callbacks; they run inside this instance's jobs.

void cbSendCheck(void *pUser, const NetAddr *pDest, const NetAddr *pSrc, uint32_t uv1, uint32_t,
                 uint32_t componentId, bool useRelay, const char *pUfragPair, const char *pPasswd,
                 uint32_t priority, bool useCandidate, bool controlling, uint64_t tieBreaker,
                 IcelibTransactionId transId)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  CONN_SEND_STUN_BINDING_REQ *p;
  MsgBuf *pBuf = newMsg(d, &p);
  // Connection ids are socket ports here, the same numbers that ICEFSM_sdpToIceMedia stores as the
  // candidates' first user value.
  p->connId = p->connId2 = p->connId3 = int32_t(uv1);
  NetAddr_copy(&p->dest, pDest);
  NetAddr_copy(&p->src, pSrc);
  p->componentId = int32_t(componentId);
  p->bUseRelay = useRelay;
  if (!copyText(p->username, sizeof p->username, pUfragPair) ||
      !copyText(p->password, sizeof p->password, pPasswd)) {
    ILOG("ICEFSM: check refused: USERNAME or password longer than %d", CONN_ICE_TEXT_SIZE - 1);
    // The password is wiped before the buffer is given back, so it does not linger in freed
    // memory. Nothing has been sent at this point, so the buffer is still ours to free.
    memset(p->password, 0, sizeof p->password);
    sys_freeBuf(pBuf);
    return;
  }
  p->priority = priority;
  p->bUseCandidate = useCandidate;
  p->bControlling = controlling;
  p->tieBreaker = tieBreaker;
  copyTransId(&p->transId, transId);
  toConn(d, CONN_Send_STUN_Binding_Req, pBuf);
}

void cbSendResp(void *pUser, uint32_t uv1, uint32_t, uint16_t, const NetAddr *,
                const NetAddr *pReqSource, const NetAddr *pMapped, uint16_t errorCode,
                IcelibTransactionId transId, bool viaRelay, const char *pUfragPair,
                const char *pPasswd)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  CONN_SEND_STUN_BINDING_RESP *p;
  MsgBuf *pBuf = newMsg(d, &p);
  p->connId = p->connId2 = int32_t(uv1);
  copyTransId(&p->transId, transId);
  if (!copyText(p->username, sizeof p->username, pUfragPair) ||
      !copyText(p->password, sizeof p->password, pPasswd)) {
    ILOG("ICEFSM: response refused: USERNAME or password longer than %d", CONN_ICE_TEXT_SIZE - 1);
    memset(p->password, 0, sizeof p->password);
    sys_freeBuf(pBuf);
    return;
  }
  NetAddr_copy(&p->mapped, pMapped);
  NetAddr_copy(&p->dest, pReqSource);
  p->bViaRelay = viaRelay;
  // Success travels as 0 in this message, while an error such as 401 keeps its number.
  p->errorCode = errorCode == 200 ? 0 : errorCode;
  toConn(d, CONN_Send_STUN_Binding_Resp, pBuf);
}

void cbKeepAlive(void *pUser, uint32_t, uint32_t, uint32_t mediaIdx)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  ILOG("************ KEEPALIVE : mediaIdx: %u", mediaIdx);
  // The index selects an array element below, so it is checked before use.
  if (mediaIdx >= ICE_MAX_MEDIA)
    return;
  const ICE_MEDIA_STREAM *s = &d->ice.localIceMedia.streams[mediaIdx];
  // A lone candidate is kept alive whatever its component. With more, only the first two slots are
  // looked at, and only if they hold component 1 and 2 in that order; further candidates are on
  // the same sockets and need no message of their own.
  if (s->numberOfCandidates == 1) {
    sendConnId(d, CONN_Send_Stun_Keep_Alive, s->candidates[0].userValue);
  } else if (s->numberOfCandidates > 1) {
    if (s->candidates[0].componentId == 1)
      sendConnId(d, CONN_Send_Stun_Keep_Alive, s->candidates[0].userValue);
    if (s->candidates[1].componentId == 2)
      sendConnId(d, CONN_Send_Stun_Keep_Alive, s->candidates[1].userValue);
  }
}

void cbCancel(void *pUser, uint32_t, IcelibTransactionId transId)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  CONN_CANCEL_STUN_BINDING_REQ *p;
  MsgBuf *pBuf = newMsg(d, &p);
  copyTransId(&p->transId, transId);
  toConn(d, CONN_Cancel_STUN_Binding_Req, pBuf);
}

void cbPassword(void *pUser, uint32_t, uint32_t uv2, const char *pPasswd)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  CONN_ICE_PASSWORD_CHANGE_REQ *p;
  MsgBuf *pBuf = newMsg(d, &p);
  p->key = int32_t(uv2);
  // A password that does not fit causes no change request at all, since a shortened one would fail
  // every integrity check.
  if (!copyText(p->password, sizeof p->password, pPasswd)) {
    memset(p->password, 0, sizeof p->password);
    sys_freeBuf(pBuf);
    return;
  }
  toConn(d, CONN_Ice_Password_Change_Req, pBuf);
}

void cbLog(void *pUser, int, const char *pText)
{
  yv_log_print(static_cast<IceFsmData *>(pUser)->pLog, 7, "%s", pText);
}

// Goes to whoever sent the allocate request, with the user id from the latest local SDP. It
// carries the concluded candidates, so cbComplete must have filled them first.
void sendIceCompletedInd(IceFsmData *d)
{
  ILOG("ICEFSM_sendIceCompletedInd");
  ICE_COMPLETED_IND *p;
  MsgBuf *pBuf = newMsg(d, &p);
  p->userId = d->userId;
  p->concluded = d->concluded;
  p->remote = d->activeRemote;
  fsm_sendMsg(d->pOwner, ICE_Completed_Ind, d->requester.specId, d->requester.ind, pBuf);
}

// On success it collects the nominated local candidates of each stream, binds their connections to
// the active remote addresses and enables TURN where a relay won. The results stay in pData, where
// the later update response reads them. On failure only the two flags change.
void cbComplete(void *pUser, uint32_t, bool controlling, bool failed)
{
  IceFsmData *d = static_cast<IceFsmData *>(pUser);
  d->relayUsed = false;
  if (failed) {
    ILOG("ICE connectivity checks failed. Turning of ICE for this session");
    d->iceUsed = false;
    return;
  }
  ILOG("ICE connectivity checks PASSED. Using ICE for this session");
  d->iceUsed = true;
  // Results of an earlier conclusion must not survive: a component without a nominated candidate
  // this time has to read as absent.
  memset(static_cast<void *>(&d->concluded), 0, sizeof d->concluded);
  memset(static_cast<void *>(&d->activeRemote), 0, sizeof d->activeRemote);
  uint32_t n = ICELIB_getStreamCount(&d->ice);
  for (uint32_t s = 0; s < n && s < ICE_MAX_MEDIA; s++) {
    const ICE_REMOTE_LINE *remote = ICELIB_getActiveRemoteCandidates(&d->ice, s);
    d->activeRemote.lines[s] = remote;
    ICE_ACTIVE_ENTRY *e = &d->concluded.entries[s];
    for (int32_t comp = 1; comp <= 2; comp++) {
      const ICE_CANDIDATE *l = ICELIB_getNominatedLocalCandidate(&d->ice, s, uint32_t(comp));
      if (!l)
        continue;
      *(comp == 1 ? &e->rtp : &e->rtcp) = *l;
      // A stream without active remote candidates leaves the loop at once, so its connections are
      // not bound, though the local candidate is still recorded.
      for (int32_t k = 0; remote && k < remote->count && k < ICE_MAX_REMOTE_CANDIDATES; k++) {
        if (remote->entries[k].componentId != comp)
          continue;
        CONN_BIND_CONN_TO_REMOTE *b;
        MsgBuf *pBuf = newMsg(d, &b);
        b->connId = int32_t(l->userValue);
        NetAddr_toString(&remote->entries[k].addr, b->remote, sizeof b->remote, true);
        toConn(d, CONN_Bind_Conn_To_Remote, pBuf);
      }
      if (l->type == SDP_CAND_RELAY) {
        sendConnId(d, CONN_Enable_Turn_Req, l->userValue);
        // Only a relayed RTP candidate sets the flag that leads to channel binding below; a
        // relayed RTCP candidate alone just enables TURN on its connection.
        if (comp == 1)
          d->relayUsed = true;
      }
    }
    // Component 1 decides whether a stream is concluded. The count is the highest such index plus
    // one, not a total: with streams 0 and 2 concluded it is 3, and entry 1 keeps onlyThese at 0,
    // so its media section is later left unreduced.
    if (ICELIB_getNominatedLocalCandidate(&d->ice, s, 1)) {
      e->onlyThese = 1;
      d->concluded.count = int32_t(s) + 1;
    }
  }
  // Only the controlling side tells the requester, which makes it the one to start the concluding
  // update; the controlled side just keeps its result.
  if (controlling) {
    ILOG("trigger concluding UPDATE");
    sendIceCompletedInd(d);
  }
  // One relayed stream is enough to ask for channels on the sockets of every local stream.
  if (d->relayUsed)
    for (int32_t s = 0; s < d->ice.localIceMedia.numberOfICEMediaLines && s < ICE_MAX_MEDIA; s++) {
      const ICE_MEDIA_STREAM *m = &d->ice.localIceMedia.streams[s];
      sendConnId(d, CONN_Channel_Bind_Req, rtpPortOf(m));
      sendConnId(d, CONN_Channel_Bind_Req, rtcpPortOf(m));
    }
}

// Zeroing the id makes a second call harmless, which matters because allocate, free and destruct
// each call this without knowing whether a timer runs.
void stopTickTimer(FsmContext *ctx, IceFsmData *d)
{
  if (d->tickTimer)
    fsm_stopTimer(ctx, d->tickTimer);
  d->tickTimer = 0;
}

// The local relayed candidate that served a check through the relay: the one of the same
// stream and component as the local candidate at the check's destination, else the one on
// the same socket.
const ICE_CANDIDATE *relayedFor(const IceFsmData *d, const ICE_STUN_BINDING_REQUEST_IND *p)
{
  const ICE_MEDIA *m = &d->ice.localIceMedia;
  int32_t s = ICELIB_findStreamByLocalAddr(&d->ice, &p->dst);
  for (int32_t i = 0; i < m->numberOfICEMediaLines && i < ICE_MAX_MEDIA; i++) {
    // With the stream known, only that one is searched and the socket need not match. With s
    // negative, all streams are searched and the socket port decides.
    if (s >= 0 && i != s)
      continue;
    const ICE_MEDIA_STREAM *st = &m->streams[i];
    for (int32_t k = 0; k < st->numberOfCandidates && k < ICE_MAX_CANDIDATES; k++) {
      const ICE_CANDIDATE *c = &st->candidates[k];
      if (c->type == SDP_CAND_RELAY && c->componentId == p->componentId &&
          (s >= 0 || c->userValue == uint32_t(p->connId)))
        return c;
    }
  }
  return nullptr;
}

// Both the component and the port must match, because streams can share neither but a stream may
// have RTP and RTCP on one socket. The pointer leads into the agent's own data; handleCheck copies
// the address out at once.
const ICE_CANDIDATE *hostOnSocket(const IceFsmData *d, int32_t connId, int32_t componentId)
{
  const ICE_MEDIA *m = &d->ice.localIceMedia;
  for (int32_t i = 0; i < m->numberOfICEMediaLines && i < ICE_MAX_MEDIA; i++)
    for (int32_t k = 0; k < m->streams[i].numberOfCandidates && k < ICE_MAX_CANDIDATES; k++) {
      const ICE_CANDIDATE *c = &m->streams[i].candidates[k];
      if (c->type == SDP_CAND_HOST && c->componentId == componentId &&
          c->userValue == uint32_t(connId))
        return c;
    }
  return nullptr;
}

// Declared ahead because setting the local SDP replays kept checks through it.
void handleCheck(FsmContext *ctx, IceFsmData *pData, const ICE_STUN_BINDING_REQUEST_IND *p);

} // namespace

// Only prepares the configuration; the agent itself is set up from it on each allocate request.
void ice_fsm_init(FsmContext *ctx, IceFsmData *pData)
{
  pData->pOwner = ctx;
  pData->pLog = yv_log_getModule("icefsm");
  pData->conn = FsmAddr{FSMSPEC_connhandler, 0};
  pData->config.tickIntervalMs = ICEFSM_TICK_MS;
  pData->config.keepAliveIntervalS = ICEFSM_KEEPALIVE_S;
  pData->config.maxCheckListPairs = ICELIB_MAX_PAIRS;
  pData->config.aggressiveNomination = false;
  pData->config.iceLite = false;
  pData->config.logLevel = ICELIB_LOG_DEBUG;
}

void ice_fsm_destruct(FsmContext *ctx, IceFsmData *pData)
{
  stopTickTimer(ctx, pData);
}

// Starts a session from scratch: the sender becomes the receiver of later indications, old ICE
// data and kept checks are dropped, and the agent is set up again with its callbacks. Each
// callback gets pData as user pointer, so pData must outlive the agent's use of it.
void ice_fsm_Idle_doICEAllocateReq(FsmContext *ctx, IceFsmData *pData, void *)
{
  ILOG("ice_fsm_Idle_doICEAllocateReq");
  pData->pOwner = ctx;
  pData->requester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  pData->iceUsed = pData->relayUsed = false;
  pData->numberOfEarlyChecks = 0;
  SML_clearIceMedia(&pData->localIce);
  SML_clearIceMedia(&pData->remoteIce);
  ICELIB_setup(&pData->ice, &pData->config);
  ICELIB_setSendCheckCallback(&pData->ice, cbSendCheck, pData);
  ICELIB_setSendResponseCallback(&pData->ice, cbSendResp, pData);
  ICELIB_setCompleteCallback(&pData->ice, cbComplete, pData);
  ICELIB_setCancelCheckCallback(&pData->ice, cbCancel, pData);
  ICELIB_setPasswordCallback(&pData->ice, cbPassword, pData);
  ICELIB_setKeepAliveCallback(&pData->ice, cbKeepAlive, pData);
  ICELIB_setLogCallback(&pData->ice, cbLog, pData, ICELIB_LOG_DEBUG);
  // A timer from an earlier allocation is stopped first; otherwise two would run and the agent
  // would be ticked twice as often.
  stopTickTimer(ctx, pData);
  pData->tickTimer = fsm_startTimer(ctx, ICEFSM_TICK_TIMER_TICKS, ICE_Lib_TickTimer, 0);
}

// Checks can arrive before this message, when there are no credentials to test them against. They
// are replayed only after the agent has the local candidates, as handleCheck would just keep them
// again before that.
void ice_fsm_Ready_doICESetLocalSdp(FsmContext *ctx, IceFsmData *pData, void *pMsg)
{
  ICE_SET_LOCAL_SDP *p = static_cast<ICE_SET_LOCAL_SDP *>(pMsg);
  pData->userId = p->userId;
  if (!ICEFSM_sdpToIceMedia(&pData->localIce, SipBody_text(&p->sdp), uint32_t(ctx->ind))) {
    ILOG("ICEFSM: local SDP not usable, ICE data unchanged");
    return;
  }
  ICELIB_addLocalCandidates(&pData->ice, &pData->localIce, false, p->controlling != 0);
  // The count is taken and zeroed first, since handleCheck may keep a check again in the same
  // array. That cannot overwrite one still to be read: while check 2 is handled at most two were
  // put back, so it lands in slot 2 or lower.
  uint32_t n = pData->numberOfEarlyChecks;
  pData->numberOfEarlyChecks = 0;
  for (uint32_t i = 0; i < n; i++)
    handleCheck(ctx, pData, &pData->earlyChecks[i]);
}

// An SDP that does not parse leaves both the stored remote media and the agent untouched, so a
// running session goes on with the earlier data.
void ice_fsm_Ready_doICESetRemoteSdp(FsmContext *ctx, IceFsmData *pData, void *pMsg)
{
  ICE_SET_REMOTE_SDP *p = static_cast<ICE_SET_REMOTE_SDP *>(pMsg);
  if (!ICEFSM_sdpToIceMedia(&pData->remoteIce, SipBody_text(&p->sdp), uint32_t(ctx->ind))) {
    ILOG("ICEFSM: remote SDP not usable, ICE data unchanged");
    return;
  }
  ICELIB_addRemoteCandidates(&pData->ice, &pData->remoteIce, false, false);
}

// Asks for TURN permissions towards the remote candidates, pairing local and remote streams by
// index. Streams without a local candidate are skipped, as there is no socket to ask on.
void ice_fsm_Ready_doICEStart(FsmContext *, IceFsmData *pData, void *)
{
  ILOG("ice_fsm_Ready_doICEStart");
  const ICE_MEDIA *remote = &pData->remoteIce;
  for (int32_t s = 0; s < remote->numberOfICEMediaLines && s < ICE_MAX_MEDIA; s++) {
    const ICE_MEDIA_STREAM *local = &pData->localIce.streams[s];
    if (local->numberOfCandidates == 0)
      continue;
    // Round 0 collects the component 1 peers for the RTP socket, round 1 all others for the RTCP
    // socket. A request goes out even when its peer list is empty.
    for (int round = 0; round < 2; round++) {
      CONN_SET_PEER_TURN_PERMISSION_REQ *p;
      MsgBuf *pBuf = newMsg(pData, &p);
      const ICE_MEDIA_STREAM *r = &remote->streams[s];
      for (int32_t k = 0; k < r->numberOfCandidates && k < ICE_MAX_CANDIDATES; k++) {
        bool rtp = r->candidates[k].componentId == 1;
        // newMsg zeroed the count, so it doubles as the next free slot; candidates beyond
        // CONN_MAX_PEERS are left out.
        if (rtp == (round == 0) && p->count < CONN_MAX_PEERS)
          NetAddr_copy(&p->peers[p->count++], &r->candidates[k].addr);
      }
      p->connId = int32_t(round == 0 ? rtpPortOf(local) : rtcpPortOf(local));
      toConn(pData, CONN_Set_Peer_Turn_Permission_Req, pBuf);
    }
  }
}

// Releases the channels of every local stream, whether or not a relay was used. The agent and the
// tick timer go on; ice_fsm_Ready_doICEFree ends those.
void ice_fsm_Ready_doICEStop(FsmContext *, IceFsmData *pData, void *)
{
  const ICE_MEDIA *m = &pData->ice.localIceMedia;
  for (int32_t s = 0; s < m->numberOfICEMediaLines && s < ICE_MAX_MEDIA; s++) {
    sendConnId(pData, CONN_Channel_Release_Req, rtpPortOf(&m->streams[s]));
    sendConnId(pData, CONN_Channel_Release_Req, rtcpPortOf(&m->streams[s]));
  }
}

// Restarts the agent alone: the tick timer, the stored media and the concluded candidates in pData
// stay as they are.
void ice_fsm_Ready_doICERestart(FsmContext *, IceFsmData *pData, void *)
{
  ILOG("ice_fsm_Ready_doICERestart");
  ICELIB_restart(&pData->ice);
}

namespace
{

// Finds which local candidate the check was meant for, authenticates the raw bytes against that
// stream's credentials and hands the request to the agent. A check that fails is kept for later,
// answered with an error or dropped, depending on the code and on whether local candidates are
// set.
void handleCheck(FsmContext *ctx, IceFsmData *pData, const ICE_STUN_BINDING_REQUEST_IND *p)
{
  IcelibBindingRequest req;
  NetAddr relayed;
  // Stays unset when the check did not come through a relay or no relayed candidate matches.
  NetAddr_clear(&relayed);
  if (p->bViaRelay) {
    ILOG("<SIPMEDIA> Got Binding Request from relay\n");
    const ICE_CANDIDATE *c = relayedFor(pData, p);
    if (c)
      NetAddr_copy(&relayed, &c->addr);
  }
  // The connection names its local address as bound, which may be the any-address: the
  // local candidate on the same socket stands for it.
  NetAddr dst;
  NetAddr_copy(&dst, &p->dst);
  if (ICELIB_findStreamByLocalAddr(&pData->ice, &dst) < 0) {
    const ICE_CANDIDATE *c = hostOnSocket(pData, p->connId, p->componentId);
    if (c)
      NetAddr_copy(&dst, &c->addr);
  }
  // A relayed check was addressed to the relayed candidate, so that address selects the
  // credentials, not the socket it arrived on.
  const NetAddr *pLocal = p->bViaRelay ? &relayed : &dst;
  uint16_t code = 0;
  // A length beyond the array becomes 0, so the decoder is never told to read past it.
  uint32_t rawLen = p->rawLen <= sizeof p->raw ? p->rawLen : 0;
  if (!ICEFSM_authenticateCheck(&pData->ice, p->raw, rawLen, pLocal, &req, &code)) {
    // Code 0 has another cause too, a local address that belongs to no stream. Waiting would not
    // help there, so only missing local candidates lead to keeping the check.
    if (code == 0 && !pData->ice.localCandidatesSet) {
      // No local credentials yet to check it against: kept until they come.
      if (pData->numberOfEarlyChecks < ICEFSM_MAX_EARLY_CHECKS) {
        // Stores a full copy, as the message p points into is not ours to keep after this job.
        pData->earlyChecks[pData->numberOfEarlyChecks++] = *p;
        ILOG("ICEFSM: check on conn %d kept until the local SDP", p->connId);
      } else {
        ILOG("ICEFSM: check on conn %d dropped: %d checks wait already", p->connId,
             ICEFSM_MAX_EARLY_CHECKS);
      }
      return;
    }
    ILOG("ICEFSM: check on conn %d not authenticated (%u)", p->connId, code);
    // Silence: the address matched no stream of a session that does have its candidates.
    if (code == 0)
      return;
    CONN_SEND_STUN_BINDING_RESP *r;
    MsgBuf *pBuf = newMsg(pData, &r);
    // This error response is built here without the agent. User name and password stay empty from
    // newMsg, and the peer's source address serves as both mapped address and destination.
    r->connId = r->connId2 = p->connId;
    r->transId = p->transId;
    NetAddr_copy(&r->mapped, &p->src);
    NetAddr_copy(&r->dest, &p->src);
    r->bViaRelay = p->bViaRelay;
    r->errorCode = code;
    toConn(pData, CONN_Send_STUN_Binding_Resp, pBuf);
    return;
  }
  req.userValue1 = uint32_t(p->connId);
  req.userValue2 = uint32_t(ctx->ind);
  // The destination stays the local socket address even for a relayed check; the relayed address
  // travels in its own field next to fromRelay.
  NetAddr_copy(&req.source, &p->src);
  NetAddr_copy(&req.destination, &dst);
  req.fromRelay = p->bViaRelay;
  NetAddr_copy(&req.relayedAddr, &relayed);
  req.componentId = uint16_t(p->componentId);
  ICELIB_incommingBindingRequest(&pData->ice, &req);
}

} // namespace

void ice_fsm_Ready_doICESTUNBindingRequestInd(FsmContext *ctx, IceFsmData *pData, void *pMsg)
{
  handleCheck(ctx, pData, static_cast<const ICE_STUN_BINDING_REQUEST_IND *>(pMsg));
}

void ice_fsm_Ready_doICESTUNBindingCnf(FsmContext *, IceFsmData *pData, void *pMsg)
{
  const ICE_STUN_BINDING_CNF *p = static_cast<const ICE_STUN_BINDING_CNF *>(pMsg);
  IcelibTransactionId id;
  // The agent has its own type for the transaction id, so the bytes are copied across; they are
  // what ties the answer to the check it belongs to.
  memcpy(id.octet, p->transId.octet, sizeof id.octet);
  ICELIB_incommingBindingResponse(&pData->ice, p->code, id, &p->respSrc, &p->reqSrc, &p->mapped);
}

void ice_fsm_Ready_doICELibTickTimer(FsmContext *ctx, IceFsmData *pData, void *)
{
  // Each expiry starts the next one, so ticking goes on until the timer is stopped. It is started
  // before the tick so that tickTimer already holds the new id while the agent's callbacks run.
  pData->tickTimer = fsm_startTimer(ctx, ICEFSM_TICK_TIMER_TICKS, ICE_Lib_TickTimer, 0);
  ICELIB_tick(&pData->ice);
}

// The requester gets an answer in every case: the reduced SDP, the SDP as it came if it cannot be
// reduced, or an empty one if memory runs out. The reduction uses what cbComplete last stored in
// concluded.
void ice_fsm_Ready_doICEUpdateRes(FsmContext *, IceFsmData *pData, void *pMsg)
{
  ICE_UPDATE_RES *p = static_cast<ICE_UPDATE_RES *>(pMsg);
  ICE_UPDATE_RES_CONT *r;
  MsgBuf *pBuf = newMsg(pData, &r);
  r->userId = p->userId;
  ILOG("ICEFSM_reduce_to_concluded_candidates");
  std::vector<char> out(ICEFSM_SDP_SIZE);
  if (!ICEFSM_reduceToConcluded(SipBody_text(&p->sdp), &pData->concluded, out.data(), out.size()))
    ILOG("ICEFSM: SDP of the update does not parse or does not fit; answered unreduced");
  if (!SipBody_setText(&r->sdp, out.data(), uint32_t(strnlen(out.data(), out.size()))))
    ILOG("ICEFSM: no memory for the SDP of the update; answered empty");
  fsm_sendMsg(pData->pOwner, ICE_Update_Res_Cont, pData->requester.specId, pData->requester.ind,
              pBuf);
}

// After this no further tick arrives until the next allocate request starts a timer again.
void ice_fsm_Ready_doICEFree(FsmContext *ctx, IceFsmData *pData, void *)
{
  ILOG("ice_fsm_Ready_doICEFree");
  ICELIB_clear(&pData->ice);
  stopTickTimer(ctx, pData);
}
