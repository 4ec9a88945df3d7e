// The connection handler machine: media port allocation with optional TURN relays,
// connections, packets to and from the media side, and keep-alives.
#include "connhandler.h"

#include <atomic>
#include <cstring>
#include <functional>

#include "connhandler_fsmtab.h"
#include "stunclient.h"
#include "stunlib.h"

// Owns the sockets behind media ports and BFCP connections. Requests arrive as CONN messages, turn
// into socket library calls, and the NET answers find their record in the session table by local
// or global id. An allocation opens a set of ports, gathers one result per slot and hands the list
// to its callback; until it ends the machine sits in its second state, where further allocations
// wait. The posting functions at the end just fill a buffer and post it, so the session table
// stays with the protocol thread; drop counts are copied to a table of atomics for other threads.
#define CLOG(level, ...) yv_log_print(pData->pLog, level, __VA_ARGS__)
#define SLOG(...) g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace
{

// Set by connhandler_init and cleared by connhandler_destruct. The STUN callbacks and the check
// forwarder get no handler pointer, so they find it here and must cope with null.
ConnHandlerData *g_pInstance = nullptr;

// Drop counts of the connections for other threads, one row per session record.
struct DropRow {
  // -1 marks a row without a connection. The fields are atomic because
  // connhandler_get_dropped_datagrams reads them from other threads.
  std::atomic<int32_t> connId{-1};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};
// Row i goes with sessions[i]. freeEntry leaves the row alone, so the counts of a closed
// connection stay readable until takeEntry reuses the record or the connection id.
DropRow g_drops[CONN_MAX_CONNECTIONS];

// Passes on the STUN library's error texts and drops its other categories.
void stunLog(int category, const char *pText)
{
  if (category == StunInfoCategory_Error)
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "%s", pText);
}
// Read when the timer is started, so a new value takes effect from the next start and not for a
// timer already running.
uint32_t g_keepAliveTicks = CONN_KEEPALIVE_TICKS;

// Address of the handler, used as the requester in socket library calls and as both sender and
// receiver of posted messages.
const FsmAddr kSelf = {FSMSPEC_connhandler, 0};

// The keep-alive: a Binding Indication whose transaction id is "Keepa RTP" and three zeros.
const char kKeepAliveId[STUN_MSG_ID_SIZE] = {'K', 'e', 'e', 'p', 'a', ' ', 'R', 'T', 'P', 0, 0, 0};

// For an allocated port the connection id is the port number itself, so this also serves as the
// lookup by port.
ConnEntry *findByConnId(ConnHandlerData *pData, int32_t connId)
{
  for (ConnEntry &c : pData->sessions)
    if (c.bInUse && c.connId == connId)
      return &c;
  return nullptr;
}

ConnEntry *findByGlobal(ConnHandlerData *pData, int32_t global)
{
  // Records without an open socket carry -1; without this test a lookup of -1 would hit the first
  // of them.
  if (global < 0)
    return nullptr;
  for (ConnEntry &c : pData->sessions)
    if (c.bInUse && c.dwGlobal == global)
      return &c;
  return nullptr;
}

// The way to match an answer before the global id is known: connect answers carry the local id
// chosen by takeEntry.
ConnEntry *findByLocal(ConnHandlerData *pData, int32_t local)
{
  for (ConnEntry &c : pData->sessions)
    if (c.bInUse && c.dwLocal == local)
      return &c;
  return nullptr;
}

int32_t countInUse(const ConnHandlerData *pData)
{
  int32_t n = 0;
  for (const ConnEntry &c : pData->sessions)
    n += c.bInUse ? 1 : 0;
  return n;
}

void dumpSessionMap(ConnHandlerData *pData)
{
  SLOG("Dumping the session_map in connhandler");
  for (int i = 0; i < CONN_MAX_CONNECTIONS; i++) {
    const ConnEntry &c = pData->sessions[i];
    if (!c.bInUse)
      continue;
    char local[NETADDR_STRLEN], remote[NETADDR_STRLEN];
    NetAddr_toString(&c.local, local, sizeof local, true);
    NetAddr_toString(&c.remote, remote, sizeof remote, true);
    SLOG("%d allocation id: %d, conn_id[%d] is active, with dwLocal=%d and dwGlobal=%d, "
         "local_ip: %s, remote_ip: %s, transp: %s",
         i, c.allocId, c.connId, c.dwLocal, c.dwGlobal, local, remote,
         c.proto == NET_PROTO_TCP ? "TCP" : "UDP");
  }
}

// The row index is the record's place in the table, so c must point into pData->sessions and not
// at a copy.
DropRow &dropRowOf(ConnHandlerData *pData, const ConnEntry *c)
{
  return g_drops[c - pData->sessions];
}

// Claims the first free record and clears it completely, buffers included; null when all 100 are
// taken. It does not look for a duplicate id, so callers check that the id is unused first.
ConnEntry *takeEntry(ConnHandlerData *pData, int32_t connId)
{
  for (ConnEntry &c : pData->sessions) {
    if (c.bInUse)
      continue;
    // A connection id has one row: a freed record's row may still carry it.
    for (DropRow &old : g_drops)
      if (old.connId == connId)
        old.connId = -1;
    DropRow &row = dropRowOf(pData, &c);
    // The row is hidden under -1 while its counters are reset and gets its new id last, so a
    // reader that finds the new id does not see the former connection's counts.
    row.connId = -1;
    row.sent = 0;
    row.received = 0;
    row.connId = connId;
    memset(static_cast<void *>(&c), 0, sizeof c);
    c.bInUse = 1;
    c.connId = connId;
    // A fixed offset keeps the local id computable and as unique as the connection id: port 5000
    // gets local id 5042.
    c.dwLocal = connId + CONN_LOCAL_ID_OFFSET;
    // Means no socket yet. The send paths test for a negative value before they touch the socket.
    c.dwGlobal = -1;
    c.proto = NET_PROTO_NONE;
    NetAddr_clear(&c.local);
    NetAddr_clear(&c.remote);
    return &c;
  }
  return nullptr;
}

// Copies the socket's drop counts out and logs a change, at most once a second unless
// @bFinal (the connection goes).
void noteDrops(ConnHandlerData *pData, ConnEntry *c, bool bFinal)
{
  uint64_t sent = 0, received = 0;
  if (c->dwGlobal < 0 || !SOCKLIB_getDropCounts(&pData->map, c->dwGlobal, &sent, &received))
    return;
  // Runs for each datagram received on the direct path, so unchanged counts leave early.
  if (sent == c->loggedSendDrops && received == c->loggedRecvDrops)
    return;
  // The row is updated before the log limit applies, so other threads see the current counts even
  // when the log line is held back.
  DropRow &row = dropRowOf(pData, c);
  row.sent = sent;
  row.received = received;
  int64_t now = g_get_monotonic_time();
  // A zero time means nothing was logged yet, so the first loss shows at once. Held back losses
  // are not forgotten, since the logged counts stay as they were: logged at 3, then 5 within the
  // second, then 9 after it prints +6.
  if (!bFinal && c->lastDropLogUs && now - c->lastDropLogUs < CONN_DROP_LOG_INTERVAL_US)
    return;
  g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "connhandler: conn %d lost %" G_GUINT64_FORMAT " datagrams sending (+%" G_GUINT64_FORMAT
        ") and %" G_GUINT64_FORMAT " receiving (+%" G_GUINT64_FORMAT ") to full socket buffers",
        c->connId, sent, sent - c->loggedSendDrops, received, received - c->loggedRecvDrops);
  c->loggedSendDrops = sent;
  c->loggedRecvDrops = received;
  c->lastDropLogUs = now;
}

// Declared early because leaveAllocation needs it before its definition.
void applyReadMode(ConnHandlerData *pData, ConnEntry *c);

// Clears just the fields in front of recvBuf. The ones behind it, such as the owner and the
// callbacks, keep old values until takeEntry wipes the record, so test bInUse before reading them.
void freeEntry(ConnEntry *c)
{
  memset(static_cast<void *>(c), 0, offsetof(ConnEntry, recvBuf));
  c->bInUse = 0;
  // The wipe left 0 here, which would pass for a valid socket id.
  c->dwGlobal = -1;
}

// Stops a pending timer first, so one tick at most is outstanding. Five ticks of a hundredth of a
// second make 50 ms between ticks of the STUN client.
void startTurnTimer(FsmContext *ctx, ConnHandlerData *pData)
{
  if (pData->turnTimer)
    fsm_stopTimer(ctx, pData->turnTimer);
  pData->turnTimer = fsm_startTimer(ctx, CONN_TURN_TIMER_TICKS, CONN_Turn_Timer, 0);
}

void stopTurnTimer(FsmContext *ctx, ConnHandlerData *pData)
{
  if (pData->turnTimer)
    fsm_stopTimer(ctx, pData->turnTimer);
  pData->turnTimer = 0;
}

// Takes over the buffer in either case: passed on with the message, or freed when there is no
// owner. A zeroed owner, 0 and 0, counts as none, as in a record whose owner was not set.
void sendOwner(FsmContext *ctx, FsmAddr owner, uint32_t msgId, MsgBuf *pBuf)
{
  if (owner.specId == FSM_SPEC_NONE || (owner.specId == 0 && owner.ind == 0)) {
    sys_freeBuf(pBuf);
    return;
  }
  fsm_sendMsg(ctx, msgId, owner.specId, owner.ind, pBuf);
}

void sendOwnerConnId(FsmContext *ctx, const ConnEntry *c, uint32_t msgId)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNID));
  NetMsg<CONN_CONNID>(pBuf)->connId = c->connId;
  sendOwner(ctx, c->owner, msgId, pBuf);
}

// Gives the library the record's own recvBuf to read into, which is where onReadInd finds the
// data. The record must therefore stay in place while its socket is open.
void socketOptions(ConnEntry *c, SockOpts *pOpts)
{
  SOCKLIB_initSockOpts(pOpts);
  SOCKLIB_setSockOptsBuffer(pOpts, c->recvBuf, sizeof c->recvBuf);
  SOCKLIB_setSockOptsRecvBufSize(pOpts, CONN_RECV_BUF_SIZE);
  SOCKLIB_setSockOptsSendBufSize(pOpts, CONN_SEND_BUF_SIZE);
}

// Only asks for the socket. The outcome comes later as NET_Connect_Cnf or NET_Connect_Rej carrying
// dwLocal, for UDP ports as well.
bool openServer(FsmContext *ctx, ConnEntry *c)
{
  SockOpts opts;
  socketOptions(c, &opts);
  return SOCKLIB_sendListenReq(ctx, kSelf, c->dwLocal, &c->local, &opts);
}

