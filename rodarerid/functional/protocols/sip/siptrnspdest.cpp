// Destination resolution of the transport: the target of a request (Route or Request-URI) or
// the top Via of a response becomes a destination table, through DNS SRV or A look-ups where
// needed, with fail-over to the next address and from TLS to TCP.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dns.h"
#include "sipsrvname.h"
#include "siptext.h"
#include "siptrnsp.h"
#include "siptrnsp_fsmtab.h"

namespace
{

// A resolver returns either this or a SipTrnspCause, which works because SIPTRNSP_CAUSE_NONE is 0
// as well. After this value the item has been passed on to a socket or a DNS query, or was already
// rejected and freed, so the caller must not touch it again.
constexpr int kInProgress = 0;

// Tells a literal address from a host name: callers take false as the sign to try the next source
// or go to DNS. A null or empty host is false too.
bool ipOf(const char *pHost, int port, NetProto proto, NetAddr *pOut)
{
  if (!pHost || !pHost[0])
    return false;
  char bare[NETADDR_STRLEN];
  // An IPv6 literal such as "[2001:db8::1]" is cut to "2001:db8::1" before parsing; without a
  // closing bracket it is refused.
  if (pHost[0] == '[') {
    g_strlcpy(bare, pHost + 1, sizeof bare);
    char *end = strchr(bare, ']');
    if (!end)
      return false;
    *end = '\0';
    pHost = bare;
  }
  return NetAddr_initFromString(pOut, pHost, port, proto);
}

// CLOSEWAIT counts as writable because reading has stopped there while queued answers may still go
// out. The security must match, so an answer meant for TLS is not put on a plain connection.
bool openForWrite(const SIP_SOCK_MAP_ENTRY *e, bool bTls)
{
  return (e->state == SIP_SOCK_INUSE || e->state == SIP_SOCK_CLOSEWAIT) &&
         (e->bSecure != 0) == bTls;
}

// The connection a response's request came over, while it is open: the one its transaction
// was read on, else (a stateless answer) the connection last read from the request's source,
// preferring the one whose port the Via's rport names.
const SIP_SOCK_MAP_ENTRY *requestConnection(SipTrnspPriv *p, const SIP_QITEM *it,
                                            const char *pReceived, const char *pRport)
{
  bool bTls = it->transport == SIP_TRANSPORT_TLS;
  // A stateless answer has transId -1, fails this range test and goes straight to the search by
  // source address.
  if (it->transId >= 0 && it->transId < SIPTRANS_INSTANCES) {
    int32_t id = p->SockMap.aTransUsageMap[it->transId];
    const SIP_SOCK_MAP_ENTRY *e = id == -1 ? nullptr : sipTrnspFindByLocalId(p, id);
    if (e && sipTrnspEntryIndex(p, e) < SIPTRNSP_CLIENT_ENTRIES && openForWrite(e, bTls))
      return e;
  }
  NetAddr src;
  // Port 0 will do here since the comparison below looks at the IP alone. A host name in place of
  // an address gives no match, and the caller goes on with the Via.
  if (!ipOf(pReceived, 0, NET_PROTO_TCP, &src))
    return nullptr;
  uint32_t rport = 0;
  if (pRport)
    SipText_toU32(pRport, int(strlen(pRport)), 65535, &rport);
  const SIP_SOCK_MAP_ENTRY *best = nullptr;
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    const SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (!openForWrite(e, bTls) || !NetAddr_equalIp(&e->remote, &src))
      continue;
    // An exact port match ends the search at once, even if another connection from that address
    // was read more recently.
    if (rport > 0 && NetAddr_getIpPort(&e->remote) == int(rport))
      return e;
    // The signed difference keeps the order right when the millisecond counter wraps: 0x00000010
    // minus 0xFFFFFFF0 is +32, so the entry read after the wrap counts as newer.
    if (!best || int32_t(e->lastPacketMs - best->lastPacketMs) > 0)
      best = e;
  }
  return best;
}

void addAndFetch(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it, const NetAddr *pAddr)
{
  NetAddrTab_add(&it->dest, pAddr);
  it->destIndex = it->dest.iCount - 1;
  sipTrnspFetchSocket(ctx, p, it);
}

