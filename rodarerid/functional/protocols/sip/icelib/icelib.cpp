// ICE agent: set-up, logging, candidates, the ICE-support check and the forming of check lists.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <openssl/rand.h>

#include "icelibpriv.h"

namespace
{

// Stores the local and remote candidates of an ICE agent and turns them into one check list per
// media stream. ICELIB_setup comes first, since it clears the instance. The two sides may then
// arrive in either order; each call stores its side and enters icelib_formAndStart, which waits
// until both are set. That function pairs, prioritises, sorts and prunes the candidates, gives the
// pairs their first states and sets the instance running. Pairs hold pointers into the media
// stored in the instance, so that storage must outlive them. Other functions here keep the
// triggered-check FIFO, the sorted pair arrays and the lookups of results.
const char kCredentialChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char *levelPrefix(int level)
{
  switch (level) {
  case ICELIB_LOG_DEBUG:
    return "-D- ";
  case ICELIB_LOG_INFO:
    return "-I- ";
  case ICELIB_LOG_WARNING:
    return "-W- ";
  case ICELIB_LOG_ERROR:
    return "-E- ";
  default:
    return "-?- ";
  }
}

// The foundation depends on the type alone, so two candidates of one type share it. An unknown
// type gets an empty string, which candidateUsable later rejects.
const char *foundationOfType(int32_t type)
{
  switch (type) {
  case SDP_CAND_HOST:
    return "1";
  case SDP_CAND_SRFLX:
    return "3";
  case SDP_CAND_RELAY:
    return "4";
  case SDP_CAND_PRFLX:
    return "2";
  default:
    return "";
  }
}

uint32_t randomWord()
{
  uint32_t r = 0;
  icelib_randomBytes(&r, sizeof r);
  return r;
}

// n characters from the credential alphabet, five from each random word, 6 bits at a time.
void randomCredential(char *pOut, int n)
{
  uint32_t r = 0;
  for (int i = 0; i < n; i++) {
    // Five characters use up 30 of the 32 bits, so a sixth would have only two random bits left.
    if (i % 5 == 0)
      r = randomWord();
    // The alphabet has exactly 64 characters, so the 6-bit mask cannot index past it.
    pOut[i] = kCredentialChars[r & 0x3f];
    r >>= 6;
  }
  // The terminator goes after the n characters, so pOut needs room for n + 1.
  pOut[n] = '\0';
}

// Fills one fixed slot. A null address leaves the slot as the caller cleared it, and its empty
// foundation then marks it as unused.
void placeCandidate(ICE_MEDIA_STREAM *pStream, int slot, const NetAddr *pAddr, int32_t type,
                    int32_t componentId, const NetAddr *pBase, uint32_t uv1, uint32_t uv2)
{
  if (!pAddr)
    return;
  ICE_CANDIDATE *c = &pStream->candidates[slot];
  g_strlcpy(c->foundation, foundationOfType(type), sizeof c->foundation);
  c->componentId = componentId;
  c->type = type;
  c->priority = ICELIB_calculatePriority(type, uint32_t(componentId));
  NetAddr_copy(&c->addr, pAddr);
  if (pBase)
    NetAddr_copy(&c->baseAddr, pBase);
  else
    NetAddr_clear(&c->baseAddr);
  c->userValue = uv1;
  c->userValue2 = uv2;
}

// Decides which slots survive the compaction in ICELIB_initLocalMediaStream: a slot needs a
// foundation and a real address, not the wildcard one.
bool candidateUsable(const ICE_CANDIDATE *c)
{
  return c->foundation[0] != '\0' && icelib_addrSet(&c->addr) && !NetAddr_isAddrAny(&c->addr);
}

const ICE_CANDIDATE *hostOfComponent(const ICE_MEDIA_STREAM *pStream, int32_t componentId)
{
  // The count travels with the stream data, so the loop is also held to the size of the array.
  for (int32_t i = 0; i < pStream->numberOfCandidates && i < ICE_MAX_CANDIDATES; i++) {
    const ICE_CANDIDATE *c = &pStream->candidates[i];
    if (c->type == SDP_CAND_HOST && c->componentId == componentId)
      return c;
  }
  return nullptr;
}

bool hasRelayed(const ICE_MEDIA_STREAM *pStream)
{
  for (int32_t i = 0; i < pStream->numberOfCandidates && i < ICE_MAX_CANDIDATES; i++)
    if (pStream->candidates[i].type == SDP_CAND_RELAY)
      return true;
  return false;
}

// Type, priority and foundation do not count here: the same component at the same address and port
// is the same candidate. Apart from a pointer compared with itself, candidates with unset
// addresses do not match.
bool sameCandidate(const ICE_CANDIDATE *a, const ICE_CANDIDATE *b)
{
  return a == b ||
         (a && b && a->componentId == b->componentId && icelib_addrEqual(&a->addr, &b->addr));
}

// Tries each local candidate against each remote one and keeps the combinations with equal
// component and address type. The pairs point at the candidates instead of copying them.
// Priorities are not set here; icelib_formAndStart adds them afterwards.
void ICELIB_formPairs(IcelibInstance *pInstance, IcelibCheckList *pList,
                      const ICE_MEDIA_STREAM *pLocal, const ICE_MEDIA_STREAM *pRemote)
{
  uint32_t maxPairs = pInstance->config.maxCheckListPairs;
  for (int32_t i = 0; i < pLocal->numberOfCandidates && i < ICE_MAX_CANDIDATES; i++) {
    const ICE_CANDIDATE *l = &pLocal->candidates[i];
    for (int32_t j = 0; j < pRemote->numberOfCandidates && j < ICE_MAX_CANDIDATES; j++) {
      const ICE_CANDIDATE *r = &pRemote->candidates[j];
      if (l->componentId != r->componentId || l->addr.type != r->addr.type)
        continue;
      // Forming stops at the limit in array order, before priorities exist. ICELIB_setup has
      // capped the limit at ICELIB_MAX_PAIRS, and a limit of 0 gives no pairs.
      if (pList->numberOfPairs >= maxPairs)
        return;
      IcelibPair *p = &pList->pairs[pList->numberOfPairs++];
      memset(static_cast<void *>(p), 0, sizeof *p);
      p->state = ICELIB_PAIR_PAIRED;
      // Numbers start at 1, so the first pair of list 0 has id 1 and the first of list 2 has id
      // 201. Ids stay distinct between lists as long as a list hands out no more than 100 numbers.
      p->pairId = pList->id * 100 + pList->nextPairNumber++;
      p->pLocalCandidate = l;
      p->pRemoteCandidate = r;
      ICELIB_DBG(pInstance, "Pair Created, pair count: %u", pList->numberOfPairs);
    }
  }
}

// Needs a list already sorted by falling priority, because the earlier of two equal pairs is the
// one kept. Each server reflexive local candidate is first replaced by the host candidate of its
// component, if there is one. With host H, reflexive S and remote R, the pairs H-R and S-R become
// H-R twice, and the second is dropped.
void pruneList(IcelibCheckList *pList, const ICE_MEDIA_STREAM *pLocal)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++) {
    IcelibPair *p = &pList->pairs[i];
    if (p->pLocalCandidate->type == SDP_CAND_SRFLX) {
      const ICE_CANDIDATE *host = hostOfComponent(pLocal, p->pLocalCandidate->componentId);
      // The pair keeps the priority computed from the reflexive candidate, so the order of the
      // list still holds.
      if (host)
        p->pLocalCandidate = host;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < pList->numberOfPairs; i++) {
    const IcelibPair *p = &pList->pairs[i];
    bool duplicate = false;
    for (uint32_t k = 0; k < kept && !duplicate; k++)
      duplicate = sameCandidate(pList->pairs[k].pLocalCandidate, p->pLocalCandidate) &&
                  sameCandidate(pList->pairs[k].pRemoteCandidate, p->pRemoteCandidate);
    // Kept pairs move down within the same array. kept is at most i, so a write cannot hit a pair
    // that is still to be read.
    if (!duplicate)
      pList->pairs[kept++] = *p;
  }
  pList->numberOfPairs = kept;
}

