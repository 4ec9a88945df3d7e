// The transport's socket map: connections and listeners, their queues of outgoing messages,
// the transaction map, socket events, ageing and the status dump.
#include <cstdio>
#include <cstring>

#include "siptext.h"
#include "siptrnsp.h"
#include "siptrnsp_fsmtab.h"
#include "socklib.h"

// Finds or opens the connection for an outgoing SIP message, queues the message there and writes
// it, and turns the socket handler's events into state changes and answers to the layer above.
// sipTrnspFetchSocket picks the entry and queues the item; sipTrnspWriteNext puts one item at a
// time on the wire, and NET_Write_Cnf releases the next. Entries are found by local id, global id
// or remote address, while aTransUsageMap records which local id a transaction uses.
// sipTrnspSockMapInit must run before the rest, and sipTrnspFreeEntry ends an entry, answering its
// waiting items before it is reset.
void sipTrnspListenAnswered(FsmContext *ctx, SipTrnspPriv *p);

namespace
{

bool isSet(const NetAddr *a)
{
  return a->type != NETADDR_TYPE_UNSET;
}

// Reports whatever has arrived as complete, so the socket layer hands data over as it comes
// instead of waiting for a message boundary.
int everyByteComplete(const uint8_t *, int iDataLeft)
{
  return iDataLeft;
}

// Client entries fill the first SIPTRNSP_CLIENT_ENTRIES slots and listeners come after them, so
// the index alone tells the two apart.
bool isClient(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e)
{
  return sipTrnspEntryIndex(p, e) < SIPTRNSP_CLIENT_ENTRIES;
}

const char *stateName(int s)
{
  // Indexed by the numeric state, so the order must follow the SIP_SOCK_ state values; a number
  // outside 0 to 5 prints as "?".
  static const char *names[] = {"FREE", "ALLOCATED", "CONNECTING", "INUSE", "CLOSEWAIT", "CLOSED"};
  return s >= 0 && s <= 5 ? names[s] : "?";
}

const char *typeName(int t)
{
  static const char *names[] = {"UNDEF", "TCP_INCO", "TCP_OUTG", "TLS_INCO", "TLS_OUTG",
                                "PROXY", "SERV_UDP", "SERV_TCP", "SERV_TLS"};
  return t >= 0 && t <= 8 ? names[t] : "?";
}

// Leaves dwLocal and type as they were, so a freed entry can still be found by its last local id
// until newLocalId gives it another. The queue and pInProgress are dropped without freeing their
// items, so a caller must have answered and freed those first, as sipTrnspFreeEntry does.
void resetEntry(SIP_SOCK_MAP_ENTRY *e)
{
  e->SocketId.dwGlobal = NET_GLOBAL_SOCKET_ID_UNDEF;
  e->state = SIP_SOCK_FREE;
  NetAddr_clear(&e->local);
  NetAddr_clear(&e->remote);
  e->localPort = 0;
  e->lastPacketMs = 0;
  // A fresh entry gets 25 on its countdown, which sipTrnspCountDown lowers; a write on an INUSE
  // entry replaces it with SIPTRNSP_IDLE_CLOSE_IN.
  e->closeIn = 25;
  e->bSecure = 0;
  e->bVerified = 0;
  e->cipher[0] = '\0';
  e->tlsPeerName[0] = '\0';
  e->queue = SipQueue{nullptr, nullptr, 0};
  e->highWater = 0;
  e->fullCount = 0;
  e->pInProgress = nullptr;
  e->bRegFlow = 0;
  e->regInstance = 0;
  e->bCloseWhenWritten = 0;
  e->bReadHeld = 0;
  e->heldFrom = e->heldTo = 0;
  NetAddr_clear(&e->heldSrc);
  SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
}

// The SipReg instance of a REGISTER: the index of the outbound proxy its Route names, else 0.
uint8_t regInstanceOf(const SipTrnspPriv *p, const SipMsg *m)
{
  const SipHeader *r = SipMsg_constListValue(m, SIP_HDR_ROUTE, 0);
  if (!r || !r->u.nameAddr.url.pHost)
    return 0;
  char text[SIP_OUTBOUND_PROXY_LEN];
  const SipUrl &u = r->u.nameAddr.url;
  if (u.iPort >= 0)
    snprintf(text, sizeof text, "%s:%d", u.pHost, u.iPort);
  else
    g_strlcpy(text, u.pHost, sizeof text);
  // A configured proxy matches either as host and port or as the bare host: a Route to port 5070
  // of a host matches an entry written "host:5070" and also one written "host". The list ends at
  // its first empty string.
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES && p->outboundProxy[i][0]; i++)
    if (strcmp(text, p->outboundProxy[i]) == 0 || strcmp(u.pHost, p->outboundProxy[i]) == 0)
      return uint8_t(i);
  return 0;
}

// The Contact of a REGISTER names the binding this program holds: an un-REGISTER removes the
// one registered even when it leaves over another connection (whose port the Contact would
// otherwise take), and a REGISTER that binds a new port removes every one left behind, however
// many connections went before the registrar answered.
void fixRegisterContact(SipTrnspPriv *p, SipMsg *m)
{
  if (!m->bIsRequest || SipMsg_methodIdOf(m) != SIP_METHOD_REGISTER)
    return;
  // A wildcard Contact, or more than one, does not name a single binding, so such a REGISTER goes
  // out unchanged and the stale list is left alone.
  SipHeader *c = SipMsg_listValue(m, SIP_HDR_CONTACT, 0);
  if (!c || c->wildcard || SipMsg_count(m, SIP_HDR_CONTACT) != 1)
    return;
  uint8_t inst = regInstanceOf(p, m);
  int32_t &bound = p->regContactPort[inst];
  SipTrnspStaleBindings &st = p->stale[inst];
  const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
  int32_t port = c->u.nameAddr.url.iPort;
  // Only an Expires header of 0 counts as an un-REGISTER here; a REGISTER without the header is
  // taken as binding its Contact port.
  if (ex && ex->u.number == 0) {
    if (bound > 0)
      c->u.nameAddr.url.iPort = bound;
  } else if (port > 0) {
    // The port in use so far becomes stale when another one is bound. With bound at 40001 and a
    // Contact port of 40002, 40001 joins st.ports, bound becomes 40002, and the message gains a
    // second Contact for 40001 with expires=0. A port already listed is not added twice.
    if (bound > 0 && bound != port) {
      bool bKnown = false;
      for (int i = 0; i < st.count; i++)
        bKnown |= st.ports[i] == bound;
      if (!bKnown) {
        if (st.count == SIPTRNSP_STALE_PORTS) {
          // The oldest expires at the registrar by itself.
          memmove(st.ports, st.ports + 1, sizeof st.ports[0] * (SIPTRNSP_STALE_PORTS - 1));
          st.count--;
        }
        st.ports[st.count++] = bound;
      }
    }
    bound = port;
  }
  // The binding this REGISTER names is not a stale one.
  for (int i = 0; i < st.count;) {
    if (st.ports[i] == c->u.nameAddr.url.iPort) {
      memmove(st.ports + i, st.ports + i + 1, sizeof st.ports[0] * (st.count - i - 1));
      st.count--;
    } else {
      i++;
    }
  }
  // Zeroed after each change to the list, so st.sent can only refer to the ports as they now
  // stand. It stays 0 when nothing is stale or the message lacks a usable CSeq or Call-ID, and
  // then no answer removes anything.
  st.sent = 0;
  if (st.count == 0)
    return;
  const SipHeader *cseq = SipMsg_constHeader(m, SIP_HDR_CSEQ);
  const SipHeader *callId = SipMsg_constHeader(m, SIP_HDR_CALL_ID);
  if (!cseq || !callId || !callId->u.pText)
    return;
  // The untouched copy serves as the source for each added Contact, while the message itself
  // grows. The value just added is the last one in the list, which is why it is fetched at count
  // minus one.
  SipMsg *copy = new SipMsg;
  bool ok = SipMsg_copy(copy, m);
  int added = 0;
  for (int i = 0; ok && i < st.count; i++) {
    ok = SipMsg_copyListValue(m, copy, SIP_HDR_CONTACT, 0);
    SipHeader *old =
        ok ? SipMsg_listValue(m, SIP_HDR_CONTACT, SipMsg_count(m, SIP_HDR_CONTACT) - 1) : nullptr;
    if (!old) {
      ok = false;
      break;
    }
    old->u.nameAddr.url.iPort = st.ports[i];
    // The copied Contact may carry an expires of its own; it is removed first so that the 0 is the
    // only one left.
    SipParamList_remove(&old->params, SipMsg_pool(m), "expires", false);
    SipParamList_add(&old->params, SipMsg_pool(m), "expires", "0");
    added++;
  }
  delete copy;
  if (!ok)
    SIP_WARNING();
  // Ports are added from the front of the list, so this count marks a prefix that
  // sipTrnspStaleRemoved can cut off. If adding fails half way, the message still goes on with the
  // Contacts it has and only those are counted. CSeq and the Call-ID key identify the answer that
  // confirms them.
  st.sent = uint8_t(added);
  st.cseq = cseq->u.cseq.seq;
  st.callIdKey = sipTrnspTextKey(callId->u.pText);
}