// Sends the bytes in the entry's send buffer (after the headroom).
bool sendUdp(ConnHandlerData *pData, ConnEntry *c, uint32_t len, const NetAddr *pDest)
{
  // The caller has put the payload at sendBuf + CONN_SEND_HEADROOM; the 36 bytes before it are
  // passed to the library as room for a relay header.
  c->lastSendLen = len;
  bool bSent =
      SOCKLIB_UdpSendTo(&pData->map, c->dwGlobal, c->sendBuf, len, CONN_SEND_HEADROOM, pDest);
  // A full send buffer shows up as a failed send, so the drop count is picked up here and not left
  // until the next datagram arrives.
  if (!bSent)
    noteDrops(pData, c, false);
  return bSent;
}

void sendKeepAlive(ConnHandlerData *pData, ConnEntry *c)
{
  // A connection that is not UDP, has no remote address yet or has no open socket is skipped
  // silently; the periodic timer may try it again later.
  if (c->proto != NET_PROTO_UDP || c->remote.type == NETADDR_TYPE_UNSET || c->dwGlobal < 0)
    return;
  StunMsgId id;
  memcpy(id.octet, kKeepAliveId, sizeof id.octet);
  uint32_t n = stunlib_encodeKeepAliveMsg(true, &id, c->sendBuf + CONN_SEND_HEADROOM,
                                          sizeof c->sendBuf - CONN_SEND_HEADROOM);
  if (n)
    sendUdp(pData, c, n, &c->remote);
}

// Leaves a running timer alone, so frequent binds cannot keep pushing the next keep-alive back.
// The timer fires once and its handler starts it again.
void startKeepAliveTimer(FsmContext *ctx, ConnHandlerData *pData)
{
  if (!pData->keepAliveTimer)
    pData->keepAliveTimer = fsm_startTimer(ctx, g_keepAliveTicks, CONN_Non_Ice_Keepalive_Req, 0);
}

// ---------------------------------------------------------------------------------
// Allocation.

void freeResults(ConnHandlerData *pData)
{
  // Ends with a null list, so calling it again, or with nothing allocated, does nothing.
  while (pData->pResults) {
    TurnAllocResult *p = pData->pResults->pNext;
    g_free(pData->pResults);
    pData->pResults = p;
  }
}

// The media side takes the results in order, an even port then the one after it for each media
// line: the list follows the slots, whatever order the ports became ready in.
void buildResults(ConnHandlerData *pData)
{
  freeResults(pData);
  // pp points at the link to fill next, first the head and then each node's pNext, so the first
  // node needs no special case.
  TurnAllocResult **pp = &pData->pResults;
  for (int32_t slot = 0; slot < pData->portsRequested && slot < CONN_MAX_PORTS; slot++) {
    if (!pData->slotRecorded[slot])
      continue;
    TurnAllocResult *r = g_new0(TurnAllocResult, 1);
    *r = pData->slotResults[slot];
    r->pNext = nullptr;
    *pp = r;
    pp = &r->pNext;
  }
}

void finishAllocation(FsmContext *ctx, ConnHandlerData *pData)
{
  // The callback is taken out before it is called and the stored one cleared. failAllocation tests
  // that field, so an allocation already reported is not reported a second time.
  ConnAllocCb cb = pData->allocCb;
  void *pUser = pData->pAllocUserData;
  pData->allocCb = nullptr;
  pData->portsOutstanding = 0;
  if (!pData->bAllocFailed)
    buildResults(pData);
  // Failure is told by a null list. On success the list is freed right after the call, so the
  // callback must copy what it wants to keep.
  if (cb)
    cb(pUser, pData->bAllocFailed ? nullptr : pData->pResults);
  freeResults(pData);
  // Sent after success and failure alike: it takes the machine out of the allocation state and
  // lets the next waiting request start.
  fsm_sendQuickSelfMsg(ctx, CONN_Port_Alloc_Complete, nullptr);
}

bool inCurrentAllocation(const ConnHandlerData *pData, const ConnEntry *c)
{
  // Connections opened by request have allocation id 0 and could match an allocation numbered 0,
  // so bTurn is required too. The slot bounds protect the indexing of slotResults and slotRecorded
  // by the callers.
  return c->bTurn && !c->bLeaving && c->allocId == pData->allocId && c->allocSlot >= 0 &&
         c->allocSlot < pData->portsRequested && c->allocSlot < CONN_MAX_PORTS;
}

void recordResult(FsmContext *ctx, ConnHandlerData *pData, const ConnEntry *c, const char *pRelayed,
                  const char *pReflexive)
{
  // Drops answers that came too late, belong to another allocation or repeat a slot. Without this
  // portsOutstanding could reach zero while a port is still missing.
  if (pData->portsOutstanding <= 0 || !inCurrentAllocation(pData, c) ||
      pData->slotRecorded[c->allocSlot])
    return;
  TurnAllocResult &r = pData->slotResults[c->allocSlot];
  memset(&r, 0, sizeof r);
  r.connId = c->connId;
  r.connId2 = c->connId;
  g_strlcpy(r.relayed, pRelayed ? pRelayed : "", sizeof r.relayed);
  g_strlcpy(r.reflexive, pReflexive ? pReflexive : "", sizeof r.reflexive);
  pData->slotRecorded[c->allocSlot] = true;
  // The last missing port completes the allocation: with 4 ports the count goes from 4 to 0 as
  // results arrive, in whatever order, and the fourth result triggers the callback.
  if (--pData->portsOutstanding == 0)
    finishAllocation(ctx, pData);
}

// An allocation that cannot complete closes what it opened and tells the media side.
void failAllocation(FsmContext *ctx, ConnHandlerData *pData, const char *pWhy)
{
  SLOG("connhandler: allocation %d failed: %s", pData->allocId, pWhy);
  for (ConnEntry &c : pData->sessions) {
    // Ports already leaving are passed over, since their close has been sent or will follow once
    // they open.
    if (!c.bInUse || c.allocId != pData->allocId || !c.bTurn || c.bLeaving)
      continue;
    c.dataCb = nullptr;
    c.allocCb = nullptr;
    // A port still opening is closed when its confirmation comes.
    c.owner = kSelf;
    // A port without a global id is still opening and cannot be closed yet; onConnectCnf sees
    // bAllocFailed with the same allocation id and closes it then.
    if (c.dwGlobal >= 0)
      SOCKLIB_sendCloseReq(ctx, kSelf, c.dwLocal);
  }
  // Must be set before finishAllocation, which uses it to choose between the list and null.
  pData->bAllocFailed = true;
  if (pData->portsOutstanding > 0 || pData->allocCb)
    finishAllocation(ctx, pData);
}

// A port whose pair moves on: its result (if any) is taken back, and it is closed once open.
void leaveAllocation(FsmContext *ctx, ConnHandlerData *pData, ConnEntry *c)
{
  // The slot gets a new port, so its finished result no longer counts. With 4 ports, slot 0 ready
  // and slot 1 refused, the count goes back from 3 to 4, and both slots must report again.
  if (inCurrentAllocation(pData, c) && pData->slotRecorded[c->allocSlot]) {
    pData->slotRecorded[c->allocSlot] = false;
    pData->portsOutstanding++;
  }
  // While the port is still opening this flag decides its end: onConnectCnf closes it and
  // onConnectRej frees it, without trying another port.
  c->bLeaving = 1;
  c->dataCb = nullptr;
  c->allocCb = nullptr;
  // The close confirmation then comes back to the handler itself, which ignores it, so the media
  // side hears nothing of the abandoned port.
  c->owner = kSelf;
  if (c->dwGlobal >= 0) {
    // With dataCb now null this takes the direct datagram handler off the socket before it is
    // closed.
    applyReadMode(pData, c);
    SOCKLIB_sendCloseReq(ctx, kSelf, c->dwLocal);
  }
}

// The other port of c's pair in the allocation; none for a port of its own.
ConnEntry *pairPartner(ConnHandlerData *pData, const ConnEntry *c)
{
  // Flipping the lowest bit gives the other slot of a pair: 2 and 3 name each other. With 5 ports,
  // slot 4 would name slot 5, which is not requested, so it stands alone.
  if ((c->allocSlot ^ 1) >= pData->portsRequested)
    return nullptr;
  for (ConnEntry &e : pData->sessions)
    if (&e != c && e.bInUse && e.bTurn && !e.bLeaving && e.allocId == c->allocId &&
        e.allocSlot == (c->allocSlot ^ 1))
      return &e;
  return nullptr;
}

// Knows just the ports held by this handler's own records. A port taken by another program shows
// up later as NET_Connect_Rej.
bool portInUse(ConnHandlerData *pData, int32_t port)
{
  return findByConnId(pData, port) != nullptr;
}

// Picks a random even port with room behind it for n ports, or -1 for an invalid or too small
// range. For 4 ports in 50000 to 50010 the highest start is 50004, as 4 must be less than 50010 -
// r.
int32_t startPort(int32_t n, int32_t rangeMin, int32_t rangeMax)
{
  if (rangeMin < 1 || rangeMax < 1 || rangeMin > rangeMax || rangeMax - rangeMin + 1 < n)
    return -1;
  int32_t r = rangeMin;
  for (int i = 0; i < 500; i++) {
    // g_random_int_range needs its end above its begin, so a range of one port is handled apart.
    // The end itself is not drawn.
    r = rangeMin == rangeMax ? rangeMin : g_random_int_range(rangeMin, rangeMax);
    if ((r & 1) == 0 && n < rangeMax - r)
      return r;
  }
  // In a tight range 500 draws may find nothing that fits. The last one is still a valid place to
  // start looking, since the search functions wrap round within the range.
  return r;
}

// The next usable port of the same parity from port upward, wrapping; -1 when none.
int32_t nextFreePort(ConnHandlerData *pData, int32_t port, int32_t rangeMin, int32_t rangeMax)
{
  // At most 102 candidates are tried, against 100 connection records that can hold a port.
  for (int step = 0; step <= 101; step++) {
    if (port >= rangeMin && port <= rangeMax && port <= 65535 && !portInUse(pData, port))
      return port;
    port += 2;
    // Wraps to the lowest port of the same parity. In 5000 to 5007, port 5007 steps to 5009, which
    // is past the end, and goes on at 5001.
    if (port > rangeMax)
      port = (rangeMin & 1) == (port & 1) ? rangeMin : rangeMin + 1;
  }
  return -1;
}

