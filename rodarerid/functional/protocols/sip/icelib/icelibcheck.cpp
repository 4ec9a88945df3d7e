// ICE agent: pacing of checks, incoming requests and responses, regular nomination,
// conclusion, keep-alives and restart.
#include <cstdio>
#include <cstring>

#include "icelibpriv.h"

namespace
{

// Ranks a candidate type for nomination, with a type outside the four cases counting as 0. These
// weights are separate from the type preferences in the header: here a relay still scores 10, so a
// pair of two relays can reach the nomination threshold after some time.
uint32_t typeWeight(int32_t type)
{
  switch (type) {
  case SDP_CAND_HOST:
    return ICELIB_WEIGHT_HOST;
  case SDP_CAND_SRFLX:
    return ICELIB_WEIGHT_SRFLX;
  case SDP_CAND_RELAY:
    return ICELIB_WEIGHT_RELAY;
  case SDP_CAND_PRFLX:
    return ICELIB_WEIGHT_PRFLX;
  default:
    return 0;
  }
}

// The remote type counts double, so the two directions of a mixed pair differ: local srflx with
// remote host gives 25 + 2 * 50 = 125, local host with remote srflx gives 50 + 2 * 25 = 100. Host
// to host gives 150, which equals ICELIB_READY_WEIGHT.
uint32_t pairWeight(const IcelibPair *p)
{
  return typeWeight(p->pLocalCandidate->type) + 2 * typeWeight(p->pRemoteCandidate->type);
}

// Time is counted in ticks, not read from a clock, so it is right only while the owner calls
// ICELIB_tick at the configured interval. ICELIB_restart sets it back to 0.
uint32_t elapsedMs(const IcelibInstance *pInstance)
{
  return pInstance->tickCount * pInstance->config.tickIntervalMs;
}

// These values identify the whole agent, not one stream: the completion and cancel callbacks get
// those of stream 0 even when the pair in question belongs to another stream. Without candidates
// the stream's own iceValues stand in.
void firstStreamUserValues(const IcelibInstance *pInstance, uint32_t *pUv1, uint32_t *pUv2)
{
  const ICE_MEDIA_STREAM *s = &pInstance->localIceMedia.streams[0];
  *pUv1 = s->numberOfCandidates > 0 ? s->candidates[0].userValue : s->iceValues[1];
  *pUv2 = s->numberOfCandidates > 0 ? s->candidates[0].userValue2 : s->iceValues[2];
}

// Compares by component and address, so a discovered candidate matches a signalled one at the same
// address. Type, priority and base play no part. Two null pointers count as equal through the
// first test.
bool sameCandidate(const ICE_CANDIDATE *a, const ICE_CANDIDATE *b)
{
  return a == b ||
         (a && b && a->componentId == b->componentId && icelib_addrEqual(&a->addr, &b->addr));
}

// Matches on the address alone and returns a pointer into the stream's table. Pairs keep such
// pointers, so a candidate table must stay in place while pairs refer to it.
const ICE_CANDIDATE *findCandidate(const ICE_MEDIA_STREAM *pStream, const NetAddr *pAddr)
{
  for (int32_t i = 0; i < pStream->numberOfCandidates && i < ICE_MAX_CANDIDATES; i++)
    if (icelib_addrEqual(&pStream->candidates[i].addr, pAddr))
      return &pStream->candidates[i];
  return nullptr;
}

const ICE_CANDIDATE *findLocal(IcelibInstance *pInstance, uint32_t s, const NetAddr *pAddr)
{
  const ICE_CANDIDATE *c = findCandidate(&pInstance->localIceMedia.streams[s], pAddr);
  // Signalled candidates win over discovered ones, so a peer-reflexive entry is used just for an
  // address that the session data do not hold.
  return c ? c : findCandidate(&pInstance->streamControllers[s].discoveredLocalCandidates, pAddr);
}

const ICE_CANDIDATE *findRemote(IcelibInstance *pInstance, uint32_t s, const NetAddr *pAddr)
{
  const ICE_CANDIDATE *c = findCandidate(&pInstance->remoteIceMedia.streams[s], pAddr);
  return c ? c : findCandidate(&pInstance->streamControllers[s].discoveredRemoteCandidates, pAddr);
}

// Adds a peer-reflexive candidate to a discovered list; NULL when the list is full.
const ICE_CANDIDATE *addDiscovered(ICE_MEDIA_STREAM *pList, const NetAddr *pAddr, uint32_t priority,
                                   int32_t componentId, const NetAddr *pBase, uint32_t uv1,
                                   uint32_t uv2)
{
  if (pList->numberOfCandidates >= ICE_MAX_CANDIDATES)
    return nullptr;
  // Entries are appended and not moved afterwards, which keeps the pointers that pairs hold to
  // earlier entries valid.
  ICE_CANDIDATE *c = &pList->candidates[pList->numberOfCandidates++];
  memset(static_cast<void *>(c), 0, sizeof *c);
  // Every discovered candidate gets the same fixed foundation, whatever its address or base.
  g_strlcpy(c->foundation, "2", sizeof c->foundation);
  c->componentId = componentId;
  c->priority = priority;
  c->type = SDP_CAND_PRFLX;
  NetAddr_copy(&c->addr, pAddr);
  if (pBase)
    NetAddr_copy(&c->baseAddr, pBase);
  else
    NetAddr_clear(&c->baseAddr);
  c->userValue = uv1;
  c->userValue2 = uv2;
  return c;
}

// The result points into the array passed in. Inserting, removing or re-sorting pairs can put
// another pair in that slot, so look the pair up again after such a step.
IcelibPair *findPairByCandidates(IcelibPair *pPairs, uint32_t count, const ICE_CANDIDATE *pLocal,
                                 const ICE_CANDIDATE *pRemote)
{
  for (uint32_t i = 0; i < count; i++)
    if (sameCandidate(pPairs[i].pLocalCandidate, pLocal) &&
        sameCandidate(pPairs[i].pRemoteCandidate, pRemote))
      return &pPairs[i];
  return nullptr;
}

// The receiver's ufrag comes first. With local "abc" and remote "xyz" a check leaves with
// "xyz:abc", and a request from the peer is compared with "abc:xyz". If either ufrag is missing, a
// fixed placeholder text is used in both directions.
void ufragPair(const IcelibCheckList *pList, bool outgoing, char *pOut, size_t size)
{
  const char *first = outgoing ? pList->pRemoteUfrag : pList->pLocalUfrag;
  const char *second = outgoing ? pList->pLocalUfrag : pList->pRemoteUfrag;
  if (!first || !second || !first[0] || !second[0])
    g_strlcpy(pOut, "--no_ufrags--", size);
  else
    snprintf(pOut, size, "%s:%s", first, second);
}

// ---------------------------------------------------------------------------------
// Sending checks.

void ICELIB_scheduleCheck(IcelibInstance *pInstance, IcelibCheckList *pList, IcelibPair *pPair)
{
  IcelibTransactionId id;
  icelib_randomBytes(id.octet, sizeof id.octet);
  if (pPair->numberOfTransactionIds >= ICELIB_MAX_TRANSACTIONS) {
    // The oldest check of the pair is given up; the newest is the one that can still answer.
    ICELIB_WARN(pInstance, "To many transaction ID per pair");
    // With five ids stored, entries 1 to 4 move down to 0 to 3, the count becomes 4 and the new id
    // goes into slot 4. A response to the dropped id can no longer be matched.
    memmove(&pPair->transactionIds[0], &pPair->transactionIds[1],
            (ICELIB_MAX_TRANSACTIONS - 1) * sizeof(IcelibTransactionId));
    pPair->numberOfTransactionIds = ICELIB_MAX_TRANSACTIONS - 1;
  }
  // The id is stored before the callback runs, so a response can be matched from the moment the
  // check leaves.
  pPair->transactionIds[pPair->numberOfTransactionIds++] = id;
  const ICE_CANDIDATE *l = pPair->pLocalCandidate;
  const ICE_CANDIDATE *r = pPair->pRemoteCandidate;
  char user[ICELIB_UFRAG_PAIR_SIZE];
  ufragPair(pList, true, user, sizeof user);
  char dest[NETADDR_STRLEN];
  icelib_addrText(&r->addr, dest, sizeof dest);
  ICELIB_DBG(pInstance, "Scheduling a check to: %s", dest);
  // The flag on the pair can outlive a role change, so the current role is tested too: a
  // controlled agent does not send USE-CANDIDATE.
  bool useCandidate = pPair->useCandidate && pInstance->iceControlling;
  if (useCandidate)
    pPair->useCandidateSent = true;
  icelib_logCheckList(pInstance, pList);
  // The check carries the priority a peer-reflexive candidate would have, not that of the local
  // candidate. The peer gives this value to the candidate if it learns the address from this
  // check, as processRequest does here with peerPriority. The password is the remote one, since
  // the peer is the one to verify the check.
  const IcelibCallbacks &cb = pInstance->callbacks;
  if (cb.sendCheck)
    cb.sendCheck(cb.pSendCheckUserData, &r->addr, &l->addr, l->userValue, l->userValue2,
                 uint32_t(l->componentId), l->type == SDP_CAND_RELAY, user,
                 pList->pRemotePasswd ? pList->pRemotePasswd : "",
                 ICELIB_calculatePriority(SDP_CAND_PRFLX, uint32_t(l->componentId)), useCandidate,
                 pInstance->iceControlling, pInstance->tieBreaker, id);
}

// Picks the next pair in three steps: the triggered queue, then the first WAITING pair in list
// order, then the first FROZEN one, which is thawed. NULL means that the stream has nothing to
// send for now.
IcelibPair *pICELIB_findPairToScedule(IcelibInstance *pInstance, IcelibStreamController *sc)
{
  IcelibCheckList *list = &sc->checkList;
  uint32_t id = 0;
  // The queue holds pair ids rather than pointers because pairs move within the array. An id whose
  // pair has since been removed is skipped and the next one is tried.
  while (icelib_fifoGet(pInstance, &sc->triggeredChecksFifo, &id)) {
    IcelibPair *p = icelib_findPairById(list, id);
    if (p)
      return p;
    ICELIB_WARN(pInstance, "Could not find pair by Id: %u", id);
  }
  // This test has to come after the queue: ICELIB_nominateRegularIfComplete stops the list first
  // and then queues the nominating checks, which must still go out.
  if (list->stopChecks) {
    ICELIB_DBG(pInstance, "Checklist is stopped. No pair to schedule.");
    return nullptr;
  }
  for (uint32_t i = 0; i < list->numberOfPairs; i++)
    if (list->pairs[i].state == ICELIB_PAIR_WAITING)
      return &list->pairs[i];
  for (uint32_t i = 0; i < list->numberOfPairs; i++)
    if (list->pairs[i].state == ICELIB_PAIR_FROZEN) {
      ICELIB_DBG(pInstance, "Schedueling pair form CHECKLIST.");
      icelib_setPairState(pInstance, &list->pairs[i], ICELIB_PAIR_WAITING);
      return &list->pairs[i];
    }
  return nullptr;
}

// True when a check left.
bool ICELIB_scheduleSingle(IcelibInstance *pInstance, IcelibStreamController *sc)
{
  IcelibCheckList *list = &sc->checkList;
  if (list->state != ICELIB_RUNNING)
    return false;
  // An idle list wakes by itself only for a WAITING pair. Code that queues a pair in another
  // state, such as a succeeded one for nomination, has to set timerRunning itself.
  for (uint32_t i = 0; i < list->numberOfPairs && !list->timerRunning; i++)
    list->timerRunning = list->pairs[i].state == ICELIB_PAIR_WAITING;
  if (!list->timerRunning)
    return false;
  IcelibPair *p = pICELIB_findPairToScedule(pInstance, sc);
  if (!p) {
    ICELIB_DBG(pInstance, "Setting timerRunning to false");
    list->timerRunning = false;
    return false;
  }
  // A succeeded pair is normally here to carry a nomination. It keeps its state, since falling
  // back to INPROGRESS would undo a result that the valid list already relies on.
  if (p->state == ICELIB_PAIR_SUCCEEDED) {
    if (!p->useCandidate) {
      ICELIB_WARN(pInstance, "Scheduling SUCCEEDED check without USE_CANDIDATE flag set");
    } else if (p->useCandidateSent) {
      ICELIB_WARN(pInstance, "Ignoring attempt to send USE_CANDIDATE check twice");
      // Returning false lets ICELIB_tickStreamController offer this tick to the next stream.
      return false;
    }
  } else {
    icelib_setPairState(pInstance, p, ICELIB_PAIR_INPROGRESS);
  }
  ICELIB_scheduleCheck(pInstance, list, p);
  return true;
}

// At most one check leaves per tick for the whole agent, shared round robin between the streams.
// With three streams and index 1 the order is 1, 2, 0; if stream 2 sends, the next tick starts at
// 0. If none sends, the start still moves on by one.
void ICELIB_tickStreamController(IcelibInstance *pInstance)
{
  uint32_t n = pInstance->numberOfStreamControllers;
  if (n == 0)
    return;
  uint32_t start = pInstance->roundRobinIndex % n;
  uint32_t next = (start + 1) % n;
  for (uint32_t k = 0; k < n; k++) {
    uint32_t s = (start + k) % n;
    if (ICELIB_scheduleSingle(pInstance, &pInstance->streamControllers[s])) {
      ICELIB_DBG(pInstance, "Check for stramcontroller[%u] was scheduled", s);
      next = (s + 1) % n;
      break;
    }
  }
  pInstance->roundRobinIndex = next;
}

// ---------------------------------------------------------------------------------
// Nomination.

void computeNominationFigures(IcelibInstance *pInstance)
{
  // The factor starts at 1 and grows by 1 every 250 ms. Host to host has 1 * 150 and is ready at
  // once; weight 125 reaches 250 at 250 ms; relay to relay has weight 30 and needs factor 5, so 5
  // * 30 = 150 at 1000 ms.
  uint32_t a = elapsedMs(pInstance) / 250 + 1;
  for (uint32_t s = 0; s < pInstance->numberOfStreamControllers; s++) {
    IcelibStreamController *sc = &pInstance->streamControllers[s];
    IcelibCheckList *list = &sc->checkList;
    IcelibValidList *v = &sc->validList;
    uint32_t value[ICELIB_MAX_COMPONENTS] = {}, weight[ICELIB_MAX_COMPONENTS] = {};
    for (uint32_t c = 0; c < list->numberOfComponents; c++)
      for (uint32_t i = 0; i < v->numberOfPairs; i++) {
        const IcelibPair *p = &v->pairs[i];
        if (p->state == ICELIB_PAIR_FAILED ||
            uint32_t(p->pLocalCandidate->componentId) != list->componentIds[c])
          continue;
        uint32_t w = pairWeight(p);
        if (a * w > value[c])
          value[c] = a * w;
        if (w > weight[c])
          weight[c] = w;
      }
    // Both figures go back to 0 on each pass, so a stream whose components stop agreeing is not
    // nominated on an old result.
    v->readyToNominateWeighting = 0;
    v->nominatedPathScore = 0;
    if (list->numberOfComponents == 0)
      continue;
    bool agree = true;
    // The factor is the same for all components, so equal values mean equal best weights. RTP at
    // 150 and RTCP at 125 leave the stream at 0. A component without a usable pair has 0 and holds
    // back the others in the same way.
    for (uint32_t c = 1; c < list->numberOfComponents; c++)
      agree &= value[c] == value[0];
    if (agree) {
      v->readyToNominateWeighting = value[0];
      v->nominatedPathScore = weight[0];
    }
  }
}

// Ends the ordinary checks of a stream ahead of nomination. The flag keeps
// pICELIB_findPairToScedule from taking pairs out of the list, while queued ones still go out.
// Outstanding checks are cancelled unless they carry a nomination.
void ICELIB_stopChecks(IcelibInstance *pInstance, IcelibStreamController *sc)
{
  IcelibCheckList *list = &sc->checkList;
  ICELIB_DBG(pInstance, "Stopping checks (%u)", list->id);
  list->stopChecks = true;
  const IcelibCallbacks &cb = pInstance->callbacks;
  uint32_t uv1, uv2;
  firstStreamUserValues(pInstance, &uv1, &uv2);
  for (uint32_t i = 0; i < list->numberOfPairs; i++) {
    IcelibPair *p = &list->pairs[i];
    if (p->state != ICELIB_PAIR_INPROGRESS)
      continue;
    if (p->useCandidate) {
      ICELIB_DBG(pInstance, "Won't remove pair from triggeredchcks when USE_CANDIDATE is set");
      continue;
    }
    ICELIB_DBG(pInstance, "Removing in-progress pair %u from the triggered checks", p->pairId);
    icelib_fifoRemove(&sc->triggeredChecksFifo, p->pairId);
    for (uint32_t t = 0; t < p->numberOfTransactionIds; t++)
      if (cb.cancelCheck)
        cb.cancelCheck(cb.pCancelCheckUserData, uv1, p->transactionIds[t]);
    // Without ids, a late response to a cancelled check finds no pair and changes nothing.
    p->numberOfTransactionIds = 0;
  }
}

// Starts regular nomination for the streams together, in two passes: the first only checks that
// each unfinished stream is ready with the same score, the second stops the checks and queues one
// nominating check per component. Needs the figures that computeNominationFigures sets in the same
// tick.
void ICELIB_nominateRegularIfComplete(IcelibInstance *pInstance)
{
  uint32_t n = pInstance->numberOfStreamControllers;
  bool any = false;
  uint32_t score = 0;
  for (uint32_t s = 0; s < n; s++) {
    const IcelibStreamController *sc = &pInstance->streamControllers[s];
    if (sc->checkList.state == ICELIB_COMPLETED)
      continue;
    if (sc->validList.readyToNominateWeighting < ICELIB_READY_WEIGHT)
      return;
    // Streams are to end up on the same kind of path, so a stream whose best weight is 150 and one
    // at 125 do not start together, even once time has lifted both above the threshold.
    if (any && sc->validList.nominatedPathScore != score)
      return;
    score = sc->validList.nominatedPathScore;
    any = true;
  }
  if (!any)
    return;
  bool started = false;
  for (uint32_t s = 0; s < n; s++) {
    IcelibStreamController *sc = &pInstance->streamControllers[s];
    IcelibCheckList *list = &sc->checkList;
    // stopChecks also marks a stream whose nomination has begun. Without this test each tick would
    // queue the nominating checks again.
    if (list->stopChecks || list->state == ICELIB_COMPLETED)
      continue;
    if (!started)
      ICELIB_INFO(pInstance, "All media streams are ready to be nominated (%u)", score);
    started = true;
    ICELIB_stopChecks(pInstance, sc);
    for (uint32_t c = 0; c < list->numberOfComponents; c++) {
      IcelibPair *chosen = nullptr;
      for (uint32_t i = 0; i < sc->validList.numberOfPairs && !chosen; i++) {
        IcelibPair *v = &sc->validList.pairs[i];
        if (v->state != ICELIB_PAIR_FAILED &&
            uint32_t(v->pLocalCandidate->componentId) == list->componentIds[c] &&
            pairWeight(v) == score)
          chosen = v;
      }
      if (!chosen || chosen->nominated) {
        ICELIB_WARN(pInstance, "Could not pick valid pair for nomination (CompId: %u)",
                    list->componentIds[c]);
        ICELIB_WARN(pInstance, "Could not pick a valid pair!");
        continue;
      }
      // The nominating check repeats the check that produced the valid pair, so it runs on the
      // check list entry. The valid pair itself may have a mapped address as its local side, which
      // is not an address the check was sent from.
      IcelibPair *cp = icelib_findPairById(list, chosen->refersToPairId);
      if (!cp) {
        ICELIB_ERR(pInstance, "Can't find pair in checklist, refersToPairId=%u",
                   chosen->refersToPairId);
        continue;
      }
      // From here on a success response on this pair means nomination. Forgetting the earlier ids
      // keeps a late answer to an ordinary check from being taken for one.
      cp->numberOfTransactionIds = 0;
      cp->useCandidate = true;
      // ICELIB_scheduleSingle refuses a succeeded pair whose flag says that USE-CANDIDATE was
      // sent, so the flag must be cleared for the new check.
      cp->useCandidateSent = false;
      // The pair is succeeded, not WAITING, so an idle list would not wake up for it.
      list->timerRunning = true;
      ICELIB_DBG(pInstance, "Enqueueing valid pair...");
      if (!icelib_fifoPut(pInstance, &sc->triggeredChecksFifo, cp->pairId))
        ICELIB_ERR(pInstance, "Triggered check queue full!");
    }
  }
}

// Once a component has a nominated pair, its unsent checks are pointless. Pairs in progress or
// finished stay, so their responses can still be matched. The list is compacted in place with its
// order kept, so a pair pointer held across this call may then refer to a different pair.
void removeWaitingOfComponent(IcelibInstance *pInstance, IcelibStreamController *sc,
                              int32_t componentId)
{
  IcelibCheckList *list = &sc->checkList;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list->numberOfPairs; i++) {
    IcelibPair *p = &list->pairs[i];
    if (p->pLocalCandidate->componentId == componentId &&
        (p->state == ICELIB_PAIR_WAITING || p->state == ICELIB_PAIR_FROZEN)) {
      // The queue entry goes together with the pair, or its id would later turn up in the queue
      // without a pair.
      icelib_fifoRemove(&sc->triggeredChecksFifo, p->pairId);
      ICELIB_DBG(pInstance, "Removing pair %u of component %d", p->pairId, componentId);
      continue;
    }
    if (kept != i)
      list->pairs[kept] = *p;
    kept++;
  }
  list->numberOfPairs = kept;
}