// A REGISTER written on a connection makes it the registration's flow (the registrar sends
// our calls over it); an un-REGISTER gives it back to the idle sweep.
void noteRegister(SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, const SipMsg *m)
{
  if (!m->bIsRequest || SipMsg_methodIdOf(m) != SIP_METHOD_REGISTER || !isClient(p, e))
    return;
  const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
  bool bBinding = !ex || ex->u.number > 0;
  uint8_t inst = regInstanceOf(p, m);
  // One instance has at most one flow, so the mark is taken off the other connections first. An
  // un-REGISTER stops after this step, leaving the instance with none.
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *o = &p->SockMap.aEntries[i];
    if (o->bRegFlow && o->regInstance == inst)
      o->bRegFlow = 0;
  }
  if (!bBinding)
    return;
  e->bRegFlow = 1;
  e->regInstance = inst;
  yv_log_print(p->pLog, 6, "SipTrnsp: local socket 0x%0x carries the registration (SipReg %d)",
               unsigned(e->SocketId.dwLocal), inst);
}

// Takes a free client slot or, when all are in use, evicts the one idle longest. Registration
// flows are passed over, and the oldest of the others must have been idle for more than
// SIPTRNSP_REUSE_IDLE_MS with no transaction mapped to it; if it fails that test the result is
// null and no second candidate is tried. The entry comes back as ALLOCATED with its old dwLocal,
// so the caller has to call newLocalId before giving the id to the socket handler.
SIP_SOCK_MAP_ENTRY *allocClient(FsmContext *ctx, SipTrnspPriv *p, int32_t globalId,
                                const NetAddr *pLocal, const NetAddr *pRemote, int type)
{
  SIP_SOCK_MAP_ENTRY *e = nullptr;
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES && !e; i++)
    if (p->SockMap.aEntries[i].state == SIP_SOCK_FREE)
      e = &p->SockMap.aEntries[i];
  if (!e) {
    SIP_SOCK_MAP_ENTRY *oldest = nullptr;
    for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
      SIP_SOCK_MAP_ENTRY *c = &p->SockMap.aEntries[i];
      if (c->state != SIP_SOCK_FREE && !c->bRegFlow &&
          (!oldest || c->lastPacketMs < oldest->lastPacketMs))
        oldest = c;
    }
    if (!oldest || fsm_getTimeMs() - oldest->lastPacketMs <= SIPTRNSP_REUSE_IDLE_MS ||
        sipTrnspEntryUsed(p, oldest))
      return nullptr;
    // Runs the full release, so the old socket is closed and items still queued are refused before
    // the slot changes hands.
    sipTrnspFreeEntry(ctx, p, oldest);
    e = oldest;
  }
  if (e->SocketId.dwGlobal != NET_GLOBAL_SOCKET_ID_UNDEF)
    SIP_WARNING();
  resetEntry(e);
  e->SocketId.dwGlobal = globalId;
  e->state = SIP_SOCK_ALLOCATED;
  if (pLocal)
    NetAddr_copy(&e->local, pLocal);
  NetAddr_copy(&e->remote, pRemote);
  e->type = type;
  e->lastPacketMs = fsm_getTimeMs();
  return e;
}

// Puts a running number in the high 16 bits and the entry's index in the low 16: uniquifier 3 and
// index 5 give 0x30005. An event still under way for the slot's previous socket carries another
// high half, so sipTrnspFindByLocalId does not take it for the new one.
void newLocalId(SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e)
{
  p->SockMap.uniquifier++;
  e->SocketId.dwLocal =
      int32_t((uint32_t(p->SockMap.uniquifier) << 16) | uint32_t(sipTrnspEntryIndex(p, e)));
}

void rejectItem(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it, int32_t cause,
                const NetAddr *pAddr)
{
  // The answer goes out before the item is freed because pAddr may point into the item's own
  // destination table, as it does in sipTrnspWriteNext.
  sipTrnspSendRej(ctx, p, it->transId, cause, pAddr);
  sipTrnspFreeItem(p, it);
}

// Is the destination one of the outbound proxies? Returns the proxy index or -1.
int proxyIndex(SipTrnspPriv *p, const SipMsg *pMsg, const NetAddr *pDst, bool *pFromRoute)
{
  char text[SIP_OUTBOUND_PROXY_LEN] = "";
  *pFromRoute = false;
  // With outbound enabled and a Route present, the Route's host is compared and pFromRoute is set;
  // otherwise the text of the destination address is. Unlike regInstanceOf, only the whole text
  // matches, so a Route with a port does not match a proxy configured without one.
  const SipHeader *r = SipMsg_constListValue(pMsg, SIP_HDR_ROUTE, 0);
  if (p->bOutboundEnabled && r && r->u.nameAddr.url.pHost) {
    const SipUrl &u = r->u.nameAddr.url;
    if (u.iPort >= 0)
      snprintf(text, sizeof text, "%s:%d", u.pHost, u.iPort);
    else
      g_strlcpy(text, u.pHost, sizeof text);
    *pFromRoute = true;
  } else {
    NetAddr_toString(pDst, text, sizeof text, false);
  }
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES && p->outboundProxy[i][0]; i++)
    if (strcmp(text, p->outboundProxy[i]) == 0)
      return i;
  return -1;
}

