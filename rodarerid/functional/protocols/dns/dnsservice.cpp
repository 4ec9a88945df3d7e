// The DNS service species: configuration of the clients, the answer cache and the
// bookkeeping of look-ups. Every server is asked in parallel through any free client; the
// first positive answer wins.
#include <cstdio>
#include <cstring>

#include "dns_fsmtab.h"
#include "dnspriv.h"
#include "netmsgs.h"

namespace
{

// Views the message as a T, or gives NULL when there is no message or it is shorter than T; a
// longer one is accepted. The pointer leads into the message buffer, so handlers copy what they
// keep.
template <typename T> const T *payload(MsgBuf *pMsg)
{
  return pMsg && pMsg->size >= sizeof(T) ? static_cast<const T *>(MsgBuf_getData(pMsg)) : nullptr;
}

const char *specName(FsmAddr a)
{
  const char *n = fsm_getSpecName(a.specId);
  return n ? n : "***";
}

// The query id goes back unchanged, so that a requester with several look-ups running can tell
// which one failed.
void sendRej(FsmContext *ctx, FsmAddr to, int32_t queryId, DnsError error)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameRej));
  if (!pBuf)
    return;
  auto *r = static_cast<DnsHostByNameRej *>(MsgBuf_getData(pBuf));
  r->requester = to;
  r->queryId = queryId;
  r->error = error;
  fsm_sendMsg(ctx, DNS_HostByName_Rej, to.specId, to.ind, pBuf);
}

// The hit count is cut to DNS_MAX_ADDRS before the copy, so the loop stays inside the message's
// address array. A NULL pNaptr leaves the block as the memset made it, with no records.
void sendCnf(FsmContext *ctx, const DnsHostByNameReq &req, const NetAddr *pAddrs, int32_t count,
             const DnsNaptrBlock *pNaptr)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameCnf));
  if (!pBuf)
    return;
  auto *c = static_cast<DnsHostByNameCnf *>(MsgBuf_getData(pBuf));
  memset(c, 0, sizeof *c);
  c->requester = req.requester;
  c->queryId = req.queryId;
  c->hits = count < DNS_MAX_ADDRS ? count : DNS_MAX_ADDRS;
  for (int i = 0; i < c->hits; i++)
    NetAddr_copy(&c->addrs[i], &pAddrs[i]);
  if (pNaptr)
    c->naptr = *pNaptr;
  fsm_sendMsg(ctx, DNS_HostByName_Cnf, req.requester.specId, req.requester.ind, pBuf);
}

// ---- cache

uint32_t ageSecs(const DnsCacheEntry &e)
{
  // Whole seconds, rounded down: an entry stored 1999 ms ago has age 1.
  return (fsm_getTimeMs() - e.storedMs) / 1000;
}

// One record past its TTL expires the whole entry, addresses and NAPTR records alike. The
// comparison is strict: with a TTL of 60 the entry still serves at age 60 and is gone at 61. A
// negative entry has no TTL of its own and uses the fixed limit.
bool expired(const DnsCacheEntry &e)
{
  uint32_t age = ageSecs(e);
  if (e.error != DNS_ERR_OK)
    return age > DNS_NEGATIVE_TTL_SECS;
  for (int i = 0; i < e.count; i++)
    if (age > e.addrTtl[i])
      return true;
  if (e.pNaptr)
    for (int i = 0; i < e.pNaptr->count; i++)
      if (age > e.naptrTtl[i])
        return true;
  return false;
}

// The entry owns its NAPTR block, so that is freed before the memset wipes the pointer. Zeroing
// also clears the used flag, which makes the slot free again. The log line has to come first,
// while the name is still there.
void DNS_deleteCacheEntry(DnsPriv *pData, DnsCacheEntry &e)
{
  yv_log_print(pData->pLog, 7, "DNS_deleteCacheEntry: Deleting entry %s from cache", e.name);
  g_free(e.pNaptr);
  memset(&e, 0, sizeof e);
}