// Stores the chosen remote addresses, RTP before RTCP, then empties the check list and the queue.
// The valid list stays, so the nominated pairs remain available after completion.
void concludeStream(IcelibStreamController *sc)
{
  IcelibActiveRemote *r = &sc->remoteCandidates;
  memset(static_cast<void *>(r), 0, sizeof *r);
  for (int32_t comp = 1; comp <= 2; comp++)
    for (uint32_t i = 0; i < sc->validList.numberOfPairs; i++) {
      const IcelibPair *v = &sc->validList.pairs[i];
      if (!v->nominated || v->pLocalCandidate->componentId != comp)
        continue;
      int32_t k = r->line.count++;
      r->line.entries[k].componentId = comp;
      NetAddr_copy(&r->line.entries[k].addr, &v->pRemoteCandidate->addr);
      r->types[k] = v->pRemoteCandidate->type;
      // Taking just the first nominated pair of each component keeps the result to two entries
      // even if several pairs were nominated.
      break;
    }
  sc->checkList.numberOfPairs = 0;
  memset(static_cast<void *>(&sc->triggeredChecksFifo), 0, sizeof sc->triggeredChecksFifo);
}

void ICELIB_doKeepAlive(IcelibInstance *pInstance)
{
  pInstance->keepAliveTickCount++;
  // Whole seconds are compared and must exceed the interval. With 20 ms ticks and an interval of
  // 15 s, tick 800 gives 800 * 20 / 1000 = 16, so keep-alives go out every 16 s.
  uint32_t seconds = pInstance->keepAliveTickCount * pInstance->config.tickIntervalMs / 1000;
  if (seconds <= pInstance->config.keepAliveIntervalS)
    return;
  // The count restarts before the callback is tested, so a missing callback logs one warning per
  // interval rather than one per tick.
  pInstance->keepAliveTickCount = 0;
  const IcelibCallbacks &cb = pInstance->callbacks;
  if (!cb.keepAlive) {
    ICELIB_WARN(pInstance, "Should send keep alive, but no callback is set");
    return;
  }
  for (int32_t s = 0; s < pInstance->localIceMedia.numberOfICEMediaLines && s < ICE_MAX_MEDIA;
       s++) {
    const ICE_MEDIA_STREAM *m = &pInstance->localIceMedia.streams[s];
    uint32_t uv1 = m->numberOfCandidates > 0 ? m->candidates[0].userValue : m->iceValues[1];
    uint32_t uv2 = m->numberOfCandidates > 0 ? m->candidates[0].userValue2 : m->iceValues[2];
    ICELIB_DBG(pInstance, "Sending KeepAlive");
    cb.keepAlive(cb.pKeepAliveUserData, uv1, uv2, uint32_t(s));
  }
}

