// The BFCP floor control server: grants every request at once, revokes the floor from its
// previous holder, tells the others, and retransmits over UDP until acknowledged.
#include <cstring>

#include "bfcp.h"
#include "bfcp_fcs_fsmtab.h"
#include "connhandler.h"

#define FCS_DEBUG(pData, ...) yv_log_print((pData)->pLog, 7, __VA_ARGS__)
#define FCS_INFO(pData, ...) yv_log_info((pData)->pLog, __VA_ARGS__)

namespace
{

const int32_t kRetransMs = 700;
const int32_t kMaxRetrans = 3;

uint16_t fcs_next_trans_id(BFCP_FCS_DATA *pData)
{
  int32_t next = pData->transCounter + 1;
  if (next < 0x8000 || next > 0xFFFF)
    next = 0x8001;
  pData->transCounter = next;
  return uint16_t(next);
}

FCS_PARTICIPANT *fcs_find(BFCP_FCS_DATA *pData, int32_t userId)
{
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++)
    if (pData->abUsed[i] && pData->apParticipants[i]->userId == userId)
      return pData->apParticipants[i];
  return nullptr;
}

FCS_PARTICIPANT *fcs_add_participant(BFCP_FCS_DATA *pData, int32_t connId, int32_t userId,
                                     int32_t confId, const char *pAddr, bool bLocal, bool bUdp)
{
  if (fcs_find(pData, userId))
    return nullptr;
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (pData->abUsed[i])
      continue;
    FCS_PARTICIPANT *p = new FCS_PARTICIPANT();
    g_strlcpy(p->addr, pAddr ? pAddr : "", sizeof p->addr);
    p->confId = confId;
    p->userId = userId;
    p->connId = connId;
    p->bLocal = bLocal;
    p->bUdp = bUdp;
    msgring_init(&p->ring);
    p->floorReqId = -1;
    p->retransIntervalMs = kRetransMs;
    pData->abUsed[i] = true;
    pData->apParticipants[i] = p;
    return p;
  }
  return nullptr;
}

void freeParticipant(FCS_PARTICIPANT *p)
{
  sys_stopTimer(p->retransTimer);
  msgring_free(&p->ring);
  delete p;
}

bool fcs_remove_participant(BFCP_FCS_DATA *pData, int32_t userId)
{
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (pData->abUsed[i] && pData->apParticipants[i]->userId == userId) {
      freeParticipant(pData->apParticipants[i]);
      pData->apParticipants[i] = nullptr;
      pData->abUsed[i] = false;
      return true;
    }
  }
  return false;
}

void forgetAll(BFCP_FCS_DATA *pData)
{
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (pData->abUsed[i])
      freeParticipant(pData->apParticipants[i]);
    pData->apParticipants[i] = nullptr;
    pData->abUsed[i] = false;
  }
}

void fcs_send_packet(BFCP_FCS_DATA *pData, FCS_PARTICIPANT *p, const BFCP_PACKET *pPacket)
{
  if (p->bUdp) {
    FCS_INFO(pData, "FCS Sending UDP BFCP packet to %s (connID %d)", p->addr, p->connId);
    connhandler_udp_send_to(p->connId, p->addr, pPacket->data, pPacket->length);
  } else {
    FCS_INFO(pData, "FCS Sending TCP BFCP packet (connID %d)", p->connId);
    connhandler_tcp_packet_send(p->connId, pPacket->data, pPacket->length);
  }
  BFCPMSG_dumpPacket(pData->pLog, pPacket);
  sys_stopTimer(p->retransTimer);
  p->retransTimer = sys_startTimer(uint32_t(p->retransIntervalMs / 10), BFCP_Fcs_Retrans_Timeout,
                                   FSMSPEC_bfcp_fcs, 0, uint32_t(p->userId));
}

void fcs_send_next(BFCP_FCS_DATA *pData, FCS_PARTICIPANT *p)
{
  static BFCP_PACKET s_packet; // protocol thread only
  if (p->bUdp) {
    const uint8_t *pHead = msgring_peek(&p->ring);
    if (pHead)
      fcs_send_packet(pData, p, reinterpret_cast<const BFCP_PACKET *>(pHead));
  } else if (msgring_pop(&s_packet, &p->ring)) {
    fcs_send_packet(pData, p, &s_packet);
  }
}