// The next usable pair, an even port and the one after it (RTP and RTCP: a peer that ignores
// a=rtcp sends its reports to RTP + 1), from port upward, wrapping; -1 when none.
int32_t nextFreePair(ConnHandlerData *pData, int32_t port, int32_t rangeMin, int32_t rangeMax)
{
  // Lowest even port of the range, so a range from 5001 starts its pairs at 5002. An odd starting
  // port is likewise rounded up on the next line.
  const int32_t first = rangeMin + (rangeMin & 1);
  port += port & 1;
  for (int step = 0; step <= 101; step++) {
    // Both ports of the pair have to fit: in 5000 to 5007 the pair 5006 and 5007 is still good,
    // while 5008 wraps to 5000.
    if (port < first || port + 1 > rangeMax || port + 1 > 65535)
      port = first;
    // The limits are tested again because the wrapped start may not fit either: in 5001 to 5002
    // the first even port is 5002 and its partner 5003 lies outside, so the search ends with -1.
    if (port + 1 <= rangeMax && port + 1 <= 65535 && !portInUse(pData, port) &&
        !portInUse(pData, port + 1))
      return port;
    port += 2;
  }
  return -1;
}

// What every port of an allocation shares.
struct AllocPort {
  int32_t allocId;
  FsmAddr owner;
  int32_t rangeMin, rangeMax;
  ConnAllocCb allocCb;
  void *pAllocUserData;
  ConnDataCb dataCb;
};

// Opens one UDP server port of the allocation in its slot; false when the allocation failed.
bool openAllocPort(FsmContext *ctx, ConnHandlerData *pData, int32_t port, int32_t slot,
                   const AllocPort &a)
{
  // The port number becomes the connection id, which is how the media side names the port from
  // here on.
  ConnEntry *c = takeEntry(pData, port);
  if (!c) {
    // Every record is taken, so the table is logged to show who holds them before the whole
    // allocation fails.
    dumpSessionMap(pData);
    failAllocation(ctx, pData, "no free connection record");
    return false;
  }
  c->allocId = a.allocId;
  c->allocSlot = slot;
  c->owner = a.owner;
  // Marks a port that belongs to an allocation. It is set whether or not a TURN server is
  // configured, so it does not mean that there is a relay.
  c->bTurn = 1;
  c->rangeMin = a.rangeMin;
  c->rangeMax = a.rangeMax;
  c->allocCb = a.allocCb;
  c->pAllocUserData = a.pAllocUserData;
  c->dataCb = a.dataCb;
  c->proto = NET_PROTO_UDP;
  c->bServer = 1;
  NetAddr_initAny(&c->local, NETADDR_TYPE_IPV4);
  NetAddr_setIpPort(&c->local, port);
  NetAddr_setProto(&c->local, NET_PROTO_UDP);
  openServer(ctx, c);
  return true;
}

// Starts an allocation: resets the shared allocation state, then asks for all ports at once. It
// returns before any of them is open; onConnectCnf, onConnectRej and onTurnAllocate carry the work
// on.
void doAllocate(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const CONN_ALLOCATE_TURN_SOCKET *r = NetMsg<CONN_ALLOCATE_TURN_SOCKET>(pMsg);
  // The state changes before anything can fail, because just connhandler_Portalloc acts on the
  // completion message that a failure sends too; connhandler_Active ignores it.
  fsm_setStateJob(ctx, connhandler_Portalloc);
  freeResults(pData);
  pData->allocId = r->allocId;
  pData->portsRequested = r->nPorts;
  pData->portsOutstanding = r->nPorts;
  pData->allocCb = r->allocCb;
  pData->pAllocUserData = r->pAllocUserData;
  pData->bAllocFailed = false;
  pData->busyPortsStepped = 0;
  for (bool &b : pData->slotRecorded)
    b = false;
  // The slot arrays hold CONN_MAX_PORTS entries, so the count is checked here as well as in the
  // posting function.
  if (r->nPorts < 1 || r->nPorts > CONN_MAX_PORTS) {
    failAllocation(ctx, pData, "number of ports out of 1 to 20");
    return;
  }
  int32_t port = startPort(r->nPorts, r->rangeMin, r->rangeMax);
  if (port < 0) {
    failAllocation(ctx, pData, "invalid port range");
    return;
  }
  // The sender becomes the owner of the ports. For requests made through the posting function that
  // is the handler itself.
  AllocPort spec{r->allocId,  FsmAddr{pMsg->srcSpec, pMsg->srcInd},
                 r->rangeMin, r->rangeMax,
                 r->allocCb,  r->pAllocUserData,
                 r->dataCb};
  // Fills the slots in pairs, with a last odd slot alone. Five ports starting at 5000, all free,
  // give 5000 and 5001 to slots 0 and 1, 5002 and 5003 to slots 2 and 3, and 5004 to slot 4.
  for (int32_t slot = 0; slot < r->nPorts;) {
    const bool bPair = slot + 1 < r->nPorts;
    port = bPair ? nextFreePair(pData, port, r->rangeMin, r->rangeMax)
                 : nextFreePort(pData, port, r->rangeMin, r->rangeMax);
    if (port < 0) {
      failAllocation(ctx, pData, "no free port in the range");
      return;
    }
    // openAllocPort has already failed the allocation and closed or marked its ports when it
    // returns false, so there is nothing left to undo here.
    if (!openAllocPort(ctx, pData, port, slot, spec) ||
        (bPair && !openAllocPort(ctx, pData, port + 1, slot + 1, spec)))
      return;
    port += bPair ? 2 : 1;
    slot += bPair ? 2 : 1;
  }
  // The tick drives the retransmissions and timeouts of the STUN client, and goes on as long as
  // any connection record is in use.
  startTurnTimer(ctx, pData);
}

// ---------------------------------------------------------------------------------
// NET answers.

void onConnectCnf(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg, bool bPortalloc)
{
  const NET_CONNECT_CNF *p = NetMsg<NET_CONNECT_CNF>(pMsg);
  ConnEntry *c = findByLocal(pData, p->hdr.dwLocal);
  if (!c) {
    SLOG("connhandler: NET_Connect_Cnf for unknown dwLocal %d", p->hdr.dwLocal);
    return;
  }
  // From here on the record can be found by global id. It has to be stored before applyReadMode,
  // which does nothing without it.
  c->dwGlobal = p->hdr.dwGlobal;
  applyReadMode(pData, c);
  // The port was given up while it was opening. Now that it has a socket it can be closed, and
  // onCloseCnf frees the record.
  if (c->bLeaving || (c->bTurn && pData->bAllocFailed && c->allocId == pData->allocId)) {
    SOCKLIB_sendCloseReq(ctx, kSelf, c->dwLocal);
    return;
  }
  // A port reopened after an exception was announced long ago, so its owner is not told again.
  if (c->bReopening) {
    c->bReopening = 0;
    return;
  }
  // A connection opened by request is ready as soon as its socket is; allocated ports go on to
  // report through the allocation.
  if (!c->bTurn) {
    sendOwnerConnId(ctx, c, CONN_Connection_Cnf);
    return;
  }
  (void)bPortalloc;
  if (pData->bIceTurnEnabled) {
    // The record was bound to the wildcard address. With TURN in use it takes the configured local
    // address and the port, which connhandler_forward_stun_binding_request gives as the
    // destination of incoming checks.
    NetAddr_initFromIPv4String(&c->local, pData->localIp, c->connId, NET_PROTO_UDP);
    c->pTurnState = SOCKLIB_getTurnState(&pData->map, c->dwGlobal);
    // The slot's result waits for the relay's answer, which onTurnAllocate records. Without TURN
    // the port is complete at once, with empty address texts.
    SOCKLIB_sendTurnAllocateReq(ctx, kSelf, c->dwGlobal, pData->turnServer, pData->turnUser,
                                pData->turnPassword, 0);
  } else {
    recordResult(ctx, pData, c, "", "");
  }
}

void onConnectRej(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const NET_CONNECT_REJ *p = NetMsg<NET_CONNECT_REJ>(pMsg);
  ConnEntry *c = findByLocal(pData, p->hdr.dwLocal);
  if (!c)
    return;
  // Its replacement was chosen when the port left the allocation, so the record is simply freed.
  if (c->bLeaving) {
    freeEntry(c);
    return;
  }
  // The record stays in use without a socket, and sends on it are refused because dwGlobal is -1.
  // It goes away when its allocation is terminated.
  if (c->bReopening) {
    SLOG("Unable to reopen socket for port %d", c->connId);
    c->bReopening = 0;
    return;
  }
  if (c->proto == NET_PROTO_UDP) {
    if (c->bTurn && pData->portsOutstanding > 0 && c->allocId == pData->allocId) {
      // Another program holds the port: the next free pair (or port, for one of its own)
      // stands in for it, so one busy port does not fail the call; its partner goes with it.
      const int32_t slot = c->allocSlot;
      ConnEntry *pPartner = pairPartner(pData, c);
      // Worked out from the slot number, not from whether a partner record was found, so the
      // replacement follows the same layout as the first attempt.
      const bool bPair = (slot ^ 1) < pData->portsRequested;
      const int32_t busy = c->connId;
      // Moves on to the pair after the busy one, whichever half was busy: port 5002 in slot 2 and
      // port 5003 in slot 3 both lead to 5004.
      const int32_t from = bPair ? busy - (slot & 1) + 2 : busy + 2;
      // Copied before the record is freed, because openAllocPort may take and wipe that same
      // record for the replacement.
      const AllocPort spec{c->allocId, c->owner,          c->rangeMin, c->rangeMax,
                           c->allocCb, c->pAllocUserData, c->dataCb};
      if (pPartner)
        leaveAllocation(ctx, pData, pPartner);
      freeEntry(c);
      int32_t next = -1;
      // At most 50 replacements per allocation. Past that limit next stays -1 and the allocation
      // fails, so a range full of busy ports cannot keep it going endlessly.
      if (pData->busyPortsStepped < CONN_MAX_BUSY_PORTS_STEPPED)
        next = bPair ? nextFreePair(pData, from, spec.rangeMin, spec.rangeMax)
                     : nextFreePort(pData, from, spec.rangeMin, spec.rangeMax);
      if (next < 0) {
        SLOG("connhandler_Active_doNETConnectRej: port %d was busy", busy);
        failAllocation(ctx, pData, "a port could not be opened");
        return;
      }
      pData->busyPortsStepped++;
      SLOG("connhandler_Active_doNETConnectRej: port %d was busy, so trying %d instead", busy,
           bPair ? next + (slot & 1) : next);
      // The replacement pair starts at the even slot, also when the odd half was refused: slot 3
      // gives slots 2 and 3.
      const int32_t first = bPair ? slot & ~1 : slot;
      if (openAllocPort(ctx, pData, next, first, spec) && bPair)
        openAllocPort(ctx, pData, next + 1, first + 1, spec);
      return;
    }
    SLOG("connhandler_Active_doNETConnectRej: port %d was busy, so trying %d instead", c->connId,
         c->connId + 2);
    sendOwner(ctx, c->owner, CONN_Connection_Rej, nullptr);
    freeEntry(c);
    return;
  }
  // A TCP connection that could not be made is not retried here; the requester hears of it and may
  // ask again.
  sendOwner(ctx, c->owner, CONN_Connection_Rej, nullptr);
  freeEntry(c);
}

