// A DNS client species: one look-up at a time against the server the service gives it.
// Every sub-query (SRV, then the targets' addresses) goes out on a UDP socket of its own
// from local port 10000 + k; a silent server gets two datagrams 3 s apart.
#include <cstdio>
#include <cstring>
#include <openssl/rand.h>

#include "dnsc_fsmtab.h"
#include "dnspriv.h"
#include "netmsgs.h"
#include "sockhandler.h"
#include "socklib.h"

namespace
{

// Gives a typed view of the message's data, or nullptr when there is no message or it is shorter
// than T. A longer message passes, so handlers still have to check any variable part that follows
// the struct.
template <typename T> const T *payload(MsgBuf *pMsg)
{
  return pMsg && pMsg->size >= sizeof(T) ? static_cast<const T *>(MsgBuf_getData(pMsg)) : nullptr;
}

uint16_t randomId(void)
{
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1)
    id = static_cast<uint16_t>(g_random_int());
  return id;
}

// Returns the caller's own buffer so that the call can stand as a log argument. Two addresses in
// one log call need two buffers, or the second text would overwrite the first.
const char *addrText(const NetAddr *pAddr, char *pBuf, size_t size)
{
  NetAddr_toString(pAddr, pBuf, size, true);
  return pBuf;
}

void stopTimer(FsmContext *ctx, DnscPriv *p)
{
  if (p->timerId) {
    fsm_stopTimer(ctx, p->timerId);
    p->timerId = 0;
  }
  // Raised even when no timer runs. A timer started with generation 5 may have its expiry queued
  // when the stop makes it 6; the expiry handler then sees 5 against 6 and drops it.
  p->timerGen++; // an expiry already queued is recognised as stale
}

void startTimer(FsmContext *ctx, DnscPriv *p)
{
  // Stopping first keeps a single timer per client and gives the new one a fresh generation, which
  // has to be read after this call.
  stopTimer(ctx, p);
  p->timerId = fsm_startTimer(ctx, DNS_RETRANS_TICKS, DNS_Retrans_Timer, p->timerGen);
}

// Asks for the close and forgets the socket at once, without waiting for the confirmation. A
// listen request still unanswered is not cancelled here: its socket is closed when the
// confirmation turns up, by DNSC_Common_doNETConnectCnf.
void closeSocket(FsmContext *ctx, DnscPriv *p)
{
  if (p->bSocketOpen)
    SOCKLIB_sendCloseReq(ctx, SockHandler_addr(), p->localId);
  p->bSocketOpen = 0;
  p->sockGlobal = -1;
}

// Back to a client without a look-up; the socket (if any) is closed.
void reset(FsmContext *ctx, DnscPriv *p)
{
  stopTimer(ctx, p);
  closeSocket(ctx, p);
  p->subCount = p->subIndex = 0;
  p->resultCount = 0;
  p->naptr.count = 0;
  p->bServerDone = 0;
  p->attempts = 0;
}

// Takes the request and serial as arguments instead of reading them from DnscPriv, because a busy
// client also uses it to refuse a second request while its own look-up stays untouched.
void answerRej(FsmContext *ctx, FsmAddr to, const DnsHostByNameReq &req, uint32_t serial,
               DnsError error)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsIntHostByNameRej));
  if (!pBuf)
    return;
  auto *r = static_cast<DnsIntHostByNameRej *>(MsgBuf_getData(pBuf));
  r->rej.requester = req.requester;
  r->rej.queryId = req.queryId;
  r->rej.error = error;
  r->serial = serial;
  fsm_sendMsg(ctx, DNSINT_HostByName_Rej, to.specId, to.ind, pBuf);
}

void addSub(DnscPriv *p, const char *pName, DnsSubKind kind, int32_t port, uint32_t ttlCap)
{
  // Sub-queries beyond the table's size are dropped silently. Callers therefore add them in order
  // of preference, so that the least wanted ones are lost.
  if (p->subCount >= DNS_MAX_SUBQUERIES)
    return;
  DnsSubQuery &s = p->subs[p->subCount++];
  g_strlcpy(s.name, pName, sizeof s.name);
  s.kind = kind;
  // A port of -1 means the address did not come from an SRV record. ttlCap is the upper limit for
  // the TTL of the addresses this sub-query finds.
  s.port = port;
  s.ttlCap = ttlCap;
}