// Runs over unused entries too: their NAPTR pointer is NULL, which g_free accepts.
void clearCache(DnsPriv *pData)
{
  for (auto &e : pData->cache) {
    g_free(e.pNaptr);
    memset(&e, 0, sizeof e);
  }
}

// The match is exact, so pKey must already be normalised. The query type belongs to the key: an A
// and an AAAA look-up of one name have separate entries. Age is not checked here; DNS_lookupCache
// does that.
DnsCacheEntry *findEntry(DnsPriv *pData, const char *pKey, uint16_t type)
{
  for (auto &e : pData->cache)
    if (e.used && e.queryType == type && strcmp(e.name, pKey) == 0)
      return &e;
  return nullptr;
}

// True when the entry was past its TTL and is gone now.
bool DNS_removeCacheEntryIfExpired(DnsPriv *pData, DnsCacheEntry &e, const char *pKey)
{
  if (!expired(e))
    return false;
  yv_log_print(pData->pLog, 7,
               "DNS_lookupCache: Removed cache looked up entry for \"%s\", was timed out", pKey);
  DNS_deleteCacheEntry(pData, e);
  return true;
}

// A live entry, or NULL (an expired one is deleted).
DnsCacheEntry *DNS_lookupCache(DnsPriv *pData, const DnsHostByNameReq &req)
{
  // The name is normalised with the current search domain, so "Host" under the domain
  // "example.com" and "host.example.com" find the same entry. The pointer returned leads into the
  // cache array and holds good only until that entry is deleted or replaced.
  char key[DNS_NAME_SIZE];
  dnsNormaliseName(req.name, pData->cfg.searchDomain, key, sizeof key);
  DnsCacheEntry *e = findEntry(pData, key, req.queryType);
  if (!e)
    return nullptr;
  if (DNS_removeCacheEntryIfExpired(pData, *e, key))
    return nullptr;
  yv_log_print(pData->pLog, 7, "DNS_lookupCache: Returning cached entry for \"%s\"", key);
  return e;
}