// Gathers the distinct component ids in the order in which the pairs show them. It adds to what is
// there, so the list must start out cleared. When the array is full it returns false and the
// caller marks the check list as failed.
bool collectComponents(IcelibInstance *pInstance, IcelibCheckList *pList)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++) {
    uint32_t comp = uint32_t(pList->pairs[i].pLocalCandidate->componentId);
    bool known = false;
    for (uint32_t k = 0; k < pList->numberOfComponents; k++)
      known |= pList->componentIds[k] == comp;
    if (known)
      continue;
    if (pList->numberOfComponents >= ICELIB_MAX_COMPONENTS) {
      ICELIB_ERR(pInstance, "<icelib> Problem adding componentId\n");
      ICELIB_ERR(pInstance, "Component list is full!");
      return false;
    }
    pList->componentIds[pList->numberOfComponents++] = comp;
  }
  return true;
}

void startChecks(IcelibInstance *pInstance)
{
  ICELIB_INFO(pInstance,
              "Start ICE check list processing ===== Media streams: %u == Controlling: %d =====\n",
              pInstance->numberOfStreamControllers, pInstance->iceControlling ? 1 : 0);
  const IcelibCallbacks &cb = pInstance->callbacks;
  // This covers the local media lines, not the check lists, so a line without a remote counterpart
  // has its password reported too.
  for (int32_t i = 0; i < pInstance->localIceMedia.numberOfICEMediaLines && i < ICE_MAX_MEDIA;
       i++) {
    const ICE_MEDIA_STREAM *s = &pInstance->localIceMedia.streams[i];
    // A stream without candidates still has the user values that ICELIB_initLocalMediaStream put
    // in iceValues.
    uint32_t uv1 = s->numberOfCandidates > 0 ? s->candidates[0].userValue : s->iceValues[1];
    uint32_t uv2 = s->numberOfCandidates > 0 ? s->candidates[0].userValue2 : s->iceValues[2];
    if (cb.passwordUpdate)
      cb.passwordUpdate(cb.pPasswordUserData, uv1, uv2, s->passwd);
  }
  pInstance->tieBreaker = icelib_newTieBreaker();
  pInstance->iceState = ICELIB_RUNNING;
}

} // namespace

// ---------------------------------------------------------------------------------
// Helpers shared with the checks.

void icelib_log(const IcelibInstance *pInstance, int level, const char *pFunc, const char *pFile,
                int line, const char *pFormat, ...)
{
  // Levels rise with severity, so a message below the configured level is dropped before any
  // formatting.
  if (!pInstance || level < pInstance->config.logLevel)
    return;
  char text[ICELIB_LOG_LINE + 1];
  const char *base = strrchr(pFile, '/');
  base = base ? base + 1 : pFile;
  int n = snprintf(text, sizeof text, "%s%s - '%s' (%d): ", levelPrefix(level), pFunc, base, line);
  if (n < 0)
    return;
  // snprintf returns the length it wanted to write. If the prefix alone filled the buffer there is
  // no room left, and the message text is skipped.
  if (size_t(n) < sizeof text) {
    va_list ap;
    va_start(ap, pFormat);
    vsnprintf(text + n, sizeof text - size_t(n), pFormat, ap);
    va_end(ap);
  }
  // One newline at the end, whatever the format held.
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == '\n')
    text[--len] = '\0';
  // The text can be ICELIB_LOG_LINE characters long in a buffer one byte larger. Cutting it by one
  // leaves the last two bytes for the newline and the terminator.
  if (len > ICELIB_LOG_LINE - 1)
    len = ICELIB_LOG_LINE - 1;
  text[len] = '\n';
  text[len + 1] = '\0';
  if (pInstance->callbacks.log)
    pInstance->callbacks.log(pInstance->callbacks.pLogUserData, level, text);
  else
    fputs(text, stdout);
}

