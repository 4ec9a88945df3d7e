// Payloads of the SIPTrans_ messages: between the transaction user and the transaction layer
// (SipTransMsg and its kin) and from the layer to one transaction (SipTransInternalMsg).
#ifndef SIP_SIPTRANSMSGS_H
#define SIP_SIPTRANSMSGS_H

#include <cstdint>

#include "netaddr.h"
#include "sipmsg.h"

#define SIPTRANS_INSTANCES 25

typedef struct SipTransMsg {
  int32_t transId; // -1 outside transactions
  int32_t tuCookie;
  NetAddr remote;
  NetAddr local;
  SipMsg msg;
  uint8_t bSecure;
  uint8_t bVerified;
  int32_t profileIndex;
} SipTransMsg;

typedef struct SipTransRej {
  int32_t transId;
  int32_t tuCookie;
  int32_t cause;
  NetAddr addr;
} SipTransRej;

typedef struct SipTransAuthChallenge {
  int32_t transId;
  int32_t tuCookie;
  NetAddr remote;
  SipMsg request;
  SipMsg response;
} SipTransAuthChallenge;

typedef struct SipTransInternalMsg {
  int32_t transIndex;
  int32_t tuCookie;
  NetAddr remote;
  NetAddr local;
  uint8_t bSecure;
  uint8_t bVerified;
  int32_t profileIndex;
  SipMsg msg;
  int32_t cancelTarget;
} SipTransInternalMsg;

typedef struct SipTransIndex {
  int32_t transId;
} SipTransIndex;

#endif