// The first sub-queries of a request type under the configured protocol; false for a type
// the protocol cannot serve.
bool plan(DnscPriv *p)
{
  const int proto = p->cfg.protocol;
  // Each family is ruled out only by the opposite setting, so a protocol value that is neither of
  // the two constants allows both A and AAAA.
  const bool v4 = proto != DNS_PROTO_IPV6, v6 = proto != DNS_PROTO_IPV4;
  const char *name = p->req.name;
  const uint32_t noCap = 0xffffffffu;
  switch (p->req.queryType) {
  case DNS_QTYPE_ADDR:
    // With both families allowed the A query goes first, so IPv4 addresses come ahead of IPv6 ones
    // in the results.
    if (v4)
      addSub(p, name, DNS_SUB_A, -1, noCap);
    if (v6)
      addSub(p, name, DNS_SUB_AAAA, -1, noCap);
    return true;
  case DNS_QTYPE_A:
    // The comma expression queues the sub-query and yields true; when the family is not allowed,
    // && skips it and the request is refused with nothing queued.
    return v4 && (addSub(p, name, DNS_SUB_A, -1, noCap), true);
  case DNS_QTYPE_AAAA:
    return v6 && (addSub(p, name, DNS_SUB_AAAA, -1, noCap), true);
  case DNS_QTYPE_SRV:
    return addSub(p, name, DNS_SUB_SRV, -1, noCap), true;
  case DNS_QTYPE_SRV_A:
  case DNS_QTYPE_NAPTR_A:
    return v4 && (addSub(p, name, p->req.queryType == DNS_QTYPE_SRV_A ? DNS_SUB_SRV : DNS_SUB_NAPTR,
                         -1, noCap),
                  true);
  case DNS_QTYPE_SRV_AAAA:
  case DNS_QTYPE_NAPTR_AAAA:
    return v6 &&
           (addSub(p, name, p->req.queryType == DNS_QTYPE_SRV_AAAA ? DNS_SUB_SRV : DNS_SUB_NAPTR,
                   -1, noCap),
            true);
  case DNS_QTYPE_NAPTR:
    return addSub(p, name, DNS_SUB_NAPTR, -1, noCap), true;
  default:
    return false;
  }
}

// The targets of SRV records become address sub-queries, in SRV order.
void planTargets(DnscPriv *p, DnsSrvRecord *pRecords, int count)
{
  const int proto = p->cfg.protocol;
  const int type = p->req.queryType;
  // SRV_A and SRV_AAAA fix the family by themselves, while a plain SRV request follows the
  // configured protocol and may ask for both.
  const bool a = type == DNS_QTYPE_SRV_A || (type == DNS_QTYPE_SRV && proto != DNS_PROTO_IPV6);
  const bool aaaa =
      type == DNS_QTYPE_SRV_AAAA || (type == DNS_QTYPE_SRV && proto != DNS_PROTO_IPV4);
  // Sorting has to come before the loop, since the order of the sub-queries becomes the order of
  // the addresses in the answer. Two targets t1 and t2 with both families give t1 A, t1 AAAA, t2
  // A, t2 AAAA.
  dnsSrvSort(pRecords, count);
  for (int i = 0; i < count; i++) {
    if (a)
      addSub(p, pRecords[i].target, DNS_SUB_A, pRecords[i].port, pRecords[i].ttl);
    // The record's TTL goes along as the cap, so that an address is not kept longer than the SRV
    // record that led to it.
    if (aaaa)
      addSub(p, pRecords[i].target, DNS_SUB_AAAA, pRecords[i].port, pRecords[i].ttl);
  }
}

// A name is complete when it holds a dot; "_sip._tcp.host" style names only when a dot
// follows their prefix.
// The server of this query, with a transaction id other than the last one's.
void DNSC_addServer(DnscPriv *p, const NetAddr *pServer)
{
  NetAddr_copy(&p->server, pServer);
  uint16_t id;
  do
    id = randomId();
  while (id == p->txId);
  p->txId = id;
}

// The three prefixes are 10 characters each, which is why both the comparison and the search use
// 10. "_sip._tcp.host" is incomplete, "_sip._tcp.host.example" is complete, and so is "host."
// because of its closing dot.
bool nameIsComplete(const char *pName)
{
  for (const char *prefix : {"_sip._tls.", "_sip._tcp.", "_sip._udp."})
    if (strncmp(pName, prefix, 10) == 0)
      return strchr(pName + 10, '.') != nullptr;
  return strchr(pName, '.') != nullptr;
}