// The caller must have set e->remote already. The state becomes CONNECTING and the local id is
// renewed before the request leaves, since the answer is matched by that id and accepted only in
// that state.
void connectEntry(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, const NetAddr *pDst,
                  bool bTls)
{
  e->bSecure = bTls;
  e->state = SIP_SOCK_CONNECTING;
  const NetAddr *l =
      sipTrnspListenAddr(p, pDst->type, bTls ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP);
  if (l) {
    // Binds to the listener's address but with port 0, so the system picks a free port;
    // NET_Connect_Cnf later reports which one.
    NetAddr_copy(&e->local, l);
    NetAddr_setIpPort(&e->local, 0);
  }
  newLocalId(p, e);
  e->localPort = 0;
  SockOpts opts;
  sipTrnspSockOpts(e, &opts);
  // Without a listener for this address type and transport there is nothing to bind to, so the
  // local address is cleared in the options.
  if (!l)
    NetAddr_clear(&opts.localAddr);
  SOCKLIB_sendConnectReq(ctx, p->sockHandlerAddr, e->SocketId.dwLocal, pDst, p->connectTimeout,
                         &opts);
}

// The item's Via: our address, the transport, the connection's own port.
bool SIPTRNSP_Ready_doSIPSendMsg(SipTrnspPriv *p, SIP_QITEM *it, const SIP_SOCK_MAP_ENTRY *e)
{
  SipMsg *m = &it->msg;
  SipHeader *v = SipMsg_listValue(m, SIP_HDR_VIA, 0);
  if (!v) {
    SIP_WARNING();
    return true;
  }
  const NetAddr *pDst = NetAddrTab_get(&it->dest, it->destIndex);
  const NetAddr *l = pDst ? sipTrnspListenAddr(p, pDst->type, it->transport) : nullptr;
  if (!l)
    return false;
  // The address is written from the second byte on, leaving room for a "[" in front and a "]"
  // behind. For "::1" the length with the opening bracket is 4, so "]" goes to index 4 and the
  // terminator to index 5.
  char host[NETADDR_STRLEN + 2];
  if (!NetAddr_toString(l, host + 1, sizeof host - 2, false)) {
    yv_log_print(p->pLog, 0,
                 "SipTrnsp(tid=%d) E SIPTRNSP_Ready_doSIPSendMsg: Failed to init sent-by-addr",
                 it->transId);
    return false;
  }
  const char *h = host + 1;
  if (l->type == NETADDR_TYPE_IPV6) {
    host[0] = '[';
    size_t n = strlen(host);
    host[n] = ']';
    host[n + 1] = '\0';
    h = host;
  }
  v->u.via.pTransport = SipMsg_addText(m, sipTrnspTransportName(it->transport));
  v->u.via.pHost = SipMsg_addText(m, h);
  v->flags |= 2 | 4;
  // A connection's own port once confirmed; a listener's port otherwise.
  int port =
      it->transport != SIP_TRANSPORT_UDP && e->localPort > 0 ? e->localPort : NetAddr_getIpPort(l);
  // Flag bit 8 follows the port: set together with a port, cleared when there is none, so an old
  // port does not stay marked as present.
  if (port > 0) {
    v->u.via.port = uint32_t(port);
    v->flags |= 8;
  } else {
    v->flags &= ~8u;
  }
  // An rport parameter without a value asks the server to answer to the source port it saw (RFC
  // 3581).
  if (!SipParamList_has(&v->params, SipMsg_pool(m), "rport", false))
    SipParamList_add(&v->params, SipMsg_pool(m), "rport", nullptr);
  // Adding text can fail, so both pointers and the message itself are checked before the Via is
  // accepted; on false the item is not written.
  return v->u.via.pTransport && v->u.via.pHost && SipMsg_isValid(m);
}

// Encodes the item and asks the socket handler to write it; a cause when it cannot.
int sipTrnspSendOnEntry(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, SIP_QITEM *it)
{
  SipMsg *m = &it->msg;
  // Only a request gets its Via rewritten; a response has to keep the Via values of the request it
  // answers.
  if (m->bIsRequest && !SIPTRNSP_Ready_doSIPSendMsg(p, it, e))
    return SIPTRNSP_CAUSE_NO_RESOURCE;
  // Puts the connection's own port into the Contact, replacing the listener port from
  // sipTrnspFixContact. A 302 is left out because its Contact names where the caller should go
  // next, and a Contact with "gr" keeps its port.
  if (p->serverProps.flags[LOCALPORT_IN_CONTACT] &&
      (m->bIsRequest || SipMsg_statusCode(m) != 302)) {
    SipHeader *c = SipMsg_listValue(m, SIP_HDR_CONTACT, 0);
    if (c && !SipUrl_hasParam(&c->u.nameAddr.url, SipMsg_pool(m), "gr") && e->localPort > 0)
      c->u.nameAddr.url.iPort = e->localPort;
  }
  // Must follow the port change above and precede encoding, because it compares and records the
  // Contact port that really goes out.
  fixRegisterContact(p, m);
  Stream s;
  Stream_initString(&s, e->encodeBuf, SIPTRNSP_ENCODE_BUF);
  if (!SipMsg_isValid(m)) {
    yv_log_print(p->pLog, 0, "SipTrnsp(si=%d) E Failed to encode SipMsg due to invalid message",
                 e->SocketId.dwGlobal);
    return SIPTRNSP_CAUSE_ENCODE;
  }
  if (!SipMsg_encode(m, &s)) {
    yv_log_print(p->pLog, 0, "SipTrnsp(si=%d) E Failed to encode SipMsg due to buffer exhaustion",
                 e->SocketId.dwGlobal);
    return SIPTRNSP_CAUSE_ENCODE;
  }
  int len = Stream_getLength(&s);
  if (yv_log_isEnabled(p->pLog, 7))
    yv_log_print(p->pLog, 7,
                 "Outgoing SIP message: ---------------------------------------------\n%.*s\n\n",
                 len, e->encodeBuf);
  const NetAddr *pDst = NetAddrTab_get(&it->dest, it->destIndex);
  SOCKLIB_sendWriteReq(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal,
                       reinterpret_cast<const uint8_t *>(e->encodeBuf), uint32_t(len), pDst);
  // From here the entry holds the item until NET_Write_Cnf or a release; on the earlier returns
  // with a cause it still belongs to the caller, who must refuse it. A set pInProgress also keeps
  // encodeBuf from being overwritten by a second write.
  e->pInProgress = it;
  it->eType = SIP_QITEM_READY;
  e->lastPacketMs = fsm_getTimeMs();
  // Ties the transaction to this connection, so the entry counts as used and the transaction is
  // told if the connection goes away. A negative transId means there is no transaction to tie.
  if (it->transId >= 0)
    sipTrnspMapTrans(p, it->transId, e->SocketId.dwLocal);
  noteRegister(p, e, m);
  // Writing renews the idle time only on an INUSE connection; one in CLOSEWAIT keeps running down.
  if (e->state == SIP_SOCK_INUSE)
    e->closeIn = SIPTRNSP_IDLE_CLOSE_IN;
  return 0;
}