bool icelib_addrSet(const NetAddr *pA)
{
  return pA && pA->type != NETADDR_TYPE_UNSET;
}

// Compares family, address bytes and port. An unset or null address equals nothing, not even
// another unset one, so empty slots are not taken for duplicates.
bool icelib_addrEqual(const NetAddr *pA, const NetAddr *pB)
{
  if (!icelib_addrSet(pA) || !icelib_addrSet(pB) || pA->type != pB->type)
    return false;
  // An IPv4 address fills only the first 4 bytes, and what the rest of the buffer holds must not
  // affect the result.
  size_t len = pA->type == NETADDR_TYPE_IPV4 ? 4 : 16;
  return memcmp(pA->addr, pB->addr, len) == 0 && NetAddr_getIpPort(pA) == NetAddr_getIpPort(pB);
}

// An unset address, a null pointer or a failed conversion gives "--", so callers can print the
// result without a check of their own.
void icelib_addrText(const NetAddr *pA, char *pOut, size_t size)
{
  if (!icelib_addrSet(pA) || !NetAddr_toString(pA, pOut, size, true))
    g_strlcpy(pOut, "--", size);
}

const char *ICELIB_pairStateName(int32_t state)
{
  switch (state) {
  case ICELIB_PAIR_IDLE:
    return "IDLE";
  case ICELIB_PAIR_PAIRED:
    return "PAIRED";
  case ICELIB_PAIR_FROZEN:
    return "FROZEN";
  case ICELIB_PAIR_WAITING:
    return "WAITING";
  case ICELIB_PAIR_INPROGRESS:
    return "INPROGRESS";
  case ICELIB_PAIR_SUCCEEDED:
    return "SUCCEEDED";
  case ICELIB_PAIR_FAILED:
    return "FAILED";
  default:
    return "--unknown--";
  }
}

const char *ICELIB_candidateTypeShort(int32_t type)
{
  // The numeric type is the index, so the order here must follow the SDP_CAND_ values.
  static const char *const kNames[] = {"--", "HO", "SX", "RY", "PX"};
  return type >= 0 && type <= 4 ? kNames[type] : "--";
}

void icelib_setPairState(const IcelibInstance *pInstance, IcelibPair *pPair, int32_t state)
{
  // Only a real change is logged; setting the same state again stays silent.
  if (pPair->state != state)
    ICELIB_DBG(pInstance, "Pair 0x%p changing state old=%s new=%s\n", static_cast<void *>(pPair),
               ICELIB_pairStateName(pPair->state), ICELIB_pairStateName(state));
  pPair->state = state;
}

// A pair that is not idle must have both candidates, since the foundation is read from each of
// them.
void icelib_logPair(const IcelibInstance *pInstance, const IcelibPair *pPair)
{
  if (!pPair || pPair->state == ICELIB_PAIR_IDLE) {
    ICELIB_DBG(pInstance, "[empty]\n");
    return;
  }
  char fnd[2 * ICE_FOUNDATION_LEN];
  icelib_pairFoundation(pPair, fnd, sizeof fnd);
  ICELIB_DBG(pInstance,
             "Pair state: '%s' Default=%d, Use-Cand=%d, Triggered-Use-Cand=%d, Nominated=%d, "
             "Id=%u refersTo=%u",
             ICELIB_pairStateName(pPair->state), pPair->isDefault, pPair->useCandidate,
             pPair->triggeredUseCandidate, pPair->nominated, pPair->pairId, pPair->refersToPairId);
  ICELIB_DBG(pInstance, "Pair priority  : 0x%016llx\n",
             static_cast<unsigned long long>(pPair->pairPriority));
  ICELIB_DBG(pInstance, "Pair foundation: '%s'\n", fnd);
  const ICE_CANDIDATE *const cands[2] = {pPair->pLocalCandidate, pPair->pRemoteCandidate};
  for (int i = 0; i < 2; i++) {
    const ICE_CANDIDATE *c = cands[i];
    if (!c)
      continue;
    char addr[NETADDR_STRLEN];
    icelib_addrText(&c->addr, addr, sizeof addr);
    ICELIB_DBG(pInstance,
               "%s   Fnd: '%s' Comp: %i Pri: %u Addr: %s Type: '%s'  UVal1: %u  UVal2: %u\n",
               i == 0 ? "<Local candidate>" : "<Remote candidate>", c->foundation, c->componentId,
               c->priority, addr, SML_iceCandidateTypeName(c->type), c->userValue, c->userValue2);
  }
}

void icelib_logCheckList(const IcelibInstance *pInstance, const IcelibCheckList *pList)
{
  // Leaving early saves the address formatting for each pair when debug lines would be dropped
  // anyway.
  if (pInstance->config.logLevel > ICELIB_LOG_DEBUG)
    return;
  static const char *const kShort[] = {"IDLE", "PAIR", "REMD", "FROZ",
                                       "WAIT", "PROG", "SUCC", "FAIL"};
  for (uint32_t i = 0; i < pList->numberOfPairs; i++) {
    const IcelibPair *p = &pList->pairs[i];
    char l[NETADDR_STRLEN], r[NETADDR_STRLEN];
    icelib_addrText(&p->pLocalCandidate->addr, l, sizeof l);
    icelib_addrText(&p->pRemoteCandidate->addr, r, sizeof r);
    ICELIB_DBG(pInstance, "   %2u: %s %21s (%s %d) - %21s (%s %d) %s\n", p->pairId,
               p->state >= 0 && p->state <= 7 ? kShort[p->state] : "????", l,
               ICELIB_candidateTypeShort(p->pLocalCandidate->type), p->pLocalCandidate->componentId,
               r, ICELIB_candidateTypeShort(p->pRemoteCandidate->type),
               p->pRemoteCandidate->componentId, p->nominated ? "nominated" : "");
  }
}