// Stores a positive answer, or with a NULL pCnf a negative one that carries just the error. The
// slot is chosen in four steps: the entry of the same key, the first unused one, the first expired
// one, and last the one stored longest ago.
void DNS_addToCache(DnsPriv *pData, const DnsHostByNameReq &req, const DnsIntHostByNameCnf *pCnf,
                    DnsError error)
{
  char key[DNS_NAME_SIZE];
  dnsNormaliseName(req.name, pData->cfg.searchDomain, key, sizeof key);
  yv_log_print(pData->pLog, 7, "DNS_addToCache: Trying to add entry \"%s\" to cache, retcode %d",
               key, error);
  if (pCnf) {
    // A single record with TTL 0 keeps the whole answer out of the cache: with address TTLs of 60
    // and 0 nothing is stored, since the records of an entry are only ever served together.
    bool zero = false;
    for (int i = 0; i < pCnf->hits; i++)
      zero |= pCnf->addrTtl[i] == 0;
    for (int i = 0; i < pCnf->naptr.count; i++)
      zero |= pCnf->naptrTtl[i] == 0;
    if (zero) {
      yv_log_print(pData->pLog, 7, "TTL==0 in entry \"%s\", not adding to cache", key);
      return;
    }
  }
  // An entry with the same name and type is reused, so the cache never holds two for one key and
  // findEntry may stop at the first match.
  DnsCacheEntry *slot = findEntry(pData, key, req.queryType);
  if (slot)
    DNS_deleteCacheEntry(pData, *slot);
  // The test of slot in the loop condition ends the search at the first hit and also skips the
  // later steps once a slot is found.
  for (int i = 0; !slot && i < DNS_CACHE_SIZE; i++)
    if (!pData->cache[i].used) {
      slot = &pData->cache[i];
      yv_log_print(pData->pLog, 7, "DNS_addToCache: Found not in use entry at index %d", i);
    }
  for (int i = 0; !slot && i < DNS_CACHE_SIZE; i++)
    if (expired(pData->cache[i])) {
      slot = &pData->cache[i];
      yv_log_print(pData->pLog, 7, "DNS_addToCache: Found expired entry at index %d", i);
    }
  if (!slot) {
    // Age counts from the time of storing; being served from the cache does not renew it. Of
    // entries with equal age the lowest index is taken.
    int oldest = 0;
    for (int i = 1; i < DNS_CACHE_SIZE; i++)
      if (ageSecs(pData->cache[i]) > ageSecs(pData->cache[oldest]))
        oldest = i;
    slot = &pData->cache[oldest];
    yv_log_print(pData->pLog, 7, "DNS_addToCache: DNS Cache full, using LRU at index %d", oldest);
  }
  // An expired or oldest entry still owns its NAPTR block, which must be freed before the fields
  // are overwritten. An entry found by its key was wiped above and skips this.
  if (slot->used)
    DNS_deleteCacheEntry(pData, *slot);
  slot->used = 1;
  slot->queryType = req.queryType;
  g_strlcpy(slot->name, key, sizeof slot->name);
  slot->error = error;
  // The TTLs are kept as received, and expiry is measured from this moment.
  slot->storedMs = fsm_getTimeMs();
  if (pCnf) {
    slot->count = pCnf->hits;
    for (int i = 0; i < pCnf->hits; i++) {
      NetAddr_copy(&slot->addrs[i], &pCnf->addrs[i]);
      slot->addrTtl[i] = pCnf->addrTtl[i];
    }
    // The block is allocated only when there are records; pNaptr otherwise stays NULL, which
    // expired and sendCnf both test for. The entry owns the copy until DNS_deleteCacheEntry or
    // clearCache frees it.
    if (pCnf->naptr.count > 0) {
      slot->pNaptr = static_cast<DnsNaptrBlock *>(g_malloc(sizeof(DnsNaptrBlock)));
      *slot->pNaptr = pCnf->naptr;
      memcpy(slot->naptrTtl, pCnf->naptrTtl, sizeof slot->naptrTtl);
    }
  }
  yv_log_print(pData->pLog, 7, "Stored cache entry \"%s\"", key);
}

// A cached error is answered as a rejection, just as if the server had given it now.
void answerFromCache(FsmContext *ctx, const DnsCacheEntry &e, const DnsHostByNameReq &req)
{
  if (e.error == DNS_ERR_OK)
    sendCnf(ctx, req, e.addrs, e.count, e.pNaptr);
  else
    sendRej(ctx, req.requester, req.queryId, e.error);
}

// ---- look-ups

int findSlot(FsmContext *ctx, DnsPriv *pData, uint32_t serial)
{
  // The sender's index picks the slot, and the serial shows that the answer belongs to the look-up
  // the slot holds now. If slot 3 has since moved from serial 7 to serial 8, a late answer with 7
  // gives -1. Abandoned slots do match, so that the caller can free them.
  int k = ctx->srcInd;
  if (ctx->srcSpec != FSMSPEC_DNSC || k < 0 || k >= pData->clientCount ||
      pData->slots[k].state == DNS_SLOT_FREE || pData->slots[k].serial != serial)
    return -1;
  return k;
}

// Counts the clients still working on a look-up. Abandoned slots are left out, and so is the
// caller's own slot if it was freed beforehand.
int outstanding(const DnsPriv *pData, uint32_t serial)
{
  int n = 0;
  for (int k = 0; k < pData->clientCount; k++)
    n += pData->slots[k].state == DNS_SLOT_ACTIVE && pData->slots[k].serial == serial;
  return n;
}

// The clients are not told to stop. Their slots stay taken, so no new look-up is given to them
// until their own answer arrives and frees the slot.
void abandon(DnsPriv *pData, uint32_t serial)
{
  for (int k = 0; k < pData->clientCount; k++)
    if (pData->slots[k].state == DNS_SLOT_ACTIVE && pData->slots[k].serial == serial)
      pData->slots[k].state = DNS_SLOT_ABANDONED;
}