// Items of a refused connection go to their next destination or are refused.
void failOver(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e, int32_t cause)
{
  // The queue is detached before anything is routed again, so the entry is empty when the caller
  // frees it and the moved items are not refused there. Callers set the state to CLOSED first,
  // which keeps sipTrnspFindByRemote from offering this same connection again.
  SipQueue q = e->queue;
  e->queue = SipQueue{nullptr, nullptr, 0};
  // The item being written was the oldest, so it goes back to the head to keep the order. In an
  // empty queue it becomes the tail as well.
  if (e->pInProgress) {
    SIP_QITEM *w = e->pInProgress;
    e->pInProgress = nullptr;
    w->pNext = q.pHead;
    q.pHead = w;
    if (!q.pTail)
      q.pTail = w;
    q.count++;
  }
  while (SIP_QITEM *it = sipTrnspQueuePop(&q)) {
    // The address that failed is copied before the item may move to another destination, so a
    // refusal names the one that was tried.
    NetAddr dst;
    const NetAddr *d = NetAddrTab_get(&it->dest, it->destIndex);
    if (d)
      NetAddr_copy(&dst, d);
    else
      NetAddr_clear(&dst);
    if (SIPTRNSP_updateDestAddrOrTrnsp(p, it)) {
      // Without this, freeing the old entry would report a lost connection to a transaction that
      // has already moved on.
      if (it->transId >= 0)
        sipTrnspUnmapTrans(p, it->transId);
      sipTrnspRoute(ctx, p, it);
    } else {
      rejectItem(ctx, p, it, cause, &dst);
    }
  }
}

} // namespace

// Folds the text into 64 bits, byte by byte with xor and multiply, so a Call-ID can be compared
// later without keeping its text. A null pointer gives the same key as an empty text.
uint64_t sipTrnspTextKey(const char *pText)
{
  uint64_t h = 1469598103934665603ull;
  for (; pText && *pText; pText++)
    h = (h ^ uint8_t(*pText)) * 1099511628211ull;
  return h;
}

// Drops the stale ports whose removal this response confirms. No status code is checked here, so
// the caller decides which responses count.
void sipTrnspStaleRemoved(SipTrnspPriv *p, const SipMsg *pResponse)
{
  const SipHeader *cseq = SipMsg_constHeader(pResponse, SIP_HDR_CSEQ);
  const SipHeader *callId = SipMsg_constHeader(pResponse, SIP_HDR_CALL_ID);
  if (!cseq || !callId || !callId->u.pText)
    return;
  uint64_t key = sipTrnspTextKey(callId->u.pText);
  for (SipTrnspStaleBindings &st : p->stale) {
    // An answer to an earlier REGISTER did not remove what a later one carried.
    if (st.sent == 0 || st.callIdKey != key || cseq->u.cseq.seq < st.cseq)
      continue;
    // Cuts off the prefix that was sent: with ports 40001, 40002 and 40003 and sent at 2, only
    // 40003 remains and the count becomes 1. Setting sent to 0 keeps a repeated answer from
    // cutting again.
    memmove(st.ports, st.ports + st.sent, sizeof st.ports[0] * (st.count - st.sent));
    st.count = uint8_t(st.count - st.sent);
    st.sent = 0;
  }
}

// Plain pointer arithmetic, valid only for an entry that lies inside this map's aEntries.
int32_t sipTrnspEntryIndex(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e)
{
  return int32_t(e - p->SockMap.aEntries);
}

// The receive buffer handed over is the entry's own memory, so the options belong to this one
// entry; its local address must be set before the call.
void sipTrnspSockOpts(SIP_SOCK_MAP_ENTRY *e, SockOpts *pOpts)
{
  SOCKLIB_initSockOpts(pOpts);
  SOCKLIB_setSockOptsBuffer(pOpts, e->recvBuf, SIPTRNSP_RECV_BUF);
  SOCKLIB_setSockOptsCompleteMsgCB(pOpts, everyByteComplete);
  SOCKLIB_setSockOptsReuseAddr(pOpts, true);
  SOCKLIB_setSockOptsLocalAddr(pOpts, &e->local);
}

void sipTrnspSockMapInit(SipTrnspPriv *p)
{
  for (int i = 0; i < SIPTRNSP_SOCKMAP_SIZE; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    resetEntry(e);
    // The bare index serves as the first local id. newLocalId raises the uniquifier before using
    // it, so the first id it hands out already differs from this one.
    e->SocketId.dwLocal = i;
    e->type = SIP_SOCK_UNDEF;
  }
  // Listener slots repeat in threes, UDP then TCP then TLS: k = 4 leaves remainder 1 and is a TCP
  // listener. The type is set only here, and resetEntry keeps it when a listener is freed.
  for (int k = 0; k < SIPTRNSP_LISTEN_ADDRS; k++)
    p->SockMap.aEntries[SIPTRNSP_CLIENT_ENTRIES + k].type = k % 3 == 0   ? SIP_SOCK_SERV_UDP
                                                            : k % 3 == 1 ? SIP_SOCK_SERV_TCP
                                                                         : SIP_SOCK_SERV_TLS;
  p->SockMap.uniquifier = 0;
  for (int i = 0; i < SIPTRANS_INSTANCES; i++)
    p->SockMap.aTransUsageMap[i] = -1;
  p->pUdpServerV4 = p->pUdpServerV6 = nullptr;
}

// The low 16 bits pick the slot and the whole id must then agree: looking up 0x20005 after slot 5
// has become 0x30005 gives null. The entry found may be FREE, since a reset keeps dwLocal, so
// callers that care check the state.
SIP_SOCK_MAP_ENTRY *sipTrnspFindByLocalId(SipTrnspPriv *p, int32_t localId)
{
  uint32_t idx = uint32_t(localId) & 0xffff;
  if (idx >= SIPTRNSP_SOCKMAP_SIZE)
    return nullptr;
  SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[idx];
  if (e->SocketId.dwLocal != localId) {
    yv_log_print(p->pLog, 4,
                 "SipTrnsp() pEntry->SocketId.dwLocal=0x%0x does not match search id=0x%0x",
                 unsigned(e->SocketId.dwLocal), unsigned(localId));
    return nullptr;
  }
  return e;
}

// FREE entries are skipped because they all share the undefined global id.
SIP_SOCK_MAP_ENTRY *sipTrnspFindByGlobalId(SipTrnspPriv *p, int32_t globalId)
{
  for (int i = 0; i < SIPTRNSP_SOCKMAP_SIZE; i++)
    if (p->SockMap.aEntries[i].SocketId.dwGlobal == globalId &&
        p->SockMap.aEntries[i].state != SIP_SOCK_FREE)
      return &p->SockMap.aEntries[i];
  return nullptr;
}

// A connection still in CONNECTING matches too, so further messages queue on it rather than
// opening a second one. Accepted connections are found as well as our own, but plain and TLS
// connections never stand in for each other.
SIP_SOCK_MAP_ENTRY *sipTrnspFindByRemote(SipTrnspPriv *p, const NetAddr *pDst, bool bTls)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if ((e->state == SIP_SOCK_CONNECTING || e->state == SIP_SOCK_INUSE ||
         e->state == SIP_SOCK_CLOSEWAIT) &&
        NetAddr_alike(&e->remote, pDst) && (e->bSecure != 0) == bTls)
      return e;
  }
  return nullptr;
}