// Parks the item in the DNS queue until sipTrnspDnsCnf or sipTrnspDnsRej takes it out by its query
// number. Without a DNS handler the item is rejected and freed here, so callers must not use it
// after this call.
void query(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it, const char *pName, uint16_t type)
{
  if (p->dnsAddr.specId == FSM_SPEC_NONE) {
    sipTrnspSendRej(ctx, p, it->transId, SIPTRNSP_CAUSE_DNS_FAILED, nullptr);
    sipTrnspFreeItem(p, it);
    return;
  }
  // An item that asks again gets a new number, so an answer is matched to one query and not merely
  // to the item.
  it->dnsQueryId = ++p->dnsQueryCounter;
  // The type is remembered because a rejection is handled differently for SRV and for address
  // queries.
  it->eType = type == DNS_QTYPE_SRV ? SIP_QITEM_DNS_SRV : SIP_QITEM_DNS_A;
  sipTrnspQueuePush(&p->dnsQueue, it);
  DNS_sendHostByNameReq(ctx, p->dnsAddr, it->dnsQueryId, pName, type);
}

void srvQuery(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  const char *prefix = sipSrvPrefix(it->transport);
  // The port has to be 0 here: sipTrnspDnsCnf lets a non-zero DstPort replace the port that the
  // SRV answer brings.
  if (it->transport == SIP_TRANSPORT_UNDEF || it->DstPort != 0)
    SIP_WARNING();
  char name[DNS_NAME_SIZE];
  // A host that already begins like the prefix is taken as a complete SRV name, as the replacement
  // of a NAPTR record can be, and gets no second prefix.
  if (strncmp(it->host, prefix, 4) == 0)
    g_strlcpy(name, it->host, sizeof name);
  else if (snprintf(name, sizeof name, "%s%s", prefix, it->host) >= int(sizeof name)) {
    // snprintf returns the length it needed, so a name that would be cut is rejected instead of
    // being looked up as a different name.
    sipTrnspSendRej(ctx, p, it->transId, SIPTRNSP_CAUSE_DNS_FAILED, nullptr);
    sipTrnspFreeItem(p, it);
    return;
  }
  // The first Route goes like the others: an SRV answer names the proxy itself.
  query(ctx, p, it, name, DNS_QTYPE_SRV);
}

void aQuery(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  // An address record carries no port, so the caller sets DstPort first. With 0 the query still
  // goes out, and the transport's default port is filled in when the answer comes.
  if (it->DstPort == 0)
    SIP_WARNING();
  query(ctx, p, it, it->host, DNS_QTYPE_ADDR);
}

// Chooses the next hop, then the transport, then either connects to a literal address or starts a
// look-up. When a cause is returned the item still belongs to the caller, which rejects and frees
// it.
int SIPTRNSP_resolveRequestDest(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  SipMsg *m = &it->msg;
  StrPool *pool = SipMsg_pool(m);
  SipUrl uri = m->requestUri;
  bool bRoute = false, bDropRoute = false;
  const SipHeader *r = SipMsg_constListValue(m, SIP_HDR_ROUTE, 0);
  // The top Route replaces the Request-URI as next hop only if it carries "lr"; otherwise the
  // request goes where its Request-URI points.
  if (r && SipUrl_hasParam(&r->u.nameAddr.url, pool, "lr")) {
    uri = r->u.nameAddr.url;
    bRoute = true;
    bDropRoute = SipUrl_hasParam(&uri, pool, "ds");
  }
  // A transport that is already set is kept, for instance TCP after the fall-back from TLS.
  // Otherwise the secure flag decides first, then the URI, then the configuration.
  if (it->transport == SIP_TRANSPORT_UNDEF) {
    if (it->bSecureOnly) {
      yv_log_print(p->pLog, 1, "SIPTRNSP_resolveRequestDest: secure channel enforced!");
      it->transport = SIP_TRANSPORT_TLS;
    } else {
      it->transport = SipUrl_transport(&uri, pool);
      if (it->transport == SIP_TRANSPORT_UNDEF)
        it->transport = sipTrnspTransportOfConfig(p);
    }
  }
  const char *maddr = SipUrl_param(&uri, pool, "maddr");
  const char *host = maddr ? maddr : uri.pHost;
  // A negative iPort means the URI names no port, and the default of the transport chosen above
  // applies; that is why the transport has to be settled first.
  int port = uri.iPort >= 0 ? uri.iPort : sipTrnspDefaultPort(it->transport);
  NetAddr a;
  if (ipOf(host, port, sipTrnspProtoOf(it->transport), &a)) {
    yv_log_print(p->pLog, 1, "SipTrnsp: IP address or maddr in URL, sending Req to '%s'", host);
    if (uri.iPort >= 0)
      it->DstPortURI = uri.iPort;
    if (p->bCryptoSupport && it->transport == SIP_TRANSPORT_TLS &&
        p->defaultTransport == SIP_DEFAULT_TRNSP_AUTO && port != 5061) {
      yv_log_print(p->pLog, 1, "SipTrnsp: Changing port for SIP TLS AUTO from %d to %d", port,
                   5061);
      NetAddr_setIpPort(&a, 5061);
    }
    if (bDropRoute && bRoute)
      SipMsg_removeListValue(m, SIP_HDR_ROUTE, 0);
    addAndFetch(ctx, p, it, &a);
    return kInProgress;
  }
  // A URI with an empty host falls back to the first outbound proxy; if that is empty too there is
  // nothing to look up.
  const char *lookup = uri.pHost && uri.pHost[0] ? uri.pHost : p->outboundProxy[0];
  if (!lookup || !lookup[0])
    return SIPTRNSP_CAUSE_DNS_FAILED;
  // g_strlcpy returns the full source length, so a result as large as the buffer means the name
  // was cut, and it is refused.
  if (g_strlcpy(it->host, lookup, sizeof it->host) >= sizeof it->host)
    return SIPTRNSP_CAUSE_DNS_FAILED;
  // The Route is removed only now, when the host has been copied into the item and no refusal can
  // follow in this function.
  if (bDropRoute && bRoute)
    SipMsg_removeListValue(m, SIP_HDR_ROUTE, 0);
  // A bare name asks for SRV, whose answer supplies the port. A name with a port, such as
  // example.com:5070, skips SRV and asks for the address, with DstPort set to 5070.
  if (uri.iPort < 0) {
    it->DstPort = 0;
    srvQuery(ctx, p, it);
  } else {
    it->DstPortURI = it->DstPort = uri.iPort;
    aQuery(ctx, p, it);
  }
  return kInProgress;
}

