// The BFCP floor participant: local mode (our own server, by messages), UDP mode (Hellos,
// acknowledgements and retransmission of its own requests) and TCP mode.
#include <cstring>

#include "bfcp.h"
#include "bfcp_fp_fsmtab.h"
#include "connhandler.h"

#define FP_LOG(pData, ...) yv_log_print((pData)->pLog, 7, __VA_ARGS__)

namespace
{

const int32_t kMaxSends = 4;

uint16_t fp_next_trans_id(BFCP_FP_DATA *pData)
{
  int32_t next = pData->transCounter + 1;
  if (next < 1 || next > 0x7FFF)
    next = 1;
  pData->transCounter = next;
  return uint16_t(next);
}

void releaseCallbacks(BFCP_FP_CALLBACKS *pCallbacks)
{
  if (pCallbacks->unref && pCallbacks->pUserData)
    pCallbacks->unref(pCallbacks->pUserData);
  memset(pCallbacks, 0, sizeof *pCallbacks);
}

void fp_clear_pending(BFCP_FP_DATA *pData)
{
  memset(&pData->pending, 0, sizeof pData->pending);
}

void fp_reset(BFCP_FP_DATA *pData)
{
  releaseCallbacks(&pData->callbacks);
  pData->connId = -1;
  pData->keyConnId = -1;
  pData->confId = -1;
  pData->userId = -1;
  pData->bOkToSendFloorQuery = true;
  pData->bFloorRequested = false;
  pData->helloInterval = 1;
  pData->helloTimer = 0;
  pData->retransInterval = 2;
  pData->retransTimer = 0;
  pData->tcpStream.length = 0;
  fp_clear_pending(pData);
}

BfcpFpRegistration *findRegistration(BFCP_FP_DATA *pData, int32_t connId)
{
  for (BfcpFpRegistration &r : pData->regs)
    if (r.bUsed && r.connId == connId)
      return &r;
  return nullptr;
}

// The callbacks of the last configuration become those of this connection.
void bindCallbacks(BFCP_FP_DATA *pData, int32_t connId)
{
  BfcpFpRegistration *r = findRegistration(pData, connId);
  if (r) {
    // The same configuration bound again (an update) keeps the one reference it holds.
    if (pData->callbacks.pUserData == nullptr && r->callbacks.pUserData != nullptr)
      return;
    releaseCallbacks(&r->callbacks);
  } else {
    for (BfcpFpRegistration &free : pData->regs) {
      if (!free.bUsed) {
        r = &free;
        break;
      }
    }
    if (!r) {
      g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "bfcp_fp: no room to register callbacks for connection %d", connId);
      releaseCallbacks(&pData->callbacks);
      return;
    }
  }
  r->bUsed = true;
  r->connId = connId;
  r->callbacks = pData->callbacks; // takes over the configuration's reference
  memset(&pData->callbacks, 0, sizeof pData->callbacks);
}

void forgetRegistration(BFCP_FP_DATA *pData, int32_t connId)
{
  BfcpFpRegistration *r = findRegistration(pData, connId);
  if (!r)
    return;
  releaseCallbacks(&r->callbacks);
  r->bUsed = false;
}

const BFCP_FP_CALLBACKS *callbacksFor(BFCP_FP_DATA *pData, int32_t connId, const char *pWhat)
{
  BfcpFpRegistration *r = findRegistration(pData, connId);
  if (!r) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO,
          "bfcp_fp: no callbacks registered for connection %d; dropping %s", connId, pWhat);
    return nullptr;
  }
  return &r->callbacks;
}

void reportConnected(BFCP_FP_DATA *pData, int32_t connId, int32_t userId)
{
  const BFCP_FP_CALLBACKS *c = callbacksFor(pData, connId, "call connected");
  if (c && c->callConnected)
    c->callConnected(c->pUserData, connId, userId);
}

void reportRequestStatus(BFCP_FP_DATA *pData, int32_t connId, int32_t userId, int32_t status)
{
  const BFCP_FP_CALLBACKS *c = callbacksFor(pData, connId, "floor request status");
  if (c && c->floorRequestStatus)
    c->floorRequestStatus(c->pUserData, connId, userId, status);
}

void reportFloorStatus(BFCP_FP_DATA *pData, int32_t connId, int32_t userId, int32_t status)
{
  const BFCP_FP_CALLBACKS *c = callbacksFor(pData, connId, "floor status");
  if (c && c->floorStatus)
    c->floorStatus(c->pUserData, connId, userId, status);
}