// A STUN message that the socket library left (no relay on the socket) goes to the STUN glue.
bool isStunOnMedia(ConnHandlerData *pData, ConnEntry *c, const uint8_t *pData_, uint32_t length,
                   const NetAddr *pSrc)
{
  bool bMs = false;
  uint8_t *pBytes = const_cast<uint8_t *>(pData_);
  if (c->proto != NET_PROTO_UDP || !stunlib_isStunMsg(pBytes, length, &bMs))
    return false;
  // The message is handed to the TURN state of the socket if it has one.
  RtpTurnState *pState = SOCKLIB_getTurnState(&pData->map, c->dwGlobal);
  if (pState) {
    uint32_t len = 0, off = 0;
    rtpstun_processIncoming(pState, pSrc, pBytes, length, &len, &off, false, bMs);
  }
  // Even without such a state the datagram counts as handled, so STUN traffic is not taken for
  // media.
  return true;
}

// A media datagram, straight from the socket library as it drains the socket (protocol
// thread); what a NET_Read_Ind of the connection would have done, without the round trip.
void onDatagram(void *pUser, int32_t globalId, const uint8_t *pBytes, uint32_t len,
                const NetAddr *pSrc)
{
  auto *pData = static_cast<ConnHandlerData *>(pUser);
  ConnEntry *c = findByGlobal(pData, globalId);
  if (!c) {
    SLOG("connhandler_Active_doNETReadInd could not find socket owner, so throwing away packet");
    return;
  }
  // Datagrams lost on receiving are noticed here, when a later one gets through.
  noteDrops(pData, c, false);
  if (isStunOnMedia(pData, c, pBytes, len, pSrc))
    return;
  // An allocated port has its callback from the start, but its id stays 0 until
  // connhandler_set_data_cb supplies one. Media arriving before that is dropped.
  if (c->dataCb && c->dataCbId != 0)
    c->dataCb(c->pDataUserData, c->dataCbId, c->connId, pBytes, len);
}

// A UDP connection with a data callback is drained straight into it; any other keeps the
// flow-controlled read with one NET_Read_Ind at a time.
void applyReadMode(ConnHandlerData *pData, ConnEntry *c)
{
  // Call this after each change of dataCb or dwGlobal, or the socket keeps its former way of
  // reading. TCP stays with NET_Read_Ind, and a socket that is not open is set up by onConnectCnf.
  if (c->proto != NET_PROTO_UDP || c->dwGlobal < 0)
    return;
  SOCKLIB_setDatagramHandler(&pData->map, c->dwGlobal, c->dataCb ? onDatagram : nullptr, pData);
}

// Handles the flow-controlled reads: TCP data, and UDP datagrams of connections without a data
// callback. The data lies in the record's recvBuf, not in the message.
void onReadInd(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const NET_READ_IND *p = NetMsg<NET_READ_IND>(pMsg);
  ConnEntry *c = findByGlobal(pData, p->hdr.dwGlobal);
  if (!c) {
    SLOG("connhandler_Active_doNETReadInd could not find socket owner, so throwing away packet");
  } else if (p->dataOffset > CONN_BUF_SIZE || p->length > CONN_BUF_SIZE - p->dataOffset) {
    // The length is compared with the space behind the offset, after the offset itself was
    // checked, so the unsigned arithmetic cannot wrap. An offset of 36 leaves room for 5084 bytes.
    SLOG("connhandler: packet of %u bytes at %u beyond the receive buffer of conn %d", p->length,
         p->dataOffset, c->connId);
  } else if (isStunOnMedia(pData, c, c->recvBuf + p->dataOffset, p->length, &p->src)) {
    // Checks, their answers and keep-alives are never media.
  } else if (c->dataCb) {
    // A callback whose id is still 0 swallows the packet; it does not go to the owner instead.
    if (c->dataCbId != 0)
      c->dataCb(c->pDataUserData, c->dataCbId, c->connId, c->recvBuf + p->dataOffset, p->length);
  } else if (p->length > CONN_MAX_PACKET) {
    // CONN_PACKET carries at most 4084 bytes while the receive buffer holds 5120, so this is
    // checked before the copy. The packet is dropped whole, not cut.
    SLOG("connhandler: packet of %u bytes on conn %d refused: more than %d", p->length, c->connId,
         CONN_MAX_PACKET);
  } else {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_PACKET));
    CONN_PACKET *q = NetMsg<CONN_PACKET>(pBuf);
    q->connId = c->connId;
    q->len = p->length;
    memcpy(q->data, c->recvBuf + p->dataOffset, p->length);
    sendOwner(ctx, c->owner, CONN_Incoming_Packet_Ind, pBuf);
  }
  // Sent whatever became of the packet, also when it was thrown away: the library waits for this
  // answer before it reads the socket again.
  SOCKLIB_sendReadRes(ctx, kSelf, p->hdr.dwGlobal);
}

void onAcceptInd(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const NET_ACCEPT_IND *p = NetMsg<NET_ACCEPT_IND>(pMsg);
  // The local id here is that of the listening connection. Its owner answers with
  // CONN_Connection_Res and a new connection id, and doConnectionRes then creates the record for
  // the accepted socket.
  ConnEntry *c = findByLocal(pData, p->hdr.dwLocal);
  if (!c) {
    char peer[NETADDR_STRLEN];
    NetAddr_toString(&p->peer, peer, sizeof peer, true);
    SLOG("Connhandler - rejecting incoming connection from unknown local sock_id: '%s', dwLocal %d",
         peer, p->hdr.dwLocal);
    // Nobody is listening under this id, so the waiting connection is turned away and not left
    // pending.
    SOCKLIB_sendAcceptRej(ctx, kSelf, p->hdr.dwGlobal);
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNECTION_IND));
  CONN_CONNECTION_IND *q = NetMsg<CONN_CONNECTION_IND>(pBuf);
  q->dwLocal = p->hdr.dwLocal;
  q->dwGlobal = p->hdr.dwGlobal;
  NetAddr_copy(&q->peer, &p->peer);
  sendOwner(ctx, c->owner, CONN_Connection_Ind, pBuf);
}

void onTurnAllocate(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg, bool bOk)
{
  const NET_HDR *h = NetMsg<NET_HDR>(pMsg);
  ConnEntry *c = findByGlobal(pData, h->dwGlobal);
  if (!c)
    return;
  if (!bOk) {
    SLOG("connhandler_Active_doNETTurnAllocateRej, conn_id: %d", c->connId);
    // A refused relay does not fail the allocation. The port works without one, and the empty
    // texts tell the media side so.
    recordResult(ctx, pData, c, "", "");
    return;
  }
  const NET_TURN_ALLOCATE_CNF *p = NetMsg<NET_TURN_ALLOCATE_CNF>(pMsg);
  char relayed[NETADDR_STRLEN] = "", reflexive[NETADDR_STRLEN] = "";
  // An address the server did not supply stays an empty text in the result.
  if (p->relayed.type != NETADDR_TYPE_UNSET)
    NetAddr_toString(&p->relayed, relayed, sizeof relayed, true);
  if (p->reflexive.type != NETADDR_TYPE_UNSET)
    NetAddr_toString(&p->reflexive, reflexive, sizeof reflexive, true);
  recordResult(ctx, pData, c, relayed, reflexive);
}

// Last step of closing a connection: the owner is told, the record becomes free, and timers that
// nothing needs any more are stopped.
void onCloseCnf(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  ConnEntry *c = findByLocal(pData, NetMsg<NET_HDR>(pMsg)->dwLocal);
  if (!c)
    return;
  sendOwner(ctx, c->owner, CONN_Connection_Terminate_Cnf, nullptr);
  freeEntry(c);
  if (countInUse(pData) == 0) {
    stopTurnTimer(ctx, pData);
  }
  bool bNonIce = false;
  // The keep-alive timer has work only while TURN is not configured and some record still has a
  // remote address.
  for (const ConnEntry &e : pData->sessions)
    bNonIce |= e.bInUse && !pData->bIceTurnEnabled && e.remote.type != NETADDR_TYPE_UNSET;
  if (!bNonIce && pData->keepAliveTimer) {
    fsm_stopTimer(ctx, pData->keepAliveTimer);
    pData->keepAliveTimer = 0;
  }
}

void onException(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  ConnEntry *c = findByGlobal(pData, NetMsg<NET_HDR>(pMsg)->dwGlobal);
  if (!c)
    return;
  // The record with its owner, callbacks and port stays, and just the socket is replaced, so the
  // media side need not allocate again.
  if (c->proto == NET_PROTO_UDP && c->bServer) {
    yv_log_print(pData->pLog, 4, "connhandler Exception -> REPOENING conn %d", c->connId);
    c->bReopening = 1;
    // The old socket's id must not be used while the new one is opening; sends are refused until
    // onConnectCnf stores the new id.
    c->dwGlobal = -1;
    openServer(ctx, c);
    return;
  }
  // For other connections the loss is final. The owner gets the same message as after a close it
  // asked for.
  sendOwner(ctx, c->owner, CONN_Connection_Terminate_Cnf, nullptr);
  freeEntry(c);
}

// ---------------------------------------------------------------------------------
// CONN requests.

void doConnectionReq(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const CONN_CONNECTION_REQ *r = NetMsg<CONN_CONNECTION_REQ>(pMsg);
  FsmAddr owner{pMsg->srcSpec, pMsg->srcInd};
  // A connection id already in use and a full table both end in a null record, and the requester
  // gets the same refusal for either.
  ConnEntry *c = findByConnId(pData, r->connId) ? nullptr : takeEntry(pData, r->connId);
  if (!c) {
    SLOG("connhandler_Active_doCONNConnectionOpen could not allocate a connection: %d", r->connId);
    sendOwner(ctx, owner, CONN_Connection_Rej, nullptr);
    return;
  }
  c->owner = owner;
  c->proto = r->bTcp ? NET_PROTO_TCP : NET_PROTO_UDP;
  c->bServer = r->bServer;
  NetAddr_initAny(&c->local, NETADDR_TYPE_IPV4);
  NetAddr_setIpPort(&c->local, r->localPort);
  NetAddr_setProto(&c->local, c->proto);
  NetAddr_copy(&c->remote, &r->remote);
  NetAddr_setProto(&c->remote, c->proto);
  if (c->bServer) {
    openServer(ctx, c);
  } else if (c->proto == NET_PROTO_TCP) {
    SockOpts opts;
    socketOptions(c, &opts);
    // The outcome comes as NET_Connect_Cnf or NET_Connect_Rej; the connect attempt is limited to
    // 10 seconds.
    SOCKLIB_sendConnectReq(ctx, kSelf, c->dwLocal, &c->remote, CONN_CONNECT_TIMEOUT_SECS, &opts);
  } else {
    // A UDP client sends from a local port of its own once bound.
    openServer(ctx, c);
  }
}