// Every look-up still waiting is answered before its clients are reconfigured or stopped.
void rejectPending(FsmContext *ctx, DnsPriv *pData)
{
  // A look-up sent to three servers holds three slots with one serial. Rejecting at the first and
  // abandoning the rest gives its requester one rejection instead of three. All slots end up free,
  // so findSlot turns away answers that arrive later.
  for (int k = 0; k < pData->clientCount; k++) {
    DnsClientSlot &s = pData->slots[k];
    if (s.state == DNS_SLOT_ACTIVE) {
      sendRej(ctx, s.req.requester, s.req.queryId, DNS_ERR_NO_RESPONSE);
      abandon(pData, s.serial);
    }
    s.state = DNS_SLOT_FREE;
  }
}

void forEachClient(FsmContext *ctx, DnsPriv *pData, uint32_t msgId)
{
  for (int k = 0; k < pData->clientCount; k++)
    fsm_sendMsg(ctx, msgId, FSMSPEC_DNSC, k, nullptr);
}

} // namespace

// With the domain "Example.com", "Host" becomes "host.example.com". A name that has a dot
// anywhere, even just a trailing one, is left without the domain.
void dnsNormaliseName(const char *pName, const char *pDomain, char *pOut, size_t size)
{
  if (!strchr(pName, '.') && pDomain && pDomain[0]) {
    // snprintf returns the length the full text would need, so a value of size or more means it
    // was cut. The bare name is then used instead of half a domain.
    if (static_cast<size_t>(snprintf(pOut, size, "%s.%s", pName, pDomain)) >= size) {
      yv_log_print(yv_log_getModule("dns"), 4, "W Cannot add domain due to limited buffer size");
      g_strlcpy(pOut, pName, size);
    }
  } else {
    g_strlcpy(pOut, pName, size);
  }
  // g_ascii_tolower ignores the locale, so a key comes out the same on any system.
  for (char *p = pOut; *p; p++)
    *p = g_ascii_tolower(*p);
}

// The client count is held between 0 and DNS_NUM_CLIENTS because the loops over clients use it as
// the bound for slots[].
void DNS_init(FsmContext *ctx, DnsPriv *pData)
{
  pData->pLog = yv_log_getModule("dns");
  pData->owner = FsmAddr{FSM_SPEC_NONE, -1};
  pData->clientCount = fsm_getNumInd(FSMSPEC_DNSC);
  if (pData->clientCount < 0)
    pData->clientCount = 0;
  if (pData->clientCount > DNS_NUM_CLIENTS)
    pData->clientCount = DNS_NUM_CLIENTS;
  (void)ctx;
}

// The cache entries own heap blocks for their NAPTR records, which are freed here.
void DNS_destruct(FsmContext *ctx, DnsPriv *pData)
{
  (void)ctx;
  clearCache(pData);
}

void DNS_Common_ignore(FsmContext *, DnsPriv *, void *) {}