void stopTimers(FsmContext *ctx, BFCP_FP_DATA *pData)
{
  fsm_stopTimer(ctx, pData->helloTimer);
  pData->helloTimer = 0;
  fsm_stopTimer(ctx, pData->retransTimer);
  pData->retransTimer = 0;
}

void restartHelloTimer(FsmContext *ctx, BFCP_FP_DATA *pData)
{
  fsm_stopTimer(ctx, pData->helloTimer);
  pData->helloTimer =
      fsm_startTimer(ctx, uint32_t(pData->helloInterval) * 100, BFCP_Fp_Hello_Timer, 0);
}

template <typename T>
void sendToServer(FsmContext *ctx, BFCP_FP_DATA *pData, uint32_t msgId, const T &payload)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(T));
  memcpy(MsgBuf_getData(pBuf), &payload, sizeof(T));
  fsm_sendMsg(ctx, msgId, pData->server.specId, pData->server.ind, pBuf);
}

void fpUdpData(void *, int32_t, int32_t connId, const uint8_t *pData, uint32_t len)
{
  bfcp_post_incoming(FSMSPEC_bfcp_fp, connId, pData, len, "bfcp_fp");
}

void fp_udp_start(FsmContext *ctx, BFCP_FP_DATA *pData, const BFCP_UDP_CLIENT_MODE_REQ *r)
{
  uint16_t trans = fp_next_trans_id(pData);
  if (!pData->callbacks.pUserData)
    pData->callbacks.pUserData = r->pUserData;
  pData->connId = r->connId;
  pData->keyConnId = r->connId;
  pData->userId = r->userId;
  pData->confId = r->confId;
  pData->floorId = r->floorId;
  pData->bOkToSendFloorQuery = r->bOkToSendFloorQuery != 0;
  g_strlcpy(pData->addr, r->addr, sizeof pData->addr);
  bindCallbacks(pData, r->connId);
  connhandler_set_data_cb(nullptr, int32_t(FSMSPEC_bfcp_fp), r->connId, fpUdpData);
  connhandler_bind_conn_to_remote(r->connId, pData->addr);
  bfcp_udp_send_hello(pData->connId, pData->addr, uint32_t(pData->confId), uint16_t(pData->userId),
                      trans);
  restartHelloTimer(ctx, pData);
}

void fp_connect(FsmContext *ctx, BFCP_FP_DATA *pData, const BFCP_TCP_CONNECT_REQ *r)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNECTION_REQ));
  CONN_CONNECTION_REQ *q = static_cast<CONN_CONNECTION_REQ *>(MsgBuf_getData(pBuf));
  memset(q, 0, sizeof *q);
  q->connId = pData->connId;
  q->localPort = r->localPort;
  char addr[BFCP_ADDR_TEXT_SIZE];
  g_strlcpy(addr, r->addr, sizeof addr);
  if (!NetAddr_initFromString(&q->remote, addr, r->port, NET_PROTO_TCP))
    FP_LOG(pData, "bfcp_fp: server address %s is not a literal address", addr);
  q->bTcp = 1;
  q->bServer = r->bServer;
  fsm_sendMsg(ctx, CONN_Connection_Req, pData->connHandler.specId, pData->connHandler.ind, pBuf);
  pData->confId = r->confId;
  pData->userId = r->userId;
  pData->keyConnId = r->connId;
  bindCallbacks(pData, r->connId);
}

bool fp_udp_send(BFCP_FP_DATA *pData, bool bRequest, uint16_t transId)
{
  const BfcpFpPending &p = pData->pending;
  if (bRequest)
    return bfcp_udp_send_floor_request(pData->pLog, pData->addr, p.connId, uint32_t(p.confId),
                                       uint16_t(p.floorId), uint16_t(p.userId), transId);
  return bfcp_udp_send_floor_release(pData->pLog, pData->addr, p.connId, uint32_t(p.confId),
                                     uint16_t(p.floorId), uint16_t(p.userId), transId,
                                     uint16_t(pData->floorReqId));
}