uint64_t ICELIB_pairPriority(uint32_t controllingPrio, uint32_t controlledPrio)
{
  // The values are widened to 64 bits before the shift, which would not be defined on 32-bit
  // operands.
  uint64_t g = controllingPrio, d = controlledPrio;
  // The smaller priority dominates, then the larger, and the last bit tells mirrored pairs apart.
  // Controlling 2 and controlled 1 give 2^32 + 4 + 1, while 1 and 2 give 2^32 + 4. The sum fits in
  // 64 bits for priorities below 2^31.
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The controlling side's priority goes first whichever end computes it, so two agents in opposite
// roles get the same number for the same pair.
uint64_t icelib_pairPriorityForRole(const IcelibPair *pPair, bool controlling)
{
  uint32_t l = pPair->pLocalCandidate->priority, r = pPair->pRemoteCandidate->priority;
  return controlling ? ICELIB_pairPriority(l, r) : ICELIB_pairPriority(r, l);
}

void icelib_sortPairs(IcelibPair *pPairs, uint32_t count)
{
  // Highest priority comes first, and the stable sort keeps pairs of equal priority in their
  // earlier order.
  std::stable_sort(pPairs, pPairs + count, [](const IcelibPair &a, const IcelibPair &b) {
    return a.pairPriority > b.pairPriority;
  });
}

// Needed after iceControlling changes, since the role decides the argument order in the pair
// priority. Sorting moves pairs within their arrays, so a pair pointer taken earlier may then show
// another pair; pair ids still hold.
void icelib_recomputePriorities(IcelibInstance *pInstance)
{
  for (uint32_t s = 0; s < pInstance->numberOfStreamControllers; s++) {
    IcelibStreamController *sc = &pInstance->streamControllers[s];
    for (uint32_t i = 0; i < sc->checkList.numberOfPairs; i++)
      sc->checkList.pairs[i].pairPriority =
          icelib_pairPriorityForRole(&sc->checkList.pairs[i], pInstance->iceControlling);
    icelib_sortPairs(sc->checkList.pairs, sc->checkList.numberOfPairs);
    for (uint32_t i = 0; i < sc->validList.numberOfPairs; i++)
      sc->validList.pairs[i].pairPriority =
          icelib_pairPriorityForRole(&sc->validList.pairs[i], pInstance->iceControlling);
    icelib_sortPairs(sc->validList.pairs, sc->validList.numberOfPairs);
  }
}

// Joins the remote foundation and then the local one: remote "1" with local "3" gives "13".
void icelib_pairFoundation(const IcelibPair *pPair, char *pOut, size_t size)
{
  snprintf(pOut, size, "%s%s", pPair->pRemoteCandidate->foundation,
           pPair->pLocalCandidate->foundation);
}

bool icelib_sameFoundation(const IcelibPair *pA, const IcelibPair *pB)
{
  char a[2 * ICE_FOUNDATION_LEN], b[2 * ICE_FOUNDATION_LEN];
  icelib_pairFoundation(pA, a, sizeof a);
  icelib_pairFoundation(pB, b, sizeof b);
  return strcmp(a, b) == 0;
}

// In the first list formed, the best pair of each foundation becomes WAITING and later pairs with
// that foundation become FROZEN. Sorted foundations 11, 11, 14 end as WAITING, FROZEN, WAITING. In
// the other lists each pair starts FROZEN.
void icelib_computeInitialStates(IcelibInstance *pInstance, IcelibCheckList *pList,
                                 bool firstStream)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++) {
    IcelibPair *p = &pList->pairs[i];
    if (!firstStream) {
      icelib_setPairState(pInstance, p, ICELIB_PAIR_FROZEN);
      continue;
    }
    // An earlier pair of the same foundation has already frozen this one. This relies on new pairs
    // arriving as PAIRED and not as FROZEN.
    if (p->state == ICELIB_PAIR_FROZEN)
      continue;
    icelib_setPairState(pInstance, p, ICELIB_PAIR_WAITING);
    for (uint32_t k = i + 1; k < pList->numberOfPairs; k++)
      if (icelib_sameFoundation(p, &pList->pairs[k]))
        icelib_setPairState(pInstance, &pList->pairs[k], ICELIB_PAIR_FROZEN);
  }
}

// The pointer leads into the list's own array, so it is good only until the list is sorted, pruned
// or inserted into.
IcelibPair *icelib_findPairById(IcelibCheckList *pList, uint32_t pairId)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++)
    if (pList->pairs[i].pairId == pairId)
      return &pList->pairs[i];
  return nullptr;
}

IcelibPair *icelib_findValidById(IcelibValidList *pList, uint32_t pairId)
{
  for (uint32_t i = 0; i < pList->numberOfPairs; i++)
    if (pList->pairs[i].pairId == pairId)
      return &pList->pairs[i];
  return nullptr;
}

// The array must be sorted by falling priority and have room for ICELIB_MAX_PAIRS entries. A full
// array is left unchanged, pFullText is logged and false is returned.
bool icelib_insertPair(const IcelibInstance *pInstance, IcelibPair *pPairs, uint32_t *pCount,
                       const IcelibPair *pNew, const char *pFullText)
{
  if (*pCount >= ICELIB_MAX_PAIRS) {
    ICELIB_ERR(pInstance, "%s", pFullText);
    return false;
  }
  uint32_t at = 0;
  // The >= puts a new pair behind those of equal priority: a 7 inserted into 9, 7, 7, 3 lands at
  // index 3.
  while (at < *pCount && pPairs[at].pairPriority >= pNew->pairPriority)
    at++;
  // The tail moves before the new pair is copied, so pNew must not point into the part being
  // moved.
  memmove(static_cast<void *>(&pPairs[at + 1]), &pPairs[at], (*pCount - at) * sizeof *pPairs);
  pPairs[at] = *pNew;
  (*pCount)++;
  return true;
}