// The map holds local ids rather than entry pointers, with -1 for none, so a mapping does not
// carry over to the slot's next connection.
void sipTrnspMapTrans(SipTrnspPriv *p, int32_t transId, int32_t localId)
{
  if (transId < 0 || transId >= SIPTRANS_INSTANCES) {
    SIP_WARNING();
    return;
  }
  p->SockMap.aTransUsageMap[transId] = localId;
}

void sipTrnspUnmapTrans(SipTrnspPriv *p, int32_t transId)
{
  if (transId >= 0 && transId < SIPTRANS_INSTANCES)
    p->SockMap.aTransUsageMap[transId] = -1;
}

bool sipTrnspEntryUsed(const SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e)
{
  for (int i = 0; i < SIPTRANS_INSTANCES; i++)
    if (p->SockMap.aTransUsageMap[i] == e->SocketId.dwLocal)
      return true;
  return false;
}

// The one way to end an entry: closes its socket, tells the mapped transactions, refuses the
// written and queued items, warns SipReg if this was its flow, and then resets the slot. A second
// call on a freed entry returns at once, so callers need not check.
void sipTrnspFreeEntry(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e)
{
  if (e->state == SIP_SOCK_FREE && e->SocketId.dwGlobal == NET_GLOBAL_SOCKET_ID_UNDEF)
    return;
  // A caller whose socket is already gone sets dwGlobal to undefined beforehand, and then no close
  // request is sent.
  if (e->SocketId.dwGlobal != NET_GLOBAL_SOCKET_ID_UNDEF)
    SOCKLIB_sendCloseReq(ctx, p->sockHandlerAddr, e->SocketId.dwLocal);
  for (int i = 0; i < SIPTRANS_INSTANCES; i++) {
    if (p->SockMap.aTransUsageMap[i] != e->SocketId.dwLocal)
      continue;
    // Each transaction mapped to this connection gets its own exception message, marked
    // bConnectionGone, and its mapping is removed so it cannot be told twice.
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspMsgExcpt));
    auto *x = SipPayload<SipTrnspMsgExcpt>(pBuf);
    x->transId = i;
    x->unused = -1;
    x->cause = SIPTRNSP_CAUSE_CLOSED;
    NetAddr_copy(&x->peer, &e->remote);
    x->bConnectionGone = 1;
    fsm_sendMsg(ctx, SipTrnsp_Msg_Excpt, p->upperAddr.specId, p->upperAddr.ind, pBuf);
    p->SockMap.aTransUsageMap[i] = -1;
  }
  if (e->pInProgress) {
    rejectItem(ctx, p, e->pInProgress, SIPTRNSP_CAUSE_CLOSED, nullptr);
    e->pInProgress = nullptr;
  }
  while (SIP_QITEM *it = sipTrnspQueuePop(&e->queue))
    rejectItem(ctx, p, it, SIPTRNSP_CAUSE_CLOSED, nullptr);
  if (e->bRegFlow) {
    yv_log_print(p->pLog, 4, "SipTrnsp: the registration's connection 0x%0x went away",
                 unsigned(e->SocketId.dwLocal));
    fsm_sendMsg(ctx, SipTrnsp_Connection_Lost_Ind, FSMSPEC_SipReg, e->regInstance, nullptr);
  }
  // The remote address is saved because resetEntry clears it, and the flow code is told only after
  // the slot is free.
  NetAddr remote;
  NetAddr_copy(&remote, &e->remote);
  bool bHadRemote = isSet(&remote);
  // These pointers are shortcuts into the map; left in place they would lead sipTrnspFetchSocket
  // to a freed listener.
  if (e == p->pUdpServerV4)
    p->pUdpServerV4 = nullptr;
  if (e == p->pUdpServerV6)
    p->pUdpServerV6 = nullptr;
  resetEntry(e);
  if (bHadRemote)
    sipTrnspFlowEntryFreed(ctx, p, &remote);
}

// With bUnusedOnly set, connections that still have a transaction stay; otherwise every client
// entry is released.
void sipTrnspFreeClients(FsmContext *ctx, SipTrnspPriv *p, bool bUnusedOnly)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (bUnusedOnly && (e->state == SIP_SOCK_FREE || sipTrnspEntryUsed(p, e)))
      continue;
    // Taking the flow mark off first keeps sipTrnspFreeEntry from reporting a lost connection to
    // SipReg when the release is deliberate.
    e->bRegFlow = 0;
    sipTrnspFreeEntry(ctx, p, e);
  }
}

// Takes over the item: it ends up in an entry's queue or is refused and freed, so the caller must
// not touch it afterwards. UDP shares the one listener of the address family, while TCP and TLS
// reuse a matching connection or start a new one.
void sipTrnspFetchSocket(FsmContext *ctx, SipTrnspPriv *p, SIP_QITEM *it)
{
  const NetAddr *pDst = NetAddrTab_get(&it->dest, it->destIndex);
  if (!pDst || !isSet(pDst)) {
    yv_log_print(p->pLog, 0, "SipTrnsp(tid=%d) E Item without destination", it->transId);
    rejectItem(ctx, p, it, SIPTRNSP_CAUSE_NO_RESOURCE, nullptr);
    return;
  }
  // Works on a copy, which stays usable whatever happens to the item and its destination table.
  NetAddr dst;
  NetAddr_copy(&dst, pDst);
  if (yv_log_isEnabled(p->pLog, 6)) {
    char a[NETADDR_STRLEN];
    NetAddr_toString(&dst, a, sizeof a, true);
    yv_log_print(p->pLog, 6, "SipTrnsp(tid=%d) Destination %s %s", it->transId,
                 sipTrnspTransportName(it->transport), a);
  }
  sipTrnspFixContact(p, &it->msg, it->transport, &dst);
  bool bTls = it->transport == SIP_TRANSPORT_TLS;
  // An outbound proxy's flow learns its address here, over UDP as over streams.
  bool bFromRoute;
  // Only a match made through the Route teaches the flow its address, since there the configured
  // name and the resolved destination are seen together.
  int proxy = proxyIndex(p, &it->msg, &dst, &bFromRoute);
  if (proxy >= 0 && bFromRoute) {
    NetAddr_copy(&p->flows[proxy].proxyAddr, &dst);
    p->flows[proxy].bSecure = bTls;
  }
  SIP_SOCK_MAP_ENTRY *e = nullptr;
  if (it->transport == SIP_TRANSPORT_UDP) {
    e = dst.type == NETADDR_TYPE_IPV6 ? p->pUdpServerV6 : p->pUdpServerV4;
    if (!e || e->state != SIP_SOCK_INUSE) {
      yv_log_print(p->pLog, 0,
                   "SipTrnsp(tid=%d) F Failed to find UDP SIP_SOCK_MAP_ENTRY in sockmap",
                   it->transId);
      rejectItem(ctx, p, it, SIPTRNSP_CAUSE_NO_RESOURCE, &dst);
      return;
    }
  } else {
    e = sipTrnspFindByRemote(p, &dst, bTls);
  }
  if (!e) {
    int type = proxy >= 0 ? SIP_SOCK_PROXY : bTls ? SIP_SOCK_TLS_OUTG : SIP_SOCK_TCP_OUTG;
    e = allocClient(ctx, p, -1, nullptr, &dst, type);
    if (!e) {
      yv_log_print(p->pLog, 0,
                   "SipTrnsp(tid=%d) F Failed to allocate SIP_SOCK_MAP_ENTRY in fetch sockmap",
                   it->transId);
      rejectItem(ctx, p, it, SIPTRNSP_CAUSE_NO_RESOURCE, &dst);
      return;
    }
    connectEntry(ctx, p, e, &dst, bTls);
  }
  // The name that a TLS handshake is checked against, in order of preference: the configured
  // common name, the host the item was meant for, the address itself. It is read when the connect
  // is confirmed, so it has to be in place by then.
  if (p->tlsCommonName[0])
    g_strlcpy(e->tlsPeerName, p->tlsCommonName, sizeof e->tlsPeerName);
  else if (it->host[0])
    g_strlcpy(e->tlsPeerName, it->host, sizeof e->tlsPeerName);
  else
    NetAddr_toString(&dst, e->tlsPeerName, sizeof e->tlsPeerName, false);
  // A request needs a listen address for its Via, so without one it is refused now; a response
  // does not.
  if (it->msg.bIsRequest && !sipTrnspListenAddr(p, dst.type, it->transport)) {
    rejectItem(ctx, p, it, SIPTRNSP_CAUSE_NO_RESOURCE, &dst);
    return;
  }
  // Bounds what a slow or unanswered connection can pile up. fullCount and highWater show up in
  // the status dump.
  if (e->queue.count >= SIPTRNSP_MAX_ENTRY_QUEUE) {
    e->fullCount++;
    rejectItem(ctx, p, it, SIPTRNSP_CAUSE_NO_RESOURCE, &dst);
    return;
  }
  it->eType = SIP_QITEM_CONNECT;
  sipTrnspQueuePush(&e->queue, it);
  if (e->queue.count > e->highWater)
    e->highWater = e->queue.count;
  // On a connection that is still CONNECTING this does nothing; the item waits until the connect,
  // or the TLS handshake, is confirmed.
  sipTrnspWriteNext(ctx, p, e);
}

