// SIP transport process: configuration, listeners, the send path and the receive path.
#include "siptrnsp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sipauth.h"
#include "siptext.h"
#include "siptrnspcheck.h"
#include "siptrnsp_fsmtab.h"
#include "socklib.h"

namespace
{

// Casts without any check, so a handler must be bound to a message that really carries a T.
// SipTrnsp_configurePings and SipTrnsp_readInd compare the buffer size first.
template <typename T> T *payload(void *pMsg)
{
  return static_cast<T *>(pMsg);
}

bool isSet(const NetAddr *a)
{
  return a->type != NETADDR_TYPE_UNSET;
}

// A null source becomes empty text, and a long one is cut to size - 1 bytes plus the terminator,
// so size must be that of the whole destination buffer.
void copyText(char *pDst, size_t size, const char *pSrc)
{
  g_strlcpy(pDst, pSrc ? pSrc : "", size);
}

// Puts the queues, socket map, flows, statistics and key settings back to their start state but
// leaves the addresses of the other processes alone. Every element goes onto the free queue
// whatever list it was in, so a request still in dnsQueue would vanish unanswered. SipTrnsp_reset
// therefore drains that queue and stops the timers first.
void resetAll(FsmContext *ctx, SipTrnspPriv *p)
{
  p->dnsQueryCounter = 0;
  p->dnsQueue = SipQueue{nullptr, nullptr, 0};
  p->freeQueue = SipQueue{nullptr, nullptr, 0};
  for (int i = 0; i < MAX_SIP_MSG_QUEUE_ITEMS; i++) {
    SIP_QITEM *it = &p->freeQueueElements[i];
    it->eType = SIP_QITEM_FREE;
    sipTrnspQueuePush(&p->freeQueue, it);
  }
  sipTrnspSockMapInit(p);
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++)
    p->regContactPort[i] = 0;
  memset(static_cast<void *>(p->stale), 0, sizeof p->stale);
  p->privateKeyPassword[0] = '\0';
  p->privateKeyFile[0] = '\0';
  p->trustedCaFile[0] = '\0';
  memset(&p->stats, 0, sizeof p->stats);
  // A low-water mark starts at the full pool size, so the first successful allocation lowers it to
  // one less.
  p->stats.qLowestFree = MAX_SIP_MSG_QUEUE_ITEMS;
  sipTrnspFlowsInit(p);
  p->connectTimeout = SIPTRNSP_DEFAULT_CONNECT_TIMEOUT;
  (void)ctx;
}

// Reports the state of the listeners to whoever asked for them, once per request. FSM_SPEC_NONE in
// listenReplyAddr means that no reply is owed.
void sendListenResp(FsmContext *ctx, SipTrnspPriv *p)
{
  if (p->listenReplyAddr.specId == FSM_SPEC_NONE)
    return;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspListenResp));
  auto *r = SipPayload<SipTrnspListenResp>(pBuf);
  r->word = 1;
  // The flag is taken from the entry's state at this moment, so a listener that is refused or
  // still connecting counts as 0.
  for (int k = 0; k < SIPTRNSP_LISTEN_ADDRS; k++)
    r->inUse[k] = p->SockMap.aEntries[SIPTRNSP_CLIENT_ENTRIES + k].state == SIP_SOCK_INUSE ? 1 : 0;
  // The address is copied and cleared before sending, so a late listener answer cannot cause a
  // second reply.
  FsmAddr to = p->listenReplyAddr;
  p->listenReplyAddr = FsmAddr{FSM_SPEC_NONE, -1};
  // When SipTrnsp_configure made the request, the requester is this very instance and the reply
  // goes through the quick self queue.
  if (to.specId == ctx->specId && to.ind == ctx->ind)
    fsm_sendQuickSelfMsg(ctx, SipTrnsp_Open_Listen_Resp, pBuf);
  else
    fsm_sendMsg(ctx, SipTrnsp_Open_Listen_Resp, to.specId, to.ind, pBuf);
}

void freeServerEntries(FsmContext *ctx, SipTrnspPriv *p)
{
  for (int k = 0; k < SIPTRNSP_LISTEN_ADDRS; k++)
    sipTrnspFreeEntry(ctx, p, &p->SockMap.aEntries[SIPTRNSP_CLIENT_ENTRIES + k]);
  // The UDP shortcuts point into the entries just freed, so they have to go with them.
  p->pUdpServerV4 = p->pUdpServerV6 = nullptr;
}

} // namespace

// The answer to a listener's connect or refusal.
void sipTrnspListenAnswered(FsmContext *ctx, SipTrnspPriv *p)
{
  // The guard keeps the count from going negative when an answer arrives that nobody is waiting
  // for.
  if (p->pendingListens > 0)
    p->pendingListens--;
  // The last outstanding answer releases the reply. With two listeners requested, the first call
  // takes the count from 2 to 1 and stays silent, and the second reaches 0 and replies.
  if (p->pendingListens == 0)
    sendListenResp(ctx, p);
}