int fp_udp_send_request(FsmContext *ctx, BFCP_FP_DATA *pData, int32_t connId, bool bRequest,
                        uint16_t transId)
{
  if (pData->retransTimer != 0) {
    FP_LOG(pData, "bfcp_fp UDP udp_retransTimer already running, so dropping %s (%d)",
           bRequest ? "FloorRequest" : "FloorRelease", int(pData->retransTimer));
    if (bRequest) {
      reportRequestStatus(pData, connId, pData->userId, BFCP_DENIED);
    } else {
      reportRequestStatus(pData, connId, pData->userId, BFCP_RELEASED);
      // The pending retransmission goes on as a release.
      pData->pending.bRequest = false;
      bfcp_udp_send_floor_release(pData->pLog, pData->addr, connId, uint32_t(pData->confId),
                                  uint16_t(pData->floorId), uint16_t(pData->userId), transId,
                                  uint16_t(pData->floorReqId));
    }
    return -1;
  }
  BfcpFpPending &p = pData->pending;
  p.bSet = true;
  p.sendCount++;
  p.connId = connId;
  p.confId = pData->confId;
  p.floorId = pData->floorId;
  p.userId = pData->userId;
  p.transId = transId;
  p.bRequest = bRequest;
  pData->retransTimer =
      fsm_startTimer(ctx, uint32_t(pData->retransInterval) * 100, BFCP_Fp_Retrans_Timer, 0);
  fp_udp_send(pData, bRequest, transId);
  return 0;
}

void fp_udp_stop_retransmit(FsmContext *ctx, BFCP_FP_DATA *pData, uint16_t transId)
{
  if (!pData->pending.bSet)
    return;
  if (pData->pending.transId == transId) {
    fsm_stopTimer(ctx, pData->retransTimer);
    pData->retransTimer = 0;
    fp_clear_pending(pData);
  } else {
    FP_LOG(pData, "fp_udp_stop_retransmit %d== %d ?", pData->pending.transId, transId);
  }
}

bool decodeReceived(BFCP_FP_DATA *pData, const CONN_PACKET *p, BFCP_PACKET *pPacket, BFCPMSG *pMsg,
                    bool *pMore, bool bTcp)
{
  if (p->len > CONN_MAX_PACKET)
    return false;
  if (bTcp) {
    // TCP may cut a message anywhere: its start waits for the rest.
    if (!BFCP_STREAM_join(&pData->tcpStream, p->data, p->len, pPacket,
                          "bfcp_fp_tcp_incoming_packet") ||
        BFCP_STREAM_keepPartial(&pData->tcpStream, pPacket))
      return false;
  } else if (!BFCP_PACKET_fill(pPacket, p->data, p->len, "bfcp_fp_incoming_packet")) {
    return false;
  }
  BFCPMSG_init(pMsg);
  if (!BFCPMSG_decode(pMsg, pMore, pPacket)) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO,
          "bfcp_fp: dropping a received message that does not decode (%u bytes)", p->len);
    return false;
  }
  BFCPMSG_print(pData->pLog, pMsg);
  return true;
}

void bfcp_fp_udp_incoming_packet(FsmContext *ctx, BFCP_FP_DATA *pData, const CONN_PACKET *p)
{
  BFCP_PACKET packet;
  BFCPMSG m;
  bool more = false;
  if (!decodeReceived(pData, p, &packet, &m, &more, false))
    return;
  const int32_t connId = p->connId;
  auto reply = [&](uint32_t primitive) {
    bfcp_udp_send_simple(connId, pData->addr, primitive, m.confId, m.userId, m.transId);
  };
  switch (m.primitive) {
  case BFCP_FLOOR_REQUEST_STATUS:
    FP_LOG(pData, "BFCP FP BFCP_FLOOR_REQUEST_STATUS: %d", m.reqStatus);
    pData->floorReqId = m.floorReqId;
    if (m.reqStatus == BFCP_GRANTED)
      reportFloorStatus(pData, connId, m.userId, BFCP_RELEASED);
    if (m.reqStatus != BFCP_PENDING && pData->bFloorRequested)
      reportRequestStatus(pData, connId, m.userId, m.reqStatus);
    reply(BFCP_FLOOR_REQ_STATUS_ACK);
    fp_udp_stop_retransmit(ctx, pData, m.transId);
    break;
  case BFCP_FLOOR_STATUS:
    if (m.reqStatus == BFCP_REVOKED || m.reqStatus == BFCP_RELEASED)
      reportRequestStatus(pData, connId, m.userId, m.reqStatus);
    FP_LOG(pData, "BFCP FP BFCP_FLOOR_STATUS: %d, sending ACK", m.reqStatus);
    reply(BFCP_FLOOR_STATUS_ACK);
    reportFloorStatus(pData, connId, m.userId, m.reqStatus);
    fp_udp_stop_retransmit(ctx, pData, m.transId);
    break;
  case BFCP_HELLO:
    FP_LOG(pData, "BFCP FP received Hello, sending ACK");
    reply(BFCP_HELLO_ACK);
    break;
  case BFCP_HELLO_ACK:
    if (pData->helloInterval == 1) {
      uint16_t trans = fp_next_trans_id(pData);
      reportConnected(pData, pData->keyConnId, pData->userId);
      if (pData->bOkToSendFloorQuery)
        bfcp_udp_send_floor_query(connId, pData->addr, m.confId, uint16_t(pData->floorId), m.userId,
                                  trans);
      pData->helloInterval = 30;
    }
    break;
  case BFCP_ERROR:
    FP_LOG(pData, "BFCP FP BFCP_ERROR, sending ACK");
    reply(BFCP_ERROR_ACK);
    break;
  default:
    FP_LOG(pData, "FP got unknown primitive");
    break;
  }
  if (more)
    bfcp_post_trailing(ctx, connId, &packet,
                       "FP has reveiced a packet with more than 1 bfcp msg. (%d) byte data left");
}