// True when the message went out at once.
bool fcs_queue(BFCP_FCS_DATA *pData, FCS_PARTICIPANT *p, const BFCP_PACKET *pPacket)
{
  int n = msgring_push(&p->ring, pPacket, sizeof *pPacket);
  if (n < 0) {
    yv_log_warning(pData->pLog,
                   "FCS send queue of user %d is full: dropping a message (primitive %d)",
                   p->userId, pPacket->data[1]);
    return false;
  }
  if (n == 1) {
    fcs_send_next(pData, p);
    return true;
  }
  return false;
}

void sendLocal(FsmContext *ctx, BFCP_FCS_DATA *pData, uint32_t msgId, int32_t userId,
               int32_t status)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(BFCP_FCS_LOCAL_STATUS));
  BFCP_FCS_LOCAL_STATUS s{userId, status};
  memcpy(MsgBuf_getData(pBuf), &s, sizeof s);
  fsm_sendMsg(ctx, msgId, pData->participantProc.specId, pData->participantProc.ind, pBuf);
}

void fcs_broadcast_floor_status(FsmContext *ctx, BFCP_FCS_DATA *pData, int32_t confId,
                                int32_t floorId, int32_t status, int32_t excluded)
{
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (!pData->abUsed[i])
      continue;
    FCS_PARTICIPANT *p = pData->apParticipants[i];
    if (p->confId != confId)
      continue;
    FCS_DEBUG(pData, "Found user %d in conference :%d ", p->userId, confId);
    if (p->userId == excluded) {
      FCS_DEBUG(pData, "Will NOT send floor_status to floor Requestor (%d)", excluded);
      continue;
    }
    if (p->bLocal) {
      FCS_DEBUG(pData, "Sending floor_status to %d on connection %d", p->userId, p->connId);
      sendLocal(ctx, pData, BFCP_Fcs_Local_Floor_Status, p->userId, status);
      continue;
    }
    BFCP_PACKET packet;
    bfcp_build_floor_status(&packet, uint32_t(confId), uint16_t(floorId), uint16_t(p->userId),
                            status, fcs_next_trans_id(pData), uint16_t(excluded));
    if (fcs_queue(pData, p, &packet))
      FCS_INFO(pData, "FCS sending floor_status : %d", status);
  }
}

void fcs_revoke_floor(FsmContext *ctx, BFCP_FCS_DATA *pData, int32_t confId, int32_t floorId,
                      int32_t requester)
{
  int32_t lastRevoked = -1;
  bool revoked = false;
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (!pData->abUsed[i])
      continue;
    FCS_PARTICIPANT *p = pData->apParticipants[i];
    if (p->confId != confId || p->userId == requester || !p->bFloorHeld)
      continue;
    if (p->bLocal) {
      sendLocal(ctx, pData, BFCP_Fcs_Local_Floor_Request_Status, p->userId, BFCP_REVOKED);
    } else {
      BFCP_PACKET packet;
      bfcp_build_floor_request_status(&packet, uint32_t(confId), fcs_next_trans_id(pData),
                                      uint16_t(p->userId), uint16_t(floorId),
                                      uint16_t(p->floorReqId), BFCP_REVOKED, 0);
      if (fcs_queue(pData, p, &packet))
        FCS_INFO(pData, "FCS sending Floor_Request_status : BFCP_REVOKED");
    }
    p->floorReqId = -1;
    p->bFloorHeld = false;
    lastRevoked = p->userId;
    revoked = true;
  }
  if (revoked)
    fcs_broadcast_floor_status(ctx, pData, confId, floorId, BFCP_REVOKED, lastRevoked);
}

void fcs_handle_floor_request(FsmContext *ctx, BFCP_FCS_DATA *pData, const BFCPMSG &m)
{
  FCS_INFO(pData, "fcs_handle_floor_request ************");
  FCS_PARTICIPANT *p = fcs_find(pData, m.userId);
  if (!p) {
    FCS_INFO(pData, "FCS: FloorRequest from unknown user %d ignored", m.userId);
    return;
  }
  fcs_revoke_floor(ctx, pData, int32_t(m.confId), m.floorIds[0], m.userId);
  if (p->connId == -1)
    return;
  BFCP_PACKET packet;
  bfcp_build_floor_request_status(&packet, uint32_t(p->confId), m.transId, uint16_t(p->userId),
                                  m.floorIds[0], uint16_t(p->floorReqId), BFCP_GRANTED,
                                  uint16_t(p->userId));
  if (fcs_queue(pData, p, &packet))
    FCS_INFO(pData, "FCS sending Floor_Request_status : GRANTED");
  fcs_broadcast_floor_status(ctx, pData, int32_t(m.confId), m.floorIds[0], BFCP_GRANTED, m.userId);
  p->floorReqId = m.floorReqId;
  p->bFloorHeld = true;
}