// Keeps the rule of one write at a time per entry: it returns while one is unconfirmed. An item
// that cannot be sent is refused and the next one tried, so a bad message does not block those
// behind it. CLOSEWAIT may still write.
void sipTrnspWriteNext(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e)
{
  if (e->pInProgress || (e->state != SIP_SOCK_INUSE && e->state != SIP_SOCK_CLOSEWAIT))
    return;
  while (SIP_QITEM *it = sipTrnspQueuePop(&e->queue)) {
    int cause = sipTrnspSendOnEntry(ctx, p, e, it);
    if (cause == 0)
      return;
    rejectItem(ctx, p, it, cause, NetAddrTab_get(&it->dest, it->destIndex));
  }
}

void sipTrnspFixContact(SipTrnspPriv *p, SipMsg *pMsg, int transport, const NetAddr *pDst)
{
  // The Contact of a 3xx response names another target, not this program, so it is left as it is.
  if (!pMsg->bIsRequest && SipMsg_statusCode(pMsg) >= 300 && SipMsg_statusCode(pMsg) < 400)
    return;
  SipHeader *c = SipMsg_listValue(pMsg, SIP_HDR_CONTACT, 0);
  if (!c || c->wildcard)
    return;
  StrPool *pool = SipMsg_pool(pMsg);
  SipUrl *u = &c->u.nameAddr.url;
  // The old transport parameter goes first, so a message routed again over another transport does
  // not end up with two. UDP gets none.
  SipParamList_remove(&u->params, pool, "transport", true);
  if (transport == SIP_TRANSPORT_TCP)
    SipUrl_addParam(u, pool, "transport", "tcp");
  else if (transport == SIP_TRANSPORT_TLS)
    SipUrl_addParam(u, pool, "transport", "tls");
  const NetAddr *l = sipTrnspListenAddr(p, pDst->type, transport);
  // A Contact with "gr" keeps its port, as in sipTrnspSendOnEntry.
  if (l && NetAddr_getIpPort(l) > 0 && !SipUrl_hasParam(u, pool, "gr"))
    u->iPort = NetAddr_getIpPort(l);
}