// ---------------------------------------------------------------------------------
// Requests.

void sendResponse(IcelibInstance *pInstance, const IcelibBindingRequest *pReq, uint16_t code,
                  const char *pUser, const char *pPasswd)
{
  const IcelibCallbacks &cb = pInstance->callbacks;
  // The request's source is passed twice: once as the request's source address and once as the
  // mapped address that tells the peer how it is seen from here.
  if (cb.sendResp)
    cb.sendResp(cb.pSendRespUserData, pReq->userValue1, pReq->userValue2, pReq->componentId,
                &pReq->destination, &pReq->source, &pReq->source, code, pReq->transactionId,
                pReq->fromRelay, pUser, pPasswd);
}

// For a request that came through a relay the local candidate is the relayed address, not the
// address the packet arrived on.
const NetAddr *requestLocalAddr(const IcelibBindingRequest *pReq)
{
  return pReq->fromRelay ? &pReq->relayedAddr : &pReq->destination;
}

// Pair priorities depend on which side controls, so they must be recomputed at once. That re-sorts
// the lists: pointers to pairs taken before this call must not be used after it.
void changeRole(IcelibInstance *pInstance, bool controlling)
{
  pInstance->iceControlling = controlling;
  ICELIB_INFO(pInstance, "Changing role, iceControlling now: %d!", controlling ? 1 : 0);
  icelib_recomputePriorities(pInstance);
}

