// Payloads of the SipTrnsp_ messages between the transport and the transaction layer, and the
// causes of a send that failed.
#ifndef SIP_SIPTRNSPMSGS_H
#define SIP_SIPTRNSPMSGS_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"
#include "sipmsg.h"

// Travels as a plain int32_t in the cause fields below. The destination code relies on no failure
// having the value 0, since it uses 0 for a resolution that is under way.
typedef enum SipTrnspCause {
  SIPTRNSP_CAUSE_NONE = 0,
  SIPTRNSP_CAUSE_CONNECT_FAILED = 1,
  SIPTRNSP_CAUSE_NO_TRANSACTION = 2,
  SIPTRNSP_CAUSE_NO_VIA = 3,
  SIPTRNSP_CAUSE_NO_RESOURCE = 4,
  SIPTRNSP_CAUSE_ENCODE = 5,
  SIPTRNSP_CAUSE_DNS_FAILED = 6,
  SIPTRNSP_CAUSE_DNS_NO_CLIENT = 7,
  SIPTRNSP_CAUSE_CLOSED = 8,
  SIPTRNSP_CAUSE_TIMEOUT = 9,
  SIPTRNSP_CAUSE_UNKNOWN_TRANSPORT = 10,
  SIPTRNSP_CAUSE_TLS_REFUSED = 11
} SipTrnspCause;

typedef struct SipTrnspSendMsgReq {
  int32_t transId; // -1: stateless
  int32_t tuCookie;
  uint8_t retransCount;
  uint8_t bSecureOnly;
  SipMsg msg;
  int32_t profileIndex;
} SipTrnspSendMsgReq;

typedef struct SipTrnspSendResult {
  int32_t transId;
  int32_t unused;
  NetAddr dest;
  uint8_t bSecure;
  uint8_t bVerified;
} SipTrnspSendResult;

typedef struct SipTrnspSendRej {
  int32_t transId;
  int32_t unused;
  int32_t cause;
  NetAddr dest; // unset when none was reached
} SipTrnspSendRej;

// Filled by sipTrnspCheckAndPassUp, which sets transId and unused to -1 as no transaction is known
// yet. The message is a copy because the connection's decoder is reset for the next one.
typedef struct SipTrnspRecvMsgInd {
  int32_t transId;
  int32_t unused;
  NetAddr src;
  NetAddr local;
  uint8_t bSecure;
  uint8_t bVerified;
  SipMsg msg;
  // The SocketId.dwLocal of the connection the message was read on.
  int32_t localSocketId;
} SipTrnspRecvMsgInd;

typedef struct SipTrnspRecvMsgRes {
  int32_t transId;
  int32_t unused;
  int32_t localSocketId;
} SipTrnspRecvMsgRes;

typedef struct SipTrnspRecvMsgDny {
  int32_t transId;
  int32_t unused;
} SipTrnspRecvMsgDny;

typedef struct SipTrnspMsgExcpt {
  int32_t transId;
  int32_t unused;
  int32_t cause;
  NetAddr peer;
  uint8_t bConnectionGone;
} SipTrnspMsgExcpt;

typedef struct SipTrnspTransTermReq {
  int32_t transId;
} SipTrnspTransTermReq;

#define SIPTRNSP_LISTEN_ADDRS 6

typedef struct SipTrnspListenReq {
  NetAddr addrs[SIPTRNSP_LISTEN_ADDRS]; // v4 UDP, TCP, TLS, v6 UDP, TCP, TLS
  uint8_t bTlsMutualAuth;
  uint8_t bTlsVerifyOut;
  char tlsCertificate[128];
  char tlsCipherList[64];
  FsmAddr replyAddr;
} SipTrnspListenReq;

typedef struct SipTrnspListenResp {
  int32_t word;
  uint8_t inUse[SIPTRNSP_LISTEN_ADDRS];
} SipTrnspListenResp;

typedef struct SipTrnspCloseListenReq {
  int32_t profile;
  FsmAddr replyAddr;
} SipTrnspCloseListenReq;

typedef struct SipTrnspCloseListenResp {
  int32_t profile;
} SipTrnspCloseListenResp;

// Selects one keep-alive flow. For a flow that already runs, an enabling request changes the
// interval and the pong expectation without restarting it.
typedef struct SipTrnspConfigureKeepAlivePings {
  int32_t profileIndex;
  int32_t proxyIndex;
  uint8_t bEnable;
  uint8_t bExpectPong;
  // Used for stream flows; UDP flows ping at their own random 24 to 28 seconds.
  int32_t interval; // seconds
} SipTrnspConfigureKeepAlivePings;

// The cast is unchecked, so T must be the type the buffer was allocated for. The pointer leads
// into the buffer and must not be used once that has been sent or returned.
template <typename T> static inline T *SipPayload(MsgBuf *pMsg)
{
  return static_cast<T *>(MsgBuf_getData(pMsg));
}

#endif