// Handles one message from the socket handler. Each case checks the payload size before reading
// beyond the common NET_HDR, and unknown ids are ignored.
void sipTrnspSocketEvent(FsmContext *ctx, SipTrnspPriv *p)
{
  void *d = ctx->pMsg ? MsgBuf_getData(ctx->pMsg) : nullptr;
  uint32_t size = ctx->pMsg ? ctx->pMsg->size : 0;
  if (!d || size < sizeof(NET_HDR))
    return;
  auto *h = static_cast<NET_HDR *>(d);
  switch (ctx->msgId) {
  case NET_Connect_Cnf: {
    if (size < sizeof(NET_CONNECT_CNF))
      return;
    auto *c = static_cast<NET_CONNECT_CNF *>(d);
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e) {
      yv_log_print(p->pLog, 0, "SipTrnsp() F Got ConnectCnf for unknown socket entry");
      // No entry owns this socket any more, so it is closed at once rather than left open.
      SOCKLIB_sendCloseReq(ctx, p->sockHandlerAddr, h->dwLocal);
      return;
    }
    int port = NetAddr_getIpPort(&c->localAddr);
    // A listener is ready as soon as it is confirmed. The state is set before
    // sipTrnspListenAnswered runs, so that function sees the result.
    if (!isClient(p, e)) {
      e->state = SIP_SOCK_INUSE;
      e->SocketId.dwGlobal = h->dwGlobal;
      if (port > 0)
        e->localPort = port;
      SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
      sipTrnspListenAnswered(ctx, p);
      return;
    }
    if (e->state != SIP_SOCK_CONNECTING) {
      yv_log_print(p->pLog, 1,
                   "Received NETConnectCnf for lSocket 0x%0x and socket is not in the connecting "
                   "state",
                   unsigned(h->dwLocal));
      return;
    }
    e->localPort = port;
    p->sentByPort = port;
    e->SocketId.dwGlobal = h->dwGlobal;
    NetAddr_copy(&e->local, &c->localAddr);
    // For TLS the state stays CONNECTING, which holds the queue back until NET_Ssl_Cnf. The peer
    // name is passed on only when the certificate is to be verified.
    if (e->bSecure) {
      bool bVerify = p->bTlsVerifyOut || p->bTlsMutualAuth;
      SOCKLIB_sendSslReq(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal, bVerify, p->trustedCaFile,
                         p->privateKeyPassword, p->privateKeyFile, p->tlsCertificate,
                         p->tlsCipherList, bVerify ? e->tlsPeerName : "");
      return;
    }
    e->state = SIP_SOCK_INUSE;
    e->bVerified = 0;
    sipTrnspWriteNext(ctx, p, e);
    return;
  }
  case NET_Connect_Rej: {
    // A payload too short to hold a cause counts as 0, which is logged as unknown; only 1 to 4
    // have a text.
    int32_t cause = size >= sizeof(NET_CONNECT_REJ) ? static_cast<NET_CONNECT_REJ *>(d)->cause : 0;
    yv_log_print(p->pLog, 1, "NetConnectRej socketId=0x%0x", unsigned(h->dwLocal));
    static const char *texts[] = {"", "NETConnectRej: failure as OS level",
                                  "NETConnectRej: Unable to allocate socket subsystem resource",
                                  "NETConnectRej: Bad input values",
                                  "NETConnectRej: Connection timed out"};
    if (cause >= 1 && cause <= 4)
      yv_log_print(p->pLog, 4, "%s", texts[cause]);
    else
      yv_log_print(p->pLog, 4, "NETConnectRej: unknown: %d", cause);
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e) {
      yv_log_print(p->pLog, 7, "SipTrnsp() F Got ConnectRej for unknown socket entry");
      return;
    }
    // The undefined global id means no close request follows for a socket that never opened, and
    // the CLOSED state still lets sipTrnspFreeEntry do its work. Items are failed over first,
    // because freeing the entry would refuse them.
    if (isClient(p, e)) {
      yv_log_print(p->pLog, 4, "SipTrnsp: Connect Rej on localSocket %d", h->dwLocal);
      e->state = SIP_SOCK_CLOSED;
      e->SocketId.dwGlobal = NET_GLOBAL_SOCKET_ID_UNDEF;
      failOver(ctx, p, e, SIPTRNSP_CAUSE_CONNECT_FAILED);
    } else {
      e->SocketId.dwGlobal = NET_GLOBAL_SOCKET_ID_UNDEF;
      sipTrnspListenAnswered(ctx, p);
    }
    sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  case NET_Ssl_Cnf: {
    if (size < sizeof(NET_SSL_CNF))
      return;
    auto *s = static_cast<NET_SSL_CNF *>(d);
    char cipher[65];
    g_strlcpy(cipher, s->cipher, sizeof cipher);
    yv_log_print(p->pLog, 1, "SipTrnsp: NetSslCnf: lSocket 0x%0x, cipherName %s",
                 unsigned(h->dwLocal), cipher);
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e) {
      yv_log_print(p->pLog, 4,
                   "Received NETSslCnf for lSocket 0x%0x, cipherName %s and cannot find socket "
                   "entry",
                   unsigned(h->dwLocal), cipher);
      return;
    }
    // A handshake answer counts only for a secure entry still waiting for it, so a late or
    // repeated one cannot change a working connection.
    if (!e->bSecure || e->state != SIP_SOCK_CONNECTING) {
      yv_log_print(p->pLog, 4,
                   "Received NETSslCnf for lSocket 0x%0x, cipherName %s and socket is not "
                   "connecting or is not flagged as secure",
                   unsigned(h->dwLocal), cipher);
      return;
    }
    e->state = SIP_SOCK_INUSE;
    e->bVerified = s->bVerified;
    g_strlcpy(e->cipher, cipher, sizeof e->cipher);
    sipTrnspWriteNext(ctx, p, e);
    return;
  }
  case NET_Ssl_Rej: {
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e) {
      yv_log_print(p->pLog, 0, "SipTrnsp() F Got NetSslRej for unknown socket entry");
      return;
    }
    if (e->state != SIP_SOCK_CONNECTING) {
      yv_log_print(p->pLog, 1,
                   "Received NETSslRej for lSocket 0x%0x and socket is not in the connecting state",
                   unsigned(h->dwLocal));
      return;
    }
    // Same order as for a refused connect, but dwGlobal is kept: the TCP connection does exist, so
    // freeing the entry also closes it.
    e->state = SIP_SOCK_CLOSED;
    failOver(ctx, p, e, SIPTRNSP_CAUSE_TLS_REFUSED);
    sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  case NET_Accept_Ind: {
    if (size < sizeof(NET_ACCEPT_IND))
      return;
    auto *a = static_cast<NET_ACCEPT_IND *>(d);
    SIP_SOCK_MAP_ENTRY *l = sipTrnspFindByLocalId(p, h->dwLocal);
    // Here dwLocal names the listener and dwGlobal the new socket. Without an entry for it the
    // socket is rejected, so that the handler does not keep it open.
    if (!l || l->state != SIP_SOCK_INUSE) {
      yv_log_print(p->pLog, 1,
                   "SipTrnsp: NetAcceptInd: gSocket %d, rejecting socket because listening socket "
                   "was closed",
                   h->dwGlobal);
      SOCKLIB_sendAcceptRej(ctx, p->sockHandlerAddr, h->dwGlobal);
      return;
    }
    bool bTls = l->type == SIP_SOCK_SERV_TLS;
    SIP_SOCK_MAP_ENTRY *e = allocClient(ctx, p, h->dwGlobal, &l->local, &a->peer,
                                        bTls ? SIP_SOCK_TLS_INCO : SIP_SOCK_TCP_INCO);
    if (!e) {
      yv_log_print(p->pLog, 0,
                   "SipTrnsp() E Failed to allocate SIP_SOCK_MAP_ENTRY for incoming connect");
      SOCKLIB_sendAcceptRej(ctx, p->sockHandlerAddr, h->dwGlobal);
      return;
    }
    // The new id must exist before the accept response, which tells the handler to use it in later
    // events.
    newLocalId(p, e);
    e->localPort = l->localPort;
    SockOpts opts;
    sipTrnspSockOpts(e, &opts);
    SOCKLIB_sendAcceptRes(ctx, p->sockHandlerAddr, h->dwGlobal, e->SocketId.dwLocal, &opts);
    // A plain connection is usable at once; a TLS one waits in CONNECTING for NET_Ssl_Cnf, like an
    // outgoing one.
    if (!bTls) {
      e->state = SIP_SOCK_INUSE;
      return;
    }
    e->bSecure = 1;
    e->state = SIP_SOCK_CONNECTING;
    yv_log_print(p->pLog, 1, "Starting TLS negotiation on socket local=0x%0x, global=%d",
                 unsigned(e->SocketId.dwLocal), e->SocketId.dwGlobal);
    SOCKLIB_sendSslReq(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal, p->bTlsMutualAuth,
                       p->trustedCaFile, p->privateKeyPassword, p->privateKeyFile,
                       p->tlsCertificate, p->tlsCipherList, "");
    return;
  }
  case NET_Write_Cnf: {
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e) {
      yv_log_print(p->pLog, 0, "E Could not find socket entry for %d\n", h->dwLocal);
      return;
    }
    // Confirms the written item to the layer above with the destination and the TLS state it went
    // out with. pInProgress is cleared first, since sipTrnspWriteNext below returns at once while
    // it is set.
    if (SIP_QITEM *it = e->pInProgress) {
      e->pInProgress = nullptr;
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendResult));
      auto *c = SipPayload<SipTrnspSendResult>(pBuf);
      c->transId = it->transId;
      c->unused = -1;
      const NetAddr *dst = NetAddrTab_get(&it->dest, it->destIndex);
      if (dst)
        NetAddr_copy(&c->dest, dst);
      else
        NetAddr_clear(&c->dest);
      c->bSecure = e->bSecure;
      c->bVerified = e->bVerified;
      fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Cnf, p->upperAddr.specId, p->upperAddr.ind, pBuf);
      sipTrnspFreeItem(p, it);
    }
    sipTrnspWriteNext(ctx, p, e);
    // Reading that was held back resumes once the queue has room again. Only when that does not
    // apply is a connection marked bCloseWhenWritten released, and then only with nothing left to
    // write.
    if (e->bReadHeld && e->queue.count < SIPTRNSP_MAX_ENTRY_QUEUE)
      sipTrnspResumeRead(ctx, p, e);
    else if (e->bCloseWhenWritten && !e->pInProgress && e->queue.count == 0)
      sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  case NET_Write_Rej: {
    yv_log_print(p->pLog, 1, "Got NETWriteRej for iGlobalId=%u", unsigned(h->dwGlobal));
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByGlobalId(p, h->dwGlobal);
    if (!e) {
      yv_log_print(p->pLog, 0, "E Could not find socket entry for %u\n", unsigned(h->dwGlobal));
      return;
    }
    // The UDP listener is shared by all its peers, so one failed datagram costs only its own item
    // and the next is sent. On a stream the connection itself is given up, together with
    // everything queued on it.
    if (e->type == SIP_SOCK_SERV_UDP) {
      // Every request gets its answer: a failed datagram is refused, not left to time out.
      if (SIP_QITEM *it = e->pInProgress) {
        e->pInProgress = nullptr;
        rejectItem(ctx, p, it, SIPTRNSP_CAUSE_CLOSED, NetAddrTab_get(&it->dest, it->destIndex));
      }
      sipTrnspWriteNext(ctx, p, e);
      return;
    }
    sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  case NET_Excpt_Ind: {
    int32_t exc = size >= sizeof(NET_EXCPT_IND) ? static_cast<NET_EXCPT_IND *>(d)->exception : -1;
    yv_log_print(p->pLog, 1, "NET exception for socketId=0x%0x, exception=%d", unsigned(h->dwLocal),
                 exc);
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByLocalId(p, h->dwLocal);
    if (!e || e->state == SIP_SOCK_FREE) {
      // The low 16 bits are the slot index, which still tells a client socket from a listener when
      // the entry is gone.
      if ((uint32_t(h->dwLocal) & 0xffff) < SIPTRNSP_CLIENT_ENTRIES)
        yv_log_print(p->pLog, 0, "SipTrnsp() E Got exception for unknown socket %d: %d", h->dwLocal,
                     exc);
      else
        yv_log_print(p->pLog, 0, "SipTrnsp() F Got exception for server socket: %d", h->dwLocal);
      return;
    }
    // A registration's flow tells SipReg itself when it is freed.
    bool bProxy = e->type == SIP_SOCK_PROXY && !e->bRegFlow;
    NetAddr remote;
    NetAddr_copy(&remote, &e->remote);
    // The socket is already gone, so the undefined global id suppresses a close request, while
    // CLOSEWAIT keeps sipTrnspFreeEntry from taking the entry for a freed one.
    e->SocketId.dwGlobal = NET_GLOBAL_SOCKET_ID_UNDEF;
    e->state = SIP_SOCK_CLOSEWAIT;
    if (bProxy) {
      // A flow that is not found, or lies outside 0 to 4, is reported to SipReg instance 0.
      int32_t flow = sipTrnspFlowOfAddr(p, &remote);
      if (flow < 0) {
        char a[NETADDR_STRLEN];
        NetAddr_toString(&remote, a, sizeof a, true);
        yv_log_print(p->pLog, 4, "Failed to find flow for outbound proxy: %s", a);
      }
      // Tell registration before the flow is switched off with the entry.
      fsm_sendMsg(ctx, SipTrnsp_Connection_Lost_Ind, FSMSPEC_SipReg,
                  flow >= 0 && flow < 5 ? flow : 0, nullptr);
    }
    sipTrnspFreeEntry(ctx, p, e);
    return;
  }
  default:
    return;
  }
}