// ---------------------------------------------------------------------------------
// Triggered-check FIFO.

bool icelib_fifoIsEmpty(const IcelibTriggeredFifo *pFifo)
{
  // Equal indexes occur both when the queue is empty and when it is full; isFull tells the two
  // apart.
  return !pFifo->isFull && pFifo->inIndex == pFifo->outIndex;
}

bool icelib_fifoContains(const IcelibTriggeredFifo *pFifo, uint32_t pairId)
{
  if (icelib_fifoIsEmpty(pFifo))
    return false;
  uint32_t i = pFifo->outIndex;
  // In a full queue the two indexes are equal at the start, so the test has to come after the
  // first step. The empty queue was ruled out above.
  do {
    // The slots are 64-bit and signed, so the -1 of a removed entry cannot equal an unsigned
    // 32-bit id.
    if (pFifo->pairIds[i] == int64_t(pairId))
      return true;
    i = (i + 1) % ICELIB_MAX_FIFO;
  } while (i != pFifo->inIndex);
  return false;
}

bool icelib_fifoPut(const IcelibInstance *pInstance, IcelibTriggeredFifo *pFifo, uint32_t pairId)
{
  // This comes before the test for a full queue, so asking again for a queued pair succeeds even
  // when there is no space.
  if (icelib_fifoContains(pFifo, pairId)) {
    ICELIB_DBG(pInstance, "pair already present in FIFO");
    return true;
  }
  if (pFifo->isFull)
    return false;
  pFifo->pairIds[pFifo->inIndex] = pairId;
  pFifo->inIndex = (pFifo->inIndex + 1) % ICELIB_MAX_FIFO;
  // After a put, the write index can only meet the read index when the last free slot was taken.
  pFifo->isFull = pFifo->inIndex == pFifo->outIndex;
  return true;
}

// Takes the oldest id and steps over slots blanked by icelib_fifoRemove. When only blanked slots
// were left it drains them and returns false, with *pPairId untouched.
bool icelib_fifoGet(const IcelibInstance *pInstance, IcelibTriggeredFifo *pFifo, uint32_t *pPairId)
{
  while (!icelib_fifoIsEmpty(pFifo)) {
    int64_t id = pFifo->pairIds[pFifo->outIndex];
    pFifo->pairIds[pFifo->outIndex] = -1;
    pFifo->outIndex = (pFifo->outIndex + 1) % ICELIB_MAX_FIFO;
    pFifo->isFull = false;
    if (id >= 0) {
      *pPairId = uint32_t(id);
      return true;
    }
  }
  ICELIB_DBG(pInstance, "Triggered Check FIFO is empty!");
  return false;
}

// Blanks the entry without moving the others or the indexes, so its slot stays occupied until
// icelib_fifoGet passes it. Slots outside the queued range may be blanked as well, which does not
// matter because icelib_fifoPut overwrites them.
void icelib_fifoRemove(IcelibTriggeredFifo *pFifo, uint32_t pairId)
{
  for (int64_t &id : pFifo->pairIds)
    if (id == int64_t(pairId))
      id = -1;
}

// RAND_bytes takes its length as an int, so len must fit in one.
void icelib_randomBytes(void *pOut, size_t len)
{
  if (RAND_bytes(static_cast<unsigned char *>(pOut), int(len)) != 1) {
    // The pool failed: fall back on GLib's generator rather than on fixed values.
    uint8_t *p = static_cast<uint8_t *>(pOut);
    for (size_t i = 0; i < len; i++)
      p[i] = uint8_t(g_random_int());
  }
}

uint64_t icelib_newTieBreaker(void)
{
  // The 64-bit type matters: shifting a 32-bit word by 32 would be undefined. The first word fills
  // the upper half, the third the lower half, and the second overlaps 16 bits of each.
  uint64_t a = randomWord(), b = randomWord(), c = randomWord();
  return (a << 32) ^ (b << 16) ^ c;
}

// ---------------------------------------------------------------------------------
// Set-up.

void ICELIB_setup(IcelibInstance *pInstance, const IcelibConfig *pConfig)
{
  // This also wipes callbacks and candidates, so the setters and the candidate calls belong after
  // it.
  memset(static_cast<void *>(pInstance), 0, sizeof *pInstance);
  if (pConfig)
    pInstance->config = *pConfig;
  // icelib_insertPair uses the same constant as its limit, and ICELIB_formPairs relies on this cap
  // alone to stay within the pair array.
  if (pInstance->config.maxCheckListPairs > ICELIB_MAX_PAIRS)
    pInstance->config.maxCheckListPairs = ICELIB_MAX_PAIRS;
  // A zero interval, which a null configuration also leaves behind, becomes 20 ms.
  if (pInstance->config.tickIntervalMs == 0)
    pInstance->config.tickIntervalMs = 20;
}

// Only the user data pointer is kept, so what it points to must live as long as the callback can
// be called. The same goes for the setters below.
void ICELIB_setSendCheckCallback(IcelibInstance *pInstance, ICELIB_sendConnectivityCheck fn,
                                 void *pUserData)
{
  pInstance->callbacks.sendCheck = fn;
  pInstance->callbacks.pSendCheckUserData = pUserData;
}

void ICELIB_setSendResponseCallback(IcelibInstance *pInstance, ICELIB_sendConnectivityResp fn,
                                    void *pUserData)
{
  pInstance->callbacks.sendResp = fn;
  pInstance->callbacks.pSendRespUserData = pUserData;
}

void ICELIB_setKeepAliveCallback(IcelibInstance *pInstance, ICELIB_sendKeepAlive fn,
                                 void *pUserData)
{
  pInstance->callbacks.keepAlive = fn;
  pInstance->callbacks.pKeepAliveUserData = pUserData;
}

