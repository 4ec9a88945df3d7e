// The DNS resolver process: configures the DNS client with the machine's DNS servers and
// resolves the configured server names (TLS SRV, TCP SRV, then A; TURN by SRV then A),
// answering from an SRV list file when the name names one.
#include <cstdio>
#include <cstring>
#include <string>

#include "dnsresolver_fsmtab.h"
#include "dnsresolverpriv.h"
#include "resolvconf.h"

namespace
{

const char *const kSrvListName = "srv_list.txt";
const char *const kPrefixTcp = "_sip._tcp.";
const char *const kPrefixTls = "_sips._tcp.";
const char *const kPrefixTurn = "_turn._udp.";

// Views the message data as a T, or gives null when there is no buffer or it is smaller than T.
// The pointer leads into the message itself, so callers copy what they need to keep.
template <typename T> const T *payload(MsgBuf *pMsg)
{
  return pMsg && pMsg->size >= sizeof(T) ? static_cast<const T *>(MsgBuf_getData(pMsg)) : nullptr;
}

// Without an answer the message goes out with no buffer, which is how rejections and plain
// confirmations are sent.
void sendTo(FsmContext *ctx, FsmAddr to, uint32_t msgId, const DnsResolverAnswer *pAnswer)
{
  MsgBuf *pBuf = nullptr;
  if (pAnswer) {
    pBuf = fsm_getBuf(ctx, sizeof(DnsResolverAnswer));
    if (!pBuf)
      return;
    memcpy(MsgBuf_getData(pBuf), pAnswer, sizeof *pAnswer);
  }
  fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
}

// Answers the process recorded in p->requester by the Idle handlers, not the sender of the message
// at hand. bTurn picks the message that matches the kind of request.
void reject(FsmContext *ctx, DnsResolverPriv *p, bool bTurn)
{
  sendTo(ctx, p->requester, bTurn ? DNSRESOLVER_Turn_HostByName_Rej : DNSRESOLVER_HostByName_Rej,
         nullptr);
}

// Matches the file name anywhere in the string, so "/tmp/srv_list.txt" counts as a list and
// "sip.example.org" goes to DNS.
bool namesSrvList(const char *pName)
{
  return strstr(pName, kSrvListName) != nullptr;
}

// The name is the file's path.
void answerFromSrvList(FsmContext *ctx, DnsResolverPriv *p, const char *pPath)
{
  DnsResolverAnswer answer;
  int lines = dnsResolverReadSrvList(pPath, &answer);
  yv_log_print(p->pLog, 7, "dnsresolver: SRV list '%s': %d lines, %d addresses", pPath, lines,
               answer.count);
  // The line count decides, not the number of addresses: zero or a negative count is a rejection.
  if (lines <= 0)
    sendTo(ctx, p->requester, DNSRESOLVER_HostByName_Rej, nullptr);
  else
    sendTo(ctx, p->requester, DNSRESOLVER_HostByName_Cnf, &answer);
}

bool sendDnsQuery(FsmContext *ctx, DnsResolverPriv *p, const char *pName, uint16_t type,
                  int32_t queryId)
{
  // Remembered so that the reply can be matched: the reply handlers ignore a confirmation or
  // rejection with any other id.
  p->queryId = queryId;
  return DNS_sendHostByNameReq(ctx, p->dnsAddr, queryId, pName, type);
}

// The SRV name of the stored name for a prefix; false when it would not fit.
bool srvName(const DnsResolverPriv *p, const char *pPrefix, char *pOut)
{
  // A name that already carries the prefix is used as it stands, so "_sip._tcp.example.org" does
  // not get it twice. snprintf() returns the length it needed, so a result of DNS_NAME_SIZE or
  // more means the name was cut.
  if (strncmp(p->name, pPrefix, strlen(pPrefix)) == 0)
    return static_cast<size_t>(snprintf(pOut, DNS_NAME_SIZE, "%s", p->name)) < DNS_NAME_SIZE;
  return static_cast<size_t>(snprintf(pOut, DNS_NAME_SIZE, "%s%s", pPrefix, p->name)) <
         DNS_NAME_SIZE;
}

// Declared ahead because sendSrvQuery() goes on to the same next step as a rejected query when it
// cannot send one.
void dnsresolver_Ready_doDNSHostByNameRej(FsmContext *ctx, DnsResolverPriv *p);

// Picks prefix and query id for the current step. The first query of a TURN look-up uses the TURN
// prefix; otherwise the transport decides, and whatever is not TCP is asked as TLS. bRepeat is
// true when the query follows a failed SRV step.
void sendSrvQuery(FsmContext *ctx, DnsResolverPriv *p, bool bRepeat)
{
  char name[DNS_NAME_SIZE];
  bool fits;
  int32_t id;
  if (p->bTurn && !bRepeat) {
    fits = srvName(p, kPrefixTurn, name);
    id = DNSRESOLVER_QID_OTHER;
  } else if (p->transport != DNSRESOLVER_TRANSPORT_TCP) {
    fits = srvName(p, kPrefixTls, name);
    id = DNSRESOLVER_QID_TLS_SRV;
  } else {
    fits = srvName(p, kPrefixTcp, name);
    id = DNSRESOLVER_QID_TCP_SRV;
  }
  yv_log_print(p->pLog, 7, "DNSRESOLVER SRV Query for %s", name);
  // A name too long for its prefix has no SRV records to find: on to the next step.
  if (!fits || !sendDnsQuery(ctx, p, name, DNS_QTYPE_SRV, id))
    dnsresolver_Ready_doDNSHostByNameRej(ctx, p);
}

// Chooses the step after a failed SRV query. With fall-back, TLS SRV is followed by TCP SRV and
// then by the address query; without it, the address query comes next. Setting the transport to
// TCP also ends the fall-back, as the condition fails the second time.
void dnsresolver_Ready_doDNSHostByNameRej(FsmContext *ctx, DnsResolverPriv *p)
{
  if (p->bFallback && p->transport != DNSRESOLVER_TRANSPORT_TCP) {
    p->transport = DNSRESOLVER_TRANSPORT_TCP;
    fsm_sendQuickSelfMsg(ctx, DNSRESOLVER_SrvQueryLookup_Reg, nullptr);
  } else {
    fsm_sendQuickSelfMsg(ctx, DNSRESOLVER_AQueryLookup_Reg, nullptr);
  }
}

// Empties the queue, oldest first, and refuses each entry. A waiting configuration is answered to
// its own sender, while look-ups are answered to the requester.
void rejectQueue(FsmContext *ctx, DnsResolverPriv *p)
{
  DnsResolverWaiting w;
  while (msgring_pop(&w, &p->queue)) {
    if (w.kind == DNSRESOLVER_WAIT_CONFIG)
      sendTo(ctx, w.sender, DNS_Config_Rej, nullptr);
    else
      reject(ctx, p, w.kind == DNSRESOLVER_WAIT_TURN);
  }
}

// The oldest waiting request goes to the process itself, to start in Ready.
void nextQueued(FsmContext *ctx, DnsResolverPriv *p)
{
  DnsResolverWaiting w;
  if (!msgring_pop(&w, &p->queue))
    return;
  // Turns the stored kind back into the message that was queued, so the request runs through its
  // normal handler as if it had just arrived.
  uint32_t msgId = w.kind == DNSRESOLVER_WAIT_CONFIG ? DNSRESOLVER_Config_Req
                   : w.kind == DNSRESOLVER_WAIT_TURN ? DNSRESOLVER_Turn_HostByName_Reg
                                                     : DNSRESOLVER_HostByName_Reg;
  // The sender matters here because the configuration handler takes the requester from the message
  // source; sent as the process's own message, the answer would come back to the resolver itself.
  if (w.kind == DNSRESOLVER_WAIT_CONFIG) {
    // Sent on behalf of its own sender, whom it then answers.
    MsgBuf *pBuf = w.bHasConfig ? sys_getBuf(w.sender, sizeof(DnsResolverConfig)) : nullptr;
    if (pBuf)
      memcpy(MsgBuf_getData(pBuf), &w.config, sizeof w.config);
    sys_sendFarMsg(msgId, ctx->specId, ctx->ind, w.sender.specId, w.sender.ind, pBuf);
    return;
  }
  // A look-up can be sent from the process itself: its Ready handler does not read the source,
  // since answers go to the stored requester.
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsResolverReq));
  if (!pBuf)
    return;
  memcpy(MsgBuf_getData(pBuf), &w.req, sizeof w.req);
  fsm_sendMsg(ctx, msgId, ctx->specId, ctx->ind, pBuf);
}