void bfcp_fp_tcp_incoming_packet(FsmContext *ctx, BFCP_FP_DATA *pData, const CONN_PACKET *p)
{
  uint16_t trans = fp_next_trans_id(pData);
  FP_LOG(pData, "bfcp_fp_tcp_incoming_packet ************ (length %d)", int(p->len));
  BFCP_PACKET packet;
  BFCPMSG m;
  bool more = false;
  if (!decodeReceived(pData, p, &packet, &m, &more, true))
    return;
  const int32_t key = pData->keyConnId;
  switch (m.primitive) {
  case BFCP_FLOOR_REQUEST_STATUS:
    pData->floorReqId = m.floorReqId;
    reportRequestStatus(pData, key, m.userId, m.reqStatus);
    break;
  case BFCP_FLOOR_STATUS:
    reportFloorStatus(pData, key, m.userId, m.reqStatus);
    if (m.reqStatus == BFCP_REVOKED || m.reqStatus == BFCP_RELEASED)
      reportRequestStatus(pData, key, m.userId, m.reqStatus);
    break;
  case BFCP_HELLO:
    bfcp_tcp_send_simple(pData->connId, BFCP_HELLO_ACK, m.confId, m.userId, m.transId);
    break;
  case BFCP_HELLO_ACK:
    bfcp_tcp_send_floor_query(pData->connId, m.confId, uint16_t(pData->floorId), m.userId, trans);
    pData->helloInterval = 30;
    break;
  default:
    FP_LOG(pData, "FP got unknown primitive");
    break;
  }
  if (more)
    bfcp_post_trailing(ctx, p->connId, &packet,
                       "FP has reveiced a packet with more than 1 bfcp msg. (%d) byte data left");
}

void goToIdle(FsmContext *ctx)
{
  fsm_sendMsg(ctx, BFCP_Fp_GoToIdle, ctx->specId, ctx->ind, nullptr);
}

// A TCP failure ends the connection: an outstanding request is denied.
void tcpFailed(FsmContext *ctx, BFCP_FP_DATA *pData, const char *pWarning)
{
  yv_log_warning(pData->pLog, "%s", pWarning);
  if (pData->bFloorRequested)
    reportRequestStatus(pData, pData->keyConnId, pData->userId, BFCP_DENIED);
  connhandler_connection_terminate(pData->connId);
  stopTimers(ctx, pData);
  // The registration stays: the floor manager still disconnects it.
  fp_reset(pData);
}

} // namespace

// ---------------------------------------------------------------------------------
// Lifecycle.

void bfcp_fp_init(FsmContext *, BFCP_FP_DATA *pData)
{
  pData->connHandler = FsmAddr{FSMSPEC_connhandler, 0};
  pData->server = FsmAddr{FSMSPEC_bfcp_fcs, 0};
  pData->transCounter = 1;
  pData->pLog = yv_log_getModule("bfcp_fp");
  pData->floorId = 0;
  pData->floorReqId = 0;
  fp_reset(pData);
}

void bfcp_fp_destruct(FsmContext *, BFCP_FP_DATA *pData)
{
  releaseCallbacks(&pData->callbacks);
  for (BfcpFpRegistration &r : pData->regs)
    if (r.bUsed)
      releaseCallbacks(&r.callbacks), r.bUsed = false;
}