void ICELIB_setCompleteCallback(IcelibInstance *pInstance, ICELIB_connectivityChecksComplete fn,
                                void *pUserData)
{
  pInstance->callbacks.complete = fn;
  pInstance->callbacks.pCompleteUserData = pUserData;
}

void ICELIB_setCancelCheckCallback(IcelibInstance *pInstance, ICELIB_cancelCheck fn,
                                   void *pUserData)
{
  pInstance->callbacks.cancelCheck = fn;
  pInstance->callbacks.pCancelCheckUserData = pUserData;
}

// A null function is allowed: startChecks tests for it before each call.
void ICELIB_setPasswordCallback(IcelibInstance *pInstance, ICELIB_passwordUpdate fn,
                                void *pUserData)
{
  pInstance->callbacks.passwordUpdate = fn;
  pInstance->callbacks.pPasswordUserData = pUserData;
}

// minLevel replaces the level given to ICELIB_setup. With a null function the lines go to standard
// output.
void ICELIB_setLogCallback(IcelibInstance *pInstance, ICELIB_logCallback fn, void *pUserData,
                           int32_t minLevel)
{
  pInstance->callbacks.log = fn;
  pInstance->callbacks.pLogUserData = pUserData;
  pInstance->config.logLevel = minLevel;
}

// ---------------------------------------------------------------------------------
// Candidates.

uint32_t ICELIB_calculatePriority(int32_t type, uint32_t componentId)
{
  uint32_t pref = 0;
  switch (type) {
  case SDP_CAND_HOST:
    pref = ICELIB_PREF_HOST;
    break;
  case SDP_CAND_SRFLX:
    pref = ICELIB_PREF_SRFLX;
    break;
  case SDP_CAND_PRFLX:
    pref = ICELIB_PREF_PRFLX;
    break;
  // Relayed candidates end up here, together with any type that has no case of its own.
  default:
    pref = ICELIB_PREF_RELAY;
    break;
  }
  // The type preference fills the top byte and outweighs the rest. The middle 16 bits are fixed,
  // and the low byte falls as the component rises: with a preference of 100, component 1 gives
  // 0x64FFFFFF and component 2 gives 0x64FFFFFE.
  return (pref << 24) | (0xFFFFu << 8) | ((256 - componentId) & 0xFF);
}

// Places up to six candidates in fixed slots, blanks duplicates and then closes the gaps, so the
// result runs from host through reflexive to relayed. A null address just leaves its slot empty.
// The return value is the number of candidates left, possibly 0.
int32_t ICELIB_initLocalMediaStream(ICE_MEDIA_STREAM *pStream, uint32_t userValue1,
                                    uint32_t userValue2, const NetAddr *pHostRtp,
                                    const NetAddr *pHostRtcp, const NetAddr *pRflxRtp,
                                    const NetAddr *pRflxRtcp, const NetAddr *pRelayRtp,
                                    const NetAddr *pRelayRtcp)
{
  memset(static_cast<void *>(pStream), 0, sizeof *pStream);
  NetAddr_clear(&pStream->defaultAddr);
  for (ICE_CANDIDATE &c : pStream->candidates) {
    NetAddr_clear(&c.addr);
    NetAddr_clear(&c.baseAddr);
  }
  pStream->iceValues[1] = userValue1;
  pStream->iceValues[2] = userValue2;
  // Even slots hold component 1 and odd slots component 2. The base of a reflexive candidate is
  // the host address, and the base of a relayed one is the reflexive address.
  placeCandidate(pStream, 0, pHostRtp, SDP_CAND_HOST, 1, nullptr, userValue1, userValue2);
  placeCandidate(pStream, 1, pHostRtcp, SDP_CAND_HOST, 2, nullptr, userValue1, userValue2);
  placeCandidate(pStream, 2, pRflxRtp, SDP_CAND_SRFLX, 1, pHostRtp, userValue1, userValue2);
  placeCandidate(pStream, 3, pRflxRtcp, SDP_CAND_SRFLX, 2, pHostRtcp, userValue1, userValue2);
  placeCandidate(pStream, 4, pRelayRtp, SDP_CAND_RELAY, 1, pRflxRtp, userValue1, userValue2);
  placeCandidate(pStream, 5, pRelayRtcp, SDP_CAND_RELAY, 2, pRflxRtcp, userValue1, userValue2);
  // With ICELIB_NO_CREDENTIALS both strings stay empty. Otherwise the lengths of 4 and 22 are the
  // shortest that ICE allows.
  if (userValue1 != ICELIB_NO_CREDENTIALS) {
    randomCredential(pStream->ufrag, 4);
    randomCredential(pStream->passwd, 22);
  }
  // Equal addresses (a reflexive or relayed address that is the host address) are one
  // candidate: the earlier, more preferred one.
  for (int i = 0; i < ICE_MAX_CANDIDATES; i++) {
    ICE_CANDIDATE *c = &pStream->candidates[i];
    for (int k = 0; k < i; k++)
      if (icelib_addrEqual(&pStream->candidates[k].addr, &c->addr)) {
        // Blanking keeps the slot numbers stable for the comparisons still to come; the empty
        // foundation makes the next loop drop the slot.
        memset(static_cast<void *>(c), 0, sizeof *c);
        NetAddr_clear(&c->addr);
        NetAddr_clear(&c->baseAddr);
        break;
      }
  }
  int32_t count = 0;
  for (int i = 0; i < ICE_MAX_CANDIDATES; i++) {
    if (!candidateUsable(&pStream->candidates[i]))
      continue;
    // Moves usable candidates down in order: if slots 0, 1, 4 and 5 are in use, 4 and 5 go to 2
    // and 3 and the count is 4.
    if (count != i)
      pStream->candidates[count] = pStream->candidates[i];
    count++;
  }
  // Slots behind the count can still hold the originals of candidates that were moved down, so
  // they are cleared.
  for (int i = count; i < ICE_MAX_CANDIDATES; i++) {
    memset(static_cast<void *>(&pStream->candidates[i]), 0, sizeof pStream->candidates[i]);
    NetAddr_clear(&pStream->candidates[i].addr);
    NetAddr_clear(&pStream->candidates[i].baseAddr);
  }
  pStream->numberOfCandidates = count;
  return count;
}