// The machine's DNS servers, and its domain, from the resolver configuration into pCfg.
void dnsresolver_get_dns_addr(const DnsResolverPriv *p, DnsConfig *pCfg)
{
  // A path in the configuration replaces the system's default file.
  std::string path =
      p->config.resolvConfPath[0] ? p->config.resolvConfPath : netinfo::kResolverConfigPath;
  // Values outside 1 to 65535, such as the 0 of an unset field, fall back to the standard DNS port
  // 53.
  int port = p->config.dnsPort > 0 && p->config.dnsPort <= 65535 ? p->config.dnsPort : 53;
  netinfo::ResolverConfig rc;
  std::string error;
  if (!netinfo::read_resolver_config(path, &rc, &error))
    yv_log_warning(p->pLog, "%s: reading %s failed: %s", "dnsresolver_get_dns_addr", path.c_str(),
                   error.c_str());
  for (const std::string &s : rc.servers) {
    if (pCfg->serverCount == DNS_MAX_SERVERS)
      break;
    // An entry that does not parse leaves the count alone, so the next one reuses its slot and the
    // list has no gaps.
    if (NetAddr_initFromString(&pCfg->servers[pCfg->serverCount], s.c_str(), port, NET_PROTO_UDP))
      pCfg->serverCount++;
  }
  // The DNS client completes short names with the machine's domain.
  if (rc.domain.size() < sizeof pCfg->searchDomain)
    g_strlcpy(pCfg->searchDomain, rc.domain.c_str(), sizeof pCfg->searchDomain);
}