void doConnectionRes(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const CONN_CONNECTION_RES *r = NetMsg<CONN_CONNECTION_RES>(pMsg);
  ConnEntry *c = findByConnId(pData, r->connId) ? nullptr : takeEntry(pData, r->connId);
  if (!c) {
    SLOG("connhandler_Active_doCONNConnectionOpen could not allocate a connection: %d", r->connId);
    // Without a record nobody could use the accepted socket, so it is refused.
    SOCKLIB_sendAcceptRej(ctx, kSelf, r->dwGlobal);
    return;
  }
  c->owner = FsmAddr{pMsg->srcSpec, pMsg->srcInd};
  c->proto = NET_PROTO_TCP;
  // The socket exists already, so its global id is known here and no connect confirmation is
  // waited for. The answer passes dwLocal along, by which later messages find this record.
  c->dwGlobal = r->dwGlobal;
  SockOpts opts;
  socketOptions(c, &opts);
  SOCKLIB_sendAcceptRes(ctx, kSelf, r->dwGlobal, c->dwLocal, &opts);
}

// Closes all records that carry the allocation id. Connections opened by request keep id 0, so
// terminating 0 closes those too.
void doTerminate(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  int32_t allocId = NetMsg<CONN_TERMINATE_REQ>(pMsg)->allocId;
  for (ConnEntry &c : pData->sessions) {
    if (!c.bInUse || c.allocId != allocId)
      continue;
    if (c.dwGlobal < 0) {
      freeEntry(&c);
      continue;
    }
    // Closing the socket releases its channel and its relay allocation.
    noteDrops(pData, &c, true);
    // Callbacks are switched off before the close is asked for, so no media reaches the user while
    // the socket is still draining. The record itself is freed in onCloseCnf.
    c.dataCb = nullptr;
    c.dataCbId = 0;
    applyReadMode(pData, &c);
    SOCKLIB_sendCloseReq(ctx, kSelf, c.dwLocal);
  }
  // Records still waiting for their close confirmation count as in use, so this applies when the
  // records left were freed directly above; otherwise onCloseCnf stops the timer.
  if (countInUse(pData) == 0) {
    SLOG("connhandler_Active_doCONNConnectionTerminate: all connections are freed! :-)");
    stopTurnTimer(ctx, pData);
  }
}

void doConfig(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  CONN_CONFIG_REQ *r = NetMsg<CONN_CONFIG_REQ>(pMsg);
  SpecDesc *pDesc = sys_getSpecDesc(ctx->pRuntime, FSMSPEC_connhandler);
  uint16_t trace = pDesc ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
  // The higher trace bit wins: with 0x0002 set the level is 7 even if 0x0001 is set too, with
  // 0x0001 alone it is 6, and with neither 4.
  yv_log_setLevel(pData->pLog, (trace & 0x0002) ? 7 : (trace & 0x0001) ? 6 : 4);
  g_strlcpy(pData->localIp, r->localIp, sizeof pData->localIp);
  g_strlcpy(pData->turnServer, r->turnServer, sizeof pData->turnServer);
  g_strlcpy(pData->turnUser, r->turnUser, sizeof pData->turnUser);
  g_strlcpy(pData->turnPassword, r->turnPassword, sizeof pData->turnPassword);
  // The password is wiped from the message once copied, so it does not linger in a buffer that
  // gets reused.
  memset(r->turnPassword, 0, sizeof r->turnPassword);
  // An empty server text switches TURN off. The flag also decides about keep-alives: with a server
  // configured they are left to the ICE side.
  pData->bIceTurnEnabled = pData->turnServer[0] != 0;
}

void doBind(FsmContext *ctx, ConnHandlerData *pData, MsgBuf *pMsg)
{
  CONN_BIND_CONN_TO_REMOTE *r = NetMsg<CONN_BIND_CONN_TO_REMOTE>(pMsg);
  // Ends the text inside its array whatever the sender put there, before it is parsed.
  r->remote[sizeof r->remote - 1] = 0;
  ConnEntry *c = findByConnId(pData, r->connId);
  if (!c) {
    SLOG("connhandler: bind for unknown conn %d", r->connId);
    return;
  }
  NetAddr addr;
  // A text that does not parse leaves the former remote address in force.
  if (NetAddr_initFromIPv4StringWithPort(&addr, r->remote, NET_PROTO_UDP))
    NetAddr_copy(&c->remote, &addr);
  if (pData->bIceTurnEnabled) {
    yv_log_print(pData->pLog, 6, "ICE connection... icelib will handle keepalive for conn %d",
                 c->connId);
    return;
  }
  // The first keep-alive goes out at once and opens the path to the peer early; the next ones
  // follow at the timer's period, 20 seconds by default.
  sendKeepAlive(pData, c);
  startKeepAliveTimer(ctx, pData);
}

void doUdpSendTo(FsmContext *, ConnHandlerData *pData, MsgBuf *pMsg)
{
  CONN_UDP_SENDTO_REQ *r = NetMsg<CONN_UDP_SENDTO_REQ>(pMsg);
  r->dest[sizeof r->dest - 1] = 0;
  ConnEntry *c = findByConnId(pData, r->connId);
  if (!c) {
    SLOG("connhandler_Active_doCONNUdpSendToReq failed, since connection for %d could not be found",
         r->connId);
    return;
  }
  if (r->len > CONN_MAX_PACKET) {
    SLOG("connhandler: packet of %u bytes for conn %d refused", r->len, r->connId);
    return;
  }
  NetAddr dest;
  NetAddr_clear(&dest);
  // An empty destination means the address the connection was bound to. A text that does not parse
  // is cleared, so the packet is dropped and not sent to the bound address by mistake.
  if (r->dest[0]) {
    if (!NetAddr_initFromIPv4StringWithPort(&dest, r->dest, NET_PROTO_UDP))
      NetAddr_clear(&dest);
  } else {
    NetAddr_copy(&dest, &c->remote);
  }
  if (dest.type == NETADDR_TYPE_UNSET || c->dwGlobal < 0) {
    SLOG("connhandler dumping packet.  conn missing binding? %d", r->connId);
    return;
  }
  // Starts after the headroom. With the 4084-byte limit this ends at 4120 at most, within the 5120
  // bytes of the buffer.
  memcpy(c->sendBuf + CONN_SEND_HEADROOM, r->data, r->len);
  sendUdp(pData, c, r->len, &dest);
}

void doTcpSend(FsmContext *, ConnHandlerData *pData, MsgBuf *pMsg)
{
  const CONN_PACKET *r = NetMsg<CONN_PACKET>(pMsg);
  ConnEntry *c = findByConnId(pData, r->connId);
  if (!c || c->dwGlobal < 0) {
    SLOG("CONNPacketSend failed, since connection for %d could not be found", r->connId);
    return;
  }
  if (r->len > CONN_MAX_PACKET) {
    SLOG("connhandler: packet of %u bytes for conn %d refused", r->len, r->connId);
    return;
  }
  // TCP data starts at the front of the buffer, as no relay header is put before it.
  memcpy(c->sendBuf, r->data, r->len);
  c->lastSendLen = r->len;
  SOCKLIB_TcpWriteTo(&pData->map, c->dwGlobal, c->sendBuf, r->len);
}

// ---------------------------------------------------------------------------------
// STUN for ICE.

bool addrText(const NetAddr *pAddr, char *pOut, size_t size)
{
  return pAddr->type != NETADDR_TYPE_UNSET && NetAddr_toString(pAddr, pOut, size, true);
}

// Send function of the STUN client: the bytes go out on the connection's socket.
int connhandler_stunSend(int connectionId, const uint8_t *pBuf, int len, const char *pDest, void *)
{
  ConnHandlerData *pData = g_pInstance;
  ConnEntry *c = pData ? findByConnId(pData, connectionId) : nullptr;
  NetAddr dest;
  // Returns -1 for an unknown or closed connection, for an address that does not parse and for a
  // message over 5084 bytes, the buffer less its headroom.
  if (!c || c->dwGlobal < 0 || !pBuf || len <= 0 ||
      len > int(sizeof c->sendBuf - CONN_SEND_HEADROOM) ||
      !NetAddr_initFromIPv4StringWithPort(&dest, pDest, NET_PROTO_UDP))
    return -1;
  memcpy(c->sendBuf + CONN_SEND_HEADROOM, pBuf, size_t(len));
  return sendUdp(pData, c, uint32_t(len), &dest) ? len : -1;
}

// Called by the STUN client with the session given at the start of the check. It posts the outcome
// to the ICE instance that asked for it and frees the session.
void stunResult(void *pUserData, StunCallBackData *pResult)
{
  ConnHandlerData *pData = g_pInstance;
  StunSession *pSession = static_cast<StunSession *>(pUserData);
  if (!pData || !pSession || !pSession->bInUse || !pResult)
    return;
  int status = pResult->stunResult;
  if (status < 0 || status > 6) {
    SLOG("<RTPSTUN> RTPTURN_StatusCallBack missing handler for event %d", status);
    return;
  }
  // Every outcome of a check reaches the ICE process: a success with code 200, an error
  // response with its code, a check that went unanswered as 408 and a success without a
  // mapped address as 500. A cancelled check is of no more interest.
  uint16_t code = 0;
  switch (status) {
  case StunResult_BindOk:
    code = 200;
    break;
  case StunResult_BindFail:
    // An error code from 300 to 699 is passed on as received, for example 487; anything else, such
    // as 0, becomes 400.
    code =
        pResult->errorCode >= 300 && pResult->errorCode <= 699 ? uint16_t(pResult->errorCode) : 400;
    break;
  case StunResult_BindFailNoAnswer:
    code = 408;
    break;
  case StunResult_MissingXorMapped:
    code = 500;
    break;
  default:
    break;
  }
  if (code != 0) {
    MsgBuf *pBuf = sys_getBuf(kSelf, sizeof(ICE_STUN_BINDING_CNF));
    ICE_STUN_BINDING_CNF *p = NetMsg<ICE_STUN_BINDING_CNF>(pBuf);
    memset(static_cast<void *>(p), 0, sizeof *p);
    p->words[0] = pSession->connId;
    p->words[1] = pSession->slot;
    p->words[2] = pSession->requester.ind;
    p->code = code;
    p->transId = pResult->msgId;
    bool bOk =
        NetAddr_initFromIPv4String(&p->mapped, pResult->rflxAddr, pResult->rflxPort, NET_PROTO_UDP);
    // A failed check has no mapped address to parse, so that is logged just for a success.
    if (!bOk && code == 200)
      SLOG("<RTPSTUN> RTPSTUN_StatusCallBack NetAddr_initFromIPv4StringWithPort() failed string : "
           "%s",
           pResult->rflxAddr);
    // Addresses that do not parse are sent as unset, so the receiver can test their type.
    if (!bOk)
      NetAddr_clear(&p->mapped);
    if (!NetAddr_initFromIPv4StringWithPort(&p->respSrc, pResult->srcAddrStr, NET_PROTO_UDP))
      NetAddr_clear(&p->respSrc);
    if (!NetAddr_initFromIPv4StringWithPort(&p->reqSrc, pResult->dstBaseAddrStr, NET_PROTO_UDP))
      NetAddr_clear(&p->reqSrc);
    sys_postMsg(nullptr, ICE_STUN_Binding_Cnf, pSession->requester.specId, pSession->requester.ind,
                kSelf.specId, kSelf.ind, pBuf);
  }
  // Reached after a cancelled check too, which posts nothing but still has to give its session
  // back.
  SLOG("<RTPSTUN> FREE stun context %d", pSession->slot);
  memset(pSession->password, 0, sizeof pSession->password);
  pSession->bInUse = false;
}