// Checks the configuration, stores it and passes it to the clients. The owner gets its
// confirmation or rejection later from countConfigAnswer, or at once from here when the
// configuration is refused or no client could be asked.
void DNS_Idle_doDNSConfigReq(FsmContext *ctx, DnsPriv *pData, void *)
{
  // Pending look-ups and cached answers belong to the old servers, and the cache keys were built
  // with the old search domain, so both go before anything is replaced.
  rejectPending(ctx, pData);
  clearCache(pData);
  pData->owner = FsmAddr{ctx->srcSpec, ctx->srcInd};
  pData->cfgOk = pData->cfgBad = 0;
  pData->cfgAsked = 0;
  SpecDesc *pDesc = sys_getSpecDesc(ctx->pRuntime, FSMSPEC_DNS);
  uint16_t trace = pDesc ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
  // The trace flags are read again at each configuration. Bit 0x0002 takes precedence and gives
  // level 7, 0x0001 alone gives 6, and neither gives 4.
  yv_log_setLevel(pData->pLog, (trace & 0x0002) ? 7 : (trace & 0x0001) ? 6 : 4);

  const DnsConfig *cfg = payload<DnsConfig>(ctx->pMsg);
  // Stays NULL while the configuration is good. The order of the tests matters: the server loop
  // below runs only once the count is known to lie between 1 and DNS_MAX_SERVERS.
  const char *problem = nullptr;
  if (!cfg)
    problem = "E Bad DNS configuration";
  else if (cfg->serverCount > DNS_MAX_SERVERS)
    problem = "E Too many DNS servers defined";
  else if (cfg->serverCount <= 0)
    problem = "E No DNS server defined";
  else if (strnlen(cfg->searchDomain, sizeof cfg->searchDomain) >= sizeof cfg->searchDomain)
    problem = "E Bad search domain";
  for (int i = 0; !problem && i < cfg->serverCount; i++)
    if (cfg->servers[i].type == NETADDR_TYPE_UNSET || NetAddr_getIpPort(&cfg->servers[i]) <= 0)
      problem = "E Bad DNS server address";
  if (problem) {
    // Without a usable server nothing could ever be answered: refuse at once.
    yv_log_print(pData->pLog, 3, "%s", problem);
    // With cfg zeroed no server is left from an earlier configuration. As cfgAsked is already 0,
    // client answers still on their way are ignored.
    memset(&pData->cfg, 0, sizeof pData->cfg);
    fsm_sendMsg(ctx, DNS_Config_Rej, pData->owner.specId, pData->owner.ind, nullptr);
    fsm_sendQuickSelfMsg(ctx, DNS_Config_Bad, nullptr);
    return;
  }
  pData->cfg = *cfg;
  pData->cfgRound++;
  for (int k = 0; k < pData->clientCount; k++) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnscConfig));
    if (!pBuf)
      continue;
    auto *c = static_cast<DnscConfig *>(MsgBuf_getData(pBuf));
    memset(c, 0, sizeof *c);
    g_strlcpy(c->searchDomain, cfg->searchDomain, sizeof c->searchDomain);
    c->dscp = cfg->dscp;
    c->protocol = cfg->protocol;
    // Every client gets a local port of its own: client 0 uses 10000, client 3 uses 10003.
    c->localPort = DNS_LOCAL_PORT_BASE + k;
    // A late answer of an older round is not counted.
    c->round = pData->cfgRound;
    // Only clients that were really sent the request are counted, since countConfigAnswer waits
    // for exactly this many answers.
    if (fsm_sendMsg(ctx, DNSC_Config_Req, FSMSPEC_DNSC, k, pBuf))
      pData->cfgAsked++;
  }
  // With nobody asked no answer would ever come to finish the configuration, so it is rejected
  // here.
  if (pData->cfgAsked == 0) {
    fsm_sendMsg(ctx, DNS_Config_Rej, pData->owner.specId, pData->owner.ind, nullptr);
    fsm_sendQuickSelfMsg(ctx, DNS_Config_Bad, nullptr);
  }
}

// A new request during configuration starts over. A valid one raises cfgRound and a refused one
// leaves cfgAsked at 0, so answers to the earlier request are dropped either way.
void DNS_Configuring_doDNSConfigReq(FsmContext *ctx, DnsPriv *pData, void *pMsg)
{
  DNS_Idle_doDNSConfigReq(ctx, pData, pMsg);
}

namespace
{

// Collects the clients' answers and reports once the last one is in. With four clients asked,
// three confirmations and one rejection make the whole configuration rejected.
void countConfigAnswer(FsmContext *ctx, DnsPriv *pData, bool ok)
{
  const uint32_t *round = payload<uint32_t>(ctx->pMsg);
  if (!round || *round != pData->cfgRound || pData->cfgAsked == 0)
    return;
  (ok ? pData->cfgOk : pData->cfgBad)++;
  if (pData->cfgOk + pData->cfgBad < pData->cfgAsked)
    return;
  bool good = pData->cfgBad == 0;
  // Setting this to 0 closes the round: a further answer with the same number is ignored, and the
  // owner is told only once.
  pData->cfgAsked = 0;
  fsm_sendMsg(ctx, good ? DNS_Config_Cnf : DNS_Config_Rej, pData->owner.specId, pData->owner.ind,
              nullptr);
  fsm_sendQuickSelfMsg(ctx, good ? DNS_Config_Ok : DNS_Config_Bad, nullptr);
}

} // namespace