// Reads the machine's servers and sends them to the DNS client; its confirmation or rejection
// arrives later as a message of its own. A request without a full configuration keeps the one
// already stored, so it acts as a re-read of the resolver file.
void configure(FsmContext *ctx, DnsResolverPriv *p)
{
  if (const DnsResolverConfig *c = payload<DnsResolverConfig>(ctx->pMsg)) {
    p->config = *c;
    // The path comes from another process, so its end is enforced before it is used as a string.
    p->config.resolvConfPath[sizeof p->config.resolvConfPath - 1] = '\0';
  }
  DnsConfig cfg;
  // The server count must start at 0, because dnsresolver_get_dns_addr() appends to the list.
  memset(&cfg, 0, sizeof cfg);
  dnsresolver_get_dns_addr(p, &cfg);
  cfg.dscp = 0;
  cfg.protocol = DNS_PROTO_IPV4;
  yv_log_print(p->pLog, 4, "Sending config to DNS. Found %d DNS servers", cfg.serverCount);
  for (int i = 0; i < cfg.serverCount; i++) {
    char text[NETADDR_STRLEN];
    NetAddr_toString(&cfg.servers[i], text, sizeof text, true);
    yv_log_print(p->pLog, 4, "DNS server %d: %s", i + 1, text);
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof cfg);
  if (!pBuf)
    return;
  memcpy(MsgBuf_getData(pBuf), &cfg, sizeof cfg);
  fsm_sendMsg(ctx, DNS_Config_Req, p->dnsAddr.specId, p->dnsAddr.ind, pBuf);
}

// Copies a look-up request out of the message and returns pCopy, or null when the message is too
// short to hold a name. A message that ends before the full structure is accepted and the rest
// stays zero; a longer one is cut to the structure's size. The name is terminated in the copy, so
// the callers can treat it as a string.
const DnsResolverReq *lookupRequest(MsgBuf *pMsg, DnsResolverReq *pCopy)
{
  memset(pCopy, 0, sizeof *pCopy);
  if (!pMsg || pMsg->size < DNS_NAME_SIZE)
    return nullptr;
  memcpy(pCopy, MsgBuf_getData(pMsg), pMsg->size < sizeof *pCopy ? pMsg->size : sizeof *pCopy);
  pCopy->name[sizeof pCopy->name - 1] = '\0';
  return pCopy;
}

} // namespace

void dnsresolver_init(FsmContext *, DnsResolverPriv *pData)
{
  pData->pLog = yv_log_getModule("dnsresolver");
  // No requester is known until a message arrives in Idle, and -1 marks that no look-up has set a
  // transport yet.
  pData->requester = FsmAddr{FSM_SPEC_NONE, -1};
  pData->dnsAddr = FsmAddr{FSMSPEC_DNS, 0};
  pData->transport = -1;
  msgring_init(&pData->queue);
}

void dnsresolver_destruct(FsmContext *, DnsResolverPriv *pData)
{
  msgring_free(&pData->queue);
}