// Tries the sources in a fixed order: the request's open connection (streams), maddr, received
// with rport, the Via's own host as a literal, and last DNS for that host. The first one that
// yields an address ends the search.
int SIPTRNSP_resolveResponseDest(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  SipMsg *m = &it->msg;
  StrPool *pool = SipMsg_pool(m);
  const SipHeader *v = SipMsg_constListValue(m, SIP_HDR_VIA, 0);
  if (!v) {
    yv_log_print(p->pLog, 1, "Got SIP response with no Via lines");
    return SIPTRNSP_CAUSE_NO_VIA;
  }
  // The receive path sets this flag from the connection's bSecure, so the answer to a broken
  // request read over TLS stays on TLS even if its Via names another transport.
  if (it->bSecureOnly) {
    yv_log_print(p->pLog, 1, "SIPTRNSP_resolveResponseDest: secure channel enforced!");
    it->transport = SIP_TRANSPORT_TLS;
  } else {
    it->transport = sipTrnspTransportOfText(v->u.via.pTransport);
  }
  if (it->transport == SIP_TRANSPORT_UNDEF)
    return SIPTRNSP_CAUSE_UNKNOWN_TRANSPORT;
  bool bViaPort = (v->flags & 8) != 0;
  int viaPort = bViaPort ? int(v->u.via.port) : sipTrnspDefaultPort(it->transport);
  NetProto proto = sipTrnspProtoOf(it->transport);
  bool bTlsAuto =
      it->transport == SIP_TRANSPORT_TLS && p->defaultTransport == SIP_DEFAULT_TRNSP_AUTO;
  NetAddr a;
  // Over a stream the answer goes on the request's own connection while it is open, whatever
  // port the Via names.
  if (it->transport != SIP_TRANSPORT_UDP) {
    const char *recv = SipParamList_value(&v->params, pool, "received", false);
    // The received value is preferred to the Via's host because it is the address the request
    // really came from.
    const SIP_SOCK_MAP_ENTRY *e = requestConnection(
        p, it, recv ? recv : v->u.via.pHost, SipParamList_value(&v->params, pool, "rport", false));
    if (e) {
      NetAddr_copy(&a, &e->remote);
      addAndFetch(ctx, p, it, &a);
      return kInProgress;
    }
  }
  const char *maddr = SipParamList_value(&v->params, pool, "maddr", false);
  if (maddr) {
    if (ipOf(maddr, viaPort, proto, &a)) {
      addAndFetch(ctx, p, it, &a);
      return kInProgress;
    }
    if (!v->u.via.pHost || g_strlcpy(it->host, v->u.via.pHost, sizeof it->host) >= sizeof it->host)
      return SIPTRNSP_CAUSE_DNS_FAILED;
    it->DstPortURI = bViaPort ? viaPort : 0;
    // DstPort never stays unset for this address look-up unless the Via itself names port 0: the
    // default serves when no port is given or TLS was chosen automatically, else the Via's port.
    it->DstPort = (!bViaPort || bTlsAuto) ? sipTrnspDefaultPort(it->transport) : viaPort;
    aQuery(ctx, p, it);
    return kInProgress;
  }
  const char *received = SipParamList_value(&v->params, pool, "received", false);
  if (received) {
    int port = viaPort;
    const char *rport = SipParamList_value(&v->params, pool, "rport", false);
    uint32_t rp = 0;
    // With a Via port of 5060 and rport=40312 the answer goes to 40312. An rport that does not
    // convert or is 0 leaves the Via's port in place.
    if (rport && SipText_toU32(rport, int(strlen(rport)), 65535, &rp) && rp > 0) {
      port = int(rp);
      it->DstPort = it->DstPortURI = port;
    }
    if (ipOf(received, port, proto, &a)) {
      addAndFetch(ctx, p, it, &a);
      return kInProgress;
    }
    yv_log_print(p->pLog, 0, "SipTrnsp(tid=%d) F Failed to decode received addr", it->transId);
  }
  if (ipOf(v->u.via.pHost, viaPort, proto, &a)) {
    addAndFetch(ctx, p, it, &a);
    return kInProgress;
  }
  if (!v->u.via.pHost || g_strlcpy(it->host, v->u.via.pHost, sizeof it->host) >= sizeof it->host)
    return SIPTRNSP_CAUSE_DNS_FAILED;
  // As for requests, a named port leads to an address look-up and a missing one to SRV.
  if (bViaPort) {
    it->DstPortURI = viaPort;
    it->DstPort = bTlsAuto ? 5061 : viaPort;
    aQuery(ctx, p, it);
  } else {
    it->DstPort = 0;
    srvQuery(ctx, p, it);
  }
  return kInProgress;
}