void DNS_Common_doDNSCConfigCnf(FsmContext *ctx, DnsPriv *pData, void *)
{
  countConfigAnswer(ctx, pData, true);
}

void DNS_Common_doDNSCConfigRej(FsmContext *ctx, DnsPriv *pData, void *)
{
  countConfigAnswer(ctx, pData, false);
}

// Refuses without looking at the cache or the clients. The answer goes to the sender, with query
// id -1 when the payload is too short to hold one.
void DNS_Common_doDNSHostByNameReq(FsmContext *ctx, DnsPriv *, void *)
{
  const DnsHostByNameReq *req = payload<DnsHostByNameReq>(ctx->pMsg);
  FsmAddr from{ctx->srcSpec, ctx->srcInd};
  sendRej(ctx, from, req ? req->queryId : -1, DNS_ERR_REFUSED);
}

// Answers from the cache when it can, and otherwise sends the look-up to one free client per
// configured server. The answers come back through the two DNSINT handlers.
void DNS_Ready_doDNSHostByNameReq(FsmContext *ctx, DnsPriv *pData, void *)
{
  const DnsHostByNameReq *in = payload<DnsHostByNameReq>(ctx->pMsg);
  FsmAddr from{ctx->srcSpec, ctx->srcInd};
  if (!in) {
    sendRej(ctx, from, -1, DNS_ERR_UNKNOWN);
    return;
  }
  DnsHostByNameReq req = *in;
  // Answers go to the sender, whatever the record says.
  req.requester = from;
  // The name is a fixed array that may arrive without a terminator, and the string functions used
  // later need one.
  if (strnlen(req.name, sizeof req.name) >= sizeof req.name) {
    sendRej(ctx, from, req.queryId, DNS_ERR_INVALID_NAME);
    return;
  }
  yv_log_print(pData->pLog, 7, "DNS_Ready_doDNSHostByNameReq (cookie %d)for: %s", req.queryId,
               req.name);
  if (!req.name[0]) {
    yv_log_print(pData->pLog, 4, "W Rejecting attempt from %s to resolve empty hostname",
                 specName(from));
    sendRej(ctx, from, req.queryId, DNS_ERR_INVALID_NAME);
    return;
  }
  if (DnsCacheEntry *e = DNS_lookupCache(pData, req)) {
    answerFromCache(ctx, *e, req);
    return;
  }
  // All clients working on this look-up share the serial, which lets abandon and outstanding find
  // them as a group.
  uint32_t serial = ++pData->serial;
  int asked = 0;
  // Servers are taken in configured order. When free clients run out the remaining servers are not
  // asked: with two servers and one free client only the first is.
  for (int s = 0; s < pData->cfg.serverCount; s++) {
    int k = 0;
    while (k < pData->clientCount && pData->slots[k].state != DNS_SLOT_FREE)
      k++;
    if (k == pData->clientCount)
      break;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsIntHostByNameReq));
    if (!pBuf)
      break;
    auto *r = static_cast<DnsIntHostByNameReq *>(MsgBuf_getData(pBuf));
    r->req = req;
    NetAddr_copy(&r->server, &pData->cfg.servers[s]);
    r->serial = serial;
    if (!fsm_sendMsg(ctx, DNSINT_HostByName_Req, FSMSPEC_DNSC, k, pBuf))
      continue;
    // The slot is taken only after the send succeeded. After a failed send it stays free, and the
    // next server tries the same client.
    pData->slots[k].state = DNS_SLOT_ACTIVE;
    pData->slots[k].serial = serial;
    pData->slots[k].req = req;
    asked++;
  }
  if (asked == 0) {
    yv_log_print(pData->pLog, 3, "E Unable to allocate Client FSM");
    sendRej(ctx, from, req.queryId, DNS_ERR_OUT_OF_CLIENTS);
  }
}