// Leaves the finished datagram in p->query and its length in p->queryLen, where transmit finds it
// for the first send and for every repeat. On failure p->error says why.
bool buildQuery(DnscPriv *p)
{
  char server[NETADDR_STRLEN];
  const DnsSubQuery &s = p->subs[p->subIndex];
  yv_log_print(p->pLog, 7, "Sending type %i query for \"%s\" to DNS server %s", s.kind, s.name,
               addrText(&p->server, server, sizeof server));
  char name[DNS_NAME_SIZE];
  if (!nameIsComplete(s.name) && p->cfg.searchDomain[0]) {
    yv_log_print(p->pLog, 7, "Adding search domain \"%s\"", p->cfg.searchDomain);
    // snprintf returns the length the whole text would have had, so a value equal to the buffer
    // size already means that the last character was cut.
    if (static_cast<size_t>(snprintf(name, sizeof name, "%s.%s", s.name, p->cfg.searchDomain)) >=
        sizeof name) {
      // A cut name would ask for another host.
      yv_log_print(p->pLog, 7, "Failed to construct DNS query: %d", DNS_ERR_INVALID_NAME);
      p->error = DNS_ERR_INVALID_NAME;
      return false;
    }
  } else {
    g_strlcpy(name, s.name, sizeof name);
  }
  // The sub-query kind is put on the wire as the record type without translation, so the
  // DnsSubKind values have to equal the DNS type numbers.
  p->queryLen =
      DNSC_buildQuery(p->txId, name, static_cast<uint16_t>(s.kind), p->query, sizeof p->query);
  if (p->queryLen < 0) {
    yv_log_print(p->pLog, 7, "Failed to construct DNS query: %d", DNS_ERR_INVALID_NAME);
    p->error = DNS_ERR_INVALID_NAME;
    return false;
  }
  return true;
}

// Sends p->query as it stands, so buildQuery must have succeeded before. A repeat carries the same
// transaction id, and a late answer to the first datagram therefore still matches.
bool transmit(FsmContext *ctx, DnscPriv *p)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(NET_SEND_REQ_PARAMS) + static_cast<uint32_t>(p->queryLen));
  if (!pBuf)
    return false;
  memcpy(SOCKLIB_getSendData(pBuf), p->query, static_cast<size_t>(p->queryLen));
  if (!SOCKLIB_sendSendToReq(ctx, SockHandler_addr(), p->sockGlobal, pBuf,
                             static_cast<uint32_t>(p->queryLen), 0, &p->server))
    return false;
  // Counted after the request was handed over, so a failed send uses up no attempt.
  p->attempts++;
  return true;
}

// The current sub-query to the current server.
bool DNSC_queryServer(FsmContext *ctx, DnscPriv *p)
{
  return buildQuery(p) && transmit(ctx, p);
}

void listen(FsmContext *ctx, DnscPriv *p)
{
  SockOpts opts;
  SOCKLIB_initSockOpts(&opts);
  // Each listen request gets a new local id. Confirmations and rejections carry it back, which
  // lets the handlers tell the current socket from one that belongs to an earlier request.
  p->localId++;
  SOCKLIB_sendListenReq(ctx, SockHandler_addr(), p->localId, &p->local, &opts);
}

// Ends the look-up early: with bServerDone set, the next Query_Start skips the remaining
// sub-queries. Addresses already collected are kept, so if A was answered and AAAA times out, the
// requester still gets the A addresses.
void serverFailed(FsmContext *ctx, DnscPriv *p)
{
  p->bServerDone = 1;
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Done, nullptr);
}

} // namespace

void DNSC_init(FsmContext *ctx, DnscPriv *pData)
{
  (void)ctx;
  pData->pLog = yv_log_getModule("dnsc");
  pData->owner = FsmAddr{FSM_SPEC_NONE, -1};
  pData->requester = FsmAddr{FSM_SPEC_NONE, -1};
  pData->sockGlobal = -1;
  // Not positive, so until a configuration arrives it stands for no fixed port; doDNSQueryConn
  // turns such a value into 0 and lets the system choose.
  pData->cfg.localPort = -1;
}