// Unlinks the item, so the caller owns it from here and has to queue, route or free it. Null means
// that no waiting item has this number, as with an answer that comes twice.
SIP_QITEM *takeQuery(SipTrnspPriv *p, int32_t queryId)
{
  for (SIP_QITEM *it = p->dnsQueue.pHead; it; it = it->pNext)
    if (it->dnsQueryId == queryId) {
      sipTrnspQueueRemove(&p->dnsQueue, it);
      return it;
    }
  return nullptr;
}

// The next usable NAPTR record after the current one; false when none is left.
bool sipTrnspNextNaptr(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  // A naptrPos of -1 starts at record 0; otherwise the search resumes behind the record tried
  // last. The records were sorted when the answer was stored.
  for (int i = it->naptrPos + 1; i < it->naptrCount; i++) {
    const SipNaptrRecord &r = it->naptr[i];
    // The "s" flag says the replacement is an SRV name; records with other flags do not lead to
    // the SRV query made below and are passed over.
    if (r.flags[0] != 's' && r.flags[0] != 'S')
      continue;
    // The comparison runs over the record's own length, so "SIPS" alone would match as a prefix;
    // the test for length 8 rules that out.
    if (g_ascii_strncasecmp(r.service, "SIPS+D2T", strlen(r.service)) == 0 &&
        strlen(r.service) == 8)
      it->transport = SIP_TRANSPORT_TLS;
    else if (g_ascii_strcasecmp(r.service, "SIP+D2T") == 0)
      it->transport = SIP_TRANSPORT_TCP;
    else if (g_ascii_strcasecmp(r.service, "SIP+D2U") == 0)
      it->transport = SIP_TRANSPORT_UDP;
    // Saved before the query, so that a rejection of this SRV name continues with the next record.
    it->naptrPos = i;
    it->DstPort = 0;
    g_strlcpy(it->host, r.replacement, sizeof it->host);
    size_t n = strlen(it->host);
    // An absolute DNS name ends in a dot; it is cut off here, turning "_sip._tcp.example.com."
    // into "_sip._tcp.example.com".
    if (n > 0 && it->host[n - 1] == '.')
      it->host[n - 1] = '\0';
    srvQuery(ctx, p, it);
    return true;
  }
  // Back to -1, which tells sipTrnspDnsRej that the item is no longer working through NAPTR
  // records.
  it->naptrPos = -1;
  return false;
}