// refersToPairId links a succeeded check list pair to its entry in the valid list. Only the mark
// is set here; the caller runs ICELIB_updatingStates to see whether the stream is now complete.
void nominateValidOf(IcelibInstance *pInstance, IcelibStreamController *sc, IcelibPair *p)
{
  IcelibPair *v = icelib_findValidById(&sc->validList, p->refersToPairId);
  if (!v) {
    ICELIB_WARN(pInstance, "Could not find element in validlist");
    return;
  }
  ICELIB_DBG(pInstance, "Setting Nominated");
  v->nominated = true;
}

void triggeredCheck(IcelibInstance *pInstance, uint32_t s, const IcelibBindingRequest *pReq)
{
  IcelibStreamController *sc = &pInstance->streamControllers[s];
  IcelibCheckList *list = &sc->checkList;
  const ICE_CANDIDATE *l = findLocal(pInstance, s, requestLocalAddr(pReq));
  if (!l) {
    ICELIB_WARN(pInstance, "No Local Candidates found for trigered checks");
    return;
  }
  const ICE_CANDIDATE *r = findRemote(pInstance, s, &pReq->source);
  if (!r) {
    ICELIB_WARN(pInstance, "No Remote Candidates found for trigered checks");
    return;
  }
  // Only the controlling side nominates, so USE-CANDIDATE is ignored while this agent is
  // controlling.
  bool nominate = pReq->useCandidate && !pInstance->iceControlling;
  IcelibPair *p = findPairByCandidates(list->pairs, list->numberOfPairs, l, r);
  if (!p) {
    IcelibPair np;
    memset(static_cast<void *>(&np), 0, sizeof np);
    np.pLocalCandidate = l;
    np.pRemoteCandidate = r;
    // The id holds the stream index in the hundreds: number 7 of stream 2 becomes 207. Valid pairs
    // start at 10000 to tell the two kinds apart.
    np.pairId = list->id * 100 + list->nextPairNumber++;
    np.pairPriority = icelib_pairPriorityForRole(&np, pInstance->iceControlling);
    np.state = ICELIB_PAIR_WAITING;
    np.triggeredUseCandidate = nominate;
    if (!icelib_insertPair(pInstance, list->pairs, &list->numberOfPairs, &np,
                           "Could not insert pair into checklist!"))
      return;
    if (!icelib_fifoPut(pInstance, &sc->triggeredChecksFifo, np.pairId))
      ICELIB_ERR(pInstance, "Triggered Check queue full");
    list->timerRunning = true;
    return;
  }
  // The path is already proven, so the nomination takes effect at once without another check.
  if (nominate && p->state == ICELIB_PAIR_SUCCEEDED) {
    nominateValidOf(pInstance, sc, p);
    return;
  }
  // A nomination of a pair whose check has not succeeded yet takes effect when it does.
  if (nominate)
    p->triggeredUseCandidate = true;
  switch (p->state) {
  case ICELIB_PAIR_SUCCEEDED:
    ICELIB_DBG(pInstance, "7.2.1.4 Found Succeeded pair in checklist");
    return;
  case ICELIB_PAIR_INPROGRESS: {
    ICELIB_DBG(pInstance, "7.2.1.4 In Progress");
    // The earlier check is cancelled, but its id stays with the pair. A response already on its
    // way is still matched, and ICELIB_incommingBindingResponse accepts it in the WAITING state.
    if (p->numberOfTransactionIds > 0) {
      ICELIB_DBG(pInstance, "Canceling Transaction. Transaction Table Size(%u).",
                 p->numberOfTransactionIds);
      const IcelibCallbacks &cb = pInstance->callbacks;
      uint32_t uv1, uv2;
      firstStreamUserValues(pInstance, &uv1, &uv2);
      if (cb.cancelCheck)
        cb.cancelCheck(cb.pCancelCheckUserData, uv1, p->transactionIds[0]);
    }
    break;
  }
  case ICELIB_PAIR_FAILED:
    // A failed pair gets another chance, as the peer's request may have opened the path since.
    ICELIB_DBG(pInstance, "7.2.1.4 Failed");
    break;
  default:
    ICELIB_DBG(pInstance, "7.2.1.4 Waiting or Frozen");
    break;
  }
  icelib_setPairState(pInstance, p, ICELIB_PAIR_WAITING);
  list->timerRunning = true;
  if (!icelib_fifoPut(pInstance, &sc->triggeredChecksFifo, p->pairId))
    ICELIB_ERR(pInstance, "Triggered Check queue full");
}

