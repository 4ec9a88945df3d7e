// TURN and STUN on the UDP media sockets of the socket library: each socket entry carries
// an RtpTurnState; the library calls in here to allocate and release a relay, to install
// permissions and a channel, to send through the relay and to sort out STUN and TURN
// packets received on the socket. Results go to the allocation's requester as NET
// messages. Protocol thread only (TURN client thread context 1 is not thread-safe).
#ifndef SOCKHANDLER_RTPTURN_H
#define SOCKHANDLER_RTPTURN_H

#include <cstdint>
#include <gio/gio.h>

#include "fsm.h"
#include "netaddr.h"
#include "turnclient.h"

#define RTPTURN_THREAD_CTX 1
#define RTPTURN_MAX_INSTANCES 50
#define RTPTURN_TICK_MS 50
#define RTPTURN_SOFTWARE "zuna4"
// Work buffer of a relayed send whose payload left too little room in front.
#define RTPTURN_WORK_BUF_SIZE 1848
#define RTPTURN_MAX_ENCODED 1728
#define RTPTURN_CHANNEL_HDR_SIZE 4

typedef struct RtpTurnState {
  uint8_t enabled;
  uint8_t useTurn;
  uint8_t msTurn;
  int32_t turnInst;
  uint8_t chanBindReq;
  uint8_t chanBound;
  uint8_t chanFlag3;
  uint16_t channel;
  NetAddr turnServerAddr; // unset until the first relayed send
  uint8_t activeDest;
  TurnCallBackData result;
  FsmAddr requester;
  FsmContext *pCtx;
  int32_t localSockId;
  int32_t globalSockId;
  GSocket *pSocket;
  int32_t glueSlot; // the record the TURN client calls back with; -1 for none
} RtpTurnState;

// What rtpstun_processIncoming found in a Binding request for the ICE process.
typedef struct RtpStunBindReq {
  StunBindReqStruct req;
  NetAddr src;
} RtpStunBindReq;

// Called for every Binding request received on a media socket, with the request as received
// (for its MESSAGE-INTEGRITY); set by the connection handler. Returns nonzero when the request
// was forwarded.
typedef int (*RtpStunBindReqForward)(const StunBindReqStruct *pReq, int32_t globalSockId,
                                     const NetAddr *pSrc, const uint8_t *pRaw, uint32_t rawLen);
void rtpstun_setBindingRequestForward(RtpStunBindReqForward fn);

bool rtpturn_init(void);
void rtpturn_tick(void);
void rtpturn_resetSockState(RtpTurnState *pState);
bool rtpturn_allocate(RtpTurnState *pState, FsmAddr requester, int connectionId,
                      const char *pServer, const char *pUser, const char *pPassword, bool msTurn);
bool rtpturn_createPermission(RtpTurnState *pState, int count, const NetAddr *pPeers);
bool rtpturn_channelBind(RtpTurnState *pState, const NetAddr *pPeer);
void rtpturn_setUseTurn(RtpTurnState *pState, bool bUse);
void rtpturn_release(RtpTurnState *pState);
// Sends pBuf[headroom .. headroom + len) to pDest through the relay; the headroom in front of
// the payload lets the headers be written in place. True when sent.
bool rtpturn_udpSendTo(RtpTurnState *pState, GSocket *pSocket, uint8_t *pBuf, uint32_t len,
                       uint32_t headroom, const NetAddr *pDest);
// True when the packet was a Data indication whose payload is to be delivered: its length
// and its offset in pData.
bool rtpstun_processIncoming(RtpTurnState *pState, const NetAddr *pSrc, uint8_t *pData,
                             uint32_t len, uint32_t *pOutLen, uint32_t *pOutOffset, bool bViaRelay,
                             bool bMsTurn);
void rtpturn_dumpSockState(const RtpTurnState *pState);
// Whether received datagrams of the socket are to be screened.
static inline bool rtpturn_isActive(const RtpTurnState *pState)
{
  return pState->enabled && pState->turnInst >= 0;
}

#endif