// Resolves from the message again. The table must be emptied first, since sipTrnspRoute skips
// resolution when it holds an address.
void routeAgain(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  NetAddrTab_init(&it->dest);
  it->destIndex = 0;
  it->naptrCount = 0;
  it->naptrPos = -1;
  sipTrnspRoute(ctx, p, it);
}

} // namespace

// Entry point for an item to be sent, and it takes the item over. A table filled beforehand, as
// the receive path does for answers on a stream, goes directly to the socket stage.
void sipTrnspRoute(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  if (NetAddrTab_getCount(&it->dest) > 0) {
    sipTrnspFetchSocket(ctx, p, it);
    return;
  }
  int cause = it->msg.bIsRequest ? SIPTRNSP_resolveRequestDest(ctx, p, it)
                                 : SIPTRNSP_resolveResponseDest(ctx, p, it);
  if (cause != kInProgress) {
    sipTrnspSendRej(ctx, p, it->transId, cause, nullptr);
    sipTrnspFreeItem(p, it);
  }
}

// Moves the item to its next chance after a failure. True means it has either another address
// selected or a new transport with an empty table, and the caller has to route or query again;
// false means nothing is left to try.
bool SIPTRNSP_updateDestAddrOrTrnsp(SipTrnspPriv *p, SIP_QITEM *it)
{
  // With three addresses the index goes 0, 1, 2; at 2 the test is 3 < 3 and the transport
  // fall-back is considered instead.
  if (it->destIndex + 1 < NetAddrTab_getCount(&it->dest)) {
    it->destIndex++;
    return true;
  }
  // A response follows its Via and does not change transport, and an item bound to a secure
  // channel must not drop to TCP.
  if (!it->msg.bIsRequest || it->bSecureOnly)
    return false;
  if (p->defaultTransport != SIP_DEFAULT_TRNSP_AUTO)
    return false;
  int next = it->transport;
  switch (it->transport) {
  case SIP_TRANSPORT_TLS:
    next = SIP_TRANSPORT_TCP;
    break;
  case SIP_TRANSPORT_TCP:
  case SIP_TRANSPORT_UDP:
    return false;
  case SIP_TRANSPORT_UNDEF:
    next = p->bCryptoSupport ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    break;
  default:
    yv_log_print(p->pLog, 0,
                 "SipTrnsp(tid=%d) SIPTRNSP_updateDestAddrOrTrnsp: UNKNOWN TRANSPORT: %d!!! "
                 "Defaulting to TLS...",
                 it->transId, it->transport);
    next = p->bCryptoSupport ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    break;
  }
  // One fall-back per item, so a failing name cannot cycle for ever.
  if (it->bFellBack)
    return false;
  it->bFellBack = 1;
  it->transport = next;
  // The old addresses carry the old transport's protocol and port, so the table is emptied to
  // force a fresh resolution.
  NetAddrTab_init(&it->dest);
  it->destIndex = 0;
  return true;
}

