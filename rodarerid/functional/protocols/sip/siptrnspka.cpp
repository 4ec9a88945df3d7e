// Keep-alives of outbound-proxy flows (RFC 5626): CRLFCRLF pings on streams answered by any
// data, STUN Binding Requests on UDP answered by an unchanged XOR-MAPPED-ADDRESS.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "siptext.h"
#include "siptrnsp.h"
#include "siptrnsp_fsmtab.h"
#include "siputils.h"
#include "socklib.h"

namespace
{

// Timers count 100 ticks to the second here, so a stream has 10 seconds to answer and a STUN
// request 3 seconds.
constexpr uint32_t kStreamPongWait = 1000;
constexpr uint32_t kStunPongWait = 300;
// The first request sets the count to 1 and each timeout below 7 sends another. The timeout that
// finds 7 gives up, which makes seven requests and about 21 seconds.
constexpr uint32_t kStunMaxOutstanding = 7;

std::string addrText(const NetAddr *a)
{
  char buf[NETADDR_STRLEN];
  if (a->type == NETADDR_TYPE_UNSET || !NetAddr_toString(a, buf, sizeof buf, true))
    return "<unset>";
  return buf;
}

// A flow without an address counts as not a stream and so takes the STUN branch, where sendStun
// skips it.
bool isStream(const SIP_KEEPALIVE_FLOW &f)
{
  return f.proxyAddr.type != NETADDR_TYPE_UNSET && NetAddr_isReliable(&f.proxyAddr);
}

uint32_t randomValue()
{
  return (uint32_t(SIPUTILS_random16()) << 16) | SIPUTILS_random16();
}

// Ends both timers and clears the counters, but leaves the index and the proxy address, so the
// flow can be found and enabled again.
void stopFlow(FsmContext *ctx, SIP_KEEPALIVE_FLOW &f)
{
  f.outstanding = 0;
  f.reserved = 0;
  f.interval = 0;
  f.bEnabled = 0;
  f.bExpectPong = 0;
  if (f.pingTimer)
    fsm_stopTimer(ctx, f.pingTimer);
  if (f.pongTimer)
    fsm_stopTimer(ctx, f.pongTimer);
  // A timer id of 0 means no timer is running; the checks before fsm_stopTimer depend on that.
  f.pingTimer = f.pongTimer = 0;
}

void scheduleNext(FsmContext *ctx, SipTrnspPriv *p, SIP_KEEPALIVE_FLOW &f)
{
  uint32_t r = randomValue();
  // Streams wait 80 to 99 percent of the interval: 120 seconds with a remainder of 5 gives 120 *
  // 85 / 100 = 102. Other flows ignore the interval and wait 24 to 28 seconds. An interval of 1
  // rounds down to 0 on a stream, and no ping is scheduled.
  int seconds = isStream(f) ? f.interval * int(r % 20 + 80) / 100 : int(r % 5 + 24);
  std::string a = addrText(&f.proxyAddr);
  if (seconds <= 0) {
    yv_log_print(p->pLog, 4, "Not scheduling keepalives at 0 seconds intervals.");
    return;
  }
  if (!f.bEnabled) {
    yv_log_print(p->pLog, 7, "Not sheduling keep-alive for %s, it was not enabled.", a.c_str());
    return;
  }
  // The pending timer is stopped first so that a flow has one ping timer at a time.
  if (f.pingTimer)
    fsm_stopTimer(ctx, f.pingTimer);
  // The flow's index travels with the timer and comes back as the argument of sipTrnspPingTimeout.
  f.pingTimer = fsm_startTimer(ctx, uint32_t(seconds) * 100, SipTrnsp_Ping_Interval_Timeout,
                               uint32_t(f.index));
  yv_log_print(p->pLog, 2, "Sheduling new keep-alive for %s in %d seconds.", a.c_str(), seconds);
}

// Uses the UDP server socket of the proxy's address family. With no usable socket the request is
// skipped, yet the caller's pong timer still starts if a pong is expected, so a lasting lack of a
// socket ends as a lost connection.
void sendStun(FsmContext *ctx, SipTrnspPriv *p, SIP_KEEPALIVE_FLOW &f)
{
  SIP_SOCK_MAP_ENTRY *e = f.proxyAddr.type == NETADDR_TYPE_IPV6 ? p->pUdpServerV6 : p->pUdpServerV4;
  std::string a = addrText(&f.proxyAddr);
  if (!e || e->state != SIP_SOCK_INUSE || f.proxyAddr.type == NETADDR_TYPE_UNSET) {
    yv_log_print(p->pLog, 4, "No UDP socket for the STUN keepalive to %s, skipping it.", a.c_str());
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(NET_SEND_REQ_PARAMS) + 512);
  // The STUN bytes are written behind room for NET_SEND_REQ_PARAMS, and len counts the STUN bytes
  // alone.
  uint8_t *data = static_cast<uint8_t *>(MsgBuf_getData(pBuf)) + sizeof(NET_SEND_REQ_PARAMS);
  uint32_t len = stunlib_encodeKeepAliveMsg(false, &f.transId, data, 512);
  if (len == 0) {
    yv_log_print(p->pLog, 4, "Failed to encode stun packet.");
    // Nothing was sent, so the buffer has to be returned here.
    fsm_returnMsgBuf(ctx, pBuf);
    return;
  }
  SOCKLIB_sendSendToReq(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal, pBuf, len, 0, &f.proxyAddr);
  e->closeIn = SIPTRNSP_KEEPALIVE_CLOSE_IN;
  yv_log_print(p->pLog, 2, "Have sent stun keepalive to %s.", a.c_str());
}

// Counts one more unanswered ping and restarts the wait. The count is cleared by pong or when the
// flow stops.
void expectPong(FsmContext *ctx, SipTrnspPriv *p, SIP_KEEPALIVE_FLOW &f, uint32_t wait)
{
  if (f.pongTimer)
    fsm_stopTimer(ctx, f.pongTimer);
  f.pongTimer = fsm_startTimer(ctx, wait, SipTrnsp_Pong_Response_Timeout, uint32_t(f.index));
  f.outstanding++;
  yv_log_print(p->pLog, 2, "Expecting pong from %s in %d seconds.", addrText(&f.proxyAddr).c_str(),
               int(wait / 100));
}

// Ends the wait and schedules the next ping. While a pong is expected, sipTrnspPingTimeout
// schedules nothing itself, so the cycle goes on only through this call.
void pong(FsmContext *ctx, SipTrnspPriv *p, SIP_KEEPALIVE_FLOW &f)
{
  std::string a = addrText(&f.proxyAddr);
  yv_log_print(p->pLog, 2, "Noted incoming data on socket to %s, stopping keepalive timers.",
               a.c_str());
  f.outstanding = 0;
  if (f.pongTimer)
    fsm_stopTimer(ctx, f.pongTimer);
  f.pongTimer = 0;
  if (f.bEnabled)
    scheduleNext(ctx, p, f);
  else
    yv_log_print(p->pLog, 4, "Not renewing keepalive for %s.", a.c_str());
}

// The index arrives with a timer message and is checked before it is used on the flow table.
SIP_KEEPALIVE_FLOW *flowOf(SipTrnspPriv *p, uint32_t index)
{
  if (index >= SIPTRNSP_FLOWS) {
    SIP_WARNING();
    return nullptr;
  }
  return &p->flows[index];
}

} // namespace