// ---------------------------------------------------------------------------------
// Common.

void bfcp_fp_storeConfig(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  releaseCallbacks(&pData->callbacks);
  pData->callbacks = static_cast<BFCP_FP_CONFIG *>(pMsg)->callbacks;
}

void bfcp_fp_enterIdle(FsmContext *, BFCP_FP_DATA *, void *) {}

// ---------------------------------------------------------------------------------
// Idle.

void bfcp_fp_Idle_config(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  bfcp_fp_storeConfig(ctx, pData, pMsg);
  SpecDesc *pDesc = sys_getSpecDesc(ctx->pRuntime, FSMSPEC_bfcp_fp);
  uint16_t trace = pDesc ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
  yv_log_setLevel(pData->pLog, (trace & 0x0002) ? 7 : (trace & 0x0001) ? 6 : 4);
}

void bfcp_fp_tcpConnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  pData->connId = int32_t(FSMSPEC_bfcp_fp);
  fp_connect(ctx, pData, static_cast<BFCP_TCP_CONNECT_REQ *>(pMsg));
}

void fp_tcp_connected(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  uint16_t trans = fp_next_trans_id(pData);
  connhandler_set_data_cb(nullptr, 0, pData->connId, nullptr);
  reportConnected(pData, pData->keyConnId, pData->userId);
  bfcp_tcp_send_hello(pData->connId, uint32_t(pData->confId), uint16_t(pData->userId), trans);
  restartHelloTimer(ctx, pData);
}

void bfcp_fp_Idle_connectionRej(FsmContext *, BFCP_FP_DATA *pData, void *)
{
  // The floor manager hears of no connection; the failure shows in the log.
  yv_log_warning(pData->pLog,
                 "bfcp_fp_Idle_doCONNConnectionRej: Connection rejected. Staying in Idle");
}

namespace
{
void enterLocalMode(BFCP_FP_DATA *pData, const BFCP_FP_LOCAL_MODE *m)
{
  pData->connId = m->connId;
  pData->keyConnId = m->connId;
  pData->confId = m->confId;
  pData->userId = m->userId;
  bindCallbacks(pData, m->connId);
  reportConnected(pData, m->connId, m->userId);
}
} // namespace

void bfcp_fp_localMode(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  FP_LOG(pData, "bfcp_fp entering Local Mode ************");
  enterLocalMode(pData, static_cast<BFCP_FP_LOCAL_MODE *>(pMsg));
}

void bfcp_fp_Local_update(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  FP_LOG(pData, "bfcp_fp Local Mode UPDATE/REINVITE?");
  enterLocalMode(pData, static_cast<BFCP_FP_LOCAL_MODE *>(pMsg));
}

void bfcp_fp_udpStart(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  fp_udp_start(ctx, pData, static_cast<BFCP_UDP_CLIENT_MODE_REQ *>(pMsg));
}

void bfcp_fp_Idle_floorRequest(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  // Before any connection the last configuration's callbacks answer.
  const BFCP_FP_CALLBACKS *c = findRegistration(pData, m->connId)
                                   ? &findRegistration(pData, m->connId)->callbacks
                                   : &pData->callbacks;
  if (c->floorRequestStatus)
    c->floorRequestStatus(c->pUserData, m->connId, pData->userId, BFCP_DENIED);
  FP_LOG(pData,
         "bfcp_fp_Idle_doBFCPFpFloorRequest: Cannot request floor before we have connected to FCS");
}

void bfcp_fp_forgetConnection(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  forgetRegistration(pData, static_cast<BFCP_FP_CONNID *>(pMsg)->connId);
}

// ---------------------------------------------------------------------------------
// LocalMode.

void bfcp_fp_Local_requestStatus(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FCS_LOCAL_STATUS *m = static_cast<BFCP_FCS_LOCAL_STATUS *>(pMsg);
  FP_LOG(pData, "bfcp_fp_LocalMode_doBFCPFcsFloorRequestStatus ************");
  reportRequestStatus(pData, pData->keyConnId, m->userId, m->status);
}

void bfcp_fp_Local_floorStatus(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FCS_LOCAL_STATUS *m = static_cast<BFCP_FCS_LOCAL_STATUS *>(pMsg);
  FP_LOG(pData, "bfcp_fp_LocalMode_doBFCPFcsFloorStatus ************: %d", m->status);
  reportFloorStatus(pData, pData->keyConnId, m->userId, m->status);
}