void DNSC_destruct(FsmContext *ctx, DnscPriv *pData)
{
  (void)ctx;
  (void)pData;
}

void DNSC_Common_ignore(FsmContext *, DnscPriv *, void *) {}

void DNSC_Common_doDNSCConfigReq(FsmContext *ctx, DnscPriv *pData, void *)
{
  // A look-up in progress is dropped here and its requester gets no answer from this handler.
  reset(ctx, pData);
  pData->owner = FsmAddr{ctx->srcSpec, ctx->srcInd};
  const DnscConfig *c = payload<DnscConfig>(ctx->pMsg);
  // Echoed in the confirmation or rejection so that the sender can match the answer to its
  // request; 0 when the message was too short to hold a configuration.
  uint32_t round = c ? c->round : 0;
  // The search domain must end inside its array, because it is later printed and joined to names
  // as a C string.
  if (!c || strnlen(c->searchDomain, sizeof c->searchDomain) >= sizeof c->searchDomain) {
    fsm_setStateJob(ctx, DNSC_Idle);
    pData->bConfigured = 0;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof round);
    if (pBuf)
      memcpy(MsgBuf_getData(pBuf), &round, sizeof round);
    fsm_sendMsg(ctx, DNSC_Config_Rej, ctx->srcSpec, ctx->srcInd, pBuf);
    return;
  }
  // Copied only after the check: a rejected configuration leaves the former one in the fields but
  // clears bConfigured.
  pData->cfg = *c;
  pData->bConfigured = 1;
  SpecDesc *pDesc = sys_getSpecDesc(ctx->pRuntime, FSMSPEC_DNSC);
  uint16_t trace = pDesc ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
  // The higher trace bit wins: flags 0x0003 give level 7, 0x0001 gives 6 and 0 gives 4.
  yv_log_setLevel(pData->pLog, (trace & 0x0002) ? 7 : (trace & 0x0001) ? 6 : 4);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof round);
  if (pBuf)
    memcpy(MsgBuf_getData(pBuf), &round, sizeof round);
  fsm_sendMsg(ctx, DNSC_Config_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
}

// Abandons a running look-up without answering its requester, then confirms to the sender. The
// configuration counts as gone, though its fields keep their values.
void DNSC_Common_doDNSForceToIdleReq(FsmContext *ctx, DnscPriv *pData, void *)
{
  reset(ctx, pData);
  pData->bConfigured = 0;
  fsm_sendMsg(ctx, DNS_Force_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void DNSC_Common_doDNSINTHostByNameReq(FsmContext *ctx, DnscPriv *, void *)
{
  // Busy or not configured: the service tries no other client for it.
  const DnsIntHostByNameReq *r = payload<DnsIntHostByNameReq>(ctx->pMsg);
  if (r)
    answerRej(ctx, FsmAddr{ctx->srcSpec, ctx->srcInd}, r->req, r->serial, DNS_ERR_NO_RESPONSE);
}

void DNSC_Common_doNETConnectCnf(FsmContext *ctx, DnscPriv *pData, void *)
{
  // A socket that arrived after its query was given up.
  const NET_CONNECT_CNF *c = payload<NET_CONNECT_CNF>(ctx->pMsg);
  if (c)
    SOCKLIB_sendCloseReq(ctx, SockHandler_addr(), c->hdr.dwLocal);
  (void)pData;
}

void DNSC_Common_doStatusDump(FsmContext *, DnscPriv *pData, void *)
{
  printf("Server Port:   %d\n", pData->cfg.localPort);
  printf("Search Domain: %s\n", pData->cfg.searchDomain);
  printf(" --DNS Servers-- \n");
  // reset sets subCount to 0 and leaves the server address as it was, so this test keeps the
  // server of a finished look-up from being shown.
  if (pData->subCount > 0) {
    char text[NETADDR_STRLEN];
    printf(" %d: %s\n", 0, addrText(&pData->server, text, sizeof text));
  }
  fflush(stdout);
}

void DNSC_Ready_doDNSINTHostByNameReq(FsmContext *ctx, DnscPriv *pData, void *)
{
  const DnsIntHostByNameReq *r = payload<DnsIntHostByNameReq>(ctx->pMsg);
  pData->requester = FsmAddr{ctx->srcSpec, ctx->srcInd};
  if (!r) {
    fsm_setStateJob(ctx, DNSC_Ready);
    return;
  }
  // Has to precede plan, which appends at subCount: leftovers of an earlier look-up would
  // otherwise be asked again.
  reset(ctx, pData);
  pData->req = r->req;
  // The name comes out of a message, so its end is forced before it is used as a C string.
  pData->req.name[sizeof pData->req.name - 1] = '\0';
  pData->serial = r->serial;
  yv_log_print(pData->pLog, 7, "DNS GetHostByName for host %s", pData->req.name);
  if (!plan(pData)) {
    fsm_setStateJob(ctx, DNSC_Ready);
    answerRej(ctx, pData->requester, pData->req, pData->serial, DNS_ERR_UNKNOWN);
    return;
  }
  DNSC_addServer(pData, &r->server);
  // The answer for failures that set no error of their own, such as a socket that cannot be opened
  // or a datagram that cannot be sent.
  pData->error = DNS_ERR_NO_RESPONSE;
  // A working copy: when the configured port proves to be taken, only this look-up moves to
  // another one, and the next look-up tries the configured port again.
  pData->portInUse = pData->cfg.localPort;
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Start, nullptr);
}

// Hub of the look-up, entered once at the start and again after each sub-query. It either opens a
// socket for subs[subIndex] or, with the list done or the server given up, sends Query_Done, which
// in this state means the final answer.
void DNSC_New_Query_doDNSQueryStart(FsmContext *ctx, DnscPriv *pData, void *)
{
  if (pData->bServerDone || pData->subIndex >= pData->subCount) {
    fsm_sendQuickSelfMsg(ctx, DNS_Query_Done, nullptr);
    return;
  }
  // The socket must be of the server's address family to reach it; any type other than IPv6 is
  // treated as IPv4.
  NetAddr_initAny(&pData->local,
                  pData->server.type == NETADDR_TYPE_IPV6 ? NETADDR_TYPE_IPV6 : NETADDR_TYPE_IPV4);
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Conn, nullptr);
}