void sipTrnspFlowsInit(SipTrnspPriv *p)
{
  for (int i = 0; i < SIPTRNSP_FLOWS; i++) {
    SIP_KEEPALIVE_FLOW &f = p->flows[i];
    memset(&f, 0, sizeof f);
    // Set after the memset, since timers and pings identify the flow by this index.
    f.index = i;
    NetAddr_clear(&f.proxyAddr);
  }
}

// Flows without an address are passed over, and -1 is returned when none matches.
int32_t sipTrnspFlowOfAddr(const SipTrnspPriv *p, const NetAddr *pAddr)
{
  for (int i = 0; i < SIPTRNSP_FLOWS; i++)
    if (p->flows[i].proxyAddr.type != NETADDR_TYPE_UNSET &&
        NetAddr_alike(&p->flows[i].proxyAddr, pAddr))
      return i;
  return -1;
}

void sipTrnspConfigurePings(FsmContext *ctx, SipTrnspPriv *p,
                            const SipTrnspConfigureKeepAlivePings *c)
{
  // Only flow numbers below SIPTRNSP_FLOWS are accepted, so with a valid proxyIndex profile 1
  // already falls outside and is refused.
  int32_t idx = c->profileIndex * SIPTRNSP_FLOWS + c->proxyIndex;
  if (c->proxyIndex < 0 || idx < 0 || idx >= SIPTRNSP_FLOWS) {
    SIP_WARNING();
    return;
  }
  SIP_KEEPALIVE_FLOW &f = p->flows[idx];
  std::string a = addrText(&f.proxyAddr);
  if (!c->bEnable) {
    if (f.bEnabled) {
      yv_log_print(p->pLog, 4, "Stopping keep-alive pings on %s.", a.c_str());
      stopFlow(ctx, f);
    }
    return;
  }
  // On a flow that is already running the new interval takes effect when the next ping is
  // scheduled; the pending timer is left alone.
  f.interval = c->interval;
  if (!f.bEnabled) {
    f.outstanding = 0;
    f.bEnabled = 1;
    scheduleNext(ctx, p, f);
    yv_log_print(p->pLog, 4, "Starting keep-alive pings on %s; %s.", a.c_str(),
                 c->bExpectPong ? "expecting pong" : "not expecting pong");
  }
  if (c->bExpectPong) {
    f.bExpectPong = 1;
  } else if (f.bExpectPong) {
    f.bExpectPong = 0;
    // A wait is still running although no pong is needed any more. Acting as if one had come stops
    // the pong timer, which would otherwise close the connection, and schedules the next ping.
    if (f.outstanding > 0) {
      yv_log_print(p->pLog, 4, "Terminating waiting for keepalive by spoofing pong for %s.",
                   a.c_str());
      pong(ctx, p, f);
    }
  }
}