void bfcp_fp_Local_floorRequest(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  pData->bFloorRequested = true;
  sendToServer(ctx, pData, BFCP_Fcs_Local_Floor_Request,
               BFCP_FCS_LOCAL_FLOOR{0, m->floorId, pData->confId});
}

void bfcp_fp_Local_floorRelease(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  FP_LOG(pData, "bfcp_fp_LocalMode_doBFCPFpFloorRelease ************");
  pData->bFloorRequested = false;
  sendToServer(ctx, pData, BFCP_Fcs_Local_Floor_Release,
               BFCP_FCS_LOCAL_FLOOR{0, m->floorId, pData->confId});
}

void bfcp_fp_Local_disconnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  FP_LOG(pData, "bfcp_fp_LocalMode_doBFCPFpDisConnectReq ************");
  forgetRegistration(pData, static_cast<BFCP_FP_CONNID *>(pMsg)->connId);
  fsm_sendMsg(ctx, BFCP_Fcs_Stop, pData->server.specId, pData->server.ind, nullptr);
}

// ---------------------------------------------------------------------------------
// UdpMode.

void bfcp_fp_Udp_restart(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  pData->helloInterval = 1;
  fp_udp_start(ctx, pData, static_cast<BFCP_UDP_CLIENT_MODE_REQ *>(pMsg));
}

void bfcp_fp_Udp_tcpConnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  bfcp_fp_tcpConnect(ctx, pData, pMsg);
}

void bfcp_fp_Udp_floorRequest(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  uint16_t trans = fp_next_trans_id(pData);
  pData->bFloorRequested = true;
  FP_LOG(pData, "Log_debug: bfcp_fp_UdpMode_doBFCPFpFloorRequest");
  if (fp_udp_send_request(ctx, pData, m->connId, true, trans) < 0)
    FP_LOG(pData, "bfcp_fp_UdpMode_doBFCPFpFloorRequest: DENIED, since inernal packet queue is "
                  "full?");
}

void bfcp_fp_Udp_floorRelease(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  uint16_t trans = fp_next_trans_id(pData);
  FP_LOG(pData, "bfcp_fp_UdpMode_doBFCPFpFloorRelease");
  pData->bFloorRequested = false;
  if (fp_udp_send_request(ctx, pData, m->connId, false, trans) < 0)
    FP_LOG(pData, "bfcp_fp_UdpMode_doBFCPFpFloorRelease: failed");
}

void bfcp_fp_Udp_helloTimer(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  uint16_t trans = fp_next_trans_id(pData);
  bfcp_udp_send_hello(pData->connId, pData->addr, uint32_t(pData->confId), uint16_t(pData->userId),
                      trans);
  restartHelloTimer(ctx, pData);
}

void bfcp_fp_Udp_retransTimer(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  BfcpFpPending &p = pData->pending;
  if (!p.bSet) {
    FP_LOG(pData, "bfcp_fp_UdpMode_doBFCPFpRetransTimer: data is not set so timer should have been "
                  "terminated");
    return;
  }
  if (p.sendCount < kMaxSends) {
    pData->retransTimer = 0;
    fp_udp_send_request(ctx, pData, p.connId, p.bRequest, p.transId);
    return;
  }
  // Given up: the caller learns how its request ended.
  reportRequestStatus(pData, p.connId, p.userId, p.bRequest ? BFCP_DENIED : BFCP_RELEASED);
  fp_clear_pending(pData);
  pData->retransTimer = 0;
}

void bfcp_fp_Udp_connectionCnf(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  uint16_t trans = fp_next_trans_id(pData);
  bfcp_tcp_send_hello(pData->connId, uint32_t(pData->confId), uint16_t(pData->userId), trans);
  restartHelloTimer(ctx, pData);
  reportConnected(pData, pData->keyConnId, pData->userId);
}

void bfcp_fp_Udp_incoming(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  bfcp_fp_udp_incoming_packet(ctx, pData, static_cast<CONN_PACKET *>(pMsg));
}

void bfcp_fp_Udp_disconnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  int32_t connId = static_cast<BFCP_FP_CONNID *>(pMsg)->connId;
  forgetRegistration(pData, connId);
  if (connId != pData->connId) {
    FP_LOG(pData, "bfcp_fp disconnecting unknown conn: expected %d, got %d", pData->connId, connId);
    return;
  }
  stopTimers(ctx, pData);
  fp_reset(pData);
  goToIdle(ctx);
}