void fcs_handle_floor_release(FsmContext *ctx, BFCP_FCS_DATA *pData, const BFCPMSG &m)
{
  FCS_INFO(pData, "fcs_handle_floor_release ************ BFCP_RELEASED");
  FCS_PARTICIPANT *p = fcs_find(pData, m.userId);
  if (!p) {
    FCS_INFO(pData, "FCS: FloorRelease from unknown user %d ignored", m.userId);
    return;
  }
  if (p->connId == -1)
    return;
  BFCP_PACKET packet;
  bfcp_build_floor_request_status(&packet, uint32_t(p->confId), m.transId, uint16_t(p->userId),
                                  m.floorIds[0], uint16_t(p->floorReqId), BFCP_RELEASED,
                                  uint16_t(p->userId));
  if (fcs_queue(pData, p, &packet))
    FCS_INFO(pData, "FCS sending Floor_Request_status : BFCP_RELEASED");
  fcs_broadcast_floor_status(ctx, pData, int32_t(m.confId), m.floorIds[0], BFCP_RELEASED, m.userId);
  p->floorReqId = -1;
  p->bFloorHeld = false;
}

// A remote participant's Hello is answered at once, outside the send queue.
void fcs_handle_hello(BFCP_FCS_DATA *pData, const BFCPMSG &m)
{
  FCS_PARTICIPANT *q = fcs_find(pData, m.userId);
  if (!q || q->bLocal)
    return;
  BFCP_PACKET reply;
  bfcp_build_simple(&reply, BFCP_HELLO_ACK, m.confId, m.userId, m.transId);
  if (q->bUdp)
    connhandler_udp_send_to(q->connId, q->addr, reply.data, reply.length);
  else
    connhandler_tcp_packet_send(q->connId, reply.data, reply.length);
}

void fcs_handle_ack(BFCP_FCS_DATA *pData, int32_t userId, uint16_t transId)
{
  FCS_PARTICIPANT *p = fcs_find(pData, userId);
  if (!p) {
    FCS_INFO(pData, "FCS: acknowledgement from unknown user %d ignored", userId);
    return;
  }
  if (p->bUdp) {
    const uint8_t *pHead = msgring_peek(&p->ring);
    if (pHead && BFCP_PACKET_getTransId(reinterpret_cast<const BFCP_PACKET *>(pHead)) == transId)
      msgring_drop(&p->ring);
    else
      FCS_INFO(pData, "Got ACK out of order or unknown trans_id %d?", transId);
  }
  if (!msgring_isEmpty(&p->ring))
    fcs_send_next(pData, p);
}

void fcsUdpData(void *, int32_t, int32_t connId, const uint8_t *pData, uint32_t len)
{
  bfcp_post_incoming(FSMSPEC_bfcp_fcs, connId, pData, len, "bfcp_fcs");
}

void restartHelloTimer(FsmContext *ctx, BFCP_FCS_DATA *pData, int32_t userId)
{
  fsm_stopTimer(ctx, pData->helloTimer);
  pData->helloTimer = fsm_startTimer(ctx, uint32_t(pData->helloInterval) * 100,
                                     BFCP_Fcs_Hello_Timer, uint32_t(userId));
}

FCS_PARTICIPANT *fcs_find_tcp(BFCP_FCS_DATA *pData, int32_t connId)
{
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    FCS_PARTICIPANT *p = pData->abUsed[i] ? pData->apParticipants[i] : nullptr;
    if (p && !p->bUdp && !p->bLocal && p->connId == connId)
      return p;
  }
  return nullptr;
}