// Gives the standard SIP ports: 5060 for TCP and UDP, 5061 for TLS. An undefined transport yields
// -1, which callers must not use as a port.
int sipTrnspDefaultPort(int transport)
{
  switch (transport) {
  case SIP_TRANSPORT_TCP:
  case SIP_TRANSPORT_UDP:
    return 5060;
  case SIP_TRANSPORT_TLS:
    return 5061;
  default:
    SIP_WARNING();
    return -1;
  }
}

int sipTrnspTransportOfConfig(const SipTrnspPriv *p)
{
  switch (p->defaultTransport) {
  case SIP_DEFAULT_TRNSP_TCP:
    return SIP_TRANSPORT_TCP;
  case SIP_DEFAULT_TRNSP_UDP:
    return SIP_TRANSPORT_UDP;
  case SIP_DEFAULT_TRNSP_TLS:
  case SIP_DEFAULT_TRNSP_AUTO:
    // TLS and automatic choice share one rule: TLS when crypto support is configured, otherwise
    // TCP.
    return p->bCryptoSupport ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
  default:
    yv_log_print(p->pLog, 0, "SipTrnsp F Unknown Default Sip Trnsp %d", p->defaultTransport);
    return SIP_TRANSPORT_TCP;
  }
}

// The comparison ignores case, so "tls" and "TLS" are the same. Null and unknown names both give
// SIP_TRANSPORT_UNDEF.
int sipTrnspTransportOfText(const char *pText)
{
  if (!pText)
    return SIP_TRANSPORT_UNDEF;
  if (g_ascii_strcasecmp(pText, "TCP") == 0)
    return SIP_TRANSPORT_TCP;
  if (g_ascii_strcasecmp(pText, "UDP") == 0)
    return SIP_TRANSPORT_UDP;
  if (g_ascii_strcasecmp(pText, "TLS") == 0)
    return SIP_TRANSPORT_TLS;
  return SIP_TRANSPORT_UNDEF;
}

// TLS runs on top of a TCP socket, so at the socket level it is indistinguishable from plain TCP
// here.
NetProto sipTrnspProtoOf(int transport)
{
  if (transport == SIP_TRANSPORT_TCP || transport == SIP_TRANSPORT_TLS)
    return NET_PROTO_TCP;
  if (transport == SIP_TRANSPORT_UDP)
    return NET_PROTO_UDP;
  return NET_PROTO_NONE;
}

const char *sipTrnspTransportName(int transport)
{
  switch (transport) {
  case SIP_TRANSPORT_TCP:
    return "TCP";
  case SIP_TRANSPORT_TLS:
    return "TLS";
  case SIP_TRANSPORT_UDP:
    return "UDP";
  default:
    return "UNDEF";
  }
}

// Appends at the tail, which keeps the queue in arrival order. An item has a single link, so it
// must be out of any other queue before it is pushed; otherwise that queue would be cut at this
// item.
void sipTrnspQueuePush(SipQueue *q, SIP_QITEM *pItem)
{
  pItem->pNext = nullptr;
  if (q->pTail)
    q->pTail->pNext = pItem;
  else
    q->pHead = pItem;
  q->pTail = pItem;
  q->count++;
}

SIP_QITEM *sipTrnspQueuePop(SipQueue *q)
{
  SIP_QITEM *it = q->pHead;
  if (!it)
    return nullptr;
  q->pHead = it->pNext;
  // When the last item leaves, the tail must be cleared too, or the next push would link onto an
  // item that is no longer queued.
  if (!q->pHead)
    q->pTail = nullptr;
  it->pNext = nullptr;
  q->count--;
  return it;
}

// Unlinks an item from any position by walking the list from the head. Returns false and changes
// nothing when the item is not in this queue.
bool sipTrnspQueueRemove(SipQueue *q, SIP_QITEM *pItem)
{
  SIP_QITEM *prev = nullptr;
  for (SIP_QITEM *it = q->pHead; it; prev = it, it = it->pNext) {
    if (it != pItem)
      continue;
    if (prev)
      prev->pNext = it->pNext;
    else
      q->pHead = it->pNext;
    // If the removed item was the last one, its predecessor becomes the tail. For a queue with one
    // item that is null, which matches the now empty head.
    if (q->pTail == it)
      q->pTail = prev;
    it->pNext = nullptr;
    q->count--;
    return true;
  }
  return false;
}

// Takes an item from the fixed pool and sets its routing and DNS fields back to neutral values,
// since items are reused. Returns null when the pool is empty. The caller owns the item until it
// hands it on or returns it with sipTrnspFreeItem.
SIP_QITEM *sipTrnspAllocItem(SipTrnspPriv *p)
{
  p->stats.qAllocs++;
  SIP_QITEM *it = sipTrnspQueuePop(&p->freeQueue);
  if (!it) {
    p->stats.qAllocFailed++;
    return nullptr;
  }
  p->stats.qAllocOk++;
  // The count is read after the pop, so taking one item from a full pool of 10 would record 9.
  if (uint32_t(p->freeQueue.count) < p->stats.qLowestFree)
    p->stats.qLowestFree = uint32_t(p->freeQueue.count);
  it->eType = SIP_QITEM_ADDED;
  it->transId = -1;
  it->tuCookie = -1;
  it->transport = SIP_TRANSPORT_UNDEF;
  it->DstPort = 0;
  it->DstPortURI = 0;
  NetAddrTab_init(&it->dest);
  it->destIndex = 0;
  it->bSecureOnly = 0;
  it->dnsQueryId = 0;
  it->host[0] = '\0';
  it->naptrCount = 0;
  it->naptrPos = -1;
  it->bFellBack = 0;
  return it;
}