void DNSC_New_Query_doDNSQueryConn(FsmContext *ctx, DnscPriv *pData, void *)
{
  char local[NETADDR_STRLEN], server[NETADDR_STRLEN];
  NetAddr_setIpPort(&pData->local, pData->portInUse > 0 ? pData->portInUse : 0);
  NetAddr_setProto(&pData->local, NET_PROTO_UDP);
  yv_log_print(pData->pLog, 7, "DNSC_NewQuery_doDNSQueryConn: %s -> %s",
               addrText(&pData->local, local, sizeof local),
               addrText(&pData->server, server, sizeof server));
  listen(ctx, pData);
}

// Sends the one answer of the look-up. Any address or NAPTR record makes it a confirmation, even
// if a later sub-query failed; pData->error is reported only when nothing was found.
void DNSC_New_Query_doDNSQueryDone(FsmContext *ctx, DnscPriv *pData, void *)
{
  stopTimer(ctx, pData);
  closeSocket(ctx, pData);
  if (pData->resultCount > 0 || pData->naptr.count > 0) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsIntHostByNameCnf));
    if (!pBuf) {
      reset(ctx, pData);
      return;
    }
    auto *c = static_cast<DnsIntHostByNameCnf *>(MsgBuf_getData(pBuf));
    // Cleared first, so that address entries beyond hits go out as zeros and not as old buffer
    // contents.
    memset(c, 0, sizeof *c);
    c->requester = pData->req.requester;
    c->queryId = pData->req.queryId;
    c->hits = pData->resultCount;
    for (int i = 0; i < pData->resultCount; i++) {
      NetAddr_copy(&c->addrs[i], &pData->results[i]);
      c->addrTtl[i] = pData->resultTtl[i];
    }
    c->naptr = pData->naptr;
    memcpy(c->naptrTtl, pData->naptrTtl, sizeof c->naptrTtl);
    c->serial = pData->serial;
    fsm_sendMsg(ctx, DNSINT_HostByName_Cnf, pData->requester.specId, pData->requester.ind, pBuf);
  } else {
    yv_log_print(pData->pLog, 7, "HostByName_Rejected: %s", DNS_errorText(pData->error));
    answerRej(ctx, pData->requester, pData->req, pData->serial, pData->error);
  }
  // Comes last because the answer is built from the results and counts that it clears.
  reset(ctx, pData);
}