// Ages the client connections by one step per call; listeners are not touched. An entry whose time
// has run out is freed if it is in CLOSEWAIT, or if it has no transaction and is not a
// registration flow. Otherwise it stays and is looked at again on the next call.
void sipTrnspCountDown(FsmContext *ctx, SipTrnspPriv *p)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (e->state == SIP_SOCK_FREE)
      continue;
    if (e->closeIn > SIPTRNSP_COUNTDOWN_STEP)
      e->closeIn -= SIPTRNSP_COUNTDOWN_STEP;
    else if (e->state == SIP_SOCK_CLOSEWAIT || (!sipTrnspEntryUsed(p, e) && !e->bRegFlow))
      sipTrnspFreeEntry(ctx, p, e);
  }
}

// Gives connections a new countdown once dialogs have ended: 120 for accepted ones, 30 for those
// opened from here. Proxy connections keep their present value and registration flows are skipped.
// Nothing is closed here; sipTrnspCountDown does that, and still spares an entry with a
// transaction.
void sipTrnspDialogsTerm(SipTrnspPriv *p)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (e->state == SIP_SOCK_FREE || e->bRegFlow)
      continue;
    switch (e->type) {
    case SIP_SOCK_TCP_INCO:
    case SIP_SOCK_TLS_INCO:
      e->closeIn = 120;
      break;
    case SIP_SOCK_TCP_OUTG:
    case SIP_SOCK_TLS_OUTG:
      e->closeIn = 30;
      break;
    case SIP_SOCK_PROXY:
      break;
    default:
      yv_log_print(p->pLog, 0, "SipTrnsp() F unknown eSocketType %d when dialogs terminated",
                   e->type);
      continue;
    }
    yv_log_print(p->pLog, 1, "SipTrnsp: mark local socket 0x%0x of type %d for close in %d secs",
                 unsigned(e->SocketId.dwLocal), e->type, e->closeIn);
  }
}

// Prints one line to standard output for each entry that is not FREE, ending with the transactions
// mapped to it. The column titles and the row format are separate strings and have to be changed
// together.
void sipTrnspDumpSockMap(SipTrnspPriv *p)
{
  printf("   #-----SipSockMap--------------------\n");
  printf("   # St StatusText Ty TypeText        lID  gID iNW LocalAddr             RemoteAddr      "
         "      CloseIn LastPck TLS        X.509 Cipher           Qs MQ QF ReqInProg  pEntry\n");
  for (int i = 0; i < SIPTRNSP_SOCKMAP_SIZE; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (e->state == SIP_SOCK_FREE)
      continue;
    char l[NETADDR_STRLEN] = "  <EMPTY ADDR>", r[NETADDR_STRLEN] = "  <EMPTY ADDR>";
    if (isSet(&e->local))
      NetAddr_toString(&e->local, l, sizeof l, true);
    if (isSet(&e->remote))
      NetAddr_toString(&e->remote, r, sizeof r, true);
    printf("%4d %2d %10s %2d %8s 0x%08x %4d %-21s %-21s %7d %7u %-10s %-5s %-16s %2d %2d %2d "
           "%p %p ActiveTrans:",
           i, e->state, stateName(e->state), e->type, typeName(e->type),
           unsigned(e->SocketId.dwLocal), e->SocketId.dwGlobal, l, r, e->closeIn, e->lastPacketMs,
           e->bSecure ? "SECURE    " : "NOT SECURE", e->bVerified ? "true" : "false", e->cipher,
           e->queue.count, e->highWater, e->fullCount, static_cast<void *>(e->pInProgress),
           static_cast<void *>(e));
    for (int t = 0; t < SIPTRANS_INSTANCES; t++)
      if (p->SockMap.aTransUsageMap[t] == e->SocketId.dwLocal)
        printf(" %3d", t);
    printf(".\n");
  }
}
