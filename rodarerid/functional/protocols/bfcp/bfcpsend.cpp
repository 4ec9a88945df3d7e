// Senders of built BFCP messages through the connection handler.
#include "bfcpmsg.h"
#include "connhandler.h"

namespace
{
// Hands over only the packet.length bytes that the builder encoded, not the whole 4096-byte
// buffer. The senders below ignore the builder's return value because this length is taken from
// the packet itself.
bool tcpSend(int32_t connId, const BFCP_PACKET &packet)
{
  return connhandler_tcp_packet_send(connId, packet.data, packet.length);
}

// Same as tcpSend, but a datagram needs its destination with each send, so pAddr travels along
// with the connection id.
bool udpSend(int32_t connId, const char *pAddr, const BFCP_PACKET &packet)
{
  return connhandler_udp_send_to(connId, pAddr, packet.data, packet.length);
}
} // namespace

bool bfcp_tcp_send_floor_request(const LogModule *pLog, int32_t connId, uint32_t confId,
                                 uint16_t floorId, uint16_t userId, uint16_t transId)
{
  // Left uninitialised on purpose: the builders start by clearing the packet.
  BFCP_PACKET packet;
  // floorId, userId and transId are neighbours of the same type, so the compiler does not notice
  // when two of them are swapped.
  bfcp_build_floor_request(&packet, confId, floorId, userId, transId);
  yv_log_print(pLog, 7, "Sending Floor_Request");
  return tcpSend(connId, packet);
}

// pAddr comes before connId here and in the UDP release; the UDP hello, query and simple senders
// take connId first.
bool bfcp_udp_send_floor_request(const LogModule *pLog, const char *pAddr, int32_t connId,
                                 uint32_t confId, uint16_t floorId, uint16_t userId,
                                 uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_floor_request(&packet, confId, floorId, userId, transId);
  // The dump has to follow the build, since it reads the encoded bytes.
  BFCPMSG_dumpPacket(pLog, &packet);
  return udpSend(connId, pAddr, packet);
}

bool bfcp_tcp_send_floor_release(const LogModule *pLog, int32_t connId, uint32_t confId,
                                 uint16_t floorId, uint16_t userId, uint16_t transId,
                                 uint16_t floorReqId)
{
  BFCP_PACKET packet;
  // floorReqId goes last and names the request being given up, while transId identifies this
  // release message.
  bfcp_build_floor_release(&packet, confId, floorId, userId, transId, floorReqId);
  BFCPMSG_dumpPacket(pLog, &packet);
  return tcpSend(connId, packet);
}

bool bfcp_udp_send_floor_release(const LogModule *pLog, const char *pAddr, int32_t connId,
                                 uint32_t confId, uint16_t floorId, uint16_t userId,
                                 uint16_t transId, uint16_t floorReqId)
{
  BFCP_PACKET packet;
  bfcp_build_floor_release(&packet, confId, floorId, userId, transId, floorReqId);
  BFCPMSG_dumpPacket(pLog, &packet);
  return udpSend(connId, pAddr, packet);
}

bool bfcp_tcp_send_hello(int32_t connId, uint32_t confId, uint16_t userId, uint16_t transId)
{
  BFCP_PACKET packet;
  // The Hello goes through the general builder with primitive 11, so a change made only in
  // bfcp_build_hello does not reach this sender or its UDP twin.
  bfcp_build_simple(&packet, BFCP_HELLO, confId, userId, transId);
  return tcpSend(connId, packet);
}

bool bfcp_udp_send_hello(int32_t connId, const char *pAddr, uint32_t confId, uint16_t userId,
                         uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_simple(&packet, BFCP_HELLO, confId, userId, transId);
  return udpSend(connId, pAddr, packet);
}

bool bfcp_tcp_send_floor_query(int32_t connId, uint32_t confId, uint16_t floorId, uint16_t userId,
                               uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_floor_query(&packet, confId, floorId, userId, transId);
  return tcpSend(connId, packet);
}

bool bfcp_udp_send_floor_query(int32_t connId, const char *pAddr, uint32_t confId, uint16_t floorId,
                               uint16_t userId, uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_floor_query(&packet, confId, floorId, userId, transId);
  return udpSend(connId, pAddr, packet);
}

// For messages that need no floor or status argument, such as the acknowledgements. When
// acknowledging, the caller passes the transId of the message being answered. primitive and confId
// are both uint32_t, so their order needs care.
bool bfcp_tcp_send_simple(int32_t connId, uint32_t primitive, uint32_t confId, uint16_t userId,
                          uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_simple(&packet, primitive, confId, userId, transId);
  return tcpSend(connId, packet);
}

bool bfcp_udp_send_simple(int32_t connId, const char *pAddr, uint32_t primitive, uint32_t confId,
                          uint16_t userId, uint16_t transId)
{
  BFCP_PACKET packet;
  bfcp_build_simple(&packet, primitive, confId, userId, transId);
  return udpSend(connId, pAddr, packet);
}