// Accepts null. The item must already be unlinked from the DNS queue or a socket queue, because
// the push below overwrites its link.
void sipTrnspFreeItem(SipTrnspPriv *p, SIP_QITEM *pItem)
{
  if (!pItem)
    return;
  p->stats.qFrees++;
  pItem->eType = SIP_QITEM_FREE;
  // A large body is not kept while the item waits for its next use.
  SipMsg_releaseRange(&pItem->msg, sizeof pItem->msg);
  sipTrnspQueuePush(&p->freeQueue, pItem);
}

// Tells the upper layer that a send request failed. A null pAddr gives a cleared destination, for
// failures before any address was chosen. It relies on upperAddr, which is unknown until
// SipTrnsp_configure has run.
void sipTrnspSendRej(FsmContext *ctx, SipTrnspPriv *p, int32_t transId, int32_t cause,
                     const NetAddr *pAddr)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendRej));
  auto *r = SipPayload<SipTrnspSendRej>(pBuf);
  r->transId = transId;
  r->unused = -1;
  r->cause = cause;
  if (pAddr)
    NetAddr_copy(&r->dest, pAddr);
  else
    NetAddr_clear(&r->dest);
  fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Rej, p->upperAddr.specId, p->upperAddr.ind, pBuf);
}

// Finds the configured local address for a family and transport. Each family has three
// neighbouring slots in the order UDP, TCP, TLS, so IPv6 with TLS is the IPv6 UDP slot plus 2. Any
// family other than IPv6 is looked up as IPv4.
const NetAddr *sipTrnspListenAddr(const SipTrnspPriv *p, int family, int transport)
{
  int base = family == NETADDR_TYPE_IPV6 ? SIPTRNSP_LISTEN_V6_UDP : SIPTRNSP_LISTEN_V4_UDP;
  int k = transport == SIP_TRANSPORT_UDP   ? 0
          : transport == SIP_TRANSPORT_TCP ? 1
          : transport == SIP_TRANSPORT_TLS ? 2
                                           : -1;
  if (k < 0)
    return nullptr;
  const NetAddr *a = &p->listenAddrs[base + k];
  // An unset slot is returned as null, so callers need only one test for "no such listener".
  return isSet(a) ? a : nullptr;
}

// Allocates the tables that SipTrnsp_destruct releases. They must exist before resetAll, which
// threads the queue elements into the free queue and initialises the socket map.
void SipTrnsp_init(FsmContext *ctx, SipTrnspPriv *p)
{
  p->pLog = yv_log_getModule("SipTrnsp");
  p->sockHandlerAddr = p->upperAddr = p->dnsAddr = FsmAddr{FSM_SPEC_NONE, -1};
  p->regAddr = FsmAddr{FSMSPEC_SipReg, 0};
  p->clientEntries = SIPTRNSP_CLIENT_ENTRIES;
  p->sockMapSize = SIPTRNSP_SOCKMAP_SIZE;
  p->SockMap.aEntries = new SIP_SOCK_MAP_ENTRY[SIPTRNSP_SOCKMAP_SIZE];
  p->SockMap.aTransUsageMap = new int32_t[SIPTRANS_INSTANCES];
  p->freeQueueElements = new SIP_QITEM[MAX_SIP_MSG_QUEUE_ITEMS];
  for (auto &a : p->listenAddrs)
    NetAddr_clear(&a);
  p->defaultTransport = SIP_DEFAULT_TRNSP_UNDEF;
  p->listenReplyAddr = FsmAddr{FSM_SPEC_NONE, -1};
  p->sentByPort = 5060;
  p->countDownTimer = 0;
  resetAll(ctx, p);
}

void SipTrnsp_destruct(FsmContext *, SipTrnspPriv *p)
{
  // Their messages' body blocks go with them.
  SipMsg_releaseRange(p->SockMap.aEntries, sizeof(SIP_SOCK_MAP_ENTRY) * SIPTRNSP_SOCKMAP_SIZE);
  SipMsg_releaseRange(p->freeQueueElements, sizeof(SIP_QITEM) * MAX_SIP_MSG_QUEUE_ITEMS);
  delete[] p->SockMap.aEntries;
  delete[] p->SockMap.aTransUsageMap;
  delete[] p->freeQueueElements;
  // Cleared pointers make a later access fail at once instead of reaching released memory.
  p->SockMap.aEntries = nullptr;
  p->SockMap.aTransUsageMap = nullptr;
  p->freeQueueElements = nullptr;
}

