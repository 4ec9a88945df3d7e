// BFCP floor control for the presentation stream: the floor participant (bfcp_fp), the floor
// control server (bfcp_fcs), their message payloads, and the client interface through which
// the framework's floor manager drives them. The client functions may be called from any
// thread; everything else runs on the protocol thread.
#ifndef BFCP_BFCP_H
#define BFCP_BFCP_H

#include <cstdint>

#include "bfcpmsg.h"
#include "fsm.h"
#include "msgring.h"
#include "netaddr.h"
#include "yvos_log.h"

#define BFCP_ADDR_TEXT_SIZE 100
#define BFCP_FCS_MAX_PARTICIPANTS 10
#define BFCP_FP_MAX_REGISTRATIONS 16
#define BFCP_ROLE_SERVER 1
#define BFCP_TRANSPORT_UDP 1

typedef void (*BfcpCallConnectedCb)(void *pUserData, int32_t connId, int32_t userId);
typedef void (*BfcpStatusCb)(void *pUserData, int32_t connId, int32_t userId, int32_t status);
typedef void (*BfcpUserDataCb)(void *pUserData);

// What the floor manager gives with bfcp_fp_config. The callbacks set registered for a
// connection id at its connect receives every report of that connection; a callback not given
// is skipped. With ref and unref given, the participant holds a reference on the user data
// from bfcp_fp_config until the registration ends (disconnect of that connection id, a newer
// configuration that is never connected, or the end of the runtime); unref runs on the
// protocol thread.
typedef struct BFCP_FP_CALLBACKS {
  void *pUserData;
  BfcpCallConnectedCb callConnected;
  BfcpStatusCb floorRequestStatus;
  BfcpStatusCb floorStatus;
  BfcpUserDataCb ref;
  BfcpUserDataCb unref;
} BFCP_FP_CALLBACKS;

// ---------------------------------------------------------------------------------
// Message payloads.

typedef struct BFCP_FCS_CONFIG {
  int32_t localPort;
  uint8_t bUdp; // 0: TCP
} BFCP_FCS_CONFIG;

typedef struct BFCP_FCS_CALL_CONNECT {
  int32_t unused;
  int32_t userId;
  int32_t confId;
  char addr[BFCP_ADDR_TEXT_SIZE];
  int32_t port;
  uint8_t bLocal;
  uint8_t bUdp;
} BFCP_FCS_CALL_CONNECT;

typedef struct BFCP_FCS_ADD_LOCAL_FP {
  int32_t confId;
  int32_t userId;
  int32_t floorId;
} BFCP_FCS_ADD_LOCAL_FP;

typedef struct BFCP_FCS_ADD_REMOTE_FP {
  char addr[BFCP_ADDR_TEXT_SIZE]; // "%s:%d"
  int32_t connId;
  int32_t confId;
  int32_t userId;
  int32_t floorId;
} BFCP_FCS_ADD_REMOTE_FP;

// BFCP_Fcs_Local_Floor_Request and _Release.
typedef struct BFCP_FCS_LOCAL_FLOOR {
  int32_t userId;
  int32_t floorId;
  int32_t confId;
} BFCP_FCS_LOCAL_FLOOR;

// BFCP_Fcs_Local_Floor_Request_Status and _Status.
typedef struct BFCP_FCS_LOCAL_STATUS {
  int32_t userId;
  int32_t status;
} BFCP_FCS_LOCAL_STATUS;

typedef struct BFCP_FCS_REMOVE_FP {
  int32_t userId;
} BFCP_FCS_REMOVE_FP;

typedef struct BFCP_FP_CONFIG {
  BFCP_FP_CALLBACKS callbacks;
} BFCP_FP_CONFIG;

typedef struct BFCP_TCP_CONNECT_REQ {
  int32_t connId;
  uint8_t bServer;
  int32_t role;
  int32_t localPort;
  int32_t userId;
  int32_t confId;
  int32_t floorId;
  char addr[BFCP_ADDR_TEXT_SIZE];
  int32_t port;
} BFCP_TCP_CONNECT_REQ;

typedef struct BFCP_FP_CONNID {
  int32_t connId;
} BFCP_FP_CONNID;

typedef struct BFCP_FP_LOCAL_MODE {
  int32_t connId;
  int32_t confId;
  int32_t userId;
} BFCP_FP_LOCAL_MODE;

// BFCP_Fp_Floor_Request and _Release.
typedef struct BFCP_FP_FLOOR {
  int32_t connId;
  int32_t floorId;
} BFCP_FP_FLOOR;

typedef struct BFCP_UDP_CLIENT_MODE_REQ {
  void *pUserData;
  int32_t connId;
  int32_t userId;
  int32_t confId;
  int32_t floorId;
  char addr[BFCP_ADDR_TEXT_SIZE]; // "%s:%d"
  uint8_t bOkToSendFloorQuery;
} BFCP_UDP_CLIENT_MODE_REQ;