// Returns -1 when the socket has no TURN state, the same value that is passed when no relay is
// wanted.
int32_t turnInstOf(ConnHandlerData *pData, const ConnEntry *c)
{
  RtpTurnState *pState = SOCKLIB_getTurnState(&pData->map, c->dwGlobal);
  return pState ? pState->turnInst : -1;
}

void doSendStunBindingReq(ConnHandlerData *pData, MsgBuf *pMsg)
{
  CONN_SEND_STUN_BINDING_REQ *r = NetMsg<CONN_SEND_STUN_BINDING_REQ>(pMsg);
  r->username[sizeof r->username - 1] = 0;
  r->password[sizeof r->password - 1] = 0;
  ConnEntry *c = findByConnId(pData, r->connId);
  if (!c || c->dwGlobal < 0) {
    SLOG("connhandler: STUN check for unknown conn %d dropped", r->connId);
    return;
  }
  StunSession *pSession = nullptr;
  for (int i = 0; i < CONN_STUN_SESSIONS && !pSession; i++)
    if (!pData->stunSessions[i].bInUse)
      pSession = &pData->stunSessions[i];
  if (!pSession) {
    // The check fails like an unanswered one; ICE goes on with the others.
    SLOG("connhandler: no free stun_session for conn %d, check dropped", r->connId);
    return;
  }
  char dest[NETADDR_STRLEN], src[NETADDR_STRLEN];
  if (!addrText(&r->dest, dest, sizeof dest) || !addrText(&r->src, src, sizeof src)) {
    SLOG("connhandler: STUN check for conn %d without addresses dropped", r->connId);
    return;
  }
  // Remembers which ICE instance works on this port, so that incoming checks are forwarded to it.
  // One is added because a zeroed record means unknown: instance 3 is kept as 4.
  if (pMsg->srcSpec == FSMSPEC_ice_fsm)
    c->iceOwner = pMsg->srcInd + 1;
  memset(static_cast<void *>(pSession), 0, sizeof *pSession);
  pSession->bInUse = true;
  pSession->slot = int32_t(pSession - pData->stunSessions);
  pSession->connId = r->connId;
  pSession->requester = FsmAddr{pMsg->srcSpec, pMsg->srcInd};
  pSession->transId = r->transId;
  g_strlcpy(pSession->password, r->password, sizeof pSession->password);
  // The session goes along as user data and holds the result structure, so it has to outlive this
  // call. It stays in use until stunResult releases it.
  pSession->stunInst = StunClientStartBindTransaction(
      RTPTURN_THREAD_CTX, pSession, dest, src, r->bUseRelay != 0, r->username, r->password,
      r->priority, r->bUseCandidate != 0, r->bControlling != 0, r->tieBreaker, &r->transId,
      r->connId, connhandler_stunSend, stunResult, &pSession->result, nullptr,
      r->bUseRelay ? turnInstOf(pData, c) : -1);
  memset(r->password, 0, sizeof r->password);
  // No transaction was started, so the session is given back here; otherwise refused checks would
  // use up the 100 sessions.
  if (pSession->stunInst < 0) {
    SLOG("connhandler: STUN client refused the check for conn %d", r->connId);
    pSession->bInUse = false;
  }
}

void doSendStunBindingResp(ConnHandlerData *pData, MsgBuf *pMsg)
{
  CONN_SEND_STUN_BINDING_RESP *r = NetMsg<CONN_SEND_STUN_BINDING_RESP>(pMsg);
  r->username[sizeof r->username - 1] = 0;
  r->password[sizeof r->password - 1] = 0;
  ConnEntry *c = findByConnId(pData, r->connId);
  char mapped[NETADDR_STRLEN], dest[NETADDR_STRLEN];
  // Codes 0 and 200 both ask for a success response, which is built further down.
  if (r->errorCode != 0 && r->errorCode != 200) {
    // 401 carries no MESSAGE-INTEGRITY: the credentials are what failed.
    if (c && c->dwGlobal >= 0 && addrText(&r->dest, dest, sizeof dest))
      StunClientSendConnectivityBindingErrorResp(
          RTPTURN_THREAD_CTX, r->connId, &r->transId, r->errorCode == 401 ? nullptr : r->password,
          r->errorCode, dest, nullptr, connhandler_stunSend, r->bViaRelay != 0,
          r->bViaRelay ? turnInstOf(pData, c) : -1);
    else
      SLOG("connhandler: STUN error response for conn %d dropped", r->connId);
    memset(r->password, 0, sizeof r->password);
    return;
  }
  // A success response has to carry the peer's mapped address, so it is dropped if that is not
  // IPv4.
  if (c && c->dwGlobal >= 0 && r->mapped.type == NETADDR_TYPE_IPV4 &&
      addrText(&r->dest, dest, sizeof dest)) {
    // Written without its port, because the port is passed as a separate argument below.
    NetAddr_toString(&r->mapped, mapped, sizeof mapped, false);
    StunClientSendConnectivityBindingResp(RTPTURN_THREAD_CTX, r->connId, &r->transId, r->username,
                                          r->password, mapped, NetAddr_getIpPort(&r->mapped), dest,
                                          nullptr, connhandler_stunSend, r->bViaRelay != 0,
                                          r->bViaRelay ? turnInstOf(pData, c) : -1);
  } else {
    SLOG("connhandler: STUN response for conn %d dropped", r->connId);
  }
  memset(r->password, 0, sizeof r->password);
}

// Requests to the socket library travel through this machine's own queue and are handed over here.
// The buffer is kept first, as the library goes on working with it.
void handleNet(FsmContext *ctx, ConnHandlerData *pData)
{
  MsgBuf *pMsg = ctx->pMsg;
  fsm_keepMsgBuf(ctx);
  SOCKLIB_processMessage(&pData->map, ctx, pMsg);
}

} // namespace

void connhandler_init(FsmContext *ctx, ConnHandlerData *pData)
{
  pData->pCtx = ctx;
  pData->pLog = yv_log_getModule("connhandler");
  pData->self = kSelf;
  // Gives each record the global id -1; zeroed memory would look like open sockets with id 0.
  for (ConnEntry &c : pData->sessions)
    freeEntry(&c);
  pData->pDeferred = new std::deque<MsgBuf *>();
  socklib_init(&pData->map, CONN_SOCKETS, ctx);
  // Media sockets are read between the batches of the process queue, never behind it.
  SOCKLIB_setWatchPriority(&pData->map, FSM_SOURCE_PRIORITY);
  // Set before the STUN client and the forward hook are installed, since their callbacks look the
  // handler up through it.
  g_pInstance = pData;
  StunClientInit(RTPTURN_THREAD_CTX, CONN_STUN_SESSIONS, RTPTURN_TICK_MS, stunLog, false,
                 CONN_STUN_SOFTWARE);
  rtpstun_setBindingRequestForward(connhandler_forward_stun_binding_request);
}

void connhandler_destruct(FsmContext *ctx, ConnHandlerData *pData)
{
  stopTurnTimer(ctx, pData);
  if (pData->keepAliveTimer)
    fsm_stopTimer(ctx, pData->keepAliveTimer);
  pData->keepAliveTimer = 0;
  pData->bSessionsFreed = true;
  freeResults(pData);
  // Waiting requests were kept out of the normal release of messages, so their buffers are freed
  // here.
  for (MsgBuf *p : *pData->pDeferred)
    sys_freeBuf(p);
  delete pData->pDeferred;
  pData->pDeferred = nullptr;
  // Incoming checks are no longer forwarded before the socket map they depend on is taken down.
  rtpstun_setBindingRequestForward(nullptr);
  socklib_destroy(&pData->map);
  StunClientDestroy(RTPTURN_THREAD_CTX);
  // Cleared last, so a callback made during the shutdown above still finds the handler.
  g_pInstance = nullptr;
}