// Stores the new settings, drops client connections of the old ones and asks this same process to
// open the listeners. The confirmation to the upper layer is not sent here; it follows from
// SipTrnsp_listenResp.
void SipTrnsp_configure(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  auto *cfg = payload<SIPIntConfig>(pMsg);
  // The higher trace bit wins: flags 4 or 6 give level 7, flag 2 alone gives 6, and neither bit
  // gives 4.
  int level = (ctx->traceFlags & 4) ? 7 : (ctx->traceFlags & 2) ? 6 : 4;
  yv_log_setLevel(p->pLog, level);
  p->upperAddr = cfg->trLayAddr;
  p->sockHandlerAddr = cfg->sockHandlerAddr;
  p->dnsAddr = cfg->dnsAddr;
  // A mismatch in the configured address of this process is only reported; configuration goes on.
  if (cfg->trnspAddr.specId != ctx->specId)
    SIP_WARNING();
  if (cfg->trnspAddr.ind != ctx->ind)
    SIP_WARNING();
  p->bCryptoSupport = cfg->bCryptoSupport;
  p->bOutboundEnabled = cfg->bOutboundEnabled;
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++)
    copyText(p->outboundProxy[i], sizeof p->outboundProxy[i], cfg->profile.outboundProxy[i]);
  const SIPConfigProfile &prof = cfg->profile;
  // The order must match the listener slots: index 0 is UDP, 1 is TCP and 2 is TLS. That makes
  // thirdPort the UDP port, as the protocol chosen below for k == 0 confirms.
  const int v4Ports[3] = {prof.thirdPort, prof.sipPort, prof.tlsPort};
  for (int k = 0; k < 3; k++) {
    // Both families are cleared first, so an interface missing from the new profile leaves no
    // address behind from the previous one.
    NetAddr_clear(&p->listenAddrs[k]);
    NetAddr_clear(&p->listenAddrs[3 + k]);
    if (isSet(&prof.ifAddrV4)) {
      NetAddr_copy(&p->listenAddrs[k], &prof.ifAddrV4);
      NetAddr_setIpPort(&p->listenAddrs[k], v4Ports[k]);
      NetAddr_setProto(&p->listenAddrs[k], k == 0 ? NET_PROTO_UDP : NET_PROTO_TCP);
    }
    if (isSet(&prof.ifAddrV6)) {
      NetAddr_copy(&p->listenAddrs[3 + k], &prof.ifAddrV6);
      NetAddr_setIpPort(&p->listenAddrs[3 + k], prof.v6Ports[k]);
      NetAddr_setProto(&p->listenAddrs[3 + k], k == 0 ? NET_PROTO_UDP : NET_PROTO_TCP);
    }
  }
  p->defaultTransport = prof.defaultTransport;
  p->bTlsMutualAuth = cfg->bTlsMutualAuth;
  p->bTlsVerifyOut = cfg->bTlsVerify;
  copyText(p->tlsCommonName, sizeof p->tlsCommonName, cfg->tlsCommonName);
  copyText(p->tlsCertificate, sizeof p->tlsCertificate, cfg->tlsCertificate);
  copyText(p->tlsCipherList, sizeof p->tlsCipherList, cfg->tlsCipherList);
  p->serverProps = cfg->serverProps;
  p->addressType = prof.addressType;
  copyText(p->privateKeyPassword, sizeof p->privateKeyPassword, cfg->privateKeyPassword);
  copyText(p->privateKeyFile, sizeof p->privateKeyFile, cfg->privateKeyFile);
  copyText(p->trustedCaFile, sizeof p->trustedCaFile, cfg->trustedCaFile);
  // Without the flag the present timeout stays in force, which is the default until some
  // configuration sets another.
  if (cfg->bConnectTimeout)
    p->connectTimeout = cfg->connectTimeout;
  // A second configuration finds the timer running and must not start another, or two countdown
  // chains would run side by side.
  if (!p->countDownTimer)
    p->countDownTimer =
        fsm_startTimer(ctx, SIPTRNSP_COUNTDOWN_TICKS, SipTrnsp_SocketsCountDownTimer, 0);
  // Proxy entries in use are turned into ordinary outgoing TCP entries before the clients are
  // released below, so that step meets no proxy type among them.
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (e->state == SIP_SOCK_FREE)
      continue;
    if (e->type == SIP_SOCK_PROXY)
      e->type = SIP_SOCK_TCP_OUTG;
  }
  sipTrnspFreeClients(ctx, p, true);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspListenReq));
  auto *l = SipPayload<SipTrnspListenReq>(pBuf);
  memset(static_cast<void *>(l), 0, sizeof *l);
  for (auto &a : l->addrs)
    NetAddr_clear(&a);
  // Only the IPv4 TCP and TLS listeners are requested. The other slots stay cleared and
  // SipTrnsp_openListen skips them.
  NetAddr_copy(&l->addrs[SIPTRNSP_LISTEN_V4_TCP], &p->listenAddrs[SIPTRNSP_LISTEN_V4_TCP]);
  NetAddr_copy(&l->addrs[SIPTRNSP_LISTEN_V4_TLS], &p->listenAddrs[SIPTRNSP_LISTEN_V4_TLS]);
  l->bTlsMutualAuth = p->bTlsMutualAuth;
  l->bTlsVerifyOut = p->bTlsVerifyOut;
  copyText(l->tlsCertificate, sizeof l->tlsCertificate, p->tlsCertificate);
  copyText(l->tlsCipherList, sizeof l->tlsCipherList, p->tlsCipherList);
  // Naming itself as the requester brings the listen response back to this process, where it
  // becomes the configuration confirm.
  l->replyAddr = FsmAddr{ctx->specId, ctx->ind};
  fsm_sendQuickSelfMsg(ctx, SipTrnsp_Open_Listen_Req, pBuf);
}