void sipTrnspPingTimeout(FsmContext *ctx, SipTrnspPriv *p, uint32_t index)
{
  SIP_KEEPALIVE_FLOW *pf = flowOf(p, index);
  if (!pf)
    return;
  SIP_KEEPALIVE_FLOW &f = *pf;
  // This timer has just fired, so its id is forgotten before scheduleNext could try to stop it.
  f.pingTimer = 0;
  if (!f.bEnabled)
    return;
  uint32_t wait;
  if (isStream(f)) {
    // If the connection is missing no ping goes out, but the pong wait below still starts when a
    // pong is expected, and its timeout reports the flow as lost.
    SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByRemote(p, &f.proxyAddr, f.bSecure);
    if (e)
      sipTrnspSendWhiteSpace(ctx, p, e, "\r\n\r\n");
    else
      yv_log_print(p->pLog, 4, "Failed to find socket for tcp/tls connection to %s",
                   addrText(&f.proxyAddr).c_str());
    wait = kStreamPongWait;
  } else {
    // A new transaction id is made once per ping; the repeats sent by sipTrnspPongTimeout reuse
    // it.
    stunlib_createTransId(&f.transId, randomValue(), 1);
    sendStun(ctx, p, f);
    wait = kStunPongWait;
  }
  // Either the pong wait or the next ping is started, never both.
  if (f.bExpectPong)
    expectPong(ctx, p, f, wait);
  else
    scheduleNext(ctx, p, f);
}

// Reports the loss to the registration layer with the flow's index, then stops the flow. It is not
// enabled again here; that takes a new configuration request.
void sipTrnspConnectionLost(FsmContext *ctx, SipTrnspPriv *p, int32_t index)
{
  SIP_KEEPALIVE_FLOW &f = p->flows[index];
  yv_log_print(p->pLog, 4, "Closing down connection to %s beacuse of keealive timeout.",
               addrText(&f.proxyAddr).c_str());
  fsm_sendMsg(ctx, SipTrnsp_Connection_Lost_Ind, FSMSPEC_SipReg, index, nullptr);
  f.outstanding = 0;
  bool bStream = isStream(f);
  NetAddr proxy;
  // The address is copied so that the look-up and the freeing of the entry do not depend on the
  // flow's own field.
  NetAddr_copy(&proxy, &f.proxyAddr);
  stopFlow(ctx, f);
  // A stream's connection is closed, while a UDP flow shares the server socket, which must stay
  // open.
  if (bStream)
    if (SIP_SOCK_MAP_ENTRY *e = sipTrnspFindByRemote(p, &proxy, f.bSecure))
      sipTrnspFreeEntry(ctx, p, e);
}

void sipTrnspPongTimeout(FsmContext *ctx, SipTrnspPriv *p, uint32_t index)
{
  SIP_KEEPALIVE_FLOW *pf = flowOf(p, index);
  if (!pf)
    return;
  SIP_KEEPALIVE_FLOW &f = *pf;
  yv_log_print(p->pLog, 7, "Keepalive timed out for proxy %s.", addrText(&f.proxyAddr).c_str());
  f.pongTimer = 0;
  if (isStream(f)) {
    // An answer has already cleared the count, so a timeout that crossed it is ignored.
    if (f.outstanding == 0)
      return;
    sipTrnspConnectionLost(ctx, p, int32_t(index));
    return;
  }
  // Streams give up at the first timeout, but a UDP packet may get lost, so the request is
  // repeated before the flow is declared dead.
  if (f.outstanding < kStunMaxOutstanding) {
    sendStun(ctx, p, f);
    if (f.bExpectPong)
      expectPong(ctx, p, f, kStunPongWait);
    return;
  }
  sipTrnspConnectionLost(ctx, p, int32_t(index));
}

// Sends a single CRLF on the outgoing and proxy connections in use. It touches no flow, so no
// answer is awaited.
void sipTrnspWhiteSpaceAll(FsmContext *ctx, SipTrnspPriv *p)
{
  for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++) {
    SIP_SOCK_MAP_ENTRY *e = &p->SockMap.aEntries[i];
    if (e->state != SIP_SOCK_INUSE ||
        (e->type != SIP_SOCK_TCP_OUTG && e->type != SIP_SOCK_TLS_OUTG && e->type != SIP_SOCK_PROXY))
      continue;
    if (!NetAddr_isReliable(&e->remote))
      SIP_WARNING();
    sipTrnspSendWhiteSpace(ctx, p, e, "\r\n");
  }
}