void DNSC_Connecting_doNETConnectCnf(FsmContext *ctx, DnscPriv *pData, void *)
{
  const NET_CONNECT_CNF *c = payload<NET_CONNECT_CNF>(ctx->pMsg);
  // A confirmation for another local id belongs to an abandoned request. That socket is closed,
  // and the client goes on waiting for its own.
  if (!c || c->hdr.dwLocal != pData->localId) {
    fsm_setStateJob(ctx, DNSC_Connecting);
    DNSC_Common_doNETConnectCnf(ctx, pData, nullptr);
    return;
  }
  pData->sockGlobal = c->hdr.dwGlobal;
  pData->bSocketOpen = 1;
  // Attempts are counted per socket and thus per sub-query, so each one gets the full number of
  // datagrams.
  pData->attempts = 0;
  if (!DNSC_queryServer(ctx, pData)) {
    serverFailed(ctx, pData);
    return;
  }
  startTimer(ctx, pData);
}

void DNSC_Connecting_doNETConnectRej(FsmContext *ctx, DnscPriv *pData, void *)
{
  const NET_CONNECT_REJ *r = payload<NET_CONNECT_REJ>(ctx->pMsg);
  if (r && r->hdr.dwLocal != pData->localId)
    return; // an older request
  // Setting portInUse to 0 lets this fallback happen once. If port 10003 is refused, a
  // system-chosen port is tried; a second refusal finds 0 here and gives up. Later sub-queries of
  // the same look-up also stay with a system-chosen port.
  if (pData->portInUse > 0) {
    // Another program holds the port: any port serves the look-up.
    yv_log_warning(pData->pLog,
                   "W DNS client %d cannot bind local port %d, using a port the system chooses",
                   ctx->ind, pData->portInUse);
    pData->portInUse = 0;
    NetAddr_setIpPort(&pData->local, 0);
    listen(ctx, pData);
    return;
  }
  // There is no socket to close, so the client skips the closing step; Query_Start then sees
  // bServerDone and ends the look-up.
  fsm_setStateJob(ctx, DNSC_New_Query);
  pData->bServerDone = 1;
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Start, nullptr);
}

void DNSC_Querying_doNETRecvInd(FsmContext *ctx, DnscPriv *pData, void *)
{
  MsgBuf *pMsg = ctx->pMsg;
  const NET_RECV_IND_PARAMS *r = payload<NET_RECV_IND_PARAMS>(pMsg);
  char server[NETADDR_STRLEN];
  // The sum is taken in 64 bits because a large offset plus a length could wrap around in 32 bits
  // and pass the check. Datagrams dropped here leave the timer running, so the real answer can
  // still arrive.
  if (!r || r->fragFlag != NET_FRAG_WHOLE || uint64_t(r->dataOffset) + r->length > pMsg->size)
    return;
  // Both address and port must be those of the server asked. A stray datagram is ignored and does
  // not end the wait.
  if (!NetAddr_equalIp(&r->src, &pData->server) ||
      NetAddr_getIpPort(&r->src) != NetAddr_getIpPort(&pData->server)) {
    yv_log_print(pData->pLog, 4, "W Received response from unknown or wrong DNS server");
    return;
  }
  // From here on the datagram settles the sub-query, as a success or as a failure, so no repeat
  // may follow.
  stopTimer(ctx, pData);
  const uint8_t *data = static_cast<const uint8_t *>(MsgBuf_getData(pMsg)) + r->dataOffset;
  static DnsDecoded dec; // large; one job runs at a time
  DnsSubQuery &sub = pData->subs[pData->subIndex];
  DnsError err = DNSC_decodeResponse(data, r->length, sub.kind, &dec);
  addrText(&pData->server, server, sizeof server);
  // Under 12 bytes the decoder returns before it reads an id and dec.id is 0; the length test
  // keeps that from being logged as a mismatch.
  if (r->length >= 12 && dec.id != pData->txId) {
    yv_log_print(pData->pLog, 4, "W DNS transaction id mismatch: %d/%d", dec.id, pData->txId);
    err = DNS_ERR_INVALID_RESPONSE;
  }
  if (err != DNS_ERR_OK) {
    yv_log_print(pData->pLog, 7, "Got DNS response error %d from server %s", err, server);
    yv_log_print(pData->pLog, 7, "Failed to process DNS response");
    pData->error = err;
    serverFailed(ctx, pData);
    return;
  }
  // The decoder keeps records of the asked kind only, so at most one of the three counts is above
  // 0.
  if (dec.addrCount > 0) {
    for (int i = 0; i < dec.addrCount && pData->resultCount < DNS_MAX_ADDRS; i++) {
      NetAddr &a = pData->results[pData->resultCount];
      NetAddr_copy(&a, &dec.addrs[i]);
      // Addresses found through an SRV record take its port; the -1 of a direct query leaves the
      // port as decoded.
      if (sub.port > 0)
        NetAddr_setIpPort(&a, sub.port);
      // The smaller TTL wins: an address with 300 s found through an SRV record with 60 s is
      // reported with 60 s.
      pData->resultTtl[pData->resultCount++] =
          dec.addrTtl[i] < sub.ttlCap ? dec.addrTtl[i] : sub.ttlCap;
    }
    char first[NETADDR_STRLEN];
    yv_log_print(pData->pLog, 7, "Got DNS response from server %s: %s", server,
                 addrText(&dec.addrs[0], first, sizeof first));
  } else if (dec.srvCount > 0) {
    // Appends behind the current entry, so the hub finds the new address queries once subIndex has
    // moved on.
    planTargets(pData, dec.srv, dec.srvCount);
  } else if (dec.naptr.count > 0) {
    pData->naptr = dec.naptr;
    memcpy(pData->naptrTtl, dec.naptrTtl, sizeof pData->naptrTtl);
  } else {
    // Not a server failure: the look-up goes on with its next sub-query, and this error is
    // reported only if the others find nothing either and leave it in place.
    pData->error = DNS_ERR_NO_RECORDS;
  }
  pData->subIndex++;
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Done, nullptr);
}