// Replaces the present listeners by those in the request. The addresses and TLS settings are taken
// from the message and overwrite the stored ones, so a requester has to fill in all of them. The
// reply waits until each listener has been answered.
void SipTrnsp_openListen(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  auto *r = payload<SipTrnspListenReq>(pMsg);
  if (p->pendingListens > 0)
    SIP_WARNING();
  freeServerEntries(ctx, p);
  for (auto &a : p->listenAddrs)
    NetAddr_clear(&a);
  p->pendingListens = 0;
  p->bTlsMutualAuth = r->bTlsMutualAuth;
  p->bTlsVerifyOut = r->bTlsVerifyOut;
  copyText(p->tlsCertificate, sizeof p->tlsCertificate, r->tlsCertificate);
  copyText(p->tlsCipherList, sizeof p->tlsCipherList, r->tlsCipherList);
  // Must be set before the final check below, since that may reply at once.
  p->listenReplyAddr = r->replyAddr;
  static const int kTypes[3] = {SIP_SOCK_SERV_UDP, SIP_SOCK_SERV_TCP, SIP_SOCK_SERV_TLS};
  // The slot number gives the type through its remainder by 3: slot 5 leaves 2, a TLS listener
  // marked secure, and slot 3 leaves 0, a UDP one.
  for (int k = 0; k < SIPTRNSP_LISTEN_ADDRS; k++) {
    if (!isSet(&r->addrs[k]))
      continue;
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[SIPTRNSP_CLIENT_ENTRIES + k];
    e->type = kTypes[k % 3];
    e->bSecure = (k % 3) == 2;
    e->state = SIP_SOCK_CONNECTING;
    SipPartialDecoder_reset(&e->decoder, &e->decodeMsg);
    NetAddr_copy(&p->listenAddrs[k], &r->addrs[k]);
    NetAddr_setProto(&p->listenAddrs[k], (k % 3) == 0 ? NET_PROTO_UDP : NET_PROTO_TCP);
    NetAddr_copy(&e->local, &p->listenAddrs[k]);
    if (k == SIPTRNSP_LISTEN_V4_UDP)
      p->pUdpServerV4 = e;
    if (k == SIPTRNSP_LISTEN_V6_UDP)
      p->pUdpServerV6 = e;
    int port = NetAddr_getIpPort(&r->addrs[k]);
    // A set address without a usable port opens nothing. The entry is given back and not counted,
    // because no answer will ever arrive for it.
    if (port <= 0) {
      e->state = SIP_SOCK_FREE;
      continue;
    }
    e->localPort = port;
    SockOpts opts;
    sipTrnspSockOpts(e, &opts);
    SOCKLIB_sendListenReq(ctx, p->sockHandlerAddr, e->SocketId.dwLocal, &p->listenAddrs[k], &opts);
    // Counts just the requests really sent; sipTrnspListenAnswered counts them down again.
    p->pendingListens++;
  }
  // If nothing was sent, no answer will come to trigger the reply, so it goes out now and the
  // requester is not left waiting.
  if (p->pendingListens == 0)
    sendListenResp(ctx, p);
}

// Turns the end of listener opening into the confirm the upper layer waits for. The payload is not
// read, so the confirm is sent whichever listeners opened.
void SipTrnsp_listenResp(FsmContext *ctx, SipTrnspPriv *p, void *)
{
  fsm_sendMsg(ctx, SIP_Config_Cnf, p->upperAddr.specId, p->upperAddr.ind, nullptr);
}

void SipTrnsp_closeListen(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  auto *r = payload<SipTrnspCloseListenReq>(pMsg);
  sipTrnspFreeClients(ctx, p, false);
  // Listener entries are closed only for profile 1, while clients and stored listen addresses are
  // cleared for any profile.
  if (r->profile == 1)
    freeServerEntries(ctx, p);
  for (auto &a : p->listenAddrs)
    NetAddr_clear(&a);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspCloseListenResp));
  SipPayload<SipTrnspCloseListenResp>(pBuf)->profile = r->profile;
  fsm_sendMsg(ctx, SipTrnsp_Close_Listen_Resp, r->replyAddr.specId, r->replyAddr.ind, pBuf);
}