// Makes the sender the requester for this and later answers, sets the log level and starts the
// configuration.
void dnsresolver_Idle_doDNSRESOLVERConfigReq(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  pData->requester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  SpecDesc *pDesc = sys_getSpecDesc(ctx->pRuntime, FSMSPEC_dnsresolver);
  uint16_t trace = pDesc ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
  // The higher trace bit wins: 0x0002 gives level 7 even with 0x0001 set, 0x0001 alone gives 6,
  // and no bit, or no descriptor, gives 4.
  yv_log_setLevel(pData->pLog, (trace & 0x0002) ? 7 : (trace & 0x0001) ? 6 : 4);
  configure(ctx, pData);
}

// Before configuration there is no DNS server to ask, so a name that points to an SRV list file
// can be answered and anything else is rejected.
void dnsresolver_Idle_doDNSRESOLVERHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  pData->requester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  DnsResolverReq req;
  if (lookupRequest(ctx->pMsg, &req) && namesSrvList(req.name))
    answerFromSrvList(ctx, pData, req.name);
  else
    reject(ctx, pData, false);
}

// TURN names are not read from SRV lists, so in Idle there is nothing to answer them from.
void dnsresolver_Idle_doDNSRESOLVERTurnHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                     void *)
{
  pData->requester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  reject(ctx, pData, true);
}

// Reports success first and then starts the oldest request that arrived during configuration. The
// others follow one at a time, as each finished look-up starts the next.
void dnsresolver_Configuring_doDNSConfigCnf(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  sendTo(ctx, pData->requester, DNS_Config_Cnf, nullptr);
  nextQueued(ctx, pData);
}

// Without an accepted configuration the waiting requests could not be served, so they are refused
// here instead of being left in the queue.
void dnsresolver_Configuring_doDNSConfigRej(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  yv_log_warning(pData->pLog, "dnsresolver: the DNS client refused the configuration");
  sendTo(ctx, pData->requester, DNS_Config_Rej, nullptr);
  rejectQueue(ctx, pData);
}

// Starts a look-up: stores the name and the transport plan, then sends itself the message for the
// first SRV query. A name with a list file is answered on the spot.
void dnsresolver_Ready_doDNSRESOLVERHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  DnsResolverReq req;
  if (!lookupRequest(ctx->pMsg, &req)) {
    reject(ctx, pData, false);
    return;
  }
  yv_log_print(pData->pLog, 7, "dnsresolver: looking up '%s'", req.name);
  if (namesSrvList(req.name)) {
    answerFromSrvList(ctx, pData, req.name);
    // No DNS reply will follow to start the next request, so it is started here.
    nextQueued(ctx, pData);
    return;
  }
  // Kept for the later steps: the SRV query for the other transport and the address query both
  // start again from this name.
  g_strlcpy(pData->name, req.name, sizeof pData->name);
  pData->bTurn = 0;
  // Automatic starts with TLS and may fall back to TCP. TLS alone does not try TCP, and any other
  // value means TCP without fall-back.
  switch (req.type) {
  case DNSRESOLVER_TYPE_AUTO:
    pData->bFallback = 1;
    pData->transport = DNSRESOLVER_TRANSPORT_TLS;
    break;
  case DNSRESOLVER_TYPE_TLS:
    pData->bFallback = 0;
    pData->transport = DNSRESOLVER_TRANSPORT_TLS;
    break;
  default:
    pData->bFallback = 0;
    pData->transport = DNSRESOLVER_TRANSPORT_TCP;
    break;
  }
  fsm_sendQuickSelfMsg(ctx, DNSRESOLVER_SrvQueryLookup_Reg, nullptr);
}

// Like the look-up above but without fall-back, so a failed TURN SRV query leads straight to the
// address query. bTurn stays set until the next look-up and selects the TURN answer messages.
void dnsresolver_Ready_doDNSRESOLVERTurnHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                      void *)
{
  DnsResolverReq req;
  if (!lookupRequest(ctx->pMsg, &req)) {
    reject(ctx, pData, true);
    return;
  }
  yv_log_print(pData->pLog, 7, "dnsresolver: looking for turn server '%s'", req.name);
  g_strlcpy(pData->name, req.name, sizeof pData->name);
  pData->bFallback = 0;
  pData->transport = DNSRESOLVER_TRANSPORT_TURN;
  pData->bTurn = 1;
  fsm_sendQuickSelfMsg(ctx, DNSRESOLVER_SrvQueryLookup_Reg, nullptr);
}