// Handles one request in a fixed order: find the stream, settle the roles, respond, then trigger a
// check. With respond false the same steps run without a response, for buffered requests that were
// answered on arrival.
void processRequest(IcelibInstance *pInstance, const IcelibBindingRequest *pReq, bool respond)
{
  if (pReq->iceControlling && pReq->iceControlled)
    ICELIB_ERR(pInstance, "Both ICE-CONTROLLING and ICE-CONTROLLED set!");
  int32_t s = ICELIB_findStreamByLocalAddr(pInstance, requestLocalAddr(pReq));
  if (s < 0 || uint32_t(s) >= pInstance->numberOfStreamControllers) {
    ICELIB_WARN(pInstance, "Can't find media stream index!");
    return;
  }
  IcelibStreamController *sc = &pInstance->streamControllers[s];
  const ICE_MEDIA_STREAM *local = &pInstance->localIceMedia.streams[s];
  char user[ICELIB_UFRAG_PAIR_SIZE];
  ufragPair(&sc->checkList, false, user, sizeof user);
  if (pInstance->iceControlling && pReq->iceControlling) {
    ICELIB_INFO(pInstance, "Both parties are controlling!");
    // The larger tie-breaker ends up controlling. With 9 here and 5 at the peer, two controlling
    // agents lead to a 487 and the peer gives way; two controlled agents lead to this one taking
    // control below. An equal value counts as larger on this side in both cases.
    if (pInstance->tieBreaker >= pReq->tieBreaker) {
      if (respond)
        sendResponse(pInstance, pReq, 487, user, local->passwd);
      return;
    }
    changeRole(pInstance, false);
  } else if (!pInstance->iceControlling && pReq->iceControlled) {
    ICELIB_INFO(pInstance, "Both parties are controlled!");
    if (pInstance->tieBreaker < pReq->tieBreaker) {
      if (respond)
        sendResponse(pInstance, pReq, 487, user, local->passwd);
      return;
    }
    changeRole(pInstance, true);
  }
  if (strcmp(user, pReq->ufragPair) != 0) {
    ICELIB_WARN(pInstance, "UfragPair mismatch!");
    ICELIB_WARN(pInstance, "Received UfragPair was: '%s'", pReq->ufragPair);
  }
  // The response goes out before the list state is tested, so a peer still checking gets an answer
  // after this stream has completed or failed.
  if (respond)
    sendResponse(pInstance, pReq, 200, user, local->passwd);
  if (sc->checkList.state != ICELIB_RUNNING)
    return;
  // A source that no remote candidate holds is a peer-reflexive candidate. It takes the priority
  // from the request and must be added before triggeredCheck, which looks it up.
  if (!findRemote(pInstance, uint32_t(s), &pReq->source)) {
    const ICE_CANDIDATE *l = findLocal(pInstance, uint32_t(s), requestLocalAddr(pReq));
    if (!addDiscovered(&sc->discoveredRemoteCandidates, &pReq->source, pReq->peerPriority,
                       pReq->componentId, nullptr, l ? l->userValue : pReq->userValue1,
                       l ? l->userValue2 : pReq->userValue2))
      ICELIB_WARN(pInstance, "Discovered remote candidate list full!");
  }
  triggeredCheck(pInstance, uint32_t(s), pReq);
  // The request may have nominated a pair and thereby completed the stream. This call can also
  // remove pairs, so it comes last.
  ICELIB_updatingStates(pInstance);
}

// ---------------------------------------------------------------------------------
// Responses.

bool componentsHaveValidPairs(const IcelibStreamController *sc)
{
  for (uint32_t c = 0; c < sc->checkList.numberOfComponents; c++) {
    bool found = false;
    for (uint32_t i = 0; i < sc->validList.numberOfPairs && !found; i++)
      found = sc->validList.pairs[i].state == ICELIB_PAIR_SUCCEEDED &&
              uint32_t(sc->validList.pairs[i].pLocalCandidate->componentId) ==
                  sc->checkList.componentIds[c];
    if (!found)
      return false;
  }
  return true;
}

// An empty list gives false, so a list with no pairs is not mistaken for one waiting to be
// started.
bool allFrozen(const IcelibCheckList *pList)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++)
    if (pList->pairs[i].state != ICELIB_PAIR_FROZEN)
      return false;
  return pList->numberOfPairs > 0;
}

bool hasWaiting(const IcelibCheckList *pList)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++)
    if (pList->pairs[i].state == ICELIB_PAIR_WAITING)
      return true;
  return false;
}

bool foundationInValid(const IcelibValidList *pValid, const IcelibPair *p)
{
  for (uint32_t i = 0; i < pValid->numberOfPairs; i++)
    if (icelib_sameFoundation(&pValid->pairs[i], p))
      return true;
  return false;
}

