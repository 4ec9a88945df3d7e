// ICE process (species ice_fsm on "FsmMain", one instance per call): owns one ICE agent,
// turns the call's SDP texts into its ICE data and back, ticks it every 20 ms and carries its
// callbacks to the connection handler, which owns the media sockets and the STUN client.
#ifndef ICEFSM_ICEFSM_H
#define ICEFSM_ICEFSM_H

#include <cstdint>

#include "connhandler.h"
#include "fsm.h"
#include "icelib.h"
#include "sipmedialib.h"
#include "yvos_log.h"

static_assert(ICE_Allocate_Req == 0xa0000u && ICE_Update_Res_Cont == 0xa000cu,
              "ICE ids as the name table gives them");

// The largest SDP and its NUL: as large as any body the stack takes. The messages carry it in a
// body record sized to the text.
#define ICEFSM_SDP_SIZE (SIP_BODY_LENGTH_MAX + 1)
#define ICEFSM_TICK_MS 20
#define ICEFSM_TICK_TIMER_TICKS 2 // hundredths of a second
#define ICEFSM_KEEPALIVE_S 15
#define ICEFSM_MAX_EARLY_CHECKS ICELIB_MAX_EARLY_REQUESTS
#define ICEFSM_STATE_IDLE 0
#define ICEFSM_STATE_READY 1

typedef struct ICE_SET_LOCAL_SDP {
  uint32_t userId;
  SIP_BODY sdp; // its text only
  uint32_t controlling;
} ICE_SET_LOCAL_SDP;

typedef struct ICE_SET_REMOTE_SDP {
  SIP_BODY sdp; // its text only
} ICE_SET_REMOTE_SDP;

typedef struct ICE_COMPLETED_IND {
  uint32_t userId;
  ICE_ACTIVE_CANDIDATES concluded;
  ICE_REMOTE_CANDIDATES remote; // refer into the sending instance's agent
} ICE_COMPLETED_IND;

typedef struct ICE_UPDATE_RES {
  uint32_t userId;
  SIP_BODY sdp; // its text only
} ICE_UPDATE_RES;

typedef ICE_UPDATE_RES ICE_UPDATE_RES_CONT;

typedef struct IceFsmData {
  StateJob job;
  FsmContext *pOwner;
  LogModule *pLog;
  FsmAddr conn;
  FsmAddr requester;
  uint32_t userId;
  bool iceUsed;
  bool relayUsed;
  ICE_MEDIA localIce;
  ICE_MEDIA remoteIce;
  ICE_ACTIVE_CANDIDATES concluded;
  ICE_REMOTE_CANDIDATES activeRemote;
  IcelibInstance ice;
  IcelibConfig config;
  uint32_t tickTimer;
  // Checks that came before the local SDP, whose credentials they need.
  ICE_STUN_BINDING_REQUEST_IND earlyChecks[ICEFSM_MAX_EARLY_CHECKS];
  uint32_t numberOfEarlyChecks;
} IceFsmData;

// The machine (generated table in icefsm_fsmtab.h).
void ice_fsm_init(FsmContext *ctx, IceFsmData *pData);
void ice_fsm_destruct(FsmContext *ctx, IceFsmData *pData);

// SDP text to ICE data: false (and nothing changed) when the text is empty or does not
// parse. User value 1 of each candidate is the local socket port of its component, user
// value 2 the instance.
bool ICEFSM_sdpToIceMedia(ICE_MEDIA *pIce, const char *pSdp, uint32_t instance);

// The SDP reduced to the concluded candidates: per concluded stream the m line's port, the
// connection address and the rtcp attribute follow the concluded candidates and only their
// candidate lines remain; every other line is kept as it was. False (output unreduced) when
// the text does not parse or the result does not fit.
bool ICEFSM_reduceToConcluded(const char *pSdp, const ICE_ACTIVE_CANDIDATES *pConcluded, char *pOut,
                              size_t outSize);

// Authentication of a received check against the agent's local credentials: USERNAME must be
// local ufrag ":" remote ufrag (only the local part while the remote one is unknown) and
// MESSAGE-INTEGRITY must hold with the local password of the stream at pLocal (the address
// the check came in on, or the relayed address). On success the request's fields are filled
// from the message; otherwise the error code to answer with (400 malformed, 401).
bool ICEFSM_authenticateCheck(const IcelibInstance *pIce, const uint8_t *pRaw, uint32_t rawLen,
                              const NetAddr *pLocal, IcelibBindingRequest *pReq,
                              uint16_t *pErrorCode);

#endif