void bfcp_fcs_incoming_packet(FsmContext *ctx, BFCP_FCS_DATA *pData, const CONN_PACKET *pInd)
{
  BFCP_PACKET packet;
  if (pInd->len > CONN_MAX_PACKET)
    return;
  FCS_PARTICIPANT *pTcp = fcs_find_tcp(pData, pInd->connId);
  if (pTcp) {
    // TCP may cut a message anywhere: its start waits for the rest.
    if (!BFCP_STREAM_join(&pTcp->tcpStream, pInd->data, pInd->len, &packet,
                          "bfcp_fcs_incoming_packet") ||
        BFCP_STREAM_keepPartial(&pTcp->tcpStream, &packet))
      return;
  } else if (!BFCP_PACKET_fill(&packet, pInd->data, pInd->len, "bfcp_fcs_incoming_packet")) {
    return;
  }
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more = false;
  if (!BFCPMSG_decode(&m, &more, &packet)) {
    FCS_INFO(pData, "bfcp_fcs: dropping a received message that does not decode (%u bytes)",
             pInd->len);
    return;
  }
  BFCPMSG_print(pData->pLog, &m);
  switch (m.primitive) {
  case BFCP_FLOOR_REQUEST:
    fcs_handle_floor_request(ctx, pData, m);
    break;
  case BFCP_FLOOR_RELEASE:
    fcs_handle_floor_release(ctx, pData, m);
    break;
  case BFCP_FLOOR_QUERY: {
    FCS_PARTICIPANT *q = fcs_find(pData, m.userId);
    if (!q)
      break;
    bool held = false;
    for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++)
      held = held || (pData->abUsed[i] && pData->apParticipants[i]->confId == int32_t(m.confId) &&
                      pData->apParticipants[i]->bFloorHeld);
    BFCP_PACKET reply;
    bfcp_build_floor_status(&reply, m.confId, m.floorIds[0], m.userId,
                            held ? BFCP_GRANTED : BFCP_ACCEPTED, m.transId, 0);
    fcs_queue(pData, q, &reply);
    break;
  }
  case BFCP_HELLO:
    fcs_handle_hello(pData, m);
    break;
  case BFCP_HELLO_ACK:
    fcs_handle_ack(pData, m.userId, m.transId);
    break;
  case BFCP_FLOOR_REQ_STATUS_ACK:
  case BFCP_ERROR_ACK:
  case BFCP_FLOOR_STATUS_ACK:
    FCS_INFO(pData, " bfcp FCS received ACK: %d ", m.primitive);
    fcs_handle_ack(pData, m.userId, m.transId);
    break;
  case BFCP_FLOOR_REQUEST_STATUS:
  case BFCP_FLOOR_STATUS:
    break;
  default:
    FCS_INFO(pData, " bfcp FCS received unhandeled bfcp msg *** %d ", m.primitive);
    break;
  }
  if (more)
    bfcp_post_trailing(ctx, pInd->connId, &packet,
                       "FCS has reveiced a packet with more than 1 bfcp msg. (%d) byte data left");
}

} // namespace

// ---------------------------------------------------------------------------------
// Lifecycle.

void bfcp_fcs_init(FsmContext *, BFCP_FCS_DATA *pData)
{
  pData->pLog = yv_log_getModule("bfcp_fcs");
  pData->transCounter = 0x8001;
  pData->participantProc = FsmAddr{FSMSPEC_bfcp_fp, 0};
  pData->connHandler = FsmAddr{FSMSPEC_connhandler, 0};
  pData->helloInterval = 1;
  pData->helloTimer = 0;
}

void bfcp_fcs_destruct(FsmContext *, BFCP_FCS_DATA *pData)
{
  forgetAll(pData);
}

// ---------------------------------------------------------------------------------
// Ready.

void bfcp_fcs_doBFCPFcsConfig(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  const BFCP_FCS_CONFIG *m = static_cast<BFCP_FCS_CONFIG *>(pMsg);
  FCS_INFO(pData, "Running bfcp_fcs_doBFCPFcsConfig: opening server socket on port: %d",
           m->localPort);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNECTION_REQ));
  CONN_CONNECTION_REQ *q = static_cast<CONN_CONNECTION_REQ *>(MsgBuf_getData(pBuf));
  memset(q, 0, sizeof *q);
  q->connId = int32_t(FSMSPEC_bfcp_fcs);
  q->localPort = m->localPort;
  NetAddr_clear(&q->remote);
  q->bTcp = m->bUdp ? 0 : 1;
  q->bServer = 1;
  fsm_sendMsg(ctx, CONN_Connection_Req, pData->connHandler.specId, pData->connHandler.ind, pBuf);
}

