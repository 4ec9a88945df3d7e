// BFCP (RFC 4582) message codec over a fixed packet buffer, plus the builders and senders
// the floor participant and the floor control server assemble every message with. Works on
// caller-owned records; no allocation, no locks.
#ifndef BFCP_BFCPMSG_H
#define BFCP_BFCPMSG_H

#include <cstddef>
#include <cstdint>

#include "yvos_log.h"

#define BFCP_PACKET_SIZE 4096
#define BFCP_HEADER_SIZE 12
#define BFCP_MAX_FLOOR_IDS 3
#define BFCP_ATTR_LIST_SIZE 19
#define BFCP_SUPPORTED_ATTRS_SIZE 19
#define BFCP_SUPPORTED_PRIMS_SIZE 17
#define BFCP_DUMP_SIZE 2000

// Primitives.
#define BFCP_FLOOR_REQUEST 1
#define BFCP_FLOOR_RELEASE 2
#define BFCP_FLOOR_REQUEST_STATUS 4
#define BFCP_FLOOR_QUERY 7
#define BFCP_FLOOR_STATUS 8
#define BFCP_HELLO 11
#define BFCP_HELLO_ACK 12
#define BFCP_ERROR 13
#define BFCP_FLOOR_REQ_STATUS_ACK 91
#define BFCP_ERROR_ACK 92
#define BFCP_FLOOR_STATUS_ACK 93

// Request status.
#define BFCP_PENDING 1
#define BFCP_ACCEPTED 2
#define BFCP_GRANTED 3
#define BFCP_DENIED 4
#define BFCP_CANCELLED 5
#define BFCP_RELEASED 6
#define BFCP_REVOKED 7

// Attribute types.
#define BFCP_ATTR_BENEFICIARY_ID 1
#define BFCP_ATTR_FLOOR_ID 2
#define BFCP_ATTR_FLOOR_REQUEST_ID 3
#define BFCP_ATTR_PRIORITY 4
#define BFCP_ATTR_REQUEST_STATUS 5
#define BFCP_ATTR_ERROR_CODE 6
#define BFCP_ATTR_STATUS_INFO 9
#define BFCP_ATTR_SUPPORTED_ATTRIBUTES 10
#define BFCP_ATTR_SUPPORTED_PRIMITIVES 11
#define BFCP_ATTR_FLOOR_REQUEST_INFORMATION 15
#define BFCP_ATTR_REQUESTED_BY_INFORMATION 16
#define BFCP_ATTR_FLOOR_REQUEST_STATUS 17
#define BFCP_ATTR_OVERALL_REQUEST_STATUS 18

typedef struct BFCP_PACKET {
  uint32_t length;
  uint8_t data[BFCP_PACKET_SIZE];
  uint8_t sendCount; // retransmissions already done
} BFCP_PACKET;

typedef struct BFCPMSG {
  uint8_t version;
  int32_t primitive;
  uint16_t payloadLength; // 32-bit words after the common header
  uint32_t confId;
  uint16_t transId;
  uint16_t userId;
  uint16_t floorIds[BFCP_MAX_FLOOR_IDS]; // arrival order; 0 = absent
  uint16_t floorReqId;
  int32_t priority;
  int32_t reqStatus;
  uint8_t queuePos;
  int32_t errorCode;
  uint8_t attrList[BFCP_ATTR_LIST_SIZE]; // types to encode; the first 0 ends the list
  uint8_t supportedAttrs[BFCP_SUPPORTED_ATTRS_SIZE];
  uint8_t supportedPrims[BFCP_SUPPORTED_PRIMS_SIZE];
  uint16_t beneficiaryId;
  uint16_t requestedById;
} BFCPMSG;

void BFCP_PACKET_clear(BFCP_PACKET *pPacket);
uint16_t BFCP_PACKET_getTransId(const BFCP_PACKET *pPacket);
// Removes the first n bytes.
void BFCP_PACKET_consume(BFCP_PACKET *pPacket, uint32_t n);
// Copies received bytes into a cleared packet; false (and a log line) when they do not fit.
bool BFCP_PACKET_fill(BFCP_PACKET *pPacket, const uint8_t *pData, uint32_t len, const char *pWho);

// Reassembly of a TCP byte stream: a message cut by the transport waits here for the rest.
typedef struct BFCP_STREAM {
  uint32_t length;
  uint8_t data[BFCP_PACKET_SIZE];
} BFCP_STREAM;