void dnsresolver_Ready_doDNSRESOLVERSrvQueryLookupReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                      void *)
{
  yv_log_print(pData->pLog, 7, "dnsresolver SRV  looking up '%s' (transport %d)", pData->name,
               pData->transport);
  sendSrvQuery(ctx, pData, false);
}

// Reached after a failed TLS query, when the transport has been switched to TCP; the repeat flag
// makes the transport choose the prefix.
void dnsresolver_SrvQuery_doDNSRESOLVERSrvQueryLookupReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                         void *)
{
  sendSrvQuery(ctx, pData, true);
}

// Last step: asks for addresses of the plain name, without a service prefix.
void dnsresolver_SrvQuery_doDNSRESOLVERAQueryLookupReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                       void *)
{
  yv_log_print(pData->pLog, 7, "dnsresolver_SrvQuery_doDNSRESOLVER_AQueryLookup_Reg");
  yv_log_print(pData->pLog, 7, "DNSRESOLVER A-Query for %s", pData->name);
  if (!sendDnsQuery(ctx, pData, pData->name, DNS_QTYPE_ADDR, DNSRESOLVER_QID_OTHER)) {
    // With no further step to try, the look-up ends here. The state goes back to Ready before the
    // next queued request is sent, so that request is handled as a new look-up.
    fsm_setStateJob(ctx, dnsresolver_Ready);
    reject(ctx, pData, pData->bTurn);
    nextQueued(ctx, pData);
  }
}

namespace
{

// False (nothing done) when it is not the answer to the query under way.
bool answer(FsmContext *ctx, DnsResolverPriv *pData)
{
  const DnsHostByNameCnf *c = payload<DnsHostByNameCnf>(ctx->pMsg);
  // A reply to an earlier step carries another id and must not end the look-up now under way.
  if (!c || c->queryId != pData->queryId)
    return false;
  DnsResolverAnswer answer;
  memset(&answer, 0, sizeof answer);
  // The count comes from a message and indexes both address arrays, so it is held between 0 and
  // DNS_MAX_ADDRS.
  int hits = c->hits < 0 ? 0 : c->hits > DNS_MAX_ADDRS ? DNS_MAX_ADDRS : c->hits;
  yv_log_print(pData->pLog, 7, "DNSHostByNameCnf from DNS: %d hits", hits);
  for (int i = 0; i < hits; i++) {
    NetAddr_copy(&answer.addrs[i], &c->addrs[i]);
    char text[NETADDR_STRLEN];
    NetAddr_toString(&c->addrs[i], text, sizeof text, true);
    yv_log_print(pData->pLog, 7, "'%s': '%s'", "response from dns:", text);
  }
  answer.count = hits;
  sendTo(ctx, pData->requester,
         pData->bTurn ? DNSRESOLVER_Turn_HostByName_Cnf : DNSRESOLVER_HostByName_Cnf, &answer);
  nextQueued(ctx, pData);
  return true;
}

} // namespace

// A confirmation that does not match leaves the process waiting in SrvQuery for the right one.
void dnsresolver_SrvQuery_doDNSHostByNameCnf(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  if (!answer(ctx, pData))
    fsm_setStateJob(ctx, dnsresolver_SrvQuery);
}

void dnsresolver_AQuery_doDNSHostByNameCnf(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  if (!answer(ctx, pData))
    fsm_setStateJob(ctx, dnsresolver_AQuery);
}

// A rejected SRV query does not end the look-up; the shared step moves on to TCP SRV or to the
// address query. A rejection with another id is dropped.
void dnsresolver_SrvQuery_doDNSHostByNameRej(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  const DnsHostByNameRej *r = payload<DnsHostByNameRej>(ctx->pMsg);
  if (!r || r->queryId != pData->queryId)
    return;
  yv_log_print(pData->pLog, 7, "dnsresolver_Ready_doDNSHostByNameRej");
  dnsresolver_Ready_doDNSHostByNameRej(ctx, pData);
}

// The address query was the last resort, so its rejection is passed to the requester and the next
// waiting request starts. A rejection with another id keeps the process in AQuery.
void dnsresolver_AQuery_doDNSHostByNameRej(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  const DnsHostByNameRej *r = payload<DnsHostByNameRej>(ctx->pMsg);
  if (!r || r->queryId != pData->queryId) {
    fsm_setStateJob(ctx, dnsresolver_AQuery);
    return;
  }
  yv_log_print(pData->pLog, 7, "dnsresolver_AQuery_doDNSHostByNameRej");
  reject(ctx, pData, pData->bTurn);
  nextQueued(ctx, pData);
}