// Returns the process to idle. Timers are stopped and waiting requests refused while their handles
// and links still exist; resetAll comes last because it wipes both.
void SipTrnsp_reset(FsmContext *ctx, SipTrnspPriv *p, void *)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++)
    p->SockMap.aEntries[i].closeIn = 0;
  sipTrnspFreeClients(ctx, p, false);
  freeServerEntries(ctx, p);
  if (p->countDownTimer)
    fsm_stopTimer(ctx, p->countDownTimer);
  // Zero tells the next SipTrnsp_configure that it has to start the countdown again.
  p->countDownTimer = 0;
  // Every request gets an answer: those waiting for DNS are refused.
  while (SIP_QITEM *it = sipTrnspQueuePop(&p->dnsQueue)) {
    // The refusal needs the item's transaction number, so it is sent before the item goes back to
    // the pool.
    sipTrnspSendRej(ctx, p, it->transId, SIPTRNSP_CAUSE_CLOSED, nullptr);
    sipTrnspFreeItem(p, it);
  }
  for (int f = 0; f < SIPTRNSP_FLOWS; f++) {
    SIP_KEEPALIVE_FLOW &fl = p->flows[f];
    if (fl.pingTimer)
      fsm_stopTimer(ctx, fl.pingTimer);
    if (fl.pongTimer)
      fsm_stopTimer(ctx, fl.pongTimer);
  }
  // Before the first configuration the upper layer's address is unknown, so the confirm goes to
  // the sender of the reset.
  if (p->upperAddr.specId != FSM_SPEC_NONE)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, p->upperAddr.specId, p->upperAddr.ind, nullptr);
  else
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  resetAll(ctx, p);
}

// Refuses a send request that arrives before configuration. It answers the sender directly,
// because sipTrnspSendRej would use the upper layer address that is not yet set.
void SipTrnsp_notReady(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  auto *r = payload<SipTrnspSendMsgReq>(pMsg);
  yv_log_print(p->pLog, 0, "SipTrnsp() E Send request before configuration");
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendRej));
  auto *j = SipPayload<SipTrnspSendRej>(pBuf);
  j->transId = r->transId;
  j->unused = -1;
  j->cause = SIPTRNSP_CAUSE_NO_RESOURCE;
  NetAddr_clear(&j->dest);
  fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Rej, ctx->srcSpec, ctx->srcInd, pBuf);
}

// Moves a send request into a queue item, checks and signs it, then hands it to routing. Each
// early exit sends a rejection, so the transaction learns of the failure instead of waiting for a
// timeout.
void SipTrnsp_sendMsg(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  auto *r = payload<SipTrnspSendMsgReq>(pMsg);
  SIP_QITEM *it = sipTrnspAllocItem(p);
  if (!it) {
    yv_log_print(p->pLog, 4, "SipTrnsp() No Q entry free for MSG in SIPTrnsp");
    sipTrnspSendRej(ctx, p, r->transId, SIPTRNSP_CAUSE_NO_RESOURCE, nullptr);
    return;
  }
  it->transId = r->transId;
  it->tuCookie = r->tuCookie;
  it->bSecureOnly = r->bSecureOnly;
  // A failed copy and an invalid message are treated alike. The item must be returned to the pool
  // here, since no queue holds it yet.
  if (!SipMsg_copy(&it->msg, &r->msg) || !SipMsg_isValid(&it->msg)) {
    yv_log_print(p->pLog, 4, "SipTrnsp(tid=%d) E Failed to encode SipMsg due to invalid message",
                 r->transId);
    sipTrnspSendRej(ctx, p, r->transId, SIPTRNSP_CAUSE_ENCODE, nullptr);
    sipTrnspFreeItem(p, it);
    return;
  }
  // An established NTLM context signs every request (nothing for other schemes).
  if (it->msg.bIsRequest)
    if (SipAuthUser *user = SIPAUTH_stackUser())
      SIPAUTH_addSignature(&it->msg, user);
  // From here on routing owns the item; it may already have been freed when the call returns.
  // Signing comes earlier so that the signature is in the message before it leaves.
  sipTrnspRoute(ctx, p, it);
}

// After a received message was handled, ties its transaction to the connection it came in on. A
// transaction number of -1 means there is nothing to tie.
void SipTrnsp_recvMsgRes(FsmContext *, SipTrnspPriv *p, void *pMsg)
{
  auto *r = payload<SipTrnspRecvMsgRes>(pMsg);
  if (r->transId == -1)
    return;
  // The number indexes aTransUsageMap, which has SIPTRANS_INSTANCES elements, so anything outside
  // 0 to SIPTRANS_INSTANCES - 1 must stop here.
  if (r->transId < 0 || r->transId >= SIPTRANS_INSTANCES) {
    SIP_WARNING();
    return;
  }
  // The connection can be gone by the time the answer arrives. The transaction is then unmapped,
  // so it does not keep pointing at a socket that no longer exists.
  if (sipTrnspFindByLocalId(p, r->localSocketId))
    sipTrnspMapTrans(p, r->transId, r->localSocketId);
  else
    sipTrnspUnmapTrans(p, r->transId);
}