void sipTrnspSendWhiteSpace(FsmContext *ctx, SipTrnspPriv *p, SIP_SOCK_MAP_ENTRY *e,
                            const char *pText)
{
  uint32_t len = uint32_t(strlen(pText));
  MsgBuf *pBuf = fsm_getBuf(ctx, uint32_t(sizeof(NET_SEND_REQ_PARAMS)) + len);
  memcpy(static_cast<uint8_t *>(MsgBuf_getData(pBuf)) + sizeof(NET_SEND_REQ_PARAMS), pText, len);
  SOCKLIB_sendSendToReq(ctx, p->sockHandlerAddr, e->SocketId.dwGlobal, pBuf, len, 0, nullptr);
  // Sending resets the entry's countdown to closing, which is how the keep-alive holds an idle
  // connection open.
  e->closeIn = SIPTRNSP_KEEPALIVE_CLOSE_IN;
  char hex[16] = "";
  // Seven bytes make 14 hex digits plus the terminator, which fits the 16 bytes; CRLFCRLF is
  // logged as 0d0a0d0a.
  for (uint32_t i = 0; i < len && i < 7; i++)
    snprintf(hex + 2 * i, 3, "%02x", uint8_t(pText[i]));
  yv_log_print(p->pLog, 2, "Have sent white-space (%s) keepalive to %s.", hex,
               addrText(&e->remote).c_str());
}

// Counts as a pong only when the sender is a known proxy and the message is a binding response
// with an unchanged mapped address. Anything else leaves the pong timer running, so repeated bad
// answers end like silence.
void sipTrnspStunReceived(FsmContext *ctx, SipTrnspPriv *p, const NetAddr *pSrc,
                          const uint8_t *pData, uint32_t len)
{
  int32_t idx = sipTrnspFlowOfAddr(p, pSrc);
  if (idx < 0) {
    yv_log_print(p->pLog, 4, "Did not find the flow for STUN packet (sender: %s).",
                 addrText(pSrc).c_str());
    return;
  }
  SIP_KEEPALIVE_FLOW &f = p->flows[idx];
  auto m = std::make_unique<StunMessage>();
  bool ok = false;
  if (!stunlib_DecodeMessage(pData, len, m.get(), nullptr, nullptr, false, false)) {
    yv_log_print(p->pLog, 4, "Failed to decode STUN message.");
  } else if (m->msgHdr.msgType != 0x0101) {
    yv_log_print(p->pLog, 4, "STUN message was not a binding response (type: %d).",
                 m->msgHdr.msgType);
  } else if (!m->hasXorMappedAddress) {
    yv_log_print(p->pLog, 4,
                 "STUN message did not contain a xor mapped address (we should tear down flow)");
  } else {
    // Port 0 marks that no mapping is stored yet. The first response becomes the reference and
    // then passes the comparison below against itself.
    if (f.firstMapped.port == 0) {
      f.firstMapped = m->xorMappedAddress;
      yv_log_print(p->pLog, 4, "Storing xor mapped address in first STUN message (0x%x:%d).",
                   f.firstMapped.addr.v4, f.firstMapped.port);
    }
    if (stunlib_compareAddr(&f.firstMapped, &m->xorMappedAddress) == 0)
      ok = true;
    else
      yv_log_print(p->pLog, 4, "The xor mapped address has changed.");
  }
  if (!ok) {
    yv_log_print(p->pLog, 4, "Stun response not accepted");
    return;
  }
  pong(ctx, p, f);
}

void sipTrnspDataOnProxy(FsmContext *ctx, SipTrnspPriv *p, const SIP_SOCK_MAP_ENTRY *e)
{
  if (!NetAddr_isReliable(&e->remote))
    return;
  int32_t idx = sipTrnspFlowOfAddr(p, &e->remote);
  // Without an outstanding ping the data is ignored; otherwise ordinary traffic would keep
  // restarting the ping timer.
  if (idx >= 0 && p->flows[idx].outstanding > 0)
    pong(ctx, p, p->flows[idx]);
}

// Once a stream's entry is gone there is nothing left to ping, so its timers are stopped. UDP
// flows are not tied to such an entry and carry on.
void sipTrnspFlowEntryFreed(FsmContext *ctx, SipTrnspPriv *p, const NetAddr *pRemote)
{
  int32_t idx = sipTrnspFlowOfAddr(p, pRemote);
  if (idx >= 0 && NetAddr_isReliable(pRemote))
    stopFlow(ctx, p->flows[idx]);
}