// Addresses in the answer go straight into the table; failing that, NAPTR records lead to an SRV
// query; an answer with neither ends in a rejection. The item leaves the DNS queue in all three
// cases.
void sipTrnspDnsCnf(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  if (!pMsg || ctx->pMsg->size < sizeof(DnsHostByNameCnf))
    return;
  auto *c = static_cast<DnsHostByNameCnf *>(pMsg);
  SIP_QITEM *it = takeQuery(p, c->queryId);
  if (!it) {
    yv_log_print(p->pLog, 4, "SipTrnsp() DNS lookup cnf with no msg left!");
    return;
  }
  int hits = std::clamp(c->hits, 0, DNS_MAX_ADDRS);
  yv_log_print(p->pLog, 4, "DNSHostByNameCnf from DNS: %d hits", hits);
  if (hits > 0) {
    // New addresses are appended, and sending starts at the first of them rather than at the start
    // of the table.
    int first = NetAddrTab_getCount(&it->dest);
    for (int i = 0; i < hits && NetAddrTab_getCount(&it->dest) < NETADDRTAB_MAX; i++) {
      NetAddr a;
      NetAddr_copy(&a, &c->addrs[i]);
      NetAddr_setProto(&a, sipTrnspProtoOf(it->transport));
      // A non-zero DstPort wins over the answer's port. If DstPort is 0 the port of the answer
      // stays, and if that is missing too the transport's default is used.
      if (it->DstPort != 0)
        NetAddr_setIpPort(&a, it->DstPort);
      if (NetAddr_getIpPort(&a) <= 0)
        NetAddr_setIpPort(&a, sipTrnspDefaultPort(it->transport));
      NetAddrTab_add(&it->dest, &a);
    }
    it->destIndex = first;
    sipTrnspFetchSocket(ctx, p, it);
    return;
  }
  int n = std::clamp(c->naptr.count, 0, DNS_MAX_RECORDS);
  if (n > 0) {
    it->naptrCount = 0;
    for (int i = 0; i < n && i < SIPTRNSP_MAX_NAPTR; i++) {
      const DnsNaptrRecord &s = c->naptr.records[i];
      SipNaptrRecord &d = it->naptr[it->naptrCount++];
      d.order = s.order;
      d.preference = s.preference;
      auto text = [](char *out, size_t size, const DnsText &t) {
        // The length is bounded by the source text and by the target less one byte, so a long
        // field is cut and still terminated.
        size_t len = std::min<size_t>(t.len, sizeof t.text - 1);
        len = std::min(len, size - 1);
        memcpy(out, t.text, len);
        out[len] = '\0';
      };
      text(d.flags, sizeof d.flags, s.flags);
      text(d.service, sizeof d.service, s.service);
      text(d.replacement, sizeof d.replacement, s.replacement);
    }
    // Lower order goes first, then lower preference: (10,50), (10,20), (5,90) becomes (5,90),
    // (10,20), (10,50). Equal records keep the answer's sequence.
    std::stable_sort(it->naptr, it->naptr + it->naptrCount,
                     [](const SipNaptrRecord &a, const SipNaptrRecord &b) {
                       return a.order != b.order ? a.order < b.order : a.preference < b.preference;
                     });
    it->naptrPos = -1;
    if (sipTrnspNextNaptr(ctx, p, it))
      return;
  }
  // Nothing usable in the answer.
  sipTrnspSendRej(ctx, p, it->transId, SIPTRNSP_CAUSE_DNS_FAILED, nullptr);
  sipTrnspFreeItem(p, it);
}

// What happens next depends on which kind of query failed: NAPTR routes the message anew, SRV
// steps through its alternatives, and an address query is the last resort and rejects the item.
void sipTrnspDnsRej(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  if (!pMsg || ctx->pMsg->size < sizeof(DnsHostByNameRej))
    return;
  auto *r = static_cast<DnsHostByNameRej *>(pMsg);
  SIP_QITEM *it = takeQuery(p, r->queryId);
  if (!it) {
    yv_log_print(p->pLog, 4, "SipTrnsp() DNS lookup rej with no msg left!");
    return;
  }
  switch (it->eType) {
  case SIP_QITEM_DNS_NAPTR:
    yv_log_print(p->pLog, 4, "SipTrnsp: DNS (qID=%d) rej on NAPTR record", r->queryId);
    routeAgain(ctx, p, it);
    return;
  case SIP_QITEM_DNS_SRV:
    yv_log_print(p->pLog, 4, "SipTrnsp: DNS (qID=%d) rej on SRV record, transport: %s", r->queryId,
                 sipTrnspTransportName(it->transport));
    // This SRV name came from a NAPTR record, so the next record is tried; when none is left,
    // resolution starts over from the message.
    if (it->naptrPos >= 0) {
      if (!sipTrnspNextNaptr(ctx, p, it))
        routeAgain(ctx, p, it);
      return;
    }
    if (SIPTRNSP_updateDestAddrOrTrnsp(p, it)) {
      yv_log_print(p->pLog, 4, "Got SRV DNS Rej: Retrying with proto %d", it->transport);
      srvQuery(ctx, p, it);
      return;
    }
    // Fall back to the address of the name itself.
    if (it->DstPortURI > 0 &&
        !(it->transport == SIP_TRANSPORT_TLS && p->defaultTransport == SIP_DEFAULT_TRNSP_AUTO))
      it->DstPort = it->DstPortURI;
    else
      it->DstPort = sipTrnspDefaultPort(it->transport);
    // The port is settled before this call because an address answer brings none. The item now
    // waits as an address query, so another rejection ends in the default branch below.
    aQuery(ctx, p, it);
    return;
  default:
    sipTrnspSendRej(ctx, p, it->transId,
                    r->error == DNS_ERR_OUT_OF_CLIENTS ? SIPTRNSP_CAUSE_DNS_NO_CLIENT
                                                       : SIPTRNSP_CAUSE_DNS_FAILED,
                    nullptr);
    sipTrnspFreeItem(p, it);
    return;
  }
}