void SipTrnsp_transTerm(FsmContext *, SipTrnspPriv *p, void *pMsg)
{
  int32_t id = payload<SipTrnspTransTermReq>(pMsg)->transId;
  if (id < 0 || id >= SIPTRANS_INSTANCES) {
    SIP_WARNING();
    return;
  }
  sipTrnspUnmapTrans(p, id);
}

void SipTrnsp_dialogsTerm(FsmContext *, SipTrnspPriv *p, void *)
{
  sipTrnspDialogsTerm(p);
}

void SipTrnsp_whiteSpace(FsmContext *ctx, SipTrnspPriv *p, void *)
{
  sipTrnspWhiteSpaceAll(ctx, p);
}

void SipTrnsp_configurePings(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  // The size is compared before the cast, since a short buffer would otherwise be read past its
  // end.
  if (!pMsg || ctx->pMsg->size < sizeof(SipTrnspConfigureKeepAlivePings))
    return;
  sipTrnspConfigurePings(ctx, p, payload<SipTrnspConfigureKeepAlivePings>(pMsg));
}

void SipTrnsp_pingTimeout(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  // A message without payload is passed on as 0xffffffff, which keeps it distinct from a real
  // value of 0.
  sipTrnspPingTimeout(ctx, p, pMsg ? *static_cast<uint32_t *>(pMsg) : 0xffffffffu);
}

void SipTrnsp_pongTimeout(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  sipTrnspPongTimeout(ctx, p, pMsg ? *static_cast<uint32_t *>(pMsg) : 0xffffffffu);
}

void SipTrnsp_countDown(FsmContext *ctx, SipTrnspPriv *p, void *)
{
  // Every expiry starts the next period, which keeps the countdown going. The new handle is stored
  // so that SipTrnsp_reset can stop it.
  p->countDownTimer =
      fsm_startTimer(ctx, SIPTRNSP_COUNTDOWN_TICKS, SipTrnsp_SocketsCountDownTimer, 0);
  sipTrnspCountDown(ctx, p);
}

void SipTrnsp_readInd(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  if (!pMsg || ctx->pMsg->size < sizeof(NET_READ_IND))
    return;
  sipTrnspReadInd(ctx, p, payload<NET_READ_IND>(pMsg));
}

// Only logs: data delivered by this message is dropped, and reading goes through SipTrnsp_readInd.
void SipTrnsp_recvInd(FsmContext *, SipTrnspPriv *p, void *)
{
  yv_log_print(p->pLog, 0, "SipTrnsp() E SIPTRNSP should no longer use NET_Recv_Ind");
}

void SipTrnsp_socketEvent(FsmContext *ctx, SipTrnspPriv *p, void *)
{
  sipTrnspSocketEvent(ctx, p);
}

void SipTrnsp_dnsCnf(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  sipTrnspDnsCnf(ctx, p, pMsg);
}

void SipTrnsp_doDNSHostByNameRej(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  sipTrnspDnsRej(ctx, p, pMsg);
}

void SipTrnsp_statusDump(FsmContext *, SipTrnspPriv *p, void *)
{
  sipTrnspDumpSockMap(p);
  printf(" #-----SipMsgQueue--------------------\n");
  int n = 0;
  for (SIP_QITEM *it = p->dnsQueue.pHead; it; it = it->pNext, n++) {
    char a[NETADDR_STRLEN] = "";
    // An item still waiting for its DNS answer may have no address yet, so the column then stays
    // empty. Otherwise only the first address is shown.
    if (it->dest.iCount > 0)
      NetAddr_toString(&it->dest.addrs[0], a, sizeof a, true);
    printf("%2d: %9d %4d %5s %10d %10d %-21s %3s %10d %16s %10d\n", n, it->eType, it->transId,
           sipTrnspTransportName(it->transport), it->DstPort, it->DstPortURI, a,
           it->bSecureOnly ? "YES" : "NO", it->dnsQueryId, it->host, it->naptrPos);
  }
  printf("  Queue size: %d\n", p->dnsQueue.count);
  printf("Max TCP connections   : %d\n", SIPTRNSP_CLIENT_ENTRIES);
  printf("SockMap uniquifier    : %d\n", p->SockMap.uniquifier);
  printf("enableOutbound=%s\n", p->bOutboundEnabled ? "true" : "false");
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++)
    printf("  Profile %d Outbound Proxy %d: %s\n", 0, i, p->outboundProxy[i]);
  // Shows whether a password is set, with a fixed number of stars so that not even its length
  // appears in the output.
  printf("Private key password   : %s\n", p->privateKeyPassword[0] ? "********" : "");
  printf("Private key file       : %s\n", p->privateKeyFile);
  printf("Trusted CA file        : %s\n", p->trustedCaFile);
  printf("DNS list size          : %u\n", unsigned(p->dnsQueue.count));
}