// Handles messages outside an allocation, and through connhandler_Portalloc also most of those
// that arrive during one.
void connhandler_Active(FsmContext *ctx)
{
  ConnHandlerData *pData = static_cast<ConnHandlerData *>(ctx->pInstData);
  MsgBuf *pMsg = ctx->pMsg;
  switch (ctx->msgId) {
  case CONN_Allocate_Turn_Socket:
    doAllocate(ctx, pData, pMsg);
    break;
  // Requests made with the SOCKLIB_send functions arrive here and go on to the socket library.
  case NET_Connect_Req:
  case NET_Close_Req:
  case NET_Read_Res:
  case NET_Accept_Res:
  case NET_Accept_Rej:
  case NET_SetNetStackSockOpts_Req:
  case NET_SetSockOpts_Req:
  case NET_Turn_Allocate_Req:
  case NET_Turn_CreatePermission_Req:
  case NET_Turn_Enable:
  case NET_Turn_ChannelBind_Req:
  case NET_Turn_Release_Req:
  case FSM_STATUS_DUMP_MSG:
    handleNet(ctx, pData);
    break;
  case NET_Turn_ChannelBind_Cnf:
  case NET_Turn_ChannelBind_Rej: {
    ConnEntry *c = findByGlobal(pData, NetMsg<NET_HDR>(pMsg)->dwGlobal);
    SLOG("connhandler: TURN channel %s for conn %d",
         pMsg->msgId == NET_Turn_ChannelBind_Cnf ? "bound" : "refused", c ? c->connId : -1);
    break;
  }
  // Nothing is left to do for these. The CONN answers among them arrive when the handler is itself
  // the owner, as for ports allocated through the posting function.
  case NET_Turn_CreatePermission_Rej:
  case NET_Turn_Release_Cnf:
  case NET_Turn_Release_Rej:
  case NET_Turn_CreatePermission_Cnf:
  case NET_Recv_Ind:
  case NET_SetSockOpts_Cnf:
  case NET_SetSockOpts_Rej:
  case CONN_Connection_Terminate_Cnf:
  case CONN_Packet_Send_Cnf:
  case CONN_Connection_Cnf:
  case CONN_Connection_Rej:
  case CONN_Port_Alloc_Complete:
  // Defined in the message set but sent by no one: the socket library keeps its own tick.
  case CONN_Socket_Timer_Req:
    break;
  case NET_Connect_Cnf:
    onConnectCnf(ctx, pData, pMsg, false);
    break;
  case NET_Connect_Rej:
    onConnectRej(ctx, pData, pMsg);
    break;
  case NET_Close_Cnf:
    onCloseCnf(ctx, pData, pMsg);
    break;
  case NET_Excpt_Ind:
    onException(ctx, pData, pMsg);
    break;
  case NET_Write_Cnf:
  case NET_Write_Rej: {
    ConnEntry *c = findByGlobal(pData, NetMsg<NET_HDR>(pMsg)->dwGlobal);
    if (c)
      sendOwner(ctx, c->owner,
                ctx->msgId == NET_Write_Cnf ? CONN_Packet_Send_Cnf : CONN_Packet_Send_Rej, nullptr);
    break;
  }
  case NET_Read_Ind:
    onReadInd(ctx, pData, pMsg);
    break;
  case NET_Accept_Ind:
    onAcceptInd(ctx, pData, pMsg);
    break;
  case NET_Turn_Allocate_Cnf:
    onTurnAllocate(ctx, pData, pMsg, true);
    break;
  case NET_Turn_Allocate_Rej:
    onTurnAllocate(ctx, pData, pMsg, false);
    break;
  case CONN_Destruct:
    for (ConnEntry &c : pData->sessions)
      freeEntry(&c);
    break;
  case CONN_Connection_Req:
    doConnectionReq(ctx, pData, pMsg);
    break;
  case CONN_Connection_Res:
    doConnectionRes(ctx, pData, pMsg);
    break;
  case CONN_Connection_Terminate_Req:
    doTerminate(ctx, pData, pMsg);
    break;
  case CONN_Tcp_Packet_Send_Req:
    doTcpSend(ctx, pData, pMsg);
    break;
  // Comes back here for a connection that has no data callback and whose owner is the handler. The
  // packet is logged and dropped.
  case CONN_Incoming_Packet_Ind:
    SLOG("data cb not set or already freed for conn %d", NetMsg<CONN_PACKET>(pMsg)->connId);
    break;
  case CONN_Config_Req:
    doConfig(ctx, pData, pMsg);
    break;
  case CONN_Bind_Conn_To_Remote:
    doBind(ctx, pData, pMsg);
    break;
  case CONN_Set_Data_Cb: {
    const CONN_SET_DATA_CB *r = NetMsg<CONN_SET_DATA_CB>(pMsg);
    ConnEntry *c = findByConnId(pData, r->connId);
    if (c) {
      c->dataCb = r->dataCb;
      c->pDataUserData = r->pUserData;
      c->dataCbId = r->dataCbId;
      // Moves a UDP socket to direct delivery or back, according to the callback just stored.
      applyReadMode(pData, c);
    }
    break;
  }
  case CONN_Clear_Data_Cb: {
    const CONN_CLEAR_DATA_CB *r = NetMsg<CONN_CLEAR_DATA_CB>(pMsg);
    ConnEntry *c = findByConnId(pData, r->connId);
    if (c) {
      c->dataCb = nullptr;
      c->allocCb = nullptr;
      c->dataCbId = r->dataCbId;
      applyReadMode(pData, c);
    }
    // Called also for an unknown connection, so a caller waiting for it is not left hanging. It
    // runs on the protocol thread, after the callback has been removed.
    if (r->done)
      r->done(r->dataCbId, r->connId);
    break;
  }
  case CONN_Udp_SendTo_Req:
    doUdpSendTo(ctx, pData, pMsg);
    break;
  case CONN_Set_Peer_Turn_Permission_Req: {
    const CONN_SET_PEER_TURN_PERMISSION_REQ *r = NetMsg<CONN_SET_PEER_TURN_PERMISSION_REQ>(pMsg);
    ConnEntry *c = findByConnId(pData, r->connId);
    // Noted here as for outgoing checks: a peer's check may arrive before this side has sent one
    // of its own.
    if (c && pMsg->srcSpec == FSMSPEC_ice_fsm)
      c->iceOwner = pMsg->srcInd + 1;
    if (c && c->dwGlobal >= 0 && r->count > 0 && r->count <= CONN_MAX_PEERS)
      SOCKLIB_sendTurnCreatePermissionReq(ctx, kSelf, c->dwGlobal, r->count, r->peers);
    break;
  }
  case CONN_Enable_Turn_Req: {
    ConnEntry *c = findByConnId(pData, NetMsg<CONN_CONNID>(pMsg)->connId);
    if (c && c->dwGlobal >= 0) {
      c->bRelayEnabled = 1;
      SOCKLIB_sendTurnEnable(ctx, kSelf, c->dwGlobal, 1);
    }
    break;
  }
  case CONN_Channel_Bind_Req: {
    ConnEntry *c = findByConnId(pData, NetMsg<CONN_CONNID>(pMsg)->connId);
    if (c && c->dwGlobal >= 0) {
      c->bChannelBound = 1;
      // Binds to the stored remote address, so connhandler_bind_conn_to_remote has to come first.
      SOCKLIB_sendTurnChannelBindReq(ctx, kSelf, c->dwGlobal, &c->remote);
    }
    break;
  }
  case CONN_Channel_Release_Req: {
    ConnEntry *c = findByConnId(pData, NetMsg<CONN_CONNID>(pMsg)->connId);
    if (c && c->dwGlobal >= 0) {
      SOCKLIB_sendTurnReleaseReq(ctx, kSelf, c->dwGlobal);
      c->bChannelBound = 0;
    }
    break;
  }
  case CONN_Release_Turn_Allocation_Req: {
    ConnEntry *c = findByConnId(pData, NetMsg<CONN_RELEASE_TURN_ALLOCATION_REQ>(pMsg)->connId);
    RtpTurnState *pState = c ? SOCKLIB_getTurnState(&pData->map, c->dwGlobal) : nullptr;
    if (pState) {
      rtpturn_release(pState);
      c->bRelayEnabled = 0;
    }
    break;
  }
  case CONN_Turn_Timer:
    // The timer fires once, so its id is no longer valid. It is started again below while any
    // record is in use.
    pData->turnTimer = 0;
    StunClientHandleTick(RTPTURN_THREAD_CTX);
    if (countInUse(pData) > 0)
      startTurnTimer(ctx, pData);
    break;
  case CONN_Send_STUN_Binding_Req:
    doSendStunBindingReq(pData, pMsg);
    break;
  case CONN_Send_STUN_Binding_Resp:
    doSendStunBindingResp(pData, pMsg);
    break;
  case CONN_Cancel_STUN_Binding_Req:
    StunClientCancelBindingTransaction(RTPTURN_THREAD_CTX,
                                       &NetMsg<CONN_CANCEL_STUN_BINDING_REQ>(pMsg)->transId);
    break;
  case CONN_Ice_Password_Change_Req: {
    CONN_ICE_PASSWORD_CHANGE_REQ *r = NetMsg<CONN_ICE_PASSWORD_CHANGE_REQ>(pMsg);
    r->password[sizeof r->password - 1] = 0;
    StunClientSetIcePassword(RTPTURN_THREAD_CTX, uint32_t(r->key), r->password);
    memset(r->password, 0, sizeof r->password);
    break;
  }
  case CONN_Send_Stun_Keep_Alive: {
    ConnEntry *c = findByConnId(pData, NetMsg<CONN_CONNID>(pMsg)->connId);
    if (c)
      sendKeepAlive(pData, c);
    break;
  }
  case CONN_Non_Ice_Keepalive_Req: {
    pData->keepAliveTimer = 0;
    // TURN was configured after the timer was started; the keep-alives end here, as the timer is
    // not started again.
    if (pData->bIceTurnEnabled)
      break;
    bool bAny = false;
    for (ConnEntry &c : pData->sessions) {
      if (c.bInUse && c.remote.type != NETADDR_TYPE_UNSET && c.proto == NET_PROTO_UDP) {
        sendKeepAlive(pData, &c);
        bAny = true;
      }
    }
    // With no bound UDP connection left the timer lapses, and doBind starts it again when one is
    // bound.
    if (bAny)
      startKeepAliveTimer(ctx, pData);
    break;
  }
  default:
    fsm_unexpectedMsg(ctx, pMsg);
    break;
  }
}

// State during an allocation. Just three messages are treated differently here; the rest go to
// connhandler_Active, so media and closes are served as usual.
void connhandler_Portalloc(FsmContext *ctx)
{
  ConnHandlerData *pData = static_cast<ConnHandlerData *>(ctx->pInstData);
  switch (ctx->msgId) {
  case NET_Connect_Cnf:
    onConnectCnf(ctx, pData, ctx->pMsg, true);
    break;
  case CONN_Port_Alloc_Complete:
    fsm_setStateJob(ctx, connhandler_Active);
    // An allocation that waited takes its turn now.
    if (!pData->pDeferred->empty()) {
      MsgBuf *pNext = pData->pDeferred->front();
      pData->pDeferred->pop_front();
      // One waiting request is released per completion, oldest first. The others stay queued until
      // that allocation completes in turn.
      fsm_sendQuickSelfMsg(ctx, CONN_Allocate_Turn_Socket, pNext);
    }
    break;
  case CONN_Allocate_Turn_Socket:
    // The buffer must outlive this job, because it is handled later; connhandler_destruct frees it
    // if its turn does not come.
    fsm_keepMsgBuf(ctx);
    pData->pDeferred->push_back(ctx->pMsg);
    break;
  default:
    connhandler_Active(ctx);
    break;
  }
}

// ---------------------------------------------------------------------------------
// Posting functions.

namespace
{

// Builds a zeroed payload, lets fill write it and posts it to the handler. fill runs before this
// returns, so it may capture the caller's variables by reference. T has to be the payload type
// that belongs to msgId. Returns false when there is no runtime.
template <typename T> bool postConn(uint32_t msgId, const std::function<void(T *)> &fill)
{
  SysGlobalData *pRuntime = sys_getGlobalData();
  if (!pRuntime)
    return false;
  MsgBuf *pBuf = sys_getBuf(kSelf, sizeof(T));
  T *p = NetMsg<T>(pBuf);
  memset(static_cast<void *>(p), 0, sizeof(T));
  fill(p);
  return sys_postMsg(pRuntime, msgId, kSelf.specId, kSelf.ind, kSelf.specId, kSelf.ind, pBuf);
}

} // namespace

