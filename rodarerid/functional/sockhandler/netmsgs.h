// The NET messages between the socket handler (or the connection handler's own socket
// library) and its users, with their payloads and the socket options.
#ifndef SOCKHANDLER_NETMSGS_H
#define SOCKHANDLER_NETMSGS_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"

// The NET message ids (NET_Connect_Req ...) come from the runtime's name tables.
static_assert(NET_Connect_Req == 0x20001u && NET_Ssl_Req == 0x20015u &&
                  NET_Turn_Release_Rej == 0x20025u,
              "NET ids as the name table gives them");

#define FSMSPEC_SYSTEM_ADDR 0u // (SYSTEM, 0): the sender of every message of the library

// NET_Connect_Rej causes.
#define NET_CAUSE_FAILED 1
#define NET_CAUSE_NO_SLOT 2
#define NET_CAUSE_NO_ADDRESS 3
#define NET_CAUSE_TIMEOUT 4

// NET_Excpt_Ind exceptions.
#define NET_EXCPT_CLOSED 0
#define NET_EXCPT_ERROR 1

// NET_Recv_Ind fragment flags.
#define NET_FRAG_WHOLE 0
#define NET_FRAG_FIRST 1
#define NET_FRAG_MIDDLE 2
#define NET_FRAG_LAST 3

#define NET_SSL_CAFILE_SIZE 101
#define NET_SSL_PASSWORD_SIZE 17
#define NET_SSL_KEYFILE_SIZE 101
#define NET_SSL_CERTFILE_SIZE 101
#define NET_SSL_CIPHERS_SIZE 65
#define NET_SSL_PEERNAME_SIZE 129
#define NET_TURN_SERVER_SIZE 256
#define NET_TURN_USER_SIZE 80
#define NET_TURN_PASSWORD_SIZE 80
#define NET_TURN_MAX_PEERS 6

// Length of the first complete message in the bytes, 0 when none is complete yet.
typedef int (*SockCompleteMsgCB)(const uint8_t *pData, int iDataLeft);

typedef struct SockOpts {
  SockCompleteMsgCB pCompleteMsgCB;
  NetAddr localAddr;
  FsmAddr signalFsm; // -1/-1: the requester
  FsmAddr inputFsm;  // -1/-1: the requester
  int32_t bAllowReuse;
  int32_t iRecvBufSize;
  int32_t iSendBufSize;
  uint8_t *pBuffer;
  uint32_t wBufferSize;
  int32_t wRecvOffset; // -1: NET_RECV_IND_DEFAULT_OFFSET
} SockOpts;

typedef struct NET_HDR {
  int32_t dwLocal;
  int32_t dwGlobal;
} NET_HDR;

typedef struct NET_CONNECT_REQ {
  NET_HDR hdr;
  uint8_t bClient;
  NetAddr addr;
  int32_t iTimeoutSecs;
  SockOpts opts;
} NET_CONNECT_REQ;

typedef struct NET_CONNECT_CNF {
  NET_HDR hdr;
  NetAddr localAddr;
} NET_CONNECT_CNF;

typedef struct NET_CONNECT_REJ {
  NET_HDR hdr;
  int32_t cause;
} NET_CONNECT_REJ;

typedef struct NET_EXCPT_IND {
  NET_HDR hdr;
  int32_t exception;
} NET_EXCPT_IND;

typedef struct NET_WRITE_REQ {
  NET_HDR hdr;
  const uint8_t *pData;
  uint32_t length;
  NetAddr dest;
} NET_WRITE_REQ;

typedef struct NET_READ_IND {
  NET_HDR hdr;
  uint32_t length;
  NetAddr src;
  uint32_t dataOffset;
} NET_READ_IND;

// The request block of NET_Send_Req; the data follows it in the same buffer.
typedef struct NET_SEND_REQ_PARAMS {
  NET_HDR hdr;
  uint32_t length;
  uint32_t dwOffset;
  NetAddr dest;
} NET_SEND_REQ_PARAMS;
static_assert(sizeof(NET_SEND_REQ_PARAMS) == 52, "send request block");

typedef struct NET_RECV_IND_PARAMS {
  NET_HDR hdr;
  NetAddr src;
  uint16_t length;
  uint16_t pad;
  uint32_t fragFlag;
  uint32_t dataOffset;
} NET_RECV_IND_PARAMS;
static_assert(sizeof(NET_RECV_IND_PARAMS) == 56, "receive indication block");
#define NET_RECV_IND_DEFAULT_OFFSET 56

typedef struct NET_ACCEPT_IND {
  NET_HDR hdr; // the listener's local id, the new socket's global id
  NetAddr peer;
} NET_ACCEPT_IND;

typedef struct NET_ACCEPT_RES {
  NET_HDR hdr; // the new local id, the global id
  SockOpts opts;
} NET_ACCEPT_RES;

typedef struct NET_SETSOCKOPTS_REQ {
  NET_HDR hdr;
  SockOpts opts;
} NET_SETSOCKOPTS_REQ;

typedef struct NET_SSL_REQ {
  NET_HDR hdr;
  uint8_t bVerify;
  char caFile[NET_SSL_CAFILE_SIZE];
  char keyPassword[NET_SSL_PASSWORD_SIZE];
  char keyFile[NET_SSL_KEYFILE_SIZE];
  char certFile[NET_SSL_CERTFILE_SIZE];
  char cipherList[NET_SSL_CIPHERS_SIZE];
  char peerName[NET_SSL_PEERNAME_SIZE];
} NET_SSL_REQ;

typedef struct NET_SSL_CNF {
  NET_HDR hdr;
  uint8_t bVerified;
  char cipher[65];
} NET_SSL_CNF;

typedef struct NET_TURN_ALLOCATE_REQ {
  NET_HDR hdr;
  char server[NET_TURN_SERVER_SIZE];
  char user[NET_TURN_USER_SIZE];
  char password[NET_TURN_PASSWORD_SIZE];
  int32_t flag;
} NET_TURN_ALLOCATE_REQ;

typedef struct NET_TURN_ALLOCATE_CNF {
  NET_HDR hdr;
  NetAddr server;
  NetAddr reflexive;
  NetAddr relayed;
} NET_TURN_ALLOCATE_CNF;

typedef struct NET_TURN_CREATEPERMISSION_REQ {
  NET_HDR hdr;
  int32_t count;
  NetAddr peers[NET_TURN_MAX_PEERS];
} NET_TURN_CREATEPERMISSION_REQ;

typedef struct NET_TURN_ENABLE {
  NET_HDR hdr;
  int32_t flag;
} NET_TURN_ENABLE;

typedef struct NET_TURN_CHANNELBIND_REQ {
  NET_HDR hdr;
  NetAddr peer;
} NET_TURN_CHANNELBIND_REQ;

template <typename T> static inline T *NetMsg(MsgBuf *pMsg)
{
  return static_cast<T *>(MsgBuf_getData(pMsg));
}

#endif