void SipTrnsp_debugCmd(FsmContext *ctx, SipTrnspPriv *p, void *pMsg)
{
  // An argument count, then NUL-separated arguments; nothing is read past the buffer.
  std::vector<std::string> args;
  if (pMsg && ctx->pMsg->size >= sizeof(int32_t)) {
    int32_t argc = *static_cast<int32_t *>(pMsg);
    const char *a = static_cast<const char *>(pMsg) + sizeof(int32_t);
    const char *end = static_cast<const char *>(pMsg) + ctx->pMsg->size;
    // Stops at the announced count or the buffer end, whichever comes first, and drops a last
    // argument without its NUL. A count of 2 followed by "ShowMsgQ" and "3" gives two strings; a
    // zero or negative count gives none, which prints the help list.
    while (int32_t(args.size()) < argc && a < end) {
      const char *nul = static_cast<const char *>(memchr(a, '\0', size_t(end - a)));
      if (!nul)
        break;
      args.emplace_back(a, nul);
      a = nul + 1;
    }
  }
  // The number is that of the arguments after the command name.
  static const struct {
    const char *name;
    size_t argc;
  } kCommands[] = {{"DisplayDecodeErrors", 1},
                   {"ShowTransMap", 0},
                   {"ShowMsgQ", 1},
                   {"ShowDnsQ", 0},
                   {"ShowPortRange", 0},
                   {"FreeSockMapEntry", 1},
                   {"GlobalDecoderDebug", 1},
                   {"DecoderDebug", 2}};
  if (args.empty() || args[0] == "help") {
    for (const auto &c : kCommands)
      printf("%s\n", c.name);
    return;
  }
  const std::string &cmd = args[0];
  // SIZE_MAX stands for "not found", since 0 is a valid argument count.
  size_t want = SIZE_MAX;
  for (const auto &c : kCommands)
    if (cmd == c.name)
      want = c.argc;
  if (want == SIZE_MAX) {
    printf("Invalid command\n");
    return;
  }
  // The name itself is not counted: "DecoderDebug 3 on" has three strings, and 3 - 1 matches the 2
  // in the table. The branches below rely on this check when they use args[1] and args[2].
  if (args.size() - 1 != want) {
    printf("%s: Invalid number of arguments\n", cmd.c_str());
    return;
  }
  // Turns text into a socket map entry, or null if there are trailing characters or the index is
  // out of range. So "3x" and "-1" are both refused, and the commands using it then print nothing.
  auto entryArg = [&](const std::string &t) -> SIP_SOCK_MAP_ENTRY * {
    char *e = nullptr;
    long idx = strtol(t.c_str(), &e, 10);
    return e && !*e && idx >= 0 && idx < SIPTRNSP_SOCKMAP_SIZE ? &p->SockMap.aEntries[idx]
                                                               : nullptr;
  };
  // Exactly "on" switches on; any other text, "ON" included, switches off.
  auto onOff = [](const std::string &t) { return t == "on"; };
  if (cmd == "DisplayDecodeErrors") {
    SipMsg_setDecodeWarnings(onOff(args[1]));
  } else if (cmd == "ShowTransMap") {
    printf(" TransactionMap:\n");
    // A value of -1 marks a transaction without a socket and is skipped. Only the low 16 bits of
    // the stored id are printed.
    for (int i = 0; i < SIPTRANS_INSTANCES; i++)
      if (p->SockMap.aTransUsageMap[i] != -1)
        printf("TransId=%2d, SocketId=%2d\n", i, p->SockMap.aTransUsageMap[i] & 0xffff);
  } else if (cmd == "ShowMsgQ") {
    if (SIP_SOCK_MAP_ENTRY *e = entryArg(args[1])) {
      int idx = sipTrnspEntryIndex(p, e);
      printf("Write request in progress: %s\n", e->pInProgress ? "yes" : "none");
      printf("SIPMSG queue for entry=%d\n", idx);
      for (SIP_QITEM *it = e->queue.pHead; it; it = it->pNext)
        printf("  tid=%d %s\n", it->transId, sipTrnspTransportName(it->transport));
    }
  } else if (cmd == "ShowDnsQ") {
    printf("SIPMSG DNS queue\n");
    for (SIP_QITEM *it = p->dnsQueue.pHead; it; it = it->pNext)
      printf("  tid=%d qid=%d %s\n", it->transId, it->dnsQueryId, it->host);
  } else if (cmd == "FreeSockMapEntry") {
    if (SIP_SOCK_MAP_ENTRY *e = entryArg(args[1])) {
      printf("Freeing sockmap entry  for entry=%d\n", sipTrnspEntryIndex(p, e));
      // Acts on the live entry at once, listener entries included, since the index covers the
      // whole socket map.
      sipTrnspFreeEntry(ctx, p, e);
    }
  } else if (cmd == "GlobalDecoderDebug") {
    printf("Setting global decoder state to %s\n", onOff(args[1]) ? "ON" : "OFF");
    SipPartialDecoder_setGlobalTrace(onOff(args[1]));
  } else if (cmd == "DecoderDebug") {
    if (SIP_SOCK_MAP_ENTRY *e = entryArg(args[1])) {
      printf("Setting decoder sockmap entry  for entry=%d to %s\n", sipTrnspEntryIndex(p, e),
             onOff(args[2]) ? "ON" : "OFF");
      SipPartialDecoder_setTrace(&e->decoder, onOff(args[2]));
    }
  }
}