void DNSC_Querying_doDNSRetransTimer(FsmContext *ctx, DnscPriv *pData, void *)
{
  const uint32_t *gen = payload<uint32_t>(ctx->pMsg);
  if (!gen || *gen != pData->timerGen)
    return; // stopped before it expired
  // The timer has expired, so stopTimer must not try to stop it by its old id.
  pData->timerId = 0;
  // With two attempts allowed, the first expiry finds attempts at 1 and repeats the datagram; the
  // second finds 2 and gives the server up.
  if (pData->attempts < DNS_MAX_ATTEMPTS) {
    yv_log_print(pData->pLog, 7, "DNS query timed out, retrying");
    if (!transmit(ctx, pData)) {
      serverFailed(ctx, pData);
      return;
    }
    startTimer(ctx, pData);
    return;
  }
  char server[NETADDR_STRLEN];
  // Skipped for this look-up only: the next look-up asks it again.
  yv_log_print(pData->pLog, 7, "DNS query timed out, aborting and dropping this DNS server: %s",
               addrText(&pData->server, server, sizeof server));
  pData->error = DNS_ERR_NO_RESPONSE;
  serverFailed(ctx, pData);
}

// Ends one sub-query, unlike the handler of the same event in New_Query, which ends the look-up.
// The next sub-query starts from the close confirmation, so a fixed local port is released before
// it is bound again.
void DNSC_Querying_doDNSQueryDone(FsmContext *ctx, DnscPriv *pData, void *)
{
  stopTimer(ctx, pData);
  if (!pData->bSocketOpen) {
    fsm_setStateJob(ctx, DNSC_New_Query);
    fsm_sendQuickSelfMsg(ctx, DNS_Query_Start, nullptr);
    return;
  }
  closeSocket(ctx, pData);
}

void DNSC_Querying_doNETExcptInd(FsmContext *, DnscPriv *, void *)
{
  // A refused datagram shows as a socket error on some systems; the timer decides.
}

void DNSC_Closing_doNETCloseCnf(FsmContext *ctx, DnscPriv *pData, void *)
{
  const NET_HDR *h = payload<NET_HDR>(ctx->pMsg);
  // Only the close of the latest socket lets the look-up continue.
  if (!h || h->dwLocal != pData->localId) {
    fsm_setStateJob(ctx, DNSC_Closing); // the close of an older socket
    return;
  }
  fsm_sendQuickSelfMsg(ctx, DNS_Query_Start, nullptr);
}