void DNS_Common_doDNSINTHostByNameCnf(FsmContext *ctx, DnsPriv *pData, void *)
{
  const DnsIntHostByNameCnf *c = payload<DnsIntHostByNameCnf>(ctx->pMsg);
  int k = c ? findSlot(ctx, pData, c->serial) : -1;
  if (k < 0) {
    yv_log_print(pData->pLog, 7,
                 "DNS_Ready_doDNSINTHostByNameCnf QueryId, wrong or already released");
    return;
  }
  DnsClientSlot &s = pData->slots[k];
  bool active = s.state == DNS_SLOT_ACTIVE;
  // The client has finished, so its slot becomes free even if the look-up was already answered
  // through another server.
  s.state = DNS_SLOT_FREE;
  if (!active)
    return; // another server answered first
  DnsHostByNameReq req = s.req;
  // Freeing the slot changed only its state, so its serial is still valid here. The other clients
  // of the look-up can no longer cause a second answer.
  abandon(pData, s.serial);
  // Another look-up for the same name may have filled the cache in the meantime. A positive entry
  // is used as it stands; a cached error gives way to the answer just received.
  if (DnsCacheEntry *e = DNS_lookupCache(pData, req)) {
    if (e->error == DNS_ERR_OK) {
      answerFromCache(ctx, *e, req);
      return;
    }
    DNS_deleteCacheEntry(pData, *e);
  }
  // The counts are corrected in a copy before they serve as loop bounds; one that is out of range
  // drops that list entirely.
  DnsIntHostByNameCnf cnf = *c;
  if (cnf.hits < 0 || cnf.hits > DNS_MAX_ADDRS)
    cnf.hits = 0;
  if (cnf.naptr.count < 0 || cnf.naptr.count > DNS_MAX_RECORDS)
    cnf.naptr.count = 0;
  // An answer kept out of the cache for a zero TTL still reaches the requester below.
  DNS_addToCache(pData, req, &cnf, DNS_ERR_OK);
  sendCnf(ctx, req, cnf.addrs, cnf.hits, &cnf.naptr);
}

// A rejection decides nothing while another server may still answer. Only the last one ends the
// look-up, and its error is the one cached and reported.
void DNS_Common_doDNSINTHostByNameRej(FsmContext *ctx, DnsPriv *pData, void *)
{
  const DnsIntHostByNameRej *r = payload<DnsIntHostByNameRej>(ctx->pMsg);
  int k = r ? findSlot(ctx, pData, r->serial) : -1;
  if (k < 0) {
    yv_log_print(pData->pLog, 7,
                 "DNS_Ready_doDNSINTHostByNameRej QueryId, wrong or already released");
    return;
  }
  DnsClientSlot &s = pData->slots[k];
  bool active = s.state == DNS_SLOT_ACTIVE;
  s.state = DNS_SLOT_FREE;
  if (!active)
    return;
  // This client's slot was freed above and is not counted. With three servers the rejections see
  // 2, 1 and 0 others, and only the third goes on.
  int more = outstanding(pData, s.serial);
  if (more > 0) {
    yv_log_print(pData->pLog, 7,
                 "Still outstanding DNS requests (%d more), so ignoring the DNSINTHostByNameRej",
                 more);
    return;
  }
  DnsHostByNameReq req = s.req;
  if (DnsCacheEntry *e = DNS_lookupCache(pData, req); e && e->error == DNS_ERR_OK) {
    answerFromCache(ctx, *e, req);
    return;
  }
  DnsError error = r->rej.error;
  // Stored with DNS_ERR_OK, the failure would later be served from the cache as a positive answer
  // without addresses.
  if (error == DNS_ERR_OK) {
    yv_log_print(pData->pLog, 4, "W DNS HostByName rejected, but OK cause, setting err to UNKNOWN");
    error = DNS_ERR_UNKNOWN;
  }
  // Silence says nothing about the name, so nothing is stored and the next look-up asks the
  // servers again.
  if (error == DNS_ERR_NO_RESPONSE)
    yv_log_print(pData->pLog, 4,
                 "W DNS HostByName rejected due to no response from DNS server/s, not caching");
  else
    DNS_addToCache(pData, req, nullptr, error);
  yv_log_print(pData->pLog, 7,
               "DNSINTHostByNameRej: last search with cookie %d has failed.  Giving up",
               req.queryId);
  sendRej(ctx, req.requester, req.queryId, error);
}