// Stores a request that arrives while the process is busy, copying its contents and sender by
// value so that the entry does not depend on the message buffer.
void dnsresolver_Common_queue(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  DnsResolverWaiting w;
  memset(&w, 0, sizeof w);
  w.sender = FsmAddr{ctx->srcSpec, ctx->srcInd};
  const char *state = fsm_getStateName(ctx);
  if (ctx->msgId == DNSRESOLVER_Config_Req) {
    w.kind = DNSRESOLVER_WAIT_CONFIG;
    if (const DnsResolverConfig *c = payload<DnsResolverConfig>(ctx->pMsg)) {
      w.config = *c;
      // Lets nextQueued() tell a request with a configuration from one without, which keeps the
      // stored configuration.
      w.bHasConfig = 1;
    }
  } else {
    w.kind = ctx->msgId == DNSRESOLVER_Turn_HostByName_Reg ? DNSRESOLVER_WAIT_TURN
                                                           : DNSRESOLVER_WAIT_LOOKUP;
    // Checked before queueing, so a look-up in the queue has a complete, terminated name.
    if (!lookupRequest(ctx->pMsg, &w.req)) {
      reject(ctx, pData, w.kind == DNSRESOLVER_WAIT_TURN);
      return;
    }
    // The SRV list needs no DNS: answered in every state.
    if (w.kind == DNSRESOLVER_WAIT_LOOKUP && namesSrvList(w.req.name)) {
      answerFromSrvList(ctx, pData, w.req.name);
      return;
    }
  }
  // A negative result means that the entry was not taken; otherwise it is the number of entries
  // logged below.
  int n = msgring_push(&pData->queue, &w, sizeof w);
  if (n < 0) {
    // Ten wait already: this one is refused rather than lost.
    yv_log_warning(pData->pLog, "dnsresolver_%s: queue full, request refused", state);
    // Same split as in rejectQueue(): a configuration is refused to its sender, a look-up to the
    // requester.
    if (w.kind == DNSRESOLVER_WAIT_CONFIG)
      sendTo(ctx, w.sender, DNS_Config_Rej, nullptr);
    else
      reject(ctx, pData, w.kind == DNSRESOLVER_WAIT_TURN);
    return;
  }
  yv_log_print(pData->pLog, 7,
               "dnsresolver_%s_doDNSRESOLVERHostByNameReg: DNS hostbyname request has been queued "
               "(# %d in queue)",
               state, n);
}

// A look-up while another is under way waits in the queue.
void dnsresolver_SrvQuery_doDNSRESOLVERHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                     void *pMsg)
{
  dnsresolver_Common_queue(ctx, pData, pMsg);
}

void dnsresolver_AQuery_doDNSRESOLVERHostByNameReg(FsmContext *ctx, DnsResolverPriv *pData,
                                                   void *pMsg)
{
  dnsresolver_Common_queue(ctx, pData, pMsg);
}

// Passes the request on to the DNS client; the queue is left alone until the client confirms.
void dnsresolver_Common_doDNSForceToIdleReq(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  MsgBuf *pMsg = ctx->pMsg;
  fsm_sendMsg(ctx, DNS_Force_To_Idle_Req, pData->dnsAddr.specId, pData->dnsAddr.ind, pMsg);
}

// The waiting requests are refused before the confirmation is sent, so the requester's rejections
// go out ahead of the message that ends the reset.
void dnsresolver_Common_doDNSForceToIdleCnf(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  rejectQueue(ctx, pData);
  fsm_sendMsg(ctx, DNS_Force_To_Idle_Cnf, pData->requester.specId, pData->requester.ind, ctx->pMsg);
}

// Logs a message that has no meaning in the current state and changes nothing.
void dnsresolver_Common_stray(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  yv_log_print(pData->pLog, 7, "dnsresolver: %s in state %s ignored", fsm_getMsgName(ctx->msgId),
               fsm_getStateName(ctx));
}

void dnsresolver_Common_doStatusDump(FsmContext *ctx, DnsResolverPriv *pData, void *)
{
  printf("dnsresolver state: %s, name: '%s', transport: %d, fall-back: %d, turn: %d, queued: %d\n",
         fsm_getStateName(ctx), pData->name, pData->transport, pData->bFallback, pData->bTurn,
         pData->queue.count);
  // Flushed at once, so the dump is not held back when stdout is a file or a pipe.
  fflush(stdout);
}