// Each remote media line must list the IP of its default address among its candidates; a mismatch
// suggests that the address was rewritten on the way. Ports are not compared. A line with no
// candidates or no default address fails, while media without any lines passes.
bool ICELIB_verifyIceSupport(IcelibInstance *pInstance, const ICE_MEDIA *pRemote)
{
  for (int32_t s = 0; s < pRemote->numberOfICEMediaLines && s < ICE_MAX_MEDIA; s++) {
    const ICE_MEDIA_STREAM *m = &pRemote->streams[s];
    bool found = false;
    for (int32_t i = 0; i < m->numberOfCandidates && i < ICE_MAX_CANDIDATES && !found; i++)
      found = icelib_addrSet(&m->defaultAddr) &&
              NetAddr_equalIp(&m->defaultAddr, &m->candidates[i].addr);
    if (!found) {
      ICELIB_DBG(pInstance, "Verify ICE support returned false\n");
      ICELIB_WARN(pInstance, "Verify ICE Support failed. Medialine: %i\n", s);
      return false;
    }
  }
  return true;
}

bool ICELIB_addRemoteCandidates(IcelibInstance *pInstance, const ICE_MEDIA *pRemote,
                                bool checkStreamCounts, bool controlling)
{
  ICELIB_INFO(pInstance, "Adding remote candidates");
  // The test runs before anything is stored, so a refusal leaves earlier remote candidates and the
  // role as they were.
  if (!ICELIB_verifyIceSupport(pInstance, pRemote)) {
    ICELIB_WARN(pInstance, "Mangling detected adding remote candidates");
    return false;
  }
  pInstance->remoteIceMedia = *pRemote;
  if (pInstance->remoteIceMedia.numberOfICEMediaLines > ICE_MAX_MEDIA)
    pInstance->remoteIceMedia.numberOfICEMediaLines = ICE_MAX_MEDIA;
  pInstance->remoteCandidatesSet = true;
  // A true argument always makes this side controlling. A false one counts only before the local
  // candidates are set; later the role already chosen stands.
  if (controlling)
    pInstance->iceControlling = true;
  else if (!pInstance->localCandidatesSet)
    pInstance->iceControlling = false;
  return icelib_formAndStart(pInstance, checkStreamCounts);
}

bool ICELIB_addLocalCandidates(IcelibInstance *pInstance, const ICE_MEDIA *pLocal,
                               bool checkStreamCounts, bool controlling)
{
  ICELIB_INFO(pInstance, "<ICELIB> Adding local candidates\n");
  pInstance->localIceMedia = *pLocal;
  if (pInstance->localIceMedia.numberOfICEMediaLines > ICE_MAX_MEDIA)
    pInstance->localIceMedia.numberOfICEMediaLines = ICE_MAX_MEDIA;
  // If the remote side came first and made this agent controlling, that role is kept even when
  // this call passes false. In other cases the argument decides.
  bool remoteFirstControlling = pInstance->remoteCandidatesSet && pInstance->iceControlling;
  pInstance->localCandidatesSet = true;
  if (!remoteFirstControlling)
    pInstance->iceControlling = controlling;
  // Called once the local media and the role are in place, even if the remote candidates have yet
  // to arrive.
  icelib_answerEarlyRequests(pInstance);
  return icelib_formAndStart(pInstance, checkStreamCounts);
}