// Lets the success of one stream start checks in the others: a frozen pair becomes WAITING when
// the valid list of stream s has its foundation. Only running lists that have a WAITING pair or
// are frozen throughout are considered.
void unfreezeOtherStreams(IcelibInstance *pInstance, uint32_t s)
{
  const IcelibValidList *valid = &pInstance->streamControllers[s].validList;
  for (uint32_t o = 0; o < pInstance->numberOfStreamControllers; o++) {
    if (o == s)
      continue;
    IcelibCheckList *list = &pInstance->streamControllers[o].checkList;
    if (list->state != ICELIB_RUNNING)
      continue;
    bool waiting = hasWaiting(list), frozen = allFrozen(list);
    if (!waiting && !frozen)
      continue;
    bool any = false;
    for (uint32_t i = 0; i < list->numberOfPairs; i++) {
      IcelibPair *p = &list->pairs[i];
      if (p->state == ICELIB_PAIR_FROZEN && foundationInValid(valid, p)) {
        icelib_setPairState(pInstance, p, ICELIB_PAIR_WAITING);
        any = true;
      }
    }
    // A wholly frozen list with no matching foundation would not start by itself, so it gets its
    // normal initial states instead.
    if (frozen && !any)
      icelib_computeInitialStates(pInstance, list, true);
  }
}

// A success on a nominating check marks the existing valid pair; a success on an ordinary check
// creates the valid pair and unfreezes related ones. pPair must not be used after
// ICELIB_updatingStates, which can remove pairs from the list.
void ICELIB_processSuccessResponse(IcelibInstance *pInstance, uint32_t s, IcelibPair *pPair,
                                   const NetAddr *pMapped)
{
  IcelibStreamController *sc = &pInstance->streamControllers[s];
  IcelibCheckList *list = &sc->checkList;
  IcelibValidList *valid = &sc->validList;
  if (pInstance->iceControlling && pPair->useCandidate) {
    IcelibPair *v = findPairByCandidates(valid->pairs, valid->numberOfPairs, pPair->pLocalCandidate,
                                         pPair->pRemoteCandidate);
    // Behind a NAT the valid pair has the mapped address as its local side, so comparing with the
    // checked pair's own candidates finds nothing. The mapped address of this response leads to it
    // instead.
    for (uint32_t i = 0; i < valid->numberOfPairs && !v; i++)
      if (icelib_addrEqual(&valid->pairs[i].pLocalCandidate->addr, pMapped) &&
          sameCandidate(valid->pairs[i].pRemoteCandidate, pPair->pRemoteCandidate))
        v = &valid->pairs[i];
    if (v) {
      ICELIB_INFO(pInstance, "Pair Nominated!");
      v->nominated = true;
    } else {
      ICELIB_ERR(pInstance, "Can't find generated pair in valid list!");
    }
    ICELIB_updatingStates(pInstance);
    return;
  }
  // The flag can remain from a time when this agent was controlling. If the pair has succeeded,
  // its valid pair is nominated here; otherwise the response is handled as an ordinary one below.
  if (!pInstance->iceControlling && pPair->useCandidate) {
    if (pPair->state == ICELIB_PAIR_SUCCEEDED) {
      ICELIB_INFO(pInstance, "Controlled Nominating!");
      nominateValidOf(pInstance, sc, pPair);
      ICELIB_updatingStates(pInstance);
      return;
    }
    ICELIB_DBG(pInstance, "PAIR IN PROGRESS");
  }
  // The valid pair is built from the address the peer saw, not the one the check was sent from. An
  // unknown address becomes a peer-reflexive local candidate with the sending address as its base.
  const ICE_CANDIDATE *l = findLocal(pInstance, s, pMapped);
  if (!l) {
    const ICE_CANDIDATE *pl = pPair->pLocalCandidate;
    l = addDiscovered(&sc->discoveredLocalCandidates, pMapped,
                      ICELIB_calculatePriority(SDP_CAND_PRFLX, uint32_t(pl->componentId)),
                      pl->componentId, &pl->addr, pl->userValue, pl->userValue2);
    if (!l) {
      ICELIB_ERR(pInstance, "Discovered local candidate list full!");
      return;
    }
  }
  // Two checks can map to the same local address and remote candidate. The second then reuses the
  // existing valid pair, which keeps referring to the check that created it.
  IcelibPair *v =
      findPairByCandidates(valid->pairs, valid->numberOfPairs, l, pPair->pRemoteCandidate);
  if (!v) {
    IcelibPair np;
    memset(static_cast<void *>(&np), 0, sizeof np);
    np.pLocalCandidate = l;
    np.pRemoteCandidate = pPair->pRemoteCandidate;
    np.refersToPairId = pPair->pairId;
    // The first valid pair of stream 2 gets 10000 + 200 + 1 = 10201, well away from the check list
    // ids.
    np.pairId = 10000 + list->id * 100 + ++valid->nextPairId;
    np.pairPriority = icelib_pairPriorityForRole(&np, pInstance->iceControlling);
    np.state = ICELIB_PAIR_SUCCEEDED;
    if (l->componentId != pPair->pRemoteCandidate->componentId) {
      ICELIB_ERR(pInstance, "Candidates in constructed pair from different component id!");
      // The pair is stored but marked failed, so it counts neither towards nomination nor as a
      // valid pair for its component.
      np.state = ICELIB_PAIR_FAILED;
    }
    if (!icelib_insertPair(pInstance, valid->pairs, &valid->numberOfPairs, &np, "Valid list full!"))
      return;
    // np is a local variable, so the stored entry has to be looked up before it can be marked.
    v = findPairByCandidates(valid->pairs, valid->numberOfPairs, l, pPair->pRemoteCandidate);
  }
  // The peer nominated this path while its check was still open; triggeredCheck noted that, and it
  // takes effect now that a valid pair exists.
  if (pPair->triggeredUseCandidate && !pInstance->iceControlling) {
    ICELIB_INFO(pInstance, "Controlled Nominating!");
    v->nominated = true;
  }
  pPair->refersToPairId = v->pairId;
  icelib_setPairState(pInstance, pPair, ICELIB_PAIR_SUCCEEDED);
  // Success on one pair suggests that others of the same foundation will work too, so they no
  // longer wait in the frozen state.
  for (uint32_t i = 0; i < list->numberOfPairs; i++)
    if (list->pairs[i].state == ICELIB_PAIR_FROZEN && icelib_sameFoundation(&list->pairs[i], pPair))
      icelib_setPairState(pInstance, &list->pairs[i], ICELIB_PAIR_WAITING);
  if (componentsHaveValidPairs(sc))
    unfreezeOtherStreams(pInstance, s);
}