// ---------------------------------------------------------------------------------
// TcpMode.

void bfcp_fp_Tcp_reconnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  FP_LOG(pData, "bfcp_fp_TcpMode_doBFCPTcpConnectReq ************");
  connhandler_connection_terminate(pData->connId);
  pData->connId++;
  fp_connect(ctx, pData, static_cast<BFCP_TCP_CONNECT_REQ *>(pMsg));
}

void bfcp_fp_Tcp_connectionRej(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  tcpFailed(ctx, pData, "bfcp_fp TCP connection to FCS failed");
}

void bfcp_fp_Tcp_sendRej(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  tcpFailed(ctx, pData, "bfcp_fp TCP packet send failed");
}

void bfcp_fp_Tcp_floorRequest(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  uint16_t trans = fp_next_trans_id(pData);
  pData->bFloorRequested = true;
  bfcp_tcp_send_floor_request(pData->pLog, pData->connId, uint32_t(pData->confId),
                              uint16_t(m->floorId), uint16_t(pData->userId), trans);
  FP_LOG(pData, "bfcp_fp TCP sending FloorRequest");
}

void bfcp_fp_Tcp_floorRelease(FsmContext *, BFCP_FP_DATA *pData, void *pMsg)
{
  const BFCP_FP_FLOOR *m = static_cast<BFCP_FP_FLOOR *>(pMsg);
  uint16_t trans = fp_next_trans_id(pData);
  pData->bFloorRequested = false;
  bfcp_tcp_send_floor_release(pData->pLog, pData->connId, uint32_t(pData->confId),
                              uint16_t(m->floorId), uint16_t(pData->userId), trans,
                              uint16_t(pData->floorReqId));
  FP_LOG(pData, "bfcp_fp TCP sending FloorRelease");
}

void bfcp_fp_Tcp_helloTimer(FsmContext *ctx, BFCP_FP_DATA *pData, void *)
{
  uint16_t trans = fp_next_trans_id(pData);
  bfcp_tcp_send_hello(pData->connId, uint32_t(pData->confId), uint16_t(pData->userId), trans);
  restartHelloTimer(ctx, pData);
}

void bfcp_fp_Tcp_incoming(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  bfcp_fp_tcp_incoming_packet(ctx, pData, static_cast<CONN_PACKET *>(pMsg));
}

void bfcp_fp_Tcp_disconnect(FsmContext *ctx, BFCP_FP_DATA *pData, void *pMsg)
{
  forgetRegistration(pData, static_cast<BFCP_FP_CONNID *>(pMsg)->connId);
  connhandler_connection_terminate(pData->connId);
  stopTimers(ctx, pData);
  fp_reset(pData);
  goToIdle(ctx);
}

// ---------------------------------------------------------------------------------
// Shared helpers.

void bfcp_post_incoming(uint32_t specId, int32_t connId, const uint8_t *pData, uint32_t len,
                        const char *pWho)
{
  if (!pData || len > CONN_MAX_PACKET) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "%s: refusing received data of %u bytes on connection %d (at most %d)", pWho, len, connId,
          CONN_MAX_PACKET);
    return;
  }
  MsgBuf *pBuf = sys_getBuf(FsmAddr{specId, 0}, sizeof(CONN_PACKET));
  CONN_PACKET *p = static_cast<CONN_PACKET *>(MsgBuf_getData(pBuf));
  p->connId = connId;
  p->len = len;
  memcpy(p->data, pData, len);
  sys_postMsg(nullptr, CONN_Incoming_Packet_Ind, specId, 0, specId, 0, pBuf);
}

void bfcp_post_trailing(FsmContext *ctx, int32_t connId, const BFCP_PACKET *pPacket,
                        const char *pFormat)
{
  g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO, pFormat, int(pPacket->length));
  if (pPacket->length > CONN_MAX_PACKET) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "bfcp: refusing %u trailing bytes (at most %d)",
          pPacket->length, CONN_MAX_PACKET);
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_PACKET));
  CONN_PACKET *p = static_cast<CONN_PACKET *>(MsgBuf_getData(pBuf));
  p->connId = connId;
  p->len = pPacket->length;
  memcpy(p->data, pPacket->data, pPacket->length);
  fsm_sendMsg(ctx, CONN_Incoming_Packet_Ind, ctx->specId, ctx->ind, pBuf);
}