// Answers waiting requesters first, then passes the request to the clients. The owner is confirmed
// when the last client has answered, or at once when there are no clients.
void DNS_Common_doDNSForceToIdleReq(FsmContext *ctx, DnsPriv *pData, void *)
{
  rejectPending(ctx, pData);
  pData->forceIdleAnswers = 0;
  pData->owner = FsmAddr{ctx->srcSpec, ctx->srcInd};
  forEachClient(ctx, pData, DNS_Force_To_Idle_Req);
  if (pData->clientCount == 0) {
    fsm_sendMsg(ctx, DNS_Force_To_Idle_Cnf, pData->owner.specId, pData->owner.ind, nullptr);
    fsm_setStateJob(ctx, DNS_Idle);
  }
}

// Counts the clients' confirmations; the last one confirms to the owner and moves the service to
// idle.
void DNS_Common_doDNSForceToIdleCnf(FsmContext *ctx, DnsPriv *pData, void *)
{
  if (++pData->forceIdleAnswers < pData->clientCount)
    return;
  pData->forceIdleAnswers = 0;
  fsm_sendMsg(ctx, DNS_Force_To_Idle_Cnf, pData->owner.specId, pData->owner.ind, nullptr);
  fsm_setStateJob(ctx, DNS_Idle);
}

void DNS_Common_forwardToClients(FsmContext *ctx, DnsPriv *pData, void *)
{
  forEachClient(ctx, pData, ctx->msgId);
}

void DNS_Common_doStatusDump(FsmContext *ctx, DnsPriv *pData, void *)
{
  (void)ctx;
  char text[NETADDR_STRLEN];
  printf("DNS config:\n");
  for (int i = 0; i < DNS_MAX_SERVERS; i++) {
    if (i < pData->cfg.serverCount) {
      NetAddr_toString(&pData->cfg.servers[i], text, sizeof text, true);
      printf("Server %d: %s\n", i, text);
    } else {
      printf("Server %d: Not configured\n", i);
    }
  }
  printf("Search Domain: %s\n", pData->cfg.searchDomain);
  printf("DSCP value: %d\n", pData->cfg.dscp);
  printf("Protocol: %s\n", pData->cfg.protocol == DNS_PROTO_IPV4   ? "IPv4"
                           : pData->cfg.protocol == DNS_PROTO_IPV6 ? "IPv6"
                                                                   : "Both");
  printf("DNS cache:\n");
  for (const auto &e : pData->cache) {
    if (!e.used)
      continue;
    printf(" %s (Age: %d) => ", e.name, static_cast<int>(ageSecs(e)));
    if (e.error != DNS_ERR_OK)
      printf("ERR: %d (%s)", e.error, DNS_errorText(e.error));
    // A negative entry has a count of 0, so nothing follows its error text. The TTLs are printed
    // as received, to be read against the age at the start of the line.
    for (int i = 0; i < e.count; i++) {
      NetAddr_toString(&e.addrs[i], text, sizeof text, true);
      printf("%s (TTL: %d), ", text, static_cast<int>(e.addrTtl[i]));
    }
    printf("\n");
  }
  fflush(stdout);
}