// Returns true also when there is nothing to do yet, so true does not mean that checks have
// started. Only a failed address check of the remote media gives false.
bool icelib_formAndStart(IcelibInstance *pInstance, bool checkStreamCounts)
{
  int32_t nLocal = pInstance->localIceMedia.numberOfICEMediaLines;
  int32_t nRemote = pInstance->remoteIceMedia.numberOfICEMediaLines;
  if (!pInstance->localCandidatesSet || !pInstance->remoteCandidatesSet || nLocal < 1 ||
      nRemote < 1)
    return true;
  if (!ICELIB_verifyIceSupport(pInstance, &pInstance->remoteIceMedia)) {
    pInstance->checkListsReady = false;
    return false;
  }
  // With the check on, unequal counts end here without forming lists. With it off, surplus lines
  // are ignored: 3 local and 2 remote lines give 2 lists.
  if (checkStreamCounts && nLocal != nRemote) {
    if (nLocal > nRemote)
      ICELIB_WARN(pInstance, "Local has != of medialines as remote\n");
    else
      ICELIB_WARN(pInstance, "<ICELIB> Remote has != of medilines as local\n");
    return true;
  }
  pInstance->checkListsReady = true;
  uint32_t count = uint32_t(std::min(nLocal, nRemote));
  // Follows the first list really formed, not stream 0. If stream 0 is skipped or fails, the next
  // list gets the WAITING pairs; otherwise each list would start out frozen.
  bool firstFormed = true;
  for (uint32_t s = 0; s < count; s++) {
    IcelibStreamController *sc = &pInstance->streamControllers[s];
    IcelibCheckList *list = &sc->checkList;
    const ICE_MEDIA_STREAM *local = &pInstance->localIceMedia.streams[s];
    const ICE_MEDIA_STREAM *remote = &pInstance->remoteIceMedia.streams[s];
    // An unchanged local ufrag means no ICE restart, so the list is emptied and counted as
    // completed, while the rest of the controller is kept. An empty ufrag does not match, so such
    // a stream is formed anew each time.
    if (list->formedUfrag[0] && strcmp(list->formedUfrag, local->ufrag) == 0) {
      ICELIB_INFO(pInstance, "Ufrag already present in checklist Ignoring (No restart detected)\n");
      list->numberOfPairs = 0;
      list->state = ICELIB_COMPLETED;
      continue;
    }
    // Clears the results of the previous round. It has to come after the ufrag test, because
    // formedUfrag lies in the same block.
    memset(static_cast<void *>(sc), 0, sizeof *sc);
    list->id = s;
    list->nextPairNumber = 1;
    list->pLocalUfrag = local->ufrag;
    // This must be a copy: pLocalUfrag points into the stored local media, which the next
    // ICELIB_addLocalCandidates overwrites, so it could not show what the list was formed with.
    g_strlcpy(list->formedUfrag, local->ufrag, sizeof list->formedUfrag);
    list->pRemoteUfrag = remote->ufrag;
    list->pLocalPasswd = local->passwd;
    list->pRemotePasswd = remote->passwd;
    ICELIB_formPairs(pInstance, list, local, remote);
    for (uint32_t i = 0; i < list->numberOfPairs; i++)
      list->pairs[i].pairPriority =
          icelib_pairPriorityForRole(&list->pairs[i], pInstance->iceControlling);
    // Sorting comes before pruneList, which keeps the first of two equal pairs and so the one with
    // the higher priority.
    icelib_sortPairs(list->pairs, list->numberOfPairs);
    // Without a host candidate for component 1 or 2 and without a relayed one, the list fails. The
    // continue leaves firstFormed set for the next stream.
    if (!hostOfComponent(local, 1) && !hostOfComponent(local, 2) && !hasRelayed(local)) {
      ICELIB_ERR(pInstance, "Base addresses not found!");
      list->state = ICELIB_FAILED;
      continue;
    }
    pruneList(list, local);
    if (!collectComponents(pInstance, list)) {
      list->state = ICELIB_FAILED;
      continue;
    }
    list->state = ICELIB_RUNNING;
    ICELIB_INFO(pInstance, "Checklist generated, pair count: %u", list->numberOfPairs);
    // States are given after pruning, so a pair about to be dropped cannot freeze one that stays.
    icelib_computeInitialStates(pInstance, list, firstFormed);
    firstFormed = false;
  }
  // Failed and skipped lists are counted too, so a stream index always matches its media line.
  // startChecks logs this number, so it is set first.
  pInstance->numberOfStreamControllers = count;
  pInstance->tickCount = 0;
  pInstance->keepAliveTickCount = 0;
  pInstance->roundRobinIndex = 0;
  startChecks(pInstance);
  // Comes last, when the lists, the tie-breaker and the running state are in place.
  icelib_replayEarlyRequests(pInstance);
  return true;
}

// ---------------------------------------------------------------------------------
// Results.

const ICE_REMOTE_LINE *ICELIB_getActiveRemoteCandidates(IcelibInstance *pInstance,
                                                        uint32_t streamIdx)
{
  // Both the stream's list and the whole instance must be completed, so one finished stream does
  // not give a result while others still run.
  if (streamIdx >= pInstance->numberOfStreamControllers ||
      pInstance->streamControllers[streamIdx].checkList.state != ICELIB_COMPLETED ||
      pInstance->iceState != ICELIB_COMPLETED) {
    ICELIB_WARN(pInstance, "No Remote Candidates available. Checklist not Complete\n");
    return nullptr;
  }
  return &pInstance->streamControllers[streamIdx].remoteCandidates.line;
}

// types runs parallel to line.entries, so the index found in one is used in the other. Unlike
// ICELIB_getActiveRemoteCandidates, this does not ask for completed checks.
int32_t ICELIB_getActiveRemoteType(const IcelibInstance *pInstance, uint32_t streamIdx,
                                   uint32_t componentId)
{
  if (streamIdx >= pInstance->numberOfStreamControllers)
    return SDP_CAND_NONE;
  const IcelibActiveRemote &r = pInstance->streamControllers[streamIdx].remoteCandidates;
  for (int32_t i = 0; i < r.line.count && i < ICE_MAX_REMOTE_CANDIDATES; i++)
    if (uint32_t(r.line.entries[i].componentId) == componentId)
      return r.types[i];
  return SDP_CAND_NONE;
}

// The first nominated pair of the component wins, which is the one with the highest priority as
// long as the valid list is kept sorted. Null means that none is nominated yet or that the stream
// is unknown.
const ICE_CANDIDATE *ICELIB_getNominatedLocalCandidate(IcelibInstance *pInstance,
                                                       uint32_t streamIdx, uint32_t componentId)
{
  if (streamIdx >= pInstance->numberOfStreamControllers)
    return nullptr;
  const IcelibValidList &v = pInstance->streamControllers[streamIdx].validList;
  for (uint32_t i = 0; i < v.numberOfPairs; i++)
    if (v.pairs[i].nominated && uint32_t(v.pairs[i].pLocalCandidate->componentId) == componentId)
      return v.pairs[i].pLocalCandidate;
  return nullptr;
}

// Stays 0 after ICELIB_setup until check lists have been formed.
uint32_t ICELIB_getStreamCount(const IcelibInstance *pInstance)
{
  return pInstance->numberOfStreamControllers;
}

// Searches the stored local media and not the check lists, so it works before the remote side is
// known. The port must match as well, and an unset address gives -1.
int32_t ICELIB_findStreamByLocalAddr(const IcelibInstance *pInstance, const NetAddr *pAddr)
{
  for (int32_t s = 0; s < pInstance->localIceMedia.numberOfICEMediaLines && s < ICE_MAX_MEDIA;
       s++) {
    const ICE_MEDIA_STREAM *m = &pInstance->localIceMedia.streams[s];
    for (int32_t i = 0; i < m->numberOfCandidates && i < ICE_MAX_CANDIDATES; i++)
      if (icelib_addrEqual(&m->candidates[i].addr, pAddr))
        return s;
  }
  return -1;
}