bool connhandler_allocate_turn_socket(void *pAllocUserData, const ConnCallbacks *pCallbacks,
                                      int32_t allocId, int32_t nPorts, int32_t rangeMin,
                                      int32_t rangeMax)
{
  // Accepts 1 to 20 ports. A refused request is not posted, so its callback is not called and the
  // return value is the sole sign.
  if (nPorts <= 0 || nPorts >= CONN_MAX_PORTS + 1) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "connhandler_allocate_turn_socket: %d ports refused (ports_needed > 0 && ports_needed < "
          "21)",
          nPorts);
    return false;
  }
  return postConn<CONN_ALLOCATE_TURN_SOCKET>(
      CONN_Allocate_Turn_Socket, [&](CONN_ALLOCATE_TURN_SOCKET *p) {
        p->pAllocUserData = pAllocUserData;
        p->allocId = allocId;
        p->nPorts = nPorts;
        p->rangeMin = rangeMin;
        p->rangeMax = rangeMax;
        p->allocCb = pCallbacks ? pCallbacks->allocCb : nullptr;
        p->dataCb = pCallbacks ? pCallbacks->dataCb : nullptr;
      });
}

bool connhandler_bind_conn_to_remote(int32_t connId, const char *pRemote)
{
  // A text that does not fit is refused, since cutting it could turn it into a different address.
  // Up to 99 characters fit.
  if (!pRemote || strlen(pRemote) >= CONN_ADDR_TEXT_SIZE)
    return false;
  return postConn<CONN_BIND_CONN_TO_REMOTE>(CONN_Bind_Conn_To_Remote,
                                            [&](CONN_BIND_CONN_TO_REMOTE *p) {
                                              p->connId = connId;
                                              g_strlcpy(p->remote, pRemote, sizeof p->remote);
                                            });
}

// Takes effect when the handler gets to the message, so packets arriving until then are still
// treated under the former setting.
bool connhandler_set_data_cb(void *pUserData, int32_t dataCbId, int32_t connId, ConnDataCb cb)
{
  return postConn<CONN_SET_DATA_CB>(CONN_Set_Data_Cb, [&](CONN_SET_DATA_CB *p) {
    p->pUserData = pUserData;
    p->dataCbId = dataCbId;
    p->connId = connId;
    p->dataCb = cb;
  });
}

// The user data of the former callback must stay valid until done has run, as packets may still be
// delivered before that.
bool connhandler_clear_data_cb(int32_t dataCbId, int32_t connId, ConnClearDoneCb done)
{
  return postConn<CONN_CLEAR_DATA_CB>(CONN_Clear_Data_Cb, [&](CONN_CLEAR_DATA_CB *p) {
    p->dataCbId = dataCbId;
    p->connId = connId;
    p->done = done;
  });
}

bool connhandler_connection_terminate(int32_t allocId)
{
  return postConn<CONN_TERMINATE_REQ>(CONN_Connection_Terminate_Req,
                                      [&](CONN_TERMINATE_REQ *p) { p->allocId = allocId; });
}

bool connhandler_tcp_packet_send(int32_t connId, const uint8_t *pData, uint32_t len)
{
  if (!pData || len > CONN_MAX_PACKET) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "connhandler_tcp_packet_send: packet of %u bytes refused (at most %d)", len,
          CONN_MAX_PACKET);
    return false;
  }
  return postConn<CONN_PACKET>(CONN_Tcp_Packet_Send_Req, [&](CONN_PACKET *p) {
    p->connId = connId;
    p->len = len;
    // The bytes are copied into the message, so the caller may reuse its buffer on return.
    memcpy(p->data, pData, len);
  });
}

bool connhandler_udp_send_to(int32_t connId, const char *pDest, const uint8_t *pData, uint32_t len)
{
  if (!pData || len > CONN_MAX_PACKET || (pDest && strlen(pDest) >= CONN_ADDR_TEXT_SIZE)) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "connhandler_udp_send_to: packet of %u bytes refused (at most %d)", len, CONN_MAX_PACKET);
    return false;
  }
  return postConn<CONN_UDP_SENDTO_REQ>(CONN_Udp_SendTo_Req, [&](CONN_UDP_SENDTO_REQ *p) {
    p->connId = connId;
    p->len = len;
    memcpy(p->data, pData, len);
    // Without a destination the text stays empty from the zeroed payload, which doUdpSendTo takes
    // as the bound remote address.
    if (pDest)
      g_strlcpy(p->dest, pDest, sizeof p->dest);
  });
}

bool connhandler_set_peer_turn_permission(const NetAddr *pPeers, int32_t count, int32_t connId)
{
  // The message has room for 6 peers; a longer list is refused whole, not shortened.
  if (!pPeers || count <= 0 || count > CONN_MAX_PEERS)
    return false;
  return postConn<CONN_SET_PEER_TURN_PERMISSION_REQ>(CONN_Set_Peer_Turn_Permission_Req,
                                                     [&](CONN_SET_PEER_TURN_PERMISSION_REQ *p) {
                                                       for (int32_t i = 0; i < count; i++)
                                                         NetAddr_copy(&p->peers[i], &pPeers[i]);
                                                       p->count = count;
                                                       p->connId = connId;
                                                     });
}

bool connhandler_enable_turn(int32_t connId)
{
  return postConn<CONN_CONNID>(CONN_Enable_Turn_Req, [&](CONN_CONNID *p) { p->connId = connId; });
}

bool connhandler_config(const char *pLocalIp, const char *pTurnServer, const char *pUser,
                        const char *pPassword)
{
  return postConn<CONN_CONFIG_REQ>(CONN_Config_Req, [&](CONN_CONFIG_REQ *p) {
    // Null texts become empty ones. An empty TURN server switches TURN off, so each call has to
    // give the full configuration and not just what changed.
    g_strlcpy(p->localIp, pLocalIp ? pLocalIp : "", sizeof p->localIp);
    g_strlcpy(p->turnServer, pTurnServer ? pTurnServer : "", sizeof p->turnServer);
    g_strlcpy(p->turnUser, pUser ? pUser : "", sizeof p->turnUser);
    g_strlcpy(p->turnPassword, pPassword ? pPassword : "", sizeof p->turnPassword);
  });
}

bool connhandler_channel_bind(FsmContext *ctx, int32_t connId)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNID));
  NetMsg<CONN_CONNID>(pBuf)->connId = connId;
  // Sent from within the caller's job, hence the context argument that the posting functions do
  // without.
  return fsm_sendMsg(ctx, CONN_Channel_Bind_Req, kSelf.specId, kSelf.ind, pBuf);
}

bool connhandler_channel_release(FsmContext *ctx, int32_t connId)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNID));
  NetMsg<CONN_CONNID>(pBuf)->connId = connId;
  return fsm_sendMsg(ctx, CONN_Channel_Release_Req, kSelf.specId, kSelf.ind, pBuf);
}

bool connhandler_release_turn_allocation(int32_t connId)
{
  return postConn<CONN_RELEASE_TURN_ALLOCATION_REQ>(
      CONN_Release_Turn_Allocation_Req,
      [&](CONN_RELEASE_TURN_ALLOCATION_REQ *p) { p->connId = connId; });
}

bool connhandler_send_stun_keep_alive(int32_t connId)
{
  return postConn<CONN_CONNID>(CONN_Send_Stun_Keep_Alive,
                               [&](CONN_CONNID *p) { p->connId = connId; });
}

void connhandler_set_keepalive_interval(uint32_t ticks)
{
  // Zero restores the default of 2000 ticks, which is 20 seconds.
  g_keepAliveTicks = ticks ? ticks : CONN_KEEPALIVE_TICKS;
}

bool connhandler_get_dropped_datagrams(int32_t connId, uint64_t *pSent, uint64_t *pReceived)
{
  // Reads the atomic rows and not the session table, which makes it usable from other threads. The
  // two counts are read one after the other, so they may come from different updates.
  for (const DropRow &row : g_drops) {
    if (row.connId != connId)
      continue;
    // Either pointer may be null when that count is not wanted.
    if (pSent)
      *pSent = row.sent;
    if (pReceived)
      *pReceived = row.received;
    return true;
  }
  return false;
}

ConnHandlerData *connhandler_instance(void)
{
  return g_pInstance;
}

int connhandler_forward_stun_binding_request(const StunBindReqStruct *pReq, int32_t globalSockId,
                                             const NetAddr *pSrc, const uint8_t *pRaw,
                                             uint32_t rawLen)
{
  ConnHandlerData *pData = g_pInstance;
  ConnEntry *c = pData ? findByGlobal(pData, globalSockId) : nullptr;
  if (!c || !pReq)
    return 0;
  // The whole check has to fit, since the receiver verifies its MESSAGE-INTEGRITY over the bytes
  // as they came; a cut copy would not verify.
  if (!pRaw || rawLen > CONN_ICE_RAW_SIZE) {
    SLOG("connhandler: connectivity check of %u bytes on conn %d dropped", rawLen, c->connId);
    return 0;
  }
  MsgBuf *pBuf = sys_getBuf(kSelf, sizeof(ICE_STUN_BINDING_REQUEST_IND));
  ICE_STUN_BINDING_REQUEST_IND *p = NetMsg<ICE_STUN_BINDING_REQUEST_IND>(pBuf);
  memset(static_cast<void *>(p), 0, sizeof *p);
  p->connId = c->connId;
  p->sockId = globalSockId;
  g_strlcpy(p->username, pReq->ufrag, sizeof p->username);
  p->priority = pReq->priority;
  p->bUseCandidate = pReq->useCandidate;
  p->bControlling = pReq->iceControlling;
  p->bControlled = pReq->iceControlled;
  p->tieBreaker = pReq->tieBreaker;
  p->bViaRelay = pReq->fromRelay;
  p->transId = pReq->transactionId;
  if (pSrc)
    NetAddr_copy(&p->src, pSrc);
  NetAddr_copy(&p->dst, &c->local);
  // Follows the port layout of the allocation: the even port is RTP, component 1, and the odd one
  // RTCP, component 2. Port 5000 gives 1 and port 5001 gives 2.
  p->componentId = (c->connId % 2 == 0) ? 1 : 2;
  memcpy(p->raw, pRaw, rawLen);
  p->rawLen = uint16_t(rawLen);
  // Goes to the ICE instance noted for this port, less the one added when it was stored. An
  // unknown owner gives instance 0.
  return sys_postMsg(nullptr, ICE_STUN_Binding_Request_Ind, FSMSPEC_ice_fsm,
                     c->iceOwner > 0 ? c->iceOwner - 1 : 0, kSelf.specId, kSelf.ind, pBuf)
             ? 1
             : 0;
}