void bfcp_fcs_Ready_doBFCPFcsCallConnect(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  BFCP_FCS_CALL_CONNECT *m = static_cast<BFCP_FCS_CALL_CONNECT *>(pMsg);
  m->addr[sizeof m->addr - 1] = 0;
  FCS_INFO(pData, "bfcp_fcs_Ready_doBFCPFcsCallConnect adding participant : %d ( conn_id 0)",
           m->userId);
  FCS_PARTICIPANT *p =
      fcs_add_participant(pData, 0, m->userId, m->confId, m->addr, m->bLocal, m->bUdp);
  if (!p) {
    FCS_INFO(pData, "fcs_add_participant failed");
    return;
  }
  FCS_INFO(pData,
           "bfcp_fcs_Ready_doBFCPFcsCallConnect conn_id %d, user_id %d local_fp: %d"
           "************",
           p->connId, p->userId, p->bLocal);
  if (!p->bLocal && p->bUdp)
    restartHelloTimer(ctx, pData, p->userId);
}

void bfcp_fcs_addLocalFp(FsmContext *, BFCP_FCS_DATA *pData, void *pMsg)
{
  const BFCP_FCS_ADD_LOCAL_FP *m = static_cast<BFCP_FCS_ADD_LOCAL_FP *>(pMsg);
  FCS_INFO(pData, "FCS adding local FP: user_id:%d, to conference %d", m->userId, m->confId);
  if (!fcs_add_participant(pData, -1, m->userId, m->confId, "", true, true))
    FCS_INFO(pData, "fcs_add_participant failed");
}

void bfcp_fcs_addRemoteFp(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  BFCP_FCS_ADD_REMOTE_FP *m = static_cast<BFCP_FCS_ADD_REMOTE_FP *>(pMsg);
  m->addr[sizeof m->addr - 1] = 0;
  FCS_INFO(pData, "FCS adding remote FP: user_id:%d, conn_id: %d and ip: %s", m->userId, m->connId,
           m->addr);
  if (!fcs_add_participant(pData, m->connId, m->userId, m->confId, m->addr, false, true)) {
    FCS_INFO(pData, "fcs_add_participant failed");
    return;
  }
  connhandler_set_data_cb(nullptr, int32_t(FSMSPEC_bfcp_fcs), m->connId, fcsUdpData);
  connhandler_bind_conn_to_remote(m->connId, m->addr);
  restartHelloTimer(ctx, pData, m->userId);
}

void bfcp_fcs_Ready_doBFCPFcsLocalFloorRequest(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  const BFCP_FCS_LOCAL_FLOOR *m = static_cast<BFCP_FCS_LOCAL_FLOOR *>(pMsg);
  FCS_INFO(pData, "bfcp_fcs_Ready_doBFCPFcsLocalFloorRequest ************");
  fcs_revoke_floor(ctx, pData, m->confId, m->floorId, m->userId);
  fcs_broadcast_floor_status(ctx, pData, m->confId, m->floorId, BFCP_GRANTED, 0);
  sendLocal(ctx, pData, BFCP_Fcs_Local_Floor_Request_Status, m->userId, BFCP_GRANTED);
  FCS_PARTICIPANT *p = fcs_find(pData, m->userId);
  if (p) {
    p->floorReqId = 0;
    p->bFloorHeld = true;
  }
}

void bfcp_fcs_Ready_doBFCPFcsLocalFloorRelease(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  const BFCP_FCS_LOCAL_FLOOR *m = static_cast<BFCP_FCS_LOCAL_FLOOR *>(pMsg);
  FCS_INFO(pData, "bfcp_fcs_Ready_doBFCPFcsLocalFloorRelease ************");
  sendLocal(ctx, pData, BFCP_Fcs_Local_Floor_Request_Status, m->userId, BFCP_RELEASED);
  fcs_broadcast_floor_status(ctx, pData, m->confId, m->floorId, BFCP_RELEASED, m->userId);
  FCS_PARTICIPANT *p = fcs_find(pData, m->userId);
  if (p) {
    p->floorReqId = 0;
    p->bFloorHeld = false;
  }
}

void bfcp_fcs_Ready_doBFCPFcsRemoveFp(FsmContext *, BFCP_FCS_DATA *pData, void *pMsg)
{
  int32_t userId = static_cast<BFCP_FCS_REMOVE_FP *>(pMsg)->userId;
  FCS_INFO(pData, "bfcp_fcs_Ready_doBFCPFcsRemoveFp %d", userId);
  if (!fcs_remove_participant(pData, userId))
    FCS_INFO(pData, "bfcp_fcs_Ready_doBFCPFcsRemoveFp - could not free %d", userId);
}