// Runs after each response in a running agent. A list whose checks have all ended fails if some
// component has no valid pair; otherwise it stays running until a nomination completes it.
void afterOutcome(IcelibInstance *pInstance, uint32_t s)
{
  IcelibStreamController *sc = &pInstance->streamControllers[s];
  IcelibCheckList *list = &sc->checkList;
  bool done = list->numberOfPairs > 0;
  for (uint32_t i = 0; i < list->numberOfPairs && done; i++)
    done =
        list->pairs[i].state == ICELIB_PAIR_SUCCEEDED || list->pairs[i].state == ICELIB_PAIR_FAILED;
  if (done && list->state == ICELIB_RUNNING && !componentsHaveValidPairs(sc)) {
    ICELIB_WARN(pInstance, "Check list %u failed", list->id);
    // This fails the stream alone. The agent as a whole reports failure later, when
    // ICELIB_updatingStates runs into the time limit.
    list->state = ICELIB_FAILED;
  }
  // Lists still frozen throughout are started here whatever the outcome, so a stream that failed
  // does not keep the others from beginning.
  for (uint32_t o = 0; o < pInstance->numberOfStreamControllers; o++) {
    IcelibCheckList *other = &pInstance->streamControllers[o].checkList;
    if (o != s && other->state == ICELIB_RUNNING && allFrozen(other))
      icelib_computeInitialStates(pInstance, other, true);
  }
}

} // namespace

// Searches every stored id of every pair, so a response to an earlier check of a pair still finds
// it. The stream index is written only on a hit, and the pointer is good until the list changes.
IcelibPair *ICELIB_findPairByTransId(IcelibInstance *pInstance, IcelibTransactionId transId,
                                     uint32_t *pStreamIdx)
{
  for (uint32_t s = 0; s < pInstance->numberOfStreamControllers; s++) {
    IcelibCheckList *list = &pInstance->streamControllers[s].checkList;
    for (uint32_t i = 0; i < list->numberOfPairs; i++) {
      IcelibPair *p = &list->pairs[i];
      for (uint32_t t = 0; t < p->numberOfTransactionIds; t++)
        if (memcmp(p->transactionIds[t].octet, transId.octet, ICELIB_TRANSID_SIZE) == 0) {
          if (pStreamIdx)
            *pStreamIdx = s;
          return p;
        }
    }
  }
  return nullptr;
}

// Decides whether streams, and then the agent, are finished. It can drop pairs or empty the lists,
// so callers must not use pair pointers afterwards.
void ICELIB_updatingStates(IcelibInstance *pInstance)
{
  // It is called after ticks, requests and responses alike; leaving early here keeps the result
  // from being reported twice.
  if (pInstance->iceState == ICELIB_COMPLETED || pInstance->iceState == ICELIB_FAILED)
    return;
  ICELIB_DBG(pInstance, "Concluding: Updating states");
  uint32_t n = pInstance->numberOfStreamControllers;
  // An agent without streams does not count as complete and ends by timeout instead.
  bool allCompleted = n > 0;
  for (uint32_t s = 0; s < n; s++) {
    IcelibStreamController *sc = &pInstance->streamControllers[s];
    IcelibCheckList *list = &sc->checkList;
    if (list->state == ICELIB_RUNNING) {
      uint32_t nominated = 0;
      for (uint32_t i = 0; i < sc->validList.numberOfPairs; i++)
        nominated += sc->validList.pairs[i].nominated ? 1 : 0;
      if (nominated > 0) {
        ICELIB_DBG(pInstance, "Update concludeing Number of nominated: %u", nominated);
        uint32_t covered = 0;
        for (uint32_t c = 0; c < list->numberOfComponents; c++) {
          bool has = false;
          for (uint32_t i = 0; i < sc->validList.numberOfPairs && !has; i++)
            has = sc->validList.pairs[i].nominated &&
                  uint32_t(sc->validList.pairs[i].pLocalCandidate->componentId) ==
                      list->componentIds[c];
          if (has) {
            // With RTP nominated and RTCP still open, only the unsent RTP pairs go; the RTCP
            // checks carry on.
            removeWaitingOfComponent(pInstance, sc, int32_t(list->componentIds[c]));
            covered++;
          }
        }
        if (covered == list->numberOfComponents) {
          ICELIB_INFO(pInstance, "8.1.2 Media stream COMPLETED");
          list->state = ICELIB_COMPLETED;
        }
      }
    }
    if (list->state != ICELIB_COMPLETED)
      allCompleted = false;
  }
  uint32_t uv1, uv2;
  firstStreamUserValues(pInstance, &uv1, &uv2);
  const IcelibCallbacks &cb = pInstance->callbacks;
  if (!allCompleted) {
    // Tested after the streams have been updated, so a nomination that completes the last one wins
    // over the timeout. With 20 ms ticks the limit is passed at tick 251, at 5020 ms.
    if (elapsedMs(pInstance) > ICELIB_FAIL_AFTER_MS) {
      ICELIB_WARN(pInstance, "ICE failed (Timeout)");
      pInstance->iceState = ICELIB_FAILED;
      if (cb.complete)
        cb.complete(cb.pCompleteUserData, uv1, pInstance->iceControlling, true);
    }
    return;
  }
  // The lists are emptied only when every stream is complete. Until then a stream that finished
  // early keeps its pairs, so late responses can still be matched.
  for (uint32_t s = 0; s < n; s++)
    concludeStream(&pInstance->streamControllers[s]);
  ICELIB_INFO(pInstance, "*** COMPLETE!!! ****");
  // The state is set before the callback, so a call back into the agent from there already finds
  // it completed.
  pInstance->iceState = ICELIB_COMPLETED;
  pInstance->keepAliveTickCount = 0;
  if (cb.complete)
    cb.complete(cb.pCompleteUserData, uv1, pInstance->iceControlling, false);
}

void ICELIB_tick(IcelibInstance *pInstance)
{
  if (!pInstance->checkListsReady || pInstance->iceState == ICELIB_IDLE)
    return;
  // Counting starts once the check lists are ready, so time spent waiting for the remote data does
  // not use up the failure limit.
  pInstance->tickCount++;
  if (pInstance->iceState == ICELIB_RUNNING)
    ICELIB_tickStreamController(pInstance);
  // The state is read again because sending a check runs a callback, which may feed a response
  // back in and conclude the agent.
  if (pInstance->iceState == ICELIB_RUNNING) {
    // The figures must be fresh before nomination, and the states are updated last so that a
    // result from this tick is seen at once. Regular nomination runs only for a controlling agent
    // that is neither lite nor aggressive.
    computeNominationFigures(pInstance);
    if (pInstance->config.iceLite)
      ICELIB_DBG(pInstance, "Concluding as ICE Lite...");
    else if (pInstance->config.aggressiveNomination)
      ICELIB_DBG(pInstance, "Aggressive nomination");
    else if (pInstance->iceControlling)
      ICELIB_nominateRegularIfComplete(pInstance);
    ICELIB_updatingStates(pInstance);
  } else if (pInstance->iceState == ICELIB_COMPLETED) {
    ICELIB_doKeepAlive(pInstance);
  }
}