// ---------------------------------------------------------------------------------
// Floor participant instance.

typedef struct BfcpFpPending {
  bool bSet;
  int32_t sendCount;
  int32_t connId;
  int32_t confId;
  int32_t floorId;
  int32_t userId;
  uint16_t transId;
  bool bRequest; // FloorRequest, else FloorRelease
} BfcpFpPending;

typedef struct BfcpFpRegistration {
  bool bUsed;
  int32_t connId;
  BFCP_FP_CALLBACKS callbacks;
} BfcpFpRegistration;

typedef struct BFCP_FP_DATA {
  StateJob job;
  FsmAddr connHandler;
  FsmAddr server;
  BFCP_FP_CALLBACKS callbacks; // from the last configuration, until bound at a connect
  int32_t connId;              // the connection handler's id
  int32_t keyConnId;           // the caller's id, under which reports are registered
  char addr[BFCP_ADDR_TEXT_SIZE];
  int32_t transCounter;
  int32_t confId;
  int32_t userId;
  int32_t floorId;
  int32_t floorReqId;
  LogModule *pLog;
  bool bOkToSendFloorQuery;
  bool bFloorRequested;
  int32_t helloInterval; // seconds
  uint32_t helloTimer;
  int32_t retransInterval; // seconds
  uint32_t retransTimer;
  BfcpFpPending pending;
  BfcpFpRegistration regs[BFCP_FP_MAX_REGISTRATIONS];
  BFCP_STREAM tcpStream;
} BFCP_FP_DATA;

// ---------------------------------------------------------------------------------
// Floor control server instance.

typedef struct FCS_PARTICIPANT {
  char addr[BFCP_ADDR_TEXT_SIZE];
  int32_t confId;
  int32_t userId;
  int32_t connId; // 0 for TCP participants, -1 for the local one
  bool bLocal;
  bool bUdp;
  msgring ring;
  bool bFloorHeld;
  int32_t floorReqId; // -1: none
  int32_t retransIntervalMs;
  uint32_t retransTimer;
  BFCP_STREAM tcpStream; // TCP participants
} FCS_PARTICIPANT;

typedef struct BFCP_FCS_DATA {
  StateJob job;
  LogModule *pLog;
  int32_t transCounter;
  FsmAddr participantProc;
  bool abUsed[BFCP_FCS_MAX_PARTICIPANTS];
  FCS_PARTICIPANT *apParticipants[BFCP_FCS_MAX_PARTICIPANTS];
  FsmAddr connHandler;
  int32_t helloInterval; // seconds
  uint32_t helloTimer;
} BFCP_FCS_DATA;

// ---------------------------------------------------------------------------------
// Client interface (any thread).

bool bfcp_fp_config(void *pUserData, const BFCP_FP_CALLBACKS *pCallbacks);
bool bfcp_floor_request(int32_t connId, int32_t floorId);
bool bfcp_floor_release(int32_t connId, int32_t floorId);
void bfcp_call_disconnect(int32_t connId);
bool verify_connect_input(int32_t connId, int32_t confId, int32_t portA, const char *pAddr,
                          int32_t portB);
bool bfcp_tcp_connect(int32_t connId, int32_t role, int32_t confId, int32_t localPort,
                      int32_t localUserId, const char *pRemoteAddr, int32_t remotePort,
                      int32_t remoteUserId, int32_t floorId);
bool bfcp_connect(void *pUserData, int32_t connId, int32_t role, int32_t confId,
                  int32_t localUserId, const char *pRemoteAddrPort, int32_t remotePort,
                  int32_t remoteUserId, int32_t floorId, bool bOkToSendFloorQuery);
bool bfcp_fp_tcp_connect_req(int32_t connId, const char *pServerAddr, int32_t serverPort,
                             int32_t localPort, int32_t confId, int32_t userId, int32_t role,
                             int32_t floorId);
bool bfcp_fcs_config(int32_t localPort);
bool bfcp_fcs_call_connect(const char *pRemoteAddr, int32_t remotePort, int32_t confId,
                           int32_t userId);
void bfcp_fcs_add_remote_fp(int32_t connId, const char *pAddr, int32_t confId, int32_t userId,
                            int32_t floorId);
void bfcp_fcs_add_local_fp(int32_t confId, int32_t userId, int32_t floorId);
bool bfcp_fcs_stop(void);

// ---------------------------------------------------------------------------------
// Shared by the two machines.

// Data callback of a UDP connection: hands the datagram to the owning machine as
// CONN_Incoming_Packet_Ind, so it is handled inside that machine's own job.
void bfcp_post_incoming(uint32_t specId, int32_t connId, const uint8_t *pData, uint32_t len,
                        const char *pWho);
// Posts the bytes left after a decoded message back to the running machine.
void bfcp_post_trailing(FsmContext *ctx, int32_t connId, const BFCP_PACKET *pPacket,
                        const char *pFormat);

#endif