void bfcp_Fcs_Ready_doBFCPFcsStop(FsmContext *ctx, BFCP_FCS_DATA *pData, void *)
{
  FCS_INFO(pData, "bfcp_Fcs_Ready_doBFCPFcsStop");
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (!pData->abUsed[i] || pData->apParticipants[i]->bLocal)
      continue;
    FCS_PARTICIPANT *p = pData->apParticipants[i];
    FCS_DEBUG(pData, "Found connection %d to user %d: freeing if TCP", p->connId, p->userId);
    if (!p->bUdp)
      connhandler_connection_terminate(int32_t(FSMSPEC_bfcp_fcs));
  }
  forgetAll(pData);
  fsm_stopTimer(ctx, pData->helloTimer);
  pData->transCounter = 0x8001;
  pData->helloInterval = 1;
  pData->helloTimer = 0;
}

void fcs_send_hello_to_fp(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  (void)ctx;
  int32_t userId = int32_t(*static_cast<uint32_t *>(pMsg));
  pData->helloTimer = 0;
  FCS_PARTICIPANT *p = fcs_find(pData, userId);
  if (!p || p->bLocal)
    return;
  uint16_t trans = fcs_next_trans_id(pData);
  FCS_INFO(pData, "fcs_send_hello_to_fp HELLO %d", trans);
  BFCP_PACKET packet;
  bfcp_build_hello(&packet, uint32_t(p->confId), uint16_t(p->userId), trans);
  fcs_queue(pData, p, &packet);
}

void bfcp_fcs_retransTimeout(FsmContext *, BFCP_FCS_DATA *pData, void *pMsg)
{
  int32_t userId = int32_t(*static_cast<uint32_t *>(pMsg));
  FCS_PARTICIPANT *p = fcs_find(pData, userId);
  if (!p)
    return;
  p->retransTimer = 0;
  if (!p->bUdp || msgring_isEmpty(&p->ring))
    return;
  // The ring holds whole packets, so the head can be updated in place.
  BFCP_PACKET *pHead =
      reinterpret_cast<BFCP_PACKET *>(const_cast<uint8_t *>(msgring_peek(&p->ring)));
  if (pHead->sendCount < kMaxRetrans) {
    pHead->sendCount++;
    fcs_send_packet(pData, p, pHead);
    return;
  }
  msgring_drop(&p->ring);
  yv_log_warning(pData->pLog,
                 "dropping packet for user %d, since it has been retransmitted %d times", p->userId,
                 kMaxRetrans);
  p->retransTimer = sys_startTimer(uint32_t(p->retransIntervalMs / 10), BFCP_Fcs_Retrans_Timeout,
                                   FSMSPEC_bfcp_fcs, 0, uint32_t(p->userId));
}

void bfcp_fcs_Ready_doCONNConnectionCnf(FsmContext *, BFCP_FCS_DATA *pData, void *pMsg)
{
  FCS_INFO(pData, "bfcp_fcs_Ready_doCONNConnectionCnf conn_id %d ************",
           pMsg ? static_cast<CONN_CONNID *>(pMsg)->connId : -1);
}

void bfcp_fcs_Ready_doCONNConnectionRej(FsmContext *, BFCP_FCS_DATA *pData, void *)
{
  FCS_INFO(pData, "bfcp_fcs_Ready_doCONNConnectionRej ************");
}

void bfcp_fcs_connectionInd(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  const CONN_CONNECTION_IND *m = static_cast<CONN_CONNECTION_IND *>(pMsg);
  for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; i++) {
    if (!pData->abUsed[i])
      continue;
    FCS_PARTICIPANT *p = pData->apParticipants[i];
    NetAddr a;
    if (!NetAddr_initFromString(&a, p->addr, 5070, NET_PROTO_TCP) || !NetAddr_equalIp(&a, &m->peer))
      continue;
    char text[NETADDR_STRLEN];
    NetAddr_toString(&m->peer, text, sizeof text, true);
    FCS_INFO(pData, "FCS - got incoming connection from %s ************", text);
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNECTION_RES));
    CONN_CONNECTION_RES *r = static_cast<CONN_CONNECTION_RES *>(MsgBuf_getData(pBuf));
    r->localId = p->connId;
    r->dwGlobal = m->dwGlobal;
    r->connId = p->connId;
    fsm_sendMsg(ctx, CONN_Connection_Res, pData->connHandler.specId, pData->connHandler.ind, pBuf);
    return;
  }
}

void bfcp_fcs_incomingInd(FsmContext *ctx, BFCP_FCS_DATA *pData, void *pMsg)
{
  bfcp_fcs_incoming_packet(ctx, pData, static_cast<CONN_PACKET *>(pMsg));
}