void ICELIB_incommingBindingRequest(IcelibInstance *pInstance, const IcelibBindingRequest *pReq)
{
  if (!pReq)
    return;
  if (pInstance->iceState == ICELIB_IDLE) {
    ICELIB_DBG(pInstance, "Not yet received the ansver: Should  buffering request!");
    if (pInstance->numberOfEarlyRequests >= ICELIB_MAX_EARLY_REQUESTS) {
      ICELIB_WARN(pInstance, "Early request table full, request dropped");
      return;
    }
    // The request is copied whole, as the caller's data need not outlive this call. The ufrag text
    // is terminated by force because it is later compared and passed on as a string.
    IcelibEarlyRequest *e = &pInstance->earlyRequests[pInstance->numberOfEarlyRequests++];
    e->req = *pReq;
    e->req.ufragPair[sizeof e->req.ufragPair - 1] = '\0';
    e->answered = false;
    // Answered straight away if the local candidates are known, so the peer's check need not wait
    // for the remote data. The triggered check follows on replay.
    icelib_answerEarlyRequests(pInstance);
    return;
  }
  if (pInstance->config.iceLite) {
    ICELIB_DBG(pInstance, "Processing incomming request lite");
    return;
  }
  processRequest(pInstance, pReq, true);
}

void icelib_answerEarlyRequests(IcelibInstance *pInstance)
{
  if (!pInstance->localCandidatesSet)
    return;
  for (uint32_t i = 0; i < pInstance->numberOfEarlyRequests; i++) {
    IcelibEarlyRequest *e = &pInstance->earlyRequests[i];
    if (e->answered)
      continue;
    int32_t s = ICELIB_findStreamByLocalAddr(pInstance, requestLocalAddr(&e->req));
    // The entry stays unanswered and gets its response on a later call or during replay.
    if (s < 0)
      continue;
    // The check lists do not exist yet, so the ufrag pair is echoed from the request instead of
    // being built by ufragPair. Role conflicts are not looked at until the replay.
    sendResponse(pInstance, &e->req, 200, e->req.ufragPair,
                 pInstance->localIceMedia.streams[s].passwd);
    e->answered = true;
  }
}

// Runs the buffered requests through normal processing once the check lists exist, so that they
// trigger checks and settle roles. Those already answered get no second response. The count is
// cleared first so that each entry is replayed once.
void icelib_replayEarlyRequests(IcelibInstance *pInstance)
{
  uint32_t n = pInstance->numberOfEarlyRequests;
  pInstance->numberOfEarlyRequests = 0;
  for (uint32_t i = 0; i < n; i++) {
    IcelibEarlyRequest e = pInstance->earlyRequests[i];
    processRequest(pInstance, &e.req, !e.answered);
  }
}

void ICELIB_incommingBindingResponse(IcelibInstance *pInstance, uint16_t errorCode,
                                     IcelibTransactionId transId, const NetAddr *pSource,
                                     const NetAddr *pDestination, const NetAddr *pMapped)
{
  uint32_t s = 0;
  IcelibPair *p = ICELIB_findPairByTransId(pInstance, transId, &s);
  if (!p) {
    // concludeStream has emptied the check lists by then, so responses without a pair are expected
    // and not worth a warning.
    if (pInstance->iceState == ICELIB_COMPLETED)
      return;
    // Room for "0x", two hex digits for each of the 12 octets and the terminator: 2 + 24 + 1 = 27.
    // Each snprintf writes two digits and a terminator that the next one overwrites.
    char id[2 * ICELIB_TRANSID_SIZE + 3] = "0x";
    for (int i = 0; i < ICELIB_TRANSID_SIZE; i++)
      snprintf(id + 2 + 2 * i, 3, "%02x", transId.octet[i]);
    ICELIB_WARN(pInstance, "Can't correlate incomming Binding Response!");
    ICELIB_WARN(pInstance, "Transaction ID was: %s", id);
    return;
  }
  // Drops repeated responses to pairs already decided. WAITING is accepted because a triggered
  // check can put a pair back there while a response is under way, and a nominating check is
  // accepted because it runs on a succeeded pair.
  if (!p->useCandidate && p->state != ICELIB_PAIR_INPROGRESS && p->state != ICELIB_PAIR_WAITING)
    return;
  IcelibStreamController *sc = &pInstance->streamControllers[s];
  if (errorCode == 487) {
    ICELIB_INFO(pInstance, "Error response 487: Role Conflict!");
    changeRole(pInstance, !pInstance->iceControlling);
    // The role change re-sorted the list: find the pair again.
    p = ICELIB_findPairByTransId(pInstance, transId, &s);
    if (!p)
      return;
    // The check is repeated under the new role. useCandidateSent is cleared so that the earlier
    // attempt does not block a nominating check from being sent again.
    icelib_setPairState(pInstance, p, ICELIB_PAIR_WAITING);
    p->useCandidateSent = false;
    sc->checkList.timerRunning = true;
    if (!icelib_fifoPut(pInstance, &sc->triggeredChecksFifo, p->pairId))
      ICELIB_ERR(pInstance, "Triggered check queue full!");
    return;
  }
  if (errorCode < 200) {
    ICELIB_WARN(pInstance, "Unexpected error response: %u!", errorCode);
    return;
  }
  if (errorCode >= 300) {
    ICELIB_WARN(pInstance, "Bad error response: %d!", errorCode);
    icelib_setPairState(pInstance, p, ICELIB_PAIR_FAILED);
  } else if (!icelib_addrEqual(pSource, &p->pRemoteCandidate->addr) ||
             !icelib_addrEqual(pDestination, &p->pLocalCandidate->addr)) {
    char a[NETADDR_STRLEN], b[NETADDR_STRLEN], c[NETADDR_STRLEN], d[NETADDR_STRLEN];
    icelib_addrText(pSource, a, sizeof a);
    icelib_addrText(&p->pRemoteCandidate->addr, b, sizeof b);
    icelib_addrText(pDestination, c, sizeof c);
    icelib_addrText(&p->pLocalCandidate->addr, d, sizeof d);
    ICELIB_WARN(pInstance, "Source and destination addresses don't match!");
    ICELIB_WARN(pInstance, "Source: %s, remote: %s, destination: %s, local: %s", a, b, c, d);
    icelib_setPairState(pInstance, p, ICELIB_PAIR_FAILED);
  } else {
    ICELIB_processSuccessResponse(pInstance, s, p, pMapped);
  }
  icelib_logCheckList(pInstance, &sc->checkList);
  // Handling the success may already have concluded the agent and emptied the lists, in which case
  // nothing is left to evaluate.
  if (pInstance->iceState == ICELIB_RUNNING) {
    afterOutcome(pInstance, s);
    ICELIB_updatingStates(pInstance);
  }
}

// Drops the check lists, valid lists and discovered candidates and draws a new tie-breaker. The
// agent state, the local and remote candidates, the configuration and the callbacks stay as they
// are, and no checks go out until stream controllers are set up again.
void ICELIB_restart(IcelibInstance *pInstance)
{
  pInstance->tickCount = 0;
  pInstance->keepAliveTickCount = 0;
  pInstance->roundRobinIndex = 0;
  pInstance->tieBreaker = icelib_newTieBreaker();
  memset(static_cast<void *>(pInstance->streamControllers), 0, sizeof pInstance->streamControllers);
  pInstance->numberOfStreamControllers = 0;
}

// Unlike ICELIB_restart this also wipes the configuration and the callbacks, so the instance has
// to be set up anew before use. The zero state is ICELIB_IDLE, in which ICELIB_tick does nothing.
void ICELIB_clear(IcelibInstance *pInstance)
{
  memset(static_cast<void *>(pInstance), 0, sizeof *pInstance);
}