// The kept bytes followed by the new ones, in a cleared packet; the stream is emptied. False
// (with a log line, nothing kept) when together they exceed a packet.
bool BFCP_STREAM_join(BFCP_STREAM *pStream, const uint8_t *pData, uint32_t len,
                      BFCP_PACKET *pPacket, const char *pWho);
// True when the packet holds only the start of a plausible message, which is then kept.
bool BFCP_STREAM_keepPartial(BFCP_STREAM *pStream, const BFCP_PACKET *pPacket);

void BFCPMSG_init(BFCPMSG *pMsg);
bool BFCPMSG_build(BFCPMSG *pMsg, uint32_t primitive, uint32_t confId, uint16_t transId,
                   uint16_t userId, uint16_t floorId, uint16_t floorReqId, int32_t reqStatus,
                   int32_t errorCode, uint16_t requestedById);
void BFCPMSG_encode(BFCP_PACKET *pPacket, const BFCPMSG *pMsg);
// Decodes the first message of the packet. False on a malformed message; *pMore is set when
// bytes follow it, which are then moved to the front of the packet.
bool BFCPMSG_decode(BFCPMSG *pMsg, bool *pMore, BFCP_PACKET *pPacket);
const char *BFCPMSG_errorText(int32_t code);
// The dump text; returns its length.
size_t BFCPMSG_format(const BFCPMSG *pMsg, char *pOut, size_t size);
void BFCPMSG_print(const LogModule *pLog, const BFCPMSG *pMsg);
void BFCPMSG_dumpPacket(const LogModule *pLog, const BFCP_PACKET *pPacket);
const char *BFCPMSG_primitiveName(int32_t primitive);
const char *BFCPMSG_statusName(int32_t status);

// Builders: each starts from a cleared packet and returns the encoded length.
uint32_t bfcp_build_hello(BFCP_PACKET *pPacket, uint32_t confId, uint16_t userId, uint16_t transId);
uint32_t bfcp_build_floor_query(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                uint16_t userId, uint16_t transId);
uint32_t bfcp_build_simple(BFCP_PACKET *pPacket, uint32_t primitive, uint32_t confId,
                           uint16_t userId, uint16_t transId);
uint32_t bfcp_build_floor_request_status(BFCP_PACKET *pPacket, uint32_t confId, uint16_t transId,
                                         uint16_t userId, uint16_t floorId, uint16_t floorReqId,
                                         int32_t status, uint16_t requestedById);
uint32_t bfcp_build_floor_status(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                 uint16_t userId, int32_t status, uint16_t transId,
                                 uint16_t requestedById);
uint32_t bfcp_build_floor_request(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                  uint16_t userId, uint16_t transId);
uint32_t bfcp_build_floor_release(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                  uint16_t userId, uint16_t transId, uint16_t floorReqId);

// Senders through the connection handler; false when the packet could not be posted.
bool bfcp_tcp_send_floor_request(const LogModule *pLog, int32_t connId, uint32_t confId,
                                 uint16_t floorId, uint16_t userId, uint16_t transId);
bool bfcp_udp_send_floor_request(const LogModule *pLog, const char *pAddr, int32_t connId,
                                 uint32_t confId, uint16_t floorId, uint16_t userId,
                                 uint16_t transId);
bool bfcp_tcp_send_floor_release(const LogModule *pLog, int32_t connId, uint32_t confId,
                                 uint16_t floorId, uint16_t userId, uint16_t transId,
                                 uint16_t floorReqId);
bool bfcp_udp_send_floor_release(const LogModule *pLog, const char *pAddr, int32_t connId,
                                 uint32_t confId, uint16_t floorId, uint16_t userId,
                                 uint16_t transId, uint16_t floorReqId);
bool bfcp_tcp_send_hello(int32_t connId, uint32_t confId, uint16_t userId, uint16_t transId);
bool bfcp_udp_send_hello(int32_t connId, const char *pAddr, uint32_t confId, uint16_t userId,
                         uint16_t transId);
bool bfcp_tcp_send_floor_query(int32_t connId, uint32_t confId, uint16_t floorId, uint16_t userId,
                               uint16_t transId);
bool bfcp_udp_send_floor_query(int32_t connId, const char *pAddr, uint32_t confId, uint16_t floorId,
                               uint16_t userId, uint16_t transId);
bool bfcp_tcp_send_simple(int32_t connId, uint32_t primitive, uint32_t confId, uint16_t userId,
                          uint16_t transId);
bool bfcp_udp_send_simple(int32_t connId, const char *pAddr, uint32_t primitive, uint32_t confId,
                          uint16_t userId, uint16_t transId);

#endif
